// Curve sampling: segment lengths, points and directions along a list, the
// tangent form against the handle form, the collectors' capacity, and the
// quad scan helpers; the three geometry effects on an outline that grows
// between their two passes, and on every failure.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.141592653589793;

// A segment collected the way GeoGetCurves hands it over.
CurveSegment collected(const Segment& s, bool tangent = false)
{
  CurveSegment seg{};
  CurveList list{&seg, 0, 1};
  (tangent ? DrawGeometry_CurveCallback : DottedShape_CurveCallback)(&list, s.p0, s.p1, s.h0, s.h1);
  EXPECT_EQ(list.count, 1);
  return seg;
}

// An S-shaped segment with long handles.
const Segment kCurve{{10, 20, 0}, {200, 60, 0}, {120, -80, 0}, {-150, 90, 0}};

} // namespace

TEST(Curves, LengthsPointsAndDirections)
{
  const CurveSegment dot = collected(line(5, 5, 5, 5));
  EXPECT_EQ(BezierArcLength(dot, 0, 1), 0);
  const CurveSegment dots[] = {dot, dot, dot};
  EXPECT_EQ(BezierTotalLength(dots, 3), 0);
  EXPECT_EQ(BezierTotalLength(dots, 0), 0);

  const CurveSegment segs[] = {collected(line(0, 0, 10, 0)), collected(line(10, 0, 10, 20))};
  EXPECT_DOUBLE_EQ(BezierArcLength(segs[0], 0, 1), 10);
  EXPECT_DOUBLE_EQ(BezierTotalLength(segs, 2), 30);
  const struct {
    double s;
    float x, y, angle;
  } cases[] = {
    {0, 0, 0, float(kPi / 2)},  {2.5, 2.5, 0, float(kPi / 2)}, {5, 5, 0, float(kPi / 2)},
    {9, 9, 0, float(kPi / 2)},  {20, 10, 10, float(kPi)},      {30, 10, 20, float(kPi)},
    {1000, 10, 20, float(kPi)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    CurvePoint p{};
    EXPECT_EQ(BezierPointAtLength(segs, 2, c.s, &p), 1);
    EXPECT_NEAR(p.x, c.x, 0.01);
    EXPECT_NEAR(p.y, c.y, 0.01);
    // At the very ends of a straight segment the derivative vanishes; inside
    // it points along the segment.
    if (c.s > 0 && c.s < 30 && c.s != 10 && c.s != 20) {
      EXPECT_NEAR(p.angle, c.angle, 1e-5);
    }
  }
  // Up, right, down and left.
  EXPECT_FLOAT_EQ(DirectionAngle(0, -1), 0);
  EXPECT_FLOAT_EQ(DirectionAngle(1, 0), float(kPi / 2));
  EXPECT_FLOAT_EQ(DirectionAngle(0, 1), 3.1415927f);
  EXPECT_FLOAT_EQ(DirectionAngle(-1, 0), float(3 * kPi / 2));

  // At or beyond the end: the last end point with the direction the curve
  // has there.
  const CurveSegment curve = collected(kCurve);
  CurvePoint end{};
  BezierPointAtLength(&curve, 1, 1e6, &end);
  double dx, dy;
  BezierDerivative(curve, 1, dx, dy);
  EXPECT_FLOAT_EQ(end.x, 200);
  EXPECT_FLOAT_EQ(end.y, 60);
  EXPECT_FLOAT_EQ(end.angle, DirectionAngle(dx, dy));
}

TEST(Curves, ArcLengthFollowsAFinePolylineInBothForms)
{
  const CurveSegment handles = collected(kCurve), tangents = collected(kCurve, true);
  EXPECT_FLOAT_EQ(tangents.hx0, 3 * handles.hx0);
  EXPECT_FLOAT_EQ(tangents.hy1, 3 * handles.hy1);
  // The cubic with control points P0, P0 + H0, P3 + H1, P3, walked finely.
  const double c[4][2] = {{10, 20}, {130, -60}, {50, 150}, {200, 60}};
  const auto bezier = [&](double u, int k) {
    const double v = 1 - u;
    return v * v * v * c[0][k] + 3 * v * v * u * c[1][k] + 3 * v * u * u * c[2][k] + u * u * u * c[3][k];
  };
  double poly = 0;
  for (int i = 0; i < 100000; ++i) {
    const double a = i / 100000.0, b = (i + 1) / 100000.0;
    poly += std::hypot(bezier(b, 0) - bezier(a, 0), bezier(b, 1) - bezier(a, 1));
  }
  EXPECT_NEAR(BezierArcLength(handles, 0, 1), poly, poly * 0.002);
  EXPECT_NEAR(BezierArcLength(tangents, 0, 1, true), poly, poly * 0.002);
  for (double u : {0.0, 0.2, 0.5, 0.77, 1.0}) {
    double x, y, tx, ty, dx, dy, ex, ey;
    BezierPoint(handles, u, x, y);
    BezierPoint(tangents, u, tx, ty, true);
    EXPECT_NEAR(x, bezier(u, 0), 1e-3);
    EXPECT_NEAR(y, bezier(u, 1), 1e-3);
    EXPECT_NEAR(tx, x, 1e-3);
    EXPECT_NEAR(ty, y, 1e-3);
    BezierDerivative(handles, u, dx, dy);
    BezierDerivative(tangents, u, ex, ey, true);
    EXPECT_NEAR(dx, ex, 1e-3);
    EXPECT_NEAR(dy, ey, 1e-3);
  }
}

TEST(Curves, DamagedCoordinatesEndTheMeasure)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CurveSegment broken[] = {collected(line(0, 0, nan, 4)), collected({{0, 0, 0}, {1e30, 0, 0}, {1e30, 1e30, 0}, {0, 0, 0}})};
  EXPECT_EQ(BezierArcLength(broken[0], 0, 1), 0);
  EXPECT_GT(BezierArcLength(broken[1], 0, 1), 1e29);
  CurvePoint p{};
  EXPECT_EQ(BezierPointAtLength(broken, 2, 50, &p), 1);
}

