// Inset: in every tile B grows as a rectangle anchored in one corner, showing
// its opposite corner region moving in, while A stays; a pen may line the
// rectangle's two inner edges.
#include "trcommon.h"
#include "transitions.h"

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gDivideX = -1, gDivideY = -1, gColor = -1,
        gBorderWidth = -1;

constexpr SelItem kCorners[] = {{"Top Left", 0}, {"Top Right", 1}, {"Bottom Left", 2}, {"Bottom Right", 3}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the starting point for the transition.", kCorners},
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
};

// One axis of the rectangle in tile coordinates: B over [lo, hi), the pen
// over [penLo, penHi) beside it toward the tile's inside, and the offset from
// a pixel to the B pixel it shows.
struct Side {
  int lo, hi, penLo, penHi, shift;
  // The rectangle of length n at the tile's start (left, bottom) or end.
  Side(bool atStart, int size, int n, int b)
  {
    if (atStart) {
      lo = 0, hi = n, penLo = n, penHi = n + b, shift = size - n;
    } else {
      lo = size - n, hi = size, penLo = size - n - b, penHi = size - n, shift = n - size;
    }
  }
  bool in(int t) const { return t >= lo && t < hi; }
  bool pen(int t) const { return t >= penLo && t < penHi; }
  // The pen's leg along the other axis reaches into the pen's corner square.
  bool inOrPen(int t) const { return in(t) || pen(t); }
};

int Inset_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  return 1;
}

int Inset_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  int corner = ReadSelector(inst, gDirection);
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  const uint32_t pen = ReadPenColor(inst, gColor, f.p);
  const int b = ReadLong(inst, gBorderWidth, kBorderWidthRange);
  if (corner < 1 || corner > 3) corner = 0;
  const ShortGrid g(f, nx, ny);
  if (g.empty()) return 1;

  // "Top Left" rounds the rectangle's size, the other corners truncate it.
  const double round = corner == 0 ? 0.5 : 0.0;
  const int w = int(g.tw * f.p + round), h = int(g.th * f.p + round);
  const bool left = corner == 0 || corner == 2, bottom = corner >= 2;
  const Side sx(left, g.tw, w, b), sy(bottom, g.th, h, b);

  ForEachShortTile(f, g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int v = g.v(y - y0);
      const size_t row = size_t(y) * f.w;
      const size_t rowB = size_t(y + sy.shift) * f.w;
      for (int x = x0; x < x1; ++x) {
        const int u = g.u(x - x0);
        if (sx.in(u) && sy.in(v))
          f.out[row + x] = f.b[rowB + size_t(x + sx.shift)];
        else if ((sx.inOrPen(u) && sy.pen(v)) || (sx.pen(u) && sy.in(v)))
          f.out[row + x] = pen;
        else
          f.out[row + x] = f.a[row + x];
      }
    }
  });
  return 1;
}

} // namespace

int Inset_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Inset", "Inset (TR plug-in SDK effect)",
                                  "Vb slides over Va from one corner.", Inset_Init, Inset_RenderVideoRT, kFields});
}
