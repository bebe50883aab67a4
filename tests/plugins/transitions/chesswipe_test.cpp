// Chess Wipe: hand-worked frames. Square indices are written with integer
// arithmetic: with s pixels per square, trunc(x / s + 0.5) = (x + s / 2) / s.
#include "testmodule.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using fake::tagged;

enum Source { kA, kB };

struct Case {
  int w, h, direction;
  double p;
  std::function<Source(int x, int y)> source;
  const char* what;
};

std::vector<uint32_t> RenderChess(int w, int h, int direction, double p)
{
  const fake::Effect& e = Transition("Chess Wipe (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e, {{"Direction", direction}});
  const fake::RenderResult r = Render(e, clip, Frames(w, h), p);
  EXPECT_EQ(r.result, 1);
  return r.out;
}

// 720 x 576: squares of 72 pixels, the first column and the top row of
// squares 36 wide because of the half-square offset.
Source Board720(int x, int y) { return ((x + 36) / 72 + (575 - y + 36) / 72) % 2 ? kB : kA; }

// 64 x 64: squares of 8; r is the row coordinate in pixels.
Source Board64(int x, int r) { return ((x + 4) / 8 + (r + 4) / 8) % 2 ? kB : kA; }

TEST(ChessWipe, HandWorkedFrames)
{
  const Case cases[] = {
      {720, 576, 0, 0.5, Board720, "Left > Right at 0.5: the whole chessboard"},
      {720, 576, 1, 0.5, Board720, "Right > Left at 0.5: the whole chessboard"},
      {720, 576, 0, 0.25, [](int x, int y) { return x < 360 ? Board720(x, y) : kA; },
       "Left > Right at 0.25: the board has come half way"},
      {720, 576, 0, 0.75, [](int x, int y) { return x < 360 ? kB : Board720(x, y); },
       "Left > Right at 0.75: B has filled the left half"},
      {720, 576, 1, 0.25, [](int x, int y) { return x < 360 ? kA : Board720(x, y); },
       "Right > Left at 0.25"},
      {720, 576, 1, 0.75, [](int x, int y) { return x < 360 ? Board720(x, y) : kB; },
       "Right > Left at 0.75"},
      // Top > Bottom starts at the top of the picture, the last rows in memory.
      {64, 64, 2, 0.125, [](int x, int y) { return y < 48 ? kA : Board64(x, y); },
       "Top > Bottom at 0.125: the board over the top 16 rows"},
      {64, 64, 2, 0.75, [](int x, int y) { return y < 32 ? Board64(x, 31 - y) : kB; },
       "Top > Bottom at 0.75: B over the top half"},
      {64, 64, 3, 0.125, [](int x, int y) { return y < 16 ? Board64(x, 15 - y) : kA; },
       "Bottom > Top at 0.125: the board over rows 0 to 15"},
      {64, 64, 3, 0.75, [](int x, int y) { return y < 32 ? kB : Board64(x, 95 - y); },
       "Bottom > Top at 0.75: B over the bottom half"},
      // The shorter side decides the square: 32 rows, squares of 4.
      {64, 32, 0, 0.5, [](int x, int y) { return ((x + 2) / 4 + (31 - y + 2) / 4) % 2 ? kB : kA; },
       "64 x 32: squares of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint32_t> out = RenderChess(c.w, c.h, c.direction, c.p);
    std::vector<uint32_t> want(out.size());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) want[size_t(y) * c.w + x] = tagged(c.source(x, y) == kB ? fake::kTagB : fake::kTagA, x, y);
    EXPECT_EQ(FirstDifference(out, want, c.w), "");
  }
}

TEST(ChessWipe, UnknownDirectionsActAsLeftToRight)
{
  for (int direction : {4, -1, 9})
    for (double p : {0.2, 0.5, 0.8})
      EXPECT_EQ(RenderChess(40, 30, direction, p), RenderChess(40, 30, 0, p)) << direction << " p=" << p;
}

} // namespace
