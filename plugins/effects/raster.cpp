// Raster helpers shared by the effects: filling a geometry's outline with
// anti-aliased edges, point-in-geometry, the tent blur and the alpha shrink.
//
// The filler works on the cubic segments themselves: every crossing of the
// outline with a pixel row line or column line is found by bisection on a
// monotonic piece of a segment, and a pixel's coverage is estimated from how
// much of each of its four edges lies inside (even-odd rule).
#include "effects.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

struct FillSegment {
  // Power form of the crossing coordinate (y for row segments, x for column
  // segments): a3 t^3 + a2 t^2 + a1 t + a0.
  double a3, a2, a1, a0;
  double startY, endY;
  double startX, endX;
  double tangentStartX, tangentEndX;
  double tangentStartY, tangentEndY;
  // Parameters in (0, 1) where the crossing coordinate turns; -1 when absent.
  double s1, s2;
  FillSegment* next;
};

struct FillCrossing {
  double pos;
  FillCrossing* next;
};

struct FillLine {
  int coord;
  FillCrossing* crossings; // ascending
  FillLine* next;
};

namespace {

const char* const kFillTextMemory = "FillText: Memory allocation failure";
const char* const kFillerMemory = "Filler: Memory allocation error";
const char* const kUnsupportedDepth = "Unsupported pixel depth";

double hermite(double t, double p0, double p1, double t0, double t1)
{
  if (t == 0) return p0;
  if (t == 1) return p1;
  const double t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * p0 + (3 * t2 - 2 * t3) * p1 + (t3 - 2 * t2 + t) * t0 + (t3 - t2) * t1;
}

double segX(const FillSegment* s, double t)
{
  return hermite(t, s->startX, s->endX, s->tangentStartX, s->tangentEndX);
}

double segY(const FillSegment* s, double t)
{
  return hermite(t, s->startY, s->endY, s->tangentStartY, s->tangentEndY);
}

// Where the crossing coordinate turns: roots of 3 a3 t^2 + 2 a2 t + a1 in
// (0, 1). A segment whose cubic term vanishes still turns where its quadratic
// term says; without that root its piece would not be monotonic and the
// bisection would miss one of two crossings.
void turningPoints(FillSegment* s)
{
  double roots[2];
  int n = 0;
  if (s->a3 != 0) {
    const double d = 4 * s->a2 * s->a2 - 12 * s->a3 * s->a1;
    if (d >= 0 && d < 0.00006) {
      roots[n++] = -2 * s->a2 / (6 * s->a3);
    } else if (d >= 0.00006) {
      const double q = std::sqrt(d);
      roots[n++] = (-2 * s->a2 - q) / (6 * s->a3);
      roots[n++] = (q - 2 * s->a2) / (6 * s->a3);
    }
  } else if (s->a2 != 0) {
    roots[n++] = -s->a1 / (2 * s->a2);
  }
  double kept[2];
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (roots[i] >= 0.00006 && roots[i] < 1) kept[k++] = roots[i];
  if (k == 2 && kept[1] < kept[0]) std::swap(kept[0], kept[1]);
  s->s1 = k > 0 ? kept[0] : -1;
  s->s2 = k > 1 ? kept[1] : -1;
}

void powerForm(FillSegment* s, double p0, double p1, double t0, double t1)
{
  s->a3 = 2 * p0 - 2 * p1 + t0 + t1;
  s->a2 = 3 * (p1 - p0) - 2 * t0 - t1;
  s->a1 = t0;
  s->a0 = p0;
}

// Inserts pos before the first crossing not below it. Positions that are not
// finite (a damaged outline) are left out.
bool insertCrossing(FillLine* line, double pos)
{
  if (!std::isfinite(pos)) return true;
  auto* c = static_cast<FillCrossing*>(std::malloc(sizeof(FillCrossing)));
  if (!c) return false;
  c->pos = pos;
  FillCrossing** at = &line->crossings;
  while (*at && (*at)->pos < pos) at = &(*at)->next;
  c->next = *at;
  *at = c;
  return true;
}

// Bisection on one monotonic piece [a, b] for the parameter where the
// searched coordinate equals the line; the other coordinate is the crossing.
bool intersect(FillLine* line, double a, double b, const FillSegment* s, bool row)
{
  const double va = row ? segY(s, a) : segX(s, a);
  const double vb = row ? segY(s, b) : segX(s, b);
  const bool rising = !(vb < va);
  const double l = line->coord;
  if (!(l >= std::min(va, vb) && l <= std::max(va, vb))) return true;
  // A monotonic piece with equal ends runs along the line: it does not cross
  // it, and the search would stop at an arbitrary point of it.
  if (va == vb) return true;
  double t = (a + b) / 2, r = 1e20;
  while (!(std::fabs(r) <= 0.0001 || std::fabs(b - a) < 0.000001)) {
    const double f = ((s->a3 * t + s->a2) * t + s->a1) * t + s->a0 - l;
    if (rising) {
      if (f >= 0) b = t;
      else a = t;
    } else {
      if (f > 0) a = t;
      else b = t;
    }
    r = f;
    t = (a + b) / 2;
  }
  return insertCrossing(line, row ? segX(s, t) : segY(s, t));
}

// Crossings of every monotonic piece of every segment with one line.
bool crossLine(FillLine* line, const FillSegment* segs, bool row)
{
  const auto cut = row ? FillerIntersectRow : FillerIntersectColumn;
  for (const FillSegment* s = segs; s; s = s->next) {
    double bounds[4];
    int n = 0;
    bounds[n++] = 0;
    if (s->s1 > 0) bounds[n++] = s->s1;
    if (s->s1 > 0 && s->s2 > 0) bounds[n++] = s->s2;
    bounds[n++] = 1;
    for (int i = 0; i + 1 < n; ++i)
      if (!cut(line, bounds[i], bounds[i + 1], s)) return false;
  }
  return true;
}

// Appends lines from..to (inclusive) with their crossings.
bool buildLines(FillLine** head, const FillSegment* segs, int from, int to, bool row)
{
  FillLine** tail = head;
  while (*tail) tail = &(*tail)->next;
  for (int c = from; c <= to; ++c) {
    auto* line = static_cast<FillLine*>(std::malloc(sizeof(FillLine)));
    if (!line) return false;
    line->coord = c;
    line->crossings = nullptr;
    line->next = nullptr;
    *tail = line;
    tail = &line->next;
    if (!crossLine(line, segs, row)) return false;
  }
  return true;
}

void freeLines(FillLine* line)
{
  while (line) {
    FillLine* next = line->next;
    for (FillCrossing* c = line->crossings; c;) {
      FillCrossing* n = c->next;
      std::free(c);
      c = n;
    }
    std::free(line);
    line = next;
  }
}

void freeSegments(FillSegment* s)
{
  while (s) {
    FillSegment* n = s->next;
    std::free(s);
    s = n;
  }
}

// Writes the edge coverage of one span [start, end] (already clipped to the
// picture's [lo, hi]) through set(index, value): the partly covered first
// and last pixels get the covered fraction, the pixels between 255.
template <class Set>
void span(double start, double end, int lo, Set set)
{
  const double b = std::floor(start);
  set(int(b) - lo, int((1 - (start - b)) * 255));
  const double e = std::floor(end);
  if (end - e > 0) set(int(e) - lo, int((end - e) * 255));
  const int last = int(std::floor(end - 1));
  for (int i = int(b) + 1; i <= last; ++i) set(i - lo, 255);
}

// Coverage 0..255 of a pixel from the coverage of its left, bottom, top and
// right edges.
int coverage(int l, int bo, int t, int r)
{
  const auto k = [&] { return l == 255 ? 255 - r : 255 - l; };
  if (t == 0) {
    if (bo == 255) return (l + r) / 2;
    return l != 0 ? l * bo / 510 : r * bo / 510;
  }
  if (t == 255) {
    if (bo == 0) return (l + r) / 2;
    return 255 - k() * (255 - bo) / 510;
  }
  if (bo == 0) return l != 0 ? l * t / 510 : r * t / 510;
  if (bo == 255) return 255 - k() * (255 - t) / 510;
  return (bo + t) / 2;
}

uint8_t* pixel(const KLPicture* p, int x, int row)
{
  return p->Pixels32 + (size_t(row) * size_t(p->Width) + size_t(x)) * 4;
}

} // namespace

