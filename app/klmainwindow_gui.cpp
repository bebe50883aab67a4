/*
 * Builds the main window and runs the process around it, from set-up to the last log line.
 * KLProgramSetup prepares the core, the shell services and the logger and has to come first;
 * KLProgramRun then makes the window and enters the event loop. The constructor goes through a
 * table of optional steps in a fixed order and posts an event that lets finishStartup load,
 * recover or create a project once the loop runs. A close request is turned into a posted exit
 * request, so that applicationExit can ask, save the settings and stop the workers before the
 * windows are allowed to close.
 */
#include "klmainwindow.h"

#include "klabout.h"
#include "shell/klasker.h"
#include "shell/klevents.h"
#include "shell/klfacade.h"
#include "shell/kllang.h"
#include "shell/klmanual.h"
#include "shell/klprefs.h"
#include "shell/klprefsdlg.h"
#include "shell/klrecent.h"
#include "shell/klstartup.h"
#include "klstyle.h"

#include "core/klproxy.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/kllog.h"
#include "core/kllog_gui.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "host/klwidgetfacade.h"
#include "timeline/kvstorydlg_gui.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenuBar>
#include <QPainter>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStatusBar>
#include <QStyle>
#include <QThreadPool>
#include <QTranslator>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <string>

namespace {

// Shown alone while the window is being built, then after "[Untitled] - " once finishStartup has
// run.
const char* const kTitle = "Tavrin 5.0";

// Copied into m_args while a window is constructed, so a list set later reaches the next window
// and not the present one.
QStringList g_arguments;

// --- built-in pictures ---------------------------------------------------

// Window icon: a film frame with a play mark.
QPixmap windowIconPicture()
{
  // A new QImage holds undefined pixels; the transparent fill is what makes the margin around the
  // frame clear.
  QImage img(24, 24, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setPen(QColor(40, 40, 60));
  p.setBrush(QColor(70, 70, 110));
  p.drawRect(1, 3, 21, 17);
  p.setBrush(QColor(230, 230, 240));
  // x takes 3, 7, 11, 15 and 19. With its one-pixel outline each hole is 3 pixels wide, which
  // leaves a gap of one pixel to the next.
  for (int x = 3; x < 21; x += 4) {
    p.drawRect(x, 4, 2, 2);
    p.drawRect(x, 17, 2, 2);
  }
  // Without a pen the triangle is fill alone; an outline would make it a pixel larger and darker
  // at the edges.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(240, 190, 60));
  const QPoint play[3] = {QPoint(9, 8), QPoint(9, 15), QPoint(15, 11)};
  p.drawPolygon(play, 3);
  return QPixmap::fromImage(img);
}

// Workspace background: a quiet grey weave.
QPixmap workspaceTexture()
{
  // The picture is used as a tiling brush. Its side of 96 holds eight cells of 12, an even number,
  // so the light and dark cells go on alternating across a tile's edge.
  QImage img(96, 96, QImage::Format_RGB32);
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      // 0 or 1 in a chessboard of 12-pixel cells: the cell at the origin gives 0, its right and
      // lower neighbours give 1.
      const int band = ((x / 12) + (y / 12)) & 1;
      const int grain = ((x * 7 + y * 13) % 14);
      // The grey runs from 118 to 130, so g + 2 stays well inside a byte. At x = 13, y = 5 the
      // band is 1 and the grain 156 % 14 = 2, which gives 118 + 6 + 1 = 125.
      const int g = 118 + band * 6 + grain / 2;
      img.setPixel(x, y, qRgb(g, g, g + 2));
    }
  return QPixmap::fromImage(img);
}

// Draws a toolbar-sized picture in code, so no image file is needed. Kinds 0 and 1 are the folder
// and the disk; another number gives the slider panel. Positions are partly fixed and partly taken
// from w and h, so the shapes suit sizes near the 16 x 13 and 14 x 14 used below.
QIcon smallIcon(int w, int h, int kind)
{
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setPen(QColor(30, 30, 30));
  if (kind == 0) { // open: a folder
    p.setBrush(QColor(220, 190, 90));
    p.drawRect(0, 3, w - 2, h - 4);
    p.drawRect(1, 1, 5, 2);
  } else if (kind == 1) { // save: a disk
    p.setBrush(QColor(60, 70, 140));
    // An outlined rectangle covers one pixel more than the size it is given, so w - 1 and h - 1
    // reach exactly to the picture's edge.
    p.drawRect(0, 0, w - 1, h - 1);
    p.setBrush(Qt::white);
    p.drawRect(3, 1, w - 7, 4);
  } else { // preferences: a slider panel
    p.setBrush(QColor(200, 200, 210));
    p.drawRect(0, 0, w - 1, h - 1);
    // The lines lie at y = 4, 8 and 12. The knobs start one pixel higher and are 3 pixels tall, so
    // each is centred on its line, and each sits 3 pixels further right than the one above.
    for (int i = 0; i < 3; ++i) {
      p.drawLine(3, 4 + i * 4, w - 4, 4 + i * 4);
      p.fillRect(4 + i * 3, 3 + i * 4, 3, 3, QColor(40, 40, 140));
    }
  }
  return QIcon(QPixmap::fromImage(img));
}

// --- shell table entries -------------------------------------------------

QWidget* makeAboutWindow(QWidget* parent) { return new KLAboutWindow(parent); }

// The text goes through "%s" because the callee takes a format: a percent sign in the text must
// not be read as a conversion. A widget of another class arrives there as null.
void showSplashText(QWidget* splash, const char* text)
{
  KLSplashMessage(qobject_cast<KLAboutWindow*>(splash), "%s", text);
}

// The services are installed before the logger is made, so a status line may come while KLLog is
// still null; it is then dropped.
void logStatusLine(const char* line)
{
  if (KLLog) KLLog->logString(line);
}

// --- history and host entries --------------------------------------------

KLHistory* timelineHistory() { return KVTimelineHistory(); }
KLProject* currentProject() { return KVCurrentProject(); }

// The parent is looked up at the time of the warning, so the dialog belongs to the main window
// then in force. Both texts are taken to be in the local 8-bit encoding.
void historyWarning(const char* caption, const char* text)
{
  KLAsk().warning(KLMainWindow(), QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text));
}

