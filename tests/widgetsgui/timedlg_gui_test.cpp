// The time entry dialog driven through its fields.
#include "widgets/klchoosetimedlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimeentry.h"
#include "shell/klasker.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Opens the time dialog on a caller's double, types and clicks in its timecode, seconds and frames
// rows, and checks what OK or Cancel leaves behind. The row with the focus has the bold label and
// is the one OK reads; a bad entry leads to a message and keeps the dialog open. An accepted
// dialog writes the time back and remembers its row, which the next dialog starts in. That memory
// and the installed asker outlive a single dialog, so the fixture resets both around each test.
struct Asked {
  KLAsker::Kind kind;
  QString caption, text;
};

class RecordingAsker : public KLAsker {
public:
  std::vector<Asked> asked;
  // Returning at once keeps a message from blocking the test; the call is kept for checking
  // afterwards.
  int ask(Kind kind, QWidget*, const QString& caption, const QString& text, const QStringList&, int, int) override
  {
    asked.push_back({kind, caption, text});
    return 0;
  }
};

struct TimeDialog : ::testing::Test {
  RecordingAsker asker;
  void SetUp() override
  {
    // -1 means no row is remembered, so the style passed by the caller decides the starting row.
    KLTimeEntry::remembered() = -1;
    KLAskerSet(&asker);
  }
  void TearDown() override
  {
    // The asker is a member of this fixture and must be taken out before it is destroyed.
    KLAskerSet(nullptr);
    KLTimeEntry::remembered() = -1;
  }
  static void open(KLChooseTimeDlg& dlg)
  {
    dlg.show();
    // Focus changes need an active window; without it the bold label and focusWidget checks could
    // not be relied on.
    QApplication::setActiveWindow(&dlg);
    QApplication::processEvents();
  }
  static bool bold(QLabel* l) { return l->font().weight() == QFont::Bold; }
};

TEST_F(TimeDialog, OpensWithTheSameTimeInEveryRow)
{
  // 3725.48 s is 3600 + 2 * 60 + 5.48; the rest, 0.48 * 25, is frame 12, and the whole is 3725.48
  // * 25 = 93137 frames.
  double t = 3725.48;
  KLChooseTimeDlg dlg(nullptr, "Set In point", &t, 25, KLTimeSeconds);
  EXPECT_EQ(dlg.windowTitle(), "Set In point");
  EXPECT_EQ(dlg.valHH->text(), "01");
  EXPECT_EQ(dlg.valMM->text(), "02");
  EXPECT_EQ(dlg.valSS->text(), "05");
  EXPECT_EQ(dlg.valFF->text(), "12");
  EXPECT_EQ(dlg.secondsEntry->lineEdit->text(), "3725.48");
  EXPECT_EQ(dlg.framesEntry->lineEdit->text(), "93137");
  EXPECT_TRUE(bold(dlg.secondsLabel));
  EXPECT_FALSE(bold(dlg.timecodeLabel) || bold(dlg.frameLabel));
  open(dlg);
  EXPECT_EQ(dlg.focusWidget(), dlg.secondsEntry->lineEdit);
  saveShot(&dlg, "time_dialog.png");
}

