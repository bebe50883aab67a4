// Overlay and the Paster tool: a foreground laid on a background through an
// opacity taken from a channel of a matte, with twelve ways of combining the
// two colours. BlendCompose does the pixel work for Overlay and for other
// compositing effects; PasterCompose is its twin that makes its own output.
#include "effects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#if defined(__x86_64__) && !defined(__clang__)
// GCC 12's AVX-512 header fills the unused lanes of its intrinsics from a
// self-initialised "undefined" vector, which its own uninitialised-use check
// then reports in every function that inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace {

#include "icons/overlay.xpm"
#include "icons/paster.xpm"

const char* const kUnsupportedDepth = "Unsupported pixel depth";
const char* const kUnsupportedSize = "Unsupported pixel size";

// Field ids of Overlay, written while it is declared; they start at the
// positions the declaration gives them.
struct OverlayIds {
  int background = 0, foreground = 1, opacity = 2, source = 3, method = 4, mode = 5;
} overlayIds;

// The Paster tool's fields carry no ids: the effect addresses them by place.
enum { kPasterBackground, kPasterForeground, kPasterMask, kPasterOpacity, kPasterSource, kPasterMethod, kPasterMode };

struct OverlayLabels {
  const char* description;
  const char* opacity;
  const char* source;
  const char* method;
  const char* mode;
  const char* sources[6];
  const char* methods[6];
  const char* modes[12];
} overlayLabels;

void Overlay_Labels()
{
  overlayLabels = {
    "Lays foreground image on the background by specified method.",
    "Opacity",
    "Opacity Source",
    "Opacity Method",
    "Blending Mode",
    {"R", "G", "B", "Alpha", "Intensity", "Opaque"},
    {"Normal", "Premultiplied", "Inverted", "Max(A,eA)", "Min(A,eA)", "A*eA"},
    {"Normal", "Multiply", "Screen", "Lighten", "Darken", "Difference", "Test6", "Combine", "Heavy", "SubScreen",
     "Test7", "Overlay"},
  };
}

// The Paster tool shows Overlay's texts; it offers all six methods.
void PasterTool_Labels() { Overlay_Labels(); }

struct Rect {
  int x0, y0, x1, y1;
};

Rect rectOf(const KLPicture* p) { return {p->X, p->Y, p->X + p->Width, p->Y + p->Height}; }

