// Raster helpers on small pictures, against values worked out by hand.
#include "fakehost.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

void* const kGeo = reinterpret_cast<void*>(0x6E0);
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// The square (10.5, 10.5)-(20.5, 20.5), filled in opaque white: whole pixels
// inside get 255, the half-covered side pixels 127, the corners 31.
int squareAlpha(int x, int y)
{
  const auto edge = [](int v) { return v == 10 || v == 20; };
  const auto in = [](int v) { return v > 10 && v < 20; };
  if (edge(x) && edge(y)) return 31;
  if ((edge(x) && in(y)) || (in(x) && edge(y))) return 127;
  if (in(x) && in(y)) return 255;
  return 0;
}

std::vector<Segment> square(double x0, double y0, double x1, double y1)
{
  return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

int fill(FakeHost& h, KLPicture* pic, uint32_t colour, char* error)
{
  return GeoFillPicture(&h.inst, error, pic, kGeo, 0.0, colour);
}

} // namespace

TEST(Raster, FillSquareCoverage)
{
  // The same square in a picture at the origin and in one whose origin is
  // negative (positions left of 0 must still find their own pixel).
  for (int origin : {0, -16}) {
    SCOPED_TRACE(origin);
    FakeHost h;
    h.shapes[kGeo] = square(10.5 + origin, 10.5 + origin, 20.5 + origin, 20.5 + origin);
    Pic pic = makePic(32, 32, {0, 0, 0, 0}, origin, origin);
    char error[kGeoErrorSize] = "x";
    ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
    EXPECT_STREQ(error, "");
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const uint8_t* p = px(pic.get(), x, y);
        ASSERT_EQ(p[3], squareAlpha(x, y)) << x << "," << y;
        ASSERT_TRUE(p[0] == p[3] && p[1] == p[3] && p[2] == p[3]) << x << "," << y;
      }
    EXPECT_EQ(h.curveOptions, std::vector<int>{1});
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(Raster, FillSquareOnPixelLines)
{
  // Edges lying on the row and column lines cross nothing along their
  // length: the square covers its pixels wholly, corners included.
  FakeHost h;
  h.shapes[kGeo] = square(1, 1, 4, 3);
  Pic pic = makePic(5, 4);
  char error[kGeoErrorSize];
  ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
  EXPECT_EQ(alphaRows(pic.get()), "0 0 0 0 0\n0 255 255 255 0\n0 255 255 255 0\n0 0 0 0 0\n");
}

TEST(Raster, FillEdgeInsideTheFirstRow)
{
  // A shape that covers the top half of row 0 only: every pixel of the row is
  // half covered, the rows below are untouched.
  FakeHost h;
  h.shapes[kGeo] = square(-2, -2, 6, 0.5);
  Pic pic = makePic(4, 4);
  char error[kGeoErrorSize];
  ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
  EXPECT_EQ(alphaRows(pic.get()), "127 127 127 127\n0 0 0 0\n0 0 0 0\n0 0 0 0\n");

  // The same along the first column.
  h.shapes[kGeo] = square(-2, -2, 0.5, 6);
  pic = makePic(4, 4);
  ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
  EXPECT_EQ(alphaRows(pic.get()), "127 0 0 0\n127 0 0 0\n127 0 0 0\n127 0 0 0\n");
}

TEST(Raster, FillBlendsTheColourByCoverage)
{
  // Covering the whole picture: alpha becomes the colour's alpha, colours
  // blend old * (255 - a) + colour * a, divided by 255.
  FakeHost h;
  h.shapes[kGeo] = square(-10, -10, 50, 50);
  Pic pic = makePic(4, 3, {10, 20, 30, 99});
  char error[kGeoErrorSize];
  ASSERT_EQ(fill(h, pic.get(), 0x80FF8000u, error), 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t* p = px(pic.get(), x, y);
      EXPECT_EQ(p[0], 4);
      EXPECT_EQ(p[1], 74);
      EXPECT_EQ(p[2], 142);
      EXPECT_EQ(p[3], 128);
    }
}

TEST(Raster, FillEvenOddLeavesTheHoleOfARing)
{
  FakeHost h;
  std::vector<Segment> ring = square(2.5, 2.5, 13.5, 13.5);
  const std::vector<Segment> hole = square(5.5, 5.5, 10.5, 10.5);
  ring.insert(ring.end(), hole.begin(), hole.end());
  h.shapes[kGeo] = ring;
  Pic pic = makePic(16, 16);
  char error[kGeoErrorSize];
  ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
  EXPECT_EQ(px(pic.get(), 3, 8)[3], 255);
  EXPECT_EQ(px(pic.get(), 12, 8)[3], 255);
  EXPECT_EQ(px(pic.get(), 5, 8)[3], 127);
  for (int y = 6; y < 10; ++y)
    for (int x = 6; x < 10; ++x) EXPECT_EQ(px(pic.get(), x, y)[3], 0) << x << "," << y;
}

TEST(Raster, FillCurvedOutline)
{
  // A lens of two cubic segments whose y turns in the middle of each (their
  // cubic term is 0, so they are parabolas in y). Area 68.4 pixels, mirror
  // image about x = 8.
  FakeHost h;
  h.shapes[kGeo] = {
    {{2.5, 8.3, 0}, {13.5, 8.3, 0}, {3, -6, 0}, {-3, -6, 0}},
    {{13.5, 8.3, 0}, {2.5, 8.3, 0}, {-3, 6, 0}, {3, 6, 0}},
  };
  Pic pic = makePic(16, 16);
  char error[kGeoErrorSize];
  ASSERT_EQ(fill(h, pic.get(), kWhite, error), 1);
  // Rows 3 to 12 as a second, separate implementation of the same scan
  // conversion computes them; every other row stays empty.
  const std::string expected = "0 0 0 0 0 0 2 9 9 2 0 0 0 0 0 0\n"
                               "0 0 0 0 0 91 226 255 255 226 91 0 0 0 0 0\n"
                               "0 0 0 0 135 255 255 255 255 255 255 135 0 0 0 0\n"
                               "0 0 0 98 255 255 255 255 255 255 255 255 98 0 0 0\n"
                               "0 0 26 243 255 255 255 255 255 255 255 255 243 26 0 0\n"
                               "0 0 59 255 255 255 255 255 255 255 255 255 255 59 0 0\n"
                               "0 0 3 203 255 255 255 255 255 255 255 255 203 3 0 0\n"
                               "0 0 0 38 240 255 255 255 255 255 255 240 38 0 0 0\n"
                               "0 0 0 0 53 231 255 255 255 255 231 53 0 0 0 0\n"
                               "0 0 0 0 0 18 122 85 85 122 18 0 0 0 0 0\n";
  const std::string empty = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  EXPECT_EQ(alphaRows(pic.get()), empty + empty + empty + expected + empty + empty + empty);
  double area = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) area += px(pic.get(), x, y)[3] / 255.0;
  EXPECT_NEAR(area, 68.4, 0.035 * 68.4); // edge estimates fall a little short on tight curves
}

