// AVX2 kernels, used only when the processor reports AVX2.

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

// Wraps the 256-bit integer intrinsics under short names, so that the `Simd` template can build
// its pixel kernels on them; the resulting table is handed out through `klpix::Avx2Kernels`. Most
// wrappers map to one instruction and keep no state. Packs and unpacks work within each 128-bit
// half, so `Halves` and the entry order in `Gather` exist to get pixels back into sequence.
struct Avx2 {
  using v = __m256i;
  static constexpr int N = 32;
  static v ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void st(void* p, v x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }
  static v zero() { return _mm256_setzero_si256(); }
  static v s16(int x) { return _mm256_set1_epi16(short(x)); }
  static v s32(int x) { return _mm256_set1_epi32(x); }
  // Puts x in the top word of each 64-bit group and zero in the other three: 255 gives the words
  // 0, 0, 0, 255 from low to high.
  static v s64hi16(int x) { return _mm256_set1_epi64x(int64_t(x) << 48); }
  static v and_(v a, v b) { return _mm256_and_si256(a, b); }
  static v or_(v a, v b) { return _mm256_or_si256(a, b); }
  static v add16(v a, v b) { return _mm256_add_epi16(a, b); }
  static v sub16(v a, v b) { return _mm256_sub_epi16(a, b); }
  // Stops at zero instead of wrapping: 3 - 5 gives 0.
  static v subsu16(v a, v b) { return _mm256_subs_epu16(a, b); }
  static v mulhi(v a, v b) { return _mm256_mulhi_epi16(a, b); }
  static v mulhiu(v a, v b) { return _mm256_mulhi_epu16(a, b); }
  static v mullo(v a, v b) { return _mm256_mullo_epi16(a, b); }
  static v min16(v a, v b) { return _mm256_min_epi16(a, b); }
  static v max16(v a, v b) { return _mm256_max_epi16(a, b); }
  // Rounds halves up: the average of 1 and 2 is 2.
  static v avg8(v a, v b) { return _mm256_avg_epu8(a, b); }
  static v packs32(v a, v b) { return _mm256_packs_epi32(a, b); }
  // Clamps signed words to 0..255, so -5 becomes 0 and 300 becomes 255.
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
  // (a.lo, a.hi), (b.lo, b.hi) -> (a.lo, b.lo), (a.hi, b.hi)
  static void Halves(v& a, v& b) {
    v x = _mm256_permute2x128_si256(a, b, 0x20);
    // Both results must be formed before a is overwritten, as each reads both inputs.
    v y = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
    b = y;
  }

  static __m128i Pair(const uint8_t* row, const KLSampleEntry& e) {
    // Loads eight bytes, the 4-byte pixels Index and Index + 1, so the row must be readable one
    // pixel past Index.
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + size_t(e.Index) * 4));
  }
  // Lanes: entries (0, 1 | 4, 5) and (2, 3 | 6, 7), so that packing the two
  // results gives the eight pixels in order.
  static void Gather(const uint8_t* row, const KLSampleEntry* t, int k, v& a, v& b, v& w) {
    __m128i lo = _mm_unpacklo_epi64(Pair(row, t[k]), Pair(row, t[k + 1]));
    __m128i hi = _mm_unpacklo_epi64(Pair(row, t[k + 4]), Pair(row, t[k + 5]));
    v both = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v z = _mm256_setzero_si256();
    v p0 = _mm256_unpacklo_epi8(both, z), p1 = _mm256_unpackhi_epi8(both, z);
    // p0 holds both pixels of the first entry in each half and p1 those of the second; this
    // regroups them into left pixels in a and right pixels in b.
    a = _mm256_unpacklo_epi64(p0, p1);
    b = _mm256_unpackhi_epi64(p0, p1);
    // Each weight is repeated four times, once per channel word of its pixel.
    w = _mm256_setr_epi16(short(t[k].Weight), short(t[k].Weight), short(t[k].Weight), short(t[k].Weight),
                          short(t[k + 1].Weight), short(t[k + 1].Weight), short(t[k + 1].Weight),
                          short(t[k + 1].Weight), short(t[k + 4].Weight), short(t[k + 4].Weight),
                          short(t[k + 4].Weight), short(t[k + 4].Weight), short(t[k + 5].Weight),
                          short(t[k + 5].Weight), short(t[k + 5].Weight), short(t[k + 5].Weight));
  }
  static void LoadPairs(const uint8_t* row, const KLSampleEntry* t, v& a0, v& b0, v& w0, v& a1, v& b1, v& w1) {
    // The two calls together read t[0] to t[7], so eight entries must remain.
    Gather(row, t, 0, a0, b0, w0);
    Gather(row, t, 2, a1, b1, w1);
  }
};

#include "pixsimd.h"

// Being constexpr, the table is filled at compile time and needs no start-up code.
constexpr klpix::Kernels kAvx2 = Simd<Avx2>::Table();

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Does not test the processor itself; that is up to the caller.
const klpix::Kernels* klpix::Avx2Kernels() { return &kAvx2; }
