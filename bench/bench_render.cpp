// The render engine's own cost per frame. A 720 x 576 timeline of three
// stacked real-time test effects (a generator, and two filters each reading
// the track below), every one of them computing every pixel, is rendered
//   - by a plain loop that calls the three callbacks directly into three
//     buffers allocated once ("Direct": the effects' own work),
//   - synchronously with RenderVideo ("Sync"),
//   - through frame requests answered by the video worker ("Worker"), one
//     frame at a time, each for a new time so that nothing comes from the
//     cache.
// Every benchmark reports frames per second (items_per_second). Sync and
// Worker render a direct-loop frame before each of their own, so that both
// see the same load of the machine, and report overhead_pct: how much more
// processor time their frames took than the direct ones (wall_overhead_pct:
// the same in wall-clock time).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "host/klinstance.h"

namespace {

constexpr int W = 720, H = 576;

// --- the effects --------------------------------------------------------------
// Fixed-point colour work of the kind real filters do, a few dozen
// operations a pixel.

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Generator: a moving diagonal gradient with a soft vignette.
int Gradient(KLInstance* inst)
{
  const int w = inst->Width, h = inst->Height, shift = int(inst->Time * 50);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (int y = 0; y < h; ++y) {
    const int dy = y - h / 2;
    for (int x = 0; x < w; ++x) {
      const int dx = x - w / 2;
      const int v = 256 - ((dx * dx + dy * dy) >> 10);
      uint8_t* p = out + (size_t(y) * w + x) * 4;
      p[0] = Clamp(((x + shift) & 255) * v >> 8);
      p[1] = Clamp(((y + shift) & 255) * v >> 8);
      p[2] = Clamp((((x + y) / 2 + shift) & 255) * v >> 8);
      p[3] = 255;
    }
  }
  return 1;
}

// Filter: saturation and contrast around the pixel's luma.
int Grade(KLInstance* inst)
{
  const size_t n = size_t(inst->Width) * inst->Height;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = in + i * 4;
    uint8_t* d = out + i * 4;
    const int luma = (29 * s[0] + 150 * s[1] + 77 * s[2]) >> 8;
    for (int c = 0; c < 3; ++c) {
      const int sat = luma + (((s[c] - luma) * 360) >> 8);
      d[c] = Clamp((((sat - 128) * 300) >> 8) + 128);
    }
    d[3] = s[3];
  }
  return 1;
}

// Filter: a 3 x 3 colour matrix (a warm tint).
int Tint(KLInstance* inst)
{
  const size_t n = size_t(inst->Width) * inst->Height;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = in + i * 4;
    uint8_t* d = out + i * 4;
    d[0] = Clamp((s[0] * 200 + s[1] * 30 + s[2] * 10) >> 8);
    d[1] = Clamp((s[0] * 20 + s[1] * 220 + s[2] * 30) >> 8);
    d[2] = Clamp((s[0] * 10 + s[1] * 40 + s[2] * 240) >> 8);
    d[3] = s[3];
  }
  return 1;
}

// --- the timeline ---------------------------------------------------------------

struct Timeline {
  KLProject* project = nullptr;
  KLTrack* top = nullptr;
};

KLEffectClass* Class(const char* name, KLEffectFunc rt, bool input)
{
  KLEffectClass* cls = KLEffectClassNew((std::string("bench ") + name).c_str());
  cls->Name = strdup(name);
  cls->RenderVideoFunctionRT = rt;
  if (input) KLDataFormAddField(&cls->df, KLDF_INPUT, "Input", 1);
  KLEffectRegister(cls);
  return cls;
}

const Timeline& Stack()
{
  static Timeline tl = [] {
    const std::string home = (std::filesystem::temp_directory_path() / "tavbench-render").string();
    std::filesystem::create_directories(home);
    KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (home + "/tavapp").c_str(), home.c_str());
    RenderInit();
    std::atexit(RenderShutdown);  // the worker stops before the model lock goes
    KLEffectClass* gen = Class("Gradient", Gradient, false);
    KLEffectClass* grade = Class("Grade", Grade, true);
    KLEffectClass* tint = Class("Tint", Tint, true);
    Timeline t;
    KLLocker lock;
    t.project = KLProjectNew();
    KLEffectClass* classes[] = {gen, grade, tint};
    for (KLEffectClass* cls : classes) {
      KLTrack* track = KLProjectAddTrack(t.project);
      KLClip* clip = KLClipNew(cls, track, 0, 300000);
      KLTrackPlaceClip(clip, track, 0, 300000);
      if (void** slot = KLDataBlockInputSlot(&cls->df, clip->values, 0)) *slot = KLPrevTrackMarker();
      t.top = track;
    }
    return t;
  }();
  return tl;
}

// --- the direct loop ----------------------------------------------------------

