// Iris Round and Iris Star: the irises whose outlines are not a few straight
// bars. The circle's rim can be anti-aliased; the star's area can be softened
// by a box filter. Both take BorderWidth itself as the pen's thickness.
#include "iris.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

IrisIds gRound, gStar;
const auto kRoundFields = IrisFields(gRound, {FieldType::Bool, &gRound.extra, "Anti-Aliasing", "Anti-Aliasing",
                                               kNoFlags, 0, 0, "This option offers an improvement of quality."});
const auto kStarFields =
    IrisFields(gStar, SmoothingFactorField(&gStar.extra, "This filter allows you to add a kind of blur effect."));

// ---------------------------------------------------------------------------
// Iris Round

// Each byte of a + (x - e) x weight, truncated and kept within a byte: the
// weight falls below 0 just outside a pen whose outer radius has a large
// fraction.
uint32_t Blend(double weight, uint32_t x, uint32_t e)
{
  uint32_t r = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int xb = int(x >> shift & 0xFF), eb = int(e >> shift & 0xFF);
    const int v = klfx::TruncClamp(weight * (xb - eb) + eb, 0, 255);
    r |= uint32_t(v) << shift;
  }
  return r;
}

struct Circle {
  float rho;  // radius
  int rin2;   // the disc: d2 below
  int rout2;  // the pen ring: d2 below, from rin2
  int b;
  bool aa;
};

// The pixel at offset (dx, dy) from its tile's centre, its pictures taken at
// its own place.
uint32_t RoundPixel(const Circle& c, int dx, int dy, uint32_t in, uint32_t out, uint32_t pen)
{
  const int d2 = dx * dx + dy * dy;
  const int region = d2 < c.rin2 ? 0 : d2 < c.rout2 ? 1 : 2;
  if (!c.aa) return region == 0 ? in : region == 1 ? pen : out;

  // Where the pixel grid cuts the rim obliquely the soft edge widens: K runs
  // from 0.5 on the axes to about 0.707 on the diagonals.
  const double dist = std::sqrt(double(d2));
  const double k = dx == 0 ? 0.5 : (std::abs(dx) + std::abs(dy)) / (2 * dist);
  const double rho = c.rho;
  if (region == 0) {
    const double h = rho - dist;
    return h < k ? Blend(h + 1 - k, in, c.b > 0 ? pen : out) : in;
  }
  if (region == 1) {
    const double g = dist - rho;
    if (g < k) return Blend(g + 1 - k, pen, in);
    const double g2 = c.b - g;
    return g2 < k ? Blend(g2 + 1 - k, pen, out) : pen;
  }
  const double h = dist - rho - c.b;
  return h < k ? Blend(h + 1 - k, out, c.b > 0 ? pen : in) : out;
}

int IrisRound_Init(KLInstance* inst)
{
  IrisInit(inst, gRound);
  return 1;
}

int IrisRound_RenderVideoRT(KLInstance* inst)
{
  Iris s;
  if (!BeginIris(inst, gRound, &s)) return 0;
  const bool aa = ReadSelector(inst, gRound.extra) != 0;
  if (s.g.empty()) return 1;
  const int tw = s.g.tw, th = s.g.th;
  const double d = std::sqrt(double(tw) * tw + double(th) * th);
  Circle c;
  c.rho = float(s.close ? 0.5 * (d - d * s.f.p) : 0.5 * d * s.f.p);
  c.rin2 = int(c.rho * c.rho);
  const int rout = int(c.rho + float(s.b));
  c.rout2 = rout * rout;
  c.b = s.b;
  c.aa = aa;
  const Frame& f = s.f;
  ForEachShortTile(f, s.g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int dy = s.cy - s.g.v(y - y0);
      const size_t row = size_t(y) * f.w;
      for (int x = x0; x < x1; ++x)
        f.out[row + x] = RoundPixel(c, s.cx - s.g.u(x - x0), dy, s.in[row + x], s.out[row + x], s.pen);
    }
  });
  return 1;
}

// ---------------------------------------------------------------------------
// Iris Star

