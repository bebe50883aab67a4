// Origami Unfold: every tile folds like a sheet of paper in three stages (the
// side quarters, then the bottom and top quarters of the middle strip, then
// the two halves of the middle about the centre line), each flap drawn in
// integer perspective with 12 fraction bits over the picture it uncovers.
// Unfolding runs the folds backwards, so the incoming picture opens out of
// the middle of every tile.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>
#include <cstdint>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDivideX = -1, gDivideY = -1, gColor = -1, gBorderWidth = -1,
        gUnfolding = -1, gAntiAlias = -1;

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
    {FieldType::Bool, &gUnfolding, "IsUnfolding", "Unfold", kNoFlags, 0, 0,
     "Specifies whether the origami is folded or unfolded."},
    {FieldType::Bool, &gAntiAlias, "IsAntiAlias", "Anti-Aliasing", kNoFlags, 0, 0,
     "This option offers an improvement of quality."},
};

// One render's pictures, sizes and fold.
struct Fold {
  const uint32_t* F; // the folding picture
  const uint32_t* R; // the revealed one
  uint32_t* out;
  int W, H;
  int TW, TH, hw, qw, hh, qh;
  int divideY;
  int bw;
  uint32_t pen;
  bool aa;
  Turn turn;
  int s; // the phase's step

  uint32_t f(int x, int y) const { return F[size_t(y) * W + x]; }
  uint32_t r(int x, int y) const { return R[size_t(y) * W + x]; }
};

// The four mirrored pixels of a visit (i, j) of the tile at (x0, y0), P0 at
// (x0 + i, y0 + j). Mirrored positions are clamped to the frame's last column
// and row; positions outside the frame are neither written nor read.
struct Visit {
  int x[4], y[4];
  bool in[4];
  Visit(const Fold& o, int x0, int y0, int i, int j)
  {
    const Mirrors m(x0, y0, o.TW, o.TH, i, j);
    for (int n = 0; n < 4; ++n) {
      x[n] = n & 1 ? std::min(m.x(n), o.W - 1) : m.x(n);
      y[n] = n & 2 ? std::min(m.y(n), o.H - 1) : m.y(n);
      in[n] = x[n] >= 0 && x[n] < o.W && y[n] >= 0 && y[n] < o.H;
    }
  }
};

void RevealInPlace(const Fold& o, const Visit& v)
{
  for (int n = 0; n < 4; ++n)
    if (v.in[n]) o.out[size_t(v.y[n]) * o.W + v.x[n]] = o.r(v.x[n], v.y[n]);
}

void FoldInPlace(const Fold& o, const Visit& v)
{
  for (int n = 0; n < 4; ++n)
    if (v.in[n]) o.out[size_t(v.y[n]) * o.W + v.x[n]] = o.f(v.x[n], v.y[n]);
}

// The pen, or with anti-aliasing on the band's soft edge a quarter blend of
// the revealed picture into it.
void Pen(const Fold& o, const Visit& v, bool edge, int a)
{
  for (int n = 0; n < 4; ++n) {
    if (!v.in[n]) continue;
    const size_t at = size_t(v.y[n]) * o.W + v.x[n];
    o.out[at] = o.aa && edge ? Blend4(o.R[at], a, o.pen, 4 - a) : o.pen;
  }
}