Rect meet(const Rect& a, const Rect& b)
{
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Pixel of p at a frame position inside its rectangle.
const uint8_t* at(const KLPicture* p, int x, int y)
{
  return p->Pixels32 + (size_t(y - p->Y) * size_t(p->Width) + size_t(x - p->X)) * 4;
}

// The matte value the opacity source names; -1 leaves the opacity at 0.
int matteValue(const uint8_t* p, int source)
{
  switch (source) {
  case kSourceRed: return p[2];
  case kSourceGreen: return p[1];
  case kSourceBlue: return p[0];
  case kSourceIntensity: return (p[0] + p[1] + p[2]) / 3;
  case kSourceOpaque: return 255;
  default: return source < 0 ? -1 : p[3];
  }
}

// The second matte value the combining methods read from the foreground.
// Green and blue trade places here, and a negative source reads blue: stored
// projects rely on the pictures this gives.
int methodValue(const uint8_t* p, int source)
{
  switch (source) {
  case kSourceRed: return p[2];
  case kSourceGreen: return p[0];
  case kSourceBlue: return p[1];
  case kSourceIntensity: return (p[0] + p[1] + p[2]) / 3;
  case kSourceOpaque: return 255;
  default: return source < 0 ? p[0] : p[3];
  }
}

int spread(const uint8_t* p)
{
  return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
}

// One channel of the blending mode; sb and sf are the colour spreads of the
// background and foreground pixels (Test6 weighs by them).
inline int blend(int mode, int b, int f, int sb, int sf)
{
  switch (mode) {
  case kModeMultiply: return f * b / 255;
  case kModeScreen: return b + f * (255 - b) / 255;
  case kModeLighten: return std::max(b, f);
  case kModeDarken: return std::min(b, f);
  case kModeDifference: return std::abs(b - f);
  case kModeTest6: return sf == 0 ? b : b + (f - b) * sf / (sf + sb);
  case kModeCombine: return b + (f - b) * f / 255;
  case kModeHeavy: return (255 - f) * b / 255;
  case kModeSubScreen: {
    const int m = (f + b) / 2;
    return m + (255 - m) * m / 255;
  }
  case kModeTest7: return b + f == 0 ? 0 : (b * b + f * f) / (b + f);
  case kModeOverlay: {
    const double bn = b * 0.00392156862745098, fn = f * 0.00392156862745098;
    const int lo = int(255 * std::pow(bn, 4 - bn - fn));
    const double hi = 255 * std::pow(bn, 1 - std::sqrt(2 * bn * fn));
    return std::min(int(lo + fn * (hi - lo)), 255);
  }
  default: return f;
  }
}

// What a row of the foreground area needs besides its pixels.
struct Span {
  int source, method;
  float opacity;
  bool clamped; // "Opaque" source or "Premultiplied" method: weigh by the opacity
  int e;        // the opacity on the 4096 scale
  bool keepClear;
};

// One row of the foreground area: fp the foreground's pixels, q the
// output's, which hold the background's colour and the matte's alpha. The
// mode is fixed per instantiation, so the pixel loop carries no switch.
template <int Mode>
void blendRow(const Span& s, const uint8_t* fp, uint8_t* q, int n)
{
  for (int i = 0; i < n; ++i, fp += 4, q += 4) {
    int alpha = q[3];
    if (s.method > kMethodInverted) {
      const int a = methodValue(fp, s.source);
      if (s.method == kMethodMax) alpha = std::max(alpha, a);
      else if (s.method == kMethodMin) alpha = std::min(alpha, a);
      else alpha = alpha * a / 255;
    } else if (s.method == kMethodInverted) {
      alpha = 255 - alpha;
    }
    const int o = int(float(alpha) * s.opacity);
    q[3] = uint8_t(o);
    if (s.keepClear && o == 0) continue;
    const int sb = Mode == kModeTest6 ? spread(q) : 0, sf = Mode == kModeTest6 ? spread(fp) : 0;
    int v[3];
    for (int c = 0; c < 3; ++c) v[c] = blend(Mode, q[c], fp[c], sb, sf);
    if (o >= 255) {
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(v[c]);
      continue;
    }
    const int cw = o * 4096 / 255, dw = 4096 - cw;
    for (int c = 0; c < 3; ++c)
      q[c] = uint8_t(s.clamped ? std::min(q[c] * dw + v[c] * s.e, 1044480) >> 12 : (q[c] * dw + v[c] * cw) >> 12);
  }
}

using RowBlender = void (*)(const Span&, const uint8_t*, uint8_t*, int);
// By blending mode; a value outside the twelve blends as Normal.
const RowBlender kRowBlenders[12] = {
  blendRow<kModeNormal>,  blendRow<kModeMultiply>, blendRow<kModeScreen>,    blendRow<kModeLighten>,
  blendRow<kModeDarken>,  blendRow<kModeDifference>, blendRow<kModeTest6>,   blendRow<kModeCombine>,
  blendRow<kModeHeavy>,   blendRow<kModeSubScreen>, blendRow<kModeTest7>,    blendRow<kModeOverlay>,
};

// The plain per-pixel form: the background copied, the matte's channel laid
// into the alpha, then each foreground row blended over it. `keepClear`: a
// pixel of opacity 0 keeps bg's colour. False when cancelled.
bool composePlain(const KLPicture* bg, const KLPicture* fg, const KLPicture* matte, const Span& span, int mode,
                  KLInstance* inst, KLPicture* out)
{
  const Rect b = rectOf(bg);
  const int bw = bg->Width;
  const auto outAt = [&](int x, int y) {
    return out->Pixels32 + (size_t(y - b.y0) * size_t(bw) + size_t(x - b.x0)) * 4;
  };

  const size_t n = size_t(bw) * size_t(bg->Height);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = bg->Pixels32 + i * 4;
    uint8_t* q = out->Pixels32 + i * 4;
    q[0] = p[0];
    q[1] = p[1];
    q[2] = p[2];
    q[3] = 0;
  }

  const Rect m = meet(rectOf(matte), b);
  if (span.source >= 0 && m.x0 < m.x1)
    for (int y = m.y0; y < m.y1; ++y) {
      const uint8_t* p = at(matte, m.x0, y);
      uint8_t* q = outAt(m.x0, y);
      for (int x = m.x0; x < m.x1; ++x, p += 4, q += 4) q[3] = uint8_t(matteValue(p, span.source));
    }

  const auto row = kRowBlenders[mode >= 0 && mode < 12 ? mode : kModeNormal];
  const Rect f = meet(rectOf(fg), b);
  for (int y = f.y0; y < f.y1; ++y) {
    if (f.x0 < f.x1) row(span, at(fg, f.x0, y), outAt(f.x0, y), f.x1 - f.x0);
    if (inst->Services->KLRenderAborted(inst)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The one-pass form for pictures that share one rectangle (Overlay's usual
// case): each output pixel is read from the three inputs and written once.
// The loops are written so that the compiler turns them into vector code;
// they compute exactly what the plain form does.

// x / 255 for 0 <= x <= 65280 without a division.
inline int div255(int x) { return (x + 1 + (x >> 8)) >> 8; }

// The same channel blend as blend(), with the divisions of the common modes
// in the form above.
template <int Mode>
inline int blendFast(int b, int f, int sb, int sf)
{
  if constexpr (Mode == kModeMultiply) return div255(f * b);
  else if constexpr (Mode == kModeScreen) return b + div255(f * (255 - b));
  else if constexpr (Mode == kModeNormal) return f;
  else return blend(Mode, b, f, sb, sf);
}

// Pixels per step: the alphas of one step wait in a small array.
constexpr int kStep = 128;

// One matte channel of n pixels, as matteValue (Matte) or methodValue reads it.
template <bool Matte>
inline void channelOf(int source, const uint8_t* p, int32_t* a, int n)
{
  switch (source) {
  case kSourceRed:
    for (int i = 0; i < n; ++i) a[i] = p[4 * i + 2];
    break;
  case kSourceGreen:
    for (int i = 0; i < n; ++i) a[i] = p[4 * i + (Matte ? 1 : 0)];
    break;
  case kSourceBlue:
    for (int i = 0; i < n; ++i) a[i] = p[4 * i + (Matte ? 0 : 1)];
    break;
  case kSourceIntensity:
    for (int i = 0; i < n; ++i) a[i] = (p[4 * i] + p[4 * i + 1] + p[4 * i + 2]) / 3;
    break;
  case kSourceOpaque:
    for (int i = 0; i < n; ++i) a[i] = 255;
    break;
  default:
    if (source < 0) {
      // No matte channel: the alpha stays 0; the methods read blue.
      for (int i = 0; i < n; ++i) a[i] = Matte ? 0 : p[4 * i];
    } else {
      for (int i = 0; i < n; ++i) a[i] = p[4 * i + 3];
    }
  }
}

// Each pixel's opacity 0..255: the matte's channel through the method,
// times the opacity.
inline void opacities(const Span& s, const uint8_t* mp, const uint8_t* fp, int32_t* o, int n)
{
  channelOf<true>(s.source, mp, o, n);
  if (s.method > kMethodInverted) {
    int32_t a[kStep];
    channelOf<false>(s.source, fp, a, n);
    if (s.method == kMethodMax)
      for (int i = 0; i < n; ++i) o[i] = std::max(o[i], a[i]);
    else if (s.method == kMethodMin)
      for (int i = 0; i < n; ++i) o[i] = std::min(o[i], a[i]);
    else
      for (int i = 0; i < n; ++i) o[i] = div255(o[i] * a[i]);
  } else if (s.method == kMethodInverted) {
    for (int i = 0; i < n; ++i) o[i] = 255 - o[i];
  }
  const float opacity = s.opacity;
  for (int i = 0; i < n; ++i) o[i] = int(float(o[i]) * opacity);
}

template <int Mode, bool Clamped, bool KeepClear>
inline __attribute__((always_inline)) void fusedRowBody(const Span& s, const uint8_t* bp,
                                                          const uint8_t* __restrict mp,
                                                          const uint8_t* __restrict fp, uint8_t* q, int n)
{
  int32_t o[kStep];
  const int e = s.e;
  for (int i0 = 0; i0 < n; i0 += kStep) {
    const int m = std::min(kStep, n - i0);
    opacities(s, mp + 4 * size_t(i0), fp + 4 * size_t(i0), o, m);
    const uint8_t* b = bp + 4 * size_t(i0);
    const uint8_t* f = fp + 4 * size_t(i0);
    uint8_t* d = q + 4 * size_t(i0);
    for (int i = 0; i < m; ++i) {
      const int oi = o[i];
      // o * 4096 / 255, split so that it stays a shift and an add.
      const int cw = 16 * oi + div255(16 * oi), dw = 4096 - cw;
      const int sb = Mode == kModeTest6 ? spread(b + 4 * i) : 0, sf = Mode == kModeTest6 ? spread(f + 4 * i) : 0;
      for (int c = 0; c < 3; ++c) {
        const int bc = b[4 * i + c];
        const int v = blendFast<Mode>(bc, f[4 * i + c], sb, sf);
        // At full opacity (o 255, which needs opacity 1) both forms give v.
        int r = Clamped ? std::min(bc * dw + v * e, 1044480) >> 12 : (bc * dw + v * cw) >> 12;
        if (KeepClear && oi == 0) r = bc;
        d[4 * i + c] = uint8_t(r);
      }
      d[4 * i + 3] = uint8_t(oi);
    }
  }
}

using FusedRow = void (*)(const Span&, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int);

template <int Mode, bool Clamped, bool KeepClear>
void fusedRowBase(const Span& s, const uint8_t* bp, const uint8_t* mp, const uint8_t* fp, uint8_t* q, int n)
{
  fusedRowBody<Mode, Clamped, KeepClear>(s, bp, mp, fp, q, n);
}

#if defined(__x86_64__) && !defined(__clang__)
#define TAV_BLEND_AVX2 1
template <int Mode, bool Clamped, bool KeepClear>
__attribute__((target("avx2"))) void fusedRowAvx2(const Span& s, const uint8_t* bp, const uint8_t* mp,
                                                  const uint8_t* fp, uint8_t* q, int n)
{
  fusedRowBody<Mode, Clamped, KeepClear>(s, bp, mp, fp, q, n);
}
#endif

#ifdef TAV_BLEND_AVX2
// Normal, Multiply and Screen weighed by the opacity alone (not "clamped"),
// eight pixels a step in 16-bit lanes. With cw the weight on the 4096
// scale, (b * (4096 - cw) + v * cw) >> 12 is b + floor((v - b) * cw / 4096),
// which the high half of the product (v - b) * 16 * cw gives exactly; at
// opacity 0 it leaves b, so keeping clear pixels needs nothing more.
__attribute__((target("avx2"))) inline __m256i div255Lanes(__m256i x)
{
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

template <int Mode>
__attribute__((target("avx2"))) inline __m256i blendLanes(__m256i b, __m256i f)
{
  if constexpr (Mode == kModeMultiply) return div255Lanes(_mm256_mullo_epi16(f, b));
  else if constexpr (Mode == kModeScreen)
    return _mm256_add_epi16(b, div255Lanes(_mm256_mullo_epi16(f, _mm256_sub_epi16(_mm256_set1_epi16(255), b))));
  else return f;
}

template <int Mode, bool KeepClear>
__attribute__((target("avx2"))) void blendRowAvx2(const Span& s, const uint8_t* bp, const uint8_t* mp,
                                                  const uint8_t* fp, uint8_t* q, int n)
{
  alignas(32) int32_t o[kStep];
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1),
                alphaBytes = _mm256_set1_epi32(int32_t(0xFF000000u));
  // The usual case, the matte's alpha through no method, is read in the
  // loop itself.
  const bool alphaOnly = (s.source == kSourceAlpha || s.source > kSourceOpaque) && s.method < kMethodInverted;
  const __m256 opacity = _mm256_set1_ps(s.opacity);
  for (int i0 = 0; i0 < n; i0 += kStep) {
    const int m = std::min(kStep, n - i0);
    const uint8_t* b = bp + 4 * size_t(i0);
    const uint8_t* f = fp + 4 * size_t(i0);
    uint8_t* d = q + 4 * size_t(i0);
    const uint8_t* mt = mp + 4 * size_t(i0);
    if (!alphaOnly) opacities(s, mt, f, o, m);
    int i = 0;
    for (; i + 8 <= m; i += 8) {
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * i));
      const __m256i vf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 4 * i));
      const __m256i vo =
        alphaOnly ? _mm256_cvttps_epi32(_mm256_mul_ps(
                      _mm256_cvtepi32_ps(_mm256_srli_epi32(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mt + 4 * i)), 24)),
                      opacity))
                  : _mm256_load_si256(reinterpret_cast<const __m256i*>(o + i));
      const __m256i x = _mm256_slli_epi32(vo, 4);
      const __m256i cw = _mm256_add_epi32(
        x, _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, one), _mm256_srli_epi32(x, 8)), 8));
      const __m256i cw2 = _mm256_or_si256(cw, _mm256_slli_epi32(cw, 16));
      const __m256i cwLo = _mm256_unpacklo_epi32(cw2, cw2), cwHi = _mm256_unpackhi_epi32(cw2, cw2);
      const __m256i bLo = _mm256_unpacklo_epi8(vb, zero), bHi = _mm256_unpackhi_epi8(vb, zero);
      const __m256i fLo = _mm256_unpacklo_epi8(vf, zero), fHi = _mm256_unpackhi_epi8(vf, zero);
      const __m256i rLo = _mm256_add_epi16(
        bLo, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(blendLanes<Mode>(bLo, fLo), bLo), 4), cwLo));
      const __m256i rHi = _mm256_add_epi16(
        bHi, _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(blendLanes<Mode>(bHi, fHi), bHi), 4), cwHi));
      const __m256i r = _mm256_blendv_epi8(_mm256_packus_epi16(rLo, rHi), _mm256_slli_epi32(vo, 24), alphaBytes);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), r);
    }
    if (i < m) fusedRowBody<Mode, false, KeepClear>(s, b + 4 * i, mt + 4 * i, f + 4 * i, d + 4 * i, m - i);
  }
}
#endif

