// Effects whose cost once grew with a field's value, at the values that cost
// the most, on one 720 x 576 frame: AlphaEx growing and shrinking at Value 5
// and 20 (radii of 44 and 178 pixels) in its three kernel shapes, Motion Blur
// mixing 1000 steps ("Constant Value" at its limit) of a still input, and
// Bluescreen with every field at its upper limit. Each is measured beside its
// reference form where one is kept (AlphaEx's window scan, which only runs
// at Value 5: at 20 one frame takes minutes) and the closing lines give each
// median time against the one second a frame may take. Results are checked
// before timing: the distance form of AlphaEx against the window scan at
// Value 1, Bluescreen's shrink by alpha value against its cone spread, and
// Motion Blur's merged runs against its step-by-step form.
#include "benchmedian.h"
#include "core/klpicture.h"
#include "effects.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 720, kH = 576;
constexpr double kPixelAspect = 16.0 / 15; // PAL 4:3

// A host of just what these effects ask: parameters held constant, one
// still input, the request's keep value.
struct Host {
  KLHostServices services{};
  KLInstance inst{};
  KLPicture* input = nullptr;
  std::vector<double> floats = std::vector<double>(16, 0.0);
  std::vector<int32_t> longs = std::vector<int32_t>(16, 0);
  int32_t keep = 0;

  Host()
  {
    services.KLRenderAborted = [](KLInstance*) { return 0; };
    services.KLSetLocalError = [](KLInstance*, const char*) { return 1; };
    services.KLGetLocalError = [](KLInstance*, char*, int) { return 0; };
    services.KLPicNew = [](int w, int h) { return KLPicCreate(w, h, 32); };
    services.KLPicFree = KLPicDestroy;
    services.KLPicCopy = [](KLPicture* p) { return KLPicCopy(p); };
    services.KLParamGetFloat = [](KLInstance* i, int fn, int, double) { return self(i).floats.at(size_t(fn)); };
    services.KLParamGetLong = [](KLInstance* i, int fn, int) { return self(i).longs.at(size_t(fn)); };
    services.KLParamGetInput = [](KLInstance* i, int, int) { return static_cast<void*>(self(i).input); };
    services.KLRenderPic = [](KLInstance* i, void*, double) { return KLPicCopy(self(i).input); };
    services.KLRenderPicFree = [](KLInstance*, KLPicture* p) { KLPicDestroy(p); };
    services.KLRequestKeepGet = [](KLInstance* i) { return self(i).keep; };
    services.KLRequestKeepSet = [](KLInstance* i, int32_t v) {
      self(i).keep = v;
      return 1;
    };
    inst.Services = &services;
    current = this;
    inst.Width = kW;
    inst.Height = kH;
    inst.Depth = 32;
    inst.FrameRate = 25;
    inst.PixelAspect = kPixelAspect;
    inst.FrameAspect = double(kH) / (kW * kPixelAspect);
    inst.ClipStart = 0;
    inst.ClipEnd = 4;
    inst.ClipTime = 0.5;
    inst.Time = 2;
  }
  // One host at a time; the services find it here.
  static inline Host* current = nullptr;
  static Host& self(KLInstance*) { return *current; }
};

// A keyed shot: a blue backdrop with a figure of varied colours, its alpha
// a soft-edged disc (so that every alpha value occurs) with holes.
KLPicture* shot()
{
  KLPicture* p = KLPicCreate(kW, kH, 32);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* q = p->Pixels32 + (size_t(y) * kW + x) * 4;
      const double dx = x - kW * 0.45, dy = y - kH * 0.55, r = std::sqrt(dx * dx + dy * dy);
      const bool figure = r < 180 && ((x / 40 + y / 40) % 5 != 0);
      q[0] = uint8_t(figure ? (x * 3) & 255 : 220);
      q[1] = uint8_t(figure ? (y * 5) & 255 : 40 + (x & 15));
      q[2] = uint8_t(figure ? (x + y) & 255 : 30);
      q[3] = uint8_t(std::clamp(int((200 - r) * 3), 0, 255) * (figure ? 1 : 0) + (figure ? 0 : (x * y) % 7));
    }
  return p;
}

KLPicture* const kShot = shot();