// The flap: each pixel takes F at the tile's source position (c, r) on its own
// side of the tile, averaged with anti-aliasing along the foreshortened
// direction, and on the flap's slanted edge (blend) a quarter blend with the
// pen or the revealed picture.
void FoldSource(const Fold& o, const Visit& v, int x0, int y0, int c, int r, bool vertical, bool blend, int a)
{
  const int N = o.turn.window;
  const Mirrors g(x0, y0, o.TW, o.TH, c, r);
  for (int n = 0; n < 4; ++n) {
    if (!v.in[n]) continue;
    const int gx = g.x(n), gy = g.y(n);
    const int sx = std::min(gx, o.W - 1), sy = std::min(gy, o.H - 1);
    uint32_t px = o.f(sx, sy);
    if (o.aa && N > 0) {
      if (vertical) {
        // The upper mirrored pixels' windows stop a row short of the tile's
        // top, or four rows short on tiles of a 7-fold division.
        const int last = n & 2 ? y0 + o.TH - (o.divideY == 7 ? 5 : 2) : y0 + o.TH - 1;
        px = WindowMean(px, o.F + sx, o.W, std::max({gy - N, y0, 0}), std::min({gy + N, last, o.H - 1}));
      } else {
        px = WindowMean(px, o.F + size_t(sy) * o.W, 1, std::max({gx - N, x0, 0}),
                        std::min({gx + N, x0 + o.TW - 1, o.W - 1}));
      }
    }
    const size_t at = size_t(v.y[n]) * o.W + v.x[n];
    if (o.aa && blend) px = Blend4(px, 4 - a, o.bw > 0 ? o.pen : o.R[at], a);
    o.out[at] = px;
  }
}

// The side quarters turn about the columns qw and TW - 1 - qw.
void SideQuarters(const Fold& o, int x0, int y0)
{
  const int s = o.s, k = o.turn.slope, z = o.turn.zoom, pe = o.turn.pen;
  for (int j = o.hh; j >= 0; --j) {
    for (int i = o.hw; i >= 0; --i) {
      const Visit v(o, x0, y0, i, j);
      const int64_t t = int64_t(o.qw - i) * k;
      const int dv = int(t >> 12), a = int(t >> 10 & 3);
      if (i < s || (i < o.qw && j < dv)) {
        if (o.bw > 0 && i + o.bw >= s && j + pe >= dv)
          Pen(o, v, j + pe == dv, a);
        else
          RevealInPlace(o, v);
      } else if (i >= o.qw) {
        FoldInPlace(o, v);
      } else if (o.TH - 2 * dv <= 0) {
        // A flap turned so far that its edges would cross shows what lies
        // behind it.
        RevealInPlace(o, v);
      } else {
        const int c = int(std::clamp<int64_t>((int64_t(i - s) * z) >> 12, 0, o.TW - 1));
        const int r = int(std::clamp<int64_t>(int64_t(j - dv) * o.TH / (o.TH - 2 * dv), 0, o.TH - 1));
        FoldSource(o, v, x0, y0, c, r, false, j == dv && a != 0, a);
      }
    }
  }
}

// The bottom and top quarters of the middle strip turn about the rows qh and
// TH - 1 - qh.
void MiddleQuarters(const Fold& o, int x0, int y0)
{
  const int s = o.s, k = o.turn.slope, z = o.turn.zoom, pe = o.turn.pen;
  for (int j = o.hh; j >= 0; --j) {
    const int64_t t = int64_t(o.qh - j) * k;
    const int dh = int(t >> 12), a = int(t >> 10 & 3), edge = o.qw + dh;
    const int across = o.hw - 2 * dh;
    int rr = 0;
    int64_t hs = 0;
    if (j >= s) {
      rr = int(std::clamp<int64_t>((int64_t(j - s) * z) >> 12, 0, o.TH - 1));
      if (across > 0) hs = (int64_t(o.hw) * 4096) / across;
    }
    for (int i = o.hw; i >= 0; --i) {
      const Visit v(o, x0, y0, i, j);
      if (i < o.qw || j < s || (j < o.qh && i < edge)) {
        if (o.bw > 0 && i + o.bw >= o.qw && j + o.bw >= s && (j >= o.qh || i + pe >= edge))
          Pen(o, v, i + pe == edge && j < o.qh, a);
        else
          RevealInPlace(o, v);
      } else if (j >= o.qh) {
        FoldInPlace(o, v);
      } else if (across <= 0) {
        RevealInPlace(o, v);
      } else {
        const int cc = int(std::clamp<int64_t>(((int64_t(i - edge) * hs) >> 12) + o.qw, 0, o.TW - 1));
        FoldSource(o, v, x0, y0, cc, rr, true, i == edge && a != 0, a);
      }
    }
  }
}

