// Separable scaler: every needed source row is resampled horizontally once
// into a working row, and every destination row is a vertical blend of two
// working rows (or one working row for nearest sampling). One template serves
// every pixel layout; the layouts differ only in how a source pixel becomes a
// working pixel and a working pixel an output pixel.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pixkernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>
#endif

using klpix::K;

// ---------------------------------------------------------------------------
// Sample tables.

namespace {

inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void BuildSampleTable(KLSampleEntry* table, uint32_t count, int32_t start, int32_t end, int mode,
                      bool nearest, uint32_t last) {
  if (count == 0) return;
  const int64_t n = count;
  const int64_t d = std::abs(int64_t(end) - int64_t(start));
  const int64_t span = d + 256;
  int64_t step;
  if (mode == 3)
    step = n > 1 ? (d * 256 + (n - 2)) / (n - 1) : 0;  // one sample: on the first pixel
  else
    step = (span * 256 + n - 1) / n;
  int64_t offset = 0;
  if (mode == 2)
    offset = ((span - 256 * n) * 256 + n / 2) / n;  // C++ division truncates toward zero
  else if (mode == 0)
    offset = ((span - 256 * n) * 256 + n / 2) / (2 * n);
  const bool mirrored = end <= start;
  const int64_t base = FloorDiv(start, 256);
  for (int64_t i = 0; i < n; ++i) {
    int64_t q = offset + i * step;
    if (mirrored) q = -q;
    int64_t index = base + FloorDiv(q, 65536);
    int64_t weight = q - FloorDiv(q, 65536) * 65536;
    if (index < 0) {
      index = 0;
      weight = 0;
    } else if (index >= int64_t(last)) {
      // Exactly the last pixel: weight 0 never reads a pixel beyond it.
      index = last;
      weight = 0;
    }
    (void)nearest;
    table[i].Index = uint32_t(index);
    table[i].Weight = uint16_t(weight);
  }
}

// ---------------------------------------------------------------------------
// Pre-filter.

namespace {

// 1-2-1 over count samples spaced step bytes apart; first and last copied.
void PrefilterSeq(uint8_t* dst, const uint8_t* src, uint32_t count, size_t step) {
  if (count == 0) return;
  if (count < 3) {
    for (uint32_t i = 0; i < count; ++i) dst[i * step] = src[i * step];
    return;
  }
  dst[0] = src[0];
  for (size_t i = 1; i + 1 < count; ++i) {
    size_t p = i * step;
    dst[p] = uint8_t((src[p - step] + 2 * src[p] + src[p + step] + 2) >> 2);
  }
  size_t lastPos = size_t(count - 1) * step;
  dst[lastPos] = src[lastPos];
}

template <int Y0, int U, int V>
void Prefilter422(uint8_t* dst, const uint8_t* src, uint32_t count) {
  // Bytes no sequence covers (the chroma byte of a lone last pixel) are copied.
  std::memcpy(dst, src, size_t(count) * 2);
  PrefilterSeq(dst + Y0, src + Y0, count, 2);
  PrefilterSeq(dst + U, src + U, count / 2, 4);
  PrefilterSeq(dst + V, src + V, count / 2, 4);
}

#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The interior loop of Prefilter422Wide, 32 bytes a step from byte 4;
// returns the first byte it left. On bytes, with t = floor((l + r) / 2),
// (l + 2c + r + 2) >> 2 = (t + c + 1) >> 1, and t is the complement of the
// rounding average of the complements.
__attribute__((target("avx2"))) size_t Prefilter422Avx2(uint8_t* dst, const uint8_t* src, size_t end, int y0) {
  const __m256i lumaBytes = _mm256_set1_epi16(y0 ? short(0xFF00) : short(0x00FF)), ones = _mm256_set1_epi8(-1);
  size_t p = 4;
  for (; p + 32 <= end; p += 32) {
    const __m256i m = Load32(src + p);
    const __m256i near = _mm256_avg_epu8(
        _mm256_xor_si256(_mm256_avg_epu8(_mm256_xor_si256(Load32(src + p - 2), ones),
                                         _mm256_xor_si256(Load32(src + p + 2), ones)), ones), m);
    const __m256i far = _mm256_avg_epu8(
        _mm256_xor_si256(_mm256_avg_epu8(_mm256_xor_si256(Load32(src + p - 4), ones),
                                         _mm256_xor_si256(Load32(src + p + 4), ones)), ones), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p), _mm256_blendv_epi8(far, near, lumaBytes));
  }
  return p;
}
#endif

// The same bytes as Prefilter422, with the interior of the row in one loop
// over every byte (luma bytes filter with their neighbours two bytes away,
// chroma bytes with theirs four away), which the compiler turns into vector
// code.
template <int Y0, int U, int V>
void Prefilter422Wide(uint8_t* dst, const uint8_t* src, uint32_t count) {
  const uint32_t pairs = count / 2;
  if (pairs < 4) {
    Prefilter422<Y0, U, V>(dst, src, count);
    return;
  }
  // Bytes 4 .. end: the chroma of pairs 1 .. pairs - 2, the luma of pixels
  // 2 .. 2 * pairs - 3; the bytes around them are copied, then their luma
  // filtered where it has two neighbours.
  const size_t end = 4 * size_t(pairs - 1);
  std::memcpy(dst, src, 4);
  std::memcpy(dst + end, src + end, size_t(count) * 2 - end);
  const auto luma = [&](size_t i) {
    const size_t p = 2 * i + Y0;
    dst[p] = uint8_t((src[p - 2] + 2 * src[p] + src[p + 2] + 2) >> 2);
  };
  luma(1);
  size_t p = 4;
#if defined(__x86_64__) && !defined(__clang__)
  if (klpix::K().lerp32 == klpix::Avx2Kernels()->lerp32) p = Prefilter422Avx2(dst, src, end, Y0);
#endif
#if defined(__SSE2__)
  // Sixteen bytes a step as in Prefilter422Avx2; luma bytes are the odd ones
  // for "UYVY", the even ones for "YUYV".
  const __m128i lumaBytes = _mm_set1_epi16(Y0 ? short(0xFF00) : short(0x00FF)), ones = _mm_set1_epi8(-1);
  const auto at = [&](size_t q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + q)); };
  const auto filter = [&](__m128i l, __m128i c, __m128i r) {
    return _mm_avg_epu8(_mm_xor_si128(_mm_avg_epu8(_mm_xor_si128(l, ones), _mm_xor_si128(r, ones)), ones), c);
  };
  for (; p + 16 <= end; p += 16) {
    const __m128i mid = at(p);
    const __m128i near = filter(at(p - 2), mid, at(p + 2)), far = filter(at(p - 4), mid, at(p + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + p),
                     _mm_or_si128(_mm_and_si128(near, lumaBytes), _mm_andnot_si128(lumaBytes, far)));
  }
