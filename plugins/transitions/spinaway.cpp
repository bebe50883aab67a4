// Spin Away: every tile of a grid turns half a turn about its centre line in
// perspective over a background colour, showing the first picture on its
// front and the second on its back.
#include "trcommon.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gDivideX = -1, gDivideY = -1, gColor = -1,
        gAntiAlias = -1, gSharpTines = -1;

// This transition's order items are written without blanks.
constexpr SelItem kOrderItems[] = {{"Image1 > Image2", 0}, {"Image2 > Image1", 1}};
// Values 0 and 1 turn the tiles about a vertical centre line through Spin::horizontal, 2 and 3
// about a horizontal one through Spin::vertical.
constexpr SelItem kDirections[] = {{"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    {FieldType::Selector, &gTransType, "TransType", "Transition", kNoFlags, 0, 0,
     "Specifies the order the clips will change.", kOrderItems},
    {FieldType::Selector, &gDirection, "Direction", "Spin Direction", kNoFlags, 0, 0,
     "Specifies the direction of the spinning process.", kDirections},
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    {FieldType::RGBcolor, &gColor, "Color", "Background Color", kNoFlags, 0, 0, "Defines the background color."},
    {FieldType::Bool, &gAntiAlias, "IsAntiAlias", "Anti-Aliasing", kNoFlags, 0, 0,
     "This option offers an improvement of quality."},
    {FieldType::Bool, &gSharpTines, "SharpTines", "Sharp Tines (on subdivision)", kNoFlags, 0, 0,
     "Specifies whether the tines are sharp or rather smooth."},
};

inline int Byte(uint32_t px, int shift) { return int(px >> shift & 0xFF); }

// from + (to - from) x f in all four bytes, truncated.
uint32_t Blend(uint32_t from, uint32_t to, float f)
{
  // The clamp matters because line() can pass weights that rounding pushes slightly outside 0 to
  // 1. Halfway from 0 to 255 gives 127.
  uint32_t r = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const float v = float(Byte(from, shift)) + float(Byte(to, shift) - Byte(from, shift)) * f;
    r |= uint32_t(klfx::TruncClamp(v, 0, 255)) << shift;
  }
  return r;
}

// Half-open ranges, x1 and y1 excluded, in storage rows, where y0 is the bottom of the tile.
struct Tile {
  int x0, x1, y0, y1;
};

// State shared by all tiles of one frame, filled by position in the render function. c is the
// cosine that narrows a tile, ic its inverse that maps a screen distance back to the picture, and
// k the rows (or columns) of perspective shift per picture pixel away from the centre line.
struct Spin {
  const uint32_t* pic; // the picture the tiles show
  uint32_t* out;
  int w, h;
  uint32_t bg;
  float c, ic, k;

  // Reads are pulled to the nearest edge, whereas put() has no check and relies on its callers for
  // coordinates inside the frame.
  uint32_t at(int x, int y) const
  {
    return pic[size_t(std::clamp(y, 0, h - 1)) * w + size_t(std::clamp(x, 0, w - 1))];
  }
  void put(int x, int y, uint32_t px) const { out[size_t(y) * w + x] = px; }

