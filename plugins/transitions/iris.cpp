// Iris Cross, Iris Diamond and Iris Squared: the irises built from straight
// edges, with a pen lining the shape e = BorderWidth + 2 pixels deep.
#include "iris.h"
#include "transitions.h"

#include <cmath>

namespace kvt {

void IrisInit(KLInstance* inst, const IrisIds& ids)
{
  SetLong(inst, ids.transType, 0);
  SetLong(inst, ids.direction, 0);
  SetLong(inst, ids.divideX, 1);
  SetLong(inst, ids.divideY, 1);
  SetColor(inst, ids.color, 0, 0, 0);
  SetLong(inst, ids.borderWidth, 0);
  // An iris that declares no ninth field leaves this id at -1, and there is nothing to set.
  if (ids.extra >= 0) SetLong(inst, ids.extra, 0);
}

bool BeginIris(KLInstance* inst, const IrisIds& ids, Iris* iris)
{
  if (!BeginRender(inst, ids.transType, &iris->f)) return false;
  const Frame& f = iris->f;
  iris->close = ReadSelector(inst, ids.direction) == 1;
  const int nx = ReadLong(inst, ids.divideX, kDivideRange);
  const int ny = ReadLong(inst, ids.divideY, kDivideRange);
  iris->pen = ReadPenColor(inst, ids.color, f.p);
  iris->b = ReadLong(inst, ids.borderWidth, kBorderWidthRange);
  // Opening grows B over A, closing shrinks A over B. With the pictures swapped here, the painters
  // need no notion of direction; the renders only reverse the size.
  iris->in = iris->close ? f.a : f.b;
  iris->out = iris->close ? f.b : f.a;
  iris->g = ShortGrid(f, nx, ny);
  iris->cx = iris->g.tw / 2;
  iris->cy = iris->g.th / 2;
  return true;
}

} // namespace kvt

using namespace kvt;

namespace {

IrisIds gCross, gDiamond, gSquared;
// The tables store the addresses of the id members, so the id structs must live as long as the
// tables do.
const auto kCrossFields = IrisFields(gCross);
const auto kDiamondFields = IrisFields(gDiamond);
const auto kSquaredFields = IrisFields(gSquared);

// No border means no pen at all rather than one of 2 pixels; a width of 1 gives 3.
int PenWidth(int b) { return b > 0 ? b + 2 : 0; }

// Writes every tile from the shape's decision for each tile pixel (u, v):
// which(v) prepares a row, then pick(u) answers 'I' (inside), 'P' (pen) or
// 'O' (outside).
template <typename Row>
void Paint(const Iris& s, Row&& which)
{
  const Frame& f = s.f;
  ForEachShortTile(f, s.g, [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      // The shape's work for a whole row is done once here, leaving a cheap test for each pixel.
      auto pick = which(s.g.v(y - y0));
      const size_t row = size_t(y) * f.w;
      for (int x = x0; x < x1; ++x) {
        const char c = pick(s.g.u(x - x0));
        // Both pictures are read at the pixel's own place, so they stand still while the shape
        // changes size.
        f.out[row + x] = c == 'I' ? s.in[row + x] : c == 'P' ? s.pen : s.out[row + x];
      }
    }
  });
}

// Two polygons about the tile centre, the outer one grown by the pen: the
// inner one shows the inside picture, the ring between them the pen.
void PaintPolygons(const Iris& s, const Point* outer, const Point* inner, int n)
{
  Paint(s, [&](int v) {
    struct Pick {
      int co[4], ci[4], no, ni;
      char operator()(int u) const
      {
        if (!InsideCrossings(co, no, u)) return 'O';
        return InsideCrossings(ci, ni, u) ? 'I' : 'P';
      }
    } pick;
    pick.no = PolygonCrossings(outer, n, v, pick.co);
    pick.ni = PolygonCrossings(inner, n, v, pick.ci);
    return pick;
  });
}

int IrisCross_Init(KLInstance* inst)
{
  IrisInit(inst, gCross);
  return 1;
}

