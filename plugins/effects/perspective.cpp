// Perspective: moves, turns and scales a picture in three dimensions and
// draws it over a background through a pinhole camera. The TR5 effect draws
// in real time over the copied background; the KL2 effect into a copy of its
// background (or a transparent frame). Both draw with Perspective_Rasterize,
// which casts one ray per output pixel (three for maximal smoothing) onto the
// picture's plane, samples the source there and blends in 1/4096 steps.
#include "effects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
// GCC 12's AVX-512 header fills the unused lanes of its intrinsics from a
// self-initialised "undefined" vector, which its own uninitialised-use check
// then reports in every function that inlines them.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

// Field ids; both effects declare their fields in the same order.
struct PerspectiveIds {
  // The gaps in the default ids (5, 9, 12, 15) are the group fields that declareFields adds after
  // their members. The declaration script writes the real ids over these, so the objects must
  // outlive the declaration and stay writable.
  int input, background;
  int x = 2, y = 3, z = 4, rx = 6, ry = 7, rz = 8, sx = 10, sy = 11, pivotX = 13, pivotY = 14, fov = 16,
      opacity = 17, filtering = 18, composing = 19;
};
// The TR5 effect declares its input first and its background second; the KL2 effect does it the
// other way round, so the two pairs are swapped.
PerspectiveIds tr5Ids{0, 1};
PerspectiveIds kl2Ids{1, 0};

// Label texts shared by both effects. They are empty until Perspective_Labels runs, which
// Perspective_Declare does before reading any of them.
struct PerspectiveLabels {
  const char* description;
  const char* input;
  const char* image;
  const char* position;
  const char* rotation;
  const char* scale;
  const char* pivot;
  const char* fov;
  const char* fovKL2;
  const char* opacity;
  const char* filtering;
  const char* composing;
  // An item's index in these two arrays is the value stored in the parameter, so their order must
  // match the filtering values 0..2 and the composing modes 0..5 that the rasteriser branches on.
  const char* filterings[3];
  const char* composings[6];
} perspectiveLabels;

void Perspective_Labels()
{
  // The initialiser is positional: a label added or moved in PerspectiveLabels must be added or
  // moved here at the same place, since all entries have text types and a mix-up could still
  // compile.
  perspectiveLabels = {
    "3D picture motion...",
    "Input",
    "Image",
    "Position",
    "Rotation",
    "Scale",
    "Pivot",
    "FOV",
    "FoV",
    "Opacity",
    "Filtering",
    "Composing",
    {"No image filtering", "2x2 smoothing (fast)", "Maximal smoothing (slow)"},
    {"Opaque", "Alpha", "Intensity", "R", "G", "B"},
  };
}

// ---------------------------------------------------------------------------
// Rasteriser

struct Vec {
  float x, y, z;
};
float dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The eye sits at (cx0, cy0, -D) and the screen is the plane z = 0, in output pixels. U and V are
// the picture's unit axes, N is its normal, and K is N dotted with the vector from the eye to the
// picture's position. p is borrowed and must outlive the camera.
struct Camera {
  float cx0, cy0, D, K;
  Vec U, V, N;
  const PerspectiveParams* p;

  // The ray through output pixel (i, j): false when it misses the plane;
  // t is the ray's parameter (1 on the screen plane).
  bool cast(float i, float j, float& t, float& u, float& v) const
  {
    // Direction from the eye to the pixel on the screen plane, not normalised, so that t = 1 lands
    // exactly on the screen.
    const Vec d{i - cx0, j - cy0, D};
    // q is zero when the ray runs parallel to the picture's plane. Returning before the division
    // leaves t, u and v untouched.
    const float q = dot(N, d);
    if (q == 0) return false;
    t = K / q;
    // The hit point relative to the picture's position: eye plus t times direction, minus
    // position. In z the eye contributes -D.
    const Vec e{cx0 + t * d.x - p->posX, cy0 + t * d.y - p->posY, t * D - D - p->posZ};
    // Projecting on the picture's axes and dividing by the scale gives source pixels; adding the
    // pivot makes the pivot pixel land on the position. With no rotation, posZ 0 and the position
    // at the screen centre, the centre ray has t = 1 and e = 0, so u = pivotX. A zero scale gives
    // an infinity or NaN, which the samplers reject.
    u = dot(e, U) / p->scaleX + p->pivotX;
    v = dot(e, V) / p->scaleY + p->pivotY;
    return true;
  }
};

// The rays through n consecutive pixels of one row, from column x0: the same
// arithmetic as Camera::cast, written without branches so that the compiler
// makes vector code of it (no fused multiply-add: the results are those of
// cast to the bit). hit is 0 where the ray misses the plane.
struct RowCasts {
  float* t;
  float* u;
  float* v;
  uint8_t* hit;
};

// Forced inlining makes each wrapper below compile its own copy of this loop for its own
// instruction set; as an ordinary call they could share one baseline copy.
inline __attribute__((always_inline)) void castRowBody(const Camera& cam, float j, int x0, int n, const RowCasts& r)
{
  // The camera and parameters are copied to locals, and the outputs are marked as not overlapping,
  // so the compiler need not reload them after each float store. Callers must therefore pass four
  // distinct arrays with room for n entries each.
  const PerspectiveParams& p = *cam.p;
  const float cx0 = cam.cx0, cy0 = cam.cy0, D = cam.D, K = cam.K;
  const Vec N = cam.N, U = cam.U, V = cam.V;
  const float dy = j - cy0;
  const float posX = p.posX, posY = p.posY, posZ = p.posZ, scaleX = p.scaleX, scaleY = p.scaleY,
              pivotX = p.pivotX, pivotY = p.pivotY;
  float* __restrict ts = r.t;
  float* __restrict us = r.u;
  float* __restrict vs = r.v;
  uint8_t* __restrict hits = r.hit;
  for (int c = 0; c < n; ++c) {
    const float dx = float(x0 + c) - cx0;
    const float q = N.x * dx + N.y * dy + N.z * D;
    // No test for q = 0 here: the division then gives an infinity or NaN in t, u and v, and the
    // zero in hits tells the readers to ignore them.
    const float t = K / q;
    const float ex = cx0 + t * dx - posX, ey = cy0 + t * dy - posY, ez = t * D - D - posZ;
    ts[c] = t;
    us[c] = (ex * U.x + ey * U.y + ez * U.z) / scaleX + pivotX;
    vs[c] = (ex * V.x + ey * V.y + ez * V.z) / scaleY + pivotY;
    hits[c] = q != 0;
  }
}

void castRowBase(const Camera& cam, float j, int x0, int n, const RowCasts& r) { castRowBody(cam, j, x0, n, r); }

#if defined(__x86_64__) && !defined(__clang__)
// The target names avx2 without fma. With fma allowed, gcc may by default join a product and a sum
// into one rounding, and the last bits would differ from Camera::cast.
__attribute__((target("avx2"))) void castRowAvx2(const Camera& cam, float j, int x0, int n, const RowCasts& r)
{
  castRowBody(cam, j, x0, n, r);
}
#endif

// Chooses between rays cast a row at a time and rays cast pixel by pixel. Perspective_Rasterize
// reads it once per call, so a change takes effect from the next call on.
std::atomic<bool> rowCastsOn{true};

void castRow(const Camera& cam, float j, int x0, int n, const RowCasts& r)
{
#if defined(__x86_64__) && !defined(__clang__)
  // The processor is asked once, at the first call; the initialisation of a local static is
  // thread-safe in C++.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return castRowAvx2(cam, j, x0, n, r);
#endif
  castRowBase(cam, j, x0, n, r);
}

// Truncation towards zero of a source coordinate; coordinates far outside
// every picture are held there so the conversion stays defined.
int ftoi(float v) { return int(std::clamp(v, -1.0e8f, 1.0e8f)); }

