// The export job's cost per frame on a 720 x 576 timeline of a generated
// clip under a blur and a mix: each pull of ExportVideoGetFrame (the render,
// the progress texts, the posted refresh event and the event processing that
// keeps the progress window alive) beside a bare RenderVideo of the same
// frame into a new picture, the smallest work a saver's pull can be.
// BM_ExportPull times both in turn inside one export and reports
// vs_render: the pull's wall-clock time as a multiple of the bare render's.
#include <benchmark/benchmark.h>

#include "benchstack.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "host/klinstance.h"
#include "host/klsvc_picsound.h"
#include "timeline/klexportjob_gui.h"

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int W = 720, H = 576;

// Blur: a horizontal 3-tap box over the input.
int Blur(KLInstance* inst)
{
  const int w = inst->Width, h = inst->Height;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int l = x > 0 ? x - 1 : x, r = x < w - 1 ? x + 1 : x;
      const uint8_t* row = in + size_t(y) * w * 4;
      uint8_t* d = out + (size_t(y) * w + x) * 4;
      for (int c = 0; c < 4; ++c) d[c] = uint8_t((row[l * 4 + c] + row[x * 4 + c] + row[r * 4 + c]) / 3);
    }
  return 1;
}

// Mix: half of the blurred track over the clip below it.
int Mix(KLInstance* inst)
{
  const size_t n = size_t(inst->Width) * inst->Height * 4;
  const auto* a = static_cast<const uint8_t*>(inst->InputA);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (size_t i = 0; i < n; ++i) out[i] = BenchClamp((a[i] + (i & 3 ? 255 - a[i] : a[i])) / 2);
  return 1;
}

KLTrack* Top()
{
  static KLTrack* top = BenchStack("tavbench-export", [] {
    return std::vector<KLEffectClass*>{BenchClass("bench ", "Generate", BenchGradient, false),
                                       BenchClass("bench ", "Blur", Blur, true), BenchClass("bench ", "Mix", Mix, true)};
  });
  return top;
}

QApplication& App()
{
  static int argc = 1;
  static char arg0[] = "bench_export";
  static char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

KLPicture* BareFrame(KLInstance* ctx, KLTrack* track, double t)
{
  KLPicture* pic = klsvc::KLPicNew(W, H);
  ctx->Output = pic->Pixels32;
  if (!RenderVideo(ctx, track, t, W, H, 1.0, 32, 25)) {
    klsvc::KLPicFree(pic);
    return nullptr;
  }
  return pic;
}

benchmark::State* g_state = nullptr;

// The saver: pulls frame after frame for as long as the benchmark runs,
// each after a bare render of the frame before it.
void Saver(KLInstance* inst, KLMedia*, KLFrameSource get, void* job)
{
  benchmark::State& state = *g_state;
  KLInstance bare;
  KLInstanceInit(&bare);
  double pullSeconds = 0, renderSeconds = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const double t = double(n++) / 25.0;
    const auto t0 = std::chrono::steady_clock::now();
    KLPicture* a = BareFrame(&bare, Top(), t + 0.02);
    const auto t1 = std::chrono::steady_clock::now();
    KLPicture* b = get(inst, job, t);
    const auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) state.SkipWithError("render failed");
    klsvc::KLPicFree(a);
    klsvc::KLPicFree(b);
    renderSeconds += std::chrono::duration<double>(t1 - t0).count();
    pullSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  KLInstanceRelease(&bare);
  state.counters["vs_render"] = renderSeconds > 0 ? pullSeconds / renderSeconds : 0;
  state.SetItemsProcessed(n);
}

void BM_ExportPull(benchmark::State& state)
{
  App();
  KLTrack* top = Top();
  static KLOutputFormatEntry* format = [] {
    KLOutputFormatEntry* f = KLOutputFormatNew("Bench Pull");
    f->VideoSaver = Saver;
    return f;
  }();
  KLOutputPreset* preset = KLOutputPresetNew("bench");
  preset->Flags = 1;
  preset->Width = W;
  preset->Height = H;
  preset->Aspect = 1.0;
  preset->Timebase = 25;
  KLExportJob job;
  job.prepare(format, top, preset, 0, 300000);
  g_state = &state;
  job.execute();
  KLOutputPresetFree(preset);
}
BENCHMARK(BM_ExportPull)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RenderVideo(benchmark::State& state)
{
  KLTrack* top = Top();
  KLInstance ctx;
  KLInstanceInit(&ctx);
  int64_t n = 0;
  for (auto _ : state) {
    KLPicture* pic = BareFrame(&ctx, top, double(n++) / 25.0);
    if (!pic) state.SkipWithError("render failed");
    klsvc::KLPicFree(pic);
  }
  KLInstanceRelease(&ctx);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RenderVideo)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