void* mainWindowHandle() { return KLMainWindow(); }

// Pictures of the XPM texts scripts name: the icon lines of the modules'
// declarations. A declaration keeps a copy of what it is given, so each text
// becomes one picture that lives as long as the program instead of a new one
// left behind with every declaration.
KLPicture* pictureOfXpm(const char* const* xpm)
{
  // Keyed by the address of the XPM array, not by its contents, so an array must keep both its
  // address and its lines as long as the program runs. The map itself is left on the heap, which
  // keeps it usable while static objects are being destroyed.
  static auto* made = new std::map<const char* const*, KLPicture*>;
  // A reference into the map: a new key starts as null and the picture made below is stored
  // through it. A text that gave no picture stays null and is tried again on the next call.
  KLPicture*& picture = (*made)[xpm];
  if (!picture) picture = KLPictureFromXPM(xpm);
  return picture;
}

// Tells whether a widget now lives at the address, by looking for it among the application's
// widgets. The address is compared and not followed, so a pointer to a widget already deleted may
// be passed.
int widgetAlive(const void* address)
{
  if (!address) return 0;
  const QWidgetList all = QApplication::allWidgets();
  return all.contains(static_cast<QWidget*>(const_cast<void*>(address))) ? 1 : 0;
}

// The native handle a plug-in may ask for; the widget gets one on first ask.
uintptr_t nativeHandle(void* widget) { return widget ? uintptr_t(static_cast<QWidget*>(widget)->winId()) : 0; }

// Null texts count as empty ones. The result is the chosen name in the local 8-bit encoding, or an
// empty string on Cancel; the filter the user ends up with stays in the local variable and is not
// handed back.
std::string hostSaveFileName(void* parent, const char* caption, const char* start, const char* filter,
                             const char* selectedFilter)
{
  QString selected = QString::fromLocal8Bit(selectedFilter ? selectedFilter : "");
  const QString name = QFileDialog::getSaveFileName(
      static_cast<QWidget*>(parent), QString::fromLocal8Bit(caption ? caption : ""),
      QString::fromLocal8Bit(start ? start : ""), QString::fromLocal8Bit(filter ? filter : ""), &selected);
  return name.toLocal8Bit().toStdString();
}

// What the core and the plug-in host reach of the shell: the splash and about
// window, the status line, what scripts ask of timelines, pictures, the
// manual, widgets and settings, the editing history's
// project writer, reader and restorer (through the timeline window, when it
// exists) and the main window as a parent of the host's dialogs.
void installShellServices()
{
  // Starts from a copy of the services in force and replaces some of its entries, so those not
  // named here keep their values when the table is installed again. The history and widget tables
  // below are handled the same way.
  KLShellServices shell = KLShell();
  shell.aboutWindow = makeAboutWindow;
  shell.splashMessage = showSplashText;
  shell.newTimeline = KVNewTimeline;
  shell.isTimelineProject = KVIsTimelineProject;
  shell.pictureFromXpm = pictureOfXpm;
  shell.openManual = KLOpenManual;
  shell.widgetAlive = widgetAlive;
  shell.settings = KLSettings;
  KLShellInstall(&shell);
  KLStatusMessageSetLog(logStatusLine);

  KLHistoryServices history = KLHistoryShell();
  history.history = timelineHistory;
  history.currentProject = currentProject;
  // The history names its owner as the timeline window, the facade as a window.
  history.writeProject = [](KLHistoryOwner* owner, FILE* file) {
    return KVWriteProject(reinterpret_cast<QWidget*>(owner), file);
  };
  history.readProject = [](KLHistoryOwner* owner, FILE* file) {
    return KVReadProject(reinterpret_cast<QWidget*>(owner), file);
  };
  history.restoreProject = KVRestoreProject;
  history.warning = historyWarning;
  KLHistoryInstall(&history);

  KLWidgetFacade widgets = KLWidgets();
  widgets.mainWindow = mainWindowHandle;
  widgets.refreshProjectTimeline = KVRefreshProjectTimeline;
  widgets.saveFileName = hostSaveFileName;
  widgets.windowHandle = nativeHandle;
  KLWidgetFacadeInstall(&widgets);
}

// Makes an action owned by parent. The menu text comes translated from the caller, while the tip
// texts are plain Latin-1. An empty key means no shortcut, and toggle gives the action a check
// mark.
QAction* makeAction(QObject* parent, const char* name, const char* text, const QString& menuText,
                    const QKeySequence& key, bool toggle)
{
  auto* a = new QAction(menuText, parent);
  a->setObjectName(QLatin1String(name));
  a->setToolTip(QLatin1String(text));
  a->setStatusTip(QLatin1String(text));
  if (!key.isEmpty()) a->setShortcut(key);
  a->setCheckable(toggle);
  return a;
}

} // namespace

