// Pin Wheel: every quadrant around the frame's centre is cut into four
// sectors of 22.5 degrees, and in each a wedge of the second picture widens in
// whole degrees until it fills the sector. Anti-aliasing redraws the sector
// edges as blended lines.
#include "trcommon.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gIsClockwise = -1, gAntiAlias = -1;

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Bool, &gIsClockwise, "IsClockwise", "Clockwise", kNoFlags, 0, 0,
     "Defines if Vb appears clockwise or counterclockwise."},
    {FieldType::Bool, &gAntiAlias, "Anti-Aliasing", "Anti-Aliasing", kNoFlags, 0, 0,
     "This option offers an improvement of quality."},
};

// The fixed sector edges: tangents of 22.5, 45 and 67.5 degrees.
constexpr float kFixed[3] = {0.4142f, 1.0f, 2.4142f};

// The pictures of one frame: F outside the wedges, S inside them.
struct Pair {
  const uint32_t* f;
  const uint32_t* s;
};

template <typename Ratio>
bool InWedge(Ratio r, const float t[4])
{
  return (r >= 0 && r < t[0]) || (r >= kFixed[0] && r < t[1]) || (r >= kFixed[1] && r < t[2]) ||
         (r >= kFixed[2] && r < t[3]);
}

void MainPass(const Frame& fr, const Pair& pics, const float t[4])
{
  const int hw = fr.w >> 1, hh = fr.h >> 1;
  for (int y = 0; y < fr.h; ++y) {
    const size_t row = size_t(y) * fr.w;
    for (int x = 0; x < fr.w; ++x) {
      bool s;
      if (y < hh) {
        // The lower half compares in single precision.
        const float r = x < hw ? float(double(hh - y) / (hw - x)) : float(double(x - hw) / (hh - y));
        s = InWedge(r, t);
      } else {
        double r;
        if (x < hw)
          r = y == hh ? 0.0 : double(hw - x) / (y - hh);
        else
          r = x == hw ? 0.0 : double(y - hh) / (x - hw);
        s = InWedge(r, t);
      }
      fr.out[row + x] = (s ? pics.s : pics.f)[row + x];
    }
  }
}

// One pixel written by an edge line: (dx, dy) from the walk's position, the
// weight (1 or 2) and whether the weighted picture is S rather than F.
struct Write {
  int8_t dx, dy, weight;
  bool s;
};

// One group of edge lines of the anti-aliasing pass, from the centre into a
// quadrant: its base (the half width or the half height), the walk's
// direction, the start row of an x-major walk relative to the centre, how
// far from the frame's side columns an x-major and a y-major walk stop, and
// the two writes of each walk.
struct Group {
  bool baseIsWidth;
  int8_t xstep, ystep;
  int8_t xMajorStart;
  int8_t xMajorMargin, yMajorMargin;
  bool moving;
  Write xMajor[2], yMajor[2];
};

constexpr bool F = false, S = true;

// In the order they are drawn; a later write overwrites an earlier one.
constexpr Group kGroups[] = {
    {true, -1, -1, 0, 0, 1, true, {{0, 1, 1, F}, {0, 0, 2, F}}, {{0, 0, 1, S}, {-1, 0, 2, S}}},   // lower left
    {true, -1, -1, 0, 0, 0, false, {{0, 0, 2, S}, {0, 1, 1, S}}, {{1, 0, 1, F}, {0, 0, 2, F}}},
    {false, 1, -1, 0, 0, 1, true, {{0, 1, 1, S}, {0, 0, 2, S}}, {{0, 0, 1, F}, {1, 0, 2, F}}},   // lower right
    {false, 1, -1, 0, 0, 0, false, {{0, 1, 1, F}, {0, 0, 2, F}}, {{-1, 0, 1, S}, {0, 0, 2, S}}},
    {false, -1, 1, -1, 0, 1, true, {{0, 0, 1, S}, {0, 1, 2, S}}, {{0, 0, 1, F}, {-1, 0, 2, F}}}, // upper left
    {false, -1, 1, -1, 0, 0, false, {{0, 0, 1, F}, {0, 1, 2, F}}, {{1, 0, 1, S}, {0, 0, 2, S}}},
    {true, 1, 1, -1, 0, 1, true, {{0, 0, 1, F}, {0, 1, 2, F}}, {{0, 0, 1, S}, {1, 0, 2, S}}},    // upper right
    {true, 1, 1, 0, 0, 0, false, {{0, 0, 2, S}, {0, -1, 1, S}}, {{-1, 0, 1, F}, {0, 0, 2, F}}},
};

