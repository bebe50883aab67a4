// The capture tool in the program: the real main window lists it in its
// Tools menu, and the menu item opens the capture window, whose help key and
// closing go through the host's script functions.
#include "app/klwiring.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klmedia.h"
#include "core/klcore.h"
#include "core/klshell.h"
#include "core/klinstance.h"
#include "host/klbrowserfacade.h"
#include "host/klservices.h"
#include "host/kltools.h"
#include "klasker.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "klstartup.h"
#include "klscriptprintf.h"
#include "kldevices.h"
#include "kldvdevice.h"

#include "programrun.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QComboBox>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace dvtest;

// Runs the real program and, in the callback that run() calls once start-up has finished, opens
// the capture tool or sends script lines as a tool would. What the callback sees is copied into
// locals of the test, because windows and tool runs do not outlast the program's run; most checks
// therefore follow after run() returns. Calls that reach the host are seen in two ways: g_lines
// keeps the text of script lines, while fakes placed in the shell and browser service tables
// record their arguments in g_manuals and g_media.
struct Manual {
  QWidget* parent;
  std::string file, destination;
};
// Global because the fake opener captures nothing and so cannot reach a test's locals; the test
// clears it before use.
std::vector<Manual> g_manuals;

class ToolsMenu : public ProgramRun {
protected:
  // Walks the linked list of registered tools. Sign may be null, so it is tested before a string
  // is built from it. The result is null when no tool carries this sign.
  static KLToolEntry* captureTool()
  {
    for (KLToolEntry* e = KLToolFirst(); e; e = e->next)
      if (e->Sign && std::string(e->Sign) == "CaptureTool (KL2 Plug-in)") return e;
    return nullptr;
  }

  // Finds the window by object name among the top-level widgets; null means it is not open, which
  // the tests assert against.
  static QWidget* captureWindow()
  {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("KVDSDvGrabDlg")) return w;
    return nullptr;
  }

};

TEST_F(ToolsMenu, TheMenuItemOpensTheWindowWhoseHelpAndCloseReachTheHost)
{
  g_manuals.clear();
  QStringList submenu;
  bool opened = false, parented = false, modal = false;
  KLInstance* runInstance = nullptr;
  KLToolInstance* runsWhileOpen = nullptr;
  KLToolInstance* otherRun = nullptr;
  KLToolEntry* runTool = nullptr;
  int runKind = 0;
  QPointer<QWidget> window;
  QWidget* windowAddress = nullptr;
  std::vector<std::string> helpLines, exitLines;
  // A dummy address that is never dereferenced: the final check for null can pass only if the
  // callback has really stored the list's state.
  KLToolInstance* runsAfter = reinterpret_cast<KLToolInstance*>(1);

  run([&](ApplicationWindow* w) {
    // The shell's manual opener, faked: it records what it was asked.
    KLShellServices shell = KLShell();
    // A second, untouched copy of the table, since the first is about to get the fake; it is
    // reinstalled once the window has closed.
    const KLShellServices saved = shell;
    shell.openManual = [](QWidget* parent, const char* file, const char* destination) {
      // A null argument is recorded as "(null)", because building a std::string from null is
      // undefined.
      g_manuals.push_back({parent, file ? file : "(null)", destination ? destination : "(null)"});
      return 1;
    };
    KLShellInstall(&shell);

    QAction* item = nullptr;
    for (QAction* a : w->toolsMenu()->actions()) {
      if (!a->menu() || a->text() != QLatin1String("Korvessa")) continue;
      for (QAction* b : a->menu()->actions()) {
        submenu << b->text();
        if (b->text() == QLatin1String("DV-Capture...")) item = b;
      }
    }
    // A failed ASSERT leaves only this callback. run() still quits the program, and the outer
    // checks then see the locals as they stood.
    ASSERT_TRUE(item);
    item->trigger();
    QCoreApplication::processEvents();
    // Noted first and closed afterwards, so that an unexpected modal box fails the test without
    // blocking the steps that follow.
    modal = QApplication::activeModalWidget() != nullptr;
    if (QWidget* m = QApplication::activeModalWidget()) m->close();
    window = captureWindow();
    ASSERT_TRUE(window);
    // The QPointer turns null when the window is deleted, so the plain address is kept for
    // comparing with the manual's recorded parent later.
    windowAddress = window;
    opened = window->isVisible();
    parented = window->parentWidget() == w;
    runsWhileOpen = KLToolRuns();
    // The tool and the call's kind are read while the run exists. After closing, runInstance
    // serves only as a number for the expected exit line.
    if (runsWhileOpen) {
      runInstance = &runsWhileOpen->inst;
      otherRun = runsWhileOpen->next;
      runTool = runsWhileOpen->tool;
      runKind = runInstance->Context->Kind;
    }
    window->grab().save(home + QStringLiteral("/dv_capture_in_program.png"));
    if (const QString dir = qEnvironmentVariable("TAV_SHOT_DIR"); !dir.isEmpty())
      window->grab().save(dir + QStringLiteral("/dv_capture_in_program.png"));

    // Cleared so that only lines caused by the key press are collected; sendEvent returns after
    // the window has handled it.
    g_lines.clear();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &f1);
    for (const Line& l : g_lines) helpLines.push_back(l.text);

    g_lines.clear();
    window->close();
    // Runs the deferred deletions, so that the window is really gone before the exit lines and the
    // list of runs are read.
    settle();
    for (const Line& l : g_lines) exitLines.push_back(l.text);
    runsAfter = KLToolRuns();
    KLShellInstall(&saved);
  });

  // The playback and analog capture tools sit beside it when their modules
  // are built too.
  EXPECT_TRUE(submenu.contains("DV-Capture...")) << submenu.join(',').toStdString();
  // Optional neighbours are taken out, so {"DV-Capture...", "DV-Playback..."} becomes
  // {"DV-Capture..."}. A second capture entry would stay and fail the comparison.
  submenu.removeAll("DV-Playback...");
  submenu.removeAll("Analog Capture...");
  EXPECT_EQ(submenu, QStringList{"DV-Capture..."});
  EXPECT_TRUE(opened);
  EXPECT_TRUE(parented);
  EXPECT_FALSE(modal) << "the tool ran more than once";
  ASSERT_TRUE(runsWhileOpen);
  EXPECT_EQ(otherRun, nullptr);
  EXPECT_EQ(runTool, captureTool());
  EXPECT_EQ(runKind, KL_CALL_TOOL);

  char address[32];
  // Writes the address the way script lines carry it: an instance at 0x55AB gives the expected
  // text "KLToolExit( 0x55AB );".
  std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(uintptr_t(runInstance)));
  ASSERT_EQ(helpLines.size(), 1u);
  // Only the start is compared, as the rest holds an address the test does not know.
  EXPECT_EQ(helpLines[0].rfind("KLHelp( 0x", 0), 0u) << helpLines[0];
  ASSERT_EQ(g_manuals.size(), 1u);
  EXPECT_EQ(g_manuals[0].parent, windowAddress);
  EXPECT_EQ(g_manuals[0].destination, "dv_capture_window");
  EXPECT_EQ(g_manuals[0].file, "");

  // Closing ends the run: the window is gone and so is the run.
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(exitLines, std::vector<std::string>{"KLToolExit( " + std::string(address) + " );"});
  EXPECT_EQ(runsAfter, nullptr);
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();

  // The host's home folder holds the settings the window wrote on closing,
  // its capture folder by default that same home.
  QFile settings(home + QStringLiteral("/kv_capture.ini"));
  // Opened without text translation, so the line ends stay visible and the match covers the whole
  // Dir line, not just part of a longer path.
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(settings.readAll()).contains(QStringLiteral("\r\nDir=") + home + QStringLiteral("\r\n")));
}

