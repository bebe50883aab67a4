// Cross Split, Cross Stretch and Cube Stretch. Cross Split opens a cross in
// every tile and slides A's four quarters apart along it (or, closing, B's
// quarters together over A); Cross Stretch squeezes A into the part of each
// tile that B, stretched in from one side, leaves; Cube Stretch adds a
// perspective to both faces, as if a cube turned.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

struct StretchIds {
  int32_t inputA = -1, inputB = -1, transType = -1, direction = -1, divideX = -1, divideY = -1, color = -1,
          borderWidth = -1;
};
StretchIds gSplit, gStretch, gCube;

constexpr SelItem kSplitItems[] = {{"Open Va", 0}, {"Close Vb", 1}};
constexpr SelItem kSideItems[] = {
    {"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

constexpr FieldDecl DirectionField(int32_t* id, const char* help, std::span<const SelItem> items)
{
  return {FieldType::Selector, id, "Direction", "Direction", kNoFlags, 0, 0, help, items};
}

const FieldDecl kSplitFields[] = {
    InputAField(&gSplit.inputA),
    InputBField(&gSplit.inputB),
    TransTypeField(&gSplit.transType),
    DirectionField(&gSplit.direction, "Specifies whether the cross opens or closes.", kSplitItems),
    DivideXField(&gSplit.divideX),
    DivideYField(&gSplit.divideY),
    ColorField(&gSplit.color),
    BorderWidthField(&gSplit.borderWidth),
};

constexpr const char* kSideHelp = "Specifies the position where Vb starts to move in.";
const FieldDecl kStretchFields[] = {
    InputAField(&gStretch.inputA),
    InputBField(&gStretch.inputB),
    TransTypeField(&gStretch.transType),
    DirectionField(&gStretch.direction, kSideHelp, kSideItems),
    DivideXField(&gStretch.divideX),
    DivideYField(&gStretch.divideY),
    ColorField(&gStretch.color),
    BorderWidthField(&gStretch.borderWidth),
};
const FieldDecl kCubeFields[] = {
    InputAField(&gCube.inputA),
    InputBField(&gCube.inputB),
    TransTypeField(&gCube.transType),
    DirectionField(&gCube.direction, kSideHelp, kSideItems),
    DivideXField(&gCube.divideX),
    DivideYField(&gCube.divideY),
    ColorField(&gCube.color),
    BorderWidthField(&gCube.borderWidth),
};

void InitDefaults(KLInstance* inst, const StretchIds& ids)
{
  SetLong(inst, ids.transType, 0);
  SetLong(inst, ids.direction, 0);
  SetLong(inst, ids.divideX, 1);
  SetLong(inst, ids.divideY, 1);
  SetColor(inst, ids.color, 0, 0, 0);
  SetLong(inst, ids.borderWidth, 0);
}

// ---------------------------------------------------------------------------
// Cross Split

// One axis of the cross: the opening band [lo, hi) and how far the quarters
// on either side of it have moved.
struct Band {
  int lo, hi, shift;
  Band(int size, int open) : lo((size - open) / 2), hi(int((size + open + 1) * 0.5)), shift(open >> 1) {}
};

int CrossSplit_Init(KLInstance* inst)
{
  InitDefaults(inst, gSplit);
  return 1;
}

int CrossSplit_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gSplit.transType, &f)) return 0;
  const bool close = ReadSelector(inst, gSplit.direction) == 1;
  const int nx = ReadLong(inst, gSplit.divideX, kDivideRange);
  const int ny = ReadLong(inst, gSplit.divideY, kDivideRange);
  const uint32_t pen = ReadPenColor(inst, gSplit.color, f.p);
  const int b = ReadLong(inst, gSplit.borderWidth, kBorderWidthRange);
  const int w = b > 0 ? b + 2 : 0;
  const ShortGrid g(f, nx, ny);
  if (g.empty()) return 1;

  // Closing, B's quarters come together over A: the opening shrinks.
  const uint32_t* quarters = f.a;
  const uint32_t* inside = f.b;
  if (close) std::swap(quarters, inside);
  const double open = close ? 1 - f.p : f.p;
  const Band bx(g.tw, int(g.tw * open)), by(g.th, int(g.th * open));

  ForEachShortTile(f, g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int v = g.v(y - y0);
      const bool rowInside = v >= by.lo + w && v < by.hi - w;
      const bool rowBand = v >= by.lo && v < by.hi;
      // The row the quarters are read from; only rows outside the band use it.
      const int sy = v < by.lo ? y + by.shift : y - by.shift;
      uint32_t* out = f.out + size_t(y) * f.w;
      const uint32_t* in = inside + size_t(y) * f.w;
      for (int x = x0; x < x1; ++x) {
        const int u = g.u(x - x0);
        if (rowInside || (u >= bx.lo + w && u < bx.hi - w))
          out[x] = in[x];
        else if (rowBand || (u >= bx.lo && u < bx.hi))
          out[x] = pen;
        else
          out[x] = quarters[size_t(sy) * f.w + size_t(u < bx.lo ? x + bx.shift : x - bx.shift)];
      }
    }
  });
  return 1;
}

