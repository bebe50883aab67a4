// The number and angle value dialogs run through exec(), typed into and
// clicked by a timer, their messages answered through the asker; and the
// preferences' number rows opening the number dialog.
#include "widgets/klchoosefloatdlg_gui.h"
#include "widgets/klwidgetsinstall_gui.h"

#include "shell/klasker.h"
#include "shell/klprefs.h"
#include "shell/klprefsdlg.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <vector>

namespace {

struct Asked {
  QString caption, text;
};

// Answers at once with 0 and opens no window, so a message raised in the middle of a step does not
// start a modal loop of its own that nobody would close.
class RecordingAsker : public KLAsker {
public:
  std::vector<Asked> asked;
  int ask(Kind kind, QWidget*, const QString& caption, const QString& text, const QStringList&, int, int) override
  {
    // A message of another kind fails the test but is still recorded, so the later checks on its
    // text run as well.
    EXPECT_EQ(kind, Critical);
    asked.push_back({caption, text});
    return 0;
  }
};

// The asker is set by address and lives in the fixture, so TearDown takes it out before the
// fixture is destroyed. Each test gets a fresh fixture and so starts with an empty list.
struct Dialogs : ::testing::Test {
  RecordingAsker asker;
  void SetUp() override { KLAskerSet(&asker); }
  void TearDown() override { KLAskerSet(nullptr); }

  // Runs the dialog with each step done in turn once it is shown.
  static int run(QDialog& dlg, std::vector<std::function<void()>> steps)
  {
    // The timer can fire only once exec() runs its event loop, which is why it is set before that
    // call. The steps are copied into the lambda, but what they capture by reference are the
    // test's locals, alive until run() returns.
    QTimer::singleShot(0, &dlg, [&dlg, steps] {
      for (const auto& step : steps) {
        // A step that closed the dialog ends the run, so the steps after it are skipped, not done
        // on a hidden window.
        if (!dlg.isVisible()) return;
        step();
      }
      // Without this, an OK refused in the last step would leave exec() waiting for ever. The
      // reject shows up as a result of 0.
      if (dlg.isVisible()) dlg.reject();
    });
    return dlg.exec();
  }
  static void type(QLineEdit* box, const QString& text)
  {
    // The typed keys replace the selection; without it they would be added to the number already
    // in the box.
    box->selectAll();
    QTest::keyClicks(box, text);
  }
};

TEST_F(Dialogs, NumberDialogRefusesOutOfRangeAndAcceptsAtTheLimit)
{
  double value = 0.5;
  const double lo = 0, hi = 1;
  KLChooseFloatDlg dlg(nullptr, QString(), &value, &lo, &hi, 2);
  EXPECT_EQ(dlg.windowTitle(), "Edit Parameter Value");
  EXPECT_EQ(dlg.size(), QSize(294, 108));
  EXPECT_EQ(dlg.valueBox->text(), "0.50");
  EXPECT_EQ(dlg.valueBox->selectedText(), "0.50");
  EXPECT_EQ(dlg.minMaxText->text(), "Minimum value is 0.00\nMaximum value is 1.00");
  // Neither editable limit was passed, so there is nothing to extend: no button and no extension
  // widget.
  EXPECT_EQ(dlg.buttonExt, nullptr);
  EXPECT_EQ(dlg.findChild<QWidget*>("CFext"), nullptr);
  const int result = run(dlg, {[&] {
                                 // Asks the dialog, not the application, for its focus widget,
                                 // which also works when the window is not the active one.
                                 EXPECT_EQ(dlg.focusWidget(), dlg.valueBox);
                                 type(dlg.valueBox, "1.5");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                                 EXPECT_TRUE(dlg.isVisible());
                                 EXPECT_EQ(value, 0.5);
                               },
                               [&] {
                                 // The limit itself is allowed: 1 with a maximum of 1 is accepted,
                                 // where 1.5 was refused.
                                 type(dlg.valueBox, "1");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                               }});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(value, 1);
  // An assert, since the lines below index the first message.
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].caption, "Invalid input");
  EXPECT_EQ(asker.asked[0].text, "Value is out of range.\nPlease type in a value from Minimum to Maximum.");
}

TEST_F(Dialogs, CancelWritesNothingAndWholeNumbersAreCut)
{
  double value = 12.7, editHi = 20;
  const double lo = 0, hi = 100;
  KLChooseFloatDlg dlg(nullptr, "Size", &value, &lo, &hi, 0, nullptr, &editHi);
  EXPECT_EQ(dlg.windowTitle(), "Size");
  // With no decimals 12.7 is cut to 12, not rounded to 13.
  EXPECT_EQ(dlg.valueBox->text(), "12");
  const int result = run(dlg, {[&] {
                          type(dlg.valueBox, "50");
                          QTest::mouseClick(dlg.buttonCancel, Qt::LeftButton);
                        }});
  EXPECT_EQ(result, 0);
  // The fraction is still there: neither the typed 50 nor the 12 shown in the box was written
  // back.
  EXPECT_EQ(value, 12.7);
  EXPECT_EQ(editHi, 20);
}