void KLSetProgramArguments(const QStringList& args) { g_arguments = args; }

namespace {

// The tool windows of the main window in force, as the shell's refresh
// requests reach them.
QObject* toolWindowOf(KLToolWindow which)
{
  // The cast gives null when no main window is registered or when it is of another class. The
  // members are guarded pointers, so a tool window already destroyed is reported as null too.
  auto* main = qobject_cast<ApplicationWindow*>(KLMainWindow());
  if (!main) return nullptr;
  switch (which) {
  case KL_TOOL_PREVIEW: return main->preview.data();
  case KL_TOOL_EFFECTS: return main->effects.data();
  case KL_TOOL_BROWSER: return main->browser.data();
  case KL_TOOL_MEDIA_PLAYER: return main->mediaPlayer.data();
  }
  return nullptr;
}

} // namespace

// --- construction --------------------------------------------------------

ApplicationWindow::ApplicationWindow() : QMainWindow(nullptr)
{
  // A step is a function pointer that may be null, which means its subsystem does not exist; each
  // one is tested before it is called. The order matters throughout, because later steps rely on
  // what earlier ones have set up.
  KLStartupSteps& steps = KLStartup();
  setObjectName(QStringLiteral("TRMainWindow"));
  // An accepted close deletes the window, so it has to be made with new, and whoever keeps a
  // pointer to it needs a guarded one, as KLProgramRun does.
  setAttribute(Qt::WA_DeleteOnClose);
  // Registered before the steps run, so that a dialog or refresh request coming from one of them
  // already finds its main window.
  KLSetMainWindow(this);
  KLSetToolWindowLookup(toolWindowOf);
  m_args = g_arguments.isEmpty() ? QCoreApplication::arguments() : g_arguments;

  KLLogPrintf(KLLog, "\n");
  if (KLLog) {
    KLLog->createWindow(this);
    KLLog->showSplash();
  }
  KLLogPrintf(KLLog, "%s started, %s", "Tavrin",
              QDateTime::currentDateTime().toString(QStringLiteral("d.MM.yyyy hh:mm:ss")).toLocal8Bit().constData());

  if (steps.geoOperationsInit) steps.geoOperationsInit();

  // Settings: the program folder's file, then the user's over it.
  KLCfgNode** tree = KLSettings();
  // A tree set earlier is kept and read into. The tests of tree further down cover the case that
  // no new one could be made.
  if (!tree) {
    tree = KLCfgNew();
    KLSetSettings(tree);
  }
  char path[KL_PATH_MAX + 16];
  snprintf(path, sizeof path, "%s/.%s", KLHostDir(), KLProgramWord());
  if (tree) KLCfgRead(tree, path);
  KLLogPrintf(KLLog, "Main cfg file loaded: '%s'", path);
  if (tree) KLCfgRead(tree, KLUserCfgPath());
  KLLogPrintf(KLLog, "User cfg file loaded: '%s'", KLUserCfgPath());

  KLRecentFilesUseSettings();
  KLRecentFilesLoad();

  KLPrefsSetSettings(tree);
  KLLanguagesScan();
  KLPrefsLoad();
  // 0 or a negative number means the built-in texts, and no translator is made.
  if (KLPreferences().language > 0) {
    // Installed even when the file does not load: the program stays untranslated.
    auto* translator = new QTranslator(qApp);
    const QString file = KLLanguageFile(KLPreferences().language);
    if (!file.isEmpty() && !translator->load(file))
      KLLogPrintf(KLLog, "Translation not loaded: '%s'", file.toLocal8Bit().constData());
    // Must come before the actions, menus and dialogs are built: they look up their tr() texts
    // once, and a translator installed later would not change what they already show.
    QCoreApplication::installTranslator(translator);
  }
  KLPrefsDialogCreate();

  // The menus share these actions, so createActions has to run before createMenus.
  createActions();

  if (steps.declareHostApi) steps.declareHostApi();
  KLLogPrintf(KLLog, "KLScript initialized");
  if (steps.installHooks) steps.installHooks();
  if (steps.renderInit) steps.renderInit();
  KLLogPrintf(KLLog, "KLRender initialized");
  if (steps.createScriptWindow) {
    m_script = steps.createScriptWindow(this);
    if (m_script) m_script->hide();
  }
  KLLogPrintf(KLLog, "Script window created");

  // A little smaller than the title bar, but at least 8 pixels: a bar of 24 gives 21, a bar of 10
  // gives 8 and not 7.
  const int iconSide = qMax(8, style()->pixelMetric(QStyle::PM_TitleBarHeight) - 3);
  setWindowIcon(QIcon(windowIconPicture().scaled(iconSide, iconSide, Qt::IgnoreAspectRatio,
                                                 Qt::SmoothTransformation)));

  KLLogPrintf(KLLog, "Loading fonts...");
  const int fonts = steps.loadFonts ? steps.loadFonts() : 0;
  KLLogPrintf(KLLog, "%d fonts loaded.", fonts);

  createMenus();
  connect(qApp, &QGuiApplication::lastWindowClosed, qApp, &QCoreApplication::quit);
  // The event loop may also end without applicationExit (a quit or exit from
  // elsewhere): the workers are joined all the same, before anything they
  // render into goes away.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    // applicationExit sets m_exit after it has stopped the workers itself, so an ordinary exit
    // does not stop them a second time here.
    if (!m_exit) stopWorkers();
  });
  // Makes the workspace as well as the status bar, so it has to run before createToolWindows,
  // which uses the workspace as a parent.
  createStatusBar();
  setWindowTitle(QLatin1String(kTitle));
  if (steps.startClipIcons) steps.startClipIcons();

  KLLogPrintf(KLLog, "Loading libraries...");
  {
    // Loading the libraries may change the working directory. It is put back because a relative
    // project name from the command line is opened later, in finishStartup, and has to mean the
    // folder the program was started in.
    const QString previous = QDir::currentPath();
    char folder[KL_PATH_MAX + 16];
    snprintf(folder, sizeof folder, "%s/libraries", KLHostDir());
    if (steps.loadPluginFolder) steps.loadPluginFolder(folder);
    QDir::setCurrent(previous);
  }
  KLLogPrintf(KLLog, "All libraries loaded.");

  // Done after the libraries are loaded, so that tools they register can be listed. Without a tool
  // the menu stays in the bar but is greyed.
  const int tools = fillToolsMenu();
  KLLogPrintf(KLLog, "%d tools registered.", tools);
  if (tools == 0) m_tools->setEnabled(false);

  if (steps.outputPresetsLoad) steps.outputPresetsLoad();
  KLLogPrintf(KLLog, "Output presets loaded.");

  createToolWindows();

  if (steps.historyInitMessages) steps.historyInitMessages();
  KLLogPrintf(KLLog, "Undo stings ready");

  // Posted and not called, so that finishStartup runs from the event loop, with the constructor
  // finished. It can then show dialogs and even begin the exit.
  QCoreApplication::postEvent(this, new QEvent(KLEventType(KL_EVENT_FINISH_STARTUP)));
  KLLogPrintf(KLLog, "Wait...");
  // Showing the window leads to showEvent, which loads and applies the layouts; the tool windows
  // they arrange must exist by now.
  showMaximized();
}