// ---------------------------------------------------------------------------
// Polygon filler pieces

int FillerEdgeCollect(void* user, const double* p0, const double* p1, const double* h0, const double* h1)
{
  auto* lists = static_cast<OutlineLists*>(user);
  const double x0 = p0[0] + lists->offsetX, y0 = p0[1] + lists->offsetY;
  const double x1 = p1[0] + lists->offsetX, y1 = p1[1] + lists->offsetY;
  // Handles point from their own end point to the nearer control point.
  const double t0x = 3 * h0[0], t0y = 3 * h0[1];
  const double t1x = -3 * h1[0], t1y = -3 * h1[1];

  FillSegment* segs[2];
  for (FillSegment*& s : segs) {
    s = static_cast<FillSegment*>(std::malloc(sizeof(FillSegment)));
    if (!s) {
      std::free(segs[0]);
      return 0;
    }
    s->startX = x0;
    s->endX = x1;
    s->startY = y0;
    s->endY = y1;
    s->tangentStartX = t0x;
    s->tangentEndX = t1x;
    s->tangentStartY = t0y;
    s->tangentEndY = t1y;
  }
  powerForm(segs[0], y0, y1, t0y, t1y);
  powerForm(segs[1], x0, x1, t0x, t1x);
  turningPoints(segs[0]);
  turningPoints(segs[1]);
  segs[0]->next = lists->rowSegments;
  lists->rowSegments = segs[0];
  segs[1]->next = lists->columnSegments;
  lists->columnSegments = segs[1];
  return 1;
}

