// Curve sampling: the outline of a geometry as a list of cubic segments,
// measured by arc length, and the quad scan helpers the geometry effects
// place pictures with.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Deep enough for chords under a pixel on any outline a frame can show;
// outlines with huge or non-finite coordinates end there with the chord.
constexpr int kArcDepth = 16;

// Appends one segment with its handles scaled by k. Segments beyond the capacity are dropped
// without an error, so a second walk that yields more than the first cannot write past the array.
// The values fill CurveSegment by position and depend on its member order.
int collect(void* user, const double* p0, const double* p1, const double* h0, const double* h1, double k)
{
  auto* list = static_cast<CurveList*>(user);
  if (list->count >= list->capacity) return 1;
  list->segments[list->count++] = {float(p0[1]),     float(p1[1]),     float(p0[0]),     float(p1[0]),
                                   float(h0[0] * k), float(h1[0] * k), float(h0[1] * k), float(h1[1] * k)};
  return 1;
}

// Halves the parameter range until the chord is shorter than about 0.7, then adds up the chords.
double arc(const CurveSegment& seg, double u0, double u1, bool tangent, int depth)
{
  double x0, y0, x1, y1;
  BezierPoint(seg, u0, x0, y0, tangent);
  BezierPoint(seg, u1, x1, y1, tangent);
  const double d2 = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
  // Ends the recursion at once for a chord that is not finite; it would fail the length test at
  // every level and split down to the full depth.
  if (!std::isfinite(d2)) return 0;
  if (d2 < 0.5 || depth >= kArcDepth) return std::sqrt(d2);
  const double m = (u0 + u1) * 0.5;
  return arc(seg, u0, m, tangent, depth + 1) + arc(seg, m, u1, tangent, depth + 1);
}

} // namespace

int CountCurvesCallback(void* counter, const double*, const double*, const double*, const double*)
{
  ++*static_cast<int*>(counter);
  return 1;
}

int DottedShape_CurveCallback(void* list, const double* p0, const double* p1, const double* h0, const double* h1)
{
  return collect(list, p0, p1, h0, h1, 1.0);
}

// Stores the handles times 3, as end tangents. Such segments must be evaluated with tangent set,
// or the factor is applied twice.
int DrawGeometry_CurveCallback(void* list, const double* p0, const double* p1, const double* h0, const double* h1)
{
  return collect(list, p0, p1, h0, h1, 3.0);
}

// Serves two walks over the same list: while segments is null it counts into capacity, and once
// the caller has supplied an array it fills it.
int Lightning_CurveCallback(void* user, const double* p0, const double* p1, const double* h0, const double* h1)
{
  auto* list = static_cast<CurveList*>(user);
  if (!list->segments) {
    ++list->capacity;
    return 1;
  }
  return collect(user, p0, p1, h0, h1, 1.0);
}

// Evaluates the cubic in Hermite form. Handles are offsets from their own end point, so the second
// one points backwards and is subtracted. Without tangent they are scaled by 3 here: x0 = 0, x3 =
// 8, hx0 = 2 and hx1 = 0 at u = 0.5 give 4 + 0.375 * 2 = 4.75.
void BezierPoint(const CurveSegment& seg, double u, double& x, double& y, bool tangent)
{
  const double u2 = u * u, u3 = u2 * u;
  const double h00 = 2 * u3 - 3 * u2 + 1, h01 = 1 - h00;
  const double k = tangent ? 1.0 : 3.0;
  const double h10 = k * (u3 - 2 * u2 + u), h11 = k * (u3 - u2);
  x = h00 * seg.x0 + h01 * seg.x3 + h10 * seg.hx0 - h11 * seg.hx1;
  y = h00 * seg.y0 + h01 * seg.y3 + h10 * seg.hy0 - h11 * seg.hy1;
}

// The derivative of BezierPoint by u, term for term; the flag must be the same for both.
void BezierDerivative(const CurveSegment& seg, double u, double& dx, double& dy, bool tangent)
{
  const double k = tangent ? 1.0 : 3.0;
  const double a = 6 * u * (1 - u), b = k * (3 * u * u - 4 * u + 1), c = k * u * (3 * u - 2);
  dx = a * (double(seg.x3) - seg.x0) + b * seg.hx0 - c * seg.hx1;
  dy = a * (double(seg.y3) - seg.y0) + b * seg.hy0 - c * seg.hy1;
}

// The angle from negative y, growing towards positive x, from 0 to two pi: (1, 0) gives pi/2, (0,
// 1) pi and (-1, 0) 3 pi/2. The tests against 1 and -1 keep rounding from pushing acos out of its
// domain.
float DirectionAngle(double dx, double dy)
{
  const double c = -dy / std::sqrt(dx * dx + dy * dy);
  double angle;
  if (c >= 1) angle = 0;
  else if (c <= -1) angle = 3.1415927f;
  else if (c == c) angle = std::acos(c);
  else angle = 0; // a vanishing derivative has no direction
  if (dx < 0) angle = kTwoPi - angle;
  return float(angle);
}

double BezierArcLength(const CurveSegment& seg, double u0, double u1, bool tangent)
{
  return arc(seg, u0, u1, tangent, 0);
}

double BezierTotalLength(const CurveSegment* segs, int n, bool tangent)
{
  double total = 0;
  for (int i = 0; i < n; ++i) total += BezierArcLength(segs[i], 0, 1, tangent);
  return total;
}