TEST(Curves, CollectorsKeepToTheirCapacity)
{
  const Segment s = line(1, 2, 3, 4);
  CurveSegment segs[2]{};
  CurveList list{segs, 0, 2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(DottedShape_CurveCallback(&list, s.p0, s.p1, s.h0, s.h1), 1);
    EXPECT_EQ(Lightning_CurveCallback(&list, s.p0, s.p1, s.h0, s.h1), 1);
  }
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(segs[1].x0, 1);
  EXPECT_EQ(segs[1].y3, 4);
  // Without an array the Lightning collector only counts.
  CurveList counting{nullptr, 0, 0};
  int counter = 0;
  for (int i = 0; i < 3; ++i) {
    Lightning_CurveCallback(&counting, s.p0, s.p1, s.h0, s.h1);
    CountCurvesCallback(&counter, s.p0, s.p1, s.h0, s.h1);
  }
  EXPECT_EQ(counting.capacity, 3);
  EXPECT_EQ(counting.count, 0);
  EXPECT_EQ(counter, 3);
}

TEST(Curves, QuadSpanAndPlace)
{
  // P0 top left, P1 bottom left, P2 bottom right, P3 top right.
  const float quad[8] = {10, 10, 10, 30, 50, 30, 50, 10};
  float xmin = 0, xmax = 0;
  ASSERT_EQ(QuadRowSpan(quad, 20, &xmin, &xmax), 1);
  EXPECT_FLOAT_EQ(xmin, 10);
  EXPECT_FLOAT_EQ(xmax, 50);
  EXPECT_EQ(QuadRowSpan(quad, 31, &xmin, &xmax), 0);
  // A diamond widens and narrows.
  const float diamond[8] = {0, 10, 10, 20, 20, 10, 10, 0};
  ASSERT_EQ(QuadRowSpan(diamond, 5, &xmin, &xmax), 1);
  EXPECT_FLOAT_EQ(xmin, 5);
  EXPECT_FLOAT_EQ(xmax, 15);

  const struct {
    float x, y, u, v, d;
  } cases[] = {{30, 20, 0.5f, 0.5f, 10}, {10, 10, 0, 0, 0}, {50, 30, 1, 1, 0}, {20, 12, 0.25f, 0.1f, 2}};
  for (const auto& c : cases) {
    float u, v, d;
    QuadLocate(quad, c.x, c.y, &u, &v, &d);
    EXPECT_NEAR(u, c.u, 1e-6);
    EXPECT_NEAR(v, c.v, 1e-6);
    EXPECT_NEAR(d, c.d, 1e-6);
  }
}

