// The colour keyers: the parts of an input close to a key colour become
// transparent and the rest is laid over a background. Closeness is the mean
// absolute difference of the three channels; between two thresholds the
// opacity ramps linearly. The TR5 keyer renders in real time; the KL1 keyer
// returns a picture and ramps between two opacities of its own.
#include "effects.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Field ids, written while the keyers are declared; they start at the
// positions the declarations give them.
struct TR5Ids {
  // The declaration lets the script overwrite these through their addresses, so the initialisers
  // must follow the order in which the fields are added.
  int input = 0, background = 1, color = 2, d1 = 3, d2 = 4, opacity = 5;
} tr5Ids;

// The order differs from the TR5 keyer: the background comes first and each threshold is followed
// by its opacity.
struct KL1Ids {
  int background = 0, keyed = 1, color = 2, d1 = 3, a1 = 4, d2 = 5, a2 = 6;
} kl1Ids;

struct ColorKeyerLabels {
  const char* description;
  const char* input;
  const char* color;
  const char* threshold1;
  const char* threshold2;
  const char* opacity;
  const char* kl1Description;
  const char* keyedInput;
  const char* keyColor;
  const char* lower;
  const char* nonKeyed;
  const char* upper;
  const char* keyedOpacity;
} keyerLabels;

void ColorKeyer_Labels()
{
  keyerLabels = {
    "Replaces areas of specified color in the foreground image with background",
    "Input",
    "Color",
    "Threshold1",
    "Threshold2",
    "Opacity",
    "Replaces areas of keyed color in the foreground image with background",
    "Keyed input",
    "Key color",
    "Lower threshold",
    "Non-Keyed area opacity",
    "Upper threshold",
    "Keyed area opacity",
  };
}

// A share 0..1 on the 0-255 scale, truncated; values outside (or not a
// number) are held to the share.
int scale255(double v) { return v > 0 ? (v < 1 ? int(v * 255) : 255) : 0; }

// The opacity is a1 up to difference t1, a2 from t2 on, and linear between them. All four are on
// the 0-255 scale.
struct Ramp {
  int kr, kg, kb; // key colour
  int t1, a1, t2, a2;
};

Ramp ramp(const uint8_t* key, int t1, int a1, int t2, int a2)
{
  // Pixels and key colours store blue first, so red is byte 2.
  return {key[2], key[1], key[0], t1, a1, t2, a2};
}

// The key value of one keyed pixel laid into the output pixel.
void keyPixel(const Ramp& k, uint8_t* out, const uint8_t* in)
{
  // A pixel 50 away from the key in every channel has d = 50. The integer division drops
  // fractions, so d stays within 0 to 255.
  const int d = (std::abs(in[2] - k.kr) + std::abs(in[1] - k.kg) + std::abs(in[0] - k.kb)) / 3;
  // Equal thresholds would divide by zero. With 1 instead, the ramp becomes a step: for t1 = t2 =
  // 51 and opacities 0 to 255, d = 51 gives 0 and d = 52 gives 255.
  const int e = k.t2 - k.t1 == 0 ? 1 : k.t2 - k.t1;
  // With thresholds 51 and 102 and opacities 0 to 255, d = 60 gives 9 * 255 / 51 = 45. The limits
  // are sorted because a1 may be larger than a2, and std::clamp requires its lower bound first.
  const int v = std::clamp((d - k.t1) * (k.a2 - k.a1) / e + k.a1, std::min(k.a1, k.a2), std::max(k.a1, k.a2));
  // A fully transparent pixel is left as the caller prepared it, both colour and alpha, so the
  // output must be filled before this is called.
  if (v <= 0) return;
  if (v >= 255) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
    return;
  }
  // The alpha is the key value itself; neither the input's own alpha nor the output's earlier one
  // takes part.
  out[3] = uint8_t(v);
  // Turns the opacity into a weight out of 4096. For v = 45 it is 722, so a channel of 200 over
  // 100 becomes 117.
  const int c = v * 4096 / 255;
  for (int i = 0; i < 3; ++i) out[i] = uint8_t((out[i] * (4096 - c) + in[i] * c) >> 12);
}

} // namespace

