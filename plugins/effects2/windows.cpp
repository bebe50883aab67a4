// Filters over a square window or the whole frame: Maximize, Minimize,
// Denoise and Histogram.
#include "kveffects.h"

namespace kve {

namespace {

// A window position outside the frame counts as this pixel.
constexpr uint32_t kOutside = 0;

// The weights (green 5, red 2, blue 1) sum to 8, so the shift by 3 keeps the result in 0 .. 255:
// white gives 2040 >> 3 = 255. The top byte plays no part, and very dark colours round down to 0,
// as blue 7 alone does.
inline int Luminance(uint32_t p)
{
  const int b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
  return (5 * g + 2 * r + b) >> 3;
}

// --- Maximize and Minimize -----------------------------------------------------

int32_t gMaxInput = -1, gMaxIntensity = -1, gMinInput = -1, gMinIntensity = -1;

const FieldDecl kMaxFields[] = {
    InputAField(&gMaxInput),
    {FieldType::FloatA, &gMaxIntensity, "Intensity", "Intensity", kLimitFlags, 1, 10,
     "Defines the strength of the effect."},
};
const FieldDecl kMinFields[] = {
    InputAField(&gMinInput),
    {FieldType::FloatA, &gMinIntensity, "Intensity", "Intensity", kLimitFlags, 1, 10,
     "Defines the strength of the effect."},
};

int Maximize_Init(KLInstance* inst)
{
  SetFloat(inst, gMaxIntensity, 3);
  return 1;
}

int Minimize_Init(KLInstance* inst)
{
  SetFloat(inst, gMinIntensity, 3);
  return 1;
}

// Each output pixel is the window's pixel of greatest (or least) luminance,
// scanned from the window's lowest row, left to right; the first wins ties.
template <bool Brightest>
int Extreme_Render(KLInstance* inst, int32_t intensityId)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  // Half the window's width: 1 gives 0 and leaves a single pixel, 2 and 3 give a 3 x 3 window, 10
  // gives 5 and so 11 x 11.
  const int h = TruncClamp(ReadFloat(inst, intensityId, f.t), 1, 10) >> 1;
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      // The search starts at the far end of the scale and the comparison is strict, so a window
      // with nothing above 0 (or below 255) yields the opaque black (or white) set here.
      int best = Brightest ? 0 : 255;
      uint32_t result = Brightest ? 0xFF000000u : 0xFFFFFFFFu;
      for (int v = y - h; v <= y + h; ++v)
        for (int u = x - h; u <= x + h; ++u) {
          // Outside positions have luminance 0: they never beat the start value of Maximize, but
          // in Minimize they beat any brighter pixel, so results near the border can be kOutside.
          const uint32_t p = u >= 0 && u < f.w && v >= 0 && v < f.h ? f.in[size_t(v) * f.w + u] : kOutside;
          const int lum = Luminance(p);
          if (Brightest ? lum > best : lum < best) {
            best = lum;
            result = p;
          }
        }
      f.out[size_t(y) * f.w + x] = result;
    }
  return 1;
}

int Maximize_Render(KLInstance* inst) { return Extreme_Render<true>(inst, gMaxIntensity); }
int Minimize_Render(KLInstance* inst) { return Extreme_Render<false>(inst, gMinIntensity); }

// --- Denoise -------------------------------------------------------------------

int32_t gDnInput = -1, gDnIntensity = -1;

const FieldDecl kDenoiseFields[] = {
    InputAField(&gDnInput),
    {FieldType::Long, &gDnIntensity, "Intensity", "Intensity (1..11)", kLimitFlags, 1, 11,
     "Defines the strength of the effect."},
};

int Denoise_Init(KLInstance* inst)
{
  SetLong(inst, gDnIntensity, 3);
  return 1;
}

// Sum of the absolute differences of the three low bytes, 0 .. 765. Pixels that differ only in the
// top byte count as equal.
inline int Distance(uint32_t a, uint32_t b)
{
  return std::abs(int(a & 0xFF) - int(b & 0xFF)) + std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)) +
         std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF));
}

