#pragma once
// What the main window's start-up and shut-down call in the subsystems built
// beside the shell: the script host, the plug-in loader, the render engine,
// the tool windows, the editing history's crash recovery, window layouts and
// output presets. Each subsystem fills its entries when it is linked in; an
// entry left null is a subsystem that does not exist in this program yet, and
// its step then does what the main window does without that window: it logs
// its line and goes on.

#include "core/klcfg.h"
#include "klshellutil.h"

#include <QString>
#include <QStringList>

#include <cstdio>

class QLineEdit;
class QMainWindow;
class QWidget;
struct KLHistory;
struct KLProject;

// The timeline window as the main window's commands use it.
class KLTimelineHost {
public:
  virtual ~KLTimelineHost() = default;
  virtual QWidget* widget() = 0;
  // False when the user cancelled the save question or the save failed.
  virtual bool ensureProjectIsSaved() = 0;
  virtual int timelineCount() = 0;
  virtual KLProject* currentProject() = 0;
  // Project names of every timeline, for numbering new ones.
  virtual QStringList timelineNames() = 0;
  virtual void addTimeline(KLProject* project) = 0;
  virtual void removeAllTimelines() = 0;
  virtual void deleteCurrentTimeline() = 0;
  virtual void renameTimeline() = 0;
  virtual QString projectPath() = 0;
  virtual void setProjectPath(const QString& path) = 0;
  virtual bool loadProject(const QString& path) = 0;
  virtual bool saveProject(const QString& path) = 0;
  // The editing history: set up anew, mark the current step as saved, record
  // a step, move by -1 or 1, and the titles of the current (0) and next (1)
  // step; null titles when there is none. Except for the saved mark, the
  // defaults act on history().
  virtual void historyInit();
  virtual void markSaved() = 0;
  virtual void historyAdd(const QString& title);
  virtual void historyGo(int step);
  virtual bool historyCanGo(int step);
  virtual QString historyTitle(int which);
  virtual void setTimecodeStyle() = 0;
  // Clip copy and paste of the Edit menu.
  virtual bool hasFocus() = 0;
  virtual bool hasSelectedClips() = 0;
  // The default answers whether the application clipboard holds an object
  // (klappclipboard.h).
  virtual bool canPaste();
  virtual void copySelectedClips() = 0;
  virtual void paste() = 0;
  // The current timeline's zoom-centre time and picture, for the tools.
  virtual double zoomCenterTime() = 0;
  virtual void outputSize(int* width, int* height, double* aspect) = 0;

  // What the engine reaches through the plain functions of klfacade.h. The
  // defaults answer as a window without timelines does.
  // The window as the engine names it: the owner of its editing history.
  virtual QWidget* window() { return nullptr; }
  virtual KLHistory* history() { return nullptr; }
  // A timeline is named by its tab's widget, handed out here and only ever
  // handed back to this host. Timelines in list order: null gives the first,
  // null follows the last.
  virtual QWidget* nextTimeline(QWidget*) { return nullptr; }
  virtual QWidget* currentTimeline() { return nullptr; }
  virtual KLProject* timelineProject(QWidget*) { return nullptr; }
  // The timeline's in/out segment; false when there is none to tell.
  virtual bool timeSegment(QWidget*, double* /*start*/, double* /*end*/) { return false; }
  // A new tab showing the project, made current; null when none was made.
  virtual QWidget* addTimelineTab(KLProject*) { return nullptr; }
  // Extent, track area, ruler, preview length and browser tab anew.
  virtual void refreshTimeline(QWidget*) {}
  virtual KLTimeStyle timeStyle(QWidget*) { return KLTimeTimecode; }
  // The frame rate of the timeline's settings.
  virtual double frameRate(QWidget*) { return 25.0; }
  // Re-applies the look preferences.
  virtual void lookUpdate() {}
  // The whole project: every timeline (in list order) with its views, then
  // the browser, preview and export state; a null file is the size pass.
  // The default writes the timelines as the project file lays them out.
  virtual int writeProject(FILE* file);
  // Reads what writeProject wrote in place of every timeline: 1, or 0 with
  // the timelines as they were. The default reads the project file into new
  // timelines and swaps them in only when the whole file was read.
  virtual int readProject(FILE* file);
};

