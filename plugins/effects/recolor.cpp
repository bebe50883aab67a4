// Recolor: colour correction in a fixed order, each step behind its own
// switch: per-channel transfer curves, a hue remapping curve, saturation,
// brightness, contrast and a tint. The transfer curves are animated
// parameter curves read as functions of the input level: the curve's time
// 0 .. 1 stands for the level 0 .. 255.
#include "effects.h"

#include <algorithm>
#include <cmath>

namespace {

#include "icons/recolor.xpm"

// Field positions.
enum {
  // Positions follow the order in which Recolor_Declare adds the fields: the input is 0, the ten
  // number fields are 1 to 10 and the six switches 11 to 16. RecolorPicture also counts on
  // neighbours, reading kR + c for the four curves and kEnableEqualize + i for the switches, so an
  // entry moved here must move in the declaration too.
  kInput,
  kR,
  kG,
  kB,
  kA,
  kBrightness,
  kContrast,
  kSaturation,
  kHue,
  kPower,
  kSpectre,
  kEnableEqualize,
  kEnableSpectre,
  kEnableSaturation,
  kEnableBrightness,
  kEnableContrast,
  kEnableTint,
};

struct RecolorLabels {
  const char* description;
  // Entry i serves field i + 1 both as its name and as the text to translate, so the order has to
  // match the enum from kR to kSpectre.
  const char* numbers[10]; // fields 1-10
  const char* on;
  const char* equalizeGroup;
  const char* tint;
} recolorLabels;

void Recolor_Labels()
{
  recolorLabels = {
    "Color correction tool...",
    {"R", "G", "B", "A", "Brightness", "Contrast", "Saturation", "Hue", "Power", "Spectre"},
    "On",
    "Equalize group",
    "Tint",
  };
}

// A double as an int, truncated; values no int holds are held to its range.
int trunc32(double v)
{
  // NaN is the one value that differs from itself. It has to leave here, because clamp would let
  // it through and converting it to int is undefined.
  if (!(v == v)) return 0;
  return int(std::clamp(v, -2147483648.0, 2147483647.0));
}

int clamp255(int v) { return std::clamp(v, 0, 255); }

// The pure colour of a tint hue 0 .. 1.
void tintColour(double h, int* c)
{
  // The wheel is cut into six sectors; within a sector one channel is 255, one is 0 and the third
  // moves linearly. For h = 0.25 the second branch gives (2 - 1.5) * 255, cut to 127, so the
  // colour is 127, 255, 0. At h = 1 the last branch ends on pure red again.
  if (h < 1.0 / 6) c[0] = 255, c[1] = trunc32(h * 1530), c[2] = 0;
  else if (h < 1.0 / 3) c[0] = trunc32((2 - 6 * h) * 255), c[1] = 255, c[2] = 0;
  else if (h < 0.5) c[0] = 0, c[1] = 255, c[2] = trunc32((6 * h - 2) * 255);
  else if (h < 2.0 / 3) c[0] = 0, c[1] = trunc32((4 - 6 * h) * 255), c[2] = 255;
  else if (h < 5.0 / 6) c[0] = trunc32((6 * h - 4) * 255), c[1] = 0, c[2] = 255;
  else c[0] = 255, c[1] = 0, c[2] = trunc32((6 - 6 * h) * 255);
}

} // namespace

