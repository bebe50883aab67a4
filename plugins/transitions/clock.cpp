// Clock: in every tile a hand turns about the tile's centre from straight up,
// B showing where it has swept; the hand may carry a pen whose edges a box
// filter softens.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDivideX = -1, gDivideY = -1, gColor = -1, gBorderWidth = -1,
        gIsClockwise = -1, gSmoothing = -1;

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
    {FieldType::Bool, &gIsClockwise, "IsClockwise", "Clockwise", kNoFlags, 0, 0,
     "Defines if Vb appears clockwise or counterclockwise."},
    SmoothingFactorField(&gSmoothing, "Adds a kind of blur effect to the hand of the clock."),
};

// One row of a tile as up to three runs of whole pixels: [x0, b1) from
// first, [b1, b2) pen, [b2, x1) from last; the bounds are clipped to the run.
void Runs(const Frame& f, int y, int x0, int x1, const uint32_t* first, int b1, int b2, const uint32_t* last,
          uint32_t pen)
{
  b1 = std::clamp(b1, x0, x1);
  b2 = std::clamp(b2, b1, x1);
  const size_t row = size_t(y) * f.w;
  CopyPixels(f.out + row + x0, first + row + x0, b1 - x0);
  FillPixels(f.out + row + b1, pen, b2 - b1);
  CopyPixels(f.out + row + b2, last + row + b2, x1 - b2);
}

// What the hand of one frame looks like: its angle in whole degrees counted
// clockwise from straight up, the pictures before (s1) and behind (s2) it,
// its slope and the half-width of its pen along a row.
struct Hand {
  int theta;
  const uint32_t* s1;
  const uint32_t* s2;
  double slope;
  int u;
  int b;
  uint32_t pen;
};

struct Tile {
  int x0, x1, y0, y1, cx, cy;
  int h(const Hand& hand, int y) const { return int(cx + (y - cy) * hand.slope); }
  int penY(const Hand& hand) const { return int(cy - hand.b * 0.5); }
};

void Compose(const Frame& f, const Hand& hand, const Tile& t)
{
  const int th = hand.theta;
  const uint32_t* s1 = hand.s1;
  const uint32_t* s2 = hand.s2;
  if (th == 90 || th == 270) {
    // The hand lies along a row: a band of b rows from Y.
    const int y = t.penY(hand);
    for (int r = t.y0; r < t.y1; ++r) {
      if (r < y)
        Runs(f, r, t.x0, t.x1, th == 90 ? s1 : s2, t.x1, t.x1, s2, hand.pen);
      else if (r < y + hand.b)
        th == 90 ? Runs(f, r, t.x0, t.x1, s1, t.cx, t.x1, s1, hand.pen)
                 : Runs(f, r, t.x0, t.x1, s1, t.x0, t.cx, s2, hand.pen);
      else
        Runs(f, r, t.x0, t.x1, s1, t.cx, t.cx, s2, hand.pen);
    }
    return;
  }
  for (int r = t.y0; r < t.y1; ++r) {
    const bool upper = r >= t.cy;
    const int h = t.h(hand, r), lo = h - hand.u, hi = h + hand.u;
    const int cx = std::clamp(t.cx, t.x0, t.x1);
    if (th < 90) {
      if (upper) {
        Runs(f, r, t.x0, cx, s1, cx, cx, s1, hand.pen);
        Runs(f, r, cx, t.x1, s2, lo, hi, s1, hand.pen);
      } else {
        Runs(f, r, t.x0, t.x1, s1, t.x1, t.x1, s1, hand.pen);
      }
    } else if (th <= 180) {
      Runs(f, r, t.x0, cx, s1, cx, cx, s1, hand.pen);
      if (upper)
        Runs(f, r, cx, t.x1, s2, cx, cx, s2, hand.pen);
      else
        Runs(f, r, cx, t.x1, s1, lo, hi, s2, hand.pen);
    } else if (th < 270) {
      if (upper)
        Runs(f, r, t.x0, cx, s1, cx, cx, s1, hand.pen);
      else
        Runs(f, r, t.x0, cx, s1, lo, hi, s2, hand.pen);
      Runs(f, r, cx, t.x1, s2, cx, cx, s2, hand.pen);
    } else {
      if (upper)
        Runs(f, r, t.x0, cx, s2, lo, hi, s1, hand.pen);
      else
        Runs(f, r, t.x0, cx, s2, cx, cx, s2, hand.pen);
      Runs(f, r, cx, t.x1, s2, cx, cx, s2, hand.pen);
    }
  }
}

