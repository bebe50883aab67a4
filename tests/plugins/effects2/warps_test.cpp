// Warps: Deflate, Inflate, Glue, Ripple and Swirl against positions worked
// out by hand. Inputs carry a different alpha in every pixel, so each check
// also shows that the whole source pixel, alpha included, is copied.
#include "testmodule.h"

namespace {

const char* const kDeflate = "Deflate (KL plug-in SDK effect)";
const char* const kInflate = "Inflate (KL plug-in SDK effect)";
const char* const kGlue = "Glue (KL plug-in SDK effect)";
const char* const kRipple = "Ripple (KL plug-in SDK effect)";
const char* const kSwirl = "Swirl (KL plug-in SDK effect)";

// Every pixel its own: blue the column, green the row, alpha from both.
std::vector<uint32_t> Indexed(int w, int h)
{
  std::vector<uint32_t> v(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = Px(x & 0xFF, y & 0xFF, (x >> 8) & 0xFF, (x * 7 + y * 13) & 0xFF);
  return v;
}

// The picture whose pixel (x, y) is the input's (col[x], row[y]).
std::vector<uint32_t> Remapped(const std::vector<uint32_t>& in, int w, const std::vector<int>& col,
                               const std::vector<int>& row)
{
  std::vector<uint32_t> v;
  for (int r : row)
    for (int c : col) v.push_back(in[size_t(r) * w + c]);
  return v;
}

// The progress-driven warps with their progress field.
struct Warp {
  const char* sign;
  const char* progress;
};
const Warp kProgressWarps[] = {{kDeflate, "Direction"}, {kInflate, "Direction"}, {kGlue, "Progress"},
                               {kSwirl, "Progress"}};

TEST(Warps, StrengthZeroAtTheStartForwardAndAtTheEndBackward)
{
  const int w = 23, h = 17;
  const auto in = Indexed(w, h);
  for (const char* sign : {kDeflate, kInflate, kGlue})
    for (int direction : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << sign << " direction " << direction);
      TestClip c = TestClip(sign).num("Intensity", 1.0);
      if (std::string(sign) == kGlue) c.lng("Direction", direction).lng("Progress", 0);
      else if (direction) continue;
      else c.lng("Direction", 0);
      EXPECT_EQ(c.out(in, w, h, 0.0), in);
      c.lng(std::string(sign) == kGlue ? "Progress" : "Direction", 1);
      EXPECT_EQ(c.out(in, w, h, 1.0), in);
      EXPECT_NE(c.out(in, w, h, 0.5), in);
    }
}

TEST(Warps, CyclePeaksAtTheMiddle)
{
  // Cycle at t is forward at 2t up to the middle and at 2 - 2t after it.
  const int w = 21, h = 15;
  const auto in = Indexed(w, h);
  for (const Warp& warp : kProgressWarps) {
    SCOPED_TRACE(warp.sign);
    TestClip cycle = TestClip(warp.sign).num("Intensity", 1.0).lng(warp.progress, 2);
    TestClip forward = TestClip(warp.sign).num("Intensity", 1.0).lng(warp.progress, 0);
    const auto peak = forward.out(in, w, h, 1.0);
    EXPECT_EQ(cycle.out(in, w, h, 0.5), peak);
    EXPECT_EQ(cycle.out(in, w, h, 0.25), forward.out(in, w, h, 0.5));
    EXPECT_EQ(cycle.out(in, w, h, 0.75), forward.out(in, w, h, 0.5));
    EXPECT_NE(cycle.out(in, w, h, 0.25), peak);
  }
}

TEST(Warps, DeflatePullsInwardsAndInflatePushesOutwards)
{
  // One row of 9: centre 4, reach sqrt(5^2 + 1^2); at full strength forward
  // at t = 1 the strength is +-2, so the shift of column 4 + x is
  // trunc(+-x * (reach - |x|)^2 * 2 / 26 + 0.5).
  const int w = 9, h = 1;
  const auto in = Indexed(w, h);
  EXPECT_EQ(TestClip(kDeflate).num("Intensity", 1.0).lng("Direction", 0).out(in, w, h, 1.0),
            Remapped(in, w, {0, 1, 2, 3, 4, 6, 7, 8, 8}, {0}));
  EXPECT_EQ(TestClip(kInflate).num("Intensity", 1.0).lng("Direction", 0).out(in, w, h, 1.0),
            Remapped(in, w, {0, 2, 3, 4, 4, 5, 6, 7, 8}, {0}));
}

TEST(Glue, RowsAndColumnsAlongWholeDegreeSines)
{
  // Three rows: 2400 / 3 = 800 degrees a row, so rows 0, 1 and 2 sit at 0,
  // 80 and 160 degrees; with a strength of 2 pixels the shifts are
  // trunc(2 sin a) = 0, 1 and 0.
  const int w = 4, h = 3;
  const auto in = Indexed(w, h);
  TestClip c = TestClip(kGlue).num("Intensity", 0.02).lng("Progress", 0);
  c.lng("Direction", 0);
  EXPECT_EQ(c.out(in, w, h, 1.0), (std::vector<uint32_t>{in[0], in[1], in[2], in[3], in[5], in[6], in[7], in[7],
                                                         in[8], in[9], in[10], in[11]}));
  // Columns the same way, with the sum truncated: column 1 reads the row
  // trunc(i + 1.97) = i + 1 (clamped), the others their own.
  const int cw = 3, ch = 4;
  const auto tall = Indexed(cw, ch);
  c.lng("Direction", 1);
  std::vector<uint32_t> want = tall;
  for (int i = 0; i < ch; ++i) want[size_t(i) * cw + 1] = tall[size_t(std::min(i + 1, ch - 1)) * cw + 1];
  EXPECT_EQ(c.out(tall, cw, ch, 1.0), want);
}

TEST(Glue, FramesWiderThan2400HaveNoColumnWave)
{
  const int w = 2401, h = 3;
  const auto in = Indexed(w, h);
  TestClip c = TestClip(kGlue).num("Intensity", 0.02).lng("Progress", 0);
  EXPECT_EQ(c.lng("Direction", 1).out(in, w, h, 1.0), in) << "Vertical leaves the picture";
  // Both: every row from row trunc(i + 2), clamped to 2, shifted by the row's
  // dx of 0, 1 and 0.
  std::vector<uint32_t> want(in.size());
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) want[size_t(i) * w + j] = in[size_t(2) * w + std::min(j + (i == 1), w - 1)];
  EXPECT_EQ(c.lng("Direction", 2).out(in, w, h, 1.0), want);
}

