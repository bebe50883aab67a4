// The time ruler on screen: what a time change repaints, picking times with
// the mouse, the pointer kept over its time while the range scrolls, and a
// picture of each style.
#include "widgets/kltimescale_gui.h"
#include "shell/klprefs.h"
#include "paintlog.h"
#include "pointer.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

namespace {

// Drives a live KLTimeScale with time, mouse and range changes and compares the results with
// positions worked out by hand. Each test makes its own parentless rulers after SetUp has reset
// the preferences, sizes them through show, then looks through a paint log, a signal spy, a fake
// pointer or a grabbed image. show also runs the event loop, so the first paint is over before
// anything is recorded. At 400 pixels the starting range of 0 to 4 s gives 100 pixels per second,
// on which the expected positions rest.
struct Ruler : ::testing::Test {
  void SetUp() override { KLPrefsDefaults(); }
  static void show(KLTimeScale& r, int w)
  {
    r.resize(w, r.height());
    r.show();
    QApplication::processEvents();
  }
};

TEST_F(Ruler, SetTimeRepaintsOnlyTheTwoMarks)
{
  KLTimeScale r(nullptr);
  EXPECT_EQ(r.objectName(), "KLTimeScaleQFrame");
  EXPECT_EQ(r.height(), QFontMetrics(r.font()).height() + 6);
  show(r, 400);
  PaintLog log;
  r.installEventFilter(&log);
  const QRect before = r.markRect(0);
  r.setTime(1.0);
  QApplication::processEvents();
  const QRect after = r.markRect(1.0);
  // At 100 pixels per second, 1.0 s puts the left edge of the three-pixel mark at x = 100.
  EXPECT_EQ(after, QRect(100, 0, 3, r.height()));
  EXPECT_EQ(log.painted, QRegion(before) + QRegion(after));

  log.clear();
  r.setTime(1.000005);  // within the time tolerance
  QApplication::processEvents();
  EXPECT_EQ(log.events, 0);
  r.removeEventFilter(&log);
}

TEST_F(Ruler, PressAndDragPickSnappedTimes)
{
  KLTimeScale r(nullptr);
  show(r, 400);
  QSignalSpy spy(&r, &KLTimeScale::TimeChanged);
  QTest::mousePress(&r, Qt::LeftButton, Qt::NoModifier, QPoint(200, 5));
  ASSERT_EQ(spy.size(), 1);
  EXPECT_DOUBLE_EQ(spy[0].at(0).toDouble(), 2.0);
  EXPECT_TRUE(r.dragging);
  QTest::mouseMove(&r, QPoint(302, 5));
  ASSERT_EQ(spy.size(), 2);
  EXPECT_DOUBLE_EQ(spy[1].at(0).toDouble(), 3.0);  // 3.02 s snaps down
  QTest::mouseRelease(&r, Qt::LeftButton, Qt::NoModifier, QPoint(302, 5));
  EXPECT_FALSE(r.dragging);
  // With the button up a move must not pick a time, so the count stays at two.
  QTest::mouseMove(&r, QPoint(100, 5));
  EXPECT_EQ(spy.size(), 2);
  QTest::mouseClick(&r, Qt::RightButton, Qt::NoModifier, QPoint(100, 5));
  EXPECT_EQ(spy.size(), 2);
  // An empty range picks nothing.
  r.setRange(3, 3);
  QTest::mouseClick(&r, Qt::LeftButton, Qt::NoModifier, QPoint(100, 5));
  EXPECT_EQ(spy.size(), 2);
  EXPECT_FALSE(r.dragging);
}

TEST_F(Ruler, PointerStaysOverItsTimeWhileTheRangeScrolls)
{
  FakePointer pointer;
  KLTimeScale r(nullptr);
  show(r, 400);
  FakePointer::at = r.mapToGlobal(QPoint(100, 5));  // over 1.0 s
  r.setRange(0.5, 4.5);
  EXPECT_EQ(FakePointer::moves, 0);  // not dragging: left alone
  r.setRange(0, 4);

  QTest::mousePress(&r, Qt::LeftButton, Qt::NoModifier, QPoint(100, 5));
  // The press holds 1.0 s. After the scroll that time lies at (1.0 - 0.5) * 100 = 50, so the
  // pointer is moved there once, with its y kept.
  r.setRange(0.5, 4.5);
  EXPECT_EQ(FakePointer::moves, 1);
  EXPECT_EQ(r.mapFromGlobal(FakePointer::at), QPoint(50, 5));
  QTest::mouseRelease(&r, Qt::LeftButton, Qt::NoModifier, QPoint(50, 5));
}

TEST_F(Ruler, PictureOfEachStyle)
{
  // A plain int lets the table hold 3 as well, which is cast to KLTimeStyle below and must still
  // draw.
  struct Style {
    int style;
    double start, end;
    const char* file;
  } const styles[] = {
      {KLTimeFrames, 10, 14, "ruler_frames.png"},
      {KLTimeTimecode, 10, 14, "ruler_timecode.png"},
      {KLTimeSeconds, 58, 64, "ruler_seconds.png"},
      {3, 10, 14, "ruler_unknown.png"},
  };
  for (const Style& s : styles) {
    KLTimeScale r(nullptr);
    r.setTimeStyle(KLTimeStyle(s.style));
    r.setRange(s.start, s.end);
    r.setTime(s.start + 1);
    show(r, 600);
    const QImage img = r.grab().toImage();
    ASSERT_TRUE(img.save(shotPath(s.file))) << s.file;
    // The current-time band in the time-cursor colour, above the labels.
    const QRect mark = r.markRect(s.start + 1);
    // One pixel in from the left is the middle of the band; 40 pixels left of the band must be
    // plain background.
    EXPECT_EQ(img.pixelColor(mark.left() + 1, 2), KLPrefsColor(KL_COLOR_TIME_CURSOR)) << s.file;
    EXPECT_EQ(img.pixelColor(mark.left() - 40, 2), r.palette().color(QPalette::Window)) << s.file;
  }
}

} // namespace
