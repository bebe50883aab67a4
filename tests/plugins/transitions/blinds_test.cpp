// Venetian Blinds: hand-worked blinds on 576 rows, the last row at the end,
// the box filter around the boundaries and odd frames under the sanitizers.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::kTagA;
using fake::kTagB;
using fake::tagged;

const char* const kBlinds = "Venetian Blinds (TR plug-in SDK effect)";

// 8 blinds of 72 rows. At 0.5 each blind shows A unmoved in its lower 36
// rows and B's blind from one row above its bottom, every second row, in the
// upper 36. At 1 every row shows B one row higher; the top row, whose source
// would lie above the picture, shows B's top row.
TEST(VenetianBlinds, HalfWayAndTheEndOnAFullFrame)
{
  const int w = 8, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kBlinds);
  const fake::RenderResult half = Render(e, MakeClip(e), frames, 0.5);
  const fake::RenderResult end = Render(e, MakeClip(e), frames, 1.0);
  ASSERT_EQ(half.result, 1);
  for (int y = 0; y < h; ++y) {
    const int g = y / 72 * 72, i = y - g - 36;
    for (int x = 0; x < w; ++x) {
      const uint32_t want = i < 0 ? tagged(kTagA, x, y) : tagged(kTagB, x, g + 2 * i + 1);
      ASSERT_EQ(half.out[size_t(y) * w + x], want) << x << "," << y;
      ASSERT_EQ(end.out[size_t(y) * w + x], tagged(kTagB, x, std::min(y + 1, h - 1))) << x << "," << y;
    }
  }
}

// A pen of 3 rows sits under each boundary: at 0 along every blind's top.
TEST(VenetianBlinds, PenBandUnderTheBoundary)
{
  const int w = 4, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kBlinds);
  fake::Clip clip = MakeClip(e, {{"BorderWidth", 3}, {"NumberOfBlinds", 4}});
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  for (auto [p, opened] : {std::pair{0.0, 0}, {0.25, 36}}) {
    const fake::RenderResult r = Render(e, clip, frames, p);
    for (int y = 0; y < h; ++y) {
      const int f = y / 144 * 144 + 144 - opened;
      const uint32_t px = r.out[size_t(y) * w];
      if (y >= f) ASSERT_EQ(px >> 24, kTagB) << p << " " << y;
      else if (y >= f - 3) ASSERT_EQ(px, 0xFF302010u) << p << " " << y;
      else ASSERT_EQ(px, tagged(kTagA, 0, y)) << p << " " << y;
    }
  }
}

// SmoothingFactor 2: a 9 x 9 box over rows f - 4 .. f + 3 of every blind,
// reading the output as it changes. Over A of 0 and B of blue 162, row f - 4
// sees one row of B: 9 x 162 / 81 = 18 (with the 18s already written to its
// right, 1530 / 81, still 18), alpha 255.
TEST(VenetianBlinds, BoxFilterAroundEachBoundary)
{
  const int w = 32, h = 576;
  const fake::Effect& e = Transition(kBlinds);
  fake::Clip clip = MakeClip(e, {{"SmoothingFactor", 2}});
  const std::vector<uint32_t> a(size_t(w) * h, 0), b(size_t(w) * h, 162);
  fake::RenderJob job{&e, &clip, w, h, 0.5, 32, a.data(), b.data()};
  const fake::RenderResult r = fake::render(Module(), job);
  ASSERT_EQ(r.result, 1);
  auto at = [&](int x, int y) { return r.out[size_t(y) * w + x]; };
  for (int m = 0; m < 8; ++m) {
    const int f = 72 * m + 36;
    SCOPED_TRACE(m);
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(at(x, f - 5), 0u);
      EXPECT_EQ(at(x, f - 4), 0xFF000012u);
      for (int y = f - 3; y <= f + 3; ++y) EXPECT_EQ(at(x, y) >> 24, 0xFFu) << x << "," << y;
      EXPECT_EQ(at(x, f + 4), 162u);
    }
  }
}

// Odd frames at every hundredth, with every option on or off (the widest box
// only on the small frames, which it covers several times over).
TEST(VenetianBlinds, OddFramesAtEveryHundredth)
{
  const std::pair<int, int> sizes[] = {{1920, 480}, {480, 1920}, {720, 100}, {1, 1}, {3, 3}};
  const fake::Effect& e = Transition(kBlinds);
  for (auto [w, h] : sizes) {
    const Frames frames(w, h);
    for (const auto& longs : std::vector<std::vector<std::pair<std::string, int32_t>>>{
             {{"NumberOfBlinds", 20}},
             {{"NumberOfBlinds", 7}, {"BorderWidth", 10}, {"SmoothingFactor", w * h > 100 ? 1 : 3}}}) {
      if (w * h > 100 && longs.size() == 1) continue;
      const fake::Clip clip = MakeClip(e, longs);
      for (int k = 0; k <= 100; ++k) {
        const fake::RenderResult r = Render(e, clip, frames, k / 100.0);
        ASSERT_EQ(r.result, 1);
        for (uint32_t px : r.out) ASSERT_NE(px, fake::kSentinel) << w << "x" << h << " p=" << k;
      }
    }
  }
}

} // namespace
