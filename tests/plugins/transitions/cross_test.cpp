// Cross Split, Cross Stretch and Cube Stretch: hand-worked pixels of the
// opening cross with its 3-pixel pens, the squeezed spans of both stretches
// and the perspective of the cube's faces.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;
using Longs = std::vector<std::pair<std::string, int32_t>>;

const char* const kSplit = "Cross Split (TR plug-in SDK effect)";
const char* const kStretch = "Cross Stretch (TR plug-in SDK effect)";
const char* const kCube = "Cube Stretch (TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u;

fake::RenderResult Draw(const char* sign, const Longs& longs, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(sign);
  fake::Clip clip = MakeClip(e, longs);
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, frames, p);
}

// A pixel of the output and what it must show: 'A' or 'B' at (sx, sy), or
// 'P' for the pen.
struct Pixel {
  int x, y;
  char source;
  int sx, sy;
};

void CheckPixels(const fake::RenderResult& r, int w, const std::vector<Pixel>& pixels)
{
  ASSERT_EQ(r.result, 1);
  for (const Pixel& p : pixels) {
    const uint32_t want = p.source == 'P' ? kPenPixel : tagged(p.source == 'A' ? fake::kTagA : fake::kTagB, p.sx, p.sy);
    EXPECT_EQ(Describe(r.out[size_t(p.y) * w + p.x]), Describe(want)) << "at " << p.x << "," << p.y;
  }
}

TEST(CrossSplit, OpeningCrossWithThreePixelPens)
{
  // A 40 x 20 tile at progress 0.5 with BorderWidth 1: the opening is 20
  // columns [10, 30) and 10 rows [5, 15), each lined by 3 pixels of pen; the
  // quarters of A have moved out by 10 columns and 5 rows.
  const Frames frames(40, 20);
  CheckPixels(Draw(kSplit, {{"BorderWidth", 1}}, frames, 0.5), 40,
              {{0, 0, 'A', 10, 5}, {9, 4, 'A', 19, 9}, {39, 19, 'A', 29, 14}, {30, 15, 'A', 20, 10},
               {0, 15, 'A', 10, 10}, {10, 0, 'P', 0, 0}, {12, 0, 'P', 0, 0}, {13, 0, 'B', 13, 0},
               {26, 0, 'B', 26, 0}, {27, 0, 'P', 0, 0}, {29, 0, 'P', 0, 0}, {0, 5, 'P', 0, 0},
               {0, 7, 'P', 0, 0}, {0, 8, 'B', 0, 8}, {0, 11, 'B', 0, 11}, {0, 12, 'P', 0, 0},
               {0, 14, 'P', 0, 0}, {11, 6, 'P', 0, 0}, {13, 6, 'B', 13, 6}});

  // Closing, B's quarters come together over A: the same frame at 0.5 with
  // the pictures exchanged.
  CheckPixels(Draw(kSplit, {{"Direction", 1}, {"BorderWidth", 1}}, frames, 0.5), 40,
              {{0, 0, 'B', 10, 5}, {13, 0, 'A', 13, 0}, {10, 0, 'P', 0, 0}});

  // Two tiles across: each opens about its own middle.
  CheckPixels(Draw(kSplit, {{"Divide_X", 2}}, Frames(80, 20), 0.5), 80,
              {{10, 0, 'B', 10, 0}, {9, 0, 'A', 19, 5}, {50, 0, 'B', 50, 0}, {49, 0, 'A', 59, 5},
               {79, 19, 'A', 69, 14}});
}

TEST(CrossSplit, CloseAtTheStartShowsPenSquaresInTheCorners)
{
  // The opening covers the whole tile: with BorderWidth 2 the pen is 4 deep,
  // the corners' 4 x 4 squares keep it and everything else shows A.
  const Frames frames(20, 12);
  const fake::RenderResult r = Draw(kSplit, {{"Direction", 1}, {"BorderWidth", 2}}, frames, 0.0);
  std::vector<uint32_t> want = frames.a;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x)
      if ((x < 4 || x >= 16) && (y < 4 || y >= 8)) want[size_t(y) * 20 + x] = kPenPixel;
  EXPECT_EQ(FirstDifference(r.out, want, 20), "");
}

