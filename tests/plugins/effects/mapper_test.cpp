// Mapper through the fake host: the refusals, where the input lands for each
// corner order, the soft edges of both map modes, opacity sources and modes
// with and without a mask, the operations, and quads that would divide by
// zero.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <functional>

namespace {

enum {
  kBackground,
  kInput,
  kMask,
  kGeo,
  kOpacity,
  kBlurImage,
  kMapMode,
  kOpacityBy,
  kOpacityMode,
  kOperation,
  kRotate,
  kHMirror,
  kVMirror,
  kOpacityToAlpha,
  kMapMask
};

void* const kShape = reinterpret_cast<void*>(0x5A);
void* const kIn = reinterpret_cast<void*>(0x1A);
void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kMaskTrack = reinterpret_cast<void*>(0x3A);

using Px = std::array<int, 4>;

Px at(const KLPicture* p, int x, int y)
{
  const uint8_t* q = px(p, x - p->X, y - p->Y);
  return {q[0], q[1], q[2], q[3]};
}

// The square x, y 1.5 .. 9.5 of a 12 x 12 frame: pixel centres map onto
// whole pixels of a 9 x 9 input (pixel (x, y) onto (x - 1, y - 1) when
// nothing turns it). yFirst traces it from P0 along increasing y first.
std::vector<Segment> square(bool yFirst, double lo = 1.5, double hi = 9.5)
{
  if (yFirst) return polygon({{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}});
  return polygon({{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}});
}

// An input whose every pixel tells where it lies: blue 20 x, green 20 y.
KLPicture* numbered(int w, int h, int alpha = 255)
{
  KLPicture* p = makePic(w, h).release();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = px(p, x, y);
      q[0] = uint8_t(20 * x), q[1] = uint8_t(20 * y), q[2] = 77, q[3] = uint8_t(alpha);
    }
  return p;
}

// The defaults of a new clip under "Kelmora" on a 12 x 12 frame: the input
// given, the square traced along y first, Bilin, opacity 1 by alpha.
void setUp(FakeHost& h, KLPicture* input)
{
  Mapper_Declare(&h.inst);
  h.inst.Width = 12;
  h.inst.Height = 12;
  h.inputs[kInput] = kIn;
  h.addRender(kIn, input);
  h.geos[kGeo] = kShape;
  h.shapes[kShape] = square(true);
  h.setFloat(kOpacity, 1.0);
  h.longs[kMapMode] = 1;
  h.longs[kOpacityBy] = 3;
}

} // namespace

