// Smouldering Paper: A burns away along the contour lines of the clip's
// plasma height field, the burn front glowing in a band between two colours.
#include "klplasmagrid.h"
#include "trcommon.h"
#include "transitions.h"

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gRandomSettings = -1, gColor1 = -1, gColor2 = -1,
        gVariations = -1;

// The field table and ReadLong both take their bounds from this range, so the declared limits and
// the limits asked for when reading stay in step.
constexpr LongRange kVariationRange{1, 5000};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::FloatA, &gRandomSettings, "RandomSettings", "Degree of Accident", kLimitFlags, 0, 255,
     "Specifies the appearance of the smouldering paper."},
    {FieldType::RGBcolor, &gColor1, "Color1", "First Color", kNoFlags, 0, 0,
     "Defines one color for the smouldering paper."},
    {FieldType::RGBcolor, &gColor2, "Color2", "Second color", kNoFlags, 0, 0,
     "Defines another color for the smouldering paper."},
    {FieldType::Long, &gVariations, "Variations of Transition", "Variation (1..5000)", kLimitFlags,
     kVariationRange.min, kVariationRange.max, "Choose different types of smouldering paper."},
};

} // namespace

int SmoulderingPaper_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gVariations, 2002);
  SetColor(inst, gColor1, 170, 170, 170);
  SetColor(inst, gColor2, 0, 0, 0);
  SetFloat(inst, gRandomSettings, 0.5, 128.0);
  return 1;
}

int SmoulderingPaper_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int32_t r = int32_t(ReadFloat(inst, gRandomSettings, f.p, 0, 255));
  const int32_t seed = ReadLong(inst, gVariations, kVariationRange);
  // An empty frame counts as success and leaves before a grid of zero cells is requested.
  if (f.w == 0 || f.h == 0) return 1;

  // Keep hold in scope until the pixel loop ends, because grid is a bare pointer obtained from it.
  const PlasmaGridHold hold(inst, seed, r, f.w, f.h, RandState());
  const uint16_t* grid = hold.grid();
  if (!grid) {
    inst->Services->KLSetLocalError(inst, "Memory allocation error");
    return 0;
  }
  const uint32_t c1 = ReadPenColor(inst, gColor1, f.p), c2 = ReadPenColor(inst, gColor2, f.p);
  // The level climbs through the same 16-bit range as the heights, so low cells burn first. At p =
  // 0.5 it is 32767: heights above 33767 still show A, heights below 31767 show B, and those
  // between glow.
  const int32_t level = int32_t(f.p * 65535);
  const size_t n = size_t(f.w) * size_t(f.h);
  for (size_t i = 0; i < n; ++i) {
    const int32_t h = grid[i];
    if (h > level + 1000) {
      f.out[i] = f.a[i];
    } else if (h < level - 1000) {
      f.out[i] = f.b[i];
    } else {
      // t runs from 0 on B's side of the band to 1 on A's, so Color2 borders B and Color1 borders
      // A. With level 32767 a height of 33267 gives 1500 * 0.0005 = 0.75. As t stays within 0 to
      // 1, each mixed byte needs no clamp.
      const float t = float(h - level + 1000) * 0.0005f;
      uint32_t px = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const float lo = float(c2 >> shift & 0xFF), hi = float(c1 >> shift & 0xFF);
        px |= uint32_t(int(lo + (hi - lo) * t)) << shift;
      }
      f.out[i] = px;
    }
  }
  return 1;
}

int SmoulderingPaper_Declare(KLInstance* inst)
{
  TransitionDecl decl{"Transitions/Special/SmoulderingPaper", "It looks like smouldering paper",
                      "It looks like smouldering paper.", SmoulderingPaper_Init, SmoulderingPaper_RenderVideoRT,
                      kFields};
  // Render frees nothing itself; the plasma module's own handler is registered for the user data.
  decl.deleteUserData = PlasmaGrid_DeleteUserData;
  decl.context = "Smouldering Paper";
  return DeclareTransition(inst, decl);
}
