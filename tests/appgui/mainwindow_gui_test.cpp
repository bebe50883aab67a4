// The status bar's time display in the real main window, made through the
// start-up wiring.
#include "widgets/kltimestyle_gui.h"
#include "shell/klasker.h"
#include "app/klmainwindow.h"
#include "app/klwiring.h"
#include "shell/klstartup.h"
#include "core/kllog.h"
#include "tests/appgui/keeplog.h"
#include "tests/widgetsgui/shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStatusBar>

namespace {

class SilentAsker : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString&, const QStringList&, int, int) override { return -1; }
};

TEST(MainWindow, StatusBarShowsTheTimeDisplayOfTheWidgets)
{
  KeepLog keepLog;
  SilentAsker asker;
  KLAskerSet(&asker);
  KLProgramSetup();
  KLInstallSubsystemSteps();
  const auto create = KLStartup().createTimeDisplay;
  ASSERT_NE(create, nullptr);
  // Only the time display: the rest of the program stays out of this test.
  KLStartup() = {};
  KLStartup().createTimeDisplay = create;

  auto* w = new ApplicationWindow;
  auto* time = w->findChild<KLTimeLineEdit*>("timedisplay");
  ASSERT_NE(time, nullptr);
  EXPECT_TRUE(time->isReadOnly());
  EXPECT_TRUE(time->isHidden());
  EXPECT_TRUE(time->text().isEmpty());
  EXPECT_EQ(time->font().pointSize(), 12);
  const int width = QFontMetrics(time->font()).horizontalAdvance(QStringLiteral("_00:00:00:00_"));
  EXPECT_EQ(time->width(), width);

  // Shown with a time, as a person would see it.
  time->setText(formatTime(3661.5, 25, KLTimeTimecode));
  time->show();
  w->resize(900, 500);
  w->show();
  QApplication::processEvents();
  EXPECT_EQ(time->width(), width);
  EXPECT_TRUE(time->isVisible());
  EXPECT_TRUE(saveShot(w, "main_window_time.png"));
  EXPECT_TRUE(saveShot(w->statusBar(), "status_bar_time.png"));

  delete w;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLStartup() = {};
  KLAskerSet(nullptr);
}

} // namespace
