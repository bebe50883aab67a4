// Builder: hand-worked walls. Each case lists, per row, the columns that show
// B; every other pixel must be A, and every pixel comes from its own place.
#include "testmodule.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using fake::tagged;

struct Wall {
  int w, h;
  int direction, nx, ny;
  double p;
  // Whether (x, y) shows B.
  std::function<bool(int x, int y)> showsB;
  const char* what;
};

void Check(const Wall& c)
{
  SCOPED_TRACE(c.what);
  const fake::Effect& e = Transition("Builder (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e, {{"Direction", c.direction}, {"Divide_X", c.nx}, {"Divide_Y", c.ny}});
  const Frames frames(c.w, c.h);
  const fake::RenderResult r = Render(e, clip, frames, c.p);
  ASSERT_EQ(r.result, 1);
  std::vector<uint32_t> want(r.out.size());
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x)
      want[size_t(y) * c.w + x] = tagged(c.showsB(x, y) ? fake::kTagB : fake::kTagA, x, y);
  EXPECT_EQ(FirstDifference(r.out, want, c.w), "");
}

TEST(Builder, HandWorkedWalls)
{
  const Wall walls[] = {
      // 576 rows: courses of 58 rows, 10 of them; the wall is 7200 pixels long.
      {720, 576, 0, 1, 1, 0.05, [](int x, int y) { return y < 58 && x < 360; },
       "p 0.05: the first course half laid from the left, at the bottom"},
      {720, 576, 0, 1, 1, 0.125, [](int x, int y) { return y < 58 || (y < 116 && x >= 540); },
       "p 0.125: first course done, the second a quarter laid from the right"},
      {720, 576, 1, 1, 1, 0.125, [](int x, int y) { return y >= 518 || (y >= 460 && x >= 540); },
       "Build Va Down, p 0.125: the same wall from the top"},
      {720, 576, 0, 1, 1, 0.95, [](int x, int y) { return y < 522 || x >= 360; },
       "p 0.95: the tenth course is 54 rows and half laid from the right"},
      // 100 wide in 8 columns: tiles of 13, the last 9; 20 rows: courses of 2.
      // Walls of 130 (last 90) pixels: 6 laid in each tile, 4 in the last.
      {100, 20, 0, 8, 1, 0.05,
       [](int x, int y) { return y < 2 && (x < 91 ? x % 13 < 6 : x < 95); },
       "Divide_X 8 on 100 columns"},
      // 10 rows in 3 tile rows of 4: laid from the top, the narrow one at the
      // bottom (rows 0, 1). Half of each wall: 2 courses of 1 row (1 in the
      // narrow tile).
      {10, 10, 0, 1, 3, 0.5, [](int, int y) { return y == 6 || y == 7 || y == 2 || y == 3 || y == 0; },
       "Divide_Y 3, Build Vb Up"},
      // Building down the grid starts at row 0: tiles [0,4), [4,8), [8,10).
      {10, 10, 1, 1, 3, 0.5, [](int, int y) { return y == 3 || y == 2 || y == 7 || y == 6 || y == 9; },
       "Divide_Y 3, Build Va Down"},
  };
  for (const Wall& wall : walls) Check(wall);
}

// 720 columns in 8 tiles of 90: every tile holds the same wall.
TEST(Builder, EightTilesOf90)
{
  Check({720, 576, 0, 8, 1, 0.05, [](int x, int y) { return y < 58 && x % 90 < 45; }, "Divide_X 8 on 720 columns"});
}

} // namespace