// Rows are packed without padding, four bytes a pixel in the order blue, green, red, alpha. The
// product is taken in size_t so it can't overflow int. Nothing checks the bounds: x and y must
// already lie inside the picture.
const uint8_t* sourceAt(const KLPicture* s, int x, int y)
{
  return s->Pixels32 + (size_t(y) * size_t(s->Width) + size_t(x)) * 4;
}

// The samplers first store the four channels with alpha and op at zero, then set those two
// according to the composing mode.
struct Sample {
  int b, g, r, a; // channel values 0..255
  int alpha;      // the written alpha byte
  int op;         // blend strength 0..4096
};

// Callers deal with modes 0 and 2 themselves, so the default serves mode 1, whose strength comes
// from the alpha channel.
int channelOf(const Sample& s, int composing)
{
  switch (composing) {
  case 3: return s.r;
  case 4: return s.g;
  case 5: return s.b;
  default: return s.a;
  }
}

// Composing modes outside 0..5 behave as Alpha.
int composingMode(int c) { return c >= 0 && c <= 5 ? c : 1; }

bool sampleNearest(const KLPicture* src, float u, float v, int composing, int opacity, Sample& s)
{
  // Written as a negated "inside" test because every comparison with NaN is false: a NaN
  // coordinate counts as outside. Past this line both coordinates are non-negative, so truncation
  // is the same as floor.
  if (!(u >= 0 && u < src->Width && v >= 0 && v < src->Height)) return false;
  const uint8_t* p = sourceAt(src, ftoi(u), ftoi(v));
  s = {p[0], p[1], p[2], p[3], 0, 0};
  switch (composing) {
  case 0:
    s.alpha = s.a;
    s.op = opacity;
    break;
  case 2:
    s.alpha = (s.r + s.g + s.b) / 3;
    s.op = opacity * s.alpha / 255;
    break;
  default:
    s.alpha = channelOf(s, composing);
    // Strength is opacity scaled by a byte: opacity 4096 with alpha 128 gives 524288 / 255 = 2056.
    // The largest product, 4096 * 255, fits easily in an int.
    s.op = opacity * s.alpha / 255;
    break;
  }
  return true;
}

// An approximate floor. -0.5 becomes -1.499 and truncates to -1, while -1.0 becomes -1.999 and
// also gives -1. Values less than about 0.001 below a whole negative number or zero are taken as
// that number (-0.0005 gives 0), so the fraction a caller derives can be slightly negative.
int floorish(float v) { return v >= 0 ? ftoi(v + 0.000001f) : ftoi(v - 0.999f); }

bool sampleBilinear(const KLPicture* src, float u, float v, int composing, int opacity, Sample& s)
{
  // NaN would pass through std::clamp in ftoi unchanged, and converting it to int is undefined, so
  // it must be turned away first.
  if (!(u == u) || !(v == v)) return false;
  const int w = src->Width, h = src->Height;
  const int ui = floorish(u), vi = floorish(v);
  // The 2x2 block starts at (ui, vi). Starting at -1 or at the last column or row it still touches
  // the picture, which is what fades the borders over one pixel.
  if (ui < -1 || vi < -1 || ui >= w || vi >= h) return false;
  const float fx = u - ui, fy = v - vi, gx = 1 - fx, gy = 1 - fy;
  // Bit 0 of k selects the right column and bit 1 the lower row, in the same order as the offsets
  // in the loop. The four weights add up to 1 apart from rounding.
  const float weight[4] = {gx * gy, fx * gy, gx * fy, fx * fy};
  float sum[4] = {0, 0, 0, 0};
  // The part of the block's weight that lies on real pixels. Colours come from the clamped pixels
  // at full weight, so a border loses strength through this coverage and does not darken.
  float inside = 0;
  bool all = true;
  for (int k = 0; k < 4; ++k) {
    const int x = ui + (k & 1), y = vi + (k >> 1);
    const bool in = x >= 0 && x < w && y >= 0 && y < h;
    if (in) inside += weight[k];
    else all = false;
    // An outside sample takes the nearest inside one of the block.
    const uint8_t* p = sourceAt(src, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1));
    for (int c = 0; c < 4; ++c) sum[c] += weight[k] * p[c];
  }
  // A block fully inside is given 255 outright, since the rounded weight sum could truncate to
  // 254. On the left border u = -0.25 gives ui = -1 and fx = 0.75, so the coverage is 191 and
  // opacity 4096 drops to 3067.
  const int c = all ? 255 : std::clamp(ftoi(255 * inside), 0, 255);
  s = {std::clamp(ftoi(sum[0]), 0, 255), std::clamp(ftoi(sum[1]), 0, 255), std::clamp(ftoi(sum[2]), 0, 255),
       std::clamp(ftoi(sum[3]), 0, 255), 0, 0};
  switch (composing) {
  case 0:
    s.alpha = c * s.a / 255;
    s.op = opacity * c / 255;
    break;
  case 2:
    // 765 is 3 * 255: one division does both the mean of the three colours and the scaling by
    // coverage.
    s.alpha = (s.r + s.g + s.b) * c / 765;
    s.op = opacity * s.alpha / 255;
    break;
  default: {
    const int ch = channelOf(s, composing);
    s.alpha = c * ch / 255;
    // 65025 is 255 * 255. The product reaches at most 4096 * 65025, about 2^28, and still fits in
    // an int; dividing once at the end loses less than dividing after each factor.
    s.op = opacity * c * ch / 65025;
    break;
  }
  }
  return true;
}

// A ray's result: whether it hit the plane, its parameter and the source
// coordinates there.
struct Cast {
  bool hit;
  float t, u, v;
};

Cast castAt(const Camera& cam, float i, float j)
{
  // Zeroed first because Camera::cast writes nothing when the ray misses; hit must be tested
  // before the other members are used.
  Cast c{};
  c.hit = cam.cast(i, j, c.t, c.u, c.v);
  return c;
}

