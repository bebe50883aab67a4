/*
 * Two in-memory input formats that count and log what the host asks of them, so a test can compare
 * that with what it expected. The callbacks are templates on an index, and self() turns the index
 * back into fakeA() or fakeB(), where the settings, counters and logs live. Pictures and samples
 * are computed from their indices alone, so a test can work out the expected content itself.
 * fakeFormatsReady() has to run before the entries are used. The logs are guarded by lock, the
 * gate by gateLock.
 */
#include "fakeformat.h"

#include "core/klinputwanted.h"
#include "core/klretired.h"
#include "core/klpicture.h"
#include "host/klsvc_picsound.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Opened on the GUI thread and on the controls' describing threads at once.
std::atomic<int> g_handleSeed{0};

// Streams are packed from slot 0, so sound without video lands in stream[0]. A sound stream
// carries its sample rate in width.
void fill(KLMedia* m, const FakeConfig& cfg)
{
  m->flags = 0;
  int n = 0;
  for (KLMediaStream& s : m->stream) std::memset(&s, 0, sizeof s);
  if (cfg.video) {
    KLMediaStream& s = m->stream[n++];
    s.type = KL_STREAM_VIDEO;
    s.width = cfg.width;
    s.height = cfg.height;
    s.base.timeBase = cfg.fps;
    s.aspect = 1.0;
    s.depth = 32;
    m->flags |= KL_STREAM_VIDEO;
  }
  if (cfg.audio) {
    KLMediaStream& s = m->stream[n++];
    s.type = KL_STREAM_AUDIO;
    s.width = cfg.rate;
    s.base.audio.bits = cfg.bits;
    s.base.audio.channels = cfg.channels;
    m->flags |= KL_STREAM_AUDIO;
  }
  m->streams = n;
  m->start = 0;
  m->end = cfg.end;
  if (cfg.sequence) {
    m->digits = 3;
    m->sqfrom = m->sqcurrent = 1;
    m->sqto = cfg.sequence;
  }
}

template <int N> FakeFormat& self() { return N == 0 ? fakeA() : fakeB(); }

template <int N> int probe(KLInstance*, KLMedia* m)
{
  FakeFormat& f = self<N>();
  ++f.probes;
  // Counted and held before the name is looked at, so files the format refuses pass through here
  // too.
  f.gate(FakeFormat::kHoldProbe);
  struct Ended {
    FakeFormat& f;
    ~Ended() { ++f.probesEnded; }
  } ended{f};
  // The host offers every file to every format; like a real one, the fake
  // refuses at a glance what is not its own (here its name stands for the
  // magic a real format would read first).
  const size_t len = std::strlen(m->path);
  // The length test keeps the pointer from starting before the path.
  if (len < 5 || std::strcmp(m->path + len - 5, ".cnta") != 0) return 0;
  // Asked before each block, so a probe no longer wanted stops between two blocks and blocksRead
  // tells how far it got.
  for (int b = 0; b < f.cfg.probeBlocks; ++b) {
    if (!KLInputStillWanted()) return 0;
    ++f.blocksRead;
  }
  if (!f.cfg.probe) return 0;
  fill(m, f.cfg);
  return 1;
}

template <int N> void* videoOpen(KLInstance*, KLMedia*)
{
  FakeFormat& f = self<N>();
  if (f.cfg.failVideoOpen) return nullptr;
  ++f.videoOpens;
  // The handle is just a number, never dereferenced here; counting up first keeps the first one
  // from being 0, which would read as a failed open.
  return reinterpret_cast<void*>(intptr_t(++g_handleSeed));
}

template <int N> void* audioOpen(KLInstance*, KLMedia*)
{
  FakeFormat& f = self<N>();
  if (f.cfg.failAudioOpen) return nullptr;
  ++f.audioOpens;
  return reinterpret_cast<void*>(intptr_t(++g_handleSeed));
}

template <int N> void videoClose(KLInstance*, void*) { ++self<N>().videoCloses; }
template <int N> void audioClose(KLInstance*, void*) { ++self<N>().audioCloses; }

void paint(uint32_t* px, int w, int h, int frame)
{
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[size_t(y) * w + x] = fakePixel(frame, x, y);
}

template <int N> KLPicture* getFrame(KLInstance*, void*, double t)
{
  FakeFormat& f = self<N>();
  ++f.frames;
  f.gate(FakeFormat::kHoldFrame);
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.frameTimes.push_back(t);
  }
  if (f.cfg.failFrame) return nullptr;
  KLPicture* p = KLPicCreate(f.cfg.width, f.cfg.height, 32);
  // The small addend keeps a product just under a whole number, as 0.29 * 100 is in doubles, from
  // truncating to the frame before.
  paint(reinterpret_cast<uint32_t*>(p->Pixels32), f.cfg.width, f.cfg.height, int(t * f.cfg.fps + 0.0001));
  return p;
}

// Paints at the caller's size, not the configured one, and does not stop at the gate.
template <int N> int getFrameBuf(KLInstance*, void*, double t, uint32_t* px, int w, int h, int)
{
  FakeFormat& f = self<N>();
  ++f.frames;
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.frameTimes.push_back(t);
  }
  if (f.cfg.failFrame) return 0;
  paint(px, w, h, int(t * f.cfg.fps + 0.0001));
  return 1;
}

