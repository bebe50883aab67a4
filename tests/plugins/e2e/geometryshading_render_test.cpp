// Draw Geometry, Dotted Shape and Lightning loaded under "Kelmora" and
// rendered in a timeline with a geometry of that timeline: each follows the
// outline in the pixels of its frame.
#include "e2efixture.h"

#include "core/klgeo.h"

#include <QImage>

#include <cstdlib>

using namespace e2e;

namespace {

constexpr int kW = 64, kH = 48;

// A closed contour through the points, in fractions of the frame width.
KLGeo* polygon(KLProject* p, std::initializer_list<std::pair<double, double>> points)
{
  KLLocker lock;
  KLGeo* c = KLGeoContourNew(p, "Contour", 0);
  for (auto [x, y] : points) {
    const double at[3] = {x, y, 0};
    KLGeoContourAddVertex(c, KLGeoVertexNew(p, "Vertex", 0, at));
  }
  KLGeoContourClose(c);
  return c;
}

void setGeo(KLClip* c, const char* name, KLGeo* geo)
{
  KLLocker lock;
  EXPECT_EQ(KLDataSetGeo(&c->cls->df, c->values, field(c, name), 0, geo), 1) << name;
}

// A square from (16, 16) to (48, 32) pixels of the frame.
KLGeo* square(KLProject* p) { return polygon(p, {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.25, 0.5}}); }

// The frame as a person sees it (top row first), into the folder that
// TAV_SCREENSHOTS names, when it is set.
void savePng(const Frame& f, const char* name)
{
  const char* dir = std::getenv("TAV_SCREENSHOTS");
  if (!dir) return;
  QImage img(f.w, f.h, QImage::Format_ARGB32);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) img.setPixel(x, f.h - 1 - y, f.px(x, y));
  img.scaled(f.w * 8, f.h * 8).save(QString(dir) + "/" + name);
}

int alphaCount(const Frame& f, int x0, int y0, int x1, int y1)
{
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += f.at(x, y, 3) != 0;
  return n;
}

class GeometryShading : public EndToEnd {
protected:
  void TearDown() override
  {
    RenderShutdown();
    EndToEnd::TearDown();
  }
};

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
  savePng(f, "drawgeometry.png");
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
  savePng(f, "dottedshape.png");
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
  savePng(f, "lightning.png");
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
