// The dissolves without geometry of their own: Hilbert Mosaic and Mosaic
// switch the frame to B cell by cell (along a Hilbert curve, or in a fixed
// scattered order), Traditional Fade cross-fades along its Progression curve.
#include "trcommon.h"
#include "transitions.h"

#include <cmath>

using namespace kvt;

namespace {

int32_t gHilbertInputA = -1, gHilbertInputB = -1, gHilbertTransType = -1;
int32_t gMosaicInputA = -1, gMosaicInputB = -1, gMosaicTransType = -1;
int32_t gFadeInputA = -1, gFadeInputB = -1, gFadeTransType = -1, gProgression = -1;

const FieldDecl kHilbertFields[] = {
    InputAField(&gHilbertInputA),
    InputBField(&gHilbertInputB),
    TransTypeField(&gHilbertTransType),
};

const FieldDecl kMosaicFields[] = {
    InputAField(&gMosaicInputA),
    InputBField(&gMosaicInputB),
    TransTypeField(&gMosaicTransType),
};

const FieldDecl kFadeFields[] = {
    InputAField(&gFadeInputA),
    InputBField(&gFadeInputB),
    TransTypeField(&gFadeTransType),
    {FieldType::Alpha, &gProgression, "Progression", "Progression", kNoFlags, 0, 0,
     "Allows to adjust the fade's progression."},
};

// The curve's order: 2^order cells along each side.
constexpr int kHilbertOrder = 2;
constexpr int kHilbertSide = 1 << kHilbertOrder;
constexpr int kHilbertCells = kHilbertSide * kHilbertSide;

// The cell the Hilbert curve of the grid visits d-th, starting in the
// bottom-left cell and going up first.
void HilbertCell(int d, int* column, int* row)
{
  int c = 0, r = 0;
  for (int s = 1; s < kHilbertSide; s *= 2) {
    const int rc = 1 & (d / 2), rr = 1 & (d ^ rc);
    if (rr == 0) {
      if (rc == 1) {
        c = s - 1 - c;
        r = s - 1 - r;
      }
      std::swap(c, r);
    }
    c += s * rc;
    r += s * rr;
    d /= 4;
  }
  // The curve above runs right first; the transition's runs up.
  *column = r;
  *row = c;
}

// Mosaic's cells in reveal order; cell d is column d % 10, row d / 10.
constexpr uint8_t kMosaicOrder[100] = {
    38, 58, 13, 15, 51, 27, 10, 19, 86, 49, 67, 84, 60, 25, 43, 89, 83, 37, 66, 78, 95, 54, 31, 45, 82,
    5,  94, 53, 61, 96, 28, 88, 85, 6,  65, 3,  62, 34, 20, 44, 18, 22, 57, 79, 70, 59, 48, 29, 90, 16,
    14, 81, 33, 36, 71, 75, 93, 39, 21, 2,  17, 74, 73, 56, 97, 91, 99, 26, 52, 80, 76, 87, 23, 98, 11,
    46, 63, 41, 7,  42, 47, 92, 35, 64, 40, 50, 68, 9,  77, 69, 12, 55, 0,  30, 4,  32, 72, 1,  8,  24};

} // namespace

int HilbertMosaic_Init(KLInstance* inst)
{
  SetLong(inst, gHilbertTransType, 0);
  return 1;
}

int HilbertMosaic_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gHilbertTransType, &f)) return 0;
  // The walk's state is this render's own.
  const int cells = int(f.p * 10000) * kHilbertCells / 10000;
  bool shown[kHilbertSide][kHilbertSide] = {}; // [column][row]
  for (int d = 0; d < cells; ++d) {
    int c, r;
    HilbertCell(d, &c, &r);
    shown[c][r] = true;
  }
  for (int y = 0; y < f.h; ++y) {
    const int r = int(int64_t(y) * kHilbertSide / f.h);
    const size_t at = size_t(y) * f.w;
    for (int x = 0; x < f.w; ++x) {
      const int c = int(int64_t(x) * kHilbertSide / f.w);
      f.out[at + x] = shown[c][r] ? f.b[at + x] : f.a[at + x];
    }
  }
  return 1;
}

int Mosaic_Init(KLInstance* inst)
{
  SetLong(inst, gMosaicTransType, 0);
  return 1;
}

int Mosaic_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gMosaicTransType, &f)) return 0;
  const int count = std::min(1 - int(f.p * -100.0), 100);
  const float cw = float(f.w * 0.1), ch = float(f.h * 0.1);
  int x0[100], y0[100];
  for (int k = 0; k < 100; ++k) {
    x0[k] = int(float(kMosaicOrder[k] % 10) * cw);
    y0[k] = int(float(kMosaicOrder[k] / 10) * ch);
  }
  // Where cells overlap, the cell later in the order is written last.
  for (int oy = 0; float(oy) < ch; ++oy) {
    for (int ox = 0; float(ox) < cw; ++ox) {
      for (int k = 0; k < 100; ++k) {
        const int x = x0[k] + ox, y = y0[k] + oy;
        if (x >= f.w || y >= f.h) continue;
        const size_t i = size_t(y) * f.w + x;
        f.out[i] = k < count ? f.b[i] : f.a[i];
      }
    }
  }
  return 1;
}

int TraditionalFade_Init(KLInstance* inst)
{
  SetLong(inst, gFadeTransType, 0);
  SetFloat(inst, gProgression, 0.0, 0.0);
  SetFloat(inst, gProgression, 0.5, 0.5);
  SetFloat(inst, gProgression, 1.0, 1.0);
  return 1;
}

int TraditionalFade_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gFadeTransType, &f)) return 0;
  // A Progression beyond 0 .. 1 extrapolates the fade, each byte held within
  // 0 .. 255; the held range keeps the products within 64 bits.
  const double progression = ReadFloat(inst, gProgression, f.p, -1e6, 1e6);
  const int64_t c = 256 - int64_t(progression * 256);
  const size_t n = size_t(f.w) * size_t(f.h);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = f.a[i], b = f.b[i];
    uint32_t px = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const int64_t ab = a >> shift & 0xFF, bb = b >> shift & 0xFF;
      const int64_t v = ((ab - bb) * c + bb * 256) >> 8;
      px |= uint32_t(std::clamp<int64_t>(v, 0, 255)) << shift;
    }
    f.out[i] = px;
  }
  return 1;
}

int HilbertMosaic_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Hilbert Mosaic", "Hilbert Mosaic (TR plug-in SDK effect)",
                                  "Vb becomes visible like a  hilbert mosaic.", HilbertMosaic_Init,
                                  HilbertMosaic_RenderVideoRT, kHilbertFields});
}

int Mosaic_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Mosaic", "Mosaic (TR plug-in SDK effect)",
                                  "Vb becomes visible like a mosaic.", Mosaic_Init, Mosaic_RenderVideoRT,
                                  kMosaicFields});
}

int TraditionalFade_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Traditional Fade", "Traditional Fade (TR plug-in SDK effect)",
                                  "Va fades over to Vb.", TraditionalFade_Init, TraditionalFade_RenderVideoRT,
                                  kFadeFields});
}
