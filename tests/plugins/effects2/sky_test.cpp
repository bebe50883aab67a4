// Fireworks, Stars and Flying Object: when and where they draw, and renders
// that cannot have their work arrays.
#include "klrand.h"
#include "testmodule.h"

#include <cmath>

namespace {

const char* const kFireworks = "Fireworks (KV-Effect converted to SDK)";
const char* const kStars = "Stars (KL plug-in SDK effect)";
const char* const kFlying = "Flying Object (KL plug-in SDK effect)";

// The start of a single burst: the first value of the generator seeded with
// the variation, over the first 1 - 0.5 / L of the clip, in 1 / 100000.
int SingleStart(unsigned variation, int life)
{
  KLRandState r;
  r.seed(variation);
  return int(100000 * (1 - 0.5 / life) * (r.next() / 32767.0));
}

TEST(Fireworks, ABurstIsShownFromItsStartUpToItsEnd)
{
  const int w = 64, h = 48;
  const auto in = Noise(w, h, 8);
  struct Case {
    int life, start, end;
  };
  // Variation 100: starts 835 and 556, lasting 100000 / L.
  for (Case c : {Case{2, 835, 50835}, Case{1, 556, 100556}}) {
    SCOPED_TRACE(c.life);
    ASSERT_EQ(SingleStart(100, c.life), c.start);
    TestClip clip = TestClip(kFireworks).lng("Number", 1).lng("Variation", 100).lng("Velocity", c.life);
    auto at = [&](int T) { return clip.out(in, w, h, T / 100000.0); };
    EXPECT_EQ(at(0), in);
    EXPECT_EQ(at(c.start - 1), in);
    EXPECT_NE(at(c.start + (c.end - c.start) * 9 / 10), in);
    EXPECT_EQ(at(c.end), in);
  }
  // Living time 1 runs past the clip's end: still burning at t = 1.
  EXPECT_NE(TestClip(kFireworks).lng("Number", 1).lng("Variation", 100).lng("Velocity", 1).out(in, w, h, 1.0), in);

  // Ten bursts: nothing before the earliest start.
  TestClip ten = TestClip(kFireworks).lng("Number", 10).lng("Variation", 50).lng("Velocity", 2);
  EXPECT_EQ(ten.out(in, w, h, 337 / 100000.0), in);
  EXPECT_NE(ten.out(in, w, h, 0.3), in);
}

TEST(Fireworks, LivingTimeOutsideOneToNineActsAsItsLimit)
{
  // Declared without limit flags, so a project may hold anything; 0 would
  // divide by zero.
  const int w = 40, h = 30;
  const auto in = Noise(w, h, 2);
  for (double t : {0.1, 0.5, 0.95}) {
    SCOPED_TRACE(t);
    TestClip c = TestClip(kFireworks).lng("Number", 5).lng("Variation", 7);
    const auto one = c.lng("Velocity", 1).out(in, w, h, t);
    const auto nine = c.lng("Velocity", 9).out(in, w, h, t);
    EXPECT_EQ(c.lng("Velocity", 0).out(in, w, h, t), one);
    EXPECT_EQ(c.lng("Velocity", -3).out(in, w, h, t), one);
    EXPECT_EQ(c.lng("Velocity", 1000).out(in, w, h, t), nine);
  }
}

// The unmoving centres of the first stars: five values each from the
// generator seeded with 2002, the first two giving distance and direction.
struct Centre {
  int x, y;
};
std::vector<Centre> StillCentres(int w, int h, int count)
{
  KLRandState r;
  r.seed(2002);
  std::vector<Centre> c;
  const double half = std::sqrt(double(w) * w + double(h) * h) * 0.5;
  for (int i = 0; i < count; ++i) {
    double u[5];
    for (double& v : u) v = r.next() / 32767.0;
    const double rho = u[0] * half, phi = 6.283185307179586 * u[1];
    c.push_back({int((w >> 1) + rho * std::cos(phi)), int((h >> 1) + rho * std::sin(phi))});
  }
  return c;
}

TEST(Stars, StillStarsStayWhereTheyAre)
{
  // 64 x 48 at intensity 2: six stars, at most 7 pixels across either side.
  const int w = 64, h = 48;
  const auto in = Uniform(w, h, Px(0, 0, 0, 255));
  const std::vector<Centre> centres = StillCentres(w, h, 6);
  auto nearACentre = [&](int x, int y) {
    for (const Centre& c : centres)
      if (x >= c.x - 7 && x < c.x + 7 && y >= c.y - 7 && y < c.y + 7) return true;
    return false;
  };
  auto strays = [&](const std::vector<uint32_t>& out) {
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) n += out[size_t(y) * w + x] != in[0] && !nearACentre(x, y);
    return n;
  };
  TestClip still = TestClip(kStars).lng("Intensity", 2).lng("Motion", 0);
  TestClip moving = TestClip(kStars).lng("Intensity", 2).lng("Motion", 1);
  int flown = 0;
  for (double t : {0.1, 0.3, 0.55, 0.8, 0.95}) {
    SCOPED_TRACE(t);
    const auto out = still.out(in, w, h, t);
    EXPECT_NE(out, in);
    EXPECT_EQ(strays(out), 0);
    flown += strays(moving.out(in, w, h, t));
  }
  EXPECT_GT(flown, 0) << "moving stars leave their places";
}