TEST_F(TimeDialog, BoldLabelFollowsTheFocusAndOkReadsThatRow)
{
  double t = 0.48;
  KLChooseTimeDlg dlg(nullptr, "Time", &t, 25, KLTimeFrames);
  open(dlg);
  EXPECT_TRUE(bold(dlg.frameLabel));
  QTest::mouseClick(dlg.secondsEntry->lineEdit, Qt::LeftButton);
  EXPECT_TRUE(bold(dlg.secondsLabel));
  EXPECT_FALSE(bold(dlg.frameLabel));
  QTest::mouseClick(dlg.valMM, Qt::LeftButton);
  EXPECT_TRUE(bold(dlg.timecodeLabel));
  EXPECT_EQ(dlg.timeStyle, 1);

  // An empty field: the message, and the dialog stays open.
  dlg.valMM->selectAll();
  QTest::keyClick(dlg.valMM, Qt::Key_Backspace);
  QTest::mouseClick(dlg.buttonOK, Qt::LeftButton);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Critical);
  EXPECT_EQ(asker.asked[0].caption, "Invalid Timecode");
  EXPECT_EQ(asker.asked[0].text, "Not all Timecode fields are valid.");
  EXPECT_TRUE(dlg.isVisible());
  // A refused OK must leave both the caller's time and the remembered row untouched.
  EXPECT_EQ(t, 0.48);
  EXPECT_EQ(KLTimeEntry::remembered(), -1);

  // Minutes of 60 are no better.
  QTest::keyClicks(dlg.valMM, "60");
  QTest::mouseClick(dlg.buttonOK, Qt::LeftButton);
  EXPECT_EQ(asker.asked.size(), 2u);
  EXPECT_TRUE(dlg.isVisible());
  dlg.valMM->selectAll();
  QTest::keyClicks(dlg.valMM, "01");
  // Typing in one row leaves the others as they were.
  EXPECT_EQ(dlg.secondsEntry->lineEdit->text(), "0.48");
  QTest::mouseClick(dlg.buttonOK, Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // One minute plus the 12 frames already in the row: 60 + 12 / 25 = 60.48.
  EXPECT_DOUBLE_EQ(t, 60.48);
  EXPECT_EQ(asker.asked.size(), 2u);

  // The next dialog starts in the timecode row whatever its caller asks.
  KLChooseTimeDlg next(nullptr, "Time", &t, 25, KLTimeFrames);
  open(next);
  EXPECT_EQ(next.timeStyle, 1);
  EXPECT_TRUE(bold(next.timecodeLabel));
  EXPECT_EQ(next.focusWidget(), next.valSS);
}

TEST_F(TimeDialog, FramesRowAndLongTimes)
{
  double t = 0;
  KLChooseTimeDlg frames(nullptr, "Time", &t, 25, KLTimeFrames);
  open(frames);
  frames.framesEntry->lineEdit->selectAll();
  QTest::keyClicks(frames.framesEntry->lineEdit, "50");
  QTest::mouseClick(frames.buttonOK, Qt::LeftButton);
  EXPECT_EQ(t, 2.0);

  // 25 hours come back unchanged from the timecode row.
  KLTimeEntry::remembered() = -1;
  t = 90000;
  KLChooseTimeDlg day(nullptr, "Time", &t, 25, KLTimeTimecode);
  open(day);
  // 90000 / 3600 = 25: the hours are not wrapped at 24.
  EXPECT_EQ(day.valHH->text(), "25");
  QTest::mouseClick(day.buttonOK, Qt::LeftButton);
  EXPECT_EQ(t, 90000);
}

TEST_F(TimeDialog, RunGivesZeroOnCancelAndChangesNothing)
{
  double t = 12.5;
  // The timer is set first because run blocks; it fires inside the dialog's own event loop and
  // clicks there.
  QTimer::singleShot(0, [] {
    auto* dlg = qobject_cast<KLChooseTimeDlg*>(QApplication::activeModalWidget());
    if (dlg) dlg->buttonCancel->click();
  });
  EXPECT_EQ(KLChooseTimeDlg::run(nullptr, "Time", &t, 25, KLTimeSeconds), 0);
  EXPECT_EQ(t, 12.5);
  EXPECT_EQ(KLTimeEntry::remembered(), -1);

  QTimer::singleShot(0, [] {
    auto* dlg = qobject_cast<KLChooseTimeDlg*>(QApplication::activeModalWidget());
    if (dlg) dlg->buttonOK->click();
  });
  EXPECT_EQ(KLChooseTimeDlg::run(nullptr, "Time", &t, 25, KLTimeSeconds), 1);
  EXPECT_EQ(t, 12.5);
  EXPECT_EQ(KLTimeEntry::remembered(), 2);
}

} // namespace
