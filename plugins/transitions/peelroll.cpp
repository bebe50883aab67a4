// Peel and Roll: the first picture turned off like a sheet of paper, curled
// from a corner along a 45 degree fold or rolled up from one edge.
#include "trcommon.h"
#include "transitions.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

// Peel_RenderVideoRT computes with these values: 1 and 3 measure the columns from the right, 2 and
// 3 the rows from the top. Renumbering an item moves the corner.
constexpr SelItem kPeelCorners[] = {{"Bottom Left", 0}, {"Bottom Right", 1}, {"Top Left", 2}, {"Top Right", 3}};
constexpr SelItem kPeelDirections[] = {{"Peel Forward", 0}, {"Peel Backward", 1}};
// Roll_RenderVideoRT takes 0 and 1 along rows, 2 and 3 along columns, and 0 and 3 from index 0
// upwards.
constexpr SelItem kRollDirections[] = {{"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2},
                                       {"Bottom > Top", 3}};

constexpr const char* kTransparentHelp = "Specifies whether the sheet is transparent or has a particular color.";

namespace peel {
int32_t gInputA = -1, gInputB = -1, gTransType = -1, gColor = -1, gTransparent = -1, gCorner = -1, gDirection = -1;
const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::RGBcolor, &gColor, "Color", "Sheet Color", kNoFlags, 0, 0,
     "Defines the color of the sheet which is peeled off."},
    {FieldType::Bool, &gTransparent, "Transparent", "Transparent", "KLdfHideCurve", 0, 0, kTransparentHelp},
    {FieldType::Selector, &gCorner, "Corner", "Peel Corner", kNoFlags, 0, 0,
     "Specifies the starting point of the transition.", kPeelCorners},
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Defines the direction of the transition.", kPeelDirections},
};
} // namespace peel

namespace roll {
// Same names as in peel. The using namespace in each function picks the set, so both must never be
// opened together.
int32_t gInputA = -1, gInputB = -1, gTransType = -1, gColor = -1, gTransparent = -1, gCorner = -1;
const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::RGBcolor, &gColor, "Color", "Sheet Color", kNoFlags, 0, 0,
     "Defines the color of the sheet which is rolled up."},
    {FieldType::Bool, &gTransparent, "Transparent", "Transparent", "KLdfHideCurve", 0, 0, kTransparentHelp},
    {FieldType::Selector, &gCorner, "Corner", "Roll Direction", kNoFlags, 0, 0,
     "Specifies the starting point of the transition.", kRollDirections},
};
} // namespace roll

// Values outside 1 to 3, such as -1 or 4, fall back to 0, the first item of either selector.
int Corner(KLInstance* inst, int32_t id)
{
  const int32_t c = ReadSelector(inst, id);
  return c >= 1 && c <= 3 ? c : 0;
}

inline int Byte(uint32_t px, int shift) { return int(px >> shift & 0xFF); }

// from + (to - from) x f for blue, green and red, truncated; alpha 255.
uint32_t Blend(uint32_t from, uint32_t to, float f)
{
  uint32_t r = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    // The difference is taken as a signed int, so falling channels work too: 200 to 100 at f =
    // 0.25 gives 175.
    const float v = float(Byte(from, shift)) + float(Byte(to, shift) - Byte(from, shift)) * f;
    r |= uint32_t(klfx::TruncClamp(v, 0, 255)) << shift;
  }
  return r;
}

} // namespace

int Peel_Init(KLInstance* inst)
{
  using namespace peel;
  SetLong(inst, gTransType, 0);
  SetColor(inst, gColor, 255, 255, 255);
  SetLong(inst, gTransparent, 0);
  SetLong(inst, gCorner, 0);
  SetLong(inst, gDirection, 0);
  KLSqrtMantissas();
  return 1;
}

