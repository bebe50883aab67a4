// Per-pixel colour filters: Brightness & Contrast, Colorize, Threshold and
// XOR Color.
#include "kvbands.h"
#include "kveffects.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kve {

namespace {

// --- Brightness & Contrast -----------------------------------------------------

int32_t gBcInput = -1, gBrightness = -1, gContrast = -1, gGamma = -1, gRedGain = -1, gRedOffset = -1,
        gGreenGain = -1, gGreenOffset = -1, gBlueGain = -1, gBlueOffset = -1;

const FieldDecl kBcFields[] = {
    InputAField(&gBcInput),
    {FieldType::FloatA, &gBrightness, "Brightness", "Brightness", kHideCurve, -1, 1, "Sets the brightness of the image."},
    {FieldType::FloatA, &gContrast, "Contrast", "Contrast", kHideCurve, -1, 1, "Sets the contrast of the image."},
    {FieldType::FloatA, &gGamma, "Gamma", "Gamma", kHideCurve, -1, 1,
     "Gamma correction (depends on the brightness of midtone values produced by a device)."},
    {FieldType::FloatA, &gRedGain, "Red Gain", "Red Gain", kHideCurve, 0.75, 1.25, "Sets the gain for the red channel."},
    {FieldType::FloatA, &gRedOffset, "Red Offset", "Red Offset", kHideCurve, -0.1, 0.1,
     "Sets the offset for the red channel."},
    {FieldType::FloatA, &gGreenGain, "Green Gain", "Green Gain", kHideCurve, 0.75, 1.25,
     "Sets the gain for the green channel."},
    {FieldType::FloatA, &gGreenOffset, "Green Offset", "Green Offset", kHideCurve, -0.1, 0.1,
     "Sets the offset for the green channel."},
    {FieldType::FloatA, &gBlueGain, "Blue Gain", "Blue Gain", kHideCurve, 0.75, 1.25,
     "Sets the gain for the blue channel."},
    {FieldType::FloatA, &gBlueOffset, "Blue Offset", "Blue Offset", kHideCurve, -0.1, 0.1,
     "Sets the offset for the blue channel."},
};

int BrightnessContrast_Init(KLInstance* inst)
{
  SetFloat(inst, gBrightness, 0);
  SetFloat(inst, gContrast, 0);
  SetFloat(inst, gGamma, 0);
  SetFloat(inst, gRedGain, 1);
  SetFloat(inst, gRedOffset, 0);
  SetFloat(inst, gGreenGain, 1);
  SetFloat(inst, gGreenOffset, 0);
  SetFloat(inst, gBlueGain, 1);
  SetFloat(inst, gBlueOffset, 0);
  return 1;
}

void FillTable(uint8_t table[256], double brightness, double contrast, double e, double gain, double offset)
{
  for (int v = 255; v >= 0; --v) {
    const double x = std::trunc((v * gain + offset * 255) * (contrast + 1) - contrast * 128 + brightness * 255);
    if (!(x > 0)) {
      table[v] = 0;
      continue;
    }
    table[v] = uint8_t(TruncClamp(std::pow(x * 0.00392156862745098, e) * 255 + 0.5, 0, 255));
  }
}

} // namespace

namespace {

std::atomic<bool> mapVector{true};
std::atomic<size_t> mapBands{0};

void mapPlain(const uint32_t* in, uint32_t* out, size_t n, const uint8_t* blue, const uint8_t* green,
              const uint8_t* red)
{
  // Pixel by pixel through a register, so that input and output may be one
  // buffer.
  for (size_t i = 0; i < n; ++i) {
    uint8_t p[4];
    std::memcpy(p, in + i, 4);
    const uint8_t q[4] = {blue[p[0]], green[p[1]], red[p[2]], p[3]};
    std::memcpy(out + i, q, 4);
  }
}

#if defined(__x86_64__)
#define KVE_MAP_VBMI 1
#define KVE_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// A byte's entry from a table held in four registers: the value's low seven
// bits pick from the lower or the upper half, its top bit picks the half.
KVE_VBMI inline __m512i lookUp(__m512i v, __m512i t0, __m512i t1, __m512i t2, __m512i t3)
{
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                _mm512_permutex2var_epi8(t2, v, t3));
}

