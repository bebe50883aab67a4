// The module's declaration table: every effect in the module's order.
#include "kveffects.h"

namespace kve {

namespace {

constexpr int (*kDeclarations[])(KLInstance*) = {
    AgedFilm_Declare,
    BrightnessContrast_Declare,
    ChaoticFade_Declare,
    Colorize_Declare,
    Deflate_Declare,
    Dither_Declare,
    EdgeDetection_Declare,
    Emboss_Declare,
    Fade_Declare,
    Fire_Declare,
    Fireworks_Declare,
    Flame_Declare,
    Flip_Declare,
    FlyingObject_Declare,
    Frame_Declare,
    Glue_Declare,
    Histogram_Declare,
    Incognito_Declare,
    Inflate_Declare,
    LightningBolt_Declare,
    Maximize_Declare,
    Denoise_Declare,
    Minimize_Declare,
    NewsPrint_Declare,
    Noise_Declare,
    OilPaint_Declare,
    Plasma_Declare,
    Rain_Declare,
    RandomFade_Declare,
    Rewind_Declare,
    Ripple_Declare,
    RomanMosaic_Declare,
    Rotate_Declare,
    Rustle_Declare,
    Sharpen_Declare,
    Snow_Declare,
    Stars_Declare,
    Swirl_Declare,
    Threshold_Declare,
    Wind_Declare,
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