TEST_F(Dialogs, ExtensionOpensAndClosesMovingTheFocus)
{
  double value = 1, editHi = 2;
  const double lo = 0, hi = 10;
  KLChooseFloatDlg dlg(nullptr, "Gain", &value, &lo, &hi, 2, nullptr, &editHi);
  // The limit passed is 10, but with an editable maximum the text names no fixed one.
  EXPECT_EQ(dlg.minMaxText->text(), "Minimum value is 0.00\nMaximum value is Unlimited");
  ASSERT_NE(dlg.buttonExt, nullptr);
  EXPECT_EQ(dlg.buttonExt->geometry(), QRect(262, 72, 26, 24));
  EXPECT_EQ(dlg.ext->minBox, nullptr);
  ASSERT_NE(dlg.ext->maxBox, nullptr);
  EXPECT_EQ(dlg.ext->maxBox->text(), "2.00");
  const int result = run(dlg, {[&] {
                                 QTest::mouseClick(dlg.buttonExt, Qt::LeftButton);
                                 EXPECT_TRUE(dlg.ext->isVisible());
                                 EXPECT_EQ(dlg.extOpen, 1);
                                 EXPECT_EQ(dlg.height(), 108 + 86);
                                 // With no minimum box the focus goes to the maximum; where both
                                 // exist it goes to the minimum.
                                 EXPECT_EQ(dlg.focusWidget(), dlg.ext->maxBox);
                                 saveShot(&dlg, "choosefloat-extension.png");
                                 QTest::mouseClick(dlg.buttonExt, Qt::LeftButton);
                                 EXPECT_FALSE(dlg.ext->isVisible());
                                 EXPECT_EQ(dlg.height(), 108);
                                 EXPECT_EQ(dlg.focusWidget(), dlg.valueBox);
                                 // Opened a third time, so that the next step presses OK with the
                                 // extension showing.
                                 QTest::mouseClick(dlg.buttonExt, Qt::LeftButton);
                               },
                               [&] {
                                 // An editable maximum of 2 with the value 5
                                 // becomes 5.
                                 type(dlg.valueBox, "5");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                               }});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(editHi, 5);
  // Going over the editable maximum raises it without a message, as 5 is still under the fixed
  // limit of 10.
  EXPECT_TRUE(asker.asked.empty());
}

TEST_F(Dialogs, BothEditableLimitsRefuseAnInvertedRange)
{
  double value = 2, editLo = 0, editHi = 4;
  const double lo = 0, hi = 10;
  KLChooseFloatDlg dlg(nullptr, "Gain", &value, &lo, &hi, 1, &editLo, &editHi);
  const int result = run(dlg, {[&] {
                                 QTest::mouseClick(dlg.buttonExt, Qt::LeftButton);
                                 EXPECT_EQ(dlg.focusWidget(), dlg.ext->minBox);
                                 type(dlg.ext->minBox, "3");
                                 // The value 2 lies between the typed limits 3 and 1. Fitting each
                                 // limit to the value first would give 2 and 2 and hide the
                                 // inversion, so the refusal has to come from the limits as typed.
                                 type(dlg.ext->maxBox, "1");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                               },
                               [&] {
                                 // The minimum box still holds 3 from the first step; only the
                                 // maximum is put right.
                                 type(dlg.ext->maxBox, "8");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                               }});
  EXPECT_EQ(result, 1);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].text, "Invalid Min/Max range.\nMax value must be greater than Min one.");
  EXPECT_EQ(editLo, 2);  // lowered to the value
  EXPECT_EQ(editHi, 8);
}

TEST_F(Dialogs, AngleDialogSplitsAndComposes)
{
  double degrees = -400;
  KLChooseAngleDlg dlg(nullptr, "Angle", &degrees, 2);
  EXPECT_EQ(dlg.windowTitle(), "Angle");
  EXPECT_EQ(dlg.size(), QSize(294, 92));
  // Both parts carry the sign: -400 is -1 x 360 - 40, not -2 turns and 320.
  EXPECT_EQ(dlg.turnsBox->text(), "-1");
  EXPECT_EQ(dlg.valueBox->text(), "-40.00");
  EXPECT_EQ(dlg.valueLabel->text(), QString("Value ") + QChar(0xB0));
  const int result = run(dlg, {[&] {
                                 type(dlg.turnsBox, "1.5");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                                 EXPECT_EQ(degrees, -400);
                                 saveShot(&dlg, "chooseangle.png");
                               },
                               [&] {
                                 type(dlg.turnsBox, "2");
                                 // More than a full turn is accepted in the degrees box and added
                                 // as it is: 2 x 360 + 400 = 1120.
                                 type(dlg.valueBox, "400");
                                 QTest::mouseClick(dlg.buttonOk, Qt::LeftButton);
                               }});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(degrees, 1120);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].caption, "Edit Value error");
  EXPECT_EQ(asker.asked[0].text, "Invalid value.\nPlease type in a correct integer number.");
}

TEST_F(Dialogs, PreferencesNumberRowsOpenTheNumberDialog)
{
  KLPrefsDefaults();
  KLWidgetsInstall();
  KLPrefs prefs;
  KLPrefsItem* row = prefs.findRow("Windows/Preview/Scrubbing preview audio frames");
  ASSERT_NE(row, nullptr);
  // Copied out while the dialog is open, as the checks run after it has closed.
  QString caption, limits;
  // Set before the row is pressed, because that call returns only when the dialog closes.
  QTimer::singleShot(0, [&] {
    auto* dlg = qobject_cast<KLChooseFloatDlg*>(QApplication::activeModalWidget());
    // Inside the lambda a failed assert leaves only the lambda; the test itself goes on to the
    // checks below.
    ASSERT_NE(dlg, nullptr);
    caption = dlg->windowTitle();
    limits = dlg->minMaxText->text();
    type(dlg->valueBox, "7");
    saveShot(dlg, "prefs-number.png");
    QTest::mouseClick(dlg->buttonOk, Qt::LeftButton);
  });
  prefs.tree()->slotPressed(row, 1);
  EXPECT_EQ(caption, "Scrubbing preview audio frames");
  EXPECT_EQ(limits, "Minimum value is 0\nMaximum value is 1024");
  EXPECT_EQ(row->workNumber, 7);
  // Takes the number dialog out of the preferences again, so it does not carry over into tests run
  // later in the same process.
  KLPrefsSetNumberDialog(nullptr);
}

}  // namespace
