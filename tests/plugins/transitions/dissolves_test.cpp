// The dissolves that need no state of their own: Brightness Plasma's
// thresholds, Chaotic Dissolve's scatter, the reveal orders of Dither
// Dissolve, Hilbert Mosaic and Mosaic, Traditional Fade's weights and Flash
// Over's flashes, worked out by hand.
#include "testmodule.h"
#include "transitions.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using fake::tagged;

// Pixels blue, green, red, alpha.
constexpr uint32_t Px(int r, int g, int b, int a = 255) { return uint32_t(a) << 24 | r << 16 | g << 8 | b; }

fake::RenderResult RenderPictures(const fake::Effect& e, const fake::Clip& clip, int w, int h,
                                  const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, double p)
{
  fake::RenderJob job{&e, &clip, w, h, p, 32, a.data(), b.data()};
  return fake::render(Module(), job);
}

// Which of a render's pixels show B, for pictures whose pixels tell their
// source.
std::vector<bool> ShowsB(const fake::RenderResult& r)
{
  std::vector<bool> b;
  for (uint32_t px : r.out) b.push_back(px >> 24 == fake::kTagB);
  return b;
}

TEST(BrightnessPlasma, ThresholdsByTheCutPictureAndDirection)
{
  const fake::Effect& e = Transition("Brightness Plasma (TR plug-in SDK effect)");
  const uint32_t white = Px(255, 255, 255), black = Px(0, 0, 0), grey128 = Px(128, 128, 128),
                 grey64 = Px(64, 64, 64, 7);
  // A: white, black, grey 128 (brightness 12800); B: black, white, grey 64.
  const std::vector<uint32_t> a = {white, black, grey128}, b = {black, white, grey64};
  struct Case {
    int dark, cut;
    double p;
    const char* from; // per pixel
  };
  // p 0.5: threshold 12750, or 25500 - 12750 from light to dark.
  const Case cases[] = {
      {1, 1, 0.5, "ABA"}, {0, 1, 0.5, "BAB"}, {1, 0, 0.5, "BAB"}, {0, 0, 0.5, "ABA"},
      // The ends: A's pure white stays at 1; without Cut Va B's pure black
      // shows at 0 already.
      {1, 1, 0.0, "AAA"}, {1, 1, 1.0, "ABB"}, {1, 0, 0.0, "BAA"}, {1, 0, 1.0, "BBB"},
      {0, 1, 0.0, "AAA"}, {0, 1, 1.0, "BAB"}, {0, 0, 0.0, "ABA"}, {0, 0, 1.0, "BBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dark " << c.dark << " cut " << c.cut << " p " << c.p);
    const fake::Clip clip = MakeClip(e, {{"DARK2LIGHT", c.dark}, {"VA_CUT", c.cut}});
    const fake::RenderResult r = RenderPictures(e, clip, 3, 1, a, b, c.p);
    ASSERT_EQ(r.result, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.out[i], c.from[i] == 'A' ? a[i] : b[i]) << i;
  }
}

