/*
 * Answers the back end's calls from plain containers that a test fills before passing the object
 * to SetOps. Handles are bare pointers into those containers, so cards must not be resized while a
 * mixer is open. During a capture, push() and unplug() add events from the test's side, and
 * pcmWait() and pcmRead() take them out, all under one mutex with a condition variable for waking
 * the reader. Other state is not locked, so tests set it before a capture starts and read it after
 * it has stopped.
 */
#pragma once
// A scripted sound card behind the ALSA back end's seam: cards with their
// capture PCMs and modes, chunks of captured frames, and mixer elements.
#include "klalsa.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace fakealsa {

using namespace kl::alsa;

// The part in e is what elements() shows the back end; the rest is the state its reads and writes
// reach. Capture and playback share one volume.
struct FakeElement {
  Ops::Element e;
  bool on = true;
  long vmin = 0, vmax = 0, v = 0;
  bool hasDb = false;
  // In hundredths of a dB, so 300 is 3 dB.
  long dbMin = 0, dbMax = 0, db = 0;
};

struct FakePcm {
  std::set<std::pair<unsigned, unsigned>> modes;  // (rate, channels)
  // Frames per period that setup answers; 0 keeps the one asked for.
  unsigned long period = 0;
  // Set while open, which makes a second open fail with -EBUSY.
  Ops::Pcm handle = nullptr;
  // What the capture reads: chunks of frames, or a negative error.
  std::deque<std::vector<int16_t>> chunks;
  std::deque<long> errors;  // read before the chunk at the same place
  bool gone = false;
  int recovered = 0;
};

struct FakeCard {
  int number = 0;
  std::string id, name;
  // The card is still found by nextCard, but gives neither its names nor its devices.
  bool denied = false;
  std::vector<Ops::PcmInfo> pcms;
  std::vector<FakeElement> elements;
};

class SoundCard : public Ops {
public:
  std::vector<FakeCard> cards;
  // Keyed by full PCM name and separate from the devices a card lists: a listed device without an
  // entry fails to open with -ENOENT.
  std::map<std::string, FakePcm> pcms;
  std::mutex mutex;
  std::condition_variable cv;
  // Opens minus closes; anything but zero at the end is a leaked handle.
  int openPcms = 0, openMixers = 0;

  void push(const std::string& name, std::vector<int16_t> chunk, long errorFirst = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    FakePcm& p = pcms[name];
    if (errorFirst)
      p.errors.push_back(errorFirst);
    p.chunks.push_back(std::move(chunk));
    cv.notify_all();
  }
  void unplug(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    pcms[name].gone = true;
    cv.notify_all();
  }
  FakeCard* card(const std::string& mixerName) {
    for (FakeCard& c : cards)
      if ("hw:CARD=" + c.id == mixerName)
        return &c;
    return nullptr;
  }
  // Compares name and index, since ALSA elements may share a name.
  FakeElement* element(Mixer m, const Element& e) {
    for (FakeElement& f : static_cast<FakeCard*>(m)->elements)
      if (f.e.name == e.name && f.e.index == e.index)
        return &f;
    return nullptr;
  }
  FakePcm& pcm(Pcm p) { return *static_cast<FakePcm*>(p); }

