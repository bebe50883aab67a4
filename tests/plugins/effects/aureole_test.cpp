// Aureole through the fake host: the default glow around a square against
// the distance worked out by hand, Radius 0, a cover smaller than the frame,
// the Expander's soft spread, Invert, cancellation and the refused depth.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

enum { kBackground, kCover, kColor, kOpacity, kCoverOpacity, kRadius, kType, kInvert };

void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kCov = reinterpret_cast<void*>(0xC0);

using Px = std::array<uint8_t, 4>;

// The new clip's values, held constant: colour (200, 220, 255), opacities 1,
// Radius 0.1, Linear.
void defaults(FakeHost& h)
{
  h.colors[kColor] = {255, 220, 200};
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kCoverOpacity, 1.0);
  h.setFloat(kRadius, 0.1);
}

Result render(FakeHost& h, Pic bg, Pic cover = nullptr)
{
  h.inputs[kBackground] = kBg;
  h.addRender(kBg, bg.release());
  if (cover) {
    h.inputs[kCover] = kCov;
    h.addRender(kCov, cover.release());
  }
  return Result(Aureole_RenderVideo(&h.inst));
}

// The falloff at (dx, dy) pixels from the nearest shaping pixel.
int falloff(double dx, double dy, double r)
{
  const double v = (1 - std::hypot(dx / r, dy / r)) * 255;
  return int(std::clamp(v, 0.0, 255.0));
}

} // namespace

TEST(Aureole, DefaultGlowFollowsTheSquareAndCirclesAtItsCorners)
{
  // A 720-pixel frame: the glow reaches 72 pixels. The picture is 180 x 120
  // with an opaque 10 x 10 square at (80, 50) on transparent black.
  FakeHost h("Kelmora");
  h.inst.Width = 720;
  h.inst.Height = 576;
  defaults(h);
  Pic bg = makePic(180, 120);
  fillBgra(bg.get(), 80, 50, 90, 60, {10, 20, 30, 255});
  Result out = render(h, std::move(bg));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->X, 0);
  for (int r = 0; r < 120; ++r)
    for (int x = 0; x < 180; ++x) {
      const int dx = x < 80 ? 80 - x : x > 89 ? x - 89 : 0;
      const int dy = r < 50 ? 50 - r : r > 59 ? r - 59 : 0;
      const Px p = bgraAt(out.get(), x, r);
      ASSERT_EQ(p[3], falloff(dx, dy, 72)) << x << "," << r;
      if (dx || dy) {
        // Transparent black under the glow: the colour at the glow's weight.
        const int w = p[3] * 4096 / 255;
        ASSERT_EQ(p[2], (200 * w) >> 12) << x << "," << r;
        ASSERT_EQ(p[0], (255 * w) >> 12) << x << "," << r;
      } else {
        ASSERT_EQ(p, (Px{255, 220, 200, 255})) << "the cover opacity paints the square";
      }
    }
  EXPECT_TRUE(h.faults.empty());
}

TEST(Aureole, RadiusZeroLightsOnlyTheShapingPixels)
{
  FakeHost h("Kelmora");
  defaults(h);
  h.setFloat(kRadius, 0);
  h.setFloat(kCoverOpacity, 0);
  Pic bg = makePic(4, 2, {50, 60, 70, 0});
  px(bg.get(), 1, 0)[3] = 128;
  px(bg.get(), 2, 1)[3] = 255;
  Result out = render(h, std::move(bg));
  ASSERT_TRUE(out);
  EXPECT_EQ(alphaRows(out.get()), "0 128 0 0\n0 0 255 0\n");
  // Cover opacity 0 lifts the glow where the shape is opaque; half of it
  // stays where the shape is half opaque: v = 128 - 128 * 128 / 255 = 64.
  EXPECT_EQ(bgraAt(out.get(), 2, 1), (Px{50, 60, 70, 255}));
  EXPECT_EQ(bgraAt(out.get(), 1, 0), (Px{101, 100, 102, 128}));
  EXPECT_EQ(bgraAt(out.get(), 0, 0), (Px{50, 60, 70, 0}));
}