#endif
  for (; p < end; ++p) {
    const int near = (src[p - 2] + 2 * src[p] + src[p + 2] + 2) >> 2;
    const int far = (src[p - 4] + 2 * src[p] + src[p + 4] + 2) >> 2;
    dst[p] = uint8_t((p & 1) == Y0 ? near : far);
  }
  for (size_t i = 2 * size_t(pairs - 1); i + 1 < count; ++i) luma(i);
}

}  // namespace

void PrefilterRow4(uint8_t* dst, const uint8_t* src, uint32_t count) { K().prefilter4(dst, src, count); }
void PrefilterRow1(uint8_t* dst, const uint8_t* src, uint32_t count) { K().prefilter1(dst, src, count); }
void PrefilterRow3(uint8_t* dst, const uint8_t* src, uint32_t count) {
  for (int c = 0; c < 3; ++c) PrefilterSeq(dst + c, src + c, count, 3);
}
void PrefilterRowYuyv(uint8_t* dst, const uint8_t* src, uint32_t count) { Prefilter422<0, 1, 3>(dst, src, count); }
void PrefilterRowUyvy(uint8_t* dst, const uint8_t* src, uint32_t count) { Prefilter422<1, 0, 2>(dst, src, count); }

// ---------------------------------------------------------------------------
// The scaler template.

namespace {

struct Args {
  const uint8_t* src;
  int32_t srcStride;
  uint32_t srcW, srcH;
  uint8_t* dst;
  int32_t dstStride;
  uint32_t dstW, dstH;
  const uint8_t* pal;
  uint32_t flags;
  KLSourceRect rect;
  const KLRowStage* stage;
};

// One block of per-call memory, every part 16-byte aligned.
class Scratch {
 public:
  explicit Scratch(std::initializer_list<size_t> sizes) {
    size_t total = 0;
    for (size_t s : sizes) total += Round(s);
    mem_.reset(static_cast<uint8_t*>(std::calloc(total ? total : 16, 1)));
    size_t at = 0;
    int i = 0;
    for (size_t s : sizes) {
      part_[i++] = mem_ ? mem_.get() + at : nullptr;
      at += Round(s);
    }
  }
  bool ok() const { return mem_ != nullptr; }
  uint8_t* operator[](int i) const { return part_[i]; }

