// Spiral: B is uncovered along a strip of the line width that winds inward
// from the frame's edge, ring after ring, each ring along the bottom, up the
// right, along the top and down the left side.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gLineWidth = -1;

constexpr LongRange kLineWidthRange{1, 128};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Long, &gLineWidth, "Line width", "Line Width (1..128)", kLimitFlags, kLineWidthRange.min,
     kLineWidthRange.max, "Defines the thickness of the spiral."},
};

// Columns [from, to) of row y from one picture; an empty or reversed run
// writes nothing.
void Run(const Frame& f, int y, int from, int to, const uint32_t* src)
{
  const size_t row = size_t(y) * f.w;
  CopyPixels(f.out + row + from, src + row + from, to - from);
}

} // namespace

SpiralPath::SpiralPath(int width, int height, int lineWidth) : w(width), h(height), l(lineWidth)
{
  total = int64_t(w) * h / l;
  rings = int(std::ceil(double(h) / (2.0 * l)));
}

int64_t SpiralPath::length(int g) const { return 2 * (int64_t(w) + h) - (8 * int64_t(g) - 4) * l; }

bool SpiralPath::locate(int64_t v, int* ring, int64_t* distance) const
{
  int g = 0;
  int64_t u = total;
  for (int m = rings; m >= 1; --m) {
    if (v < u) g = m;
    u -= length(m);
  }
  if (g == 0) return false;
  for (int m = 1; m < g; ++m) v -= length(m);
  *ring = g;
  *distance = std::max<int64_t>(v, 0);
  return true;
}

int Spiral_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gLineWidth, 8);
  return 1;
}

int Spiral_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int l = ReadLong(inst, gLineWidth, kLineWidthRange);
  const int w = f.w, h = f.h;
  if (w == 0 || h == 0) return 1;
  // The ends show the pictures whole, also where the path does not end
  // exactly at the frame's middle or is shorter than one line.
  if (f.p == 0.0 || f.p == 1.0) {
    CopyPixels(f.out, f.p == 0.0 ? f.a : f.b, w * h);
    return 1;
  }

  const SpiralPath path(w, h, l);
  int g;
  int64_t v;
  if (!path.locate(int64_t(double(path.total) * f.p), &g, &v)) {
    // Past the last ring's end: nothing of A is left.
    CopyPixels(f.out, f.b, w * h);
    return 1;
  }
  const int e = (g - 1) * l;
  const int64_t s1 = int64_t(w) - 2 * e, s2 = s1 + (h - 2 * e - l), s3 = s2 + (w - 2 * e - l);
  // Every bound is clipped to the ring's columns [xl, xr); rows split into
  // the bottom strip, the rows between and the top strip, in that order of
  // precedence where a thin last ring makes them overlap.
  const int xl = std::min(e, w), xr = std::max(w - e, xl);
  auto col = [&](int64_t x) { return int(std::clamp<int64_t>(x, xl, xr)); };
  const int right = col(w - e - l);
  const int bottomEnd = std::clamp(e + l, 0, h), topStart = std::max(h - e - l, bottomEnd);

  for (int y = 0; y < h; ++y) {
    if (y < e || y >= h - e) {
      Run(f, y, 0, w, f.b);
      continue;
    }
    Run(f, y, 0, xl, f.b);
    Run(f, y, xr, w, f.b);
    const bool bottom = y < bottomEnd, top = !bottom && y >= topStart;
    int bEnd = xl;      // [xl, bEnd) B: the left strip
    int aEnd = xr;      // [bEnd, aEnd) A, [aEnd, xr) B
    if (v < s1) {
      if (bottom) {
        aEnd = col(e + v);
        Run(f, y, xl, aEnd, f.b);
        Run(f, y, aEnd, xr, f.a);
        continue;
      }
    } else if (v < s2) {
      if (bottom)
        aEnd = xl;
      else if (y < int64_t(e) + l + (v - s1))
        aEnd = right;
    } else if (v < s3) {
      if (bottom)
        aEnd = xl;
      else if (top)
        aEnd = col(int64_t(w) - e - l - (v - s2));
      else
        aEnd = right;
    } else {
      // A ring drawn further than its length (frames higher than wide) keeps
      // its left strip whole.
      if (bottom || top)
        aEnd = xl;
      else {
        aEnd = right;
        if (y >= int64_t(h) - e - l - (v - s3)) bEnd = std::min(col(e + l), right);
      }
    }
    Run(f, y, xl, bEnd, f.b);
    Run(f, y, bEnd, aEnd, f.a);
    Run(f, y, aEnd, xr, f.b);
  }
  return 1;
}

int Spiral_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Spiral", "Spiral (TR plug-in SDK effect)",
                                  "Va turns spirally to Vb.", Spiral_Init, Spiral_RenderVideoRT, kFields});
}
