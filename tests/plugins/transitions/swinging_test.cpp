// Swinging Door and Vertical Swinging Door: doors worked out by hand on a
// 720 x 576 frame, closing as opening backwards, the overreaching tile of a
// 7-fold division, the anti-aliased edges, and odd frames under the
// sanitizers.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::kTagA;
using fake::kTagB;
using fake::tagged;

const char* const kSwing = "Swinging Door (TR plug-in SDK effect)";
const char* const kVertical = "Vertical Swinging Door (TR plug-in SDK effect)";

uint32_t At(const fake::RenderResult& r, int w, int x, int y) { return r.out[size_t(y) * w + x]; }

uint32_t A(int x, int y) { return tagged(kTagA, x, y); }
uint32_t B(int x, int y) { return tagged(kTagB, x, y); }

// The per-byte mean of the listed pixels.
uint32_t Mean(std::initializer_list<uint32_t> px)
{
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sum = 0;
    for (uint32_t p : px) sum += p >> shift & 0xFF;
    out |= sum / uint32_t(px.size()) << shift;
  }
  return out;
}

// Half way on 720 x 576, hinge on the left: L 720, X = 360 columns open,
// D = 359, root of 720^2 - 359^2 = 389519 is 624, r = 156, slope 1779, inv
// 8214, blur 1. Column j of the door is cut by j x 1779 >> 12 rows at top and
// bottom (155 at the free edge 359, 78 at column 180) and shows A's column
// j x 8214 >> 12 (719 and 360); row k below the middle reads A's row
// (k - off) x 576 / (576 - 2 off), the mirrored row its mirror.
TEST(SwingingDoor, HalfWayWorkedByHand)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kSwing);
  const fake::RenderResult r = Render(e, MakeClip(e), frames, 0.5);
  ASSERT_EQ(r.result, 1);
  const struct {
    int x, y;
    uint32_t want;
  } cells[] = {
      {359, 154, B(359, 154)}, {359, 155, A(719, 0)},   {359, 420, A(719, 575)}, {359, 421, B(359, 421)},
      {180, 77, B(180, 77)},   {180, 78, A(360, 0)},    {180, 200, A(360, 167)}, {180, 375, A(360, 408)},
      {180, 497, A(360, 575)}, {180, 498, B(180, 498)}, {0, 0, A(0, 0)},         {0, 575, A(0, 575)},
      {0, 100, A(0, 100)},     {360, 288, B(360, 288)}, {719, 0, B(719, 0)},
  };
  for (const auto& c : cells) EXPECT_EQ(Describe(At(r, w, c.x, c.y)), Describe(c.want)) << c.x << "," << c.y;
  // Every column right of the door is open.
  for (int y = 0; y < h; ++y)
    for (int x = 360; x < w; ++x) ASSERT_EQ(At(r, w, x, y), B(x, y)) << x << "," << y;

  // Anti-aliased, the door's texture is averaged over blur = 1 column on
  // either side, the centre counting twice.
  const fake::RenderResult aa = Render(e, MakeClip(e, {{"IsAntiAlias", 1}}), frames, 0.5);
  EXPECT_EQ(At(aa, w, 180, 200), Mean({A(359, 167), A(360, 167), A(360, 167), A(361, 167)}));

  // Hinge on the right: the door keeps columns 360 .. 719, the free edge at
  // X = 360 cut by 155 rows, column 719 the hinge.
  const fake::RenderResult right = Render(e, MakeClip(e, {{"IsLeftDoor", 0}}), frames, 0.5);
  EXPECT_EQ(At(right, w, 359, 288), B(359, 288));
  EXPECT_EQ(At(right, w, 360, 154), B(360, 154));
  EXPECT_EQ(At(right, w, 360, 155), A(0, 0));
  EXPECT_EQ(At(right, w, 719, 3), A(719, 3));
}

