// Fade, Dither, Random Fade and Chaotic Fade against values worked out by
// hand.
#include "testmodule.h"

#include <algorithm>

namespace {

const char* const kFade = "Fade (KL plug-in SDK effect)";
const char* const kDither = "Dither (KL plug-in SDK effect)";
const char* const kRandom = "Random Fade (KL plug-in SDK effect)";
const char* const kChaotic = "Chaotic Fade (KL plug-in SDK effect)";

TEST(Fade, FromTheColourToTheImage)
{
  const auto in = Noise(8, 5, 21);
  TestClip clip(kFade);
  clip.color("Color", 10, 20, 30); // red, green, blue
  EXPECT_EQ(clip.out(in, 8, 5, 0.0), Uniform(8, 5, Px(30, 20, 10, 255)));
  EXPECT_EQ(clip.out(in, 8, 5, 1.0), in);
  // Fading out is the reverse.
  clip.lng("FadeInOut", 0);
  EXPECT_EQ(clip.out(in, 8, 5, 0.0), in);
  EXPECT_EQ(clip.out(in, 8, 5, 1.0), Uniform(8, 5, Px(30, 20, 10, 255)));
}

TEST(Fade, HalfwayOpacityAndSwitchedOffChannels)
{
  // f = 128: c + ((in - c) * 128 >> 8), the shift rounding towards minus
  // infinity: 0 -> 255 gives 127, 200 -> 0 gives 100.
  TestClip clip(kFade);
  clip.color("Color", 255, 0, 255).num("Opacity", 0.5);
  EXPECT_EQ(clip.out({Px(0, 200, 0, 255)}, 1, 1, 0.5)[0], Px(127, 100, 127, 191));
  EXPECT_EQ(clip.out({Px(0, 200, 0, 255)}, 1, 1, 0.0)[0], Px(255, 0, 255, 127)) << "Opacity 0.5 gives 127";

  // Red switched off: red is the input's at every time.
  clip.lng("Red", 0);
  for (double t : {0.0, 0.3, 1.0}) {
    const auto out = clip.out({Px(0, 200, 77, 255)}, 1, 1, t)[0];
    EXPECT_EQ(Ch(out, 2), 77) << t;
  }
}

// The cells of the dither order: column m % 9, row m / 9.
const int kOrder[81] = {40, 37, 67, 43, 16, 64, 10, 70, 13, 39, 36, 66, 42, 15, 63, 9,  69, 12, 49, 46, 76,
                        52, 25, 73, 19, 79, 22, 41, 38, 68, 44, 17, 65, 11, 71, 14, 32, 29, 59, 35, 8,  56,
                        2,  62, 5,  48, 45, 75, 51, 24, 72, 18, 78, 21, 30, 27, 57, 33, 6,  54, 0,  60, 3,
                        50, 47, 77, 53, 26, 74, 20, 80, 23, 31, 28, 58, 34, 7,  55, 1,  61, 4};

// Whether pixel (x, y) shows the colour when n cells of every block do.
bool DitherColoured(int x, int y, int n)
{
  const int m = (y % 9) * 9 + x % 9;
  return std::find(kOrder, kOrder + 81, m) - kOrder < n;
}

TEST(Dither, CellsInTheDitherOrder)
{
  // t = 0.5 fading in: n = 81 - 40 = 41 cells of each block show the colour;
  // a 10 x 10 frame has partial blocks at the right and top.
  const uint32_t colour = Px(3, 2, 1, 255);
  for (int size : {9, 10}) {
    SCOPED_TRACE(size);
    const auto in = Noise(size, size, 4);
    TestClip clip(kDither);
    clip.color("Color", 1, 2, 3);
    const auto out = clip.out(in, size, size, 0.5);
    int coloured = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const size_t i = size_t(y) * size + x;
        const bool c = DitherColoured(x, y, 41);
        coloured += c;
        EXPECT_EQ(out[i], c ? colour : in[i]) << x << "," << y;
      }
    if (size == 9) {
      EXPECT_EQ(coloured, 41);
    }
    // The cell listed first (40, the block's centre) shows the colour.
    EXPECT_EQ(out[4 * size + 4], colour);
  }
}