int Peel_RenderVideoRT(KLInstance* inst)
{
  using namespace peel;
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const uint32_t colour = ReadPenColor(inst, gColor, fr.p);
  const bool transparent = ReadSelector(inst, gTransparent) != 0;
  const int corner = Corner(inst, gCorner);
  const bool backward = ReadSelector(inst, gDirection) == 1;
  const int w = fr.w, h = fr.h;
  if (w == 0 || h == 0) return 1;

  const uint32_t* sheet = backward ? fr.b : fr.a;
  // Backward lays B back over A: the sheet is B, and pos runs from 2 * d down to 0.
  const uint32_t* revealed = backward ? fr.a : fr.b;
  // Must come first: places the sheet has left get no write below and keep this picture.
  CopyPixels(fr.out, revealed, w * h);

  // The squares are summed in 64 bits, since large frames would overflow an int.
  const int d = int(TableSqrt(double(int64_t(w) * w + int64_t(h) * h)));
  const int travel = int(2.0 * d * fr.p);
  // a + b is at most w + h, about 1.42 * d, so at pos = 2 * d no pixel is flat and the folded ones
  // land outside the frame.
  const int pos = backward ? 2 * d - travel : travel;
  const float r = float(d * 0.5);
  // 1.57 is just under a quarter turn. Past this distance the sine stays near 1 and the sheet lies
  // flat, folded over. With d = 500, r is 250 and the limit 392.
  const int curlLimit = int(std::floor(1.57f * r));
  const bool mirrorA = corner == 1 || corner == 3, mirrorB = corner >= 2;
  // Mirrored axes are measured from the far edge, so they start at 1.
  const int edgeA = mirrorA ? 1 : 0, edgeB = mirrorB ? 1 : 0;
  const bool leftCorner = !mirrorA;

  // b from its largest value down, and within it a, so that the pixels near
  // the corner are written last.
  for (int yi = 0; yi < h; ++yi) {
    const int y = mirrorB ? yi : h - 1 - yi;
    const int b = mirrorB ? h - y : y;
    for (int xi = 0; xi < w; ++xi) {
      const int x = mirrorA ? xi : w - 1 - xi;
      const int a = mirrorA ? w - x : x;
      const int s = a + b;
      const uint32_t own = sheet[size_t(y) * w + x];
      if (s >= pos) {
        fr.out[size_t(y) * w + x] = own;
        continue;
      }
      const int dist = pos - s;
      // u is the diagonal the pixel is mirrored about, drawn back from pos by up to r. With pos =
      // 500, r = 250 and a = b = 100, dist is 300, u about 267, and the pixel lands near (167,
      // 167).
      const float u = float(pos) - r * std::sin(float(std::min(dist, curlLimit)) / r);
      // Mirroring about a + b = u swaps the axes. As u is never below s, the target is no nearer
      // the corner than the source, so the flat pixel there is already written and gets covered.
      const float a2 = u - float(b), b2 = u - float(a);
      const float xd = mirrorA ? float(w) - a2 : a2;
      const float yd = mirrorB ? float(h) - b2 : b2;
      // Tested before the casts, because -0.5 would truncate to 0 and land in the first column.
      if (!(xd >= 0 && xd < float(w) && yd >= 0 && yd < float(h))) continue;
      const int dx = int(xd), dy = int(yd);
      const float f = xd - float(dx);
      const size_t at = size_t(dy) * w + dx;
      const bool edge = a == edgeA || b == edgeB;
      // Further than r behind the fold the underside shows. The test pos > r also keeps the
      // divisor of the shading below positive.
      const bool back = float(pos) > r && float(s) < float(pos) - r;
      if (!back) {
        if (!edge) {
          fr.out[at] = own;
        } else {
          const uint32_t sp = sheet[at], vp = revealed[at];
          fr.out[at] = leftCorner ? Blend(sp, vp, f) : Blend(vp, sp, f);
        }
        continue;
      }
      uint32_t c = transparent ? own : colour;
      // The colour is full at the corner and darkens towards the curl. With pos - r = 250 and s =
      // 200 the factor is about 0.31, so 255 becomes 78.
      const float g = transparent ? 1.0f : std::cos(1.57f * float(s) / (float(pos) - r));
      uint32_t t = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8)
        t |= uint32_t(klfx::TruncClamp(float(Byte(c, shift)) * g, 0, 255)) << shift;
      if (edge) {
        const uint32_t sp = sheet[at];
        // The flap covers the fraction f of its target pixel, or 1 - f when it comes from the
        // right. The x fraction serves both outer edges.
        t = leftCorner ? Blend(sp, t, f) : Blend(t, sp, f);
      }
      fr.out[at] = t;
    }
  }
  return 1;
}

int Peel_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Peel", "Peel (KL plug-in SDK transition)",
                                  "Peels Va like a sheet and shows Vb.", Peel_Init, Peel_RenderVideoRT,
                                  peel::kFields});
}

