// Recolor through the fake host: each correction by itself on pixels worked
// out by hand, and the byte-scaled hue conversions on a table of colours.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

namespace {

void* const kTrack = reinterpret_cast<void*>(0x7AC);

enum {
  kInput,
  kR,
  kG,
  kB,
  kA,
  kBrightness,
  kContrast,
  kSaturation,
  kHue,
  kPower,
  kSpectre,
  kEnableEqualize,
  kEnableSpectre,
  kEnableSaturation,
  kEnableBrightness,
  kEnableContrast,
  kEnableTint,
};

using Rgba = std::array<int, 4>; // red, green, blue, alpha

// A picture of the given pixels in one row, at an origin of its own.
Pic row(const std::vector<Rgba>& pixels)
{
  Pic p = makePic(int(pixels.size()), 1, {0, 0, 0, 0}, 5, -3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    uint8_t* q = px(p.get(), int(i), 0);
    q[0] = uint8_t(pixels[i][2]);
    q[1] = uint8_t(pixels[i][1]);
    q[2] = uint8_t(pixels[i][0]);
    q[3] = uint8_t(pixels[i][3]);
  }
  return p;
}

std::vector<Rgba> rgba(const KLPicture* p)
{
  std::vector<Rgba> out;
  for (int i = 0; i < p->Width * p->Height; ++i) {
    const uint8_t* q = p->Pixels32 + i * 4;
    out.push_back({q[2], q[1], q[0], q[3]});
  }
  return out;
}

const std::vector<Rgba> kSample = {
  {0, 0, 0, 255}, {128, 128, 128, 255}, {255, 0, 0, 200}, {200, 100, 30, 0}, {255, 255, 255, 255}, {127, 128, 0, 128},
};

// Recolors kSample with the switches and values the test set.
std::vector<Rgba> recolor(FakeHost& h)
{
  h.inputs[kInput] = kTrack;
  h.addRender(kTrack, row(kSample).release());
  h.inst.Time = 3.0;
  h.inst.ClipTime = 0.6;
  Result out(Recolor_RenderVideo(&h.inst));
  EXPECT_TRUE(out);
  if (!out) return {};
  EXPECT_EQ(out->X, 5);
  EXPECT_EQ(out->Y, -3);
  EXPECT_TRUE(h.faults.empty());
  return rgba(out.get());
}

} // namespace

TEST(Recolor, AllSwitchesOffGivesTheInput)
{
  FakeHost h;
  h.setFloat(kContrast, 1.0); // values of switched-off corrections do nothing
  h.setFloat(kPower, 1.0);
  EXPECT_EQ(recolor(h), kSample);
}

TEST(Recolor, EachCorrectionOnItsOwn)
{
  const struct {
    const char* name;
    int enable;
    std::vector<std::pair<int, double>> values;
    std::vector<Rgba> want;
  } cases[] = {
    // The new clip's tint: Hue 0.2 is full green with red near 204 and no
    // blue, Power 0.5 moves halfway. Darker than the tint colour: toward it
    // scaled by the brightness; lighter: toward white.
    {"default tint",
     kEnableTint,
     {{kHue, 0.2}, {kPower, 0.5}},
     {{0, 0, 0, 255}, {149, 170, 64, 255}, {184, 70, 0, 200}, {173, 141, 15, 0}, {255, 255, 255, 255},
      {120, 134, 0, 128}}},
    {"contrast 0.5 changes nothing", kEnableContrast, {{kContrast, 0.5}}, kSample},
    // Contrast 1: every channel, alpha too, to 0 or 255 at 128.
    {"contrast 1 thresholds",
     kEnableContrast,
     {{kContrast, 1.0}},
     {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {255, 0, 0, 0}, {255, 255, 255, 255},
      {0, 255, 0, 255}}},
    // Contrast 0.75: (X - 63) * 2.
    {"contrast 0.75",
     kEnableContrast,
     {{kContrast, 0.75}},
     {{0, 0, 0, 255}, {130, 130, 130, 255}, {255, 0, 0, 255}, {255, 74, 0, 0}, {255, 255, 255, 255},
      {128, 130, 0, 130}}},
    {"saturation 0.5 changes nothing", kEnableSaturation, {{kSaturation, 0.5}}, kSample},
    // Saturation 0: the mean of the three; 1: twice as far from it.
    {"saturation 0 makes grey",
     kEnableSaturation,
     {{kSaturation, 0.0}},
     {{0, 0, 0, 255}, {128, 128, 128, 255}, {85, 85, 85, 200}, {110, 110, 110, 0}, {255, 255, 255, 255},
      {85, 85, 85, 128}}},
    {"saturation 1 doubles the distance",
     kEnableSaturation,
     {{kSaturation, 1.0}},
     {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 0, 0, 200}, {255, 90, 0, 0}, {255, 255, 255, 255},
      {169, 171, 0, 128}}},
    // Brightness 0.75 adds 127 to the colour, not to alpha.
    {"brightness",
     kEnableBrightness,
     {{kBrightness, 0.75}},
     {{127, 127, 127, 255}, {255, 255, 255, 255}, {255, 127, 127, 200}, {255, 227, 157, 0}, {255, 255, 255, 255},
      {254, 255, 127, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.longs[c.enable] = 1;
    for (auto [field, v] : c.values) h.setFloat(field, v);
    EXPECT_EQ(recolor(h), c.want);
    // Values are read at the clip's parameter time.
    for (auto [field, time] : h.floatQueries) EXPECT_EQ(time, 0.6) << field;
  }
}

TEST(Recolor, TransferCurvesAreReadAcrossTheLevels)
{
  // Red inverted, green held at half, blue and alpha the identity.
  FakeHost h;
  h.longs[kEnableEqualize] = 1;
  h.floats[kR] = [](double x) { return 1 - x; };
  h.setFloat(kG, 0.5);
  h.floats[kB] = [](double x) { return x; };
  h.floats[kA] = [](double x) { return x; };
  const std::vector<Rgba> out = recolor(h);
  ASSERT_EQ(out.size(), kSample.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i][0], 255 - kSample[i][0], 1) << i;
    EXPECT_EQ(out[i][1], 127) << i;
    EXPECT_NEAR(out[i][2], kSample[i][2], 1) << i;
    EXPECT_NEAR(out[i][3], kSample[i][3], 1) << i;
  }
  // Each of the four curves sampled at the 256 levels.
  EXPECT_EQ(h.floatQueries.size(), 4u * 256);
  EXPECT_EQ(h.floatQueries[4 * 255].second, 255 * 0.00392156862745098);
}

