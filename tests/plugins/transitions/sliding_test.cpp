// Sliding Boxes and Sliding Quarters: hand-worked frames, and the stripes of
// every width staying inside the picture and closing at the end.
#include "testmodule.h"
#include "transitions.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using fake::tagged;

const char* const kBoxes = "Sliding Boxes (TR plug-in SDK effect)";
const char* const kQuarters = "Sliding Quarters (TR plug-in SDK effect)";

// Every pixel against want(x, y).
void ExpectFrame(const fake::RenderResult& r, int w, int h, const std::function<uint32_t(int, int)>& want)
{
  ASSERT_EQ(r.result, 1);
  std::vector<uint32_t> expected(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) expected[size_t(y) * w + x] = want(x, y);
  EXPECT_EQ(FirstDifference(r.out, expected, w), "");
}

struct Boxes {
  int w;
  double p;
  int moving0, moving1; // the moving stripe covers [moving0, moving1)
  int shift;            // and shows B at x + shift
  int rest;             // B from here on, stripes at rest
  const char* what;
};

TEST(SlidingBoxes, HandWorkedStripes)
{
  const Boxes cases[] = {
      // b = 90, travels 720, 630, 540, ... 90, 3240 in all; 1620 lies in
      // stripe 2, which has moved 270 toward its place [450, 540).
      {720, 0.5, 180, 270, 270, 540, "720 at 0.5: stripe 2 moved 270"},
      // b = 90: the last stripe is 722 - 7 x 90 = 92 wide and travels 92;
      // the first seven travel 3164, so 3210 leaves it 46 out.
      {722, 3210.5 / 3256, 0, 46, 46, 92, "722: the last stripe 92 wide"},
      // b = 91: the last stripe is 725 - 7 x 91 = 88 wide, so it carries B's
      // columns 0 .. 87 and nothing left of the picture.
      {725, (3252 - 44 + 0.5) / 3252, 0, 44, 44, 88, "725: the last stripe 88 wide"},
      {720, 0.0, 0, 0, 0, 720, "the start: A"},
  };
  for (const Boxes& c : cases) {
    SCOPED_TRACE(c.what);
    const fake::Effect& e = Transition(kBoxes);
    const fake::RenderResult r = Render(e, MakeClip(e), Frames(c.w, 3), c.p);
    ExpectFrame(r, c.w, 3, [&](int x, int y) {
      if (x >= c.rest) return tagged(fake::kTagB, x, y);
      if (x >= c.moving0 && x < c.moving1) return tagged(fake::kTagB, x + c.shift, y);
      return tagged(fake::kTagA, x, y);
    });
  }
}

// Whatever the width's remainder by 8 the stripes cover the frame at the end,
// and no stripe reads left of B's first column (it would reach the row below).
TEST(SlidingBoxes, EveryWidthStaysInsideAndCloses)
{
  const fake::Effect& e = Transition(kBoxes);
  const fake::Clip clip = MakeClip(e);
  std::vector<int> widths;
  for (int w = 1; w <= 80; ++w) widths.push_back(w);
  for (int w : {717, 718, 719, 720, 721, 722, 723, 724, 725, 726, 727}) widths.push_back(w);
  for (int w : widths) {
    SCOPED_TRACE(w);
    const Frames frames(w, 2);
    for (int i = 0; i <= 200; ++i) {
      const double p = i / 200.0;
      const fake::RenderResult r = Render(e, clip, frames, p);
      ASSERT_EQ(r.result, 1);
      for (size_t k = 0; k < r.out.size(); ++k) {
        const uint32_t px = r.out[k];
        ASSERT_TRUE((px & 0xFFF) < uint32_t(w) && (px >> 12 & 0xFFF) == k / size_t(w)) << "p=" << p << " " << Describe(px);
      }
      if (i == 200) {
        EXPECT_EQ(FirstDifference(r.out, frames.b, w), "");
      }
    }
  }
}

