// Zoom Out: the magnified frames worked out by hand. At 16 times the step
// 1/16 and the sums along a row are exact in single precision, so the source
// of every pixel is an integer division.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;

const char* const kZoomOut = "Zoom Out (TR plug-in SDK effect)";

struct Case {
  int w, h;
  double p;
  uint32_t tag;
  int cx, cy; // the centre the picture is magnified about
  const char* what;
};

TEST(ZoomOut, SixteenTimesAboutTheCentre)
{
  const Case cases[] = {
      {720, 576, 0.5, fake::kTagA, 360, 288, "half way: A at 16 times"},
      {720, 576, 0.5 + 1e-9, fake::kTagB, 360, 288, "just after: B at (almost) 16 times"},
      {721, 5, 0.5, fake::kTagA, 360, 2, "an odd width: about column W div 2"},
  };
  const fake::Effect& e = Transition(kZoomOut);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fake::RenderResult r = Render(e, MakeClip(e), Frames(c.w, c.h), c.p);
    ASSERT_EQ(r.result, 1);
    // Pixel (x, y) shows the source at (cx * 15/16 + x/16, cy * 15/16 + y/16).
    std::vector<uint32_t> want(r.out.size());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) want[size_t(y) * c.w + x] = tagged(c.tag, (15 * c.cx + x) / 16, (15 * c.cy + y) / 16);
    EXPECT_EQ(FirstDifference(r.out, want, c.w), "");
    EXPECT_EQ(r.out[size_t(c.cy) * c.w + c.cx], tagged(c.tag, c.cx, c.cy)) << "the centre stays";
  }
}

// On the way to 16 times the magnification only grows: the band of source
// columns a row shows narrows, and the centre column stays in it.
TEST(ZoomOut, MagnificationGrowsTowardTheMiddle)
{
  const fake::Effect& e = Transition(kZoomOut);
  const Frames frames(96, 8);
  int last = 96;
  for (double p : {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}) {
    const fake::RenderResult r = Render(e, MakeClip(e), frames, p);
    const int span = int(r.out[95] & 0xFFF) - int(r.out[0] & 0xFFF) + 1;
    EXPECT_EQ(r.out[0] >> 24, p <= 0.5 ? fake::kTagA : fake::kTagB) << p;
    if (p <= 0.5) EXPECT_LE(span, last) << p;
    else EXPECT_GE(span, last) << p;
    last = span;
    EXPECT_LE(int(r.out[0] & 0xFFF), 48);
    EXPECT_GE(int(r.out[95] & 0xFFF), 48);
  }
}

} // namespace