// The footprint of the pixel whose own ray is `own`, with the rays of its
// right and lower neighbours, averaged over the source.
bool sampleArea(const Cast& own, const Cast& right, const Cast& below, const KLPicture* src, int composing,
                int opacity, Sample& s)
{
  // A ray with t of zero or less meets the plane at or behind the eye, where nothing may be drawn.
  if (!own.hit || !(own.t > 0)) return false;
  const float u = own.u, v = own.v;
  float uMin = u, uMax = u, vMin = v, vMax = v;
  // The footprint is the box around the three source points. A neighbour that misses the plane or
  // meets it behind the eye is left out, so near the horizon the box is built from the points that
  // remain.
  for (const Cast* n : {&right, &below}) {
    if (n->hit && n->t >= 0) {
      uMin = std::min(uMin, n->u);
      uMax = std::max(uMax, n->u);
      vMin = std::min(vMin, n->v);
      vMax = std::max(vMax, n->v);
    }
  }
  // std::min and std::max keep their first argument when the comparison fails, so a NaN from a
  // neighbour is dropped above. A NaN of the pixel's own ray stays in the bounds and is caught
  // here, before ftoi sees it.
  if (!(uMin == uMin) || !(uMax == uMax) || !(vMin == vMin) || !(vMax == vMax)) return false;
  const int w = src->Width, h = src->Height;
  // The start truncates and the end rounds up: vMax 3.0 gives 3 and 3.2 gives 4. A negative end
  // truncates towards zero, so a footprint ending at -0.5 still reaches row 0, with weight 0.5.
  int vStart = ftoi(vMin + 0.000001f), vEnd = vMax >= 0 ? ftoi(vMax + 0.99f) : ftoi(vMax);
  int uStart = ftoi(uMin + 0.000001f), uEnd = uMax >= 0 ? ftoi(uMax + 0.99f) : ftoi(uMax);
  vStart = std::max(vStart, 0);
  uStart = std::max(uStart, 0);
  vEnd = std::min(vEnd, h - 1);
  uEnd = std::min(uEnd, w - 1);
  // The extent of the footprint before clipping, widened by one pixel each way. It is at least 1,
  // so the division by it further down can't be by zero.
  const float area = (vMax - vMin + 1) * (uMax - uMin + 1);
  // Partial weights of the border rows and columns. For vMin 2.25 and vMax 4.5 the rows are 2..5
  // with weights 0.75, 1, 1 and 0.5; they sum to 3.25, which is vMax - vMin + 1, the factor used
  // in area. Where clipping moved an edge inwards, the max keeps that edge at full weight.
  const float wTop = 1 - std::max(0.0f, vMin - vStart), wBottom = 1 - std::max(0.0f, vEnd - vMax);
  const float wLeft = 1 - std::max(0.0f, uMin - uStart), wRight = 1 - std::max(0.0f, uEnd - uMax);
  // Clipping can leave nothing when the footprint lies wholly beside the picture.
  if (vEnd < vStart || uEnd < uStart) return false;
  // LR and TB are for a footprint one column wide or one row high, where the same pixels are both
  // first and last and must carry both partial weights.
  const int L = ftoi(255 * wLeft), R = ftoi(255 * wRight), LR = ftoi(L * wRight);
  const int T = ftoi(255 * wTop), B = ftoi(255 * wBottom), TB = ftoi(T * wBottom);
  // 64 bits because a strongly reduced picture puts many source pixels into one output pixel: the
  // sum times 255 below would pass 2^31 after about 33000 white pixels.
  int64_t sumW = 0, sum[4] = {0, 0, 0, 0};
  for (int r = vStart; r <= vEnd; ++r) {
    const int rowW = r == vStart ? (r == vEnd ? TB : T) : (r == vEnd ? B : 255);
    const uint8_t* p = sourceAt(src, uStart, r);
    for (int x = uStart; x <= uEnd; ++x, p += 4) {
      const int colW = x == uStart ? (x == uEnd ? LR : L) : (x == uEnd ? R : 255);
      // When colW is 255 the general formula gives rowW as well, so the shortcut changes no
      // result; it spares a division for the inner columns.
      const int wgt = colW == 255 ? rowW : colW * rowW / 255;
      sumW += wgt;
      for (int c = 0; c < 4; ++c) sum[c] += p[c] * wgt / 255;
    }
  }
  // Small border weights can all truncate to zero; without this test the averages would divide by
  // zero.
  if (sumW < 1) return false;
  // Dividing by the weight actually gathered gives the mean of the pixels inside the picture. Each
  // term was at most its weight, so the results stay within 0..255.
  s = {int(sum[0] * 255 / sumW), int(sum[1] * 255 / sumW), int(sum[2] * 255 / sumW), int(sum[3] * 255 / sumW), 0, 0};
  // Coverage: the weight gathered against that of the unclipped footprint. It is close to 255 well
  // inside the picture and falls as the footprint leaves it.
  const int k = std::clamp(ftoi(float(sumW) / area), 0, 255);
  switch (composing) {
  case 0:
    s.alpha = k * s.a / 255;
    s.op = opacity * k / 255;
    break;
  // Unlike the other modes, the written alpha here is the plain average; coverage enters through
  // the blend strength.
  case 1:
    s.alpha = s.a;
    s.op = opacity * k * s.a / 65025;
    break;
  case 2:
    s.alpha = (s.r + s.g + s.b) * k / 765;
    s.op = opacity * s.alpha / 255;
    break;
  default:
    s.alpha = k * channelOf(s, composing) / 255;
    s.op = opacity * s.alpha / 255;
    break;
  }
  return true;
}

} // namespace

namespace {

// Nearest sampling and the blend of one row from its rays: what
// sampleNearest and the blend below do pixel by pixel, with the composing
// mode fixed per instantiation (3, 4, 5 read red, green, blue).
template <int Composing>
void nearestRow(const RowCasts& r, const KLPicture* src, int opacity, uint8_t* o, int n)
{
  const float fw = float(src->Width), fh = float(src->Height);
  const size_t sw = size_t(src->Width);
  for (int col = 0; col < n; ++col, o += 4) {
    const float u = r.u[col], v = r.v[col];
    if (!(r.hit[col] && r.t[col] > 0) || !(u >= 0 && u < fw && v >= 0 && v < fh)) {
      // A pixel the picture does not cover keeps the background's colours and gets alpha 0, in
      // every composing mode.
      o[3] = 0;
      continue;
    }
    // The conversions need no clamp because the test above has confined u and v to the picture;
    // the index is that of sourceAt.
    const uint8_t* p = src->Pixels32 + (size_t(int(v)) * sw + size_t(int(u))) * 4;
    int alpha, op;
    if constexpr (Composing == 0) {
      alpha = p[3];
      op = opacity;
    } else {
      if constexpr (Composing == 2) alpha = (p[2] + p[1] + p[0]) / 3;
      else if constexpr (Composing == 3) alpha = p[2];
      else if constexpr (Composing == 4) alpha = p[1];
      else if constexpr (Composing == 5) alpha = p[0];
      else alpha = p[3];
      op = opacity * alpha / 255;
    }
    op = std::clamp(op, 0, 4096);
    // The two weights add up to 4096, so op 4096 yields the source exactly and op 0 leaves the
    // background. With source 200, background 100 and op 2056 the sum is 615200, and shifting by
    // 12 gives 150.
    o[0] = uint8_t((p[0] * op + o[0] * (4096 - op)) >> 12);
    o[1] = uint8_t((p[1] * op + o[1] * (4096 - op)) >> 12);
    o[2] = uint8_t((p[2] * op + o[2] * (4096 - op)) >> 12);
    o[3] = uint8_t(alpha);
  }
}

using NearestRow = void (*)(const RowCasts&, const KLPicture*, int, uint8_t*, int);
// Indexed directly by composing mode, so the index must be 0..5; composingMode sees to that. The
// vector tables below keep the same order.
const NearestRow kNearestRows[6] = {nearestRow<0>, nearestRow<1>, nearestRow<2>,
                                    nearestRow<3>, nearestRow<4>, nearestRow<5>};

#if defined(__x86_64__) && !defined(__clang__)
// Tells nearestRows and bilinearRows that the vector tables below exist; other compilers and
// processors use the plain loops.
#define TAV_PERSPECTIVE_VECTOR 1
// nearestRow eight (sixteen) pixels a step: the source pixels gathered by
// index, each channel's blend p * op + o * (4096 - op) one multiply-add of
// 16-bit pairs, op = opacity * alpha / 255 as a float quotient (exact: the
// product is below 2^21, so the quotient's rounding never crosses a whole
// number) and (r + g + b) / 3 as (x * 43691) >> 17 (exact below 2^16).
// Pixels whose ray misses the picture keep their colours and get alpha 0.
template <int Composing>
__attribute__((target("avx2"))) void nearestRowAvx2(const RowCasts& r, const KLPicture* src, int opacity,
                                                    uint8_t* o, int n)
{
  const __m256 fw = _mm256_set1_ps(float(src->Width)), fh = _mm256_set1_ps(float(src->Height)),
               zero = _mm256_setzero_ps();
  // Pixels are handled as little-endian 32-bit words with blue lowest and alpha in the top byte,
  // so ANDing with 0xFFFFFF keeps the colours and clears the alpha.
  const __m256i sw = _mm256_set1_epi32(src->Width), bytes = _mm256_set1_epi32(255),
                vop = _mm256_set1_epi32(opacity), full = _mm256_set1_epi32(4096), colours = _mm256_set1_epi32(0xFFFFFF);
  const int* base = reinterpret_cast<const int*>(src->Pixels32);
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256 t = _mm256_loadu_ps(r.t + c), u = _mm256_loadu_ps(r.u + c), v = _mm256_loadu_ps(r.v + c);
    // Loads exactly eight hit bytes and widens each to a 32-bit lane, to match the float
    // comparisons.
    const __m256i hit = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.hit + c)));
    // The ordered comparisons are false for NaN, so lanes are rejected just as in the scalar test.
    __m256 ok = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(hit, _mm256_setzero_si256())),
                              _mm256_cmp_ps(t, zero, _CMP_GT_OQ));
    ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_cmp_ps(u, zero, _CMP_GE_OQ), _mm256_cmp_ps(u, fw, _CMP_LT_OQ)));
    ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(v, fh, _CMP_LT_OQ)));
    const __m256i okMask = _mm256_castps_si256(ok);
    uint8_t* d = o + 4 * c;
    const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
    // When none of the eight rays hits the picture, the gather and the blend are skipped and just
    // the alpha bytes are cleared.
    if (_mm256_testz_si256(okMask, okMask)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_and_si256(dst, colours));
      continue;
    }
    // Lanes outside the picture may convert to meaningless integers; the mask turns them into
    // index 0.
    const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_and_si256(_mm256_cvttps_epi32(v), okMask), sw),
                                         _mm256_and_si256(_mm256_cvttps_epi32(u), okMask));
    // The gather reads no memory for lanes whose mask is clear and leaves them zero. The scale of
    // 4 makes the index count pixels.
    const __m256i p = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, idx, okMask, 4);
    const __m256i pb = _mm256_and_si256(p, bytes), pg = _mm256_and_si256(_mm256_srli_epi32(p, 8), bytes),
                  pr = _mm256_and_si256(_mm256_srli_epi32(p, 16), bytes), pa = _mm256_srli_epi32(p, 24);
    __m256i alpha, op;
    if constexpr (Composing == 0) {
      alpha = pa;
      op = vop;
    } else {
      if constexpr (Composing == 2)
        alpha = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_add_epi32(pr, pg), pb),
                                                     _mm256_set1_epi32(43691)),
                                  17);
      else if constexpr (Composing == 3) alpha = pr;
      else if constexpr (Composing == 4) alpha = pg;
      else if constexpr (Composing == 5) alpha = pb;
      else alpha = pa;
      op = _mm256_cvttps_epi32(
        _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_mullo_epi32(vop, alpha)), _mm256_set1_ps(255.0f)));
    }
    op = _mm256_min_epi32(_mm256_max_epi32(op, _mm256_setzero_si256()), full);
    // Each lane holds op in its low half and 4096 - op in its high half, matching the source byte
    // in the low half and the background byte in the high half below. Both weights fit in a signed
    // 16-bit number, as the multiply-add needs.
    const __m256i w = _mm256_or_si256(op, _mm256_slli_epi32(_mm256_sub_epi32(full, op), 16));
    // The lambda needs the target attribute itself: gcc compiles it as a function of its own, and
    // the intrinsics in it require AVX2. Its result is at most 255, so the channels can be shifted
    // and ORed without masking.
    const auto channel = [&](__m256i pc, int shift) __attribute__((target("avx2"))) {
      const __m256i oc = _mm256_and_si256(_mm256_srli_epi32(dst, shift), bytes);
      return _mm256_srli_epi32(_mm256_madd_epi16(_mm256_or_si256(pc, _mm256_slli_epi32(oc, 16)), w), 12);
    };
    const __m256i res = _mm256_or_si256(
      _mm256_or_si256(channel(pb, 0), _mm256_slli_epi32(channel(pg, 8), 8)),
      _mm256_or_si256(_mm256_slli_epi32(channel(pr, 16), 16), _mm256_slli_epi32(alpha, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_blendv_epi8(_mm256_and_si256(dst, colours), res, okMask));
  }
  // The last n % 8 pixels go through the scalar loop, with all pointers moved on by c.
  if (c < n) nearestRow<Composing>(RowCasts{r.t + c, r.u + c, r.v + c, r.hit + c}, src, opacity, o + 4 * c, n - c);
}

