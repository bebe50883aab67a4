// The module's declaration table: every effect in the module's order.
#include "kveffects.h"

namespace kve {

namespace {

constexpr int (*kDeclarations[])(KLInstance*) = {
    BrightnessContrast_Declare,
    ChaoticFade_Declare,
    Colorize_Declare,
    Dither_Declare,
    EdgeDetection_Declare,
    Emboss_Declare,
    Fade_Declare,
    Histogram_Declare,
    Maximize_Declare,
    Denoise_Declare,
    Minimize_Declare,
    RandomFade_Declare,
    Sharpen_Declare,
    Threshold_Declare,
    XORColor_Declare,
};

} // namespace

int Declare(KLInstance* inst)
{
  int sum = 0;
  for (auto declare : kDeclarations) sum += declare(inst);
  return sum;
}

} // namespace kve
