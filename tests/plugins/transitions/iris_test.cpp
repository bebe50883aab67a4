// The five irises: the integer polygon test on its own, hand-worked shapes
// and pens, the anti-aliased rim of Iris Round and the box filter of Iris
// Star.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using Longs = std::vector<std::pair<std::string, int32_t>>;

const char* const kCross = "Iris Cross (TR plug-in SDK effect)";
const char* const kDiamond = "Iris Diamond (TR plug-in SDK effect)";
const char* const kRound = "Iris Round (TR plug-in SDK effect)";
const char* const kSquared = "Iris Squared (TR plug-in SDK effect)";
const char* const kStar = "Iris Star (TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u;

fake::RenderResult Draw(const char* sign, const Longs& longs, const Frames& frames, double p,
                        const uint8_t pen[3] = nullptr)
{
  const fake::Effect& e = Transition(sign);
  fake::Clip clip = MakeClip(e, longs);
  if (pen)
    clip.setColor(e.id("Color"), pen[0], pen[1], pen[2]);
  else
    clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, frames, p);
}

// Two pictures of one colour each.
Frames Plain(int w, int h, uint32_t a, uint32_t b)
{
  Frames f(w, h);
  f.a.assign(f.a.size(), a);
  f.b.assign(f.b.size(), b);
  return f;
}

// One row of the output as a string: 'A', 'B', 'P' (pen) or '?'.
std::string RowOf(const fake::RenderResult& r, int w, int y)
{
  std::string s;
  for (int x = 0; x < w; ++x) {
    const uint32_t px = r.out[size_t(y) * w + x];
    const uint32_t tag = px >> 24;
    s += px == kPenPixel ? 'P' : tag == fake::kTagA ? 'A' : tag == fake::kTagB ? 'B' : '?';
  }
  return s;
}

std::string Runs(std::initializer_list<std::pair<char, int>> runs)
{
  std::string s;
  for (auto [c, n] : runs) s += std::string(size_t(n), c);
  return s;
}

TEST(IrisPolygon, HalfOpenRectanglesAndHorizontalEdges)
{
  // Corners (L, T), (R, T), (R, B), (L, B) with L 2, R 5, T 1, B 4.
  const kvt::Point rect[] = {{2, 1}, {5, 1}, {5, 4}, {2, 4}};
  for (int v = -1; v <= 6; ++v)
    for (int u = -1; u <= 7; ++u)
      EXPECT_EQ(kvt::InsidePolygon(rect, 4, u, v), u >= 2 && u < 5 && v >= 1 && v < 4) << u << "," << v;

  // A triangle standing on a horizontal edge: the edge's row belongs to the
  // triangle, the apex's row does not.
  const kvt::Point tri[] = {{0, 0}, {8, 0}, {4, 4}};
  struct Case {
    int u, v;
    bool inside;
  };
  const Case cases[] = {{0, 0, true},  {7, 0, true},  {8, 0, false}, {1, 1, true}, {0, 1, false},
                        {6, 1, true},  {7, 1, false}, {3, 3, true},  {4, 3, true}, {5, 3, false},
                        {4, 4, false}, {2, -1, false}};
  for (const Case& c : cases) EXPECT_EQ(kvt::InsidePolygon(tri, 3, c.u, c.v), c.inside) << c.u << "," << c.v;

  // The row form agrees with the pixel form on a concave polygon.
  const kvt::Point star[] = {{10, 0}, {12, 7}, {20, 7}, {14, 12}, {16, 20}, {10, 15}, {4, 20}, {6, 12}, {0, 7}, {8, 7}};
  for (int v = -2; v < 23; ++v) {
    int cs[10];
    const int n = kvt::PolygonCrossings(star, 10, v, cs);
    for (int u = -2; u < 23; ++u)
      EXPECT_EQ(kvt::InsideCrossings(cs, n, u), kvt::InsidePolygon(star, 10, u, v)) << u << "," << v;
  }
}

