// The capture window's record tick on the test's wall clock and free space:
// the three time displays, the timer and the disk as limits of a recording,
// the timer spin boxes' checks while recording, and the split size and
// scene detection the next path is built with.
#include "camfixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

using namespace dvtest;

namespace {

class Timer : public Capture {
protected:
  static QString text(KVDSDvGrabDlg* w, const char* name) { return child<QLabel>(w, name)->text(); }
  static QColor colour(KVDSDvGrabDlg* w, const char* name)
  {
    return child<QLabel>(w, name)->palette().color(QPalette::WindowText);
  }
  static void start(KVDSDvGrabDlg* w) { child<QPushButton>(w, "mpHDDRecStartBtn")->click(); }

  // The timer as the user sets it.
  static void setTimer(KVDSDvGrabDlg* w, int h, int m, int s, bool on)
  {
    child<QSpinBox>(w, "mpHDDRecTimerHrsSpin")->setValue(h);
    child<QSpinBox>(w, "mpHDDRecTimerMinSpin")->setValue(m);
    child<QSpinBox>(w, "mpHDDRecTimerSecSpin")->setValue(s);
    child<QCheckBox>(w, "mpHDDRecTimerCheck")->setChecked(on);
  }
};

TEST_F(Timer, TheDiskTimeIsTheLimitWhenTheTimerIsOff)
{
  addCamcorder();
  choose(kCamName, "take0001");
  KVDSDvGrabDlg* w = open();
  // A DV stream of 28800000 bits per second.
  freeSpace = 3600000000;
  w->slotHDDRecTimer();
  EXPECT_EQ(askedFolders.value(0), dir);
  EXPECT_EQ(text(w, "mpHDDRecTimeAvailDispLbl"), "16min 29sec");
  EXPECT_EQ(text(w, "mpHDDRecTimeRemainDispLbl"), "00:16:29");
  EXPECT_EQ(text(w, "mpHDDRecTimeElapsedDispLbl"), "00:00:00");
  EXPECT_EQ(colour(w, "mpHDDRecTimeRemainDispLbl"), QColor(255, 0, 0));
  EXPECT_EQ(colour(w, "mpHDDRecTimeRemainLbl"), QColor(255, 0, 0));

  // The timer on and shorter than the disk time: the timer counts, black.
  setTimer(w, 0, 10, 0, true);
  w->slotHDDRecTimer();
  EXPECT_EQ(text(w, "mpHDDRecTimeRemainDispLbl"), "00:10:00");
  EXPECT_EQ(colour(w, "mpHDDRecTimeRemainDispLbl"), QColor(0, 0, 0));
  EXPECT_EQ(colour(w, "mpHDDRecTimeRemainLbl"), QColor(0, 0, 0));
  // Longer than the disk time: the disk again.
  setTimer(w, 1, 0, 0, true);
  w->slotHDDRecTimer();
  EXPECT_EQ(text(w, "mpHDDRecTimeRemainDispLbl"), "00:16:29");
  EXPECT_EQ(colour(w, "mpHDDRecTimeRemainDispLbl"), QColor(255, 0, 0));
  EXPECT_TRUE(asker.boxes.empty());

  // The tick runs while the window is shown.
  auto* tick = w->findChild<QTimer*>("mpHDDRecTimer");
  ASSERT_TRUE(tick);
  EXPECT_TRUE(tick->isActive());
  EXPECT_EQ(tick->interval(), 1000);
  w->hide();
  EXPECT_FALSE(tick->isActive());
}

TEST_F(Timer, ARecordingStopsWhenItsLimitIsReached)
{
  struct Case {
    const char* name;
    bool timerOn;
    int64_t free;
    int secondsToStop;
    const char* message;
  } cases[] = {
      {"timer", true, int64_t(1) << 40, 5, "The capture has been stopped because the timer had expired"},
      {"full disk", false, 1999999, 1, "The capture has been stopped because the disk space was exhausted"},
  };
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asker.boxes.clear();
    host.media.clear();
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    choose(kCamName, "take0001", "Timer=" + QString(c.timerOn ? "true" : "false") + "\nTmrHrs=0\nTmrMin=0\nTmrSec=5\n");
    freeSpace = c.free;
    KVDSDvGrabDlg* w = open();
    w->slotHDDRecTimer();
    EXPECT_EQ(text(w, "mpHDDRecTimeAvailDispLbl") == "0sec", c.free < 2000000);
    start(w);
    ASSERT_EQ(w->recordState(), 2);
    EXPECT_EQ(w->recordStartTime(), clock);
    for (int s = 1; s < c.secondsToStop; ++s) {
      ++clock;
      play(*cam, 2);
      w->slotHDDRecTimer();
      ASSERT_EQ(w->recordState(), 2) << s;
      EXPECT_EQ(text(w, "mpHDDRecTimeElapsedDispLbl"), QString("00:00:0%1").arg(s));
    }
    EXPECT_TRUE(asker.boxes.empty());
    ++clock;
    play(*cam, 2);
    w->slotHDDRecTimer();
    EXPECT_EQ(w->recordState(), 0);
    EXPECT_EQ(w->recordStartTime(), 0);
    ASSERT_EQ(asker.boxes.size(), 1u);
    EXPECT_EQ(asker.boxes[0].parent, w);
    EXPECT_EQ(asker.boxes[0].caption, "Capture Stopped");
    EXPECT_EQ(asker.boxes[0].text, c.message);
    EXPECT_EQ(host.media.size(), 1u);
    w->close();
    settle();
  }
}

