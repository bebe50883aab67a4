// The slow-motion engine: frame fetch with retries, field handling, the mix
// and the block-matching vector mode.
#include "slowmotion.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kOne = 32768;         // weight 1.0 of the 15-bit fixed point
constexpr int kFetchTries = 8;      // fetches on each side before giving up
constexpr int kRings = 64;          // search radius in block positions
constexpr uint32_t kGoodEnough = 64; // a cost below this ends the search

// Rounds up to a multiple of 16: 720 stays 720 and 1081 becomes 1088.
int ceil16(int v) { return (v + 15) & ~15; }

// (a * (32768 - w) + b * w) >> 15 over n bytes, 16 at a time, written as
// a + floor((b - a) * w / 32768): the high half of (2 (b - a)) * w, which
// fits the signed 16-bit multiply for every w below 32768, gives the same
// byte as the scalar form.
void mixBytesSimd(const uint8_t* a, const uint8_t* b, uint8_t* out, int n, int w)
{
  // The weight must be 1 to 32767 to fit a signed 16-bit lane; FrameAt returns a source frame for
  // anything outside that.
  const __m128i weight = _mm_set1_epi16(int16_t(w));
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i alo = _mm_unpacklo_epi8(va, zero), ahi = _mm_unpackhi_epi8(va, zero);
    __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(vb, zero), alo);
    __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(vb, zero), ahi);
    dlo = _mm_mulhi_epi16(_mm_add_epi16(dlo, dlo), weight);
    dhi = _mm_mulhi_epi16(_mm_add_epi16(dhi, dhi), weight);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm_add_epi16(alo, dlo), _mm_add_epi16(ahi, dhi)));
  }
  // The pitch is a multiple of 4 but not always of 16, so up to 15 bytes can be left. For a = 10,
  // b = 200, w = 8192 both forms give 57.
  for (; i < n; ++i) out[i] = uint8_t((a[i] * (kOne - w) + b[i] * w) >> 15);
}

void mixBytes(const uint8_t* a, const uint8_t* b, uint8_t* out, int n, int w)
{
  for (int i = 0; i < n; ++i) out[i] = uint8_t((a[i] * (kOne - w) + b[i] * w) >> 15);
}

// Sum of squared differences of one row of bytes (a multiple of 16).
uint32_t rowCostSimd(const uint8_t* a, const uint8_t* b, int n)
{
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int i = 0; i < n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    // madd squares the 16-bit differences and adds neighbouring pairs into 32-bit lanes, so the
    // squares cannot overflow.
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  // Two folds, first of the halves and then of neighbouring lanes, leave the total in the lowest
  // lane.
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(acc));
}

} // namespace

// The pointer is to the middle of the table, so a byte difference from -255 to 255 can index it
// directly.
const int* SlowMotion::squares()
{
  static const struct Table {
    int v[512];
    Table()
    {
      for (int i = -256; i < 256; ++i) v[i + 256] = i * i;
    }
  } table;
  return table.v + 256;
}

SlowMotion::SlowMotion()
{
  __builtin_cpu_init();
  simdAvailable_ = __builtin_cpu_supports("sse2");
  // simdAvailable_ keeps what the processor can do, simd_ what is in use, so SetSimd can switch
  // back on later.
  simd_ = simdAvailable_;
  squares();
}

// Only the output buffer is owned; earlier_ and later_ point into the frame source's memory.
SlowMotion::~SlowMotion() { std::free(out_); }

int SlowMotion::Init(void* seq, int width, int height, double rate, int frames, bool fields, bool fieldOrder,
                     int pixelMode)
{
  // The old buffer goes before the arguments are checked, so a failed call leaves out_ null, which
  // is what FrameAt tests.
  std::free(out_);
  out_ = nullptr;
  earlier_ = later_ = nullptr;
  if (!seq || width <= 0 || height <= 0 || width > 65536 || height > 65536) return -1;
  seq_ = seq;
  rate_ = rate2_ = rate;
  frames_ = frames2_ = frames;
  fields_ = fields;
  fieldOrder_ = fieldOrder;
  pixelMode_ = pixelMode;
  width_ = width;
  height_ = height;
  bytesPerPixel_ = pixelMode == 1 ? 2 : 4;
  // Rows are rounded up to whole dwords: 5 pixels of 2 bytes take 3 dwords, a pitch of 12.
  rowDwords_ = (bytesPerPixel_ * width + 3) / 4;
  // Zeroed, so that rows no mode writes (the last row of an odd-height frame
  // with fields) show black rather than old memory.
  out_ = static_cast<uint8_t*>(std::calloc(size_t(ceil16(width)) * size_t(ceil16(height)), size_t(bytesPerPixel_)));
  return out_ ? 0 : -1;
}

