// Fractal: the displacement worked by hand, the Zero Line's extremes, the
// grid stretched over the frame, and the clip's random grid made by Init,
// replaced by a second Init and freed by DeleteUserData.
#include "testmodule.h"
#include "transitions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const char* const kFractal = "Fractal (KL plug-in SDK effect)";

const int32_t* GridOf(const fake::Clip& clip) { return reinterpret_cast<const int32_t*>(clip.user->value.load()); }

void SetZeroLine(fake::Clip& clip, const fake::Effect& e, double value)
{
  clip.floats.erase(e.id("Zero Line"));
  clip.setFloat(e.id("Zero Line"), 0.0, value);
}

TEST(Fractal, DisplacementByHand)
{
  // A 3 x 3 grid in one level at full roughness: corners copied, centre the
  // corners' mean, edges the mean of the neighbours that exist, each plus its
  // random term; the means truncate toward zero.
  const int32_t rnd[9] = {4, -1, 8, -2, 1, 3, -30, 5, 12};
  int32_t heights[9] = {};
  Fractal_Displace(heights, 3, 1, 255, 1024, rnd);
  EXPECT_EQ(std::vector<int32_t>(heights, heights + 9), (std::vector<int32_t>{4, 3, 8, -10, 0, 9, -30, -1, 12}));

  // Half roughness: the terms scaled by 128 / 255 and truncated toward zero.
  const int32_t rnd2[9] = {0, -3, 0, 3, -3, 0, 0, 0, 0};
  int32_t half[9] = {};
  Fractal_Displace(half, 3, 1, 128, 1024, rnd2);
  EXPECT_EQ(std::vector<int32_t>(half, half + 9), (std::vector<int32_t>{0, -1, 0, 1, -1, 0, 0, 0, 0}));
}

TEST(Fractal, ZeroLineExtremesGiveAOrBsColours)
{
  const fake::Effect& e = Transition(kFractal);
  fake::Clip clip = MakeClip(e);
  ASSERT_NE(GridOf(clip), nullptr);
  const Frames frames(45, 31);
  SetZeroLine(clip, e, -255);
  EXPECT_EQ(FirstDifference(Render(e, clip, frames, 0.5).out, frames.a, 45), "");
  SetZeroLine(clip, e, 255);
  std::vector<uint32_t> opaqueB = frames.b;
  for (uint32_t& px : opaqueB) px |= 0xFF000000u;
  EXPECT_EQ(FirstDifference(Render(e, clip, frames, 0.5).out, opaqueB, 45), "");
}

TEST(Fractal, TheGridIsStretchedOverTheFrame)
{
  // Black A and white B: with Zero Line 12 every byte is the level, the
  // height of grid cell ((i x 129) / height, (j x 129) / width) plus 120.
  const fake::Effect& e = Transition(kFractal);
  fake::Clip clip = MakeClip(e);
  SetZeroLine(clip, e, 12.5);
  const int w = 720, h = 576;
  const std::vector<uint32_t> a(size_t(w) * h, 0), b(size_t(w) * h, 0xFFFFFFFFu);
  fake::RenderJob job{&e, &clip, w, h, 0.5, 32, a.data(), b.data()};
  const fake::RenderResult r = fake::render(Module(), job);
  ASSERT_EQ(r.result, 1);
  std::vector<int32_t> heights(129 * 129);
  Fractal_Displace(heights.data(), 129, 7, 100, 1024, GridOf(clip));
  int wrong = 0, inRange = 0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const int level = std::clamp(heights[size_t(i * 129 / h) * 129 + size_t(j * 129 / w)] + 120, 0, 255);
      inRange += level > 0 && level < 255;
      wrong += r.out[size_t(i) * w + j] != 0x01010101u * uint32_t(level);
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(inRange, w * h / 10) << "a test that sees the heights";
  // Grid columns span 5 or 6 pixels; the last one only the rightmost 5.
  for (int j = 0; j < w; ++j) EXPECT_EQ(j * 129 / w == 128, j >= 715) << j;
}

TEST(Fractal, WithoutAGridTheSeedDrawsTheFractal)
{
  const fake::Effect& e = Transition(kFractal);
  fake::Clip clip = MakeClip(e);
  clip.deleteUserData();
  ASSERT_EQ(GridOf(clip), nullptr);
  const Frames frames(64, 48);
  const std::vector<uint32_t> first = Render(e, clip, frames, 0.5).out;
  EXPECT_EQ(Render(e, clip, frames, 0.5).out, first);
  Set(clip, e, "Random Seed", 7);
  EXPECT_NE(Render(e, clip, frames, 0.5).out, first);
  Set(clip, e, "Random Seed", 2002);
  EXPECT_EQ(Render(e, clip, frames, 0.5).out, first);
}

TEST(Fractal, WithAGridSeedAndSpectrumChangeNothing)
{
  const fake::Effect& e = Transition(kFractal);
  fake::Clip clip = MakeClip(e);
  const Frames frames(64, 48);
  const std::vector<uint32_t> first = Render(e, clip, frames, 0.5).out;
  Set(clip, e, "Random Seed", 7);
  clip.floats.erase(e.id("Spectrum"));
  clip.setFloat(e.id("Spectrum"), 0.5, 3.0);
  EXPECT_EQ(Render(e, clip, frames, 0.5).out, first);
  // Roughness acts on the grid.
  clip.setFloat(e.id("Roughness"), 0.5, 255.0);
  EXPECT_NE(Render(e, clip, frames, 0.5).out, first);
}

TEST(Fractal, InitReplacesTheGridAndDeleteUserDataFreesIt)
{
  const fake::Effect& e = Transition(kFractal);
  fake::Clip clip = MakeClip(e);
  const int32_t* first = GridOf(clip);
  ASSERT_NE(first, nullptr);
  // The grid holds rand() % 1024 - 512 drawn at Init.
  EXPECT_TRUE(std::all_of(first, first + 129 * 129, [](int32_t v) { return v >= -512 && v < 512; }));
  EXPECT_FALSE(std::all_of(first, first + 129 * 129, [&](int32_t v) { return v == first[0]; }));

  // A second Init on the same clip: a new grid, the old one freed (the leak
  // checker watches), drawn from where the generator stands.
  KLInstance inst;
  fake::prepare(inst, &Module().services, KL_CALL_CLIP);
  inst.CallContext.Clip = &clip;
  EXPECT_EQ(e.init(&inst), 1);
  fake::release(inst);
  EXPECT_NE(GridOf(clip), nullptr);

  clip.deleteUserData();
  EXPECT_EQ(clip.user->deletes, 1);
  EXPECT_EQ(GridOf(clip), nullptr);
}

} // namespace