TEST(Recolor, SpectreRemapsTheHue)
{
  // The identity curve gives the colours back up to the truncation of the two
  // conversions, dark and light ones as saturated as they were; a curve of 0
  // turns every hue to red at its own lightness and saturation; greys keep
  // hue 0 and stay grey.
  const struct {
    const char* name;
    std::function<double(double)> curve;
    std::vector<Rgba> want;
  } cases[] = {
    {"identity", [](double x) { return x; },
     {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 0, 0, 200}, {200, 98, 29, 0}, {255, 255, 255, 255},
      {121, 127, 0, 128}}},
    {"all red", [](double) { return 0.0; },
     {{0, 0, 0, 255}, {128, 128, 128, 255}, {255, 0, 0, 200}, {200, 29, 29, 0}, {255, 255, 255, 255},
      {127, 0, 0, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.longs[kEnableSpectre] = 1;
    h.floats[kSpectre] = c.curve;
    EXPECT_EQ(recolor(h), c.want);
  }
}

TEST(Recolor, HueLightnessSaturationOnBytes)
{
  const struct {
    int r, g, b;
    int h, l, s;
    int r2, g2, b2; // back again
  } cases[] = {
    {255, 0, 0, 255, 128, 255, 255, 0, 0},    {0, 255, 0, 85, 128, 255, 0, 255, 0},
    {0, 0, 255, 170, 128, 255, 0, 0, 255},    {255, 255, 0, 42, 128, 255, 255, 255, 0},
    {0, 255, 255, 127, 128, 255, 0, 255, 255}, {255, 0, 255, 213, 128, 255, 255, 0, 249},
    {200, 100, 50, 14, 125, 153, 200, 100, 50}, {127, 128, 0, 44, 64, 255, 121, 127, 0},
    {250, 240, 200, 33, 225, 209, 250, 239, 199}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {128, 128, 128, 0, 128, 0, 128, 128, 128}, {255, 255, 255, 0, 255, 0, 255, 255, 255},
    {1, 1, 1, 0, 1, 0, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    uint8_t h, l, s, r, g, b;
    RgbToHls255(c.r, c.g, c.b, h, l, s);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(s, c.s);
    HlsToRgb255(h, l, s, r, g, b);
    EXPECT_EQ(r, c.r2);
    EXPECT_EQ(g, c.g2);
    EXPECT_EQ(b, c.b2);
  }
}

TEST(Recolor, FailuresLeaveNothingBehind)
{
  FakeHost h;
  EXPECT_FALSE(Recolor_RenderVideo(&h.inst));
  EXPECT_EQ(h.error, "Input is not assigned");

  FakeHost failed; // the input does not render: the host's text stands
  failed.inputs[kInput] = kTrack;
  EXPECT_FALSE(Recolor_RenderVideo(&failed.inst));
  EXPECT_FALSE(failed.error);

  FakeHost cancelled;
  cancelled.abortAfter = 0;
  cancelled.inputs[kInput] = kTrack;
  cancelled.addRender(kTrack, row(kSample).release());
  EXPECT_FALSE(Recolor_RenderVideo(&cancelled.inst));
  EXPECT_TRUE(cancelled.alive.empty());
  EXPECT_TRUE(cancelled.faults.empty());

  FakeHost deep;
  deep.inputs[kInput] = kTrack;
  deep.addRender(kTrack, makePic64(2, 2, {1, 2, 3, 4}).release());
  EXPECT_FALSE(Recolor_RenderVideo(&deep.inst));
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}