using Morph = KLPicture* (*)(KLInstance*, const KLPicture*, double, double);
const Morph kMorphs[] = {AlphaMorphSmooth, AlphaMorphSteep, AlphaMorphHalo};
const char* const kMorphNames[] = {"smooth", "steep", "halo"};

// AlphaEx's radius for a Value on a 720-pixel frame.
double radiusOf(double value) { return value * 6400 / kW; }

// range(0): kernel shape; range(1): Value x 10 (negative shrinks);
// range(2): 1 for the window scan.
void BM_AlphaEx(benchmark::State& state)
{
  Host h;
  const bool was = AlphaMorphByLevels(state.range(2) == 0);
  const double radius = radiusOf(state.range(1) / 10.0);
  for (auto _ : state) {
    KLPicture* out = kMorphs[state.range(0)](&h.inst, kShot, radius, kPixelAspect);
    benchmark::DoNotOptimize(out);
    KLPicDestroy(out);
  }
  AlphaMorphByLevels(was);
  state.SetLabel(std::string(kMorphNames[state.range(0)]) + (state.range(2) ? " window scan" : ""));
}
BENCHMARK(BM_AlphaEx)
  ->ArgsProduct({{0, 1, 2}, {50, 200, -50, -200}, {0}})
  ->ArgsProduct({{0, 1, 2}, {50}, {1}})
  ->Unit(benchmark::kMillisecond)
  ->Iterations(1);

// Fields by place, as Motion Blur declares them.
enum { kMbInput, kMbFrom, kMbTo, kMbOpacityBy, kMbOpacityRatio, kMbStepsBy, kMbConstant, kMbPremultiply };

void BM_MotionBlur1000(benchmark::State& state)
{
  Host h;
  h.input = kShot;
  h.floats[kMbFrom] = 0;
  h.floats[kMbTo] = 1;
  h.floats[kMbOpacityRatio] = 0.6;
  h.floats[kMbConstant] = 1000;
  h.longs[kMbStepsBy] = 3; // "Constant Value"
  h.longs[kMbPremultiply] = int32_t(state.range(0));
  const bool was = MotionBlurMergeRuns(state.range(1) == 0);
  for (auto _ : state) {
    KLPicture* out = MotionBlur_RenderVideo(&h.inst);
    if (!out) {
      state.SkipWithError("Motion Blur gave no picture");
      break;
    }
    KLPicDestroy(out);
  }
  MotionBlurMergeRuns(was);
  state.SetLabel(std::string(state.range(0) ? "premultiplied" : "plain") + (state.range(1) ? " step by step" : ""));
}
// range(0): Premultiply; range(1): 1 adds every step on its own (the
// reference form).
BENCHMARK(BM_MotionBlur1000)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

// Every field at its upper limit: Delta1, Delta2, Shrink, Noiseclean and
// Opacity at 1.
void BM_BluescreenLimits(benchmark::State& state)
{
  Host h;
  const float aspect = float(h.inst.FrameAspect);
  for (auto _ : state) {
    KLPicture* dest = KLPicCreate(kW, kH, 32);
    std::memset(dest->Pixels32, 90, size_t(kW) * kH * 4);
    const int ok = ScreenKeyBlue(&h.inst, dest, kShot, 1, 1, 1, kW * 0.1f, kW * 0.1f, aspect);
    KLPicDestroy(dest);
    if (!ok) {
      state.SkipWithError("Bluescreen failed");
      return;
    }
  }
}
BENCHMARK(BM_BluescreenLimits)->Unit(benchmark::kMillisecond)->Iterations(1);

