// Scan conversion works on the cubics themselves: every crossing of an
// outline with a row line or a column line is found by bisection on a piece
// of a segment where the crossed coordinate is monotonic. Each pixel's
// coverage is then estimated from how much of each of its four edges lies
// inside the shape.
#include "klfiller.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// One input segment as seen by one family of lines: the power form of the
// crossed coordinate (y for row lines, x for column lines), the Hermite data
// of both coordinates, and where the crossed coordinate turns.
struct Record {
  double a3, a2, a1, a0;
  double startY, endY;
  double startX, endX;
  double startTanX, endTanX;
  double startTanY, endTanY;
  double t1, t2; // -1 when absent
  Record* next;
};

struct Crossing {
  double at;
  Crossing* next;
};

struct Line {
  int32_t coord;
  Crossing* first; // ascending
};

struct Context {
  Record* rows;
  Record* cols;
  double offsetX, offsetY;
};

enum { kLeft = 0, kBottom = 1, kTop = 2, kRight = 3 };

const char* const kMemoryError = "Filler: Memory allocation error";

void setError(KLInstance* inst, const char* text)
{
  if (inst->Services && inst->Services->KLSetLocalError) inst->Services->KLSetLocalError(inst, text);
}

bool aborted(KLInstance* inst)
{
  return inst->Services && inst->Services->KLRenderAborted &&
         inst->Services->KLRenderAborted(inst) != 0;
}

void copyText(char* dst, int size, const char* text)
{
  if (!dst || size <= 0) return;
  size_t n = std::strlen(text);
  if (n > size_t(size) - 1) n = size_t(size) - 1;
  std::memcpy(dst, text, n);
  dst[n] = 0;
}

void freeRecords(Record* r)
{
  while (r) {
    Record* next = r->next;
    std::free(r);
    r = next;
  }
}

void powerForm(Record* r, double p0, double p1, double t0, double t1)
{
  r->a3 = 2 * p0 - 2 * p1 + t0 + t1;
  r->a2 = 3 * (p1 - p0) - 2 * t0 - t1;
  r->a1 = t0;
  r->a0 = p0;
}

// Parameters in (0, 1) where the crossed coordinate turns, smaller first.
void turningPoints(Record* r)
{
  const double a3 = r->a3, a2 = r->a2, a1 = r->a1;
  const double D = 4 * a2 * a2 - 12 * a3 * a1;
  double u = -1, v = -1;
  // Without a cubic term the coordinate is a parabola, turning once.
  if (a3 == 0) {
    if (a2 != 0) u = -a1 / (2 * a2);
  } else if (D >= 0) {
    if (D < 0.00006) {
      u = -2 * a2 / (6 * a3);
    } else {
      const double q = std::sqrt(D);
      u = (-2 * a2 - q) / (6 * a3);
      v = (q - 2 * a2) / (6 * a3);
    }
  }
  auto keep = [](double t) { return t >= 0.00006 && t < 1 ? t : -1.0; };
  u = keep(u);
  v = keep(v);
  if (u == -1) {
    u = v;
    v = -1;
  } else if (v != -1 && v < u) {
    const double w = u;
    u = v;
    v = w;
  }
  r->t1 = u;
  r->t2 = v;
}

// The segment callback handed to GeoGetCurves.
int FillerAddSegment(void* user, const double* p0, const double* p1, const double* v0,
                     const double* w1)
{
  auto* ctx = static_cast<Context*>(user);
  const double P0x = p0[0] + ctx->offsetX, P0y = p0[1] + ctx->offsetY;
  const double P1x = p1[0] + ctx->offsetX, P1y = p1[1] + ctx->offsetY;
  const double T0x = 3 * v0[0], T0y = 3 * v0[1];
  const double T1x = -3 * w1[0], T1y = -3 * w1[1];
  // A segment that is nowhere cannot be scanned; the outline is refused.
  for (double v : {P0x, P0y, P1x, P1y, T0x, T0y, T1x, T1y})
    if (!std::isfinite(v)) return 0;
  auto* row = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  auto* col = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (!row || !col) {
    std::free(row);
    std::free(col);
    return 0;
  }
  for (Record* r : {row, col}) {
    r->startY = P0y;
    r->endY = P1y;
    r->startX = P0x;
    r->endX = P1x;
    r->startTanX = T0x;
    r->endTanX = T1x;
    r->startTanY = T0y;
    r->endTanY = T1y;
  }
  powerForm(row, P0y, P1y, T0y, T1y);
  powerForm(col, P0x, P1x, T0x, T1x);
  turningPoints(row);
  turningPoints(col);
  row->next = ctx->rows;
  ctx->rows = row;
  col->next = ctx->cols;
  ctx->cols = col;
  return 1;
}

