// Fades from and to a solid colour over the clip's length: Fade, Dither,
// Random Fade and Chaotic Fade.
#include "kveffects.h"

namespace kve {

namespace {

// The fields and values every fade shares: the switch (1 "in": colour at the
// clip start, image at its end; 0 the reverse), the colour with its opacity,
// and the channel switches of all but Chaotic Fade.
struct FadeIds {
  int32_t input = -1, inOut = -1, color = -1, opacity = -1, red = -1, green = -1, blue = -1;
};

struct FadeTexts {
  const char* inOutName;
  const char* inOutLabel;
  const char* inOutHelp;
  const char* colorHelp;
};

constexpr FadeTexts kFadeTexts{"FadeInOut", "Fade In", "Specifies whether the clip fades in or out.",
                               "Specifies a color for the fade effect."};
constexpr FadeTexts kDitherTexts{"DitherInOut", "Dither In", "Specifies whether the clip dithers in or out.",
                                 "Specifies a color for the dither effect."};
constexpr FadeTexts kRandomTexts{"FadeInOut", "Dither In", "Specifies whether the clip dithers in or out.",
                                 "Specifies a color for the dither effect."};
constexpr FadeTexts kChaoticTexts{"ChaoticFadeInOut", "Dither In", "Specifies whether the clip dithers in or out.",
                                  "Specifies a color for the dither effect."};

struct FadeFields {
  FieldDecl f[7];
  constexpr FadeFields(FadeIds& ids, const FadeTexts& texts)
      : f{InputAField(&ids.input),
          {FieldType::Bool, &ids.inOut, texts.inOutName, texts.inOutLabel, kNoFlags, 0, 0, texts.inOutHelp},
          {FieldType::RGBcolor, &ids.color, "Color", "Contrast Color", kNoFlags, 0, 0, texts.colorHelp},
          {FieldType::Alpha, &ids.opacity, "Opacity", "Opacity", kHideCurve, 0, 0,
           "Sets the transparency of the chosen color."},
          {FieldType::Bool, &ids.red, "Red", "Red", kNoFlags, 0, 0, "Enables or disables the red channel."},
          {FieldType::Bool, &ids.green, "Green", "Green", kNoFlags, 0, 0, "Enables or disables the green channel."},
          {FieldType::Bool, &ids.blue, "Blue", "Blue", kNoFlags, 0, 0, "Enables or disables the blue channel."}}
  {
  }
  std::span<const FieldDecl> all() const { return f; }
  std::span<const FieldDecl> withoutChannels() const { return std::span<const FieldDecl>(f).first(4); }
};

void InitFade(KLInstance* inst, const FadeIds& ids, bool channels)
{
  SetLong(inst, ids.inOut, 1);
  SetColor(inst, ids.color, 0, 0, 0);
  SetFloat(inst, ids.opacity, 1);
  if (channels) {
    SetLong(inst, ids.red, 1);
    SetLong(inst, ids.green, 1);
    SetLong(inst, ids.blue, 1);
  }
}

struct FadeParams {
  bool in;           // the switch
  uint8_t c[4];      // colour blue, green, red and opacity byte
  bool on[3];        // channel switches, blue, green, red
  uint32_t solid;    // the colour pixel
  uint32_t keep;     // bits of a pixel that stay the input's: the switched-off channels
};

FadeParams ReadFade(KLInstance* inst, const FadeIds& ids, double t, bool channels)
{
  FadeParams p;
  p.in = ReadSwitch(inst, ids.inOut) != 0;
  ReadColor(inst, ids.color, t, p.c);
  p.c[3] = uint8_t(TruncClamp(ReadFloat(inst, ids.opacity, t, 0, 1) * 255, 0, 255));
  p.on[0] = !channels || ReadSwitch(inst, ids.blue) != 0;
  p.on[1] = !channels || ReadSwitch(inst, ids.green) != 0;
  p.on[2] = !channels || ReadSwitch(inst, ids.red) != 0;
  p.solid = Pixel(p.c[0], p.c[1], p.c[2], p.c[3]);
  p.keep = 0;
  for (int c = 0; c < 3; ++c)
    if (!p.on[c]) p.keep |= 0xFFu << (8 * c);
  return p;
}

// The colour in the switched-on channels, the input in the others, alpha the
// opacity byte.
inline uint32_t ColourPixel(const FadeParams& p, uint32_t in) { return (p.solid & ~p.keep) | (in & p.keep); }

// --- Fade ----------------------------------------------------------------------

FadeIds gFade;
const FadeFields kFadeFields(gFade, kFadeTexts);

int Fade_Init(KLInstance* inst)
{
  InitFade(inst, gFade, true);
  return 1;
}

int Fade_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const FadeParams p = ReadFade(inst, gFade, f.t, true);
  const int step = int(ClipTime01(f.t) * 256);
  const int k = p.in ? step : 256 - step; // 0 all colour, 256 all image
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (size_t i = 0; i < 4 * f.n; i += 4) {
    for (int c = 0; c < 3; ++c)
      out[i + c] = p.on[c] ? uint8_t(p.c[c] + (((in[i + c] - p.c[c]) * k) >> 8)) : in[i + c];
    out[i + 3] = uint8_t(p.c[3] + (((in[i + 3] - p.c[3]) * k) >> 8));
  }
  return 1;
}

// --- Dither --------------------------------------------------------------------

// Cells of a 9 x 9 block in the order they turn: column m % 9, row m / 9.
constexpr uint8_t kDitherOrder[81] = {
    40, 37, 67, 43, 16, 64, 10, 70, 13, 39, 36, 66, 42, 15, 63, 9,  69, 12, 49, 46, 76,
    52, 25, 73, 19, 79, 22, 41, 38, 68, 44, 17, 65, 11, 71, 14, 32, 29, 59, 35, 8,  56,
    2,  62, 5,  48, 45, 75, 51, 24, 72, 18, 78, 21, 30, 27, 57, 33, 6,  54, 0,  60, 3,
    50, 47, 77, 53, 26, 74, 20, 80, 23, 31, 28, 58, 34, 7,  55, 1,  61, 4};

FadeIds gDither;
const FadeFields kDitherFields(gDither, kDitherTexts);

int Dither_Init(KLInstance* inst)
{
  InitFade(inst, gDither, true);
  return 1;
}

int Dither_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const FadeParams p = ReadFade(inst, gDither, f.t, true);
  const int step = int(ClipTime01(f.t) * 81);
  const int n = p.in ? 81 - step : step; // cells of each block showing the colour
  for (int by = 0; by < f.h; by += 9)
    for (int bx = 0; bx < f.w; bx += 9)
      for (int j = 0; j < 81; ++j) {
        const int x = bx + kDitherOrder[j] % 9, y = by + kDitherOrder[j] / 9;
        if (x >= f.w || y >= f.h) continue;
        const size_t i = size_t(y) * f.w + x;
        f.out[i] = j < n ? ColourPixel(p, f.in[i]) : f.in[i];
      }
  return 1;
}