 private:
  static size_t Round(size_t s) { return (s + 63) & ~size_t(15); }  // with slack for the tail loads
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> mem_;
  uint8_t* part_[8] = {};
};

// Horizontal table plus the range of entries whose next source pixel exists,
// which the SIMD pass may load together with the entry's own pixel.
struct HTable {
  std::unique_ptr<KLSampleEntry[]> e;
  uint32_t safe0 = 0, safe1 = 0;
  bool consecutive = false;  // index i = index 0 + i, weight 0: a plain slice
};

bool MakeTable(HTable& t, uint32_t n, int32_t s, int32_t e, int mode, bool nearest, uint32_t last) {
  t.e.reset(new (std::nothrow) KLSampleEntry[n ? n : 1]);
  if (!t.e) return false;
  BuildSampleTable(t.e.get(), n, s, e, mode, nearest, last);
  uint32_t i0 = 0;
  while (i0 < n && t.e[i0].Index >= last) ++i0;
  uint32_t i1 = n;
  while (i1 > i0 && t.e[i1 - 1].Index >= last) --i1;
  bool inner = true;
  for (uint32_t i = i0; i < i1; ++i) inner = inner && t.e[i].Index < last;
  t.safe0 = inner ? i0 : 0;
  t.safe1 = inner ? i1 : 0;
  t.consecutive = true;
  for (uint32_t i = 0; i < n && t.consecutive; ++i)
    t.consecutive = t.e[i].Index == t.e[0].Index + i && (nearest || t.e[i].Weight == 0);
  return true;
}

// Layout traits: Src/Work/Out bytes per pixel, how a source pixel becomes a
// working pixel, how a working pixel becomes an output pixel.
enum class Pre { None, P4, P3, P1 };

struct L32 {
  static constexpr int Src = 4, Work = 4, Out = 4;
  static constexpr Pre Prefilter = Pre::P4;
  static constexpr bool Plain = true;  // source, working and output pixels are the same bytes
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { std::memcpy(w, s, 4); }
  static void ToOut(uint8_t* o, const uint8_t* w) { std::memcpy(o, w, 4); }
};
struct L24To32 {
  static constexpr int Src = 3, Work = 3, Out = 4;
  static constexpr Pre Prefilter = Pre::P3;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { std::memcpy(w, s, 3); }
  static void ToOut(uint8_t* o, const uint8_t* w) { o[0] = w[0], o[1] = w[1], o[2] = w[2], o[3] = 255; }
};
struct L24 {
  static constexpr int Src = 3, Work = 3, Out = 3;
  static constexpr Pre Prefilter = Pre::P3;
  static constexpr bool Plain = true;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { std::memcpy(w, s, 3); }
  static void ToOut(uint8_t* o, const uint8_t* w) { std::memcpy(o, w, 3); }
};
struct L32To24 {
  static constexpr int Src = 4, Work = 3, Out = 3;
  static constexpr Pre Prefilter = Pre::P4;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { std::memcpy(w, s, 3); }
  static void ToOut(uint8_t* o, const uint8_t* w) { std::memcpy(o, w, 3); }
};
struct LLut32 {
  static constexpr int Src = 1, Work = 4, Out = 4;
  static constexpr Pre Prefilter = Pre::None;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t* pal) { std::memcpy(w, pal + 4 * s[0], 4); }
  static void ToOut(uint8_t* o, const uint8_t* w) { std::memcpy(o, w, 4); }
};
struct LLut24 {
  static constexpr int Src = 1, Work = 3, Out = 3;
  static constexpr Pre Prefilter = Pre::None;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t* pal) { std::memcpy(w, pal + 4 * s[0], 3); }
  static void ToOut(uint8_t* o, const uint8_t* w) { std::memcpy(o, w, 3); }
};
struct LGray32 {
  static constexpr int Src = 1, Work = 1, Out = 4;
  static constexpr Pre Prefilter = Pre::P1;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { w[0] = s[0]; }
  static void ToOut(uint8_t* o, const uint8_t* w) { o[0] = o[1] = o[2] = w[0], o[3] = 255; }
};
struct LGray24 {
  static constexpr int Src = 1, Work = 1, Out = 3;
  static constexpr Pre Prefilter = Pre::P1;
  static constexpr bool Plain = false;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { w[0] = s[0]; }
  static void ToOut(uint8_t* o, const uint8_t* w) { o[0] = o[1] = o[2] = w[0]; }
};
struct L8 {
  static constexpr int Src = 1, Work = 1, Out = 1;
  static constexpr Pre Prefilter = Pre::P1;
  static constexpr bool Plain = true;
  static void ToWork(uint8_t* w, const uint8_t* s, const uint8_t*) { w[0] = s[0]; }
  static void ToOut(uint8_t* o, const uint8_t* w) { o[0] = w[0]; }
};

inline const uint8_t* SrcRow(const Args& a, uint32_t r) { return a.src + ptrdiff_t(r) * a.srcStride; }
inline uint8_t* DstRow(const Args& a, uint32_t y) { return a.dst + ptrdiff_t(y) * a.dstStride; }

bool SplitFields(void (*self)(const Args&), const Args& a) {
  if (!(a.flags & KL_PC_FIELDS)) return false;
  Args f = a;
  f.flags &= ~KL_PC_FIELDS;
  f.srcStride = int32_t(2 * int64_t(a.srcStride));
  f.dstStride = int32_t(2 * int64_t(a.dstStride));
  f.srcH = a.srcH / 2;
  f.dstH = a.dstH / 2;
  f.rect.FirstY = a.rect.FirstY >> 1;
  f.rect.LastY = a.rect.LastY >> 1;
  self(f);
  f.src = a.src + a.srcStride;
  f.dst = a.dst + a.dstStride;
  self(f);
  return true;
}

// Where finished rows go: straight into the destination, or through a
// temporary output row into the caller's stage.
template <class T>
struct Writer {
  const Args& a;
  uint8_t* tmpOut;  // dstW output pixels, used with a stage
  void Emit(uint32_t y, const uint8_t* work) const {
    uint8_t* d = DstRow(a, y);
    if (T::Work == T::Out && IsIdentityOut()) {
      if (a.stage)
        a.stage->Func(a.stage->Context, d, work, a.dstW);
      else if (d != work)
        std::memcpy(d, work, size_t(a.dstW) * T::Out);
      return;
    }
    uint8_t* o = a.stage ? tmpOut : d;
    for (uint32_t x = 0; x < a.dstW; ++x) T::ToOut(o + size_t(x) * T::Out, work + size_t(x) * T::Work);
    if (a.stage) a.stage->Func(a.stage->Context, d, o, a.dstW);
  }
  static constexpr bool IsIdentityOut() { return T::Work == T::Out; }
  // The row a vertical blend may write into directly.
  uint8_t* BlendTarget(uint32_t y, uint8_t* mix) const {
    return (IsIdentityOut() && !a.stage) ? DstRow(a, y) : mix;
  }
};

