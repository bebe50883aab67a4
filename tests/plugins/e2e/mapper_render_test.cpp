// Mapper loaded under "Kelmora" and rendered in a timeline: a radial
// gradient of the timeline stretched into a quadrangle of one of its
// geometries, compared with the gradient rendered by itself.
#include "renderfixture.h"

#include <cmath>
#include <cstdlib>
#include <functional>

using namespace e2e;

namespace {

constexpr int kW = 64, kH = 48;

// Channel ch of the frame sampled between pixels as the effect samples its
// input: weights by the fractions, each channel truncated.
int sample(const Frame& f, double sx, double sy, int ch)
{
  sx = std::clamp(sx, 0.0, double(f.w - 1));
  sy = std::clamp(sy, 0.0, double(f.h - 1));
  const int ix = int(sx), iy = int(sy), ix1 = std::min(ix + 1, f.w - 1), iy1 = std::min(iy + 1, f.h - 1);
  const double fx = sx - ix, fy = sy - iy;
  return int(f.at(ix, iy, ch) * (1 - fx) * (1 - fy) + f.at(ix1, iy, ch) * fx * (1 - fy) +
             f.at(ix, iy1, ch) * (1 - fx) * fy + f.at(ix1, iy1, ch) * fx * fy);
}

class MapperRender : public RenderingTest {};

TEST_F(MapperRender, StretchesTheInputIntoTheQuadrangle)
{
  kelmoraModule();
  // The quadrangle spans the frame between the centres of its border pixels,
  // so that column x and row y of the output fall on whole input pixels.
  using Where = std::function<std::pair<double, double>(int, int)>;
  const struct {
    const char* name;
    std::initializer_list<std::pair<double, double>> corners;
    Where where; // the input position the output pixel (x, y) shows
  } cases[] = {
    {"traced along y first: as it is",
     {{0.5, 0.5}, {0.5, 47.5}, {63.5, 47.5}, {63.5, 0.5}},
     [](int x, int y) { return std::pair<double, double>{x, y}; }},
    {"traced along x first: transposed",
     {{0.5, 0.5}, {63.5, 0.5}, {63.5, 47.5}, {0.5, 47.5}},
     [](int x, int y) { return std::pair<double, double>{63.0 * y / 47, 47.0 * x / 63}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(2);
    ASSERT_TRUE(gradient(track(p, 0), 0, 2, 2, 0.0, 255, 255, 0, 0, 0, 255));
    KLClip* clip = place(effect("Mapper KL2 native"), track(p, 1), 0, 2);
    ASSERT_TRUE(clip);
    setInput(clip, "Input", track(p, 0));
    setGeo(clip, "Geo", polygon(p, c.corners, kW));

    const Frame in = render(track(p, 0), 1.0, kW, kH);
    ASSERT_EQ(in.result, 1) << in.error;
    const Frame f = render(track(p, 1), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    // The border rows and columns lie on the edges: partly covered.
    for (int y = 1; y < kH - 1; ++y)
      for (int x = 1; x < kW - 1; ++x) {
        const auto [sx, sy] = c.where(x, y);
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_LE(std::abs(f.at(x, y, ch) - sample(in, sx, sy, ch)), 2) << x << "," << y << " channel " << ch;
        ASSERT_EQ(f.at(x, y, 3), 255) << x << "," << y;
      }
    for (int x : {0, kW - 1}) EXPECT_EQ(f.at(x, 20, 3), 127) << x;
  }
}

TEST_F(MapperRender, KeepsTheBackgroundOutside)
{
  kelmoraModule();
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(gradient(track(p, 0), 0, 2, 2, 0.0, 255, 255, 0, 0, 0, 255));
  KLClip* grey = place(effect("SolidColor KL2 native"), track(p, 1), 0, 2);
  ASSERT_TRUE(grey);
  setColor(grey, "Color", 128, 128, 128);
  KLClip* clip = place(effect("Mapper KL2 native"), track(p, 2), 0, 2);
  ASSERT_TRUE(clip);
  setInput(clip, "Background", track(p, 1));
  setInput(clip, "Input", track(p, 0));
  // A leaning quadrangle in the middle of the frame.
  setGeo(clip, "Geo", polygon(p, {{20, 10}, {14, 38}, {50, 40}, {44, 8}}, kW));
  const Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.px(4, 4), 0x00808080u);
  EXPECT_EQ(f.px(60, 44), 0x00808080u);
  EXPECT_EQ(f.px(32, 24) >> 24, 0xFFu);
  EXPECT_NE(f.px(32, 24) & 0xFFFFFFu, 0x808080u);
}

} // namespace
