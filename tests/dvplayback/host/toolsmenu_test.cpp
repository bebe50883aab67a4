// The playback tool in the program: the real main window lists it in its
// Tools menu beside the capture tool, each refuses to open while the other's
// window is open, and the playback window's help key and closing go through
// the host's script functions. The simulated camcorder is offered as the
// environment asks.
#include "app/klwiring.h"
#include "core/klcore.h"
#include "core/klshell.h"
#include "host/klservices.h"
#include "host/kltools.h"
#include "host/klbrowserfacade.h"
#include "klasker.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "klstartup.h"

#include "programrun.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace dvtest;

std::vector<std::string> g_manuals;

class ToolsMenu : public ProgramRun {
protected:
  void SetUp() override
  {
    // A person trying the tools without a camcorder.
    setenv("TAV_SIMULATED_DEVICES", "1", 1);
    ProgramRun::SetUp();
  }

  static QAction* item(ApplicationWindow* w, const char* text)
  {
    for (QAction* a : w->toolsMenu()->actions())
      if (a->menu() && a->text() == QLatin1String("Korvessa"))
        for (QAction* b : a->menu()->actions())
          if (b->text() == QLatin1String(text)) return b;
    return nullptr;
  }
  static std::vector<KLToolInstance*> runs()
  {
    std::vector<KLToolInstance*> all;
    for (KLToolInstance* r = KLToolRuns(); r; r = r->next) all.push_back(r);
    return all;
  }
  static QStringList korvessa(ApplicationWindow* w)
  {
    QStringList items;
    for (QAction* a : w->toolsMenu()->actions())
      if (a->menu() && a->text() == QLatin1String("Korvessa"))
        for (QAction* b : a->menu()->actions()) items << b->text();
    return items;
  }
  static QWidget* window(const char* name)
  {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String(name) && w->isVisible()) return w;
    return nullptr;
  }
  // Triggers a menu item; a message box it raises is read and closed. The
  // box's text, or empty when none came.
  static QString triggerAndRead(QAction* a)
  {
    QString text;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        text = box->windowTitle() + QStringLiteral(": ") + box->text();
        box->accept();
      }
    });
    poll.start(5);
    a->trigger();
    QCoreApplication::processEvents();
    return text;
  }
};