#ifdef TAV_BLEND_AVX2
// The same sixteen pixels a step.
#define TAV_AVX512 "avx512f,avx512bw"
__attribute__((target(TAV_AVX512))) inline __m512i div255Lanes512(__m512i x)
{
  return _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(x, _mm512_set1_epi16(1)), _mm512_srli_epi16(x, 8)), 8);
}

template <int Mode>
__attribute__((target(TAV_AVX512))) inline __m512i blendLanes512(__m512i b, __m512i f)
{
  if constexpr (Mode == kModeMultiply) return div255Lanes512(_mm512_mullo_epi16(f, b));
  else if constexpr (Mode == kModeScreen)
    return _mm512_add_epi16(b, div255Lanes512(_mm512_mullo_epi16(f, _mm512_sub_epi16(_mm512_set1_epi16(255), b))));
  else return f;
}

template <int Mode, bool KeepClear>
__attribute__((target(TAV_AVX512))) void blendRowAvx512(const Span& s, const uint8_t* bp, const uint8_t* mp,
                                                        const uint8_t* fp, uint8_t* q, int n)
{
  alignas(64) int32_t o[kStep];
  const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1);
  const __mmask64 alphaBytes = 0x8888888888888888ull;
  const bool alphaOnly = (s.source == kSourceAlpha || s.source > kSourceOpaque) && s.method < kMethodInverted;
  const __m512 opacity = _mm512_set1_ps(s.opacity);
  for (int i0 = 0; i0 < n; i0 += kStep) {
    const int m = std::min(kStep, n - i0);
    const uint8_t* b = bp + 4 * size_t(i0);
    const uint8_t* f = fp + 4 * size_t(i0);
    uint8_t* d = q + 4 * size_t(i0);
    const uint8_t* mt = mp + 4 * size_t(i0);
    if (!alphaOnly) opacities(s, mt, f, o, m);
    int i = 0;
    for (; i + 16 <= m; i += 16) {
      const __m512i vb = _mm512_loadu_si512(b + 4 * i);
      const __m512i vf = _mm512_loadu_si512(f + 4 * i);
      const __m512i vo =
        alphaOnly ? _mm512_cvttps_epi32(
                      _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(_mm512_loadu_si512(mt + 4 * i), 24)), opacity))
                  : _mm512_load_si512(o + i);
      const __m512i x = _mm512_slli_epi32(vo, 4);
      const __m512i cw = _mm512_add_epi32(
        x, _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(x, one), _mm512_srli_epi32(x, 8)), 8));
      const __m512i cw2 = _mm512_or_si512(cw, _mm512_slli_epi32(cw, 16));
      const __m512i cwLo = _mm512_unpacklo_epi32(cw2, cw2), cwHi = _mm512_unpackhi_epi32(cw2, cw2);
      const __m512i bLo = _mm512_unpacklo_epi8(vb, zero), bHi = _mm512_unpackhi_epi8(vb, zero);
      const __m512i fLo = _mm512_unpacklo_epi8(vf, zero), fHi = _mm512_unpackhi_epi8(vf, zero);
      const __m512i rLo = _mm512_add_epi16(
        bLo, _mm512_mulhi_epi16(_mm512_slli_epi16(_mm512_sub_epi16(blendLanes512<Mode>(bLo, fLo), bLo), 4), cwLo));
      const __m512i rHi = _mm512_add_epi16(
        bHi, _mm512_mulhi_epi16(_mm512_slli_epi16(_mm512_sub_epi16(blendLanes512<Mode>(bHi, fHi), bHi), 4), cwHi));
      const __m512i r = _mm512_mask_blend_epi8(alphaBytes, _mm512_packus_epi16(rLo, rHi), _mm512_slli_epi32(vo, 24));
      _mm512_storeu_si512(d + 4 * i, r);
    }
    if (i < m) fusedRowBody<Mode, false, KeepClear>(s, b + 4 * i, mt + 4 * i, f + 4 * i, d + 4 * i, m - i);
  }
}