  // One smoothed outline from (xs, ys) to (xe, ye); (ox, oy) points to the
  // outer side of the edge. Pixels outside the frame's columns end the walk,
  // rows are pulled back inside.
  void line(const Tile& t, int xs, int ys, int xe, int ye, int ox, int oy) const
  {
    // Besides skipping an edge without slant, this keeps the square root below from being zero.
    if (xs == xe) return;
    const int dx = std::abs(xe - xs), dy = std::abs(ye - ys);
    const bool xMajor = dx > dy;
    const int big = xMajor ? dx : dy, small = xMajor ? dy : dx;
    const float q = 0.5f / std::sqrt(float(dx) * float(dx) + float(dy) * float(dy));
    const int sx = xe > xs ? 1 : -1, sy = ye > ys ? 1 : (ye < ys ? -1 : 0);
    int e = 2 * small - big;
    int x = xs, y = ys;
    // A Bresenham walk that steps before it draws, so the start pixel is left alone and the one in
    // column xe is drawn. A steep line ends as soon as it enters that column, even with steps
    // left.
    for (int n = 0; n < big && x != xe; ++n) {
      int dd;
      if (xMajor) x += sx;
      else y += sy;
      if (e < 0) {
        dd = e + big;
        e += 2 * small;
      } else {
        dd = e - big;
        e += 2 * (small - big);
        if (xMajor) y += sy;
        else x += sx;
      }
      if (x < 0 || x >= w) return;
      const int row = std::clamp(y, 0, h - 1);
      const float tt = float(dd) * q;
      const float w1 = 0.6666667f * (2 * float(big) * q - tt);
      const float w2 = std::max(0.0f, -0.6666667f * tt);
      const uint32_t pix = at(x, row);
      int nx = x, ny = row;
      uint32_t onLine, beside;
      if (xMajor) {
        onLine = Blend(bg, pix, w1);
        beside = Blend(bg, pix, w2);
        ny += oy;
      } else {
        onLine = Blend(pix, bg, w2);
        beside = Blend(pix, bg, w1);
        nx += ox;
      }
      put(x, row, onLine);
      // Only the neighbouring pixel is held to the tile; the pixel on the line may fall outside
      // it.
      if (nx >= t.x0 && nx < t.x1 && ny >= t.y0 && ny < t.y1) put(nx, ny, beside);
    }
  }

  void horizontal(const Tile& t, bool farLeft, bool smooth) const
  {
    const int hw = (t.x1 - t.x0) >> 1, hh = (t.y1 - t.y0) >> 1;
    // Half the width on screen: a half width of 100 at 60 degrees leaves 50 columns either side of
    // the centre line, the rest being background.
    const int mx = int(float(hw) * c);
    const int mid = t.x0 + hw;
    for (int y = t.y0; y < t.y1; ++y) {
      for (int x = t.x0; x < mid - mx; ++x) put(x, y, bg);
      for (int x = mid + mx; x < t.x1; ++x) put(x, y, bg);
      for (int x = mid - mx; x < mid + mx; ++x) {
        const bool left = x < mid;
        const int o = int(float(left ? mid - x : x - mid) * ic);
        const int u = left ? mid - o : mid + o;
        const int b = int(float(o) * k);
        if (left == farLeft) {
          // The far half shrinks by b rows at both ends. Passing this test also implies t.y1 > 2 *
          // b, so the divisor below is positive. For a tile on rows 0 to 99 with b = 10, row 10
          // reads row 0 and row 89 reads row 98.
          if (y < t.y0 + b || y >= t.y1 - b) {
            put(x, y, bg);
            continue;
          }
          put(x, y, at(u, int(float(t.y1) / float(t.y1 - 2 * b) * float(y - b))));
        } else {
          // The near half is enlarged and cropped by the tile: in the same example row 0 reads row
          // 8 and row 99 reads row 90. It has no slanted edge inside the tile, so only the far
          // half gets outlines.
          put(x, y, at(u, int(float(t.y1) / float(t.y1 + 2 * b) * float(y + b))));
        }
      }
    }
    if (!smooth) return;
    int be = int(float(int(float(mx) * ic)) * k);
    int xe = farLeft ? mid - mx : mid + mx;
    // When the shift at the rim exceeds half the height, the two edges meet before the rim. The
    // outline then stops at that point: be = 100 against hh = 50 halves the reach.
    if (be > hh) {
      const float reach = float(hh) * (float(hw) * c) / float(be);
      xe = int(farLeft ? float(mid) - reach : float(mid) + reach);
      be = hh;
    }
    const int ox = farLeft ? -1 : 1;
    line(t, mid, t.y1 - 1, xe, t.y1 - 1 - be, ox, 1);
    line(t, mid, t.y0, xe, t.y0 + be, ox, -1);
  }