double hermite(double t, double p0, double p1, double t0, double t1)
{
  if (t == 0) return p0;
  if (t == 1) return p1;
  const double t2 = t * t, t3 = t2 * t;
  return (2 * t3 - 3 * t2 + 1) * p0 + (3 * t2 - 2 * t3) * p1 + (t3 - 2 * t2 + t) * t0 +
         (t3 - t2) * t1;
}

// Where the monotonic piece [a, b] of r crosses the line at L: the other
// coordinate, or false when it does not reach the line.
bool searchPiece(const Record* r, bool rowLine, double a, double b, double L, double* out)
{
  const double p0 = rowLine ? r->startY : r->startX, p1 = rowLine ? r->endY : r->endX;
  const double t0 = rowLine ? r->startTanY : r->startTanX;
  const double t1 = rowLine ? r->endTanY : r->endTanX;
  const double va = hermite(a, p0, p1, t0, t1), vb = hermite(b, p0, p1, t0, t1);
  const bool rising = !(vb < va);
  const double lo = rising ? va : vb, hi = rising ? vb : va;
  // Half-open, so that a line through the point where two pieces meet counts
  // it once when the outline passes through and not at all where it only
  // touches; a piece lying along the line crosses nothing.
  if (L < lo || L >= hi) return false;
  // The crossing is taken at the parameter whose residual was small enough,
  // not at the middle of the interval that parameter would have halved.
  double t = (a + b) / 2;
  while (!(std::fabs(b - a) < 0.000001)) {
    const double F = ((r->a3 * t + r->a2) * t + r->a1) * t + r->a0 - L;
    if (std::fabs(F) <= 0.0001) break;
    if (rising) {
      if (F >= 0) b = t;
      else a = t;
    } else {
      if (F > 0) a = t;
      else b = t;
    }
    t = (a + b) / 2;
  }
  *out = rowLine ? hermite(t, r->startX, r->endX, r->startTanX, r->endTanX)
                 : hermite(t, r->startY, r->endY, r->startTanY, r->endTanY);
  return true;
}

void insertCrossing(Line* line, double at)
{
  // Far beyond any picture the cubic overflows; such a point crosses nothing.
  if (!std::isfinite(at)) return;
  auto* c = static_cast<Crossing*>(std::malloc(sizeof(Crossing)));
  if (!c) return; // left out; painting goes on
  c->at = at;
  Crossing** p = &line->first;
  while (*p && (*p)->at < at) p = &(*p)->next;
  c->next = *p;
  *p = c;
}

void findCrossings(Line* line, const Record* records, bool rowLine)
{
  const double L = line->coord;
  for (const Record* r = records; r; r = r->next) {
    double cuts[4] = {0, 1, 0, 0};
    int n = 2;
    if (r->t1 > 0) {
      cuts[1] = r->t1;
      n = 3;
      if (r->t2 > 0) {
        cuts[2] = r->t2;
        n = 4;
      }
      cuts[n - 1] = 1;
    }
    for (int k = 0; k + 1 < n; ++k) {
      double at;
      if (searchPiece(r, rowLine, cuts[k], cuts[k + 1], L, &at)) insertCrossing(line, at);
    }
  }
}

void freeLines(Line* lines, int count)
{
  if (!lines) return;
  for (int i = 0; i < count; ++i) {
    Crossing* c = lines[i].first;
    while (c) {
      Crossing* next = c->next;
      std::free(c);
      c = next;
    }
  }
  std::free(lines);
}

