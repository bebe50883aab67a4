// Blur and Copy rendered through the fake host.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A made-up handle that the tests never dereference; it only has to match between `inputs` and
// `addRender`.
void* const kTrack = reinterpret_cast<void*>(0x7AC);
enum { kInput, kBlurriness };

// One row, 60 wide: white up to x = 10, then black.
Pic edge()
{
  Pic p = makePic(60, 1, {0, 0, 0, 0});
  for (int x = 0; x <= 10; ++x) std::memset(px(p.get(), x, 0), 255, 4);
  return p;
}

} // namespace

TEST(Blur, RadiusFollowsTheFrameWidth)
{
  // radius = width * Blurriness * 5/36. The tent reaches radius - 1 pixels
  // (the weight at the radius itself is 0).
  const struct {
    int frameWidth;
    double blurriness;
    int lastReached; // farthest pixel right of x = 10 that gets any light
  } cases[] = {
    {720, 0.1, 9},    // radius 10
    {360, 0.1, 4},    // radius 5
    {720, 0.0, 0},    // a copy
    {14, 0.5, 0},     // radius 0.97: a copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameWidth);
    FakeHost h;
    // The frame width is set apart from the picture's 60 pixels, so the expected reach holds only
    // if the radius comes from the frame.
    h.inst.Width = c.frameWidth;
    // Time and ClipTime differ so that the checks below can tell them apart: the input is rendered
    // at Time, Blurriness is read at ClipTime.
    h.inst.Time = 2.0;
    h.inst.ClipTime = 0.4;
    h.inputs[kInput] = kTrack;
    h.setFloat(kBlurriness, c.blurriness);
    Pic in = edge();
    h.addRender(kTrack, in.release());
    Result out(Blur_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    // This pair pins the reach to the pixel: with radius 10, x = 19 still gets light and x = 20
    // none. For a copy it is the untouched edge, x = 10 white and x = 11 black.
    EXPECT_GT(px(out.get(), 10 + c.lastReached, 0)[0], 0);
    EXPECT_EQ(px(out.get(), 11 + c.lastReached, 0)[0], 0);
    EXPECT_EQ(h.renderTimes, std::vector<double>{2.0});
    EXPECT_EQ(h.floatQueries, (std::vector<std::pair<int, double>>{{kBlurriness, 0.4}}));
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(Blur, WideFramesBlurAs100)
{
  FakeHost h;
  h.inst.Width = 720;
  h.inputs[kInput] = kTrack;
  h.setFloat(kBlurriness, 1.5); // radius 150
  // White ends at x = 20, so radius 100 lights up to x = 119. An uncapped 150 would reach x = 169,
  // still inside this width, and fail the check at 121.
  Pic in = makePic(250, 1);
  for (int x = 0; x <= 20; ++x) std::memset(px(in.get(), x, 0), 255, 4);
  h.addRender(kTrack, in.release());
  Result out(Blur_RenderVideo(&h.inst));
  EXPECT_GT(px(out.get(), 110, 0)[0], 0);
  EXPECT_EQ(px(out.get(), 121, 0)[0], 0);
}

TEST(Blur, Failures)
{
  FakeHost h;
  h.setFloat(kBlurriness, 0.1);
  EXPECT_EQ(Blur_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Input not assigned");

  // The host is reused, so the earlier text must go before the next step can show that none was
  // set.
  h.error.reset();
  h.inputs[kInput] = kTrack; // assigned, but the host cannot render it now
  EXPECT_EQ(Blur_RenderVideo(&h.inst), nullptr);
  EXPECT_FALSE(h.error.has_value());

  h.addRender(kTrack, makePic64(4, 2, {1, 2, 3, 4}).release());
  EXPECT_EQ(Blur_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Unsupported pixel depth");
  EXPECT_TRUE(h.alive.empty());
  EXPECT_TRUE(h.faults.empty());
}

TEST(Copy, EqualsItsInput)
{
  for (int depth : {32, 64}) {
    FakeHost h;
    h.inst.Time = 1.5;
    h.inputs[kInput] = kTrack;
    // The origin is off zero so that a copy that drops X or Y fails.
    Pic in = depth == 32 ? makePic(3, 2, {1, 2, 3, 4}, -2, 5) : makePic64(3, 2, {100, 200, 300, 400}, -2, 5);
    // The raw pointer is kept because `release` empties `in`, and the result is compared with this
    // picture later.
    KLPicture* lent = in.release();
    h.addRender(kTrack, lent);
    Result out(Copy_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_NE(out.get(), lent);
    EXPECT_EQ(out->X, -2);
    EXPECT_EQ(out->Y, 5);
    EXPECT_EQ(out->Width, 3);
    EXPECT_EQ(out->Height, 2);
    if (depth == 32) EXPECT_EQ(std::memcmp(out->Pixels32, lent->Pixels32, 3 * 2 * 4), 0);
    else EXPECT_EQ(std::memcmp(out->Pixels64, lent->Pixels64, 3 * 2 * 8), 0);
    EXPECT_EQ(h.renderTimes, std::vector<double>{1.5});
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(Copy, Failures)
{
  FakeHost h;
  EXPECT_EQ(Copy_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Input not assigned");

  h.error.reset();
  h.inputs[kInput] = kTrack;
  EXPECT_EQ(Copy_RenderVideo(&h.inst), nullptr);
  EXPECT_FALSE(h.error.has_value());

  h.addRender(kTrack, makePic(2, 2).release());
  // Set after the input is made, so the allocation that fails is the one during the render.
  h.picNewBudget = 0;
  EXPECT_EQ(Copy_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Memory allocation error");
}