bool hasAvx512()
{
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}
#else
bool hasAvx512() { return false; }
#endif

// level: 0 plain instructions, 1 AVX2, 2 AVX-512 where the kernels have it.
template <int Mode>
FusedRow fusedFor(bool clamped, bool keepClear, int level)
{
  const bool avx2 = level >= 1;
#ifdef TAV_BLEND_AVX2
  if constexpr (Mode == kModeNormal || Mode == kModeMultiply || Mode == kModeScreen)
    if (avx2 && !clamped) {
      if (level >= 2) return keepClear ? blendRowAvx512<Mode, true> : blendRowAvx512<Mode, false>;
      return keepClear ? blendRowAvx2<Mode, true> : blendRowAvx2<Mode, false>;
    }
  if (avx2)
    return clamped ? (keepClear ? fusedRowAvx2<Mode, true, true> : fusedRowAvx2<Mode, true, false>)
                   : (keepClear ? fusedRowAvx2<Mode, false, true> : fusedRowAvx2<Mode, false, false>);
#else
  (void)avx2;
#endif
  return clamped ? (keepClear ? fusedRowBase<Mode, true, true> : fusedRowBase<Mode, true, false>)
                 : (keepClear ? fusedRowBase<Mode, false, true> : fusedRowBase<Mode, false, false>);
}

