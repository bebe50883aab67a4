// The range bar, the time-segment strip and the seek bar, driven with the
// mouse.
#include "widgets/kltimebars_gui.h"
#include "widgets/klnumber_gui.h"
#include "shell/klprefs.h"
#include "../widgets/timelinestyle.h"
#include "paintlog.h"
#include "pointer.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <limits>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// Drives three time bars with synthetic mouse events and checks the signals they send, the state
// they keep and the pixels they paint. Each test shows its widget at a fixed size through showAt,
// which also handles the pending events, so that pixel positions convert to times by simple
// arithmetic and the first paint is over before anything is measured. The segment strip only
// proposes changes and relies on its owner to answer with setSegment, which one test does from
// inside the signal. Its texts come out in frames because a StyleTimelines is installed for the
// length of the test.
void showAt(QWidget& w, int width, int height)
{
  w.resize(width, height);
  w.show();
  QApplication::processEvents();
}

TEST(RangeBar, UserActionsReportAndSettersDoNot)
{
  KLRangeBar bar(nullptr, "hscroll");
  showAt(bar, 300, bar.sizeHint().height());
  KLRangeButton* b = bar.button();
  QSignalSpy ints(&bar, qOverload<int>(&KLRangeBar::valueChanged));
  QSignalSpy doubles(&bar, qOverload<double>(&KLRangeBar::valueChanged));
  bar.setRange(0.0, 100.0);
  bar.setPageStep(25.0);
  bar.setValue(50.0);
  bar.setPage(10, 30);
  EXPECT_EQ(doubles.size(), 0);
  // The page 10 to 30 is 20 wide and leaves 80 of the 100 free; its start at 10 is 10 / 80 of
  // that, which is 12.5 on the range.
  EXPECT_DOUBLE_EQ(b->range.value, 12.5);

  // A Shift-click beside the slider does nothing; a plain one pages.
  const QRect s = b->sliderRect();
  const QPoint right(s.right() + 20, b->height() / 2);
  QTest::mouseClick(b, Qt::LeftButton, Qt::ShiftModifier, right);
  EXPECT_EQ(doubles.size(), 0);
  QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, right);
  ASSERT_EQ(doubles.size(), 1);
  // Paging adds the 20 of the last setPage, not the earlier page step of 25: 12.5 + 20 = 32.5. The
  // int signal cuts this to 32.
  EXPECT_DOUBLE_EQ(doubles[0].at(0).toDouble(), 32.5);
  ASSERT_EQ(ints.size(), 1);
  EXPECT_EQ(ints[0].at(0).toInt(), 32);

  // Step buttons move by the line step.
  bar.setLineStep(2.0);
  bar.findChild<QToolButton*>("StepLeft")->click();
  EXPECT_DOUBLE_EQ(doubles.last().at(0).toDouble(), 30.5);

  // Dragging the slider's middle far to the right ends at the maximum.
  const QRect now = b->sliderRect();
  QTest::mousePress(b, Qt::LeftButton, Qt::NoModifier, now.center());
  QTest::mouseMove(b, now.center() + QPoint(1000, 0));
  QTest::mouseRelease(b, Qt::LeftButton, Qt::NoModifier, now.center() + QPoint(1000, 0));
  EXPECT_DOUBLE_EQ(doubles.last().at(0).toDouble(), 100.0);
  EXPECT_EQ(b->range.dragMode, 0);

  // The owner answers with the page; the slider stands out from the track.
  bar.setPage(30, 60);
  // A page starting at 30 leaves bare track left of the slider, so half of slider.left() is a
  // point on the track for the colour checks.
  QApplication::processEvents();
  const QImage img = b->grab().toImage();
  img.save(shotPath("range_bar.png"));
  const QRect slider = b->sliderRect();
  const int y = img.height() / 2;
  EXPECT_NE(img.pixel(slider.center().x(), y), img.pixel(slider.left() / 2, y));
  EXPECT_EQ(img.pixel(slider.left() / 2, y), b->palette().midlight().color().rgb());
}

struct SegWindow : ::testing::Test {
  // Members are built before SetUp and live until the test ends, so the fake pointer and the
  // timeline window are in place while a strip exists.
  FakePointer pointer;
  StyleTimelines timelines;  // frames at 25 fps
  void SetUp() override { KLPrefsDefaults(); }
};

