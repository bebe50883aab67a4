/*
 * Does the arithmetic behind a timeline view and reads and writes its state as a binary chunk.
 * Range changes end in setExtent and setVisibleRange: the first may move the visible range to fit,
 * the second stores what it is given without clamping, so callers set the extent first and the
 * range after it. Cursor moves go through setCurrentTime, which scrolls by tscroll. Segment
 * snapping and the chunk code touch no geometry object; KVViewState carries values between a file
 * and the caller.
 */
#include "kvstoryview.h"

#include "core/klchunk.h"
#include "core/kloutputpreset.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The tolerance is added to the frame count, so a product that lands just under a whole number
// still counts as that frame. At rate 25, 1.23 s is 30.75 frames, cut to 30, which gives 1.2 s.
// Negative times are cut towards zero. A rate that is zero, negative or NaN leaves t unchanged.
double KVFrameFloor(double t, double rate)
{
  if (!(rate > 0)) return t;
  return std::trunc(t * rate + KV_TIME_EPSILON) / rate;
}

bool KVTimeGeometry::updateExtent(double hi)
{
  double s = 0.0;
  double e = 4.0;
  // Leaves room after the last clip: a quarter of its end time, but at least one second. With hi =
  // 10 and rate 25 the sum 12.5 is cut to 12.48; with hi = 2 the extent ends at 3. Without clips
  // it stays at 4.
  if (hi >= KV_TIME_EPSILON) e = KVFrameFloor(hi + std::max(hi / 4, 1.0), frameRate);
  if (currentTime < 0)
    s = currentTime;
  else if (currentTime > e)
    e = currentTime;
  if (segmentStart < s)
    s = segmentStart;
  else if (segmentEnd > e)
    e = segmentEnd;

  // A view at either end of the extent stays there as the extent moves.
  double vs = visibleStart, ve = visibleEnd;
  // Both tests need the old extent, so they come before setExtent overwrites it.
  if (std::fabs(vs - extentStart) < KV_TIME_EPSILON) vs = s;
  if (std::fabs(ve - extentEnd) < KV_TIME_EPSILON) ve = e;
  vs = std::max(vs, s);
  ve = std::min(ve, e);
  // Keeps the range at least a second wide, grown about its middle and then pushed back inside.
  // With extent [0, 4], a range of [3.8, 4] becomes [3.4, 4.4] and then [3, 4].
  if (ve - vs < 1.0) {
    const double m = (vs + ve) / 2;
    vs = m - 0.5;
    ve = m + 0.5;
    if (vs < s) {
      ve += s - vs;
      vs = s;
    } else if (ve > e) {
      vs -= ve - e;
      ve = e;
    }
  }
  if (s == extentStart && e == extentEnd) return false;
  setExtent(s, e);
  // Comes after setExtent, which shifts the visible range by its own rule; the range worked out
  // above has to win.
  setVisibleRange(vs, ve);
  return true;
}

void KVTimeGeometry::setExtent(double a, double b)
{
  // The width is taken before anything moves, so a range pushed in from one end keeps its size. A
  // range of [2, 6] under a new extent of [3, 10] becomes [3, 7].
  const double w = visibleWidth();
  extentStart = a;
  extentEnd = b;
  if (b - a <= w) {
    visibleStart = a;
    visibleEnd = b;
  } else if (visibleStart < a) {
    visibleStart = a;
    visibleEnd = a + w;
  } else if (visibleEnd > b) {
    visibleStart = b - w;
    visibleEnd = b;
  }
}

bool KVTimeGeometry::setVisibleRange(double a, double b)
{
  if (std::fabs(a - visibleStart) < KV_TIME_EPSILON && std::fabs(b - visibleEnd) < KV_TIME_EPSILON)
    return false;
  visibleStart = a;
  visibleEnd = b;
  return true;
}

bool KVTimeGeometry::setCurrentTime(double t)
{
  double c = KVFrameFloor(t, frameRate);
  // The cursor marks the start of a frame, so its last place is one frame before the end: 3.96 for
  // an extent of 4 s at rate 25.
  const double last = extentEnd - 1.0 / frameRate;
  if (c < extentStart)
    c = extentStart;
  else if (c > last)
    c = last;
  if (std::fabs(c - currentTime) < KV_TIME_EPSILON) return false;
  currentTime = c;
  tscroll(c);
  return true;
}

void KVTimeGeometry::tscroll(double t)
{
  // Scrolls no further than needed: a time to the left becomes the left edge, one to the right
  // becomes the right edge, and the width is kept. Growth of the extent stops at 0 and at
  // KV_TIME_LIMIT.
  const double w = visibleWidth();
  if (t + KV_TIME_EPSILON < visibleStart) {
    const double s = std::max(KVFrameFloor(t, frameRate), 0.0);
    if (s < extentStart) setExtent(s, extentEnd);
    setVisibleRange(s, s + w);
  } else if (t > visibleEnd + KV_TIME_EPSILON) {
    const double e = std::min(KVFrameFloor(t, frameRate), KV_TIME_LIMIT);
    if (e > extentEnd) setExtent(extentStart, e);
    setVisibleRange(e - w, e);
  }
}

