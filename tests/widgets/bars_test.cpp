// Range button, time-segment strip and seek bar mappings and mouse rules.
#include "widgets/kltimebars.h"
#include "timelinestyle.h"

#include <gtest/gtest.h>

namespace {

constexpr int W = 101, H = 24;  // 100 pixel steps across the button

TEST(RangeButton, SliderEndsFollowTheValue)
{
  struct Case {
    double value, left, right;
  } const cases[] = {{0, 0, 25}, {100, 75, 100}, {50, 37.5, 62.5}};
  for (const Case& c : cases) {
    KLRangeModel r;
    r.value = c.value;
    EXPECT_DOUBLE_EQ(r.leftValue(), c.left) << c.value;
    EXPECT_DOUBLE_EQ(r.rightValue(), c.right) << c.value;
    EXPECT_EQ(r.sliderRect(W, H), QRect(QPoint(int(c.left), 0), QPoint(int(c.right), H - 1)));
  }
}

TEST(RangeButton, SetPage)
{
  KLRangeModel r;
  r.setPage(10, 30);
  EXPECT_DOUBLE_EQ(r.page, 20);
  EXPECT_DOUBLE_EQ(r.value, 12.5);
  EXPECT_DOUBLE_EQ(r.leftValue(), 10);
  EXPECT_DOUBLE_EQ(r.rightValue(), 30);
  r.setPage(0, 100);  // page equal to the range: the guard gives 0
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.sliderRect(W, H), QRect(0, 0, W, H));
  r.setPage(-50, -20);  // clamped to the start
  EXPECT_EQ(r.value, 0);
}

TEST(RangeButton, TinyRangeShowsAFullSliderAndIgnoresPresses)
{
  KLRangeModel r;
  r.minimum = 5;
  r.maximum = 5.0005;
  r.value = 5;
  EXPECT_EQ(r.sliderRect(W, H), QRect(0, 0, W, H));
  EXPECT_FALSE(r.press(50, W, H));
  EXPECT_EQ(r.dragMode, 0);
  bool repaint = true;
  EXPECT_FALSE(r.move(80, W, H, &repaint));
  EXPECT_FALSE(repaint);
}

TEST(RangeButton, PagingBesideTheSlider)
{
  KLRangeModel r;
  r.value = 50;  // slider 37 .. 62
  EXPECT_TRUE(r.press(10, W, H));
  EXPECT_EQ(r.value, 25);
  EXPECT_TRUE(r.press(95, W, H));
  EXPECT_EQ(r.value, 50);
  r.value = 90;
  EXPECT_TRUE(r.press(5, W, H));
  EXPECT_TRUE(r.press(99, W, H));
  EXPECT_EQ(r.value, 90);  // never past the maximum
  EXPECT_EQ(r.dragMode, 0);
  r.value = 0;
  EXPECT_FALSE(r.stepLeft());  // nothing left of the minimum
  EXPECT_TRUE(r.stepRight());
  EXPECT_EQ(r.value, 1);
}

TEST(RangeButton, DraggingTheSliderAndItsEnds)
{
  KLRangeModel r;
  r.page = 50;
  r.value = 50;  // slider 25 .. 75
  r.gripsFor(r.sliderRect(W, H), H);  // as painted: grips 18 pixels wide
  ASSERT_EQ(r.gripWidth, 18);

  // The middle: a pixel that leaves the rectangle in place reports nothing.
  r.press(50, W, H);
  ASSERT_EQ(r.dragMode, 1);
  bool repaint = false;
  EXPECT_FALSE(r.move(50, W, H, &repaint));
  const bool first = r.move(51, W, H, &repaint);
  EXPECT_EQ(first, repaint);
  EXPECT_TRUE(r.move(60, W, H, &repaint));
  EXPECT_TRUE(repaint);
  EXPECT_DOUBLE_EQ(r.value, 70);  // 10 of the 50 free pixels
  EXPECT_TRUE(r.move(-500, W, H, &repaint));
  EXPECT_EQ(r.value, 0);
  r.release();

  // The left end: the right value stays while the page grows.
  r.value = 50;
  r.press(30, W, H);
  ASSERT_EQ(r.dragMode, 2);
  EXPECT_TRUE(r.move(20, W, H, &repaint));
  EXPECT_DOUBLE_EQ(r.page, 60);
  EXPECT_DOUBLE_EQ(r.value, 37.5);
  EXPECT_NEAR(r.leftValue(), 15, 1e-9);
  EXPECT_NEAR(r.rightValue(), 75, 1e-9);
  r.release();

  // The right end: the left value stays; it stops at the button's edge.
  r.press(r.sliderRect(W, H).right() - 1, W, H);
  ASSERT_EQ(r.dragMode, 3);
  EXPECT_TRUE(r.move(500, W, H, &repaint));
  EXPECT_NEAR(r.leftValue(), 15, 1e-9);
  EXPECT_NEAR(r.rightValue(), 100, 1e-9);
  // An end drag reports even when the slider does not move.
  EXPECT_TRUE(r.move(501, W, H, &repaint));
  EXPECT_FALSE(repaint);
}

