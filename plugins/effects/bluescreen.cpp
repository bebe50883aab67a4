// Bluescreen: a chroma key that makes the blue (or green) areas of its input
// transparent and lays the rest over a background. The key ramps between two
// thresholds relative to the stronger of the other two channels; it can be
// taken from a blurred copy of the input and shrunk afterwards, and the keyed
// colours have their blue (green) spill limited before they are mixed in.
#include "effects.h"

#include <algorithm>
#include <cstring>

namespace {

#include "icons/bluescreen.xpm"

// Fields by place.
enum { kBackground, kInput, kDelta1, kDelta2, kShrink, kNoiseclean, kOpacity, kKeymode };

// Bluescreen_Labels fills this object, and Bluescreen_Declare reads it. The texts are literals in
// a static object, so their addresses stay valid after the declaration returns.
struct BluescreenLabels {
  const char* description;
  const char* delta1;
  const char* delta2;
  const char* shrink;
  const char* noiseclean;
  const char* opacity;
  const char* keymode;
  const char* keymodes[2];
} bluescreenLabels;

// Has to run before a label is read: until then the static pointers are null.
void Bluescreen_Labels()
{
  bluescreenLabels = {"Replaces blue or green color in the image with background image.",
                      "Delta1",
                      "Delta2",
                      "Shrink",
                      "Noiseclean",
                      "Opacity",
                      "Keymode",
                      {"Bluescreen", "Greenscreen"}};
}

// Channel positions in a pixel: the key channel and the two it is measured
// against.
struct KeyChannels {
  // Byte offsets into a four-byte pixel. Offset 3 is left out, as screenKey keeps the key there.
  int key, other1, other2;
};
constexpr KeyChannels kBlueKey{0, 2, 1};  // blue against red and green
constexpr KeyChannels kGreenKey{1, 2, 0}; // green against red and blue

const uint8_t kOutside[4] = {0, 0, 0, 0};

// Pixel of p at the frame position of dest's pixel (x, row), or transparent
// black outside p.
const uint8_t* sample(const KLPicture* p, const KLPicture* dest, int x, int row)
{
  // Each picture has its own origin in the frame, so the lookup goes through frame coordinates:
  // with dest->X 10 and p->X 4, column 0 of dest reads column 6 of p.
  const int px = dest->X + x - p->X, py = dest->Y + row - p->Y;
  if (px < 0 || py < 0 || px >= p->Width || py >= p->Height) return kOutside;
  return p->Pixels32 + (size_t(py) * size_t(p->Width) + size_t(px)) * 4;
}

// Works in dest in two passes. The first writes the key into dest's alpha and the second mixes
// keyed over dest's colours by that alpha, so dest has to hold the background on entry. Its former
// alpha is lost, and the finished alpha is the key without the opacity. Returns 1, or 0 on
// failure; after a failed shrink dest already has its alpha overwritten.
int screenKey(const KeyChannels& ch, KLInstance* inst, KLPicture* dest, const KLPicture* keyed, float delta1,
              float delta2, float opacity, float shrink, float noise, float aspect)
{
  const KLHostServices* s = inst->Services;
  if (!dest->Pixels32 || !keyed->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return 0;
  }
  const KLPicture* kp = keyed;
  // Without noise cleaning kp is just another name for keyed, which is why the free further down
  // compares the two pointers.
  if (noise > 0 && !(kp = BlurFiller(inst, keyed, noise))) return 0;

  // The thresholds arrive as fractions of the channel range: 0.25 becomes 63.75.
  const float d1 = delta1 * 255, d2 = delta2 * 255;
  const int w = dest->Width, h = dest->Height;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = sample(kp, dest, x, r);
      const int k = p[ch.key], m = std::max(p[ch.other1], p[ch.other2]);
      float f;
      // With both thresholds at 63.75 and m at 100, a key channel of 200 gives 0, 100 gives 0.5
      // and 30 gives 1. When the thresholds add up to zero, one of the first two tests matches, so
      // the division is not reached.
      if (k >= m + d1) f = 0;
      else if (k <= m - d2) f = 1;
      else f = 1 - (d2 + float(k - m)) / (d1 + d2);
      if (!(f >= 0)) f = 0; // thresholds that are not numbers key nothing
      // Fixed point with 12 fraction bits, rounding down: 1 gives 255, and 0.5 gives 2048 * 255 >>
      // 12 = 127.
      dest->Pixels32[(size_t(r) * size_t(w) + size_t(x)) * 4 + 3] = uint8_t((int(f * 4096) * 255) >> 12);
    }
  // The blurred copy belongs to this function and is needed for the key only. Freeing it here
  // covers the early return of the shrink as well.
  if (kp != keyed) s->KLPicFree(const_cast<KLPicture*>(kp));