  // Takes the first match in vector order, so cards must be stored by rising number. With 0, 2 and
  // 3, asking after 0 gives 2.
  int nextCard(int card) override {
    for (const FakeCard& c : cards)
      if (c.number > card)
        return c.number;
    return -1;
  }
  bool cardInfo(int card, CardInfo* out) override {
    for (const FakeCard& c : cards)
      if (c.number == card && !c.denied) {
        *out = {c.id, c.name};
        return true;
      }
    return false;
  }
  std::vector<PcmInfo> capturePcms(int card) override {
    for (const FakeCard& c : cards)
      if (c.number == card && !c.denied)
        return c.pcms;
    return {};
  }
  Pcm pcmOpen(const std::string& name, int* error) override {
    auto it = pcms.find(name);
    if (it == pcms.end() || it->second.handle) {
      *error = it == pcms.end() ? -ENOENT : -EBUSY;
      return nullptr;
    }
    ++openPcms;
    it->second.handle = &it->second;
    return &it->second;
  }
  void pcmClose(Pcm p) override {
    --openPcms;
    pcm(p).handle = nullptr;
  }
  bool pcmTakes(Pcm p, unsigned rate, unsigned channels) override { return pcm(p).modes.count({rate, channels}); }
  // Passes on the scripted period unchecked, however large, so the caller has to judge it.
  int pcmSetup(Pcm p, unsigned rate, unsigned channels, unsigned long* period) override {
    if (!pcmTakes(p, rate, channels))
      return -EINVAL;
    *period = pcm(p).period ? pcm(p).period : *period;
    return 0;
  }
  int pcmWait(Pcm p, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex);
    FakePcm& f = pcm(p);
    cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                [&] { return f.gone || !f.chunks.empty() || !f.errors.empty(); });
    // Queued data and errors win over the unplug, so -ENODEV appears only once both queues are
    // empty. A plain timeout gives 0.
    if (!f.chunks.empty() || !f.errors.empty())
      return 1;  // what came before it went away is still read
    return f.gone ? -ENODEV : 0;
  }
  long pcmRead(Pcm p, int16_t* buffer, unsigned long frames) override {
    std::lock_guard<std::mutex> lock(mutex);
    FakePcm& f = pcm(p);
    // All waiting errors go out before any chunk, one per call.
    if (!f.errors.empty()) {
      long e = f.errors.front();
      f.errors.pop_front();
      return e;
    }
    if (f.chunks.empty())
      return -EAGAIN;
    std::vector<int16_t> c = std::move(f.chunks.front());
    f.chunks.pop_front();
    // The chunk has already left the queue, so samples beyond the buffer are dropped; a test
    // should keep chunks within the period.
    size_t n = std::min<size_t>(c.size(), frames * 2);  // the tests capture in stereo
    std::copy(c.begin(), c.begin() + static_cast<long>(n), buffer);
    // Counts frames, not samples: 8 samples are 4 stereo frames.
    return static_cast<long>(n / 2);
  }
  int pcmRecover(Pcm p, int) override {
    ++pcm(p).recovered;
    return 0;
  }
  Mixer mixerOpen(const std::string& name) override {
    FakeCard* c = card(name);
    if (c)
      ++openMixers;
    return c;
  }
  void mixerClose(Mixer) override { --openMixers; }
  std::vector<Element> elements(Mixer m) override {
    std::vector<Element> out;
    for (const FakeElement& f : static_cast<FakeCard*>(m)->elements)
      out.push_back(f.e);
    return out;
  }
  // Reports the ends as scripted, even backwards or equal; the unnamed flag is ignored.
  bool volumeRange(Mixer m, const Element& e, bool, long* min, long* max) override {
    FakeElement* f = element(m, e);
    if (!f)
      return false;
    *min = f->vmin;
    *max = f->vmax;
    return true;
  }
  bool volume(Mixer m, const Element& e, bool, long* v) override {
    FakeElement* f = element(m, e);
    // The comma makes the result true even when the value read is 0.
    return f && (*v = f->v, true);
  }
  // Stores any value without limiting it, so a test sees exactly what the back end wrote.
  bool setVolume(Mixer m, const Element& e, bool, long v) override {
    FakeElement* f = element(m, e);
    return f && (f->v = v, true);
  }
  bool dbRange(Mixer m, const Element& e, bool, long* min, long* max) override {
    FakeElement* f = element(m, e);
    if (!f || !f->hasDb)
      return false;
    *min = f->dbMin;
    *max = f->dbMax;
    return true;
  }
  bool db(Mixer m, const Element& e, bool, long* v) override {
    FakeElement* f = element(m, e);
    return f && f->hasDb && (*v = f->db, true);
  }
  bool setDb(Mixer m, const Element& e, bool, long v) override {
    FakeElement* f = element(m, e);
    return f && f->hasDb && (f->db = v, true);
  }
  // Answers for elements without a switch too, so the back end must go by the element's own flags.
  bool captureSwitch(Mixer m, const Element& e, bool* on) override {
    FakeElement* f = element(m, e);
    return f && (*on = f->on, true);
  }
  bool setCaptureSwitch(Mixer m, const Element& e, bool on) override {
    FakeElement* f = element(m, e);
    return f && (f->on = on, true);
  }
};

// Builds an element with volume steps from 0 to vmax, switched on and without a dB scale; tests
// change the other fields afterwards.
inline FakeElement Element(const char* name, unsigned index, bool sw, bool cvol, bool pvol, long vmax = 0, long v = 0) {
  FakeElement f;
  f.e = {name, index, sw, cvol, pvol};
  f.vmax = vmax;
  f.v = v;
  return f;
}

}  // namespace fakealsa
