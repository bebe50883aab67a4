// The two sources Flame and Noise.
#include "testmodule.h"

#include <atomic>
#include <limits>
#include <thread>

namespace {

const char* const kFlame = "Flame (KL plug-in SDK effect)";
const char* const kNoise = "Noise (KL plug-in SDK effect)";
const std::vector<uint32_t> kNone;

TEST(Flame, OpacityIsTheAlphaOfEveryPixel)
{
  const int w = 40, h = 30;
  TestClip f = TestClip(kFlame).num("Opacity", 0);
  const auto out = f.out(kNone, w, h, 0.3);
  int lit = 0;
  for (uint32_t p : out) {
    ASSERT_EQ(Ch(p, 3), 0);
    ASSERT_EQ(Ch(p, 0), 0) << "no blue in a flame";
    lit += Ch(p, 2) > 0;
  }
  EXPECT_GT(lit, 0) << "the colours are drawn all the same";
  for (uint32_t p : f.num("Opacity", 0.5).out(kNone, w, h, 0.3)) ASSERT_EQ(Ch(p, 3), 127);
}

TEST(Flame, OctavesBeyondTheEighthAddNothing)
{
  const int w = 48, h = 36;
  TestClip f(kFlame);
  const auto eight = f.lng("Turbulence", 8).out(kNone, w, h, 0.4);
  EXPECT_EQ(f.lng("Turbulence", 9).out(kNone, w, h, 0.4), eight);
  EXPECT_EQ(f.lng("Turbulence", 32).out(kNone, w, h, 0.4), eight);
  EXPECT_NE(f.lng("Turbulence", 1).out(kNone, w, h, 0.4), eight);
}

TEST(Flame, LaterTimesShiftTheNoiseUp)
{
  // Velocity 10 over 0.05 of the clip moves the noise by 5 rows; the bow
  // along the height (5 * c / h of at most 255 / 100) is all that differs.
  const int w = 40, h = 100;
  TestClip f = TestClip(kFlame).num("Velocity", 10).num("Granularity", 8);
  const auto a = f.out(kNone, w, h, 0.25), b = f.out(kNone, w, h, 0.3);
  EXPECT_NE(a, b);
  int worst = 0;
  for (int r = 0; r + 5 < h; ++r)
    for (int x = 0; x < w; ++x)
      for (int c = 1; c <= 2; ++c)
        worst = std::max(worst, std::abs(Ch(b[size_t(r + 5) * w + x], c) - Ch(a[size_t(r) * w + x], c)));
  EXPECT_LE(worst, 14);
}

// A project or a script may store any number; the noise table is read only
// at positions its declared ranges give, a NaN taken as the minimum.
TEST(Flame, NumbersPastTheirRangesDrawAsTheNearerLimit)
{
  const int w = 24, h = 20;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* field;
    double value, limit;
  } cases[] = {
      {"Granularity", nan, 0}, {"Granularity", -5, 0}, {"Granularity", 1e9, 32},
      {"Velocity", nan, 1},    {"Velocity", 1e9, 100}, {"Slope", nan, 0},
  };
  for (const auto& c : cases) {
    // Both clips first: each Init draws the table every render then reads.
    TestClip limit(kFlame), past(kFlame);
    limit.num(c.field, c.limit);
    past.num(c.field, c.value);
    EXPECT_EQ(past.out(kNone, w, h, 0.7), limit.out(kNone, w, h, 0.7)) << c.field << " " << c.value;
  }
}

TEST(Flame, ANewClipsTableWhileAnotherRenders)
{
  const TestClip f(kFlame);
  std::atomic<bool> done{false};
  std::thread renders([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(f.render(kNone, 32, 24, i / 20.0).result, 1);
    done = true;
  });
  while (!done) TestClip another(kFlame);
  renders.join();
}

TEST(Noise, GreyNeverWhiteWithTheOpacityAsAlpha)
{
  const int w = 64, h = 64;
  TestClip n = TestClip(kNoise).num("Opacity", 0.5);
  const auto a = n.out(kNone, w, h);
  int top = 0;
  for (uint32_t p : a) {
    ASSERT_EQ(Ch(p, 0), Ch(p, 1));
    ASSERT_EQ(Ch(p, 0), Ch(p, 2));
    ASSERT_EQ(Ch(p, 3), 127);
    top = std::max(top, Ch(p, 0));
  }
  EXPECT_EQ(top, 254);
  EXPECT_NE(n.out(kNone, w, h), a) << "every frame differs";
  for (uint32_t p : n.num("Opacity", 0).out(kNone, w, h)) ASSERT_EQ(Ch(p, 3), 0);
}

} // namespace