TEST_F(ToolsMenu, TheMenuItemOpensTheWindowWhoseHelpAndCloseReachTheHost)
{
  g_manuals.clear();
  QStringList items;
  QString caption, devices;
  bool parented = false;
  QPointer<QWidget> tape;
  std::vector<std::string> helpLines, exitLines;
  KLToolInstance* runsAfter = reinterpret_cast<KLToolInstance*>(1);
  KLInstance* runInstance = nullptr;

  run([&](ApplicationWindow* w) {
    KLShellServices shell = KLShell();
    const KLShellServices saved = shell;
    shell.openManual = [](QWidget*, const char*, const char* destination) {
      g_manuals.push_back(destination ? destination : "(null)");
      return 1;
    };
    KLShellInstall(&shell);

    items = korvessa(w);
    QAction* playback = item(w, "DV-Playback...");
    ASSERT_TRUE(playback);
    EXPECT_EQ(triggerAndRead(playback), "");
    tape = window("KVDSDvTapeDlg");
    ASSERT_TRUE(tape);
    caption = tape->windowTitle();
    parented = tape->parentWidget() == w;
    if (KLToolRuns()) runInstance = &KLToolRuns()->inst;
    // The simulated camcorder, chosen as a person chooses it.
    auto* combo = tape->findChild<QComboBox*>(QStringLiteral("mpPlaybackDeviceCombo"));
    ASSERT_TRUE(combo);
    for (int i = 0; i < combo->count(); ++i) devices += combo->itemText(i) + QLatin1Char('|');
    if (combo->count() > 1) {
      combo->setCurrentIndex(1);
      emit combo->activated(1);
    }
    tape->grab().save(home + QStringLiteral("/dv_playback_in_program.png"));
    if (const QString dir = qEnvironmentVariable("TAV_SHOT_DIR"); !dir.isEmpty())
      tape->grab().save(dir + QStringLiteral("/dv_playback_in_program.png"));

    g_lines.clear();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QCoreApplication::sendEvent(tape, &f1);
    for (const Line& l : g_lines) helpLines.push_back(l.text);

    g_lines.clear();
    tape->close();
    settle();
    for (const Line& l : g_lines) exitLines.push_back(l.text);
    runsAfter = KLToolRuns();
    KLShellInstall(&saved);
  });

  EXPECT_TRUE(items.contains("DV-Playback...")) << items.join(',').toStdString();
  EXPECT_TRUE(items.contains("DV-Capture...")) << items.join(',').toStdString();
  EXPECT_EQ(caption, "Playback Tool");
  EXPECT_TRUE(parented);
  EXPECT_TRUE(devices.startsWith("-Select Device-|DV Cam/VCR - ")) << devices.toStdString();
  ASSERT_EQ(helpLines.size(), 1u);
  EXPECT_EQ(helpLines[0].rfind("KLHelp( 0x", 0), 0u) << helpLines[0];
  EXPECT_EQ(g_manuals, std::vector<std::string>{"dv_playback_window"});
  EXPECT_TRUE(tape.isNull());
  char address[32];
  std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(uintptr_t(runInstance)));
  EXPECT_EQ(exitLines, std::vector<std::string>{"KLToolExit( " + std::string(address) + " );"});
  EXPECT_EQ(runsAfter, nullptr);
  // The chosen device is kept in the home folder's settings.
  QFile settings(home + QStringLiteral("/kv_playback.ini"));
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(settings.readAll()).contains(QStringLiteral("\r\nDevice=@device:")));
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();
}

// Each tool refuses while the other's window is open, and opens once it is
// closed.
TEST_F(ToolsMenu, TheTwoDvToolsExcludeEachOther)
{
  const QString refused =
      QStringLiteral("Tool using DirectShow: Sorry. This tool can not open, DirectShow is already in use.");
  struct Step {
    const char* open;    // the window opened first
    const char* refused; // the item that is refused meanwhile
    const char* window;  // and the window of the one opened first
    const char* other;   // the refused tool's window
  };
  const Step steps[] = {{"DV-Capture...", "DV-Playback...", "KVDSDvGrabDlg", "KVDSDvTapeDlg"},
                        {"DV-Playback...", "DV-Capture...", "KVDSDvTapeDlg", "KVDSDvGrabDlg"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.open);
    QString first, second, afterClose;
    bool otherWhileRefused = true, otherAfterClose = false;
    std::vector<KLToolInstance*> runsWhileRefused, runsAfter{nullptr};
    KLToolInstance* openRun = nullptr;
    run([&](ApplicationWindow* w) {
      ASSERT_TRUE(item(w, s.open) && item(w, s.refused));
      first = triggerAndRead(item(w, s.open));
      QWidget* opened = window(s.window);
      ASSERT_TRUE(opened);
      openRun = KLToolRuns();
      second = triggerAndRead(item(w, s.refused));
      otherWhileRefused = window(s.other) != nullptr;
      runsWhileRefused = runs();
      opened->close();
      settle();
      afterClose = triggerAndRead(item(w, s.refused));
      QWidget* other = window(s.other);
      otherAfterClose = other != nullptr;
      if (other) other->close();
      settle();
      runsAfter = runs();
    });
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, refused);
    EXPECT_FALSE(otherWhileRefused);
    // The refused run ended at once: only the open window's run is left, and
    // none once both windows closed.
    EXPECT_EQ(runsWhileRefused, std::vector<KLToolInstance*>{openRun});
    EXPECT_TRUE(runsAfter.empty());
    EXPECT_EQ(afterClose, "");
    EXPECT_TRUE(otherAfterClose);
  }
}

} // namespace
