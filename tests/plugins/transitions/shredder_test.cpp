// Random Dissolve and Shredder: what their unseeded draws may and may not do.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(RandomDissolve, RevealsAtMostCountCellsPerBlock)
{
  const fake::Effect& e = Transition("Random Dissolve (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e);
  // Up to 0.5 the first clip with up to n = trunc(16 p) cells of the second;
  // above it the second with up to 16 - n cells of the first.
  struct Case {
    double p;
    uint32_t base;
    int most;
  };
  const Case cases[] = {{0.0, fake::kTagA, 0},  {0.2, fake::kTagA, 3}, {0.5, fake::kTagA, 8},
                        {0.5001, fake::kTagB, 8}, {0.9, fake::kTagB, 2}, {1.0, fake::kTagB, 0}};
  for (auto [w, h] : {std::pair{16, 12}, {13, 10}, {3, 2}}) {
    const Frames frames(w, h);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " p " << c.p);
      const fake::RenderResult r = Render(e, clip, frames, c.p);
      ASSERT_EQ(r.result, 1);
      for (int by = 0; by < h; by += 4)
        for (int bx = 0; bx < w; bx += 4) {
          int others = 0, cells = 0;
          for (int y = by; y < std::min(by + 4, h); ++y)
            for (int x = bx; x < std::min(bx + 4, w); ++x) {
              const uint32_t px = r.out[size_t(y) * w + x];
              ASSERT_EQ(px & 0xFFFFFF, frames.a[size_t(y) * w + x] & 0xFFFFFF) << "from its own place";
              others += px >> 24 != c.base;
              ++cells;
            }
          EXPECT_LE(others, c.most);
          // A whole block gets at least one draw in.
          if (cells == 16 && c.most > 0) {
            EXPECT_GT(others, 0);
          }
        }
    }
  }
  // Unseeded: the cells move from frame to frame.
  const Frames frames(64, 48);
  fake::RenderJob job{&e, &clip, 64, 48, 0.3, 32, frames.a.data(), frames.b.data()};
  EXPECT_NE(fake::render(Module(), job).out, fake::render(Module(), job).out);
}

TEST(Shredder, TheFrontStaysInItsBandAndEndsStraight)
{
  const fake::Effect& e = Transition("Shredder (TR plug-in SDK effect)");
  const int w = 40, h = 30;
  const Frames frames(w, h);
  for (int direction : {0, 1, 2, 3}) {
    const fake::Clip clip = MakeClip(e, {{"Direction", direction}});
    const bool rows = direction <= 1;
    const int length = rows ? w : h, lines = rows ? h : w;
    for (double p : {0.0, 0.1, 0.5, 0.8, 0.99, 1.0}) {
      SCOPED_TRACE(::testing::Message() << "Direction " << direction << " p " << p);
      const fake::RenderResult r = Render(e, clip, frames, p);
      ASSERT_EQ(r.result, 1);
      const int s = int(length * p);
      for (int line = 0; line < lines; ++line) {
        // B's pixels of the row (column), counted from the edge the shredder
        // starts at, make one run.
        int run = 0;
        bool ended = false;
        for (int i = 0; i < length; ++i) {
          int x, y;
          if (rows) {
            x = direction == 0 ? i : w - 1 - i;
            y = line;
          } else {
            x = line;
            y = direction == 3 ? i : h - 1 - i;
          }
          const size_t at = size_t(y) * w + x;
          const bool fromB = r.out[at] == frames.b[at];
          ASSERT_TRUE(fromB || r.out[at] == frames.a[at]);
          if (fromB) {
            ASSERT_FALSE(ended) << "a second run at " << x << "," << y;
            ++run;
          } else {
            ended = true;
          }
        }
        // The last row (column) is cut straight at s; at the end B fills it.
        const bool last = line == lines - 1;
        if (p == 1.0) {
          EXPECT_EQ(run, length);
        } else if (last) {
          EXPECT_EQ(run, s);
        } else {
          EXPECT_LE(run, s);
          EXPECT_GE(run, std::max(0, 2 * s - length + 1));
        }
      }
    }
  }
}

} // namespace
