// Brightness & Contrast, Colorize, Threshold and XOR Color against values
// worked out by hand.
#include "testmodule.h"

namespace {

const char* const kBC = "Brightness & Contrast (KL plug-in SDK effect)";
const char* const kColorize = "Colorize (KL plug-in SDK effect)";
const char* const kThreshold = "Threshold (KL plug-in SDK effect)";
const char* const kXor = "XOR Color (KL plug-in SDK effect)";

// 256 pixels: value v in blue, 255 - v in green, v ^ 0x55 in red, alpha v / 2.
std::vector<uint32_t> Ramp()
{
  std::vector<uint32_t> v;
  for (int i = 0; i < 256; ++i) v.push_back(Px(i, 255 - i, i ^ 0x55, i / 2));
  return v;
}

TEST(BrightnessContrast, DefaultsGiveTheInput)
{
  const auto in = Ramp();
  EXPECT_EQ(TestClip(kBC).out(in, 16, 16), in);
}

TEST(BrightnessContrast, FullContrastInOneBuffer)
{
  // Contrast 1: x = 2v - 128, then the gamma 1/1.002 rounded.
  const std::pair<int, int> cases[] = {{0, 0}, {64, 0}, {65, 2}, {128, 128}, {191, 254}, {192, 255}, {255, 255}};
  std::vector<uint32_t> frame;
  for (auto [v, want] : cases) frame.push_back(Px(v, v, v, 33));
  TestClip clip(kBC);
  clip.num("Contrast", 1);
  const auto apart = clip.out(frame, int(frame.size()), 1);
  ASSERT_EQ(fake::renderInPlace(Module(), clip.e, clip.clip, frame, int(frame.size()), 1, 0.5), 1);
  EXPECT_EQ(frame, apart);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(frame[i], Px(cases[i].second, cases[i].second, cases[i].second, 33)) << cases[i].first;
}

TEST(BrightnessContrast, GainAndOffsetActPerChannel)
{
  // Red gain 1.25 and offset 0.1: x = trunc(100 * 1.25 + 25.5) = 150 in red
  // only; brightness -1 puts every channel at or below 0.
  TestClip clip(kBC);
  clip.num("Red Gain", 1.25).num("Red Offset", 0.1);
  const auto out = clip.out({Px(100, 100, 100, 9)}, 1, 1);
  EXPECT_EQ(Ch(out[0], 0), 100);
  EXPECT_EQ(Ch(out[0], 1), 100);
  EXPECT_EQ(Ch(out[0], 2), int(std::pow(150 / 255.0, 1 / 1.002) * 255 + 0.5));
  EXPECT_EQ(TestClip(kBC).num("Brightness", -1).out({Px(200, 200, 255, 9)}, 1, 1)[0], Px(0, 0, 0, 9));
}

TEST(Colorize, ShiftsAndClampsEveryChannelAndMakesItOpaque)
{
  struct Case {
    double red, green, blue;
    uint32_t in, want;
  };
  const Case cases[] = {
      {0, 0, 64, Px(10, 20, 30, 0), Px(74, 20, 30, 255)},        // defaults
      {0, 0, -255, Px(255, 20, 30, 7), Px(0, 20, 30, 255)},
      {0, 0, 255, Px(0, 20, 30, 7), Px(255, 20, 30, 255)},
      {-1000, 1e12, -3e9, Px(1, 2, 250, 7), Px(0, 255, 0, 255)}, // beyond the range
      {-10.9, 10.9, 0, Px(5, 5, 5, 7), Px(5, 15, 0, 255)},        // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.red << " " << c.green << " " << c.blue);
    TestClip clip(kColorize);
    if (c.red || c.green || c.blue != 64) clip.num("Red", c.red).num("Green", c.green).num("Blue", c.blue);
    EXPECT_EQ(clip.out({c.in}, 1, 1)[0], c.want);
  }
}

TEST(Threshold, LowAndHighLimits)
{
  TestClip clip(kThreshold);
  clip.lng("LowRedStart", 100).lng("LowRedEnd", 100).lng("HighRedStart", 200).lng("HighRedEnd", 200);
  const std::pair<int, int> red[] = {{0, 0}, {99, 0}, {100, 100}, {150, 150}, {200, 200}, {201, 255}, {255, 255}};
  for (double t : {0.0, 0.5, 1.0})
    for (auto [v, want] : red) {
      // Green keeps the defaults: at t = 1 everything above 0 becomes 255.
      const uint32_t out = clip.out({Px(0, 7, v, 123)}, 1, 1, t)[0];
      EXPECT_EQ(Ch(out, 2), want) << v << " t=" << t;
      EXPECT_EQ(Ch(out, 1), t == 1.0 ? 255 : 7);
      EXPECT_EQ(Ch(out, 3), 123);
    }
}

TEST(Threshold, DefaultRampOverTheClip)
{
  // High falls from 255 to 0: trunc(255 - 255 t).
  const auto in = Ramp();
  TestClip clip(kThreshold);
  EXPECT_EQ(clip.out(in, 16, 16, 0.0), in);
  const auto half = clip.out(in, 16, 16, 0.5); // high 127
  const auto end = clip.out(in, 16, 16, 1.0);  // high 0
  for (size_t i = 0; i < in.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      const int v = Ch(in[i], c);
      EXPECT_EQ(Ch(half[i], c), v > 127 ? 255 : v);
      EXPECT_EQ(Ch(end[i], c), v > 0 ? 255 : 0);
      EXPECT_EQ(Ch(end[i], 3), Ch(in[i], 3));
    }
}

TEST(XorColor, DefaultsFromUnchangedToRedAndBlueInverted)
{
  const auto in = Ramp();
  TestClip clip(kXor);
  EXPECT_EQ(clip.out(in, 16, 16, 0.0), in);
  const auto end = clip.out(in, 16, 16, 1.0);
  for (size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(end[i], Px(255 - Ch(in[i], 0), Ch(in[i], 1), 255 - Ch(in[i], 2), Ch(in[i], 3)));
  // The low byte of the truncated value: 300.7 gives 44.
  clip.num("GreenChannel", 300.7);
  EXPECT_EQ(clip.out({Px(0, 0, 0, 5)}, 1, 1, 0.0)[0], Px(0, 44, 0, 5));
}

} // namespace