template <class T>
void HPass(uint8_t* work, const uint8_t* row, const HTable& t, uint32_t n, uint32_t last, bool nearest,
           const uint8_t* pal) {
  const KLSampleEntry* e = t.e.get();
  if (nearest) {
    for (uint32_t i = 0; i < n; ++i) T::ToWork(work + size_t(i) * T::Work, row + size_t(e[i].Index) * T::Src, pal);
    return;
  }
  auto one = [&](uint32_t i) {
    uint8_t pa[4], pb[4];
    uint32_t idx = e[i].Index;
    T::ToWork(pa, row + size_t(idx) * T::Src, pal);
    if (idx < last)
      T::ToWork(pb, row + size_t(idx + 1) * T::Src, pal);
    else
      std::memcpy(pb, pa, T::Work);
    uint8_t* d = work + size_t(i) * T::Work;
    for (int c = 0; c < T::Work; ++c) d[c] = uint8_t(klpix::Lerp8(pa[c], pb[c], e[i].Weight));
  };
  if constexpr (T::Src == 4 && T::Work == 4 && T::Plain) {
    for (uint32_t i = 0; i < t.safe0; ++i) one(i);
    K().lerp32(work, row, e, t.safe0, t.safe1);
    for (uint32_t i = std::max(t.safe0, t.safe1); i < n; ++i) one(i);
  } else {
    for (uint32_t i = 0; i < n; ++i) one(i);
  }
}

template <class T>
void Prefilter(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if constexpr (T::Prefilter == Pre::P4) K().prefilter4(dst, src, n);
  if constexpr (T::Prefilter == Pre::P3) PrefilterRow3(dst, src, n);
  if constexpr (T::Prefilter == Pre::P1) K().prefilter1(dst, src, n);
}

template <class T>
void Scale(const Args& a) {
  if (SplitFields(Scale<T>, a)) return;
  if (a.srcW == 0 || a.srcH == 0 || a.dstW == 0 || a.dstH == 0) return;
  const uint32_t f = a.flags & 0xF;
  const bool nearest = f == 0;
  const uint32_t lastX = a.srcW - 1, lastY = a.srcH - 1;
  HTable ht, vt;
  if (!MakeTable(ht, a.dstW, a.rect.FirstX, a.rect.LastX, (a.flags >> 12) & 3, nearest, lastX) ||
      !MakeTable(vt, a.dstH, a.rect.FirstY, a.rect.LastY, (a.flags >> 14) & 3, nearest, lastY))
    return;
  const bool prefilter = T::Prefilter != Pre::None && f == 1 && uint64_t(a.dstW) * 4 <= uint64_t(a.srcW) * 3;
  // A source slice serves as working row when no pixel needs converting.
  const bool slice = T::Plain && ht.consecutive && !prefilter;
  const size_t workBytes = size_t(a.dstW) * T::Work;
  Scratch mem({workBytes, workBytes, workBytes, a.stage ? size_t(a.dstW) * T::Out : 0,
               prefilter ? size_t(a.srcW) * T::Src : 0});
  if (!mem.ok()) return;
  uint8_t* rows[2] = {mem[0], mem[1]};
  uint8_t* mix = mem[2];
  uint8_t* srcTmp = mem[4];
  Writer<T> out{a, mem[3]};
  int64_t held[2] = {-1, -1};

  auto resample = [&](int slot, uint32_t r) {
    const uint8_t* row = SrcRow(a, r);
    if (prefilter) {
      Prefilter<T>(srcTmp, row, a.srcW);
      row = srcTmp;
    }
    HPass<T>(rows[slot], row, ht, a.dstW, lastX, nearest, a.pal);
    held[slot] = r;
  };
  auto working = [&](uint32_t r, int avoid) -> const uint8_t* {
    if (slice) return SrcRow(a, r) + size_t(ht.e[0].Index) * T::Src;
    if (held[0] == r) return rows[0];
    if (held[1] == r) return rows[1];
    int slot = avoid == 0 ? 1 : avoid == 1 ? 0 : (held[0] == -1 ? 0 : 1);
    resample(slot, r);
    return rows[slot];
  };
  auto slotOf = [&](uint32_t r) { return held[0] == r ? 0 : held[1] == r ? 1 : -1; };

  for (uint32_t y = 0; y < a.dstH; ++y) {
    const uint32_t r = vt.e[y].Index;
    const uint32_t w = vt.e[y].Weight;
    if (nearest || w == 0) {
      const int keep = nearest ? -1 : slotOf(std::min(r + 1, lastY));
      out.Emit(y, working(r, keep));
      continue;
    }
    const uint32_t r1 = std::min(r + 1, lastY);
    const uint8_t* ra = working(r, slotOf(r1));
    const uint8_t* rb = working(r1, slotOf(r));
    uint8_t* target = out.BlendTarget(y, mix);
    K().lerpRows(target, ra, rb, w, workBytes);
    if (target == mix) out.Emit(y, mix);
  }
}

