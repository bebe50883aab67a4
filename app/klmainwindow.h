#pragma once
// The main window: its start-up sequence, menus and commands, status bar and
// workspace, and the way every exit path goes through applicationExit.

#include "kllayouts.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>

class QAction;
class QLabel;
class QLineEdit;
class QMdiArea;
class QMenu;
class KLTimelineHost;

class ApplicationWindow : public QMainWindow {
  Q_OBJECT
public:
  ApplicationWindow();
  ~ApplicationWindow() override;

  // True when it is all right to exit (the project is saved or the user let
  // it go).
  bool askToExit();
  bool exiting() const { return m_exit; }
  bool startupFinished() const { return m_started; }


  QMdiArea* workspace() const { return m_workspace; }
  QMenu* toolsMenu() const { return m_tools; }
  QMenu* fileMenu() const { return m_file; }
  QMenu* editMenu() const { return m_edit; }
  QMenu* windowsMenu() const { return m_windows; }
  QMenu* recentMenu() const { return m_recent; }
  QWidget* scriptWindow() const { return m_script; }

  // Window layouts (filled by the layouts code): names, current index, count.
  QStringList layoutNames;
  int currentLayout = -1;
  int layoutCount = 0;
  KLLayoutEntry layoutEntries[KL_LAYOUT_MAX][KL_LAYOUT_WINDOWS];

  // Tool windows; null while their subsystem does not exist.
  QPointer<QWidget> mediaPlayer, browser, effects, preview, timeline;

public slots:
  void applicationExit();

  void newProject();
  void newTimeline();
  void deleteTimeline();
  void renameTimeline();
  void load();
  void save();
  void saveAs();
  void Import();
  void render();
  void prjsettings();
  void preferences();
  void undo();
  void redo();
  void about();
  void manual();
  void showhideEffects();
  void showhidePreviewWindow();
  void showhideTimelines();
  void showhideClipboard();
  void showhideMediaPlayer();
  void showhideLog();
  void showhideScriptEditor();
  void showhideInspector();
  void showCreateText();
  void showhideTrackinfo() {}
  void RefreshIcons() {}
  void addTrack() {}
  void addClip() {}
  void showClipboard() {}
  void storyboardActivated(QWidget*) {}

  void fileMenuAboutToShow();
  void editMenuAboutToShow();
  void toolsMenuAboutToShow() {}
  void windowsMenuAboutToShow();
  void recentMenuAboutToShow();
  void recentselected(int index);
  void toolsMenuActivated(int id);
  void windowsMenuActivated(int id);
  void saveLayout();
  void deleteLayout();

protected:
  void customEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  void createActions();
  void createMenus();
  void createStatusBar();
  int fillToolsMenu();
  void createToolWindows();
  void finishStartup();
  void toggle(QWidget* window);
  KLTimelineHost* host() const;
  void addDefaultTimeline();
  // Stops and joins every worker thread (icon builders, the preview's
  // renderer, the render engine's workers).
  void stopWorkers();

  bool m_exit = false;
  bool m_started = false;
  QStringList m_args;
  QLabel* m_promptUp = nullptr;
  QLabel* m_promptDown = nullptr;
  QLineEdit* m_time = nullptr;
  QMdiArea* m_workspace = nullptr;
  QPointer<QWidget> m_script;
  QMenu *m_file = nullptr, *m_recent = nullptr, *m_edit = nullptr, *m_timeline = nullptr;
  QMenu *m_tools = nullptr, *m_windows = nullptr, *m_help = nullptr;
  QAction* m_recentItem = nullptr;

public:
  QAction *actNew = nullptr, *actOpen = nullptr, *actSave = nullptr, *actSaveAs = nullptr, *actExit = nullptr,
          *actExport = nullptr, *actUndo = nullptr, *actRedo = nullptr, *actScript = nullptr, *actLog = nullptr,
          *actEffects = nullptr, *actPreview = nullptr, *actTimeline = nullptr, *actBrowser = nullptr,
          *actMediaPlayer = nullptr;
};

// The command line the finishing start-up looks at; empty (the default)
// means the program's own arguments.
void KLSetProgramArguments(const QStringList& args);

// Process set-up before the main window: core, palette, logger. Called once
// the application object exists.
void KLProgramSetup();
// Starts every thread of Qt's shared pool on the calling (GUI) thread, to stay.
void KLStartSharedPoolThreads();
// Makes the main window, runs the event loop and logs "Exit"; the loop's result.
int KLProgramRun();
