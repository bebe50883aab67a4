// Band Push, Band Slide and Band Wipe: hand-worked frames, and a pixel-by-pixel
// reading of the band tables compared over many sizes.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

const char* const kPush = "Band Push (TR plug-in SDK effect)";
const char* const kSlide = "Band Slide (TR plug-in SDK effect)";
const char* const kWipe = "Band Wipe (TR plug-in SDK effect)";

using fake::kTagA;
using fake::kTagB;
using fake::tagged;

uint32_t A(int x, int y) { return tagged(kTagA, x, y); }
uint32_t B(int x, int y) { return tagged(kTagB, x, y); }

std::vector<uint32_t> RenderBands(const char* sign, int direction, int bands, int w, int h, double p)
{
  const fake::Effect& e = Transition(sign);
  const fake::Clip clip = MakeClip(e, {{"Direction", direction}, {"BandCount", bands}});
  const Frames frames(w, h);
  const fake::RenderResult r = Render(e, clip, frames, p);
  EXPECT_EQ(r.result, 1);
  return r.out;
}

// Two horizontal bands, 8 x 4, p 0.25: the shift is 2 columns; the bottom band
// (rows 0, 1) moves left, the top band (rows 2, 3) moves right.
TEST(BandPush, TwoHorizontalBandsMoveInOppositeDirections)
{
  const std::vector<uint32_t> out = RenderBands(kPush, 0, 2, 8, 4, 0.25);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      uint32_t want;
      if (y < 2)
        want = x < 6 ? A(x + 2, y) : B(x - 6, y);
      else
        want = x < 2 ? B(x + 6, y) : A(x - 2, y);
      EXPECT_EQ(Describe(out[size_t(y) * 8 + x]), Describe(want)) << x << "," << y;
    }
  }
}

// Two vertical bands, 4 x 8, p 0.25: the shift is 2 rows; the left band moves
// up from row 0, the right band down from the top.
TEST(BandPush, TwoVerticalBandsMoveInOppositeDirections)
{
  const std::vector<uint32_t> out = RenderBands(kPush, 1, 2, 4, 8, 0.25);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 4; ++x) {
      uint32_t want;
      if (x < 2)
        want = y < 2 ? B(x, 6 + y) : A(x, y - 2);
      else
        want = y < 6 ? A(x, y + 2) : B(x, y - 6);
      EXPECT_EQ(Describe(out[size_t(y) * 4 + x]), Describe(want)) << x << "," << y;
    }
  }
}

// Band Slide moves only B; A stays where it is.
TEST(BandSlide, OnlyBMoves)
{
  const std::vector<uint32_t> out = RenderBands(kSlide, 0, 2, 8, 4, 0.25);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      uint32_t want;
      if (y < 2)
        want = x < 6 ? A(x, y) : B(x - 6, y);
      else
        want = x < 2 ? B(x + 6, y) : A(x, y);
      EXPECT_EQ(Describe(out[size_t(y) * 8 + x]), Describe(want)) << x << "," << y;
    }
  }
}

// Ten rows in three bands: heights 3, 3 and 4 (the last band reaches the top).
// Band Wipe at p 0.5 on a 4-wide frame: B in the right half of even bands and
// in the left half of the odd one.
TEST(BandWipe, UnevenBandsEndAtTheTopRow)
{
  const std::vector<uint32_t> out = RenderBands(kWipe, 0, 3, 4, 10, 0.5);
  for (int y = 0; y < 10; ++y) {
    const bool odd = y >= 3 && y < 6;
    for (int x = 0; x < 4; ++x) {
      const bool fromB = odd ? x < 2 : x >= 2;
      EXPECT_EQ(Describe(out[size_t(y) * 4 + x]), Describe(fromB ? B(x, y) : A(x, y))) << x << "," << y;
    }
  }
}

// Five bands over three rows: bands 0 and 2 are empty, rows 0 and 1 belong to
// the odd bands 1 and 3, row 2 to band 4. The direction follows the band.
TEST(BandWipe, EmptyBandsAreSkippedAndParityIsTheBands)
{
  const std::vector<uint32_t> out = RenderBands(kWipe, 0, 5, 10, 3, 0.3); // shift 3
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 10; ++x) {
      const bool fromB = y < 2 ? x < 3 : x >= 7;
      EXPECT_EQ(Describe(out[size_t(y) * 10 + x]), Describe(fromB ? B(x, y) : A(x, y))) << x << "," << y;
    }
  }
}

TEST(Bands, DirectionsOtherThanVerticalAreHorizontal)
{
  for (const char* sign : {kPush, kSlide, kWipe})
    for (int direction : {2, 3, -1, 100})
      EXPECT_EQ(RenderBands(sign, direction, 4, 21, 13, 0.4), RenderBands(sign, 0, 4, 21, 13, 0.4))
          << sign << " " << direction;
}

// The band tables read pixel by pixel.
uint32_t Expected(int move, bool vertical, int n, int W, int H, double p, int x, int y)
{
  const int length = vertical ? W : H;
  const int at = vertical ? x : y;
  const double size = double(length) / n;
  int band = -1;
  for (int i = 0; i < n; ++i) {
    const int lo = int(i * size), hi = i == n - 1 ? length : int((i + 1) * size);
    if (lo <= at && at < hi) band = i;
  }
  const bool even = band % 2 == 0;
  if (!vertical) {
    const int s = int(W * p);
    if (even) {
      if (x < W - s) return move == 0 ? A(x + s, y) : A(x, y);
      return move == 2 ? B(x, y) : B(x - (W - s), y);
    }
    if (x < s) return move == 2 ? B(x, y) : B(x + W - s, y);
    return move == 0 ? A(x - s, y) : A(x, y);
  }
  const int s = int(H * p);
  if (even) {
    if (y < s) return move == 2 ? B(x, y) : B(x, H - s + y);
    return move == 0 ? A(x, y - s) : A(x, y);
  }
  if (y < H - s) return move == 0 ? A(x, y + s) : A(x, y);
  return move == 2 ? B(x, y) : B(x, y - (H - s));
}

TEST(Bands, FollowTheBandTablesEverywhere)
{
  const char* const signs[] = {kPush, kSlide, kWipe};
  for (int move = 0; move < 3; ++move) {
    for (int vertical = 0; vertical < 2; ++vertical) {
      for (auto [w, h] : {std::pair{13, 11}, {20, 7}, {5, 3}, {64, 48}}) {
        for (int n : {2, 3, 7, 50}) {
          for (double p : {0.05, 0.21, 0.5, 0.66, 0.93}) {
            const std::vector<uint32_t> out = RenderBands(signs[move], vertical, n, w, h, p);
            std::vector<uint32_t> want(out.size());
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) want[size_t(y) * w + x] = Expected(move, vertical, n, w, h, p, x, y);
            ASSERT_EQ(FirstDifference(out, want, w), "")
                << signs[move] << (vertical ? " vertical " : " horizontal ") << w << "x" << h << " n=" << n
                << " p=" << p;
          }
        }
      }
    }
  }
}

} // namespace
