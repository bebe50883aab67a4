// The playback tool in the program: the real loader reads kpx.dvtape from
// bin/libraries beside kpx.dvgrab, the real main window lists both tools in
// its Tools menu, each refuses to open while the other's window is open, and
// the playback window's help key and closing go through the host's script
// functions. The simulated camcorder is offered as the environment asks.
#include "app/klwiring.h"
#include "core/klcore.h"
#include "core/klshell.h"
#include "host/klloader.h"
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
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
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

bool dvtapeLoaded()
{
  for (PluginLibrary* p = KLPluginFirst(); p; p = p->next)
    if (QFileInfo(QString::fromLocal8Bit(p->path)).fileName() == QLatin1String("kpx.dvtape.so")) return true;
  return false;
}

TEST_F(ToolsMenu, TheLoaderDeclaresTheToolFromTheLibrariesFolder)
{
  if (dvtapeLoaded()) GTEST_SKIP() << "the module was loaded by an earlier test of this process";
  g_lines.clear();
  EXPECT_EQ(run([](ApplicationWindow*) {}), 0);

  size_t at = 0;
  while (at < g_lines.size() && g_lines[at].text.rfind("KLTool obj; obj.Name = \"Korvessa/DV-Playback\"", 0) != 0) ++at;
  ASSERT_LT(at + 2, g_lines.size());
  EXPECT_EQ(g_lines[at].text, "KLTool obj; obj.Name = \"Korvessa/DV-Playback\"; obj.Sign = \"PlaybackTool (KL2 "
                              "Plug-in)\"; obj.Version = 0x1;");
  const QRegularExpression runLine(QStringLiteral("^obj\\.RunFunction = 0x([0-9A-F]+);$"));
  const QRegularExpressionMatch m = runLine.match(QString::fromStdString(g_lines[at + 1].text));
  ASSERT_TRUE(m.hasMatch()) << g_lines[at + 1].text;
  EXPECT_EQ(g_lines[at + 2].text, "ToolAdd( obj );");

  KLToolEntry* tool = nullptr;
  for (KLToolEntry* e = KLToolFirst(); e; e = e->next)
    if (e->Sign && std::string(e->Sign) == "PlaybackTool (KL2 Plug-in)") tool = e;
  ASSERT_TRUE(tool);
  EXPECT_STREQ(tool->Name, "Korvessa/DV-Playback");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(tool->RunFunction), m.captured(1).toULongLong(nullptr, 16));
  EXPECT_EQ(tool->Icon, nullptr);
  EXPECT_EQ(tool->form.fieldCount, 0u);
  EXPECT_TRUE(logLines().contains(QStringLiteral("Tool registered: 'Korvessa/DV-Playback'")));
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join('\n').toStdString();
}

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
    run([&](ApplicationWindow* w) {
      ASSERT_TRUE(item(w, s.open) && item(w, s.refused));
      first = triggerAndRead(item(w, s.open));
      QWidget* opened = window(s.window);
      ASSERT_TRUE(opened);
      second = triggerAndRead(item(w, s.refused));
      otherWhileRefused = window(s.other) != nullptr;
      opened->close();
      settle();
      afterClose = triggerAndRead(item(w, s.refused));
      QWidget* other = window(s.other);
      otherAfterClose = other != nullptr;
      if (other) other->close();
      settle();
    });
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, refused);
    EXPECT_FALSE(otherWhileRefused);
    EXPECT_EQ(afterClose, "");
    EXPECT_TRUE(otherAfterClose);
  }
}

} // namespace
