// Mapper: a picture stretched into the quadrangle whose corners are the start
// points of a geometry's first four segments, by the inverse of the bilinear
// patch ("Bilin") or by the distances to the edges ("Morph"), with soft
// edges, laid over the background by one of twelve operations through an
// opacity taken from the input or a mask.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "icons/mapper.xpm"

namespace {

// The fields carry no ids: the effect addresses them by place.
enum Field {
  // This order has to match the order in which Mapper_Declare adds the fields: six plain fields,
  // five selectors, four switches. A field inserted in one place and not in the other shifts the
  // fields after it.
  kBackground,
  kInput,
  kMask,
  kGeo,
  kOpacity,
  kBlurImage,
  kMapMode,
  kOpacityBy,
  kOpacityMode,
  kOperation,
  kRotate,
  kHMirror,
  kVMirror,
  kOpacityToAlpha,
  kMapMask,
};

enum { kMorph = 0 };
enum { kByRed, kByGreen, kByBlue, kByAlpha, kByIntensity };
// These values are written out again as item numbers in Mapper_Declare, so the two lists have to
// change together.
enum { kNormal, kPremultiplied, kInverted, kMax, kMin, kProduct, kOpaque };

const char* const kDescription = "Fills quadrangular shape with image";

// A value as an int by truncation; NaN and far values held to a safe range.
int truncInt(double v)
{
  // NaN passes through clamp unchanged, and turning it or a far value into an int is undefined,
  // hence both steps.
  if (!(v == v)) return 0;
  return int(std::clamp(v, -1.0e9, 1.0e9));
}

// An alpha worked out in floating point, truncated into a byte.
int alphaOf(double v) { return std::clamp(truncInt(v), 0, 255); }

// xmin and xmax mean something only when found is true.
struct RowSpan {
  bool found = false;
  float xmin = 0, xmax = 0;
};

RowSpan spanAt(const float* quad, double y)
{
  RowSpan s;
  s.found = QuadRowSpan(quad, float(y), &s.xmin, &s.xmax) != 0;
  return s;
}

// Twice the area the quad covers; 0 (or not a number) when it is a line or a
// point.
double quadArea(const float* q)
{
  const auto cross = [q](int a, int b, int c) {
    return (double(q[b * 2]) - q[a * 2]) * (double(q[c * 2 + 1]) - q[a * 2 + 1]) -
           (double(q[b * 2 + 1]) - q[a * 2 + 1]) * (double(q[c * 2]) - q[a * 2]);
  };
  // The quad is split along the diagonal from corner 0 to corner 2. A 10 x 10 square gives 100 +
  // 100 = 200.
  return std::fabs(cross(0, 1, 2)) + std::fabs(cross(0, 2, 3));
}

// The four pixels around (ix, iy) of a picture weighted by the fractions
// fx, fy; a neighbour beyond the last column or row is that column's or
// row's pixel. The sum is taken as two steps between neighbours, so that
// equal neighbours give their own value exactly (an opaque picture stays
// opaque between its pixels).
struct Samples {
  // Order: upper left, upper right, lower left, lower right.
  const uint8_t* p[4];
  double fx, fy;
  double sum(int c) const { return mix(p[0][c], p[1][c], p[2][c], p[3][c]); }
  double sumRGB() const
  {
    const auto rgb = [](const uint8_t* q) { return q[0] + q[1] + q[2]; };
    return mix(rgb(p[0]), rgb(p[1]), rgb(p[2]), rgb(p[3]));
  }
  double mix(double a, double b, double c, double d) const
  {
    // With 100 and 200 above, 100 and 100 below, fx = 0.25 and fy = 0.5, top is 125, bottom 100
    // and the result 112.5.
    const double top = a + fx * (b - a), bottom = c + fx * (d - c);
    return top + fy * (bottom - top);
  }
};

Samples samplesAt(const KLPicture* pic, int ix, int iy, double fx, double fy)
{
  // ix and iy count from the picture's own corner, not the frame's, and must lie inside it; just
  // the right and lower neighbours are held back.
  const int ix1 = std::min(ix + 1, pic->Width - 1), iy1 = std::min(iy + 1, pic->Height - 1);
  const auto at = [pic](int x, int y) { return pic->Pixels32 + (size_t(y) * size_t(pic->Width) + size_t(x)) * 4; };
  return {{at(ix, iy), at(ix1, iy), at(ix, iy1), at(ix1, iy1)}, fx, fy};
}

// The ramps that soften the left and right ends of a row's span, a the
// strength. Where an inner bound coincides with its outer one (or lies
// beyond it), a pixel wholly outside gets nothing.
int rampAlpha(int a, int x, double lout, double lin, double rin, double rout)
{
  const double x1 = x + 1.0, xc = x + 0.5;
  // Left ramp, rising from 0 at lout to full at lin; the pixel covers x to x1. A ramp inside the
  // pixel counts by its middle: x = 10, lout = 10.2, lin = 10.6 give 11 - 10.4 = 0.6 of a. A pixel
  // holding one end of the ramp gets the area under it, and one in the middle of a long ramp the
  // value at its centre.
  if (x < lin) {
    double v;
    if (x <= lout) {
      if (lin <= x1) v = (x1 - (lin + lout) / 2) * a;
      else v = lin > lout ? (x1 - lout) * (x1 - lout) * a / (lin - lout) / 2 : 0;
    } else {
      if (x1 > lin) v = (1 - (lin - x) * (lin - x) / (lin - lout) / 2) * a;
      else v = (xc - lout) * a / (lin - lout);
    }
    a = alphaOf(v);
  }
  // The right ramp mirrors the left one and starts from the a already softened there, so in a
  // narrow span both ends reduce the same pixel.
  if (x1 > rin) {
    double v;
    if (rout <= x1) {
      if (rin >= x) v = ((rin + rout) / 2 - x) * a;
      else v = rout > rin ? (rout - x) * (rout - x) * a / (rout - rin) / 2 : 0;
    } else {
      if (rin >= x) v = (1 - (x1 - rin) * (x1 - rin) / (rout - rin) / 2) * a;
      else v = (1 - (xc - rin) / (rout - rin)) * a;
    }
    a = alphaOf(v);
  }
  return a;
}

// A channel chosen by Opacity By from blue, green, red, alpha values.
int channelBy(int opacityBy, const int* bgra)
{
  switch (opacityBy) {
  case kByRed: return bgra[2];
  case kByGreen: return bgra[1];
  case kByBlue: return bgra[0];
  case kByIntensity: return (bgra[0] + bgra[1] + bgra[2]) / 3;
  // Alpha, and also a stored value outside the list.
  default: return bgra[3];
  }
}

} // namespace