// A step of 64 bytes: the colours through their tables (one for all three
// when One), alpha kept.
struct VbmiTables {
  __m512i b0, b1, b2, b3, g0, g1, g2, g3, r0, r1, r2, r3;
};
template <bool One>
KVE_VBMI inline __m512i mapStep(__m512i v, const VbmiTables& t)
{
  __m512i res = lookUp(v, t.b0, t.b1, t.b2, t.b3);
  if constexpr (!One) {
    res = _mm512_mask_blend_epi8(0x2222222222222222ull, res, lookUp(v, t.g0, t.g1, t.g2, t.g3));
    res = _mm512_mask_blend_epi8(0x4444444444444444ull, res, lookUp(v, t.r0, t.r1, t.r2, t.r3));
  }
  return _mm512_mask_blend_epi8(0x8888888888888888ull, res, v);
}

// Four steps a round, so that the frame streams through the caches with
// several loads in flight; every round reads its bytes before it writes, so
// in place works. Returns the pixels done.
template <bool One>
KVE_VBMI size_t mapRounds(const uint32_t* in, uint32_t* out, size_t n, const VbmiTables& t)
{
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v0 = _mm512_loadu_si512(in + i), v1 = _mm512_loadu_si512(in + i + 16),
                  v2 = _mm512_loadu_si512(in + i + 32), v3 = _mm512_loadu_si512(in + i + 48);
    _mm512_storeu_si512(out + i, mapStep<One>(v0, t));
    _mm512_storeu_si512(out + i + 16, mapStep<One>(v1, t));
    _mm512_storeu_si512(out + i + 32, mapStep<One>(v2, t));
    _mm512_storeu_si512(out + i + 48, mapStep<One>(v3, t));
  }
  for (; i + 16 <= n; i += 16) _mm512_storeu_si512(out + i, mapStep<One>(_mm512_loadu_si512(in + i), t));
  return i;
}

KVE_VBMI void mapVbmi(const uint32_t* in, uint32_t* out, size_t n, const uint8_t* blue, const uint8_t* green,
                      const uint8_t* red)
{
  const VbmiTables t{_mm512_loadu_si512(blue),       _mm512_loadu_si512(blue + 64),
                     _mm512_loadu_si512(blue + 128), _mm512_loadu_si512(blue + 192),
                     _mm512_loadu_si512(green),      _mm512_loadu_si512(green + 64),
                     _mm512_loadu_si512(green + 128), _mm512_loadu_si512(green + 192),
                     _mm512_loadu_si512(red),        _mm512_loadu_si512(red + 64),
                     _mm512_loadu_si512(red + 128),  _mm512_loadu_si512(red + 192)};
  // The first pixels one by one, up to where the input's 64-byte lines
  // begin: the rounds then load whole lines.
  const size_t head = std::min(n, ((64 - reinterpret_cast<uintptr_t>(in) % 64) % 64) / 4);
  mapPlain(in, out, head, blue, green, red);
  in += head;
  out += head;
  n -= head;
  // One table for the three colours (no gain or offset of its own): one
  // look-up a byte.
  const size_t i = std::memcmp(blue, green, 256) == 0 && std::memcmp(blue, red, 256) == 0
                     ? mapRounds<true>(in, out, n, t)
                     : mapRounds<false>(in, out, n, t);
  mapPlain(in + i, out + i, n - i, blue, green, red);
}

bool hasVbmi()
{
  static const bool yes = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  return yes;
}
#endif

} // namespace

namespace {

constexpr struct Identity {
  uint8_t v[256];
  constexpr Identity() : v()
  {
    for (int i = 0; i < 256; ++i) v[i] = uint8_t(i);
  }
} kIdentity;

} // namespace

