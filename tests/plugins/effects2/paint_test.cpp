// NewsPrint, Oil Paint and Roman Mosaic against values worked out by hand.
// (x, y) is (column, row), row 0 the bottom one.
#include "testmodule.h"

#include <set>

namespace {

const char* const kNews = "NewsPrint (KL plug-in SDK effect)";
const char* const kOil = "Oil Paint (KL plug-in SDK effect)";
const char* const kRoman = "Roman Mosaic (KL plug-in SDK effect)";

uint32_t Grey(int v, int alpha = 255) { return Px(v, v, v, alpha); }
const uint32_t kBlack = Grey(0), kWhite = Grey(255);

using Points = std::set<std::pair<int, int>>;

Points BlackPixels(const std::vector<uint32_t>& out, int w, int h)
{
  Points p;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t v = out[size_t(y) * w + x];
      EXPECT_TRUE(v == kBlack || v == kWhite) << x << "," << y;
      if (v == kBlack) p.insert({x, y});
    }
  return p;
}

TEST(NewsPrint, SamplingHundredDrawsOneCentredDisc)
{
  // g = 1: one cell of 41 x 31 with centre (20, 15); Contrast 0.1 gives the
  // radius trunc(255 * 41 * 0.1 / 255) = 4. The midpoint disc of radius 4
  // is 4, 4, 3, 3 and 1 pixels wide each side at row offsets 0 .. 4.
  const int w = 41, h = 31;
  TestClip clip(kNews);
  clip.lng("Sampling", 100).lng("DotType", 0).num("Contrast", 0.1);
  Points want;
  const int halfWidth[5] = {4, 4, 3, 3, 1};
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -halfWidth[std::abs(dy)]; dx <= halfWidth[std::abs(dy)]; ++dx) want.insert({20 + dx, 15 + dy});
  EXPECT_EQ(BlackPixels(clip.out(Uniform(w, h, kBlack), w, h), w, h), want);

  // The disc's radius is the cell width at Contrast 1: 20 on a frame 20 wide.
  TestClip tall(kNews);
  tall.lng("Sampling", 100).lng("DotType", 0);
  const auto out = tall.out(Uniform(20, 100, kBlack), 20, 100);
  EXPECT_EQ(out[70 * 20 + 10], kBlack);
  EXPECT_EQ(out[71 * 20 + 10], kWhite);
  EXPECT_EQ(out[30 * 20 + 10], kBlack);
  EXPECT_EQ(out[29 * 20 + 10], kWhite);

  // The spiral starts at the centre and stays within the cell width of it.
  TestClip spiral(kNews);
  spiral.lng("Sampling", 100).num("Contrast", 0.1);
  const Points drawn = BlackPixels(spiral.out(Uniform(w, h, kBlack), w, h), w, h);
  EXPECT_TRUE(drawn.count({20, 15}));
  EXPECT_GT(drawn.size(), 100u);
  for (auto [x, y] : drawn) EXPECT_LE((x - 20) * (x - 20) + (y - 15) * (y - 15), 41 * 41) << x << "," << y;
}

TEST(NewsPrint, WhiteStaysWhiteAndBlackIsCoveredByTheDiscs)
{
  const int w = 40, h = 24;
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    TestClip clip(kNews);
    clip.lng("DotType", type);
    EXPECT_EQ(clip.out(Uniform(w, h, Grey(255, 7)), w, h), Uniform(w, h, kWhite));
  }
  // Discs as wide as two cells on every other cell: nothing stays white.
  EXPECT_EQ(TestClip(kNews).lng("DotType", 0).out(Uniform(w, h, kBlack), w, h), Uniform(w, h, kBlack));
}

TEST(NewsPrint, TheLastCellColumnReachesTheRightEdge)
{
  // 31 wide with Sampling 54: g = 7 and cw = 31 / 7 in single precision,
  // so 7 * cw falls a hair short of 31. Cell (0, 6) must still hold column
  // 30: its two black pixels there give L = 2040 / 11 = 185 and a radius 1
  // plus at (28, 1); without them the cell is white and draws nothing.
  const int w = 31, h = 14;
  auto in = Uniform(w, h, kWhite);
  in[0 * w + 30] = in[1 * w + 30] = kBlack;
  TestClip clip(kNews);
  clip.lng("Sampling", 54).lng("DotType", 0);
  const Points want = {{28, 0}, {28, 1}, {28, 2}, {27, 1}, {29, 1}};
  EXPECT_EQ(BlackPixels(clip.out(in, w, h), w, h), want);
}

