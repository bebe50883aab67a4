// The pixel-wise dissolves: Brightness Plasma switches each pixel when its
// brightness crosses a moving threshold, Chaotic Dissolve scatters a
// cross-fade over a background colour, Dither Dissolve reveals B in a 9 x 9
// ordered-dither order.
#include "trcommon.h"
#include "transitions.h"

#include <bit>

using namespace kvt;

namespace {

// Each id starts at -1, and the field tables below hold its address, while the Init and render
// functions pass the same variable to their set and read calls. The ids are file-wide, so all
// instances share them.
int32_t gPlasmaInputA = -1, gPlasmaInputB = -1, gPlasmaTransType = -1, gDarkToLight = -1, gVaCut = -1;
int32_t gChaosInputA = -1, gChaosInputB = -1, gChaosTransType = -1, gChaosColor = -1;
int32_t gDitherInputA = -1, gDitherInputB = -1, gDitherTransType = -1;

const FieldDecl kPlasmaFields[] = {
    InputAField(&gPlasmaInputA),
    InputBField(&gPlasmaInputB),
    TransTypeField(&gPlasmaTransType),
    {FieldType::Bool, &gDarkToLight, "DARK2LIGHT", "Dark to Light", kNoFlags, 0, 0,
     "Specifies whether the clips changing process proceeds from dark to light or vice versa."},
    {FieldType::Bool, &gVaCut, "VA_CUT", "Cut Va", kNoFlags, 0, 0,
     "Choose here to depend on the brightness of Va or Vb."},
};

const FieldDecl kChaosFields[] = {
    InputAField(&gChaosInputA),
    InputBField(&gChaosInputB),
    TransTypeField(&gChaosTransType),
    {FieldType::RGBcolor, &gChaosColor, "Color", "Background Color", kNoFlags, 0, 0, "Defines the background color."},
};

const FieldDecl kDitherFields[] = {
    InputAField(&gDitherInputA),
    InputBField(&gDitherInputB),
    TransTypeField(&gDitherTransType),
};

// Cells of a 9 x 9 block in reveal order; cell c is column c % 9, row c / 9.
constexpr uint8_t kDitherOrder[81] = {
    40, 37, 67, 43, 16, 64, 10, 70, 13, 39, 36, 66, 42, 15, 63, 9,  69, 12, 49, 46, 76,
    52, 25, 73, 19, 79, 22, 41, 38, 68, 44, 17, 65, 11, 71, 14, 32, 29, 59, 35, 8,  56,
    2,  62, 5,  48, 45, 75, 51, 24, 72, 18, 78, 21, 30, 27, 57, 33, 6,  54, 0,  60, 3,
    50, 47, 77, 53, 26, 74, 20, 80, 23, 31, 28, 58, 34, 7,  55, 1,  61, 4};

// The weights add up to 100, so the result runs from 0 for black to 25500 for white; the top byte
// is ignored.
int Brightness(uint32_t px) { return 30 * int(px >> 16 & 0xFF) + 59 * int(px >> 8 & 0xFF) + 11 * int(px & 0xFF); }

// The scatter's generator, restarted on every frame so the pattern stays put.
struct Scatter {
  uint32_t s = 1977;
  // The low 23 bits of the state become the mantissa of a float in [1, 2); subtracting 1 leaves
  // [0, 1), so 1 itself is never returned.
  float next()
  {
    s = s * 1664525u + 1013904223u;
    return std::bit_cast<float>(0x3F800000u | (s & 0x7FFFFFu)) - 1.0f;
  }
};

} // namespace

int BrightnessPlasma_Init(KLInstance* inst)
{
  SetLong(inst, gPlasmaTransType, 0);
  SetLong(inst, gDarkToLight, 1);
  SetLong(inst, gVaCut, 1);
  return 1;
}

int BrightnessPlasma_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gPlasmaTransType, &f)) return 0;
  const bool darkToLight = ReadSelector(inst, gDarkToLight) != 0;
  const bool vaCut = ReadSelector(inst, gVaCut) != 0;
  // The threshold uses the scale of Brightness. At half progress it is 12750 in either direction:
  // going dark to light, a grey of 127 (12700) shows B while 128 (12800) still shows A.
  int d = int(f.p * 25500.0);
  if (!darkToLight) d = 25500 - d;
  const uint32_t* judged = vaCut ? f.a : f.b;
  const size_t n = size_t(f.w) * size_t(f.h);
  for (size_t i = 0; i < n; ++i) {
    const int l = Brightness(judged[i]);
    bool b;
    // Judged on A, the strict tests let no pixel switch while d is at its starting value; judged
    // on B, the inclusive ones have switched every pixel once d reaches its end.
    if (vaCut) b = darkToLight ? l < d : l > d;
    else b = darkToLight ? l <= d : l >= d;
    f.out[i] = b ? f.b[i] : f.a[i];
  }
  return 1;
}