  // A shrink of 0 leaves the key as it is: the erode would still steepen
  // every edge.
  if (shrink > 0 && AlphaShrink(inst, dest, shrink, shrink * aspect) != 1) return 0;

  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = dest->Pixels32 + (size_t(r) * size_t(w) + size_t(x)) * 4;
      // Colours come from the sharp input, not from the blurred copy, so noise cleaning softens
      // the key but not the picture.
      const uint8_t* p = sample(keyed, dest, x, r);
      // The factor is 4096 / 255 rounded up a little, so alpha 255 at opacity 1 reaches the full
      // weight of 4096 and leaves nothing of the background. Alpha 127 at opacity 0.5 gives 1019;
      // background 40 and input 200 then mix to 79.
      const long double product = (long double)d[3] * opacity * 16.062746f;
      const int weight = product > 0 ? (product < 4096 ? int(product) : 4096) : 0;
      const int keep = 4096 - weight;
      // Spill limit: the key channel may not exceed the stronger of the other two. Under the blue
      // key, blue 200 with green 120 and red 90 becomes 120. This applies to fully kept pixels
      // too.
      const int limited = std::min(p[ch.key], std::max(p[ch.other1], p[ch.other2]));
      d[ch.other1] = uint8_t((d[ch.other1] * keep + p[ch.other1] * weight) >> 12);
      d[ch.other2] = uint8_t((d[ch.other2] * keep + p[ch.other2] * weight) >> 12);
      d[ch.key] = uint8_t((d[ch.key] * keep + limited * weight) >> 12);
    }
  return 1;
}

struct KeyParams {
  float delta1, delta2, shrink, noise, opacity;
  int keymode;
};

// Reads the curves at the clip's time, not at inst->Time, which the inputs are rendered at. The
// field numbers rely on the order of the field declarations in Bluescreen_Declare.
KeyParams keyParams(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const float t = float(inst->ClipTime);
  KeyParams p;
  p.delta1 = float(s->KLParamGetFloat(inst, kDelta1, 0, t));
  p.delta2 = float(s->KLParamGetFloat(inst, kDelta2, 0, t));
  p.shrink = float(s->KLParamGetFloat(inst, kShrink, 0, t));
  p.noise = float(s->KLParamGetFloat(inst, kNoiseclean, 0, t));
  p.opacity = float(s->KLParamGetFloat(inst, kOpacity, 0, t));
  p.keymode = s->KLParamGetLong(inst, kKeymode, 0);
  return p;
}

// Keys keyed over dest with the clip's parameters; width is the reference
// for the two radii.
int keyWith(KLInstance* inst, KLPicture* dest, const KLPicture* keyed, int width)
{
  const KeyParams p = keyParams(inst);
  const float aspect = float(inst->FrameAspect);
  // Both radii scale with the picture, so a setting covers the same share of it at each size: 0.1
  // on a width of 720 gives 7.2.
  const float shrink = float(width) * p.shrink * 0.1f, noise = float(width) * p.noise * 0.1f;
  // A key mode other than 1 falls back to blue.
  const auto key = p.keymode == 1 ? ScreenKeyGreen : ScreenKeyBlue;
  return key(inst, dest, keyed, p.delta1, p.delta2, p.opacity, shrink, noise, aspect);
}

} // namespace

int ScreenKeyBlue(KLInstance* inst, KLPicture* dest, const KLPicture* keyed, float delta1, float delta2,
                  float opacity, float shrink, float noise, float aspect)
{
  // Shrink and noise are passed on unscaled; keyWith has already turned the settings into radii.
  return screenKey(kBlueKey, inst, dest, keyed, delta1, delta2, opacity, shrink, noise, aspect);
}

int ScreenKeyGreen(KLInstance* inst, KLPicture* dest, const KLPicture* keyed, float delta1, float delta2,
                   float opacity, float shrink, float noise, float aspect)
{
  return screenKey(kGreenKey, inst, dest, keyed, delta1, delta2, opacity, shrink, noise, aspect);
}