TEST(Curves, GeometryEffectsOnChangingOutlinesAndFailures)
{
  // The geometry field of each effect, after its declaration wrote the ids.
  const struct {
    const char* name;
    int (*declare)(KLInstance*);
    KLPicture* (*render)(KLInstance*);
    int geoField;
    int pictures;     // pictures a render makes
    bool cancellable; // asks KLRenderAborted
  } effects[] = {
    {"Draw Geometry", DrawGeometry_Declare, DrawGeometry_RenderVideo, 0, 1, false},
    {"Dotted Shape", DottedShape_Declare, DottedShape_RenderVideo, 2, 2, true},
    {"Lightning", Lightning_Declare, Lightning_RenderVideo, 1, 1, true},
  };
  void* const shape = reinterpret_cast<void*>(0x6E0);
  for (const auto& e : effects) {
    SCOPED_TRACE(e.name);
    {
      // The second pass delivers 50 more segments than the first counted.
      FakeHost h("Kelmora");
      e.declare(&h.inst);
      h.inst.Width = 64;
      h.inst.Height = 48;
      h.geos[e.geoField] = shape;
      h.shapes[shape] = polygon({{5, 5}, {60, 8}, {30, 40}});
      h.setFloat(2, 1.0);
      h.curvesGrowth = 50;
      Result out(e.render(&h.inst));
      EXPECT_TRUE(out);
      EXPECT_EQ(h.curveOptions, std::vector<int>({0, 0}));
    }
    {
      FakeHost h("Kelmora");
      e.declare(&h.inst);
      h.inst.Depth = 64;
      h.geos[e.geoField] = shape;
      h.shapes[shape] = polygon({{5, 5}, {60, 8}, {30, 40}});
      EXPECT_FALSE(Result(e.render(&h.inst)));
      EXPECT_EQ(h.error, "Unsupported pixel depth");
      h.inst.Depth = 32;
      h.geos.clear();
      EXPECT_FALSE(Result(e.render(&h.inst)));
      EXPECT_EQ(h.error, "No geometry assigned");
      h.geos[e.geoField] = shape;
      h.curvesResult = 0;
      EXPECT_FALSE(Result(e.render(&h.inst)));
      EXPECT_EQ(h.error, "GeoGetCurves returns error");
      h.curvesResult = 1;
      // Every picture that cannot be made; a cancelled render. Whatever was
      // made goes back.
      for (int budget = 0; budget < e.pictures; ++budget) {
        h.error.reset();
        h.picNewBudget = budget;
        EXPECT_FALSE(Result(e.render(&h.inst)));
        EXPECT_EQ(h.error, "Memory allocation error");
        EXPECT_TRUE(h.alive.empty());
      }
      h.picNewBudget = -1;
      h.abortAfter = 0;
      h.error.reset();
      EXPECT_EQ(bool(Result(e.render(&h.inst))), !e.cancellable);
      EXPECT_FALSE(h.error);
      EXPECT_TRUE(h.alive.empty());
    }
  }
}
