// Doors and Vertical Doors: in every tile A is a pair of door leaves hinged at
// the tile's left and right (bottom and top) edges that swing away from the
// viewer, in integer perspective with 12 fraction bits, and uncover B.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>
#include <cstdint>

using namespace kvt;

namespace {

struct DoorIds {
  int32_t inputA = -1, inputB = -1, transType = -1, divideX = -1, divideY = -1, color = -1, borderWidth = -1,
          closing = -1, antiAlias = -1;
};

DoorIds gDoors, gVertical;

struct DoorFields {
  FieldDecl fields[9];
};

constexpr DoorFields Fields(DoorIds& ids)
{
  return {{InputAField(&ids.inputA), InputBField(&ids.inputB), TransTypeField(&ids.transType),
           DivideXField(&ids.divideX), DivideYField(&ids.divideY), ColorField(&ids.color),
           BorderWidthField(&ids.borderWidth),
           {FieldType::Bool, &ids.closing, "IsDoorClosing", "Closing Door", kNoFlags, 0, 0,
            "Specifies whether the doors will close or open."},
           {FieldType::Bool, &ids.antiAlias, "IsAntiAlias", "Anti-Aliasing", kNoFlags, 0, 0,
            "This option offers an improvement of quality."}}};
}

const DoorFields kDoorsFields = Fields(gDoors);
const DoorFields kVerticalFields = Fields(gVertical);

void InitDoors(KLInstance* inst, const DoorIds& ids)
{
  SetLong(inst, ids.transType, 0);
  SetLong(inst, ids.divideX, 1);
  SetLong(inst, ids.divideY, 1);
  SetColor(inst, ids.color, 0, 0, 0);
  SetLong(inst, ids.borderWidth, 0);
  SetLong(inst, ids.closing, 0);
  SetLong(inst, ids.antiAlias, 0);
}

// One door render. "Along" is the direction from a hinge (columns for Doors,
// rows for Vertical Doors), "across" the other one.
int RenderDoors(KLInstance* inst, const DoorIds& ids, bool vertical)
{
  Frame f;
  if (!BeginRender(inst, ids.transType, &f)) return 0;
  const int nx = ReadLong(inst, ids.divideX, kDivideRange);
  const int ny = ReadLong(inst, ids.divideY, kDivideRange);
  const uint32_t pen = ReadPenColor(inst, ids.color, f.p);
  const int b = ReadLong(inst, ids.borderWidth, kBorderWidthRange);
  const bool closing = ReadSelector(inst, ids.closing) != 0;
  const bool aa = ReadSelector(inst, ids.antiAlias) != 0;
  const int W = f.w, H = f.h;
  if (W <= 0 || H <= 0) return 1;

  int q = int(10000 * f.p);
  const uint32_t* A = f.a;
  const uint32_t* B = f.b;
  if (closing) {
    q = 10000 - q;
    std::swap(A, B);
  }

  const int tw = RoundedTile(W, nx);
  const int th = RoundedTile(H, ny);
  const int tAlong = vertical ? th : tw, tAcross = vertical ? tw : th;
  const int half = (tAlong + 1) >> 1;
  // A tile one or two pixels long has no room for a turned leaf; it keeps a
  // one-pixel leaf that never divides by zero.
  const int a = std::max(1, std::min(int((int64_t(half) * q) / 10000), half - 1));
  const int d = std::max(1, half - a);
  const Turn leaf = vertical ? TurnFlap(half, d, ny, nx, b) : TurnFlap(half, d, nx, ny, b);
  const int k1 = leaf.slope, k2 = leaf.zoom, R = leaf.window, v = leaf.pen;

  auto clampX = [&](int x) { return std::clamp(x, 0, W - 1); };
  auto clampY = [&](int y) { return std::clamp(y, 0, H - 1); };
  auto at = [](const uint32_t* pic, int w, int x, int y) { return pic[size_t(y) * w + x]; };

  ForEachRoundedTile(nx, ny, tw, th, [&](int x0, int y0) {
    // Along the hinge direction u (c or r), across it w.
    for (int r = (th + 1) >> 1; r >= 0; --r) {
      for (int c = vertical ? (tw + 1) >> 1 : half; c >= 0; --c) {
        const int u = vertical ? r : c, w = vertical ? c : r;
        const int64_t slant = int64_t(k1) * u;
        const int inset = int(slant >> 12);
        const int frac = aa ? int(slant >> 10 & 3) : 0;
        const bool leaf = u <= d && w >= inset;
        const int divisor = tAcross - 2 * inset;
        int su = 0, sw = 0;
        if (leaf && divisor > 0) {
          su = int(std::clamp<int64_t>(int64_t(k2) * u >> 12, 0, tAlong - 1));
          const int64_t across = vertical ? int64_t(w - inset) * ((int64_t(tw) * 4096) / divisor) >> 12
                                          : int64_t(w - inset) * th / divisor;
          sw = int(std::clamp<int64_t>(across, 0, tAcross - 1));
        }
        const int sc = vertical ? sw : su, sr = vertical ? su : sw;
        const Mirrors to(x0, y0, tw, th, c, r), from(x0, y0, tw, th, sc, sr);
        for (int side = 0; side < 4; ++side) {
          const int ox = clampX(to.x(side)), oy = clampY(to.y(side));
          const uint32_t back = at(B, W, ox, oy);
          uint32_t px;
          if (!leaf || divisor <= 0) {
            // A leaf turned so far that its edges would cross shows what
            // lies behind it.
            px = back;
            if (!leaf && b > 0 && u <= d + b && w + v >= inset)
              px = aa && w + v == inset ? Blend4(back, frac, pen, 4 - frac) : pen;
          } else {
            const int sxRaw = from.x(side), syRaw = from.y(side);
            const int sx = clampX(sxRaw), sy = clampY(syRaw);
            px = at(A, W, sx, sy);
            if (aa && R > 0) {
              // The window runs along the source row (column) within the
              // tile and the frame.
              if (vertical)
                px = WindowMean(px, A + sx, W, std::max({syRaw - R, y0, 0}),
                                std::min({syRaw + R, y0 + th - 1, H - 1}));
              else
                px = WindowMean(px, A + size_t(sy) * W, 1, std::max({sxRaw - R, x0, 0}),
                                std::min({sxRaw + R, x0 + tw - 1, W - 1}));
            }
            if (aa && frac != 0 && w == inset) px = Blend4(px, 4 - frac, b == 0 ? back : pen, frac);
          }
          f.out[size_t(oy) * W + ox] = px;
        }
      }
    }
  });
  return 1;
}

} // namespace

int Doors_Init(KLInstance* inst)
{
  InitDoors(inst, gDoors);
  return 1;
}

int VerticalDoors_Init(KLInstance* inst)
{
  InitDoors(inst, gVertical);
  return 1;
}

int Doors_RenderVideoRT(KLInstance* inst) { return RenderDoors(inst, gDoors, false); }
int VerticalDoors_RenderVideoRT(KLInstance* inst) { return RenderDoors(inst, gVertical, true); }

int Doors_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Doors", "Doors (TR plug-in SDK effect)",
                                  "Va opens like swinging doors and shows Vb.", Doors_Init, Doors_RenderVideoRT,
                                  kDoorsFields.fields});
}

int VerticalDoors_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Vertical Doors", "Vertical Doors (TR plug-in SDK effect)",
                                  "Like Doors, but doors are swinging vertical.", VerticalDoors_Init,
                                  VerticalDoors_RenderVideoRT, kVerticalFields.fields});
}
