// Peel, Roll, Sphere and Spin Away: the table square root, the peel's two
// directions and its back side, the sphere's spin directions, the spin's
// edge-on frame and its smoothing walk kept inside the frame.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

namespace {

const char* const kPeel = "Peel (KL plug-in SDK transition)";
const char* const kSphere = "Sphere (KL plug-in SDK effect)";
const char* const kSpinAway = "Spin Away (TR plug-in SDK effect)";

TEST(Peel, TableSquareRootKeepsThirteenFractionBits)
{
  std::mt19937_64 gen(79);
  std::uniform_real_distribution<double> exponent(-40, 40);
  for (int i = 0; i < 100000; ++i) {
    const double v = std::exp2(exponent(gen));
    const double got = kvt::TableSqrt(v), want = std::sqrt(v);
    ASSERT_LE(std::abs(got - want), want * std::exp2(-13)) << v;
  }
  EXPECT_EQ(kvt::TableSqrt(0), 0);
}

// Backward is forward run in reverse with the second clip as the sheet: on
// 40 x 30 the diagonal is 50, so backward at 0.305 (travel 30) stands where
// forward with the clips exchanged stands at 0.705 (70).
TEST(Peel, BackwardIsForwardReversed)
{
  const fake::Effect& e = Transition(kPeel);
  const Frames frames(40, 30);
  for (int corner : {0, 1, 2, 3}) {
    SCOPED_TRACE(corner);
    const fake::RenderResult back =
        Render(e, MakeClip(e, {{"Corner", corner}, {"Direction", 1}}), frames, 0.305);
    const fake::RenderResult fwd =
        Render(e, MakeClip(e, {{"Corner", corner}, {"TransType", 1}}), frames, 0.705);
    EXPECT_EQ(FirstDifference(back.out, fwd.out, 40), "");
  }
}

// While the travel is within the curl's radius (25 here) only the front of
// the curl shows; later the coloured back is brightest at the corner.
TEST(Peel, BackSideOnlyBeyondTheRadius)
{
  const fake::Effect& e = Transition(kPeel);
  const Frames frames(40, 30);
  // Travel 20: the back would differ between a white and a transparent sheet.
  const fake::RenderResult early = Render(e, MakeClip(e), frames, 0.2);
  EXPECT_EQ(FirstDifference(early.out, Render(e, MakeClip(e, {{"Transparent", 1}}), frames, 0.2).out, 40), "");
  EXPECT_NE(early.out, frames.a) << "the curl has begun";
  // Travel 40 (r = 25): sheet pixel (1, 1), s = 2, lands at u = 40 - 25 x
  // sin(38 / 25) = 15.03 less 1 on each axis, white x cos(1.57 x 2 / 15);
  // (5, 5), s = 10, at 16.70 - 5, white x cos(1.57 x 10 / 15).
  const fake::RenderResult late = Render(e, MakeClip(e), frames, 0.4);
  for (auto [x, y, grey] : {std::tuple{14, 14, 249}, {11, 11, 127}}) {
    const uint32_t px = late.out[size_t(y) * 40 + x];
    EXPECT_EQ(px >> 24, 0xFFu);
    for (int shift = 0; shift < 24; shift += 8) EXPECT_NEAR(int(px >> shift & 0xFF), grey, 1) << x << "," << y;
  }
  // Transparent: the back shows the sheet's own pixels at full brightness.
  const fake::RenderResult clear = Render(e, MakeClip(e, {{"Transparent", 1}}), frames, 0.4);
  int own = 0;
  for (uint32_t px : clear.out) own += px >> 24 == 0xFF && (px & 0xFFF) < 40;
  EXPECT_GT(own, 0);
}

// Half way through the spin on 64 x 48: K = 113 of a1 = 93.66, so the face
// has scrolled s = 19 columns; L = 84 of b1 = 70.24, t = 13 rows. The middle
// pixel stays in place and shows where the face has carried A.
TEST(Sphere, SpinDirectionsMoveTheFirstPicture)
{
  const fake::Effect& e = Transition(kSphere);
  const Frames frames(64, 48);
  const std::pair<int, const char*> cases[] = {
      {0, "A(13,24)"}, {1, "A(51,24)"}, {3, "A(32,11)"}, {2, "A(32,37)"}};
  for (auto [direction, want] : cases) {
    const fake::RenderResult r = Render(e, MakeClip(e, {{"Direction", direction}}), frames, 0.45);
    EXPECT_EQ(Describe(r.out[size_t(24) * 64 + 32]), want) << direction;
  }
  // Just before the spin the face shows A in place; just after the spin
  // B in place.
  EXPECT_EQ(Describe(Render(e, MakeClip(e), frames, 0.3726).out[size_t(24) * 64 + 32]), "A(32,24)");
  EXPECT_EQ(Describe(Render(e, MakeClip(e), frames, 0.63).out[size_t(24) * 64 + 32]), "B(32,24)");
}

TEST(SpinAway, EdgeOnShowsOnlyTheBackground)
{
  const fake::Effect& e = Transition(kSpinAway);
  fake::Clip clip = MakeClip(e, {{"Divide_X", 3}, {"IsAntiAlias", 1}});
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  const fake::RenderResult r = Render(e, clip, Frames(33, 17), 0.5);
  for (uint32_t px : r.out) ASSERT_EQ(px, 0xFF302010u);
  const fake::Field* order = e.field("TransType");
  ASSERT_EQ(order->items.size(), 2u);
  EXPECT_EQ(order->items[0].first, "Image1 > Image2");
  EXPECT_EQ(order->items[1].first, "Image2 > Image1");
}

// The smoothed outlines in every direction and grid: each render succeeds
// and the sanitizers watch every read and write of the walks.
TEST(SpinAway, SmoothingWalkStaysInsideTheFrame)
{
  const fake::Effect& e = Transition(kSpinAway);
  for (auto [w, h] : {std::pair{7, 5}, {33, 17}, {64, 48}}) {
    const Frames frames(w, h);
    for (int direction = 0; direction < 4; ++direction)
      for (int nx = 1; nx <= 8; ++nx)
        for (int ny = 1; ny <= 8; ++ny) {
          const fake::Clip clip = MakeClip(
              e, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"IsAntiAlias", 1}});
          for (double p : {0.1, 0.3, 0.45, 0.7, 0.95})
            ASSERT_EQ(Render(e, clip, frames, p).result, 1) << w << "x" << h << " " << direction << " " << nx << ny;
        }
  }
}

} // namespace
