// Draw Geometry, Dotted Shape and Lightning loaded under "Kelmora" and
// rendered in a timeline with a geometry of that timeline: each follows the
// outline in the pixels of its frame.
#include "renderfixture.h"

using namespace e2e;

namespace {

constexpr int kW = 64, kH = 48;

// A square from (16, 16) to (48, 32) pixels of the frame.
KLGeo* square(KLProject* p) { return polygon(p, {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.25, 0.5}}); }

int alphaCount(const Frame& f, int x0, int y0, int x1, int y1)
{
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += f.at(x, y, 3) != 0;
  return n;
}

class GeometryShading : public RenderingTest {};

TEST_F(GeometryShading, DrawGeometryStrokesTheOutline)
{
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("DrawGeometry KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);
  setGeo(clip, "geo", square(p));
  setConst(clip, "thickness", 0.25); // w = 0.25 * 64 * 0.1 = 1.6: a hard line
  const Frame f = render(track(p, 0), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "drawgeometry.png");
  // Yellow on the edges, nothing inside or outside.
  EXPECT_GT(f.at(32, 16, 3), 0);
  EXPECT_GT(f.at(32, 16, 2), 0);
  EXPECT_GT(f.at(32, 16, 1), 0);
  EXPECT_EQ(f.at(32, 16, 0), 0);
  EXPECT_GT(f.at(16, 24, 3), 0);
  EXPECT_GT(f.at(47, 24, 3) + f.at(48, 24, 3), 0);
  EXPECT_EQ(alphaCount(f, 19, 19, 45, 29), 0);
  EXPECT_EQ(alphaCount(f, 0, 0, kW, 13), 0);
  const Frame deep = render(track(p, 0), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}

TEST_F(GeometryShading, DottedShapeSpotsTheCorners)
{
  // By segments with Steps 3 on four sides: 16 white spots of 6 pixels.
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Dotted Shape KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);
  setGeo(clip, "Geo", square(p));
  setConst(clip, "Size", 1.0);
  const Frame f = render(track(p, 0), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "dottedshape.png");
  for (auto [x, y] : {std::pair{16, 16}, {48, 16}, {48, 32}, {16, 32}, {32, 16}}) {
    EXPECT_GT(f.at(x, y, 3), 100) << x << "," << y;
    EXPECT_EQ(f.at(x, y, 0), f.at(x, y, 2));
  }
  EXPECT_EQ(alphaCount(f, 22, 22, 42, 27), 0);
}

TEST_F(GeometryShading, LightningFollowsTheOutline)
{
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Lightning KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);
  setGeo(clip, "Geo", square(p));
  const Frame f = render(track(p, 0), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "lightning.png");
  // Amplitude 0.1 of a quarter diagonal (20 pixels): the line strays at
  // most a few pixels from the square, white where it is.
  EXPECT_GT(alphaCount(f, 0, 0, kW, kH), 60);
  EXPECT_EQ(alphaCount(f, 0, 0, kW, 6), 0);
  EXPECT_EQ(alphaCount(f, 0, 42, kW, kH), 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (f.at(x, y, 3) == 255) {
        ASSERT_EQ(f.px(x, y), 0xFFFFFFFFu) << x << "," << y;
      }
    }
  // The same frame twice.
  EXPECT_EQ(render(track(p, 0), 1.0, kW, kH), f);
}

} // namespace