TEST(Raster, FillFailures)
{
  FakeHost h;
  char error[kGeoErrorSize];
  Pic pic = makePic(4, 4, {1, 2, 3, 4});

  EXPECT_EQ(GeoFillPicture(&h.inst, error, pic.get(), nullptr, 0, kWhite), 0);
  EXPECT_STREQ(error, "Illegal parameter(s)");
  EXPECT_EQ(GeoFillPicture(&h.inst, error, nullptr, kGeo, 0, kWhite), 0);
  EXPECT_STREQ(error, "Illegal parameter(s)");

  // The host cannot walk the outline.
  EXPECT_EQ(fill(h, pic.get(), kWhite, error), 0);
  EXPECT_STREQ(error, "GeoGetCurves returns error");
  h.shapes[kGeo] = square(0.5, 0.5, 2.5, 2.5);
  h.curvesResult = 0;
  EXPECT_EQ(fill(h, pic.get(), kWhite, error), 0);
  EXPECT_STREQ(error, "GeoGetCurves returns error");
  h.curvesResult = 1;

  // No coverage cells.
  h.picNewBudget = 0;
  EXPECT_EQ(fill(h, pic.get(), kWhite, error), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(h.error, "FillText: Memory allocation failure");
  h.picNewBudget = -1;

  // Cancelled before the first line: nothing written, nothing left over.
  h.abortAfter = 0;
  EXPECT_EQ(fill(h, pic.get(), kWhite, error), 0);
  h.abortAfter = -1;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(px(pic.get(), i % 4, i / 4)[3], 4);

  // A picture without a 32-bit plane is refused and left alone.
  Pic wide = makePic64(2, 2, {7, 7, 7, 7});
  EXPECT_EQ(fill(h, wide.get(), kWhite, error), 0);
  EXPECT_STREQ(error, "Unsupported pixel depth");
  EXPECT_EQ(px64(wide.get(), 1, 1)[3], 7);
  EXPECT_TRUE(h.alive.empty());
  EXPECT_TRUE(h.faults.empty());
}

TEST(Raster, DamagedOutlinesFillNothingWrong)
{
  // Outlines with points that are not numbers or lie far beyond any picture
  // are filled (or passed over) without reading or writing outside it.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<std::array<double, 2>>> outlines = {
    {{nan, 1}, {5, 5}, {1, 5}},
    {{1, 1}, {inf, 2}, {3, 6}},
    {{-1e300, -1e300}, {1e300, -1e300}, {1e300, 1e300}, {-1e300, 1e300}},
    {{2.5, 2.5}, {-inf, -inf}, {2.5, 5.5}},
  };
  for (const auto& o : outlines) {
    FakeHost h;
    h.shapes[kGeo] = polygon(o);
    Pic pic = makePic(8, 8);
    char error[kGeoErrorSize];
    EXPECT_EQ(fill(h, pic.get(), kWhite, error), 1);
    EXPECT_EQ(GeoPointInside(&h.inst, kGeo, 3, 3, 0) & ~1, 0);
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(Raster, PointInside)
{
  FakeHost h;
  h.shapes[kGeo] = square(10.5, 10.5, 20.5, 20.5);
  void* const ring = reinterpret_cast<void*>(0x61E);
  h.shapes[ring] = square(2.5, 2.5, 13.5, 13.5);
  const std::vector<Segment> hole = square(5.5, 5.5, 10.5, 10.5);
  h.shapes[ring].insert(h.shapes[ring].end(), hole.begin(), hole.end());

  const struct {
    void* geo;
    double x, y;
    int inside;
  } cases[] = {
    {kGeo, 15, 15, 1},     {kGeo, 10.5, 15, 1}, // on the crossing
    {kGeo, 10.4, 15, 0},   {kGeo, 20.5, 15, 1},   {kGeo, 20.6, 15, 0},
    {kGeo, 15, 25, 0},     {kGeo, 15, 11.9, 1},   {kGeo, 15, 10.7, 0}, // row 10 has no crossings
    {kGeo, -3, -3, 0},     {ring, 4, 8, 1},       {ring, 8, 8, 0},     {ring, 12, 8, 1},
    {ring, 14, 8, 0},      {kGeo, 15, 1e300, 0},  {kGeo, 15, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GeoPointInside(&h.inst, c.geo, c.x, c.y, 0), c.inside) << c.x << "," << c.y;
  EXPECT_FALSE(h.error.has_value());

  EXPECT_EQ(GeoPointInside(&h.inst, nullptr, 15, 15, 0), 0);
  EXPECT_EQ(h.error, "Illegal parameter");
  EXPECT_EQ(GeoPointInside(&h.inst, reinterpret_cast<void*>(0xBAD), 15, 15, 0), 0);
  EXPECT_EQ(h.error, "GeoGetCurves returns error");
}

TEST(Raster, BlurRadiusOneOrLessCopies)
{
  Pic pic = makePic(5, 4);
  for (int i = 0; i < 5 * 4 * 4; ++i) pic->Pixels32[i] = uint8_t(i * 37);
  pic->X = 3;
  pic->Y = -2;
  for (double radius : {0.0, 0.5, 1.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(radius);
    FakeHost h;
    Result out(BlurFiller(&h.inst, pic.get(), radius));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 3);
    EXPECT_EQ(out->Y, -2);
    EXPECT_EQ(std::memcmp(out->Pixels32, pic->Pixels32, 5 * 4 * 4), 0);
  }
}

TEST(Raster, BlurTentWeights)
{
  // Radius 1.5: weights 256, 85, 0. A point in the middle spreads as
  // 255 * 256 / 426 = 153 down the column, then 153 * 256 / 426 = 91 along
  // the row; at a corner the window is cut and normalised by 341.
  const struct {
    int x, y;
    std::vector<std::vector<int>> expected; // rows in memory order
  } cases[] = {
    {2, 2, {{0, 0, 0, 0, 0}, {0, 9, 30, 9, 0}, {0, 30, 91, 30, 0}, {0, 9, 30, 9, 0}, {0, 0, 0, 0, 0}}},
    {0, 0, {{143, 38, 0, 0, 0}, {37, 9, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    FakeHost h;
    Pic pic = makePic(5, 5);
    std::memset(px(pic.get(), c.x, c.y), 255, 4);
    Result out(BlurFiller(&h.inst, pic.get(), 1.5));
    ASSERT_TRUE(out);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(px(out.get(), x, y)[ch], c.expected[y][x]) << x << "," << y;
  }

  // A flat picture stays flat: each window is normalised by the weights it used.
  FakeHost h;
  Pic flat = makePic(7, 5, {10, 200, 30, 255});
  Result out(BlurFiller(&h.inst, flat.get(), 3.7));
  for (int i = 0; i < 7 * 5; ++i) EXPECT_EQ(std::memcmp(out->Pixels32 + i * 4, flat->Pixels32, 4), 0);
}

TEST(Raster, BlurRadiusAbove100ReachesOnly100Pixels)
{
  FakeHost h;
  Pic pic = makePic(250, 1);
  for (int x = 0; x <= 20; ++x) std::memset(px(pic.get(), x, 0), 255, 4);
  Result out(BlurFiller(&h.inst, pic.get(), 150));
  EXPECT_GT(px(out.get(), 110, 0)[0], 0);
  EXPECT_EQ(px(out.get(), 121, 0)[0], 0);
}

TEST(Raster, BlurFailures)
{
  FakeHost h;
  Pic pic = makePic(3, 3, {1, 2, 3, 4});
  h.abortAfter = 1;
  EXPECT_EQ(BlurFiller(&h.inst, pic.get(), 2), nullptr);
  EXPECT_EQ(h.abortCalls, 2); // once per row
  EXPECT_FALSE(h.error.has_value());
  h.abortAfter = -1;

  h.picNewBudget = 0;
  EXPECT_EQ(BlurFiller(&h.inst, pic.get(), 2), nullptr);
  EXPECT_EQ(h.error, "Filler: Memory allocation error");
  h.picNewBudget = -1;

  Pic wide = makePic64(2, 2, {1, 1, 1, 1});
  EXPECT_EQ(BlurFiller(&h.inst, wide.get(), 2), nullptr);
  EXPECT_EQ(h.error, "Unsupported pixel depth");
  EXPECT_TRUE(h.alive.empty());
}

TEST(Raster, AlphaShrink)
{
  // Radius 0: a single-entry kernel; alpha a becomes 255 at 255, 0 below 128,
  // else 2a - 254.
  {
    FakeHost h;
    const uint8_t in[] = {0, 100, 127, 128, 129, 200, 254, 255};
    Pic pic = makePic(8, 1, {9, 9, 9, 0});
    for (int x = 0; x < 8; ++x) px(pic.get(), x, 0)[3] = in[x];
    ASSERT_EQ(AlphaShrink(&h.inst, pic.get(), 0, 0), 1);
    EXPECT_EQ(alphaRows(pic.get()), "0 0 0 2 4 146 254 255\n");
    EXPECT_EQ(px(pic.get(), 3, 0)[0], 9);
  }
  // One transparent pixel in an opaque field. Radius 1 (kernel reach 2):
  // kernel rows 255 127 0 / 127 74 0 / 0 0 0; the neighbours end at
  // t = 128 -> 2, the diagonal ones at t = 181 -> 108.
  const struct {
    float rx, ry;
    const char* rows;
  } cases[] = {
    {1, 1,
     "255 255 255 255 255\n255 108 2 108 255\n255 2 0 2 255\n255 108 2 108 255\n255 255 255 255 255\n"},
    {1, 0,
     "255 255 255 255 255\n255 255 255 255 255\n255 2 0 2 255\n255 255 255 255 255\n255 255 255 255 255\n"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    Pic pic = makePic(5, 5, {0, 0, 0, 255});
    px(pic.get(), 2, 2)[3] = 0;
    ASSERT_EQ(AlphaShrink(&h.inst, pic.get(), c.rx, c.ry), 1);
    EXPECT_EQ(alphaRows(pic.get()), c.rows) << c.rx << "," << c.ry;
  }
}

TEST(Raster, AlphaShrinkFailures)
{
  FakeHost h;
  Pic pic = makePic(4, 4, {0, 0, 0, 255});
  h.error = "earlier";
  h.abortAfter = 0;
  EXPECT_EQ(AlphaShrink(&h.inst, pic.get(), 1, 1), 0);
  EXPECT_TRUE(h.errorCleared);
  EXPECT_EQ(h.error, "");
  h.abortAfter = -1;

  Pic wide = makePic64(2, 2, {1, 1, 1, 1});
  EXPECT_EQ(AlphaShrink(&h.inst, wide.get(), 1, 1), 0);
  EXPECT_EQ(h.error, "Unsupported pixel depth");
  EXPECT_EQ(px64(wide.get(), 0, 0)[3], 1);

  // Huge or undefined radii stay within the picture.
  Pic hole = makePic(3, 3, {0, 0, 0, 255});
  px(hole.get(), 1, 1)[3] = 0;
  EXPECT_EQ(AlphaShrink(&h.inst, hole.get(), 1e30f, std::numeric_limits<float>::quiet_NaN()), 1);
  EXPECT_EQ(alphaRows(hole.get()), "255 255 255\n0 0 0\n255 255 255\n");
}

TEST(Raster, AlphaShrinkByValueMatchesConeSpread)
{
  // The distance form against the cone spread, byte for byte. Pictures: an
  // uneven alpha with lone pixels and both extremes; a soft disc holding
  // nearly every value; holes of varied alpha in an opaque field; a single
  // row and a single column. Radii: none, below the reach of one pixel,
  // fractional, one axis only, uneven aspects both ways, reaching past the
  // picture, undefined.
  std::vector<Pic> pics;
  pics.push_back(makePic(23, 17, {7, 8, 9, 0}));
  for (int r = 0; r < 17; ++r)
    for (int x = 0; x < 23; ++x) {
      const int v = (x * 53 + r * 29 + x * r * 7) % 256;
      px(pics.back().get(), x, r)[3] = uint8_t((x * 97 + r * 31) % 5 == 0 ? 0 : (x + r) % 7 == 0 ? 255 : v);
    }
  pics.push_back(makePic(41, 29));
  for (int r = 0; r < 29; ++r)
    for (int x = 0; x < 41; ++x)
      px(pics.back().get(), x, r)[3] = uint8_t(std::clamp(int(std::hypot(x - 19.3, r - 13.6) * 19), 0, 255));
  pics.push_back(makePic(31, 21, {1, 2, 3, 255}));
  for (auto [x, r, a] : {std::array{4, 3, 0}, {20, 10, 200}, {21, 10, 60}, {8, 17, 130}, {29, 1, 254}})
    px(pics.back().get(), x, r)[3] = uint8_t(a);
  pics.push_back(makePic(37, 1, {0, 0, 0, 255}));
  pics.push_back(makePic(1, 26, {0, 0, 0, 255}));
  for (int i = 0; i < 37; i += 5) px(pics[3].get(), i, 0)[3] = uint8_t(i * 7);
  for (int i = 0; i < 26; i += 4) px(pics[4].get(), 0, i)[3] = uint8_t(i * 9);
  // At radius 5.3125 the kernel's entry at offset (5, 0) is 135 but at the
  // equally far (3, 4) it is 134 (rounding): pixel (4, 3), with a pixel of
  // alpha 25 at both offsets, must take the higher entry whichever of the
  // two is found first.
  pics.push_back(makePic(16, 12, {0, 0, 0, 255}));
  px(pics.back().get(), 9, 3)[3] = 25;
  px(pics.back().get(), 7, 7)[3] = 25;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> radii[] = {{0, 0},      {0.02f, 0.03f}, {0.3f, 0.4f}, {0.5f, 0.5f},  {1, 1},
                                           {1, 0},      {0, 1.3f},      {2.45f, 1.84f}, {4.7f, 3.76f}, {3, 6.6f},
                                           {9.5f, 7.1f}, {60, 45},      {1e30f, nan}, {-2, 3},     {5.3125f, 5.3125f}, {inf, inf}};
  for (const Pic& in : pics)
    for (auto [rx, ry] : radii) {
      SCOPED_TRACE(testing::Message() << in->Width << "x" << in->Height << " radii " << rx << ", " << ry);
      FakeHost h;
      Pic cone(KLPicCopy(in.get())), levels(KLPicCopy(in.get()));
      const bool was = AlphaShrinkByLevels(false);
      ASSERT_EQ(AlphaShrink(&h.inst, cone.get(), rx, ry), 1);
      AlphaShrinkByLevels(true);
      ASSERT_EQ(AlphaShrink(&h.inst, levels.get(), rx, ry), 1);
      AlphaShrinkByLevels(was);
      ASSERT_EQ(alphaRows(levels.get()), alphaRows(cone.get()));
      ASSERT_EQ(std::memcmp(levels->Pixels32, cone->Pixels32, size_t(in->Width) * in->Height * 4), 0);
    }

  // A cancel while the values are spread (after the kernel's three rows
  // were built) fails without an error, as it does in the cone spread.
  for (bool byLevels : {false, true}) {
    FakeHost h;
    Pic pic = makePic(6, 6, {0, 0, 0, 255});
    px(pic.get(), 2, 2)[3] = 0;
    h.error = "earlier";
    h.abortAfter = 3;
    const bool was = AlphaShrinkByLevels(byLevels);
    EXPECT_EQ(AlphaShrink(&h.inst, pic.get(), 1, 1), 0);
    AlphaShrinkByLevels(was);
    EXPECT_EQ(h.abortCalls, 4);
    EXPECT_EQ(h.error, "");
  }
}
