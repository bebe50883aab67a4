// Doors and Vertical Doors: the integer square root, hand-worked leaves on a
// 720 x 576 frame, and odd frame shapes swept under the sanitizers.
#include "testmodule.h"
#include "trcommon.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using fake::tagged;
using fake::kTagA;
using fake::kTagB;

const char* const kDoors = "Doors (TR plug-in SDK effect)";
const char* const kVertical = "Vertical Doors (TR plug-in SDK effect)";

// The root as written out step by step: the start v >> floor(log4 v), then
// ten Newton steps that round their correction half a step outward.
int32_t ReferenceRoot(int32_t v)
{
  if (v < 1) return 0;
  int64_t g = v < 4 ? 1 : v >> int(std::floor(std::log(double(v)) / std::log(4.0) + 1e-12));
  for (int k = 0; k < 10; ++k) {
    int64_t t = v - g * g;
    if (t < 0) {
      t -= g;
    } else {
      t += g;
    }
    const int64_t delta = (t >> 1) / g;
    if (delta == 0) break;
    g += delta;
  }
  return int32_t(g);
}

TEST(Isqrt, ListedValuesAndEveryValueUpToAMillion)
{
  const std::pair<int32_t, int32_t> listed[] = {{0, 0},   {-5, 0},   {1, 1},    {2, 1},    {3, 1},
                                                {6, 3},   {12, 3},   {16, 4},   {20, 5},   {359, 19},
                                                {719, 27}, {389519, 624}};
  for (auto [v, root] : listed) EXPECT_EQ(kvt::Isqrt(v), root) << v;
  for (int32_t v = 0; v <= 1000000; ++v) ASSERT_EQ(kvt::Isqrt(v), ReferenceRoot(v)) << v;
}

uint32_t At(const fake::RenderResult& r, int w, int x, int y) { return r.out[size_t(y) * w + x]; }

// One tile of 720 x 576: half width 360. At 0 the leaves are already turned
// by one pixel (d = 359): e = isqrt(719) >> 2 = 6, k1 = 68, so the free edges
// (columns 359 and 360) are inset by 68 x 359 >> 12 = 5 rows at top and
// bottom. At 1, d = 1: e = isqrt(129599) >> 2 = 90, column 0 (719) is the
// hinge, column 1 (718) is inset by 90 rows, the rest is B.
TEST(Doors, LeavesAtTheEndsOfAFullFrame)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kDoors);
  const fake::RenderResult start = Render(e, MakeClip(e), frames, 0.0);
  ASSERT_EQ(start.result, 1);
  for (int x : {359, 360}) {
    for (int y = 0; y < h; ++y) {
      const bool inset = y < 5 || y >= h - 5;
      const uint32_t tag = At(start, w, x, y) >> 24;
      ASSERT_EQ(tag, inset ? kTagB : kTagA) << x << "," << y;
      if (inset) {
        ASSERT_EQ(At(start, w, x, y), tagged(kTagB, x, y));
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(At(start, w, 0, y), tagged(kTagA, 0, y));
    ASSERT_EQ(At(start, w, w - 1, y), tagged(kTagA, w - 1, y));
  }

  const fake::RenderResult end = Render(e, MakeClip(e), frames, 1.0);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(At(end, w, 0, y), tagged(kTagA, 0, y));
    ASSERT_EQ(At(end, w, w - 1, y), tagged(kTagA, w - 1, y));
    const bool inset = y < 90 || y >= h - 90;
    for (int x : {1, w - 2}) ASSERT_EQ(At(end, w, x, y) >> 24, inset ? kTagB : kTagA) << x << "," << y;
    for (int x = 2; x < w - 2; ++x) ASSERT_EQ(At(end, w, x, y), tagged(kTagB, x, y));
  }

  // Closing runs the same leaves backwards with the pictures exchanged.
  Frames exchanged(w, h);
  std::swap(exchanged.a, exchanged.b);
  for (double p : {0.0, 0.3, 1.0})
    EXPECT_EQ(FirstDifference(Render(e, MakeClip(e, {{"IsDoorClosing", 1}}), frames, p).out,
                              Render(e, MakeClip(e), exchanged, 1.0 - p).out, w),
              "")
        << p;
}

// BorderWidth 2 at 0.7: a = 252, d = 108, e = isqrt(117936) >> 2 = 85,
// k1 = 3223, so the band above the slanted edge is v = 2 + (3223 x 6 >> 14) =
// 3 rows high. At the free edge (c = 108) the leaf starts at row 84, the pen
// covers rows 81 .. 83; beyond it a 2-pixel pen runs down the free edge.
TEST(Doors, PenAlongTheFreeAndSlantedEdges)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kDoors);
  fake::Clip clip = MakeClip(e, {{"BorderWidth", 2}});
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  const uint32_t pen = 0xFF302010u;
  const fake::RenderResult r = Render(e, clip, frames, 0.7);
  for (int x : {108, w - 1 - 108}) {
    EXPECT_EQ(At(r, w, x, 80), tagged(kTagB, x, 80));
    for (int y : {81, 82, 83, h - 84, h - 83, h - 82}) EXPECT_EQ(At(r, w, x, y), pen) << x << "," << y;
    EXPECT_EQ(At(r, w, x, 84) >> 24, kTagA);
    EXPECT_EQ(At(r, w, x, h - 85) >> 24, kTagA);
  }
  for (int x : {109, 110, w - 111, w - 110}) EXPECT_EQ(At(r, w, x, h / 2), pen) << x;
  for (int x : {111, w - 112}) EXPECT_EQ(At(r, w, x, h / 2), tagged(kTagB, x, h / 2)) << x;
}