// avx512bw is needed for the 16-bit multiply-add on full-width registers; the dispatch functions
// below test for both features.
#define TAV_PERSPECTIVE_AVX512 "avx512f,avx512bw"
// The AVX-512 helpers below are lambdas local to their functions: their
// vector arguments and results never cross a compiled boundary, so gcc's note
// that such a result's calling convention differs without AVX-512 is moot.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Takes the same steps as nearestRowAvx2 with mask registers in place of vector masks. A change to
// the sampling or the blend must be made here, in nearestRowAvx2, in nearestRow and in
// Perspective_Rasterize alike, or the picture would depend on the processor.
template <int Composing>
__attribute__((target(TAV_PERSPECTIVE_AVX512))) void nearestRowAvx512(const RowCasts& r, const KLPicture* src,
                                                                      int opacity, uint8_t* o, int n)
{
  const __m512 fw = _mm512_set1_ps(float(src->Width)), fh = _mm512_set1_ps(float(src->Height)),
               zero = _mm512_setzero_ps();
  const __m512i sw = _mm512_set1_epi32(src->Width), bytes = _mm512_set1_epi32(255),
                vop = _mm512_set1_epi32(opacity), full = _mm512_set1_epi32(4096), colours = _mm512_set1_epi32(0xFFFFFF);
  const int* base = reinterpret_cast<const int*>(src->Pixels32);
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m512 t = _mm512_loadu_ps(r.t + c), u = _mm512_loadu_ps(r.u + c), v = _mm512_loadu_ps(r.v + c);
    const __m512i hit = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.hit + c)));
    __mmask16 ok = _mm512_test_epi32_mask(hit, hit) & _mm512_cmp_ps_mask(t, zero, _CMP_GT_OQ);
    ok &= _mm512_cmp_ps_mask(u, zero, _CMP_GE_OQ) & _mm512_cmp_ps_mask(u, fw, _CMP_LT_OQ);
    ok &= _mm512_cmp_ps_mask(v, zero, _CMP_GE_OQ) & _mm512_cmp_ps_mask(v, fh, _CMP_LT_OQ);
    uint8_t* d = o + 4 * c;
    const __m512i dst = _mm512_loadu_si512(d);
    if (!ok) {
      _mm512_storeu_si512(d, _mm512_and_si512(dst, colours));
      continue;
    }
    // The zeroing conversion gives index 0 to lanes outside the picture, which the masked gather
    // then doesn't read.
    const __m512i idx = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_maskz_cvttps_epi32(ok, v), sw),
                                         _mm512_maskz_cvttps_epi32(ok, u));
    const __m512i p = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ok, idx, base, 4);
    const __m512i pb = _mm512_and_si512(p, bytes), pg = _mm512_and_si512(_mm512_srli_epi32(p, 8), bytes),
                  pr = _mm512_and_si512(_mm512_srli_epi32(p, 16), bytes), pa = _mm512_srli_epi32(p, 24);
    __m512i alpha, op;
    if constexpr (Composing == 0) {
      alpha = pa;
      op = vop;
    } else {
      if constexpr (Composing == 2)
        alpha = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_add_epi32(_mm512_add_epi32(pr, pg), pb),
                                                     _mm512_set1_epi32(43691)),
                                  17);
      else if constexpr (Composing == 3) alpha = pr;
      else if constexpr (Composing == 4) alpha = pg;
      else if constexpr (Composing == 5) alpha = pb;
      else alpha = pa;
      op = _mm512_cvttps_epi32(
        _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_mullo_epi32(vop, alpha)), _mm512_set1_ps(255.0f)));
    }
    op = _mm512_min_epi32(_mm512_max_epi32(op, _mm512_setzero_si512()), full);
    const __m512i w = _mm512_or_si512(op, _mm512_slli_epi32(_mm512_sub_epi32(full, op), 16));
    const auto channel = [&](__m512i pc, int shift) __attribute__((target(TAV_PERSPECTIVE_AVX512))) {
      const __m512i oc = _mm512_and_si512(_mm512_srli_epi32(dst, unsigned(shift)), bytes);
      return _mm512_srli_epi32(_mm512_madd_epi16(_mm512_or_si512(pc, _mm512_slli_epi32(oc, 16)), w), 12);
    };
    const __m512i res = _mm512_or_si512(
      _mm512_or_si512(channel(pb, 0), _mm512_slli_epi32(channel(pg, 8), 8)),
      _mm512_or_si512(_mm512_slli_epi32(channel(pr, 16), 16), _mm512_slli_epi32(alpha, 24)));
    _mm512_storeu_si512(d, _mm512_mask_blend_epi32(ok, _mm512_and_si512(dst, colours), res));
  }
  if (c < n) nearestRow<Composing>(RowCasts{r.t + c, r.u + c, r.v + c, r.hit + c}, src, opacity, o + 4 * c, n - c);
}

