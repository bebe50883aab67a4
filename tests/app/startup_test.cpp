// The whole life of the main window on the offscreen platform: start-up lines
// in order, the caption, the crash-recovery question and the shut-down.
#include "klabout.h"
#include "klasker.h"
#include "klevents.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "app/klwiring.h"
#include "klstartup.h"
#include "klstyle.h"
#include "browser/klfont.h"
#include "timelinesfake.h"

#include "core/klcfg.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klshell.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/klsvc_controls.h"
#include "host/kltools.h"
#include "player/trpreviewwindow_gui.h"
#include "render/klahead.h"
#include "timeline/kviconbuilder.h"
#include "timeline/kvstorydlg_gui.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"

#include "../support/slowbuild.h"
#include "../support/taskprio.h"
#include "core/klthreadprio.h"
#include "../support/testhome.h"
#include "../support/threadsnamed.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QImage>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionProgressBar>
#include <QTimer>

#include <QTreeWidgetItemIterator>

#include <cstring>
#include <functional>
#include <memory>

namespace {

class RecordingAsker : public KLAsker {
public:
  int answer = 0;
  QStringList texts;
  QStringList buttons;
  int escape = -2;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList& b, int, int esc) override
  {
    texts << text;
    buttons = b;
    escape = esc;
    return answer;
  }
};

int g_removed = 0;
QStringList g_recoverable;

class Startup : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLProgramSetup();
    home = QString::fromStdString(tavTestHome());
    // Other tests of this program point the program folder elsewhere.
    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str());
    QFile::remove(home + "/tavapp.log");
    QFile::remove(home + "/.tavapp");
    KLAskerSet(&asker);
    g_removed = 0;
    g_recoverable.clear();
    KLStartup().recoverableList = [] { return g_recoverable; };
    KLStartup().removeAutosaves = [] { ++g_removed; };
    KLStartup().loadFonts = KLLoadStartupFonts;
  }
  void TearDown() override
  {
    KLAskerSet(nullptr);
    KLSetProgramArguments({});
    KLStartup().recoverableList = nullptr;
    KLStartup().removeAutosaves = nullptr;
  }

  // Runs the program; once start-up has finished, onReady sees the window
  // (and normally asks it to exit). A guard ends a run that hangs.
  int run(const std::function<void(ApplicationWindow*)>& onReady)
  {
    QTimer poll;
    bool seen = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* w = qobject_cast<ApplicationWindow*>(KLMainWindow());
      if (!w || !w->startupFinished() || seen) return;
      seen = true;
      onReady(w);
    });
    poll.start(10);
    // Owned by this run, so that it never ends a later one.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(tavGuardMs(30000));
    return KLProgramRun();
  }

  QStringList logLines() const
  {
    QFile f(home + "/tavapp.log");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  QString home;
  RecordingAsker asker;
};

