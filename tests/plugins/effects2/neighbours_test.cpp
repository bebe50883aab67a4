// Edge Detection, Emboss, Sharpen, Maximize, Minimize, Denoise and Histogram
// against values worked out by hand. (x, y) is (column, row), row 0 the
// bottom one.
#include "testmodule.h"

namespace {

const char* const kEdge = "Edge Detection (KL plug-in SDK effect)";
const char* const kEmboss = "Emboss (KL plug-in SDK effect)";
const char* const kSharpen = "Sharpen (KL plug-in SDK effect)";
const char* const kMax = "Maximize (KL plug-in SDK effect)";
const char* const kMin = "Minimize (KL plug-in SDK effect)";
const char* const kDenoise = "Denoise (KL plug-in SDK effect)";
const char* const kHistogram = "Histogram (KL plug-in SDK effect)";

uint32_t Grey(int v, int alpha = 255) { return Px(v, v, v, alpha); }

// The rim of the interior run: rows 0 and h - 1, the first pixel of row 1 and
// the last of row h - 2.
bool Rim(int x, int y, int w, int h) { return y == 0 || y == h - 1 || (y == 1 && x == 0) || (y == h - 2 && x == w - 1); }

TEST(EdgeDetection, UniformFrameKeepsTheRim)
{
  const int w = 9, h = 6;
  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    TestClip clip(kEdge);
    clip.lng("Direction", direction).num("Intensity", 1.0);
    const auto out = clip.out(Uniform(w, h, Px(90, 80, 70, 33)), w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_EQ(out[size_t(y) * w + x], Rim(x, y, w, h) ? Px(90, 80, 70, 33) : Px(0, 0, 0, 255)) << x << "," << y;
  }
  // Any other filter type leaves a copy.
  const auto in = Noise(w, h, 2);
  EXPECT_EQ(TestClip(kEdge).lng("Direction", 2).out(in, w, h), in);
}

TEST(EdgeDetection, SobelStep)
{
  // Columns 0..3 black, 4..7 white, Intensity 0 (s = 0): next to the step
  // (2 * 255 + 255 + 255) >> 2 = 255. The run wraps: a row's first pixel
  // sees the white end of the row below, its last the black start above.
  const int w = 8, h = 5;
  std::vector<uint32_t> in;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) in.push_back(Grey(x < 4 ? 0 : 255));
  TestClip clip(kEdge);
  clip.num("Intensity", 0);
  const auto out = clip.out(in, w, h);
  const int want[8] = {255, 0, 0, 255, 255, 0, 0, 255};
  for (int y = 1; y < h - 1; ++y)
    for (int x = 0; x < w; ++x) {
      if (Rim(x, y, w, h)) continue;
      EXPECT_EQ(out[size_t(y) * w + x], Grey(want[x])) << x << "," << y;
    }
}

TEST(EdgeDetection, LaplaceOnASinglePixel)
{
  const int w = 7, h = 7;
  auto in = Uniform(w, h, Grey(0));
  in[3 * w + 3] = Grey(255);
  for (double intensity : {0.0, 0.5}) {
    TestClip clip(kEdge);
    clip.lng("Direction", 1).num("Intensity", intensity);
    const auto out = clip.out(in, w, h);
    EXPECT_EQ(out[3 * w + 3], Grey(0)) << "negative sum";
    for (int i : {3 * w + 2, 3 * w + 4, 2 * w + 3, 4 * w + 3}) EXPECT_EQ(out[size_t(i)], Grey(255)) << i;
    EXPECT_EQ(out[2 * w + 2], Grey(0)) << "diagonal";
  }
}

TEST(Emboss, UniformIsGreyInEveryDirectionAndSize)
{
  const auto in = Uniform(11, 10, Px(10, 200, 90, 0));
  for (int direction = 0; direction < 8; ++direction)
    for (double intensity : {0.0, 0.3, 0.6, 1.0}) {
      TestClip clip(kEmboss);
      clip.lng("Direction", direction).num("Intensity", intensity);
      EXPECT_EQ(clip.out(in, 11, 10), Uniform(11, 10, Px(128, 128, 128, 255))) << direction << " " << intensity;
    }
}

TEST(Emboss, KernelSizeAndDirectionOnARamp)
{
  // value 10 * column; the window is centred at (x + 1, y + 1). East puts +1
  // at (+d, 0): 128 + 10 * 2d away from the edges.
  const int w = 20, h = 5;
  std::vector<uint32_t> in;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) in.push_back(Grey(10 * x));
  struct Case {
    double intensity;
    int direction, want;
  };
  const Case cases[] = {{0.24, 6, 148}, {0.25, 6, 168}, {0.5, 6, 188}, {0.75, 6, 208},
                        {0.25, 2, 88},  {0.25, 0, 128}, {0.25, 5, 168}};
  for (const Case& c : cases) {
    TestClip clip(kEmboss);
    clip.lng("Direction", c.direction).num("Intensity", c.intensity);
    const auto out = clip.out(in, w, h);
    EXPECT_EQ(out[2 * w + 8], Grey(c.want)) << c.intensity << " " << c.direction;
  }
  // At the right edge the taps are clamped to the last column.
  TestClip east(kEmboss);
  east.lng("Direction", 6).num("Intensity", 0.25);
  EXPECT_EQ(east.out(in, w, h)[2 * w + (w - 1)], Grey(128 + 190 - 180));
}