int Denoise_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  int a = ReadLong(inst, gDnIntensity, 1, 11);
  a |= 1; // an even size takes the next odd window, centred on the pixel
  // For a = 5, h is 2 and count 25. The largest size, 11, gives 121, exactly what the window array
  // holds, so a higher limit needs a larger array.
  const int h = a / 2, count = a * a;
  // Each output pixel is the window's most typical one: the least summed
  // colour distance to all others, the first of equal ones.
  uint32_t window[11 * 11];
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      int k = 0;
      for (int v = y - h; v <= y + h; ++v)
        for (int u = x - h; u <= x + h; ++u)
          window[k++] = u >= 0 && u < f.w && v >= 0 && v < f.h ? f.in[size_t(v) * f.w + u] : kOutside;
      // Lies above the largest possible sum, 121 * 765 = 92565, so the first candidate always
      // replaces it.
      int best = 1000000, chosen = 0;
      for (int l = 0; l < count; ++l) {
        int sum = 0;
        // Takes count * count distances per output pixel: 81 at size 3 but 14641 at size 11. A
        // pixel's distance to itself adds 0.
        for (int m = 0; m < count; ++m) sum += Distance(window[l], window[m]);
        if (sum < best) {
          best = sum;
          chosen = l;
        }
      }
      // A whole pixel of the window is taken, top byte included; nothing is averaged.
      f.out[size_t(y) * f.w + x] = window[chosen];
    }
  return 1;
}

// --- Histogram -----------------------------------------------------------------

int32_t gHiInput = -1, gHiLowest = -1, gHiHighest = -1, gHiRange = -1;

// The group refers to its members by the addresses of their ids, since the ids are still -1 when
// this table is built.
int32_t* const kHistogramMembers[] = {&gHiLowest, &gHiHighest};

const FieldDecl kHistogramFields[] = {
    InputAField(&gHiInput),
    {FieldType::Long, &gHiLowest, "Lowest greyvalue", "Lowest Grey Value (0..128)", kLimitFlags, 0, 128},
    {FieldType::Long, &gHiHighest, "Highest greyvalue", "Highest Grey Value (128..255)", kLimitFlags, 128, 255},
    {FieldType::Vgroup, &gHiRange, "Valid Range", "Valid Range", kHideContent, 0, 0,
     "Sets the value within the grey scale.", {}, kHistogramMembers},
};

int Histogram_Init(KLInstance* inst)
{
  SetLong(inst, gHiLowest, 32);
  SetLong(inst, gHiHighest, 224);
  return 1;
}

int Histogram_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int lowest = ReadLong(inst, gHiLowest, 0, 128), highest = ReadLong(inst, gHiHighest, 128, 255);
  const uint8_t* in = Bytes(f.in);
  // Both ends start inverted, so the first pixel sets them. An empty frame leaves them so, and
  // every map below is then the identity.
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (size_t i = 0; i < 4 * f.n; i += 4)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min<int>(lo[c], in[i + c]);
      hi[c] = std::max<int>(hi[c], in[i + c]);
    }
  // Each channel's span within the limits is stretched over 0 .. 255; a
  // channel whose span lies wholly outside them stays as it is.
  uint8_t map[3][256];
  for (int c = 0; c < 3; ++c) {
    const int l = std::max(lo[c], lowest), u = std::min(hi[c], highest);
    // The scale counts in 1/256 steps. For 32 .. 224 it is 65536 / 193 = 339, so 32 maps to 0, 128
    // to 127 and 224 to 254; for 0 .. 255 it is 256, which changes nothing. The + 1 keeps the
    // divisor above 0 when l equals u.
    const int k = u >= l ? 65536 / (u - l + 1) : 0;
    // Values below l come out negative and clamp to 0; those above u can pass 255 and clamp there.
    for (int v = 0; v < 256; ++v) map[c][v] = u >= l ? uint8_t(Clamp255(((v - l) * k) >> 8)) : uint8_t(v);
  }
  uint8_t* out = Bytes(f.out);
  for (size_t i = 0; i < 4 * f.n; i += 4) {
    for (int c = 0; c < 3; ++c) out[i + c] = map[c][in[i + c]];
    out[i + 3] = 255;
  }
  return 1;
}

} // namespace

int Maximize_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Maximize", "Maximize (KL plug-in SDK effect)",
                   "Spreads the bright areas of the image.", "Maximize", Maximize_Init, Maximize_Render, kMaxFields);
}

int Minimize_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Minimize", "Minimize (KL plug-in SDK effect)",
                   "Spreads the dark areas of the image.", "Minimize", Minimize_Init, Minimize_Render, kMinFields);
}

int Denoise_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Denoise", "Denoise (KL plug-in SDK effect)", "Removes noise from the image.",
                   "Denoise", Denoise_Init, Denoise_Render, kDenoiseFields);
}

int Histogram_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Histogram", "Histogram (KL plug-in SDK effect)",
                   "Stretches the contrast of every color channel.", "Histogram", Histogram_Init, Histogram_Render,
                   kHistogramFields);
}

} // namespace kve
