// The preview's playback frame path for a 720 x 576, 25 fps timeline of a
// generated clip under a blur, mixed with a second generated clip: each frame
// rendered on a render thread, handed to the GUI thread and painted into an
// offscreen work area at 1:1 ("Playback"), beside bare RenderVideo of the same frames
// ("RenderVideo"). items_per_second is frames per second. Both run idle
// (load:0) and beside a busy process on every processor (load:1), as any
// processor-heavy program beside the editor makes it; the closing lines give
// the loaded reading over the idle one, wall and processor time, and the
// frames a second of playback against real time (25). On a shared machine
// compare medians of interleaved runs:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include "benchmedian.h"
#include "benchpreviewplay.h"
#include "benchstack.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "core/klinstance.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int W = 720, H = 576;

// Filter: a 3 x 3 box blur.
int Blur(KLInstance* inst)
{
  const int w = inst->Width, h = inst->Height;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy < 0 ? 0 : y + dy >= h ? h - 1 : y + dy;
            const int xx = x + dx < 0 ? 0 : x + dx >= w ? w - 1 : x + dx;
            sum += in[(size_t(yy) * w + xx) * 4 + c];
          }
        out[(size_t(y) * w + x) * 4 + c] = BenchClamp(sum / 9);
      }
  return 1;
}

// Filter: half of the track below mixed with a flat grey.
int Mix(KLInstance* inst)
{
  const size_t n = size_t(inst->Width) * inst->Height * 4;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t((in[i] + 128) / 2);
  return 1;
}

KLTrack* Stack()
{
  static KLTrack* top = BenchStack("tavbench-preview", [] {
    return std::vector<KLEffectClass*>{BenchClass("bench preview ", "Gradient", BenchGradient, false),
                                       BenchClass("bench preview ", "Blur", Blur, true),
                                       BenchClass("bench preview ", "Mix", Mix, true)};
  });
  return top;
}

constexpr double kRealTime = 25;

QApplication& App()
{
  static int argc = 1;
  static char name[] = "bench_preview";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

void BM_RenderVideo(benchmark::State& state)
{
  KLTrack* track = Stack();
  KLPicture* pic = KLPicCreate(W, H, 32);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  inst.Output = pic->Pixels32;
  int64_t i = 0;
  std::unique_ptr<BusyLoad> load = BenchBusyLoad(state.range(0) != 0);
  for (auto _ : state) {
    KLLocker lock;
    benchmark::DoNotOptimize(RenderVideo(&inst, track, double(i++) / 25.0, W, H, 1.0, 32, 25.0));
  }
  load.reset();
  KLPicDestroy(pic);
  state.SetItemsProcessed(i);
}

void BM_Playback(benchmark::State& state)
{
  App();
  BenchPreviewPlay play(Stack(), W, H, 0.8, 25.0);
  int64_t i = 0;
  std::unique_ptr<BusyLoad> load = BenchBusyLoad(state.range(0) != 0);
  for (auto _ : state) play.frame(i++);
  load.reset();
  state.SetItemsProcessed(i);
}

} // namespace

// Playback renders on its own thread: processor time is the whole process's,
// in both runs alike.
BENCHMARK(BM_RenderVideo)->ArgName("load")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
  ->MeasureProcessCPUTime();
BENCHMARK(BM_Playback)->ArgName("load")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
  ->MeasureProcessCPUTime();

int main(int argc, char** argv)
{
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Per frame, loaded / idle (cpu: every thread's):\n");
    for (const char* b : {"BM_RenderVideo", "BM_Playback"}) {
      const BenchTime idle = m.time(std::string(b) + "/load:0"), loaded = m.time(std::string(b) + "/load:1");
      if (idle.ran() && loaded.ran()) std::printf("  %-14s %s\n", b + 3, BenchVersus(loaded, idle).c_str());
    }
    std::printf("Playback, frames a second (real time: %.0f):\n", kRealTime);
    for (const char* run : {"load:0", "load:1"}) {
      const BenchTime t = m.time(std::string("BM_Playback/") + run);
      if (!t.ran()) continue;
      const double fps = 1 / t.wall;
      std::printf("  %-14s %6.1f  (%s per frame)%s\n", run[5] == '1' ? "loaded" : "idle", fps, BenchShow(t).c_str(),
                  fps < kRealTime ? "  BELOW REAL TIME" : "");
    }
  });
}
