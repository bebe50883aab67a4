// Origami Unfold: the folds worked out by hand on a 720 x 576 tile (TW 720,
// hw 360, qw 180; TH 576, hh 288, qh 144), the phase boundaries, tiny tiles,
// the anti-aliasing windows, and odd frames under the sanitizers.
#include "testmodule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fake::kTagA;
using fake::kTagB;
using fake::tagged;

const char* const kOrigami = "Origami Unfold (TR plug-in SDK effect)";
using Longs = std::vector<std::pair<std::string, int32_t>>;

// Unfold off: F is A folding away, R is B uncovered, T = trunc(10000 p).
const Longs kFolding = {{"IsUnfolding", 0}};

uint32_t At(const fake::RenderResult& r, int w, int x, int y) { return r.out[size_t(y) * w + x]; }
uint32_t F(int x, int y) { return tagged(kTagA, x, y); }
uint32_t R(int x, int y) { return tagged(kTagB, x, y); }

// The per-byte mean of the centre pixel and the listed window.
uint32_t WindowMean(uint32_t centre, const std::vector<uint32_t>& window)
{
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sum = centre >> shift & 0xFF;
    for (uint32_t p : window) sum += p >> shift & 0xFF;
    out |= sum / uint32_t(window.size() + 1) << shift;
  }
  return out;
}

struct Cell {
  int x, y;
  uint32_t want;
};

void ExpectCells(const fake::RenderResult& r, int w, std::initializer_list<Cell> cells)
{
  for (const Cell& c : cells) EXPECT_EQ(Describe(At(r, w, c.x, c.y)), Describe(c.want)) << c.x << "," << c.y;
}

// T = 0 folds by one column already: s 1, d 4, k 91, z 4118, N 0. Column 0
// and its mirror 719 show R, and wedges of R run along the flaps' bottom and
// top edges, (180 - i) x 91 >> 12 rows deep: 3 at the outer edge, none from
// column 135 in. 2 x 576 + 4 x (44 x 3 + 45 x 2 + 45) = 2220 pixels of R.
TEST(OrigamiUnfold, TheFirstStepFoldsOneColumn)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kOrigami);
  const fake::RenderResult r = Render(e, MakeClip(e, kFolding), frames, 0.0);
  ASSERT_EQ(r.result, 1);
  int revealed = 0;
  for (size_t i = 0; i < r.out.size(); ++i) {
    const uint32_t px = r.out[i];
    if (px >> 24 == kTagB) {
      ASSERT_EQ(px, R(int(i % w), int(i / w))) << "R in place";
      ++revealed;
    } else {
      ASSERT_EQ(px >> 24, kTagA) << Describe(px);
    }
  }
  EXPECT_EQ(revealed, 2220);
  // The flap at column 100 is inset by 1 row and reads F's column
  // 99 x 4118 >> 12 = 99, row (j - 1) x 576 / 574.
  ExpectCells(r, w, {{1, 2, R(1, 2)}, {1, 3, F(0, 0)}, {718, 573, R(718, 573)}, {100, 200, F(99, 199)},
                     {0, 300, R(0, 300)}, {400, 5, F(400, 5)}});

  // With the defaults (Unfold on) that picture is the end, with the roles
  // exchanged; the start is the first picture throughout.
  const fake::RenderResult end = Render(e, MakeClip(e), frames, 1.0);
  int kept = 0;
  for (size_t i = 0; i < end.out.size(); ++i) kept += end.out[i] >> 24 == kTagA;
  EXPECT_EQ(kept, 2220);
  EXPECT_EQ(FirstDifference(Render(e, MakeClip(e), frames, 0.0).out, frames.a, w), "");
  EXPECT_EQ(FirstDifference(Render(e, MakeClip(e, kFolding), frames, 1.0).out, frames.b, w), "");
}