// Returns a new picture, or null after an error or an abort. The background may be null; the keyed
// picture may not. The key is packed with blue in the lowest byte and red in the third, and
// thresholds and opacities are on the 0-255 scale.
KLPicture* ColorKeyPictures(KLInstance* inst, const KLPicture* bg, const KLPicture* keyed, uint32_t key, int t1,
                            int a1, int t2, int a2)
{
  const KLHostServices* s = inst->Services;
  if (!keyed->Pixels32 || (bg && !bg->Pixels32)) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  // The result takes the place and size of the background if there is one; parts of the keyed
  // picture outside it are cut off.
  const KLPicture* place = bg ? bg : keyed;
  KLPicture* out = s->KLPicNew(place->Width, place->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = place->X;
  out->Y = place->Y;
  const size_t n = size_t(out->Width) * size_t(out->Height);
  // Only the colours are taken over. The background's alpha is not, so opacity in the result comes
  // from the keying.
  if (bg)
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) out->Pixels32[i * 4 + c] = bg->Pixels32[i * 4 + c];

  const uint8_t colour[3] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16)};
  const Ramp k = ramp(colour, t1, a1, t2, a2);
  // The pictures may lie at different places, so keying runs over their overlap in shared
  // coordinates. A background at 0, 100 wide, and a keyed picture at 20, 50 wide, give columns 20
  // to 69; each pointer then subtracts its own picture's origin.
  const int x0 = std::max(out->X, keyed->X), x1 = std::min(out->X + out->Width, keyed->X + keyed->Width);
  const int y0 = std::max(out->Y, keyed->Y), y1 = std::min(out->Y + out->Height, keyed->Y + keyed->Height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* o = out->Pixels32 + (size_t(y - out->Y) * size_t(out->Width) + size_t(x0 - out->X)) * 4;
    const uint8_t* p = keyed->Pixels32 + (size_t(y - keyed->Y) * size_t(keyed->Width) + size_t(x0 - keyed->X)) * 4;
    for (int x = x0; x < x1; ++x, o += 4, p += 4) keyPixel(k, o, p);
    if (s->KLRenderAborted(inst)) {
      // The unfinished picture is still owned here and has to be freed before leaving.
      s->KLPicFree(out);
      s->KLSetLocalError(inst, nullptr);
      return nullptr;
    }
  }
  return out;
}

// Returns the number of effects declared: the TR5 keyer on every host, and the KL1 keyer as a
// second one on Kelmora.
int ColorKeyer_Declare(KLInstance* inst)
{
  ColorKeyer_Labels();
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "ColorKeyer", text));
  };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Color Keyer TR5 native\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Color Keyer\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(keyerLabels.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&ColorKeyerTR5_Init));
  // Registered as the real-time function, which writes into the host's buffers; the KL1 keyer
  // registers a function that returns a picture.
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&ColorKeyerTR5_RenderVideoRT));
  ScriptPrintf(inst, "eff.Type = \"Filter\";");
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&tr5Ids.input), tr(keyerLabels.input));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&tr5Ids.background), tr(kTextBackground));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", (word *)" KL_PTR
               ", KLdfHideCurve );",
               KL_ADDR(&tr5Ids.color), tr(keyerLabels.color));
  // Pointers to the id fields let one loop declare both thresholds and still have each id stored
  // in its own place.
  const struct {
    int* id;
    const char* name;
    const char* label;
  } thresholds[] = {{&tr5Ids.d1, "D1", keyerLabels.threshold1}, {&tr5Ids.d2, "D2", keyerLabels.threshold2}};
  for (const auto& t : thresholds)
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", (word *)" KL_PTR
                 ", KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
                 KL_ADDR(t.id), t.name, tr(t.label));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", (word *)" KL_PTR
               ", KLdfHideCurve );",
               KL_ADDR(&tr5Ids.opacity), tr(keyerLabels.opacity));
  ScriptPrintf(inst, "EffectAdd( eff );");
  if (!HostIs(inst, "Kelmora")) return 1;

  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Color Keyer KL1 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Color Keyer\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(keyerLabels.kl1Description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&ColorKeyerKL1_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&ColorKeyerKL1_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", KL_ADDR(&kl1Ids.background),
               kTextBackground);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", KL_ADDR(&kl1Ids.keyed),
               keyerLabels.keyedInput);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", \"%s\", KLdfHideCurve );",
               KL_ADDR(&kl1Ids.color), keyerLabels.keyColor);
  // The row order sets the field positions and must agree with KL1Ids; the flag chooses between a
  // limited number field and an opacity field.
  const struct {
    int* id;
    bool threshold;
    const char* name;
    const char* label;
  } ramps[] = {
    {&kl1Ids.d1, true, "D1", keyerLabels.lower},
    {&kl1Ids.a1, false, "A1", keyerLabels.nonKeyed},
    {&kl1Ids.d2, true, "D2", keyerLabels.upper},
    {&kl1Ids.a2, false, "A2", keyerLabels.keyedOpacity},
  };
  for (const auto& r : ramps) {
    if (r.threshold)
      ScriptPrintf(inst,
                   "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", \"%s\", "
                   "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
                   KL_ADDR(r.id), r.name, r.label);
    else
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Alpha\", \"%s\", \"%s\", KLdfHideCurve );",
                   KL_ADDR(r.id), r.name, r.label);
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 2;
}