void RgbToHls255(int red, int green, int blue, uint8_t& hue, uint8_t& lightness, uint8_t& saturation)
{
  // For the colour 200, 100, 100 the lightness is 150 and the chroma 100. The range there is 255 -
  // 44 = 211, so the saturation is 100 * 255 / 211 = 120. HlsToRgb255 turns hue 255, lightness 150
  // and saturation 120 back into 200, 100, 100.
  const int mx = std::max({red, green, blue}), mn = std::min({red, green, blue});
  const int l = (mx + mn + 1) / 2, chroma = mx - mn;
  // The saturation is the chroma's share of the light range that
  // HlsToRgb255 spreads it over again, so that a colour comes back (up to
  // the truncations) rather than paler the farther its lightness is from
  // the middle.
  const int range = l <= 128 ? l * 255 / 128 : 255 - (l - 128) * 255 / 127;
  // The range is 0 at black and at white, where there is no chroma to measure; the test avoids a
  // division by zero.
  const int s = range > 0 ? std::min(255, chroma * 255 / range) : 0;
  int h = 0;
  if (chroma != 0) {
    // Stretching the chroma to 0 .. 255 makes the smallest channel 0 and the largest 255, which is
    // what the branches test. A channel above the minimum cannot fall to 0 here, as 255 / chroma
    // is at least 1. Green lands on hue 85, blue on 170 and pure red on 255; a grey skips this and
    // keeps hue 0.
    const int r = (red - mn) * 255 / chroma, g = (green - mn) * 255 / chroma, b = (blue - mn) * 255 / chroma;
    if (r == 0) h = g == 255 ? b * 42 / 255 + 85 : 170 - g * 42 / 255;
    else if (g == 0) h = r == 255 ? 255 - b * 42 / 255 : r * 42 / 255 + 170;
    else h = r == 255 ? g * 42 / 255 : 85 - r * 42 / 255;
  }
  hue = uint8_t(h);
  lightness = uint8_t(l);
  saturation = uint8_t(s);
}

void HlsToRgb255(int hue, int lightness, int saturation, uint8_t& red, uint8_t& green, uint8_t& blue)
{
  const int h = hue, l = lightness, s = saturation;
  int c[3];
  // Rebuilds the pure hue with the same corner points as RgbToHls255, 85 for green and 170 for
  // blue. Hue 0 and hue 255 both give pure red, so the wheel closes.
  if (h <= 42) c[0] = 255, c[1] = h * 255 / 42, c[2] = 0;
  else if (h <= 85) c[0] = (85 - h) * 255 / 43, c[1] = 255, c[2] = 0;
  else if (h <= 127) c[0] = 0, c[1] = 255, c[2] = (h - 85) * 255 / 42;
  else if (h <= 170) c[0] = 0, c[1] = (170 - h) * 255 / 43, c[2] = 255;
  else if (h <= 212) c[0] = (h - 170) * 255 / 42, c[1] = 0, c[2] = 255;
  else c[0] = 255, c[1] = 0, c[2] = (255 - h) * 255 / 43;
  int lo, hi;
  // lo and hi are the widest channel limits this lightness allows. The next two lines pull them
  // toward l by the missing saturation: at s = 0 both meet at l and the result is grey, at s = 255
  // they stay where they are.
  if (l <= 128) lo = 0, hi = l * 255 / 128;
  else lo = (l - 128) * 255 / 127, hi = 255;
  const int lo2 = lo + (l - lo) * (255 - s) / 255;
  const int hi2 = hi - (hi - l) * (255 - s) / 255;
  const int span = hi2 - lo2;
  red = uint8_t(lo2 + span * c[0] / 255);
  green = uint8_t(lo2 + span * c[1] / 255);
  blue = uint8_t(lo2 + span * c[2] / 255);
}

