// Dotted Shape through the fake host: the refusals, item counts of the three
// placings, where items sit and which way they turn, Size 0, the white spot,
// and one rendering of the pattern per time offset.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

enum {
  kInput,
  kPattern,
  kGeo,
  kOpacity,
  kSize,
  kOffset,
  kPlacing,
  kOrientation,
  kTimeDelta,
  kLoops,
  kSteps,
  kDNum,
  kFrom,
  kTo,
  kDistance,
  kAngle
};

constexpr double kPi = 3.141592653589793;
void* const kShape = reinterpret_cast<void*>(0x6E0);
void* const kDot = reinterpret_cast<void*>(0xD07);

// A 100 x 100 frame, the new clip's values, the outline given.
void setUp(FakeHost& h, std::vector<Segment> outline)
{
  DottedShape_Declare(&h.inst);
  h.inst.Width = 100;
  h.inst.Height = 100;
  h.geos[kGeo] = kShape;
  h.shapes[kShape] = std::move(outline);
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kSize, 0.2);
  h.setFloat(kOffset, 0.0);
  h.setFloat(kDistance, 0.1);
  h.longs[kLoops] = 1;
  h.longs[kSteps] = 3;
  h.longs[kDNum] = 16;
  h.longs[kTimeDelta] = 1;
}

// Items drawn: the render asks for cancellation once per item.
int items(FakeHost& h)
{
  h.abortCalls = 0;
  Result out(DottedShape_RenderVideo(&h.inst));
  EXPECT_TRUE(out);
  return h.abortCalls;
}

// The alpha-weighted centre of what was drawn.
std::array<double, 3> centroid(const KLPicture* p)
{
  double sx = 0, sy = 0, sum = 0;
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) {
      const double a = px(p, x, y)[3];
      sx += a * (x + 0.5), sy += a * (y + 0.5), sum += a;
    }
  return {sum ? sx / sum : 0, sum ? sy / sum : 0, sum};
}

} // namespace

TEST(DottedShape, Refusals)
{
  FakeHost h("Kelmora");
  setUp(h, {});
  h.geos.clear();
  EXPECT_FALSE(Result(DottedShape_RenderVideo(&h.inst)));
  EXPECT_EQ(h.error, "No geometry assigned");
  h.geos[kGeo] = kShape;
  EXPECT_FALSE(Result(DottedShape_RenderVideo(&h.inst)));
  EXPECT_EQ(h.error, "No curves in geometry");
  h.inst.Depth = 64;
  EXPECT_FALSE(Result(DottedShape_RenderVideo(&h.inst)));
  EXPECT_EQ(h.error, "Unsupported pixel depth");
}

TEST(DottedShape, ItemCounts)
{
  const std::vector<Segment> open = {line(10, 50, 60, 50), line(60, 50, 60, 80)};
  const struct {
    const char* name;
    int placing, steps, dnum;
    double distance;
    int expected;
  } cases[] = {
    {"By segments, Steps 3", 0, 3, 0, 0, 8},
    {"By segments, Steps 500", 0, 500, 0, 0, 1002},
    {"By segments, Steps clamped to 1000", 0, 5000, 0, 0, 2002},
    {"By number", 1, 0, 7, 0, 7},
    {"By number, DNum clamped to 1", 1, 0, -4, 0, 1},
    {"By distance, exact", 2, 0, 0, 0.2, 4},   // 80 / 20
    {"By distance, remainder", 2, 0, 0, 0.3, 3}, // 80 / 30: 2 and one more
    {"Unknown placing", 3, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, open);
    h.longs[kPlacing] = c.placing;
    h.longs[kSteps] = c.steps;
    h.longs[kDNum] = c.dnum;
    h.setFloat(kDistance, c.distance);
    if (c.expected < 0) {
      EXPECT_FALSE(Result(DottedShape_RenderVideo(&h.inst)));
      EXPECT_EQ(h.error, "Memory allocation error");
    } else {
      EXPECT_EQ(items(h), c.expected);
    }
  }
}