TEST_F(Startup, LogsEveryStepInOrderAndShutsDown)
{
  // Fonts stay loaded for the life of the process: only the run that loads
  // them logs the folders it reads.
  const bool fontsBefore = KLTFontList() != nullptr;
  QString caption;
  const int rc = run([&](ApplicationWindow* w) {
    caption = w->windowTitle();
    const QImage shot = w->grab().toImage();
    shot.save(QString::fromStdString(tavTestHome()) + "/tavrin_main_window.png");
    EXPECT_GT(shot.width(), 100);
    w->applicationExit();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(caption, "[Untitled] - Tavrin 5.0");
  EXPECT_TRUE(asker.texts.isEmpty());

  const QStringList lines = logLines();
  const char* expected[] = {"Tavrin started, ", "Main cfg file loaded: '", "User cfg file loaded: '",
                            "KLScript initialized", "KLRender initialized", "Script window created",
                            "Loading fonts...", "Loading local fonts from '", "Loading Windows fonts from '",
                            " fonts loaded.", "Loading libraries...", "All libraries loaded.",
                            " tools registered.", "Output presets loaded.", "MediaPlayer initialized.",
                            "Browser initialized.", "Effects window initialized", "Preview initialized",
                            "Timeline initialized", "Undo stings ready", "Wait...", "Ready", "Exit"};
  int at = 0;
  for (const char* e : expected) {
    if (fontsBefore && QByteArray(e).startsWith("Loading ") && QByteArray(e).contains(" fonts from")) continue;
    while (at < lines.size() && !lines[at].contains(QLatin1String(e))) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << e;
    ++at;
  }
  EXPECT_TRUE(lines.last() == "Exit");
  // The user configuration file is written at exit.
  EXPECT_TRUE(QFile::exists(home + "/.tavapp"));
}

TEST_F(Startup, LoadsTheProgramsModulesAndHandsThePreferencesToTheEngine)
{
  // The user's preferences keep a limit for the pictures of finished renders.
  KLCfgNode** prefs = KLCfgNew();
  const int32_t limit = 12345678;
  KLCfgSet(prefs, "Preferences", "RenderProxyMemory", KL_CFG_INT, &limit, sizeof limit);
  ASSERT_NE(KLCfgWrite(prefs, KLUserCfgPath()), 0);
  KLCfgClear(prefs);

  // Modules stay loaded for the life of the process: only the run that loads
  // them logs their loading.
  const bool loadedBefore = KLPluginFirst() != nullptr;
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  uint32_t engineLimit = 0;
  int tools = -1;
  QStringList timelines, groupHeads;
  QString caption;
  run([&](ApplicationWindow* w) {
    // The program's own timeline window, with the default timeline.
    if (KVStoryDlg* window = KVStoryDlg::instance()) {
      timelines = window->timelineNames();
      if (KLProject* p = window->currentProject())
        for (KLTrack* t = p->tracks; t; t = t->next)
          if (t->kind == KL_TRACK_MIXING) groupHeads << QString::fromLocal8Bit(t->name);
      window->grab().save(QString::fromStdString(tavTestHome()) + "/tavrin_timeline_window.png");
    }
    caption = w->windowTitle();
    engineLimit = RenderGetMemoryLimit();
    tools = 0;
    for (QAction* a : w->toolsMenu()->actions()) tools += a->menu() ? int(a->menu()->actions().size()) : 1;
    // The whole window with its log and two status lines, for a person to look at.
    w->showhideLog();
    KLStatusMessage("Importing file: '%s'...", "/home/user/old.tvpf");
    KLStatusMessage("Importing failed");
    QCoreApplication::processEvents();
    w->grab().save(QString::fromStdString(tavTestHome()) + "/tavrin_main_window_log.png");
    w->applicationExit();
  });
  KLStartup() = saved;
  RenderSetMemoryLimit(33554432);
  EXPECT_EQ(engineLimit, uint32_t(limit));
  EXPECT_EQ(timelines, QStringList{"Timeline 1"});
  EXPECT_EQ(groupHeads, (QStringList{"A1", "V2", "V1"})); // newest group first
  EXPECT_EQ(caption, "[Untitled] - Tavrin 5.0");
  EXPECT_TRUE(logLines().contains("Timeline initialized"));

  QStringList modules;
  for (PluginLibrary* p = KLPluginFirst(); p; p = p->next) modules << QFileInfo(QString::fromLocal8Bit(p->path)).fileName();
  EXPECT_TRUE(modules.contains("kpx.kleffects.so")) << modules.join(' ').toStdString();
  EXPECT_TRUE(modules.contains("kpx.kvtransitions.so")) << modules.join(' ').toStdString();

  // Both modules load while start-up waits between its two lines, and each
  // declares its effects or transitions on the way.
  const QStringList lines = logLines();
  const qsizetype from = lines.indexOf("Loading libraries...");
  const qsizetype to = lines.indexOf("All libraries loaded.");
  ASSERT_GE(from, 0);
  ASSERT_GT(to, from);
  for (const QString& module : {QStringLiteral("kpx.kleffects.so"), QStringLiteral("kpx.kvtransitions.so")}) {
    if (loadedBefore) break;
    qsizetype begin = -1, end = -1;
    int declared = 0;
    for (qsizetype i = from; i < to; ++i) {
      if (lines[i].startsWith("Loading library '") && lines[i].contains(module)) begin = i;
      if (lines[i].startsWith("Library loaded: ") && lines[i].endsWith(module)) end = i;
      if (begin >= 0 && end < 0) declared += lines[i].startsWith("Effect loaded: '");
    }
    EXPECT_GT(begin, from) << module.toStdString();
    EXPECT_GT(end, begin) << module.toStdString();
    EXPECT_GT(declared, 0) << module.toStdString();
  }
  EXPECT_TRUE(lines.contains(QStringLiteral("%1 tools registered.").arg(tools)));
  EXPECT_TRUE(lines.contains("Ready"));
  EXPECT_EQ(lines.last(), "Exit");
}

TEST_F(Startup, RecoveryQuestionForgetRemovesLeftovers)
{
  g_recoverable = {"/work/lost.trpf"};
  asker.answer = 1;
  run([](ApplicationWindow* w) { w->applicationExit(); });
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.texts[0], "Tavrin has found a crashed project file from previous session:\n\n/work/lost.trpf"
                            "\n\nDo you want Tavrin to recover it?");
  EXPECT_EQ(asker.buttons, (QStringList{"  Try to &Recover  ", "  &Forget about  ", "  &Quit  "}));
  EXPECT_EQ(asker.escape, 2);
  EXPECT_EQ(g_removed, 1);
}

TEST_F(Startup, RecoveryQuitEndsTheProgram)
{
  g_recoverable = {"/work/lost.trpf"};
  asker.answer = 2;
  bool reached = false;
  const int rc = run([&](ApplicationWindow*) { reached = true; });
  EXPECT_EQ(rc, 0); // ended by the Quit answer, not by the guard
  EXPECT_EQ(g_removed, 0);
  EXPECT_EQ(logLines().last(), "Exit");
  EXPECT_TRUE(QFile::exists(home + "/.tavapp"));
}

TEST_F(Startup, ProjectArgumentSkipsRecovery)
{
  g_recoverable = {"/work/lost.trpf"};
  KLSetProgramArguments({"tavapp", "/work/some.trpf", "/work/ignored.trpf"});
  run([](ApplicationWindow* w) { w->applicationExit(); });
  EXPECT_TRUE(asker.texts.isEmpty());
  EXPECT_EQ(g_removed, 0);
}

TEST_F(Startup, LeftoverHistoryFilesAreOfferedUnlessAProjectIsNamed)
{
  // A step file of a run that crashed, in the history's temporary folder.
  const QString leftover = QString::fromLocal8Bit(KLTempDir()) + "/aaa00001.sav";
  {
    FILE* f = std::fopen(leftover.toLocal8Bit().constData(), "wb");
    ASSERT_NE(f, nullptr);
    KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, u"New project");
    KLProject* lost[] = {KLProjectNew(), KLProjectNew()};
    std::snprintf(lost[0]->name, sizeof lost[0]->name, "Lost work");
    std::snprintf(lost[1]->name, sizeof lost[1]->name, "Second cut");
    EXPECT_EQ(KLProjectFileWrite(f, lost, 2), 1);
    for (KLProject* p : lost) KLProjectFree(p);
    std::fclose(f);
  }
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();

  // Named project: no question, the files stay for a later start. A file
  // that cannot be read leaves a timeline to work in all the same.
  KLSetProgramArguments({"tavapp", home + "/missing.trpf"});
  int timelines = -1;
  run([&](ApplicationWindow* w) {
    if (KLTimelineHost* h = KLStartup().timelineHost ? KLStartup().timelineHost() : nullptr)
      timelines = h->timelineCount();
    w->applicationExit();
  });
  EXPECT_TRUE(asker.texts.isEmpty());
  EXPECT_EQ(timelines, 1);
  EXPECT_TRUE(QFile::exists(leftover));

  // No argument: the question names the leftover; Forget deletes it.
  KLSetProgramArguments({"tavapp"});
  asker.answer = 1;
  run([](ApplicationWindow* w) { w->applicationExit(); });
  KLStartup() = saved;
  ASSERT_EQ(asker.texts.size(), 1);
  // The question names the project by its timelines, not by the step file.
  EXPECT_EQ(asker.texts[0], "Tavrin has found a crashed project file from previous session:\n\nLost work, Second cut"
                            "\n\nDo you want Tavrin to recover it?");
  EXPECT_FALSE(QFile::exists(leftover));
}