ApplicationWindow::~ApplicationWindow()
{
  // Another window may have registered itself in the meantime; its entry is left alone.
  if (KLMainWindow() == this) KLSetMainWindow(nullptr);
}

// Makes the actions that menus and shortcuts share and connects them to their slots. The window is
// both their parent and their receiver, so the actions and their connections end with it.
void ApplicationWindow::createActions()
{
  actNew = makeAction(this, "ACT_FILE_NEW", "New", tr("&New"), QKeySequence(Qt::CTRL | Qt::Key_N), false);
  actOpen = makeAction(this, "ACT_FILE_OPEN", "Open project", tr("&Load..."), QKeySequence(Qt::CTRL | Qt::Key_O), false);
  actOpen->setIcon(smallIcon(16, 13, 0));
  actSave = makeAction(this, "ACT_FILE_SAVE", "Save project", tr("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S), false);
  actSave->setIcon(smallIcon(14, 14, 1));
  actSaveAs = makeAction(this, "ACT_FILE_SAVEAS", "Save project as new file", tr("Save &As..."),
                         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), false);
  actExit = makeAction(this, "ACT_FILE_EXIT", "Quit application", tr("&Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), false);
  actExport = makeAction(this, "ACT_FILE_EXPORT", "Export", tr("&Export"), QKeySequence(Qt::CTRL | Qt::Key_E), false);
  actUndo = makeAction(this, "ACT_EDIT_UNDO", "Undo", tr("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), false);
  actRedo = makeAction(this, "ACT_EDIT_REDO", "Redo", tr("&Redo"), QKeySequence(Qt::CTRL | Qt::Key_Y), false);
  actScript = makeAction(this, "ACT_WINDOWS_SCRIPTEDITOR", "Show/Hide Script Editor", tr("&Script Editor"),
                         QKeySequence(), true);
  actLog = makeAction(this, "ACT_WINDOWS_LOG", "Show/Hide Log", tr("&Log"), QKeySequence(), true);
  actEffects = makeAction(this, "ACT_WINDOWS_EFFECTSPALETTE", "Show/Hide Effects", tr("&Effects"),
                          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), true);
  actPreview = makeAction(this, "ACT_WINDOWS_PREVIEW", "Show/Hide Preview window", tr("&Preview"),
                          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W), true);
  actTimeline = makeAction(this, "ACT_WINDOWS_STORYDLG", "Show/Hide Timeline window", tr("&Timeline"),
                           QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U), true);
  actBrowser = makeAction(this, "ACT_WINDOWS_CLIPBOARD", "Show/Hide Browser window", tr("&Browser"),
                          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_B), true);
  actMediaPlayer = makeAction(this, "ACT_WINDOWS_MPLAYER", "Show/Hide Media Player window", tr("&Media Player"),
                              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), true);

  // triggered comes from the user or a shortcut and not from setChecked, so bringing a show/hide
  // item's check mark up to date does not run its command.
  connect(actNew, &QAction::triggered, this, &ApplicationWindow::newProject);
  connect(actOpen, &QAction::triggered, this, &ApplicationWindow::load);
  connect(actSave, &QAction::triggered, this, &ApplicationWindow::save);
  connect(actSaveAs, &QAction::triggered, this, &ApplicationWindow::saveAs);
  connect(actExit, &QAction::triggered, this, &ApplicationWindow::applicationExit);
  connect(actExport, &QAction::triggered, this, &ApplicationWindow::render);
  connect(actUndo, &QAction::triggered, this, &ApplicationWindow::undo);
  connect(actRedo, &QAction::triggered, this, &ApplicationWindow::redo);
  connect(actScript, &QAction::triggered, this, &ApplicationWindow::showhideScriptEditor);
  connect(actLog, &QAction::triggered, this, &ApplicationWindow::showhideLog);
  connect(actEffects, &QAction::triggered, this, &ApplicationWindow::showhideEffects);
  connect(actPreview, &QAction::triggered, this, &ApplicationWindow::showhidePreviewWindow);
  connect(actTimeline, &QAction::triggered, this, &ApplicationWindow::showhideTimelines);
  connect(actBrowser, &QAction::triggered, this, &ApplicationWindow::showhideClipboard);
  connect(actMediaPlayer, &QAction::triggered, this, &ApplicationWindow::showhideMediaPlayer);
  // The script editor's action works but sits in no menu; it needs the window
  // to reach it, as the menus' actions do.
  addAction(actScript);
}