FusedRow fusedRow(int mode, bool clamped, bool keepClear, int level)
{
  switch (mode) {
  case kModeMultiply: return fusedFor<kModeMultiply>(clamped, keepClear, level);
  case kModeScreen: return fusedFor<kModeScreen>(clamped, keepClear, level);
  case kModeLighten: return fusedFor<kModeLighten>(clamped, keepClear, level);
  case kModeDarken: return fusedFor<kModeDarken>(clamped, keepClear, level);
  case kModeDifference: return fusedFor<kModeDifference>(clamped, keepClear, level);
  case kModeTest6: return fusedFor<kModeTest6>(clamped, keepClear, level);
  case kModeCombine: return fusedFor<kModeCombine>(clamped, keepClear, level);
  case kModeHeavy: return fusedFor<kModeHeavy>(clamped, keepClear, level);
  case kModeSubScreen: return fusedFor<kModeSubScreen>(clamped, keepClear, level);
  case kModeTest7: return fusedFor<kModeTest7>(clamped, keepClear, level);
  case kModeOverlay: return fusedFor<kModeOverlay>(clamped, keepClear, level);
  default: return fusedFor<kModeNormal>(clamped, keepClear, level);
  }
}

bool hasAvx2()
{
#ifdef TAV_BLEND_AVX2
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

bool overlaps(const KLPicture* a, const KLPicture* b)
{
  const size_t an = size_t(a->Width) * size_t(a->Height) * 4, bn = size_t(b->Width) * size_t(b->Height) * 4;
  const auto pa = reinterpret_cast<uintptr_t>(a->Pixels32), pb = reinterpret_cast<uintptr_t>(b->Pixels32);
  return pa < pb + bn && pb < pa + an;
}

bool sameRect(const KLPicture* a, const KLPicture* b)
{
  return a->X == b->X && a->Y == b->Y && a->Width == b->Width && a->Height == b->Height;
}

std::atomic<int> composeForm{kComposeVector};

// The common pixel work of BlendCompose and PasterCompose into out, which
// has bg's row length. `keepClear`: a pixel of opacity 0 keeps bg's colour.
// False when cancelled.
bool compose(const KLPicture* bg, const KLPicture* fg, const KLPicture* matte, float opacity, int source,
             int method, int mode, KLInstance* inst, KLPicture* out, bool keepClear)
{
  // The opacity is a share; one outside 0..1 (or not a number) is held to it.
  if (!(opacity > 0)) opacity = 0;
  if (opacity > 1) opacity = 1;
  const Span span{source, method, opacity, source == kSourceOpaque || method == kMethodPremultiplied,
                  int(opacity * 4096), keepClear};
  // The one-pass form reads the foreground and matte after it has written
  // the output: it serves only when they do not share memory with it (the
  // output may be the background itself, read before written pixel by pixel).
  const int form = composeForm.load(std::memory_order_relaxed);
  if (form == kComposePlain || !sameRect(fg, bg) || !sameRect(matte, bg) || overlaps(out, fg) || overlaps(out, matte) ||
      (overlaps(out, bg) && out->Pixels32 != bg->Pixels32))
    return composePlain(bg, fg, matte, span, mode, inst, out);
  int level = 0;
  if (form >= kComposeVector256 && hasAvx2()) level = form == kComposeVector && hasAvx512() ? 2 : 1;
  const FusedRow row = fusedRow(mode, span.clamped, keepClear, level);
  const int w = bg->Width;
  for (int y = 0; y < bg->Height; ++y) {
    const size_t at = size_t(y) * size_t(w) * 4;
    row(span, bg->Pixels32 + at, matte->Pixels32 + at, fg->Pixels32 + at, out->Pixels32 + at, w);
    if (inst->Services->KLRenderAborted(inst)) return false;
  }
  return true;
}

bool planesOf(KLInstance* inst, std::initializer_list<const KLPicture*> pics)
{
  for (const KLPicture* p : pics)
    if (!p->Pixels32) {
      inst->Services->KLSetLocalError(inst, kUnsupportedDepth);
      return false;
    }
  return true;
}

// One selector's items, each with its translated name and value.
void selectorItems(KLInstance* inst, int field, const char* const* items, int count)
{
  for (int i = 0; i < count; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", field,
                 KL_ADDR(inst->Services->KLTranslate(inst, "Overlay", items[i])), unsigned(i));
}

} // namespace

