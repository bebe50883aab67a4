// Geometry services: the model's geometry seen in the frame's pixels, and
// masks. Expected pixels are worked out by hand from the fill and colouring
// rules.
#include "core/klpicture.h"
#include "host/klservices.h"
#include "tests/core/geotest.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A 40 x 30 frame of square pixels: one geometry unit is 40 pixels both ways
// (y scales by height / frame aspect = 30 / 0.75).
class GeoServices : public GeoTest {
protected:
  void SetUp() override
  {
    GeoTest::SetUp();
    KLHostServicesStart();
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_VIDEO_RENDER;
    frame(40, 30, 0.75);
  }
  void TearDown() override
  {
    KLInstanceRelease(&inst);
    GeoTest::TearDown();
  }
  void frame(int w, int h, double aspect)
  {
    inst.Width = w;
    inst.Height = h;
    inst.FrameAspect = aspect;
    inst.PixelAspect = 1;
  }
  const KLHostServices& svc() const { return *inst.Services; }
  std::string errorText() const { return inst.CallContext.ErrorText ? inst.CallContext.ErrorText : ""; }

  // A closed square of straight sides, in geometry units.
  KLGeo* square(double x0, double y0, double x1, double y1)
  {
    return contour({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, true);
  }

  KLInstance inst;
};

std::vector<double> boxOf(const double* b) { return {b[0], b[1], b[2], b[3]}; }

void expectNear(const double* got, std::vector<double> want, const std::string& what)
{
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " [" << i << "]";
}

struct Seg {
  double p0[3], p1[3], v0[3], w1[3];
};
struct Collected {
  std::vector<Seg> segs;
  int stopAfter = -1;
};
int collect(void* user, const double* p0, const double* p1, const double* v0, const double* w1)
{
  auto* c = static_cast<Collected*>(user);
  Seg s;
  std::memcpy(s.p0, p0, sizeof s.p0);
  std::memcpy(s.p1, p1, sizeof s.p1);
  std::memcpy(s.v0, v0, sizeof s.v0);
  std::memcpy(s.w1, w1, sizeof s.w1);
  c->segs.push_back(s);
  return int(c->segs.size()) == c->stopAfter ? 0 : 1;
}

} // namespace

TEST_F(GeoServices, BoundsInFramePixelsAndTheWholeFrameWithoutABoundsOperation)
{
  struct {
    const char* what;
    KLGeo* g;
    std::vector<double> box;
  } cases[] = {
      {"vertex: whole frame, unscaled", vertex(0.5, 0.5), {0, 0, 40, 30}},
      {"square", square(0.25, 0.1, 0.5, 0.3), {10, 4, 20, 12}},
      {"no object", nullptr, {0, 0, 40, 30}},
  };
  for (const auto& c : cases) {
    double box[4] = {-1, -1, -1, -1};
    EXPECT_EQ(svc().KLGeoBounds(&inst, c.g, box, 0), 0) << c.what;
    expectNear(box, c.box, c.what);
  }
  double box[4] = {-1, -1, -1, -1};
  EXPECT_EQ(svc().KLGeoBounds(nullptr, square(0, 0, 1, 1), box, 0), 0);
  EXPECT_EQ(boxOf(box), (std::vector<double>{-1, -1, -1, -1})) << "no call record";
}

TEST_F(GeoServices, CurvesAreScaledToPixelsWithZAtZero)
{
  KLGeo* line = contour({{0.25, 0.1}, {0.5, 0.2}}, false);
  std::vector<KLGeo*> vs = list(line, 4);
  const double V[3] = {0.1, 0.05, 7}, W[3] = {-0.2, 0.025, 7};
  KLGeoVertexSetVectors(vs[0], 0, V, nullptr);
  KLGeoVertexSetVectors(vs[1], 0, nullptr, W);
  const double z[3] = {0.25, 0.1, 3};
  ASSERT_EQ(KLKfSet(vs[0]->position, 0, 3, z[0], z[1], z[2]) != nullptr, true);

  Collected all;
  EXPECT_EQ(svc().GeoGetCurves(&inst, line, 0, 0, &all, collect), 1);
  ASSERT_EQ(all.segs.size(), 1u);
  const Seg& s = all.segs[0];
  expectNear(s.p0, {10, 4, 0}, "P0");
  expectNear(s.p1, {20, 8, 0}, "P1");
  expectNear(s.v0, {4, 2, 0}, "V0");
  expectNear(s.w1, {-8, 1, 0}, "W1");
  EXPECT_EQ(s.p0[2], 0);
  EXPECT_EQ(s.v0[2], 0);

  // The flag goes to the class: an open contour gives nothing closed.
  Collected closed;
  EXPECT_EQ(svc().GeoGetCurves(&inst, line, 0, 1, &closed, collect), 1);
  EXPECT_TRUE(closed.segs.empty());
  // The walk's own result: stopped by the callback, or no outline at all.
  Collected stopped;
  stopped.stopAfter = 1;
  EXPECT_EQ(svc().GeoGetCurves(&inst, square(0, 0, 1, 1), 0, 1, &stopped, collect), 0);
  EXPECT_EQ(stopped.segs.size(), 1u);
  Collected none;
  EXPECT_EQ(svc().GeoGetCurves(&inst, vertex(0, 0), 0, 1, &none, collect), 0);
  EXPECT_EQ(svc().GeoGetCurves(&inst, line, 0, 0, &none, nullptr), 0);
  EXPECT_EQ(svc().GeoGetCurves(nullptr, line, 0, 0, &none, collect), 0);
  EXPECT_TRUE(none.segs.empty());
}