// One call of the faked browser function. Both hand-off forms arrive here as 16-bit text, even the
// one sent with an 8-bit file name.
struct Media {
  std::u16string folder, file;
};
std::vector<Media> g_media;

// The hand-off lines of the two capture tools, sent as they send them through
// a tool run's instance, reach the program's media browser.
TEST_F(ToolsMenu, BothFormsOfTheBrowserHandOffReachTheBrowser)
{
  g_media.clear();
  // Starts at -1, so the 1 checked later proves that the script line wrote through the address it
  // was given.
  int result16 = -1;
  bool browser = false;
  run([&](ApplicationWindow*) {
    KLBrowserFacade facade = KLBrowser();
    const KLBrowserFacade saved = facade;
    browser = facade.instance() != nullptr;
    facade.addMediaToFolder = [](void*, const char16_t* folder, const char16_t* file) {
      g_media.push_back({folder ? folder : u"(null)", file ? file : u"(null)"});
    };
    KLBrowserFacadeInstall(&facade);

    // Stands in for a tool's run: the lines below go out through this instance, marked as a tool
    // call, and it is released only after the last one.
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_TOOL;
    // The DV capture tool: 16-bit texts and a result it does not read.
    char16_t folder[] = u"Captured";
    char16_t path[] = u"/home/user/capture0001.avi";
    // The line carries addresses, not the texts themselves, so folder, path and result16 must stay
    // alive while it is executed.
    ScriptPrintf(&inst, "*(int *)" KL_PTR " = KLBrowserAddMedia( (word *)" KL_PTR ", (word *)" KL_PTR " );",
                 KL_ADDR(&result16), KL_ADDR(folder), KL_ADDR(path));
    // The analog capture tool: an 8-bit file name.
    const char name[] = "/home/user/analog.mpg";
    ScriptPrintf(&inst, "KLBrowserAddMedia( \"Captured\", (string)(char*)" KL_PTR " );", KL_ADDR(name));
    KLInstanceRelease(&inst);
    // Puts the real browser functions back; the recording test below looks for its file in the
    // real browser.
    KLBrowserFacadeInstall(&saved);
  });
  EXPECT_TRUE(browser);
  EXPECT_EQ(result16, 1);
  ASSERT_EQ(g_media.size(), 2u);
  EXPECT_EQ(g_media[0].folder, u"Captured");
  EXPECT_EQ(g_media[0].file, u"/home/user/capture0001.avi");
  EXPECT_EQ(g_media[1].folder, u"Captured");
  EXPECT_EQ(g_media[1].file, u"/home/user/analog.mpg");
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();
}

} // namespace

