// Clock: the swept quarters, the pen's columns, the tile grid with a wider
// last column, the swept area against the hand's angle, and the box filter
// against one run over the fully composed frame.
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using fake::tagged;
using Longs = std::vector<std::pair<std::string, int32_t>>;

const char* const kClock = "Clock (TR plug-in SDK effect)";
const uint32_t kPenPixel = 0xFF302010u;

fake::RenderResult Sweep(const Longs& longs, const Frames& frames, double p)
{
  const fake::Effect& e = Transition(kClock);
  fake::Clip clip = MakeClip(e, longs);
  clip.setColor(e.id("Color"), 0x10, 0x20, 0x30);
  return Render(e, clip, frames, p);
}

// Progress in the middle of whole degree theta.
double Degree(int theta) { return (theta + 0.5) / 360; }

// A frame of A with the rectangles [x0, x1) x [y0, y1) from B or the pen.
struct Expect {
  const Frames& frames;
  std::vector<uint32_t> px;
  explicit Expect(const Frames& f) : frames(f), px(f.a) {}
  Expect& fill(int x0, int x1, int y0, int y1, char source)
  {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = size_t(y) * frames.w + x;
        px[i] = source == 'P' ? kPenPixel : source == 'B' ? frames.b[i] : frames.a[i];
      }
    return *this;
  }
};

TEST(Clock, QuartersAndPenColumns)
{
  // One tile of 40 x 30: the hand turns about column 20, row 15.
  const Frames frames(40, 30);
  struct Case {
    Longs longs;
    double p;
    std::vector<std::tuple<int, int, int, int, char>> rects;
    const char* what;
  };
  const Case cases[] = {
      {{}, 0.25, {{20, 40, 15, 30, 'B'}}, "a quarter clockwise: the upper right quarter"},
      {{{"IsClockwise", 0}}, 0.25, {{0, 20, 15, 30, 'B'}}, "a quarter counter-clockwise: the upper left quarter"},
      {{{"BorderWidth", 4}}, 0.25, {{20, 40, 17, 30, 'B'}, {20, 40, 13, 17, 'P'}},
       "the horizontal hand: 4 rows from trunc(15 - 2)"},
      {{{"BorderWidth", 4}, {"IsClockwise", 0}}, 0.25, {{0, 20, 17, 30, 'B'}, {0, 20, 13, 17, 'P'}},
       "counter-clockwise the pen lies left"},
      {{{"BorderWidth", 4}}, Degree(0), {{20, 22, 15, 30, 'P'}},
       "straight up: the pen only from the centre column rightward"},
      {{{"BorderWidth", 4}}, 0.5, {{20, 40, 15, 30, 'B'}, {20, 22, 0, 15, 'P'}, {22, 40, 0, 15, 'B'}},
       "straight down: the right half swept, the pen right of the centre"},
      {{{"BorderWidth", 4}, {"IsClockwise", 0}}, Degree(0), {{18, 20, 15, 30, 'P'}},
       "counter-clockwise at the start: the pen left of the centre"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expect want(frames);
    for (auto [x0, x1, y0, y1, source] : c.rects) want.fill(x0, x1, y0, y1, source);
    const fake::RenderResult r = Sweep(c.longs, frames, c.p);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(FirstDifference(r.out, want.px, frames.w), "");
  }
}

TEST(Clock, NoPenWithoutThickness)
{
  const Frames frames(33, 17);
  for (int clockwise : {0, 1})
    for (int theta = 0; theta < 360; theta += 7) {
      const fake::RenderResult r = Sweep({{"IsClockwise", clockwise}, {"Divide_X", 2}}, frames, Degree(theta));
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), kPenPixel), 0) << theta;
    }
}

// 722 columns in three tiles: 240, 240 and 242 wide, every hand turning about
// its tile's column 120, the last one about column 600.
TEST(Clock, TheLastColumnOfTilesTakesTheRemainder)
{
  const Frames frames(722, 20);
  const fake::RenderResult up = Sweep({{"Divide_X", 3}, {"BorderWidth", 4}}, frames, Degree(0));
  Expect pens(frames);
  for (int cx : {120, 360, 600}) pens.fill(cx, cx + 2, 10, 20, 'P');
  EXPECT_EQ(FirstDifference(up.out, pens.px, 722), "");

  // At 45 degrees the hand leaves the centre one column per row (the table's
  // tangent is a hair above 1): row 10 + n is swept from 600 to 600 + n.
  const fake::RenderResult r = Sweep({{"Divide_X", 3}}, frames, Degree(45));
  Expect want(frames);
  for (int x0 : {0, 240, 480})
    for (int n = 0; n < 10; ++n) want.fill(x0 + 120, x0 + 120 + n, 10 + n, 11 + n, 'B');
  EXPECT_EQ(FirstDifference(r.out, want.px, 722), "");
}

