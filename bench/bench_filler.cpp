// Polygon filler: a ring of two circles at frame size, and the alpha blur.
#include "core/klfiller.h"
#include "core/klpicture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Times a polygon fill and an alpha blur on pictures allocated once, outside the timed loop. For
// the fill, ring() builds cubic segments into g_outline, which reach KLGeoFill through the
// curves() callback in the services table, so both must be set before the loop.
struct Seg {
  double p0[3], p1[3], h0[3], h1[3];
};

std::vector<Seg> ring(double cx, double cy, double r0, double r1)
{
  std::vector<Seg> out;
  for (double r : {r0, r1}) {
    // Handle length at which a cubic Bezier closely follows a quarter circle; handles are offsets
    // from their own end points, so h1 points back along the arc.
    const double k = 0.5522847498 * r;
    for (int q = 0; q < 4; ++q) {
      const double a = 0.3 + q * M_PI / 2, b = a + M_PI / 2;
      out.push_back({{cx + r * std::cos(a), cy + r * std::sin(a), 0},
                     {cx + r * std::cos(b), cy + r * std::sin(b), 0},
                     {-k * std::sin(a), k * std::cos(a), 0},
                     {k * std::sin(b), -k * std::cos(b), 0}});
    }
  }
  return out;
}

std::vector<Seg> g_outline;

int curves(KLInstance*, void*, double, int32_t, void* user, KLGeoCurveFunc fn)
{
  // Walks the global, ignoring the item pointer; any callback result but 1 stops it with 0.
  for (const Seg& s : g_outline)
    if (fn(user, s.p0, s.p1, s.h0, s.h1) != 1) return 0;
  return 1;
}

void BM_FillRing(benchmark::State& state)
{
  const int w = int(state.range(0)), h = w * 9 / 16;
  g_outline = ring(w / 2.0, h / 2.0, h * 0.45, h * 0.2);
  KLHostServices services{};
  services.GeoGetCurves = curves;
  KLInstance inst{};
  inst.Services = &services;
  KLPicture* pic = KLPicCreate(w, h, 32);
  char error[64];
  for (auto _ : state)
    benchmark::DoNotOptimize(KLGeoFill(&inst, error, sizeof error, pic, &g_outline, 0, 0xFFFFFFFF, 0, 0));
  KLPicDestroy(pic);
  state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_FillRing)->Arg(720)->Arg(1920);

void BM_BlurAlpha(benchmark::State& state)
{
  KLHostServices services{};
  KLInstance inst{};
  inst.Services = &services;
  KLPicture* pic = KLPicCreate(720, 576, 32);
  // 37 is odd, so 256 consecutive pixels take all 256 alpha values; pixel 7 wraps from 259 to 3.
  for (int i = 0; i < 720 * 576; ++i) pic->Pixels32[i * 4 + 3] = uint8_t(i * 37);
  for (auto _ : state) benchmark::DoNotOptimize(FillerBlurAlpha(&inst, pic, double(state.range(0))));
  KLPicDestroy(pic);
}
BENCHMARK(BM_BlurAlpha)->Arg(2)->Arg(10);

} // namespace
