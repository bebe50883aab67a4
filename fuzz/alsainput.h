// A sound card whose every answer comes from the input: card numbers in any
// order, ids and names of any bytes, PCM device numbers of any value, periods
// of any length, reads of any count or error, mixer elements with volume and
// dB ranges of any longs (backwards, LONG_MIN, wider than a long holds). The
// answers that decide how deep a run goes (the end of the card and PCM
// lists, the mode tests) are shaped from a few bytes; the rest is raw. It
// checks what the back end does with the answers: a PCM is closed once and
// only after it was opened, a read never asks for more than the period set,
// and every level set lies within the range the card answered just before.
// Shared by the targets of the back end and of the layer's device filters.
#pragma once

#include "driverinput.h"
#include "klalsa.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace alsainput {

class InputCard final : public kl::alsa::Ops {
public:
  InputCard(const uint8_t* data, size_t size) : in_(data, size) {}
  driverinput::Answers& input() { return in_; }
  // PCMs and mixers still open.
  size_t open() const { return pcms_.size() + mixers_.size(); }

  int nextCard(int card) override
  {
    const uint8_t b = in_.byte(0xFF);
    if (b == 0xFF || (card >= 1 && !(b & 0x80))) return -1;
    return (b & 0x40) ? int8_t(b << 2) : card + 1 + (b & 1); // now and then backwards
  }
  bool cardInfo(int, CardInfo* out) override
  {
    if (in_.byte(1) & 1) return false;
    out->id = text();
    out->name = text();
    return true;
  }
  std::vector<PcmInfo> capturePcms(int) override
  {
    std::vector<PcmInfo> out(in_.byte() & 3);
    for (PcmInfo& p : out) {
      const uint8_t b = in_.byte();
      p.device = b & 7;
      if (b & 0x80) in_.take(&p.device, sizeof p.device);
      p.name = text();
    }
    return out;
  }

  Pcm pcmOpen(const std::string&, int* error) override
  {
    if ((in_.byte() & 7) == 0) {
      *error = -ENOENT;
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto* p = new Handle;
    pcms_.insert(p);
    return p;
  }
  void pcmClose(Pcm pcm) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pcms_.erase(pcm)) std::abort(); // closed twice, or never opened
    delete static_cast<Handle*>(pcm);
  }
  bool pcmTakes(Pcm, unsigned, unsigned) override { return in_.byte() & 1; }
  int pcmSetup(Pcm pcm, unsigned, unsigned channels, unsigned long* period) override
  {
    const uint8_t b = in_.byte(1);
    if (b & 1) return -EINVAL;
    if (b & 2) in_.take(period, sizeof *period);
    else if (b & 4) *period = b >> 3;
    auto* h = static_cast<Handle*>(pcm);
    h->period = *period;
    h->channels = channels;
    return 0;
  }
  int pcmWait(Pcm, int) override
  {
    uint8_t b = 0;
    if (!in_.take(&b, 1)) return -ENODEV; // the input ran out: the card is gone
    return b % 4 == 0 ? 0 : b % 4 == 1 ? -EPIPE : 1;
  }
  long pcmRead(Pcm pcm, int16_t* buffer, unsigned long frames) override
  {
    auto* h = static_cast<Handle*>(pcm);
    if (frames > h->period) std::abort(); // more than the buffer the period sized
    const uint8_t b = in_.byte(0xFF);
    switch (b & 7) {
    case 0: return -EAGAIN;
    case 1: return -EPIPE;
    case 2: return -ESTRPIPE;
    case 3: return b == 0xFF ? -ENODEV : -EIO;
    default: break;
    }
    const unsigned long n = std::min<unsigned long>(frames, b >> 3);
    for (unsigned long i = 0; i < n * h->channels; ++i) buffer[i] = int16_t(i);
    in_.take(buffer, n * h->channels * 2);
    return (b & 0x80) ? long(frames) + 1 : long(n); // a count beyond the period now and then
  }
  int pcmRecover(Pcm, int) override { return in_.byte() & 1 ? -EIO : 0; }

  Mixer mixerOpen(const std::string&) override
  {
    if ((in_.byte() & 3) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto* m = new int(0);
    mixers_.insert(m);
    return m;
  }
  void mixerClose(Mixer m) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!mixers_.erase(m)) std::abort();
    delete static_cast<int*>(m);
  }
  std::vector<Element> elements(Mixer) override
  {
    static const char* const kNames[] = {"Capture", "Mic", "Line", "Treble", "Bass", "Master", "Tone Treble"};
    std::vector<Element> out(in_.byte() & 7);
    for (Element& e : out) {
      const uint8_t b = in_.byte();
      e.name = (b & 7) == 7 ? text() : kNames[b & 7];
      e.index = b >> 6;
      const uint8_t f = in_.byte();
      e.captureSwitch = f & 1;
      e.captureVolume = f & 2;
      e.playbackVolume = f & 4;
    }
    return out;
  }
  bool volumeRange(Mixer, const Element&, bool, long* min, long* max) override { return range(min, max, &volume_); }
  bool volume(Mixer, const Element&, bool, long* value) override { return number(value); }
  bool setVolume(Mixer, const Element&, bool, long value) override { return within(value, volume_); }
  bool dbRange(Mixer, const Element&, bool, long* min, long* max) override { return range(min, max, &db_); }
  bool db(Mixer, const Element&, bool, long* value) override { return number(value); }
  bool setDb(Mixer, const Element&, bool, long value) override { return within(value, db_); }
  bool captureSwitch(Mixer, const Element&, bool* on) override
  {
    const uint8_t b = in_.byte(1);
    *on = b & 2;
    return !(b & 1);
  }
  bool setCaptureSwitch(Mixer, const Element&, bool) override { return in_.byte() & 1; }

private:
  struct Handle {
    unsigned long period = 0;
    unsigned channels = 0;
  };
  struct Range {
    long lo = 0, hi = 0;
  };
  std::string text()
  {
    std::string s(in_.byte() & 31, '\0');
    in_.take(s.data(), s.size());
    return s;
  }
  // Small numbers (-32..31) mostly; now and then any long.
  bool number(long* v)
  {
    const uint8_t b = in_.byte(1);
    if (b & 1) return false;
    *v = int8_t(b) >> 2;
    if (b & 2) in_.take(v, sizeof *v);
    return true;
  }
  bool range(long* lo, long* hi, Range* last)
  {
    if (!number(lo) || !number(hi)) return false;
    *last = {std::min(*lo, *hi), std::max(*lo, *hi)};
    return true;
  }
  static bool within(long v, const Range& r)
  {
    if (v < r.lo || v > r.hi) std::abort(); // set outside the range just answered
    return true;
  }
  driverinput::Answers in_;
  std::mutex mutex_;
  std::set<void*> pcms_, mixers_;
  Range volume_, db_;
};

} // namespace alsainput
