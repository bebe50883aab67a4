// The time bar with typed times: the time dialog is answered by the test,
// message boxes by a recording asker.
#include "player/kltrimbar_gui.h"

#include "shell/klasker.h"
#include "widgets/klchoosetimedlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"
#include "widgets/kltimeentry.h"
#include "tests/widgetsgui/shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <optional>

namespace {

// Checks how a trim bar takes, refuses and shows its in, out and current times. Each test starts
// from the fixture's bar of 0 to 10 s at 25 frames per second, with in at 2, out at 6 and the
// cursor at 3. Typed times go through the real time dialog, which a timer answers, and refusals
// end up in the recording asker. Signal spies then tell which moves the bar reports to its owner.
class RecordingAsker : public KLAsker {
public:
  struct Asked {
    Kind kind;
    QString caption, text;
  };
  std::vector<Asked> asked;
  // Returns at once, so a refusal never opens a box that would hold up the test.
  int ask(Kind kind, QWidget*, const QString& caption, const QString& text, const QStringList&, int, int) override
  {
    asked.push_back({kind, caption, text});
    return 0;
  }
};

struct TimeBar : ::testing::Test {
  RecordingAsker asker;
  KLTrimBar bar{nullptr};
  QString caption;  // of the last time dialog

  void SetUp() override
  {
    KLTimeEntry::remembered() = -1;
    KLAskerSet(&asker);
    // Range and rate are set before the times, because setCurrentTime holds the cursor within the
    // range.
    KLSeekBar* s = bar.seekBar;
    s->start = 0;
    s->end = 10;
    s->frameRate = 25;
    // The 25.0 forces a floating-point division; 1 / 25 would be 0.
    s->frameDuration = 1 / 25.0;
    bar.setIO(2, 6);
    bar.setCurrentTime(3);
    bar.resize(420, 42);
    bar.show();
    QApplication::processEvents();
  }
  void TearDown() override
  {
    // The asker is a member and dies with the fixture, so it must not stay installed after the
    // test.
    KLAskerSet(nullptr);
    KLTimeEntry::remembered() = -1;
  }

  // Clicks a time button and answers its dialog with a frame number (none:
  // Cancel).
  void type(QToolButton* button, std::optional<int> frame)
  {
    caption.clear();
    // The timer has to run before the click: click() returns only after the dialog has closed, so
    // the answer must come from inside the dialog's own event loop.
    auto* poll = new QTimer(&bar);
    QObject::connect(poll, &QTimer::timeout, [this, poll, frame] {
      auto* dlg = qobject_cast<KLChooseTimeDlg*>(QApplication::activeModalWidget());
      // Not open yet: try again at the next tick. If no dialog ever appears, caption stays empty
      // and the caller's check fails.
      if (!dlg) return;
      // Stopped before answering, so that a later tick can't answer a second time.
      poll->stop();
      caption = dlg->windowTitle();
      if (!frame) {
        dlg->buttonCancel->click();
        return;
      }
      const double v = *frame;
      dlg->framesEntry->setValue(&v, nullptr, nullptr, nullptr);
      dlg->setFramesStyle();
      dlg->buttonOK->click();
    });
    poll->start(5);
    button->click();
    delete poll;
  }
};

TEST_F(TimeBar, TypedTimesAreCheckedAgainstTheBar)
{
  QSignalSpy io(&bar, &KLTrimBar::ioSegmentChanged);
  QSignalSpy current(&bar, &KLTrimBar::currentTimeChanged);
  // The rows share one bar, so their order matters; in, now and out are the values after the row.
  // In and out may not meet: frame 150 is 6 s, the out-point itself, and is refused as in-point.
  // Frame 250 is 10 s, the bar's end, and is refused too, which leaves 249 (9.96 s) as the last
  // one accepted.
  struct Case {
    QToolButton* button;
    int frame;
    const char* dialog;
    const char* refusal;  // caption of the message box, or null when taken
    double in, now, out;
  } const cases[] = {
      {bar.inLabel, 150, "Set In-point", "Invalid In-point", 2, 3, 6},
      {bar.outLabel, 50, "Set Out-point", "Invalid Out-point", 2, 3, 6},
      {bar.currentLabel, 250, "Set current time position", "Invalid time position", 2, 3, 6},
      {bar.currentLabel, 249, "Set current time position", nullptr, 2, 9.96, 6},
      {bar.outLabel, 250, "Set Out-point", "Invalid Out-point", 2, 9.96, 6},
      {bar.outLabel, 249, "Set Out-point", nullptr, 2, 9.96, 9.96},
      {bar.inLabel, 249, "Set In-point", "Invalid In-point", 2, 9.96, 9.96},
      {bar.inLabel, 25, "Set In-point", nullptr, 1, 9.96, 9.96},
  };
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dialog << " " << c.frame);
    const size_t asked = asker.asked.size();
    type(c.button, c.frame);
    EXPECT_EQ(caption, c.dialog);
    if (c.refusal) {
      // Must stop the test on failure, since back() on an empty vector is undefined.
      ASSERT_EQ(asker.asked.size(), asked + 1);
      EXPECT_EQ(asker.asked.back().kind, KLAsker::Critical);
      EXPECT_EQ(asker.asked.back().caption, c.refusal);
    } else {
      EXPECT_EQ(asker.asked.size(), asked);
      ++taken;
    }
    EXPECT_NEAR(bar.seekBar->inPoint, c.in, 1e-9);
    EXPECT_NEAR(bar.seekBar->currentTime, c.now, 1e-9);
    EXPECT_NEAR(bar.seekBar->outPoint, c.out, 1e-9);
    // A running total: an accepted time sends exactly one signal, a refused one none.
    EXPECT_EQ(io.size() + current.size(), taken);
  }
  EXPECT_EQ(asker.asked[0].text, "Specified value is not valid for In-point.");
  EXPECT_EQ(asker.asked[1].text, "Specified value is not valid for Out-point.");
  EXPECT_EQ(asker.asked[2].text, "Specified value is not valid for current time position.");
  ASSERT_EQ(io.size(), 2);
  // The second signal comes from the last row and carries both ends, though only the in-point
  // moved.
  EXPECT_NEAR(io[1][0].toDouble(), 1, 1e-9);
  EXPECT_NEAR(io[1][1].toDouble(), 9.96, 1e-9);
  ASSERT_EQ(current.size(), 1);
  EXPECT_NEAR(current[0][0].toDouble(), 9.96, 1e-9);
  EXPECT_EQ(bar.inLabel->text(), "   00:00:01:00  ");

  // Cancel changes nothing.
  type(bar.inLabel, std::nullopt);
  // Proves that the dialog did open, so the unchanged values below come from Cancel.
  EXPECT_EQ(caption, "Set In-point");
  EXPECT_NEAR(bar.seekBar->inPoint, 1, 1e-9);
  EXPECT_EQ(io.size(), 2);
}

