// Shutter through the fake host: the linear and radial masks, the soft rim's
// shapes, the output's area and the cross-fade of the inputs, against values
// worked out by hand.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

enum { kIn1, kIn2, kGeo, kProgress, kSoftness, kDirection, kOffset, kType, kOutputAlpha, kProjectSize, kCircumcircle,
       kSmoothMode };

void* const kA = reinterpret_cast<void*>(0xA1);
void* const kB = reinterpret_cast<void*>(0xB2);
void* const kGeoHandle = reinterpret_cast<void*>(0x6E0);

using Px = std::array<uint8_t, 4>;

Px at(const KLPicture* p, int x, int row) { return {px(p, x, row)[0], px(p, x, row)[1], px(p, x, row)[2], px(p, x, row)[3]}; }

// A frame of w x h with a linear shutter at the given progress and softness,
// no inputs, direction 0.
struct ShutterRun {
  FakeHost h{"Kelmora"};
  ShutterRun(int w, int h_, double progress, double softness = 0)
  {
    h.inst.Width = w;
    h.inst.Height = h_;
    h.setFloat(kProgress, progress);
    h.setFloat(kSoftness, softness);
  }
  Result render() { return Result(Shutter_RenderVideo(&h.inst)); }
};

} // namespace

TEST(Shutter, LinearMaskWithoutInputsIsDrawnInGrey)
{
  // Frame 8 wide: the edge runs from the left (p = 4 - x), its rim is one
  // pixel unless the softness asks for more; white grows from the right.
  const struct {
    double progress, softness;
    int smooth;
    const char* row;
  } cases[] = {
    {0.5, 0.0, 0, "0 0 0 0 127 255 255 255\n"},
    {0.5, 0.05, 0, "0 0 0 0 127 255 255 255\n"}, // below one pixel: still one
    {0.5, 0.5, 0, "0 0 0 63 127 191 255 255\n"},
    {0.75, 0.0, 0, "0 0 191 255 255 255 255 255\n"},
    {0.75, 0.0, 1, "0 0 215 255 255 255 255 255\n"},
    {0.75, 0.0, 2, "0 0 227 255 255 255 255 255\n"},
    {0.75, 0.0, 3, "0 0 179 255 255 255 255 255\n"},
    {0.75, 0.0, 9, "0 0 191 255 255 255 255 255\n"},
    {0.0, 0.0, 0, "0 0 0 0 0 0 0 0\n"},
    {1.0, 0.0, 0, "255 255 255 255 255 255 255 255\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.progress << " " << c.softness << " " << c.smooth);
    ShutterRun r(8, 1, c.progress, c.softness);
    r.h.longs[kSmoothMode] = c.smooth;
    Result out = r.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(alphaRows(out.get()), c.row);
    for (int x = 0; x < 8; ++x) {
      const Px p = at(out.get(), x, 0);
      EXPECT_EQ(p[0], p[3]);
      EXPECT_EQ(p[1], p[3]);
      EXPECT_EQ(p[2], p[3]);
    }
  }
}

TEST(Shutter, RadialDiscFollowsThePixelAspect)
{
  // 20 x 40 frame, offset 0, progress 0.5: the disc of full alpha spans 13
  // columns; with a pixel aspect of 2 it spans 27 rows (twice as tall).
  ShutterRun r(20, 40, 0.5);
  r.h.inst.PixelAspect = 2;
  r.h.longs[kType] = 1;
  Result out = r.render();
  ASSERT_TRUE(out);
  int wide = 0, tall = 0;
  for (int x = 0; x < 20; ++x) wide += px(out.get(), x, 20)[3] == 255;
  for (int y = 0; y < 40; ++y) tall += px(out.get(), 10, y)[3] == 255;
  EXPECT_EQ(wide, 13);
  EXPECT_EQ(tall, 27);
  EXPECT_EQ(px(out.get(), 0, 0)[3], 0);
}

TEST(Shutter, RefusesWhatItCannotDraw)
{
  {
    ShutterRun r(4, 2, 0.5);
    r.h.longs[kType] = 2;
    EXPECT_FALSE(r.render());
    EXPECT_EQ(r.h.error, "Illegal parameter value");
    EXPECT_TRUE(r.h.alive.empty());
  }
  {
    ShutterRun r(4, 2, 0.5);
    r.h.inst.Depth = 64;
    EXPECT_FALSE(r.render());
    EXPECT_EQ(r.h.error, "Unsupported pixel depth");
  }
  {
    ShutterRun r(4, 2, 0.5);
    r.h.abortAfter = 0;
    EXPECT_FALSE(r.render());
    EXPECT_FALSE(r.h.error);
    EXPECT_TRUE(r.h.alive.empty());
  }
  {
    // An assigned input that gives no picture.
    ShutterRun r(4, 2, 0.5);
    r.h.inputs[kIn1] = kA;
    EXPECT_FALSE(r.render());
  }
}

TEST(Shutter, OutputAreaFromGeometryInputsAndProjectSize)
{
  {
    ShutterRun r(40, 30, 0.5);
    r.h.geos[kGeo] = kGeoHandle;
    r.h.bounds[kGeoHandle] = {10.2, 5.0, 20.0, 15.0};
    Result out = r.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 10);
    EXPECT_EQ(out->Y, 5);
    EXPECT_EQ(out->Width, 10);
    EXPECT_EQ(out->Height, 10);
    // ProjectSize: the frame, while the edge still follows the geometry's box
    // (centre x 15.1): left of it black, right of it white.
    r.h.longs[kProjectSize] = 1;
    Result full = r.render();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->X, 0);
    EXPECT_EQ(full->Width, 40);
    EXPECT_EQ(full->Height, 30);
    EXPECT_EQ(px(full.get(), 14, 0)[3], 0);
    EXPECT_EQ(px(full.get(), 16, 0)[3], 255);
  }
  {
    // One input: its rectangle is the area; ProjectSize makes it the frame.
    ShutterRun r(10, 6, 0.5);
    r.h.inputs[kIn1] = kA;
    r.h.addRender(kA, makePic(4, 2, {10, 20, 30, 255}, 3, 2).release());
    Result out = r.render();
    ASSERT_TRUE(out);
    EXPECT_EQ((std::array<int, 4>{out->X, out->Y, out->Width, out->Height}), (std::array<int, 4>{3, 2, 4, 2}));
    EXPECT_EQ(alphaRows(out.get()), "0 0 127 255\n0 0 127 255\n");
    r.h.longs[kProjectSize] = 1;
    Result full = r.render();
    ASSERT_TRUE(full);
    EXPECT_EQ((std::array<int, 4>{full->X, full->Y, full->Width, full->Height}), (std::array<int, 4>{0, 0, 10, 6}));
  }
}