TEST(Mapper, Refusals)
{
  const struct {
    const char* name;
    std::function<void(FakeHost&)> change;
    const char* error; // null: no text
  } cases[] = {
    {"depth 64", [](FakeHost& h) { h.inst.Depth = 64; }, "Unsupported pixel depth"},
    {"no geometry", [](FakeHost& h) { h.geos.clear(); }, "No geometry assigned"},
    {"three segments", [](FakeHost& h) { h.shapes[kShape] = polygon({{1, 1}, {9, 1}, {5, 9}}); },
     "Invalid geometry assigned for mapper"},
    {"outline refused", [](FakeHost& h) { h.curvesResult = 0; }, "Invalid geometry assigned for mapper"},
    {"no input", [](FakeHost& h) { h.inputs.erase(kInput); }, nullptr},
    {"background not rendered", [](FakeHost& h) { h.inputs[kBackground] = kBg; }, nullptr},
    {"mask not rendered", [](FakeHost& h) { h.inputs[kMask] = kMaskTrack; }, nullptr},
    {"background not copied",
     [](FakeHost& h) {
       h.inputs[kBackground] = kBg;
       h.addRender(kBg, makePic(12, 12).release());
       h.picNewBudget = 0;
     },
     "Memory allocation error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, numbered(9, 9));
    c.change(h);
    EXPECT_FALSE(Result(Mapper_RenderVideo(&h.inst)));
    if (c.error) EXPECT_EQ(h.error, c.error);
    else EXPECT_FALSE(h.error);
    EXPECT_TRUE(h.alive.empty());
  }
  // A cancelled render clears the text and hands back nothing.
  FakeHost h("Kelmora");
  setUp(h, numbered(9, 9));
  h.abortAfter = 3;
  EXPECT_FALSE(Result(Mapper_RenderVideo(&h.inst)));
  EXPECT_TRUE(h.errorCleared);
  EXPECT_TRUE(h.alive.empty());
  EXPECT_EQ(h.abortCalls, 4);
}

TEST(Mapper, CornerOrderPlacesTheInput)
{
  // Which input pixel lands on the fully covered output pixel (x, y).
  using Where = std::function<std::array<int, 2>(int, int)>;
  const Where same = [](int x, int y) { return std::array<int, 2>{x - 1, y - 1}; };
  const Where transposed = [](int x, int y) { return std::array<int, 2>{y - 1, x - 1}; };
  const Where quarter = [](int x, int y) { return std::array<int, 2>{9 - y, x - 1}; };
  const Where half = [](int x, int y) { return std::array<int, 2>{9 - x, 9 - y}; };
  const Where flippedV = [](int x, int y) { return std::array<int, 2>{x - 1, 9 - y}; };
  const Where flippedH = [](int x, int y) { return std::array<int, 2>{9 - x, y - 1}; };
  const struct {
    const char* name;
    bool yFirst;
    int rotate, hMirror, vMirror;
    const Where& where;
  } cases[] = {
    {"traced along y first", true, 0, 0, 0, same},
    {"traced along x first", false, 0, 0, 0, transposed},
    {"Rotate 90", true, 1, 0, 0, quarter},
    {"Rotate 180", true, 2, 0, 0, half},
    {"Rotate 7 counts as 0", true, 7, 0, 0, same},
    {"V Mirror", true, 0, 0, 1, flippedV},
    {"H Mirror", true, 0, 1, 0, flippedH},
    {"both mirrors", true, 0, 1, 1, half},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, numbered(9, 9));
    h.shapes[kShape] = square(c.yFirst);
    h.longs[kRotate] = c.rotate;
    h.longs[kHMirror] = c.hMirror;
    h.longs[kVMirror] = c.vMirror;
    Result out(Mapper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    for (int y = 1; y <= 9; ++y)
      for (int x = 2; x <= 8; ++x) {
        const auto [ix, iy] = c.where(x, y);
        ASSERT_EQ(at(out.get(), x, y), (Px{20 * ix, 20 * iy, 77, 255})) << x << "," << y;
      }
  }
}

TEST(Mapper, SoftEdgesOfBothMapModes)
{
  // Bilin softens the ends of each row by its ramps (a half-covered column
  // keeps alpha 127, its colour at 2039 / 4096); Morph fades every edge by
  // the distance to it (alpha 127, colour at 2048 / 4096). Rows 0 and 10 and
  // columns 0 and 10 lie a pixel outside and stay transparent black.
  // "Opaque" passes over the ramps but keeps the fading by distance.
  const struct {
    int mapMode, opacityMode;
    int x, y;
    Px expected;
  } cases[] = {
    {1, 0, 1, 5, {0, (2039 * 80) >> 12, (2039 * 77) >> 12, 127}},
    {1, 0, 9, 5, {(2039 * 160) >> 12, (2039 * 80) >> 12, (2039 * 77) >> 12, 127}},
    {1, 0, 5, 1, {80, 0, 77, 255}},
    {1, 0, 5, 0, {0, 0, 0, 0}},
    {1, 0, 10, 5, {0, 0, 0, 0}},
    {0, 0, 1, 5, {0, (2048 * 80) >> 12, (2048 * 77) >> 12, 127}},
    {0, 0, 5, 1, {(2048 * 80) >> 12, 0, (2048 * 77) >> 12, 127}},
    {0, 0, 5, 9, {(2048 * 80) >> 12, (2048 * 160) >> 12, (2048 * 77) >> 12, 127}},
    {0, 0, 5, 5, {80, 80, 77, 255}},
    {0, 0, 0, 5, {0, 0, 0, 0}},
    {1, 6, 1, 5, {0, 80, 77, 255}},
    {0, 6, 1, 5, {0, (2048 * 80) >> 12, (2048 * 77) >> 12, 127}},
    {1, 6, 5, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mapMode << "/" << c.opacityMode << " at " << c.x << "," << c.y);
    FakeHost h("Kelmora");
    setUp(h, numbered(9, 9));
    h.longs[kMapMode] = c.mapMode;
    h.longs[kOpacityMode] = c.opacityMode;
    Result out(Mapper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}), std::vector<int>({0, 0, 12, 12}));
    EXPECT_EQ(at(out.get(), c.x, c.y), c.expected);
  }
}

