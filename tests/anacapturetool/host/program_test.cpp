// The analog capture tool in the program: the real main window lists it in
// its Tools menu, every use of the menu item opens a window of its own (the
// runs stay registered), and the help key goes through the host.
#include "app/klwiring.h"
#include "core/klcore.h"
#include "core/klshell.h"
#include "host/kltools.h"
#include "klasker.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "klstartup.h"
#include "klscriptprintf.h"

#include "programrun.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <cstdlib>

namespace {

using namespace dvtest;

std::vector<std::string> g_destinations;

class AnalogTool : public ProgramRun {
protected:
  void SetUp() override
  {
    // The layer offers its simulated QMX 80 board when first asked.
    setenv("TAV_SIMULATED_DEVICES", "1", 1);
    ProgramRun::SetUp();
  }
  static std::vector<QWidget*> windows()
  {
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("KVAnalogCaptureDlg")) found.push_back(w);
    return found;
  }
  static int runCount()
  {
    int n = 0;
    for (KLToolInstance* r = KLToolRuns(); r; r = r->next) ++n;
    return n;
  }
};

TEST_F(AnalogTool, TheMenuItemOpensAWindowEachTime)
{
  QStringList submenu;
  std::vector<std::string> helpLines, closeLines;
  size_t opened = 0, openAfterClose = 0;
  // The tool never ends its runs, so the process keeps those of earlier
  // tests: only the runs this test adds are counted.
  int runs = 0, runsAfter = 0;
  QStringList videoDevices;
  bool parented = false;
  g_destinations.clear();
  run([&](ApplicationWindow* w) {
    // The shell's manual opener, faked: it records the topic asked for.
    KLShellServices shell = KLShell();
    const KLShellServices saved = shell;
    shell.openManual = [](QWidget*, const char*, const char* destination) {
      g_destinations.push_back(destination ? destination : "(null)");
      return 1;
    };
    KLShellInstall(&shell);
    const int runsBefore = runCount();
    QAction* item = nullptr;
    for (QAction* a : w->toolsMenu()->actions()) {
      if (!a->menu() || a->text() != QLatin1String("Korvessa")) continue;
      for (QAction* b : a->menu()->actions()) {
        submenu << b->text();
        if (b->text() == QLatin1String("Analog Capture...")) item = b;
      }
    }
    ASSERT_TRUE(item);
    item->trigger();
    item->trigger();
    settle();
    const std::vector<QWidget*> open = windows();
    opened = open.size();
    ASSERT_EQ(opened, 2u);
    parented = open[0]->parentWidget() == w;
    runs = runCount() - runsBefore;
    auto* video = open[0]->findChild<QComboBox*>(QStringLiteral("pVideoDeviceCombo"));
    for (int i = 0; video && i < video->count(); ++i) videoDevices << video->itemText(i);
    if (video && video->count() > 1) {
      video->setCurrentIndex(1);
      emit video->activated(1);
    }
    // Let the board's first pictures reach the preview.
    QTest::qWait(400);
    open[0]->grab().save(home + QStringLiteral("/analog_capture_in_program.png"));
    if (const QString dir = qEnvironmentVariable("TAV_SHOT_DIR"); !dir.isEmpty())
      open[0]->grab().save(dir + QStringLiteral("/analog_capture_in_program.png"));

    g_lines.clear();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(open[0], &f1);
    for (const Line& l : g_lines) helpLines.push_back(l.text);

    g_lines.clear();
    open[0]->close();
    settle();
    for (const Line& l : g_lines) closeLines.push_back(l.text);
    openAfterClose = windows().size();
    runsAfter = runCount() - runsBefore;
    for (QWidget* o : windows()) o->close();
    settle();
    KLShellInstall(&saved);
  });
  EXPECT_EQ(g_destinations, std::vector<std::string>{"analog_capture_window"});
  EXPECT_TRUE(submenu.contains(QStringLiteral("Analog Capture..."))) << submenu.join(',').toStdString();
  EXPECT_EQ(opened, 2u);
  EXPECT_TRUE(parented);
  EXPECT_EQ(runs, 2);
  // The simulated board; the simulated DV camcorder stays out.
  EXPECT_EQ(videoDevices, (QStringList{"None selected", "Ferrand QMX 80"}));
  ASSERT_EQ(helpLines.size(), 1u);
  EXPECT_EQ(helpLines[0].rfind("KLHelp( 0x", 0), 0u) << helpLines[0];
  EXPECT_NE(helpLines[0].find("\"analog_capture_window\" );"), std::string::npos) << helpLines[0];
  // Closing sends nothing to the host: the tool never ends its runs.
  EXPECT_TRUE(closeLines.empty());
  EXPECT_EQ(openAfterClose, 1u);
  EXPECT_EQ(runsAfter, 2);
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();
  // Closing kept the device choice in the home folder.
  QFile ini(home + QStringLiteral("/kpx.vidgrab1.ini"));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_TRUE(ini.readAll().startsWith("# Tavrin V5 AnalogCapture Config File\n[Devices]\n"));
}

} // namespace