TEST_F(SegWindow, WholeDragProposesAndTheOwnerAnswers)
{
  // Ten seconds over 100 pixels make 10 pixels a second: the segment covers 10 to 20, the press at
  // 15 takes its middle, and 10 pixels of movement shift it by 1 s.
  KLTimeSegWindow w(nullptr, 0, 10);
  EXPECT_EQ(w.objectName(), "KLTimeSegWindow");
  showAt(w, 100, 12);
  w.setSegment(1, 2);
  QSignalSpy changing(&w, &KLTimeSegWindow::SegmentChanging);
  QSignalSpy changed(&w, &KLTimeSegWindow::SegmentChanged);
  // Plays the owner inside the signal. The pointer is placed before setSegment, because the
  // running drag is anchored anew at the pointer when the segment is answered.
  QObject::connect(&w, &KLTimeSegWindow::SegmentChanging, &w,
          [&](double a, double b, unsigned) {
            FakePointer::at = w.mapToGlobal(QPoint(25, 5));
            w.setSegment(a, b);
          });

  QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(15, 5));
  ASSERT_NE(w.info(), nullptr);
  EXPECT_TRUE(w.info()->isVisible());
  // Times appear as frames at 25 fps, with the end excluded: 1 s to 2 s is 25 up to but not
  // including 50, a length of 25.
  EXPECT_EQ(w.info()->text(), "[25, 50[ = 25");
  QTest::mouseMove(&w, QPoint(25, 5));
  ASSERT_EQ(changing.size(), 1);
  EXPECT_DOUBLE_EQ(changing[0].at(0).toDouble(), 2);
  EXPECT_DOUBLE_EQ(changing[0].at(1).toDouble(), 3);
  // Both ends move, hence 3. Dragging only the end gives 2, and Control adds 4, as the next test
  // shows.
  EXPECT_EQ(changing[0].at(2).toUInt(), 3u);
  EXPECT_EQ(w.info()->text(), "[50, 75[ = 25");
  // Re-anchored under the pointer: the same position proposes nothing new.
  QTest::mouseMove(&w, QPoint(25, 5));
  EXPECT_EQ(changing.size(), 1);

  // While dragging, a scrolled range keeps the pointer over its time.
  w.setRange(0, 20);
  // The pointer at 25 stood over 2.5 s. With 20 s over 100 pixels that time lies at 12.5, so the
  // pointer is moved to 12.
  EXPECT_EQ(w.mapFromGlobal(FakePointer::at), QPoint(12, 5));

  QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(12, 5));
  ASSERT_EQ(changed.size(), 1);
  EXPECT_DOUBLE_EQ(changed[0].at(0).toDouble(), 2);
  EXPECT_EQ(w.info(), nullptr);
}

TEST_F(SegWindow, EndDragWithControlAndItsLook)
{
  KLTimeSegWindow w(nullptr, 0, 10);
  showAt(w, 200, 12);
  w.setSegment(2, 6);  // 40 .. 120
  QSignalSpy dragging(&w, &KLTimeSegWindow::TimeDragging);
  QSignalSpy changing(&w, &KLTimeSegWindow::SegmentChanging);
  // At 20 pixels a second the segment ends at 120, so 118 is close enough to take the end. The end
  // then goes to the pointer itself, without keeping the 2 pixels between: 160 gives exactly 8 s.
  QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(118, 5));
  QTest::mouseMove(&w, QPoint(160, 5));
  // QTest::mouseMove takes no modifiers, so the move with Control and the held left button is
  // built by hand.
  QMouseEvent move(QEvent::MouseMove, QPointF(170, 5), w.mapToGlobal(QPointF(170, 5)), Qt::NoButton,
                   Qt::LeftButton, Qt::ControlModifier);
  QApplication::sendEvent(&w, &move);
  ASSERT_EQ(dragging.size(), 2);
  EXPECT_DOUBLE_EQ(dragging[0].at(0).toDouble(), 8);
  EXPECT_DOUBLE_EQ(dragging[1].at(0).toDouble(), 8.52);  // 212.5 frames: the end covers the last one
  EXPECT_EQ(changing[0].at(2).toUInt(), 2u);
  EXPECT_EQ(changing[1].at(2).toUInt(), 6u);
  QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(170, 5));
  const QImage img = w.grab().toImage();
  img.save(shotPath("segment_strip.png"));
  const int y = img.height() / 2;
  EXPECT_EQ(img.pixelColor(100, y), QColor(240, 200, 0));
  EXPECT_EQ(img.pixelColor(190, y), KLPrefsColor(KL_COLOR_SCALE_TEXT));
}

struct Seek : ::testing::Test {
  // The track starts at x = 10, so a time t lies at 10 + 100 * t: 2 s is at 210 and one frame of
  // 0.04 s is 4 pixels wide.
  KLSeekBar bar{nullptr};
  void SetUp() override
  {
    bar.inPoint = 1;
    bar.outPoint = 3;
    bar.currentTime = 2;
    showAt(bar, 430, 22);  // a 400-pixel track: 100 pixels a second
  }
};

