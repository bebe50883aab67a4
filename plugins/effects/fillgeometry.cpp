// Fill Geometry: the closed outlines of a geometry shaded in a colour over the
// background, with soft edges, after an optional shadow of the same shape.
// The host fills, blurs and shifts the shape (KLGeoRenderMask); the effect
// only composes the coverage it leaves in the alpha bytes.
#include "effects.h"

#include <cmath>
#include <cstddef>

#include "icons/fillgeometry.xpm"

namespace {

// The values are the positions at which FillGeometry_Declare adds the fields; Init and RenderVideo
// address parameters by them, so a field inserted in one place has to be inserted in the other.
enum Field {
  kBackground = 0,
  kGeometry = 1,
  kMethod = 2,
  kColor = 3,
  kOpacity = 4,
  kFuzziness = 5,
  kShadowColor = 6,
  kShadowOpacity = 7,
  kShadowFuzziness = 8,
  kShadowAngle = 9,
  kShadowOffset = 10,
  kShadowAlpha = 11,
};

constexpr double kPi = 3.141592653589793;
// Fuzziness 1 is a blur radius of 5/36 of the frame width.
constexpr double kBlurPerWidth = 0.1388888888888889;

const char* const kDescription =
  "This effect is one of the most frequently used. It shades given geomerty, pastes it over the input image and "
  "(optionally) drops a shadow from it. There are parameters to control color and edge fuzziness of shaded "
  "geometry and its shadow.<br><br>Required inputs: Geometry, Background image.";

// A value as an int by truncation, NaN and far values held to a safe range.
int truncInt(double v)
{
  // NaN differs from itself, so this test catches it before the range checks, which it would pass;
  // converting NaN to int is undefined.
  if (!(v == v)) return 0;
  if (v > 1.0e9) return 1000000000;
  if (v < -1.0e9) return -1000000000;
  return int(v);
}

size_t pixelCount(const KLPicture* p) { return size_t(p->Width) * size_t(p->Height); }

// Colour over a background by coverage × opacity, both pictures of one size.
void blendOver(KLPicture* out, const KLPicture* bg, const uint8_t* colour, double opacity)
{
  for (size_t i = 0; i < pixelCount(out); ++i) {
    uint8_t* o = out->Pixels32 + i * 4;
    const uint8_t* b = bg->Pixels32 + i * 4;
    // Weight in steps of 1/4096: coverage 255 at opacity 1 gives 4096 and the pure colour,
    // coverage 128 at 0.5 gives 1028. Both weights sum to 4096, which the shift divides out; a
    // background of 200 under a colour of 0 becomes 200 * 3068 >> 12 = 149.
    const int k = truncInt(o[3] * opacity * 4096 / 255);
    for (int c = 0; c < 3; ++c) o[c] = uint8_t((b[c] * (4096 - k) + colour[c] * k) >> 12);
  }
}

// Colour premultiplied by coverage × opacity on transparent black.
void premultiply(KLPicture* out, const uint8_t* colour, double opacity)
{
  for (size_t i = 0; i < pixelCount(out); ++i) {
    uint8_t* o = out->Pixels32 + i * 4;
    // v is the effective coverage, 0..255: coverage 128 at opacity 0.5 gives 64, and a channel of
    // 200 becomes 200 * 64 / 255 = 50.
    const int v = truncInt(o[3] * opacity);
    for (int c = 0; c < 3; ++c) o[c] = uint8_t(colour[c] * v / 255);
  }
}

// Written as v > 0 so that NaN falls to 0 as well. The upper limit keeps blendOver's weight at
// 4096 or less; above that the background's share would turn negative.
double opacity01(double v) { return v > 0 ? std::fmin(v, 1.0) : 0.0; }

} // namespace

// Registers the effect by sending the host script statements that fill one KLEffect and end with
// EffectAdd. The field statements must keep the order of Field. A host for which HostIs is false
// gets 0 and no registration.
int FillGeometry_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"FillGeometry KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Fill Geometry\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(kDescription));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(fillgeometry_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&FillGeometry_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&FillGeometry_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Background\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Geometry\", \"Geometry\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Method\" );");
  const char* const methods[] = {"Union", "Combine"};
  // The item's value is its index, which RenderVideo passes on as the method: 0 for Union, 1 for
  // Combine.
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Method\", \"%s\", 0x%X );", methods[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\", KLdfHideCurve );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Fuzziness\", 0.0, 1.0, \"bottom\", 0xFFFF00 );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ShadowColor\", \"Color\", KLdfHideCurve );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Alpha\", \"ShadowOpacity\", \"Opacity\", KLdfHideCurve );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"FloatA\", \"ShadowFuzziness\", \"Fuzziness\", 0.0, 1.0, "
                     "KLdfMinLimit|KLdfHideCurve, 0xAAAA00 );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Angle\", \"ShadowAngle\", \"Angle\", -1000000.0, 1000000.0, "
                     "KLdfBothLimits|KLdfHideCurve );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"FloatA\", \"ShadowOffset\", \"Offset\", 0.0, 1.0, "
                     "KLdfMinLimit|KLdfHideCurve, 0xAA44AA );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Bool\", \"ShadowAlpha\", \"Add shadow alpha to output\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"VGroup\", \"Shadow\", KLdfHideContent );");
  // Group members are given by position, so this loop needs the shadow fields to stay contiguous
  // in Field, here 6 to 11.
  for (unsigned f = kShadowColor; f <= kShadowAlpha; ++f)
    ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0x%X );", f);
  ScriptPrintf(inst, "KLDataFieldHelp( &eff.df, \"Method\", \"<b>Filling method.</b><br>Defines how the geometry is "
                     "shaded. <i>Union</i> means that set operation union is applied for all closed contours in the "
                     "geometry. <i>Combine</i> means operation intersection for for all closed contours.\" );");
  ScriptPrintf(inst, "KLDataFieldHelp( &eff.df, \"ShadowAlpha\", \"<b>Shadow Alpha</b><br>Effect puts alpha-channel "
                     "of the generated shadow to the output image if this option is checked. Sometimes this is "
                     "usefull.\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// Sets the starting values. Shadow opacity starts at 0, so RenderVideo skips the shadow pass until
// it is raised.
int FillGeometry_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetLong(inst, kMethod, 0, 1);
  const uint8_t blue[3] = {128, 0, 0}, black[3] = {0, 0, 0};
  s->KLParamSetColor(inst, kColor, 0, blue, 0.1);
  s->KLParamSetColor(inst, kShadowColor, 0, black, 0.3);
  s->KLParamSetFloat(inst, kOpacity, 0, 0.1, 1.0);
  s->KLParamSetFloat(inst, kShadowOpacity, 0, 0.3, 0.0);
  s->KLParamSetFloat(inst, kFuzziness, 0, 0.1, 0.0);
  s->KLParamSetFloat(inst, kShadowFuzziness, 0, 0.3, 0.0);
  s->KLParamSetFloat(inst, kShadowOffset, 0, 0.3, 0.1);
  s->KLParamSetFloat(inst, kShadowAngle, 0, 0.3, 0.125);
  return 1;
}