TEST(Shutter, InputsCrossFadeByShutterOrBySources)
{
  // 4 x 1 frame at progress 0.5: columns 0 and 1 keep Input 1, column 2 is
  // the rim (mask 127, w = 2039), column 3 shows Input 2.
  const Px red = {0, 0, 200, 200}, blue = {100, 0, 0, 100};
  const struct {
    bool a, b;
    int alphaMode;
    Px left, rim, right;
  } cases[] = {
    {true, true, 0, {0, 0, 200, 0}, {49, 0, 100, 127}, {100, 0, 0, 255}},
    {true, true, 1, {0, 0, 200, 200}, {49, 0, 100, 150}, {100, 0, 0, 100}},
    {false, true, 0, {0, 0, 0, 0}, {49, 0, 0, 127}, {100, 0, 0, 255}},
    {false, true, 1, {0, 0, 0, 0}, {49, 0, 0, 49}, {100, 0, 0, 100}},
    {true, false, 0, {0, 0, 200, 0}, {126, 126, 227, 127}, {255, 255, 255, 255}},
    {true, false, 1, {0, 0, 200, 200}, {126, 126, 227, 100}, {255, 255, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << c.b << c.alphaMode);
    ShutterRun r(4, 1, 0.5);
    if (c.a) {
      r.h.inputs[kIn1] = kA;
      r.h.addRender(kA, makePic(4, 1, red).release());
    }
    if (c.b) {
      r.h.inputs[kIn2] = kB;
      r.h.addRender(kB, makePic(4, 1, blue).release());
    }
    r.h.longs[kOutputAlpha] = c.alphaMode;
    Result out = r.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(at(out.get(), 0, 0), c.left);
    EXPECT_EQ(at(out.get(), 2, 0), c.rim);
    EXPECT_EQ(at(out.get(), 3, 0), c.right);
  }
}

TEST(Shutter, PixelsOutsideAnInputReadAsEmpty)
{
  // Input 1 covers the left half only, Input 2 the right half only; the
  // union is the area. By sources: where Input 1 is missing it counts as
  // transparent black.
  ShutterRun r(8, 1, 0.5);
  r.h.inputs[kIn1] = kA;
  r.h.addRender(kA, makePic(4, 1, {0, 0, 200, 200}, 0, 0).release());
  r.h.inputs[kIn2] = kB;
  r.h.addRender(kB, makePic(4, 1, {100, 0, 0, 100}, 4, 0).release());
  r.h.longs[kOutputAlpha] = 1;
  Result out = r.render();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 8);
  EXPECT_EQ(at(out.get(), 0, 0), (Px{0, 0, 200, 200}));
  EXPECT_EQ(at(out.get(), 4, 0), (Px{49, 0, 0, 49})); // rim: A missing, half of B
  EXPECT_EQ(at(out.get(), 7, 0), (Px{100, 0, 0, 100}));
}

TEST(Shutter, InitKeysProgressAndAlphaBySources)
{
  FakeHost h("Kelmora");
  EXPECT_EQ(Shutter_Init(&h.inst), 1);
  EXPECT_EQ(h.floatKeys, (std::vector<FakeHost::FloatKey>{
                           {kProgress, 0.0, 0.0}, {kProgress, 1.0, 1.0}, {kSoftness, 0.25, 0.0}, {kDirection, 0.5, 0.0},
                           {kOffset, 0.75, 0.0}}));
  EXPECT_EQ(h.longSets, (std::vector<std::pair<int, int32_t>>{{kOutputAlpha, 1}}));
}