TEST_F(Startup, RecoverAnswerRestoresTheCrashedProjectIntoTheTimelineWindow)
{
  KLHistory::initMessages();
  // A run that crashed after one edit: its history's step files stay.
  {
    Timelines crashed;
    g_window = &crashed;
    KLStartup().timelineHost = [] () -> KLTimelineHost* { return g_window; };
    KLProject* p = crashed.add("Timeline 1");
    ASSERT_EQ(crashed.historyObject.Init(), 1);
    std::snprintf(p->name, sizeof p->name, "Edited before the crash");
    ASSERT_EQ(crashed.historyObject.record(u"Rename"), 1);
    crashed.crashed = true;
  }

  Timelines window;
  g_window = &window;
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  KLStartup().createTimeline = [](QWidget*) { return g_window->widget(); };
  KLStartup().timelineHost = []() -> KLTimelineHost* { return g_window; };
  asker.answer = 0;
  QString caption;
  run([&](ApplicationWindow* w) {
    caption = w->windowTitle();
    w->applicationExit();
  });
  KLStartup() = saved;
  g_window = nullptr;

  ASSERT_EQ(asker.texts.size(), 1);
  // The restored project stands alone: no new default timeline beside it.
  EXPECT_EQ(window.names(), std::vector<std::string>{"Edited before the crash"});
  EXPECT_EQ(window.historyObject.stepNumber(), 2);
  EXPECT_EQ(caption, "[Untitled] - Tavrin 5.0");
  EXPECT_TRUE(logLines().contains("Timelines window initialized"));
}

