// Fill Geometry through the fake host: the two mask passes it asks for and
// how it composes their coverage with the background.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

enum {
  kBackground,
  kGeometry,
  kMethod,
  kColor,
  kOpacity,
  kFuzziness,
  kShadowColor,
  kShadowOpacity,
  kShadowFuzziness,
  kShadowAngle,
  kShadowOffset,
  kShadowAlpha
};

void* const kShape = reinterpret_cast<void*>(0xF16);
void* const kBg = reinterpret_cast<void*>(0xB6);

// A 20 x 12 frame and a rectangle (2, 2)-(10.5, 8): whole pixels inside, a
// half-covered column at x = 10.
void setUp(FakeHost& h)
{
  h.inst.Width = 20;
  h.inst.Height = 12;
  h.geos[kGeometry] = kShape;
  h.shapes[kShape] = polygon({{2, 2}, {10.5, 2}, {10.5, 8}, {2, 8}});
  h.longs[kMethod] = 1;
  h.colors[kColor] = {200, 100, 50};
  h.colors[kShadowColor] = {10, 20, 30};
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kFuzziness, 0.0);
  h.setFloat(kShadowOpacity, 0.0);
  h.setFloat(kShadowFuzziness, 0.0);
  h.setFloat(kShadowAngle, 0.125);
  h.setFloat(kShadowOffset, 0.1);
}

} // namespace

