// Solid Color and Gradient rendered through the fake host.
#include "fakehost.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

void* const kGeo = reinterpret_cast<void*>(0x6E0);
void* const kTrack = reinterpret_cast<void*>(0x7AC);

enum { kSolidGeo, kSolidColor, kSolidAlpha };
enum {
  kAngle,
  kColor1,
  kAlpha1,
  kColor2,
  kAlpha2,
  kTransition,
  kOffset,
  kGradGeo,
  kType,
  kBackground,
  kRotation,
  kScale,
  kDither
};

std::vector<Segment> square(double x0, double y0, double x1, double y1)
{
  return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// One channel of a 32-bit picture, rows in memory order.
std::vector<std::vector<int>> channel(const KLPicture* p, int c)
{
  std::vector<std::vector<int>> out(p->Height, std::vector<int>(p->Width));
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) out[y][x] = px(p, x, y)[c];
  return out;
}

std::vector<std::vector<int>> channel64(const KLPicture* p, int c)
{
  std::vector<std::vector<int>> out(p->Height, std::vector<int>(p->Width));
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) out[y][x] = px64(p, x, y)[c];
  return out;
}

using Rows = std::vector<std::vector<int>>;
Rows same(int w, std::initializer_list<int> perRow)
{
  Rows out;
  for (int v : perRow) out.push_back(std::vector<int>(w, v));
  return out;
}

// A 4 x 2 frame, square pixels; the profile is the Transition value itself,
// running from colour 1 (blue 0, green 100, red 255) to colour 2 (blue 255,
// green 100, red 0), both opaque. The blue channel then shows the profile
// entry each pixel takes: int(255 * index / 1023).
void gradientHost(FakeHost& h)
{
  h.inst.Width = 4;
  h.inst.Height = 2;
  h.inst.ClipTime = 0.25;
  h.inst.Time = 3.0;
  h.colors[kColor1] = {0, 100, 255};
  h.colors[kColor2] = {255, 100, 0};
  h.setFloat(kAlpha1, 1);
  h.setFloat(kAlpha2, 1);
  h.setFloat(kScale, 1);
  h.floats[kTransition] = [](double p) { return p; };
}

} // namespace

TEST(SolidColor, FillsTheFrame)
{
  const struct {
    double alpha;
    int alphaByte;
  } cases[] = {{1.0, 255}, {0.5, 127}, {0.0, 0}, {-0.2, 0}, {1.5, 255}};
  for (const auto& c : cases) {
    FakeHost h;
    h.inst.Width = 4;
    h.inst.Height = 3;
    h.inst.ClipTime = 0.3;
    h.colors[kSolidColor] = {10, 20, 30};
    h.setFloat(kSolidAlpha, c.alpha);
    Result out(SolidColor_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 0);
    EXPECT_EQ(out->Y, 0);
    ASSERT_EQ(out->Width, 4);
    ASSERT_EQ(out->Height, 3);
    const uint8_t expected[4] = {10, 20, 30, uint8_t(c.alphaByte)};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(std::memcmp(out->Pixels32 + i * 4, expected, 4), 0) << c.alpha;
    EXPECT_EQ(h.floatQueries, (std::vector<std::pair<int, double>>{{kSolidAlpha, 0.3}}));
  }
}

TEST(SolidColor, FillsTheBoxOfItsGeometry)
{
  const struct {
    std::array<double, 4> box;
    int x, y, w, h;
  } cases[] = {
    {{1.2, 2.5, 3.0, 4.7}, 1, 2, 2, 3},   {{0, 0, 4, 3}, 0, 0, 4, 3},
    {{5.5, 5.5, 5.5, 5.5}, 5, 5, 1, 1},   {{-3.5, -1.2, 2.0, 0.5}, -3, -1, 5, 2},
    {{7.0, 1.0, 2.0, 0.0}, 7, 1, 1, 1}, // a box turned inside out still gives one pixel
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.inst.Width = 720;
    h.inst.Height = 576;
    h.geos[kSolidGeo] = kGeo;
    h.bounds[kGeo] = c.box;
    h.colors[kSolidColor] = {1, 2, 3};
    h.setFloat(kSolidAlpha, 1);
    Result out(SolidColor_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, c.x);
    EXPECT_EQ(out->Y, c.y);
    EXPECT_EQ(out->Width, c.w);
    EXPECT_EQ(out->Height, c.h);
    EXPECT_EQ(px(out.get(), c.w - 1, c.h - 1)[2], 3);
  }
}