TEST_F(Startup, CloseGoesThroughApplicationExit)
{
  // A close by the window frame is refused and turned into an exit request,
  // which ends the program through the shut-down sequence.
  bool refused = false;
  const int rc = run([&](ApplicationWindow* w) {
    w->close();
    refused = w->isVisible() && !w->exiting();
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(logLines().last(), "Exit");
}

// The event loop ends by a quit or an exit from elsewhere while the browser's
// icon builder draws: every worker is stopped and joined before the program
// returns, so none of them reads what static destruction frees.
TEST_F(Startup, WorkersAreJoinedOnEveryWayOutOfTheEventLoop)
{
  struct Way {
    const char* name;
    bool detachedBrowser;
    int exitCode; // -1: QCoreApplication::quit
  };
  const Way ways[] = {{"exit", false, 3}, {"quit", false, -1}, {"exit with the browser a window of its own", true, 5}};
  const KLStartupSteps saved = KLStartup();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    KLInstallSubsystemSteps();
    // The user's file of an earlier way would hold its settings.
    QFile::remove(home + "/.tavapp");
    if (!KLSettings()) KLSetSettings(KLCfgNew());
    const int32_t detached = way.detachedBrowser;
    KLCfgSet(KLSettings(), "WindowLayouts", "DetachedBrowser", KL_CFG_INT, &detached, sizeof detached);
    bool building = false;
    const int rc = run([&](ApplicationWindow*) {
      KLClipBoardWindow* browser = KLClipBoardWindow::instance();
      ASSERT_NE(browser, nullptr);
      KLCBTree* tree = browser->effectsTab()->tree();
      tree->stopIcons();
      {
        // Every still icon again: the builder has work when the loop ends.
        std::lock_guard<std::recursive_mutex> lock(*tree->mutex());
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
          if (KLCBItem* item = KLCBItemOf(*it)) item->iconBuilt = 0;
      }
      tree->restartIcons();
      building = tree->builder()->isRunning();
      if (way.exitCode < 0) QCoreApplication::quit();
      else QCoreApplication::exit(way.exitCode);
    });
    EXPECT_TRUE(building);
    EXPECT_EQ(rc, way.exitCode < 0 ? 0 : way.exitCode);
    EXPECT_EQ(tavThreadsNamed("tavpreview"), 0);
    EXPECT_EQ(KVClipIconBuilderInstance(), nullptr);
    // A browser inside the main window went with it; one of its own stays,
    // its builders stopped for good.
    KLClipBoardWindow* browser = KLClipBoardWindow::instance();
    EXPECT_EQ(browser != nullptr, way.detachedBrowser);
    if (browser) {
      for (KLCBTree* tree : browser->findChildren<KLCBTree*>()) {
        EXPECT_FALSE(tree->builder()->isRunning());
        tree->restartIcons();
        EXPECT_FALSE(tree->builder()->isRunning()) << "halted";
      }
      delete browser;
    }
    KLCfgDelete(KLSettings(), "WindowLayouts", "DetachedBrowser");
  }
  KLStartup() = saved;
}

struct ToolCall {
  int kind = 0;
  double time = -1, clipTime = -1, aspect = 0;
  int width = 0, height = 0;
};
ToolCall g_toolCall;
int recordTool(KLInstance* inst)
{
  g_toolCall = {inst->Context->Kind, inst->Time, inst->ClipTime, inst->PixelAspect, inst->Width, inst->Height};
  return 1;
}

// The icon builder scales pictures at the lowest priority; the shared pool
// that large smooth scalings use must not take that priority from it.
TEST_F(Startup, TheSharedPoolsThreadsKeepTheProgramsPriority)
{
  std::map<pid_t, TavTaskPriority> before;
  for (pid_t tid : tavTasks()) before[tid] = tavTaskPriority(tid);
  std::thread low([] {
    KLThreadLowPriority();
    QImage big(2000, 2000, QImage::Format_RGB32);
    big.fill(0x204060);
    EXPECT_EQ(big.scaled(1000, 1000, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixel(500, 500), 0xff204060u);
  });
  low.join();
  for (pid_t tid : tavTasks()) {
    const TavTaskPriority now = tavTaskPriority(tid);
    if (now.policy < 0 || (before.count(tid) && before[tid] == now)) continue;
    EXPECT_EQ(now.nice, 0) << "thread " << tid << ": " << tavDescribe(now);
    EXPECT_EQ(now.policy, SCHED_OTHER) << "thread " << tid;
  }
}

// Tests and tools find the preview's render threads (a worker a processor)
// by their name: they carry it from the moment the window exists, not only
// once they first ran.
TEST(PreviewThread, IsNamedFromTheMomentTheWindowExists)
{
  for (int i = 0; i < 50; ++i) {
    TRPreviewWindow window(nullptr);
    ASSERT_GE(window.ahead->workers(), 1);
    ASSERT_EQ(tavThreadsNamed("tavpreview"), window.ahead->workers()) << "window " << i;
  }
  EXPECT_EQ(tavThreadsNamed("tavpreview"), 0);
}

TEST(ToolsMenu, StartsTheRegisteredToolAsAToolCall)
{
  KLProgramSetup();
  KLToolEntry* tool = KLToolNew("test.tool.menu");
  ASSERT_NE(tool, nullptr);
  tool->Name = strdup("Test/Menu start");
  tool->RunFunction = recordTool;
  KLToolRegister(tool);

  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  // The time and picture of the current timeline reach the tool.
  KLStartup().runTool(tool->number, 12.5, 720, 576, 1.0926);
  KLStartup().runTool(tool->number + 1000, 0, 1, 1, 1.0); // no such tool: nothing
  KLStartup() = saved;
  EXPECT_EQ(g_toolCall.kind, KL_CALL_TOOL);
  EXPECT_EQ(g_toolCall.time, 12.5);
  EXPECT_EQ(g_toolCall.clipTime, 0.0);
  EXPECT_EQ(g_toolCall.width, 720);
  EXPECT_EQ(g_toolCall.height, 576);
  EXPECT_EQ(g_toolCall.aspect, 1.0926);
  for (KLToolInstance* run = KLToolRuns(); run; run = KLToolRuns()) KLToolClose(&run->inst);
}

TEST(ShellServices, PlugInsReachTheMainWindowAndTheSplash)
{
  KLProgramSetup();
  QMainWindow main;
  KLSetMainWindow(&main);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_TOOL;
  EXPECT_EQ(klsvc::KLGetWindowHandle(&inst, 0), uintptr_t(main.winId()));
  EXPECT_NE(klsvc::KLGetWindowHandle(&inst, 0), 0u);
  EXPECT_EQ(klsvc::KLGetWindowHandle(&inst, 1), 0u); // a tool has no dialog
  KLSetMainWindow(nullptr);
  EXPECT_EQ(klsvc::KLGetWindowHandle(&inst, 0), 0u);

  // The logger's splash is the program's picture window with a status line.
  std::unique_ptr<QWidget> splash(KLShell().aboutWindow(nullptr));
  auto* about = qobject_cast<KLAboutWindow*>(splash.get());
  ASSERT_NE(about, nullptr);
  KLSplashMessage(splash.get(), "Loading %d%%", 50);
  ASSERT_NE(about->statusLine(), nullptr);
  EXPECT_EQ(about->statusLine()->text(), "Loading 50%");
}

TEST(Events, ProgramNumbersMapToDistinctRegisteredTypes)
{
  const QEvent::Type a = KLEventType(KL_EVENT_FINISH_STARTUP);
  const QEvent::Type b = KLEventType(KL_EVENT_EXIT_REQUEST);
  EXPECT_GE(int(a), int(QEvent::User));
  EXPECT_GE(int(b), int(QEvent::User));
  EXPECT_NE(a, b);
  EXPECT_EQ(a, KLEventType(KL_EVENT_FINISH_STARTUP));
  EXPECT_EQ(KLEventType(12345), QEvent::None);
}

TEST(Style, ToggledOnButtonTakesItsOwnColour)
{
  KLStyle style;
  auto draw = [&](bool on) {
    QImage img(40, 24, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    QStyleOptionButton opt;
    opt.rect = img.rect();
    opt.palette = KLApplicationPalette();
    opt.state = QStyle::State_Enabled | (on ? QStyle::State_On : QStyle::State_Off);
    style.drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p);
    p.end();
    return QColor(img.pixel(20, 12));
  };
  const QColor off = draw(false), on = draw(true);
  // The palette's button is a neutral grey; rgb(192,192,220) leans blue.
  EXPECT_LT(off.blue() - off.red(), 10);
  EXPECT_GT(on.blue() - on.red(), 15);
}

TEST(Style, SplitterIsARaisedBarAndProgressASolidBlock)
{
  KLStyle style;
  const QPalette pal = KLApplicationPalette();
  QImage img(40, 10, QImage::Format_RGB32);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    QStyleOption opt;
    opt.rect = img.rect();
    opt.palette = pal;
    style.drawControl(QStyle::CE_Splitter, &opt, &p);
  }
  EXPECT_EQ(img.pixel(20, 5), pal.color(QPalette::Button).rgb());
  EXPECT_EQ(img.pixel(0, 0), pal.color(QPalette::Light).rgb());
  EXPECT_EQ(img.pixel(39, 9), pal.color(QPalette::Dark).rgb());

  img.fill(Qt::black);
  {
    QPainter p(&img);
    QStyleOptionProgressBar bar;
    bar.rect = img.rect();
    bar.palette = pal;
    bar.state = QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 4;
    bar.progress = 1;
    style.drawControl(QStyle::CE_ProgressBarContents, &bar, &p);
  }
  // A quarter done: the first ten columns, in one colour, the rest untouched.
  EXPECT_EQ(img.pixel(0, 5), pal.color(QPalette::Highlight).rgb());
  EXPECT_EQ(img.pixel(9, 0), pal.color(QPalette::Highlight).rgb());
  EXPECT_EQ(img.pixel(10, 5), QColor(Qt::black).rgb());
}

TEST(Style, PaletteDarkensLightAndBaseOutsideTheDisabledGroup)
{
  const QPalette built(QColor(174, 174, 178), QColor(144, 144, 148));
  const QPalette pal = KLApplicationPalette();
  EXPECT_EQ(pal.color(QPalette::Active, QPalette::Button), QColor(174, 174, 178));
  EXPECT_EQ(pal.color(QPalette::Active, QPalette::Light), built.color(QPalette::Active, QPalette::Light).darker(110));
  EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Base), built.color(QPalette::Inactive, QPalette::Base).darker(115));
  EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Base), built.color(QPalette::Disabled, QPalette::Base));
}