TEST(Segment, PressPicksTheDragByGripsOrEnds)
{
  KLSegmentModel s;
  s.fullStart = 0;
  s.fullEnd = 10;
  s.start = 1;
  s.end = 2;  // 10 .. 20 in a 100-pixel strip: narrower than two grips
  struct Case {
    int x, state;
  } const narrow[] = {{10, 1}, {5, 1}, {11, 3}, {19, 3}, {20, 2}, {40, 2}};
  for (const Case& c : narrow) {
    KLSegmentModel m = s;
    m.press(c.x, 100);
    EXPECT_EQ(m.dragState, c.state) << c.x;
  }
  s.end = 5;  // 10 .. 50: grips of 6 pixels
  const Case wide[] = {{15, 1}, {16, 3}, {44, 3}, {45, 2}};
  for (const Case& c : wide) {
    KLSegmentModel m = s;
    m.press(c.x, 100);
    EXPECT_EQ(m.dragState, c.state) << c.x;
  }
  // Grabbing an end moves it to the pointer, snapped to frames.
  KLSegmentModel m = s;
  EXPECT_TRUE(m.press(5, 100));
  EXPECT_DOUBLE_EQ(m.start, 0.48);
  EXPECT_DOUBLE_EQ(m.end, 5);
}

TEST(Segment, EndDragsStoreAndReportWithFlags)
{
  KLSegmentModel s;
  s.fullStart = 0;
  s.fullEnd = 10;
  s.start = 1;
  s.end = 5;
  s.press(12, 100);
  ASSERT_EQ(s.dragState, 1);
  KLSegmentModel::Move m = s.move(30, 100, true);
  EXPECT_TRUE(m.changed && m.changing);
  EXPECT_DOUBLE_EQ(m.draggingTime, 3);
  EXPECT_EQ(m.flags, 5u);  // Control (4) + start end (1)
  EXPECT_DOUBLE_EQ(s.start, 3);
  // The start never passes the end: it stops one frame before it, however
  // often the pointer moves beyond.
  m = s.move(90, 100, false);
  EXPECT_DOUBLE_EQ(s.start, 4.96);
  EXPECT_DOUBLE_EQ(s.end, 5);
  EXPECT_FALSE(s.move(91, 100, false).changing);
  EXPECT_TRUE(s.release());
  EXPECT_EQ(s.dragState, 0);
}

TEST(Segment, WholeDragKeepsItsLengthAtBothLimits)
{
  KLSegmentModel s;
  s.fullStart = 0;
  s.fullEnd = 10;
  s.start = 1;
  s.end = 2;
  s.press(15, 100);
  ASSERT_EQ(s.dragState, 3);
  KLSegmentModel::Move m = s.move(0, 100, false);
  EXPECT_TRUE(m.changing);
  EXPECT_FALSE(m.changed);  // the owner stores it with setSegment
  EXPECT_EQ(m.flags, 3u);
  EXPECT_DOUBLE_EQ(m.start, 0);
  EXPECT_DOUBLE_EQ(m.end, 1);
  EXPECT_DOUBLE_EQ(s.start, 1);
  EXPECT_FALSE(s.release());

  KLSegmentModel e;
  e.fullStart = 356000;
  e.fullEnd = 356400;
  e.start = 356398;
  e.end = 356399.5;  // 37 frames; 3980 .. 3995 of 4000 pixels
  e.press(3987, 4000);
  ASSERT_EQ(e.dragState, 3);
  m = e.move(3999, 4000, false);
  ASSERT_TRUE(m.changing);
  EXPECT_DOUBLE_EQ(m.end, 356400);
  EXPECT_NEAR((m.end - m.start) * 25, 37, 1e-6);
}

TEST(Segment, DegenerateStripsChangeNothing)
{
  KLSegmentModel s;
  s.fullStart = s.fullEnd = 3;
  EXPECT_FALSE(s.press(10, 100));
  EXPECT_EQ(s.dragState, 0);
  s.fullEnd = 10;
  EXPECT_FALSE(s.press(10, 0));
  EXPECT_EQ(s.X(5, 100), 28);
}

TEST(Segment, LabelInTheTimelinesStyle)
{
  StyleTimelines timelines;
  EXPECT_EQ(segmentLabel(1, 2), "[25, 50[ = 25");
  timelines.style = KLTimeSeconds;
  EXPECT_EQ(segmentLabel(1, 2), "[1.00, 2.00[ = 1.00");
}

TEST(SeekBar, Mapping)
{
  KLSeekMap m;
  m.width = 430;  // a 400-pixel track from x = 10
  struct Case {
    int x;
    double t;
  } const cases[] = {{0, 0}, {10, 0}, {11, 0}, {14, 0.04}, {210, 2.0}, {409, 3.96}, {410, 4.0}, {1000, 4.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(m.timeAt(c.x), c.t) << c.x;
  // The bar stores a time at most one frame before the end.
  EXPECT_DOUBLE_EQ(m.limit(m.timeAt(1000)), 3.96);
  EXPECT_DOUBLE_EQ(m.limit(-1), 0);
  EXPECT_EQ(m.S(2.0), 200);
  int x0 = 0, x1 = 0;
  m.cursor(2.0, &x0, &x1);
  EXPECT_EQ(x0, 200);
  EXPECT_EQ(x1, 204);
  EXPECT_EQ(m.ticks(), (std::vector<int>{110, 210, 310}));  // one a second

  m.start = 1;
  m.timeAt(0);
  EXPECT_DOUBLE_EQ(m.timeAt(0), 1);  // the range start, also off the frame grid
  m.start = 1.013;
  EXPECT_DOUBLE_EQ(m.timeAt(0), 1.013);
}

TEST(SeekBar, EmptyRangeOrNoTrackDrawsNothing)
{
  KLSeekMap m;
  m.width = 430;
  m.start = m.end = 2;
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.ticks().empty());
  EXPECT_DOUBLE_EQ(m.timeAt(200), 2);
  KLSeekMap narrow;
  narrow.width = 30;
  EXPECT_TRUE(narrow.empty());
}

} // namespace
