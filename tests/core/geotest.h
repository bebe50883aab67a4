/*
 * Builds small geometry scenes for tests: groups, vertices and contours are made in one project,
 * p, which SetUp creates and TearDown frees before the base class cleans up. The builders key an
 * object's curves or link vertices into a contour, and the read-out helpers turn the results into
 * plain values and vectors that a test can compare.
 */
#pragma once
// Shared set-up of the geometry tests: a project, and objects with keys set
// in one line.
#include "core/klgeo.h"
#include "modeltest.h"

#include <cmath>

class GeoTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    p = KLProjectNew();
  }
  void TearDown() override
  {
    KLProjectFree(p);
    ModelTest::TearDown();
  }

  // A failed assertion here returns from key alone; the calling test is marked failed but runs on.
  static void key(KLCurve* c, double t, double a, double b, double d = 0)
  {
    ASSERT_NE(KLKfSet(c, t, 3, a, b, d), nullptr);
  }

  // A group with keys at time 0.
  KLGeo* group(double x, double y, double rot = 0, double sx = 1, double sy = 1)
  {
    KLGeo* g = KLGeoGroupNew(p, "Group", 0);
    EXPECT_NE(g, nullptr);
    key(g->position, 0, x, y);
    key(g->rotation, 0, rot, 0);
    key(g->scale, 0, sx, sy, 1);
    return g;
  }

  KLGeo* vertex(double x, double y)
  {
    const double pos[3] = {x, y, 0};
    KLGeo* v = KLGeoVertexNew(p, "Vertex", 0, pos);
    EXPECT_NE(v, nullptr);
    return v;
  }

  // A contour through the points with zero tangents.
  KLGeo* contour(std::initializer_list<std::pair<double, double>> points, bool closed)
  {
    KLGeo* c = KLGeoContourNew(p, "Contour", 0);
    EXPECT_NE(c, nullptr);
    for (auto [x, y] : points) EXPECT_EQ(KLGeoContourAddVertex(c, vertex(x, y)), 1);
    if (closed) {
      EXPECT_EQ(KLGeoContourClose(c), 1);
    }
    return c;
  }

  struct World {
    double x, y;
  };
  static World world(KLGeo* g, double t)
  {
    World w{};
    // The null argument is an output these tests leave out.
    KLGeoWorldTransform(g, t, &w.x, &w.y, nullptr);
    return w;
  }

  static std::vector<std::string> names(const KLProject* project)
  {
    std::vector<std::string> out;
    // An object without a name is listed as an empty string.
    for (const KLGeo* g = project->geometry; g; g = g->next) out.push_back(g->name ? g->name : "");
    return out;
  }

  static std::vector<KLGeo*> list(KLGeo* g, int field)
  {
    std::vector<KLGeo*> out;
    for (KLGeoListNode* n = KLDataGetGeoList(&g->cls->form, g->values, field, 0); n; n = n->next)
      out.push_back(static_cast<KLGeo*>(n->geo));
    return out;
  }

  KLProject* p = nullptr;
};

// Degrees to radians as the transforms convert them.
constexpr double kRightAngle = 90 * 0.0174532925;