TEST_F(Startup, DamagedProjectArgumentLeavesATimelineToWorkIn)
{
  KLHistory::initMessages();
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  // A project of the program's own, saved by a first run.
  const QString good = home + "/good.trpf";
  KLSetProgramArguments({"tavapp"});
  run([&](ApplicationWindow* w) {
    if (KLTimelineHost* h = KLStartup().timelineHost ? KLStartup().timelineHost() : nullptr) {
      EXPECT_TRUE(h->saveProject(good));
    }
    w->applicationExit();
  });
  QFile in(good);
  ASSERT_TRUE(in.open(QIODevice::ReadOnly));
  const QByteArray whole = in.readAll();
  ASSERT_GT(whole.size(), 64);
  const struct {
    const char* name;
    QByteArray bytes;
  } damaged[] = {
      {"empty", QByteArray()},
      {"text", QByteArray("not a project at all\n")},
      {"head only", whole.left(8)},
      {"cut in half", whole.left(whole.size() / 2)},
      {"cut short", whole.left(whole.size() - 3)},
      {"bytes changed", [&] {
         QByteArray b = whole;
         for (int i = 16; i < b.size(); i += 7) b[i] = char(0xFF);
         return b;
       }()},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    const QString path = home + "/damaged.trpf";
    {
      QFile out(path);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(d.bytes);
    }
    KLSetProgramArguments({"tavapp", path});
    int timelines = -1;
    bool current = false;
    asker.answer = 0;
    run([&](ApplicationWindow* w) {
      if (KLTimelineHost* h = KLStartup().timelineHost ? KLStartup().timelineHost() : nullptr) {
        timelines = h->timelineCount();
        current = h->currentProject() != nullptr;
      }
      w->applicationExit();
    });
    EXPECT_GE(timelines, 1);
    EXPECT_TRUE(current);
  }
  KLStartup() = saved;
}

} // namespace