TEST(FillGeometry, NoBackgroundPremultipliesTheFill)
{
  // The default ShadowOpacity 0 asks for one mask, the fill's.
  for (double opacity : {1.0, 0.5}) {
    SCOPED_TRACE(opacity);
    FakeHost h("Kelmora");
    setUp(h);
    h.setFloat(kOpacity, opacity);
    Result out(FillGeometry_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    ASSERT_EQ(h.maskCalls.size(), 1u);
    EXPECT_EQ(h.maskCalls[0].method, 1);
    EXPECT_EQ(h.maskCalls[0].colour, (std::array<uint8_t, 4>{200, 100, 50, 255}));
    EXPECT_EQ(h.maskCalls[0].offsetX, 0);
    EXPECT_EQ(h.maskCalls[0].offsetY, 0);
    const struct {
      int x, y, alpha;
    } cells[] = {{5, 5, 255}, {10, 5, 127}, {0, 0, 0}, {15, 5, 0}};
    for (const auto& c : cells) {
      SCOPED_TRACE(c.x);
      const uint8_t* p = px(out.get(), c.x, c.y);
      ASSERT_NEAR(p[3], c.alpha, 1);
      const int v = int(p[3] * opacity);
      EXPECT_EQ(p[0], 200 * v / 255);
      EXPECT_EQ(p[1], 100 * v / 255);
      EXPECT_EQ(p[2], 50 * v / 255);
    }
  }
}

TEST(FillGeometry, FillOverBackground)
{
  FakeHost h("Kelmora");
  setUp(h);
  h.setFloat(kOpacity, 0.5);
  h.inputs[kBackground] = kBg;
  h.addRender(kBg, makePic(20, 12, {0, 0, 255, 200}).release());
  Result out(FillGeometry_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  const int k = int(255 * 0.5 * 4096 / 255); // 2048
  const uint8_t* in = px(out.get(), 5, 5);
  EXPECT_EQ(in[0], (200 * k) >> 12);
  EXPECT_EQ(in[1], (100 * k) >> 12);
  EXPECT_EQ(in[2], (255 * (4096 - k) + 50 * k) >> 12);
  EXPECT_EQ(in[3], 255);
  const uint8_t* outside = px(out.get(), 15, 5);
  EXPECT_EQ((std::array<int, 4>{outside[0], outside[1], outside[2], outside[3]}), (std::array<int, 4>{0, 0, 255, 0}));
  EXPECT_TRUE(h.faults.empty()) << h.faults.front();
}

TEST(FillGeometry, ShadowPassShiftsAndBlurs)
{
  // W = 720, ShadowOffset 0.5: 36 pixels; pixel aspect 1.2 stretches the
  // vertical part only.
  const struct {
    double angle, dx, dy;
  } cases[] = {{0.0, 0.0, 36 * 1.2}, {0.25, 36.0, 0.0}, {0.5, 0.0, -36 * 1.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    FakeHost h("Kelmora");
    setUp(h);
    h.inst.Width = 720;
    h.inst.Height = 20;
    h.inst.PixelAspect = 1.2;
    h.setFloat(kShadowOpacity, 0.5);
    h.setFloat(kShadowAngle, c.angle);
    h.setFloat(kShadowOffset, 0.5);
    h.setFloat(kShadowFuzziness, 0.5);
    h.setFloat(kFuzziness, 1.0);
    Result out(FillGeometry_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    ASSERT_EQ(h.maskCalls.size(), 2u);
    EXPECT_EQ(h.maskCalls[0].colour, (std::array<uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_NEAR(h.maskCalls[0].offsetX, c.dx, 1e-9);
    EXPECT_NEAR(h.maskCalls[0].offsetY, c.dy, 1e-9);
    EXPECT_NEAR(h.maskCalls[0].blur, 50, 1e-9);
    EXPECT_NEAR(h.maskCalls[1].blur, 100, 1e-9); // Fuzziness 1 at 720 pixels
    EXPECT_EQ(h.maskCalls[1].offsetX, 0);
    EXPECT_EQ(h.maskCalls[1].offsetY, 0);
    EXPECT_TRUE(h.faults.empty()) << h.faults.front();
  }
}

TEST(FillGeometry, ShadowComposition)
{
  // Opacity 0 shows the shadowed picture through; the fill's coverage is the
  // final alpha whatever ShadowAlpha says, since the fill mask rewrites it.
  for (int sa : {0, 1}) {
    SCOPED_TRACE(sa);
    for (bool withBg : {false, true}) {
      SCOPED_TRACE(withBg);
      FakeHost h("Kelmora");
      setUp(h);
      h.longs[kShadowAlpha] = sa;
      h.setFloat(kOpacity, 0.0);
      h.setFloat(kShadowOpacity, 0.5);
      h.setFloat(kShadowOffset, 0.0);
      if (withBg) {
        h.inputs[kBackground] = kBg;
        h.addRender(kBg, makePic(20, 12, {100, 100, 100, 40}).release());
      }
      Result out(FillGeometry_RenderVideo(&h.inst));
      ASSERT_TRUE(out);
      const uint8_t* in = px(out.get(), 5, 5);
      if (withBg) {
        const int k = int(255 * 0.5 * 4096 / 255);
        EXPECT_EQ(in[0], (100 * (4096 - k) + 10 * k) >> 12);
        EXPECT_EQ(in[2], (100 * (4096 - k) + 30 * k) >> 12);
      } else {
        EXPECT_EQ(in[0], 10 * 127 / 255);
        EXPECT_EQ(in[2], 30 * 127 / 255);
      }
      EXPECT_EQ(in[3], 255);
      EXPECT_EQ(px(out.get(), 15, 5)[3], 0);
      EXPECT_TRUE(h.faults.empty()) << h.faults.front();
    }
  }
}

TEST(FillGeometry, Failures)
{
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.geos.clear();
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Geometry not assigned");
  }
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.inst.Depth = 64;
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
  {
    // A failed input render returns null and leaves the text alone.
    FakeHost h("Kelmora");
    setUp(h);
    h.inputs[kBackground] = kBg;
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_FALSE(h.error);
  }
  for (int budget : {0, 2}) {
    // No output picture; no copy of the shadowed picture (the fake mask
    // takes one picture of its own).
    SCOPED_TRACE(budget);
    FakeHost h("Kelmora");
    setUp(h);
    h.setFloat(kShadowOpacity, 1.0);
    h.picNewBudget = budget;
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Memory allocation error");
    EXPECT_TRUE(h.alive.empty());
  }
  {
    // "Union" of a single contour: the host finds no components to fill.
    FakeHost h("Kelmora");
    setUp(h);
    h.longs[kMethod] = 0;
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Unknown Mask method");
    ASSERT_EQ(h.maskCalls.size(), 1u);
    EXPECT_EQ(h.maskCalls[0].method, 0);
    EXPECT_TRUE(h.alive.empty());
  }
  for (double so : {0.0, 1.0}) {
    // A failing mask pass keeps the host's text and frees what was made.
    SCOPED_TRACE(so);
    FakeHost h("Kelmora");
    setUp(h);
    h.setFloat(kShadowOpacity, so);
    h.inputs[kBackground] = kBg;
    h.addRender(kBg, makePic(20, 12, {1, 2, 3, 4}).release());
    h.maskResult = 0;
    EXPECT_FALSE(Result(FillGeometry_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Mask failed");
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty()) << h.faults.front();
  }
}