// Writes the edge coverages of one family of lines into the work plane.
// `nearEdge` is the edge a line is for the pixels after it, `farEdge` for
// those before it; `lineStride` steps from one line's pixels to the next
// line's, `pixelStride` along a line.
bool paintLines(KLInstance* inst, const Line* lines, int count, int origin, int length,
                uint8_t* work, int lineStride, int pixelStride, int nearEdge, int farEdge)
{
  auto put = [&](int line, int pixel, uint8_t v) {
    work[size_t(line) * size_t(lineStride) + size_t(pixel) * size_t(pixelStride) + size_t(nearEdge)] = v;
    if (line > 0)
      work[size_t(line - 1) * size_t(lineStride) + size_t(pixel) * size_t(pixelStride) +
           size_t(farEdge)] = v;
  };
  const double lo = origin, hi = double(origin) + length;
  for (int d = 0; d < count; ++d) {
    if (aborted(inst)) return false;
    bool inside = false;
    double s = 0;
    for (const Crossing* c = lines[d].first; c; c = c->next) {
      if (!inside) {
        if (c->at > hi) break;
        s = c->at;
        inside = true;
        continue;
      }
      double e = c->at;
      inside = false;
      if (s < lo && e < lo) continue;
      if (s < lo) s = lo;
      if (e > hi) e = hi;
      // Two crossings at one point (a line through a vertex, a span that
      // ends where the picture starts) enclose nothing.
      if (e <= s) continue;
      // floor, not truncation: pictures may lie left of or above 0.
      const double fs = std::floor(s), fe = std::floor(e);
      put(d, int(fs) - origin, uint8_t(int((1 - (s - fs)) * 255)));
      if (e != fe) put(d, int(fe) - origin, uint8_t(int((e - fe) * 255)));
      for (int i = int(std::floor(s + 1)); i <= int(std::floor(e - 1)); ++i) put(d, i - origin, 255);
    }
  }
  return true;
}

int coverage(int T, int B, int L, int R)
{
  auto lowX = [&] { return L != 0 ? L : R; };
  auto highX = [&] { return L != 255 ? L : R; };
  if (T == 0) {
    if (B == 255) return (L + R) / 2;
    return lowX() * B / 510;
  }
  if (T == 255) {
    if (B == 0) return (L + R) / 2;
    return 255 - (255 - highX()) * (255 - B) / 510;
  }
  if (B == 0) return lowX() * T / 510;
  if (B == 255) return 255 - (255 - highX()) * (255 - T) / 510;
  return (T + B) / 2;
}

int FillerPaint(KLInstance* inst, KLPicture* pic, uint32_t colour, const Line* rows,
                const Line* cols)
{
  const int w = pic->Width, h = pic->Height;
  const int ww = w + 1;
  auto* work = static_cast<uint8_t*>(std::calloc(size_t(ww) * size_t(h + 1), 4));
  if (!work) {
    setError(inst, kMemoryError);
    return 0;
  }
  // Row lines: a line is the top edge of the row after it and the bottom edge
  // of the row before it. Column lines: the left edge of the column after it
  // and the right edge of the column before it.
  if (!paintLines(inst, rows, h + 1, pic->X, w, work, ww * 4, 4, kTop, kBottom) ||
      !paintLines(inst, cols, w + 1, pic->Y, h, work, 4, ww * 4, kLeft, kRight)) {
    std::free(work);
    return 0;
  }
  const int A = int(colour >> 24), Rc = int((colour >> 16) & 255);
  const int Gc = int((colour >> 8) & 255), Bc = int(colour & 255);
  for (int k = 0; k < h; ++k)
    for (int i = 0; i < w; ++i) {
      const uint8_t* e = work + (size_t(k) * size_t(ww) + size_t(i)) * 4;
      const int c = coverage(e[kTop], e[kBottom], e[kLeft], e[kRight]);
      const int a = A * c / 255;
      uint8_t* px = pic->Pixels32 + (size_t(k) * size_t(w) + size_t(i)) * 4;
      px[0] = uint8_t((px[0] * (255 - a) + Bc * a) / 255);
      px[1] = uint8_t((px[1] * (255 - a) + Gc * a) / 255);
      px[2] = uint8_t((px[2] * (255 - a) + Rc * a) / 255);
      px[3] = uint8_t(a);
    }
  std::free(work);
  return 1;
}

