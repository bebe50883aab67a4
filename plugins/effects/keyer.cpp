// Keyer: an alpha mask for a foreground from up to three keys (hue,
// lightness, distance from a key colour), each read through the curve of
// its field as a transfer function, combined by minimum, maximum or average,
// shrunk, and used to lay the foreground over a background.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Field ids, written while the effect is declared; they start at the
// positions the declaration gives them.
struct KeyerIds {
  // The gaps at 4, 7 and 11 belong to the group fields, which take a position but store no id. The
  // start values count, because UniKeyer_Declare formats its group lines from this struct.
  int background = 0, foreground = 1, hueEnable = 2, hue = 3, lightnessEnable = 5, lightness = 6,
      differenceEnable = 8, color = 9, difference = 10, combine = 12, shrink = 13;
} keyerIds;

struct KeyerLabels {
  const char* description;
  const char* foreground;
  const char* hue;
  const char* lightness;
  const char* color;
  const char* difference;
  const char* combination;
  const char* combinations[3];
  const char* shrink;
} uniKeyerLabels;

void UniKeyer_Labels()
{
  uniKeyerLabels = {"No comments",
                    "Foreground",
                    "Hue/Opacity",
                    "Lightness/Opacity",
                    "Color",
                    "Difference/Opacity",
                    "Combination",
                    {"Use minimal opacity", "Use maximal opacity", "Use average opacity"},
                    "Alpha Shrink"};
}

// Six sectors of 255 steps. KeyHue returns 0 to 1529, so its result indexes a table of this length
// directly.
constexpr int kHueSteps = 1530;

// A curve value 0..1 as a table entry 0..255, rounded.
int entry(double v)
{
  const double x = v * 255 + 0.5;
  return x > 0 ? (x < 255 ? int(x) : 255) : 0;
}

struct Rect {
  int x0, y0, x1, y1;
};

// The rectangle is half-open. Pictures that do not meet give x1 <= x0 or y1 <= y0, and the loops
// over it run zero times.
Rect overlap(const KLPicture* a, const KLPicture* b)
{
  return {std::max(a->X, b->X), std::max(a->Y, b->Y), std::min(a->X + a->Width, b->X + b->Width),
          std::min(a->Y + a->Height, b->Y + b->Height)};
}

// x and y are frame coordinates, so the picture's own origin is taken off. Nothing checks the
// bounds here; the callers stay inside by walking the overlap.
uint8_t* at(const KLPicture* p, int x, int y)
{
  return p->Pixels32 + (size_t(y - p->Y) * size_t(p->Width) + size_t(x - p->X)) * 4;
}

} // namespace

// Hue as a position on a ring: red sits at 0, green at 510, blue at 1020, and the difference of
// the other two channels shifts it from there. The fractions reduce exactly to 510 + blue - red
// and 1020 + red - green, so (0, 200, 50) gives 560. The order of the tests settles ties: red
// equal to green counts as red, and greys, black included, fall through to 1020.
int KeyHue(int red, int green, int blue)
{
  if (red < green && blue < green)
    return red + blue == 0 ? 510 : ((510 - red) * red + (510 + blue) * blue) / (red + blue);
  if (red >= green && blue < red) {
    if (green == 0 && blue == 0) return 0;
    const int h = green - blue;
    // Reds that lean towards blue come out negative and wrap to the end of the ring: (200, 0, 100)
    // gives -100, then 1430.
    return h < 0 ? h + kHueSteps : h;
  }
  return red + green == 0 ? 1020 : ((1020 - green) * green + (1020 + red) * red) / (red + green);
}