int Mapper_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Mapper KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Mapper\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(kDescription));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(mapper_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Mapper_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Mapper_RenderVideo));
  const char* const fields[] = {
    "\"Input\", \"Background\"",
    "\"Input\", \"Input\"",
    "\"Input\", \"Mask\"",
    "\"Geometry\", \"Geo\"",
    "\"Alpha\", \"Opacity\", 0xFFFFFF",
    "\"FloatA\", \"Blur Image\", 0.0, 1.0, \"both\", 0xFFFF00",
  };
  for (const char* f : fields) ScriptPrintf(inst, "DataFieldAdd( &eff.df, %s );", f);
  // value is what the field stores, not the place in the list: Bilin comes first but has 1, as
  // kMorph is 0.
  struct Item {
    const char* text;
    unsigned value;
  };
  const struct {
    const char* name;
    std::initializer_list<Item> items;
  } selectors[] = {
    {"Map Mode", {{"Bilin", 1}, {"Morph", 0}}},
    {"Opacity By", {{"R", 0}, {"G", 1}, {"B", 2}, {"Alpha", 3}, {"Intensity", 4}}},
    {"Opacity Mode",
     {{"Normal", 0}, {"Premultiplied", 1}, {"Inverted", 2}, {"Max(A,eA)", 3}, {"Min(A,eA)", 4}, {"A*eA", 5},
      {"Opaque", 6}}},
    {"Operation",
     {{"Normal", 0},
      {"Multiply", 1},
      {"Screen", 2},
      {"Lighten", 3},
      {"Darken", 4},
      {"Difference", 5},
      {"Test6", 6},
      {"Combine", 7},
      {"Heavy", 8},
      {"SubScreen", 9},
      {"Test7", 10},
      {"Overlay", 11}}},
    {"Rotate", {{"0", 0}, {"90", 1}, {"180", 2}, {"270", 3}}},
  };
  // The selectors must follow the plain fields and precede the switches, since their place is
  // their id.
  for (const auto& sel : selectors) {
    ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"%s\" );", sel.name);
    for (const Item& item : sel.items)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", sel.name, item.text, item.value);
  }
  for (const char* name : {"H Mirror", "V Mirror", "Opacity to Alpha", "Map Mask"})
    ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"%s\" );", name);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Mapper_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, kOpacity, 0, 0.5, 1.0);
  s->KLParamSetFloat(inst, kBlurImage, 0, 0.0, 0.0);
  s->KLParamSetLong(inst, kOpacityBy, 0, kByAlpha);
  return 1;
}