// Builds the menu bar from the shared actions and from items of its own. The menus whose contents
// change are connected to a slot that runs just before they open.
void ApplicationWindow::createMenus()
{
  QMenuBar* bar = menuBar();

  m_file = bar->addMenu(tr("&File"));
  m_file->addAction(actNew);
  m_file->addAction(actOpen);
  m_file->addAction(actSave);
  m_file->addAction(actSaveAs);
  m_file->addSeparator();
  m_file->addAction(tr("&Import..."), QKeySequence(Qt::CTRL | Qt::Key_I), this, &ApplicationWindow::Import);
  m_file->addSeparator();
  m_recent = new QMenu(tr("&Recent files"), m_file);
  // The submenu's own entry in the File menu is kept, so that it can be reached apart from the
  // recent items inside it.
  m_recentItem = m_file->addMenu(m_recent);
  m_file->addSeparator();
  m_file->addAction(actExit);
  connect(m_file, &QMenu::aboutToShow, this, &ApplicationWindow::fileMenuAboutToShow);
  connect(m_recent, &QMenu::aboutToShow, this, &ApplicationWindow::recentMenuAboutToShow);
  // One handler serves the whole list: the item's data holds the index that recentselected gets.
  connect(m_recent, &QMenu::triggered, this, [this](QAction* a) { recentselected(a->data().toInt()); });

  m_edit = bar->addMenu(tr("&Edit"));
  connect(m_edit, &QMenu::aboutToShow, this, &ApplicationWindow::editMenuAboutToShow);
  // Run once by hand, since aboutToShow comes at an opening and nothing is added to this menu
  // here. The same holds for the Windows menu below.
  editMenuAboutToShow();

  m_timeline = bar->addMenu(tr("&Timeline"));
  m_timeline->addAction(tr("Create &new"), this, &ApplicationWindow::newTimeline);
  m_timeline->addAction(tr("Re&name..."), this, &ApplicationWindow::renameTimeline);
  m_timeline->addAction(actExport);
  m_timeline->addSeparator();
  m_timeline->addAction(tr("&Delete"), this, &ApplicationWindow::deleteTimeline);
  m_timeline->addSeparator();
  m_timeline->addAction(tr("&Settings..."), this, &ApplicationWindow::prjsettings);

  m_tools = bar->addMenu(tr("T&ools"));
  connect(m_tools, &QMenu::aboutToShow, this, &ApplicationWindow::toolsMenuAboutToShow);
  connect(m_tools, &QMenu::triggered, this, [this](QAction* a) {
    // The entries that open submenus carry data too, their position set by fillToolsMenu. Testing
    // for a menu keeps such a number from being taken for a tool's id.
    if (!a->menu() && a->data().isValid()) toolsMenuActivated(a->data().toInt());
  });

  m_windows = bar->addMenu(tr("&Windows"));
  connect(m_windows, &QMenu::aboutToShow, this, &ApplicationWindow::windowsMenuAboutToShow);
  connect(m_windows, &QMenu::triggered, this, [this](QAction* a) {
    // The shared actions are made without data and run through their own connections; just the
    // items that carry a number are passed on here.
    if (a->data().isValid()) windowsMenuActivated(a->data().toInt());
  });
  windowsMenuAboutToShow();

  bar->addSeparator();
  m_help = bar->addMenu(tr("&Help"));
  m_help->addAction(tr("Tavrin Manual..."), this, &ApplicationWindow::manual);
  m_help->addSeparator();
  m_help->addAction(tr("&About Tavrin..."), this, &ApplicationWindow::about);
}

// Builds the two prompt lines, the time display and, below a sunken frame, the workspace that
// becomes the central widget.
void ApplicationWindow::createStatusBar()
{
  QFont small(QStringLiteral("verdana"), 8, QFont::Normal);
  const int line = QFontMetrics(small).height();
  auto* box = new QWidget(statusBar());
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  m_promptUp = new QLabel(box);
  m_promptUp->setObjectName(QStringLiteral("promptup"));
  m_promptDown = new QLabel(box);
  m_promptDown->setObjectName(QStringLiteral("promptdown"));
  for (QLabel* l : {m_promptUp, m_promptDown}) {
    l->setFont(small);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The heights match across the bar: with a line height of 13 the two prompts take 14 pixels
    // each, 28 together, and the time display gets 27.
    l->setFixedHeight(line + 1);
    v->addWidget(l);
  }
  statusBar()->addPermanentWidget(box, 6);

  QFont big(QStringLiteral("verdana"), 12);
  const KLStartupSteps& steps = KLStartup();
  // The step may supply a line edit of its own kind; without it a plain one serves. The settings
  // that follow apply to both.
  m_time = steps.createTimeDisplay ? steps.createTimeDisplay(statusBar()) : new QLineEdit(statusBar());
  m_time->setObjectName(QStringLiteral("timedisplay"));
  m_time->setFrame(false);
  m_time->setReadOnly(true);
  m_time->clear();
  m_time->setFont(big);
  // Measured from a full time code, with an underscore on either side as margin, so the field
  // keeps its width whatever time it shows.
  m_time->setFixedWidth(QFontMetrics(big).horizontalAdvance(QStringLiteral("_00:00:00:00_")));
  m_time->setFixedHeight(2 * line + 1);
  statusBar()->addPermanentWidget(m_time, 6);
  m_time->hide();

  auto* frame = new QFrame(this);
  frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  auto* fv = new QVBoxLayout(frame);
  fv->setContentsMargins(0, 0, 0, 0);
  m_workspace = new QMdiArea(frame);
  m_workspace->setBackground(QBrush(workspaceTexture()));
  fv->addWidget(m_workspace);
  setCentralWidget(frame);
}