int FillerScan(KLInstance* inst, Context* ctx, KLPicture* pic, uint32_t colour)
{
  const int w = pic->Width, h = pic->Height;
  auto* rows = static_cast<Line*>(std::calloc(size_t(h) + 1, sizeof(Line)));
  auto* cols = static_cast<Line*>(std::calloc(size_t(w) + 1, sizeof(Line)));
  int result = 0;
  if (rows && cols) {
    for (int d = 0; d <= h; ++d) {
      rows[d].coord = pic->Y + d;
      findCrossings(&rows[d], ctx->rows, true);
    }
    for (int d = 0; d <= w; ++d) {
      cols[d].coord = pic->X + d;
      findCrossings(&cols[d], ctx->cols, false);
    }
    result = FillerPaint(inst, pic, colour, rows, cols);
  }
  freeLines(rows, h + 1);
  freeLines(cols, w + 1);
  freeRecords(ctx->rows);
  freeRecords(ctx->cols);
  ctx->rows = ctx->cols = nullptr;
  return result;
}

} // namespace

int KLGeoFill(KLInstance* inst, char* error, int errorSize, KLPicture* picture, void* geo,
              double t, uint32_t colour, double offsetX, double offsetY)
{
  if (!inst || !geo || !picture || !picture->Pixels32 || picture->Width <= 0 ||
      picture->Height <= 0) {
    copyText(error, errorSize, "Illegal parameter(s)");
    return 0;
  }
  if (!error || errorSize <= 0) return 0;
  error[0] = 0;
  Context ctx{nullptr, nullptr, offsetX, offsetY};
  const KLHostServices* sv = inst->Services;
  const int got = sv && sv->GeoGetCurves
                      ? sv->GeoGetCurves(inst, geo, t, 1, &ctx, FillerAddSegment)
                      : 0;
  if (got != 1) {
    freeRecords(ctx.rows);
    freeRecords(ctx.cols);
    copyText(error, errorSize, "GeoGetCurves returns error");
    return 0;
  }
  return FillerScan(inst, &ctx, picture, colour);
}

int FillerBlurAlpha(KLInstance* inst, KLPicture* picture, double radius)
{
  if (!inst || !picture || !picture->Pixels32 || picture->Width <= 0 || picture->Height <= 0)
    return 0;
  const int w = picture->Width, h = picture->Height;
  int n = 0;
  if (radius > 0) n = radius >= 100 ? 100 : int(std::ceil(radius));
  int weight[101];
  weight[0] = 256;
  for (int i = 1; i <= n; ++i) weight[i] = i <= radius ? int(256 - 256 * i / radius) : 0;
  auto* column = static_cast<uint32_t*>(std::malloc(size_t(w) * sizeof(uint32_t)));
  if (!column) {
    setError(inst, kMemoryError);
    return 0;
  }
  uint8_t* px = picture->Pixels32;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t sum = 0, used = 0;
      for (int r = y - n; r <= y + n; ++r) {
        if (r < 0 || r >= h) continue;
        const uint32_t wt = uint32_t(weight[r > y ? r - y : y - r]);
        sum += wt * px[(size_t(r) * size_t(w) + size_t(x)) * 4 + 3];
        used += wt;
      }
      column[x] = sum / used;
    }
    for (int x = 0; x < w; ++x) {
      uint32_t sum = 0, used = 0;
      for (int c = x - n; c <= x + n; ++c) {
        if (c < 0 || c >= w) continue;
        const uint32_t wt = uint32_t(weight[c > x ? c - x : x - c]);
        sum += wt * column[c];
        used += wt;
      }
      px[(size_t(y) * size_t(w) + size_t(x)) * 4 + 2] = uint8_t(sum / used);
    }
    if (aborted(inst)) {
      std::free(column);
      return 0;
    }
  }
  std::free(column);
  return 1;
}