int Mapper_CurveCallback(void* user, const double* p0, const double*, const double*, const double*)
{
  auto* quad = static_cast<MapperQuad*>(user);
  // Keeps the start points of the first four segments and ignores later ones. Returning 1 for
  // those too lets GeoGetCurves finish with success, the result Mapper_Map tests for.
  if (quad->count < 4) {
    quad->p[quad->count * 2] = float(p0[0]);
    quad->p[quad->count * 2 + 1] = float(p0[1]);
    ++quad->count;
  }
  return 1;
}

// Solves point = p0 + s * (p1 - p0) + r * ((p3 - p0) + s * (p0 - p1 + p2 - p3)) for s and r.
// Removing r leaves the quadratic A, B, C in s. u runs from corner 0 to corner 3 and v from corner
// 0 to corner 1. In the square (0,0), (0,10), (10,10), (10,0) the point (5, 2) gives A = 0, B =
// 100, C = -20, so v = 0.2 and u = 0.5.
void QuadBilinearLocate(const float* q, double x, double y, double* u, double* v)
{
  const double x0 = q[0], y0 = q[1], x1 = q[2], y1 = q[3], x2 = q[4], y2 = q[5], x3 = q[6], y3 = q[7];
  const double ax = x0 - x1 + x2 - x3, ay = y0 - y1 + y2 - y3;
  const double bx = x1 - x0, by = y1 - y0, cx = x3 - x0, cy = y3 - y0;
  // False when both edges that u follows have practically no extent in x; r then has to come from
  // y. The other branch is the same equation with its signs turned.
  const bool alongX = std::fabs(ax) >= 0.000001 || std::fabs(cx) >= 0.000001;
  double A, B, C;
  if (alongX) {
    A = by * ax - bx * ay;
    B = by * cx + (y0 - y) * ax + (x - x0) * ay - cy * bx;
    C = (y0 - y) * cx + (x - x0) * cy;
  } else {
    A = bx * ay - by * ax;
    B = (y - y0) * ax + (x0 - x) * ay + bx * cy - by * cx;
    C = (y - y0) * cx + cy * (x0 - x);
  }
  // Where the patch gives no answer, the middle stands in for it.
  double s = 0.5;
  if (A == 0) {
    if (B != 0) s = -C / B;
  } else if (const double disc = B * B - 4 * A * C; disc >= 0) {
    const double root = std::sqrt(disc);
    const double s1 = (root - B) / (2 * A), s2 = (-B - root) / (2 * A);
    // A root inside 0..1 is taken first, otherwise the one closer to that range. A pixel just
    // outside the quad thus gets a position slightly past the border, which Mapper_Map clamps.
    const auto outside = [](double t) { return t < 0 ? -t : t > 1 ? t - 1 : 0.0; };
    if (s1 >= 0 && s1 <= 1) s = s1;
    else if (s2 >= 0 && s2 <= 1) s = s2;
    else s = outside(s2) < outside(s1) ? s2 : s1;
  }
  // r from one coordinate of the patch, from the other where the first
  // one's edge has no extent at this s.
  const double dx = ax * s + cx, dy = ay * s + cy;
  const double nx = (x - x0) - bx * s, ny = (y - y0) - by * s;
  const double d1 = alongX ? dx : dy, d2 = alongX ? dy : dx;
  const double n1 = alongX ? nx : ny, n2 = alongX ? ny : nx;
  double r = 0.5;
  if (d1 != 0) r = n1 / d1;
  else if (d2 != 0) r = n2 / d2;
  *u = r;
  *v = s;
}