namespace {

// [s, s + w] moved into the extent when it sticks out at one end.
void fitInto(const KVTimeGeometry& g, double w, double* s, double* e)
{
  if (*s < g.extentStart) {
    *s = g.extentStart;
    *e = g.extentStart + w;
  } else if (*e > g.extentEnd) {
    *s = g.extentEnd - w;
    *e = g.extentEnd;
  }
}

} // namespace

bool KVTimeGeometry::zoomin(double c)
{
  const double w = visibleWidth();
  const double h = w / 2;
  // Stops halving at three project frames. At rate 25 a width of 0.2 would halve to 2.5 frames, so
  // 0.12 is used; from 0.12 the result is 0.12 again and the call returns false.
  const double nw = h * projectRate < 3 ? 3 / projectRate : KVFrameFloor(h, frameRate);
  if (std::fabs(w - nw) <= KV_TIME_EPSILON) return false;
  double s = KVFrameFloor(c - nw / 2, frameRate);
  double e = s + nw;
  fitInto(*this, nw, &s, &e);
  return setVisibleRange(s, e);
}

bool KVTimeGeometry::zoomout(double c)
{
  const double w = visibleWidth();
  const double full = extentEnd - extentStart;
  if (!(w < full)) return false;
  const double nw = 2 * w;
  // Past this line the doubled width is smaller than the extent, which fitInto needs to satisfy
  // both ends.
  if (full <= nw) return setVisibleRange(extentStart, extentEnd);
  double s = c - nw / 2;
  double e = s + nw;
  fitInto(*this, nw, &s, &e);
  return setVisibleRange(s, e);
}

bool KVTimeGeometry::hscroll(double low, double high)
{
  const double r = 2 * projectRate;
  const double s = std::trunc(low * r + KV_TIME_EPSILON) / r;
  double e = std::trunc(high * r + KV_TIME_EPSILON) / r;
  // Adding almost 1 before truncating rounds up, so the grid can't make the slider narrower than
  // half a second. At a project rate of 29.97 and s = 0, 29.97 half-frames become 30.
  if (e - s < 0.5) e = std::trunc((s + 0.5) * r + 1 - KV_TIME_EPSILON) / r;
  if (std::fabs(s - visibleStart) > KV_TIME_EPSILON || std::fabs(e - visibleEnd) > KV_TIME_EPSILON)
    return setVisibleRange(s, e);
  return false;
}

void KVSnapSegment(double* a, double* b, unsigned flags, const KVEditPoints& points, int width,
                   double r0, double r1)
{
  if ((flags & KV_SEG_NOSNAP) || !(r1 > r0) || !points.next || !points.previous) return;
  // Nearness is judged in whole pixels, so the reach in seconds depends on the zoom: 500 pixels
  // over 10 s make 8 pixels equal to 0.16 s.
  const auto pixel = [&](double t) { return std::trunc(width * (t - r0) / (r1 - r0)); };
  const auto near = [&](double cand, double end) { return std::fabs(pixel(cand) - pixel(end)) < 8; };
  const auto around = [&](double x, double* n, double* p) {
    *n = points.next(x);
    *p = points.previous(*n);
  };
  const unsigned ends = flags & (KV_SEG_START | KV_SEG_END);
  double n, p;
  if (ends == KV_SEG_START) {
    around(*a, &n, &p);
    const double cand = std::fabs(*a - n) < std::fabs(*a - p) ? n : p;
    if (near(cand, *a)) *a = cand;
  } else if (ends == KV_SEG_END) {
    around(*b, &n, &p);
    const double dn = std::fabs(*b - n);
    const double cand = dn < std::fabs(*b - p) && dn > KV_TIME_EPSILON ? n : p;
    if (near(cand, *b)) *b = cand;
  } else if (ends == (KV_SEG_START | KV_SEG_END)) {
    const auto candidate = [&](double x) {
      double nx, px;
      around(x, &nx, &px);
      const double dp = std::fabs(x - px);
      // An end that already sits on an edit point is offered the next point instead of its own
      // position.
      return dp < std::fabs(x - nx) && dp > KV_TIME_EPSILON ? px : nx;
    };
    const double ca = candidate(*a), cb = candidate(*b);
    const bool nearA = near(ca, *a), nearB = near(cb, *b);
    const double da = std::fabs(*a - ca), db = std::fabs(*b - cb);
    double shift = 0;
    // One shift is applied to both ends, which keeps the length. The closer end decides, unless b
    // already rests on its candidate; then a does.
    if (nearA && (!nearB || da <= db || db < KV_TIME_EPSILON))
      shift = ca - *a;
    else if (nearB)
      shift = cb - *b;
    *a += shift;
    *b += shift;
  }
}

// --- the view chunk ---------------------------------------------------------

namespace {

// Six header bytes and seven floats of four bytes.
constexpr uint32_t kTimesSize = 34;
constexpr uint32_t kFlagItemSize = 10; // a 6-byte header declaring 6, then the flag

int writeF32(FILE* f, float v)
{
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return KLWriteU32(f, bits);
}
int readF32(FILE* f, float* v)
{
  uint32_t bits;
  if (!KLReadU32(f, &bits)) return 0;
  std::memcpy(v, &bits, 4);
  return 1;
}

} // namespace