TEST(Iris, StraightShapesWithThreePixelPens)
{
  // BorderWidth 1 draws pens 3 deep. Iris Squared on 40 x 20 at 0.5: B over
  // [10, 30) x [5, 15), the pen around it out to [7, 33) x [2, 18).
  const Frames wide(40, 20);
  const fake::RenderResult sq = Draw(kSquared, {{"BorderWidth", 1}}, wide, 0.5);
  EXPECT_EQ(RowOf(sq, 40, 10), Runs({{'A', 7}, {'P', 3}, {'B', 20}, {'P', 3}, {'A', 7}}));
  EXPECT_EQ(RowOf(sq, 40, 3), Runs({{'A', 7}, {'P', 26}, {'A', 7}}));
  EXPECT_EQ(RowOf(sq, 40, 1), std::string(40, 'A'));

  // Iris Cross: bars of rows [5, 15) and columns [10, 30), lined inside.
  const fake::RenderResult cross = Draw(kCross, {{"BorderWidth", 1}}, wide, 0.5);
  EXPECT_EQ(RowOf(cross, 40, 0), Runs({{'A', 10}, {'P', 3}, {'B', 14}, {'P', 3}, {'A', 10}}));
  EXPECT_EQ(RowOf(cross, 40, 6), Runs({{'P', 13}, {'B', 14}, {'P', 13}}));
  EXPECT_EQ(RowOf(cross, 40, 9), std::string(40, 'B'));
  EXPECT_EQ(RowOf(cross, 40, 14), Runs({{'P', 13}, {'B', 14}, {'P', 13}}));
  EXPECT_EQ(RowOf(cross, 40, 15), RowOf(cross, 40, 0));

  // Iris Diamond on 40 x 40 at 0.3: m = sqrt(400 + 400) x 1.40845 = 39.84,
  // r = 11, the pen out to 14; through the centre row the diamond covers
  // [9, 31) and its pen [6, 34).
  const fake::RenderResult dia = Draw(kDiamond, {{"BorderWidth", 1}}, Frames(40, 40), 0.3);
  EXPECT_EQ(RowOf(dia, 40, 20), Runs({{'A', 6}, {'P', 3}, {'B', 22}, {'P', 3}, {'A', 6}}));
  EXPECT_EQ(RowOf(dia, 40, 7), Runs({{'A', 19}, {'P', 2}, {'A', 19}})) << "the pen's lowest row";
  EXPECT_EQ(RowOf(dia, 40, 9), Runs({{'A', 17}, {'P', 6}, {'A', 17}})) << "below the diamond's tip";
}

TEST(Iris, WorkedEnds)
{
  // Iris Diamond on a 576 x 576 tile at 1: r = trunc(sqrt(82944 + 82944) x
  // 1.40845) = 573, so along the bottom row B covers [3, 573) and the
  // corners keep A.
  const fake::RenderResult dia = Draw(kDiamond, {}, Frames(576, 576), 1.0);
  EXPECT_EQ(RowOf(dia, 576, 0), Runs({{'A', 3}, {'B', 570}, {'A', 3}}));
  EXPECT_EQ(RowOf(dia, 576, 288), std::string(576, 'B'));

  // Iris Squared closing at 0 on a tile 41 wide: half width trunc(20.5) =
  // 20 about column 20, so the inside (A) spans 0 .. 39 and the last column
  // shows B.
  const fake::RenderResult sq = Draw(kSquared, {{"Direction", 1}}, Frames(41, 20), 0.0);
  for (int y = 0; y < 20; ++y) EXPECT_EQ(RowOf(sq, 41, y), Runs({{'A', 40}, {'B', 1}})) << y;

  // Iris Round on a 720 x 576 tile at 1: the corner's d2 = 360^2 + 288^2
  // is one above the disc's limit; with a pen of 2 the corner is pen.
  const Frames big(720, 576);
  const fake::RenderResult round = Draw(kRound, {}, big, 1.0);
  EXPECT_EQ(Describe(round.out[0]), "A(0,0)");
  size_t fromB = 0;
  for (size_t i = 0; i < round.out.size(); ++i) fromB += round.out[i] == big.b[i];
  EXPECT_EQ(fromB, round.out.size() - 1);
  EXPECT_EQ(Draw(kRound, {{"BorderWidth", 2}}, big, 1.0).out[0], kPenPixel);
}

