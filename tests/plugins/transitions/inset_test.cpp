// Inset: the rectangle of B anchored in each corner, its size rounded for
// "Top Left" and truncated for the others, and the pen's L along its inner
// edges.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;

const char* const kInset = "Inset (TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u;

fake::RenderResult Draw(int corner, int pen, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(kInset);
  fake::Clip clip = MakeClip(e, {{"Direction", corner}, {"BorderWidth", pen}});
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, frames, p);
}

TEST(Inset, CornersPensAndShownRegions)
{
  // 40 x 20 at 0.3125: tw x p = 12.5, th x p = 6.25. "Top Left" rounds to a
  // 13 x 6 rectangle in the top rows 14 .. 19, showing B's bottom right
  // region; its pen of 2 runs below it (rows 12, 13, out to column 14) and
  // right of it (columns 13, 14).
  const Frames frames(40, 20);
  struct Pixel {
    int corner, x, y;
    char source;
    int sx, sy;
  };
  const Pixel pixels[] = {
      {0, 0, 19, 'B', 27, 5},  {0, 12, 14, 'B', 39, 0}, {0, 0, 13, 'P', 0, 0},  {0, 14, 12, 'P', 0, 0},
      {0, 13, 19, 'P', 0, 0},  {0, 14, 14, 'P', 0, 0},  {0, 15, 19, 'A', 15, 19}, {0, 0, 11, 'A', 0, 11},
      {0, 15, 12, 'A', 15, 12},
      // "Top Right" truncates: 12 x 6 in columns 28 .. 39, B's bottom left.
      {1, 28, 14, 'B', 0, 0},  {1, 39, 19, 'B', 11, 5}, {1, 27, 19, 'P', 0, 0}, {1, 26, 12, 'P', 0, 0},
      {1, 25, 12, 'A', 25, 12},
      // "Bottom Left": columns 0 .. 11, rows 0 .. 5, B's top right.
      {2, 0, 0, 'B', 28, 14},  {2, 11, 5, 'B', 39, 19}, {2, 0, 6, 'P', 0, 0},  {2, 13, 7, 'P', 0, 0},
      {2, 0, 8, 'A', 0, 8},
      // "Bottom Right": columns 28 .. 39, rows 0 .. 5, B's top left.
      {3, 28, 0, 'B', 0, 14},  {3, 39, 5, 'B', 11, 19}, {3, 26, 0, 'P', 0, 0}, {3, 39, 7, 'P', 0, 0},
      {3, 25, 0, 'A', 25, 0},
  };
  for (const Pixel& px : pixels) {
    const fake::RenderResult r = Draw(px.corner, 2, frames, 0.3125);
    const uint32_t want =
        px.source == 'P' ? kPenPixel : tagged(px.source == 'A' ? fake::kTagA : fake::kTagB, px.sx, px.sy);
    EXPECT_EQ(Describe(r.out[size_t(px.y) * 40 + px.x]), Describe(want))
        << "corner " << px.corner << " at " << px.x << "," << px.y;
  }
}

TEST(Inset, TopLeftRoundsWhereTopRightTruncates)
{
  // Along the top row: 13 columns of B at "Top Left", 12 at "Top Right".
  const Frames frames(40, 20);
  auto columnsOfB = [&](int corner) {
    const fake::RenderResult r = Draw(corner, 0, frames, 0.3125);
    int n = 0;
    for (int x = 0; x < 40; ++x) n += r.out[size_t(19) * 40 + x] >> 24 == fake::kTagB;
    return n;
  };
  EXPECT_EQ(columnsOfB(0), 13);
  EXPECT_EQ(columnsOfB(1), 12);
  // Below a fraction of 0.5 both truncate alike: 0.3 gives 12.
  const fake::RenderResult tl = Draw(0, 0, frames, 0.3), tr = Draw(1, 0, frames, 0.3);
  int l = 0, r = 0;
  for (int x = 0; x < 40; ++x) {
    l += tl.out[size_t(19) * 40 + x] >> 24 == fake::kTagB;
    r += tr.out[size_t(19) * 40 + x] >> 24 == fake::kTagB;
  }
  EXPECT_EQ(l, 12);
  EXPECT_EQ(r, 12);
}

} // namespace