TEST_F(Timer, AVolumeThatCannotBeAskedCountsAsFull)
{
  KVDSDvGrabDlg::setFreeSpace(nullptr);
  auto cam = addCamcorder();
  choose(kCamName, "take0001");
  KVDSDvGrabDlg* w = open();
  w->slotHDDRecTimer();
  EXPECT_NE(text(w, "mpHDDRecTimeAvailDispLbl"), "0sec");
  start(w);
  play(*cam, 5);
  // The capture folder goes away: its volume can no longer be asked.
  ASSERT_TRUE(QDir(dir).removeRecursively());
  ++clock;
  w->slotHDDRecTimer();
  EXPECT_EQ(text(w, "mpHDDRecTimeAvailDispLbl"), "0sec");
  EXPECT_EQ(w->recordState(), 0);
  // One box: the folder that went away is the reason, and is named; the
  // take's file went with it.
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].text, "The capture folder " + QDir::toNativeSeparators(dir) +
                                     " is not there (renamed, removed or not mounted). Choose another folder to "
                                     "record. The capture has been stopped.\nNo frame of the recording could be kept.");
}

TEST_F(Timer, WhileRecordingTheTimerCanOnlyBeShortenedToHalfAMinuteAhead)
{
  struct Case {
    const char* name;
    bool recording;
    int h, m, s;
    int shownH, shownM, shownS;
    int32_t duration;
  } cases[] = {
      {"1 minute", true, 0, 1, 0, 0, 5, 0, 300},
      {"2 minutes", true, 0, 2, 0, 0, 5, 0, 300},
      {"4 minutes", true, 0, 4, 0, 0, 4, 0, 240},
      {"6 minutes", true, 0, 6, 0, 0, 6, 0, 360},
      {"an hour, no minutes", true, 1, 0, 0, 1, 0, 0, 3600},
      {"idle, 1 minute", false, 0, 1, 0, 0, 1, 0, 60},
  };
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    choose(kCamName, "take0001", "Timer=true\nTmrHrs=0\nTmrMin=5\nTmrSec=0\n");
    KVDSDvGrabDlg* w = open();
    ASSERT_EQ(w->timerDuration(), 300);
    if (c.recording) {
      start(w);
      clock += 100;
    }
    auto* hrs = child<QSpinBox>(w, "mpHDDRecTimerHrsSpin");
    auto* min = child<QSpinBox>(w, "mpHDDRecTimerMinSpin");
    auto* sec = child<QSpinBox>(w, "mpHDDRecTimerSecSpin");
    // One field at a time, as the user turns them.
    if (c.h != hrs->value()) hrs->setValue(c.h);
    if (c.m != min->value()) min->setValue(c.m);
    if (c.s != sec->value()) sec->setValue(c.s);
    EXPECT_EQ(hrs->value(), c.shownH);
    EXPECT_EQ(min->value(), c.shownM);
    EXPECT_EQ(sec->value(), c.shownS);
    EXPECT_EQ(w->timerDuration(), c.duration);
    EXPECT_EQ(w->recordState(), c.recording ? 2 : 0);
    w->close();
    settle();
  }
}

TEST_F(Timer, SplitSizeAndSceneDetectionReachTheNextPath)
{
  const std::pair<int, int32_t> rows[] = {{0, 3784704}, {1, 2096000}, {2, 795000}, {3, 695000}, {4, 645000}};
  addCamcorder();
  choose(kCamName, "take0001");
  KVDSDvGrabDlg* w = open();
  auto* split = child<QComboBox>(w, "mpHDDRecSplitSizeCombo");
  auto* scene = child<QCheckBox>(w, "mpHDDRecSceneDetectCheck");
  auto* devices = child<QComboBox>(w, "mpCaptureDeviceCombo");
  for (const auto& [row, size] : rows) {
    SCOPED_TRACE(row);
    const int32_t before = w->graphFactory()->splitSize;
    split->setCurrentIndex(row);
    scene->setChecked(row % 2 == 1);
    // Nothing changes until a path is built.
    EXPECT_EQ(w->graphFactory()->splitSize, before);
    emit devices->activated(devices->currentIndex());
    ASSERT_TRUE(previewing(w));
    EXPECT_EQ(w->graphFactory()->splitSize, size);
    EXPECT_EQ(w->graphFactory()->sceneDetection, row % 2 == 1);
  }
}

} // namespace