int FillerIntersectRow(FillLine* line, double t0, double t1, const FillSegment* seg)
{
  return intersect(line, t0, t1, seg, true) ? 1 : 0;
}

int FillerIntersectColumn(FillLine* line, double t0, double t1, const FillSegment* seg)
{
  return intersect(line, t0, t1, seg, false) ? 1 : 0;
}

void FillerRelease(OutlineLists* lists)
{
  freeLines(lists->rows);
  freeLines(lists->columns);
  freeSegments(lists->rowSegments);
  freeSegments(lists->columnSegments);
  std::memset(lists, 0, sizeof *lists);
}

int FillerBuildCrossings(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst)
{
  const bool built = buildLines(&lists->rows, lists->rowSegments, pic->Y, pic->Y + pic->Height, true) &&
                     buildLines(&lists->columns, lists->columnSegments, pic->X, pic->X + pic->Width, false);
  int result = 0;
  if (built) result = FillText(lists, pic, colour, inst);
  else inst->Services->KLSetLocalError(inst, kTextMemory);
  FillerRelease(lists);
  return result;
}

// ---------------------------------------------------------------------------
// Geometry fill and point test

int GeoFillPicture(KLInstance* inst, char* error, KLPicture* pic, void* geo, double time, uint32_t colour)
{
  if (!error) return 0;
  error[0] = 0;
  if (!geo || !pic) {
    std::snprintf(error, kGeoErrorSize, "%s", "Illegal parameter(s)");
    return 0;
  }
  if (!pic->Pixels32) {
    std::snprintf(error, kGeoErrorSize, "%s", kUnsupportedDepth);
    return 0;
  }
  OutlineLists lists{};
  if (inst->Services->GeoGetCurves(inst, geo, time, 1, &lists, FillerEdgeCollect) != 1) {
    FillerRelease(&lists);
    std::snprintf(error, kGeoErrorSize, "%s", "GeoGetCurves returns error");
    return 0;
  }
  return FillerBuildCrossings(&lists, pic, colour, inst);
}