namespace {

// One map over a frame: its buffers and tables, the bands' shared context.
struct MapJob {
  const uint32_t* in;
  uint32_t* out;
  const uint8_t *blue, *green, *red;
};

void mapBand(void* ctx, size_t begin, size_t end)
{
  const MapJob& j = *static_cast<const MapJob*>(ctx);
#ifdef KVE_MAP_VBMI
  if (hasVbmi()) return mapVbmi(j.in + begin, j.out + begin, end - begin, j.blue, j.green, j.red);
#endif
  mapPlain(j.in + begin, j.out + begin, end - begin, j.blue, j.green, j.red);
}

void copyBand(void* ctx, size_t begin, size_t end)
{
  const MapJob& j = *static_cast<const MapJob*>(ctx);
  std::memcpy(j.out + begin, j.in + begin, (end - begin) * sizeof(uint32_t));
}

} // namespace

void MapChannels(const uint32_t* in, uint32_t* out, size_t n, const uint8_t* blue, const uint8_t* green,
                 const uint8_t* red)
{
  // The plain form is the reference: one pass on the calling thread.
  if (!mapVector.load(std::memory_order_relaxed)) return mapPlain(in, out, n, blue, green, red);
  size_t bands = mapBands.load(std::memory_order_relaxed);
  if (!bands) bands = BandsFor(n);
  MapJob job{in, out, blue, green, red};
  // Tables that change no value leave every pixel as it is: a copy, or
  // nothing at all in place.
  if (std::memcmp(blue, kIdentity.v, 256) == 0 && std::memcmp(green, kIdentity.v, 256) == 0 &&
      std::memcmp(red, kIdentity.v, 256) == 0) {
    if (!n || in == out) return;
    // Buffers that overlap otherwise take the one memmove.
    const uintptr_t a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out), size = n * 4;
    if (b - a >= size && a - b >= size) Bands().run(n, bands, copyBand, &job);
    else std::memmove(out, in, n * sizeof(uint32_t));
    return;
  }
  Bands().run(n, bands, mapBand, &job);
}

bool MapChannelsVector(bool on) { return mapVector.exchange(on); }
size_t MapChannelsBands(size_t bands) { return mapBands.exchange(bands); }

namespace {

// The tables of the last frame this thread rendered, by the numbers they
// were filled from: a clip whose fields hold still fills them once, not 768
// powers a frame. Numbers compare by their bits, so each key names one
// table exactly.
struct BcTables {
  double keys[3][5]; // red, green, blue: brightness, contrast, exponent, gain, offset
  uint8_t table[3][256];
  bool filled = false;
};
thread_local BcTables bcTables;

int BrightnessContrast_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const double b = ReadFloat(inst, gBrightness, f.t), k = ReadFloat(inst, gContrast, f.t),
               g = ReadFloat(inst, gGamma, f.t);
  const double e = 1 / (((g + 1) * 100 + 0.2) * 0.01);
  const double keys[3][5] = {{b, k, e, ReadFloat(inst, gRedGain, f.t), ReadFloat(inst, gRedOffset, f.t)},
                             {b, k, e, ReadFloat(inst, gGreenGain, f.t), ReadFloat(inst, gGreenOffset, f.t)},
                             {b, k, e, ReadFloat(inst, gBlueGain, f.t), ReadFloat(inst, gBlueOffset, f.t)}};
  const bool plain = !mapVector.load(std::memory_order_relaxed);
  uint8_t own[3][256];
  BcTables& cache = bcTables;
  uint8_t(*tables)[256] = plain ? own : cache.table;
  if (plain || !cache.filled || std::memcmp(cache.keys, keys, sizeof keys) != 0) {
    for (int c = 0; c < 3; ++c) {
      // Channels without a gain or offset of their own share one table.
      if (!plain && c > 0 && std::memcmp(keys[c], keys[c - 1], sizeof keys[c]) == 0)
        std::memcpy(tables[c], tables[c - 1], 256);
      else FillTable(tables[c], keys[c][0], keys[c][1], keys[c][2], keys[c][3], keys[c][4]);
    }
    if (!plain) {
      std::memcpy(cache.keys, keys, sizeof keys);
      cache.filled = true;
    }
  }
  MapChannels(f.in, f.out, f.n, tables[2], tables[1], tables[0]);
  return 1;
}