// With A and B the same tagged picture every written pixel names the source
// it was scattered from.
TEST(ChaoticDissolve, ScattersAFixedPatternOverTheBackground)
{
  const fake::Effect& e = Transition("Chaotic Dissolve (TR plug-in SDK effect)");
  fake::Clip clip = MakeClip(e);
  clip.setColor(e.id("Color"), 1, 2, 3);
  const uint32_t background = Px(3, 2, 1);
  for (auto [w, h] : {std::pair{64, 48}, {101, 77}, {720, 576}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const std::vector<uint32_t> pic = fake::taggedPicture(fake::kTagA, w, h);
    const fake::RenderResult half = RenderPictures(e, clip, w, h, pic, pic, 0.5);
    ASSERT_EQ(half.result, 1);
    int unreached = 0, centre = 0;
    for (int v = 0; v < h; ++v)
      for (int u = 0; u < w; ++u) {
        const uint32_t px = half.out[size_t(v) * w + u];
        if (px == background) {
          ++unreached;
          continue;
        }
        ASSERT_EQ(px >> 24, fake::kTagA) << "neither a source nor the background at " << u << "," << v;
        const int x = int(px & 0xFFF), y = int(px >> 12 & 0xFFF);
        // The frame's centre moves by less than a quarter of the frame.
        if (x == w / 2 && y == h / 2) {
          ++centre;
          EXPECT_LT(std::abs(u - x), w / 4.0);
          EXPECT_LT(std::abs(v - y), h / 4.0);
        }
      }
    EXPECT_GT(unreached, 0);
    EXPECT_LE(centre, 1);

    // The same spread at 0.3 and 0.7: the same pattern on every frame.
    EXPECT_EQ(RenderPictures(e, clip, w, h, pic, pic, 0.3).out, RenderPictures(e, clip, w, h, pic, pic, 0.7).out);
  }

  // Every byte of a scattered pixel is the cross-fade, truncated.
  const std::vector<uint32_t> a(64 * 48, Px(0, 10, 200, 0)), b(64 * 48, Px(255, 20, 100, 255));
  const fake::RenderResult r = RenderPictures(e, clip, 64, 48, a, b, 0.5);
  for (uint32_t px : r.out) EXPECT_TRUE(px == background || px == Px(127, 15, 150, 127)) << std::hex << px;
}

TEST(DitherDissolve, RevealsTheBlocksInTheDitherOrder)
{
  const int order[81] = {40, 37, 67, 43, 16, 64, 10, 70, 13, 39, 36, 66, 42, 15, 63, 9,  69, 12, 49, 46, 76,
                         52, 25, 73, 19, 79, 22, 41, 38, 68, 44, 17, 65, 11, 71, 14, 32, 29, 59, 35, 8,  56,
                         2,  62, 5,  48, 45, 75, 51, 24, 72, 18, 78, 21, 30, 27, 57, 33, 6,  54, 0,  60, 3,
                         50, 47, 77, 53, 26, 74, 20, 80, 23, 31, 28, 58, 34, 7,  55, 1,  61, 4};
  const fake::Effect& e = Transition("Dither Dissolve (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e);
  // 720 x 576 is 80 x 64 whole blocks; 22 x 13 clips the blocks at the edges.
  for (auto [w, h] : {std::pair{720, 576}, {22, 13}}) {
    const Frames frames(w, h);
    for (int n : {1, 2, 3, 40, 80, 81}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " cells " << n);
      std::set<int> shown(order, order + n);
      const fake::RenderResult r = Render(e, clip, frames, (n - 1) / 81.0 + 1e-6);
      const std::vector<bool> b = ShowsB(r);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          wrong += b[size_t(y) * w + x] != (shown.count(y % 9 * 9 + x % 9) > 0);
      EXPECT_EQ(wrong, 0);
    }
  }
}

TEST(HilbertMosaic, WalksTheCellsAlongTheCurve)
{
  const fake::Effect& e = Transition("Hilbert Mosaic (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e);
  // The curve's cells as (column, row), row 0 at the bottom.
  const std::pair<int, int> walk[16] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1},
                                        {2, 2}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {1, 2}, {0, 2}, {0, 3}};
  const Frames frames(720, 576);
  const std::pair<double, int> cases[] = {{0.0, 0}, {0.0624, 0}, {0.0625, 1}, {0.13, 2},
                                          {0.5, 8}, {0.99995, 15}, {1.0, 16}};
  for (auto [p, cells] : cases) {
    SCOPED_TRACE(::testing::Message() << "p " << p);
    std::set<std::pair<int, int>> shown(walk, walk + cells);
    const std::vector<bool> b = ShowsB(Render(e, clip, frames, p));
    int wrong = 0;
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x) wrong += b[size_t(y) * 720 + x] != (shown.count({x / 180, y / 144}) > 0);
    EXPECT_EQ(wrong, 0) << "cells of 180 x 144";
  }
  // 722 columns: bands of 181, 180, 181 and 180, the first 0 .. 180.
  const Frames wide(722, 4);
  const std::vector<bool> b1 = ShowsB(Render(e, clip, wide, 0.0625));
  for (auto [x, fromB] : {std::pair{0, true}, {179, true}, {180, true}, {181, false}})
    EXPECT_EQ(b1[size_t(x)], fromB) << x;
}

TEST(Mosaic, RevealsOneCellPerPercent)
{
  const fake::Effect& e = Transition("Mosaic (TR plug-in SDK effect)");
  const fake::Clip clip = MakeClip(e);
  const Frames frames(720, 576);
  // Cells of 72 x 57.6: cell row r starts at trunc(57.6 r) and is 58 rows
  // high; a row two cells share goes to the lower cell, whose last offset is
  // written after the upper cell's first.
  struct Probe {
    int x, y;
    bool fromB;
  };
  struct Case {
    double p;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // Only cell 38 (column 8, rows 172 .. 229, row 172 going to cell 28).
      {0.0, {{576, 173, true}, {647, 229, true}, {576, 172, false}, {576, 230, false}, {575, 200, false},
             {648, 200, false}, {0, 0, false}}},
      // 51 cells: the 51st is cell 14 (column 4, row 1), the 52nd cell 81.
      {0.5, {{4 * 72, 58, true}, {1 * 72, 470, false}, {38 % 10 * 72, 180, true}}},
      {0.99, {{0, 0, true}, {719, 575, true}, {360, 288, true}}},
  };
  for (const Case& c : cases) {
    const std::vector<bool> b = ShowsB(Render(e, clip, frames, c.p));
    for (const Probe& pr : c.probes)
      EXPECT_EQ(b[size_t(pr.y) * 720 + pr.x], pr.fromB) << "p " << c.p << " at " << pr.x << "," << pr.y;
  }
  // Every pixel is written from its own place on a frame the cells do not
  // divide.
  const Frames odd(23, 17);
  const fake::RenderResult r = Render(e, clip, odd, 0.37);
  for (size_t i = 0; i < r.out.size(); ++i) EXPECT_EQ(r.out[i] & 0xFFFFFF, odd.a[i] & 0xFFFFFF) << i;
}