// T = 1666: s 89, d 38, k 1710, z 8101, N 1. Columns left of 89 are open; the
// flap's outer column 89 is cut by 91 x 1710 >> 12 = 37 rows, column 150 by
// 12 and reads F's column 61 x 8101 >> 12 = 120. Anti-aliased, a window of
// one column on either side.
TEST(OrigamiUnfold, SideQuartersHalfTurned)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kOrigami);
  const fake::RenderResult r = Render(e, MakeClip(e, kFolding), frames, 0.16665);
  ExpectCells(r, w, {{88, 288, R(88, 288)}, {89, 36, R(89, 36)}, {89, 37, F(0, 0)}, {89, 100, F(0, 72)},
                     {150, 11, R(150, 11)}, {150, 100, F(120, 91)}, {569, 100, F(599, 91)},
                     {150, 475, F(120, 484)}, {180, 0, F(180, 0)}, {539, 0, F(539, 0)}});
  const fake::RenderResult aa = Render(e, MakeClip(e, {{"IsUnfolding", 0}, {"IsAntiAlias", 1}}), frames, 0.16665);
  EXPECT_EQ(At(aa, w, 150, 100), WindowMean(F(120, 91), {F(119, 91), F(120, 91), F(121, 91)}));
}

// T = 3333, the last step of the first phase: s 179, d 45, k 184320, z
// 737280, N 90. Only column 179 (and 540) of each flap is left, cut by 45
// rows. With BorderWidth 2 the pen depth is 2 + (184320 x 6 >> 14) = 69: the
// open column 178 (cut 90) takes the pen from row 21, column 177 (cut 135)
// from row 66. The window spans F's columns 0 .. 90 around the flap's source
// column 0.
TEST(OrigamiUnfold, EndOfTheFirstPhase)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kOrigami);
  const fake::RenderResult r = Render(e, MakeClip(e, kFolding), frames, 0.33335);
  ExpectCells(r, w, {{178, 300, R(178, 300)}, {179, 44, R(179, 44)}, {179, 45, F(0, 0)}, {179, 100, F(0, 65)},
                     {180, 0, F(180, 0)}, {540, 100, F(719, 65)}, {541, 100, R(541, 100)}});

  fake::Clip pen = MakeClip(e, {{"IsUnfolding", 0}, {"BorderWidth", 2}});
  pen.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  const uint32_t P = 0xFF302010u;
  ExpectCells(Render(e, pen, frames, 0.33335), w,
              {{178, 20, R(178, 20)}, {178, 21, P}, {177, 65, R(177, 65)}, {177, 66, P}, {176, 200, R(176, 200)},
               {179, 0, P}, {179, 45, F(0, 0)}});

  const fake::RenderResult aa = Render(e, MakeClip(e, {{"IsUnfolding", 0}, {"IsAntiAlias", 1}}), frames, 0.33335);
  std::vector<uint32_t> window;
  for (int x = 0; x <= 90; ++x) window.push_back(F(x, 65));
  EXPECT_EQ(At(aa, w, 179, 100), WindowMean(F(0, 65), window));
}

// 3333 is still the first phase (the middle strip untouched), 3334 the second
// (its bottom row open). 6666 is still the second (row 144 of the middle in
// place), 6667 the third (R under the halves, whose edge at column 300 starts
// at row 145).
TEST(OrigamiUnfold, PhaseBoundaries)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kOrigami);
  const fake::Clip clip = MakeClip(e, kFolding);
  EXPECT_EQ(At(Render(e, clip, frames, 0.33335), w, 300, 0), F(300, 0));
  EXPECT_EQ(At(Render(e, clip, frames, 0.33345), w, 300, 0), R(300, 0));
  EXPECT_EQ(At(Render(e, clip, frames, 0.66665), w, 300, 144), F(300, 144));
  const fake::RenderResult third = Render(e, clip, frames, 0.66675);
  EXPECT_EQ(At(third, w, 300, 144), R(300, 144));
  EXPECT_EQ(At(third, w, 300, 145) >> 24, kTagA);
  EXPECT_EQ(At(third, w, 100, 300), R(100, 300));
}