// Asks for the tools by rising index until toolAt says there is none left, and returns their
// number. A slash in a name makes a submenu: "Scale" becomes the item "Scale...", while
// "Audio/Mix" becomes "Mix..." in the submenu "Audio".
int ApplicationWindow::fillToolsMenu()
{
  KLStartupSteps& steps = KLStartup();
  if (!steps.toolAt) return 0;
  int count = 0;
  int id = 0;
  QString name;
  for (int index = 0; steps.toolAt(index, &id, &name); ++index) {
    ++count;
    // Empty parts are dropped, so a slash at the start or end of a name makes no submenu: "/Scale"
    // is treated like "Scale".
    const QStringList parts = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() == 1) {
      m_tools->addAction(parts[0] + QStringLiteral("..."))->setData(id);
    } else if (parts.size() == 2) {
      QMenu* sub = nullptr;
      // Read again for each tool, so a submenu made for an earlier one is found and shared.
      const QList<QAction*> items = m_tools->actions();
      // Declared outside the loop because its end value is used: when no submenu matches among,
      // say, three items, i is 3, the position the new submenu takes and stores as its data.
      int i = 0;
      for (; i < 128 && i < items.size(); ++i) {
        QAction* a = items[i];
        if (a->data().toInt() >= 128) continue;
        // Both tests are needed: a plain item may have a similar text, but it has no menu to add
        // to.
        if (a->menu() && a->text() == parts[0]) {
          sub = a->menu();
          break;
        }
      }
      if (!sub) {
        sub = new QMenu(parts[0], m_tools);
        // The Tools menu hears its submenus' items too and runs them: a
        // handler of the submenu's own would run each tool a second time.
        m_tools->addMenu(sub)->setData(i);
      }
      sub->addAction(parts[1] + QStringLiteral("..."))->setData(id);
    }
  }
  // Counts the tools reported, including one whose name has more than two parts and therefore gets
  // no item.
  return count;
}

// Makes the tool windows one after the other, inside the workspace or as windows of their own.
// finishStartup connects them to each other later, when all of them have had their turn.
void ApplicationWindow::createToolWindows()
{
  KLStartupSteps& steps = KLStartup();
  KLCfgNode** tree = KLSettings();
  auto parentOf = [&](const char* key) -> QWidget* {
    // Starts at 0, so without a settings tree the window goes into the workspace. A value other
    // than 0 gives a null parent, which makes a free top-level window.
    int32_t detached = 0;
    if (tree) KLCfgGet(tree, "WindowLayouts", key, KL_CFG_INT, &detached, sizeof detached);
    return detached ? nullptr : m_workspace;
  };
  QWidget* p = parentOf("DetachedMediaPlayer");
  // When the step is missing the member stays null. As a guarded pointer it also turns null if the
  // window is destroyed, so users of these members test them first.
  if (steps.createMediaPlayer) mediaPlayer = steps.createMediaPlayer(p);
  KLLogPrintf(KLLog, "MediaPlayer initialized.");
  p = parentOf("DetachedBrowser");
  if (steps.createBrowser) browser = steps.createBrowser(p);
  KLLogPrintf(KLLog, "Browser initialized.");
  p = parentOf("DetachedEffects");
  if (steps.createEffects) effects = steps.createEffects(p);
  KLLogPrintf(KLLog, "Effects window initialized");
  p = parentOf("DetachedPreview");
  if (steps.createPreview) preview = steps.createPreview(p);
  KLLogPrintf(KLLog, "Preview initialized");
  p = parentOf("DetachedTimeline");
  if (steps.createTimeline) timeline = steps.createTimeline(p);
  KLLogPrintf(KLLog, "Timeline initialized");
}

// Asks anew on each call instead of keeping the pointer, since the timeline window may go away.
// Callers have to be ready for null.
KLTimelineHost* ApplicationWindow::host() const
{
  if (!timeline || !KLStartup().timelineHost) return nullptr;
  return KLStartup().timelineHost();
}

// --- events --------------------------------------------------------------

void ApplicationWindow::customEvent(QEvent* event)
{
  // Both kinds are posted by this class: the first at the end of the constructor, the second by
  // closeEvent and by applicationExit when it has to wait.
  if (event->type() == KLEventType(KL_EVENT_FINISH_STARTUP)) finishStartup();
  else if (event->type() == KLEventType(KL_EVENT_EXIT_REQUEST)) applicationExit();
}