TEST_F(GeoServices, PointQueryInPixels)
{
  // The vertex sits at pixel (20, 10); (23, 14) is 5 pixels away.
  KLGeo* v = vertex(0.5, 0.25);
  EXPECT_NEAR(svc().KLGeoPointQuery(&inst, v, 0, 23, 14), 5, 1e-9);
  // A contour's distance, along y only.
  KLGeo* line = contour({{0.25, 0.5}, {0.75, 0.5}}, false);
  EXPECT_NEAR(svc().KLGeoPointQuery(&inst, line, 0, 20, 26), 6, 1e-9);

  EXPECT_EQ(svc().KLGeoPointQuery(&inst, nullptr, 0, 1, 1), 1.5e308);
  EXPECT_EQ(svc().KLGeoPointQuery(nullptr, v, 0, 1, 1), 1.5e308);
}

TEST_F(GeoServices, FrameWithoutASizeHasNoScaleRatherThanAnInfiniteOne)
{
  frame(40, 0, 0);
  KLGeo* sq = square(0.25, 0.25, 0.5, 0.5);
  Collected all;
  EXPECT_EQ(svc().GeoGetCurves(&inst, sq, 0, 1, &all, collect), 1);
  ASSERT_EQ(all.segs.size(), 4u);
  for (const Seg& s : all.segs) {
    EXPECT_EQ(s.p0[1], 0);
    EXPECT_TRUE(std::isfinite(s.p0[0]) && std::isfinite(s.p1[1]));
  }
  double box[4];
  svc().KLGeoBounds(&inst, sq, box, 0);
  expectNear(box, {10, 0, 20, 0}, "no height");
  EXPECT_EQ(svc().KLGeoPointQuery(&inst, sq, 0, 10, 10), 1.5e308);
  frame(0, 30, 0);
  EXPECT_EQ(svc().KLGeoPointQuery(&inst, sq, 0, 10, 10), 1.5e308);
}

TEST_F(GeoServices, ChildrenFillOnlyTheRoomGiven)
{
  KLGeo* g = KLGeoGroupNew(p, "Group", 0);
  KLGeo* parts[3] = {vertex(0, 0), vertex(1, 1), square(0, 0, 1, 1)};
  for (KLGeo* part : parts) ASSERT_EQ(KLGeoGroupAdd(g, part), 1);

  void* room[3] = {nullptr, nullptr, &inst};
  EXPECT_EQ(svc().KLGeoChildren(&inst, g, room, 2), 3);
  EXPECT_EQ(room[0], parts[0]);
  EXPECT_EQ(room[1], parts[1]);
  EXPECT_EQ(room[2], &inst) << "past the room";
  EXPECT_EQ(svc().KLGeoChildren(&inst, g, nullptr, 0), 3);
  EXPECT_EQ(svc().KLGeoChildren(&inst, g, room, -5), 3);
  EXPECT_EQ(room[0], parts[0]);
  EXPECT_EQ(svc().KLGeoChildren(&inst, parts[0], room, 3), 0);
  EXPECT_EQ(svc().KLGeoChildren(&inst, nullptr, room, 3), 0);
}

// ---------------------------------------------------------------------------
// Masks, on a 16 x 16 frame where a geometry unit is 16 pixels. Outlines lie
// on half pixels: inside pixels are covered 255, pixels along a side 127 and
// corner pixels 31.

