// Swinging Door and Vertical Swinging Door: in every tile A is one door hinged
// at a side (at the top or bottom) that swings away from the viewer in
// integer perspective with 12 fraction bits and uncovers B. The door is
// symmetric about the tile's middle row (column), so each visit fills a
// mirrored pair of pixels.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>
#include <cstdint>

using namespace kvt;

namespace {

struct SwingIds {
  int32_t inputA = -1, inputB = -1, transType = -1, divideX = -1, divideY = -1, color = -1, borderWidth = -1,
          closing = -1, hinge = -1, antiAlias = -1;
};

SwingIds gSwing, gVertical;

struct SwingFields {
  FieldDecl fields[10];
};

constexpr SwingFields Fields(SwingIds& ids, const char* hingeName, const char* hingeLabel, const char* hingeHelp)
{
  return {{InputAField(&ids.inputA), InputBField(&ids.inputB), TransTypeField(&ids.transType),
           DivideXField(&ids.divideX), DivideYField(&ids.divideY), ColorField(&ids.color),
           BorderWidthField(&ids.borderWidth),
           {FieldType::Bool, &ids.closing, "IsDoorClosing", "Closing Door", kNoFlags, 0, 0,
            "Specifies whether the doors will close or open."},
           {FieldType::Bool, &ids.hinge, hingeName, hingeLabel, kNoFlags, 0, 0, hingeHelp},
           {FieldType::Bool, &ids.antiAlias, "IsAntiAlias", "Anti-Aliasing", kNoFlags, 0, 0,
            "This option offers an improvement of quality."}}};
}

const SwingFields kSwingFields =
    Fields(gSwing, "IsLeftDoor", "Left Door Hinge", "Specifies whether the hinge is on the left or right.");
const SwingFields kVerticalFields =
    Fields(gVertical, "IsTopDoor", "Top Door Hinge", "Specifies whether the hinge is at the top or bottom.");

void InitSwing(KLInstance* inst, const SwingIds& ids)
{
  SetLong(inst, ids.transType, 0);
  SetLong(inst, ids.divideX, 1);
  SetLong(inst, ids.divideY, 1);
  SetColor(inst, ids.color, 0, 0, 0);
  SetLong(inst, ids.borderWidth, 0);
  SetLong(inst, ids.closing, 0);
  SetLong(inst, ids.hinge, 1);
  SetLong(inst, ids.antiAlias, 0);
}

// One render of either door, told in the door's own coordinates: u runs
// along the door's width (L pixels, columns of the Swinging Door, rows of the
// vertical one) and v across it (T pixels, mirrored about the middle).
int RenderSwing(KLInstance* inst, const SwingIds& ids, bool vertical)
{
  Frame f;
  if (!BeginRender(inst, ids.transType, &f)) return 0;
  const int nx = ReadLong(inst, ids.divideX, kDivideRange);
  const int ny = ReadLong(inst, ids.divideY, kDivideRange);
  const int bw = ReadLong(inst, ids.borderWidth, kBorderWidthRange);
  const uint32_t pen = ReadPenColor(inst, ids.color, f.p);
  const bool closing = ReadSelector(inst, ids.closing) != 0;
  // The hinge at the far end of u: on the right (IsLeftDoor 0) or at the top
  // (IsTopDoor set).
  const bool hingeFar = (ReadSelector(inst, ids.hinge) != 0) == vertical;
  const bool aa = ReadSelector(inst, ids.antiAlias) != 0;
  const int W = f.w, H = f.h;
  if (W <= 0 || H <= 0) return 1;

  int P = int(10000 * f.p);
  const uint32_t* A = f.a;
  const uint32_t* B = f.b;
  if (closing) {
    std::swap(A, B);
    P = 10000 - P;
  }

  const int tw = RoundedTile(W, nx), th = RoundedTile(H, ny);
  const int L = vertical ? th : tw, T = vertical ? tw : th;
  const int half = (T + 1) >> 1;
  // Never quite shut nor quite open: X columns uncovered, D + 1 of door.
  const int X = std::min(std::max(int((int64_t(L) * P) / 10000), 1), L - 2);
  const int D = L - X - 1;
  const Turn door = vertical ? TurnFlap(L, D, ny, nx, bw) : TurnFlap(L, D, nx, ny, bw);
  const int slope = door.slope, inv = door.zoom, blur = door.window, penAlong = door.pen;
  // The anti-aliasing window stops short of the tile's far end: one position
  // before it, and a few more on tiles of a 7-fold division.
  const int windowEnd = (vertical ? ny : nx) == 7 ? (!vertical && hingeFar ? L - 5 : L - 4) : L - 1;

  const int uSize = vertical ? H : W, vSize = vertical ? W : H;
  const ptrdiff_t uStep = vertical ? W : 1, vStep = vertical ? 1 : W;
  auto index = [&](int u, int v) {
    return ptrdiff_t(std::clamp(u, 0, uSize - 1)) * uStep + ptrdiff_t(std::clamp(v, 0, vSize - 1)) * vStep;
  };

  // One visit: tile position j along the door, k across it, filling the pixels
  // k and T - 1 - k. q is the vertical door's texture step across, formed once
  // per tile row.
  auto visit = [&](int u0, int v0, int j, int k, int64_t q) {
    const bool covered = hingeFar ? j >= X : j <= D;
    const int d = hingeFar ? L - 1 - j : j;
    const int tc = std::clamp(int((int64_t(hingeFar ? j - X : j) * inv) >> 12), 0, L - 1);
    const int64_t g = int64_t(d) * slope;
    const int off = int(g >> 12);
    const int sub = aa ? int(g >> 10 & 3) : 0, w = 4 - sub;
    const int divisor = T - 2 * off;
    const Mirrors to(u0, v0, L, T, j, k);
    for (int n : {0, 2}) {
      const ptrdiff_t o = index(to.x(n), to.y(n));
      const uint32_t back = B[o];
      uint32_t px;
      if (!covered || k < off || divisor <= 0) {
        // A door turned so far that its edges would cross shows what lies
        // behind it.
        const bool beyond = hingeFar ? j < X - bw : j > D + bw;
        if (bw == 0 || beyond || k < off - penAlong || (covered && k >= off))
          px = back;
        else
          px = aa && k == off - penAlong ? Blend4(back, sub, pen, w) : pen;
      } else {
        const int rs = vertical ? int((int64_t(k - off) * q) >> 12) : int((int64_t(k - off) * T) / divisor);
        const Mirrors from(u0, v0, L, T, tc, std::clamp(rs, 0, T - 1));
        px = A[index(from.x(n), from.y(n))];
        if (aa) {
          if (blur > 0) {
            // Along the door's width within the tile; positions beyond the
            // frame are left out.
            const int vv = std::clamp(from.y(n), 0, vSize - 1);
            const int end = std::min(u0 + windowEnd - 1, uSize - 1);
            px = WindowMean(px, A + ptrdiff_t(vv) * vStep, uStep, std::max(u0 + tc - blur, u0),
                            std::min(u0 + tc + blur, end));
          }
          if (sub != 0 && k == off) px = Blend4(px, w, bw > 0 ? pen : back, sub);
        }
      }
      f.out[o] = px;
    }
  };

  ForEachRoundedTile(nx, ny, tw, th, [&](int x0, int y0) {
    const int u0 = vertical ? y0 : x0, v0 = vertical ? x0 : y0;
    if (vertical) {
      for (int j = L - 1; j >= 0; --j) {
        const bool covered = hingeFar ? j >= X : j <= D;
        const int off = int((int64_t(hingeFar ? L - 1 - j : j) * slope) >> 12);
        const int64_t q = covered && T - 2 * off > 0 ? (int64_t(T) << 12) / (T - 2 * off) : 0;
        for (int k = half; k >= 0; --k) visit(u0, v0, j, k, q);
      }
    } else {
      for (int k = half; k >= 0; --k)
        for (int j = L - 1; j >= 0; --j) visit(u0, v0, j, k, 0);
    }
  });
  return 1;
}

} // namespace

int SwingingDoor_Init(KLInstance* inst)
{
  InitSwing(inst, gSwing);
  return 1;
}

int VerticalSwingingDoor_Init(KLInstance* inst)
{
  InitSwing(inst, gVertical);
  return 1;
}

int SwingingDoor_RenderVideoRT(KLInstance* inst) { return RenderSwing(inst, gSwing, false); }
int VerticalSwingingDoor_RenderVideoRT(KLInstance* inst) { return RenderSwing(inst, gVertical, true); }

int SwingingDoor_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Swinging Door", "Swinging Door (TR plug-in SDK effect)",
                                  "Va opens like a single swinging door and shows Vb.", SwingingDoor_Init,
                                  SwingingDoor_RenderVideoRT, kSwingFields.fields});
}

int VerticalSwingingDoor_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Vertical Swinging Door",
                                  "Vertical Swinging Door (TR plug-in SDK effect)",
                                  "Like Swinging Door, but the door is swinging vertical.",
                                  VerticalSwingingDoor_Init, VerticalSwingingDoor_RenderVideoRT,
                                  kVerticalFields.fields});
}