TEST_F(TimeBar, LabelsFollowTheTimeStyle)
{
  EXPECT_EQ(bar.objectName(), "KLTrimBar");
  EXPECT_EQ(bar.height(), 42);
  EXPECT_EQ(bar.inLabel->objectName(), "tbb_txtin");
  EXPECT_EQ(bar.currentLabel->toolTip(), "Specify current frame position manually");
  struct Case {
    KLTimeStyle style;
    const char *in, *now, *out;
  } const cases[] = {
      {KLTimeTimecode, "   00:00:02:00  ", "   00:00:03:00  ", "   00:00:06:00  "},
      {KLTimeFrames, "  50  ", "  75  ", "  150  "},
      {KLTimeSeconds, "  2.00s  ", "  3.00s  ", "  6.00s  "},
  };
  // Only the style changes between rows; at 25 frames per second 2, 3 and 6 s read as frames 50,
  // 75 and 150.
  for (const Case& c : cases) {
    bar.setTimestyle(c.style);
    EXPECT_EQ(bar.inLabel->text(), c.in);
    EXPECT_EQ(bar.currentLabel->text(), c.now);
    EXPECT_EQ(bar.outLabel->text(), c.out);
  }
  saveShot(&bar, "timebar_seconds.png");
}

TEST_F(TimeBar, TheCursorStaysWithinTheBar)
{
  QSignalSpy current(&bar, &KLTrimBar::currentTimeChanged);
  struct Case {
    // The upper limit is the start of the last frame, 10 - 0.04 = 9.96, so even 9.97 is pulled
    // back; values inside the range stay as given.
    double to, at;
  } const cases[] = {{100, 9.96}, {9.97, 9.96}, {9.96, 9.96}, {-1, 0}, {4.5, 4.5}};
  for (const Case& c : cases) {
    bar.setCurrentTime(c.to);
    EXPECT_NEAR(bar.seekBar->currentTime, c.at, 1e-9) << c.to;
  }
  bar.setCurrentTime(20);
  // 9.96 s is frame 249, which is 9 full seconds (225 frames) and 24 frames.
  EXPECT_EQ(bar.currentLabel->text(), "   00:00:09:24  ");
  EXPECT_EQ(current.size(), 0);  // the owner's moves are not signalled back

  // A press on the seek bar is passed on, within the bar too.
  bar.setCurrentTime(1);
  // Two pixels from the right edge, where the press is held to the last frame's start.
  QTest::mouseClick(bar.seekBar, Qt::LeftButton, {}, QPoint(bar.seekBar->width() - 2, 10));
  ASSERT_EQ(current.size(), 1);
  EXPECT_NEAR(current[0][0].toDouble(), 9.96, 1e-9);
  bar.setIO(2, 6);
  bar.setCurrentTime(4);
  saveShot(&bar, "timebar_timecode.png");
}

} // namespace
