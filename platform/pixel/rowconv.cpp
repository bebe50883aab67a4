// Row converters between the working layouts, the compositing stages, and the
// choice of kernel table. The scalar code below is the reference arithmetic.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pixkernels.h"

namespace klpix {
namespace {

// Conversions overshoot at the ends of the range, and a plain cast would wrap: 278 would become 22
// instead of 255.
inline uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Floors of the products in 1/65536; >> on a negative value is a floor.
inline void Forward(int b, int g, int r, uint8_t* yuv) {
  // Each product is floored on its own, as the 16-bit lanes do; merging the terms would change
  // results. White gives 16 + 76 + 149 + 29 = 270, hence the upper clamp. The sum never drops
  // below 16, so no lower one is needed.
  int y = 16 + ((19589 * r) >> 16) + ((38444 * g) >> 16) + ((7504 * b) >> 16);
  // The 257 is twice the 128 bias plus one for rounding. White gives (255 - 87 - 168 + 257) >> 1 =
  // 128, neutral, while pure blue gives 512 >> 1 = 256, which the clamp must catch.
  int u = (b + ((-22112 * r) >> 16) - ((43424 * g) >> 16) + 257) >> 1;
  int v = (r - ((10695 * b) >> 16) - ((54840 * g) >> 16) + 257) >> 1;
  yuv[0] = uint8_t(std::min(y, 255));
  yuv[1] = Clamp255(u);
  yuv[2] = Clamp255(v);
}

inline void Reverse(int y, int u, int v, uint8_t* bgr) {
  // Luma below 16 counts as black. Luma 255 gives (76284 * 239) >> 16 = 278, so clamped white
  // survives a round trip.
  int yy = (76284 * std::max(0, y - 16)) >> 16;
  u -= 128;
  v -= 128;
  // The vector code applies these factors to shifted inputs: 132184 = 8 * 16523, 53280 = 4 * 13320
  // and 104596 = 4 * 26149. New values need the same divisibility, or the vector results will
  // differ.
  bgr[0] = Clamp255(yy + ((132184 * u) >> 16));
  bgr[1] = Clamp255(yy + ((-53280 * v) >> 16) - ((25690 * u) >> 16));
  bgr[2] = Clamp255(yy + ((104596 * v) >> 16));
}

// Low bits are cut, not rounded, and the fields cannot overlap for inputs of 0 to 255. Blue 255,
// green 128, red 8 gives 31 + 1024 + 2048 = 0x0C1F.
inline uint16_t Pack565(int b, int g, int r) { return uint16_t((b >> 3) + ((g >> 2) << 5) + ((r >> 3) << 11)); }
inline uint16_t Pack555(int b, int g, int r) { return uint16_t((b >> 3) + ((g >> 3) << 5) + ((r >> 3) << 10)); }

// Writes the low byte first whatever the host byte order, and needs no alignment.
inline void Put16(uint8_t* p, uint16_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
}

// Pair k of a 4:2:2 row of count pixels. A lone last pixel has only its half
// of the pair in the caller's row; the missing bytes count as neutral chroma.
inline void ReadPair(const uint8_t* src, uint32_t k, uint32_t count, uint8_t out[4]) {
  if (2 * k + 1 < count) {
    std::memcpy(out, src + 4 * k, 4);
    return;
  }
  // In both byte orders the row still supplies the lone pixel's Y and U, so only V really becomes
  // 128; the second Y is never used.
  out[2] = out[3] = 128;
  std::memcpy(out, src + 4 * k, 2);
}

// The parameters are byte positions within a four-byte pair. Output grows twice as fast as input,
// so converting in place would overwrite pairs not yet read.
template <int Y0, int U, int Y1, int V>
void PairToBgra(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // An odd count still gets its last pair: count 5 runs k = 0, 1, 2.
  for (uint32_t k = 0; 2 * k < count; ++k) {
    uint8_t p[4];
    ReadPair(src, k, count, p);
    uint8_t* d = dst + 8 * k;
    Reverse(p[Y0], p[U], p[V], d);
    d[3] = 255;
    if (2 * k + 1 < count) {
      Reverse(p[Y1], p[U], p[V], d + 4);
      d[7] = 255;
    }
  }
}

template <int Y0, int U, int Y1, int V>
void PairToYuva(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t k = 0; 2 * k < count; ++k) {
    uint8_t p[4];
    ReadPair(src, k, count, p);
    uint8_t* d = dst + 8 * k;
    d[0] = p[Y0], d[1] = p[U], d[2] = p[V], d[3] = 255;
    if (2 * k + 1 < count) d[4] = p[Y1], d[5] = p[U], d[6] = p[V], d[7] = 255;
  }
}

// Pixels 2k and 2k + 1 make pair k; a lone last pixel pairs with itself and
// only its own half of the pair is written.
template <int Y0, int U, int Y1, int V>
void YuvaToPair(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t k = 0; 2 * k < count; ++k) {
    const uint8_t* a = src + 8 * k;
    // Pairing the pixel with itself keeps its chroma, since (x + x) >> 1 = x.
    const uint8_t* b = 2 * k + 1 < count ? a + 4 : a;
    uint8_t p[4];
    p[Y0] = a[0];
    p[Y1] = b[0];
    // The average rounds down, as Pack422 does: 100 and 101 give 100. A rounding average would
    // give 101.
    p[U] = uint8_t((a[1] + b[1]) >> 1);
    p[V] = uint8_t((a[2] + b[2]) >> 1);
    // An odd row ends in the middle of a pair: count 5 owns 10 bytes, so the last step may write
    // only two.
    std::memcpy(dst + 4 * k, p, 2 * k + 1 < count ? 4 : 2);
  }
}