// Mixes three channels of the mapped colour s with the background b. out must be a separate array,
// because Test6 reads the other channels of s after writing the first result. Values may leave the
// byte range; the caller caps them from above.
void MapperOperation(int operation, const int* s, const uint8_t* b, int* out)
{
  switch (operation) {
  case kModeTest6:
    for (int k = 0; k < 3; ++k) {
      const int i = (k + 1) % 3, j = (k + 2) % 3;
      // Averages the two colours by weights from the other two channels. With b = (100, 50, 200)
      // and s = (60, 30, 90), channel 0 has bmax 200 and smin 30, so (100 * 30 + 60 * 200) / 230 =
      // 65. Two zero weights give 0 instead of a division by 0.
      const int bmax = std::max<int>(b[i], b[j]), smin = std::min(s[i], s[j]);
      const int n = bmax + smin;
      out[k] = n <= 0 ? 0 : (b[k] * smin + s[k] * bmax) / n;
    }
    return;
  case kModeTest7:
    for (int k = 0; k < 3; ++k)
      out[k] = (s[k] * std::max<int>(b[k], s[k]) + (1 - s[k]) * std::min<int>(b[k], s[k])) / 255;
    return;
  case kModeOverlay:
    // Overlay's powers with the mapped picture as their base.
    for (int k = 0; k < 3; ++k) out[k] = BlendChannel(kModeOverlay, s[k], b[k], 0, 0);
    return;
  default:
    // Normal, and a stored value outside the list, put the mapped colour in unchanged.
    if (operation < kModeMultiply || operation > kModeSubScreen) {
      for (int k = 0; k < 3; ++k) out[k] = s[k];
      return;
    }
    for (int k = 0; k < 3; ++k) out[k] = BlendChannel(operation, b[k], s[k], 0, 0);
  }
}