// --- Random Fade ---------------------------------------------------------------

// Three orders of the cells of a 4 x 4 block: column m % 4, row m / 4.
constexpr uint8_t kRandomOrders[3][16] = {
    {4, 15, 1, 7, 14, 5, 3, 13, 11, 12, 2, 9, 0, 6, 8, 10},
    {11, 8, 15, 1, 9, 4, 13, 7, 2, 12, 5, 14, 3, 10, 6, 0},
    {6, 12, 11, 0, 14, 4, 3, 8, 1, 15, 2, 9, 7, 13, 10, 5},
};

FadeIds gRandom;
const FadeFields kRandomFields(gRandom, kRandomTexts);

int RandomFade_Init(KLInstance* inst)
{
  InitFade(inst, gRandom, true);
  return 1;
}

int RandomFade_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const FadeParams p = ReadFade(inst, gRandom, f.t, true);
  const double t = ClipTime01(f.t);
  int n = int(t * 16);
  // The first half turns cells of one picture into the other; past the
  // middle the roles change and the number of cells falls again.
  bool cellsShowColour = !p.in;
  if (t > 0.5) {
    n = 16 - n;
    cellsShowColour = !cellsShowColour;
  }
  for (size_t i = 0; i < f.n; ++i) f.out[i] = cellsShowColour ? f.in[i] : ColourPixel(p, f.in[i]);
  // The shared generator, never seeded here: the pattern changes every frame.
  for (int by = 0; by < f.h; by += 4)
    for (int bx = 0; bx < f.w; bx += 4)
      for (int j = 0; j < n; ++j) {
        const int m = kRandomOrders[Rand() % 3][j];
        const int x = bx + m % 4, y = by + m / 4;
        if (x >= f.w || y >= f.h) continue;
        const size_t i = size_t(y) * f.w + x;
        f.out[i] = cellsShowColour ? ColourPixel(p, f.in[i]) : f.in[i];
      }
  return 1;
}