int IrisCross_RenderVideoRT(KLInstance* inst)
{
  Iris s;
  if (!BeginIris(inst, gCross, &s)) return 0;
  if (s.g.empty()) return 1;
  const int e = PenWidth(s.b), tw = s.g.tw, th = s.g.th;
  // Thickness of the upright bar; H is that of the level one. A tile 100 wide at progress 0.25
  // gives 25 when opening and 75 when closing.
  const int W = s.close ? tw - int(tw * s.f.p) : int(tw * s.f.p);
  const int H = s.close ? th - int(th * s.f.p) : int(th * s.f.p);
  // The far bounds round up: a bar of 25 in 100 columns covers 37 up to but not including 63.
  const int r0 = (th - H) / 2, r1 = (th + H + 1) / 2, c0 = (tw - W) / 2, c1 = (tw + W + 1) / 2;
  Paint(s, [&](int v) {
    // The pen is cut from the bar's own thickness. With e = 6 those columns split into pen 37 ..
    // 42, inside 43 .. 56 and pen 57 .. 62; a bar no thicker than 2e is all pen.
    const bool rowInside = v >= r0 + e && v < r1 - e, rowBar = v >= r0 && v < r1;
    // Captured by value because the row's flags are gone once this function has been returned.
    return [=](int u) {
      // The inside of either bar is tested before the pen, so one bar's pen does not run across
      // the other where they meet.
      if (rowInside || (u >= c0 + e && u < c1 - e)) return 'I';
      return rowBar || (u >= c0 && u < c1) ? 'P' : 'O';
    };
  });
  return 1;
}

int IrisDiamond_Init(KLInstance* inst)
{
  IrisInit(inst, gDiamond);
  return 1;
}

int IrisDiamond_RenderVideoRT(KLInstance* inst)
{
  Iris s;
  if (!BeginIris(inst, gDiamond, &s)) return 0;
  if (s.g.empty()) return 1;
  const int tw = s.g.tw, th = s.g.th;
  // The largest reach from the centre to a point of the diamond. A 320 x 240 tile has a half
  // diagonal of 200, giving about 281.7, just past the 160 + 120 = 280 at which a diamond reaches
  // the corners.
  const double m = std::sqrt(double(th * th / 4 + tw * tw / 4)) * 1.4084507042253522;
  const int r = s.close ? int(m - int(m * s.f.p)) : int(m * s.f.p);
  // The pen is added along the axes, so across the slanted edges it is thinner by the square root
  // of 2: 6 pixels measure about 4.2.
  const int R = r + PenWidth(s.b);
  auto diamond = [&](int d, Point* pts) {
    pts[0] = {s.cx, s.cy - d};
    pts[1] = {s.cx + d, s.cy};
    pts[2] = {s.cx, s.cy + d};
    pts[3] = {s.cx - d, s.cy};
  };
  // Four points listed in turn around the outline, as the edges join neighbouring entries.
  Point outer[4], inner[4];
  diamond(R, outer);
  diamond(r, inner);
  PaintPolygons(s, outer, inner, 4);
  return 1;
}

int IrisSquared_Init(KLInstance* inst)
{
  IrisInit(inst, gSquared);
  return 1;
}

int IrisSquared_RenderVideoRT(KLInstance* inst)
{
  Iris s;
  if (!BeginIris(inst, gSquared, &s)) return 0;
  if (s.g.empty()) return 1;
  const int tw = s.g.tw, th = s.g.th, e = PenWidth(s.b);
  const double p = s.f.p;
  // Half the rectangle's width. For a tile 100 wide at progress 0.25 this is 12 when opening and
  // 50 - 12 = 38 when closing.
  const int hx = s.close ? int(tw * 0.5 - int(tw * p * 0.5)) : int(tw * p * 0.5);
  const int hy = s.close ? int(th * 0.5 - int(th * p * 0.5)) : int(th * p * 0.5);
  auto rect = [&](int grow, Point* pts) {
    // The pen is added outside the rectangle, unlike the cross, so BorderWidth does not change how
    // much of the inside picture is seen.
    const int l = s.cx - hx - grow, r = s.cx + hx + grow, t = s.cy - hy - grow, b = s.cy + hy + grow;
    pts[0] = {l, t};
    pts[1] = {r, t};
    pts[2] = {r, b};
    pts[3] = {l, b};
  };
  Point outer[4], inner[4];
  rect(e, outer);
  rect(0, inner);
  PaintPolygons(s, outer, inner, 4);
  return 1;
}

} // namespace

// The irises keep nothing per clip between renders, so their declarations name no function for
// deleting user data.
int IrisCross_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Iris/Iris Cross", "Iris Cross (TR plug-in SDK effect)",
                                  "Va opens like a cross iris showing Vb.", IrisCross_Init, IrisCross_RenderVideoRT,
                                  kCrossFields});
}

int IrisDiamond_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Iris/Iris Diamond", "Iris Diamond (TR plug-in SDK effect)",
                                  "Va opens like a diamond iris showing Vb.", IrisDiamond_Init,
                                  IrisDiamond_RenderVideoRT, kDiamondFields});
}

int IrisSquared_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Iris/Iris Squared", "Iris Squared (TR plug-in SDK effect)",
                                  "Va opens like a squared iris showing Vb.", IrisSquared_Init,
                                  IrisSquared_RenderVideoRT, kSquaredFields});
}