template <int N> KLSound* segment(KLInstance*, void*, double t0, double t1)
{
  FakeFormat& f = self<N>();
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.segments.emplace_back(t0, t1);
  }
  if (f.cfg.stallSound) {
    // The minute is a way out if the host never withdraws the request: the sound is then delivered
    // and soundsCut stays as it was.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (KLInputStillWanted() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!KLInputStillWanted()) {
      ++f.soundsCut;
      return nullptr;
    }
  }
  KLSound* s = klsvc::KLSoundNew(t0, t1, uint32_t(f.cfg.rate), uint32_t(f.cfg.channels));
  if (!s) return nullptr;
  // At 11025 Hz a start of 0.5 s gives 5512.5, so sample 5512.
  const int64_t first = int64_t(std::trunc(t0 * f.cfg.rate + 0.0001));
  for (uint32_t i = 0; i < s->Frames; ++i)
    for (int c = 0; c < f.cfg.channels; ++c)
      s->Samples[size_t(i) * f.cfg.channels + c] = fakeSample(first + i + c);
  return s;
}

template <int N> KLInputFormatEntry* make(const char* sign)
{
  KLInputFormatEntry* e = KLInputFormatNew(sign);
  KLInputFormatSetExts(e, "cnta");
  e->Probe = probe<N>;
  e->VideoOpen = videoOpen<N>;
  e->VideoGetFrame = getFrame<N>;
  e->VideoClose = videoClose<N>;
  e->AudioOpen = audioOpen<N>;
  e->AudioGetSegment = segment<N>;
  e->AudioClose = audioClose<N>;
  KLInputFormatRegister(e);
  return KLInputFormatFind(sign);
}

} // namespace

// Waiting threads lower held themselves as they leave the gate, so it is not cleared here.
void FakeFormat::reset()
{
  cfg = FakeConfig();
  openGate();
  probes = videoOpens = audioOpens = videoCloses = audioCloses = frames = blocksRead = probesEnded = soundsCut = 0;
  std::lock_guard<std::mutex> g(lock);
  segments.clear();
  frameTimes.clear();
}

void FakeFormat::clearLog()
{
  std::lock_guard<std::mutex> g(lock);
  segments.clear();
  frameTimes.clear();
}

void FakeFormat::closeGate(Hold at)
{
  std::lock_guard<std::mutex> g(gateLock);
  holdAt = at;
}

void FakeFormat::openGate()
{
  std::lock_guard<std::mutex> g(gateLock);
  holdAt = kHoldNone;
  gateCond.notify_all();
}

int FakeFormat::heldAtGate()
{
  std::lock_guard<std::mutex> g(gateLock);
  return held;
}

// True at once if a thread is already held, false if none arrives within ms.
bool FakeFormat::waitHeld(int ms)
{
  std::unique_lock<std::mutex> g(gateLock);
  return gateCond.wait_for(g, std::chrono::milliseconds(ms), [this] { return held > 0; });
}

// Holds the caller while the gate is closed for this kind of call. Both sides share one condition,
// hence notify_all: waking a single waiter could pick the wrong one.
void FakeFormat::gate(Hold at)
{
  std::unique_lock<std::mutex> g(gateLock);
  if (holdAt != at) return;
  ++held;
  gateCond.notify_all();
  gateCond.wait(g, [this, at] { return holdAt != at; });
  --held;
  gateCond.notify_all();
}

std::vector<std::pair<double, double>> FakeFormat::segmentsSeen()
{
  std::lock_guard<std::mutex> g(lock);
  return segments;
}

FakeFormat& fakeA()
{
  static FakeFormat f;
  return f;
}

FakeFormat& fakeB()
{
  static FakeFormat f;
  return f;
}

void fakeFormatsReady()
{
  static bool made = false;
  if (!made) {
    made = true;
    fakeA().entry = make<0>("test-count-a");
    fakeB().entry = make<1>("test-count-b");
  }
  // Describing threads a test before left to end on their own may still be
  // reading the formats that are reset here; a gate left closed lets them go.
  fakeA().openGate();
  fakeB().openGate();
  KLJoinRetired(nullptr);
  // Only after the join, because the callbacks read cfg without a lock.
  fakeA().reset();
  fakeB().reset();
  fakeB().cfg.probe = false;
  // Undoes fakeOfferFrameBuf() when a test ended before doing so itself.
  fakeA().entry->VideoGetFrameBuf = nullptr;
  fakeB().entry->VideoGetFrameBuf = nullptr;
}

// From index 0 up the values lie in -1 to 1 and repeat after 2001: index 0 gives -1, index 1 gives
// -0.963.
float fakeSample(int64_t index) { return float((index * 37) % 2001 - 1000) / 1000.0f; }

// Red holds the frame, green the row, blue the column, each modulo 256: frame 10 at x 3, y 2 is
// 0xFF0A0203.
uint32_t fakePixel(int frame, int x, int y)
{
  return 0xFF000000u | uint32_t(frame & 255) << 16 | uint32_t(y & 255) << 8 | uint32_t(x & 255);
}

KLMedia fakeMedia(const FakeConfig& cfg, const char* path)
{
  KLMedia m;
  // fill() leaves the sequence fields alone when there is no sequence, so they must be zero
  // beforehand.
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", path);
  fill(&m, cfg);
  std::snprintf(m.format, sizeof m.format, "%s", "test-count-a");
  m.entry = fakeA().entry;
  m.t0 = m.t1 = 0;
  m.t2 = m.end;
  return m;
}

void fakeOfferFrameBuf(bool on) { fakeA().entry->VideoGetFrameBuf = on ? getFrameBuf<0> : nullptr; }