int BlendChannel(int mode, int b, int f, int sb, int sf) { return blend(mode, b, f, sb, sf); }

int BlendComposeForm(int form)
{
  return composeForm.exchange(form);
}

KLPicture* BlendCompose(const KLPicture* bg, const KLPicture* fg, const KLPicture* matte, float opacity,
                        int source, int method, int mode, KLInstance* inst, KLPicture* out)
{
  if (!planesOf(inst, {bg, fg, matte, out})) return nullptr;
  if (out->Width < bg->Width || out->Height < bg->Height) {
    inst->Services->KLSetLocalError(inst, kUnsupportedSize);
    return nullptr;
  }
  return compose(bg, fg, matte, opacity, source, method, mode, inst, out, false) ? out : nullptr;
}

KLPicture* PasterCompose(const KLPicture* bg, const KLPicture* fg, const KLPicture* mask, float opacity,
                         int source, int method, int mode, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (!planesOf(inst, {bg, fg, mask})) return nullptr;
  KLPicture* out = s->KLPicNew(bg->Width, bg->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = bg->X;
  out->Y = bg->Y;
  if (!compose(bg, fg, mask, opacity, source, method, mode, inst, out, true)) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Overlay

int Overlay_Declare(KLInstance* inst)
{
  Overlay_Labels();
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Overlay", text)); };
  OverlayIds& id = overlayIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Overlay for TR4\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Overlay\";");
  else ScriptPrintf(inst, "eff.Name = \"Filters/Overlay\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(overlayLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(overlay_xpm));
  ScriptPrintf(inst, "eff.Type = \"Filter\";");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Overlay_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Overlay_RenderVideo));
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&Overlay_RenderVideoRT));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
               KL_ADDR(&id.background));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = DataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
               KL_ADDR(&id.foreground));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", (word *)" KL_PTR
               ", KLdfBothLimits|KLdfHideCurve );",
               KL_ADDR(&id.opacity), tr(overlayLabels.opacity));
  const struct {
    int* id;
    const char* label;
    const char* const* items;
    int count;
  } selectors[] = {
    {&id.source, overlayLabels.source, overlayLabels.sources, 6},
    {&id.method, overlayLabels.method, overlayLabels.methods, 3},
    {&id.mode, overlayLabels.mode, overlayLabels.modes, 12},
  };
  for (const auto& sel : selectors) {
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", (word *)" KL_PTR ", 0x0 );",
                 KL_ADDR(sel.id), sel.label, tr(sel.label));
    selectorItems(inst, *sel.id, sel.items, sel.count);
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Overlay_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, overlayIds.opacity, 0, 0.5, 1.0);
  s->KLParamSetLong(inst, overlayIds.source, 0, kSourceAlpha);
  return 1;
}