// The vertical door half way on the same frame, hinge at the top: L = 576
// rows, X = 288 open, D = 287, r = isqrt(249407) >> 2 = 124, slope 1769, inv
// 8220. Row 288, the free edge, is cut by 123 columns at each side and reads
// A's bottom row, its columns stretched by q = (720 << 12) / 474 = 6221.
TEST(VerticalSwingingDoor, HalfWayWorkedByHand)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kVertical);
  const fake::RenderResult r = Render(e, MakeClip(e), frames, 0.5);
  ASSERT_EQ(r.result, 1);
  const struct {
    int x, y;
    uint32_t want;
  } cells[] = {
      {122, 288, B(122, 288)}, {123, 288, A(0, 0)},     {200, 288, A(116, 0)}, {596, 288, A(719, 0)},
      {597, 288, B(597, 288)}, {300, 287, B(300, 287)}, {5, 575, A(5, 575)},   {714, 575, A(714, 575)},
  };
  for (const auto& c : cells) EXPECT_EQ(Describe(At(r, w, c.x, c.y)), Describe(c.want)) << c.x << "," << c.y;
  for (int y = 0; y < 288; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(At(r, w, x, y), B(x, y)) << x << "," << y;

  // Hinge at the bottom: the mirror image in the rows' roles.
  const fake::RenderResult bottom = Render(e, MakeClip(e, {{"IsTopDoor", 0}}), frames, 0.5);
  EXPECT_EQ(At(bottom, w, 123, 287), A(0, 575));
  EXPECT_EQ(At(bottom, w, 122, 287), B(122, 287));
  EXPECT_EQ(At(bottom, w, 300, 288), B(300, 288));
  EXPECT_EQ(At(bottom, w, 9, 0), A(9, 0));
}

// Closing at p runs the geometry of opening at 1 - p over the exchanged
// pictures; the door never quite shuts (one open column at 0) nor quite opens
// (two columns at the hinge at 1).
TEST(SwingingDoor, ClosingIsOpeningBackwardsAndTheEndsStayAjar)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  Frames exchanged(w, h);
  std::swap(exchanged.a, exchanged.b);
  for (const char* sign : {kSwing, kVertical}) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    for (double p : {0.25, 0.6})
      EXPECT_EQ(FirstDifference(Render(e, MakeClip(e, {{"IsDoorClosing", 1}}), frames, p).out,
                                Render(e, MakeClip(e), exchanged, 1.0 - p).out, w),
                "")
          << p;
  }
  const fake::Effect& e = Transition(kSwing);
  // At 0 the last column (X = 1 beyond D = 718) is open; at 1 only columns 0
  // and 1 remain, column 1 cut by 180 rows (r = isqrt(720^2 - 1) >> 2).
  const fake::RenderResult start = Render(e, MakeClip(e), frames, 0.0);
  const fake::RenderResult end = Render(e, MakeClip(e), frames, 1.0);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(At(start, w, 719, y), B(719, y)) << y;
    ASSERT_EQ(At(start, w, 0, y), A(0, y)) << y;
    ASSERT_EQ(At(end, w, 0, y), A(0, y)) << y;
    ASSERT_EQ(At(end, w, 1, y) >> 24, y < 180 || y >= h - 180 ? kTagB : kTagA) << y;
    for (int x = 2; x < w; ++x) ASSERT_EQ(At(end, w, x, y), B(x, y)) << x << "," << y;
  }
}

// Divide_X 7: doors 103 wide, the seventh from column 618 reaching column
// 720. Its overreaching column is written onto 719 first, and the real column
// 719 after it: at 0 that column of the door (D = 101) shows A, where the
// overreaching one would be open.
TEST(SwingingDoor, OverreachingColumnIsWrittenBeforeTheRealOne)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kSwing);
  const fake::RenderResult r = Render(e, MakeClip(e, {{"Divide_X", 7}}), frames, 0.0);
  for (int y = 8; y < h - 8; ++y) ASSERT_EQ(At(r, w, 719, y) >> 24, kTagA) << y;
  for (int y = 0; y < h; ++y) ASSERT_EQ(At(r, w, 618, y), A(618, y)) << y;
}

fake::RenderResult Solid(const char* sign, const std::vector<std::pair<std::string, int32_t>>& longs, uint32_t a,
                         uint32_t b, int w, int h, double p, bool pen)
{
  const fake::Effect& e = Transition(sign);
  fake::Clip clip = MakeClip(e, longs);
  if (pen) clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  const std::vector<uint32_t> pa(size_t(w) * h, a), pb(size_t(w) * h, b);
  fake::RenderJob job{&e, &clip, w, h, p, 32, pa.data(), pb.data()};
  return fake::render(Module(), job);
}