TEST(DottedShape, PlacesAndTurnsItems)
{
  // One item by number at the outline's start, drawn from a pattern whose
  // upper half (rows 0-4) is opaque: where that half lands shows the turn.
  const struct {
    int orientation;
    double angle;
    double dx, dy; // direction of the pattern's up from the item
  } cases[] = {
    {0, 0, 1, 0},       // along the tangent, which points right
    {0, kPi, -1, 0},    // tangent plus a half turn
    {1, 0, 0, -1},      // static: upright
    {1, kPi / 2, 1, 0}, // static, a quarter turn
    {2, kPi, 1, 0},     // the curve's own angle; Angle ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation * 10 + c.angle);
    FakeHost h("Kelmora");
    // Handles at a third, so that the curve has a direction at its start.
    setUp(h, {{{30, 40, 0}, {90, 40, 0}, {20, 0, 0}, {-20, 0, 0}}});
    h.longs[kPlacing] = 1;
    h.longs[kDNum] = 1;
    h.longs[kOrientation] = c.orientation;
    h.setFloat(kAngle, c.angle);
    h.setFloat(kSize, 2.0);
    Pic pattern = makePic(10, 10);
    for (int r = 0; r < 5; ++r)
      for (int x = 0; x < 10; ++x) px(pattern.get(), x, r)[3] = 255;
    h.inputs[kPattern] = kDot;
    h.addRender(kDot, pattern.release());
    Result out(DottedShape_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    const auto [cx, cy, sum] = centroid(out.get());
    ASSERT_GT(sum, 0);
    EXPECT_NEAR(cx, 30 + 5 * c.dx, 1.0);
    EXPECT_NEAR(cy, 40 + 5 * c.dy, 1.0);
  }
}

TEST(DottedShape, SpotAndSize)
{
  FakeHost h("Kelmora");
  setUp(h, {line(30, 40, 90, 40)});
  h.longs[kPlacing] = 1;
  h.longs[kDNum] = 1;
  // Size 1 lays the 10 x 10 spot (a tenth of the width) over 10 x 10 pixels.
  h.setFloat(kSize, 1.0);
  Result out(DottedShape_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  const uint8_t* centre = px(out.get(), 30, 40);
  EXPECT_GT(centre[3], 180);
  EXPECT_EQ(centre[0], centre[2]);
  EXPECT_NEAR(centre[0], centre[3], 2);
  EXPECT_LT(px(out.get(), 34, 44)[3], 40);
  EXPECT_EQ(px(out.get(), 37, 40)[3], 0);
  const auto [cx, cy, sum] = centroid(out.get());
  EXPECT_NEAR(cx, 30, 0.6);
  EXPECT_NEAR(cy, 40, 0.6);

  h.setFloat(kSize, 0.0);
  Result none(DottedShape_RenderVideo(&h.inst));
  ASSERT_TRUE(none);
  EXPECT_EQ(centroid(none.get())[2], 0);
}

TEST(DottedShape, EqualTimeOffsetsShareOneRendering)
{
  const struct {
    int timeDelta;
    double from, to;
    int renders;
  } cases[] = {{1, 0, 1, 1}, {0, 0.5, 0.5, 1}, {0, 0, 1, 8}};
  for (const auto& c : cases) {
    FakeHost h("Kelmora");
    setUp(h, {line(10, 50, 60, 50), line(60, 50, 60, 80)});
    h.longs[kTimeDelta] = c.timeDelta;
    h.setFloat(kFrom, c.from);
    h.setFloat(kTo, c.to);
    h.inputs[kPattern] = kDot;
    h.addRender(kDot, makePic(4, 4, {255, 255, 255, 255}).release());
    EXPECT_EQ(items(h), 8);
    EXPECT_EQ(h.renderCalls[kDot], c.renders);
    EXPECT_EQ(h.renderFrees, c.renders);
  }
}
