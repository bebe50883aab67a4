// Push, Slide, Sliding Doors, Swap and Wipe: hand-worked strips of one frame.
// Each case lists the segments along the moving axis: the pixel at position
// t shows the picture named at t + offset, or the pen; every row (column)
// across the axis looks alike.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;
using Longs = std::vector<std::pair<std::string, int32_t>>;

const char* const kPush = "Push (TR plug-in SDK effect)";
const char* const kSlide = "Slide (TR plug-in SDK effect)";
const char* const kDoors = "Sliding Doors (TR plug-in SDK effect)";
const char* const kSwap = "Swap (TR plug-in SDK effect)";
const char* const kWipe = "Wipe (TR plug-in SDK effect)";
// The colour RenderCase sets, as an opaque pixel: the arguments 0x10, 0x20, 0x30 are blue, green
// and red, and blue lands in the low byte.
const uint32_t kPenPixel = 0xFF302010u;

// Covers the half-open range [from, to). With {0, 10, 'B', 30}, position 0 shows B's pixel 30 and
// position 9 its pixel 39. A negative offset means the picture has moved toward higher positions;
// for the pen the offset is ignored.
struct Segment {
  int from, to;
  char source; // 'A', 'B' or 'P' for the pen
  int offset;
};

// The segments should cover the moving axis from 0 to its full length, since Check expects the
// sentinel wherever none of them reaches.
struct Case {
  const char* sign;
  Longs longs;
  int w, h;
  double p;
  bool vertical; // segments run along y
  std::vector<Segment> segments;
  const char* what;
};

// Fields left out of longs keep the values Init gave them, so a case that names no BorderWidth or
// Direction depends on those defaults.
fake::RenderResult RenderCase(const char* sign, const Longs& longs, int w, int h, double p)
{
  const fake::Effect& e = Transition(sign);
  fake::Clip clip = MakeClip(e, longs);
  // An effect without a "Color" field gives a negative id, and setting a colour is then skipped.
  if (e.id("Color") >= 0) clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, Frames(w, h), p);
}

// Builds the whole expected frame from the segments and compares it with the render pixel by
// pixel. A failed assertion leaves only this function, so the calling loop still runs the
// remaining cases, and the trace names the one that failed.
void Check(const Case& c)
{
  SCOPED_TRACE(c.what);
  const fake::RenderResult r = RenderCase(c.sign, c.longs, c.w, c.h, c.p);
  ASSERT_EQ(r.result, 1);
  // A gap in a case's segments thus reads "want sentinel" in the message and can't pass for a
  // picture pixel.
  std::vector<uint32_t> want(r.out.size(), fake::kSentinel);
  for (const Segment& s : c.segments) {
    for (int t = s.from; t < s.to; ++t) {
      for (int across = 0; across < (c.vertical ? c.w : c.h); ++across) {
        // t runs along the moving axis and across along the other; the offset below is added only
        // to the coordinate that t supplies.
        const int x = c.vertical ? across : t, y = c.vertical ? t : across;
        const int sx = c.vertical ? x : x + s.offset, sy = c.vertical ? y + s.offset : y;
        want[size_t(y) * c.w + x] =
            s.source == 'P' ? kPenPixel : tagged(s.source == 'A' ? fake::kTagA : fake::kTagB, sx, sy);
      }
    }
  }
  EXPECT_EQ(FirstDifference(r.out, want, c.w), "");
}