int64_t KVViewChunkWrite(FILE* f, const KVViewState& v, const KLOutputPreset* settings)
{
  // The header carries the total, so the size of the settings is asked for before anything is
  // written. Without settings the chunk is 6 + 34 + 10 = 50 bytes.
  const int64_t n = settings ? KLOutputPresetWrite(nullptr, settings) : 0;
  const int64_t size = KL_CHUNK_HEADER_SIZE + kTimesSize + n + kFlagItemSize;
  if (!f) return size;
  int ok = KLChunkWriteHeader(f, KV_CHUNK_VIEW, uint32_t(size));
  ok &= KLChunkWriteHeader(f, KV_CHUNK_VIEW_TIMES, kTimesSize);
  for (float x : {v.extentStart, v.extentEnd, v.segmentStart, v.segmentEnd, v.visibleStart, v.visibleEnd,
                  v.currentTime})
    ok &= writeF32(f, x);
  if (settings) ok &= KLOutputPresetWrite(f, settings) == 1;
  // The flag lies outside the size its header declares; readers expect it so.
  ok &= KLChunkWriteHeader(f, KV_CHUNK_VIEW_BRENDER, KL_CHUNK_HEADER_SIZE);
  ok &= KLWriteU32(f, v.brender);
  return ok ? 1 : 0;
}

namespace {

// 0xCF25 positioned at its header. 0 on a short read.
int readTimes(FILE* f, uint32_t size, KVViewState* v)
{
  KLChunkHeader h;
  float extent[2];
  if (!KLChunkReadHeader(f, &h) || !readF32(f, &extent[0]) || !readF32(f, &extent[1])) return 0;
  // Kept for writing back; the extent itself follows from the clips.
  v->extentStart = extent[0];
  v->extentEnd = extent[1];
  // The chunk may end after any group of values: 14 bytes hold the extent, 22 add the segment, 30
  // the visible range and 34 the cursor. Values that are absent keep what the caller put in v, and
  // parts tells which were found.
  if (size <= 14) return 1;
  float s, e;
  if (!readF32(f, &s) || !readF32(f, &e)) return 0;
  v->segmentStart = std::max(s, 0.0f);
  v->segmentEnd = std::min(e, float(KV_TIME_LIMIT));
  v->parts |= KV_VIEW_SEGMENT;
  if (size <= 22) return 1;
  if (!readF32(f, &s) || !readF32(f, &e)) return 0;
  v->visibleStart = s;
  v->visibleEnd = e;
  v->parts |= KV_VIEW_VISIBLE;
  if (size <= 30) return 1;
  if (!readF32(f, &s)) return 0;
  v->currentTime = s;
  v->parts |= KV_VIEW_CURRENT;
  return 1;
}

} // namespace

int KVViewChunkRead(FILE* f, KVViewState* v)
{
  KLChunkHeader own;
  if (!f || !v || !KLChunkReadHeader(f, &own)) return 0;
  uint32_t flag = 0;
  if (own.id == KV_CHUNK_VIEW && own.size >= KL_CHUNK_HEADER_SIZE) {
    int64_t remaining = int64_t(own.size) - KL_CHUNK_HEADER_SIZE;
    // Stopping when less than a header is left also absorbs the undeclared flag bytes. For a
    // 50-byte chunk, 44 remain, then 10 after the times and 4 after the flag's header, which ends
    // the loop.
    while (remaining >= int64_t(KL_CHUNK_HEADER_SIZE)) {
      const long pos = ftell(f);
      KLChunkHeader sub;
      // A size below the header's would let the loop stand still or go backwards.
      if (pos < 0 || !KLChunkReadHeader(f, &sub) || sub.size < KL_CHUNK_HEADER_SIZE) return 0;
      // The header was only peeked at; the readers below expect to start on it.
      if (fseek(f, pos, SEEK_SET) != 0) return 0;
      switch (sub.id) {
      case KV_CHUNK_VIEW_TIMES:
        if (!readTimes(f, sub.size, v)) return 0;
        break;
      case KV_CHUNK_VIEW_BRENDER: {
        KLChunkHeader h;
        if (!KLChunkReadHeader(f, &h) || !KLReadU32(f, &flag)) return 0;
        break;
      }
      case KV_CHUNK_VIEW_SETTINGS: {
        // A later settings block replaces an earlier one, so v->settings must be null or owned by
        // v on entry.
        KLOutputPresetFree(v->settings);
        v->settings = KLOutputPresetRead(f, nullptr);
        if (!v->settings) return 0;
        v->parts |= KV_VIEW_SETTINGS;
        break;
      }
      default:
        break;
      }
      remaining -= sub.size;
      // Moves on by the declared size, however much the reader consumed.
      if (fseek(f, pos + long(sub.size), SEEK_SET) != 0) return 0;
    }
  }
  // Stored only on success; a damaged chunk leaves the caller's value alone.
  v->brender = flag;
  return 1;
}
