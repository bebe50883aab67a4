// AlphaEx and the Keyer through the fake host: the three alpha kernels, the
// colour repaint, KeyHue, the combined key mask and its composite.
#include "fakehost.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

void* const kTrack = reinterpret_cast<void*>(0x7AC);
void* const kBg = reinterpret_cast<void*>(0xB6);
enum { kAxInput, kAxValue, kAxAffectColor, kAxMode };
enum {
  kKeBackground,
  kKeForeground,
  kKeHueEnable,
  kKeHue,
  kKeLightnessEnable = 5,
  kKeLightness,
  kKeDifferenceEnable = 8,
  kKeColor,
  kKeDifference,
  kKeCombine = 12,
  kKeShrink
};

// A w x h transparent black picture with opaque white pixels at the given
// places.
Pic dots(int w, int h, std::vector<std::pair<int, int>> opaque)
{
  Pic p = makePic(w, h, {0, 0, 0, 0});
  for (auto [x, r] : opaque) std::memset(px(p.get(), x, r), 255, 4);
  return p;
}

void alphaExHost(FakeHost& h, Pic in, int frameWidth, double value, int mode, int affect)
{
  h.inst.Width = frameWidth;
  h.inst.Time = 5.0;
  h.inst.ClipTime = 0.75;
  h.inputs[kAxInput] = kTrack;
  h.addRender(kTrack, in.release());
  h.setFloat(kAxValue, value);
  h.longs[kAxMode] = mode;
  h.longs[kAxAffectColor] = affect;
}

} // namespace