// Bilinear sampling and the blend of one row from its rays, as
// sampleBilinear and the blend below do them pixel by pixel.
template <int Composing>
void bilinearRow(const RowCasts& r, const KLPicture* src, int opacity, uint8_t* o, int n)
{
  // Used for the pixels left over after bilinearRowAvx512's blocks of sixteen; without the vector
  // version Perspective_Rasterize runs its own loop instead.
  for (int col = 0; col < n; ++col, o += 4) {
    Sample s{};
    if (!(r.hit[col] && r.t[col] > 0) || !sampleBilinear(src, r.u[col], r.v[col], Composing, opacity, s)) {
      o[3] = 0;
      continue;
    }
    const int op = std::clamp(s.op, 0, 4096);
    o[0] = uint8_t((s.b * op + o[0] * (4096 - op)) >> 12);
    o[1] = uint8_t((s.g * op + o[1] * (4096 - op)) >> 12);
    o[2] = uint8_t((s.r * op + o[2] * (4096 - op)) >> 12);
    o[3] = uint8_t(std::clamp(s.alpha, 0, 255));
  }
}

// bilinearRow sixteen pixels a step. The float steps are those of
// sampleBilinear one by one, in its order and without fused multiply-adds,
// so every sum is the same to the bit; the integer quotients are float (or,
// past 2^24, double) quotients truncated, exact at these sizes.
template <int Composing>
__attribute__((target(TAV_PERSPECTIVE_AVX512), optimize("fp-contract=off"))) void
bilinearRowAvx512(const RowCasts& r, const KLPicture* src, int opacity, uint8_t* o, int n)
{
  const int w = src->Width, h = src->Height;
  const __m512i vw = _mm512_set1_epi32(w), vh = _mm512_set1_epi32(h), zeroi = _mm512_setzero_si512(),
                w1 = _mm512_set1_epi32(w - 1), h1 = _mm512_set1_epi32(h - 1), minus1 = _mm512_set1_epi32(-1),
                one = _mm512_set1_epi32(1), bytes = _mm512_set1_epi32(255), vop = _mm512_set1_epi32(opacity),
                full = _mm512_set1_epi32(4096), colours = _mm512_set1_epi32(0xFFFFFF);
  const __m512 zero = _mm512_setzero_ps(), onef = _mm512_set1_ps(1.0f), lo = _mm512_set1_ps(-1.0e8f),
               hi = _mm512_set1_ps(1.0e8f), f255 = _mm512_set1_ps(255.0f);
  const int* base = reinterpret_cast<const int*>(src->Pixels32);
  // The vector form of the scalar floorish, with ftoi's clamp included. For NaN the max returns
  // its second operand, so such lanes become -1.0e8; the ordered test below rejects them as well.
  const auto floorish = [&](__m512 v) __attribute__((target(TAV_PERSPECTIVE_AVX512))) {
    const __mmask16 up = _mm512_cmp_ps_mask(v, zero, _CMP_GE_OQ);
    __m512 a = _mm512_mask_blend_ps(up, _mm512_sub_ps(v, _mm512_set1_ps(0.999f)),
                                    _mm512_add_ps(v, _mm512_set1_ps(0.000001f)));
    a = _mm512_min_ps(_mm512_max_ps(a, lo), hi);
    return _mm512_cvttps_epi32(a);
  };
  // Exact for the products passed to it: the largest is 4096 * 255, well under the 2^24 up to
  // which a float holds every whole number.
  const auto quotient = [](__m512i a, float b) __attribute__((target(TAV_PERSPECTIVE_AVX512))) {
    return _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(a), _mm512_set1_ps(b)));
  };
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m512 t = _mm512_loadu_ps(r.t + c), u = _mm512_loadu_ps(r.u + c), v = _mm512_loadu_ps(r.v + c);
    const __m512i hit = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.hit + c)));
    __mmask16 ok = _mm512_test_epi32_mask(hit, hit) & _mm512_cmp_ps_mask(t, zero, _CMP_GT_OQ) &
                   _mm512_cmp_ps_mask(u, u, _CMP_ORD_Q) & _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    const __m512i ui = floorish(u), vi = floorish(v);
    // The same range as in sampleBilinear: a block may start at -1 and must start before the width
    // and the height.
    ok &= _mm512_cmpge_epi32_mask(ui, minus1) & _mm512_cmpge_epi32_mask(vi, minus1) &
          _mm512_cmplt_epi32_mask(ui, vw) & _mm512_cmplt_epi32_mask(vi, vh);
    uint8_t* d = o + 4 * c;
    const __m512i dst = _mm512_loadu_si512(d);
    if (!ok) {
      _mm512_storeu_si512(d, _mm512_and_si512(dst, colours));
      continue;
    }
    const __m512 fx = _mm512_sub_ps(u, _mm512_cvtepi32_ps(ui)), fy = _mm512_sub_ps(v, _mm512_cvtepi32_ps(vi));
    const __m512 gx = _mm512_sub_ps(onef, fx), gy = _mm512_sub_ps(onef, fy);
    const __m512 weight[4] = {_mm512_mul_ps(gx, gy), _mm512_mul_ps(fx, gy), _mm512_mul_ps(gx, fy),
                              _mm512_mul_ps(fx, fy)};
    __m512 sum[4] = {zero, zero, zero, zero}, inside = zero;
    __mmask16 all = 0xFFFF;
    for (int k = 0; k < 4; ++k) {
      const __m512i x = (k & 1) ? _mm512_add_epi32(ui, one) : ui, y = (k >> 1) ? _mm512_add_epi32(vi, one) : vi;
      const __mmask16 in = _mm512_cmpge_epi32_mask(x, zeroi) & _mm512_cmplt_epi32_mask(x, vw) &
                           _mm512_cmpge_epi32_mask(y, zeroi) & _mm512_cmplt_epi32_mask(y, vh);
      // Adds the corner's weight just in lanes where that corner is a real pixel, as the scalar if
      // does; all keeps the lanes where every corner so far was one.
      inside = _mm512_mask_add_ps(inside, in, inside, weight[k]);
      all &= in;
      // Corners outside are moved to the nearest border pixel, which also keeps the gather's index
      // inside the picture for the lanes it reads.
      const __m512i cx = _mm512_min_epi32(_mm512_max_epi32(x, zeroi), w1),
                    cy = _mm512_min_epi32(_mm512_max_epi32(y, zeroi), h1);
      const __m512i p =
        _mm512_mask_i32gather_epi32(zeroi, ok, _mm512_add_epi32(_mm512_mullo_epi32(cy, vw), cx), base, 4);
      for (int ch = 0; ch < 4; ++ch) {
        // The logical shift leaves alpha alone in its lane, so that channel needs no mask.
        const __m512i byte = ch == 3 ? _mm512_srli_epi32(p, 24) : _mm512_and_si512(_mm512_srli_epi32(p, unsigned(8 * ch)), bytes);
        sum[ch] = _mm512_add_ps(sum[ch], _mm512_mul_ps(weight[k], _mm512_cvtepi32_ps(byte)));
      }
    }
    // ftoi followed by the clamp to 0..255, as sampleBilinear does for each sum. The clamp matters
    // because slightly negative fractions can push a sum just outside the byte range.
    const auto channel = [&](__m512 f) __attribute__((target(TAV_PERSPECTIVE_AVX512))) {
      return _mm512_min_epi32(_mm512_max_epi32(_mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(f, lo), hi)), zeroi),
                              bytes);
    };
    // Lanes with all four corners inside get 255 directly, as in the scalar code, so rounding
    // can't cost them a step.
    const __m512i cov = _mm512_mask_blend_epi32(all, channel(_mm512_mul_ps(f255, inside)), bytes);
    const __m512i sb = channel(sum[0]), sg = channel(sum[1]), sr = channel(sum[2]), sa = channel(sum[3]);
    __m512i alpha, op;
    if constexpr (Composing == 0) {
      alpha = quotient(_mm512_mullo_epi32(cov, sa), 255.0f);
      op = quotient(_mm512_mullo_epi32(vop, cov), 255.0f);
    } else if constexpr (Composing == 2) {
      alpha = quotient(_mm512_mullo_epi32(_mm512_add_epi32(_mm512_add_epi32(sr, sg), sb), cov), 765.0f);
      op = quotient(_mm512_mullo_epi32(vop, alpha), 255.0f);
    } else {
      const __m512i chv = Composing == 3 ? sr : Composing == 4 ? sg : Composing == 5 ? sb : sa;
      alpha = quotient(_mm512_mullo_epi32(cov, chv), 255.0f);
      // opacity * c * ch reaches 2^28: its quotient in doubles.
      const __m512i num = _mm512_mullo_epi32(_mm512_mullo_epi32(vop, cov), chv);
      const __m512d q = _mm512_set1_pd(65025.0);
      // Sixteen products don't fit in one register of doubles, so the lower and upper eight are
      // divided separately and joined again. A double holds every 32-bit integer exactly.
      const __m256i qlo = _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(num)), q));
      const __m256i qhi =
        _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(num, 1)), q));
      op = _mm512_inserti64x4(_mm512_castsi256_si512(qlo), qhi, 1);
    }
    op = _mm512_min_epi32(_mm512_max_epi32(op, zeroi), full);
    alpha = _mm512_min_epi32(_mm512_max_epi32(alpha, zeroi), bytes);
    const __m512i wts = _mm512_or_si512(op, _mm512_slli_epi32(_mm512_sub_epi32(full, op), 16));
    const auto blend = [&](__m512i pc, unsigned shift) __attribute__((target(TAV_PERSPECTIVE_AVX512))) {
      const __m512i oc = _mm512_and_si512(_mm512_srli_epi32(dst, shift), bytes);
      return _mm512_srli_epi32(_mm512_madd_epi16(_mm512_or_si512(pc, _mm512_slli_epi32(oc, 16)), wts), 12);
    };
    const __m512i res =
      _mm512_or_si512(_mm512_or_si512(blend(sb, 0), _mm512_slli_epi32(blend(sg, 8), 8)),
                      _mm512_or_si512(_mm512_slli_epi32(blend(sr, 16), 16), _mm512_slli_epi32(alpha, 24)));
    _mm512_storeu_si512(d, _mm512_mask_blend_epi32(ok, _mm512_and_si512(dst, colours), res));
  }
  if (c < n) bilinearRow<Composing>(RowCasts{r.t + c, r.u + c, r.v + c, r.hit + c}, src, opacity, o + 4 * c, n - c);
}

