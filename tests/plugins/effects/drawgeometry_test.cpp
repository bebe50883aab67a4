// Draw Geometry through the fake host: begin and end, the stroke width and
// its soft edge, thin strokes, group components, and the input's alpha.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

enum { kGeo, kColor, kOpacity, kThickness, kSharpness, kInput, kBegin, kEnd, kMultiple };

void* const kShape = reinterpret_cast<void*>(0x6E0);
void* const kBg = reinterpret_cast<void*>(0xB6);

// A 720 x 200 frame, a yellow stroke of the given thickness, whole outline.
void setUp(FakeHost& h, std::vector<Segment> outline, double thickness = 0.25)
{
  h.inst.Width = 720;
  h.inst.Height = 200;
  h.geos[kGeo] = kShape;
  h.shapes[kShape] = std::move(outline);
  h.colors[kColor] = {0, 255, 255};
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kThickness, thickness);
  h.setFloat(kSharpness, 0.0);
  h.setFloat(kBegin, 0.0);
  h.setFloat(kEnd, 1.0);
}

int alphaAt(const KLPicture* p, int x, int y) { return px(p, x, y)[3]; }

int opaqueCount(const KLPicture* p)
{
  int n = 0;
  for (int i = 0; i < p->Width * p->Height; ++i) n += p->Pixels32[i * 4 + 3] != 0;
  return n;
}

// The soft edge at distance d from a stroke of half width w, sharpness 0.
double edge(double d, double w)
{
  const double r = d / w;
  return d < w ? 1 - r * r * (3 - 2 * r) : 0;
}

} // namespace

TEST(DrawGeometry, WidthAndEdge)
{
  // Thickness 0.25 at 720 pixels: w = 18. The line runs along y = 100, so
  // row r's centre lies |r + 0.5 - 100| from it.
  FakeHost h("Kelmora");
  setUp(h, {line(100, 100, 600, 100)});
  Result out(DrawGeometry_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  for (int row : {99, 100, 90, 110, 82, 116, 117, 118, 81, 60}) {
    const double c = edge(std::fabs(row + 0.5 - 100), 18);
    EXPECT_EQ(alphaAt(out.get(), 300, row), int(c * 255)) << row;
    const int k = int(255 * 4096.0 * c / 255);
    EXPECT_EQ(px(out.get(), 300, row)[2], (255 * k) >> 12) << row;
    EXPECT_EQ(px(out.get(), 300, row)[0], 0) << row;
  }
  // 16.5 pixels off still shows; a stroke of w = 17 would not reach there.
  EXPECT_GT(alphaAt(out.get(), 300, 116), 0);
  EXPECT_EQ(alphaAt(out.get(), 300, 118), 0);
  // The ends are round.
  EXPECT_GT(alphaAt(out.get(), 610, 100), 0);
  EXPECT_EQ(alphaAt(out.get(), 619, 100), 0);
}

TEST(DrawGeometry, ThinStrokes)
{
  // w = 1 (at most 2): hard edge, colour weight scaled by w / 2.
  FakeHost thin("Kelmora");
  setUp(thin, {line(100, 100, 600, 100)}, 1.0 / 72);
  Result t(DrawGeometry_RenderVideo(&thin.inst));
  ASSERT_TRUE(t);
  const double c = edge(0.5, 1);
  const int k = int(127 * 4096.0 * c / 255);
  EXPECT_EQ(px(t.get(), 300, 100)[2], (255 * k) >> 12);
  EXPECT_EQ(alphaAt(t.get(), 300, 100), int(c * 255));
  EXPECT_EQ(alphaAt(t.get(), 300, 101), 0);
}

TEST(DrawGeometry, BeginAndEnd)
{
  const std::vector<Segment> square = polygon({{100, 40}, {400, 40}, {400, 160}, {100, 160}});
  const struct {
    const char* name;
    std::vector<Segment> outline;
    double begin, end;
    std::vector<std::array<int, 2>> on, off;
  } cases[] = {
    {"begin = end", {line(100, 100, 600, 100)}, 0.4, 0.4, {}, {}},
    {"begin after end in one segment", {line(100, 100, 600, 100)}, 0.75, 0.25, {{350, 100}, {190, 100}, {510, 100}},
     {{165, 100}, {535, 100}}},
    {"begin segment after end segment", square, 0.8, 0.1, {}, {}},
    {"across segments", square, 0.1, 0.6, {{400, 100}, {300, 40}, {370, 160}}, {{100, 100}, {300, 160}, {140, 40}}},
  };
  // Pieces are cut by parameters in proportion to length: on a straight
  // segment without handles 0.25 and 0.75 fall at x = 178 and 522.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, c.outline, 0.1);
    h.setFloat(kBegin, c.begin);
    h.setFloat(kEnd, c.end);
    Result out(DrawGeometry_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    if (c.on.empty()) {
      EXPECT_EQ(opaqueCount(out.get()), 0);
    }
    for (auto [x, y] : c.on) EXPECT_GT(alphaAt(out.get(), x, y), 0) << x << "," << y;
    for (auto [x, y] : c.off) EXPECT_EQ(alphaAt(out.get(), x, y), 0) << x << "," << y;
  }
}

TEST(DrawGeometry, Components)
{
  void* const a = reinterpret_cast<void*>(0xA1);
  void* const b = reinterpret_cast<void*>(0xB1);
  FakeHost h("Kelmora");
  setUp(h, {line(100, 100, 600, 100)}, 0.1);
  h.shapes[a] = {line(50, 30, 300, 30)};
  h.shapes[b] = {line(50, 170, 300, 170)};
  h.longs[kMultiple] = 1;
  // One component: the geometry itself.
  h.children[kShape] = {a};
  Result one(DrawGeometry_RenderVideo(&h.inst));
  ASSERT_TRUE(one);
  EXPECT_GT(alphaAt(one.get(), 200, 100), 0);
  EXPECT_EQ(alphaAt(one.get(), 200, 30), 0);
  // Several: each on its own, the group's own outline not.
  h.children[kShape] = {a, b};
  Result two(DrawGeometry_RenderVideo(&h.inst));
  ASSERT_TRUE(two);
  EXPECT_EQ(alphaAt(two.get(), 200, 100), 0);
  EXPECT_GT(alphaAt(two.get(), 200, 30), 0);
  EXPECT_GT(alphaAt(two.get(), 200, 170), 0);
  // A component without an outline fails the render.
  void* const empty = reinterpret_cast<void*>(0xE1);
  h.shapes[empty] = {};
  h.children[kShape] = {a, empty};
  EXPECT_FALSE(Result(DrawGeometry_RenderVideo(&h.inst)));
  EXPECT_EQ(h.error, "No curves in geometry");
}

TEST(DrawGeometry, InputKeepsColoursButNotAlpha)
{
  FakeHost h("Kelmora");
  setUp(h, {line(100, 100, 600, 100)}, 0.1);
  h.inputs[kInput] = kBg;
  h.addRender(kBg, makePic(720, 200, {200, 0, 0, 255}).release());
  Result out(DrawGeometry_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(px(out.get(), 300, 50)[0], 200);
  EXPECT_EQ(alphaAt(out.get(), 300, 50), 0);
  const double c = edge(0.5, 7.2);
  EXPECT_EQ(alphaAt(out.get(), 300, 100), int(c * 255));
  EXPECT_EQ(px(out.get(), 300, 100)[2], (255 * int(4096 * c)) >> 12);
  EXPECT_EQ(px(out.get(), 300, 100)[0], (200 * (4096 - int(4096 * c))) >> 12);
}