int GeoPointInside(KLInstance* inst, void* geo, double x, double y, double time)
{
  const KLHostServices* s = inst->Services;
  if (!geo) {
    s->KLSetLocalError(inst, "Illegal parameter");
    return 0;
  }
  OutlineLists lists{};
  if (s->GeoGetCurves(inst, geo, time, 1, &lists, FillerEdgeCollect) != 1) {
    FillerRelease(&lists);
    s->KLSetLocalError(inst, "GeoGetCurves returns error");
    return 0;
  }
  // A row far outside every picture has no crossings; it also keeps the
  // conversion to int defined.
  if (!(std::fabs(y) < 1e9)) {
    FillerRelease(&lists);
    return 0;
  }
  const int row = int(y);
  if (!buildLines(&lists.rows, lists.rowSegments, row, row, true)) {
    FillerRelease(&lists);
    return 0;
  }
  // Even-odd: inside between the first and second crossing, the third and
  // fourth, and so on; a point exactly on a crossing is inside.
  bool inside = false;
  for (const FillCrossing* c = lists.rows->crossings; c; c = c->next) {
    inside = !inside;
    if (x < c->pos) {
      inside = false;
      break;
    }
    if (!c->next || x <= c->next->pos) break;
  }
  FillerRelease(&lists);
  return inside ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Scan conversion

int FillText(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int x0 = pic->X, y0 = pic->Y, w = pic->Width, h = pic->Height;
  const int xmax = x0 + w, ymax = y0 + h;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return 0;
  }
  // One cell per pixel, plus a row and a column for the far edges of the
  // last row and column: bytes left, bottom, top, right edge coverage.
  KLPicture* cells = s->KLPicNew(w + 1, h + 1);
  if (!cells) {
    s->KLSetLocalError(inst, kFillTextMemory);
    return 0;
  }
  const auto cell = [&](int i, int r) { return pixel(cells, i, r); };

  // A row line at y is the top edge of pixel row y - y0 and the bottom edge
  // of the row before it.
  for (const FillLine* line = lists->rows; line; line = line->next) {
    if (s->KLRenderAborted(inst)) {
      s->KLPicFree(cells);
      return 0;
    }
    const int r = line->coord - y0;
    for (const FillCrossing* c = line->crossings; c && c->next; c = c->next->next) {
      double start = c->pos, end = c->next->pos;
      if (start > xmax) break;
      if (start < x0 && end < x0) continue;
      start = std::max(start, double(x0));
      end = std::min(end, double(xmax));
      span(start, end, x0, [&](int i, int v) {
        cell(i, r)[2] = uint8_t(v);
        if (r > 0) cell(i, r - 1)[1] = uint8_t(v);
      });
    }
  }
  // A column line at x is the left edge of pixel column x - x0 and the right
  // edge of the column before it.
  for (const FillLine* line = lists->columns; line; line = line->next) {
    if (s->KLRenderAborted(inst)) {
      s->KLPicFree(cells);
      return 0;
    }
    const int c0 = line->coord - x0;
    for (const FillCrossing* c = line->crossings; c && c->next; c = c->next->next) {
      double start = c->pos, end = c->next->pos;
      if (start > ymax) break;
      if (start < y0 && end < y0) continue;
      start = std::max(start, double(y0));
      end = std::min(end, double(ymax));
      span(start, end, y0, [&](int row, int v) {
        cell(c0, row)[0] = uint8_t(v);
        if (c0 > 0) cell(c0 - 1, row)[3] = uint8_t(v);
      });
    }
  }

  const int ca = int(colour >> 24), cr = int((colour >> 16) & 255), cg = int((colour >> 8) & 255),
            cb = int(colour & 255);
  for (int r = 0; r < h; ++r) {
    for (int i = 0; i < w; ++i) {
      const uint8_t* e = cell(i, r);
      const int v = coverage(e[0], e[1], e[2], e[3]);
      const int a = ca * v / 255;
      uint8_t* p = pixel(pic, i, r);
      p[0] = uint8_t((p[0] * (255 - a) + cb * a) / 255);
      p[1] = uint8_t((p[1] * (255 - a) + cg * a) / 255);
      p[2] = uint8_t((p[2] * (255 - a) + cr * a) / 255);
      p[3] = uint8_t(a);
    }
  }
  s->KLPicFree(cells);
  return 1;
}

// ---------------------------------------------------------------------------
// Tent blur

int BlurWeights(double radius, int* weight)
{
  // Callers never pass a negative radius; one that comes anyway (or a NaN)
  // blurs as 0, an exact copy.
  if (!(radius > 0)) radius = 0;
  int n;
  if (radius > 100) {
    n = 100;
  } else {
    n = int(radius);
    if (radius > n) ++n;
  }
  if (n == 0) weight[0] = 256;
  else
    for (int i = 0; i <= n; ++i) weight[i] = i > radius ? 0 : int(256 - i * 256 / radius);
  return n;
}

