// ScatterEx as a clip of a timeline, loaded under "Kelmora" and rendered by
// the render engine with the values a new clip gets.
#include "e2efixture.h"

using namespace e2e;

namespace {

class ScatterExRender : public EndToEnd {
protected:
  void TearDown() override
  {
    RenderShutdown();
    EndToEnd::TearDown();
  }
};

constexpr int kW = 40, kH = 24;

} // namespace

TEST_F(ScatterExRender, NewClipShowsOneLightYellowSpot)
{
  // One particle a second, living one second; half-way through its life it
  // is a spot of radius 0.1 x 40 pixels in (255, 242, 191) on a picture of
  // alpha 0.
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* c = place(effect("ScatterEx KL2 native"), track(p, 0), 0, 4);
  ASSERT_TRUE(c);
  const Frame f = render(track(p, 0), 2.5, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  int lit = 0, top = 0, red = 0, green = 0, blue = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int a = f.at(x, y, 3);
      lit += a > 0;
      if (a > top) top = a, red = f.at(x, y, 2), green = f.at(x, y, 1), blue = f.at(x, y, 0);
    }
  EXPECT_GT(lit, 10);
  EXPECT_LT(lit, 80);
  ASSERT_GT(top, 150);
  EXPECT_NEAR(red * 255.0 / top, 255, 4);
  EXPECT_NEAR(green * 255.0 / top, 242, 4);
  EXPECT_NEAR(blue * 255.0 / top, 191, 4);
  // The same frame again is the same picture.
  const Frame again = render(track(p, 0), 2.5, kW, kH);
  ASSERT_EQ(again.result, 1);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(again.px(x, y), f.px(x, y));
  const Frame deep = render(track(p, 0), 2.5, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}
