// The module's declaration table and the host-name gate.
#include "effects.h"

#include <strings.h>

const char* const kTextBackground = "Background";
const char* const kTextMemory = "Memory allocation error";

bool HostIs(const KLInstance* inst, const char* word)
{
  return inst->HostName && strcasecmp(inst->HostName, word) == 0;
}

namespace {

// Every declaration of the module, in the order it sends them. Each routine
// applies its own host-name gate.
int (*const kDeclarations[])(KLInstance*) = {
  Copy_Declare,       // "Copy (KL2)", Kelmora
  SolidColor_Declare, // "SolidColor KL2 native", any host
  Blur_Declare,       // "Blur 1.0 (KL2)", any host
  Shutter_Declare,    // "Shutter KL2 native", Kelmora
  MediaSource_Declare, // "Media Source KL2 native", Kelmora
  VideoSource_Declare, // "TR5 VideoSource [qox]", Tavrin
  AudioSource_Declare, // "TR5 AudioSource [qox]", Tavrin
  Gradient_Declare,   // "Gradient KL2 native", any host
  DrawGeometry_Declare, // "DrawGeometry KL2 native", Kelmora
  FillGeometry_Declare, // "FillGeometry KL2 native", Kelmora
  Bluescreen_Declare, // "Bluescreen KL2 native", any host
  PasterTool_Declare, // "Paster KL2 native", Kelmora
  Aureole_Declare,    // "Aureole KL2 native", Kelmora
  Mix_Declare,        // "Mix KL2 native", any host
  StarGenerator_Declare, // "StarGen KL2 native", Kelmora
  Mapper_Declare,     // "Mapper KL2 native", Kelmora
  Switcher_Declare,   // "Multiswitcher KL2 native", Kelmora
  MotionBlur_Declare, // "MotionBlur KL2 native", Kelmora
  Bump_Declare,       // "Bump KL2 native", Kelmora
  Clouds_Declare,     // "Clouds generator (KL2)", any host
  Recolor_Declare,    // "Recolor KL2 native", any host
  AudioSwitcher_Declare, // "AudioSwitcher (KL2)", Kelmora
  ScatterEx_Declare,  // "ScatterEx KL2 native", Kelmora
  SineGen_Declare,    // "AudioSineGen (KL2)", Kelmora
  DropShadow_Declare, // "DropShadow KL2 native", Kelmora; "DropShadow TR filter", any host
  Crop_Declare,       // "Crop TR5 native", any host; "Crop KL2 native", Kelmora
  TimeWarp_Declare,   // "TimeWarp KL2 native", Kelmora
  Perspective_Declare, // "Perspective TR5 adapted", any host; "Perspective KL2 native", Kelmora
  DottedShape_Declare, // "Dotted Shape KL2 native", Kelmora
  Overlay_Declare,    // "Overlay for TR4", any host
  Crumble_Declare,    // "Crumble KL2 native", Kelmora
  ColorKeyer_Declare, // "Color Keyer TR5 native", any host; "Color Keyer KL1 native", Kelmora
  Lightning_Declare,  // "Lightning KL2 native", Kelmora
  AlphaEx_Declare,    // "AlphaEx KL2 native", Kelmora
  Spread_Declare,     // "Spread KL2 native", any host
  TimeWarp_Declare,   // "TimeWarp KL2 native" again, Kelmora
  Wiper_Declare,      // "Wiper KL1 native", Kelmora
  UniKeyer_Declare,   // "UniKeyer KL1 native", Kelmora
  ChainMix_Declare,   // "ChainedMix KL1 native", Kelmora
  Deinterlace_Declare,      // "Deinterlace 1.0 (KL2)", any host
  DeinterlaceBasic_Declare, // "Deinterlace Basic 1.0 (KL2)", any host
};

} // namespace

int EffectsDeclare(KLInstance* inst)
{
  for (auto declare : kDeclarations) declare(inst);
  return 1;
}
