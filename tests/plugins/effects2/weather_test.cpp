// Particle weather: Fire, Rain and Snow, seeded per render.
#include "klrand.h"
#include "testmodule.h"

#include <set>
#include <thread>

namespace {

const char* const kFire = "Fire (KV-Effect converted to SDK)";
const char* const kRain = "Rain (KV-Effect converted to SDK)";
const char* const kSnow = "Snow (KL plug-in SDK effect)";

size_t Changed(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST(Weather, FireAndSnowAreTheSameOnEveryCallAndThread)
{
  const int w = 48, h = 36;
  const auto in = Noise(w, h, 21);
  for (const char* sign : {kFire, kSnow}) {
    SCOPED_TRACE(sign);
    const TestClip c(sign);
    const auto first = c.out(in, w, h, 0.4);
    EXPECT_GT(Changed(first, in), size_t(w));
    // Draws on this thread in between change nothing: every render seeds.
    kve::Rand();
    EXPECT_EQ(c.out(in, w, h, 0.4), first);
    std::vector<std::vector<uint32_t>> other(3);
    std::vector<std::thread> threads;
    for (auto& o : other) threads.emplace_back([&] { o = c.out(in, w, h, 0.4); });
    for (std::thread& t : threads) t.join();
    for (const auto& o : other) EXPECT_EQ(o, first);
    EXPECT_NE(c.out(in, w, h, 0.6), first) << "the picture follows the clip time";
  }
}

TEST(Rain, NewDropsWhenTheTimeMovesBy1In100000)
{
  const int w = 40, h = 30;
  const auto in = Noise(w, h, 5);
  const TestClip c(kRain);
  const auto a = c.out(in, w, h, 0.300001);
  EXPECT_EQ(c.out(in, w, h, 0.3000015), a) << "trunc(100000 t) unchanged";
  EXPECT_NE(c.out(in, w, h, 0.30001), a);
  EXPECT_EQ(c.out(in, w, h, 0.300001), a);
}

TEST(Rain, VisibilityAndStreaksAlongTheColumns)
{
  const int w = 40, h = 30;
  const auto in = Noise(w, h, 9);
  EXPECT_EQ(TestClip(kRain).num("Lambda", 0).out(in, w, h, 0.5), in);

  // Visibility 1 at intensity 1: 12 drops of pure white, each a run of
  // consecutive rows in one column at the default angle of 180 degrees.
  const auto out = TestClip(kRain).num("Lambda", 1).num("Intensity", 1).out(in, w, h, 0.5);
  std::set<int> columns;
  size_t white = 0;
  auto isWhite = [&](int x, int y) { return y >= 0 && y < h && out[size_t(y) * w + x] == 0xFFFFFFFFu; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      if (out[i] == in[i]) continue;
      ASSERT_EQ(out[i], 0xFFFFFFFFu);
      ++white;
      columns.insert(x);
      EXPECT_TRUE(isWhite(x, y - 1) || isWhite(x, y + 1)) << x << "," << y;
    }
  EXPECT_GT(white, 12u);
  EXPECT_LE(columns.size(), 12u);
}

TEST(Rain, ChannelsLightenedTowardsWhiteByTheVisibility)
{
  // Every touched channel is trunc(255 + 0.75 (I - 255)) at the default
  // visibility of 0.25.
  const int w = 30, h = 20;
  const auto in = Uniform(w, h, Px(15, 135, 255, 55));
  const auto out = TestClip(kRain).out(in, w, h, 0.2);
  const uint32_t drop = Px(75, 165, 255, 105);
  EXPECT_GT(Changed(out, in), 0u);
  for (uint32_t p : out) EXPECT_TRUE(p == in[0] || p == drop) << std::hex << p;
}

TEST(Snow, LessThanOneFlakeDrawsNothing)
{
  // 0.04 * 7 * 7 * 0.5 = 0.98 flakes; twice the intensity makes one.
  const auto in = Noise(7, 7, 4);
  EXPECT_EQ(TestClip(kSnow).num("Intensity", 0.5).out(in, 7, 7, 0.5), in);
  EXPECT_EQ(TestClip(kSnow).num("Intensity", 0.1).num("Volume", 30).out(in, 7, 7, 0.5), in) << "below its limit";
  EXPECT_NE(TestClip(kSnow).num("Intensity", 1).num("Volume", 30).out(in, 7, 7, 0.5), in);
}

TEST(Weather, CountsAndSizesStayWithinTheirLimits)
{
  // A script may store any number in a field; the work stays that of the
  // declared limit.
  const int w = 30, h = 20;
  const auto in = Noise(w, h, 14);
  EXPECT_EQ(TestClip(kRain).num("Intensity", 1e12).out(in, w, h, 0.4),
            TestClip(kRain).num("Intensity", 10).out(in, w, h, 0.4));
  EXPECT_EQ(TestClip(kSnow).num("Intensity", 1e12).num("Volume", 1e9).out(in, w, h, 0.4),
            TestClip(kSnow).num("Intensity", 5).num("Volume", 30).out(in, w, h, 0.4));
}

TEST(Fire, ASparkAtHeightHWrapsToRowZero)
{
  // Seeded with 1977 the generator gives 0 as its 633726th value: the second
  // value of the very last spark (column 0) of a 1853 x 171 frame, so at
  // t = 0 that spark rises to exactly h and wraps to row 0, where it is drawn
  // unmixed (m = 0) over rows 0 and 1. Its sway puts it at x = 15.3, columns
  // 13 .. 16. Every other spark mixes some black into the red.
  KLRandState r;
  r.seed(1977);
  for (int i = 0; i < 633725; ++i) r.next();
  ASSERT_EQ(r.next(), 0);
  ASSERT_EQ(2 * 1853 * 171, 633726);

  const int w = 1853, h = 171;
  const uint32_t red = Px(0, 0, 255, 255);
  const auto in = Uniform(w, h, Px(0, 0, 0, 255));
  const auto out = TestClip(kFire).color("FirstColor", 255, 0, 0).color("SecondColor", 255, 0, 0).out(in, w, h, 0.0);
  for (int y : {0, 1})
    for (int x = 13; x <= 16; ++x) EXPECT_EQ(out[size_t(y) * w + x], red) << x << "," << y;
  for (int y = 2; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_NE(out[size_t(y) * w + x], red) << x << "," << y;
}

TEST(Fire, TheBlurSparesTheRimAndFramesUnderFiveRows)
{
  // Sparks over a picture of alpha 0 never reach alpha 255 here (none sits
  // at height exactly 0); the blur sets 255 on rows 3 .. h-2 and columns
  // 3 .. w-2 only.
  const int w = 12;
  for (int h : {3, 4, 5, 8}) {
    SCOPED_TRACE(h);
    const auto in = Uniform(w, h, Px(200, 200, 200, 0));
    const auto out = TestClip(kFire).out(in, w, h, 0.3);
    EXPECT_GT(Changed(out, in), size_t(w)) << "sparks are drawn";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool blurred = y >= 3 && y <= h - 2 && x >= 3 && x <= w - 2;
        EXPECT_EQ(Ch(out[size_t(y) * w + x], 3) == 255, blurred) << x << "," << y;
      }
  }
}

} // namespace