TEST(IrisRound, AntiAliasedRim)
{
  // A 40 x 40 tile with A of 101 and B of 200 in every byte (alpha 255),
  // progress chosen so that the radius is 10.25.
  const uint32_t a = 0xFF656565u, b = 0xFFC8C8C8u;
  const double p = 20.5 / std::sqrt(3200.0);
  auto grey = [](int v) { return 0xFF000000u | uint32_t(v) * 0x010101u; };
  const Frames frames = Plain(40, 40, a, b);
  const fake::RenderResult r = Draw(kRound, {{"Anti-Aliasing", 1}}, frames, p);
  struct Case {
    int x, y;
    uint32_t want;
    const char* what;
  };
  const Case cases[] = {
      {30, 20, grey(175), "on the axis, 10 out: K = 0.5, weight 0.75 toward B"},
      {20, 30, grey(175), "the other axis"},
      {10, 20, grey(175), "the axis the other way"},
      {31, 20, a, "11 out: beyond K of the rim"},
      {27, 27, grey(164), "the diagonal, 9.9 out: K = 0.707, weight 0.643"},
      {20, 20, b, "the centre"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Describe(r.out[size_t(c.y) * 40 + c.x]), Describe(c.want)) << c.what;

  // Three by two tiles of 40 x 40: the edge factor of a pixel comes from its
  // own tile's centre, so every tile looks alike.
  const fake::RenderResult tiled = Draw(kRound, {{"Anti-Aliasing", 1}, {"Divide_X", 3}, {"Divide_Y", 2}},
                                        Plain(120, 80, a, b), p);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x)
      ASSERT_EQ(tiled.out[size_t(y) * 120 + x], r.out[size_t(y % 40) * 40 + x % 40]) << x << "," << y;

  // A pen of 2 about a radius of 8.9: the ring's outer limit is trunc(10.9)
  // = 10, so a pixel 10 out on the axis counts as outside with a weight of
  // 10 - 10.9 + 1 - 0.5 = -0.4: A at 255 blended toward a black pen gives
  // -102, kept at 0 rather than wrapped.
  const uint8_t black[3] = {0, 0, 0};
  const fake::RenderResult clamp = Draw(kRound, {{"Anti-Aliasing", 1}, {"BorderWidth", 2}},
                                        Plain(40, 40, 0xFFFFFFFFu, b), 17.8 / std::sqrt(3200.0), black);
  EXPECT_EQ(Describe(clamp.out[size_t(20) * 40 + 30]), Describe(0xFF000000u));
  EXPECT_EQ(Describe(clamp.out[size_t(20) * 40 + 33]), Describe(0xFFFFFFFFu)) << "further out: A";
}

TEST(IrisStar, UprightAndFiltered)
{
  // Without a filter the colours are those of the first pass and alpha 255
  // marks the star: B inside, A outside with its alpha kept.
  const uint32_t a = 0x40112233u, b = 0x40445566u;
  const Frames frames = Plain(80, 80, a, b);
  const fake::RenderResult r = Draw(kStar, {}, frames, 0.3);
  int top = -1, bottom = 80;
  size_t inside = 0;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x) {
      const uint32_t px = r.out[size_t(y) * 80 + x];
      ASSERT_TRUE(px == a || px == (b | 0xFF000000u)) << Describe(px) << " at " << x << "," << y;
      if (px != a) {
        ++inside;
        top = std::max(top, y);
        bottom = std::min(bottom, y);
      }
    }
  EXPECT_GT(inside, 200u);
  // Upright: one point at the top of the displayed picture (the last rows),
  // two at the bottom, left and right of the centre column 40.
  auto runs = [&](int y) {
    std::vector<int> starts;
    for (int x = 0; x < 80; ++x)
      if (r.out[size_t(y) * 80 + x] != a && (x == 0 || r.out[size_t(y) * 80 + x - 1] == a)) starts.push_back(x);
    return starts;
  };
  ASSERT_EQ(runs(top).size(), 1u);
  EXPECT_LE(std::abs(runs(top)[0] - 40), 1);
  const std::vector<int> low = runs(bottom);
  ASSERT_EQ(low.size(), 2u);
  EXPECT_LT(low[0], 40);
  EXPECT_GT(low[1], 40);

  // "Small": a 5 x 5 mean that reads the pixels this pass has already
  // replaced, so the rim's A reaches a little way in along the pass; deep
  // inside the star B prevails. Outside the star nothing changes.
  const fake::RenderResult smooth = Draw(kStar, {{"SmoothingFactor", 1}}, frames, 0.3);
  const uint32_t centre = smooth.out[size_t(40) * 80 + 40];
  EXPECT_EQ(centre >> 24, 0xFFu);
  for (int shift = 0; shift < 24; shift += 8)
    EXPECT_LE(std::abs(int(centre >> shift & 0xFF) - int(b >> shift & 0xFF)), 2) << Describe(centre);
  EXPECT_EQ(Describe(smooth.out[0]), Describe(a));
  size_t blended = 0;
  for (uint32_t px : smooth.out) blended += px != a && px != (b | 0xFF000000u);
  EXPECT_GT(blended, 0u) << "the star's rim mixes the two";
}

TEST(IrisStar, TheFilterReadsOnlyThisFramesPixels)
{
  // Every tile and the remainder are drawn before the first mean: with both
  // pictures one colour and no pen, the "Large" mean finds that colour
  // everywhere, also where its window reaches into a tile drawn later or
  // into the unwritten buffer's sentinel.
  const uint32_t grey = 0xFF404040u;
  const fake::RenderResult r =
      Draw(kStar, {{"Divide_X", 3}, {"Divide_Y", 2}, {"SmoothingFactor", 3}}, Plain(101, 67, grey, grey), 1.0);
  for (size_t i = 0; i < r.out.size(); ++i) ASSERT_EQ(Describe(r.out[i]), Describe(grey)) << i;
}

} // namespace