// Left > Right at 40 x 0.25 = 10: B's columns 30 to 39 fill 0 to 9 and the pen takes 10 to 12.
// Push then starts A at its column 0 (13 - 13), whereas Bottom > Top has offset -10 and starts at
// A's row 3, the first three lying under the pen. Slide leaves A at offset 0 throughout.
TEST(PushAndSlide, HandWorkedStrips)
{
  // 40 pixels along the axis, BorderWidth 3, p = 0.25: B has come in 10.
  const Longs pen = {{"BorderWidth", 3}};
  // Copies pen before adding the direction, so one case's direction doesn't carry over into the
  // next.
  auto with = [&](int direction) {
    Longs l = pen;
    l.push_back({"Direction", direction});
    return l;
  };
  const Case cases[] = {
      {kPush, with(0), 40, 4, 0.25, false, {{0, 10, 'B', 30}, {10, 13, 'P', 0}, {13, 40, 'A', -13}},
       "Push Left > Right: A moved on by the distance and the pen"},
      {kSlide, with(0), 40, 4, 0.25, false, {{0, 10, 'B', 30}, {10, 13, 'P', 0}, {13, 40, 'A', 0}},
       "Slide Left > Right: A stays"},
      {kPush, with(1), 40, 4, 0.25, false, {{0, 27, 'A', 10}, {27, 30, 'P', 0}, {30, 40, 'B', -30}},
       "Push Right > Left: the pen over A's leading edge"},
      {kSlide, with(1), 40, 4, 0.25, false, {{0, 27, 'A', 0}, {27, 30, 'P', 0}, {30, 40, 'B', -30}},
       "Slide Right > Left"},
      {kPush, with(2), 4, 40, 0.25, true, {{0, 27, 'A', 10}, {27, 30, 'P', 0}, {30, 40, 'B', -30}},
       "Push Top > Bottom: B enters at the last rows in memory"},
      {kSlide, with(2), 4, 40, 0.25, true, {{0, 27, 'A', 0}, {27, 30, 'P', 0}, {30, 40, 'B', -30}},
       "Slide Top > Bottom"},
      {kPush, with(3), 4, 40, 0.25, true, {{0, 10, 'B', 30}, {10, 13, 'P', 0}, {13, 40, 'A', -10}},
       "Push Bottom > Top"},
      {kSlide, with(3), 4, 40, 0.25, true, {{0, 10, 'B', 30}, {10, 13, 'P', 0}, {13, 40, 'A', 0}},
       "Slide Bottom > Top"},
      {kPush, {{"Direction", 1}, {"BorderWidth", 3}}, 40, 4, 0.0, false, {{0, 37, 'A', 0}, {37, 40, 'P', 0}},
       "Push Right > Left at 0: the pen over A's right columns"},
      // 722 wide in four tiles: 180, 180, 180 and 182, the last travelling
      // trunc(182 x 0.5) = 91.
      {kPush, {{"Divide_X", 4}}, 722, 2, 0.5, false,
       {{0, 90, 'B', 90}, {90, 180, 'A', -90}, {180, 270, 'B', 90}, {270, 360, 'A', -90}, {360, 450, 'B', 90},
        {450, 540, 'A', -90}, {540, 631, 'B', 91}, {631, 722, 'A', -91}},
       "722 pixels with Divide_X 4"},
      {kSlide, {{"Divide_X", 4}, {"Divide_Y", 8}, {"BorderWidth", 2}}, 40, 8, 0.5, false,
       {{0, 5, 'B', 5}, {5, 7, 'P', 0}, {7, 10, 'A', 0}, {10, 15, 'B', 5}, {15, 17, 'P', 0}, {17, 20, 'A', 0},
        {20, 25, 'B', 5}, {25, 27, 'P', 0}, {27, 30, 'A', 0}, {30, 35, 'B', 5}, {35, 37, 'P', 0}, {37, 40, 'A', 0}},
       "Divide_Y is ignored by a horizontal direction"},
      {kPush, {{"Direction", 3}, {"Divide_X", 8}, {"Divide_Y", 2}}, 8, 40, 0.5, true,
       {{0, 10, 'B', 10}, {10, 20, 'A', -10}, {20, 30, 'B', 10}, {30, 40, 'A', -10}},
       "Divide_X is ignored by a vertical direction"},
  };
  for (const Case& c : cases) Check(c);
}