// --- Colorize ------------------------------------------------------------------

int32_t gColInput = -1, gColRed = -1, gColGreen = -1, gColBlue = -1;

const FieldDecl kColorizeFields[] = {
    InputAField(&gColInput),
    {FieldType::FloatA, &gColRed, "Red", "Red", kHideCurve, -255, 255, "Sets the spectre for the red channel."},
    {FieldType::FloatA, &gColGreen, "Green", "Green", kHideCurve, -255, 255, "Sets the spectre for the green channel."},
    {FieldType::FloatA, &gColBlue, "Blue", "Blue", kHideCurve, -255, 255, "Sets the spectre for the blue channel."},
};

int Colorize_Init(KLInstance* inst)
{
  SetFloat(inst, gColRed, 0);
  SetFloat(inst, gColGreen, 0);
  SetFloat(inst, gColBlue, 64);
  return 1;
}

int Colorize_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  // The range carries no limits; anything beyond +-256 acts the same.
  const int dr = TruncClamp(ReadFloat(inst, gColRed, f.t), -256, 256);
  const int dg = TruncClamp(ReadFloat(inst, gColGreen, f.t), -256, 256);
  const int db = TruncClamp(ReadFloat(inst, gColBlue, f.t), -256, 256);
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (size_t i = 0; i < f.n; ++i) {
    out[4 * i] = uint8_t(Clamp255(in[4 * i] + db));
    out[4 * i + 1] = uint8_t(Clamp255(in[4 * i + 1] + dg));
    out[4 * i + 2] = uint8_t(Clamp255(in[4 * i + 2] + dr));
    out[4 * i + 3] = 255;
  }
  return 1;
}

// --- Threshold -----------------------------------------------------------------

// Per channel, blue, green, red: low start, low end, high start, high end.
int32_t gThInput = -1;
int32_t gTh[3][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}};

constexpr FieldDecl ThField(int32_t* id, const char* name, const char* label, const char* help)
{
  return {FieldType::Long, id, name, label, kLimitFlags, 0, 255, help};
}

const FieldDecl kThresholdFields[] = {
    InputAField(&gThInput),
    ThField(&gTh[2][0], "LowRedStart", "Low Red Start (0..255)", "Sets the low threshold for the red channel (start)."),
    ThField(&gTh[2][1], "LowRedEnd", "Low Red End (0..255)", "Sets the low threshold for the red channel (end)."),
    ThField(&gTh[2][2], "HighRedStart", "High Red Start (0..255)",
            "Sets the high threshold for the red channel (start)."),
    ThField(&gTh[2][3], "HighRedEnd", "High Red End (0..255)", "Sets the high threshold for the red channel (end)."),
    ThField(&gTh[1][0], "LowGreenStart", "Low Green Start (0..255)",
            "Sets the low threshold for the green channel (start)."),
    ThField(&gTh[1][1], "LowGreenEnd", "Low Green End (0..255)", "Sets the low threshold for the green channel (end)."),
    ThField(&gTh[1][2], "HighGreenStart", "High Green Start (0..255)",
            "Sets the high threshold for the green channel (start)."),
    ThField(&gTh[1][3], "HighGreenEnd", "High Green End (0..255)",
            "Sets the high threshold for the green channel (end)."),
    ThField(&gTh[0][0], "LowBlueStart", "Low Blue Start (0..255)",
            "Sets the low threshold for the blue channel (start)."),
    ThField(&gTh[0][1], "LowBlueEnd", "Low Blue End (0..255)", "Sets the low threshold for the blue channel (end)."),
    ThField(&gTh[0][2], "HighBlueStart", "High Blue Start (0..255)",
            "Sets the high threshold for the blue channel (start)."),
    ThField(&gTh[0][3], "HighBlueEnd", "High Blue End (0..255)", "Sets the high threshold for the blue channel (end)."),
};