TEST(SlidingQuarters, HandWorkedPhases)
{
  // 720 x 576 at 0.375: c = 540, n = 432, phase 2 with 180 and 144: the
  // lower-left quarter is gone, the upper-right one 180 right and 144 up.
  const fake::Effect& e = Transition(kQuarters);
  const fake::RenderResult r = Render(e, MakeClip(e), Frames(720, 576), 0.375);
  ExpectFrame(r, 720, 576, [](int x, int y) {
    if (x < 360 && y < 288) return tagged(fake::kTagB, x, y);
    if (x >= 360 && y >= 288) {
      if (y < 432 || x < 540) return tagged(fake::kTagB, x, y);
      return tagged(fake::kTagA, x - 180, y - 144);
    }
    return tagged(fake::kTagA, x, y);
  });

  // 40 x 20 at 0.125: phase 1, c = 10, n = 5: the lower-left quarter 10
  // left and 5 down.
  const fake::RenderResult first = Render(e, MakeClip(e), Frames(40, 20), 0.125);
  ExpectFrame(first, 40, 20, [](int x, int y) {
    if (x < 20 && y < 10) return x < 10 && y < 5 ? tagged(fake::kTagA, x + 10, y + 5) : tagged(fake::kTagB, x, y);
    return tagged(fake::kTagA, x, y);
  });

  // 40 x 20 at 0.9: phase 4, c = 72 - 60 = 12, n = 36 - 30 = 6: only the
  // upper-left quarter is left, 12 left and 6 up.
  const fake::RenderResult last = Render(e, MakeClip(e), Frames(40, 20), 0.9);
  ExpectFrame(last, 40, 20, [](int x, int y) {
    if (x < 20 && y >= 10 && x < 8 && y >= 16) return tagged(fake::kTagA, x + 12, y - 6);
    return tagged(fake::kTagB, x, y);
  });
}

// On narrow or odd frames a quarter's distance can pass its own size (a
// 2 x 100 frame is 50 rows down in phase 1 while c is still 1; an odd width
// leaves the last quarter one column narrower than the distance it goes):
// whatever leaves the quarter shows B, and nothing is read or written
// outside it.
TEST(SlidingQuarters, NarrowAndOddFramesStayInsideEachQuarter)
{
  const fake::Effect& e = Transition(kQuarters);
  const fake::Clip clip = MakeClip(e);
  for (auto [w, h] : {std::pair{2, 100}, {100, 2}, {33, 17}, {3, 3}, {1, 9}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const Frames frames(w, h);
    for (int i = 0; i <= 200; ++i) {
      const fake::RenderResult r = Render(e, clip, frames, i / 200.0);
      ASSERT_EQ(r.result, 1);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint32_t px = r.out[size_t(y) * w + x];
          const int sx = int(px & 0xFFF), sy = int(px >> 12 & 0xFFF);
          ASSERT_TRUE(px >> 24 == fake::kTagA || px == tagged(fake::kTagB, x, y)) << Describe(px);
          ASSERT_TRUE(sx < w && sy < h && (sx < w / 2) == (x < w / 2) && (sy < h / 2) == (y < h / 2))
              << "p=" << i / 200.0 << " at " << x << "," << y << ": " << Describe(px);
        }
      }
    }
  }
}

// The compose step walks rows by the pitch it is given: rows padded to 48
// pixels give the render's 40 columns and leave the padding alone.
TEST(SlidingQuarters, ComposeKeepsToThePitch)
{
  const int w = 40, h = 20, pitch = 48;
  const Frames frames(w, h);
  std::vector<uint32_t> a(size_t(pitch) * h), b(size_t(pitch) * h), out(size_t(pitch) * h, fake::kSentinel);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      a[size_t(y) * pitch + x] = frames.a[size_t(y) * w + x];
      b[size_t(y) * pitch + x] = frames.b[size_t(y) * w + x];
    }
  const fake::Effect& e = Transition(kQuarters);
  for (double p : {0.1, 0.375, 0.625, 0.9}) {
    SlidingQuarters_Compose(out.data(), a.data(), b.data(), pitch * 4, w, h, p);
    const std::vector<uint32_t> want = Render(e, MakeClip(e), frames, p).out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < pitch; ++x)
        ASSERT_EQ(out[size_t(y) * pitch + x], x < w ? want[size_t(y) * w + x] : fake::kSentinel)
            << "p=" << p << " at " << x << "," << y;
  }
}

} // namespace