KLPicture* Mapper_Map(KLInstance* inst, KLPicture* out, const KLPicture* in, const KLPicture* mask, void* geo,
                      int opacityBy, int opacityMode, double opacity, int mapMode, int rotate, int operation,
                      int hMirror, int vMirror, int opacityToAlpha, int mapMask)
{
  // Works in place: on success it returns out itself, on failure null, and it leaves freeing to
  // the caller in both cases.
  const KLHostServices* s = inst->Services;
  if (!geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return nullptr;
  }
  MapperQuad mq{};
  if (s->GeoGetCurves(inst, geo, inst->Time, 0, &mq, Mapper_CurveCallback) != 1 || mq.count < 4) {
    s->KLSetLocalError(inst, "Invalid geometry assigned for mapper");
    return nullptr;
  }
  float* q = mq.p;
  const auto swapCorners = [q](int a, int b) {
    std::swap(q[a * 2], q[b * 2]);
    std::swap(q[a * 2 + 1], q[b * 2 + 1]);
  };
  // Mirroring and turning exchange corners, not pixels. Corners 0, 1, 2, 3 take the picture's
  // upper left, lower left, lower right and upper right, so swapping 0 with 1 and 2 with 3 turns
  // it upside down.
  if (vMirror) swapCorners(0, 1), swapCorners(2, 3);
  if (hMirror) swapCorners(0, 3), swapCorners(1, 2);
  if (rotate < 0 || rotate > 3) rotate = 0;
  // One turn moves the first corner to the end, giving 1, 2, 3, 0. It comes after the mirrors; the
  // other way round, an odd number of turns would give another result.
  for (int i = 0; i < rotate; ++i) std::rotate(q, q + 2, q + 8);

  const int ox = out->X, oy = out->Y, ow = out->Width, oh = out->Height;
  const auto outAt = [out, ox, oy, ow](int x, int y) {
    return out->Pixels32 + (size_t(y - oy) * size_t(ow) + size_t(x - ox)) * 4;
  };
  for (size_t i = 0, n = size_t(ow) * size_t(oh); i < n; ++i) out->Pixels32[i * 4 + 3] = 0;

  // A mask that is not mapped lies still in the frame. Its value waits in out's alpha byte until
  // the pixel loop picks it up as mv. Opaque ignores the mask, so the work is skipped.
  if (mask && !mapMask && opacityMode != kOpaque) {
    const int x0 = std::max(ox, int(mask->X)), x1 = std::min(ox + ow, mask->X + mask->Width);
    const int y0 = std::max(oy, int(mask->Y)), y1 = std::min(oy + oh, mask->Y + mask->Height);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const uint8_t* m = mask->Pixels32 + (size_t(y - mask->Y) * size_t(mask->Width) + size_t(x - mask->X)) * 4;
        const int v[4] = {m[0], m[1], m[2], m[3]};
        outAt(x, y)[3] = uint8_t(channelBy(opacityBy, v));
      }
  }

  // A line or a point covers nothing; neither does an empty picture.
  const double area = quadArea(q);
  if (!(area > 0 && std::isfinite(area)) || in->Width <= 0 || in->Height <= 0) return out;

  // The opacity is a share; one outside 0..1 (or not a number) is held to it.
  if (!(opacity > 0)) opacity = 0;
  if (opacity > 1) opacity = 1;
  const int iw = in->Width, ih = in->Height;
  const bool morph = mapMode == kMorph;

  // a is the span at the row's upper line and b at its lower one. The lower line is the next row's
  // upper line, so b is handed on at the end of the loop.
  RowSpan a = spanAt(q, oy);
  for (int r = 0; r < oh; ++r) {
    const int y = oy + r;
    const RowSpan b = spanAt(q, y + 1.0);
    double lout, lin, rin, rout;
    if (a.found && b.found) {
      // A left edge that crosses the row from 10 to 12 gives lout = 10 and lin = 12, the two ends
      // of the ramp in rampAlpha.
      lout = std::min(a.xmin, b.xmin), lin = std::max(a.xmin, b.xmin);
      rin = std::min(a.xmax, b.xmax), rout = std::max(a.xmax, b.xmax);
    } else if (a.found || b.found) {
      // The outer bounds from the one span, the inner ones continued from
      // the span beyond it; without that span they equal the outer ones.
      const RowSpan& one = a.found ? a : b;
      const RowSpan far = spanAt(q, a.found ? y - 1.0 : y + 2.0);
      lout = one.xmin, rout = one.xmax;
      // Continues the edge in a straight line: 20 here and 18 one line further on give 22.
      lin = far.found ? 2.0 * one.xmin - far.xmin : lout;
      rin = far.found ? 2.0 * one.xmax - far.xmax : rout;
    } else {
      const RowSpan near = spanAt(q, y <= q[1] ? y + 2.0 : y - 1.0);
      // Leaving without a = b is fine here, as neither span was found and the next row would start
      // with the same state.
      if (!near.found) continue;
      lout = lin = near.xmin;
      rout = rin = near.xmax;
    }
    const RowSpan m = spanAt(q, y + 0.5);
    // Leaves about a pixel of room on both sides for the soft edge: lout = 10.2 starts at 9, and
    // rout = 20.4 has 20 as its last pixel.
    const int start = std::max(ox, truncInt(lout - 0.5));
    const int end = std::min(ox + ow, truncInt(rout + 1.01));
    const double yc = y + 0.5;
    for (int x = start; x < end; ++x) {
      const double xc = x + 0.5;
      const bool inside = m.found && m.xmin <= xc && xc <= m.xmax;
      double u, v, d = 0, e;
      if (morph) {
        QuadLocate(q, xc, yc, &u, &v, &d);
        // d is used as the distance to the edge. The weight passes 0.5 on the edge and runs over
        // one pixel in all: 0.2 inside gives 0.7, 0.2 outside gives 0.3.
        e = inside ? (d < 0.5 ? d + 0.5 : 1) : (d < 0.5 ? 0.5 - d : 0);
      } else {
        if (!inside) {
          double du, dv;
          QuadLocate(q, xc, yc, &du, &dv, &d);
        }
        // Inside pixels get full weight because rampAlpha softens this mode. QuadLocate is called
        // outside just for the distance; the position comes from QuadBilinearLocate.
        e = inside ? 1 : (d < 0.5 ? 0.5 - d : 0);
        QuadBilinearLocate(q, xc, yc, &u, &v);
      }
      if (!(e == e)) e = 0;
      // Positions beyond the picture take its border pixels.
      const double sx = std::clamp((iw - 1) * (u == u ? u : 0.0), 0.0, double(iw - 1));
      const double sy = std::clamp((ih - 1) * (v == v ? v : 0.0), 0.0, double(ih - 1));
      const int ix = int(sx), iy = int(sy);
      const double fx = sx - ix, fy = sy - iy;
      const Samples src = samplesAt(in, ix, iy, fx, fy);
      int c[4];
      for (int k = 0; k < 4; ++k) c[k] = int(src.sum(k));
      int alpha = opacityMode == kOpaque ? 255 : channelBy(opacityBy, c);

      uint8_t* p = outAt(x, y);
      int mv = 255;
      if (mask && !mapMask) {
        // Has to be read before p[3] is written at the end of this pixel.
        mv = p[3];
      } else if (mask) {
        // A mapped mask moves with the picture: the sample position is carried over by the two
        // origins, and the same fractions are used again.
        const int mx = ix + in->X - mask->X, my = iy + in->Y - mask->Y;
        if (mx < 0 || my < 0 || mx >= mask->Width || my >= mask->Height) {
          alpha = 0;
          mv = 0;
        } else {
          const Samples ms = samplesAt(mask, mx, my, fx, fy);
          if (opacityBy == kByIntensity) {
            mv = int(ms.sumRGB() * (1.0 / 3));
          } else {
            const int k = opacityBy == kByRed ? 2 : opacityBy == kByGreen ? 1 : opacityBy == kByBlue ? 0 : 3;
            mv = int(ms.sum(k));
          }
        }
      }
      // Morph has its softness in e already. The ramp comes before the switch so that the modes
      // that combine alpha work on the softened value.
      if (!morph) alpha = rampAlpha(alpha, x, lout, lin, rin, rout);
      // With alpha 200 and mv 100, Normal gives 100, Inverted 155, Max 200, Min 100 and Product
      // 78. Without a mask these modes keep alpha, except Inverted, which gives 255 - alpha.
      switch (opacityMode) {
      case kNormal:
      case kPremultiplied:
        if (mask) alpha = mv;
        break;
      case kInverted: alpha = 255 - (mask ? mv : alpha); break;
      case kMax:
        if (mask) alpha = std::max(alpha, mv);
        break;
      case kMin:
        if (mask) alpha = std::min(alpha, mv);
        break;
      case kProduct:
        if (mask) alpha = alpha * mv / 255;
        break;
      case kOpaque: alpha = 255; break;
      default: break;
      }
      // The blend weight in 4096ths: alpha 128 at e = 1 and opacity 0.5 gives 1028.
      const int op = truncInt(alpha * 4096.0 * e * opacity / 255);
      int mixed[3];
      MapperOperation(operation, c, p, mixed);
      // 1044480 is 255 * 4096. The cap keeps an operation's result above 255 from wrapping around
      // in the byte.
      for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::min(op * mixed[k] + p[k] * (4096 - op), 1044480) >> 12);
      // The switch decides whether opacity reaches the alpha: alpha 255 at opacity 0.5 and e = 1
      // stores 127 with it and 255 without.
      p[3] = uint8_t(opacityToAlpha ? (op * 255) >> 12 : truncInt(alpha * e));
    }
    if (s->KLRenderAborted(inst)) {
      s->KLSetLocalError(inst, nullptr);
      return nullptr;
    }
    a = b;
  }
  return out;
}