// Indexed by composing mode like kNearestRows; the bilinear rows share the NearestRow signature.
const NearestRow kBilinearRowsAvx512[6] = {bilinearRowAvx512<0>, bilinearRowAvx512<1>, bilinearRowAvx512<2>,
                                           bilinearRowAvx512<3>, bilinearRowAvx512<4>, bilinearRowAvx512<5>};

const NearestRow kNearestRowsAvx2[6] = {nearestRowAvx2<0>, nearestRowAvx2<1>, nearestRowAvx2<2>,
                                        nearestRowAvx2<3>, nearestRowAvx2<4>, nearestRowAvx2<5>};
const NearestRow kNearestRowsAvx512[6] = {nearestRowAvx512<0>, nearestRowAvx512<1>, nearestRowAvx512<2>,
                                          nearestRowAvx512<3>, nearestRowAvx512<4>, nearestRowAvx512<5>};
#endif

// An upper limit, not a demand: 0 means plain loops, 1 allows AVX2 and 2 also AVX-512. A level the
// processor lacks falls back to the next one it has.
std::atomic<int> vectorLevel{2};

// The nearest-sampling rows for the level asked and the processor's.
const NearestRow* nearestRows()
{
#ifdef TAV_PERSPECTIVE_VECTOR
  static const bool avx2 = __builtin_cpu_supports("avx2"),
                    avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const int level = vectorLevel.load(std::memory_order_relaxed);
  // Without AVX-512 a level of 2 goes on to the AVX2 test, and from there to the scalar table.
  if (level >= 2 && avx512) return kNearestRowsAvx512;
  if (level >= 1 && avx2) return kNearestRowsAvx2;
#endif
  return kNearestRows;
}

// The bilinear rows for the level asked (vector at the widest level only),
// or null for the pixel-by-pixel loop.
const NearestRow* bilinearRows()
{
#ifdef TAV_PERSPECTIVE_VECTOR
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (vectorLevel.load(std::memory_order_relaxed) >= 2 && avx512) return kBilinearRowsAvx512;
#endif
  return nullptr;
}

} // namespace

// Returns the previous setting so that a caller can put it back. The switch is shared by all
// instances in the process.
bool PerspectiveRowCasts(bool on) { return rowCastsOn.exchange(on); }

// Like PerspectiveRowCasts, returns the old value; the level is not checked, as the dispatch
// compares it with >= and treats anything below 1 as scalar.
int PerspectiveVectorLevel(int level) { return vectorLevel.exchange(level); }

