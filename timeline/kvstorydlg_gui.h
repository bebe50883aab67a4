#pragma once
// The timeline window: one tab per timeline, the tool bar of edit modes and
// commands, the "Volume" tool bar, the editor's keys, the editing history
// shared by all timelines and the top level of the project file. It is the
// timeline window the main window's commands and the engine's lookups reach.
#include "kvstory_gui.h"

#include "shell/klstartup.h"
#include "core/klhistory.h"

#include <QMainWindow>

#include <functional>
#include <string>

class KVHoverToolButton;
class KLTimeStyleButton;
class KVVolumeIndicator;
class QTabWidget;
struct KLOutputPreset;

// The longest project path kept, its zero included.
constexpr int KV_PROJECT_PATH = 384;

class KVStoryDlg : public QMainWindow, public KLTimelineHost {
  Q_OBJECT
public:
  // Makes the window once: a sub-window of the workspace, or a top-level
  // window without one. Later calls answer the window made first.
  static KVStoryDlg* create(QWidget* workspace);
  // Space, P (with ctrl: Space as P) and Escape go to the preview window
  // when one is bound; it handles them as its own play keys.
  std::function<void(int key, bool ctrl)> previewKeys;
  // I, O, U, Home, End, Page Up and Page Down go to the preview window's
  // own key handler; true when it took the key.
  std::function<bool(QKeyEvent* event)> previewKeyPress;
  static KVStoryDlg* instance();
  ~KVStoryDlg() override;

  KVStoryboard* current = nullptr;
  KVStoryboard* first = nullptr;
  KLOutputPreset* exportPreset = nullptr;
  KVVolumeIndicator* volumeMeter = nullptr;
  int savedStep = 0;
  KLHistory historyObject;
  char projectPathText[KV_PROJECT_PATH] = {};
  QTabWidget* tabs = nullptr;
  KVHoverToolButton* modeInsertButton = nullptr;
  KVHoverToolButton* modeOverwriteButton = nullptr;
  KVHoverToolButton* modeFillButton = nullptr;
  KVHoverToolButton* boundsButton = nullptr;
  KVHoverToolButton* soundButton = nullptr;
  KVHoverToolButton* brenderButton = nullptr;
  KVHoverToolButton* settingsButton = nullptr;
  KVHoverToolButton* exportButton = nullptr;
  KVHoverToolButton* makeCutButton = nullptr;
  KVHoverToolButton* nextCutButton = nullptr;
  KVHoverToolButton* prevCutButton = nullptr;
  KLTimeStyleButton* timeStyleButton = nullptr;

  // Project files: 1 on success.
  int readProject(FILE* file) override;
  int writeProject(FILE* file) override;
  int loadProjectFile(const QString& path);
  int saveProjectFile(const QString& path);
  bool ensureProjectIsSavedAsk();

  // KLTimelineHost.
  QWidget* widget() override { return this; }
  bool ensureProjectIsSaved() override { return ensureProjectIsSavedAsk(); }
  int timelineCount() override;
  KLProject* currentProject() override;
  QStringList timelineNames() override;
  void addTimeline(KLProject* project) override;
  void removeAllTimelines() override;
  void deleteCurrentTimeline() override;
  void renameTimeline() override;
  QString projectPath() override;
  void setProjectPath(const QString& path) override;
  bool loadProject(const QString& path) override { return loadProjectFile(path) == 1; }
  bool saveProject(const QString& path) override { return saveProjectFile(path) == 1; }
  void markSaved() override { savedStep = historyObject.stepNumber(); }
  void setTimecodeStyle() override;
  bool hasFocus() override;
  bool hasSelectedClips() override;
  bool canPaste() override;
  void copySelectedClips() override;
  void paste() override;
  double zoomCenterTime() override;
  void outputSize(int* width, int* height, double* aspect) override;
  // The host names timelines by their tabs' widgets, which are the
  // KVStoryboards this window handed out.
  KVStoryDlg* window() override { return this; }
  KLHistory* history() override { return &historyObject; }
  QWidget* nextTimeline(QWidget* t) override { return t ? static_cast<KVStoryboard*>(t)->next : first; }
  QWidget* currentTimeline() override { return current; }
  KLProject* timelineProject(QWidget* t) override { return t ? static_cast<KVStoryboard*>(t)->project() : nullptr; }
  bool timeSegment(QWidget* t, double* start, double* end) override
  {
    if (!t) return false;
    static_cast<KVStoryboard*>(t)->timeSegment(start, end);
    return true;
  }
  QWidget* addTimelineTab(KLProject* project) override { return addTimeline(project, true); }
  void refreshTimeline(QWidget* t) override;
  KLTimeStyle timeStyle(QWidget* t) override;
  double frameRate(QWidget* t) override;

  KVStoryboard* addTimeline(KLProject* project, bool makeCurrent);
  KVStoryboard* timelineOf(const KLProject* project) const;
  // The current timeline's PlaceClipOnCursor; null without one.
  KLClip* PlaceClipOnCursor(const KLDNDData* record);

signals:
  void timestyleChanged(KLTimeStyle style);
  void timelinesHaveBeenChanged();
  // The current timeline, or the project it shows, changed (null: none is
  // left). Sent before the timeline or project it replaces is freed, so that
  // whatever shows the current timeline lets go of the old one in time.
  void currentTimelineShown(KVStoryboard* timeline);

public slots:
  void lookUpdate() override;
  bool isProjectSaved();
  void removeTimeline(KVStoryboard* tl);
  void renameTimeline(KVStoryboard* tl);
  void previewSetTime(double t);
  void setTimestyle(KLTimeStyle s);
  void PlaybackStopped();
  void currentTimelineChanged(QWidget* w);
  void modeInsert(bool on);
  void modeOverwrite(bool on);
  void modeFill(bool on);
  void setBounds();
  void settings();
  void slotExport();
  void soundTurnOn();
  void brenderTurnOn();
  void makeCut();
  void nextCut();
  void prevCut();
  // The clip's length follows its new media in the current timeline's mode
  // (kvclipboard_gui.cpp).
  void OnClipMediaChanged(KLClip* clip);

public:
  // Media changes in the Effects window reach OnClipMediaChanged; once per
  // window, whichever of the two was made first.
  void connectEffectsWindow();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  explicit KVStoryDlg(QWidget* parent);
  // Turning a mode button off with neither other on turns the next one on.
  void modeButton(KVHoverToolButton* button, bool on, int mode);
  void setMainCaption(const QString& path);
  // readProject; a file refused whole (the window unchanged) leaves its
  // reason in refusal.
  int readProjectFile(FILE* file, std::string* refusal);
};

// The window's view records installed into the project file's one table.
void KVStoryDlgInstallViews();