struct KLStartupSteps {
  // Geometry edit operations of the title tool.
  void (*geoOperationsInit)();
  // Script engine: the host API declarations; the model hooks and the host
  // service table.
  void (*declareHostApi)();
  void (*installHooks)();
  // Render engine workers.
  void (*renderInit)();
  void (*renderShutdown)();
  // The script console, made hidden with the main window as parent.
  QWidget* (*createScriptWindow)(QWidget* parent);
  // Clip-icon builder thread: started before the modules load; told to
  // stop, woken and joined at exit while the render engine still answers.
  void (*startClipIcons)();
  void (*stopClipIcons)();
  // Loads every plug-in module of a folder; the number loaded.
  int (*loadPluginFolder)(const char* folder);
  // The tool registry in its order: false past the end.
  bool (*toolAt)(int index, int* id, QString* name);
  // Starts a tool on a prepared instance: time and picture of the current
  // timeline (or 0, 320 x 240, 1.0).
  void (*runTool)(int id, double time, int width, int height, double aspect);
  // Export profiles.
  void (*outputPresetsLoad)();
  void (*outputPresetsSave)();
  // Tool windows, made with the given parent (null: a top-level window).
  QWidget* (*createMediaPlayer)(QWidget* parent);
  QWidget* (*createBrowser)(QWidget* parent);
  QWidget* (*createEffects)(QWidget* parent);
  QWidget* (*createPreview)(QWidget* parent);
  // Exit: stops the preview's playback, true while its loop has yet to
  // return; then, once the exit is sure, ends the preview's render thread.
  bool (*stopPlayback)();
  void (*stopPreview)();
  QWidget* (*createTimeline)(QWidget* parent);
  KLTimelineHost* (*timelineHost)();
  // The browser writes its layout to the settings; empties its Project tab.
  void (*browserSaveSettings)();
  // Exit: the browser's icon builders draw effect icons through the render
  // engine, so they stop for good before it does.
  void (*browserStopIcons)();
  void (*browserClearProject)();
  // The timeline window tells the browser its current project (null: none),
  // whose selected clips the browser's bins take.
  void (*browserSetProject)(KLProject* project);
  // Editing history messages and crash recovery.
  void (*historyInitMessages)();
  QStringList (*recoverableList)();
  void (*removeAutosaves)();
  bool (*recoverProjects)();
  // Window layouts of the main window, loaded at the first show and saved at
  // exit.
  void (*layoutsLoad)(QMainWindow* window);
  void (*layoutsSave)(QMainWindow* window);
  // Tracks of a new timeline project.
  void (*addVideoTrack)(KLProject* project);
  void (*addAudioTrack)(KLProject* project);
  // The title tool's fonts from the program's and the system's font folders
  // when none are loaded: the number added, -1 when fonts were there. Without
  // it no font is loaded.
  int (*loadFonts)();
  // The geometry inspector's refresh (tree, status text, properties); null
  // while there is no inspector.
  void (*geoTreeRefresh)(int mode);
  // The status bar's time display, made with the given parent; without it
  // the status bar holds a plain line edit.
  QLineEdit* (*createTimeDisplay)(QWidget* parent);
};

// The steps in force; every entry starts null.
KLStartupSteps& KLStartup();

// The program's settings tree, made at start-up; null before.
KLCfgNode** KLSettings();
void KLSetSettings(KLCfgNode** tree);
// Writes the tree to the user configuration file; 1 on success.
int KLSaveUserConfig();
// Points the recent-files list at the settings tree.
void KLRecentFilesUseSettings();

// A new empty timeline project named "Timeline %d", the counter reset first
// when asked; null when no project can be made.
KLProject* KVNewTimelineProject(bool resetCounter);

// Commands of the menus that open dialogs of other subsystems.
struct KLCommandSteps {
  // Export dialog and timeline settings dialog of a timeline, run modally;
  // the settings dialog answers true when accepted.
  void (*runExport)(KLProject* timeline);
  bool (*runProjectSettings)(KLProject* timeline);
  // Imports an old project file as a new project; null when nothing came.
  KLProject* (*importOldProject)(const char* path);
  // Window layouts of the Windows menu.
  void (*layoutSelect)(QMainWindow* window, int index);
  void (*layoutSaveCurrent)(QMainWindow* window);
  void (*layoutDeleteCurrent)(QMainWindow* window);
  // Geometry inspector and the "Create text" dialog of the title tool.
  void (*toggleInspector)();
  void (*createText)(KLProject* timeline);
};
KLCommandSteps& KLCommands();
