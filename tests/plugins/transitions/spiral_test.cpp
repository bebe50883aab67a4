// Spiral and Windscreen Wiper: the path's rings and hand-worked frames on
// every side of a ring, frames the path does not fit; the wiper's mix, its
// blade in whole degrees and its pivots.
#include "testmodule.h"
#include "transitions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const char* const kSpiral = "Spiral (TR plug-in SDK effect)";
const char* const kWiper = "Windscreen Wiper (TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u;

uint32_t Mix(uint32_t a, uint32_t b)
{
  uint32_t m = 0;
  for (int shift = 0; shift < 32; shift += 8) m |= ((a >> shift & 0xFF) + (b >> shift & 0xFF)) / 2 << shift;
  return m;
}

// A frame of A with rectangles [x0, x1) x [y0, y1) from B, the mix or the pen.
struct Expect {
  const Frames& frames;
  std::vector<uint32_t> px;
  explicit Expect(const Frames& f) : frames(f), px(f.a) {}
  Expect& fill(int x0, int x1, int y0, int y1, char source)
  {
    for (int y = std::max(y0, 0); y < std::min(y1, frames.h); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, frames.w); ++x) {
        const size_t i = size_t(y) * frames.w + x;
        px[i] = source == 'P'   ? kPenPixel
                : source == 'B' ? frames.b[i]
                : source == 'M' ? Mix(frames.a[i], frames.b[i])
                                : frames.a[i];
      }
    return *this;
  }
  // The finished rings of inset e: B around the frame.
  Expect& rings(int e)
  {
    const int w = frames.w, h = frames.h;
    return fill(0, w, 0, e, 'B').fill(0, w, h - e, h, 'B').fill(0, e, 0, h, 'B').fill(w - e, w, 0, h, 'B');
  }
};

TEST(Spiral, RingsOfTheFullFrame)
{
  const SpiralPath path(720, 576, 8);
  EXPECT_EQ(path.total, 720 * 576 / 8);
  EXPECT_EQ(path.rings, 36);
  int64_t sum = 0;
  for (int g = 1; g <= path.rings; ++g) sum += path.length(g);
  EXPECT_EQ(sum, path.total);
  EXPECT_EQ(path.length(1), 720 + 568 + 712 + 560);
  int ring = 0;
  int64_t distance = -1;
  ASSERT_TRUE(path.locate(3240, &ring, &distance));
  EXPECT_EQ(ring, 2);
  EXPECT_EQ(distance, 680);
  EXPECT_FALSE(path.locate(path.total, &ring, &distance)) << "the path's end lies beyond every ring";
}

fake::RenderResult Wind(int lineWidth, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(kSpiral);
  return Render(e, MakeClip(e, {{"Line width", lineWidth}}), frames, p);
}

// Progress at which the drawn length is v on a path of total length.
double At(int64_t v, int64_t total) { return (v + 0.5) / double(total); }

TEST(Spiral, HandWorkedFrames)
{
  const Frames full(720, 576);
  const Frames small(40, 24); // l = 4: rings of 112, 80 and 48
  struct Case {
    const Frames& frames;
    int l;
    double p;
    std::vector<std::tuple<int, int, int, int>> rectsOfB;
    int inset; // finished rings
    const char* what;
  };
  const Case cases[] = {
      {full, 8, 0.0625, {{8, 688, 8, 16}}, 8, "v = 3240: ring 2 at 680: its bottom strip to column 687"},
      {full, 8, 0.5, {{88, 632, 88, 96}, {624, 632, 96, 480}, {280, 632, 480, 488}}, 88,
       "half way, v = 25920: ring 12 at 1280, along its top"},
      {small, 4, At(20, 240), {{0, 20, 0, 4}}, 0, "ring 1 along the bottom"},
      {small, 4, At(50, 240), {{0, 40, 0, 4}, {36, 40, 4, 14}}, 0, "ring 1 up the right side"},
      {small, 4, At(100, 240), {{0, 40, 0, 4}, {36, 40, 4, 20}, {0, 40, 20, 24}, {0, 4, 16, 20}}, 0,
       "ring 1 down the left side"},
      {small, 4, At(212, 240), {{8, 28, 8, 12}}, 8, "ring 3 along the bottom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect want(c.frames);
    want.rings(c.inset);
    for (auto [x0, x1, y0, y1] : c.rectsOfB) want.fill(x0, x1, y0, y1, 'B');
    const fake::RenderResult r = Wind(c.l, c.frames, c.p);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(FirstDifference(r.out, want.px, c.frames.w), "");
  }
}

// Frames the rings do not fit exactly: heights not a multiple of twice the
// line width, frames higher than wide, lines wider than the frame. Every
// pixel shows A or B in place, and once B it stays B.
TEST(Spiral, FramesTheRingsDoNotFit)
{
  const std::tuple<int, int, int> cases[] = {{40, 27, 4}, {64, 50, 8}, {20, 60, 3}, {9, 90, 2}, {33, 17, 128},
                                             {5, 7, 1},   {200, 163, 8}};
  for (auto [w, h, l] : cases) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " l=" << l);
    const Frames frames(w, h);
    std::vector<bool> wasB(size_t(w) * h, false);
    for (int k = 0; k <= 400; ++k) {
      const fake::RenderResult r = Wind(l, frames, k / 400.0);
      ASSERT_EQ(r.result, 1);
      for (size_t i = 0; i < r.out.size(); ++i) {
        const bool isB = r.out[i] == frames.b[i];
        ASSERT_TRUE(isB || r.out[i] == frames.a[i]) << "p=" << k / 400.0 << " at " << i % w << "," << i / w;
        ASSERT_TRUE(isB || !wasB[i]) << "p=" << k / 400.0 << " at " << i % w << "," << i / w << " turned back";
        wasB[i] = isB;
      }
    }
  }
}

