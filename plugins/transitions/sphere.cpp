// Sphere: the first picture bulges into a ball over a background colour, the
// ball spins the second picture onto its face and flattens into it.
#include "trcommon.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gColor = -1;

constexpr SelItem kDirections[] = {{"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Spin Direction", kNoFlags, 0, 0,
     "Specifies the direction of the spinning process.", kDirections},
    {FieldType::RGBcolor, &gColor, "Color", "Background Color", kNoFlags, 0, 0, "Defines the background color."},
};

// The destination of a projected coordinate: away from the centre it rounds
// outwards. Anything outside the frame (a flattening radius can reach zero on
// a frame one pixel high) is dropped.
inline bool Destination(double v, double centre, int n, int* out)
{
  const double d = v >= centre ? std::ceil(v) : std::trunc(v);
  if (!(d >= 0 && d < n)) return false;
  *out = int(d);
  return true;
}

} // namespace

int Sphere_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetColor(inst, gColor, 255, 255, 255);
  return 1;
}

int Sphere_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const uint32_t background = ReadPenColor(inst, gColor, fr.p);
  int direction = ReadSelector(inst, gDirection);
  if (direction < 1 || direction > 3) direction = 0;
  const int w = fr.w, h = fr.h;
  FillPixels(fr.out, background, w * h);
  if (w == 0 || h == 0) return 1;

  const int steps = int(10000 * fr.p);
  const double a1 = 2.1 * w - 0.6366 * w, a2 = w + a1;
  const double b1 = 2.1 * h - 0.6366 * h, b2 = h + b1;
  const int k = int((a1 + a2) * 0.0001 * steps);
  const int l = int((b1 + b2) * 0.0001 * steps);
  double rx, ry;
  if (k <= a1) {
    rx = 2.1 * w - k;
    ry = 2.1 * h - l;
  } else if (k <= a2) {
    rx = 0.6366 * w;
    ry = 0.6366 * h;
  } else {
    rx = 0.6366 * w + (k - a2);
    ry = 0.6366 * h + (l - b2);
  }
  // The scroll of the spinning face. The two travels are truncated apart, so
  // on a frame much taller than wide the vertical one can pass a whole
  // height while the horizontal one is still spinning; both are held to one
  // picture's size so every read stays inside the frame.
  const int s = klfx::TruncClamp(k - a1, 0, w);
  const int t = klfx::TruncClamp(l - b1, 0, h);
  const double cx = w * 0.5, cy = h * 0.5;

  for (int j = 0; j < h; ++j) {
    const double ty = (cy - j) / ry;
    const double cr = std::cos(ty) * rx, sr = std::sin(ty) * ry;
    for (int i = 0; i < w; ++i) {
      const double tx = (cx - i) / rx;
      int xd, yd;
      if (!Destination(cx - std::sin(tx) * cr, cx, w, &xd) || !Destination(cy - std::cos(tx) * sr, cy, h, &yd))
        continue;
      uint32_t px;
      if (k < a1) {
        px = fr.a[size_t(j) * w + i];
      } else if (k < a2) {
        int si = i, sj = j;
        bool first = true;
        switch (direction) {
        case 0: first = i >= s, si = first ? i - s : i - s + w; break;
        case 1: first = i < w - s, si = first ? i + s : i + s - w; break;
        case 3: first = j >= t, sj = first ? j - t : j - t + h; break;
        default: first = j < h - t, sj = first ? j + t : j + t - h; break;
        }
        px = (first ? fr.a : fr.b)[size_t(sj) * w + si];
      } else {
        px = fr.b[size_t(j) * w + i];
      }
      fr.out[size_t(yd) * w + xd] = px;
    }
  }
  return 1;
}

int Sphere_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Sphere", "Sphere (KL plug-in SDK effect)",
                                  "Va turns into a spinning sphere showing Vb.", Sphere_Init, Sphere_RenderVideoRT,
                                  kFields});
}
