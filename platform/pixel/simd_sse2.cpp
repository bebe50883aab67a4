// SSE2 kernels (every x86-64 processor has them).

#include <emmintrin.h>

#include <cstring>

#include "pixkernels.h"

namespace {

// Wraps SSE2 intrinsics under the names that the template Simd in pixsimd.h is instantiated with,
// giving the 16-byte counterpart of Avx2. Values stay in registers and the struct holds no state.
// LoadPairs prepares four table entries at a time: Pair fetches two neighbouring pixels for an
// entry and Weights spreads its weight over the matching lanes. The resulting kernel table is a
// compile-time constant that Sse2Kernels hands out by pointer.
struct Sse2 {
  using v = __m128i;
  static constexpr int N = 16;
  static v ld(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void st(void* p, v x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }
  static v zero() { return _mm_setzero_si128(); }
  static v s16(int x) { return _mm_set1_epi16(short(x)); }
  static v s32(int x) { return _mm_set1_epi32(x); }
  // Sets lanes 3 and 7 of the eight 16-bit lanes to x and leaves the others zero.
  static v s64hi16(int x) { return _mm_set1_epi64x(int64_t(x) << 48); }
  static v and_(v a, v b) { return _mm_and_si128(a, b); }
  static v or_(v a, v b) { return _mm_or_si128(a, b); }
  static v add16(v a, v b) { return _mm_add_epi16(a, b); }
  static v sub16(v a, v b) { return _mm_sub_epi16(a, b); }
  static v subsu16(v a, v b) { return _mm_subs_epu16(a, b); }
  static v mulhi(v a, v b) { return _mm_mulhi_epi16(a, b); }
  static v mulhiu(v a, v b) { return _mm_mulhi_epu16(a, b); }
  static v mullo(v a, v b) { return _mm_mullo_epi16(a, b); }
  static v min16(v a, v b) { return _mm_min_epi16(a, b); }
  static v max16(v a, v b) { return _mm_max_epi16(a, b); }
  static v avg8(v a, v b) { return _mm_avg_epu8(a, b); }
  static v packs32(v a, v b) { return _mm_packs_epi32(a, b); }
  static v packus16(v a, v b) { return _mm_packus_epi16(a, b); }
  static v unlo8(v a, v b) { return _mm_unpacklo_epi8(a, b); }
  static v unhi8(v a, v b) { return _mm_unpackhi_epi8(a, b); }
  template <int n> static v srli16(v a) { return _mm_srli_epi16(a, n); }
  template <int n> static v slli16(v a) { return _mm_slli_epi16(a, n); }
  template <int n> static v srai16(v a) { return _mm_srai_epi16(a, n); }
  template <int n> static v srli32(v a) { return _mm_srli_epi32(a, n); }
  template <int n> static v slli32(v a) { return _mm_slli_epi32(a, n); }
  template <int imm> static v shuflo(v a) { return _mm_shufflelo_epi16(a, imm); }
  template <int imm> static v shufhi(v a) { return _mm_shufflehi_epi16(a, imm); }
  // SSE2 has no byte shuffle, so this struct lacks Seam, Left, Right and Widen422; code using
  // those cannot be instantiated for it.
  static constexpr bool kByteShuffle = false;
  static v s8(int x) { return _mm_set1_epi8(char(x)); }
  static v xor_(v a, v b) { return _mm_xor_si128(a, b); }
  // The low 16 bits of every 32-bit lane of a, then of b (each below 65536).
  static v packlo32(v a, v b) {
    // SSE2 packs 32-bit lanes only with signed saturation. Sign-extending the low 16 bits first
    // keeps the value in range, so its bits survive: 40000 becomes -25536, which packs to the same
    // 0x9C40.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  }
  // A 128-bit register has no separate halves to interleave, so packed results are already in
  // order.
  static v Order(v a) { return a; }
  // The first three bytes of each of the four pixels; writes 14 bytes.
  static void Store3(uint8_t* d, v x) {
    // In each 64-bit half, bytes 0-2 stay and bytes 4-6 move down to 3-5, giving six pixel bytes
    // followed by two zeros.
    const v lo = _mm_and_si128(x, _mm_set1_epi64x(0xFFFFFF));
    const v hi = _mm_and_si128(_mm_srli_epi64(x, 8), _mm_set1_epi64x(0xFFFFFF000000));
    const v y = _mm_or_si128(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), y);
    // Must follow the first store: it overwrites that store's two zero bytes at d + 6. Bytes 12
    // and 13 end up zero, so the destination needs room for them.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 6), _mm_srli_si128(y, 8));
  }

  // Entry e's pixel and the next one: 8 bytes widened to 16-bit lanes.
  static v Pair(const uint8_t* row, const KLSampleEntry& e) {
    // Reads 8 bytes whatever the weight, so pixel Index + 1 must be readable too: Index 5 reads
    // bytes 20 to 27.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + size_t(e.Index) * 4)),
                             _mm_setzero_si128());
  }
  static v Weights(const KLSampleEntry* t) {
    // Weights must fit 16 bits, or the first would spill into the second. The two unpacks turn w0,
    // w1 into w0 four times, then w1 four times, one per channel.
    v w = _mm_cvtsi32_si128(int(t[0].Weight | uint32_t(t[1].Weight) << 16));
    w = _mm_unpacklo_epi16(w, w);
    return _mm_unpacklo_epi32(w, w);
  }
  static void LoadPairs(const uint8_t* row, const KLSampleEntry* t, v& a0, v& b0, v& w0, v& a1, v& b1, v& w1) {
    v p0 = Pair(row, t[0]), p1 = Pair(row, t[1]), p2 = Pair(row, t[2]), p3 = Pair(row, t[3]);
    // The a registers take the pixels at Index, the b registers their right-hand neighbours, in
    // entry order.
    a0 = _mm_unpacklo_epi64(p0, p1);
    b0 = _mm_unpackhi_epi64(p0, p1);
    a1 = _mm_unpacklo_epi64(p2, p3);
    b1 = _mm_unpackhi_epi64(p2, p3);
    w0 = Weights(t);
    w1 = Weights(t + 2);
  }
};

#include "pixsimd.h"

constexpr klpix::Kernels kSse2 = Simd<Sse2>::Table();

}  // namespace

const klpix::Kernels* klpix::Sse2Kernels() { return &kSse2; }