template <int Y0, int U, int Y1, int V>
void BgraToPair(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t k = 0; 2 * k < count; ++k) {
    const uint8_t* a = src + 8 * k;
    const uint8_t* b = 2 * k + 1 < count ? a + 4 : a;
    uint8_t ya[3], yb[3];
    // Both pixels are converted and clamped before their chroma is averaged. Unclamped, two blue
    // pixels would average to 256 and wrap to 0.
    Forward(a[0], a[1], a[2], ya);
    Forward(b[0], b[1], b[2], yb);
    uint8_t p[4];
    p[Y0] = ya[0];
    p[Y1] = yb[0];
    p[U] = uint8_t((ya[1] + yb[1]) >> 1);
    p[V] = uint8_t((ya[2] + yb[2]) >> 1);
    std::memcpy(dst + 4 * k, p, 2 * k + 1 < count ? 4 : 2);
  }
}

}  // namespace

// The vector kernels call these functions for the pixels after their last whole step, so one row
// can mix both versions. Any change to the arithmetic must be made in both places.
void ScalarBgraToYuva(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 4) {
    Forward(src[0], src[1], src[2], dst);
    dst[3] = src[3];
  }
}

void ScalarYuvaToBgra(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 4) {
    Reverse(src[0], src[1], src[2], dst);
    dst[3] = src[3];
  }
}

void ScalarYuvaToBgr3(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // Exactly three bytes are written per pixel, which lets this finish a row whose vector stores
  // may spill past their group.
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 3) Reverse(src[0], src[1], src[2], dst);
}

void ScalarYuvaToG565(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 2) {
    // Reverse writes three bytes but an output pixel has two, so writing straight to dst would
    // overrun the row's end.
    uint8_t c[3];
    Reverse(src[0], src[1], src[2], c);
    Put16(dst, Pack565(c[0], c[1], c[2]));
  }
}

void ScalarYuvaToG555(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 2) {
    uint8_t c[3];
    Reverse(src[0], src[1], src[2], c);
    Put16(dst, Pack555(c[0], c[1], c[2]));
  }
}

void ScalarBgraToG565(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 2) Put16(dst, Pack565(src[0], src[1], src[2]));
}

void ScalarBgraToG555(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 2) Put16(dst, Pack555(src[0], src[1], src[2]));
}

