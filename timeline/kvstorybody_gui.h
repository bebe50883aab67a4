#pragma once
// The lower half of one timeline: the track header column, the clip area and
// a vertical scroll bar, laid out side by side and scrolled together. It
// forwards the timeline's commands to the clip area and passes the clip
// area's and the header's requests up as its own signals.

#include "shell/klshellutil.h"

#include <QWidget>

struct KLClip;
struct KLDNDData;
struct KLProject;
struct KLTrack;
class QScrollBar;
class KVStoryNames2;
class KVStoryTracks2;

class KVStoryPart2 : public QWidget {
  Q_OBJECT
public:
  KVStoryPart2(QWidget* parent, KLProject* project);

  KVStoryNames2* header;
  KVStoryTracks2* clipArea;
  QScrollBar* vScroll;
  KLProject* project;
  int headerWidth = 32;
  int scrollWidth;
  int vOffset = 0;           // 0 or negative: contents moved up

  void setProject(KLProject* p);
  void setHeaderWidth(int w);
  // Height of all groups in pixels; 0 without a project.
  int contentHeight() const;

  // Places what a drag record brings at t in the clip area's mode, on the
  // groups it chooses or on the group of the track. The placed clip or null.
  KLClip* dropAt(const KLDNDData* record, double t);
  KLClip* dropOnTrack(const KLDNDData* record, double t, KLTrack* track);

public slots:
  void SetTime(double t);
  void SetTimeSegment(double t0, double t1);
  void ProjectChangeV();
  void ProjectChange();
  void SetVPos(int v);
  void SetClipDropMode(int mode);
  void SetClipBoundsMode(int mode);
  void SetTimestyle(KLTimeStyle style);
  void SetTimesnap(double fps);
  void SelectAllClips(int how);
  void OnTrackAdded();
  void OnEndOperation();
  void ScrollTime(double dt);
  void SetTimeFromWithin(double t);
  // Commands of the clip area, passed on once the clip area has them.
  void DeleteClips();
  void CutSelectedClips(double t);
  void ShiftSelectedClips(double dt);
  void TimelinePopupMenu();

signals:
  void ProjectChanged();
  void AskToSelectAllClips(int how);
  void AskToScrollTime(double dt);
  void AskToSetTime(double t);
  void OnTrackAddSignal();
  void EndOperationSignal();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void layoutChildren();
  void updateScrollRange();
  void forward(const char* slot, const QGenericArgument& arg = QGenericArgument());

  // The window last passed on; NaN until the first, which always passes.
  double segStart, segEnd;
};