TEST(Stars, NoneBelowAnAreaTimesIntensityOf1024)
{
  const auto in = Noise(31, 33, 6); // 1023
  for (double t : {0.0, 0.4, 0.9}) EXPECT_EQ(TestClip(kStars).lng("Intensity", 1).out(in, 31, 33, t), in);
  EXPECT_NE(TestClip(kStars).lng("Intensity", 9).out(in, 31, 33, 0.4), in);
}

// A clip of Flying Object whose path runs straight: x from x0 at the clip
// start to x1 at its end, y constant.
TestClip Straight(double x0, double x1, double y)
{
  TestClip c(kFlying);
  const int32_t xs = IdOf(c.e, "X-PathSettings");
  c.clip.keys[xs].clear();
  c.clip.setKey(xs, 0, x0);
  c.clip.setKey(xs, 1, x1);
  c.num("Y-PathSettings", y);
  return c;
}

TEST(FlyingObject, NothingAtTheStartAndTheNewestHalfOfThePathAtTheEnd)
{
  const int w = 80, h = 40;
  const auto in = Noise(w, h, 12);
  EXPECT_EQ(TestClip(kFlying).out(in, w, h, 0.0), in);

  // Along the middle row from left to right: at t = 0.5 the path so far is
  // the left half, at t = 1 the tail has left it (its oldest points spread
  // by at most a fifth of the width).
  const TestClip c = Straight(0, 1, 0.5);
  auto columns = [&](double t) {
    const auto out = c.out(in, w, h, t);
    int lo = w, hi = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (out[size_t(y) * w + x] != in[size_t(y) * w + x]) lo = std::min(lo, x), hi = std::max(hi, x);
    return std::pair{lo, hi};
  };
  const auto [lo1, hi1] = columns(1.0);
  EXPECT_GE(lo1, w / 5);
  EXPECT_GE(hi1, w - 4);
  const auto [lo2, hi2] = columns(0.5);
  EXPECT_LE(lo2, 4);
  EXPECT_LE(hi2, w * 3 / 5);
}

TEST(FlyingObject, SingleCellsBelow50Rows)
{
  // A path that stands still stamps one cell below 50 rows: one jittered
  // mark, which Smooth 1 spreads over a 3 x 3 box of count 1. So
  // e = sqrt(1 - (8/9)^2); the default colour, blue, whitened by e is red
  // and green 116, and that over transparent black is blue 116, red and green
  // 53, alpha 116.
  const int w = 60;
  const TestClip c = Straight(0.5, 0.5, 0.5);
  const auto in49 = Uniform(w, 49, 0);
  const auto out = c.out(in49, w, 49, 0.1);
  std::vector<size_t> changed;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] != 0) changed.push_back(i);
  ASSERT_EQ(changed.size(), 9u);
  for (size_t i : changed) EXPECT_EQ(out[i], Px(116, 53, 53, 116));
  EXPECT_EQ(changed[8] - changed[0], size_t(2 * w + 2)) << "a square";

  // From 50 rows on a 3 x 3 block of cells is stamped.
  const auto in50 = Uniform(w, 50, 0);
  size_t n = 0;
  for (uint32_t p : c.out(in50, w, 50, 0.1)) n += p != 0;
  EXPECT_GT(n, 9u);
}

// Work memory that runs out after a number of arrays.
int gAllowed = 0;
void* Scarce(size_t count, size_t size) { return gAllowed-- > 0 ? std::calloc(count, size) : nullptr; }

TEST(Render, WithoutWorkArraysTheInputIsKept)
{
  const int w = 40, h = 30;
  const auto in = Noise(w, h, 3);
  struct Case {
    TestClip clip;
    double t;
    int arrays;
  };
  const Case cases[] = {
      {TestClip(kFireworks).lng("Number", 1).lng("Variation", 100), 0.2, 9},
      {TestClip(kFlying), 0.7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip.e.sign);
    ASSERT_NE(c.clip.out(in, w, h, c.t), in);
    for (int allowed = 0; allowed < c.arrays; ++allowed) {
      gAllowed = allowed;
      kve::WorkCalloc = Scarce;
      const fake::RenderResult r = c.clip.render(in, w, h, c.t);
      kve::WorkCalloc = std::calloc;
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.out, in) << allowed;
    }
  }
}

} // namespace
