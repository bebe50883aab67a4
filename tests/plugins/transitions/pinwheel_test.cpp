// Pin Wheel: the wedges in whole degrees for both turning senses, the thin
// rays just before the end, the anti-aliased edges, the table square root and
// frames too small for every line.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const char* const kPinWheel = "Pin Wheel (TR plug-in SDK effect)";

fake::RenderResult Turn(int clockwise, int antiAlias, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(kPinWheel);
  return Render(e, MakeClip(e, {{"IsClockwise", clockwise}, {"Anti-Aliasing", antiAlias}}), frames, p);
}

// The angle of a pixel in degrees from its quadrant's measuring axis (the
// sense in which the wedges grow), and its distance from the centre.
double Angle(int x, int y, int hw, int hh)
{
  const double dx = x - hw, dy = y - hh;
  double along, across;
  if (dy < 0 && dx < 0) along = -dx, across = -dy; // lower left: from the left axis downward
  else if (dy < 0) along = -dy, across = dx;       // lower right: from the downward axis rightward
  else if (dx < 0) along = dy, across = -dx;       // upper left: from the upward axis leftward
  else along = dx, across = dy;                    // upper right: from the right axis upward
  return std::atan2(across, along) * 180 / M_PI;
}

// A pixel shows S inside the wedges of the four sectors and F elsewhere. The
// wedges end at a, a + 22, a + 45 and a + 67 whole degrees; the sectors start
// at 0, 22.5, 45 and 67.5 degrees. The main pass compares exact ratios of the
// pixel's position, so only pixels right on an edge are left alone.
TEST(PinWheel, WedgesInWholeDegrees)
{
  struct Case {
    int clockwise;
    double p;
    int a; // the wedge in whole degrees
  };
  const Case cases[] = {
      {0, 0.5, 11}, {1, 0.5, 11}, {0, 0.3, 6}, {1, 0.3, 15}, {0, 0.99, 22}, {1, 0.01, 22}, {0, 0.02, 0},
  };
  const int w = 401, h = 301, hw = 200, hh = 150;
  const Frames frames(w, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "clockwise " << c.clockwise << " p " << c.p);
    const fake::RenderResult r = Turn(c.clockwise, 0, frames, c.p);
    ASSERT_EQ(r.result, 1);
    const std::vector<uint32_t>& f = c.clockwise ? frames.b : frames.a;
    const std::vector<uint32_t>& s = c.clockwise ? frames.a : frames.b;
    const double ends[4] = {c.a + 0.0, c.a + 22.0, c.a + 45.0, c.a + 67.0};
    int raysOfF = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (x == hw || y == hh) continue;
        const double angle = Angle(x, y, hw, hh);
        const int sector = std::min(int(angle / 22.5), 3);
        const double start = sector * 22.5;
        if (std::abs(angle - start) < 0.01 || std::abs(angle - start - 22.5) < 0.01 ||
            std::abs(angle - ends[sector]) < 0.01)
          continue;
        const bool wedge = angle < ends[sector];
        const size_t i = size_t(y) * w + x;
        ASSERT_EQ(r.out[i], (wedge ? s : f)[i]) << "at " << x << "," << y << ", " << angle << " degrees";
        raysOfF += !wedge;
      }
    // At a = 22 the half-degree rays of F between the wedges still show.
    if (c.a == 22) {
      EXPECT_GT(raysOfF, 4 * 4 * 20);
    }
  }
}

// A white, B black: the anti-aliasing pass writes blends of the two.
Frames WhiteAndBlack(int w, int h)
{
  Frames frames(w, h);
  std::fill(frames.a.begin(), frames.a.end(), 0xFFFFFFFFu);
  std::fill(frames.b.begin(), frames.b.end(), 0xFF000000u);
  return frames;
}

uint32_t Grey(int level) { return 0xFF000000u | uint32_t(level) * 0x010101u; }