void ScalarYuyvToBgra(uint8_t* dst, const uint8_t* src, uint32_t count) { PairToBgra<0, 1, 2, 3>(dst, src, count); }
// U leads here, so the Y bytes sit at 1 and 3, U at 0 and V at 2.
void ScalarUyvyToBgra(uint8_t* dst, const uint8_t* src, uint32_t count) { PairToBgra<1, 0, 3, 2>(dst, src, count); }
void ScalarYuyvToYuva(uint8_t* dst, const uint8_t* src, uint32_t count) { PairToYuva<0, 1, 2, 3>(dst, src, count); }
void ScalarUyvyToYuva(uint8_t* dst, const uint8_t* src, uint32_t count) { PairToYuva<1, 0, 3, 2>(dst, src, count); }
void ScalarYuvaToYuyv(uint8_t* dst, const uint8_t* src, uint32_t count) { YuvaToPair<0, 1, 2, 3>(dst, src, count); }
void ScalarYuvaToUyvy(uint8_t* dst, const uint8_t* src, uint32_t count) { YuvaToPair<1, 0, 3, 2>(dst, src, count); }
void ScalarBgraToYuyv(uint8_t* dst, const uint8_t* src, uint32_t count) { BgraToPair<0, 1, 2, 3>(dst, src, count); }
void ScalarBgraToUyvy(uint8_t* dst, const uint8_t* src, uint32_t count) { BgraToPair<1, 0, 3, 2>(dst, src, count); }

// Division by 256 with 255 added: alpha 255 copies the top layer exactly and
// alpha 0 keeps the lower layer exactly.
void ScalarBlendOver(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // With alpha 128, 200 over 100 gives (12700 + 25600 + 255) >> 8 = 150. The largest sum, 65280,
  // still fits a 16-bit lane.
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 4) {
    int c = src[3];
    for (int k = 0; k < 3; ++k) dst[k] = uint8_t((dst[k] * (255 - c) + src[k] * c + 255) >> 8);
    // The top layer counts as 255 here, not as its own alpha, so coverage accumulates: 128 over
    // 128 gives 191, and an opaque destination stays opaque.
    dst[3] = uint8_t((dst[3] * (255 - c) + 255 * c + 255) >> 8);
  }
}

void ScalarBlendUnder(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i, src += 4, dst += 4) {
    // Here dst is the top layer. Its alpha must be read before the last statement replaces it.
    int c = dst[3];
    for (int k = 0; k < 3; ++k) dst[k] = uint8_t((src[k] * (255 - c) + dst[k] * c + 255) >> 8);
    dst[3] = uint8_t((src[3] * (255 - c) + 255 * c + 255) >> 8);
  }
}

void ScalarLerpRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t w, size_t bytes) {
  // Counts bytes, not pixels, so the same blend serves any layout.
  for (size_t i = 0; i < bytes; ++i) dst[i] = uint8_t(Lerp8(a[i], b[i], w));
}

void ScalarLerp32(uint8_t* dst, const uint8_t* srcRow, const KLSampleEntry* table, uint32_t i0,
                  uint32_t i1) {
  // The indices address both table and dst from the row's start, not from i0. The next pixel is
  // read even at weight 0, so callers must leave out entries on the last source pixel.
  for (uint32_t i = i0; i < i1; ++i) {
    const uint8_t* a = srcRow + size_t(table[i].Index) * 4;
    uint32_t w = table[i].Weight;
    uint8_t* d = dst + size_t(i) * 4;
    for (int c = 0; c < 4; ++c) d[c] = uint8_t(Lerp8(a[c], a[c + 4], w));
  }
}

namespace {
template <int Step>
void Prefilter(uint8_t* dst, const uint8_t* src, uint32_t count) {
  if (count < 3) {
    if (count) std::memcpy(dst, src, size_t(count) * Step);
    return;
  }
  std::memcpy(dst, src, Step);
  size_t end = size_t(count - 1) * Step;
  // Reads the left neighbour after its output is written, so dst and src must be different rows.
  // Samples 10, 20, 40 give (10 + 40 + 40 + 2) >> 2 = 23.
  for (size_t i = Step; i < end; ++i) dst[i] = uint8_t((src[i - Step] + 2 * src[i] + src[i + Step] + 2) >> 2);
  std::memcpy(dst + end, src + end, Step);
}
}  // namespace