// ---------------------------------------------------------------------------
// Cross Stretch and Cube Stretch

enum Side { kLeftToRight, kRightToLeft, kTopToBottom, kBottomToTop };

Side ReadSide(KLInstance* inst, int32_t id)
{
  const int32_t d = ReadSelector(inst, id);
  return d == 1 ? kRightToLeft : d == 2 ? kTopToBottom : d == 3 ? kBottomToTop : kLeftToRight;
}

// The spans of one tile along its moving axis, in tile offsets: B over
// [b0, b1), the pen over [p0, p1), A over [a0, a1); each span's own count c
// starts at its first pixel.
struct Spans {
  int b0, b1, p0, p1, a0, a1;
};

// Left > Right and Bottom > Top bring B in at the tile's start, the other
// two at its end; n is the length of B's span, len the tile's.
Spans MakeSpans(bool fromStart, int n, int len, int pen)
{
  if (fromStart) {
    const int pe = std::min(n + pen, len);
    return {0, n, n, pe, pe, len};
  }
  const int ps = std::max(len - n - pen, 0);
  return {len - n, len, ps, len - n, 0, ps};
}

// The geometry both stretches share for one frame: the sides, the progress
// f in single precision with its two squeeze factors, and Cube Stretch's
// slopes for the faces of B (t1) and A (t2).
struct Stretch {
  Side side;
  float f, ip, iq, t1, t2;
  int b;
  uint32_t pen;
  bool horizontal() const { return side == kLeftToRight || side == kRightToLeft; }
  // B comes in at the tile's first column (row) rather than its last.
  bool fromStart() const { return side == kLeftToRight || side == kBottomToTop; }
};

// One tile of the grid: the last column (row) reaches the frame's edge.
struct Tile {
  int x0, x1, y0, y1;
};

// Offset within a span squeezed by the factor, kept inside the tile.
inline int Squeezed(int c, float factor, int len) { return std::min(int(float(c) * factor), len - 1); }

// Runs one stretch render; read(f, s, tile, fromB, x, y, o) gives the pixel
// of a face at (x, y), o being its squeezed offset along the moving axis from
// the tile's start.
template <typename Read>
int StretchRender(KLInstance* inst, const StretchIds& ids, Read&& read)
{
  Frame f;
  if (!BeginRender(inst, ids.transType, &f)) return 0;
  Stretch s;
  s.side = ReadSide(inst, ids.direction);
  int nx = ReadLong(inst, ids.divideX, kDivideRange);
  int ny = ReadLong(inst, ids.divideY, kDivideRange);
  s.pen = ReadPenColor(inst, ids.color, f.p);
  s.b = ReadLong(inst, ids.borderWidth, kBorderWidthRange);
  if (f.p <= 0.0 || f.p >= 1.0) {
    CopyPixels(f.out, f.p <= 0.0 ? f.a : f.b, f.w * f.h);
    return 1;
  }
  s.f = float(f.p);
  s.ip = 1.0f / s.f;
  s.iq = 1.0f / (1.0f - s.f);
  const DegreeTables& deg = Degrees();
  s.t1 = deg.tan[int((1 - s.f) * 45)];
  s.t2 = deg.tan[int(s.f * 45)];
  (s.horizontal() ? ny : nx) = 1;

  ForEachTile(f, nx, ny, [&](int x0, int x1, int y0, int y1) {
    const Tile t{x0, x1, y0, y1};
    const int tW = x1 - x0, tH = y1 - y0;
    if (s.horizontal()) {
      const Spans sp = MakeSpans(s.fromStart(), int(float(tW) * s.f), tW, s.b);
      for (int y = y0; y < y1; ++y) {
        uint32_t* out = f.out + size_t(y) * f.w + x0;
        for (int c = sp.b0; c < sp.b1; ++c) out[c] = read(f, s, t, true, x0 + c, y, Squeezed(c - sp.b0, s.ip, tW));
        FillPixels(out + sp.p0, s.pen, sp.p1 - sp.p0);
        for (int c = sp.a0; c < sp.a1; ++c) out[c] = read(f, s, t, false, x0 + c, y, Squeezed(c - sp.a0, s.iq, tW));
      }
    } else {
      const Spans sp = MakeSpans(s.fromStart(), int(s.f * float(tH)), tH, s.b);
      for (int c = sp.b0; c < sp.b1; ++c) {
        uint32_t* out = f.out + size_t(y0 + c) * f.w;
        const int o = Squeezed(c - sp.b0, s.ip, tH);
        for (int x = x0; x < x1; ++x) out[x] = read(f, s, t, true, x, y0 + c, o);
      }
      for (int c = sp.p0; c < sp.p1; ++c) FillPixels(f.out + size_t(y0 + c) * f.w + x0, s.pen, tW);
      for (int c = sp.a0; c < sp.a1; ++c) {
        uint32_t* out = f.out + size_t(y0 + c) * f.w;
        const int o = Squeezed(c - sp.a0, s.iq, tH);
        for (int x = x0; x < x1; ++x) out[x] = read(f, s, t, false, x, y0 + c, o);
      }
    }
  });
  return 1;
}

