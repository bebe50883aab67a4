// Shared pieces of the transitions module: the declaration writer, the
// standard fields, parameter readers and the frame every render starts with.
#ifndef KVT_TRCOMMON_H
#define KVT_TRCOMMON_H

#include "kleffectdecl.h"
#include "klrand.h"
#include "klsdk.h"
#include "kltables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kvt {

// ---------------------------------------------------------------------------
// Declaration

// Declaration lines are written by the writer every effect module shares
// (kleffectdecl.h); the table types below are that writer's.

using FieldType = klfx::FieldType;
using SelItem = klfx::SelItem;

// Range of a Long field: the declared limits and the clamp applied on reading.
struct LongRange {
  int32_t min;
  int32_t max;
};

inline constexpr LongRange kDivideRange{1, 8};
inline constexpr LongRange kBorderWidthRange{0, 10};
inline constexpr LongRange kBandCountRange{2, 50};
inline constexpr LongRange kNumberOfBlindsRange{1, 20};

using klfx::kLimitFlags;
using klfx::kNoFlags;
using FieldDecl = klfx::FieldDecl;
using klfx::KLCallback;

struct TransitionDecl {
  const char* name;   // menu path; its last component is the translation context
  const char* sign;
  const char* description;
  KLCallback init;
  KLCallback render;
  std::span<const FieldDecl> fields;
  const char* descriptionContext = nullptr; // when it differs from the short name
  // The transitions that keep data per clip. The host calls DeleteUserData
  // with the clip's user value as well: by then the clip has left its track,
  // where KLUserDataGet looks for it.
  void (*deleteUserData)(KLInstance* inst, void* userData) = nullptr;
  const char* context = nullptr; // of every text, when it differs from the short name
};

// Sends the declaration lines of one transition; returns 1.
int DeclareTransition(KLInstance* inst, const TransitionDecl& decl);

// The standard fields, with the texts every transition shares.
inline constexpr SelItem kTransTypeItems[] = {{"Image 1 > Image 2", 0}, {"Image 2 > Image 1", 1}};

constexpr FieldDecl InputAField(int32_t* id) { return {FieldType::Input, id, "InputA", "Input A", kNoFlags}; }
constexpr FieldDecl InputBField(int32_t* id) { return {FieldType::Input, id, "InputB", "Input B", kNoFlags}; }
constexpr FieldDecl TransTypeField(int32_t* id)
{
  return {FieldType::Selector, id, "TransType", "Transition", kNoFlags, 0, 0,
          "Specifies the order the clips will change.", kTransTypeItems};
}
constexpr FieldDecl DivideXField(int32_t* id)
{
  return {FieldType::Long, id, "Divide_X", "X-division (1..8)", kLimitFlags, kDivideRange.min,
          kDivideRange.max, "Increases the number of pens on the x-axis."};
}
constexpr FieldDecl DivideYField(int32_t* id)
{
  return {FieldType::Long, id, "Divide_Y", "Y-division (1..8)", kLimitFlags, kDivideRange.min,
          kDivideRange.max, "Increases the number of pens on the y-axis."};
}
constexpr FieldDecl ColorField(int32_t* id)
{
  return {FieldType::RGBcolor, id, "Color", "Pen Color", kNoFlags, 0, 0, "Defines the color of the pens."};
}
constexpr FieldDecl BorderWidthField(int32_t* id)
{
  return {FieldType::Long, id, "BorderWidth", "Pen Thickness (0..10)", kLimitFlags, kBorderWidthRange.min,
          kBorderWidthRange.max, "Specifies the thickness of the individual pens."};
}
constexpr FieldDecl BandCountField(int32_t* id)
{
  return {FieldType::Long, id, "BandCount", "Number of Bands (2..50)", kLimitFlags, kBandCountRange.min,
          kBandCountRange.max, "Defines the partition of the image."};
}

// ---------------------------------------------------------------------------
// Init

void SetLong(KLInstance* inst, int32_t id, int32_t value);
// A colour key at time 1.0, alpha 255.
void SetColor(KLInstance* inst, int32_t id, uint8_t blue, uint8_t green, uint8_t red);
inline void SetFloat(KLInstance* inst, int32_t id, double time, double value)
{
  inst->Services->KLParamSetFloat(inst, id, 0, time, value);
}

// ---------------------------------------------------------------------------
// Render

// The pictures of one render after the order exchange: A is shown at progress
// 0, B at progress 1. Rows run bottom-up, width pixels each, no padding.
struct Frame {
  const uint32_t* a;
  const uint32_t* b;
  uint32_t* out;
  int w;
  int h;
  double p; // progress, within [0, 1]
};

// The start of every render: refuses depths other than 32 (error text set,
// nothing written), applies TransType and fills the frame. False means the
// render must return 0.
bool BeginRender(KLInstance* inst, int32_t transTypeId, Frame* frame);