// Returns a new picture and leaves pic untouched and unfreed. Null comes with a local error for a
// picture without 32-bit pixels or for lack of memory, and without one when the render is aborted.
KLPicture* RecolorPicture(const KLPicture* pic, double time, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* out = s->KLPicNew(pic->Width, pic->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = pic->X;
  out->Y = pic->Y;

  bool on[6];
  for (int i = 0; i < 6; ++i) on[i] = s->KLParamGetLong(inst, kEnableEqualize + i, 0) != 0;
  const bool equalize = on[0], spectre = on[1], saturation = on[2], brightness = on[3], contrast = on[4],
             tint = on[5];

  // Filled just when their switch is on, and read in the pixel loop under the same switch;
  // otherwise they hold no defined values.
  uint8_t table[4][256], hueMap[256];
  if (equalize)
    for (int i = 0; i < 256; ++i) {
      const double x = i * 0.00392156862745098;
      for (int c = 0; c < 4; ++c) table[c][i] = uint8_t(trunc32(s->KLParamGetFloat(inst, kR + c, 0, x) * 255));
    }
  if (spectre)
    for (int i = 0; i < 256; ++i) {
      const double v = s->KLParamGetFloat(inst, kSpectre, 0, i / 255.0);
      // The added 0.01 keeps an identity curve an identity: i / 255.0 * 255 can come out a hair
      // below i, and truncation would then drop the hue by one.
      hueMap[i] = uint8_t(std::clamp(trunc32(std::min(v * 255 + 0.01, 255.0)), 0, 255));
    }

  double sat = 0, k = 1, p = 0;
  int br = 0, co = 0, tc[3] = {0, 0, 0};
  // Maps the setting 0 .. 1 to a pull toward the mean of 1 .. -1: 0 gives grey, 0.5 changes
  // nothing and 1 doubles the distance. With a mean of 100, a channel at 140 becomes 180 at
  // setting 1.
  if (saturation) sat = (1 - s->KLParamGetFloat(inst, kSaturation, 0, time) - 0.5) * 2;
  if (brightness) br = trunc32((s->KLParamGetFloat(inst, kBrightness, 0, time) - 0.5) * 510);
  if (contrast) {
    // At c = 0.75 the offset is -63 and k is 0.5, so level 100 becomes (100 - 63) * 2 = 74 and
    // level 200 is held at 255. At c = 1 k reaches 0, and the pixel loop thresholds at 128 instead
    // of dividing by it.
    const double c = s->KLParamGetFloat(inst, kContrast, 0, time);
    co = trunc32((0.5 - c) * 255);
    k = 2 - 2 * c;
  }
  if (tint) {
    tintColour(s->KLParamGetFloat(inst, kHue, 0, time), tc);
    p = s->KLParamGetFloat(inst, kPower, 0, time);
  }
  const int tintSum = tc[0] + tc[1] + tc[2];

  const size_t w = size_t(pic->Width);
  for (int y = 0; y < pic->Height; ++y) {
    const uint8_t* q = pic->Pixels32 + size_t(y) * w * 4;
    uint8_t* o = out->Pixels32 + size_t(y) * w * 4;
    for (size_t x = 0; x < w; ++x, q += 4, o += 4) {
      int c[4] = {q[2], q[1], q[0], q[3]}; // red, green, blue, alpha
      if (equalize)
        for (int i = 0; i < 4; ++i) c[i] = table[i][c[i]];
      if (spectre) {
        uint8_t h, l, sa, r, g, b;
        RgbToHls255(c[0], c[1], c[2], h, l, sa);
        HlsToRgb255(hueMap[h], l, sa, r, g, b);
        c[0] = r, c[1] = g, c[2] = b;
      }
      if (saturation) {
        const int mean = (c[0] + c[1] + c[2]) / 3;
        for (int i = 0; i < 3; ++i) c[i] = clamp255(trunc32((mean - c[i]) * sat + c[i]));
      }
      if (brightness)
        for (int i = 0; i < 3; ++i) c[i] = clamp255(c[i] + br);
      if (contrast) {
        if (k == 0)
          for (int i = 0; i < 4; ++i) c[i] = c[i] >= 128 ? 255 : 0;
        else
          for (int i = 0; i < 4; ++i) c[i] = clamp255(trunc32((c[i] + co) * (1 / k)));
      }
      if (tint) {
        const int n = c[0] + c[1] + c[2];
        // Both branches aim at a tinted colour with the pixel's own channel sum, mixing toward
        // white when the pixel is brighter than the tint and toward black when it is darker. For
        // red (sum 255) and a grey of 170 (sum 510), f is 0.5 and the target 255, 127.5, 127.5
        // again sums to 510. p then blends from the pixel to that target.
        if (tintSum < n) {
          const double f = double(n - tintSum) / (765 - tintSum);
          for (int i = 0; i < 3; ++i) c[i] = trunc32(c[i] + p * (f * (255 - tc[i]) + tc[i] - c[i]));
        } else {
          const double f = tintSum ? double(n) / tintSum : 0;
          for (int i = 0; i < 3; ++i) c[i] = trunc32(c[i] + p * (f * tc[i] - c[i]));
        }
      }
      o[0] = uint8_t(c[2]);
      o[1] = uint8_t(c[1]);
      o[2] = uint8_t(c[0]);
      o[3] = uint8_t(c[3]);
    }
    // Asked once per row; the unfinished picture has to be released here, as the caller gets just
    // null.
    if (s->KLRenderAborted(inst)) {
      s->KLPicFree(out);
      return nullptr;
    }
  }
  return out;
}

int Recolor_Declare(KLInstance* inst)
{
  Recolor_Labels();
  const RecolorLabels& l = recolorLabels;
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Recolor", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Recolor KL2 native\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Filters/Color/Recolor\";");
  else ScriptPrintf(inst, "eff.Name = \"Filters/Recolor\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(recolor_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Recolor_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Recolor_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  const char* const curve = "KLdfMinLimit|KLdfMaxLimit|KLdfHideContent";
  const char* const value = "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve";
  const struct {
    const char* flags;
    const char* colour;
  } numbers[10] = {
    {curve, "0xFF0000"},
    {curve, "0x00FF00"},
    {curve, "0x0000FF"},
    {curve, "0xFFFFFF"},
    {"(unsigned)(KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve)", "0xFFFFFF"},
    {value, "0x000000"},
    {value, "0xFFFF00"},
    {value, "0x00FFFF"},
    {value, "0xFF00FF"},
    {curve, "0xFFFFFF"},
  };
  // These calls hand out positions 1 to 10, so this loop must run before the switches and after
  // the input.
  for (int i = 0; i < 10; ++i)
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", (word *)" KL_PTR ", 0.0, 1.0, %s, %s );",
                 l.numbers[i], tr(l.numbers[i]), numbers[i].flags, numbers[i].colour);
  for (const char* name :
       {"EnableEqualize", "EnableSpectre", "EnableSaturation", "EnableBrightness", "EnableContrast", "EnableTint"})
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Bool\", \"%s\", (word *)" KL_PTR ", 0x0 );", name, tr(l.on));
  const auto members = [inst](const char* group, std::initializer_list<unsigned> fields) {
    for (unsigned f : fields) ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s\", 0x%X );", group, f);
  };
  // The two groups become fields 17 and 18, and the rows below name them by those bare numbers. A
  // field added ahead of them shifts both.
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"Equalize group\", (word *)" KL_PTR ", KLdfHideContent );",
               tr(l.equalizeGroup));
  members("Equalize group", {kR, kG, kB, kA});
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"Tint\", (word *)" KL_PTR ", 0x0 );", tr(l.tint));
  members("Tint", {kHue, kPower});
  const struct {
    const char* name;
    unsigned a, b;
  } rows[] = {
    {"EquaHG", 17, kEnableEqualize},     {"SpecHG", kSpectre, kEnableSpectre},
    {"BrigHG", kBrightness, kEnableBrightness}, {"ContHG", kContrast, kEnableContrast},
    {"SatuHG", kSaturation, kEnableSaturation}, {"TintHG", 18, kEnableTint},
  };
  for (const auto& r : rows) {
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"HGroup\", \"%s\", KLdfHideName );", r.name);
    members(r.name, {r.a, r.b});
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Recolor_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, kInput, 0, intptr_t(s->KLPreviousTrack()));
  // Straight identity lines: a key at each end, each with the corner shape.
  for (int f : {int(kR), int(kG), int(kB), int(kA), int(kSpectre)})
    for (double t : {0.0, 1.0}) {
      s->KLParamSetFloat(inst, f, 0, t, t);
      s->KLParamSetKeyTCB(inst, f, 0, t, 0.0, -1.0, 0.0);
    }
  // 0.5 is the neutral setting for these three: the brightness offset and the saturation pull come
  // out as 0, and contrast as offset 0 with k = 1.
  s->KLParamSetFloat(inst, kBrightness, 0, 0.1, 0.5);
  s->KLParamSetFloat(inst, kContrast, 0, 0.25, 0.5);
  s->KLParamSetFloat(inst, kSaturation, 0, 0.5, 0.5);
  s->KLParamSetFloat(inst, kHue, 0, 0.75, 0.2);
  s->KLParamSetFloat(inst, kPower, 0, 0.8, 0.5);
  // The one switch set here, so a new clip starts with the tint step, at hue 0.2 and half power.
  s->KLParamSetLong(inst, kEnableTint, 0, 1);
  return 1;
}

KLPicture* Recolor_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, kInput, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input is not assigned");
    return nullptr;
  }
  // The input is rendered at inst->Time, while the settings are read at inst->ClipTime. A null
  // picture is passed on without setting an error here.
  KLPicture* pic = s->KLRenderPic(inst, input, inst->Time);
  if (!pic) return nullptr;
  return RecolorPicture(pic, inst->ClipTime, inst);
}