// Channels of a 4:2:2 row blended straight from its packed bytes: the luma
// (one byte an entry, two bytes a pixel) or the chroma (U and V of an entry,
// four bytes a pair). A block of table entries gives 16 output bytes from four
// windows of 16 source bytes, each window holding, for a group of entries
// (four luma or two chroma entries), the bytes of the entry's own pixel and of
// the next one; a byte shuffle puts them into 16-bit lanes for the blend.
// Blocks whose groups need wider windows are left to the caller.
struct WindowPlan {
  uint32_t first = 0, perBlock = 0, blocks = 0, fitting = 0;  // entries [first, first + perBlock * blocks)
  uint16_t* weight = nullptr;                                 // 16 lanes a block
  uint32_t* window = nullptr;                                 // source byte of each window
  uint8_t* shuffle = nullptr;                                 // per block: windows 0, 2, 1, 3, 16 bytes each
  uint8_t* fits = nullptr;                                    // per block

  static size_t Blocks(uint32_t i0, uint32_t i1, uint32_t perBlock) { return i1 > i0 ? (i1 - i0) / perBlock : 0; }
  // Lanes 0-3 of a window: the own bytes of its entries, channel by channel,
  // lanes 4-7 the next pixel's bytes.
  void Build(const KLSampleEntry* e, uint32_t i0, uint32_t i1, uint32_t srcW, int bytesPerIndex,
             std::initializer_list<int> channels) {
    const int nch = int(channels.size()), group = 4 / nch;
    first = i0;
    perBlock = 4 * group;
    blocks = uint32_t(Blocks(i0, i1, perBlock));
    fitting = 0;
    const int64_t rowBytes = 2 * int64_t(srcW), lead = std::min(channels);
    for (uint32_t b = 0; b < blocks; ++b) {
      bool ok = rowBytes >= 16;
      for (int g = 0; g < 4; ++g) {
        const KLSampleEntry* q = e + first + perBlock * b + group * g;
        uint32_t lo = q[0].Index;
        for (int k = 1; k < group; ++k) lo = std::min(lo, q[k].Index);
        const int64_t at = std::max<int64_t>(0, std::min<int64_t>(bytesPerIndex * int64_t(lo) + lead, rowBytes - 16));
        window[4 * b + g] = uint32_t(at);
        uint8_t* m = shuffle + 64 * b + 16 * ((g & 1) * 2 + (g >> 1));
        int lane = 0;
        for (int k = 0; k < group; ++k) {
          for (int c : channels) {
            const int64_t own = bytesPerIndex * int64_t(q[k].Index) + c - at, next = own + bytesPerIndex;
            ok = ok && own >= 0 && next <= 15;
            m[2 * lane] = uint8_t(own & 15);
            m[2 * lane + 8] = uint8_t(next & 15);
            m[2 * lane + 1] = m[2 * lane + 9] = 0x80;
            weight[16 * b + 4 * g + lane] = q[k].Weight;
            ++lane;
          }
        }
      }
      fits[b] = ok;
      fitting += ok;
    }
  }
  // Few enough blocks left to the one-entry blend (each costs several times
  // a fitting block) for the packed passes to beat the 4-byte kernel.
  bool Worth() const { return fitting * 4 >= blocks * 3; }
};

#if defined(__x86_64__) && !defined(__clang__)
// 16 bytes from lo in the low half, 16 from hi in the high half.
__attribute__((target("avx2"), always_inline)) inline __m256i Windows(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// The fitting blocks of a WindowPlan: 16 bytes a block at dst, with the
// fixed-point blend of the 4-byte kernel.
__attribute__((target("avx2"))) void WindowBlocksAvx2(uint8_t* dst, const uint8_t* row, const WindowPlan& plan) {
  for (uint32_t b = 0; b < plan.blocks; ++b) {
    if (!plan.fits[b]) continue;
    const uint32_t* at = plan.window + 4 * b;
    const uint8_t* m = plan.shuffle + 64 * b;
    const __m256i x = _mm256_shuffle_epi8(Windows(row + at[0], row + at[2]),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)));
    const __m256i y = _mm256_shuffle_epi8(Windows(row + at[1], row + at[3]),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32)));
    // The block's 16 lanes in order: own bytes, next bytes, weights.
    const __m256i own = _mm256_unpacklo_epi64(x, y), next = _mm256_unpackhi_epi64(x, y);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.weight + 16 * size_t(b)));
    // own + floor(((next - own) * w + 32768) / 65536), as the 4-byte kernel.
    const __m256i d = _mm256_sub_epi16(next, own);
    __m256i q = _mm256_add_epi16(_mm256_mulhi_epi16(d, w), _mm256_srli_epi16(_mm256_mullo_epi16(d, w), 15));
    q = _mm256_add_epi16(q, _mm256_and_si256(d, _mm256_srai_epi16(w, 15)));
    const __m256i r = _mm256_add_epi16(own, q);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * size_t(b)), _mm256_castsi256_si128(bytes));
  }
}