KLPicture* BlurFiller(KLInstance* inst, const KLPicture* pic, double radius)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return nullptr;
  }
  int weight[101];
  const int n = BlurWeights(radius, weight);

  const int w = pic->Width, h = pic->Height;
  auto* row = static_cast<int*>(std::malloc(size_t(w) * 16 + 16));
  KLPicture* out = row ? s->KLPicNew(w, h) : nullptr;
  if (!out) {
    std::free(row);
    s->KLSetLocalError(inst, kFillerMemory);
    return nullptr;
  }
  out->X = pic->X;
  out->Y = pic->Y;

  for (int y = 0; y < h; ++y) {
    const int ylo = std::max(0, y - n), yhi = std::min(h - 1, y + n);
    for (int x = 0; x < w; ++x) {
      int sum[4] = {0, 0, 0, 0}, wsum = 0;
      for (int yy = ylo; yy <= yhi; ++yy) {
        const int k = weight[std::abs(yy - y)];
        const uint8_t* p = pixel(pic, x, yy);
        for (int c = 0; c < 4; ++c) sum[c] += k * p[c];
        wsum += k;
      }
      for (int c = 0; c < 4; ++c) row[x * 4 + c] = sum[c] / wsum;
    }
    for (int x = 0; x < w; ++x) {
      const int xlo = std::max(0, x - n), xhi = std::min(w - 1, x + n);
      int sum[4] = {0, 0, 0, 0}, wsum = 0;
      for (int xx = xlo; xx <= xhi; ++xx) {
        const int k = weight[std::abs(xx - x)];
        for (int c = 0; c < 4; ++c) sum[c] += k * row[xx * 4 + c];
        wsum += k;
      }
      uint8_t* q = pixel(out, x, y);
      for (int c = 0; c < 4; ++c) q[c] = uint8_t(sum[c] / wsum);
    }
    if (s->KLRenderAborted(inst)) {
      std::free(row);
      s->KLPicFree(out);
      return nullptr;
    }
  }
  std::free(row);
  return out;
}

// ---------------------------------------------------------------------------
// Alpha shrink

namespace {

std::atomic<bool> shrinkByLevelsOn{true};

// The cone spread by alpha value. Every pixel takes the strongest of
// kernel(offset) * g / 255 over the pixels g != 0 around it; for one value g
// that is the strongest kernel entry over that value's pixels, and the
// entries never grow along a column, so a column's best is the entry at its
// nearest pixel of the value (a vertical distance pass). Along the row, the
// pixel of the value nearest in a metric close to the kernel's own
// (P i^2 + Q j^2, exact in integers: a lower envelope of parabolas) gives a
// candidate entry; it is the row's best unless some window offset with a
// higher entry lies no farther in that metric than the candidate. Offsets
// are checked against a table of the farthest offset per entry, and the rare
// pixels that fail the check (ties and rounding in the kernel) scan their
// row of the window. Values go from 255 down, so that rows whose every pixel
// already holds at least g are passed over. acc receives the strongest
// spread per pixel; g holds the inverted alphas. 1 done, 0 cancelled, -1 out
// of memory (error set).
int spreadByLevels(KLInstance* inst, const uint8_t* g, int w, int h, const uint8_t* kernel, int kx, int ky,
                    float ax, float ay, uint8_t* acc)
{
  const KLHostServices* s = inst->Services;
  const size_t n = size_t(w) * size_t(h);
  const int kw = kx + 1;
  int rowFirst[256], rowLast[256];
  std::fill(rowFirst, rowFirst + 256, h);
  std::fill(rowLast, rowLast + 256, -1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = g[size_t(y) * size_t(w) + size_t(x)];
      rowFirst[v] = std::min(rowFirst[v], y);
      rowLast[v] = y;
    }

  // The metric's weights: i^2 / ax^2 + j^2 / ay^2 scaled to integers. Only
  // the check's hit rate depends on them, not the result.
  int64_t P = 1, Q = 0;
  if (kx > 0 && ay > 0) {
    const double a = 1 / (double(ax) * ax), b = 1 / (double(ay) * ay), m = std::max(a, b);
    P = Q = 1; // both radii infinite: any metric serves
    if (m > 0) {
      P = std::max<int64_t>(1, std::llround(a / m * (1 << 20)));
      Q = std::max<int64_t>(1, std::llround(b / m * (1 << 20)));
    }
  } else if (kx == 0) {
    P = 0;
    Q = 1;
  }
  // farthest[k]: the largest metric value of a window offset whose entry
  // exceeds k (-1: none does).
  int64_t farthest[256], at[256];
  std::fill(at, at + 256, int64_t(-1));
  for (int j = 0; j <= ky; ++j)
    for (int i = 0; i <= kx; ++i) {
      const int k = kernel[j * kw + i];
      at[k] = std::max(at[k], P * i * i + Q * j * j);
    }
  int64_t running = -1;
  for (int k = 255; k >= 0; --k) {
    farthest[k] = running;
    running = std::max(running, at[k]);
  }

  std::vector<uint16_t> dist, up;
  std::vector<int> v;
  std::vector<int64_t> F, zn, zd;
  std::vector<uint8_t> rowMin;
  try {
    dist.resize(n);
    up.resize(size_t(w));
    v.resize(size_t(w));
    F.resize(size_t(w));
    zn.resize(size_t(w));
    zd.resize(size_t(w));
    rowMin.assign(size_t(h), 0);
  } catch (const std::bad_alloc&) {
    s->KLSetLocalError(inst, kTextMemory);
    return -1;
  }
  const uint16_t stop = uint16_t(ky + 1); // no pixel of the value within the window's rows

  for (int level = 255; level >= 1; --level) {
    if (rowFirst[level] > rowLast[level]) continue;
    const int y0 = std::max(rowFirst[level] - ky, 0), y1 = std::min(rowLast[level] + ky, h - 1);
    bool open = false;
    for (int y = y0; y <= y1 && !open; ++y) open = rowMin[size_t(y)] < level;
    if (!open) continue;
    if (s->KLRenderAborted(inst)) return 0;

    std::fill(up.begin(), up.end(), stop);
    for (int y = y0; y <= y1; ++y) {
      const uint8_t* gr = g + size_t(y) * size_t(w);
      uint16_t* dr = dist.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) {
        const uint16_t u = gr[x] == level ? 0 : uint16_t(std::min<int>(up[size_t(x)] + 1, stop));
        up[size_t(x)] = u;
        dr[x] = u;
      }
    }
    std::fill(up.begin(), up.end(), stop);
    for (int y = y1; y >= y0; --y) {
      const uint8_t* gr = g + size_t(y) * size_t(w);
      uint16_t* dr = dist.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) {
        const uint16_t u = gr[x] == level ? 0 : uint16_t(std::min<int>(up[size_t(x)] + 1, stop));
        up[size_t(x)] = u;
        dr[x] = std::min(dr[x], u);
      }
    }

