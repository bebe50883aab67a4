// Run-length coding of frame files with AVX2, used only when the pixel
// kernels run at the AVX2 level (the processor reports AVX2).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "klbackground.h"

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
  static constexpr size_t N = 8;
  static v ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void st(void* p, v x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }
  static v set1(uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static v eq(v a, v b) { return _mm256_cmpeq_epi32(a, b); }
  static v or_(v a, v b) { return _mm256_or_si256(a, b); }
  static bool any(v a) { return !_mm256_testz_si256(a, a); }
  static unsigned mask(v a) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(a))); }
};

}  // namespace

#include "backgroundtga_simd.h"

namespace klbg {

size_t EncodeAvx2(const uint32_t* px, size_t n, uint8_t* out, size_t* done)
{
  return RleCoder<Avx2>::Encode(px, n, out, done);
}

Read DecodeRle32Avx2(const uint8_t* p, const uint8_t* end, size_t total, uint8_t* out)
{
  return RleCoder<Avx2>::DecodeRle32(p, end, total, out);
}

}  // namespace klbg

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
