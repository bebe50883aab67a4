// The capture time display: its text before the first capture, the time it
// shows on the layer's manual clock, its ticks and their signal, and that
// stopping keeps the last time.
#include "kvtimerdisplay.h"

#include "klcom.h"
#include "testhome.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Screenshots go to $TAV_SHOT_DIR when set, else into the test's home.
QString shotPath(const char* name)
{
  const QString keep = qEnvironmentVariable("TAV_SHOT_DIR");
  const QString dir = keep.isEmpty() ? QString::fromStdString(tavTestHome()) + QStringLiteral("/shots") : keep;
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + QLatin1String(name);
}

class TimerDisplay : public ::testing::Test {
protected:
  void SetUp() override { fg::SetClockManual(true); }
  void TearDown() override { fg::SetClockManual(false); }
};

TEST_F(TimerDisplay, ShowsZeroBeforeTheFirstCaptureInGreenOnBlack)
{
  KVTimerDisplay d;
  fg::AdvanceClock(5000);  // the display shows no time until it ticks
  EXPECT_EQ(d.text(), "Capture Time:    00:00:00:00");
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.minimumWidth(), d.maximumWidth());
  EXPECT_EQ(d.frameShape(), QFrame::Panel);
  EXPECT_EQ(d.frameShadow(), QFrame::Sunken);
  EXPECT_EQ(d.alignment(), Qt::AlignCenter);

  d.resize(d.width(), 30);
  d.show();
  const QImage shot = d.grab().toImage();
  ASSERT_TRUE(shot.save(shotPath("timerdisplay.png")));
  // Black ground inside the frame, green text somewhere on it.
  EXPECT_EQ(shot.pixelColor(4, shot.height() / 2), QColor(0, 0, 0));
  bool green = false;
  for (int x = 0; x < shot.width() && !green; ++x)
    for (int y = 0; y < shot.height() && !green; ++y) green = shot.pixelColor(x, y) == QColor(0, 255, 0);
  EXPECT_TRUE(green);
}

TEST_F(TimerDisplay, ShowsTheStopwatchTime)
{
  struct Case {
    int64_t ms;
    const char* shown;
  };
  const Case cases[] = {
      {0, "00:00:00:00"},          {9, "00:00:00:00"},          {10, "00:00:00:01"},
      {65400, "00:01:05:40"},      {3723450, "01:02:03:45"},    {3599999, "00:59:59:99"},
      {36000000, "10:00:00:00"},   {360000000, "100:00:00:00"},
  };
  KVTimerDisplay d;
  QSignalSpy ticks(&d, &KVTimerDisplay::signalTimeOut);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    d.slotStart();  // restarts the stopwatch
    fg::AdvanceClock(c.ms);
    d.slotDisplayTime();
    EXPECT_EQ(d.text(), QStringLiteral("Capture Time:    ") + QLatin1String(c.shown));
  }
  EXPECT_EQ(ticks.count(), int(std::size(cases)));
  d.slotStop();
}

TEST_F(TimerDisplay, TicksTenTimesASecondUntilStopped)
{
  KVTimerDisplay d;
  QSignalSpy ticks(&d, &KVTimerDisplay::signalTimeOut);
  d.slotStart();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.tickInterval(), 100);

  // A few real ticks, each showing the time of the moment.
  fg::AdvanceClock(1230);
  ASSERT_TRUE(ticks.wait(2000));
  EXPECT_EQ(d.text(), "Capture Time:    00:00:01:23");
  fg::AdvanceClock(1000);
  ASSERT_TRUE(ticks.wait(2000));
  EXPECT_EQ(d.text(), "Capture Time:    00:00:02:23");

  d.slotStop();
  EXPECT_FALSE(d.running());
  const int count = ticks.count();
  fg::AdvanceClock(60000);
  QTest::qWait(250);
  EXPECT_EQ(ticks.count(), count);
  EXPECT_EQ(d.text(), "Capture Time:    00:00:02:23");

  // The next capture starts from zero again.
  d.slotStart();
  fg::AdvanceClock(500);
  ASSERT_TRUE(ticks.wait(2000));
  EXPECT_EQ(d.text(), "Capture Time:    00:00:00:50");
  d.slotStop();
}

} // namespace
