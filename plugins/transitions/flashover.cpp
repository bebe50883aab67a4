// Flash Over: a hard cut announced by full-frame flashes of B over A that
// come ever more often until B stays.
#include "trcommon.h"
#include "transitions.h"

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gVariation = -1;

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Long, &gVariation, "Variation", "Variation (1..8)", kLimitFlags, 1, 8,
     "Offers different types of flash overs."},
};

constexpr int kScale = 10000;

} // namespace

bool FlashOver_ShowsB(int variation, int t)
{
  // Per Variation: the divisor of the remaining span and the flash length.
  static constexpr int kDivisor[9] = {5, 5, 5, 5, 5, 7, 7, 7, 7};
  static constexpr int kFlash[9] = {300, 40, 80, 150, 300, 30, 50, 100, 200};
  // Values outside 1 .. 8 act as 4, not as the nearest limit.
  const int v = variation >= 1 && variation <= 8 ? variation : 0;
  const int k = kDivisor[v], s = kFlash[v];
  if (t <= 1) return false;
  if (t >= kScale) return true;
  int r = kScale, q = r / k;
  for (;;) {
    if (q > t) return false;
    if (t <= q + s) return true;
    r -= q;
    t -= q;
    q = r / k;
    if (q < s) return true;
  }
}

int FlashOver_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gVariation, 4);
  return 1;
}

int FlashOver_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const bool b = FlashOver_ShowsB(ReadSelector(inst, gVariation), int(kScale * f.p));
  CopyPixels(f.out, b ? f.b : f.a, f.w * f.h);
  return 1;
}

int FlashOver_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Flash Over", "Flash Over (TR plug-in SDK effect)",
                                  "Vb flashes in front of Va.", FlashOver_Init, FlashOver_RenderVideoRT, kFields});
}
