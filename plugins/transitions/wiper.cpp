// Windscreen Wiper: in every tile a blade turns about a pivot at the middle
// of the tile's top or bottom edge; on its way across it leaves an even mix of
// the two pictures, on its way back B.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gWiperDir = -1, gDivideX = -1, gDivideY = -1, gColor = -1,
        gBorderWidth = -1;

constexpr SelItem kWiperItems[] = {{"Wipe from Top", 0}, {"Wipe from Bottom", 1}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gWiperDir, "WiperDir", "Direction", kNoFlags, 0, 0,
     "Specifies the position where the wiper is placed on the windscreen.", kWiperItems},
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
};

// Every byte halfway between the two pictures, alpha included.
inline uint32_t Mix(uint32_t a, uint32_t b)
{
  return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu) + (a & b & 0x01010101u);
}

void MixPixels(uint32_t* to, const uint32_t* a, const uint32_t* b, int count)
{
  for (int i = 0; i < count; ++i) to[i] = Mix(a[i], b[i]);
}

// Columns [x0, x1) of one row: [x0, m) mixed, [m, q) pen, [q, x1) from rest;
// the bounds are clipped to the run.
void Row(const Frame& f, int y, int x0, int x1, int m, int q, const uint32_t* rest, uint32_t pen)
{
  m = std::clamp(m, x0, x1);
  q = std::clamp(q, m, x1);
  const size_t row = size_t(y) * f.w;
  MixPixels(f.out + row + x0, f.a + row + x0, f.b + row + x0, m - x0);
  FillPixels(f.out + row + m, pen, q - m);
  CopyPixels(f.out + row + q, rest + row + q, x1 - q);
}

} // namespace

int WindscreenWiper_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gWiperDir, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  Degrees();
  return 1;
}

int WindscreenWiper_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const bool fromBottom = ReadSelector(inst, gWiperDir) == 1;
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  const uint32_t pen = ReadPenColor(inst, gColor, f.p);
  const int bw = ReadLong(inst, gBorderWidth, kBorderWidthRange);

  const int pixels = f.w * f.h;
  const int degrees = int(f.p * 360);
  if (degrees == 0 || degrees == 360) {
    CopyPixels(f.out, degrees == 0 ? f.a : f.b, pixels);
    return 1;
  }
  if (degrees == 180) {
    MixPixels(f.out, f.a, f.b, pixels);
    return 1;
  }
  // The blade's angle from the nearer horizontal, 1 .. 90.
  const int a = degrees < 90 ? degrees : degrees < 180 ? 180 - degrees : degrees < 270 ? degrees - 180 : 360 - degrees;
  const DegreeTables& t = Degrees();
  const double cot = t.cot[a];
  const int e = int(bw * 0.5 / t.sin[a] + 0.5);
  const bool leftHalf = degrees < 90 || degrees >= 270;
  const uint32_t* rest = degrees < 180 ? f.a : f.b;

  const int tw = int(double(f.w) / nx);
  ForEachTile(f, nx, ny, [&](int x0, int x1, int y0, int y1) {
    const int xc = std::min(x0 + (tw >> 1), x1);
    for (int y = y0; y < y1; ++y) {
      const int k = int(cot * (fromBottom ? y - y0 : y1 - y));
      if (leftHalf) {
        Row(f, y, x0, xc, xc - k - e, xc - k + e, rest, pen);
        Row(f, y, xc, x1, xc, xc, rest, pen);
      } else {
        Row(f, y, x0, xc, xc, xc, rest, pen);
        Row(f, y, xc, x1, xc + k - e, xc + k + e, rest, pen);
      }
    }
  });
  return 1;
}

int WindscreenWiper_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Windscreen Wiper", "Windscreen Wiper (TR plug-in SDK effect)",
                                  "A windscreen wiper cleans Va making Vb visible.", WindscreenWiper_Init,
                                  WindscreenWiper_RenderVideoRT, kFields});
}