// Runs once the event loop is going. It connects the tool windows, then opens the project named on
// the command line, or offers to recover a crashed one, or begins with a new timeline.
void ApplicationWindow::finishStartup()
{
  KLStartupSteps& steps = KLStartup();
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    // Cleared at once, since code that uses the splash tests this pointer.
    KLLog->splash = nullptr;
  }

  if (KLTimelineHost* h = host()) {
    if (preview) {
      // The windows are known here as plain widgets, so signals and slots are matched by name at
      // run time. Renaming one of them, or changing its parameters, breaks the connection without
      // a compile error.
      connect(preview, SIGNAL(previewTimeChanged(double)), timeline, SLOT(previewSetTime(double)));
      connect(preview, SIGNAL(playbackStopped()), timeline, SLOT(PlaybackStopped()));
    }
    if (preview) connect(timeline, SIGNAL(timestyleChanged(KLTimeStyle)), preview, SLOT(setTimestyle(KLTimeStyle)));
    if (mediaPlayer)
      connect(timeline, SIGNAL(timestyleChanged(KLTimeStyle)), mediaPlayer, SLOT(setTimestyle(KLTimeStyle)));
    // Called after the connections, so that a change of style it signals reaches the preview and
    // the media player.
    h->setTimecodeStyle();
    KLLogPrintf(KLLog, "Timelines window initialized");
  }

  setWindowTitle(QStringLiteral("[Untitled] - ") + QLatin1String(kTitle));
  KLLogPrintf(KLLog, "Ready");
  // Gives the window up to a second to paint itself before a project is loaded or a question is
  // asked.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 1000);

  // The first argument is the program itself and the second the project; further ones are not
  // looked at. This branch returns before the recovery check, so opening a file brings no question
  // about a crashed project.
  if (m_args.size() > 1) {
    if (KLTimelineHost* h = host()) {
      // The history is begun before loading, so it is ready for what the load or the replacement
      // timeline puts into it.
      h->historyInit();
      if (h->loadProject(m_args[1])) {
        h->markSaved();
      } else if (h->timelineCount() == 0) {
        // A file that could not be read leaves the window as a start without
        // one would: with a timeline to work in.
        if (KLProject* project = KVNewTimelineProject(true)) h->addTimeline(project);
        h->historyAdd(tr("New project"));
        h->markSaved();
      }
    }
    m_started = true;
    return;
  }

  const QStringList recoverable = steps.recoverableList ? steps.recoverableList() : QStringList();
  if (!recoverable.isEmpty()) {
    // Spaces on both sides widen the buttons.
    const QString pad = QStringLiteral("  ");
    // The answer is the button's position in the list: 0 recovers, 1 forgets, 2 quits.
    const int answer = KLAsk().warning(
        this, QStringLiteral("Tavrin"),
        tr("Tavrin has found a crashed project file from previous session:\n\n") + recoverable.first() +
            tr("\n\nDo you want Tavrin to recover it?"),
        {pad + tr("Try to &Recover") + pad, pad + tr("&Forget about") + pad, pad + tr("&Quit") + pad}, 0, 2);
    if (answer == 2) {
      applicationExit();
    } else if (answer == 1) {
      if (steps.removeAutosaves) steps.removeAutosaves();
    } else if (answer == 0) {
      // A missing step counts as a recovery that failed.
      const bool ok = steps.recoverProjects && steps.recoverProjects();
      if (!ok)
        if (KLTimelineHost* h = host()) h->removeAllTimelines();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2000);
      if (ok) {
        // Unlike a project from the command line, a recovered one is not marked as saved here.
        m_started = true;
        return;
      }
    }
  }
  addDefaultTimeline();
  m_started = true;
}

// Gives the user a timeline to work in. The flag passed to KVNewTimelineProject is true when there
// is no timeline yet.
void ApplicationWindow::addDefaultTimeline()
{
  KLTimelineHost* h = host();
  if (!h) return;
  KLProject* project = KVNewTimelineProject(h->timelineCount() == 0);
  if (project) h->addTimeline(project);
  // Begun after the timeline is in place, so the history's first state includes it. Marking it
  // saved makes an untouched start count as having nothing to save.
  h->historyInit();
  h->markSaved();
}

// Sees the keys that the focused widget has left unhandled. The editing keys listed first go on to
// the timeline, so they work even when the focus is elsewhere in the window.
void ApplicationWindow::keyPressEvent(QKeyEvent* event)
{
  switch (event->key()) {
  case Qt::Key_K:
  case Qt::Key_Backspace:
  case Qt::Key_Delete:
  case Qt::Key_Left:
  case Qt::Key_Right:
    // sendEvent delivers the same event object, no longer marked spontaneous.
    if (timeline) QCoreApplication::sendEvent(timeline, event);
    return;
  case Qt::Key_F1:
    KLOpenManual(this, nullptr, nullptr);
    return;
  default:
    event->ignore();
  }
}

// A close is refused until applicationExit has done its work: the first one posts an exit request
// and is ignored. When that request has passed the question and the saving, m_exit is true and
// closeAllWindows comes back here to be accepted.
void ApplicationWindow::closeEvent(QCloseEvent* event)
{
  if (m_exit) {
    event->accept();
    return;
  }
  QCoreApplication::postEvent(this, new QEvent(KLEventType(KL_EVENT_EXIT_REQUEST)));
  event->ignore();
}

void ApplicationWindow::showEvent(QShowEvent* event)
{
  QMainWindow::showEvent(event);
  // Show events also come when a minimized window is restored. The count keeps the layouts from
  // being loaded again and undoing what the user has moved since.
  if (layoutCount == 0 && KLStartup().layoutsLoad) KLStartup().layoutsLoad(this);
}

