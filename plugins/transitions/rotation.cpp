// Rotation: A swings out of the frame about a hinge at its top-left or
// top-right corner in whole-degree steps, uncovering B.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1;

constexpr SelItem kHingeItems[] = {{"Top Left", 0}, {"Top Right", 1}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Defines the position of the hinge or linchpin.", kHingeItems},
};

// The whole-degree truncations can land one column or row outside the
// picture at some angles and sizes; such a read takes the nearest edge.
inline int Clamp(int v, int n) { return std::clamp(v, 0, n - 1); }

} // namespace

int Rotation_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  Degrees();
  return 1;
}

int Rotation_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const bool right = ReadSelector(inst, gDirection) == 1;
  const int w = fr.w;
  const int h = fr.h;
  const size_t pixels = size_t(w) * h;

  const int f = int(fr.p * 90);
  if (f <= 0 || f >= 90) {
    CopyPixels(fr.out, f <= 0 ? fr.a : fr.b, int(pixels));
    return 1;
  }
  const DegreeTables& t = Degrees();
  const double s = t.sin[f], c = t.cos[f], tn = t.tan[f], ct = t.cot[f];
  // Storage row near which the swung picture's free top corner lies.
  const int v = int(h - w * s);

  for (int y = 0; y < h; ++y) {
    const int r = h - 1 - y; // row counted from the top
    const uint32_t* rowB = fr.b + size_t(y) * w;
    uint32_t* out = fr.out + size_t(y) * w;
    const int sr = int(s * r);
    const int cr = int(c * r);
    if (!right) {
      // Columns [0, end) belong to the picture.
      const int end = y < v ? int(int(w * c) - tn * (v - h + r)) + 1 : int(r * ct);
      const int n = std::clamp(end, 0, w);
      for (int x = 0; x < n; ++x) {
        const int col = Clamp(int(c * x) + sr, w);
        const int row = Clamp(int(s * x) - cr + h - 1, h);
        out[x] = fr.a[size_t(row) * w + col];
      }
      CopyPixels(out + n, rowB + n, w - n);
    } else {
      // Columns [begin, w) belong to the picture.
      const int begin = y < v ? int(int(w - w * c) + tn * (v - h + r)) : int((w - 1) - ct * r) + 1;
      const int n = std::clamp(begin, 0, w);
      CopyPixels(out, rowB, n);
      for (int x = n; x < w; ++x) {
        const int xm = w - 1 - x;
        const int col = Clamp(int((w - 1) - c * xm - sr), w);
        const int row = Clamp(int((h - 1) + s * xm - cr), h);
        out[x] = fr.a[size_t(row) * w + col];
      }
    }
  }
  return 1;
}

int Rotation_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Rotation", "Rotation (TR plug-in SDK effect)",
                                  "Va rotates to the side showing Vb.", Rotation_Init, Rotation_RenderVideoRT,
                                  kFields});
}