int Roll_Init(KLInstance* inst)
{
  using namespace roll;
  SetLong(inst, gTransType, 0);
  SetColor(inst, gColor, 255, 255, 255);
  SetLong(inst, gTransparent, 0);
  SetLong(inst, gCorner, 0);
  return 1;
}

int Roll_RenderVideoRT(KLInstance* inst)
{
  using namespace roll;
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const uint32_t colour = ReadPenColor(inst, gColor, fr.p);
  const bool transparent = ReadSelector(inst, gTransparent) != 0;
  const int corner = Corner(inst, gCorner);
  const int w = fr.w, h = fr.h;
  if (w == 0 || h == 0) return 1;
  CopyPixels(fr.out, fr.b, w * h);

  // Rows for Left > Right and Right > Left, columns (counted from the
  // bottom) for the other two.
  const bool rows = corner <= 1;
  // Rows count from the bottom, so Bottom > Top starts at index 0 like Left > Right.
  const bool forward = corner == 0 || corner == 3;
  const int n = rows ? w : h, lines = rows ? h : w;
  // One loop serves both axes: step moves along the rolling direction, lineStep to the next line.
  const size_t step = rows ? 1 : size_t(w), lineStep = rows ? size_t(w) : 1;
  const double radius = 0.1 * n;
  const int q = int(n * fr.p);
  const int roll4 = int(4 * radius);
  // Offset of the sheet's outer end from the roll line, used below to tell picture from sheet
  // colour.
  const int lift = int(radius * std::sin(q / radius) + 0.5);

  // Full colour at the roll line e, fading to black one radius away. Half a radius off, c is 181
  // and 255 becomes 180.
  auto shade = [&](int xd, int e) {
    const int c = int(256 * std::cos(1.57 * (e - xd) / radius));
    uint32_t px = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) px |= uint32_t(((Byte(colour, shift) * c) >> 8) & 0xFF) << shift;
    return px;
  };
  // Offset of a point k pixels along the sheet. With radius 10, k = 15 gives 10 and k = 40 gives
  // -7, which is beyond the roll line, over the flat part.
  auto place = [&](int k) { return int(radius * std::sin(k / radius) + 0.5); };

  for (int line = 0; line < lines; ++line) {
    const uint32_t* a = fr.a + size_t(line) * lineStep;
    uint32_t* out = fr.out + size_t(line) * lineStep;
    auto put = [&](int xd, uint32_t px) { out[size_t(xd) * step] = px; };
    if (forward) {
      // The flat part goes first, since the roll overlaps it.
      for (int x = q; x < n; ++x) put(x, a[size_t(x) * step]);
      const int last = transparent ? std::max(q - roll4 - 1, 0) : 0;
      // Runs away from the roll line, so where turns share a place the one nearer the sheet's
      // outer end wins. Transparent sheets stop after about four radii.
      for (int x = q - 1; x >= last; --x) {
        const int xd = q - place(q - x);
        if (xd < 0 || xd >= n) continue;
        if (transparent) {
          put(xd, a[size_t(x) * step]);
          continue;
        }
        // Up to about a quarter turn nothing lies behind the outer end, so the picture shows
        // throughout. With radius 10 and q = 25, lift is 6 and places more than 6 behind the line
        // take the sheet colour.
        const bool shows = q < 3 * radius ? xd >= q - lift : xd > q + radius;
        put(xd, shows ? a[size_t(x) * step] : shade(xd, q));
      }
    } else {
      // The mirror image of the branch above: the flat part is [0, b) and the roll line moves down
      // from n.
      const int b = n - q;
      for (int x = 0; x < b; ++x) put(x, a[size_t(x) * step]);
      const int end = transparent ? std::min(n, b + roll4) : n;
      for (int x = b; x < end; ++x) {
        const int xd = b + place(x - b);
        // Offsets can pass either end of the line, and put does not check its index.
        if (xd < 0 || xd >= n) continue;
        if (transparent) {
          put(xd, a[size_t(x) * step]);
          continue;
        }
        const bool shows = q < 3 * radius ? xd <= b + lift : xd > b + radius;
        put(xd, shows ? a[size_t(x) * step] : shade(xd, b));
      }
    }
  }
  return 1;
}

int Roll_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Roll", "Roll (KL plug-in SDK effect)",
                                  "Rolls Va like a sheet of paper and shows Vb.", Roll_Init, Roll_RenderVideoRT,
                                  roll::kFields});
}