  // The counterpart of horizontal() with the axes swapped. The source row and shift depend only on
  // y, so they are worked out once per row.
  void vertical(const Tile& t, bool farUpper, bool smooth) const
  {
    const int hw = (t.x1 - t.x0) >> 1, hh = (t.y1 - t.y0) >> 1;
    const int my = int(float(hh) * c);
    const int mid = t.y0 + hh;
    for (int y = t.y0; y < t.y1; ++y) {
      if (y < mid - my || y >= mid + my) {
        for (int x = t.x0; x < t.x1; ++x) put(x, y, bg);
        continue;
      }
      const bool lower = y < mid;
      const int o = int(float(lower ? mid - y : y - mid) * ic);
      const int v = lower ? mid - o : mid + o;
      const int b = int(float(o) * k);
      if (lower != farUpper) {
        for (int x = t.x0; x < t.x1; ++x) {
          if (x < t.x0 + b || x >= t.x1 - b) put(x, y, bg);
          else put(x, y, at(int(float(t.x1) / float(t.x1 - 2 * b) * float(x - b)), v));
        }
      } else {
        for (int x = t.x0; x < t.x1; ++x) put(x, y, at(int(float(t.x1) / float(t.x1 + 2 * b) * float(x + b)), v));
      }
    }
    if (!smooth) return;
    int be = int(float(int(float(my) * ic)) * k);
    int yf = farUpper ? mid + my : mid - my;
    if (be > hw) {
      const float reach = (float(hh) * c) * float(hw) / float(be);
      yf = int(farUpper ? float(mid) + reach : float(mid) - reach);
      be = hw;
    }
    const int oy = farUpper ? 1 : -1;
    line(t, t.x0 + be, yf, t.x0, mid, -1, oy);
    // Its last pixel lies just right of the tile; in the last column of
    // tiles the walk stops at the frame's edge.
    line(t, t.x1 - 1 - be, yf, t.x1, mid, 1, oy);
  }
};

} // namespace

int SpinAway_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gAntiAlias, 0);
  SetLong(inst, gSharpTines, 0);
  Degrees();
  return 1;
}

int SpinAway_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  const uint32_t bg = ReadPenColor(inst, gColor, fr.p);
  int direction = ReadSelector(inst, gDirection);
  if (direction < 1 || direction > 3) direction = 0;
  const bool smooth = ReadSelector(inst, gAntiAlias) != 0;
  const bool sharp = ReadSelector(inst, gSharpTines) != 0;
  const int w = fr.w, h = fr.h;
  if (w == 0 || h == 0) return 1;

  const int a = int(fr.p * 180);
  const DegreeTables& deg = Degrees();
  // At 90 degrees these defaults remain, which keeps 1 / c finite; that angle is edge-on and gets
  // plain background further down. Past 90 the angle is mirrored, so 135 uses the entries for 45.
  float s = 0, c = 1;
  if (a > 0 && a < 90) s = deg.sin[a], c = deg.cos[a];
  else if (a > 90 && a < 180) s = deg.sin[180 - a], c = deg.cos[180 - a];
  const float ic = 1 / c;
  float k = s * 0.25f;
  // Without sharp tines the slant is eased when tiles are cut finer across the slant than along
  // it: 1 by 4 tiles turning sideways use a quarter of k.
  if (!sharp) {
    const float r = float(nx) / float(ny);
    if (nx < ny && direction <= 1) k *= r;
    if (nx > ny && direction >= 2) k /= r;
  }
  if (a <= 0 || a >= 180) {
    CopyPixels(fr.out, a <= 0 ? fr.a : fr.b, w * h);
    return 1;
  }
  if (a == 90) {
    FillPixels(fr.out, bg, w * h);
    return 1;
  }

  const Spin spin{a < 90 ? fr.a : fr.b, fr.out, w, h, bg, c, ic, k};
  int xs[kDivideRange.max + 1], ys[kDivideRange.max + 1];
  TileEdges(w, nx, xs);
  TileEdges(h, ny, ys);
  const bool first = a < 90;
  // Tiles run from right to left because vertical() puts an outline pixel in column t.x1, part of
  // the right-hand neighbour. That neighbour must already be drawn or it would paint over the
  // pixel.
  for (int i = nx - 1; i >= 0; --i) {
    for (int j = ny - 1; j >= 0; --j) {
      const Tile t{xs[i], xs[i + 1], ys[j], ys[j + 1]};
      // The far side swaps at 90 degrees: the edge that swung back has crossed the centre line and
      // is still the distant one.
      if (direction <= 1) spin.horizontal(t, (direction == 0) == first, smooth);
      else spin.vertical(t, (direction == 2) == first, smooth);
    }
  }
  return 1;
}

int SpinAway_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Spin Away", "Spin Away (TR plug-in SDK effect)",
                                  "Va spins around and turns to Vb.", SpinAway_Init, SpinAway_RenderVideoRT, kFields});
}