    for (int y = y0; y <= y1; ++y) {
      if (rowMin[size_t(y)] >= level) continue;
      const uint16_t* dr = dist.data() + size_t(y) * size_t(w);
      uint8_t* ar = acc + size_t(y) * size_t(w);
      const auto raise = [&](int x, int entry) {
        const int spread = entry * level / 255;
        if (spread > ar[x]) ar[x] = uint8_t(spread);
      };
      if (kx == 0) {
        for (int x = 0; x < w; ++x)
          if (dr[x] < stop) raise(x, kernel[dr[x] * kw]);
      } else {
        // The lower envelope of the parabolas P (x - q)^2 + Q d(q)^2;
        // parabola k serves from zn[k] / zd[k] on.
        int k = -1;
        for (int q = 0; q < w; ++q) {
          if (dr[q] >= stop) continue;
          const int64_t fq = Q * dr[q] * dr[q] + P * q * q;
          int64_t num = 0, den = 1;
          while (k >= 0) {
            num = fq - F[size_t(k)];
            den = 2 * P * (q - v[size_t(k)]);
            if (k > 0 && __int128(num) * zd[size_t(k)] <= __int128(zn[size_t(k)]) * den) {
              --k;
              continue;
            }
            break;
          }
          ++k;
          v[size_t(k)] = q;
          F[size_t(k)] = fq;
          zn[size_t(k)] = num;
          zd[size_t(k)] = den;
        }
        if (k >= 0) {
          int seg = 0;
          for (int x = 0; x < w; ++x) {
            while (seg < k && zn[size_t(seg) + 1] < int64_t(x) * zd[size_t(seg) + 1]) ++seg;
            if (ar[x] >= level) continue;
            const int q = v[size_t(seg)], i = std::abs(x - q), d = dr[q];
            const int entry = i <= kx ? kernel[d * kw + i] : 0;
            if (P * i * i + Q * d * d > farthest[entry]) {
              if (entry) raise(x, entry);
              continue;
            }
            int best = 0;
            for (int qx = std::max(0, x - kx); qx <= std::min(w - 1, x + kx); ++qx)
              if (dr[qx] < stop) best = std::max<int>(best, kernel[dr[qx] * kw + std::abs(x - qx)]);
            raise(x, best);
          }
        }
      }
      rowMin[size_t(y)] = *std::min_element(ar, ar + w);
    }
  }
  return 1;
}

} // namespace

