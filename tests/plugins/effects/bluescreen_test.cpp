// Bluescreen through the fake host: the key ramp, spill limiting, the
// blurred key, the shrink, and the two callbacks giving one picture.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Px = std::array<uint8_t, 4>; // blue, green, red, alpha

void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kIn = reinterpret_cast<void*>(0x1A);
enum { kBackground, kInput, kDelta1, kDelta2, kShrink, kNoiseclean, kOpacity, kKeymode };

Px pixel(const KLPicture* p, int x, int row)
{
  Px v;
  std::memcpy(v.data(), px(p, x, row), 4);
  return v;
}

Px bgr(int b, int g, int r, int a = 255) { return {uint8_t(b), uint8_t(g), uint8_t(r), uint8_t(a)}; }

Pic rowOf(const std::vector<Px>& values)
{
  Pic p = makePic(int(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(px(p.get(), int(i), 0), values[i].data(), 4);
  return p;
}

// A clip with the defaults of a new one, but no noise clean.
void keyHost(FakeHost& h, Pic bg, Pic in)
{
  h.inst.Width = in->Width;
  h.inst.Height = in->Height;
  h.inst.Time = 2.0;
  h.inst.ClipTime = 0.5;
  if (bg) {
    h.inputs[kBackground] = kBg;
    h.addRender(kBg, bg.release());
  }
  h.inputs[kInput] = kIn;
  h.addRender(kIn, in.release());
  h.setFloat(kDelta1, 0.25);
  h.setFloat(kDelta2, 0.0);
  h.setFloat(kOpacity, 1.0);
}

} // namespace

TEST(Bluescreen, KeysTheBlueAndLimitsItsSpill)
{
  // Defaults: Delta1 63.75, Delta2 0. Blue 32 over max(red, green) gives
  // F = 1 - 32/63.75, trunc(F * 4096) = 2039, alpha 126, and w = 2023.
  FakeHost h;
  keyHost(h, rowOf({bgr(200, 10, 20), bgr(200, 10, 20), bgr(200, 10, 20, 0), bgr(0, 0, 0, 0)}),
          rowOf({bgr(255, 0, 0), bgr(132, 100, 50), bgr(180, 150, 200), bgr(90, 200, 100)}));
  Result out(Bluescreen_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(pixel(out.get(), 0, 0), bgr(200, 10, 20, 0)) << "pure blue shows the background";
  EXPECT_EQ(pixel(out.get(), 1, 0), bgr((200 * 2073 + 100 * 2023) >> 12, (10 * 2073 + 100 * 2023) >> 12,
                                        (20 * 2073 + 50 * 2023) >> 12, 126));
  EXPECT_EQ(pixel(out.get(), 2, 0), bgr(180, 150, 200, 255)) << "not blue: the input replaces the background";
  EXPECT_EQ(pixel(out.get(), 3, 0), bgr(90, 200, 100, 255));
  EXPECT_EQ(h.renderTimes, (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(h.renderCalls[kBg], 1);
  EXPECT_TRUE(h.faults.empty());
}

TEST(Bluescreen, ThresholdsAndKeymode)
{
  // Delta1 = Delta2 = 0: a key channel at least the larger other one is
  // transparent, anything below opaque, with no division.
  const std::vector<Px> in = {bgr(100, 100, 0), bgr(99, 100, 0), bgr(0, 120, 120), bgr(0, 119, 120),
                              bgr(255, 255, 255), bgr(0, 0, 0)};
  const struct {
    int keymode;
    std::vector<int> alpha;
  } cases[] = {
    {0, {0, 255, 255, 255, 0, 0}},
    {1, {0, 0, 0, 255, 0, 0}}, // Greenscreen: green against red and blue
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keymode);
    FakeHost h;
    keyHost(h, nullptr, rowOf(in));
    h.setFloat(kDelta1, 0);
    h.longs[kKeymode] = c.keymode;
    Result out(Bluescreen_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(px(out.get(), int(i), 0)[3], c.alpha[i]) << i;
  }

  // Greenscreen limits the green to max(red, blue): green 140 over red 100
  // keys to 126 as blue did.
  FakeHost h;
  keyHost(h, rowOf({bgr(0, 0, 0, 0)}), rowOf({bgr(50, 140, 108)}));
  h.longs[kKeymode] = 1;
  Result out(Bluescreen_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(pixel(out.get(), 0, 0), bgr(50 * 2023 >> 12, 108 * 2023 >> 12, 108 * 2023 >> 12, 126));
}

TEST(Bluescreen, WithoutBackgroundOverTransparentBlack)
{
  FakeHost h;
  keyHost(h, nullptr, rowOf({bgr(255, 0, 0), bgr(10, 20, 30), bgr(132, 100, 50)}));
  Result out(Bluescreen_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 3);
  EXPECT_EQ(pixel(out.get(), 0, 0), bgr(0, 0, 0, 0));
  EXPECT_EQ(pixel(out.get(), 1, 0), bgr(10, 20, 30, 255));
  EXPECT_EQ(pixel(out.get(), 2, 0), bgr(100 * 2023 >> 12, 100 * 2023 >> 12, 50 * 2023 >> 12, 126));
}

TEST(Bluescreen, NoisecleanKeysTheBlurAndShrinkErodesTheKey)
{
  // 30 wide: Noiseclean 0.5 is a blur radius of 1.5, Shrink 0.5 an erode of
  // 1.5 across and 1.5 x aspect 0.5 down. A grey row with a blue stripe.
  std::vector<Px> in(30, bgr(90, 90, 90));
  for (int x = 12; x < 15; ++x) in[size_t(x)] = bgr(255, 30, 30);
  const auto keyAlone = [&](double noise, double shrink) {
    FakeHost h;
    keyHost(h, nullptr, rowOf(in));
    h.inst.FrameAspect = 0.5;
    h.setFloat(kNoiseclean, noise);
    h.setFloat(kShrink, shrink);
    Result out(Bluescreen_RenderVideo(&h.inst));
    EXPECT_TRUE(out);
    EXPECT_TRUE(h.faults.empty());
    const std::string rows = out ? alphaRows(out.get()) : "";
    out.reset();
    EXPECT_TRUE(h.alive.empty()) << "the blurred copy went back";
    return rows;
  };
  // The same keys made directly: of the blurred input, of the input itself,
  // and that key eroded.
  std::string blurredKey, plainKey, shrunkKey;
  {
    FakeHost h;
    Pic src = rowOf(in);
    Result blurred(BlurFiller(&h.inst, src.get(), 1.5));
    ASSERT_TRUE(blurred);
    Pic key = makePic(30, 1);
    ASSERT_EQ(ScreenKeyBlue(&h.inst, key.get(), blurred.get(), 0.25f, 0, 1, 0, 0, 1), 1);
    blurredKey = alphaRows(key.get());
    key = makePic(30, 1);
    ASSERT_EQ(ScreenKeyBlue(&h.inst, key.get(), src.get(), 0.25f, 0, 1, 0, 0, 1), 1);
    plainKey = alphaRows(key.get());
    ASSERT_EQ(AlphaShrink(&h.inst, key.get(), 1.5f, 0.75f), 1);
    shrunkKey = alphaRows(key.get());
  }
  EXPECT_NE(blurredKey, plainKey);
  EXPECT_NE(shrunkKey, plainKey);
  EXPECT_EQ(keyAlone(0.5, 0), blurredKey);
  EXPECT_EQ(keyAlone(0, 0), plainKey);
  EXPECT_EQ(keyAlone(0, 0.5), shrunkKey);
}

TEST(Bluescreen, RealTimeCallbackGivesTheSamePicture)
{
  const std::vector<Px> bgs = {bgr(1, 2, 3), bgr(200, 10, 20), bgr(9, 9, 9, 0), bgr(40, 50, 60)};
  const std::vector<Px> ins = {bgr(255, 0, 0), bgr(132, 100, 50), bgr(180, 150, 200), bgr(250, 200, 100)};
  FakeHost h;
  keyHost(h, rowOf(bgs), rowOf(ins));
  h.setFloat(kOpacity, 0.6);
  Result out(Bluescreen_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  // The engine fills the first buffer from "Background", the second from
  // "Input": the input is keyed over the background, whatever the host.
  Pic bg = rowOf(bgs), in = rowOf(ins);
  std::vector<uint8_t> frame(16, 0xA5);
  h.inst.InputA = bg->Pixels32;
  h.inst.InputB = in->Pixels32;
  h.inst.Output = frame.data();
  EXPECT_EQ(Bluescreen_RenderVideoRT(&h.inst), 1);
  EXPECT_EQ(std::memcmp(frame.data(), out->Pixels32, 16), 0);

  h.inst.Depth = 64;
  std::vector<uint8_t> deep(32, 0xA5);
  h.inst.Output = deep.data();
  EXPECT_EQ(Bluescreen_RenderVideoRT(&h.inst), 0);
  EXPECT_EQ(h.error, "Unsupported pixel size");
  EXPECT_EQ(deep, std::vector<uint8_t>(32, 0xA5));
}

TEST(Bluescreen, Failures)
{
  {
    FakeHost h; // the input does not render: null without a text
    keyHost(h, makePic(2, 1), makePic(2, 1));
    h.inputs.erase(kInput);
    EXPECT_EQ(Bluescreen_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h;
    keyHost(h, makePic(2, 1), makePic(2, 1));
    h.picNewBudget = 0;
    EXPECT_EQ(Bluescreen_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  {
    FakeHost h; // the blur is cancelled: everything goes back
    keyHost(h, makePic(2, 2), makePic(2, 2));
    h.setFloat(kNoiseclean, 1.0);
    h.abortAfter = 0;
    EXPECT_EQ(Bluescreen_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
  {
    FakeHost h; // 64-bit pictures are refused
    keyHost(h, makePic64(2, 1, {1, 1, 1, 1}), makePic64(2, 1, {2, 2, 2, 2}));
    EXPECT_EQ(Bluescreen_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
    EXPECT_TRUE(h.alive.empty());
  }
}