int Threshold_Init(KLInstance* inst)
{
  for (int c : {2, 1, 0}) {
    SetLong(inst, gTh[c][0], 0);
    SetLong(inst, gTh[c][1], 0);
    SetLong(inst, gTh[c][2], 255);
    SetLong(inst, gTh[c][3], 0);
  }
  return 1;
}

int Threshold_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const double t = ClipTime01(f.t);
  // One 256-entry map per channel: below low 0, above high 255, else kept.
  uint8_t map[3][256];
  for (int c = 0; c < 3; ++c) {
    int32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = ReadLong(inst, gTh[c][i], 0, 255);
    const int low = int(t * (v[1] - v[0]) + v[0]);
    const int high = int(t * (v[3] - v[2]) + v[2]);
    for (int x = 0; x < 256; ++x) map[c][x] = x < low ? 0 : x > high ? 255 : uint8_t(x);
  }
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (size_t i = 0; i < f.n; ++i) {
    out[4 * i] = map[0][in[4 * i]];
    out[4 * i + 1] = map[1][in[4 * i + 1]];
    out[4 * i + 2] = map[2][in[4 * i + 2]];
    out[4 * i + 3] = in[4 * i + 3];
  }
  return 1;
}

// --- XOR Color -----------------------------------------------------------------

int32_t gXorInput = -1, gXorRed = -1, gXorGreen = -1, gXorBlue = -1;

const FieldDecl kXorFields[] = {
    InputAField(&gXorInput),
    {FieldType::FloatA, &gXorRed, "RedChannel", "Red", kHideCurve, 0, 255, "Changes the value for the red channel."},
    {FieldType::FloatA, &gXorGreen, "GreenChannel", "Green", kHideCurve, 0, 255,
     "Changes the value for the green channel."},
    {FieldType::FloatA, &gXorBlue, "BlueChannel", "Blue", kHideCurve, 0, 255,
     "Changes the value for the blue channel."},
};

int XORColor_Init(KLInstance* inst)
{
  SetFloat(inst, gXorBlue, 0, 0.0);
  SetFloat(inst, gXorGreen, 0, 0.0);
  SetFloat(inst, gXorRed, 0, 0.0);
  SetFloat(inst, gXorBlue, 255, 1.0);
  SetFloat(inst, gXorGreen, 0, 1.0);
  SetFloat(inst, gXorRed, 255, 1.0);
  return 1;
}

// The low byte of the truncated value.
uint8_t LowByte(double v)
{
  if (!(std::fabs(v) < 1e15)) return 0;
  return uint8_t(int64_t(v) & 0xFF);
}

int XORColor_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const uint32_t mask = Pixel(LowByte(ReadFloat(inst, gXorBlue, f.t)), LowByte(ReadFloat(inst, gXorGreen, f.t)),
                              LowByte(ReadFloat(inst, gXorRed, f.t)), 0);
  // The alpha byte is the input's: every output byte is written.
  for (size_t i = 0; i < f.n; ++i) f.out[i] = f.in[i] ^ mask;
  return 1;
}

} // namespace

int BrightnessContrast_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/ColorAdjust/Brightness & Contrast", "Brightness & Contrast (KL plug-in SDK effect)",
                   "Adjusts the brightness, contrast and gamma of the image.", "Brightness Contrast",
                   BrightnessContrast_Init, BrightnessContrast_Render, kBcFields);
}

int Colorize_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/ColorAdjust/Colorize", "Colorize (KL plug-in SDK effect)",
                   "Shifts the color channels of the image.", "Colorize", Colorize_Init, Colorize_Render,
                   kColorizeFields);
}

int Threshold_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Color/Threshold", "Threshold (KL plug-in SDK effect)",
                   "Sets color values beyond the thresholds to their extremes.", "Threshold", Threshold_Init,
                   Threshold_Render, kThresholdFields);
}

int XORColor_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/ColorAdjust/XOR Color", "XOR Color (KL plug-in SDK effect)",
                   "Combines the color channels with a value by exclusive or.", "XORColor", XORColor_Init,
                   XORColor_Render, kXorFields);
}

} // namespace kve
