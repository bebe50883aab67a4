#pragma once
// One tab of the timeline window: the editor of one timeline. It owns the
// timeline's project, its own settings, its background render and the body
// (header column and clip area), and keeps the time geometry in step with
// the ruler, the I/O segment bar, the range bar, the body and the render.
#include "kvstoryview.h"

#include "shell/klshellutil.h"

#include <QFrame>

class KLBackgroundRender;
class KLRangeBar;
class KLTimeScale;
class KLTimeSegWindow;
class KVStoryNames2;
class KVStoryTracks2;
class QPushButton;
class QSplitter;
struct KLClip;
struct KLCutList;
struct KLDNDData;
struct KLOutputPreset;
struct KLProject;

// Edit modes of a timeline: how clips dropped or moved make room.
enum TimelineMode : int { KV_MODE_FILL = 0, KV_MODE_INSERT = 1, KV_MODE_OVERWRITE = 2 };

class KVStoryboard : public QFrame {
  Q_OBJECT
public:
  // A null project makes a default one: a video group whose far lane holds a
  // two-second "Clouds Generator" clip when that class exists.
  KVStoryboard(QWidget* parent, KLProject* project);
  ~KVStoryboard() override;

  KVStoryboard* next = nullptr;
  KVStoryboard* prev = nullptr;

  KLProject* project() const { return m_project; }
  KLOutputPreset* settings = nullptr;
  KVTimeGeometry geometry;
  int headerWidth = 32;
  int scrollBarWidth = 32;
  KLTimeStyle timeStyle = KLTimeTimecode;
  KLTimeScale* ruler = nullptr;
  KLTimeSegWindow* segmentBar = nullptr;
  QSplitter* splitter = nullptr;
  KLRangeBar* rangeBar = nullptr;
  KLBackgroundRender* backgroundRender = nullptr;
  int mode = KV_MODE_FILL;
  int clipEnds = 1;
  KVStoryNames2* names = nullptr;
  KVStoryTracks2* area = nullptr;
  QPushButton* zoomInButton = nullptr;
  QPushButton* zoomOutButton = nullptr;
  KLCutList* pendingCuts = nullptr;

  double frameRate() const { return geometry.frameRate; }
  double currentTime() const { return geometry.currentTime; }
  // Puts another project in place (the old one is freed); the view follows.
  void setProject(KLProject* p);
  // The same, leaving the old project to the caller.
  void takeProject(KLProject* p);
  void timeSegment(double* start, double* end) const;
  void viewRange(double* start, double* end) const;
  void setPlaySegment(double a, double b);
  void setTimeStyle(KLTimeStyle style);
  void setTimebase(double projectRate, double timelineRate);
  void lookUpdate();
  // The time zooming centres on: under the mouse when it is over the clip
  // area, else the cursor when it is in view, else the middle of the view.
  double zoomCenterTime() const;
  bool hasSelectedClips() const;
  // Places what a drag record brings at the current time in the timeline's
  // mode. The placed clip or null.
  KLClip* PlaceClipOnCursor(const KLDNDData* record);
  void addPendingCut();
  void applyPendingCuts();
  // The background render switch; off deletes the timeline's frame files.
  void setBackgroundRender(bool on);
  bool backgroundRenderOn() const;

  // What the view chunk stores, and applying one read.
  KVViewState viewState() const;
  void applyView(KVViewState* view);
  void updateExtent();

public slots:
  void setCurrentTime(double t);
  void setCurrentTimeFalse(double t);
  void SetMode(int m);
  void SetClipBoundsMode(int on);
  void SelSegmentChanged(double a, double b);
  void ProjectRefresh();
  void OnTrackAdded();
  void SelectAllClips(int a);
  void DeleteClips();
  void ShiftSelectedClips(double dt);
  void zoomin();
  void zoomout();
  void StepLeft();
  void StepRight();
  void CutSelectedClips(double t);
  // The selection into the application clipboard, and its record placed at
  // the current time (kvclipboard_gui.cpp).
  void CopySelectedClips();
  void Paste();
  void hscrolling(int);
  void OnEndOperation();
  void tscroll(double t);
  void SelSegChanging(double a, double b, unsigned flags);

signals:
  void timeSegmentChanged(double start, double end);
  void timeVSegmentChanged(double start, double end);
  void CurrentTimeChanged(double t);
  void EndOperationSignal();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  // Hands what changed in the geometry since `before` to the widgets.
  void publish(const KVTimeGeometry& before);
  void layoutBars();
  double lastClipEnd() const;

  KLProject* m_project = nullptr;
  QWidget* m_strip = nullptr; // the background render's progress strip
  bool m_brender = true;
  bool m_publishing = false;
};
