// Push, Slide, Sliding Doors and Swap: blocks of the two pictures moved
// against each other in every tile of a grid, the moving edges of the first
// three marked by an optional pen.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

struct TiledIds {
  int32_t InputA = -1;
  int32_t InputB = -1;
  int32_t TransType = -1;
  int32_t Direction = -1;
  int32_t DivideX = -1;
  int32_t DivideY = -1;
  int32_t Color = -1;
  int32_t BorderWidth = -1;
};

TiledIds gPush, gSlide, gDoors, gSwap;

constexpr SelItem kSideItems[] = {
    {"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};
constexpr SelItem kAxisItems[] = {{"Horizontal", 0}, {"Vertical", 1}};

struct PenFields {
  FieldDecl fields[8];
};

constexpr PenFields WithPen(TiledIds& ids, const char* directionHelp, std::span<const SelItem> directions)
{
  return {{InputAField(&ids.InputA), InputBField(&ids.InputB), TransTypeField(&ids.TransType),
           {FieldType::Selector, &ids.Direction, "Direction", "Direction", kNoFlags, 0, 0, directionHelp, directions},
           DivideXField(&ids.DivideX), DivideYField(&ids.DivideY), ColorField(&ids.Color),
           BorderWidthField(&ids.BorderWidth)}};
}

const PenFields kPushFields = WithPen(gPush, "Specifies the position where Vb starts to move in.", kSideItems);
const PenFields kSlideFields = WithPen(gSlide, "Specifies the position where Vb starts to slide in.", kSideItems);
const PenFields kDoorsFields =
    WithPen(gDoors, "Specifies whether the doors are vertically or horizontally opened.", kAxisItems);

const FieldDecl kSwapFields[] = {
    InputAField(&gSwap.InputA),
    InputBField(&gSwap.InputB),
    TransTypeField(&gSwap.TransType),
    {FieldType::Selector, &gSwap.Direction, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies whether the clip is substituted vertically or horizontally.", kAxisItems},
    DivideXField(&gSwap.DivideX),
    DivideYField(&gSwap.DivideY),
};

void InitTiles(KLInstance* inst, const TiledIds& ids)
{
  SetLong(inst, ids.TransType, 0);
  SetLong(inst, ids.Direction, 0);
  SetLong(inst, ids.DivideX, 1);
  SetLong(inst, ids.DivideY, 1);
}

// What a tiled render reads after the common frame.
struct Tiled {
  int direction;
  int nx, ny;
  uint32_t pen;
  int bw;
};

Tiled ReadTiled(KLInstance* inst, const TiledIds& ids, const Frame& f, bool hasPen)
{
  Tiled t;
  t.direction = ReadSelector(inst, ids.Direction);
  t.nx = ReadLong(inst, ids.DivideX, kDivideRange);
  t.ny = ReadLong(inst, ids.DivideY, kDivideRange);
  t.pen = hasPen ? ReadPenColor(inst, ids.Color, f.p) : 0;
  t.bw = hasPen ? ReadLong(inst, ids.BorderWidth, kBorderWidthRange) : 0;
  return t;
}

// Pixel access of one frame by (x, y) with rows bottom-up.
struct Pixels {
  const Frame& f;
  uint32_t* Out(int x, int y) const { return f.out + size_t(y) * f.w + x; }
  const uint32_t* A(int x, int y) const { return f.a + size_t(y) * f.w + x; }
  const uint32_t* B(int x, int y) const { return f.b + size_t(y) * f.w + x; }
  // Rows [from, to) of columns [x0, x1): whole pen, or copied from a picture
  // row shifted by dy.
  void PenRows(int x0, int x1, int from, int to, uint32_t pen) const
  {
    for (int y = from; y < to; ++y) FillPixels(Out(x0, y), pen, x1 - x0);
  }
  void RowsFrom(const uint32_t* picture, int x0, int x1, int from, int to, int dy) const
  {
    for (int y = from; y < to; ++y) CopyPixels(Out(x0, y), picture + size_t(y + dy) * f.w + x0, x1 - x0);
  }
};

// Push and Slide in one tile [x0, x1) x [y0, y1): B travels in by s, the pen
// behind its edge; Push moves A on by the same distance, Slide leaves it.
void PushTile(const Pixels& px, const Tiled& t, bool push, int x0, int x1, int y0, int y1)
{
  const Frame& f = px.f;
  const int bw = t.bw;
  switch (t.direction) {
  case 1: { // Right > Left
    const int s = int((x1 - x0) * f.p);
    const int q = std::max(x1 - s - bw, x0);
    for (int y = y0; y < y1; ++y) {
      CopyPixels(px.Out(x0, y), push ? px.A(x0 + s, y) : px.A(x0, y), q - x0);
      FillPixels(px.Out(q, y), t.pen, x1 - s - q);
      CopyPixels(px.Out(x1 - s, y), px.B(x0, y), s);
    }
    break;
  }
  case 2: { // Top > Bottom: "top" is the last rows in memory
    const int s = int((y1 - y0) * f.p);
    const int q = std::max(y1 - s - bw, y0);
    px.RowsFrom(f.a, x0, x1, y0, q, push ? s : 0);
    px.PenRows(x0, x1, q, y1 - s, t.pen);
    px.RowsFrom(f.b, x0, x1, y1 - s, y1, -(y1 - s - y0));
    break;
  }
  case 3: { // Bottom > Top
    const int s = int((y1 - y0) * f.p);
    const int q = std::min(y0 + s + bw, y1);
    px.RowsFrom(f.b, x0, x1, y0, y0 + s, y1 - s - y0);
    px.PenRows(x0, x1, y0 + s, q, t.pen);
    px.RowsFrom(f.a, x0, x1, q, y1, push ? -s : 0);
    break;
  }
  default: { // Left > Right; Push moves A on by the distance and the pen
    const int s = int((x1 - x0) * f.p);
    const int q = std::min(x0 + s + bw, x1);
    for (int y = y0; y < y1; ++y) {
      CopyPixels(px.Out(x0, y), px.B(x1 - s, y), s);
      FillPixels(px.Out(x0 + s, y), t.pen, q - x0 - s);
      CopyPixels(px.Out(q, y), push ? px.A(x0, y) : px.A(q, y), x1 - q);
    }
    break;
  }
  }
}

int RenderPush(KLInstance* inst, const TiledIds& ids, bool push)
{
  Frame f;
  if (!BeginRender(inst, ids.TransType, &f)) return 0;
  Tiled t = ReadTiled(inst, ids, f, true);
  // Horizontal moves run over whole columns of tiles, vertical ones over
  // whole rows.
  if (t.direction == 2 || t.direction == 3)
    t.nx = 1;
  else
    t.ny = 1;
  const Pixels px{f};
  ForEachTile(f, t.nx, t.ny, [&](int x0, int x1, int y0, int y1) { PushTile(px, t, push, x0, x1, y0, y1); });
  return 1;
}

// Sliding Doors in one tile: A parts from the middle outward by s, B in the
// opening, the pen along both door edges. With an odd extent the doors open
// by half the extent rounded down; once fully open the last column (row)
// belongs to B as well.
void DoorsTile(const Pixels& px, const Tiled& t, int x0, int x1, int y0, int y1)
{
  const Frame& f = px.f;
  const bool vertical = t.direction == 1;
  const int lo = vertical ? y0 : x0;
  const int hi = vertical ? y1 : x1;
  const int half = (hi - lo) >> 1;
  const int s = int(half * f.p);
  const int m = lo + half;
  const int open = f.p >= 1.0 ? hi : m + s; // where the right (upper) door begins
  const int q1 = std::max(m - s - t.bw, lo);
  const int q2 = std::min(open + t.bw, hi);
  if (vertical) {
    px.RowsFrom(f.a, x0, x1, y0, q1, s);
    px.PenRows(x0, x1, q1, m - s, t.pen);
    px.RowsFrom(f.b, x0, x1, m - s, open, 0);
    px.PenRows(x0, x1, open, q2, t.pen);
    px.RowsFrom(f.a, x0, x1, q2, y1, -s);
    return;
  }
  for (int y = y0; y < y1; ++y) {
    CopyPixels(px.Out(x0, y), px.A(x0 + s, y), q1 - x0);
    FillPixels(px.Out(q1, y), t.pen, m - s - q1);
    CopyPixels(px.Out(m - s, y), px.B(m - s, y), open - (m - s));
    FillPixels(px.Out(open, y), t.pen, q2 - open);
    CopyPixels(px.Out(q2, y), px.A(q2 - s, y), x1 - q2);
  }
}

// Swap in one tile: A before the split at the tile's end minus s, B after
// it; both move apart during the first half and back during the second.
void SwapTile(const Pixels& px, const Tiled& t, int x0, int x1, int y0, int y1)
{
  const Frame& f = px.f;
  const bool vertical = t.direction == 1;
  const int e = vertical ? y1 - y0 : x1 - x0;
  const int s = int(f.p * e);
  const int shift = s <= e / 2 ? s : e - s;
  if (vertical) {
    px.RowsFrom(f.a, x0, x1, y0, y1 - s, shift);
    px.RowsFrom(f.b, x0, x1, y1 - s, y1, -shift);
    return;
  }
  for (int y = y0; y < y1; ++y) {
    CopyPixels(px.Out(x0, y), px.A(x0 + shift, y), x1 - s - x0);
    CopyPixels(px.Out(x1 - s, y), px.B(x1 - s - shift, y), s);
  }
}

template <void (*tile)(const Pixels&, const Tiled&, int, int, int, int)>
int RenderTiles(KLInstance* inst, const TiledIds& ids, bool hasPen)
{
  Frame f;
  if (!BeginRender(inst, ids.TransType, &f)) return 0;
  const Tiled t = ReadTiled(inst, ids, f, hasPen);
  const Pixels px{f};
  ForEachTile(f, t.nx, t.ny, [&](int x0, int x1, int y0, int y1) { tile(px, t, x0, x1, y0, y1); });
  return 1;
}

int InitWithPen(KLInstance* inst, const TiledIds& ids)
{
  InitTiles(inst, ids);
  SetColor(inst, ids.Color, 0, 0, 0);
  SetLong(inst, ids.BorderWidth, 0);
  return 1;
}

} // namespace

int Push_Init(KLInstance* inst) { return InitWithPen(inst, gPush); }
int Slide_Init(KLInstance* inst) { return InitWithPen(inst, gSlide); }

// The pen of Sliding Doors keeps the data form's initial values.
int SlidingDoors_Init(KLInstance* inst)
{
  InitTiles(inst, gDoors);
  return 1;
}

int Swap_Init(KLInstance* inst)
{
  InitTiles(inst, gSwap);
  return 1;
}

int Push_RenderVideoRT(KLInstance* inst) { return RenderPush(inst, gPush, true); }
int Slide_RenderVideoRT(KLInstance* inst) { return RenderPush(inst, gSlide, false); }
int SlidingDoors_RenderVideoRT(KLInstance* inst) { return RenderTiles<DoorsTile>(inst, gDoors, true); }
int Swap_RenderVideoRT(KLInstance* inst) { return RenderTiles<SwapTile>(inst, gSwap, false); }

int Push_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Push/Push", "Push (TR plug-in SDK effect)", "Va is pushed aside by Vb.",
                                  Push_Init, Push_RenderVideoRT, kPushFields.fields});
}

int Slide_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Slide", "Slide (TR plug-in SDK effect)",
                                  "Vb slides into Va from one side.", Slide_Init, Slide_RenderVideoRT,
                                  kSlideFields.fields});
}

int SlidingDoors_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Sliding Doors", "Sliding Doors (TR plug-in SDK effect)",
                                  "Va opens like sliding doors.", SlidingDoors_Init, SlidingDoors_RenderVideoRT,
                                  kDoorsFields.fields});
}

int Swap_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Swap", "Swap (TR plug-in SDK effect)",
                                  "Vb swaps with Va from one side.", Swap_Init, Swap_RenderVideoRT, kSwapFields});
}