// Away from the hand and the axes, a pixel shows B exactly when the hand has
// passed its angle, counted clockwise from straight up about the tile centre.
TEST(Clock, SweptAreaFollowsTheHand)
{
  const int w = 120, h = 90;
  const Frames frames(w, h);
  for (int clockwise : {0, 1})
    for (int phi : {10, 60, 89, 91, 135, 179, 181, 230, 269, 271, 300, 350}) {
      SCOPED_TRACE(::testing::Message() << "clockwise " << clockwise << " degrees " << phi);
      const fake::RenderResult r =
          Sweep({{"IsClockwise", clockwise}, {"Divide_X", 2}, {"Divide_Y", 2}}, frames, Degree(phi));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int dx = x % 60 - 30, dy = y % 45 - 22;
          double angle = std::atan2(dx, dy) * 180 / M_PI;
          if (angle < 0) angle += 360;
          const double edge = clockwise ? phi : 360 - phi;
          // The hand's columns are truncated: skip a pixel's width either side.
          const double e = edge * M_PI / 180, off = std::abs(dx * std::cos(e) - dy * std::sin(e));
          if (off < 1.5 || std::abs(dx) < 2 || std::abs(dy) < 2) continue;
          const bool showsB = clockwise ? angle < edge : angle > edge;
          const uint32_t px = r.out[size_t(y) * w + x];
          ASSERT_EQ(px, (showsB ? frames.b : frames.a)[size_t(y) * w + x]) << "at " << x << "," << y;
        }
    }
}

// The box filter over the frame composed without it: tiles from the last
// column and row back, rows upward, pixels near the pen's edges, windows
// clamped to the frame and reading what this pass already smoothed.
void SmoothReference(std::vector<uint32_t>& img, int w, int h, int nx, int ny, int theta, int b, int k)
{
  const kvt::DegreeTables& t = kvt::Degrees();
  const double slope = t.tan[theta % 180];
  const double c = theta == 90 || theta == 270 ? 1000.0 : 1.0 / t.cos[theta % 360];
  const int u = int(b * c * (theta > 90 && theta < 270 ? -0.5 : 0.5));
  const int tw = w / nx, th = h / ny;
  auto box = [&](int x, int y) {
    int sum[3] = {0, 0, 0};
    for (int dy = -(k / 2); dy <= k / 2; ++dy)
      for (int dx = -(k / 2); dx <= k / 2; ++dx) {
        const uint32_t px = img[size_t(std::clamp(y + dy, 0, h - 1)) * w + std::clamp(x + dx, 0, w - 1)];
        for (int ch = 0; ch < 3; ++ch) sum[ch] += px >> (8 * ch) & 0xFF;
      }
    uint32_t out = 0xFF000000u;
    for (int ch = 0; ch < 3; ++ch) out |= uint32_t(sum[ch] / (k * k)) << (8 * ch);
    img[size_t(y) * w + x] = out;
  };
  for (int i = nx - 1; i >= 0; --i)
    for (int j = ny - 1; j >= 0; --j) {
      const int x0 = i * tw, x1 = i == nx - 1 ? w : x0 + tw, y0 = j * th, y1 = j == ny - 1 ? h : y0 + th;
      const int cx = x0 + tw / 2, cy = y0 + th / 2;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          bool smooth;
          if (theta == 90 || theta == 270) {
            const int band = int(cy - b * 0.5);
            smooth = y >= band && y < band + b && (theta == 90 ? x >= cx : x < cx);
          } else {
            const bool upper = theta < 90 || theta > 270, right = theta <= 180;
            const int hand = int(cx + (y - cy) * slope);
            smooth = (upper ? y >= cy : y < cy) && (right ? x >= cx : x < cx) &&
                     (std::abs(x - (hand - u)) <= k / 4 || std::abs(x - (hand + u)) <= k / 4);
          }
          if (smooth) box(x, y);
        }
    }
}

TEST(Clock, GaussFilterSmoothsTheComposedFrame)
{
  const int w = 64, h = 48;
  const Frames frames(w, h);
  for (int theta : {30, 90, 150, 200, 270, 300}) {
    for (int factor : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "theta " << theta << " SmoothingFactor " << factor);
      const Longs longs = {{"Divide_X", 2}, {"Divide_Y", 2}, {"BorderWidth", 3}};
      Longs smoothed = longs;
      smoothed.push_back({"SmoothingFactor", factor});
      std::vector<uint32_t> want = Sweep(longs, frames, Degree(theta)).out;
      const std::vector<uint32_t> sharp = want;
      SmoothReference(want, w, h, 2, 2, theta, 3, 1 + 4 * factor);
      const fake::RenderResult r = Sweep(smoothed, frames, Degree(theta));
      EXPECT_EQ(FirstDifference(r.out, want, w), "");
      EXPECT_NE(r.out, sharp) << "the filter changed nothing";
    }
    // A value beyond the items smooths nothing.
    for (int factor : {-1, 4, 9}) {
      Longs longs = {{"Divide_X", 2}, {"Divide_Y", 2}, {"BorderWidth", 3}};
      const std::vector<uint32_t> sharp = Sweep(longs, frames, Degree(theta)).out;
      longs.push_back({"SmoothingFactor", factor});
      EXPECT_EQ(Sweep(longs, frames, Degree(theta)).out, sharp) << factor;
    }
  }
}

} // namespace