void ScalarPrefilter4(uint8_t* dst, const uint8_t* src, uint32_t count) { Prefilter<4>(dst, src, count); }
void ScalarPrefilter1(uint8_t* dst, const uint8_t* src, uint32_t count) { Prefilter<1>(dst, src, count); }

// Entries are matched by position and many share a signature, so a swapped pair would compile and
// convert wrongly. The scaler also compares lerp32 with this table's entry to choose its passes.
const Kernels kScalarKernels = {
    ScalarBgraToYuva, ScalarYuvaToBgra, ScalarYuvaToBgr3, ScalarYuvaToG565, ScalarYuvaToG555,
    ScalarBgraToG565, ScalarBgraToG555, ScalarYuyvToBgra, ScalarUyvyToBgra, ScalarYuyvToYuva,
    ScalarUyvyToYuva, ScalarYuvaToYuyv, ScalarYuvaToUyvy, ScalarBlendOver,  ScalarBlendUnder,
    ScalarBgraToYuyv, ScalarBgraToUyvy, ScalarLerpRows,   ScalarLerp32,     ScalarPrefilter4,
    ScalarPrefilter1,
};

namespace {

int BestLevel() {
  __builtin_cpu_init();
  // A level needs both a table in this build and processor support.
  if (Avx2Kernels() && __builtin_cpu_supports("avx2")) return 2;
  if (Sse2Kernels() && __builtin_cpu_supports("sse2")) return 1;
  return 0;
}

const Kernels* TableFor(int level) {
  if (level >= 2) return Avx2Kernels();
  if (level == 1) return Sse2Kernels();
  return &kScalarKernels;
}

// A function-local static is set up on first use, so it also works from other files' static
// initialisers, and concurrent first calls are handled.
std::atomic<int>& Level() {
  static std::atomic<int> level{BestLevel()};
  return level;
}

}  // namespace

const Kernels& K() {
  // Relaxed order is enough because the number publishes no other data. A level change applies
  // from the next call, even within a running scale, which relies on all tables giving equal
  // bytes.
  const Kernels* k = TableFor(Level().load(std::memory_order_relaxed));
  // A level inside the allowed range may still have no table; the scalar one then serves.
  return k ? *k : kScalarKernels;
}

}  // namespace klpix

int PixelSimdLevel() { return klpix::Level().load(); }

int PixelSetSimdLevel(int level) {
  // The limit comes from the processor, not the current level, so a lowered level can be raised
  // again. Asking for 2 where only SSE2 is usable returns 1.
  int best = klpix::BestLevel();
  level = std::clamp(level, 0, best);
  klpix::Level().store(level);
  return level;
}

using klpix::K;

// The ignored first argument gives these functions the shape in which the scaler calls a row
// stage.
void BgraToYuvaRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().bgraToYuva(dst, src, n); }
void YuvaToBgraRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToBgra(dst, src, n); }
void YuvaToBgr3Row(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToBgr3(dst, src, n); }
void YuvaToG565Row(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToG565(dst, src, n); }
void YuvaToG555Row(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToG555(dst, src, n); }
void BgraToG565Row(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().bgraToG565(dst, src, n); }
void BgraToG555Row(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().bgraToG555(dst, src, n); }
void YuyvToBgraRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuyvToBgra(dst, src, n); }
void UyvyToBgraRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().uyvyToBgra(dst, src, n); }
void YuyvToYuvaRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuyvToYuva(dst, src, n); }
void UyvyToYuvaRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().uyvyToYuva(dst, src, n); }
void YuvaToYuyvRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToYuyv(dst, src, n); }
void YuvaToUyvyRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().yuvaToUyvy(dst, src, n); }
// Used as a stage, this blends the scaled row onto the destination's existing pixels, which must
// therefore be valid beforehand.
void BlendOverRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().blendOver(dst, src, n); }
void BlendUnderRow(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { K().blendUnder(dst, src, n); }