struct Direct {
  std::vector<uint8_t> a, b, c;
  KLInstance inst[3];
  Direct() : a(size_t(W) * H * 4), b(a.size()), c(a.size())
  {
    for (KLInstance& i : inst) {
      KLInstanceInit(&i);
      i.Width = W;
      i.Height = H;
      i.Depth = 32;
      i.PixelAspect = 1.0;
      i.CallContext.Kind = KL_CALL_VIDEO_RENDER;
    }
    inst[0].Output = a.data();
    inst[1].InputA = a.data();
    inst[1].Output = b.data();
    inst[2].InputA = b.data();
    inst[2].Output = c.data();
  }
  void Frame(double t)
  {
    for (KLInstance& i : inst) i.Time = t;
    Gradient(&inst[0]);
    Grade(&inst[1]);
    Tint(&inst[2]);
    benchmark::DoNotOptimize(c.data());
  }
};

double CpuSeconds()
{
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The engine's frames, each after a direct-loop frame. Both are measured in
// processor time of the whole process (the worker's included): the video
// worker runs at idle priority, so on a busy machine its frames wait for
// processors that other programs hold, which is no cost of the engine. The
// wall-clock time goes to the frames per second.
struct Paired {
  Direct direct;
  double engine = 0, plain = 0, engineWall = 0, plainWall = 0;
  int64_t frames = 0;
  // Returns the engine's wall-clock seconds for this frame.
  template <class F>
  double Frame(F&& render)
  {
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    direct.Frame(double(frames) / 25.0);
    const double c1 = CpuSeconds();
    const auto t1 = std::chrono::steady_clock::now();
    render();
    const double c2 = CpuSeconds();
    const auto t2 = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(t2 - t1).count();
    plain += c1 - c0;
    engine += c2 - c1;
    plainWall += std::chrono::duration<double>(t1 - t0).count();
    engineWall += wall;
    ++frames;
    return wall;
  }
  void Report(benchmark::State& state)
  {
    state.SetItemsProcessed(frames);
    if (frames > 0 && plain > 0) {
      state.counters["overhead_pct"] = (engine / plain - 1.0) * 100.0;
      state.counters["wall_overhead_pct"] = (engineWall / plainWall - 1.0) * 100.0;
    }
  }
};

void BM_Direct(benchmark::State& state)
{
  Direct d;
  int64_t frame = 0;
  for (auto _ : state) d.Frame(double(frame++) / 25.0);
  state.SetItemsProcessed(frame);
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sync(benchmark::State& state)
{
  const Timeline& tl = Stack();
  std::vector<uint8_t> out(size_t(W) * H * 4);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ctx.Output = out.data();
  for (int i = 0; i < 5; ++i) RenderVideo(&ctx, tl.top, i / 25.0, W, H, 1.0, 32, 25);  // warm up
  Paired pair;
  for (auto _ : state)
    state.SetIterationTime(pair.Frame([&] {
      if (!RenderVideo(&ctx, tl.top, double(pair.frames) / 25.0, W, H, 1.0, 32, 25))
        state.SkipWithError("render failed");
    }));
  KLInstanceRelease(&ctx);
  pair.Report(state);
}
BENCHMARK(BM_Sync)->Unit(benchmark::kMillisecond)->UseManualTime();

struct Waiter {
  std::mutex mutex;
  std::condition_variable cond;
  int answered = 0;
  bool ok = true;
  static int Done(void* user, KLPicture* pic, char*, double)
  {
    auto* w = static_cast<Waiter*>(user);
    std::lock_guard<std::mutex> lock(w->mutex);
    if (!pic) w->ok = false;
    else benchmark::DoNotOptimize(pic->Pixels32[0]);
    ++w->answered;
    w->cond.notify_all();
    return 1;
  }
};

void BM_Worker(benchmark::State& state)
{
  const Timeline& tl = Stack();
  Waiter w;
  static int64_t next = 100000;  // a time no earlier run asked for
  // Warm up: the worker starts, the cache fills to its limit.
  for (int i = 1; i <= 30; ++i) {
    RenderRequestFrame(tl.top, double(next++) / 25.0, W, H, 1.0, 32, Waiter::Done, &w);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.cond.wait(lock, [&] { return w.answered == i; });
  }
  w.answered = 0;
  Paired pair;
  for (auto _ : state)
    state.SetIterationTime(pair.Frame([&] {
      if (RenderRequestFrame(tl.top, double(next++) / 25.0, W, H, 1.0, 32, Waiter::Done, &w) != 1)
        state.SkipWithError("request failed");
      std::unique_lock<std::mutex> lock(w.mutex);
      w.cond.wait(lock, [&] { return w.answered == pair.frames + 1; });
    }));
  if (!w.ok) state.SkipWithError("a frame failed");
  RenderCancelCallbacks(Waiter::Done, &w);
  pair.Report(state);
}
BENCHMARK(BM_Worker)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
