// Wiper through the fake host: the output box, the four regions and their
// fills, the rim of a shape, and the gradients by outline distance.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Field numbers as the declaration hands them out.
enum {
  kGeoA,
  kColorA,
  kAlphaA,
  kGeoB,
  kColorB,
  kAlphaB,
  kExterior,
  kInteriorA,
  kInteriorB,
  kIntersection,
  kHull,
  kBackColor,
  kBackAlpha
};

void *const kA = reinterpret_cast<void *>(0xA0);
void *const kB = reinterpret_cast<void *>(0xB0);
void *const kHullGeo = reinterpret_cast<void *>(0x40);

using Px = std::array<int, 4>;

Px at(const KLPicture *p, int x, int y) {
  const uint8_t *q = px(p, x - p->X, y - p->Y);
  return {q[0], q[1], q[2], q[3]};
}

// The distance to the outline the test gives each geometry (missing: far).
std::map<void *, std::function<double(double, double)>> distance;

double query(KLInstance *, void *geo, double, double x, double y) {
  auto it = distance.find(geo);
  return it == distance.end() ? 1.5e308 : it->second(x, y);
}

// The defaults Init gives, declared under "Kelmora", on a 40 x 20 frame;
// A covers x 0..20 and B x 10..30, both over all rows.
void setUp(FakeHost &h) {
  EffectsDeclare(&h.inst);
  h.inst.Width = 40;
  h.inst.Height = 20;
  h.colors[kColorA] = {0, 0, 0};
  h.colors[kColorB] = {255, 255, 255};
  h.colors[kBackColor] = {255, 0, 0};
  h.setFloat(kAlphaA, 1.0);
  h.setFloat(kAlphaB, 1.0);
  h.setFloat(kBackAlpha, 1.0);
  h.longs[kInteriorA] = 1;
  h.longs[kInteriorB] = 2;
  h.longs[kIntersection] = 3;
  h.shapes[kA] = polygon({{0, 0}, {20, 0}, {20, 20}, {0, 20}});
  h.shapes[kB] = polygon({{10, 0}, {30, 0}, {30, 20}, {10, 20}});
  distance.clear();
  distance[kA] = [](double x, double) { return x - 20; };
  distance[kB] = [](double x, double) { return x - 10; };
  h.services.KLGeoPointQuery = query;
}

} // namespace

TEST(Wiper, DefaultsWithoutGeometryGiveTheBackground) {
  FakeHost h("Kelmora");
  setUp(h);
  Result out(Wiper_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}),
            std::vector<int>({0, 0, 40, 20}));
  for (int y : {0, 19})
    for (int x : {0, 39})
      EXPECT_EQ(at(out.get(), x, y), (Px{255, 0, 0, 255}));
}

TEST(Wiper, HullBoxGivesTheOutput) {
  const struct {
    std::array<double, 4> box;
    int w, h;
  } cases[] = {{{10.0, 20.0, 110.0, 70.0}, 100, 50},
               {{10.5, 20.5, 110.5, 70.5}, 101, 51}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.w);
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kHull] = kHullGeo;
    h.bounds[kHullGeo] = c.box;
    Result out(Wiper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}),
              std::vector<int>({10, 20, c.w, c.h}));
  }
}

TEST(Wiper, RegionsAndTheirFills) {
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kGeoA] = kA;
    h.geos[kGeoB] = kB;
    Result out(Wiper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(at(out.get(), 5, 10), (Px{0, 0, 0, 255}));        // A only
    EXPECT_EQ(at(out.get(), 15, 10), (Px{127, 127, 127, 255})); // both: the mix
    EXPECT_EQ(at(out.get(), 25, 10), (Px{255, 255, 255, 255})); // B only
    EXPECT_EQ(at(out.get(), 35, 10), (Px{255, 0, 0, 255}));     // neither
  }
  // A rim pixel only partly covered by A counts as outside A.
  FakeHost rim("Kelmora");
  setUp(rim);
  rim.shapes[kA] = polygon({{0, 0}, {20.5, 0}, {20.5, 20}, {0, 20}});
  rim.geos[kGeoA] = kA;
  Result r(Wiper_RenderVideo(&rim.inst));
  ASSERT_TRUE(r);
  EXPECT_EQ(at(r.get(), 19, 10), (Px{0, 0, 0, 255}));
  EXPECT_EQ(at(r.get(), 20, 10), (Px{255, 0, 0, 255}));
}

TEST(Wiper, GradientsByOutlineDistance) {
  // In the intersection (x 10..20): dA = 20 - (x + 0.5), dB = x + 0.5 - 10.
  for (int mode : {4, 5}) {
    SCOPED_TRACE(mode);
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kGeoA] = kA;
    h.geos[kGeoB] = kB;
    h.longs[kIntersection] = mode;
    Result out(Wiper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    for (int x = 10; x < 20; ++x) {
      const double dA = 20 - (x + 0.5), dB = x + 0.5 - 10;
      const int k = int(4096 * (mode == 4 ? dB : dA) / (dA + dB));
      const int v = (255 * k) >> 12;
      EXPECT_EQ(at(out.get(), x, 5), (Px{v, v, v, 255})) << x;
    }
    // "Gradient A to B" nears colour B at A's outline, A at B's.
    EXPECT_GT(at(out.get(), 19, 5)[0], 200 * (mode == 4));
  }
  {
    // A missing geometry is far away: the gradient shows colour A.
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kGeoB] = kB;
    h.longs[kInteriorB] = 4;
    Result out(Wiper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(at(out.get(), 25, 5), (Px{0, 0, 0, 255}));
  }
  {
    // On both outlines at once the two colours share evenly.
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kGeoA] = kA;
    h.geos[kGeoB] = kB;
    distance[kA] = distance[kB] = [](double, double) { return 0.0; };
    h.longs[kExterior] = 5;
    Result out(Wiper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(at(out.get(), 35, 3), (Px{127, 127, 127, 255}));
  }
}

TEST(Wiper, FailuresAndCancel) {
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.inst.Depth = 64;
    EXPECT_FALSE(Result(Wiper_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
  for (int budget : {0, 1}) {
    SCOPED_TRACE(budget);
    FakeHost h("Kelmora");
    setUp(h);
    h.picNewBudget = budget;
    EXPECT_FALSE(Result(Wiper_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Memory allocation error");
    EXPECT_TRUE(h.alive.empty());
  }
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.abortAfter = 3;
    EXPECT_FALSE(Result(Wiper_RenderVideo(&h.inst)));
    EXPECT_TRUE(h.errorCleared);
    EXPECT_TRUE(h.alive.empty());
  }
}
