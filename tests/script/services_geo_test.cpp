// The geometry services of the service table: box and outline of an object
// in the pixels of the calling instance's frame.
#include "core/klgeo.h"
#include "script/host/klsvc_geo.h"
#include "tests/core/modeltest.h"

#include <vector>

namespace {

class GeoServices : public ::testing::Test {
protected:
  void SetUp() override
  {
    ensureCore();
    KLLocker lock;
    project = KLProjectNew();
    KLInstanceInit(&inst);
    // A 40 x 20 frame of pixels twice as wide as high: y scales by
    // Height / FrameAspect = 80.
    inst.Width = 40;
    inst.Height = 20;
    inst.PixelAspect = 2.0;
    inst.FrameAspect = 20.0 / (40 * 2.0);
  }
  void TearDown() override
  {
    KLInstanceRelease(&inst);
    KLLocker lock;
    KLProjectFree(project);
  }
  KLGeo* vertex(double x, double y)
  {
    KLLocker lock;
    const double at[3] = {x, y, 0};
    return KLGeoVertexNew(project, "Vertex", 0, at);
  }
  // A closed contour with straight sides through the points.
  KLGeo* polygon(std::initializer_list<std::pair<double, double>> points)
  {
    KLLocker lock;
    KLGeo* c = KLGeoContourNew(project, "Contour", 0);
    for (auto [x, y] : points) KLGeoContourAddVertex(c, vertex(x, y));
    KLGeoContourClose(c);
    return c;
  }

  KLProject* project = nullptr;
  KLInstance inst;
};

std::vector<double> boxOf(KLInstance* inst, void* geo)
{
  std::vector<double> box{-1, -1, -1, -1};
  EXPECT_EQ(klsvc::KLGeoBounds(inst, geo, box.data(), 0), 0);
  return box;
}

TEST_F(GeoServices, BoundsInFramePixels)
{
  EXPECT_EQ(boxOf(&inst, polygon({{0.25, 0.125}, {0.5, 0.125}, {0.375, 0.25}})),
            (std::vector<double>{10, 10, 20, 20}));
  // A class without a bounds operation answers the whole frame, unscaled.
  EXPECT_EQ(boxOf(&inst, vertex(0.5, 0.5)), (std::vector<double>{0, 0, 40, 20}));
  // Without an object the box is left alone.
  EXPECT_EQ(boxOf(&inst, nullptr), (std::vector<double>{-1, -1, -1, -1}));
}

struct Collected {
  std::vector<std::vector<double>> segments; // p0, p1, v0, w1: 12 values each
  int stopAfter = -1;

  static int add(void* user, const double* p0, const double* p1, const double* v0, const double* w1)
  {
    auto* c = static_cast<Collected*>(user);
    std::vector<double> s;
    for (const double* p : {p0, p1, v0, w1}) s.insert(s.end(), p, p + 3);
    c->segments.push_back(s);
    return int(c->segments.size()) != c->stopAfter;
  }
};

TEST_F(GeoServices, OutlineInFramePixels)
{
  KLGeo* triangle = polygon({{0.25, 0.125}, {0.5, 0.125}, {0.375, 0.25}});
  Collected c;
  EXPECT_EQ(klsvc::GeoGetCurves(&inst, triangle, 0, 1, &c, Collected::add), 1);
  ASSERT_EQ(c.segments.size(), 3u);
  // Straight sides: zero handles; points scaled, z 0.
  EXPECT_EQ(c.segments[0], (std::vector<double>{10, 10, 0, 20, 10, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c.segments[1], (std::vector<double>{20, 10, 0, 15, 20, 0, 0, 0, 0, 0, 0, 0}));

  // The callback stops the walk; the class's result comes back.
  Collected first;
  first.stopAfter = 1;
  EXPECT_EQ(klsvc::GeoGetCurves(&inst, triangle, 0, 1, &first, Collected::add), 0);
  EXPECT_EQ(first.segments.size(), 1u);

  // No outline operation, or no object: 0 and no calls.
  Collected none;
  EXPECT_EQ(klsvc::GeoGetCurves(&inst, vertex(0.5, 0.5), 0, 1, &none, Collected::add), 0);
  EXPECT_EQ(klsvc::GeoGetCurves(&inst, nullptr, 0, 1, &none, Collected::add), 0);
  EXPECT_TRUE(none.segments.empty());
}

} // namespace