// Works in up to two passes: KLGeoRenderMask leaves coverage in out, then the colour is composed
// over bg. The shadow pass turns its result into the bg of the main pass. The caller receives a
// new picture, or null on failure.
KLPicture* FillGeometry_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  void* geo = s->KLParamGetGeo(inst, kGeometry, 0);
  if (!geo) {
    s->KLSetLocalError(inst, "Geometry not assigned");
    return nullptr;
  }
  // Parameter curves are read at the clip's time, while the input and the geometry are rendered at
  // inst->Time.
  const double t = inst->ClipTime;
  const double W = inst->Width;
  // The rendered input stays the engine's; only the shadowed picture,
  // which replaces it as the background, is ours to free.
  KLPicture* bg = nullptr;
  bool ownBg = false;
  KLPicture* out;
  if (void* input = s->KLParamGetInput(inst, kBackground, 0)) {
    bg = s->KLRenderPic(inst, input, inst->Time);
    if (!bg) return nullptr;
    if (!bg->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    out = s->KLPicCopy(bg);
  } else {
    out = s->KLPicNew(inst->Width, inst->Height);
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // Captures by reference, so it frees what out and bg refer to when the failure happens; ownBg
  // spares the engine's input.
  const auto fail = [&]() -> KLPicture* {
    s->KLPicFree(out);
    if (ownBg) s->KLPicFree(bg);
    return nullptr;
  };

  const int method = s->KLParamGetLong(inst, kMethod, 0);
  const double so = opacity01(s->KLParamGetFloat(inst, kShadowOpacity, 0, t));
  if (so > 0) {
    uint8_t shadow[4] = {0, 0, 0, 255};
    s->KLParamGetColor(inst, kShadowColor, 0, shadow, t);
    shadow[3] = 255;
    const double dist = s->KLParamGetFloat(inst, kShadowOffset, 0, t) * W * 0.1;
    // The angle counts full turns: at 0 the whole shift goes into the last argument of the mask
    // call, at 0.25 into the one before it, and 0.125 splits it evenly before the pixel aspect is
    // applied.
    const double theta = s->KLParamGetFloat(inst, kShadowAngle, 0, t) * 2 * kPi;
    const double blur = s->KLParamGetFloat(inst, kShadowFuzziness, 0, t) * W * kBlurPerWidth;
    if (!s->KLGeoRenderMask(inst, out, geo, inst->Time, method, shadow, blur, dist * std::sin(theta),
                            dist * std::cos(theta) * inst->PixelAspect))
      return fail();
    const bool sa = s->KLParamGetLong(inst, kShadowAlpha, 0) != 0;
    if (bg) {
      blendOver(out, bg, shadow, so);
      // blendOver has to come first, since it reads the coverage from the alpha bytes overwritten
      // here. With the option off the background's own alpha is put back.
      for (size_t i = 0; i < pixelCount(out); ++i)
        out->Pixels32[i * 4 + 3] = sa ? uint8_t(truncInt(255 * so)) : bg->Pixels32[i * 4 + 3];
    } else {
      premultiply(out, shadow, so);
    }
    // The shadowed picture takes over as background. The main pass needs a separate copy of it,
    // because the mask overwrites out while blendOver still reads bg.
    bg = out;
    ownBg = true;
    out = s->KLPicCopy(bg);
    // out is null here, so bg is freed directly instead of through fail, which would hand null to
    // KLPicFree.
    if (!out) {
      s->KLPicFree(bg);
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
  }

  const double o = opacity01(s->KLParamGetFloat(inst, kOpacity, 0, t));
  uint8_t colour[4] = {0, 0, 0, 255};
  s->KLParamGetColor(inst, kColor, 0, colour, t);
  colour[3] = 255;
  const double blur = s->KLParamGetFloat(inst, kFuzziness, 0, t) * W * kBlurPerWidth;
  if (!s->KLGeoRenderMask(inst, out, geo, inst->Time, method, colour, blur, 0, 0)) return fail();
  // bg is null just when there is neither an input nor a shadow; a shadow without an input already
  // counts as a background.
  if (bg) blendOver(out, bg, colour, o);
  else premultiply(out, colour, o);
  if (ownBg) s->KLPicFree(bg);
  return out;
}