// At 0.99 the doors have moved trunc(20 x 0.99) = 19, so B shows in [1, 39); the left pen would
// cover -1 and 0 and keeps only column 0. At 1.0 the same sum would open [0, 40) and leave column
// 40 to A, which is why the full opening has a case of its own. Two tiles of 20 have doors of 10
// that are 5 out at 0.5, giving [5, 15) in the first.
TEST(SlidingDoors, HandWorkedStrips)
{
  // A tile of 41: the doors open by half = 20 on each side, from m = 20.
  const Case cases[] = {
      {kDoors, {{"BorderWidth", 2}}, 41, 3, 0.5, false,
       {{0, 8, 'A', 10}, {8, 10, 'P', 0}, {10, 30, 'B', 0}, {30, 32, 'P', 0}, {32, 41, 'A', -10}},
       "horizontal at 0.5: each door 10 out, a pen of 2 on its edge"},
      {kDoors, {{"BorderWidth", 2}}, 41, 3, 0.99, false, {{0, 1, 'P', 0}, {1, 39, 'B', 0}, {39, 41, 'P', 0}},
       "just before the end the pens cut at the tile's edges"},
      {kDoors, {{"BorderWidth", 2}}, 41, 3, 1.0, false, {{0, 41, 'B', 0}},
       "fully open, the odd tile's last column shows B too"},
      {kDoors, {{"Direction", 1}}, 3, 41, 0.5, true, {{0, 10, 'A', 10}, {10, 30, 'B', 0}, {30, 41, 'A', -10}},
       "vertical without a pen: the lower door moves down, the upper one up"},
      {kDoors, {{"Direction", 1}}, 3, 41, 1.0, true, {{0, 41, 'B', 0}}, "vertical, fully open"},
      {kDoors, {{"Divide_X", 2}, {"BorderWidth", 1}}, 40, 2, 0.5, false,
       {{0, 4, 'A', 5}, {4, 5, 'P', 0}, {5, 15, 'B', 0}, {15, 16, 'P', 0}, {16, 20, 'A', -5}, {20, 24, 'A', 5},
        {24, 25, 'P', 0}, {25, 35, 'B', 0}, {35, 36, 'P', 0}, {36, 40, 'A', -5}},
       "two tiles, each with its own pair of doors"},
  };
  for (const Case& c : cases) Check(c);
}

// The distance grows to half the tile at 0.5 and shrinks again, so 0.25 and 0.75 both give 10.
// What changes is which picture lies on top: positions 10 to 29 are covered by both, and show A at
// 0.25 but B at 0.75. At 0.5 the two just touch at 20 and nothing overlaps.
TEST(Swap, MovesApartAndBack)
{
  const Case cases[] = {
      {kSwap, {}, 40, 3, 0.25, false, {{0, 30, 'A', 10}, {30, 40, 'B', -10}}, "a quarter: 10 apart"},
      {kSwap, {}, 40, 3, 0.5, false, {{0, 20, 'A', 20}, {20, 40, 'B', -20}}, "half way: furthest apart"},
      {kSwap, {}, 40, 3, 0.75, false, {{0, 10, 'A', 10}, {10, 40, 'B', -10}}, "three quarters: back to 10"},
      {kSwap, {{"Direction", 1}}, 3, 40, 0.25, true, {{0, 30, 'A', 10}, {30, 40, 'B', -10}},
       "vertical: A moves toward row 0, B toward the top"},
      {kSwap, {{"Divide_X", 2}, {"Divide_Y", 3}}, 40, 3, 0.25, false,
       {{0, 15, 'A', 5}, {15, 20, 'B', -5}, {20, 35, 'A', 5}, {35, 40, 'B', -5}}, "two tiles across"},
  };
  for (const Case& c : cases) Check(c);
}