// The two halves of the middle turn about the tile's vertical centre line,
// over R already in place.
void MiddleHalves(const Fold& o, int x0, int y0)
{
  const int k = o.turn.slope, z = o.turn.zoom, pe = o.turn.pen;
  const int E = o.qw + o.s;
  for (int j = o.hh; j >= 0; --j) {
    for (int i = o.hw; i >= 0; --i) {
      const int64_t t = int64_t(o.hw - i) * k;
      const int e = int(t >> 12), a = int(t >> 10 & 3), dvv = o.qh + e;
      if (i >= E && j >= dvv) {
        const Visit v(o, x0, y0, i, j);
        const int across = o.hh - 2 * e;
        if (across <= 0) {
          RevealInPlace(o, v);
          continue;
        }
        const int cc = int(std::clamp<int64_t>(((int64_t(i - E) * z) >> 12) + o.qw, 0, o.TW - 1));
        const int r = int(std::clamp<int64_t>(int64_t(j - dvv) * o.hh / across + o.qh, 0, o.TH - 1));
        FoldSource(o, v, x0, y0, cc, r, false, j == dvv && a != 0, a);
      } else if (o.bw > 0 && i + o.bw >= E && j + pe >= dvv && j + pe >= o.qh) {
        Pen(o, Visit(o, x0, y0, i, j), j + pe == dvv, a);
      }
    }
  }
}

} // namespace

int OrigamiUnfold_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  SetLong(inst, gUnfolding, 1);
  SetLong(inst, gAntiAlias, 0);
  return 1;
}

int OrigamiUnfold_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  Fold o;
  o.pen = ReadPenColor(inst, gColor, f.p);
  o.bw = ReadLong(inst, gBorderWidth, kBorderWidthRange);
  const bool unfolding = ReadSelector(inst, gUnfolding) != 0;
  o.aa = ReadSelector(inst, gAntiAlias) != 0;
  o.W = f.w;
  o.H = f.h;
  o.out = f.out;
  o.divideY = ny;
  if (o.W <= 0 || o.H <= 0) return 1;

  int T = int(10000 * f.p);
  o.F = f.a;
  o.R = f.b;
  if (unfolding) {
    T = 10000 - T;
    std::swap(o.F, o.R);
  }
  const size_t pixels = size_t(o.W) * o.H;
  if (T >= 10000) {
    CopyPixels(o.out, o.R, int(pixels));
    return 1;
  }

  o.TW = RoundedTile(o.W, nx);
  o.TH = RoundedTile(o.H, ny);
  o.hw = (o.TW + 1) >> 1;
  o.qw = o.hw >> 1;
  o.hh = (o.TH + 1) >> 1;
  o.qh = o.hh >> 1;

  const int phase = T <= 3333 ? 1 : T <= 6666 ? 2 : 3;
  const int Q = phase == 2 ? o.qh : o.qw;
  const int64_t steps = phase == 1 ? T : phase == 2 ? T - 3333 : T - 6666;
  // Never quite flat nor quite edge-on, so Q - s stays at least 1.
  o.s = std::min(std::max(int((Q * steps) / 3333), 1), Q - 1);
  o.turn = phase == 2 ? TurnFlap(Q, Q - o.s, ny, nx, o.bw) : TurnFlap(Q, Q - o.s, nx, ny, o.bw);

  if (phase == 3) CopyPixels(o.out, o.R, int(pixels));
  ForEachRoundedTile(nx, ny, o.TW, o.TH, [&](int x0, int y0) {
    if (phase == 1)
      SideQuarters(o, x0, y0);
    else if (phase == 2)
      MiddleQuarters(o, x0, y0);
    else
      MiddleHalves(o, x0, y0);
  });
  return 1;
}

int OrigamiUnfold_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Origami Unfold", "Origami Unfold (TR plug-in SDK effect)",
                                  "Vb unfolds origami style.", OrigamiUnfold_Init, OrigamiUnfold_RenderVideoRT,
                                  kFields});
}