fake::RenderResult Wipe(const std::vector<std::pair<std::string, int32_t>>& longs, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(kWiper);
  fake::Clip clip = MakeClip(e, longs);
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, frames, p);
}

// Progress in the middle of whole degree d.
double Degree(int d) { return (d + 0.5) / 360; }

TEST(WindscreenWiper, HalfWayIsTheEvenMix)
{
  const Frames frames(45, 31);
  Expect mix(frames);
  mix.fill(0, 45, 0, 31, 'M');
  for (int side : {0, 1})
    for (int nx : {1, 3, 8})
      for (int bw : {0, 10}) {
        const fake::RenderResult r =
            Wipe({{"WiperDir", side}, {"Divide_X", nx}, {"Divide_Y", nx}, {"BorderWidth", bw}}, frames, 0.5);
        EXPECT_EQ(FirstDifference(r.out, mix.px, 45), "") << side << " " << nx << " " << bw;
      }
}

// One tile of 300 x 200, pivot column 150. The table's cotangent of 45 is a
// hair below 1, so dist rows from the pivot the blade is dist - 1 columns
// out (0 at the pivot's own row).
TEST(WindscreenWiper, BladeAtFortyFiveDegrees)
{
  const Frames frames(300, 200);
  struct Case {
    int side, degrees;
    char behind; // what the blade leaves on its far side
    const char* what;
  };
  const Case cases[] = {
      {1, 45, 'A', "from the bottom, on its way across"},
      {0, 45, 'A', "from the top"},
      {1, 135, 'A', "past upright"},
      {1, 225, 'B', "on its way back"},
      {0, 315, 'B', "back, from the top"},
      {5, 45, 'A', "an unknown direction wipes from the top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect want(frames);
    for (int y = 0; y < 200; ++y) {
      const int dist = c.side == 1 ? y : 200 - y;
      const int k = dist == 0 ? 0 : dist - 1;
      if (c.degrees < 90 || c.degrees > 270) {
        want.fill(0, 150 - k, y, y + 1, 'M').fill(150 - k, 150, y, y + 1, c.behind).fill(150, 300, y, y + 1, c.behind);
      } else {
        want.fill(0, 150 + k, y, y + 1, 'M').fill(150 + k, 300, y, y + 1, c.behind);
      }
    }
    const fake::RenderResult r = Wipe({{"WiperDir", c.side}}, frames, Degree(c.degrees));
    EXPECT_EQ(FirstDifference(r.out, want.px, 300), "");
  }
  // The worked row: 100 rows above the bottom, the mix left of column 51.
  const fake::RenderResult r = Wipe({{"WiperDir", 1}}, frames, Degree(45));
  EXPECT_EQ(r.out[size_t(100) * 300 + 50], Mix(frames.a[size_t(100) * 300 + 50], frames.b[size_t(100) * 300 + 50]));
  EXPECT_EQ(r.out[size_t(100) * 300 + 51], frames.a[size_t(100) * 300 + 51]);
}

// Upright (90 degrees) the blade stands on each tile's pivot column: with a
// pen of 2 it is that one column, the mix left of it in the tile, A right.
TEST(WindscreenWiper, PivotsOfTheTiles)
{
  for (int w : {720, 722}) {
    SCOPED_TRACE(w);
    const Frames frames(w, 6);
    Expect want(frames);
    const int edges[4] = {0, 240, 480, w};
    for (int i = 0; i < 3; ++i) {
      const int pivot = 120 + 240 * i;
      want.fill(edges[i], pivot, 0, 6, 'M').fill(pivot, pivot + 1, 0, 6, 'P');
    }
    const fake::RenderResult r = Wipe({{"Divide_X", 3}, {"BorderWidth", 2}}, frames, Degree(90));
    EXPECT_EQ(FirstDifference(r.out, want.px, w), "");
  }
  // At the end B, whatever the settings.
  const Frames frames(37, 23);
  EXPECT_EQ(Wipe({{"Divide_X", 5}, {"BorderWidth", 7}, {"WiperDir", 1}}, frames, 1.0).out, frames.b);
}

} // namespace