// 4:2:2 pairs from the packed passes' results, sixteen pairs a step: U V of
// each pair (chroma) with its two luma bytes, the luma first when y0 is 0.
// Returns the first pair it left.
__attribute__((target("avx2"))) uint32_t JoinPairsAvx2(uint8_t* work, const uint8_t* luma, const uint8_t* chroma,
                                                       uint32_t pairs, int y0) {
  uint32_t k = 0;
  for (; k + 16 <= pairs; k += 16) {
    const __m256i c = Load32(chroma + 2 * size_t(k)), y = Load32(luma + 2 * size_t(k));
    const __m256i lo = y0 ? _mm256_unpacklo_epi8(c, y) : _mm256_unpacklo_epi8(y, c);
    const __m256i hi = y0 ? _mm256_unpackhi_epi8(c, y) : _mm256_unpackhi_epi8(y, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(work + 4 * size_t(k)), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(work + 4 * size_t(k) + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return k;
}
#endif

// 4:2:2 rows: Y of pixel j at byte 2j + Y0, U and V of pair k at 4k + U, 4k + V.
template <int Y0, int U, int V>
void Scale422(const Args& a) {
  if (SplitFields(Scale422<Y0, U, V>, a)) return;
  if (a.srcW == 0 || a.srcH == 0 || a.dstW == 0 || a.dstH == 0) return;
  const uint32_t f = a.flags & 0xF;
  const bool nearest = f == 0;
  const int mode = (a.flags >> 12) & 3;
  const uint32_t lastX = a.srcW - 1, lastY = a.srcH - 1;
  const uint32_t pairs = a.dstW / 2, srcPairs = a.srcW / 2;
  HTable lt, ct, vt;
  if (!MakeTable(lt, a.dstW, a.rect.FirstX, a.rect.LastX, mode, nearest, lastX) ||
      !MakeTable(ct, pairs, (a.rect.FirstX + 1) >> 1, (a.rect.LastX + 1) >> 1, mode, nearest,
                 srcPairs ? srcPairs - 1 : 0) ||
      !MakeTable(vt, a.dstH, a.rect.FirstY, a.rect.LastY, (a.flags >> 14) & 3, nearest, lastY))
    return;
  const bool prefilter = f == 1 && uint64_t(a.dstW) * 4 <= uint64_t(a.srcW) * 3;
  const bool slice = !prefilter && lt.consecutive && ct.consecutive && a.dstW % 2 == 0 &&
                     lt.e[0].Index % 2 == 0 && (pairs == 0 || ct.e[0].Index * 2 == lt.e[0].Index);
  const size_t workBytes = size_t(a.dstW) * 2;
  // With a vector table the linear passes go through its 4-byte kernel: the
  // luma spread into 4-byte pixels, the chroma pairs as they are.
  const bool wide = !nearest && srcPairs > 0 && klpix::K().lerp32 != klpix::kScalarKernels.lerp32;
  // With the AVX2 table both channels are blended from the packed bytes where
  // the tables' entries lie close enough together (enlarging, and shrinking
  // down to about half), instead of the luma being spread into 4-byte pixels.
  bool avx2 = false;
#if defined(__x86_64__) && !defined(__clang__)
  avx2 = wide && klpix::K().lerp32 == klpix::Avx2Kernels()->lerp32;
#endif
  const uint32_t l0 = std::min(lt.safe0, 2 * pairs), l1 = std::min(lt.safe1, 2 * pairs);
  const uint32_t c0 = std::min(ct.safe0, pairs), c1 = std::min(ct.safe1, pairs);
  const size_t lumaBlocks = avx2 ? WindowPlan::Blocks(l0, l1, 16) : 0,
               chromaBlocks = avx2 ? WindowPlan::Blocks(c0, c1, 8) : 0;
  Scratch planMem({lumaBlocks * 32, lumaBlocks * 16, lumaBlocks * 64, lumaBlocks, chromaBlocks * 32,
                   chromaBlocks * 16, chromaBlocks * 64, chromaBlocks});
  if (!planMem.ok()) return;
  const auto plan = [&](int part) {
    return WindowPlan{0, 0, 0, 0, reinterpret_cast<uint16_t*>(planMem[part]),
                      reinterpret_cast<uint32_t*>(planMem[part + 1]), planMem[part + 2], planMem[part + 3]};
  };
  WindowPlan lumaPlan = plan(0), chromaPlan = plan(4);
  if (lumaBlocks) {
    lumaPlan.Build(lt.e.get(), l0, l1, a.srcW, 2, {Y0});
    chromaPlan.Build(ct.e.get(), c0, c1, a.srcW, 4, {U, V});
  }
  const bool packed = lumaBlocks && lumaPlan.Worth() && chromaPlan.Worth();
  Scratch mem({workBytes, workBytes, workBytes, prefilter ? size_t(a.srcW) * 2 : 0,
               wide && !packed ? size_t(a.srcW) * 4 : 0, wide ? size_t(2 * pairs) * 4 : 0,
               wide ? size_t(pairs) * 4 : 0});
  if (!mem.ok()) return;
  uint8_t* rows[2] = {mem[0], mem[1]};
  uint8_t* mix = mem[2];
  uint8_t* srcTmp = mem[3];
  uint8_t* lumaWide = mem[4];
  // The passes' results: 4 bytes an entry from the 4-byte kernel; packed,
  // 1 byte a luma entry and 2 (U, V) a chroma entry.
  uint8_t* lumaOut = mem[5];
  uint8_t* chromaOut = mem[6];
  int64_t held[2] = {-1, -1};
  const uint32_t lastPair = srcPairs ? srcPairs - 1 : 0;

  auto hpass = [&](uint8_t* work, const uint8_t* row) {
    for (uint32_t j = 0; j < 2 * pairs; ++j) {
      uint32_t i = lt.e[j].Index;
      int ya = row[2 * size_t(i) + Y0];
      int yb = !nearest && i < lastX ? row[2 * size_t(i) + 2 + Y0] : ya;
      work[2 * size_t(j) + Y0] = uint8_t(nearest ? ya : klpix::Lerp8(ya, yb, lt.e[j].Weight));
    }
    for (uint32_t k = 0; k < pairs; ++k) {
      uint8_t* d = work + 4 * size_t(k);
      if (srcPairs == 0) {  // no chroma pair in the source: neutral chroma
        d[U] = d[V] = 128;
        continue;
      }
      uint32_t p = ct.e[k].Index;
      const uint8_t* pa = row + 4 * size_t(p);
      const uint8_t* pb = !nearest && p < lastPair ? pa + 4 : pa;
      d[U] = uint8_t(nearest ? pa[U] : klpix::Lerp8(pa[U], pb[U], ct.e[k].Weight));
      d[V] = uint8_t(nearest ? pa[V] : klpix::Lerp8(pa[V], pb[V], ct.e[k].Weight));
    }
  };
  // Every luma byte of a row as a 4-byte pixel, for the 4-byte kernel.
  auto spreadLuma = [&](const uint8_t* row) {
    uint32_t i0 = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0x00FF);
    for (; i0 + 8 <= a.srcW; i0 += 8) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * size_t(i0)));
      const __m128i y = Y0 ? _mm_srli_epi16(px, 8) : _mm_and_si128(px, low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaWide + 4 * size_t(i0)), _mm_unpacklo_epi16(y, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaWide + 4 * size_t(i0) + 16), _mm_unpackhi_epi16(y, zero));
    }