uint32_t SlowMotion::BlockCost(const uint8_t* a, const uint8_t* b, int pitch, int bw, int rows, uint32_t best,
                               bool simd)
{
  const int* sq = squares();
  const int n = bw * 4;
  uint32_t sum = 0;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* pa = a + std::ptrdiff_t(y) * pitch;
    const uint8_t* pb = b + std::ptrdiff_t(y) * pitch;
    if (simd && n % 16 == 0) {
      sum += rowCostSimd(pa, pb, n);
    } else {
      for (int i = 0; i < n; ++i) sum += uint32_t(sq[pa[i] - pb[i]]);
    }
    // The partial sum is scaled to the full block: 1000 after 4 of 16 rows returns 4000. That is
    // still above best, so search rejects it. The last row is exempt because its sum is already
    // exact.
    if (sum > best && y + 1 < rows) return uint32_t(uint64_t(sum) * uint64_t(rows) / uint64_t(y + 1));
  }
  return sum;
}

void SlowMotion::copyRows(const uint8_t* src, int first, int step, int count)
{
  const size_t pitch = size_t(RowPitch());
  for (int k = 0; k < count; ++k) {
    const size_t off = size_t(first + k * step) * pitch;
    std::memcpy(out_ + off, src + off, pitch);
  }
}

void SlowMotion::mixRows(const Rows& rows, int w)
{
  const size_t pitch = size_t(RowPitch());
  for (int k = 0; k < rows.count; ++k) {
    const size_t off = size_t(rows.first + k * rows.step) * pitch;
    if (simd_) mixBytesSimd(earlier_ + off, later_ + off, out_ + off, int(pitch), w);
    else mixBytes(earlier_ + off, later_ + off, out_ + off, int(pitch), w);
  }
}

// The spiral search of the later frame for the earlier frame's block at (bx,
// by), in dwords and rows-in-use; the best cost and its vector.
uint32_t SlowMotion::search(const Rows& rows, int bx, int by, int bw, int bh, int* dx, int* dy) const
{
  // For one field the pitch skips a row, so the field is searched like a picture of its own and
  // vertical vectors count field rows.
  const std::ptrdiff_t pitch = std::ptrdiff_t(RowPitch()) * rows.step;
  const uint8_t* base0 = earlier_ + std::ptrdiff_t(rows.first) * RowPitch();
  const uint8_t* base1 = later_ + std::ptrdiff_t(rows.first) * RowPitch();
  const uint8_t* block = base0 + by * pitch + bx * 4;
  const int maxX = rowDwords_ - bw, maxY = rows.count - bh;
  uint32_t best = 0xFFFFFFFFu;
  int bestX = bx, bestY = by;
  bool done = false;
  auto visit = [&](int cx, int cy) {
    // The done test is needed here too, since the ring loops finish their ring after a match is
    // found. Positions that would put part of the block outside the frame are skipped.
    if (done || cx < 0 || cy < 0 || cx > maxX || cy > maxY) return;
    const uint32_t cost = BlockCost(block, base1 + cy * pitch + cx * 4, int(pitch), bw, bh, best, simd_);
    // The strict comparison keeps the first of equal costs, which is the one on the nearer ring.
    if (cost < best) {
      best = cost;
      bestX = cx;
      bestY = cy;
      if (cost < kGoodEnough) done = true;
    }
  };
  visit(bx, by);
  // Each ring visits its 8r positions once, corners included. Horizontal steps are dwords, so with
  // 2 bytes per pixel one step is two pixels.
  for (int r = 1; r <= kRings && !done; ++r) {
    for (int x = -r; x <= r; ++x) visit(bx + x, by - r);      // top row, rightwards
    for (int y = -r + 1; y <= r; ++y) visit(bx + r, by + y);  // right column, down
    for (int x = r - 1; x >= -r; --x) visit(bx + x, by + r);  // bottom row, leftwards
    for (int y = r - 1; y > -r; --y) visit(bx - r, by + y);   // left column, up
  }
  *dx = bestX - bx;
  *dy = bestY - by;
  return best;
}