// Neither picture moves, so the offsets are 0 and only the edge travels, with the pen on A's side
// of it. In tiles of 10 at 0.35, Right > Left gives B trunc(3.5) = 3 columns, [7, 10); a pen of 10
// would start at -3 and is cut to [0, 7).
TEST(Wipe, HandWorkedStrips)
{
  const Case cases[] = {
      {kWipe, {{"BorderWidth", 4}}, 40, 3, 0.5, false, {{0, 20, 'B', 0}, {20, 24, 'P', 0}, {24, 40, 'A', 0}},
       "Left > Right"},
      {kWipe, {{"Direction", 1}, {"BorderWidth", 4}}, 40, 3, 0.5, false,
       {{0, 16, 'A', 0}, {16, 20, 'P', 0}, {20, 40, 'B', 0}}, "Right > Left"},
      {kWipe, {{"Direction", 2}, {"BorderWidth", 4}}, 3, 40, 0.5, true,
       {{0, 16, 'A', 0}, {16, 20, 'P', 0}, {20, 40, 'B', 0}}, "Top > Bottom: B over the last rows in memory"},
      {kWipe, {{"Direction", 3}, {"BorderWidth", 4}}, 3, 40, 0.5, true,
       {{0, 20, 'B', 0}, {20, 24, 'P', 0}, {24, 40, 'A', 0}}, "Bottom > Top"},
      {kWipe, {{"Divide_X", 4}, {"BorderWidth", 10}}, 40, 3, 0.5, false,
       {{0, 5, 'B', 0}, {5, 10, 'P', 0}, {10, 15, 'B', 0}, {15, 20, 'P', 0}, {20, 25, 'B', 0}, {25, 30, 'P', 0},
        {30, 35, 'B', 0}, {35, 40, 'P', 0}},
       "a pen of 10 in tiles of 10 is cut at each tile's border"},
      {kWipe, {{"Direction", 1}, {"Divide_X", 4}, {"BorderWidth", 10}}, 40, 3, 0.35, false,
       {{0, 7, 'P', 0}, {7, 10, 'B', 0}, {10, 17, 'P', 0}, {17, 20, 'B', 0}, {20, 27, 'P', 0}, {27, 30, 'B', 0},
        {30, 37, 'P', 0}, {37, 40, 'B', 0}},
       "Right > Left: the pen cut at each tile's left border"},
      {kWipe, {{"Divide_Y", 4}}, 40, 8, 0.5, false, {{0, 20, 'B', 0}, {20, 40, 'A', 0}},
       "Left > Right with Divide_Y 4: full-height strips"},
      {kWipe, {{"Direction", 2}, {"Divide_X", 4}, {"Divide_Y", 2}}, 8, 40, 0.25, true,
       {{0, 15, 'A', 0}, {15, 20, 'B', 0}, {20, 35, 'A', 0}, {35, 40, 'B', 0}},
       "Top > Bottom with Divide_X 4: full-width strips, two tile rows"},
  };
  for (const Case& c : cases) Check(c);
}

// The pen colour is read at the current progress.
TEST(Wipe, PenColourFollowsItsKeys)
{
  // Wipe and Push: just behind B's edge at 20; Sliding Doors: just outside
  // the opening [10, 30).
  for (auto [sign, x] : {std::pair{kWipe, 20}, {kPush, 20}, {kDoors, 30}}) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    fake::Clip clip = MakeClip(e, {{"BorderWidth", 2}});
    // The two keys differ in each channel, so a pen colour taken from either end instead of from
    // 0.5 would not match.
    clip.setColor(e.id("Color"), 0, 0, 0, 0.0);
    clip.setColor(e.id("Color"), 200, 100, 50, 1.0);
    const fake::RenderResult r = Render(e, clip, Frames(40, 2), 0.5);
    uint8_t bgr[3];
    // The expected colour comes from the clip itself, so the test pins down the progress at which
    // the pen is read and not how colours between keys are worked out.
    clip.colorAt(e.id("Color"), 0.5, bgr);
    // Index x alone is a pixel of row 0. Going through Describe makes a failure print a picture
    // position if the pen was missed.
    EXPECT_EQ(Describe(r.out[size_t(x)]), Describe(0xFF000000u | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0]));
  }
}

} // namespace
