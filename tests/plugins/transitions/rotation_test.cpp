// Rotation: whole-degree steps, the picture turned about its hinge, rows that
// reach past the frame's top corner, and reads kept inside the frame.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using fake::tagged;

const char* const kRotation = "Rotation (TR plug-in SDK effect)";

// Progress in the middle of whole degree f.
double Degree(int f) { return (f + 0.5) / 90; }

fake::RenderResult Turn(int hinge, int w, int h, double p)
{
  const fake::Effect& e = Transition(kRotation);
  return Render(e, MakeClip(e, {{"Direction", hinge}}), Frames(w, h), p);
}

TEST(Rotation, TurnsInWholeDegrees)
{
  for (int hinge : {0, 1}) {
    for (int f : {1, 17, 45, 89}) {
      SCOPED_TRACE(::testing::Message() << "hinge " << hinge << " degree " << f);
      const std::vector<uint32_t> mid = Turn(hinge, 64, 48, Degree(f)).out;
      EXPECT_EQ(Turn(hinge, 64, 48, (f + 0.01) / 90).out, mid);
      EXPECT_EQ(Turn(hinge, 64, 48, (f + 0.99) / 90).out, mid);
      EXPECT_NE(Turn(hinge, 64, 48, Degree(f - 1)).out, mid);
    }
  }
  // The last degree before the end still shows some of A on a tall frame.
  const std::vector<uint32_t> last = Turn(0, 16, 200, 89.99 / 90).out;
  EXPECT_NE(std::count_if(last.begin(), last.end(), [](uint32_t px) { return px >> 24 == fake::kTagA; }), 0);
}

// Every pixel of the turned picture shows A where turning its position back
// about the hinge lands (to the truncations' pixels, and one more where a
// read is held at the frame's edge), every other pixel B in
// place; walked over every degree, both hinges and odd sizes. A read past
// the frame's right edge would land on the next row's first columns and show
// here as a column far from the turned one.
TEST(Rotation, PictureTurnsAboutItsHingeAndReadsStayInside)
{
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 3}, {7, 5}, {72, 58}, {33, 17}, {101, 7}, {5, 99}, {64, 48}};
  for (auto [w, h] : sizes) {
    for (int hinge : {0, 1}) {
      for (int f = 0; f <= 90; ++f) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " hinge " << hinge << " degree " << f);
        const fake::RenderResult r = Turn(hinge, w, h, f == 90 ? 1.0 : Degree(f));
        ASSERT_EQ(r.result, 1);
        const double a = f * 0.0174533, s = std::sin(a), c = std::cos(a);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const uint32_t px = r.out[size_t(y) * w + x];
            const int sx = int(px & 0xFFF), sy = int(px >> 12 & 0xFFF);
            ASSERT_TRUE(sx < w && sy < h) << Describe(px);
            if (px >> 24 == fake::kTagB) {
              ASSERT_EQ(px, tagged(fake::kTagB, x, y));
              continue;
            }
            ASSERT_EQ(px >> 24, fake::kTagA);
            // Distances from the hinge: across the top edge and down from it.
            const double u = hinge == 1 ? w - 1 - x : x, down = h - 1 - y;
            const double su = c * u + s * down, sdown = c * down - s * u;
            const int gotU = hinge == 1 ? w - 1 - sx : sx, gotDown = h - 1 - sy;
            ASSERT_LE(std::abs(gotU - su), 3.0) << "at " << x << "," << y << ": " << Describe(px);
            ASSERT_LE(std::abs(gotDown - sdown), 3.0) << "at " << x << "," << y << ": " << Describe(px);
          }
        }
      }
    }
  }
}

TEST(Rotation, HandWorkedPixels)
{
  struct Case {
    int hinge, w, h, degree, x, y;
    const char* want;
    const char* what;
  };
  const Case cases[] = {
      // 30 degrees: the table's sine is a hair above 0.5, so v = trunc(58 -
      // 36.00001) = 21; cos 0.866, tan 0.577, cot 1.732. Row 1 lies below v:
      // r = 56, the edge x <= trunc(62 - 0.577 x 19) = 51.
      {0, 72, 58, 30, 49, 1, "A(70,33)", "Top Left, row 1: column 42 + 28, row 24 - 48 + 57"},
      {0, 72, 58, 30, 51, 1, "A(71,34)", "the last picture column reads column 44 + 28 = 72, held at 71"},
      {0, 72, 58, 30, 52, 1, "B(52,1)", "and beyond it B"},
      // Rows at or above v: x < trunc(r x 1.732).
      {0, 72, 58, 30, 0, 57, "B(0,57)", "the top row is outside the picture"},
      {0, 72, 58, 30, 0, 56, "A(0,57)", "r = 1: column 0 only"},
      {0, 72, 58, 30, 1, 56, "B(1,56)", "r = 1: column 1 outside"},
      // Top Right mirrors it: x > trunc(71 - 1.732 r).
      {1, 72, 58, 30, 70, 56, "A(70,57)", "Top Right, r = 1: column 71 - 0.866, row 57 + 0.5"},
      {1, 72, 58, 30, 69, 56, "B(69,56)", "r = 1: the one before it outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fake::RenderResult r = Turn(c.hinge, c.w, c.h, Degree(c.degree));
    EXPECT_EQ(Describe(r.out[size_t(c.y) * c.w + c.x]), c.want);
  }
}

// A frame so wide that at 60 degrees the free corner lies below the bottom
// row (v <= 0): every row takes the top-edge test, columns [0, trunc(r x
// cot 60)) of row r = H - 1 - y.
TEST(Rotation, WideFrameUsesTheTopEdgeInEveryRow)
{
  const int w = 200, h = 20;
  const fake::RenderResult r = Turn(0, w, h, Degree(60));
  const std::pair<int, int> rows[] = {{0, 0}, {1, 0}, {2, 1}, {5, 2}, {12, 6}, {19, 10}}; // r, picture columns
  for (auto [down, columns] : rows) {
    SCOPED_TRACE(down);
    const int y = h - 1 - down;
    int count = 0;
    for (int x = 0; x < w; ++x) count += r.out[size_t(y) * w + x] >> 24 == fake::kTagA;
    EXPECT_EQ(count, columns);
    EXPECT_EQ(r.out[size_t(y) * w + columns], tagged(fake::kTagB, columns, y));
  }
}

// The tables take whole degrees with the module's factor 0.0174533, not
// pi / 180: sin 180 is a hair below 0. The cotangent is the reciprocal of the
// unrounded tangent, and the poles hold 1e9 and 0.
TEST(DegreeTables, WholeDegreesWithTheModulesFactor)
{
  const kvt::DegreeTables& t = kvt::Degrees();
  EXPECT_EQ(&t, &kvt::Degrees()) << "built once";
  EXPECT_EQ(t.sin[30], float(std::sin(30 * 0.0174533)));
  EXPECT_EQ(t.cos[359], float(std::cos(359 * 0.0174533)));
  EXPECT_LT(t.sin[180], 0.0f);
  EXPECT_EQ(t.tan[45], float(std::tan(45 * 0.0174533)));
  EXPECT_EQ(t.cot[1], float(1 / std::tan(0.0174533)));
  EXPECT_EQ(t.cot[179], float(1 / std::tan(179 * 0.0174533)));
  EXPECT_EQ(t.tan[0], 0.0f);
  EXPECT_EQ(t.cot[0], 1e9f);
  EXPECT_EQ(t.tan[90], 1e9f);
  EXPECT_EQ(t.cot[90], 0.0f);
}

} // namespace
