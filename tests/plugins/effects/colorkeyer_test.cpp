// The two colour keyers through the fake host: the opacity ramp between the
// thresholds, and what each callback does with its inputs.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Px = std::array<uint8_t, 4>; // blue, green, red, alpha

void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kKeyed = reinterpret_cast<void*>(0x1A);
enum { kTrInput, kTrBackground, kTrColor, kTrD1, kTrD2, kTrOpacity };
enum { kKlBackground, kKlKeyed, kKlColor, kKlD1, kKlA1, kKlD2, kKlA2 };

Px bgr(int b, int g, int r, int a = 255) { return {uint8_t(b), uint8_t(g), uint8_t(r), uint8_t(a)}; }

std::vector<uint8_t> bytes(const std::vector<Px>& pixels)
{
  std::vector<uint8_t> out;
  for (const Px& p : pixels) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The real-time keyer over one row: the new clip's key colour (blue 255,
// green 200, red 0) and thresholds 51 and 102.
struct Tr5 {
  FakeHost h;
  std::vector<uint8_t> in, bg, out;
  Tr5(const std::vector<Px>& keyed, const std::vector<Px>& background, double opacity = 1.0)
      : in(bytes(keyed)), bg(bytes(background)), out(in.size(), 0xA5)
  {
    h.inst.Width = int(keyed.size());
    h.inst.Height = 1;
    h.inst.ClipTime = 0.3;
    h.inst.InputA = in.data();
    h.inst.InputB = bg.data();
    h.inst.Output = out.data();
    h.colors[kTrColor] = {255, 200, 0};
    h.setFloat(kTrD1, 0.2);
    h.setFloat(kTrD2, 0.4);
    h.setFloat(kTrOpacity, opacity);
  }
  Px at(int x) const { return {out[x * 4], out[x * 4 + 1], out[x * 4 + 2], out[x * 4 + 3]}; }
};

} // namespace

TEST(ColorKeyer, RampBetweenTheThresholds)
{
  // Distances 0 (the key itself), 51, 76 and 170. At 76 the opacity is
  // 25 * 255 / 51 = 125, C = 2007.
  const Px under = bgr(10, 20, 30, 200);
  Tr5 k({bgr(255, 200, 0), bgr(255, 200, 153), bgr(255, 200, 228), bgr(0, 200, 255)},
        {under, under, under, under});
  EXPECT_EQ(ColorKeyerTR5_RenderVideoRT(&k.h.inst), 1);
  EXPECT_EQ(k.at(0), bgr(10, 20, 30, 0)) << "the key colour shows the background";
  EXPECT_EQ(k.at(1), bgr(10, 20, 30, 0));
  EXPECT_EQ(k.at(2), bgr((10 * 2089 + 255 * 2007) >> 12, (20 * 2089 + 200 * 2007) >> 12,
                         (30 * 2089 + 228 * 2007) >> 12, 125));
  EXPECT_EQ(k.at(3), bgr(0, 200, 255, 255)) << "beyond the second threshold the input replaces it";
  EXPECT_EQ(k.h.floatQueries, (std::vector<std::pair<int, double>>{{kTrD1, 0.3}, {kTrOpacity, 0.3}, {kTrD2, 0.3}}));
}

TEST(ColorKeyer, EqualThresholdsSwitchAtTheOpacity)
{
  // D1 = D2 = 0.2: below 51 the background, above it the full opacity (127
  // at Opacity 0.5), no ramp between.
  Tr5 k({bgr(255, 200, 150), bgr(255, 200, 153), bgr(255, 200, 156), bgr(0, 0, 0)},
        std::vector<Px>(4, bgr(0, 0, 0, 0)), 0.5);
  k.h.setFloat(kTrD2, 0.2);
  EXPECT_EQ(ColorKeyerTR5_RenderVideoRT(&k.h.inst), 1);
  const int c = 127 * 4096 / 255;
  EXPECT_EQ(k.at(0), bgr(0, 0, 0, 0));
  EXPECT_EQ(k.at(1), bgr(0, 0, 0, 0));
  EXPECT_EQ(k.at(2), bgr(255 * c >> 12, 200 * c >> 12, 156 * c >> 12, 127));
  EXPECT_EQ(k.at(3)[3], 127);
}

