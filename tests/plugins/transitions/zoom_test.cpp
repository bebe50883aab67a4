// Center Zoom and Corner Zoom: hand-worked rectangles. Each case gives the
// rectangle, the pen's outer box and the scale; inside the rectangle the
// zoomed picture's pixel at (dx * scale, dy * scale), pen colour in the rest of
// the box, the background elsewhere.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;

const char* const kCenter = "Center Zoom (TR plug-in SDK effect)";
const char* const kCorner = "Corner Zoom(TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u; // red 0x30, green 0x20, blue 0x10

struct Case {
  const char* sign;
  int w, h;
  double p;
  int zoomType, border, corner;
  int x0, x1, y0, y1;         // the rectangle
  int px0, px1, py0, py1;     // the pen's outer box
  int scale;
  const char* what;
};

fake::Clip ZoomClip(const fake::Effect& e, int zoomType, int border, int corner)
{
  fake::Clip clip = MakeClip(e, {{"ZoomType", zoomType}, {"BorderWidth", border}});
  if (e.sign == kCorner) Set(clip, e, "Corner", corner);
  clip.setColor(e.id(e.sign == kCorner ? "Corner Zoom" : "Color"), 0x10, 0x20, 0x30);
  return clip;
}

void Check(const Case& c)
{
  SCOPED_TRACE(c.what);
  const fake::Effect& e = Transition(c.sign);
  const fake::Clip clip = ZoomClip(e, c.zoomType, c.border, c.corner);
  const fake::RenderResult r = Render(e, clip, Frames(c.w, c.h), c.p);
  ASSERT_EQ(r.result, 1);
  const uint32_t inner = c.zoomType == 0 ? fake::kTagB : fake::kTagA;
  const uint32_t outer = c.zoomType == 0 ? fake::kTagA : fake::kTagB;
  std::vector<uint32_t> want(r.out.size());
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      uint32_t px;
      if (x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1)
        px = tagged(inner, (x - c.x0) * c.scale, (y - c.y0) * c.scale);
      else if (x >= c.px0 && x < c.px1 && y >= c.py0 && y < c.py1)
        px = kPenPixel;
      else
        px = tagged(outer, x, y);
      want[size_t(y) * c.w + x] = px;
    }
  }
  EXPECT_EQ(FirstDifference(r.out, want, c.w), "");
}

TEST(CenterZoom, HandWorkedRectangles)
{
  const Case cases[] = {
      {kCenter, 720, 576, 0.5, 0, 3, 0, 180, 540, 144, 432, 177, 543, 141, 435, 2,
       "BorderWidth 3 at 0.5: B at half size in the middle, a 3-pixel pen around"},
      {kCenter, 64, 48, 0.75, 1, 0, 0, 24, 40, 18, 30, 0, 0, 0, 0, 4, "Zoom Out at 0.75: A at a quarter size over B"},
      {kCenter, 64, 48, 0.0, 0, 2, 0, 32, 32, 24, 24, 30, 34, 22, 26, 1,
       "Zoom In at 0 with BorderWidth 2: a 4 x 4 pen square"},
      {kCenter, 64, 48, 1.0, 0, 10, 0, 0, 64, 0, 48, 0, 0, 0, 0, 1, "Zoom In at 1: B at full size, the pen outside"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(CornerZoom, HandWorkedRectangles)
{
  // 64 x 48 at 0.5 with BorderWidth 1: the pen is 2 pixels wide, on the two
  // sides facing into the frame. "Top" is the last rows in memory.
  const Case cases[] = {
      {kCorner, 64, 48, 0.5, 0, 1, 0, 0, 32, 24, 48, 0, 34, 22, 48, 2, "Top Left"},
      {kCorner, 64, 48, 0.5, 0, 1, 1, 32, 64, 24, 48, 30, 64, 22, 48, 2, "Top Right"},
      {kCorner, 64, 48, 0.5, 0, 1, 2, 0, 32, 0, 24, 0, 34, 0, 26, 2, "Bottom Left"},
      {kCorner, 64, 48, 0.5, 0, 1, 3, 32, 64, 0, 24, 30, 64, 0, 26, 2, "Bottom Right"},
      {kCorner, 64, 48, 0.5, 0, 0, 0, 0, 32, 24, 48, 0, 0, 0, 0, 2, "Top Left without a pen"},
      {kCorner, 64, 48, 0.5, 0, 1, 7, 0, 32, 24, 48, 0, 34, 22, 48, 2, "an unknown corner is Top Left"},
      {kCorner, 64, 48, 0.75, 1, 0, 0, 0, 16, 36, 48, 0, 0, 0, 0, 4, "Zoom Out at 0.75: A at a quarter size"},
      {kCorner, 64, 48, 1.0, 1, 3, 3, 64, 64, 0, 0, 60, 64, 0, 4, 1,
       "Zoom Out at 1 with BorderWidth 3: a 4 x 4 pen square, Bottom Right"},
  };
  for (const Case& c : cases) Check(c);
}

// Where f x H lies a hair above a whole number, the rectangle of a top corner
// is one row taller than f x H and its last row scaled by 1 / f (a 32-bit
// float) lands on row H of the zoomed picture. It is read from the last row
// instead of past the picture; columns of the right corners likewise.
TEST(CornerZoom, ScaledRowsAndColumnsStayInsideThePicture)
{
  const fake::Effect& e = Transition(kCorner);
  const Frames frames(64, 48);
  for (int corner = 0; corner < 4; ++corner) {
    const fake::Clip clip = ZoomClip(e, 0, 0, corner);
    for (int k = 1; k < 64; ++k) {
      for (int side : {48, 64}) {
        const double p = double(k) / side + 1e-10;
        const fake::RenderResult r = Render(e, clip, frames, p);
        ASSERT_EQ(r.result, 1);
        for (uint32_t px : r.out)
          ASSERT_TRUE((px & 0xFFF) < 64 && (px >> 12 & 0xFFF) < 48) << "corner " << corner << " p=" << p << ": "
                                                                    << Describe(px);
      }
    }
  }
  // One such frame in full: Top Left at p = 1/48 + 1e-10 has rows 46 and 47
  // in its rectangle; the second would scale to row 48, and shows row 47.
  const fake::Clip clip = ZoomClip(e, 0, 0, 0);
  const fake::RenderResult r = Render(e, clip, frames, 1.0 / 48 + 1e-10);
  EXPECT_EQ(Describe(r.out[size_t(47) * 64]), "B(0,47)");
  EXPECT_EQ(Describe(r.out[size_t(46) * 64]), "B(0,0)");
}

// The pen colour is read at the current progress.
TEST(Zoom, PenColourFollowsItsKeys)
{
  for (const char* sign : {kCenter, kCorner}) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    fake::Clip clip = MakeClip(e, {{"BorderWidth", 2}});
    const int32_t colour = e.id(sign == kCorner ? "Corner Zoom" : "Color");
    clip.setColor(colour, 0, 0, 0, 0.0);
    clip.setColor(colour, 200, 100, 50, 1.0);
    for (double p : {0.25, 0.5}) {
      uint8_t bgr[3];
      clip.colorAt(colour, p, bgr);
      const uint32_t pen = 0xFF000000u | uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
      const fake::RenderResult r = Render(e, clip, Frames(64, 48), p);
      // Just outside the rectangle's right edge, in its middle row.
      const int x = sign == kCorner ? int(64 * p) : 32 + int(64 * p) / 2;
      const int y = sign == kCorner ? 47 : 24;
      EXPECT_EQ(Describe(r.out[size_t(y) * 64 + x]), Describe(pen)) << "p=" << p;
    }
  }
}

} // namespace