// A Long field read and clamped to its declared range.
int32_t ReadLong(KLInstance* inst, int32_t id, LongRange range);
// A Selector or Bool value as stored.
int32_t ReadSelector(KLInstance* inst, int32_t id);
// A FloatA or Alpha field at progress p, held within [min, max].
double ReadFloat(KLInstance* inst, int32_t id, double p, double min, double max);
// An RGBcolor field at progress p as one pixel, alpha 255.
uint32_t ReadPenColor(KLInstance* inst, int32_t id, double p);

// Whole-degree tables of the transitions that turn by angles (kltables.h):
// sine and cosine for 0 .. 359, tangent and cotangent for 0 .. 179, with 1e9
// at the poles. Built once for the process and only read afterwards.
using DegreeTables = KLDegreeTables;
inline const DegreeTables& Degrees() { return KLDegrees(); }

// The tile grid of the divided transitions along one side: count tiles of the
// nominal size trunc(length / count), the last one ending at the side's end
// and so taking the remainder. Tile i covers [edges[i], edges[i + 1]).
inline void TileEdges(int length, int count, int* edges)
{
  const int size = int(double(length) / count);
  for (int i = 0; i < count; ++i) edges[i] = i * size;
  edges[count] = length;
}

// Calls tile(x0, x1, y0, y1) for every tile of an nx x ny grid over the frame,
// nx and ny within the Divide range.
template <typename Tile>
void ForEachTile(const Frame& f, int nx, int ny, Tile&& tile)
{
  int xs[kDivideRange.max + 1], ys[kDivideRange.max + 1];
  TileEdges(f.w, nx, xs);
  TileEdges(f.h, ny, ys);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) tile(xs[i], xs[i + 1], ys[j], ys[j + 1]);
}

// The tile grid laid from pixel (0, 0) in tiles of the nominal size
// trunc(length / count) that stops short of the right and top edges. The
// columns and rows beyond it are written all the same: each repeats the
// decision of the nearest grid pixel, its tile coordinates clamped to the last
// tile's last column and row, read at its own position. A side shorter than
// its count is cut into one-pixel tiles, so that a grid pixel always exists.
struct ShortGrid {
  int tw = 0, th = 0; // nominal tile size
  int nx = 0, ny = 0; // tiles along each side
  ShortGrid() = default;
  ShortGrid(const Frame& f, int divideX, int divideY) : nx(std::min(divideX, f.w)), ny(std::min(divideY, f.h))
  {
    if (nx > 0) tw = int(double(f.w) / nx);
    if (ny > 0) th = int(double(f.h) / ny);
  }
  bool empty() const { return nx <= 0 || ny <= 0; }
  // Tile coordinate of a pixel t columns (rows) from its tile's start.
  int u(int t) const { return t < tw ? t : tw - 1; }
  int v(int t) const { return t < th ? t : th - 1; }
};

// Calls tile(x0, x1, y0, y1) for every tile of the grid, column by column (the
// tiles of the first column from the bottom up, then the next column); the
// last column and row of tiles reach the frame's edges and take the remainder.
template <typename Tile>
void ForEachShortTile(const Frame& f, const ShortGrid& g, Tile&& tile)
{
  if (g.empty()) return;
  for (int i = 0; i < g.nx; ++i) {
    const int x0 = i * g.tw, x1 = i == g.nx - 1 ? f.w : x0 + g.tw;
    for (int j = 0; j < g.ny; ++j) {
      const int y0 = j * g.th;
      tile(x0, x1, y0, j == g.ny - 1 ? f.h : y0 + g.th);
    }
  }
}

// The integer polygon test of the irises: even-odd over the edges from the
// previous vertex j to vertex i that span row v (yi <= v < yj or yj <= v <
// yi), each toggling when u lies left of its crossing column xi + (xj - xi) x
// (v - yi) / (yj - yi), divided with truncation. Horizontal edges never
// count, so an axis-aligned rectangle covers L <= u < R and T <= v < B.
struct Point {
  int x, y;
};
bool InsidePolygon(const Point* pts, int n, int u, int v);

// The crossing columns of row v, for testing a whole row: pixel u is inside
// when an odd number of them lie right of u. At most n are written.
int PolygonCrossings(const Point* pts, int n, int v, int* cs);
inline bool InsideCrossings(const int* cs, int count, int u)
{
  bool inside = false;
  for (int k = 0; k < count; ++k) inside ^= u < cs[k];
  return inside;
}

// The box-filter choice of the transitions that soften their pens.
inline constexpr SelItem kSmoothingItems[] = {{"None", 0}, {"Small", 1}, {"Medium", 2}, {"Large", 3}};
constexpr FieldDecl SmoothingFactorField(int32_t* id, const char* help)
{
  return {FieldType::Selector, id, "SmoothingFactor", "Gauss Filter", kNoFlags, 0, 0, help, kSmoothingItems};
}