// --- shut-down -----------------------------------------------------------

bool ApplicationWindow::askToExit()
{
  // Without a timeline window or a current project there is nothing to lose, and the answer is
  // yes. Otherwise the host decides, and false keeps the program running.
  KLTimelineHost* h = host();
  if (h && h->currentProject()) return h->ensureProjectIsSaved();
  return true;
}

// The one orderly way out. Everything up to the question can be called off; after it the settings
// are saved while the windows still exist, the workers are stopped, and the windows are closed
// last.
void ApplicationWindow::applicationExit()
{
  KLStartupSteps& steps = KLStartup();
  // A playback loop runs nested in the event loop; it must end and return
  // before the program closes, or it would play on (for ever with Loop on)
  // over windows being closed.
  if (steps.stopPlayback && steps.stopPlayback()) {
    // Returning lets the nested loop unwind. The request then comes again and is posted once more
    // if playback is still going on.
    QCoreApplication::postEvent(this, new QEvent(KLEventType(KL_EVENT_EXIT_REQUEST)));
    return;
  }
  if (!askToExit()) return;
  // The layouts are taken from the living windows into the settings, so this has to come before
  // KLSaveUserConfig writes them out.
  if (steps.layoutsSave) steps.layoutsSave(this);
  if (KLLog) KLLog->window = nullptr; // later lines go to the file only
  if (steps.outputPresetsSave) steps.outputPresetsSave();
  if (browser && steps.browserSaveSettings) steps.browserSaveSettings();
  KLSaveUserConfig();
  stopWorkers();
  // Set before the windows are closed, or closeEvent would refuse and ask for another exit. Once
  // the last window is closed, the connection made in the constructor ends the event loop.
  m_exit = true;
  QApplication::closeAllWindows();
}

void ApplicationWindow::stopWorkers()
{
  KLStartupSteps& steps = KLStartup();
  // The preview's render thread and the icon builders render through the
  // engine (the builder's last request is answered or cancelled by it), so
  // they go first; render workers stop before any window they report to goes
  // away.
  if (steps.browserStopIcons) steps.browserStopIcons();
  if (steps.stopPreview) steps.stopPreview();
  if (steps.stopClipIcons) steps.stopClipIcons();
  if (steps.renderShutdown) steps.renderShutdown();
  // A proxy being made stops at its next picture; nothing of it is kept.
  KLProxyShutdown();
}

// --- process -------------------------------------------------------------

// Qt's shared thread pool (which smooth scaling and conversions of large
// images use) starts its threads from whichever thread first gives it work,
// and they keep that thread's priority; the bin's icon builder, which runs at
// the lowest priority, is often first, and the GUI's own scaling would then
// wait on threads that barely run on a busy machine. The pool's threads are
// started here, on the GUI thread, and kept.
void KLStartSharedPoolThreads()
{
  QThreadPool* pool = QThreadPool::globalInstance();
  // A negative time means that idle threads do not expire. With the usual limit they would end
  // after a while, and new ones would be started by whichever thread next brings work.
  pool->setExpiryTimeout(-1);
  const int n = pool->maxThreadCount();
  // Brings the tasks and the caller together: started counts the tasks that have a thread, go
  // holds them there, and done counts those let go.
  struct Gate {
    explicit Gate(int n) : started(n), done(n) {}
    std::latch started, done;
    QSemaphore go;
  };
  // Every task holds its thread until all have started, so each gets one.
  auto gate = std::make_shared<Gate>(n);
  // Each task has its own share of the gate, because the last one may still be inside count_down
  // when the caller returns.
  for (int i = 0; i < n; ++i)
    pool->start([gate] {
      gate->started.count_down();
      gate->go.acquire();
      gate->done.count_down();
    });
  // Waits until n tasks are running at once, which takes n threads. The function must not be
  // called from a thread of this pool: it would occupy one of them and the last task could not
  // start.
  gate->started.wait();
  // One permit for each waiting task: with n = 8, eight are released together. The wait after it
  // makes sure they have let go before the pool is left to others.
  gate->go.release(n);
  gate->done.wait();
}

// Does its work once per process; later calls return at once. It needs the application object,
// which the file path of the program and the palette depend on.
void KLProgramSetup()
{
  static bool done = false;
  if (done) return;
  done = true;
  // Comes first, before other code can give the pool work from a thread of lower priority.
  KLStartSharedPoolThreads();
  const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
  const QByteArray home = QDir::homePath().toLocal8Bit();
  KLCoreInit("Tavrin", "tavapp", kTitle, program.constData(), home.constData());

  installShellServices();

  QApplication::setPalette(KLApplicationPalette());

  // Made after KLCoreInit, because the log file's path is put together from the home folder and
  // the program word.
  KLLog = loggerInit(2048);
  if (KLLog) {
    char path[KL_PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/%s.log", KLHomeDir(), KLProgramWord());
    KLLog->setFile(path, 100000);
  }
  KLLogLibavMessages();
}

int KLProgramRun()
{
  // Guarded because the window deletes itself when its close is accepted. After an ordinary exit
  // the pointer is null and the delete below does nothing.
  QPointer<ApplicationWindow> window = new ApplicationWindow;
  const int result = QApplication::exec();
  // A loop that ended without applicationExit leaves the window and the tool
  // windows inside it; they go now, not with the process.
  delete window.data();
  KLLogPrintf(KLLog, "Exit");
  return result;
}