// Returns a new picture with the background's colours and the mask as its alpha, or null on
// failure or abort; the caller frees it. key holds blue in its low byte, then green, then red.
KLPicture* KeyerMask(KLInstance* inst, const KLPicture* bg, const KLPicture* fg, uint32_t key)
{
  const KLHostServices* s = inst->Services;
  if (!bg->Pixels32 || !fg->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const Rect area = overlap(bg, fg);
  KLPicture* out = s->KLPicCopy(const_cast<KLPicture*>(bg));
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const int combine = s->KLParamGetLong(inst, keyerIds.combine, 0);
  const bool hueOn = s->KLParamGetLong(inst, keyerIds.hueEnable, 0) != 0;
  const bool lightOn = s->KLParamGetLong(inst, keyerIds.lightnessEnable, 0) != 0;
  const bool distOn = s->KLParamGetLong(inst, keyerIds.differenceEnable, 0) != 0;
  const size_t n = size_t(out->Width) * size_t(out->Height);
  // Pixels outside the foreground keep this 0, which makes KeyerComposite leave their background
  // alone.
  for (size_t i = 0; i < n; ++i) out->Pixels32[i * 4 + 3] = 0;
  // With no key switched on, the mask stays empty. Leaving here also keeps the average below from
  // dividing by an enabled of 0.
  if (!hueOn && !lightOn && !distOn) return out;

  int hue[kHueSteps], light[256], dist[256];
  // The curves are read by pixel value where a time would normally stand, once per table entry, so
  // the pixel loop needs no host call for them. Hue runs from 0 to 1529/1530, the other two from 0
  // to 1.
  for (int i = 0; i < kHueSteps; ++i)
    hue[i] = entry(s->KLParamGetFloat(inst, keyerIds.hue, 0, i * 0.00065359477124183));
  for (int j = 0; j < 256; ++j)
    light[j] = entry(s->KLParamGetFloat(inst, keyerIds.lightness, 0, j * 0.00392156862745098));
  for (int k = 0; k < 256; ++k)
    dist[k] = entry(s->KLParamGetFloat(inst, keyerIds.difference, 0, k * 0.00392156862745098));

  const int kb = int(key & 0xFF), kg = int(key >> 8 & 0xFF), kr = int(key >> 16 & 0xFF);
  const int enabled = int(hueOn) + int(lightOn) + int(distOn);
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      const uint8_t* p = at(fg, x, y);
      const int b = p[0], g = p[1], r = p[2];
      int keys[3], count = 0;
      if (hueOn) keys[count++] = hue[KeyHue(r, g, b)];
      if (lightOn) keys[count++] = light[(r + g + b) / 3];
      // The mean absolute channel difference, 0 to 255. A blue key (0, 0, 255) against (30, 60,
      // 225) gives (30 + 60 + 30) / 3 = 40.
      if (distOn) keys[count++] = dist[(std::abs(r - kr) + std::abs(g - kg) + std::abs(b - kb)) / 3];
      int m;
      // Table values 255, 120 and 200 give a maximum of 255, an average of 191 and a minimum of
      // 120. The start values are neutral: 0 for maximum and sum, 255 for minimum.
      if (combine == 1) {
        m = 0;
        for (int i = 0; i < count; ++i) m = std::max(m, keys[i]);
      } else if (combine == 2) {
        m = 0;
        for (int i = 0; i < count; ++i) m += keys[i];
        m /= enabled;
      } else {
        // Values other than the three items combine as the first.
        m = 255;
        for (int i = 0; i < count; ++i) m = std::min(m, keys[i]);
      }
      at(out, x, y)[3] = uint8_t(std::clamp(m, 0, 255));
    }
    if (s->KLRenderAborted(inst)) {
      s->KLPicFree(out);
      return nullptr;
    }
  }
  return out;
}