namespace {

// Opens the capture tool from the Tools menu's "Korvessa" submenu, which may
// hold the playback tool too.
void openCaptureTool(ApplicationWindow* w)
{
  // Does nothing when the submenu or item is missing; callers notice because captureWindow() then
  // returns null.
  for (QAction* a : w->toolsMenu()->actions())
    if (a->menu() && a->text() == QLatin1String("Korvessa"))
      for (QAction* b : a->menu()->actions())
        if (b->text() == QLatin1String("DV-Capture...")) b->trigger();
}

// Quitting the program with the capture window open.
TEST_F(ToolsMenu, QuittingWithTheWindowOpen)
{
  QPointer<QWidget> window;
  const int rc = run([&](ApplicationWindow* w) {
    openCaptureTool(w);
    QCoreApplication::processEvents();
    window = captureWindow();
    ASSERT_TRUE(window);
  });
  // The guard in run() exits with 99 if the program hangs, so 0 also shows that the open window
  // did not block quitting.
  EXPECT_EQ(rc, 0);
  settle();
  EXPECT_TRUE(window.isNull());
  EXPECT_EQ(KLToolRuns(), nullptr);
}

} // namespace

namespace {

// A recording made with the capture window in the program appears in the
// media browser's folder "Captured".
TEST_F(ToolsMenu, ARecordingAppearsInTheBrowsersCapturedFolder)
{
  // The simulated camcorder is set up before the program runs, so that the device named in the
  // settings is there when the window opens.
  const bool wasManual = fg::ClockManual();
  fg::SetClockManual(true);
  fg::ClearSimulatedDevices();
  fg::OfferSimulatedDevices(true);
  auto cam = std::make_shared<fg::SimulatedCamcorder>();
  fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam));
  const QString dir = home + QStringLiteral("/caps");
  // Empties the folder, so that a real0001.avi found at the end can only come from this recording.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  {
    // Written after SetUp has removed the old settings. The end of the block closes the file, so
    // its content is on disk before the window reads it.
    QFile settings(home + QStringLiteral("/kv_capture.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write(QStringLiteral("[Capture]\nDevice=@device:sim:dv-camcorder-1\nDir=%1\nFile=real0001\n")
                       .arg(dir)
                       .toUtf8());
  }

  bool recordable = false, listed = false;
  QString media, next;
  run([&](ApplicationWindow* w) {
    openCaptureTool(w);
    QCoreApplication::processEvents();
    QPointer<QWidget> window = captureWindow();
    ASSERT_TRUE(window);
    auto* start = window->findChild<QPushButton*>(QStringLiteral("mpHDDRecStartBtn"));
    recordable = start && start->isEnabled();
    if (!recordable) return;
    start->click();
    // Plays ten frame periods, 10 * 40 = 400 on the manual clock, with the due frames delivered
    // after each step.
    for (int i = 0; i < 10; ++i) {
      fg::AdvanceClock(40);
      cam->deliverDue();
    }
    window->findChild<QPushButton*>(QStringLiteral("mpHDDRecStopBtn"))->click();
    next = window->findChild<QComboBox*>(QStringLiteral("mpCaptureFileCombo"))->currentText();
    // Looked up while the program still runs, and the path is copied into a QString because the
    // item belongs to the browser.
    if (auto* browser = static_cast<KLClipBoardWindow*>(KLBrowser().instance())) {
      KLCBItem* item = browser->projectTab()->itemByPath(QStringLiteral("Captured/real0001.avi"), CBK_Media, 0);
      listed = item != nullptr;
      if (item && item->media) media = QString::fromUtf8(item->media->path);
    }
    window->close();
    settle();
  });
  // Restored ahead of the checks, since a failing ASSERT would leave the test and skip these
  // lines.
  fg::ClearSimulatedDevices();
  fg::OfferSimulatedDevices(false);
  fg::SetClockManual(wasManual);

  ASSERT_TRUE(recordable);
  EXPECT_TRUE(listed);
  EXPECT_EQ(media, dir + QStringLiteral("/real0001.avi"));
  // Stopping moves the file name on by one, from real0001 to real0002, so that the next take gets
  // a name of its own.
  EXPECT_EQ(next, QStringLiteral("real0002"));
  // With ten periods played, the file must be larger than 10 * 144000 = 1440000 bytes.
  EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/real0001.avi")).size() > 10 * 144000);
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();
}

} // namespace