// Finds the point at arc length s. It needs at least one segment, because an s past the end falls
// back to the last segment's end point. The flag is left at its default in every call, so the
// segments must come in that form.
int BezierPointAtLength(const CurveSegment* segs, int n, double s, CurvePoint* out)
{
  double acc = 0, len = 0;
  int i = 0;
  for (; i < n; ++i) {
    len = BezierArcLength(segs[i], 0, 1);
    // The strict comparison steps over segments of no length and puts an s exactly on a joint at
    // the start of the next segment.
    if (acc + len > s) break;
    acc += len;
  }
  double u = 1;
  if (i == n) i = n - 1;
  else if (std::fabs(acc - s) < 0.001) u = 0;
  else if (std::fabs(acc + len - s) < 0.001) u = 1;
  else {
    // Bisects on the length from the segment's start: with lengths 10 and 20, s = 15 looks for 5
    // within the second. It stops within 0.001 of s, or after about 20 halvings.
    double lo = 0, hi = 1, mid = 0.5;
    do {
      mid = (lo + hi) * 0.5;
      const double l = acc + BezierArcLength(segs[i], 0, mid);
      if (std::fabs(l - s) < 0.001) break;
      if (l >= s) hi = mid;
      else lo = mid;
    } while (hi - lo > 0.000001);
    u = mid;
  }
  const CurveSegment& seg = segs[i];
  double x, y, dx, dy;
  if (u == 0) x = seg.x0, y = seg.y0;
  else if (u == 1) x = seg.x3, y = seg.y3;
  else BezierPoint(seg, u, x, y);
  BezierDerivative(seg, u, dx, dy);
  *out = {float(x), float(y), DirectionAngle(dx, dy)};
  return 1;
}

// Walks the geometry twice, first to count and then to fill. On success the caller owns the array
// and releases it with std::free; on failure the list is empty and an error is set.
int CollectCurves(KLInstance* inst, void* geo, double time, bool tangent, CurveList* list)
{
  const KLHostServices* s = inst->Services;
  *list = {nullptr, 0, 0};
  int count = 0;
  if (s->GeoGetCurves(inst, geo, time, 0, &count, CountCurvesCallback) != 1) {
    s->KLSetLocalError(inst, "GeoGetCurves returns error");
    return 0;
  }
  if (count <= 0) {
    s->KLSetLocalError(inst, "No curves in geometry");
    return 0;
  }
  auto* segs = static_cast<CurveSegment*>(std::calloc(size_t(count), sizeof(CurveSegment)));
  if (!segs) {
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  *list = {segs, 0, count};
  if (s->GeoGetCurves(inst, geo, time, 0, list, tangent ? DrawGeometry_CurveCallback : DottedShape_CurveCallback) !=
      1) {
    std::free(segs);
    *list = {nullptr, 0, 0};
    s->KLSetLocalError(inst, "GeoGetCurves returns error");
    return 0;
  }
  return 1;
}

// Intersects row y with the four edges and returns the outermost crossings. On 0 the outputs are
// left unwritten. For the square (0,0), (10,0), (10,10), (0,10), row 5 crosses two edges and gives
// 0 to 10.
int QuadRowSpan(const float* quad, float y, float* xmin, float* xmax)
{
  static const int edges[4][2] = {{0, 1}, {1, 2}, {3, 2}, {0, 3}};
  bool found = false;
  for (const auto& e : edges) {
    const float xa = quad[e[0] * 2], ya = quad[e[0] * 2 + 1], xb = quad[e[1] * 2], yb = quad[e[1] * 2 + 1];
    // A level edge would divide by zero. Its corners also belong to the neighbouring edges, which
    // still supply the span.
    if (yb == ya) continue;
    const float t = float((double(y) - ya) / (double(yb) - ya));
    if (!(t >= 0 && t <= 1)) continue;
    const float x = xa + (xb - xa) * t;
    if (!found) *xmin = *xmax = x;
    else *xmin = std::min(*xmin, x), *xmax = std::max(*xmax, x);
    found = true;
  }
  return found ? 1 : 0;
}

namespace {

// Distance to the edge as a segment: the projection is clamped to its ends, and an edge of no
// length counts as a point.
double edgeDistance(const float* a, const float* b, double x, double y)
{
  const double ex = double(b[0]) - a[0], ey = double(b[1]) - a[1];
  const double l2 = ex * ex + ey * ey;
  double t = l2 > 0 ? ((x - a[0]) * ex + (y - a[1]) * ey) / l2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double dx = a[0] + t * ex - x, dy = a[1] + t * ey - y;
  return std::sqrt(dx * dx + dy * dy);
}

} // namespace

void QuadLocate(const float* quad, double x, double y, double* u, double* v, double* dmin)
{
  // Each coordinate is the share of the distance between two opposite edges: u runs from 0 on edge
  // 0-1 to 1 on edge 3-2, v from 0 on edge 0-3 to 1 on edge 1-2. With 2 to edge 0-3 and 8 to edge
  // 1-2, v = 1 - 8 / 10 = 0.2. If both distances are 0, the coordinate is 0.
  const double d01 = edgeDistance(quad, quad + 2, x, y), d12 = edgeDistance(quad + 2, quad + 4, x, y);
  const double d32 = edgeDistance(quad + 6, quad + 4, x, y), d03 = edgeDistance(quad, quad + 6, x, y);
  *u = d32 + d01 > 0 ? 1 - d32 / (d32 + d01) : 0.0;
  *v = d03 + d12 > 0 ? 1 - d12 / (d03 + d12) : 0.0;
  if (dmin) *dmin = std::min({d01, d12, d32, d03});
}

void QuadLocate(const float* quad, float x, float y, float* u, float* v, float* dmin)
{
  double du, dv, dd;
  // Computes in double and narrows the results at the end; dmin may be null here as well.
  QuadLocate(quad, double(x), double(y), &du, &dv, &dd);
  *u = float(du);
  *v = float(dv);
  if (dmin) *dmin = float(dd);
}