int ChaoticDissolve_Init(KLInstance* inst)
{
  SetLong(inst, gChaosTransType, 0);
  SetColor(inst, gChaosColor, 155, 155, 155);
  return 1;
}

int ChaoticDissolve_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gChaosTransType, &f)) return 0;
  const uint32_t background = ReadPenColor(inst, gChaosColor, f.p);
  const int w = f.w, h = f.h;
  // Pixels are thrown to new places below, which leaves holes, so the background has to be laid
  // down first.
  FillPixels(f.out, background, w * h);

  const float t = float(f.p);
  // Strength of the scatter: 0 at both ends, where every pixel lands on its own place, and at most
  // 0.25 at t = 0.5.
  const float k = 4 * t * t * (1 - t) * (1 - t);
  Scatter rnd;
  for (int y = h - 1; y >= 0; --y) {
    for (int x = w - 1; x >= 0; --x) {
      // All four numbers are drawn before the bounds test, so a pixel that is dropped doesn't
      // shift the sequence for those after it.
      const float r1 = rnd.next(), r2 = rnd.next(), r3 = rnd.next(), r4 = rnd.next();
      // Moves x toward the middle by the fraction k and adds a random offset below k * w either
      // way, small offsets being likelier. With w = 720, k = 0.25 and x = 0, u is 90 plus or minus
      // up to 180.
      const int u = int(float(x) - k * (float(x - (w >> 1)) - (r3 * r3 - r4 * r4) * float(w)));
      const int v = int(float(y) - k * ((r1 * r1 - r2 * r2) * float(h) - float((h >> 1) - y)));
      if (u < 0 || u >= w || v < 0 || v >= h) continue;
      const size_t from = size_t(y) * w + x;
      const uint32_t a = f.a[from], b = f.b[from];
      uint32_t px = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const float ab = float(a >> shift & 0xFF), bb = float(b >> shift & 0xFF);
        px |= uint32_t(int((bb - ab) * t + ab)) << shift;
      }
      // Several pixels may land here; the last one written wins, which is the one nearest the top
      // left in scan order.
      f.out[size_t(v) * w + u] = px;
    }
  }
  return 1;
}

int DitherDissolve_Init(KLInstance* inst)
{
  SetLong(inst, gDitherTransType, 0);
  return 1;
}

int DitherDissolve_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gDitherTransType, &f)) return 0;
  // At least one cell shows B even at progress 0, and half progress gives 41. The cap keeps
  // progress 1, which would give 82, inside the table.
  const int n = std::min(1 + int(81 * f.p), 81);
  bool shown[81] = {};
  for (int i = 0; i < n; ++i) shown[kDitherOrder[i]] = true;
  for (int y = 0; y < f.h; ++y) {
    // The mask repeats every 9 pixels from the frame's top left corner.
    const bool* row = shown + (y % 9) * 9;
    const size_t at = size_t(y) * f.w;
    for (int x = 0; x < f.w; ++x) f.out[at + x] = row[x % 9] ? f.b[at + x] : f.a[at + x];
  }
  return 1;
}

int BrightnessPlasma_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Brightness Plasma", "Brightness Plasma (TR plug-in SDK effect)",
                                  "Va is cut by a brightness threshold to reveal Vb.", BrightnessPlasma_Init,
                                  BrightnessPlasma_RenderVideoRT, kPlasmaFields});
}

int ChaoticDissolve_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Chaotic Dissolve", "Chaotic Dissolve (TR plug-in SDK effect)",
                                  "Va blows up to chaotic pixels showing Vb.", ChaoticDissolve_Init,
                                  ChaoticDissolve_RenderVideoRT, kChaosFields});
}

int DitherDissolve_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Dither Dissolve", "Dither Dissolve (TR plug-in SDK effect)",
                                  "Va dithers to Vb.", DitherDissolve_Init, DitherDissolve_RenderVideoRT,
                                  kDitherFields});
}