// The column condition of a walk: left-going walks stay right of the margin,
// right-going ones left of the last column less the margin.
bool Inside(int x, int xstep, int margin, int w) { return xstep < 0 ? x > margin : x < w - 1 - margin; }

void Blend(const Frame& fr, const Pair& pics, int x, int y, float weight, bool s)
{
  // Small frames put some line ends outside the picture.
  if (x < 0 || y < 0 || x >= fr.w || y >= fr.h) return;
  const size_t i = size_t(y) * fr.w + x;
  const uint8_t* p = reinterpret_cast<const uint8_t*>((s ? pics.s : pics.f) + i);
  const uint8_t* q = reinterpret_cast<const uint8_t*>((s ? pics.f : pics.s) + i);
  uint8_t* out = reinterpret_cast<uint8_t*>(fr.out + i);
  for (int c = 0; c < 4; ++c) out[c] = uint8_t(klfx::TruncClamp(q[c] + (p[c] - q[c]) * weight, 0, 255));
}

void Line(const Frame& fr, const Pair& pics, const Group& g, float t)
{
  const int hw = fr.w >> 1, hh = fr.h >> 1;
  const int base = g.baseIsWidth ? hw : hh;
  const int e = int(double(float(base) * t) + 0.5);
  const bool xMajor = g.baseIsWidth ? e < hw : e > hh;
  const int major = std::max(base, e), minor = std::min(base, e);
  const Write* writes = xMajor ? g.xMajor : g.yMajor;
  const int margin = xMajor ? g.xMajorMargin : g.yMajorMargin;
  if (!Inside(hw, g.xstep, margin, fr.w)) return;

  int d = 2 * minor - major;
  const double len = TableSqrt(double(base) * base + double(e) * e);
  const float invDenom = float(1.0 / (2.0 * len));
  const float twoMajor = 2.0f * major * invDenom;
  int x = hw, y = hh + (xMajor ? g.xMajorStart : 0);
  int counter = hh; // the rows moved, counted from the centre row
  for (;;) {
    if (g.ystep < 0 ? counter <= 0 : counter >= fr.h - 1) break;
    int twoV;
    const bool across = d >= 0;
    if (!across) {
      twoV = d + major;
      d += 2 * minor;
    } else {
      twoV = d - major;
      d += 2 * (minor - major);
    }
    if (xMajor || across) x += g.xstep;
    if (!xMajor || across) {
      y += g.ystep;
      counter += g.ystep;
    }
    const float v = twoV * invDenom;
    const float c = 0.6667f * v;
    const float w1 = c < 0 ? -c : 0.0f;
    const float w2 = 0.6667f * (twoMajor - v);
    for (int k = 0; k < 2; ++k)
      Blend(fr, pics, x + writes[k].dx, y + writes[k].dy, writes[k].weight == 1 ? w1 : w2, writes[k].s);
    if (!Inside(x, g.xstep, margin, fr.w)) break;
  }
}

} // namespace

int PinWheel_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gIsClockwise, 1);
  SetLong(inst, gAntiAlias, 0);
  Degrees();
  TableSqrt(1);
  return 1;
}

int PinWheel_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const bool clockwise = ReadSelector(inst, gIsClockwise) != 0;
  const bool antiAlias = ReadSelector(inst, gAntiAlias) != 0;
  if (fr.p == 0.0 || fr.p == 1.0) {
    CopyPixels(fr.out, fr.p == 0.0 ? fr.a : fr.b, fr.w * fr.h);
    return 1;
  }
  // Clockwise, the wedges of A shrink toward each sector's start instead.
  const Pair pics = clockwise ? Pair{fr.b, fr.a} : Pair{fr.a, fr.b};
  const int a = int((clockwise ? 1 - fr.p : fr.p) * 22.5);
  const float* tan = Degrees().tan;
  const float t[4] = {tan[a], tan[a + 22], tan[a + 45], tan[a + 67]};
  MainPass(fr, pics, t);
  if (antiAlias)
    for (const Group& g : kGroups) {
      if (g.moving)
        for (float edge : t) Line(fr, pics, g, edge);
      else
        for (float edge : kFixed) Line(fr, pics, g, edge);
    }
  return 1;
}

int PinWheel_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Pin Wheel", "Pin Wheel (TR plug-in SDK effect)",
                                  "Vb becomes visible through a pinwheel.", PinWheel_Init, PinWheel_RenderVideoRT,
                                  kFields});
}
