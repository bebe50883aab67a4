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

TEST(BrightnessContrast, VectorFormGivesThePlainFormsBytes)
{
  // 37 x 3 pixels of noise: whole vector steps and tails in every row; in
  // its own buffer and in place.
  const auto in = Noise(37, 3, 7);
  const struct {
    double brightness, contrast, gamma, redGain, greenOffset;
  } cases[] = {{0, 0, 0, 1, 0},         {0.1, 0.2, 0, 1, 0},     {-1, -1, -1, 0.75, -0.1},
               {1, 1, 1, 1.25, 0.1},    {0.37, -0.6, 0.45, 0.9, 0.03}, {-0.2, 1, -0.8, 1.1, -0.05}};
  for (const auto& c : cases) {
    TestClip clip(kBC);
    clip.num("Brightness", c.brightness).num("Contrast", c.contrast).num("Gamma", c.gamma);
    clip.num("Red Gain", c.redGain).num("Green Offset", c.greenOffset);
    const bool was = kve::MapChannelsVector(false);
    const auto plain = clip.out(in, 37, 3);
    kve::MapChannelsVector(true);
    EXPECT_EQ(clip.out(in, 37, 3), plain) << c.brightness << " " << c.contrast << " " << c.gamma;
    auto frame = in;
    ASSERT_EQ(fake::renderInPlace(Module(), clip.e, clip.clip, frame, 37, 3, 0.5), 1);
    EXPECT_EQ(frame, plain);
    kve::MapChannelsVector(was);
  }
  // Straight through the kernel: lengths around a vector step, tables that
  // tell the channels apart.
  uint8_t blue[256], green[256], red[256];
  for (int v = 0; v < 256; ++v) blue[v] = uint8_t(v ^ 0xA5), green[v] = uint8_t(255 - v), red[v] = uint8_t(v * 7);
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(100)}) {
    const auto src = Noise(int(n), 1, unsigned(n));
    std::vector<uint32_t> a(n), b(n);
    kve::MapChannelsVector(false);
    kve::MapChannels(src.data(), a.data(), n, blue, green, red);
    kve::MapChannelsVector(true);
    kve::MapChannels(src.data(), b.data(), n, blue, green, red);
    EXPECT_EQ(a, b) << n;
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(a[i], Px(blue[Ch(src[i], 0)], green[Ch(src[i], 1)], red[Ch(src[i], 2)], Ch(src[i], 3))) << i;
  }
  // The vector form starts where the input's 64-byte lines do: every start
  // within a line, in its own buffer and in place.
  const auto src = Noise(200, 1, 5);
  for (size_t start = 0; start < 16; ++start) {
    const size_t n = src.size() - start;
    std::vector<uint32_t> a(n), b(n), c = src;
    kve::MapChannelsVector(false);
    kve::MapChannels(src.data() + start, a.data(), n, blue, green, red);
    kve::MapChannelsVector(true);
    kve::MapChannels(src.data() + start, b.data(), n, blue, green, red);
    kve::MapChannels(c.data() + start, c.data() + start, n, blue, green, red);
    EXPECT_EQ(b, a) << start;
    EXPECT_EQ(std::vector<uint32_t>(c.begin() + ptrdiff_t(start), c.end()), a) << start;
  }
}

TEST(BrightnessContrast, TablesThatChangeNothingLeaveThePicture)
{
  // The defaults fill tables that map every value to itself: the vector
  // form then copies or, in place, leaves the buffer alone; either way the
  // bytes are the plain form's, alpha included.
  const auto in = Noise(37, 3, 13);
  TestClip clip(kBC);
  const bool was = kve::MapChannelsVector(false);
  const auto plain = clip.out(in, 37, 3);
  kve::MapChannelsVector(true);
  EXPECT_EQ(plain, in);
  EXPECT_EQ(clip.out(in, 37, 3), plain);
  auto frame = in;
  ASSERT_EQ(fake::renderInPlace(Module(), clip.e, clip.clip, frame, 37, 3, 0.5), 1);
  EXPECT_EQ(frame, plain);
  // One table that moves a single value is no longer the identity: that
  // value must change in every channel it is given to.
  uint8_t same[256], moved[256];
  for (int v = 0; v < 256; ++v) same[v] = moved[v] = uint8_t(v);
  moved[200] = 7;
  const std::vector<uint32_t> src = {Px(200, 200, 200, 200), Px(1, 2, 3, 4)};
  const struct {
    const uint8_t *blue, *green, *red;
    uint32_t want;
  } cases[] = {{same, same, same, Px(200, 200, 200, 200)},
               {moved, same, same, Px(7, 200, 200, 200)},
               {same, moved, same, Px(200, 7, 200, 200)},
               {same, same, moved, Px(200, 200, 7, 200)}};
  for (const auto& c : cases) {
    std::vector<uint32_t> apart(src.size()), place = src;
    kve::MapChannels(src.data(), apart.data(), src.size(), c.blue, c.green, c.red);
    kve::MapChannels(place.data(), place.data(), place.size(), c.blue, c.green, c.red);
    EXPECT_EQ(apart, (std::vector<uint32_t>{c.want, src[1]}));
    EXPECT_EQ(place, apart);
  }
  kve::MapChannelsVector(was);
}

TEST(BrightnessContrast, KeptTablesFollowEveryField)
{
  // The vector form keeps its tables while the fields hold still. Each step
  // changes one field (the last goes back to an earlier set), and every
  // frame must equal the plain form's, whose tables are filled afresh.
  const auto in = Noise(37, 3, 11);
  TestClip clip(kBC);
  const std::pair<const char*, double> steps[] = {
    {"Brightness", 0.3}, {"Contrast", -0.4},   {"Gamma", 0.5},       {"Red Gain", 1.2},    {"Red Offset", 0.05},
    {"Green Gain", 0.8}, {"Green Offset", -0.07}, {"Blue Gain", 1.1}, {"Blue Offset", 0.09}, {"Blue Offset", 0}};
  for (auto [name, value] : steps) {
    clip.num(name, value);
    const bool was = kve::MapChannelsVector(false);
    const auto plain = clip.out(in, 37, 3);
    kve::MapChannelsVector(true);
    EXPECT_EQ(clip.out(in, 37, 3), plain) << name << " " << value;
    kve::MapChannelsVector(was);
  }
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
