// Sliding Boxes and Sliding Quarters: parts of the frame slide one after
// another, the stripes of B in from the left, the quarters of A out toward
// their corners.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

struct Ids {
  int32_t InputA = -1;
  int32_t InputB = -1;
  int32_t TransType = -1;
};

Ids gBoxes, gQuarters;

const FieldDecl kBoxesFields[] = {InputAField(&gBoxes.InputA), InputBField(&gBoxes.InputB),
                                  TransTypeField(&gBoxes.TransType)};
const FieldDecl kQuartersFields[] = {InputAField(&gQuarters.InputA), InputBField(&gQuarters.InputB),
                                     TransTypeField(&gQuarters.TransType)};

// Stripe f of Sliding Boxes comes to rest on [left, right) and travels from
// the left edge a distance equal to right. Stripes are an eighth of the width
// (rounded); the last one takes whatever the others leave, so that the eight
// cover the frame whatever the width's remainder, and none rests beyond the
// left edge.
struct Stripe {
  int left, right;
};

Stripe StripeAt(int w, int b, int f)
{
  const int right = std::max(w - f * b, 0);
  const int left = f == 7 ? 0 : std::max(w - (f + 1) * b, 0);
  return {left, right};
}

} // namespace

int SlidingBoxes_Init(KLInstance* inst)
{
  SetLong(inst, gBoxes.TransType, 0);
  return 1;
}

int SlidingBoxes_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gBoxes.TransType, &f)) return 0;
  const int w = f.w;
  const int b = int(w * 0.125 + 0.5);
  int64_t total = 0;
  for (int i = 0; i < 8; ++i) total += StripeAt(w, b, i).right;

  // The moving stripe: the first whose cumulative travel reaches c; c then
  // counts its own travel.
  int64_t c = int64_t(double(total) * f.p);
  int moving = 0;
  for (; moving < 7; ++moving) {
    const int travel = StripeAt(w, b, moving).right;
    if (c <= travel) break;
    c -= travel;
  }
  const Stripe stripe = StripeAt(w, b, moving);
  const int at = int(std::min<int64_t>(c, stripe.right)); // the stripe's right edge
  const int from = std::max(at - (stripe.right - stripe.left), 0);

  for (int y = 0; y < f.h; ++y) {
    const size_t row = size_t(y) * w;
    uint32_t* out = f.out + row;
    CopyPixels(out, f.a + row, from);
    CopyPixels(out + from, f.b + row + from + (stripe.right - at), at - from);
    CopyPixels(out + at, f.a + row + at, stripe.right - at);
    CopyPixels(out + stripe.right, f.b + row + stripe.right, w - stripe.right);
  }
  return 1;
}

namespace {

// One quarter [x0, x1) x [y0, y1) of Sliding Quarters, sliding toward the
// corner (dx, dy) by c columns and n rows; what it uncovers shows B.
struct Quarter {
  int x0, x1, y0, y1;
  int dx, dy;
};

void CopyQuarter(const uint32_t* from, uint32_t* to, int pitch, const Quarter& q)
{
  for (int y = q.y0; y < q.y1; ++y) CopyPixels(to + size_t(y) * pitch + q.x0, from + size_t(y) * pitch + q.x0, q.x1 - q.x0);
}

void SlideQuarter(uint32_t* out, const uint32_t* a, const uint32_t* b, int pitch, const Quarter& q, int c, int n)
{
  // Columns of the quarter that still show A: their source lies inside it.
  const int ax0 = q.dx > 0 ? std::min(q.x0 + c, q.x1) : q.x0;
  const int ax1 = q.dx > 0 ? q.x1 : std::max(q.x1 - c, q.x0);
  for (int y = q.y0; y < q.y1; ++y) {
    uint32_t* row = out + size_t(y) * pitch;
    const uint32_t* rowB = b + size_t(y) * pitch;
    const int sy = y - q.dy * n;
    if (sy < q.y0 || sy >= q.y1 || ax0 >= ax1) {
      CopyPixels(row + q.x0, rowB + q.x0, q.x1 - q.x0);
      continue;
    }
    CopyPixels(row + q.x0, rowB + q.x0, ax0 - q.x0);
    CopyPixels(row + ax0, a + size_t(sy) * pitch + ax0 - q.dx * c, ax1 - ax0);
    CopyPixels(row + ax1, rowB + ax1, q.x1 - ax1);
  }
}

} // namespace

void SlidingQuarters_Compose(uint32_t* out, const uint32_t* a, const uint32_t* b, int pitchBytes, int w, int h,
                             double p)
{
  const int pitch = pitchBytes / 4;
  const int hw = w / 2;
  const int hh = h / 2;
  // In the order they leave: lower-left, upper-right, lower-right, upper-left.
  const Quarter quarters[4] = {
      {0, hw, 0, hh, -1, -1},
      {hw, w, hh, h, 1, 1},
      {hw, w, 0, hh, 1, -1},
      {0, hw, hh, h, -1, 1},
  };
  int c = int(2 * w * p);
  int n = int(2 * h * p);
  int phase;
  if (c <= hw) {
    phase = 0;
  } else if (c <= w) {
    phase = 1;
    c -= hw;
    n -= hh;
  } else if (c <= w + hw) {
    phase = 2;
    c -= w;
    n -= h;
  } else {
    phase = 3;
    c -= w + hw;
    n -= h + hh;
  }
  for (int i = 0; i < 4; ++i) {
    if (i < phase)
      CopyQuarter(b, out, pitch, quarters[i]);
    else if (i > phase)
      CopyQuarter(a, out, pitch, quarters[i]);
    else
      SlideQuarter(out, a, b, pitch, quarters[i], c, n);
  }
}

int SlidingQuarters_Init(KLInstance* inst)
{
  SetLong(inst, gQuarters.TransType, 0);
  return 1;
}

int SlidingQuarters_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gQuarters.TransType, &f)) return 0;
  SlidingQuarters_Compose(f.out, f.a, f.b, f.w * 4, f.w, f.h, f.p);
  return 1;
}

int SlidingBoxes_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Sliding Boxes", "Sliding Boxes (TR plug-in SDK effect)",
                                  "Vb slides as stripes into Va from one side.", SlidingBoxes_Init,
                                  SlidingBoxes_RenderVideoRT, kBoxesFields});
}

int SlidingQuarters_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Slide/Sliding Quarters", "Sliding Quarters (TR plug-in SDK effect)",
                                  "Four quarters of Va slide out.", SlidingQuarters_Init,
                                  SlidingQuarters_RenderVideoRT, kQuartersFields});
}
