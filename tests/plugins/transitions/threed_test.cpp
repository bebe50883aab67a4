// Peel, Roll, Sphere and Spin Away: the table square root, the peel's two
// directions and its back side, the sphere's spin directions, the spin's
// edge-on frame and its smoothing walk kept inside the frame.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <tuple>

namespace {

const char* const kPeel = "Peel (KL plug-in SDK transition)";
const char* const kRoll = "Roll (KL plug-in SDK effect)";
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

// The corner pixel starts to curl once the travel passes its fold
// coordinate: 0 at Bottom Left, but a mirrored axis counts from 1, so one
// travel step later for each mirrored axis. On 40 x 30 a step is 1 / 100.
TEST(Peel, MirroredCornersCurlLater)
{
  const fake::Effect& e = Transition(kPeel);
  const Frames frames(40, 30);
  const std::tuple<int, int, int, int> cases[] = {{0, 0, 0, 0}, {1, 39, 0, 1}, {2, 0, 29, 1}, {3, 39, 29, 2}};
  for (auto [corner, x, y, steps] : cases) {
    SCOPED_TRACE(corner);
    const fake::Clip clip = MakeClip(e, {{"Corner", corner}});
    const size_t i = size_t(y) * 40 + x;
    EXPECT_EQ(Render(e, clip, frames, (steps + 0.5) / 100).out[i], frames.a[i]);
    EXPECT_NE(Render(e, clip, frames, (steps + 1.5) / 100).out[i], frames.a[i]);
  }
}

// On 100 x 100 the roll's radius is 10: at Q = 29 the roll still shows some
// of A, at Q = 30 = 3R it is a shaded cylinder only; a transparent roll
// shows A throughout.
TEST(Roll, ShadedCylinderFromThreeRadii)
{
  const fake::Effect& e = Transition(kRoll);
  const Frames frames(100, 100);
  for (int direction : {0, 1, 2, 3}) {
    for (int transparent : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "direction " << direction << " transparent " << transparent);
      const fake::Clip clip = MakeClip(e, {{"Corner", direction}, {"Transparent", transparent}});
      for (int q : {29, 30}) {
        const fake::RenderResult r = Render(e, clip, frames, (q + 0.5) / 100);
        int rolledA = 0, shaded = 0;
        for (int y = 0; y < 100; ++y)
          for (int x = 0; x < 100; ++x) {
            // Position along the roll's way, counted from where it starts.
            const int along = direction == 0 ? x : direction == 1 ? 99 - x : direction == 3 ? y : 99 - y;
            if (along >= q) continue;
            const uint32_t px = r.out[size_t(y) * 100 + x];
            rolledA += px >> 24 == fake::kTagA;
            shaded += px >> 24 == 0xFF;
          }
        if (transparent) {
          EXPECT_GT(rolledA, 0) << q;
          EXPECT_EQ(shaded, 0) << q;
        } else {
          EXPECT_EQ(rolledA > 0, q < 30) << q;
          EXPECT_GT(shaded, 0) << q;
        }
      }
    }
  }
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

// The two travels are truncated apart: on a frame much taller than wide the
// vertical scroll passes a whole height while the horizontal travel still
// spins (1 x 64: up to 97 rows), and the reads are held to the picture.
TEST(Sphere, ThinFramesReadInsideThePictures)
{
  const fake::Effect& e = Transition(kSphere);
  for (auto [w, h] : {std::pair{1, 64}, {2, 99}, {64, 1}, {99, 2}}) {
    const Frames frames(w, h);
    for (int direction = 0; direction < 4; ++direction) {
      const fake::Clip clip = MakeClip(e, {{"Direction", direction}});
      for (int k = 0; k <= 1000; ++k) {
        const fake::RenderResult r = Render(e, clip, frames, k / 1000.0);
        ASSERT_EQ(r.result, 1);
        for (uint32_t px : r.out) {
          const bool picture = (px >> 24 == fake::kTagA || px >> 24 == fake::kTagB) && int(px & 0xFFF) < w &&
                               int(px >> 12 & 0xFFF) < h;
          ASSERT_TRUE(picture || px == 0xFFFFFFFFu)
              << w << "x" << h << " direction " << direction << " p=" << k / 1000.0 << ": " << Describe(px);
        }
      }
    }
  }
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

// 70 columns in 3 tiles of 23, the last 24 wide; at 54 degrees (cos 0.588)
// a tile of half width 11 shows 6 columns either side of its centre, the last
// (half width 12) 7.
TEST(SpinAway, LastTilesTakeTheRemainder)
{
  const fake::Effect& e = Transition(kSpinAway);
  const fake::RenderResult r = Render(e, MakeClip(e, {{"Divide_X", 3}}), Frames(70, 10), 0.3);
  std::string row;
  for (int x = 0; x < 70; ++x) row += r.out[5 * 70 + x] >> 24 == fake::kTagA ? 'A' : '.';
  EXPECT_EQ(row, ".....AAAAAAAAAAAA......" ".....AAAAAAAAAAAA......" ".....AAAAAAAAAAAAAA.....");
}

// Without sharp tines a horizontal spin over more tile rows than columns
// insets its far edge by k x nx / ny; a vertical spin is left alone.
TEST(SpinAway, SmoothTinesScaleTheInset)
{
  const fake::Effect& e = Transition(kSpinAway);
  const Frames frames(64, 48);
  auto background = [&](int direction, int sharp) {
    const fake::RenderResult r = Render(
        e, MakeClip(e, {{"Direction", direction}, {"Divide_X", 1}, {"Divide_Y", 2}, {"SharpTines", sharp}}), frames,
        0.3);
    return std::count(r.out.begin(), r.out.end(), 0xFF000000u);
  };
  EXPECT_LT(background(0, 0), background(0, 1));
  EXPECT_EQ(background(2, 0), background(2, 1));
}

// The smoothed lines start at the centre column's end rows, which each walk
// leaves as the fill wrote them.
TEST(SpinAway, FirstEndPointIsNotRedrawn)
{
  const fake::Effect& e = Transition(kSpinAway);
  const Frames frames(64, 48);
  const fake::RenderResult plain = Render(e, MakeClip(e), frames, 0.3);
  const fake::RenderResult smooth = Render(e, MakeClip(e, {{"IsAntiAlias", 1}}), frames, 0.3);
  EXPECT_NE(plain.out, smooth.out);
  for (int y : {0, 47}) EXPECT_EQ(Describe(smooth.out[size_t(y) * 64 + 32]), Describe(plain.out[size_t(y) * 64 + 32]));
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