namespace {

float overlayOpacity(KLInstance* inst)
{
  return float(inst->Services->KLParamGetFloat(inst, overlayIds.opacity, 0, inst->ClipTime));
}

// Blending Mode, Opacity Method and Opacity Source, read in this order.
struct Selectors {
  int mode, method, source;
};

Selectors overlaySelectors(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  Selectors sel;
  sel.mode = s->KLParamGetLong(inst, overlayIds.mode, 0);
  sel.method = s->KLParamGetLong(inst, overlayIds.method, 0);
  sel.source = s->KLParamGetLong(inst, overlayIds.source, 0);
  return sel;
}

} // namespace

KLPicture* Overlay_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const float opacity = overlayOpacity(inst);
  void* fgInput = s->KLParamGetInput(inst, overlayIds.foreground, 0);
  void* bgInput = s->KLParamGetInput(inst, overlayIds.background, 0);
  KLPicture* fg = s->KLRenderPic(inst, fgInput, inst->Time);
  KLPicture* bg = s->KLRenderPic(inst, bgInput, inst->Time);
  if (!fg || !bg) return nullptr;
  KLPicture* out = s->KLPicNew(inst->Width, inst->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const Selectors sel = overlaySelectors(inst);
  if (!BlendCompose(bg, fg, fg, opacity, sel.source, sel.method, sel.mode, inst, out)) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}