namespace {

constexpr int kSide = 16;

struct Pic {
  KLPicture* pic = KLPicCreate(kSide, kSide, 32);
  ~Pic() { KLPicDestroy(pic); }
  std::vector<int> px(int x, int y) const
  {
    const uint8_t* p = pic->Pixels32 + (size_t(y) * kSide + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a)
  {
    for (int i = 0; i < kSide * kSide; ++i) {
      uint8_t* p = pic->Pixels32 + i * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
  }
};

// Blue 200, green 100, red 50, alpha 128.
const uint8_t kColour[4] = {200, 100, 50, 128};

} // namespace

class MaskServices : public GeoServices {
protected:
  void SetUp() override
  {
    GeoServices::SetUp();
    frame(kSide, kSide, 1);
    // Inside: columns 2-3 of row 2.
    a = pixels(1.5, 1.5, 4.5, 3.5);
    // Inside: columns and rows 9-11.
    b = pixels(8.5, 8.5, 12.5, 12.5);
    both = KLGeoGroupNew(p, "Group", 0);
    KLGeoGroupAdd(both, a);
    KLGeoGroupAdd(both, b);
  }
  KLGeo* pixels(double x0, double y0, double x1, double y1)
  {
    return square(x0 / kSide, y0 / kSide, x1 / kSide, y1 / kSide);
  }
  int mask(Pic& pic, void* geo, int method, double blur = 0, const uint8_t* colour = kColour,
           double ox = 0, double oy = 0)
  {
    return svc().KLGeoRenderMask(&inst, pic.pic, geo, 0, method, colour, blur, ox, oy);
  }
  KLGeo *a = nullptr, *b = nullptr, *both = nullptr;
};

TEST_F(MaskServices, ObjectFilledWithTheColourOverThePicture)
{
  // Coverage c gives k = 128 c / 255; each byte becomes (old x (255 - k) +
  // colour x k) / 255 and the alpha is replaced by k. Uncovered pixels keep
  // their colour with alpha 0.
  Pic pic;
  pic.fill(10, 20, 30, 40);
  EXPECT_EQ(mask(pic, b, 1), 1);
  EXPECT_EQ(pic.px(10, 10), (std::vector<int>{105, 60, 40, 128}));
  EXPECT_EQ(pic.px(8, 10), (std::vector<int>{56, 39, 34, 63})) << "side, k = 63";
  EXPECT_EQ(pic.px(7, 10), (std::vector<int>{10, 20, 30, 0}));
  EXPECT_EQ(errorText(), "");

  // The offset is in pixels.
  Pic moved;
  EXPECT_EQ(mask(moved, b, 1, 0, kColour, -1, -2), 1);
  EXPECT_EQ(moved.px(9, 8), (std::vector<int>{100, 50, 25, 128}));
  EXPECT_EQ(moved.px(11, 11)[3], 0);

  // No colour given: opaque white.
  Pic white;
  EXPECT_EQ(mask(white, b, 1, 0, nullptr), 1);
  EXPECT_EQ(white.px(10, 11), (std::vector<int>{255, 255, 255, 255}));
}

TEST_F(MaskServices, ComponentsGiveTheirCoverageColouredByTheColour)
{
  // Coverage c: alpha c, d = trunc(128 c 4096 / 65025), each byte colour x d >> 12.
  // c = 255: d = 2056 gives 100, 50, 25; c = 127: d = 1023 gives 49, 24, 12;
  // c = 31: d = 249 gives 12, 6, 3.
  Pic pic;
  pic.fill(10, 20, 30, 40);
  EXPECT_EQ(mask(pic, both, 0), 1);
  struct {
    int x, y;
    std::vector<int> px;
  } cases[] = {
      {2, 2, {100, 50, 25, 255}}, {3, 2, {100, 50, 25, 255}}, {1, 2, {49, 24, 12, 127}},
      {3, 1, {49, 24, 12, 127}},  {1, 1, {12, 6, 3, 31}},     {10, 10, {100, 50, 25, 255}},
      {12, 9, {49, 24, 12, 127}}, {0, 0, {0, 0, 0, 0}},       {6, 6, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pic.px(c.x, c.y), c.px) << c.x << "," << c.y;
  EXPECT_EQ(errorText(), "");
}

TEST_F(MaskServices, BlurRunsOnTheCoverageBeforeColouring)
{
  // Method 1, radius below 1: the blur copies alpha (128 inside) into red and
  // every pixel is coloured by it: d = 1032 gives 50, 25, 12, alpha 128;
  // outside everything becomes 0.
  Pic pic;
  pic.fill(10, 20, 30, 40);
  EXPECT_EQ(mask(pic, b, 1, 0.5), 1);
  EXPECT_EQ(pic.px(10, 10), (std::vector<int>{50, 25, 12, 128}));
  EXPECT_EQ(pic.px(0, 0), (std::vector<int>{0, 0, 0, 0}));

  // Method 0, radius 2 (weights 256, 128, 0) around square a. Vertical sums at
  // row 2: columns 1 and 4 give (128 x 31 + 256 x 127 + 128 x 31) / 512 = 79,
  // columns 2 and 3 give 191. Horizontal: at column 3 (128 x 191 + 256 x 191 +
  // 128 x 79) / 512 = 163, so d = 1314: 64, 32, 16; at column 5 128 x 79 / 512
  // = 19, so d = 153: 7, 3, 1.
  Pic blurred;
  EXPECT_EQ(mask(blurred, both, 0, 2), 1);
  EXPECT_EQ(blurred.px(3, 2), (std::vector<int>{64, 32, 16, 163}));
  EXPECT_EQ(blurred.px(5, 2), (std::vector<int>{7, 3, 1, 19}));
}

TEST_F(MaskServices, ComponentThatCannotBeFilledFallsBackToTheWholeObject)
{
  // A vertex first: its fill fails at once on the cleared picture, and the
  // whole group is filled as with method 1 (k = 128 over zero).
  KLGeo* g = KLGeoGroupNew(p, "Group", 0);
  KLGeoGroupAdd(g, vertex(0.5, 0.5));
  KLGeoGroupAdd(g, a);
  KLGeoGroupAdd(g, b);
  Pic pic;
  pic.fill(10, 20, 30, 40);
  EXPECT_EQ(mask(pic, g, 0), 1);
  EXPECT_EQ(pic.px(10, 10), (std::vector<int>{100, 50, 25, 128}));
  EXPECT_EQ(pic.px(2, 2), (std::vector<int>{100, 50, 25, 128}));
  EXPECT_EQ(pic.px(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(errorText(), "") << "the component's failure is not the call's";
}

TEST_F(MaskServices, ProblemsAreNamed)
{
  Pic pic;
  KLGeo* single = KLGeoGroupNew(p, "Group", 0);
  KLGeoGroupAdd(single, a);
  struct {
    const char* what;
    void* geo;
    int method;
    KLPicture* target;
    const char* text;
  } cases[] = {
      {"method 0 of one component", single, 0, pic.pic, "Unknown Mask method"},
      {"method 0 of a vertex", vertex(0.5, 0.5), 0, pic.pic, "Unknown Mask method"},
      {"method 2", both, 2, pic.pic, "Unknown Mask method"},
      {"method -1", both, -1, pic.pic, "Unknown Mask method"},
      {"no outline", vertex(0, 0), 1, pic.pic, "GeoGetCurves returns error"},
      {"no picture", both, 1, nullptr, "Illegal parameter(s)"},
      {"no object", nullptr, 0, pic.pic, "Illegal parameter(s)"},
  };
  for (const auto& c : cases) {
    svc().KLSetLocalError(&inst, nullptr);
    EXPECT_EQ(svc().KLGeoRenderMask(&inst, c.target, c.geo, 0, c.method, kColour, 0, 0, 0), 0)
        << c.what;
    EXPECT_EQ(errorText(), c.text) << c.what;
  }
  EXPECT_EQ(svc().KLGeoRenderMask(nullptr, pic.pic, both, 0, 1, kColour, 0, 0, 0), 0);
}

TEST_F(MaskServices, BlurThatIsCancelledIsNoSuccess)
{
  // The render is cancelled once the fills have tested all their lines (34
  // for each fill of a 16 x 16 picture), so only the blur sees it.
  KLHostServices cancelling = svc();
  static int calls, fillTests;
  cancelling.KLRenderAborted = [](KLInstance*) { return ++calls > fillTests ? 1 : 0; };
  inst.Services = &cancelling;
  struct {
    int method, fills;
  } cases[] = {{1, 1}, {0, 2}};
  for (const auto& c : cases) {
    calls = 0;
    fillTests = 34 * c.fills;
    Pic pic;
    EXPECT_EQ(mask(pic, c.method == 0 ? both : b, c.method, 2), 0) << c.method;
    EXPECT_EQ(calls, fillTests + 1) << c.method;
  }
  inst.Services = KLHostServiceTable();
}
