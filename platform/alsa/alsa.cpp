// The ALSA back end over its seam: listing, modes, capture and the capture
// mixer.
#include "klalsa.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace kl::alsa {

namespace {

// Guards the pointer gOps only; calls on the Ops object itself run outside the lock.
std::mutex gOpsMutex;
std::shared_ptr<Ops> gOps;

// The comma is left out on purpose: it separates card and device in display names and in
// "hw:CARD=...,DEV=..." names.
bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A range as the card answers it, its ends in order (a driver may give
// them backwards).
void order(long* lo, long* hi) {
  if (*lo > *hi)
    std::swap(*lo, *hi);
}

// Where `level` (0..1) lies across lo..hi, exact for any range of longs:
// the span is taken unsigned, where it cannot overflow.
long across(long lo, long hi, double level) {
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const long double want = static_cast<long double>(level) * static_cast<long double>(span);
  // Rounds to the nearest step: level 0.5 over 0..31 wants 15.5 and gives 16. The comparison comes
  // first because a value beyond uint64_t must not be converted.
  const uint64_t offset = want >= static_cast<long double>(span) ? span : static_cast<uint64_t>(want + 0.5L);
  // The unsigned sum wraps back to the right negative value: lo -10 with offset 5 gives -5.
  return static_cast<long>(static_cast<uint64_t>(lo) + std::min(offset, span));
}

}  // namespace

// A null pointer brings RealOps() back. Captures and mixers already open hold their own reference
// and keep the Ops they started with.
void SetOps(std::shared_ptr<Ops> ops) {
  std::lock_guard<std::mutex> lock(gOpsMutex);
  gOps = std::move(ops);
}

std::shared_ptr<Ops> CurrentOps() {
  {
    std::lock_guard<std::mutex> lock(gOpsMutex);
    if (gOps)
      return gOps;
  }
  return RealOps();
}

// --- names -------------------------------------------------------------------------------------

std::string DisplayNameOf(const std::string& cardId, int device) {
  return kDisplayNamePrefix + cardId + "," + std::to_string(device);
}

// Accepts one spelling per device: after the prefix "PCH,0" passes, while "PCH,00", "PCH," and
// ",0" fail. The outputs are written only once every check has passed.
bool ParseDisplayName(const std::string& text, std::string* cardId, int* device) {
  const std::string prefix = kDisplayNamePrefix;
  if (text.compare(0, prefix.size(), prefix) != 0)
    return false;
  std::string body = text.substr(prefix.size());
  // Splits at the first comma; a second one ends up in the digits and is refused there.
  size_t comma = body.find(',');
  if (comma == 0 || comma == std::string::npos)
    return false;
  std::string id = body.substr(0, comma), digits = body.substr(comma + 1);
  if (id.size() > 64 || !std::all_of(id.begin(), id.end(), idChar))
    return false;
  // Four digits at most, so std::stoi below can neither throw nor overflow.
  if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *cardId = id;
  *device = std::stoi(digits);
  return true;
}

// --- listing -----------------------------------------------------------------------------------

std::vector<DeviceInfo> Enumerate() {
  std::shared_ptr<Ops> ops = CurrentOps();
  std::vector<DeviceInfo> out;
  int card = -1;
  // A card number never repeats; the bound keeps a broken answer finite.
  for (int guard = 0; guard < 256; ++guard) {
    int next = ops->nextCard(card);
    // The numbers have to rise; a negative, repeated or smaller one ends the listing.
    if (next < 0 || next <= card)
      break;
    card = next;
    Ops::CardInfo ci;
    if (!ops->cardInfo(card, &ci))
      continue;
    // An id that ParseDisplayName would refuse for its characters is replaced by the card number,
    // so card 2 becomes "hw:CARD=2".
    if (ci.id.empty() || !std::all_of(ci.id.begin(), ci.id.end(), idChar))
      ci.id = std::to_string(card);
    for (const Ops::PcmInfo& p : ops->capturePcms(card)) {
      DeviceInfo d;
      d.card = card;
      d.device = p.device;
      d.friendlyName = p.name.empty() || p.name == ci.name ? ci.name : ci.name + ": " + p.name;
      d.displayName = DisplayNameOf(ci.id, p.device);
      d.pcmName = "hw:CARD=" + ci.id + ",DEV=" + std::to_string(p.device);
      // Leaves the device out, so all capture devices of a card share one mixer.
      d.mixerName = "hw:CARD=" + ci.id;
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Lists the devices anew on each call and compares the whole name exactly.
std::optional<DeviceInfo> Find(const std::string& displayName) {
  for (DeviceInfo& d : Enumerate())
    if (d.displayName == displayName)
      return d;
  return std::nullopt;
}

// Has to open the device to ask it, so one that cannot be opened gives an empty list, just like
// one that takes none of the modes.
std::vector<Mode> Modes(const std::string& pcmName) {
  std::shared_ptr<Ops> ops = CurrentOps();
  std::vector<Mode> out;
  int error = 0;
  Ops::Pcm pcm = ops->pcmOpen(pcmName, &error);
  if (!pcm)
    return out;
  for (unsigned ch : kChannels)
    for (unsigned rate : kRates)
      if (ops->pcmTakes(pcm, rate, ch))
        out.push_back({rate, ch});
  ops->pcmClose(pcm);
  return out;
}

// --- capture -----------------------------------------------------------------------------------

struct Capture::State {
  std::shared_ptr<Ops> ops;
  Ops::Pcm pcm = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false}, running{false};
  std::atomic<uint64_t> overruns{0};
};

Capture::~Capture() { stop(); }

// Opens and sets up the device in the caller's thread, so those failures come back through error;
// only then does the reading thread start. Both handlers run in that thread and must not stop or
// destroy the Capture, because stop() joins it.
std::unique_ptr<Capture> Capture::Start(const std::string& pcmName, Mode mode, DataHandler onData,
                                        LostHandler onLost, std::string* error) {
  // Codes are negative errno values, hence the sign change for strerror; code 0 adds no system
  // text.
  auto say = [&](const std::string& text, int code) {
    if (error)
      *error = text + (code ? std::string(": ") + std::strerror(-code) : std::string());
    return nullptr;
  };
  if (mode.rate == 0 || mode.channels == 0 || mode.channels > 32)
    return say("The sound format is not valid.", 0);
  std::unique_ptr<Capture> cap(new Capture);
  cap->mode_ = mode;
  cap->state_ = std::make_unique<State>();
  State* s = cap->state_.get();
  s->ops = CurrentOps();
  int code = 0;
  s->pcm = s->ops->pcmOpen(pcmName, &code);
  if (!s->pcm)
    return say("The sound capture device " + pcmName + " cannot be opened", code);
  // In frames: 48000 Hz asks for 2400. The floor of 32 applies to rates below 640.
  unsigned long period = std::max<unsigned long>(mode.rate / 20, 32);  // about 50 ms
  code = s->ops->pcmSetup(s->pcm, mode.rate, mode.channels, &period);
  // The period the driver chose sizes the read buffer: more than a second
  // of sound is no answer to the 50 ms asked for.
  if (code < 0 || period == 0 || period > mode.rate) {
    // Closed and cleared here, because cap's destructor runs stop(), which would otherwise close
    // the device again.
    s->ops->pcmClose(s->pcm);
    s->pcm = nullptr;
    return say("The sound capture device " + pcmName + " does not take 16-bit sound at " +
                   std::to_string(mode.rate) + " Hz with " + std::to_string(mode.channels) + " channels",
               code < 0 ? code : 0);
  }
  // Set before the thread starts: set afterwards, it could overwrite the false of a thread that
  // has already ended.
  s->running = true;
  // The plain pointer s stays valid because the destructor joins the thread before the State is
  // freed.
  s->thread = std::thread([s, mode, period, onData = std::move(onData), onLost = std::move(onLost)]() {
    Ops& o = *s->ops;
    std::vector<int16_t> buffer(period * mode.channels);
    bool lost = false;
    while (!s->stop) {
      // The timeout lets the loop look at the stop flag even when no sound arrives, so stop() is
      // not held up by a silent device.
      int w = o.pcmWait(s->pcm, kWaitMs);
      if (w == 0)
        continue;
      // A failed wait takes the same error path as a failed read.
      long got = w < 0 ? w : o.pcmRead(s->pcm, buffer.data(), period);
      if (got == -EAGAIN || got == -EINTR)
        continue;
      if (got < 0) {
        // An overrun or a suspend is counted, and capture goes on if recovery works; if not, the
        // device counts as lost.
        if (got == -EPIPE || got == -ESTRPIPE) {
          ++s->overruns;
          if (o.pcmRecover(s->pcm, static_cast<int>(got)) == 0)
            continue;
        }
        lost = true;  // ENODEV, EBADFD, EIO: the device went away
        break;
      }
      // The count handed on is in frames, not samples, and never exceeds what the buffer holds.
      if (got > 0 && onData)
        onData(buffer.data(), static_cast<size_t>(std::min<long>(got, static_cast<long>(period))));
    }
    // Cleared before onLost, so the handler already sees running() as false. An ordinary stop()
    // does not call onLost.
    s->running = false;
    if (lost && onLost)
      onLost();
  });
  return cap;
}

void Capture::stop() {
  if (!state_)
    return;
  // The order matters: flag, join, then close, since the thread uses the device until it ends. A
  // second call finds nothing to join or close.
  state_->stop = true;
  if (state_->thread.joinable())
    state_->thread.join();
  if (state_->pcm) {
    state_->ops->pcmClose(state_->pcm);
    state_->pcm = nullptr;
  }
}

bool Capture::running() const { return state_ && state_->running; }
uint64_t Capture::overruns() const { return state_ ? state_->overruns.load() : 0; }

// --- mixer -------------------------------------------------------------------------------------

Mixer::~Mixer() {
  if (mixer_)
    ops_->mixerClose(mixer_);
}

std::unique_ptr<Mixer> Mixer::Open(const DeviceInfo& device) {
  std::shared_ptr<Ops> ops = CurrentOps();
  Ops::Mixer m = ops->mixerOpen(device.mixerName);
  if (!m)
    return nullptr;
  std::unique_ptr<Mixer> mixer(new Mixer);
  mixer->ops_ = ops;
  mixer->mixer_ = m;
  // The first volume element named like treble and the first like bass become the tone controls.
  // Further ones are treated as inputs if they have a capture switch or volume.
  for (const Ops::Element& e : ops->elements(m)) {
    std::string n = lower(e.name);
    bool volume = e.captureVolume || e.playbackVolume;
    if (volume && !mixer->treble_ && n.find("treble") != std::string::npos) {
      mixer->treble_ = e;
      continue;
    }
    if (volume && !mixer->bass_ && n.find("bass") != std::string::npos) {
      mixer->bass_ = e;
      continue;
    }
    // The index tells elements of the same name apart: "Mic" with index 1 is listed as "Mic 1",
    // index 0 as plain "Mic".
    if (e.captureSwitch || e.captureVolume)
      mixer->inputs_.push_back({e.index ? e.name + " " + std::to_string(e.index) : e.name, e});
  }
  return mixer;
}

// An unreadable switch fails the whole call, while an unreadable volume only leaves mixLevel at
// -1.
std::optional<InputSettings> Mixer::settings(int input) {
  if (!valid(input))
    return std::nullopt;
  const Ops::Element& e = inputs_[input].element;
  InputSettings s;
  bool on = true;
  if (e.captureSwitch && !ops_->captureSwitch(mixer_, e, &on))
    return std::nullopt;
  s.enabled = on;
  s.mixLevel = -1;
  long lo = 0, hi = 0, v = 0;
  if (e.captureVolume && ops_->volumeRange(mixer_, e, true, &lo, &hi) && ops_->volume(mixer_, e, true, &v)) {
    order(&lo, &hi);
    // In long double, where any long and any difference of two is exact.
    const long double span = static_cast<long double>(hi) - lo;
    // A value of 10 in 0..40 gives 0.25. A range without width gives 0 and avoids dividing by
    // zero.
    s.mixLevel = hi > lo ? std::clamp(static_cast<double>((static_cast<long double>(v) - lo) / span), 0.0, 1.0) : 0.0;
  }
  // The card answers in hundredths of a decibel: a range of -1200..600 gives 12.0, the larger
  // magnitude. If either reading fails, the fields keep their initial values.
  auto tone = [&](const std::optional<Ops::Element>& t, bool* has, double* range, double* level) {
    if (!t)
      return;
    bool capture = t->captureVolume;
    long dlo = 0, dhi = 0, dv = 0;
    if (!ops_->dbRange(mixer_, *t, capture, &dlo, &dhi) || !ops_->db(mixer_, *t, capture, &dv))
      return;
    *has = true;
    *range = std::max(std::fabs(static_cast<double>(dlo)), std::fabs(static_cast<double>(dhi))) / 100.0;
    *level = dv / 100.0;
  };
  tone(treble_, &s.hasTreble, &s.trebleRange, &s.trebleLevel);
  tone(bass_, &s.hasBass, &s.bassRange, &s.bassLevel);
  return s;
}

bool Mixer::setEnabled(int input, bool on) {
  if (!valid(input))
    return false;
  const Ops::Element& e = inputs_[input].element;
  if (!e.captureSwitch)
    return on;  // an input without a switch is always on
  return ops_->setCaptureSwitch(mixer_, e, on);
}

bool Mixer::setMixLevel(int input, double level) {
  // Written as a negation so that NaN is refused too.
  if (!valid(input) || !(level >= 0 && level <= 1))
    return false;
  const Ops::Element& e = inputs_[input].element;
  long lo = 0, hi = 0;
  if (!e.captureVolume || !ops_->volumeRange(mixer_, e, true, &lo, &hi))
    return false;
  order(&lo, &hi);
  return ops_->setVolume(mixer_, e, true, across(lo, hi, level));
}

namespace {
// Takes decibels and sets hundredths: 4.5 becomes 450, and 20 against a range of -1200..600 is
// held at 600. NaN and infinities are refused before the conversion to long.
bool setTone(Ops& ops, Ops::Mixer m, const std::optional<Ops::Element>& t, double db) {
  if (!t || !std::isfinite(db))
    return false;
  long lo = 0, hi = 0;
  if (!ops.dbRange(m, *t, t->captureVolume, &lo, &hi))
    return false;
  order(&lo, &hi);
  // Clamped in long double, which holds every long exactly: the rounded
  // value stays within the range whatever its ends.
  const long double want = std::clamp<long double>(static_cast<long double>(db) * 100, lo, hi);
  return ops.setDb(m, *t, t->captureVolume, std::lround(want));
}
}  // namespace

// The input number is only checked: the tone control belongs to the mixer, so a change shows in
// the settings of all its inputs.
bool Mixer::setTrebleLevel(int input, double db) { return valid(input) && setTone(*ops_, mixer_, treble_, db); }
bool Mixer::setBassLevel(int input, double db) { return valid(input) && setTone(*ops_, mixer_, bass_, db); }

}  // namespace kl::alsa