TEST(AlphaEx, KernelShapes)
{
  const struct {
    const char* name;
    int frameWidth;
    double value;
    int mode, width, height;
    std::string alpha;
  } cases[] = {
    // 0.1 on a 720-pixel frame: radius 0.89, e = 2, a 2 x 2 kernel quarter
    // with 3685 at distance 1 and nothing on the diagonal.
    {"smooth", 720, 0.1, 0, 5, 3, "0 0 229 0 0\n0 229 255 229 0\n0 0 229 0 0\n"},
    // Radius 3: a flat core to 2.5 pixels, then 3072 and 1024.
    {"steep", 6400, 3.0, 1, 9, 1, "0 63 191 255 255 255 191 63 0\n"},
    {"halo", 6400, 3.0, 2, 9, 1, "0 11 40 92 255 92 40 11 0\n"},
    // Steep below half a pixel: the single entry 1820 leaves the alpha.
    {"steep, small", 720, 0.1, 1, 5, 3, "0 0 0 0 0\n0 0 255 0 0\n0 0 0 0 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    alphaExHost(h, dots(c.width, c.height, {{c.width / 2, c.height / 2}}), c.frameWidth, c.value, c.mode, 0);
    Result out(AlphaEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(alphaRows(out.get()), c.alpha);
    EXPECT_EQ(px(out.get(), 0, 0)[0], 0) << "colours are not affected";
    EXPECT_EQ(h.renderTimes, std::vector<double>{5.0});
    EXPECT_EQ(h.floatQueries, (std::vector<std::pair<int, double>>{{kAxValue, 0.75}}));
  }
}

TEST(AlphaEx, GrowingNeverLowersShrinkingNeverRaises)
{
  // Every kernel at several radii, small ones included (below half a pixel
  // the smooth kernel's centre turns negative), over an uneven alpha.
  Pic in = makePic(9, 7);
  for (int r = 0; r < 7; ++r)
    for (int x = 0; x < 9; ++x)
      px(in.get(), x, r)[3] = uint8_t((x * 97 + r * 31) % 7 == 0 ? 0 : (x * 53 + r * 29) % 256);
  for (int mode : {0, 1, 2})
    for (double value : {0.02, 0.05, 0.1, 0.3, -0.02, -0.05, -0.1, -0.3}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " value " << value);
      FakeHost h;
      Pic copy(KLPicCopy(in.get()));
      alphaExHost(h, std::move(copy), 720, value, mode, 0);
      Result out(AlphaEx_RenderVideo(&h.inst));
      ASSERT_TRUE(out);
      bool changed = false;
      for (int r = 0; r < 7; ++r)
        for (int x = 0; x < 9; ++x) {
          const int a = px(in.get(), x, r)[3], b = px(out.get(), x, r)[3];
          if (value > 0) {
            ASSERT_GE(b, a) << x << "," << r;
          } else {
            ASSERT_LE(b, a) << x << "," << r;
          }
          changed |= a != b;
        }
      if (value >= 0.3 || value <= -0.3) {
        EXPECT_TRUE(changed);
      }
    }
}

TEST(AlphaEx, DistanceFormGivesTheWindowScansBytes)
{
  // An uneven alpha with lone pixels, runs and both extremes; radii from
  // below half a pixel past the picture's size, growing and shrinking;
  // pixel aspects that cut the kernel's rows and ones that do not. A steep
  // radius with a fraction of .5 or more has entries just beyond its columns.
  Pic uneven = makePic(23, 17);
  for (int r = 0; r < 17; ++r)
    for (int x = 0; x < 23; ++x) {
      const int v = (x * 53 + r * 29 + x * r * 7) % 256;
      px(uneven.get(), x, r)[3] = uint8_t((x * 97 + r * 31) % 5 == 0 ? 0 : (x + r) % 7 == 0 ? 255 : v);
    }
  // Steep at 4.7 with aspect 0.8: for pixel (5, 5) the nearest pixel of
  // value 200, five columns away, lies beyond the kernel's four; the one to
  // count is the farther (1, 5) away, within them. Opaque and clear pixels
  // swap roles for the shrink.
  Pic beyond = makePic(21, 15);
  Pic beyondClear = makePic(21, 15, {0, 0, 0, 255});
  for (auto [x, r] : {std::pair{10, 5}, std::pair{6, 10}}) {
    px(beyond.get(), x, r)[3] = 200;
    px(beyondClear.get(), x, r)[3] = 55;
  }
  const auto morphs = {AlphaMorphSmooth, AlphaMorphSteep, AlphaMorphHalo};
  const double radii[] = {0.3, 0.89, 1.6, 2.5, 4.7, 9.5, 30, 1e7};
  const double aspects[] = {1, 1.0667, 0.8, 2.2};
  for (const KLPicture* in : {uneven.get(), beyond.get(), beyondClear.get()})
    for (auto morph : morphs)
      for (double radius : radii)
        for (double sign : {1.0, -1.0})
          for (double aspect : aspects) {
            SCOPED_TRACE(testing::Message() << "radius " << sign * radius << " aspect " << aspect);
            FakeHost h;
            AlphaMorphByLevels(false);
            Result plain(morph(&h.inst, in, sign * radius, aspect));
            AlphaMorphByLevels(true);
            Result fast(morph(&h.inst, in, sign * radius, aspect));
            ASSERT_TRUE(plain && fast);
            ASSERT_EQ(alphaRows(fast.get()), alphaRows(plain.get()));
          }
  // The case worked out by hand: the entry at distance sqrt(26) is
  // (4.7 - (sqrt(26) - 0.5)) * 2048 = 206, and 200 * 206 >> 12 = 10.
  FakeHost h;
  Result grown(AlphaMorphSteep(&h.inst, beyond.get(), 4.7, 0.8));
  ASSERT_TRUE(grown);
  EXPECT_EQ(px(grown.get(), 5, 5)[3], 10);
}

TEST(AlphaEx, AffectColor)
{
  // "R=G=B=A" shows the alpha as grey; "Combine" pulls each colour towards
  // white by the new alpha and back by the input's own.
  Pic in = makePic(3, 1);
  const uint8_t pixels[3][4] = {{100, 50, 0, 128}, {100, 50, 0, 0}, {100, 50, 0, 255}};
  for (int x = 0; x < 3; ++x) std::memcpy(px(in.get(), x, 0), pixels[x], 4);
  {
    FakeHost h;
    alphaExHost(h, Pic(KLPicCopy(in.get())), 720, 0.0, 0, 1);
    Result out(AlphaEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(px(out.get(), x, 0)[c], pixels[x][3]) << x;
  }
  {
    FakeHost h;
    alphaExHost(h, Pic(KLPicCopy(in.get())), 720, 0.0, 0, 2);
    Result out(AlphaEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    // Alpha 128: blue t = 100 + 155 * 128 / 255 = 177, back to 177 - 77 * 128
    // / 255 = 139; green 50 -> 152 -> 101; red 0 -> 128 -> 64.
    const uint8_t want[3][4] = {{139, 101, 64, 128}, {100, 50, 0, 0}, {100, 50, 0, 255}};
    for (int x = 0; x < 3; ++x) EXPECT_EQ(std::memcmp(px(out.get(), x, 0), want[x], 4), 0) << x;
  }
  {
    FakeHost h; // grown alpha over transparent black is painted grey
    alphaExHost(h, dots(3, 1, {{0, 0}}), 720, 0.1, 0, 2);
    Result out(AlphaEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::memcmp(px(out.get(), 1, 0), "\xE5\xE5\xE5\xE5", 4), 0);
  }
}

TEST(AlphaEx, Failures)
{
  {
    FakeHost h;
    alphaExHost(h, makePic(2, 2), 720, 0.1, 0, 0);
    h.inputs.erase(kAxInput);
    EXPECT_EQ(AlphaEx_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Input is not assigned");
  }
  {
    FakeHost h; // the input does not render: no text of its own
    alphaExHost(h, makePic(2, 2), 720, 0.1, 0, 0);
    h.inputs[kAxInput] = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(AlphaEx_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h;
    alphaExHost(h, makePic(2, 2), 720, 0.1, 0, 0);
    h.picNewBudget = 0;
    EXPECT_EQ(AlphaEx_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  for (int mode : {0, 1, 2}) {
    FakeHost h; // cancelled after the first row: nothing left behind
    alphaExHost(h, makePic(2, 2), 720, -0.2, mode, 0);
    h.abortAfter = 0;
    EXPECT_EQ(AlphaEx_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_FALSE(h.error.has_value());
  }
}

// --- Keyer ---------------------------------------------------------------------

TEST(Keyer, KeyHue)
{
  const struct {
    int r, g, b, hue;
  } cases[] = {
    {255, 0, 0, 0},       {255, 255, 0, 255},  {0, 255, 0, 510},   {0, 255, 255, 765}, {0, 0, 255, 1020},
    {255, 0, 255, 1275},  {255, 0, 1, 1529},   {128, 128, 128, 1020}, {0, 0, 0, 1020},
    {200, 100, 50, 50},   {50, 200, 100, 560}, {1, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyHue(c.r, c.g, c.b), c.hue) << c.r << "," << c.g << "," << c.b;
}

namespace {

// A keyer whose three transfer curves are the identity: a key equals its
// input on the 0-255 scale. The key colour is pure blue.
void keyerHost(FakeHost& h, Pic bg, Pic fg)
{
  h.inst.Width = 30;
  h.inst.Height = 40;
  h.inst.Time = 2.0;
  h.inst.ClipTime = 0.5;
  if (bg) {
    h.inputs[kKeBackground] = kBg;
    h.addRender(kBg, bg.release());
  }
  h.inputs[kKeForeground] = kTrack;
  h.addRender(kTrack, fg.release());
  for (int f : {kKeHue, kKeLightness, kKeDifference}) h.floats[f] = [](double t) { return t; };
  h.colors[kKeColor] = {255, 0, 0};
}

} // namespace

TEST(Keyer, CombinesTheEnabledKeys)
{
  // Foreground red 200, green 100, blue 50: hue 50 (table entry 8),
  // lightness 116, distance from blue (200 + 100 + 205) / 3 = 168.
  const struct {
    bool hue, light, dist;
    int combine, mask;
  } cases[] = {
    {true, false, false, 0, 8},   {false, true, false, 0, 116}, {false, false, true, 0, 168},
    {true, false, true, 0, 8},    {true, false, true, 1, 168},  {true, false, true, 2, 88},
    {true, true, true, 2, 97},    {false, true, true, 2, 142},  {true, true, false, 7, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hue << c.light << c.dist << " combine " << c.combine);
    FakeHost h;
    keyerHost(h, makePic(2, 1, {0, 0, 0, 255}), makePic(2, 1, {50, 100, 200, 255}));
    h.longs[kKeHueEnable] = c.hue;
    h.longs[kKeLightnessEnable] = c.light;
    h.longs[kKeDifferenceEnable] = c.dist;
    h.longs[kKeCombine] = c.combine;
    Result out(UniKeyer_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(px(out.get(), 1, 0)[3], c.mask);
    // Over black: each colour is the foreground's scaled by the mask.
    const int t = c.mask * 4096 / 255;
    EXPECT_EQ(px(out.get(), 1, 0)[2], 200 * t >> 12);
    EXPECT_EQ(h.floatQueries.size(), 1530u + 256u + 256u + 1u);
  }
}

TEST(Keyer, NoKeyAndNoBackground)
{
  {
    // No key enabled: the background with alpha 0 everywhere, colours kept.
    FakeHost h;
    keyerHost(h, makePic(3, 2, {10, 20, 30, 255}), makePic(3, 2, {200, 0, 0, 255}));
    Result out(UniKeyer_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(alphaRows(out.get()), "0 0 0\n0 0 0\n");
    EXPECT_EQ(std::memcmp(px(out.get(), 2, 1), "\x0A\x14\x1E\x00", 4), 0);
  }
  {
    // No background: the foreground over black through the mask, which is
    // the alpha; the blank background it made is gone with the render.
    FakeHost h;
    keyerHost(h, nullptr, makePic(2, 2, {100, 100, 100, 255}));
    h.longs[kKeLightnessEnable] = 1;
    Result out(UniKeyer_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width, 2);
    EXPECT_EQ(h.alive.size(), 1u);
    EXPECT_EQ(std::memcmp(px(out.get(), 1, 1), "\x27\x27\x27\x64", 4), 0); // 100 * 1606 >> 12 = 39
    out.reset();
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(Keyer, ShrinkErodesTheMask)
{
  // Shrink 1 on a 30 x 40 frame: radii 1.0 and 1.0 at square pixels.
  Pic fg = makePic(8, 3, {0, 0, 0, 255});
  for (int x = 0; x < 4; ++x)
    for (int r = 0; r < 3; ++r) std::memset(px(fg.get(), x, r), 255, 3);
  std::string want;
  {
    FakeHost h;
    Pic bg = makePic(8, 3), copy(KLPicCopy(fg.get()));
    keyerHost(h, nullptr, std::move(copy));
    h.longs[kKeLightnessEnable] = 1;
    Result mask(KeyerMask(&h.inst, bg.get(), fg.get(), 0xFF));
    ASSERT_TRUE(mask);
    ASSERT_EQ(AlphaShrink(&h.inst, mask.get(), 1.0f, 1.0f), 1);
    want = alphaRows(mask.get());
  }
  FakeHost h;
  keyerHost(h, makePic(8, 3), Pic(KLPicCopy(fg.get())));
  h.longs[kKeLightnessEnable] = 1;
  h.setFloat(kKeShrink, 1.0);
  Result out(UniKeyer_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(alphaRows(out.get()), want);
  EXPECT_NE(want, "255 255 255 255 0 0 0 0\n255 255 255 255 0 0 0 0\n255 255 255 255 0 0 0 0\n");
}

TEST(Keyer, Failures)
{
  {
    FakeHost h; // the foreground does not render
    keyerHost(h, makePic(2, 2), makePic(2, 2));
    h.inputs[kKeForeground] = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(UniKeyer_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h; // a background handle whose picture is missing
    keyerHost(h, makePic(2, 2), makePic(2, 2));
    h.inputs[kKeBackground] = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(UniKeyer_RenderVideo(&h.inst), nullptr);
  }
  {
    FakeHost h; // no room for the blank background
    keyerHost(h, nullptr, makePic(2, 2));
    h.picNewBudget = 0;
    EXPECT_EQ(UniKeyer_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  for (int abortAfter : {0, 2}) {
    FakeHost h; // cancelled in the mask, then in the composite
    keyerHost(h, nullptr, makePic(2, 2));
    h.longs[kKeHueEnable] = 1;
    h.abortAfter = abortAfter;
    EXPECT_EQ(UniKeyer_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
}