// --- Chaotic Fade --------------------------------------------------------------

FadeIds gChaotic;
const FadeFields kChaoticFields(gChaotic, kChaoticTexts);

int ChaoticFade_Init(KLInstance* inst)
{
  InitFade(inst, gChaotic, false);
  return 1;
}

// The effect's own generator: each step a value in [0, 1) from the low 23
// bits of the state, as the mantissa of a number in [1, 2).
struct ChaosGenerator {
  uint32_t g = 2002;
  float next()
  {
    g = g * 1664525u + 1013904223u;
    const uint32_t bits = 0x3F800000u | (g & 0x7FFFFFu);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v - 1.0f;
  }
};

inline uint8_t Mix(float from, float to, float m) { return uint8_t(int((from - to) * m + to)); }

int ChaoticFade_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const FadeParams p = ReadFade(inst, gChaotic, f.t, false);
  const float t = float(ClipTime01(f.t));
  const float m = p.in ? t : 1 - t;
  const float k = 4 * t * t * (1 - t) * (1 - t);
  const int hw = f.w / 2, hh = f.h / 2;
  const float fw = float(f.w), fh = float(f.h);

  // Pixels no source reaches start as the solid colour.
  for (size_t i = 0; i < f.n; ++i) f.out[i] = p.solid;

  // Scatter: every source pixel moves towards the centre by a random amount,
  // the same in every frame since the generator restarts.
  ChaosGenerator gen;
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (int i = 0; i < f.h; ++i)
    for (int j = 0; j < f.w; ++j) {
      const float u1 = gen.next(), u2 = gen.next(), u3 = gen.next(), u4 = gen.next();
      const int x = int(float(j) - k * (float(j - hw) - (u3 * u3 - u4 * u4) * fw));
      const int y = int(float(i) - k * ((u1 * u1 - u2 * u2) * fh - float(hh - i)));
      if (x < 0 || x >= f.w || y < 0 || y >= f.h) continue;
      const uint8_t* s = in + 4 * (size_t(i) * f.w + j);
      uint8_t* d = out + 4 * (size_t(y) * f.w + x);
      for (int c = 0; c < 4; ++c) d[c] = Mix(s[c], p.c[c], m);
    }

  // Blend: the input shows through as the clip comes in.
  for (size_t i = 0; i < 4 * f.n; ++i) out[i] = Mix(in[i], out[i], m);
  return 1;
}

} // namespace

int Fade_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Fade/Fade", "Fade (KL plug-in SDK effect)", "Fades the clip in or out.", "Fade",
                   Fade_Init, Fade_Render, kFadeFields.all());
}

int Dither_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Fade/Dither", "Dither (KL plug-in SDK effect)", "Dithers the clip in or out.",
                   "Dither", Dither_Init, Dither_Render, kDitherFields.all());
}

int RandomFade_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Fade/Random Fade", "Random Fade (KL plug-in SDK effect)",
                   "Fades the clip in or out in random cells.", "RandomFade", RandomFade_Init, RandomFade_Render,
                   kRandomFields.all());
}

int ChaoticFade_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Fade/Chaotic Fade", "Chaotic Fade (KL plug-in SDK effect)",
                   "Scatters the pixels while the clip fades in or out.", "Chaotic Fade", ChaoticFade_Init,
                   ChaoticFade_Render, kChaoticFields.withoutChannels());
}

} // namespace kve
