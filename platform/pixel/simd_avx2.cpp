// AVX2 kernels, used only when the processor reports AVX2.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pixkernels.h"

// clang ignores GCC's target pragma for intrinsics: give it its own form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include <immintrin.h>

namespace {

struct Avx2 {
  using v = __m256i;
  static constexpr int N = 32;
  static v ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void st(void* p, v x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }
  static v zero() { return _mm256_setzero_si256(); }
  static v s16(int x) { return _mm256_set1_epi16(short(x)); }
  static v s32(int x) { return _mm256_set1_epi32(x); }
  static v s64hi16(int x) { return _mm256_set1_epi64x(int64_t(x) << 48); }
  static v and_(v a, v b) { return _mm256_and_si256(a, b); }
  static v or_(v a, v b) { return _mm256_or_si256(a, b); }
  static v add16(v a, v b) { return _mm256_add_epi16(a, b); }
  static v sub16(v a, v b) { return _mm256_sub_epi16(a, b); }
  static v subsu16(v a, v b) { return _mm256_subs_epu16(a, b); }
  static v mulhi(v a, v b) { return _mm256_mulhi_epi16(a, b); }
  static v mulhiu(v a, v b) { return _mm256_mulhi_epu16(a, b); }
  static v mullo(v a, v b) { return _mm256_mullo_epi16(a, b); }
  static v min16(v a, v b) { return _mm256_min_epi16(a, b); }
  static v max16(v a, v b) { return _mm256_max_epi16(a, b); }
  static v avg8(v a, v b) { return _mm256_avg_epu8(a, b); }
  static v packs32(v a, v b) { return _mm256_packs_epi32(a, b); }
  static v packus16(v a, v b) { return _mm256_packus_epi16(a, b); }
  static v unlo8(v a, v b) { return _mm256_unpacklo_epi8(a, b); }
  static v unhi8(v a, v b) { return _mm256_unpackhi_epi8(a, b); }
  template <int n> static v srli16(v a) { return _mm256_srli_epi16(a, n); }
  template <int n> static v slli16(v a) { return _mm256_slli_epi16(a, n); }
  template <int n> static v srai16(v a) { return _mm256_srai_epi16(a, n); }
  template <int n> static v srli32(v a) { return _mm256_srli_epi32(a, n); }
  template <int n> static v slli32(v a) { return _mm256_slli_epi32(a, n); }
  template <int imm> static v shuflo(v a) { return _mm256_shufflelo_epi16(a, imm); }
  template <int imm> static v shufhi(v a) { return _mm256_shufflehi_epi16(a, imm); }
  static constexpr bool kByteShuffle = true;
  static v s8(int x) { return _mm256_set1_epi8(char(x)); }
  static v xor_(v a, v b) { return _mm256_xor_si256(a, b); }
  // The low 16 bits of every 32-bit lane of a, then of b, within each half.
  static v packlo32(v a, v b) { return _mm256_packus_epi32(a, b); }
  // The upper half of a and the lower half of b: the 32 bytes around the
  // seam of two neighbouring registers.
  static v Seam(v a, v b) { return _mm256_permute2x128_si256(a, b, 0x21); }
  // The bytes n before and n after those of c, from the seam with the
  // register before c (Left) or after it (Right).
  template <int n> static v Left(v c, v seamBefore) { return _mm256_alignr_epi8(c, seamBefore, 16 - n); }
  template <int n> static v Right(v c, v seamAfter) { return _mm256_alignr_epi8(seamAfter, c, n); }
  // 64-bit quarters 0, 2, 1, 3.
  static v Order(v a) { return _mm256_permute4x64_epi64(a, 0xD8); }
  // The first three bytes of each of the eight pixels: 24 bytes.
  static void Store3(uint8_t* d, v x) {
    const v pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                    10, 12, 13, 14, -1, -1, -1, -1);
    const v y = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, pick), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(y));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(y, 1));
  }
  // 4:2:2 pixels in quarter order 0, 2, 1, 3 to "YUVA" pixels with alpha
  // 255: pixels 0-7 in a, 8-15 in b.
  template <bool Uyvy>
  static void Widen422(v p, v& a, v& b) {
    // Bytes of the two pairs in the low (pick) and high (pick + 8) 64 bits
    // of each half; -1 leaves the alpha byte 0 for the or.
    const v pick = Uyvy ? _mm256_setr_epi8(1, 0, 2, -1, 3, 0, 2, -1, 5, 4, 6, -1, 7, 4, 6, -1, 1, 0, 2, -1, 3, 0, 2,
                                           -1, 5, 4, 6, -1, 7, 4, 6, -1)
                        : _mm256_setr_epi8(0, 1, 3, -1, 2, 1, 3, -1, 4, 5, 7, -1, 6, 5, 7, -1, 0, 1, 3, -1, 2, 1, 3,
                                           -1, 4, 5, 7, -1, 6, 5, 7, -1);
    const v high = _mm256_add_epi8(pick, _mm256_andnot_si256(_mm256_cmpeq_epi8(pick, _mm256_set1_epi8(-1)),
                                                              _mm256_set1_epi8(8)));
    const v alpha = _mm256_set1_epi32(int(0xFF000000u));
    a = _mm256_or_si256(_mm256_shuffle_epi8(p, pick), alpha);
    b = _mm256_or_si256(_mm256_shuffle_epi8(p, high), alpha);
  }

  static __m128i Pair(const uint8_t* row, const KLSampleEntry& e) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + size_t(e.Index) * 4));
  }
  // Lanes: entries (0, 1 | 4, 5) and (2, 3 | 6, 7), so that packing the two
  // results gives the eight pixels in order. The weights of the eight
  // entries come from two loads of the table.
  static void Gather(const uint8_t* row, const KLSampleEntry* t, int k, v entries, v& a, v& b, v& w) {
    __m128i lo = _mm_unpacklo_epi64(Pair(row, t[k]), Pair(row, t[k + 1]));
    __m128i hi = _mm_unpacklo_epi64(Pair(row, t[k + 4]), Pair(row, t[k + 5]));
    v both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v z = _mm256_setzero_si256();
    v p0 = _mm256_unpacklo_epi8(both, z), p1 = _mm256_unpackhi_epi8(both, z);
    a = _mm256_unpacklo_epi64(p0, p1);
    b = _mm256_unpackhi_epi64(p0, p1);
    const v weight = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 12, 13, 12, 13, 12, 13, 12, 13, 4, 5, 4, 5, 4, 5, 4, 5,
                                      12, 13, 12, 13, 12, 13, 12, 13);
    w = _mm256_shuffle_epi8(entries, weight);
  }
  static void LoadPairs(const uint8_t* row, const KLSampleEntry* t, v& a0, v& b0, v& w0, v& a1, v& b1, v& w1) {
    static_assert(sizeof(KLSampleEntry) == 8 && offsetof(KLSampleEntry, Weight) == 4);
    const v e03 = ld(t), e47 = ld(t + 4);
    Gather(row, t, 0, _mm256_permute2x128_si256(e03, e47, 0x20), a0, b0, w0);
    Gather(row, t, 2, _mm256_permute2x128_si256(e03, e47, 0x31), a1, b1, w1);
  }
};

#include "pixsimd.h"

constexpr klpix::Kernels kAvx2 = Simd<Avx2>::Table();

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const klpix::Kernels* klpix::Avx2Kernels() { return &kAvx2; }