// Registers the effect by sending script statements to the host. Callbacks and texts travel as
// printed addresses, so the compiler cannot check that the callbacks have the signatures the host
// expects.
int Bluescreen_Declare(KLInstance* inst)
{
  Bluescreen_Labels();
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Bluescreen", text));
  };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Bluescreen KL2 native\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Bluescreen\";");
  else ScriptPrintf(inst, "eff.Name = \"Compositing/Bluescreen\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(bluescreenLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(bluescreen_xpm));
  ScriptPrintf(inst, "eff.Type = \"Filter\";");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Bluescreen_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Bluescreen_RenderVideo));
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&Bluescreen_RenderVideoRT));
  // Fields are numbered by the order of these calls, which has to match the enum at the top.
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Background\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Delta1\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfBothLimits, 0xFFFF00 );",
               tr(bluescreenLabels.delta1));
  // Same order as kDelta2 to kOpacity. The untranslated label serves as the field name and the
  // translated one as its caption.
  const char* const hidden[] = {bluescreenLabels.delta2, bluescreenLabels.shrink, bluescreenLabels.noiseclean,
                                bluescreenLabels.opacity};
  for (const char* name : hidden)
    ScriptPrintf(inst,
                 "KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", (word *)" KL_PTR
                 ", 0.0, 1.0, KLdfBothLimits|KLdfHideCurve, 0xFF00FF );",
                 name, tr(name));
  // The script stores the new field's number here through the printed address. The loop below
  // needs it, so the statement has to have run by the time ScriptPrintf returns.
  int keymode = -1;
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Keymode\", (word *)" KL_PTR
               ", 0x0 );",
               KL_ADDR(&keymode), tr(bluescreenLabels.keymode));
  // The index is also the stored value: 1 is what keyWith tests for green.
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", keymode,
                 tr(bluescreenLabels.keymodes[i]), i);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// Sets the five curves only; the key mode and both inputs are left alone.
int Bluescreen_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, kDelta1, 0, 0.0, 0.25);
  s->KLParamSetFloat(inst, kDelta2, 0, 0.25, 0.0);
  s->KLParamSetFloat(inst, kShrink, 0, 0.5, 0.0);
  s->KLParamSetFloat(inst, kNoiseclean, 0, 0.75, 0.1);
  s->KLParamSetFloat(inst, kOpacity, 0, 1.0, 1.0);
  return 1;
}

// Returns a new picture that the caller owns, or null. Without a background the input is keyed
// onto a new picture of the render's size.
KLPicture* Bluescreen_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* bgInput = s->KLParamGetInput(inst, kBackground, 0);
  void* keyInput = s->KLParamGetInput(inst, kInput, 0);
  KLPicture* dest;
  KLPicture* keyed;
  int width;
  if (bgInput) {
    KLPicture* bg = s->KLRenderPic(inst, bgInput, inst->Time);
    keyed = s->KLRenderPic(inst, keyInput, inst->Time);
    if (!bg || !keyed) return nullptr;
    // Keying overwrites alpha and colours, so it works on a copy, not on the rendered background
    // itself.
    dest = s->KLPicCopy(bg);
    width = dest ? dest->Width : 0;
  } else {
    if (!(keyed = s->KLRenderPic(inst, keyInput, inst->Time))) return nullptr;
    dest = s->KLPicNew(inst->Width, inst->Height);
    width = inst->Width;
  }
  if (!dest) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // dest is still owned here, so a failed key has to free it.
  if (keyWith(inst, dest, keyed, width) != 1) {
    s->KLPicFree(dest);
    return nullptr;
  }
  return dest;
}

// Works on the caller's buffers: the two pictures are mere descriptors on the stack, and there is
// nothing to free. Both origins are zero, so pixels correspond one to one.
int Bluescreen_RenderVideoRT(KLInstance* inst)
{
  if (inst->Depth == 64) {
    inst->Services->KLSetLocalError(inst, "Unsupported pixel size");
    return 0;
  }
  if (inst->Depth != 32) return 0;
  if (!inst->InputA || !inst->InputB || !inst->Output) {
    inst->Services->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  // The engine fills the first buffer from "Background" and the second from
  // "Input": the input is keyed over the background, as the picture-returning
  // callback does.
  KLPicture dest{}, keyed{};
  dest.Width = keyed.Width = int16_t(inst->Width);
  dest.Height = keyed.Height = int16_t(inst->Height);
  dest.Pixels32 = static_cast<uint8_t*>(inst->Output);
  keyed.Pixels32 = static_cast<uint8_t*>(inst->InputB);
  // The key mixes into dest, so the background has to be in the output first. The two buffers must
  // not overlap, as memcpy requires.
  std::memcpy(dest.Pixels32, inst->InputA, size_t(inst->Width) * size_t(inst->Height) * 4);
  return keyWith(inst, &dest, &keyed, inst->Width);
}