int CrossStretch_Init(KLInstance* inst)
{
  InitDefaults(inst, gStretch);
  return 1;
}

int CrossStretch_RenderVideoRT(KLInstance* inst)
{
  return StretchRender(inst, gStretch,
                       [](const Frame& f, const Stretch& s, const Tile& t, bool fromB, int x, int y, int o) {
                         const uint32_t* src = fromB ? f.b : f.a;
                         return s.horizontal() ? src[size_t(y) * f.w + t.x0 + o] : src[size_t(t.y0 + o) * f.w + x];
                       });
}

int CubeStretch_Init(KLInstance* inst)
{
  InitDefaults(inst, gCube);
  Degrees();
  return 1;
}

// Each face is magnified toward the edge it shares with the other: a pixel
// at distance d from the face's outer tile edge reads across the moving
// axis through a perspective of slope t. The grid has a single row (column)
// of tiles then, so the read place counts from the frame's first row
// (column).
int CubeStretch_RenderVideoRT(KLInstance* inst)
{
  return StretchRender(inst, gCube,
                       [](const Frame& f, const Stretch& s, const Tile& t, bool fromB, int x, int y, int o) {
                         const float slope = fromB ? s.t1 : s.t2;
                         const bool atStart = fromB == s.fromStart();
                         const uint32_t* src = fromB ? f.b : f.a;
                         if (s.horizontal()) {
                           const int d = atStart ? x - t.x0 : t.x1 - x;
                           const float tH = float(t.y1 - t.y0);
                           const float dt = float(d) * slope;
                           const int row = int(tH / (tH + 2 * dt) * (float(y - t.y0) + dt));
                           return src[size_t(std::min(row, f.h - 1)) * f.w + t.x0 + o];
                         }
                         const int d = atStart ? y - t.y0 : t.y1 - y;
                         const float tW = float(t.x1 - t.x0);
                         const float pp = float(d) * slope;
                         const float u = tW / (tW + 2 * pp);
                         const int col = int((float(x) + pp) * u);
                         return src[size_t(t.y0 + o) * f.w + std::min(col, f.w - 1)];
                       });
}

} // namespace

int CrossSplit_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Cross Split", "Cross Split (TR plug-in SDK effect)",
                                  "Va splits into four rectangles sliding out.", CrossSplit_Init,
                                  CrossSplit_RenderVideoRT, kSplitFields});
}

int CrossStretch_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Stretch/Cross Stretch", "Cross Stretch (TR plug-in SDK effect)",
                                  "Va is squeezed by stretching Vb.", CrossStretch_Init, CrossStretch_RenderVideoRT,
                                  kStretchFields});
}

int CubeStretch_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Stretch/Cube Stretch", "Cube Stretch (TR plug-in SDK effect)",
                                  "Like Cross Stretch but looks 3-dimensional.", CubeStretch_Init,
                                  CubeStretch_RenderVideoRT, kCubeFields});
}