// An upright five-pointed star of point radius p and notch radius q about the
// tile centre, its vertices worked out with rows counted down from the tile's
// last row and then turned into the rows of the picture, which count up.
void Star(int cx, int cy, int th, int p, int q, Point* pts)
{
  const int y1 = int(cy - 0.809 * q), y2 = int(cy - 0.309 * p), y3 = int(cy + 0.309 * q), y4 = int(cy + 0.809 * p);
  const Point down[10] = {
      {cx, cy - p},
      {int(cx + 0.587 * q), y1},
      {int(cx + 0.951 * p), y2},
      {int(cx + 0.951 * q), y3},
      {int(cx + 0.587 * p), y4},
      {cx, cy + q},
      {int(cx - 0.587 * p), y4},
      {int(cx - 0.951 * q), y3},
      {int(cx - 0.951 * p), y2},
      {int(cx - 0.587 * q), y1},
  };
  for (int i = 0; i < 10; ++i) pts[i] = {down[i].x, th - down[i].y};
}

// The box mean over k x k pixels about (x, y) in place: the window is clamped
// to the frame and sees what this pass has already replaced.
void BlockMean(const Frame& f, int x, int y, int k)
{
  const int half = k / 2;
  unsigned sum[3] = {0, 0, 0};
  for (int j = -half; j <= half; ++j) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(f.out + size_t(std::clamp(y + j, 0, f.h - 1)) * f.w);
    for (int i = -half; i <= half; ++i) {
      const uint8_t* px = row + size_t(std::clamp(x + i, 0, f.w - 1)) * 4;
      sum[0] += px[0];
      sum[1] += px[1];
      sum[2] += px[2];
    }
  }
  uint8_t* px = reinterpret_cast<uint8_t*>(f.out + size_t(y) * f.w + x);
  const unsigned area = unsigned(k * k);
  px[0] = uint8_t(sum[0] / area);
  px[1] = uint8_t(sum[1] / area);
  px[2] = uint8_t(sum[2] / area);
  px[3] = 255;
}

int IrisStar_Init(KLInstance* inst)
{
  IrisInit(inst, gStar);
  return 1;
}

int IrisStar_RenderVideoRT(KLInstance* inst)
{
  Iris s;
  if (!BeginIris(inst, gStar, &s)) return 0;
  const int smoothing = ReadSelector(inst, gStar.extra);
  if (s.g.empty()) return 1;
  const int k = (smoothing >= 1 && smoothing <= 3 ? 1 + 4 * smoothing : 0) | 1;
  const int tw = s.g.tw, th = s.g.th;
  const double big = std::max(tw * 0.5257623554153523, th * 0.6180469715698392);
  const int r = s.close ? int(big - int(big * s.f.p)) : int(big * s.f.p);
  Point outer[10], inner[10];
  Star(s.cx, s.cy, th, int(1.5 * s.b + 2 * r), s.b + r, outer);
  Star(s.cx, s.cy, th, 2 * r, r, inner);

  // Both passes walk the same tile rows; the crossings of a row tell where
  // it is inside either star.
  struct Row {
    int co[10], ci[10], no, ni;
    Row(const Point* outer, const Point* inner, int v)
        : no(PolygonCrossings(outer, 10, v, co)), ni(PolygonCrossings(inner, 10, v, ci))
    {
    }
    bool outerAt(int u) const { return InsideCrossings(co, no, u); }
    bool innerAt(int u) const { return InsideCrossings(ci, ni, u); }
  };

  // Every tile and the remainder are drawn before any pixel is smoothed, so
  // the mean reads only this frame's pixels.
  const Frame& f = s.f;
  ForEachShortTile(f, s.g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const Row row(outer, inner, s.g.v(y - y0));
      const size_t at = size_t(y) * f.w;
      for (int x = x0; x < x1; ++x) {
        const int u = s.g.u(x - x0);
        f.out[at + x] = !row.outerAt(u) ? s.out[at + x] : row.innerAt(u) ? s.in[at + x] : s.pen;
      }
    }
  });
  ForEachShortTile(f, s.g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const Row row(outer, inner, s.g.v(y - y0));
      for (int x = x0; x < x1; ++x) {
        const int u = s.g.u(x - x0);
        if (!row.outerAt(u)) continue;
        BlockMean(f, x, y, k);
        if (row.innerAt(u)) BlockMean(f, x, y, k);
      }
    }
  });
  return 1;
}

} // namespace

int IrisRound_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Iris/Iris Round", "Iris Round (TR plug-in SDK effect)",
                                  "Va opens like a round iris showing Vb.", IrisRound_Init, IrisRound_RenderVideoRT,
                                  kRoundFields});
}

int IrisStar_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Iris/Iris Star", "Iris Star (TR plug-in SDK effect)",
                                  "Va opens like a star-shaped iris showing Vb.", IrisStar_Init, IrisStar_RenderVideoRT,
                                  kStarFields});
}