TEST(TraditionalFade, WeighsByTheProgressionCurve)
{
  const fake::Effect& e = Transition("Traditional Fade (TR plug-in SDK effect)");
  const int32_t id = e.id("Progression");
  const std::vector<uint32_t> a = {Px(200, 0, 255, 255), Px(1, 2, 3, 4)}, b = {Px(100, 255, 0, 0), Px(4, 3, 2, 1)};

  // The default keys at 0.5: the mean of every byte, rounded down.
  fake::Clip clip = MakeClip(e);
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 0.5).out,
            (std::vector<uint32_t>{Px(150, 127, 127, 127), Px(2, 2, 2, 2)}));
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 0.0).out, a);
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 1.0).out, b);

  // A key of 1 at 0.4: B from there on.
  clip.floats.erase(id);
  clip.setFloat(id, 0.0, 0.0);
  clip.setFloat(id, 0.4, 1.0);
  for (double p : {0.4, 0.7, 1.0}) EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, p).out, b) << p;

  // Beyond 0 .. 1 the fade runs on past its ends, each byte held in 0 .. 255:
  // 2 gives 2B - A, -1 gives 2A - B.
  clip.floats.erase(id);
  clip.setFloat(id, 0.0, 2.0);
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 0.5).out, (std::vector<uint32_t>{Px(0, 255, 0, 0), Px(7, 4, 1, 0)}));
  clip.setFloat(id, 0.0, -1.0);
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 0.5).out,
            (std::vector<uint32_t>{Px(255, 0, 255, 255), Px(0, 1, 4, 7)}));
  clip.setFloat(id, 0.0, 1e300);
  EXPECT_EQ(RenderPictures(e, clip, 2, 1, a, b, 0.5).out[1], Px(255, 255, 0, 0));
}

// Flash Over's flashes for every step of the transition, against the start
// times each Variation gives.
TEST(FlashOver, FlashesAtTheirStartTimes)
{
  struct Case {
    int variation;
    int length; // flash length s: a flash covers its start and s steps after
    std::vector<int> starts; // the first flashes' starts
    int flashes;             // before B stays
    int stays;               // B from this step on
  };
  const std::vector<int> byFive = {2000, 3600, 4880, 5904, 6723, 7378, 7902, 8321};
  const std::vector<int> bySeven = {1428, 2652, 3701, 4600, 5371, 6032, 6598, 7084, 7500};
  const Case cases[] = {
      {1, 40, byFive, 17, 9817}, {2, 80, byFive, 14, 9646},  {3, 150, byFive, 11, 9311},
      {4, 300, byFive, 8, 8656}, {5, 30, bySeven, 24, 9784}, {6, 50, bySeven, 21, 9660},
      {7, 100, bySeven, 17, 9373}, {8, 200, bySeven, 12, 8650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Variation " << c.variation);
    // Runs of B as [first, last].
    std::vector<std::pair<int, int>> runs;
    for (int t = 0; t <= 10000; ++t) {
      if (!FlashOver_ShowsB(c.variation, t)) continue;
      if (!runs.empty() && runs.back().second == t - 1) runs.back().second = t;
      else runs.push_back({t, t});
    }
    ASSERT_EQ(int(runs.size()), c.flashes + 1);
    EXPECT_EQ(runs.back(), std::make_pair(c.stays, 10000));
    for (int i = 0; i < c.flashes; ++i) {
      if (size_t(i) < c.starts.size()) {
        EXPECT_EQ(runs[size_t(i)].first, c.starts[size_t(i)]) << "flash " << i;
      }
      EXPECT_EQ(runs[size_t(i)].second - runs[size_t(i)].first, c.length) << "flash " << i;
    }
  }
  // Values beyond 1 .. 8 act as 4.
  for (int t = 0; t <= 10000; ++t)
    for (int v : {0, 9, -1, 1000})
      ASSERT_EQ(FlashOver_ShowsB(v, t), FlashOver_ShowsB(4, t)) << v << " t " << t;

  // The render copies the chosen picture: Variation 4 flashes B over
  // 0.2 .. 0.23 and shows A again after it; so does Variation 0.
  const fake::Effect& e = Transition("Flash Over (TR plug-in SDK effect)");
  const Frames frames(7, 5);
  for (int v : {4, 0, 9}) {
    const fake::Clip clip = MakeClip(e, {{"Variation", v}});
    EXPECT_EQ(Render(e, clip, frames, 0.2).out, frames.b) << v;
    EXPECT_EQ(Render(e, clip, frames, 0.23).out, frames.b) << v;
    EXPECT_EQ(Render(e, clip, frames, 0.2301).out, frames.a) << v;
    EXPECT_EQ(Render(e, clip, frames, 0.1999).out, frames.a) << v;
  }
}

} // namespace