TEST(Aureole, CoverSmallerThanTheFrame)
{
  // An opaque grey background; a 2 x 2 opaque cover at (3, 2) shapes the
  // glow. Outside the cover the background keeps its colour (ma = 0) and
  // the alpha is the glow's.
  FakeHost h("Kelmora");
  defaults(h);
  h.inst.Width = 20; // Radius 0.1: 2 pixels
  Result out = render(h, makePic(8, 6, {100, 100, 100, 255}), makePic(2, 2, {0, 0, 0, 255}, 3, 2));
  ASSERT_TRUE(out);
  // Falloff over 2 pixels: 127 at one pixel, 74 at one diagonal step.
  EXPECT_EQ(alphaRows(out.get()), "0 0 0 0 0 0 0 0\n"
                                  "0 0 74 127 127 74 0 0\n"
                                  "0 0 127 255 255 127 0 0\n"
                                  "0 0 127 255 255 127 0 0\n"
                                  "0 0 74 127 127 74 0 0\n"
                                  "0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(bgraAt(out.get(), 3, 2), (Px{255, 220, 200, 255}));
  EXPECT_EQ(bgraAt(out.get(), 0, 0), (Px{100, 100, 100, 0}));
  EXPECT_EQ(bgraAt(out.get(), 2, 2), (Px{177, 159, 149, 127})); // half the colour over grey
}

TEST(Aureole, ExpanderSpreadsSoftly)
{
  // Radius 0 keeps 0 and 255 and takes 128 to 126.
  FakeHost h("Kelmora");
  Pic src = makePic(3, 1);
  px(src.get(), 1, 0)[3] = 128;
  px(src.get(), 2, 0)[3] = 255;
  Pic target = makePic(3, 1, {1, 2, 3, 77});
  ASSERT_EQ(Aureole_SpreadAlpha(target.get(), src.get(), 0, &h.inst), 1);
  EXPECT_EQ(alphaRows(target.get()), "0 126 255\n");

  // Through the effect: an opaque 2 x 2 square of a 12 x 6 picture spread
  // over 3 pixels, symmetric and fading, the square itself full colour.
  defaults(h);
  h.inst.Width = 30;
  h.longs[kType] = 1;
  Pic bg = makePic(12, 6);
  fillBgra(bg.get(), 5, 2, 7, 4, {0, 0, 0, 255});
  Result out = render(h, std::move(bg));
  ASSERT_TRUE(out);
  EXPECT_EQ(bgraAt(out.get(), 5, 2), (Px{255, 220, 200, 255}));
  for (int d = 1; d <= 4; ++d) {
    EXPECT_EQ(bgraAt(out.get(), 5 - d, 2), bgraAt(out.get(), 6 + d, 2)) << d;
    EXPECT_LE(bgraAt(out.get(), 5 - d, 2)[3], bgraAt(out.get(), 6 - d, 2)[3]) << d;
  }
  EXPECT_GT(bgraAt(out.get(), 3, 2)[3], 0);
  EXPECT_EQ(bgraAt(out.get(), 1, 2)[3], 0);
}

TEST(Aureole, InvertGrowsInwards)
{
  // Linear, Radius 0.2 of a 20-pixel frame (4 pixels): inside an opaque
  // 10-pixel band the glow is 255 minus the falloff from the transparent
  // outside; outside it nothing.
  FakeHost h("Kelmora");
  defaults(h);
  h.inst.Width = 20;
  h.setFloat(kRadius, 0.2);
  h.longs[kInvert] = 1;
  Pic bg = makePic(16, 1, {0, 0, 0, 0});
  fillBgra(bg.get(), 3, 0, 13, 1, {0, 0, 0, 255});
  Result out = render(h, std::move(bg));
  ASSERT_TRUE(out);
  for (int x = 0; x < 16; ++x) {
    const int d = x < 3 || x >= 13 ? 0 : std::min(x - 2, 13 - x); // to the nearest transparent pixel
    EXPECT_EQ(bgraAt(out.get(), x, 0)[3], d ? 255 - falloff(d, 0, 4) : 0) << x;
  }
}

TEST(Aureole, CancelledRenderClearsTheText)
{
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    FakeHost h("Kelmora");
    defaults(h);
    h.longs[kType] = type;
    h.abortAfter = 2;
    h.error = "earlier";
    EXPECT_FALSE(render(h, makePic(6, 4, {0, 0, 0, 255})));
    if (type == 0) {
      EXPECT_TRUE(h.errorCleared);
    }
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(Aureole, RefusesOtherDepthsAndNeedsABackground)
{
  FakeHost h("Kelmora");
  defaults(h);
  EXPECT_FALSE(Result(Aureole_RenderVideo(&h.inst)));
  EXPECT_FALSE(h.error);
  h.inst.Depth = 64;
  EXPECT_FALSE(render(h, makePic64(4, 2, {1, 2, 3, 4})));
  EXPECT_EQ(h.error, "Unsupported pixel depth");
  EXPECT_TRUE(h.alive.empty());
}