void SlowMotion::vectorRows(const Rows& rows, int w)
{
  // The plain mix goes down first and remains wherever no block is moved, including frames too
  // small for the search.
  mixRows(rows, w);
  // Eight field rows span the same height as sixteen frame rows.
  const int bw = 16, bh = fields_ ? 8 : 16;
  if (rows.count <= bh || rowDwords_ <= bw) return;
  const std::ptrdiff_t pitch = std::ptrdiff_t(RowPitch()) * rows.step;
  uint8_t* out = out_ + std::ptrdiff_t(rows.first) * RowPitch();
  const uint8_t* later = later_ + std::ptrdiff_t(rows.first) * RowPitch();
  auto copyBlock = [&](int sx, int sy, int tx, int ty) {
    for (int y = 0; y < bh; ++y)
      std::memcpy(out + (ty + y) * pitch + tx * 4, later + (sy + y) * pitch + sx * 4, size_t(bw) * 4);
  };
  for (int row = 0;; row += bh) {
    // The last block is pulled back inside and overlaps its neighbour: with 1080 rows and 16-row
    // blocks it starts at 1064, not 1072.
    const int by = row + bh > rows.count ? rows.count - bh : row;
    for (int col = 0;; col += bw) {
      const int bx = col + bw > rowDwords_ ? rowDwords_ - bw : col;
      int dx = 0, dy = 0;
      const uint32_t cost = search(rows, bx, by, bw, bh, &dx, &dy);
      // Division rounds towards zero in both directions. As w is below kOne, the target lies
      // between the block and its match, so it needs no bounds check.
      const int tx = (w * dx) / kOne, ty = (w * dy) / kOne;
      // The limit is a mean squared difference of 2 per byte, 2048 for a 16 x 16 block. A vector
      // that shrinks to zero keeps the mix.
      if (cost <= uint32_t(bw * bh * 8) && (tx || ty)) {
        // The later frame's own content first replaces the mix at the old place, then the matched
        // block is laid at its in-between position. In this order the moved block wins where they
        // overlap.
        copyBlock(bx, by, bx, by);
        copyBlock(bx + dx, by + dy, bx + tx, by + ty);
      }
      if (col + bw >= rowDwords_) break;
    }
    if (row + bh >= rows.count) break;
  }
}

const uint8_t* SlowMotion::FrameAt(double t, int mode)
{
  if (!seq_ || !out_) return nullptr;
  const double x = t * rate_;
  // This also turns away NaN and leaves room for m to step past base without overflowing.
  if (!(x > -2147483000.0 && x < 2147483000.0)) return nullptr;
  const int base = int(x);
  int n = base, m = base + 1;
  earlier_ = later_ = nullptr;
  // A missing earlier frame is sought backwards, stopping at 0, and a missing later one forwards.
  for (int i = 0; i < kFetchTries && !earlier_; ++i) {
    if (i) n = n > 0 ? n - 1 : 0;
    earlier_ = GetFrame(seq_, n);
  }
  for (int i = 0; i < kFetchTries && !later_; ++i) {
    if (i) ++m;
    later_ = GetFrame(seq_, m);
  }
  const Rows all{0, 1, height_};
  if (!earlier_ || !later_) {
    const uint8_t* one = earlier_ ? earlier_ : later_;
    if (!one) return nullptr;
    copyRows(one, 0, 1, height_);
    return out_;
  }
  // The weight is taken over the gap actually found: at x = 10.5 with frames 9 and 11 it is 0.75,
  // or 24576. A time before the earlier frame gives a negative weight and so that frame itself.
  int w = int((x - n) * 32768.0 / (m - n));
  if (w < 1) return earlier_;
  if (w >= kOne) return later_;

  Rows rows = all;
  if (fields_) {
    // Each half of the interval copies one field from the nearer frame and mixes the other with a
    // doubled weight: 24576 falls in the second half and becomes 16384.
    const bool second = w >= 16384;
    const uint8_t* src = second ? later_ : earlier_;
    const int f = int(second) ^ int(fieldOrder_);
    copyRows(src, f == 0 ? 1 : 0, 2, height_ / 2);
    w = 2 * (second ? w - 16384 : w);
    // Only the exact midpoint gets here; its mixed field would equal the earlier frame, so it is
    // copied.
    if (w == 0) {
      copyRows(earlier_, f == 0 ? 0 : 1, 2, height_ / 2);
      return out_;
    }
    rows = Rows{f == 0 ? 0 : 1, 2, height_ / 2};
  }
  if (mode == Vector) vectorRows(rows, w);
  else mixRows(rows, w);
  return out_;
}