// Square root by table, for line lengths (kltables.h): good to about 14 bits;
// anything not above 0 gives 0.
inline double TableSqrt(double s) { return s > 0 ? KLTableSqrt(s) : 0; }

// The integer square root of the perspective transitions: Newton steps from
// v >> floor(log4 v) (1 below 4), at most ten, each rounding its correction
// half a step away from the root. It is not the nearest root everywhere (6
// gives 3, 3 gives 1), and the pictures depend on exactly these values.
int32_t Isqrt(int32_t v);

// ---------------------------------------------------------------------------
// The perspective transitions (the doors, the swinging doors, Origami Unfold)

// Tile size of their grids: the length in sixteenths of a pixel, rounded up to
// whole pixels, so the grid always covers the frame and its last tile may
// reach past the frame's edge.
inline int RoundedTile(int length, int count) { return ((length * 16) / count + 15) >> 4; }

// Calls tile(x0, y0) for every tile of an nx x ny grid of tw x th tiles laid
// from the bottom-left corner: the rows of tiles from the bottom, each from
// the left.
template <typename Tile>
void ForEachRoundedTile(int nx, int ny, int tw, int th, Tile&& tile)
{
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) tile(i * tw, j * th);
}

// The position c columns and r rows into a tw x th tile at (x0, y0) and its
// mirror images across the tile's middle column and row, before any clamping
// to the frame: n = 0 is (c, r), 1 mirrored across the columns, 2 across the
// rows, 3 across both. The turned flaps are symmetric, so each visit of a
// quarter (half) of the tile fills all of them.
struct Mirrors {
  int xs[2], ys[2];
  Mirrors(int x0, int y0, int tw, int th, int c, int r) : xs{x0 + c, x0 + tw - 1 - c}, ys{y0 + r, y0 + th - 1 - r} {}
  int x(int n) const { return xs[n & 1]; }
  int y(int n) const { return ys[n >> 1]; }
};

// A flap turned away from the viewer about a hinge, in integer perspective
// with 12 fraction bits: full is its length when flat, shown (at least 1) its
// projected length. The far edge is foreshortened by depth; a tile narrower
// across the hinge than along it (aspectNum < aspectDen, in tiles of the grid)
// has its depth reduced in that ratio.
struct Turn {
  int depth = 0;  // rows (columns) the far edge is cut at each side
  int slope = 0;  // inset per pixel from the hinge
  int zoom = 0;   // flat pixels per projected pixel
  int window = 0; // half-width of the anti-aliasing window, 0 for none
  int pen = 0;    // depth of the pen band along the slanted edges; 0 without a pen
};
Turn TurnFlap(int full, int shown, int aspectNum, int aspectDen, int penWidth);

// Per byte (x * wx + y * wy) >> 2 with wx + wy = 4: the quarter steps of the
// anti-aliased slanted edges and pen bands.
inline uint32_t Blend4(uint32_t x, int wx, uint32_t y, int wy)
{
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8)
    out |= uint32_t((int(x >> shift & 0xFF) * wx + int(y >> shift & 0xFF) * wy) >> 2 & 0xFF) << shift;
  return out;
}

// The anti-aliasing window along a flap's foreshortened direction: per byte,
// alpha included, the truncated mean of the centre pixel and of the pixels at
// positions from .. to of a line of the picture (line[position x step]), so
// that the centre counts twice when the window holds it. The caller limits
// from and to to the tile and the frame.
inline uint32_t WindowMean(uint32_t centre, const uint32_t* line, ptrdiff_t step, int from, int to)
{
  uint32_t sum[4];
  for (int k = 0; k < 4; ++k) sum[k] = centre >> (8 * k) & 0xFF;
  uint32_t count = 1;
  for (int i = from; i <= to; ++i, ++count) {
    const uint32_t px = line[i * step];
    for (int k = 0; k < 4; ++k) sum[k] += px >> (8 * k) & 0xFF;
  }
  uint32_t out = 0;
  for (int k = 0; k < 4; ++k) out |= (sum[k] / count) << (8 * k);
  return out;
}

// The module's random numbers: the old C library's generator (0 .. 32767),
// one state per thread, so a seeded render draws the same numbers whatever
// other renders run at once.
KLRandState& RandState();
inline int Rand() { return RandState().next(); }
inline void Srand(unsigned seed) { RandState().seed(seed); }

inline void CopyPixels(uint32_t* to, const uint32_t* from, int count)
{
  if (count > 0) std::memcpy(to, from, size_t(count) * sizeof(uint32_t));
}

inline void FillPixels(uint32_t* to, uint32_t value, int count)
{
  for (int i = 0; i < count; ++i) to[i] = value;
}

} // namespace kvt

#endif