// Divide_X 7 on 720 columns: tiles 103 wide, the seventh from 618 reaches
// column 720, clamped onto 719, which ends with its hinge column c = 0 (A at
// 719, the clamped source); the tile's other hinge is column 618.
TEST(Doors, OverreachingTileIsClampedOntoTheLastColumn)
{
  const int w = 720, h = 576;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kDoors);
  for (double p : {0.0, 0.5, 0.9}) {
    const fake::RenderResult r = Render(e, MakeClip(e, {{"Divide_X", 7}}), frames, p);
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(At(r, w, 719, y), tagged(kTagA, 719, y)) << p << " " << y;
      ASSERT_EQ(At(r, w, 618, y), tagged(kTagA, 618, y)) << p << " " << y;
      ASSERT_EQ(At(r, w, 617, y), tagged(kTagA, 617, y)) << p << " " << y;
    }
  }
}

fake::RenderResult Solid(const char* sign, const std::vector<std::pair<std::string, int32_t>>& longs, uint32_t a,
                         uint32_t b, int w, int h, double p)
{
  const fake::Effect& e = Transition(sign);
  static fake::Clip clip;
  clip = MakeClip(e, longs);
  static std::vector<uint32_t> pa, pb;
  pa.assign(size_t(w) * h, a);
  pb.assign(size_t(w) * h, b);
  fake::RenderJob job{&e, &clip, w, h, p, 32, pa.data(), pb.data()};
  return fake::render(Module(), job);
}

// Anti-aliasing at 0 (k1 = 68, no averaging as R = 0): the slanted edge
// row takes B by the quarter fraction (68 c >> 10) & 3: 1 at c = 20, 2 at
// c = 31, 3 at the free edge c = 359 (row 5). Vertical Doors does the same
// down the columns: there the half height is 288, e = isqrt(575) >> 2 = 6,
// k1 = 85, the free edge (r = 287) inset by 5 columns with fraction 3.
TEST(Doors, QuarterFractionsOfTheSlantedEdge)
{
  const uint32_t a = 0x40404040u, b = 0xC0C0C0C0u;
  const fake::RenderResult r = Solid(kDoors, {{"IsAntiAlias", 1}}, a, b, 720, 576, 0.0);
  EXPECT_EQ(At(r, 720, 20, 0), 0x60606060u);
  EXPECT_EQ(At(r, 720, 31, 0), 0x80808080u);
  EXPECT_EQ(At(r, 720, 359, 5), 0xA0A0A0A0u);
  EXPECT_EQ(At(r, 720, 359, 4), b);
  EXPECT_EQ(At(r, 720, 359, 6), a);
  const fake::RenderResult v = Solid(kVertical, {{"IsAntiAlias", 1}}, a, b, 720, 576, 0.0);
  EXPECT_EQ(At(v, 720, 4, 287), b);
  EXPECT_EQ(At(v, 720, 5, 287), 0xA0A0A0A0u);
  EXPECT_EQ(At(v, 720, 6, 287), a);
  EXPECT_EQ(At(v, 720, 0, 0), a);
}

// 1920 x 480 with one tile: at 1 the leaf column c = 1 would be inset by 240
// rows at top and bottom, leaving no height to divide by; it shows B.
TEST(Doors, LeafWithoutHeightShowsB)
{
  const int w = 1920, h = 480;
  const Frames frames(w, h);
  const fake::Effect& e = Transition(kDoors);
  const fake::RenderResult r = Render(e, MakeClip(e), frames, 1.0);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(At(r, w, 0, y), tagged(kTagA, 0, y));
    ASSERT_EQ(At(r, w, 1, y), tagged(kTagB, 1, y));
  }
}

// Odd frame shapes at every hundredth: every pixel written from a picture or
// the pen (the sanitizers watch every read and write).
TEST(Doors, OddFramesAtEveryHundredth)
{
  const std::pair<int, int> sizes[] = {{1920, 480}, {480, 1920}, {720, 100}, {1, 1}, {3, 3}};
  const std::vector<std::vector<std::pair<std::string, int32_t>>> variants = {
      {}, {{"IsAntiAlias", 1}, {"BorderWidth", 10}, {"Divide_X", 3}, {"Divide_Y", 8}, {"IsDoorClosing", 1}}};
  for (const char* sign : {kDoors, kVertical}) {
    const fake::Effect& e = Transition(sign);
    for (auto [w, h] : sizes) {
      const Frames frames(w, h);
      for (const auto& longs : variants) {
        // The big frames take the variant with every option on.
        if (w * h > 100 && longs.empty()) continue;
        const fake::Clip clip = MakeClip(e, longs);
        const bool aa = !longs.empty();
        auto bad = [&, w = w, h = h](uint32_t px) {
          const uint32_t tag = px >> 24;
          return aa ? px == fake::kSentinel
                    : !((tag == kTagA || tag == kTagB) && int(px & 0xFFF) < w && int(px >> 12 & 0xFFF) < h);
        };
        for (int k = 0; k <= 100; ++k) {
          const fake::RenderResult r = Render(e, clip, frames, k / 100.0);
          ASSERT_EQ(r.result, 1);
          // One assertion per frame: the first wrong pixel is the one told.
          const auto at = std::find_if(r.out.begin(), r.out.end(), bad);
          ASSERT_TRUE(at == r.out.end()) << sign << " " << w << "x" << h << " p=" << k << " at "
                                         << (at - r.out.begin()) << ": " << Describe(*at);
        }
      }
    }
  }
}

} // namespace