// Blends into out in place, so out must already hold the background. Returns 1 when all rows are
// drawn and 0 when the host aborted, in which case out is partly drawn. It sets no error text of
// its own.
int Perspective_Rasterize(KLInstance* inst, KLPicture* out, const KLPicture* src, PerspectiveParams* params)
{
  PerspectiveParams& p = *params;
  const double oneDegree = M_PI / 180;
  // tan(0) would put the eye at an infinite distance. NaN fails the first comparison and needs the
  // second test. The corrected angle is written back into the caller's parameters.
  if (double(p.fov) < oneDegree || !(p.fov == p.fov)) p.fov = float(oneDegree);
  const int W = out->Width, H = out->Height;
  Camera cam{};
  cam.p = &p;
  cam.cx0 = W * 0.5f + out->X;
  cam.cy0 = H * 0.5f + out->Y;
  // The eye distance at which half the output's diagonal is seen under the angle fov, so fov is
  // measured from the centre to a corner. For 1920 by 1080 and 45 degrees the diagonal is 2202.9
  // and D is 1101.45.
  cam.D = std::sqrt(float(W) * W + float(H) * H) / (2 * std::tan(p.fov));
  const float cx = std::cos(p.angleX), sx = std::sin(p.angleX);
  const float cy = std::cos(p.angleY), sy = std::sin(p.angleY);
  const float cz = std::cos(p.angleZ), sz = std::sin(p.angleZ);
  // The three vectors are mutually perpendicular and of unit length. At zero angles they are the
  // x, y and z axes; a quarter turn about z alone makes U = (0, 1, 0) and V = (-1, 0, 0).
  cam.U = {cz * cy, sz * cx - cz * sy * sx, sz * sx + cz * sy * cx};
  cam.V = {-sz * cy, cz * cx + sz * sy * sx, cz * sx - sz * sy * cx};
  cam.N = {-sy, -cy * sx, cy * cx};
  // Does not depend on the pixel, so each ray needs one dot product and one division to find its
  // t.
  cam.K = dot(cam.N, Vec{p.posX - cam.cx0, p.posY - cam.cy0, p.posZ + cam.D});

  // Unknown filtering values fall back to nearest sampling. With the mode and opacity limited as
  // well, the row tables are indexed within 0..5 and the vector blend gets weights that fit.
  const int filtering = p.filtering == 1 || p.filtering == 2 ? p.filtering : 0;
  const int composing = composingMode(p.composing);
  const int opacity = std::clamp(p.opacity, 0, 4096);
  // With no source pixels nothing is covered: the loop below still runs, keeps the colours and
  // clears every alpha byte.
  const bool empty = src->Width <= 0 || src->Height <= 0 || !src->Pixels32;
  // The rays of this row and (for maximal smoothing, whose footprints reach
  // the next row and column) of the next, one column more: each ray is cast
  // once however many footprints share it.
  const bool rows = rowCastsOn.load(std::memory_order_relaxed) && !empty;
  const size_t n = size_t(std::max(W, 0)) + 1;
  // One block holds t, u and v for two rows, and hits holds two rows of flags. Both stay empty
  // when rays are cast pixel by pixel.
  std::vector<float> buf(rows ? n * 6 : 0);
  std::vector<uint8_t> hits(rows ? n * 2 : 0);
  RowCasts cur{}, next{};
  if (rows) {
    cur = {buf.data(), buf.data() + n, buf.data() + 2 * n, hits.data()};
    next = {buf.data() + 3 * n, buf.data() + 4 * n, buf.data() + 5 * n, hits.data() + n};
    // The first row is cast here with its extra column; later rows are prepared at the end of each
    // pass, so cur holds the rays of the current row whenever the loop body starts.
    castRow(cam, float(out->Y), out->X, W + 1, cur);
  }
  const auto at = [](const RowCasts& r, int c) { return Cast{r.hit[c] != 0, r.t[c], r.u[c], r.v[c]}; };
  // Picked once per call, so a change of level during a render can't mix two kinds of rows in one
  // picture.
  const NearestRow* const nearest = nearestRows();
  const NearestRow* const bilinear = bilinearRows();
  for (int row = 0; row < H; ++row) {
    uint8_t* o = out->Pixels32 + size_t(row) * size_t(W) * 4;
    const float j = float(out->Y + row);
    // W columns are enough for the row below, since a pixel's lower neighbour lies in its own
    // column. It is cast even for the last row, whose footprints also reach one row further.
    if (rows && filtering == 2) castRow(cam, float(out->Y + row + 1), out->X, W, next);
    if (rows && filtering == 0) {
      nearest[composing](cur, src, opacity, o, W);
    } else if (rows && filtering == 1 && bilinear) {
      bilinear[composing](cur, src, opacity, o, W);
    } else for (int col = 0; col < W; ++col, o += 4) {
      const float i = float(out->X + col);
      Sample s{};
      bool covered = false;
      if (!empty) {
        if (filtering == 2) {
          // Both ways pass the pixel's own ray, the one to its right and the one below; the
          // pixel-by-pixel way casts each afresh and serves when row casting is off.
          covered = rows ? sampleArea(at(cur, col), at(cur, col + 1), at(next, col), src, composing, opacity, s)
                         : sampleArea(castAt(cam, i, j), castAt(cam, i + 1, j), castAt(cam, i, j + 1), src,
                                      composing, opacity, s);
        } else {
          const Cast c = rows ? at(cur, col) : castAt(cam, i, j);
          if (c.hit && c.t > 0)
            covered = filtering == 1 ? sampleBilinear(src, c.u, c.v, composing, opacity, s)
                                     : sampleNearest(src, c.u, c.v, composing, opacity, s);
        }
      }
      if (!covered) {
        o[3] = 0;
        continue;
      }
      // The scalar blend used by the area filter and by any mode without a row function. It must
      // match the row functions' arithmetic.
      const int op = std::clamp(s.op, 0, 4096);
      o[0] = uint8_t((s.b * op + o[0] * (4096 - op)) >> 12);
      o[1] = uint8_t((s.g * op + o[1] * (4096 - op)) >> 12);
      o[2] = uint8_t((s.r * op + o[2] * (4096 - op)) >> 12);
      o[3] = uint8_t(std::clamp(s.alpha, 0, 255));
    }
    if (rows && row + 1 < H) {
      if (filtering == 2) {
        // The next row's rays become this row's; its last column is cast now.
        std::swap(cur, next);
        // After the swap cur has W columns, because it was cast as a lower row. The last pixel's
        // right neighbour needs column W, so that single ray is added.
        castRow(cam, float(out->Y + row + 1), out->X + W, 1,
                {cur.t + W, cur.u + W, cur.v + W, cur.hit + W});
      } else {
        // Nearest and bilinear sampling use no neighbouring rays, so the extra column is left out.
        castRow(cam, float(out->Y + row + 1), out->X, W, cur);
      }
    }
    // Asked after every row, so an abort costs at most one more row of work.
    if (inst->Services->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

namespace {

// ---------------------------------------------------------------------------
// The effects' parameters

void fillParams(KLInstance* inst, const PerspectiveIds& ids, const KLPicture* out, const KLPicture* in,
                PerspectiveParams& p)
{
  const KLHostServices* s = inst->Services;
  const double t = inst->ClipTime;
  const auto get = [&](int field) { return s->KLParamGetFloat(inst, field, 0, t); };
  const int ow = out->Width, oh = out->Height, iw = in->Width, ih = in->Height;
  const double turn = 2 * M_PI;
  // Fractions map to output pixels with room to leave the frame on either side. With input and
  // output both 1920 wide, 0 gives -960, 0.5 gives 960 (the centre) and 1 gives 2880.
  p.posX = float(get(ids.x) * (iw + ow) - ow / 2);
  p.posY = float(get(ids.y) * (ih + oh) - oh / 2);
  // Depth is measured in output diagonals, the same unit that sets the eye distance, so a setting
  // looks alike at different output sizes.
  p.posZ = float(get(ids.z) * std::sqrt(double(ow) * ow + double(oh) * oh));
  // Angles are stored in turns: 0.25 is a quarter turn.
  p.angleX = float(get(ids.rx) * turn);
  p.angleY = float(get(ids.ry) * turn);
  p.angleZ = float(get(ids.rz) * turn);
  // The factor 2 belongs to the default depth of 0.5. At 45 degrees the eye is half a diagonal
  // before the screen and the picture half a diagonal behind it, so rays arrive at t = 2. Scale
  // 1.0 becomes 2 and cancels that, and an input as large as the output appears at its own size.
  p.scaleX = float(2 * get(ids.sx));
  p.scaleY = float(2 * get(ids.sy));
  p.pivotX = float(get(ids.pivotX) * iw);
  p.pivotY = float(get(ids.pivotY) * ih);
  p.fov = float(get(ids.fov) * M_PI / 180);
  p.filtering = s->KLParamGetLong(inst, ids.filtering, 0);
  p.composing = s->KLParamGetLong(inst, ids.composing, 0);
  // The test for > 0 sends negative values and NaN to 0, and the cap comes before the conversion,
  // so the integer stays within 0..4096. An opacity of 0.5 gives 2048.
  const double opacity = get(ids.opacity) * 4096;
  p.opacity = opacity > 0 ? int32_t(std::min(opacity, 4096.0)) : 0;
}

// Sets the starting values in the units fillParams reads: fractions, turns and degrees. Filtering
// and composing get no key here.
int initKeys(KLInstance* inst, const PerspectiveIds& ids)
{
  const KLHostServices* s = inst->Services;
  const struct {
    int field;
    double time, value;
  } keys[] = {
    {ids.x, 0.0, 0.5},    {ids.y, 0.0, 0.5},    {ids.z, 0.0, 0.5},
    {ids.rx, 0.1, 0.0},   {ids.ry, 0.1, 0.0},   {ids.rz, 0.1, 0.0},
    {ids.sx, 0.2, 1.0},   {ids.sy, 0.2, 1.0},   {ids.fov, 0.3, 45.0},
    {ids.pivotX, 0.4, 0.5}, {ids.pivotY, 0.4, 0.5}, {ids.opacity, 0.5, 1.0},
  };
  for (const auto& k : keys) s->KLParamSetFloat(inst, k.field, 0, k.time, k.value);
  return 1;
}

// The numeric fields and groups both effects declare after their inputs; the
// flags and label forms differ.
void declareFields(KLInstance* inst, PerspectiveIds& ids, bool realTime)
{
  // Gives the address of the translated text as a number, to be printed into the script as a
  // pointer.
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Perspective", text));
  };
  // The statement makes the script store the new field's id through the printed address of id.
  // Names and labels are pasted between quotes, so they must not contain a double quote.
  const auto field = [&](int* id, const char* type, const char* name, const char* label, const char* flags) {
    if (realTime)
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", (word *)" KL_PTR ", %s );",
                   KL_ADDR(id), type, name, tr(label), flags);
    else
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\", %s );", KL_ADDR(id),
                   type, name, label, flags);
  };
  // groupId is a local that the script fills through its address. The loop reads it at once, so
  // the statement must have run by the time ScriptPrintf returns. Members must be declared before
  // their group, because their ids are passed by value.
  const auto group = [&](const char* name, bool hideContent, std::initializer_list<int> members) {
    int groupId = -1;
    field(&groupId, "VGroup", name, name, hideContent ? "KLdfHideContent" : "0x0");
    for (int m : members) ScriptPrintf(inst, "DataFieldGroupItemAddById( &eff.df, %d, %d );", groupId, m);
  };
  const PerspectiveLabels& l = perspectiveLabels;
  // The order of these calls fixes the field numbering that the defaults in PerspectiveIds assume,
  // groups included.
  field(&ids.x, "FloatA", "X", "X", "KLdfHideCurve");
  field(&ids.y, "FloatA", "Y", "Y", "KLdfHideCurve");
  field(&ids.z, "FloatA", "Z", "Z", "KLdfHideCurve");
  group(l.position, realTime, {ids.x, ids.y, ids.z});
  field(&ids.rx, "Angle", "RX", "RX", "KLdfHideCurve");
  field(&ids.ry, "Angle", "RY", "RY", "KLdfHideCurve");
  field(&ids.rz, "Angle", "RZ", "RZ", "KLdfHideCurve");
  group(l.rotation, realTime, {ids.rx, ids.ry, ids.rz});
  field(&ids.sx, "FloatA", "SX", "SX", "KLdfHideCurve");
  field(&ids.sy, "FloatA", "SY", "SY", "KLdfHideCurve");
  group(l.scale, realTime, {ids.sx, ids.sy});
  field(&ids.pivotX, "FloatA", "PX", "PX", "KLdfHideCurve");
  field(&ids.pivotY, "FloatA", "PY", "PY", "KLdfHideCurve");
  group(l.pivot, true, {ids.pivotX, ids.pivotY});
  // The field of view has a statement of its own because it carries limits. They are degrees from
  // the centre to a corner, so 88 stays below the 90 at which the tangent has no finite value.
  if (realTime)
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"FOV\", (word *)" KL_PTR
                 ", 1.0, 88.0, KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit );",
                 KL_ADDR(&ids.fov), tr(l.fov));
  else
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"FOV\", \"%s\", 1.0, 88.0, "
                 "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit );",
                 KL_ADDR(&ids.fov), l.fovKL2);
  field(&ids.opacity, "Alpha", "Opacity", l.opacity, "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit");
  // Each item is added with its array index as its value, which fillParams later reads back as the
  // filtering or composing mode.
  const auto selector = [&](int* id, const char* name, const char* const* items, unsigned count) {
    if (realTime) {
      field(id, "Selector", name, name, "0x0");
      for (unsigned i = 0; i < count; ++i)
        ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", *id, tr(items[i]), i);
    } else {
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", \"%s\" );", KL_ADDR(id),
                   name, name);
      for (unsigned i = 0; i < count; ++i)
        ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", *id, items[i], i);
    }
  };
  selector(&ids.filtering, l.filtering, l.filterings, 3);
  selector(&ids.composing, l.composing, l.composings, 6);
}

} // namespace

