// Flying Carpet: a growing strip of B enters from the left or right edge, its
// columns rippled up and down along a sine wave that flattens out as the
// carpet comes to rest; A shows where the ripples leave a gap.
#include "trcommon.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gAntiAlias = -1;

constexpr SelItem kDirectionItems[] = {{"Left > Right", 0}, {"Right > Left", 1}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies whether the carpet flies into the picture from the left or right.", kDirectionItems},
    {FieldType::Bool, &gAntiAlias, "Anti-Aliasing", "Anti-Aliasing", kNoFlags, 0, 0,
     "This option offers an improvement of quality."},
};

// Each byte of the edge-row pixel moved toward A by the weight f. A weight
// below 0 (an edge reached by a downward displacement) would carry a byte
// past 0 or 255; it is held at the nearer end.
uint32_t Blend(uint32_t a, uint32_t b, float f)
{
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int ab = int(a >> shift & 0xFF), bb = int(b >> shift & 0xFF);
    const int v = klfx::TruncClamp(f * float(ab - bb) + float(bb), 0, 255);
    out |= uint32_t(v) << shift;
  }
  return out;
}

} // namespace

int FlyingCarpet_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetLong(inst, gAntiAlias, 0);
  return 1;
}

int FlyingCarpet_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const bool fromRight = ReadSelector(inst, gDirection) == 1;
  const bool antiAlias = ReadSelector(inst, gAntiAlias) != 0;
  const int w = fr.w;
  const int h = fr.h;
  if (w == 0) return 1;

  const int n = int(w * fr.p);
  const float amp = float(h * 0.1);
  const int k = int(1024.0 - fr.p * 1024.0);
  const float freq = float(k) * 0.049087346f / float(w);
  // Carpet columns [first, first + n), each taking B's column sc + (j - first).
  const int first = fromRight ? w - n : 0;
  const int sc0 = fromRight ? 0 : w - n;

  for (int i = 0; i < h; ++i) {
    const size_t row = size_t(i) * w;
    uint32_t* out = fr.out + row;
    const uint32_t* a = fr.a + row;
    CopyPixels(out, a, first);
    CopyPixels(out + first + n, a + first + n, w - first - n);
    for (int j = first; j < first + n; ++j) {
      const float phase = float(fromRight ? w - j : j) * freq;
      const double d = std::sin(double(phase)) * double(amp);
      const int dy = int(d);
      const int sr = i + dy;
      if (sr < 0 || sr > h - 1) {
        out[j] = a[j];
        continue;
      }
      const uint32_t b = fr.b[size_t(sr) * w + sc0 + (j - first)];
      const bool edge = sr == 0 || sr == h - 1;
      out[j] = edge && antiAlias ? Blend(a[j], b, float(d) - float(dy)) : b;
    }
  }
  return 1;
}

int FlyingCarpet_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Flying Carpet", "Flying Carpet (TR plug-in SDK effect)",
                                  "Vb flies into over Va like magic carpet.", FlyingCarpet_Init,
                                  FlyingCarpet_RenderVideoRT, kFields});
}