TEST(Mapper, OpacitySourcesModesAndMask)
{
  // A flat input (blue 10, green 20, red 30, alpha 200) and, where given, a
  // flat mask (40, 80, 120, alpha 160) of the frame's size. Checked at a
  // fully covered pixel (5, 5) and at (0, 0), outside the square.
  const struct {
    const char* name;
    int opacityBy, mode;
    bool mask, mapMask, toAlpha;
    double opacity;
    int alpha, outsideAlpha;
  } cases[] = {
    {"Normal by alpha", 3, 0, false, false, false, 1, 200, 0},
    {"Inverted", 3, 2, false, false, false, 1, 55, 0},
    {"Opaque", 3, 6, false, false, false, 1, 255, 0},
    {"by red", 0, 0, false, false, false, 1, 30, 0},
    {"by intensity", 4, 0, false, false, false, 1, 20, 0},
    {"opacity leaves the alpha", 3, 0, false, false, false, 0.5, 200, 0},
    {"opacity to alpha", 3, 0, false, false, true, 1, 199, 0},
    {"opacity to alpha, half", 3, 0, false, false, true, 0.5, 99, 0},
    {"mask: Normal", 3, 0, true, false, false, 1, 160, 160},
    {"mask: Premultiplied", 3, 1, true, false, false, 1, 160, 160},
    {"mask: Inverted", 3, 2, true, false, false, 1, 95, 160},
    {"mask: Max", 3, 3, true, false, false, 1, 200, 160},
    {"mask: Min", 3, 4, true, false, false, 1, 160, 160},
    {"mask: A*eA", 3, 5, true, false, false, 1, 125, 160},
    {"mask: Opaque ignores it", 3, 6, true, false, false, 1, 255, 0},
    {"mask by red", 0, 0, true, false, false, 1, 120, 120},
    {"mask by intensity", 4, 0, true, false, false, 1, 80, 80},
    {"mapped mask", 3, 0, true, true, false, 1, 160, 0},
    {"mapped mask, Min", 3, 4, true, true, false, 1, 160, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, makePic(9, 9, {10, 20, 30, 200}).release());
    h.longs[kOpacityBy] = c.opacityBy;
    h.longs[kOpacityMode] = c.mode;
    h.longs[kMapMask] = c.mapMask;
    h.longs[kOpacityToAlpha] = c.toAlpha;
    h.setFloat(kOpacity, c.opacity);
    if (c.mask) {
      h.inputs[kMask] = kMaskTrack;
      h.addRender(kMaskTrack, makePic(12, 12, {40, 80, 120, 160}).release());
    }
    Result out(Mapper_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    const Px p = at(out.get(), 5, 5);
    EXPECT_EQ(p[3], c.alpha);
    // Over transparent black the colour is the mapped one at op / 4096.
    const int op = int(c.alpha * 4096.0 * c.opacity / 255);
    if (!c.toAlpha) {
      EXPECT_EQ(p[2], (op * 30) >> 12);
    }
    EXPECT_EQ(at(out.get(), 0, 0), (Px{0, 0, 0, c.outsideAlpha}));
  }
}

TEST(Mapper, MappedMaskSmallerThanTheInput)
{
  // The mask covers input pixels 0..3 of each row and column, placed one
  // pixel right of the input: mapped positions beyond it get alpha 0 and
  // keep the background's colour.
  FakeHost h("Kelmora");
  setUp(h, numbered(9, 9));
  h.inputs[kBackground] = kBg;
  h.addRender(kBg, makePic(12, 12, {9, 9, 9, 255}).release());
  h.inputs[kMask] = kMaskTrack;
  h.addRender(kMaskTrack, makePic(4, 4, {0, 0, 0, 100}, 1, 0).release());
  h.longs[kMapMask] = 1;
  Result out(Mapper_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  for (int y = 1; y <= 9; ++y)
    for (int x = 2; x <= 8; ++x) {
      // Output (x, y) shows input (x - 1, y - 1), which is mask (x - 2, y - 1).
      const bool covered = x - 2 < 4 && y - 1 < 4;
      const Px p = at(out.get(), x, y);
      if (covered) {
        ASSERT_EQ(p[3], 100) << x << "," << y;
      } else {
        ASSERT_EQ(p, (Px{9, 9, 9, 0})) << x << "," << y;
      }
    }
}

TEST(Mapper, BackgroundOutsideTheQuad)
{
  // With a Background its colours stay outside (alpha 0); a pixel whose
  // centre lies more than half a pixel beyond an edge keeps its colour too.
  FakeHost h("Kelmora");
  setUp(h, numbered(9, 9));
  KLPicture* bg = makePic(12, 12, {50, 60, 70, 255}, 0, 0).release();
  h.inputs[kBackground] = kBg;
  h.addRender(kBg, bg);
  h.shapes[kShape] = square(true, 1.8, 9.5);
  Result out(Mapper_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_NE(out.get(), bg);
  EXPECT_EQ(at(bg, 5, 5), (Px{50, 60, 70, 255})) << "the host's picture is left alone";
  EXPECT_EQ(at(out.get(), 0, 5), (Px{50, 60, 70, 0}));
  for (int y : {0, 10, 11}) EXPECT_EQ(at(out.get(), 5, y), (Px{50, 60, 70, 0})) << y;
  // Column 1: its centre lies 0.3 outside, e = 0.2 and the ramp leaves
  // trunc(0.2 a) of a = 255.
  EXPECT_EQ(at(out.get(), 1, 5)[3], int(int(0.2 * 255) * 0.2));
}

TEST(Mapper, OperationsOnPairs)
{
  // Colours blue, green, red; worked out by hand with truncating divisions.
  const int s1[3] = {200, 100, 30}, s2[3] = {230, 0, 255};
  const uint8_t b1[3] = {60, 150, 240}, b2[3] = {255, 255, 0};
  const struct {
    int operation;
    std::array<int, 3> first, second;
  } cases[] = {
    {0, {200, 100, 30}, {230, 0, 255}},  {1, {47, 58, 28}, {230, 0, 0}},
    {2, {212, 191, 241}, {255, 255, 255}}, {3, {200, 150, 240}, {255, 255, 255}},
    {4, {60, 100, 30}, {230, 0, 0}},     {5, {140, 50, 210}, {25, 255, 255}},
    {6, {184, 105, 114}, {230, 120, 255}}, {7, {169, 131, 216}, {233, 255, 255}},
    {8, {12, 91, 211}, {25, 255, 0}},    {9, {193, 188, 198}, {254, 190, 190}},
    {10, {110, 20, 24}, {23, 0, 255}},   {11, {148, 117, 77}, {255, 0, 255}},
    {12, {200, 100, 30}, {230, 0, 255}}, {-1, {200, 100, 30}, {230, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    std::array<int, 3> out{};
    MapperOperation(c.operation, s1, b1, out.data());
    EXPECT_EQ(out, c.first);
    MapperOperation(c.operation, s2, b2, out.data());
    EXPECT_EQ(out, c.second);
  }
  // Test6 with nothing to weigh by gives 0.
  const int zero[3] = {0, 0, 0};
  const uint8_t black[3] = {0, 0, 0};
  std::array<int, 3> out{};
  MapperOperation(6, zero, black, out.data());
  EXPECT_EQ(out, (std::array<int, 3>{0, 0, 0}));

  // In a render the result is laid over the background by op: Multiply at
  // opacity 0.5 gives (s b / 255 + b) / 2.
  FakeHost h("Kelmora");
  setUp(h, makePic(9, 9, {200, 100, 30, 255}).release());
  h.inputs[kBackground] = kBg;
  h.addRender(kBg, makePic(12, 12, {60, 150, 240, 255}).release());
  h.longs[kOperation] = 1;
  h.setFloat(kOpacity, 0.5);
  Result r(Mapper_RenderVideo(&h.inst));
  ASSERT_TRUE(r);
  EXPECT_EQ(at(r.get(), 5, 5), (Px{(47 + 60) / 2, (58 + 150) / 2, (28 + 240) / 2, 255}));
}

TEST(Mapper, BilinearLocateInvertsThePatch)
{
  // Points of each patch at known (s, r) come back as u = r, v = s.
  const std::vector<std::array<float, 8>> quads = {
    {2, 3, 4, 40, 50, 45, 38, 1},    // a leaning quadrangle
    {0, 0, 0, 10, 30, 10, 30, 0},    // a rectangle traced along y first
    {0, 0, 30, 0, 30, 10, 0, 10},    // the same along x first
    {0, 0, 10, 20, 40, 20, 30, 0},   // a parallelogram
    {5, 5, 0, 30, 50, 25, 20, 4},    // a trapezoid-like kite
  };
  for (const auto& q : quads) {
    SCOPED_TRACE(testing::Message() << q[0] << "," << q[1] << " " << q[2] << "," << q[3]);
    for (double s : {0.0, 0.25, 0.5, 0.9})
      for (double r : {0.1, 0.5, 1.0}) {
        const double x = q[0] + s * (q[2] - q[0]) + r * (q[6] - q[0]) + s * r * (q[0] - q[2] + q[4] - q[6]);
        const double y = q[1] + s * (q[3] - q[1]) + r * (q[7] - q[1]) + s * r * (q[1] - q[3] + q[5] - q[7]);
        double u, v;
        QuadBilinearLocate(q.data(), x, y, &u, &v);
        EXPECT_NEAR(u, r, 1e-9) << s << " " << r;
        EXPECT_NEAR(v, s, 1e-9) << s << " " << r;
      }
  }
}

TEST(Mapper, DegenerateQuadsNeitherDivideByZeroNorMakeNaN)
{
  // Division by zero and a not-a-number trap here, so any of them in the
  // render fails the test, as does the sanitizer on a bad conversion.
  const struct {
    const char* name;
    std::vector<Segment> outline;
    int mapMode;
    int drawn; // pixels with alpha: -1 some, 0 none
  } cases[] = {
    {"fractional left and right edges", square(true, 3.2, 8.995), 1, -1},
    {"fractional edges, Morph", square(true, 3.2, 8.995), 0, -1},
    {"one row tall", polygon({{2.3, 3.4}, {2.8, 4.4}, {8.6, 4.4}, {8.1, 3.4}}), 1, -1},
    {"thinner than a row", polygon({{2, 3.2}, {2, 3.7}, {8, 3.7}, {8, 3.2}}), 1, 0},
    {"a line", polygon({{2, 2}, {6, 6}, {8, 8}, {4, 4}}), 1, 0},
    {"a point", polygon({{5, 5}, {5, 5}, {5, 5}, {5, 5}}), 0, 0},
    {"two corners at one place", polygon({{2, 2}, {2, 2}, {9, 9}, {9, 2}}), 1, -1},
    {"far away", polygon({{-1e30, -1e30}, {-1e30, 1e30}, {1e30, 1e30}, {1e30, -1e30}}), 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    setUp(h, numbered(9, 9));
    h.shapes[kShape] = c.outline;
    h.longs[kMapMode] = c.mapMode;
    std::fenv_t env;
    std::feholdexcept(&env);
    feenableexcept(FE_DIVBYZERO | FE_INVALID);
    Result out(Mapper_RenderVideo(&h.inst));
    std::fesetenv(&env);
    ASSERT_TRUE(out);
    int drawn = 0;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) drawn += at(out.get(), x, y)[3] > 0;
    if (c.drawn == 0) EXPECT_EQ(drawn, 0);
    else EXPECT_GT(drawn, 0);
  }
  // Where an inner bound meets its outer one, a pixel wholly beyond it gets
  // nothing: column 2 of the square from x 3.25 lies left of the edge.
  FakeHost h("Kelmora");
  setUp(h, numbered(9, 9));
  h.shapes[kShape] = square(true, 3.25, 8.5);
  Result out(Mapper_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(at(out.get(), 2, 5), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(out.get(), 3, 5)[3], int(0.75 * 255));
}