TEST(PinWheel, AntiAliasedEdges)
{
  // 720 x 576 at p = 0.5: the fixed 45-degree edge of the lower-left
  // quadrant has e = 360 = hw, a y-major walk of major 360 along the
  // diagonal from the centre down to row 0. Each step writes A weighted
  // 0.6667 x 720 / (2 x sqrt(2 x 360^2)), 120 of 255, on the diagonal, and B
  // in the column to its right.
  {
    const Frames frames = WhiteAndBlack(720, 576);
    const fake::RenderResult r = Turn(0, 1, frames, 0.5);
    for (int n = 5; n <= 288; ++n) {
      ASSERT_EQ(r.out[size_t(288 - n) * 720 + 360 - n], Grey(120)) << n;
      ASSERT_EQ(r.out[size_t(288 - n) * 720 + 361 - n], Grey(0)) << n;
    }
    // The main pass alone leaves the diagonal to one picture.
    const fake::RenderResult plain = Turn(0, 0, frames, 0.5);
    EXPECT_NE(plain.out[size_t(188) * 720 + 260], Grey(120));
  }
  // a = 0: the moving edges lie on the sector starts and are still drawn. In
  // the lower left the first one runs along the centre row: 0.6667 of A on
  // the row (170 of 255), B in the row above.
  {
    const Frames frames = WhiteAndBlack(400, 300);
    const fake::RenderResult r = Turn(0, 1, frames, 0.02);
    for (int x = 0; x < 190; ++x) {
      ASSERT_EQ(r.out[size_t(150) * 400 + x], Grey(170)) << x;
      ASSERT_EQ(r.out[size_t(151) * 400 + x], Grey(0)) << x;
    }
  }
  // Every pixel the pass changes lies on or beside one of the 28 edges.
  {
    const int w = 300, h = 200, hw = 150, hh = 100;
    const Frames frames(w, h);
    for (int clockwise : {0, 1}) {
      SCOPED_TRACE(clockwise);
      const double p = 0.37;
      const int a = int((clockwise ? 1 - p : p) * 22.5);
      const fake::RenderResult plain = Turn(clockwise, 0, frames, p), smooth = Turn(clockwise, 1, frames, p);
      int changed = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = size_t(y) * w + x;
          if (smooth.out[i] == plain.out[i]) continue;
          ++changed;
          if (std::abs(x - hw) <= 2 && std::abs(y - hh) <= 2) continue;
          const double angle = Angle(x, y, hw, hh), radius = std::hypot(x - hw, y - hh);
          double nearest = 90;
          for (double edge : {0.0, 22.5, 45.0, 67.5, 90.0, a + 0.0, a + 22.0, a + 45.0, a + 67.0})
            nearest = std::min(nearest, std::abs(angle - edge));
          ASSERT_LE(nearest * M_PI / 180 * radius, 2.5) << "at " << x << "," << y << ", " << angle << " degrees";
        }
      EXPECT_GT(changed, 4 * 7 * 50);
    }
  }
}

// The table root takes the top 13 mantissa bits: within 2^-13 of the true
// root, exact where those bits are the whole number.
TEST(PinWheel, TableSquareRoot)
{
  EXPECT_EQ(kvt::TableSqrt(0), 0.0);
  for (double s : {1.0, 4.0, 40000.0, 129600.0, 1048576.0, 1099511627776.0})
    EXPECT_EQ(kvt::TableSqrt(s), std::sqrt(s)) << s;
  for (int base : {1, 2, 3, 100, 288, 360, 1000})
    for (int e = 0; e < 25000; e += 7) {
      const double s = double(base) * base + double(e) * e;
      const double root = std::sqrt(s);
      ASSERT_LE(std::abs(kvt::TableSqrt(s) - root), root / 8192) << s;
    }
}

// Frames too small for some lines: nothing is written outside (the
// sanitizers watch the writes) and every pixel is written.
TEST(PinWheel, TinyFramesWithAntiAliasing)
{
  for (auto [w, h] : {std::pair{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}, {1, 9}, {9, 1}, {4, 3}}) {
    const Frames frames(w, h);
    for (int clockwise : {0, 1})
      for (int k = 1; k < 40; ++k) {
        const fake::RenderResult r = Turn(clockwise, 1, frames, k / 40.0);
        ASSERT_EQ(r.result, 1);
        for (uint32_t px : r.out) ASSERT_NE(px, fake::kSentinel) << w << "x" << h << " p=" << k / 40.0;
      }
  }
}

} // namespace