KLPicture* Mapper_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const double t = inst->Time;
  KLPicture* out = nullptr;
  // A background that is given but fails to render leaves out null, and the call ends below; a
  // blank picture is made only when no input is set.
  if (void* bgInput = s->KLParamGetInput(inst, kBackground, 0)) {
    if (KLPicture* bg = s->KLRenderPic(inst, bgInput, t)) {
      // Mapper_Map writes into its target, so it gets a copy and the rendered background stays as
      // it was.
      out = s->KLPicCopy(bg);
      if (!out) s->KLSetLocalError(inst, kTextMemory);
    }
  } else {
    out = s->KLPicNew(inst->Width, inst->Height);
    if (!out) s->KLSetLocalError(inst, kTextMemory);
  }
  // The common way out once out may exist: it frees out and sets a text if there is one. Null
  // leaves the error as the failing step set it.
  const auto fail = [&](const char* text) -> KLPicture* {
    if (out) s->KLPicFree(out);
    if (text) s->KLSetLocalError(inst, text);
    return nullptr;
  };
  const KLPicture* in = s->KLRenderPic(inst, s->KLParamGetInput(inst, kInput, 0), t);
  if (!in) return fail(nullptr);
  if (!out) return nullptr;
  const KLPicture* mask = nullptr;
  if (void* maskInput = s->KLParamGetInput(inst, kMask, 0)) {
    mask = s->KLRenderPic(inst, maskInput, t);
    if (!mask) return fail(nullptr);
  }
  if (!out->Pixels32 || !in->Pixels32 || (mask && !mask->Pixels32)) return fail("Unsupported pixel depth");

  // Opacity is read at the clip time, while the pictures and the geometry are taken at the project
  // time in inst->Time.
  const double opacity = s->KLParamGetFloat(inst, kOpacity, 0, inst->ClipTime);
  const int mapMask = s->KLParamGetLong(inst, kMapMask, 0);
  const int opacityToAlpha = s->KLParamGetLong(inst, kOpacityToAlpha, 0);
  const int vMirror = s->KLParamGetLong(inst, kVMirror, 0);
  const int hMirror = s->KLParamGetLong(inst, kHMirror, 0);
  const int operation = s->KLParamGetLong(inst, kOperation, 0);
  const int rotate = s->KLParamGetLong(inst, kRotate, 0);
  const int mapMode = s->KLParamGetLong(inst, kMapMode, 0);
  const int opacityMode = s->KLParamGetLong(inst, kOpacityMode, 0);
  const int opacityBy = s->KLParamGetLong(inst, kOpacityBy, 0);
  void* geo = s->KLParamGetGeo(inst, kGeo, 0);
  if (!Mapper_Map(inst, out, in, mask, geo, opacityBy, opacityMode, opacity, mapMode, rotate, operation, hMirror,
                  vMirror, opacityToAlpha, mapMask))
    return fail(nullptr);
  return out;
}
