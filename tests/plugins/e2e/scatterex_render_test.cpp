// ScatterEx as a clip of a timeline, loaded under "Kelmora" and rendered by
// the render engine with the values a new clip gets.
#include "renderfixture.h"

using namespace e2e;

namespace {

class ScatterExRender : public RenderingTest {};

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

TEST_F(ScatterExRender, BornInsideTheEmitterOnEveryPath)
{
  // Particles born within a rectangle of the timeline, (16, 16)-(48, 32) in
  // a 64 x 48 frame, growing to 0.1 of the width and back within their
  // second. As spots (the first try inside the outline), and as copies of a
  // gradient clip at a time of their own, born where the Mask (the same
  // clip) has alpha: each picture of another time than the frame's is
  // rendered for the request first, so the request's render suspends and is
  // called again until it has them all. The synchronous renderer gets its
  // pictures at once; both give the same frame.
  constexpr int w = 64, h = 48;
  kelmoraModule();
  const struct {
    const char* name;
    int type, rule;
  } cases[] = {{"spots", 0, 0}, {"pictures", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(2);
    ASSERT_TRUE(gradient(track(p, 0), 0, 4, 0, 0.0, 255, 0, 0, 0, 0, 255));
    KLClip* clip = place(effect("ScatterEx KL2 native"), track(p, 1), 0, 4);
    ASSERT_TRUE(clip);
    setGeo(clip, "Emitter", polygon(p, {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.25, 0.5}}));
    setConst(clip, "EmitterRate", 8);
    setInt(clip, "ParticleType", c.type);
    setInt(clip, "DistributionRule", c.rule);
    if (c.type == 1) {
      setInput(clip, "Particle Input", track(p, 0));
      setInput(clip, "Mask", track(p, 0));
    }
    int32_t cachedBefore = 0, cachedAfter = 0;
    RenderCacheState(&cachedBefore, nullptr);
    const auto d = request(track(p, 1), 2.5, w, h);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    ASSERT_EQ(d->w, w);
    ASSERT_EQ(d->h, h);
    RenderCacheState(&cachedAfter, nullptr);
    // The frame, and with pictures the inputs at the particles' own times.
    EXPECT_GE(cachedAfter - cachedBefore, c.type == 1 ? 6 : 1);

    const Frame f = render(track(p, 1), 2.5, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    int lit = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        EXPECT_EQ(d->px[size_t(y) * w + x], f.px(x, y)) << x << "," << y;
        if (!f.at(x, y, 3)) continue;
        ++lit;
        EXPECT_TRUE(x >= 12 && x <= 52 && y >= 12 && y <= 36) << x << "," << y;
      }
    EXPECT_GT(lit, 40);
    if (c.type == 1) {
      // Copies of the gradient: red and blue, no green.
      int reddest = 0, bluest = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          EXPECT_EQ(f.at(x, y, 1), 0);
          reddest = std::max(reddest, f.at(x, y, 2) - f.at(x, y, 0));
          bluest = std::max(bluest, f.at(x, y, 0) - f.at(x, y, 2));
        }
      EXPECT_GT(reddest + bluest, 60);
    }
  }
}