// Takes the mask from result's alpha and leaves that alpha in place, so the finished picture
// carries it. On abort it returns 0 and the caller still owns result.
int KeyerComposite(KLInstance* inst, KLPicture* result, const KLPicture* fg)
{
  const Rect area = overlap(result, fg);
  for (int y = area.y0; y < area.y1; ++y) {
    for (int x = area.x0; x < area.x1; ++x) {
      uint8_t* q = at(result, x, y);
      const uint8_t* p = at(fg, x, y);
      const int o = q[3];
      if (o == 0) continue;
      if (o == 255) {
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        continue;
      }
      // Fixed point with 12 bits: o = 128 gives t = 2056, and 200 over 100 becomes (200 * 2056 +
      // 100 * 2040) >> 12 = 150. The weights add up to 4096, so the byte cannot overflow.
      const int t = o * 4096 / 255;
      for (int c = 0; c < 3; ++c) q[c] = uint8_t((p[c] * t + q[c] * (4096 - t)) >> 12);
    }
    if (inst->Services->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

int UniKeyer_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  UniKeyer_Labels();
  KeyerIds& id = keyerIds;
  const char* const limited = "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve";
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"UniKeyer KL1 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Keyer\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(uniKeyerLabels.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&UniKeyer_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&UniKeyer_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", KL_ADDR(&id.background),
               kTextBackground);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", KL_ADDR(&id.foreground),
               uniKeyerLabels.foreground);

  // Each key: its switch, its curve field(s), and a group that holds them.
  const struct {
    const char* name;
    int* enable;
    bool colour;
    int* field;
    const char* label;
  } keys[] = {
    {"Hue", &id.hueEnable, false, &id.hue, uniKeyerLabels.hue},
    {"Lightness", &id.lightnessEnable, false, &id.lightness, uniKeyerLabels.lightness},
    {"Difference", &id.differenceEnable, true, &id.difference, uniKeyerLabels.difference},
  };
  for (const auto& k : keys) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"%s Enable\", \"Enable\" );",
                 KL_ADDR(k.enable), k.name);
    if (k.colour)
      ScriptPrintf(inst,
                   "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", \"%s\", KLdfHideCurve );",
                   KL_ADDR(&id.color), uniKeyerLabels.color);
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", \"%s\", %s );",
                 KL_ADDR(k.field), k.name, k.label, limited);
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"%s group\", 0x0 );", k.name);
    // The id goes in as a number when this line is formatted, while the field lines store theirs
    // through a pointer when the script runs. A field added or moved here needs new start values
    // in KeyerIds.
    ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s group\", 0x%X );", k.name, unsigned(*k.enable));
    if (k.colour)
      ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s group\", 0x%X );", k.name, unsigned(id.color));
    ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s group\", 0x%X );", k.name, unsigned(*k.field));
  }
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Combine\", \"%s\" );",
               KL_ADDR(&id.combine), uniKeyerLabels.combination);
  // These item values are what KeyerMask compares combine with: 1 for maximum, 2 for average, the
  // rest for minimum.
  for (unsigned i = 0; i < 3; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Combine\", \"%s\", 0x%X );", uniKeyerLabels.combinations[i],
                 i);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Shrink\", \"%s\", %s );",
               KL_ADDR(&id.shrink), uniKeyerLabels.shrink, limited);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int UniKeyer_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t blue[4] = {255, 0, 0, 255};
  s->KLParamSetColor(inst, keyerIds.color, 0, blue, 0.5);
  s->KLParamSetFloat(inst, keyerIds.hue, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, keyerIds.lightness, 0, 0.7, 1.0);
  // Two curve points, 0 at distance 0 and 1 at the largest distance: a pixel of the key colour
  // becomes transparent and its opposite opaque.
  s->KLParamSetFloat(inst, keyerIds.difference, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, keyerIds.difference, 0, 1.0, 1.0);
  s->KLParamSetFloat(inst, keyerIds.shrink, 0, 0.75, 0.0);
  return 1;
}

KLPicture* UniKeyer_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* bgInput = s->KLParamGetInput(inst, keyerIds.background, 0);
  void* fgInput = s->KLParamGetInput(inst, keyerIds.foreground, 0);
  const KLPicture* bg = bgInput ? s->KLRenderPic(inst, bgInput, inst->Time) : nullptr;
  const KLPicture* fg = s->KLRenderPic(inst, fgInput, inst->Time);
  if (!fg || (bgInput && !bg)) return nullptr;
  KLPicture* blank = nullptr;
  // A missing background input is replaced by a new picture of the foreground's size, while an
  // input that fails to render has already ended the call. KeyerMask copies the picture, so it can
  // be freed right after.
  if (!bgInput) {
    if (!(blank = s->KLPicNew(fg->Width, fg->Height))) {
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    bg = blank;
  }
  uint8_t c[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, keyerIds.color, 0, c, inst->ClipTime);
  const uint32_t key = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
  KLPicture* out = KeyerMask(inst, bg, fg, key);
  if (blank) s->KLPicFree(blank);
  if (!out) return nullptr;

  const double shrink = s->KLParamGetFloat(inst, keyerIds.shrink, 0, inst->ClipTime);
  // The shrink radius is a share of the frame diagonal: at 1920 x 1080 (diagonal about 2203) a
  // shrink of 1 gives about 44 pixels. This has to come before KeyerComposite, which lays the
  // foreground on by the alpha as it then stands.
  if (shrink > 0) {
    const double w = inst->Width, h = inst->Height;
    const float rx = float(shrink * std::sqrt(w * w + h * h) * 0.02);
    const float ry = float(rx * inst->PixelAspect);
    if (AlphaShrink(inst, out, rx, ry) != 1) {
      s->KLPicFree(out);
      return nullptr;
    }
  }
  if (KeyerComposite(inst, out, fg) != 1) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}