TEST(ColorKeyer, RealTimeRefusalsAndCancel)
{
  {
    Tr5 k({bgr(1, 2, 3)}, {bgr(4, 5, 6)});
    k.h.inst.Depth = 64;
    EXPECT_EQ(ColorKeyerTR5_RenderVideoRT(&k.h.inst), 0);
    EXPECT_EQ(k.h.error, "Color Keyer: Unsupported color depth");
    EXPECT_EQ(k.out, std::vector<uint8_t>(4, 0xA5));
  }
  {
    Tr5 k({bgr(1, 2, 3), bgr(1, 2, 3)}, {bgr(4, 5, 6), bgr(4, 5, 6)});
    k.h.inst.Width = 1;
    k.h.inst.Height = 2;
    k.h.abortAfter = 0;
    EXPECT_EQ(ColorKeyerTR5_RenderVideoRT(&k.h.inst), 0);
    EXPECT_TRUE(k.h.errorCleared);
    EXPECT_EQ(k.h.abortCalls, 1);
  }
}

namespace {

void kl1Host(FakeHost& h, Pic bg, Pic keyed)
{
  h.inst.Time = 1.0;
  h.inst.ClipTime = 0.5;
  if (bg) {
    h.inputs[kKlBackground] = kBg;
    h.addRender(kBg, bg.release());
  }
  h.inputs[kKlKeyed] = kKeyed;
  h.addRender(kKeyed, keyed.release());
  h.colors[kKlColor] = {255, 0, 0};
  h.setFloat(kKlD1, 0.2);
  h.setFloat(kKlD2, 0.4);
  h.setFloat(kKlA1, 0.0);
  h.setFloat(kKlA2, 1.0);
}

} // namespace

TEST(ColorKeyer, KL1RampsBetweenItsTwoOpacities)
{
  // A1 above A2 ramps downwards: near the key the input covers, far from it
  // the background shows. Distances 0, 76 and 170 from pure blue.
  const struct {
    double a1, a2;
    std::array<int, 3> alpha;
  } cases[] = {{0.0, 1.0, {0, 125, 255}}, {1.0, 0.0, {255, 130, 0}}, {0.2, 0.6, {51, 101, 153}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a1);
    FakeHost h;
    Pic keyed = makePic(3, 1);
    const Px values[] = {bgr(255, 0, 0), bgr(255, 0, 228), bgr(0, 255, 255)};
    for (int x = 0; x < 3; ++x) std::memcpy(px(keyed.get(), x, 0), values[x].data(), 4);
    kl1Host(h, makePic(3, 1, {9, 9, 9, 255}), std::move(keyed));
    h.setFloat(kKlA1, c.a1);
    h.setFloat(kKlA2, c.a2);
    Result out(ColorKeyerKL1_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(px(out.get(), x, 0)[3], c.alpha[size_t(x)]) << x;
  }
}

TEST(ColorKeyer, KL1PlacesTheKeyedPictureOnItsBackground)
{
  // The result takes the background's place; only where the keyed picture
  // overlaps it is anything keyed. Without a background, the keyed
  // picture's place over transparent black.
  {
    FakeHost h;
    kl1Host(h, makePic(3, 2, {40, 50, 60, 255}, 1, 1), makePic(2, 2, {0, 255, 0, 255}, 3, 2));
    Result out(ColorKeyerKL1_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 1);
    EXPECT_EQ(out->Y, 1);
    EXPECT_EQ(alphaRows(out.get()), "0 0 0\n0 0 255\n");
    EXPECT_EQ(px(out.get(), 2, 1)[1], 255);
    EXPECT_EQ(px(out.get(), 0, 0)[0], 40);
  }
  {
    FakeHost h;
    kl1Host(h, nullptr, makePic(2, 1, {0, 255, 0, 255}, -1, 4));
    Result out(ColorKeyerKL1_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, -1);
    EXPECT_EQ(out->Y, 4);
    EXPECT_EQ(std::memcmp(px(out.get(), 1, 0), "\0\xFF\0\xFF", 4), 0);
  }
}

TEST(ColorKeyer, KL1Failures)
{
  {
    FakeHost h;
    kl1Host(h, makePic(1, 1), makePic(1, 1));
    h.inputs.erase(kKlKeyed);
    EXPECT_EQ(ColorKeyerKL1_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Foreground input is not assigned");
  }
  {
    FakeHost h; // a background that does not render: null, no text
    kl1Host(h, makePic(1, 1), makePic(1, 1));
    h.inputs[kKlBackground] = reinterpret_cast<void*>(0xDEAD);
    EXPECT_EQ(ColorKeyerKL1_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h; // cancelled: the result goes back, the text is cleared
    kl1Host(h, makePic(2, 2), makePic(2, 2));
    h.abortAfter = 0;
    EXPECT_EQ(ColorKeyerKL1_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.errorCleared);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
  {
    FakeHost h;
    kl1Host(h, makePic(2, 2), makePic(2, 2));
    h.picNewBudget = 0;
    EXPECT_EQ(ColorKeyerKL1_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
}