TEST_F(Seek, SegmentAndCursorAsDrawn)
{
  EXPECT_EQ(bar.objectName(), "KLSeekBar");
  EXPECT_EQ(bar.height(), 22);
  const QImage img = bar.grab().toImage();
  ASSERT_TRUE(img.save(shotPath("seek_bar.png")));
  // x = 60 is 0.5 s, before the in point at 1 s; x = 260 is 2.5 s, between the marks.
  EXPECT_EQ(img.pixelColor(60, 8), bar.outsideColor);
  EXPECT_EQ(img.pixelColor(260, 8), QColor(164, 164, 148));
  EXPECT_EQ(img.pixelColor(210, 8), QColor(0, 250, 0));  // the cursor at 2 s
  EXPECT_EQ(img.pixelColor(214, 8), QColor(0, 250, 0));  // one frame later
  EXPECT_EQ(img.pixel(5, 8), bar.framePen.color().rgb());  // the left cap
}

TEST_F(Seek, PressAndDragSeekToFrames)
{
  QSignalSpy spy(&bar, &KLSeekBar::currentTimeChanged);
  // x = 4 lies left of the track and is held to the start of the range.
  QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(4, 10));
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0].at(0).toDouble(), 0);
  QTest::mouseMove(&bar, QPoint(1000, 10));
  ASSERT_EQ(spy.size(), 2);
  EXPECT_DOUBLE_EQ(spy[1].at(0).toDouble(), 3.96);  // one frame before the end
  // Farther right still gives 3.96, and a time that does not change is not reported again. After
  // the release, moves no longer seek.
  QTest::mouseMove(&bar, QPoint(1200, 10));
  EXPECT_EQ(spy.size(), 2);
  QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(1200, 10));
  QTest::mouseMove(&bar, QPoint(100, 10));
  EXPECT_EQ(spy.size(), 2);
  EXPECT_DOUBLE_EQ(bar.currentTime, 3.96);
}

TEST_F(Seek, DrawCursorMarksOnlyTheCursor)
{
  PaintLog log;
  bar.installEventFilter(&log);
  // cursorRect follows currentTime, so the old place must be read before the time changes.
  const QRect old = bar.cursorRect();
  // The call with false marks the old place and must come before the new time is set; the call
  // with true then marks the new one. Assigning currentTime by itself repaints nothing.
  bar.drawCursor(nullptr, false);
  bar.currentTime = 3;
  bar.drawCursor(nullptr, true);
  QApplication::processEvents();
  EXPECT_EQ(log.painted, QRegion(old) + QRegion(bar.cursorRect()));
  bar.removeEventFilter(&log);
}

TEST_F(Seek, SetIOMovesTheSegmentAndRepaintsOnlyOnAChange)
{
  PaintLog log;
  bar.installEventFilter(&log);
  bar.setIO(1, 3);
  QApplication::processEvents();
  EXPECT_TRUE(log.painted.isEmpty()) << "the same marks draw nothing";
  bar.setIO(0.2, 1.0);
  EXPECT_EQ(bar.inPoint, 0.2);
  EXPECT_EQ(bar.outPoint, 1.0);
  QApplication::processEvents();
  EXPECT_FALSE(log.painted.isEmpty());
  bar.removeEventFilter(&log);
  const QImage img = bar.grab().toImage();
  EXPECT_EQ(img.pixelColor(60, 8), QColor(164, 164, 148));  // 0.5 s, inside now
  EXPECT_EQ(img.pixelColor(260, 8), bar.outsideColor);       // 2.5 s, outside now
}

TEST_F(Seek, SetCurrentTimeKeepsTheCursorOnAFrameOfTheRange)
{
  // A NaN ends at the start of the range, as does a range shorter than one frame: 1 to 1.02 stores
  // 1. Otherwise the last frame's start is the limit, 4 - 0.04 = 3.96.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // start, end, wanted time -> stored time (frames of 0.04 s)
  const struct {
    double start, end, t, stored;
  } cases[] = {
      {0, 4, 2, 2},       {0, 4, -1, 0},     {0, 4, 9, 3.96},  {0, 4, nan, 0},
      {0, 0, 0, 0},       {0, 0, 5, 0},      {0, 0, -5, 0},    {1, 1.02, 1.01, 1},
  };
  for (const auto& c : cases) {
    bar.start = c.start;
    bar.end = c.end;
    bar.setCurrentTime(c.t);
    EXPECT_DOUBLE_EQ(bar.currentTime, c.stored) << c.start << ".." << c.end << " at " << c.t;
  }
}

TEST_F(Seek, EmptyRangeDrawsNothing)
{
  bar.start = bar.end = 2;
  bar.update();
  QApplication::processEvents();
  const QImage img = bar.grab().toImage();
  const QColor bg = bar.palette().color(QPalette::Window);
  // The points cover the left cap, both sides of the track and the place where the cursor would
  // be; all must show the plain window background.
  for (int x : {5, 60, 210, 420}) EXPECT_EQ(img.pixelColor(x, 8), bg) << x;
  QSignalSpy spy(&bar, &KLSeekBar::currentTimeChanged);
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
  EXPECT_EQ(spy.size(), 0);
}

} // namespace