// The box filter of size k over one pixel of the output, in place: the
// window's pixels are clamped to the frame and include those this pass
// already smoothed.
void Smooth(const Frame& f, int x, int y, int k)
{
  const int half = k >> 1;
  unsigned sum[3] = {0, 0, 0};
  for (int dy = -half; dy <= half; ++dy) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(f.out + size_t(std::clamp(y + dy, 0, f.h - 1)) * f.w);
    for (int dx = -half; dx <= half; ++dx) {
      const uint8_t* px = row + size_t(std::clamp(x + dx, 0, f.w - 1)) * 4;
      sum[0] += px[0];
      sum[1] += px[1];
      sum[2] += px[2];
    }
  }
  uint8_t* px = reinterpret_cast<uint8_t*>(f.out + size_t(y) * f.w + x);
  const unsigned area = unsigned(k * k);
  px[0] = uint8_t(sum[0] / area);
  px[1] = uint8_t(sum[1] / area);
  px[2] = uint8_t(sum[2] / area);
  px[3] = 255;
}

// Softens the pixels near the pen's two edges in the quarter the hand is in,
// row by row upward.
void SmoothTile(const Frame& f, const Hand& hand, const Tile& t, int k)
{
  const int th = hand.theta;
  if (th == 90 || th == 270) {
    const int y = t.penY(hand);
    const int c0 = th == 90 ? t.cx : t.x0, c1 = th == 90 ? t.x1 : t.cx;
    for (int r = std::max(y, t.y0); r < std::min(y + hand.b, t.y1); ++r)
      for (int x = std::max(c0, t.x0); x < std::min(c1, t.x1); ++x) Smooth(f, x, r, k);
    return;
  }
  const bool upper = th < 90 || th > 270;
  const bool right = th <= 180;
  const int r0 = upper ? std::max(t.cy, t.y0) : t.y0, r1 = upper ? t.y1 : std::min(t.cy, t.y1);
  const int c0 = right ? std::max(t.cx, t.x0) : t.x0, c1 = right ? t.x1 : std::min(t.cx, t.x1);
  const int reach = k >> 2;
  for (int r = r0; r < r1; ++r) {
    const int h = t.h(hand, r);
    // The two edges' windows, walked left to right; they may overlap.
    const int lo = h - hand.u, hi = h + hand.u;
    const int a0 = std::max(lo - reach, c0), a1 = std::min(lo + reach + 1, c1);
    const int b0 = std::max(std::max(hi - reach, a1), c0), b1 = std::min(hi + reach + 1, c1);
    for (int x = a0; x < a1; ++x) Smooth(f, x, r, k);
    for (int x = b0; x < b1; ++x) Smooth(f, x, r, k);
  }
}

} // namespace

int Clock_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  SetLong(inst, gIsClockwise, 1);
  SetLong(inst, gSmoothing, 0);
  Degrees();
  return 1;
}

int Clock_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  Hand hand;
  hand.pen = ReadPenColor(inst, gColor, f.p);
  hand.b = ReadLong(inst, gBorderWidth, kBorderWidthRange);
  const bool clockwise = ReadSelector(inst, gIsClockwise) != 0;
  const int smoothing = ReadSelector(inst, gSmoothing);
  const int k = smoothing >= 1 && smoothing <= 3 ? 1 + 4 * smoothing : 0;

  const int pixels = f.w * f.h;
  if (f.p == 0.0 || f.p == 1.0) {
    CopyPixels(f.out, f.p == 0.0 ? f.a : f.b, pixels);
    return 1;
  }
  // Counter-clockwise is the clockwise sweep of the other angle with the
  // pictures exchanged.
  hand.theta = int(f.p * 360.0);
  hand.s1 = f.a;
  hand.s2 = f.b;
  if (!clockwise) {
    hand.theta = 360 - hand.theta;
    std::swap(hand.s1, hand.s2);
  }
  const DegreeTables& deg = Degrees();
  const int th = hand.theta;
  hand.slope = deg.tan[th % 180];
  const double c = th == 90 || th == 270 ? 1000.0 : 1.0 / deg.cos[th % 360];
  hand.u = int(hand.b * c * (th > 90 && th < 270 ? -0.5 : 0.5));

  const int tw = int(double(f.w) / nx), tht = int(double(f.h) / ny);
  int xs[kDivideRange.max + 1], ys[kDivideRange.max + 1];
  TileEdges(f.w, nx, xs);
  TileEdges(f.h, ny, ys);
  auto tile = [&](int i, int j) {
    return Tile{xs[i], xs[i + 1], ys[j], ys[j + 1], xs[i] + (tw >> 1), ys[j] + (tht >> 1)};
  };
  // Every tile is composed before any is smoothed, so that a window reaching
  // into a neighbour reads this frame's pixels there.
  for (int i = nx - 1; i >= 0; --i)
    for (int j = ny - 1; j >= 0; --j) Compose(f, hand, tile(i, j));
  if (k > 0)
    for (int i = nx - 1; i >= 0; --i)
      for (int j = ny - 1; j >= 0; --j) SmoothTile(f, hand, tile(i, j), k);
  return 1;
}

int Clock_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Clock", "Clock (TR plug-in SDK effect)",
                                  "Vb becomes visible clockwise.", Clock_Init, Clock_RenderVideoRT, kFields});
}