int Overlay_RenderVideoRT(KLInstance* inst)
{
  if (inst->Depth != 32) return 0;
  if (!inst->InputA || !inst->InputB || !inst->Output) {
    inst->Services->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  const float opacity = overlayOpacity(inst);
  const auto header = [inst](void* pixels) {
    KLPicture pic{};
    pic.Width = int16_t(inst->Width);
    pic.Height = int16_t(inst->Height);
    pic.Pixels32 = static_cast<uint8_t*>(pixels);
    return pic;
  };
  // The engine fills the first buffer from "Background" and the second from
  // "Foreground": the same roles as the picture-returning callback, so a clip
  // looks the same whichever of the two renders it.
  const KLPicture bg = header(inst->InputA), fg = header(inst->InputB);
  KLPicture out = header(inst->Output);
  const Selectors sel = overlaySelectors(inst);
  return BlendCompose(&bg, &fg, &fg, opacity, sel.source, sel.method, sel.mode, inst, &out) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Paster tool

int PasterTool_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  PasterTool_Labels();
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Paster KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Paster tool\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(overlayLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(paster_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&PasterTool_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&PasterTool_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Background\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Foreground\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Mask\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\" );");
  const struct {
    const char* name;
    const char* const* items;
    int count;
  } selectors[] = {
    {overlayLabels.source, overlayLabels.sources, 6},
    {overlayLabels.method, overlayLabels.methods, 6},
    {overlayLabels.mode, overlayLabels.modes, 12},
  };
  for (const auto& sel : selectors) {
    ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"%s\" );", sel.name);
    for (int i = 0; i < sel.count; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", sel.name, sel.items[i],
                   unsigned(i));
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int PasterTool_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, kPasterOpacity, 0, 0.5, 1.0);
  s->KLParamSetLong(inst, kPasterSource, 0, kSourceAlpha);
  return 1;
}

KLPicture* PasterTool_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const float opacity = float(s->KLParamGetFloat(inst, kPasterOpacity, 0, inst->ClipTime));
  void* maskInput = s->KLParamGetInput(inst, kPasterMask, 0);
  void* fgInput = s->KLParamGetInput(inst, kPasterForeground, 0);
  void* bgInput = s->KLParamGetInput(inst, kPasterBackground, 0);
  KLPicture* mask = maskInput ? s->KLRenderPic(inst, maskInput, inst->Time) : nullptr;
  KLPicture* fg = s->KLRenderPic(inst, fgInput, inst->Time);
  KLPicture* bg = s->KLRenderPic(inst, bgInput, inst->Time);
  if (!bg || !fg || (maskInput && !mask)) return nullptr;
  const int mode = s->KLParamGetLong(inst, kPasterMode, 0);
  const int method = s->KLParamGetLong(inst, kPasterMethod, 0);
  const int source = s->KLParamGetLong(inst, kPasterSource, 0);
  return PasterCompose(bg, fg, mask ? mask : fg, opacity, source, method, mode, inst);
}