TEST(Dither, SwitchedOffChannelKeepsTheInputAndAlphaIsTheOpacity)
{
  TestClip clip(kDither);
  clip.color("Color", 9, 9, 9).lng("Green", 0).num("Opacity", 0.5);
  const auto out = clip.out(Uniform(9, 9, Px(200, 100, 50, 255)), 9, 9, 0.0);
  EXPECT_EQ(out, Uniform(9, 9, Px(9, 100, 9, 127)));
}

TEST(RandomFade, CellsFromTheSharedGenerator)
{
  // t = 0.5 takes the rules for t <= 0.5: n = 8. Fading in, the base is the
  // colour and the chosen cells show the input; fading out the reverse.
  const int P[3][16] = {{4, 15, 1, 7, 14, 5, 3, 13, 11, 12, 2, 9, 0, 6, 8, 10},
                        {11, 8, 15, 1, 9, 4, 13, 7, 2, 12, 5, 14, 3, 10, 6, 0},
                        {6, 12, 11, 0, 14, 4, 3, 8, 1, 15, 2, 9, 7, 13, 10, 5}};
  const int w = 10, h = 7;
  const auto in = Noise(w, h, 8);
  const uint32_t colour = Px(0, 0, 0, 255);
  for (int fadeIn : {1, 0}) {
    SCOPED_TRACE(fadeIn);
    TestClip clip(kRandom);
    clip.lng("FadeInOut", fadeIn);
    kve::Srand(77);
    const auto out = clip.out(in, w, h, 0.5);
    // The same draws, made here.
    kve::Srand(77);
    std::vector<bool> chosen(size_t(w) * h, false);
    for (int by = 0; by < h; by += 4)
      for (int bx = 0; bx < w; bx += 4)
        for (int j = 0; j < 8; ++j) {
          const int m = P[kve::Rand() % 3][j];
          const int x = bx + m % 4, y = by + m / 4;
          if (x < w && y < h) chosen[size_t(y) * w + x] = true;
        }
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], chosen[i] == bool(fadeIn) ? in[i] : colour) << i;
  }
  // Past the middle the roles change: at t = 1 fading in shows the image.
  EXPECT_EQ(TestClip(kRandom).out(in, w, h, 1.0), in);
  EXPECT_EQ(TestClip(kRandom).out(in, w, h, 0.0), Uniform(w, h, colour));
}

TEST(ChaoticFade, EndsAndTheSamePatternInEveryFrame)
{
  const int w = 21, h = 13;
  const auto in = Noise(w, h, 12);
  TestClip clip(kChaotic);
  clip.color("Color", 40, 50, 60).num("Opacity", 0.5);
  EXPECT_EQ(clip.out(in, w, h, 0.0), Uniform(w, h, Px(60, 50, 40, 127)));
  EXPECT_EQ(clip.out(in, w, h, 1.0), in);
  const auto mid = clip.out(in, w, h, 0.5);
  EXPECT_EQ(clip.out(in, w, h, 0.5), mid);
  EXPECT_NE(mid, in);
  // Fading out mirrors the times.
  clip.lng("ChaoticFadeInOut", 0);
  EXPECT_EQ(clip.out(in, w, h, 0.0), in);
  EXPECT_EQ(clip.out(in, w, h, 1.0), Uniform(w, h, Px(60, 50, 40, 127)));
}

TEST(ChaoticFade, ScatterOfTheFirstPixel)
{
  // At t = 0.5 (k = 0.25, m = 0.5) on a 1 x 1 frame the only source pixel
  // stays where it is: x = trunc(0 - 0.25 * (0 - (u3^2 - u4^2))) with
  // |u3^2 - u4^2| < 1, likewise y. It becomes the mean with the colour, and
  // the blend pass mixes in the input once more.
  TestClip clip(kChaotic);
  clip.color("Color", 0, 0, 0);
  const uint32_t out = clip.out({Px(200, 100, 0, 255)}, 1, 1, 0.5)[0];
  // scatter: (200 - 0) * 0.5 = 100; blend: (200 - 100) * 0.5 + 100 = 150.
  EXPECT_EQ(out, Px(150, 75, 0, 255));
}

} // namespace
