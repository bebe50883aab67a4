// Two sources: Flame, octaves of a tiled noise table shaped by a bell across
// the width and a bow along the height, and Noise, random grey pixels.
#include "kltables.h"
#include "kveffects.h"

#include <array>
#include <memory>
#include <mutex>

namespace kve {

namespace {

// --- Flame's noise table ---------------------------------------------------------

constexpr int kSide = 512;
using NoiseTable = std::array<uint8_t, size_t(kSide) * kSide>;

// Every Flame clip's Init draws a new table from the generator; a render
// keeps the table it started with while another Init swaps in the next.
std::mutex gTableLock;
std::shared_ptr<const NoiseTable> gTable;

std::shared_ptr<const NoiseTable> DrawTable()
{
  auto table = std::shared_ptr<NoiseTable>(new (std::nothrow) NoiseTable);
  if (!table) return nullptr;
  const float k = 1.0f / 32767;
  for (uint8_t& e : *table) e = uint8_t(int(float(Rand() * 255) * k));
  return table;
}

void SwapTable(std::shared_ptr<const NoiseTable> table)
{
  std::lock_guard<std::mutex> hold(gTableLock);
  gTable.swap(table);
}

// The current table; a render before any Init draws the first one.
std::shared_ptr<const NoiseTable> CurrentTable()
{
  {
    std::lock_guard<std::mutex> hold(gTableLock);
    if (gTable) return gTable;
  }
  auto table = DrawTable();
  std::lock_guard<std::mutex> hold(gTableLock);
  if (!gTable) gTable = table;
  return gTable;
}

// --- Flame -----------------------------------------------------------------------

int32_t gFlOpacity = -1, gFlTurbulence = -1, gFlGranularity = -1, gFlSlope = -1, gFlVelocity = -1;

const FieldDecl kFlameFields[] = {
    {FieldType::Alpha, &gFlOpacity, "Opacity", "Opacity", kHideCurve, 0, 0,
     "Specifies the transparency of the flame."},
    {FieldType::Long, &gFlTurbulence, "Turbulence", "Turbulence (1..32)", kLimitFlags, 1, 32,
     "Determines the flame's movement and animation speed."},
    {FieldType::FloatA, &gFlGranularity, "Granularity", "Granularity", kLimitFlags, 0, 32,
     "Determines the quality of the flame."},
    {FieldType::FloatA, &gFlSlope, "Slope", "Slope", kLimitFlags, 0, 4, "Specifies the height of the flame."},
    {FieldType::FloatA, &gFlVelocity, "Velocity", "Velocity", kLimitFlags, 1, 100,
     "Sets the strength of the flame's motion."},
};

int Flame_Init(KLInstance* inst)
{
  SetFloat(inst, gFlOpacity, 0.5);
  SetLong(inst, gFlTurbulence, 8);
  SetFloat(inst, gFlGranularity, 4.0);
  SetFloat(inst, gFlSlope, 2.0);
  SetFloat(inst, gFlVelocity, 10.0);
  if (auto table = DrawTable()) SwapTable(std::move(table));
  KLDegrees();
  return 1;
}

// A table position: whole part modulo 512 and the fraction; positions far
// out of any picture keep their place in the tiling.
inline void Cell(double v, int& i, double& frac)
{
  const double whole = std::trunc(v);
  frac = v - whole;
  const double m = std::fmod(whole, double(kSide));
  i = int(m < 0 ? m + kSide : m);
}

int Flame_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const double t = f.t;
  const int alpha = TruncClamp(ReadFloat(inst, gFlOpacity, t, 0, 1) * 255, 0, 255);
  // v >> k is 0 for an 8-bit v from the ninth octave on.
  const int octaves = std::min(ReadLong(inst, gFlTurbulence, 1, 32), 8);
  // The table positions come from these; a NaN would index far outside it.
  const float granularity = float(ReadFloat(inst, gFlGranularity, t, 0, 32));
  const float slope = float(ReadFloat(inst, gFlSlope, t, 0, 4));
  const double phase = 10 * ReadFloat(inst, gFlVelocity, t, 1, 100) * float(t);
  if (!f.n) return 1;
  const std::shared_ptr<const NoiseTable> table = CurrentTable();
  const KLDegreeTables& deg = KLDegrees();
  const int w = f.w, h = f.h;
  const float halfW = w / 2.0f, twoOverW = 2.0f / w, oneOverW = 1.0f / w, oneOverH = 1.0f / h;
  const float overSlope = 1.0f / slope;
  for (int x = 0; x < w; ++x) {
    const float u = (x - halfW) * twoOverW;
    const float bell = std::exp(-4.0f * (1.57f * u) * (1.57f * u));
    const int r1 = int(255.0f * bell), r2 = int(255.0f * bell * bell * bell);
    const float bow = KLCosDeg(deg, int64_t(57.0f * 1.57f * u));
    const double X0 = double(x * oneOverW) * granularity;
    for (int r = 0; r < h; ++r) {
      const int y = h - 1 - r;
      double X = X0, Y = (y + phase) * oneOverH * granularity;
      int s = 0;
      for (int k = 0; k < octaves && table; ++k) {
        int ix, iy;
        double fx, fy;
        Cell(X, ix, fx);
        Cell(Y, iy, fy);
        const int ix1 = (ix + 1) & (kSide - 1), iy1 = (iy + 1) & (kSide - 1);
        const NoiseTable& T = *table;
        const double e00 = T[size_t(ix) * kSide + iy], e10 = T[size_t(ix1) * kSide + iy];
        const double e01 = T[size_t(ix) * kSide + iy1], e11 = T[size_t(ix1) * kSide + iy1];
        const double top = e00 + fx * (e10 - e00), bottom = e01 + fx * (e11 - e01);
        s += (int(top + fy * (bottom - top)) & 0xFF) >> k;
        X *= 2;
        Y *= 2;
      }
      const int S = s == 0 ? 0 : TruncClamp(s * overSlope, 0, 255);
      const float q = (128 - S) * 0.0039f + y * bow * oneOverH;
      f.out[size_t(r) * w + x] = Pixel(0, TruncClamp(r2 * q, 0, 255), TruncClamp(r1 * q, 0, 255), alpha);
    }
  }
  return 1;
}

// --- Noise -----------------------------------------------------------------------

int32_t gNoOpacity = -1;

const FieldDecl kNoiseFields[] = {
    {FieldType::Alpha, &gNoOpacity, "Opacity", "Opacity", kNoFlags, 0, 0, "Specifies this source's opacity."},
};

int Noise_Init(KLInstance* inst)
{
  SetFloat(inst, gNoOpacity, 1.0);
  return 1;
}

int Noise_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int alpha = TruncClamp(ReadFloat(inst, gNoOpacity, f.t, 0, 1) * 255, 0, 255);
  for (size_t i = 0; i < f.n; ++i) {
    const int b = Rand() % 255;
    f.out[i] = Pixel(b, b, b, alpha);
  }
  return 1;
}

} // namespace

int Flame_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Sources/Flame", "Flame (KL plug-in SDK effect)", "Generates a flame.", "Flame", Flame_Init,
                   Flame_Render, kFlameFields);
}

int Noise_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Sources/Noise", "Noise (KL plug-in SDK effect)", "Creates noise.", "Noise", Noise_Init,
                   Noise_Render, kNoiseFields);
}

} // namespace kve