// ---------------------------------------------------------------------------
// Declaration

int Perspective_Declare(KLInstance* inst)
{
  // Must come first: the texts read through l below are null pointers until then.
  Perspective_Labels();
  const PerspectiveLabels& l = perspectiveLabels;
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Perspective", text));
  };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Perspective TR5 adapted\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Special/Perspective\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.description));
  ScriptPrintf(inst, "eff.Type = \"Filter\";");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&PerspectiveTR5_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&PerspectiveTR5_RenderVideoRT));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&tr5Ids.input), tr(l.input));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&tr5Ids.background), tr(kTextBackground));
  declareFields(inst, tr5Ids, true);
  ScriptPrintf(inst, "EffectAdd( eff );");
  // The second effect is registered just when the host is Kelmora; elsewhere the declaration ends
  // here and still reports success.
  if (!HostIs(inst, "Kelmora")) return 1;

  // A new eff for the second effect. declareFields names eff in its statements, so it must run
  // after this one and before EffectAdd.
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Perspective KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Perspective\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&PerspectiveKL2_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&PerspectiveKL2_RenderVideo));
  // The background is declared first here, matching the 0 and 1 in kl2Ids.
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", \"%s\" );",
               KL_ADDR(&kl2Ids.background), kTextBackground);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"%s\" );",
               KL_ADDR(&kl2Ids.input), l.image);
  declareFields(inst, kl2Ids, false);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// ---------------------------------------------------------------------------
// Callbacks

int PerspectiveTR5_Init(KLInstance* inst) { return initKeys(inst, tr5Ids); }
int PerspectiveKL2_Init(KLInstance* inst) { return initKeys(inst, kl2Ids); }

int PerspectiveTR5_RenderVideoRT(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // The rasteriser reads and writes 32-bit pixels only.
  if (inst->Depth == 64) {
    s->KLSetLocalError(inst, "Unsupported pixel size");
    return 0;
  }
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return 0;
  }
  // The picture and the output buffer are required; the background, InputB, may be absent.
  if (!inst->InputA || !inst->Output) {
    s->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  const int W = inst->Width, H = inst->Height;
  // These are mere headers around the host's buffers, so nothing is freed here. Zeroing them also
  // sets the offsets X and Y to 0.
  KLPicture out{}, in{};
  out.Width = in.Width = int16_t(W);
  out.Height = in.Height = int16_t(H);
  out.Pixels32 = static_cast<uint8_t*>(inst->Output);
  in.Pixels32 = static_cast<uint8_t*>(inst->InputA);
  const size_t bytes = size_t(W) * size_t(H) * 4;
  // The background must be in the output before drawing, because the rasteriser blends with what
  // it finds there. Without one the frame starts as transparent black. All buffers are taken to be
  // W by H packed 32-bit pixels.
  if (inst->InputB) std::memcpy(out.Pixels32, inst->InputB, bytes);
  else std::memset(out.Pixels32, 0, bytes);
  PerspectiveParams p{};
  fillParams(inst, tr5Ids, &out, &in, p);
  return Perspective_Rasterize(inst, &out, &in, &p);
}

// Hands the finished picture to the caller on success. On failure it returns null, having freed
// out if it was already made.
KLPicture* PerspectiveKL2_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  void* input = s->KLParamGetInput(inst, kl2Ids.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Image input not assigned");
    return nullptr;
  }
  KLPicture* out = nullptr;
  if (void* background = s->KLParamGetInput(inst, kl2Ids.background, 0)) {
    // The background is rendered first because its size, not the instance's, then becomes the
    // output size.
    KLPicture* bg = s->KLRenderPic(inst, background, inst->Time);
    if (!bg) return nullptr;
    if (!bg->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    // Drawing goes into a copy, so the picture the host rendered for the background is left
    // unchanged.
    out = s->KLPicCopy(bg);
  } else {
    out = s->KLPicNew(inst->Width, inst->Height);
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
  // From here on out exists and every failing path must free it. The error text is set just when a
  // picture came back without 32-bit pixels; a null result adds none of its own.
  if (!in || !in->Pixels32) {
    if (in) s->KLSetLocalError(inst, "Unsupported pixel depth");
    s->KLPicFree(out);
    return nullptr;
  }
  PerspectiveParams p{};
  fillParams(inst, kl2Ids, out, in, p);
  // An aborted render leaves out half drawn, so it is freed and null is returned.
  if (Perspective_Rasterize(inst, out, in, &p)) return out;
  s->KLPicFree(out);
  return nullptr;
}