// Half way, at the free edge (column 359, cut by 155 rows, quarter fraction
// 359 x 1779 >> 10 & 3 = 3): the edge row takes a quarter of the door and
// three of B without a pen, three of the pen with one. The pen band above it
// is penAlong = 2 rows deep (row 153 its soft edge), and runs 2 columns wide
// beside the free edge.
TEST(SwingingDoor, AntiAliasedEdgeAgainstBOrThePen)
{
  const uint32_t a = 0x40404040u, b = 0xC0C0C0C0u, pen = 0xFF302010u;
  const int w = 720, h = 576;
  const fake::RenderResult plain = Solid(kSwing, {{"IsAntiAlias", 1}}, a, b, w, h, 0.5, false);
  EXPECT_EQ(At(plain, w, 359, 155), 0xA0A0A0A0u);
  EXPECT_EQ(At(plain, w, 359, 420), 0xA0A0A0A0u);
  EXPECT_EQ(At(plain, w, 359, 154), b);
  EXPECT_EQ(At(plain, w, 359, 156), a);

  const fake::RenderResult penned =
      Solid(kSwing, {{"IsAntiAlias", 1}, {"BorderWidth", 2}}, a, b, w, h, 0.5, true);
  EXPECT_EQ(At(penned, w, 359, 155), 0xCF34281Cu); // (a + 3 pen) >> 2
  EXPECT_EQ(At(penned, w, 359, 154), pen);
  EXPECT_EQ(At(penned, w, 359, 153), 0xCF9C9894u); // (3 b + pen) >> 2
  EXPECT_EQ(At(penned, w, 359, 152), b);
  for (int x : {360, 361}) EXPECT_EQ(At(penned, w, x, h / 2), pen) << x;
  EXPECT_EQ(At(penned, w, 362, h / 2), b);

  // The vertical door's edge (row 288, cut by 123 columns, fraction
  // 287 x 1769 >> 10 & 3 = 3) blends the same way.
  const fake::RenderResult vertical = Solid(kVertical, {{"IsAntiAlias", 1}}, a, b, w, h, 0.5, false);
  EXPECT_EQ(At(vertical, w, 123, 288), 0xA0A0A0A0u);
  EXPECT_EQ(At(vertical, w, 122, 288), b);
  EXPECT_EQ(At(vertical, w, 124, 288), a);
}

// 1920 x 480 with one tile at 0.14: column 1620 of the door is cut by 240
// rows, the whole half height, leaving nothing to divide by; it shows B.
TEST(SwingingDoor, DoorColumnCutToNothingShowsB)
{
  const int w = 1920, h = 480;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kSwing);
  const fake::RenderResult r = Render(e, MakeClip(e), frames, 0.14);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(At(r, w, 0, y), A(0, y)) << y;
    ASSERT_EQ(At(r, w, 1620, y), B(1620, y)) << y;
  }
  EXPECT_EQ(At(r, w, 1619, 240) >> 24, kTagA);
}

// Odd frames at every hundredth: every pixel from a picture or the pen, read
// inside the pictures (the sanitizers watch every access). The big frames
// take one tile with every option on; the tiny ones every variant.
void SweepOddFrames(const char* sign)
{
  using Longs = std::vector<std::pair<std::string, int32_t>>;
  const Longs allOn = {{"IsAntiAlias", 1}, {"BorderWidth", 10}, {"IsDoorClosing", 1}, {"IsLeftDoor", 0},
                       {"IsTopDoor", 0}};
  const std::vector<Longs> tiny = {
      {{"IsLeftDoor", 0}, {"IsTopDoor", 0}},
      allOn,
      {{"IsAntiAlias", 1}, {"BorderWidth", 3}, {"Divide_X", 7}, {"Divide_Y", 7}},
      {{"IsAntiAlias", 1}, {"Divide_X", 8}, {"Divide_Y", 3}, {"IsLeftDoor", 0}, {"IsTopDoor", 0}}};
  const std::pair<int, int> sizes[] = {{1920, 480}, {480, 1920}, {720, 100}, {1, 1}, {3, 3}};
  const fake::Effect& e = Transition(sign);
  for (auto [w, h] : sizes) {
    const Frames frames(w, h);
    for (const Longs& longs : w * h > 9 ? std::vector<Longs>{allOn} : tiny) {
      fake::Clip clip = MakeClip(e);
      for (const auto& [name, value] : longs)
        if (e.id(name) >= 0) Set(clip, e, name, value);
      const bool aa = longs.front().first == "IsAntiAlias";
      for (int k = 0; k <= 100; ++k) {
        const fake::RenderResult r = Render(e, clip, frames, k / 100.0);
        ASSERT_EQ(r.result, 1);
        for (size_t i = 0; i < r.out.size(); ++i) {
          const uint32_t px = r.out[i], tag = px >> 24;
          const bool ok = aa ? px != fake::kSentinel
                             : (tag == kTagA || tag == kTagB) && int(px & 0xFFF) < w && int(px >> 12 & 0xFFF) < h;
          ASSERT_TRUE(ok) << w << "x" << h << " p=" << k << " at " << i << ": " << Describe(px);
        }
      }
    }
  }
}

TEST(SwingingDoor, OddFramesAtEveryHundredth) { SweepOddFrames(kSwing); }
TEST(VerticalSwingingDoor, OddFramesAtEveryHundredth) { SweepOddFrames(kVertical); }

} // namespace