TEST(Sharpen, EachPassWorksOnThePrevious)
{
  // 2 in a black frame: the centre becomes 10, 50, 250 after one, two and
  // three passes; its neighbours go negative and stay 0; the rim stays.
  const int w = 7, h = 7;
  auto in = Uniform(w, h, Grey(0, 9));
  in[3 * w + 3] = Grey(2, 9);
  for (auto [passes, centre] : std::vector<std::pair<int, int>>{{1, 10}, {2, 50}, {3, 250}, {4, 255}}) {
    TestClip clip(kSharpen);
    const auto out = clip.lng("Intensity", passes).out(in, w, h);
    EXPECT_EQ(out[3 * w + 3], Grey(centre)) << passes;
    EXPECT_EQ(out[3 * w + 4], Grey(0)) << passes;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (Rim(x, y, w, h)) {
          EXPECT_EQ(out[size_t(y) * w + x], Grey(0, 9)) << x << "," << y;
        }
  }
}

TEST(MaximizeMinimize, SinglePixelWindow)
{
  // Intensity 1 and 1.9: h = 0. Only a pixel of luminance 0 (Maximize) or
  // 255 (Minimize) changes, to opaque black or opaque white.
  const std::vector<uint32_t> in = {Px(0, 0, 0, 7), Px(255, 255, 255, 7), Px(8, 0, 0, 7), Px(5, 6, 7, 8)};
  for (double intensity : {1.0, 1.9}) {
    EXPECT_EQ(TestClip(kMax).num("Intensity", intensity).out(in, 4, 1),
              (std::vector<uint32_t>{0xFF000000u, in[1], in[2], in[3]}));
    EXPECT_EQ(TestClip(kMin).num("Intensity", intensity).out(in, 4, 1),
              (std::vector<uint32_t>{in[0], 0xFFFFFFFFu, in[2], in[3]}));
  }
}

TEST(MaximizeMinimize, WindowsAndTheTransparentBorder)
{
  // Intensity 3: 3 x 3 windows. Minimize on a frame without black gives a
  // transparent black border; Maximize takes the brightest.
  const int w = 6, h = 5;
  auto in = Uniform(w, h, Grey(100, 50));
  in[2 * w + 2] = Grey(200, 60);
  const auto min = TestClip(kMin).out(in, w, h);
  const auto max = TestClip(kMax).out(in, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      const bool near = std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1;
      EXPECT_EQ(min[size_t(y) * w + x], border ? 0u : Grey(100, 50)) << x << "," << y;
      EXPECT_EQ(max[size_t(y) * w + x], near ? Grey(200, 60) : Grey(100, 50)) << x << "," << y;
    }
}

TEST(Denoise, MostTypicalPixelOfTheWindow)
{
  const int w = 9, h = 8;
  const auto noise = Noise(w, h, 99);
  EXPECT_EQ(TestClip(kDenoise).lng("Intensity", 1).out(noise, w, h), noise);

  // Salt and pepper in grey.
  auto in = Uniform(w, h, Grey(100));
  in[4 * w + 4] = Grey(255);
  in[2 * w + 6] = Grey(0);
  const auto out = TestClip(kDenoise).out(in, w, h);
  EXPECT_EQ(out[4 * w + 4], Grey(100));
  EXPECT_EQ(out[2 * w + 6], Grey(100));
  // Corners see five outside positions (value 0) among nine: 0 wins there.
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[size_t(w) * h - 1], 0u);

  // An even size takes the next odd window.
  for (auto [even, odd] : std::vector<std::pair<int, int>>{{2, 3}, {4, 5}, {10, 11}}) {
    EXPECT_EQ(TestClip(kDenoise).lng("Intensity", even).out(noise, w, h),
              TestClip(kDenoise).lng("Intensity", odd).out(noise, w, h))
        << even;
  }
}

TEST(Histogram, StretchesEachChannelWithinTheLimits)
{
  // Red spans 50..150: lo 50, hi 150, k = 65536 / 101 = 648: 50 -> 0,
  // 150 -> 253. Blue spans 0..255 with the defaults (32, 224): 32 -> 0,
  // 224 -> 254, 0 -> 0 after the clamp. Green lies above 224 wholly: its
  // limits cross and it stays.
  std::vector<uint32_t> in;
  for (int i = 0; i <= 100; ++i) in.push_back(Px(i * 255 / 100, 230 + i / 5, 50 + i, 9));
  const auto out = TestClip(kHistogram).out(in, 101, 1);
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(Ch(out[size_t(i)], 2), std::min(255, (i * 648) >> 8)) << i;
    EXPECT_EQ(Ch(out[size_t(i)], 1), 230 + i / 5);
    EXPECT_EQ(Ch(out[size_t(i)], 3), 255);
  }
  EXPECT_EQ(Ch(out[100], 2), 253);
  const int k = 65536 / 193;
  for (int i : {0, 10, 50, 90, 100}) {
    const int b = i * 255 / 100;
    EXPECT_EQ(Ch(out[size_t(i)], 0), std::clamp(((b - 32) * k) >> 8, 0, 255)) << b;
  }

  // Limits 0 and 255 leave every channel that spans 0 .. 255 as it is.
  auto noise = Noise(8, 8, 3);
  noise[0] = 0;
  noise[1] = 0x00FFFFFF;
  const auto same = TestClip(kHistogram).lng("Lowest greyvalue", 0).lng("Highest greyvalue", 255).out(noise, 8, 8);
  for (size_t i = 0; i < noise.size(); ++i) EXPECT_EQ(same[i], noise[i] | 0xFF000000u);
}

} // namespace