TEST(Ripple, FlatAtTheStart)
{
  const int w = 25, h = 19;
  const auto in = Indexed(w, h);
  for (int direction : {0, 1, 2}) {
    SCOPED_TRACE(direction);
    TestClip c = TestClip(kRipple).num("Intensity", 1.0).lng("Direction", direction);
    // Natural: the band is still empty.
    EXPECT_EQ(c.lng("Progress", 1).out(in, w, h, 0.0), in);
    // Continuous waves are there from the start unless they end flat, whose
    // factor is 0 at exactly 0.
    c.lng("Progress", 0);
    EXPECT_NE(c.out(in, w, h, 0.0), in);
    EXPECT_EQ(c.lng("Flatend", 1).out(in, w, h, 0.0), in);
    EXPECT_NE(c.out(in, w, h, 0.3), in);
    EXPECT_EQ(c.lng("Flatend", 0).lng("Flatstart", 1).out(in, w, h, 0.0), in);
  }
}

TEST(Ripple, BothCoordinatesMoveByOneAmount)
{
  // Every output pixel comes from a source shifted equally along both axes
  // (or clamped there).
  const int w = 31, h = 27;
  const auto in = Indexed(w, h);
  const auto out = TestClip(kRipple).num("Intensity", 1.0).out(in, w, h, 0.4);
  int moved = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t p = out[size_t(y) * w + x];
      const int sx = Ch(p, 0) | Ch(p, 2) << 8, sy = Ch(p, 1);
      const int dx = sx - x, dy = sy - y;
      if (dx || dy) ++moved;
      if (sx > 0 && sx < w - 1 && sy > 0 && sy < h - 1) {
        EXPECT_EQ(dx, dy) << x << "," << y;
      }
    }
  EXPECT_GT(moved, w * h / 4);
}

TEST(Swirl, StrengthZeroDoublesTheFocusColumnAndRow)
{
  // 0.5 added before truncation towards zero: every pixel left of (below)
  // the focus comes from one nearer it.
  const int w = 5, h = 5;
  const auto in = Indexed(w, h);
  const std::vector<int> map = {1, 2, 2, 3, 4};
  for (int right : {0, 1})
    EXPECT_EQ(TestClip(kSwirl).num("Intensity", 0).lng("Direction", right).out(in, w, h, 0.7),
              Remapped(in, w, map, map));
}

TEST(Swirl, AboutTheFirstPixel)
{
  // Focus (0, 0) on 3 x 4: the reach is the diagonal, 5. A strength of 0.25
  // turns the focus by 90 degrees, pixels at distance 1 by trunc(3.6 * 16) =
  // 57 and the one at sqrt 2 by 46.
  const int w = 3, h = 4;
  const auto in = Indexed(w, h);
  const auto out = TestClip(kSwirl)
                       .num("Intensity", 0.0625)
                       .num("Focus X", 0)
                       .num("Focus Y", 0)
                       .lng("Progress", 0)
                       .out(in, w, h, 1.0);
  auto at = [&](const std::vector<uint32_t>& v, int x, int y) { return v[size_t(y) * w + x]; };
  EXPECT_EQ(at(out, 0, 0), at(in, 0, 0));
  EXPECT_EQ(at(out, 1, 0), at(in, 1, 1)); // (cos 57 + 0.5, sin 57 + 0.5)
  EXPECT_EQ(at(out, 0, 1), at(in, 0, 1)); // (-sin 57 + 0.5, cos 57 + 0.5)
  EXPECT_EQ(at(out, 1, 1), at(in, 0, 1)); // (cos 46 - sin 46 + 0.5, cos 46 + sin 46 + 0.5)
}

TEST(Warps, SinglePixelFramesAreCopied)
{
  const std::vector<uint32_t> in = {Px(1, 2, 3, 4)};
  for (const char* sign : {kDeflate, kInflate, kGlue, kRipple, kSwirl})
    for (int mode : {0, 1, 2})
      for (double t : {0.0, 0.3, 0.5, 1.0}) {
        SCOPED_TRACE(::testing::Message() << sign << " " << mode << " t=" << t);
        TestClip c = TestClip(sign).num("Intensity", 1.0).lng("Direction", mode);
        EXPECT_EQ(c.out(in, 1, 1, t), in);
      }
}

} // namespace