int ColorKeyerTR5_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // The thresholds below come to 51 and 102 on the 0-255 scale, so by default a pixel is
  // transparent up to a mean difference of 51 and opaque from 102.
  const uint8_t key[4] = {255, 200, 0, 255}; // blue, green, red, alpha
  s->KLParamSetColor(inst, tr5Ids.color, 0, key, 0.5);
  s->KLParamSetFloat(inst, tr5Ids.d1, 0, 0.0, 0.2);
  s->KLParamSetFloat(inst, tr5Ids.opacity, 0, 0.25, 1.0);
  s->KLParamSetFloat(inst, tr5Ids.d2, 0, 0.75, 0.4);
  return 1;
}

int ColorKeyerKL1_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t key[4] = {255, 0, 0, 255};
  s->KLParamSetColor(inst, kl1Ids.color, 0, key, 0.5);
  s->KLParamSetFloat(inst, kl1Ids.d1, 0, 0.0, 0.2);
  // Opacity 0 at the lower threshold and 1 at the upper one make the default ramp run the same way
  // as the TR5 keyer's.
  s->KLParamSetFloat(inst, kl1Ids.a1, 0, 0.25, 0.0);
  s->KLParamSetFloat(inst, kl1Ids.d2, 0, 0.75, 0.4);
  s->KLParamSetFloat(inst, kl1Ids.a2, 0, 1.0, 1.0);
  return 1;
}

int ColorKeyerTR5_RenderVideoRT(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // The loops below step four bytes a pixel, so other depths are refused before a buffer is
  // touched.
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Color Keyer: Unsupported color depth");
    return 0;
  }
  // The background is required here, while the KL1 keyer can do without one.
  if (!inst->InputA || !inst->InputB || !inst->Output) {
    s->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  const double t = inst->ClipTime;
  uint8_t key[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, tr5Ids.color, 0, key, t);
  const double d1 = s->KLParamGetFloat(inst, tr5Ids.d1, 0, t);
  const double opacity = s->KLParamGetFloat(inst, tr5Ids.opacity, 0, t);
  const double d2 = s->KLParamGetFloat(inst, tr5Ids.d2, 0, t);
  // The lower end of the ramp is fixed at 0, so differences up to the first threshold show the
  // background alone. The opacity parameter sets the upper end: 0.5 holds the keyed image at 127.
  const Ramp k = ramp(key, scale255(d1), 0, scale255(d2), scale255(opacity));

  const int w = inst->Width, h = inst->Height;
  const auto* in = static_cast<const uint8_t*>(inst->InputA);
  const auto* bg = static_cast<const uint8_t*>(inst->InputB);
  auto* out = static_cast<uint8_t*>(inst->Output);
  const size_t n = size_t(w) * size_t(h);
  // The background goes in first with alpha 0, as keyPixel blends over what is there and leaves
  // transparent pixels alone. The output must not share memory with InputA, which is read only
  // after this loop.
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) out[i * 4 + c] = bg[i * 4 + c];
    out[i * 4 + 3] = 0;
  }
  for (int r = 0; r < h; ++r) {
    const size_t row = size_t(r) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) keyPixel(k, out + row + size_t(x) * 4, in + row + size_t(x) * 4);
    // After an abort the output holds a partly keyed frame, and the 0 reports that it is not
    // finished.
    if (s->KLRenderAborted(inst)) {
      s->KLSetLocalError(inst, nullptr);
      return 0;
    }
  }
  return 1;
}

KLPicture* ColorKeyerKL1_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* keyedInput = s->KLParamGetInput(inst, kl1Ids.keyed, 0);
  void* bgInput = s->KLParamGetInput(inst, kl1Ids.background, 0);
  if (!keyedInput) {
    s->KLSetLocalError(inst, "Foreground input is not assigned");
    return nullptr;
  }
  // An unassigned background is allowed and stays null. One that is assigned but yields no picture
  // ends the render below, so it is not mistaken for an unassigned one.
  KLPicture* bg = bgInput ? s->KLRenderPic(inst, bgInput, inst->Time) : nullptr;
  KLPicture* keyed = s->KLRenderPic(inst, keyedInput, inst->Time);
  if ((bgInput && !bg) || !keyed) return nullptr;
  const double t = inst->ClipTime;
  uint8_t key[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kl1Ids.color, 0, key, t);
  const int t1 = scale255(s->KLParamGetFloat(inst, kl1Ids.d1, 0, t));
  const int a1 = scale255(s->KLParamGetFloat(inst, kl1Ids.a1, 0, t));
  const int t2 = scale255(s->KLParamGetFloat(inst, kl1Ids.d2, 0, t));
  const int a2 = scale255(s->KLParamGetFloat(inst, kl1Ids.a2, 0, t));
  // Packed in the byte order that ColorKeyPictures unpacks.
  const uint32_t colour = uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16;
  return ColorKeyPictures(inst, bg, keyed, colour, t1, a1, t2, a2);
}