bool checkResults()
{
  Host h;
  for (int k = 0; k < 3; ++k)
    for (double value : {1.0, -1.0}) {
      AlphaMorphByLevels(false);
      KLPicture* plain = kMorphs[k](&h.inst, kShot, radiusOf(value), kPixelAspect);
      AlphaMorphByLevels(true);
      KLPicture* fast = kMorphs[k](&h.inst, kShot, radiusOf(value), kPixelAspect);
      const bool same = plain && fast && std::memcmp(plain->Pixels32, fast->Pixels32, size_t(kW) * kH * 4) == 0;
      KLPicDestroy(plain);
      KLPicDestroy(fast);
      if (!same) {
        std::fprintf(stderr, "AlphaEx %s at Value %g: the distance form differs from the window scan\n",
                     kMorphNames[k], value);
        return false;
      }
    }
  // Bluescreen's shrink by alpha value against its cone spread, on the
  // shot's alpha at radii the cone spread takes well under a second for.
  {
    KLPicture* pics[2] = {KLPicCopy(kShot), KLPicCopy(kShot)};
    bool ok = true;
    for (int byLevels = 0; byLevels < 2; ++byLevels) {
      const bool was = AlphaShrinkByLevels(byLevels == 1);
      ok = AlphaShrink(&h.inst, pics[byLevels], 6, 4.5f) == 1 && ok;
      AlphaShrinkByLevels(was);
    }
    ok = ok && std::memcmp(pics[0]->Pixels32, pics[1]->Pixels32, size_t(kW) * kH * 4) == 0;
    KLPicDestroy(pics[0]);
    KLPicDestroy(pics[1]);
    if (!ok) {
      std::fprintf(stderr, "Bluescreen's shrink: the distance form differs from the cone spread\n");
      return false;
    }
  }
  // Motion Blur over 40 steps of the still, plain and premultiplied.
  for (int premultiply = 0; premultiply < 2; ++premultiply) {
    KLPicture* outs[2] = {};
    for (int merge = 0; merge < 2; ++merge) {
      Host mb;
      mb.input = kShot;
      mb.floats[kMbTo] = 1;
      mb.floats[kMbOpacityRatio] = 0.6;
      mb.floats[kMbConstant] = 40;
      mb.longs[kMbStepsBy] = 3;
      mb.longs[kMbPremultiply] = premultiply;
      const bool was = MotionBlurMergeRuns(merge == 1);
      outs[merge] = MotionBlur_RenderVideo(&mb.inst);
      MotionBlurMergeRuns(was);
    }
    const bool same = outs[0] && outs[1] && std::memcmp(outs[0]->Pixels32, outs[1]->Pixels32, size_t(kW) * kH * 4) == 0;
    KLPicDestroy(outs[0]);
    KLPicDestroy(outs[1]);
    if (!same) {
      std::fprintf(stderr, "Motion Blur: the merged runs differ from the step-by-step form\n");
      return false;
    }
  }
  return true;
}

class Report : public MedianReporter {
public:
  void Finalize() override
  {
    MedianReporter::Finalize();
    std::printf("\nMedian time per %dx%d frame against the 1 s a frame may take, and the older forms' against it:\n",
                kW, kH);
    const BenchTime second{1, 1};
    for (int k = 0; k < 3; ++k)
      for (int v : {50, 200, -50, -200}) {
        const std::string name = "BM_AlphaEx/" + std::to_string(k) + "/" + std::to_string(v);
        const BenchTime t = MedianTime(name + "/0"), scan = MedianTime(name + "/1");
        if (!t.ran()) continue;
        char what[64];
        std::snprintf(what, sizeof what, "AlphaEx %s Value %.1f", kMorphNames[k], v / 10.0);
        std::printf("  %-36s %s\n", what, BenchVersus(t, second).c_str());
        if (scan.ran()) std::printf("  %-36s %s\n", "  window scan", BenchVersus(scan, t).c_str());
      }
    for (int p = 0; p < 2; ++p) {
      const BenchTime t = MedianTime("BM_MotionBlur1000/" + std::to_string(p) + "/0"),
                      steps = MedianTime("BM_MotionBlur1000/" + std::to_string(p) + "/1");
      if (!t.ran()) continue;
      std::printf("  Motion Blur, 1000 steps, %-11s %s\n", p ? "premultiplied" : "plain", BenchVersus(t, second).c_str());
      if (steps.ran()) std::printf("  %-36s %s\n", "  step by step", BenchVersus(steps, t).c_str());
    }
    const BenchTime t = MedianTime("BM_BluescreenLimits");
    if (t.ran()) std::printf("  %-36s %s\n", "Bluescreen, fields at their limits", BenchVersus(t, second).c_str());
  }
};

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!checkResults()) return 1;
  Report reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