// Tiles whose quarter is 1 or less: s is held at Q - 1, so Q - s = 1 and
// nothing turns. A 7 x 5 tile half way (qh = 1): the side quarters are open,
// the middle strip in place. Tiles two pixels wide and high (qw = qh = 0)
// stay F until the end.
TEST(OrigamiUnfold, TinyQuarters)
{
  const fake::Effect& e = Transition(kOrigami);
  const Frames small(7, 5);
  const fake::RenderResult r = Render(e, MakeClip(e, kFolding), small, 0.5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      ASSERT_EQ(At(r, 7, x, y), x < 2 || x > 4 ? R(x, y) : F(x, y)) << x << "," << y;

  const Frames grid(16, 16);
  const Longs eight = {{"IsUnfolding", 0}, {"Divide_X", 8}, {"Divide_Y", 8}};
  for (double p : {0.0, 0.2, 0.5, 0.8, 0.9999})
    EXPECT_EQ(FirstDifference(Render(e, MakeClip(e, eight), grid, p).out, grid.a, 16), "") << p;
  EXPECT_EQ(FirstDifference(Render(e, MakeClip(e, eight), grid, 1.0).out, grid.b, 16), "");
}

// At the end of the second phase (T = 6666, Q - s = 1, N = (Q x 4096 + 3072)
// >> 13) the row windows of the upper mirrored pixels stop a row short of the
// tile's top, or four rows short when Divide_Y is 7; the lower ones reach the
// tile's bottom.
TEST(OrigamiUnfold, SecondPhaseWindows)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kOrigami);
  struct Case {
    int divideY;
    int j, N, sourceColumn, th, limit; // the flap's row, window, source column at x = 300, tile height, top bound
  };
  // Divide_Y 1: qh 144, s 143, d 36, dh 36, edge 216, hs 5120, column 285.
  // Divide_Y 7: TH 83, qh 21, s 20, d 5, dh 5, edge 185, hs 4213, column 298.
  const Case cases[] = {{1, 143, 72, 285, 576, 574}, {7, 20, 10, 298, 83, 78}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divideY);
    const fake::RenderResult r =
        Render(e, MakeClip(e, {{"IsUnfolding", 0}, {"IsAntiAlias", 1}, {"Divide_Y", c.divideY}}), frames, 0.66665);
    std::vector<uint32_t> lower, upper;
    for (int y = 0; y <= c.N; ++y) lower.push_back(F(c.sourceColumn, y));
    for (int y = c.th - 1 - c.N; y <= c.limit; ++y) upper.push_back(F(c.sourceColumn, y));
    EXPECT_EQ(Describe(At(r, w, 300, c.j)), Describe(WindowMean(F(c.sourceColumn, 0), lower)));
    EXPECT_EQ(Describe(At(r, w, 300, c.th - 1 - c.j)), Describe(WindowMean(F(c.sourceColumn, c.th - 1), upper)));
  }
}

// Odd frames at every hundredth: every pixel from a picture or the pen, read
// inside the pictures (the sanitizers watch every access). The big frames
// take one tile with every option on; the tiny ones every variant.
TEST(OrigamiUnfold, OddFramesAtEveryHundredth)
{
  const Longs allOn = {{"IsAntiAlias", 1}, {"BorderWidth", 10}, {"IsUnfolding", 0}};
  const std::vector<Longs> tiny = {
      kFolding,
      allOn,
      {{"IsAntiAlias", 1}, {"BorderWidth", 3}, {"Divide_X", 7}, {"Divide_Y", 7}},
      {{"IsAntiAlias", 1}, {"Divide_X", 8}, {"Divide_Y", 3}, {"BorderWidth", 1}, {"IsUnfolding", 0}}};
  const std::pair<int, int> sizes[] = {{1920, 480}, {480, 1920}, {720, 100}, {1, 1}, {3, 3}};
  const fake::Effect& e = Transition(kOrigami);
  for (auto [w, h] : sizes) {
    const Frames frames(w, h);
    for (const Longs& longs : w * h > 9 ? std::vector<Longs>{allOn} : tiny) {
      const fake::Clip clip = MakeClip(e, longs);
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

} // namespace