#endif
    for (uint32_t i = i0; i < a.srcW; ++i) {
      const uint32_t y = row[2 * size_t(i) + Y0];
      std::memcpy(lumaWide + 4 * size_t(i), &y, 4);
    }
  };
  // The same bytes as hpass.
  auto hpassWide = [&](uint8_t* work, const uint8_t* row) {
    const uint32_t n = 2 * pairs;
    uint8_t* const lumaTo = lumaOut;
    uint8_t* const chromaTo = chromaOut;
    const size_t lumaStep = packed ? 1 : 4, chromaStep = packed ? 2 : 4, u = packed ? 0 : U, v = packed ? 1 : V;
    const auto lumaOne = [&](uint32_t j) {
      const uint32_t i = lt.e[j].Index;
      const int ya = row[2 * size_t(i) + Y0];
      const int yb = i < lastX ? row[2 * size_t(i) + 2 + Y0] : ya;
      lumaTo[lumaStep * j] = uint8_t(klpix::Lerp8(ya, yb, lt.e[j].Weight));
    };
    const auto chromaOne = [&](uint32_t k) {
      const uint32_t p = ct.e[k].Index;
      const uint8_t* pa = row + 4 * size_t(p);
      const uint8_t* pb = p < lastPair ? pa + 4 : pa;
      chromaTo[chromaStep * k + u] = uint8_t(klpix::Lerp8(pa[U], pb[U], ct.e[k].Weight));
      chromaTo[chromaStep * k + v] = uint8_t(klpix::Lerp8(pa[V], pb[V], ct.e[k].Weight));
    };
    // The entries a plan leaves: before its first block, in blocks that do
    // not fit, after its last block.
    const auto rest = [](const WindowPlan& wp, uint32_t count, const auto& one) {
      for (uint32_t i = 0; i < wp.first; ++i) one(i);
      for (uint32_t b = 0; b < wp.blocks; ++b)
        if (!wp.fits[b])
          for (uint32_t i = wp.first + wp.perBlock * b; i < wp.first + wp.perBlock * (b + 1); ++i) one(i);
      for (uint32_t i = wp.first + wp.perBlock * wp.blocks; i < count; ++i) one(i);
    };
    if (packed) {
#if defined(__x86_64__) && !defined(__clang__)
      WindowBlocksAvx2(lumaTo + l0, row, lumaPlan);
      WindowBlocksAvx2(chromaTo + 2 * size_t(c0), row, chromaPlan);
#endif
      rest(lumaPlan, n, lumaOne);
      rest(chromaPlan, pairs, chromaOne);
    } else {
      spreadLuma(row);
      for (uint32_t j = 0; j < l0; ++j) lumaOne(j);
      if (l1 > l0) klpix::K().lerp32(lumaTo, lumaWide, lt.e.get(), l0, l1);
      for (uint32_t j = std::max(l0, l1); j < n; ++j) lumaOne(j);
      for (uint32_t k = 0; k < c0; ++k) chromaOne(k);
      if (c1 > c0) klpix::K().lerp32(chromaTo, row, ct.e.get(), c0, c1);
      for (uint32_t k = std::max(c0, c1); k < pairs; ++k) chromaOne(k);
    }
    uint32_t k0 = 0;
#if defined(__x86_64__) && !defined(__clang__)
    if (packed) k0 = JoinPairsAvx2(work, lumaTo, chromaTo, pairs, Y0);
#endif
#if defined(__SSE2__)
    if (packed) {
      // Eight pairs a step: U V of each pair with its two luma bytes.
      for (; k0 + 8 <= pairs; k0 += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chromaTo + 2 * size_t(k0)));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaTo + 2 * size_t(k0)));
        __m128i* d = reinterpret_cast<__m128i*>(work + 4 * size_t(k0));
        _mm_storeu_si128(d, Y0 ? _mm_unpacklo_epi8(c, y) : _mm_unpacklo_epi8(y, c));
        _mm_storeu_si128(d + 1, Y0 ? _mm_unpackhi_epi8(c, y) : _mm_unpackhi_epi8(y, c));
      }
    } else {
      // Four pairs a step: the chroma bytes from the pair pass, the luma
      // bytes from the low bytes of the luma pass's 4-byte pixels.
      const __m128i lumaBytes = _mm_set1_epi16(Y0 ? short(0xFF00) : short(0x00FF));
      for (; k0 + 4 <= pairs; k0 += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chromaTo + 4 * size_t(k0)));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaTo + 8 * size_t(k0)));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaTo + 8 * size_t(k0) + 16));
        __m128i y = _mm_packs_epi32(_mm_and_si128(y0, _mm_set1_epi32(0xFF)), _mm_and_si128(y1, _mm_set1_epi32(0xFF)));
        if (Y0) y = _mm_slli_epi16(y, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(work + 4 * size_t(k0)),
                         _mm_or_si128(_mm_and_si128(y, lumaBytes), _mm_andnot_si128(lumaBytes, c)));
      }
    }