TEST(SolidColor, NoMemory)
{
  FakeHost h;
  h.picNewBudget = 0;
  EXPECT_EQ(SolidColor_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Memory allocation error");
}

TEST(Gradient, FourTypes)
{
  // Centre (2, 1), R = sqrt(20) / 2. Linear at angle 0 runs along y; the
  // radial centre pixel (2, 1) takes the last entry; circular measures the
  // angle around the centre from the direction of growth.
  const struct {
    const char* name;
    int type;
    float angle, offset;
    Rows blue, red;
  } cases[] = {
    {"linear", 0, 0, 0, same(4, {70, 127}), same(4, {184, 127})},
    {"mirrored", 1, 0, 0, same(4, {140, 255}), same(4, {114, 0})},
    {"radial", 2, 0, 0, {{0, 93, 140, 93}, {26, 140, 255, 140}}, {{255, 161, 114, 161}, {228, 114, 0, 114}}},
    {"circular", 3, 0, 0, {{82, 95, 127, 159}, {63, 63, 63, 191}}, {{172, 159, 127, 95}, {191, 191, 191, 63}}},
    {"linear, angle 1/4", 0, 0.25f, 0, {{13, 70, 127, 184}, {13, 70, 127, 184}}, {{241, 184, 127, 70}, {241, 184, 127, 70}}},
    {"radial, offset 1/2", 2, 0, 0.5f, {{5, 77, 140, 178}, {17, 93, 170, 246}}, {{249, 177, 114, 76}, {237, 161, 85, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    gradientHost(h);
    h.longs[kType] = c.type;
    h.setFloat(kAngle, c.angle);
    h.setFloat(kOffset, c.offset);
    Result out(Gradient_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Pixels32);
    EXPECT_EQ(channel(out.get(), 0), c.blue);
    EXPECT_EQ(channel(out.get(), 1), same(4, {100, 100}));
    EXPECT_EQ(channel(out.get(), 2), c.red);
    EXPECT_EQ(channel(out.get(), 3), same(4, {255, 255}));
    // The profile has 1024 entries, read at the clip time's curve positions.
    EXPECT_EQ(std::count_if(h.floatQueries.begin(), h.floatQueries.end(),
                            [](auto q) { return q.first == kTransition; }),
              1024);
  }
}

TEST(Gradient, DefaultsGrowAlongY)
{
  // The Init defaults: yellow at opacity 0 to blue at opacity 1, growing with y.
  FakeHost h;
  h.inst.Width = 4;
  h.inst.Height = 4;
  h.colors[kColor1] = {0, 255, 255};
  h.colors[kColor2] = {255, 0, 0};
  h.setFloat(kAlpha1, 0);
  h.setFloat(kAlpha2, 1);
  h.setFloat(kScale, 1);
  h.floats[kTransition] = [](double p) { return p; };
  Result out(Gradient_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  for (int y = 1; y < 4; ++y) {
    EXPECT_GT(px(out.get(), 0, y)[3], px(out.get(), 0, y - 1)[3]);
    EXPECT_GT(px(out.get(), 0, y)[0], px(out.get(), 0, y - 1)[0]);
    EXPECT_LT(px(out.get(), 0, y)[2], px(out.get(), 0, y - 1)[2]);
  }
}

TEST(Gradient, OpacityAndDither)
{
  FakeHost h;
  gradientHost(h);
  h.setFloat(kAlpha1, 0.5);
  h.setFloat(kAlpha2, 0.5);
  Result half(Gradient_RenderVideo(&h.inst));
  EXPECT_EQ(channel(half.get(), 3), same(4, {127, 127})); // Y = 2056 of 4096
  EXPECT_EQ(channel(half.get(), 0), same(4, {70, 127}));  // colours are not premultiplied

  // A colour a hair below a whole number rounds up with Dither only.
  h.colors[kColor1] = {0, 0, 0};
  h.colors[kColor2] = {0, 0, 255};
  const float f = 99.9996f / 255;
  h.floats[kTransition] = [f](double) { return f; };
  for (int dither : {0, 1}) {
    h.longs[kDither] = dither;
    Result out(Gradient_RenderVideo(&h.inst));
    EXPECT_EQ(px(out.get(), 0, 0)[2], dither ? 100 : 99);
  }
}

TEST(Gradient, ScaleAndRotationShapeTheProfile)
{
  const struct {
    float scale, rotation;
    double first, last, lo, hi;
  } cases[] = {
    {1, 0, 0, 1, 0, 1},
    {0.5f, 0, 0, 0.5, 0, 0.5},
    {1, 0.5f, 0.5, 0.5, 0, 1}, // starts in the middle, wraps after the end
    {2, 0, 0, 0, 0, 1}, // the last entry wraps to the start
  };
  for (const auto& c : cases) {
    FakeHost h;
    gradientHost(h);
    h.setFloat(kScale, c.scale);
    h.setFloat(kRotation, c.rotation);
    Result out(Gradient_RenderVideo(&h.inst));
    std::vector<double> times;
    for (auto [field, time] : h.floatQueries)
      if (field == kTransition) times.push_back(time);
    ASSERT_EQ(times.size(), 1024u);
    EXPECT_NEAR(times.front(), c.first, 1e-6) << c.scale << "," << c.rotation;
    EXPECT_NEAR(times.back(), c.last, 1e-4) << c.scale << "," << c.rotation;
    EXPECT_GE(*std::min_element(times.begin(), times.end()), c.lo - 1e-6);
    EXPECT_LE(*std::max_element(times.begin(), times.end()), c.hi + 1e-6);
  }
}

TEST(Gradient, Depth64)
{
  FakeHost h;
  gradientHost(h);
  h.inst.Depth = 64;
  Result out(Gradient_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Pixels64);
  EXPECT_EQ(out->Pixels32, nullptr);
  // 8192 entries: row 0 takes entry 2264, row 1 entry 4095; channels cf * 257.
  EXPECT_EQ(channel64(out.get(), 0), same(4, {18113, 32763}));
  EXPECT_EQ(channel64(out.get(), 1), same(4, {25700, 25700}));
  EXPECT_EQ(channel64(out.get(), 2), same(4, {47421, 32771}));
  EXPECT_EQ(channel64(out.get(), 3), same(4, {65535, 65535}));

  h.setFloat(kAlpha1, 0.5);
  h.setFloat(kAlpha2, 0.5);
  Result half(Gradient_RenderVideo(&h.inst));
  EXPECT_EQ(channel64(half.get(), 3), same(4, {32768, 32768}));
}

TEST(Gradient, OverItsBackground)
{
  // Opacity 1/2 over an input made opaque: Y = 2056 (32-bit), 2048 (64-bit).
  {
    FakeHost h;
    gradientHost(h);
    h.setFloat(kAlpha1, 0.5);
    h.setFloat(kAlpha2, 0.5);
    h.inputs[kBackground] = kTrack;
    h.addRender(kTrack, makePic(4, 2, {100, 50, 200, 0}).release());
    Result out(Gradient_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(channel(out.get(), 0), same(4, {84, 113}));
    EXPECT_EQ(channel(out.get(), 1), same(4, {75, 75}));
    EXPECT_EQ(channel(out.get(), 2), same(4, {191, 163}));
    EXPECT_EQ(channel(out.get(), 3), same(4, {127, 127}));
    EXPECT_EQ(h.renderTimes, std::vector<double>{3.0});
  }
  {
    FakeHost h;
    gradientHost(h);
    h.inst.Depth = 64;
    h.setFloat(kAlpha1, 0.5);
    h.setFloat(kAlpha2, 0.5);
    h.inputs[kBackground] = kTrack;
    Pic in = makePic64(4, 2, {25700, 12850, 51400, 0});
    h.addRender(kTrack, in.release());
    Result out(Gradient_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(channel64(out.get(), 0), same(4, {21906, 29231}));
    EXPECT_EQ(channel64(out.get(), 1), same(4, {19275, 19275}));
    EXPECT_EQ(channel64(out.get(), 2), same(4, {49410, 42085}));
    EXPECT_EQ(channel64(out.get(), 3), same(4, {32767, 32767}));
  }
}

TEST(Gradient, InsideAGeometry)
{
  // A triangle (2.5, 2.5), (5.5, 2.5), (2.5, 5.5): the picture is its box
  // (origin 2, 2; 4 x 4), alpha the coverage; the corner the triangle misses
  // stays transparent black.
  FakeHost h;
  gradientHost(h);
  h.inst.Width = 8;
  h.inst.Height = 8;
  h.colors[kColor1] = {0, 0, 0};
  h.colors[kColor2] = {200, 100, 50};
  h.floats[kTransition] = [](double) { return 0.5; };
  h.geos[kGradGeo] = kGeo;
  h.bounds[kGeo] = {2.5, 2.5, 5.5, 5.5};
  h.shapes[kGeo] = polygon({{2.5, 2.5}, {5.5, 2.5}, {2.5, 5.5}});
  Result out(Gradient_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->X, 2);
  EXPECT_EQ(out->Y, 2);
  EXPECT_EQ(out->Width, 4);
  EXPECT_EQ(out->Height, 4);
  const uint8_t inside[4] = {100, 50, 25, 255}, missed[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(px(out.get(), 1, 1), inside, 4), 0);
  EXPECT_EQ(std::memcmp(px(out.get(), 3, 3), missed, 4), 0);
  EXPECT_EQ(px(out.get(), 0, 0)[3], 31);
  EXPECT_TRUE(h.alive.size() == 1 && h.faults.empty());
}

TEST(Gradient, GeometryOverItsBackground)
{
  // The input keeps its colours everywhere; the geometry's coverage becomes
  // its alpha, and only covered pixels take the gradient.
  for (int depth : {32, 64}) {
    SCOPED_TRACE(depth);
    FakeHost h;
    gradientHost(h);
    h.inst.Depth = depth;
    h.inst.Width = 8;
    h.inst.Height = 8;
    h.colors[kColor1] = {0, 0, 0};
    h.colors[kColor2] = {200, 100, 50};
    h.floats[kTransition] = [](double) { return 0.5; };
    h.geos[kGradGeo] = kGeo;
    h.bounds[kGeo] = {2.5, 2.5, 5.5, 5.5};
    h.shapes[kGeo] = square(2.5, 2.5, 5.5, 5.5);
    h.inputs[kBackground] = kTrack;
    if (depth == 32) h.addRender(kTrack, makePic(8, 8, {100, 50, 200, 0}).release());
    else h.addRender(kTrack, makePic64(8, 8, {25700, 12850, 51400, 0}).release());
    Result out(Gradient_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width, 8);
    if (depth == 32) {
      const uint8_t outside[4] = {100, 50, 200, 0}, inside[4] = {100, 50, 25, 255};
      EXPECT_EQ(std::memcmp(px(out.get(), 0, 0), outside, 4), 0);
      EXPECT_EQ(std::memcmp(px(out.get(), 3, 3), inside, 4), 0);
      EXPECT_EQ(px(out.get(), 2, 3)[3], 127);
    } else {
      const uint16_t outside[4] = {25700, 12850, 51400, 0}, inside[4] = {25700, 12850, 6425, 65535};
      EXPECT_EQ(std::memcmp(px64(out.get(), 0, 0), outside, 8), 0);
      EXPECT_EQ(std::memcmp(px64(out.get(), 3, 3), inside, 8), 0);
    }
    EXPECT_EQ(h.alive.size(), 1u); // the 64-bit mask's helper picture is gone
  }
}

TEST(Gradient, ZeroRadius)
{
  // A geometry whose box has no extent gives a reference circle of radius 0;
  // every painted pixel still takes an entry of the profile.
  for (int type = 0; type < 4; ++type) {
    FakeHost h;
    gradientHost(h);
    h.longs[kType] = type;
    h.inst.Width = 8;
    h.inst.Height = 8;
    h.geos[kGradGeo] = kGeo;
    h.bounds[kGeo] = {4, 4, 4, 4};
    h.shapes[kGeo] = square(0.5, 0.5, 7.5, 7.5);
    h.inputs[kBackground] = kTrack;
    h.addRender(kTrack, makePic(8, 8, {1, 2, 3, 4}).release());
    Result out(Gradient_RenderVideo(&h.inst));
    ASSERT_TRUE(out) << type;
    // At the centre the first or the last entry (circular, which needs no
    // radius, a quarter of the way round).
    const int blue = px(out.get(), 4, 4)[0];
    if (type == 3) EXPECT_EQ(blue, 63);
    else EXPECT_TRUE(blue == 0 || blue == 255) << type;
    EXPECT_EQ(px(out.get(), 4, 4)[3], 255);
  }
}

TEST(Gradient, Failures)
{
  {
    FakeHost h; // a depth it cannot make
    gradientHost(h);
    h.inst.Depth = 16;
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  {
    FakeHost h; // the background cannot be rendered now: no text of its own
    gradientHost(h);
    h.inputs[kBackground] = kTrack;
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h; // a background of a depth it does not paint
    gradientHost(h);
    h.inputs[kBackground] = kTrack;
    h.addRender(kTrack, KLPicCreate(4, 2, 16));
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
  {
    FakeHost h; // the outline cannot be walked
    gradientHost(h);
    h.geos[kGradGeo] = kGeo;
    h.bounds[kGeo] = {0, 0, 2, 2};
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "GeoGetCurves returns error");
    EXPECT_TRUE(h.alive.empty());
  }
  for (int budget : {0, 1}) {
    FakeHost h; // no picture, or no coverage cells for the mask
    gradientHost(h);
    h.geos[kGradGeo] = kGeo;
    h.bounds[kGeo] = {0, 0, 2, 2};
    h.shapes[kGeo] = square(0.5, 0.5, 1.5, 1.5);
    h.picNewBudget = budget;
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, budget ? "FillText: Memory allocation failure" : "Memory allocation error");
    EXPECT_TRUE(h.alive.empty());
  }
  {
    FakeHost h; // cancelled after the first row
    gradientHost(h);
    h.abortAfter = 0;
    EXPECT_EQ(Gradient_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.abortCalls, 1);
    EXPECT_TRUE(h.alive.empty());
  }
}