bool AlphaShrinkByLevels(bool on) { return shrinkByLevelsOn.exchange(on); }

int AlphaShrink(KLInstance* inst, KLPicture* pic, float rx, float ry)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return 0;
  }
  const int w = pic->Width, h = pic->Height;
  auto* acc = static_cast<uint8_t*>(std::calloc(size_t(w) * size_t(h) + 1, 1));
  if (!acc) {
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  // Negative or undefined radii shrink nothing.
  float ax = 2 * rx, ay = 2 * ry;
  if (!(ax >= 0)) ax = 0;
  if (!(ay >= 0)) ay = 0;
  // Offsets beyond the picture never land in it, so the kernel needs no more
  // room than the picture (its values still follow the full radii).
  const int kx = ax + 0.9f > float(w) ? w : int(ax + 0.9f);
  const int ky = ay + 0.9f > float(h) ? h : int(ay + 0.9f);
  const int kw = kx + 1;
  auto* kernel = static_cast<uint8_t*>(std::malloc(size_t(kw) * size_t(ky + 1)));
  if (!kernel) {
    std::free(acc);
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  const auto cancelled = [&] {
    if (!s->KLRenderAborted(inst)) return false;
    std::free(kernel);
    std::free(acc);
    s->KLSetLocalError(inst, nullptr);
    return true;
  };

  for (int j = 0; j <= ky; ++j) {
    const float fy = ay != 0 ? j / ay : float(j);
    const float dy2 = ay != 0 ? fy * fy : float(j);
    for (int i = 0; i <= kx; ++i) {
      const float dx = ax != 0 ? i / ax : float(i);
      const int v = int((1 - std::sqrt(dx * dx + dy2)) * 255);
      kernel[j * kw + i] = uint8_t(std::clamp(v, 0, 255));
    }
    if (cancelled()) return 0;
  }

  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixel(pic, x, y)[3] = uint8_t(255 - pixel(pic, x, y)[3]);

  if (shrinkByLevelsOn.load(std::memory_order_relaxed)) {
    int done = -1;
    try {
      std::vector<uint8_t> g(size_t(w) * size_t(h));
      for (size_t i = 0; i < g.size(); ++i) g[i] = pic->Pixels32[i * 4 + 3];
      done = spreadByLevels(inst, g.data(), w, h, kernel, kx, ky, ax, ay, acc);
    } catch (const std::bad_alloc&) {
      s->KLSetLocalError(inst, kTextMemory);
    }
    if (done != 1) {
      std::free(kernel);
      std::free(acc);
      if (done == 0) s->KLSetLocalError(inst, nullptr); // a cancel leaves no error
      return 0;
    }
  } else {
    // The reference form: every transparent pixel spreads its transparency
    // over a cone around it; each pixel keeps the strongest spread that
    // reaches it.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int g = pixel(pic, x, y)[3];
        if (g == 0) continue;
        const int ylo = std::max(0, y - ky), yhi = std::min(h - 1, y + ky);
        const int xlo = std::max(0, x - kx), xhi = std::min(w - 1, x + kx);
        for (int yy = ylo; yy <= yhi; ++yy) {
          const uint8_t* krow = kernel + std::abs(yy - y) * kw;
          uint8_t* arow = acc + size_t(yy) * size_t(w);
          for (int xx = xlo; xx <= xhi; ++xx) {
            const int v = krow[std::abs(xx - x)] * g / 255;
            if (v > arow[xx]) arow[xx] = uint8_t(v);
          }
        }
      }
      if (cancelled()) return 0;
    }
  }

  // Back to opacity, with the edge steepened by the factor 2.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int t = 255 - acc[size_t(y) * size_t(w) + size_t(x)];
      pixel(pic, x, y)[3] = uint8_t(t == 255 ? 255 : t < 128 ? 0 : (2 * (t + 1)) % 256);
    }
  }
  std::free(kernel);
  std::free(acc);
  return 1;
}