#endif
    for (uint32_t k = k0; k < pairs; ++k) {
      uint8_t* d = work + 4 * size_t(k);
      d[U] = chromaTo[chromaStep * k + u];
      d[V] = chromaTo[chromaStep * k + v];
      d[Y0] = lumaTo[2 * lumaStep * k];
      d[Y0 + 2] = lumaTo[2 * lumaStep * k + lumaStep];
    }
  };
  auto resample = [&](int slot, uint32_t r) {
    const uint8_t* row = SrcRow(a, r);
    if (prefilter) {
      if (wide)
        Prefilter422Wide<Y0, U, V>(srcTmp, row, a.srcW);
      else
        Prefilter422<Y0, U, V>(srcTmp, row, a.srcW);
      row = srcTmp;
    }
    if (wide)
      hpassWide(rows[slot], row);
    else
      hpass(rows[slot], row);
    held[slot] = r;
  };
  auto working = [&](uint32_t r, int avoid) -> const uint8_t* {
    if (slice) return SrcRow(a, r) + size_t(lt.e[0].Index) * 2;
    if (held[0] == r) return rows[0];
    if (held[1] == r) return rows[1];
    int slot = avoid == 0 ? 1 : avoid == 1 ? 0 : (held[0] == -1 ? 0 : 1);
    resample(slot, r);
    return rows[slot];
  };
  auto slotOf = [&](uint32_t r) { return held[0] == r ? 0 : held[1] == r ? 1 : -1; };
  auto emit = [&](uint32_t y, const uint8_t* work) {
    uint8_t* d = DstRow(a, y);
    if (a.stage)
      a.stage->Func(a.stage->Context, d, work, a.dstW);
    else if (d != work)
      std::memcpy(d, work, workBytes);
  };

  for (uint32_t y = 0; y < a.dstH; ++y) {
    const uint32_t r = vt.e[y].Index;
    const uint32_t w = vt.e[y].Weight;
    if (nearest || w == 0) {
      emit(y, working(r, nearest ? -1 : slotOf(std::min(r + 1, lastY))));
      continue;
    }
    const uint32_t r1 = std::min(r + 1, lastY);
    const uint8_t* ra = working(r, slotOf(r1));
    const uint8_t* rb = working(r1, slotOf(r));
    uint8_t* target = a.stage ? mix : DstRow(a, y);
    K().lerpRows(target, ra, rb, w, workBytes);
    if (a.stage) emit(y, mix);
  }
}

template <void (*Run)(const Args&)>
void Entry(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst,
           int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight, const uint8_t* palette,
           uint32_t flags, const KLSourceRect* rect, const KLRowStage* stage) {
  if (!src || !dst) return;
  KLSourceRect whole{0, 0, int32_t((int64_t(srcWidth) - 1) * 256), int32_t((int64_t(srcHeight) - 1) * 256)};
  Run(Args{src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, palette, flags,
           rect ? *rect : whole, stage});
}

}  // namespace

#define KL_SCALE_DEF(name, run)                                                                   \
  void name(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,         \
            uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight,               \
            const uint8_t* palette, uint32_t flags, const KLSourceRect* rect,                     \
            const KLRowStage* stage) {                                                            \
    Entry<run>(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, palette, \
               flags, rect, stage);                                                               \
  }

KL_SCALE_DEF(Scale32, Scale<L32>)
KL_SCALE_DEF(Scale24To32, Scale<L24To32>)
KL_SCALE_DEF(Scale24, Scale<L24>)
KL_SCALE_DEF(Scale32To24, Scale<L32To24>)
KL_SCALE_DEF(ScaleLut8To32, Scale<LLut32>)
KL_SCALE_DEF(ScaleLut8To24, Scale<LLut24>)
KL_SCALE_DEF(ScaleGray8To32, Scale<LGray32>)
KL_SCALE_DEF(ScaleGray8To24, Scale<LGray24>)
KL_SCALE_DEF(Scale8, Scale<L8>)
KL_SCALE_DEF(ScaleYuyv, (Scale422<0, 1, 3>))
KL_SCALE_DEF(ScaleUyvy, (Scale422<1, 0, 2>))
