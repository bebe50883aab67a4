// The columns and rows beyond the tile grid of Cross Split, Inset and the
// irises: written every frame, each repeating the decision of the nearest
// grid pixel (the same picture at the same offset, or the pen) read at its
// own place.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

const uint32_t kPenPixel = 0xFF302010u;

TEST(Remainder, RepeatsTheNearestGridPixel)
{
  // 722 x 579 in 7 x 4 tiles of 103 x 144: the grid ends at column 720 and
  // row 575, leaving one column and three rows.
  const int w = 722, h = 579, lastX = 720, lastY = 575;
  const Frames frames(w, h);
  const char* const signs[] = {
      "Cross Split (TR plug-in SDK effect)",  "Inset (TR plug-in SDK effect)",
      "Iris Cross (TR plug-in SDK effect)",   "Iris Diamond (TR plug-in SDK effect)",
      "Iris Round (TR plug-in SDK effect)",   "Iris Squared (TR plug-in SDK effect)",
      "Iris Star (TR plug-in SDK effect)",
  };
  for (const char* sign : signs) {
    const fake::Effect& e = Transition(sign);
    for (int direction : {0, 1, 3})
      for (int pen : {0, 2})
        for (double p : {0.0, 0.37, 0.8, 1.0}) {
          SCOPED_TRACE(::testing::Message() << sign << " Direction " << direction << " BorderWidth " << pen
                                            << " p=" << p);
          fake::Clip clip =
              MakeClip(e, {{"Direction", direction}, {"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", pen}});
          clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
          const fake::RenderResult r = Render(e, clip, frames, p);
          ASSERT_EQ(r.result, 1);
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              if (x <= lastX && y <= lastY) continue;
              const int nx = std::min(x, lastX), ny = std::min(y, lastY);
              const uint32_t near = r.out[size_t(ny) * w + nx], px = r.out[size_t(y) * w + x];
              ASSERT_NE(px, fake::kSentinel) << "at " << x << "," << y;
              uint32_t want = near;
              if (near != kPenPixel) {
                // Iris Star keeps the place in the low bits but sets alpha
                // 255 inside its star.
                const int dx = int(near & 0xFFF) - nx, dy = int(near >> 12 & 0xFFF) - ny;
                want = (near & 0xFF000000u) | uint32_t(y + dy) << 12 | uint32_t(x + dx);
              }
              ASSERT_EQ(Describe(px), Describe(want)) << "at " << x << "," << y << " beside " << Describe(near);
            }
          // At the ends the remainder shows A (B) wherever the grid beside it
          // does, which the comparison above holds to.
        }
  }
}

} // namespace