TEST(CrossStretch, SqueezedSpans)
{
  // 720 columns at 0.5: B squeezed into 0 .. 359 (every second column of B),
  // A into 360 .. 719.
  {
    const Frames frames(720, 2);
    const fake::RenderResult r = Draw(kStretch, {}, frames, 0.5);
    std::vector<uint32_t> want(r.out.size());
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 720; ++x)
        want[size_t(y) * 720 + x] = x < 360 ? tagged(fake::kTagB, 2 * x, y) : tagged(fake::kTagA, 2 * (x - 360), y);
    EXPECT_EQ(FirstDifference(r.out, want, 720), "");
  }
  // 40 pixels at 0.25 with a 3-pixel pen: B's span of 10 reads every fourth
  // pixel, A's span of 27 reads by 4/3 from the tile's start, so the pen cuts
  // off A's far end.
  const Frames wide(40, 2), tall(2, 40);
  CheckPixels(Draw(kStretch, {{"BorderWidth", 3}}, wide, 0.25), 40,
              {{0, 1, 'B', 0, 1}, {9, 1, 'B', 36, 1}, {10, 1, 'P', 0, 0}, {12, 1, 'P', 0, 0}, {13, 1, 'A', 0, 1},
               {16, 1, 'A', 4, 1}, {39, 1, 'A', 34, 1}});
  CheckPixels(Draw(kStretch, {{"Direction", 1}, {"BorderWidth", 3}}, wide, 0.25), 40,
              {{0, 0, 'A', 0, 0}, {26, 0, 'A', 34, 0}, {27, 0, 'P', 0, 0}, {29, 0, 'P', 0, 0}, {30, 0, 'B', 0, 0},
               {39, 0, 'B', 36, 0}});
  CheckPixels(Draw(kStretch, {{"Direction", 2}, {"BorderWidth", 3}}, tall, 0.25), 2,
              {{1, 0, 'A', 1, 0}, {1, 26, 'A', 1, 34}, {1, 27, 'P', 0, 0}, {1, 30, 'B', 1, 0}, {1, 39, 'B', 1, 36}});
  CheckPixels(Draw(kStretch, {{"Direction", 3}, {"BorderWidth", 3}}, tall, 0.25), 2,
              {{0, 0, 'B', 0, 0}, {0, 9, 'B', 0, 36}, {0, 12, 'P', 0, 0}, {0, 13, 'A', 0, 0}, {0, 39, 'A', 0, 34}});

  // 722 columns in three tiles of 240, 240 and 242: the last travels
  // trunc(242 x 0.5) = 121 columns and reads from its own start, 480.
  CheckPixels(Draw(kStretch, {{"Divide_X", 3}}, Frames(722, 2), 0.5), 722,
              {{239, 0, 'A', 238, 0}, {240, 0, 'B', 240, 0}, {480, 0, 'B', 480, 0}, {600, 0, 'B', 720, 0},
               {601, 0, 'A', 480, 0}, {721, 0, 'A', 720, 0}});
}

// The squeeze factor is a single-precision 1 / (1 - f): at 0.53 on 100
// pixels A's span of 48 would read its last pixel at trunc(47 x 2.12766) =
// 100, one past the tile, which on the frame's last row lies past the
// picture. The read stays on the tile's last pixel.
TEST(CrossStretch, TheSqueezedReadStaysInsideTheTile)
{
  CheckPixels(Draw(kStretch, {}, Frames(100, 1), 0.53), 100, {{51, 0, 'B', 96, 0}, {52, 0, 'A', 0, 0},
                                                            {98, 0, 'A', 97, 0}, {99, 0, 'A', 99, 0}});
  CheckPixels(Draw(kStretch, {{"Direction", 3}}, Frames(1, 100), 0.53), 1, {{0, 99, 'A', 0, 99}});
  CheckPixels(Draw(kStretch, {{"Divide_X", 2}}, Frames(200, 2), 0.53), 200,
              {{99, 1, 'A', 99, 1}, {199, 1, 'A', 199, 1}});
}

TEST(CrossStretch, TheAcrossDivisionIsIgnored)
{
  const Frames frames(40, 16);
  for (const char* sign : {kStretch, kCube})
    for (auto [direction, across] : {std::pair{0, "Divide_Y"}, {1, "Divide_Y"}, {2, "Divide_X"}, {3, "Divide_X"}})
      for (double p : {0.3, 0.5, 0.77}) {
        SCOPED_TRACE(::testing::Message() << sign << " Direction " << direction << " p=" << p);
        const Longs one = {{"Direction", direction}, {"BorderWidth", 2}};
        Longs four = one;
        four.push_back({across, 4});
        EXPECT_EQ(FirstDifference(Draw(sign, four, frames, p).out, Draw(sign, one, frames, p).out, 40), "");
      }
}

TEST(CubeStretch, FacesMagnifiedTowardTheirCommonEdge)
{
  // At 0.5 both slopes are the table's tan 22 = 0.404026. On a 40 x 30 frame
  // B's face covers columns 0 .. 19, A's 20 .. 39. Column 19 of B's face lies
  // 19 from its outer edge: it reads rows trunc(30 / (30 + 2 x 7.6765) x (y +
  // 7.6765)), 5 at the bottom and 24 at the top.
  const Frames frames(40, 30);
  const fake::RenderResult r = Draw(kCube, {}, frames, 0.5);
  CheckPixels(r, 40,
              {{0, 0, 'B', 0, 0}, {0, 29, 'B', 0, 29}, {19, 0, 'B', 38, 5}, {19, 29, 'B', 38, 24},
               {20, 0, 'A', 0, 5}, {21, 0, 'A', 2, 5}, {21, 29, 'A', 2, 24}, {39, 0, 'A', 38, 0},
               {39, 29, 'A', 38, 28}});
  // Equal slopes: the faces mirror each other about the common edge.
  for (int y = 0; y < 30; ++y)
    for (int d = 1; d < 20; ++d)
      EXPECT_EQ(r.out[size_t(y) * 40 + 20 - d] >> 12 & 0xFFF, r.out[size_t(y) * 40 + 20 + d] >> 12 & 0xFFF)
          << "row " << y << " distance " << d;

  // Bottom > Top turns the same geometry by a quarter: rows read by 2,
  // columns fanned out.
  CheckPixels(Draw(kCube, {{"Direction", 3}}, Frames(30, 40), 0.5), 30,
              {{0, 0, 'B', 0, 0}, {0, 19, 'B', 5, 38}, {29, 19, 'B', 24, 38}, {0, 20, 'A', 5, 0}});
}

} // namespace
