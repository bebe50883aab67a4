// The module's declaration table: every effect in the module's order.
#include "kveffects.h"

#include <cstring>

namespace kve {

namespace {

// Runs the module's effect declarations in one pass and answers, by signature text, whether an
// effect is on the list of those that cannot be scaled. KLDeclare calls Declare, which walks this
// table from top to bottom, so an effect missing here is not declared by that pass. CannotScale
// keeps its own list, so a new effect may need an entry in both.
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

bool CannotScale(const char* sign)
{
  // Entries repeat the signature each effect passes to DeclareRT, so a text changed there must
  // change here too. Dither, for instance, is listed and works in fixed 9 x 9 pixel blocks at any
  // frame size, while Fade, which treats each pixel alone, is not.
  static const char* const kSigns[] = {
      "Chaotic Fade (KL plug-in SDK effect)", "Dither (KL plug-in SDK effect)",
      "Edge Detection (KL plug-in SDK effect)", "Fire (KV-Effect converted to SDK)",
      "Fireworks (KV-Effect converted to SDK)", "Flame (KL plug-in SDK effect)",
      "Flying Object (KL plug-in SDK effect)", "Frame (KL plug-in SDK effect)",
      "Glue (KL plug-in SDK effect)",          "Minimize (KL plug-in SDK effect)",
      "NewsPrint (KL plug-in SDK effect)",     "Noise (KL plug-in SDK effect)",
      "Oil Paint (KL plug-in SDK effect)",     "Plasma (KL plug-in SDK effect)",
      "Rain (KV-Effect converted to SDK)",     "Random Fade (KL plug-in SDK effect)",
      "Ripple (KL plug-in SDK effect)",        "Roman Mosaic (KL plug-in SDK effect)",
      "Rustle (KL plug-in SDK effect)",        "Snow (KL plug-in SDK effect)",
      "Stars (KL plug-in SDK effect)",         "Wind (KL plug-in SDK effect)",
      "XOR Color (KL plug-in SDK effect)",
  };
  return klfx::SignListed(sign, kSigns);
}

int Declare(KLInstance* inst)
{
  int sum = 0;
  // A zero result does not end the loop; later effects are still declared, and 41 entries
  // returning 1 each would give 41.
  for (auto declare : kDeclarations) sum += declare(inst);
  return sum;
}

} // namespace kve