TEST(OilPaint, RadiusOneTakesTheLastSampleThatRaisedTheBestCount)
{
  // Four neighbours of one luminance, told apart by alpha, around a darker
  // centre: upper, right, left and lower each raise the count in turn.
  const int w = 3, h = 3;
  auto in = Uniform(w, h, Grey(40, 9));
  in[2 * w + 1] = Grey(100, 1); // upper
  in[1 * w + 2] = Grey(100, 2); // right
  in[1 * w + 0] = Grey(100, 3); // left
  in[0 * w + 1] = Grey(100, 4); // lower
  in[1 * w + 1] = Grey(50, 5);
  TestClip clip(kOil);
  clip.num("Intensity", 1);
  EXPECT_EQ(clip.out(in, w, h)[1 * w + 1], Grey(100, 4));
  // Intensity 2 gives the same radius; the whole 32-bit sample is kept.
  clip.num("Intensity", 2.9);
  EXPECT_EQ(clip.out(in, w, h)[1 * w + 1], Grey(100, 4));
}

TEST(OilPaint, OutsideTheFrameCountsAsZero)
{
  // Radius 10 on a uniform frame: at a corner most of the disc lies outside,
  // so the zero value wins; well inside the frame nothing changes.
  const int w = 30, h = 30;
  TestClip clip(kOil);
  clip.num("Intensity", 20);
  const auto out = clip.out(Uniform(w, h, Grey(200)), w, h);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[size_t(h - 1) * w + w - 1], 0u);
  EXPECT_EQ(out[15 * w + 15], Grey(200));
}

TEST(RomanMosaic, StraightLinesWithoutTurbulence)
{
  // Sample 4 on 40 x 20: vertical lines at columns 0, 10, 20, 30, 40 and
  // horizontal ones at rows 0, 5, 10, 15, 20.
  const int w = 40, h = 20;
  const uint32_t grout = Grey(192), light = Grey(240), dark = Grey(128), in = Px(50, 60, 70, 80);
  struct Case {
    int space, x, y;
    uint32_t want;
  };
  // Rows 3, 8, 13 and 18 and column 5 are clear of the other direction's
  // lines at Space 1; edges drawn later (horizontal over vertical, the next
  // line over the last) overwrite earlier ones, never grout.
  const Case cases[] = {
      {1, 10, 8, grout}, {1, 11, 8, light}, {1, 12, 8, light}, {1, 9, 8, dark},   {1, 8, 8, dark},
      {1, 13, 8, in},    {1, 5, 5, dark},   {1, 5, 4, dark},   {1, 5, 6, light},  {1, 5, 7, light},
      {1, 5, 8, in},     {1, 5, 0, dark},   {1, 5, 1, light},  {1, 5, 3, in},     {1, 10, 5, grout},
      {1, 10, 6, grout}, {1, 9, 7, light},  {1, 39, 8, dark},  {1, 38, 8, dark},  {1, 0, 8, grout},
      {1, 3, 8, in},     {3, 12, 8, grout}, {3, 5, 6, grout},  {3, 5, 7, grout},  {3, 5, 8, light},
      {3, 5, 9, dark},  {3, 5, 5, dark},   {3, 5, 4, dark},   {3, 11, 5, grout}, {3, 13, 6, grout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "space " << c.space << " at " << c.x << "," << c.y);
    TestClip clip(kRoman);
    clip.lng("Space", c.space);
    EXPECT_EQ(clip.out(Uniform(w, h, in), w, h)[size_t(c.y) * w + c.x], c.want);
  }
}

TEST(RomanMosaic, TheGeneratorAdvancesOncePerRowAndColumnOfEveryLine)
{
  const int w = 40, h = 20, n = 4;
  kve::Srand(77);
  for (int i = 0; i < (n + 1) * (h + w); ++i) kve::Rand();
  const int next = kve::Rand();
  kve::Srand(77);
  TestClip(kRoman).out(Uniform(w, h, Grey(9)), w, h);
  EXPECT_EQ(kve::Rand(), next);
}

TEST(RomanMosaic, TurbulenceBendsTheLines)
{
  const int w = 64, h = 48;
  const auto in = Uniform(w, h, Grey(9));
  TestClip clip(kRoman);
  const auto straight = clip.out(in, w, h);
  clip.lng("Turbulence", 10);
  kve::Srand(3);
  const auto waved = clip.out(in, w, h);
  EXPECT_NE(waved, straight);
  // Only grout and edge greys are drawn over the input.
  for (uint32_t p : waved) EXPECT_TRUE(p == Grey(9) || p == Grey(192) || p == Grey(240) || p == Grey(128));
}

} // namespace
