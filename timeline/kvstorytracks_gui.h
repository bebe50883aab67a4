#pragma once
// The clip area of one timeline: the track groups stacked from the oldest
// downwards, each drawn as one block (picture and label bands, the strip band
// of sound groups, filter rows, the transition row and its filter rows), the
// time cursor and the outline of clips being moved, and the time texts of the
// floating tip and the status line.
//
// Layout and painting are one routine: called without a painter it only
// measures, so the header column, hit testing and the scroll range always
// agree with what is drawn. Both read the model under the model lock.

#include "shell/klshellutil.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

struct KLProject;
struct KLTrack;
struct KLClip;
struct KVAreaMetrics;
struct KLDNDData;
struct KLEffectClass;
struct KLMedia;
class PopupInfo;
class QMenu;
class QMimeData;

// What brings files dragged in from a file manager into the program, as the
// browser's "Add Media Clips" brings them (the program installs the browser's
// add): the media of the files it took, in their order, the others named to
// the user. Without one, a track takes no files.
using KVFileAdder = std::function<std::vector<KLMedia>(const QStringList& paths)>;
void KVSetFileAdder(KVFileAdder adder);

// The bands of one group block, in pixels, top to bottom (the separator
// above it is KVGroupGap).
struct KVGroupBands {
  int picture = 0;           // icons or waveform
  int label = 0;             // clip titles
  int strip = 0;             // shown parameter strips; sound groups only
  int laneFilters = 0;       // filter rows under the lane clips
  int transition = 0;        // 0 when the head holds no clip
  int transitionFilters = 0; // filter rows under the transitions
  int height() const { return picture + label + strip + laneFilters + transition + transitionFilters; }
};
// The caller holds the model lock.
KVGroupBands KVGroupLayout(const KLTrack* head);
int KVGroupHeight(const KLTrack* head);

// The filter clips at t on the filter tracks stacked over the track, nearest
// first.
int KVFiltersAt(const KLTrack* track, double t, KLClip** out, int max);

// Status-line texts: "title : [start, end[ = length" and "[start, end[ =
// length", times by KLFormatTime.
QString KVClipInfoText(const KLClip* clip);
QString KVRangeInfoText(double start, double end);
void KVStatusClipInfo(const KLClip* clip);
void KVStatusRangeInfo(double start, double end);
void KVStatusMessage(const QString& text);

// What a point of the clip area shows: the group (its head), the clip and
// the part of it: 1 start edge, 2 end edge, 3 body, 4 nothing, 5 empty track.
struct KVHit {
  KLTrack* head = nullptr;
  KLClip* clip = nullptr;
  int part = 4;
};

// Where a record dragged over the clip area would land (mouse mode 11).
struct KVDropFeedback {
  KLTrack* target = nullptr;    // head the record goes to
  KLTrack* companion = nullptr; // head of the other half of video with sound
  double start = 0, end = 0;
  KLClip* under = nullptr;      // the clip a filter goes onto
  int type = 0;                 // 1 filter onto a clip, 2 transition at a cut, 3 clip, 4 clip with video and sound
  double cut = -1;              // the cut a transition goes to
  bool bar = false;             // video with sound and no sound group to take it: a new one goes below
  bool operator==(const KVDropFeedback&) const = default;
};

class KVStoryTracks2 : public QWidget {
  Q_OBJECT
public:
  KVStoryTracks2(QWidget* parent, KLProject* project);
  ~KVStoryTracks2() override;

  KLProject* project;
  int vOffset = 0;
  double visStart = 0.0, visEnd = 4.0;
  double fps = 25.0;
  double curTime = 0.0;
  int mouseState = 0;        // 0 idle, 3 pressed on a clip, 9 moving, 10 trimming, 11 dragging over
  int boundsMode = 1;        // edges selectable, edge handles drawn
  int dropMode = 0;          // 0 fill, 1 insert, 2 overwrite
  KLTimeStyle timeStyle = KLTimeFrames;

  void setProject(KLProject* p);

  int timeToX(double t) const;
  double xToTime(int x) const;
  int durationToWidth(double d) const;

  // Lays out (and with a painter paints) the group of the head from y, its
  // separator first; the y below it. The caller holds the model lock.
  int paintGroup(QPainter* painter, int y, KLTrack* head);
  // Every group from vOffset, then the area below them; the bottom of the
  // last group.
  int paintAll(QPainter* painter);
  // Everything a paint event draws, into any device of the area's size:
  // groups (or colour 46 without a project), the move outline, the cursor.
  void paintArea(QPainter& painter, const QRect& rect);

  // The columns the time cursor covers, over the whole height.
  QRect cursorRect() const;

  // The dotted outline of the edge-flagged clips and transitions, shifted by
  // dt and taken from the group k heads away (towards older groups for
  // k > 0). Kept as state: the area draws it in its paint events until it is
  // cleared.
  void drawMoveOutline(QPainter* painter, double dt, int k);
  void setMoveOutline(double dt, int k);
  void clearMoveOutline();
  bool moveOutlineShown() const { return m_outline; }

  // The time text of the area's style and frame rate.
  QString formatAreaTime(double t) const;
  QString rangeTipText(double t0, double t1) const;
  QString moveTipText(double t0, double t1, double d) const;
  void showRangeTip(int x, double t0, double t1);
  void showMoveTip(int x, double t0, double t1, double d);
  void hideTip();
  PopupInfo* tip() const;

  // Shows the clip's parameter strip, making it when needed.
  void openClipStrip(KLClip* clip);

  // Places what a drag record brings over [start, end] in the area's mode
  // (target: the group aimed at, or null), with the sound clip's strip
  // shown. The placed video clip, else the sound clip, else null.
  KLClip* PlaceDropped(const KLDNDData* record, double start, double end, KLTrack* target);
  // The same without ProjectChanged and EndOperationSignal, for a caller
  // that holds the model lock: their receivers take the background render's
  // mutex, which goes first, so the caller emits them once it let go.
  KLClip* PlaceDroppedQuietly(const KLDNDData* record, double start, double end, KLTrack* target);
  const KVDropFeedback& dropFeedback() const { return m_drop; }

  // Paint events seen so far; tests count repaints with it.
  int paintCount() const { return m_paints; }

  // The group, clip and part at the point, by the layout painting uses.
  KVHit hitTest(int x, int y);

  // Moves and trims of the selection (the model under the model lock).
  int LimitMoveFill(int& step, double& delta);
  void MoveClipsFill(int step, double delta);
  void TrimLimits(double& lower, double& upper, double& snapLow, double& snapHigh);
  void TrimApply(double dt);

public slots:
  void SetTimeSegment(double t0, double t1);
  void SetVPos(int y);
  void SetTime(double t);
  void SetClipDropMode(int mode);
  void SetClipBoundsMode(int mode);
  void SetTimestyle(KLTimeStyle style);
  void SetTimesnap(double fps);
  void SetTimeFromWithin(double t);
  // Shifts the selection by dt, or trims its selected edges.
  void ShiftSelectedClips(double dt);
  void DeselectClips();
  // Editing commands and the popup menu (kvcommands_gui.cpp).
  void DeleteClips();
  void DeleteTracks();
  void SetClipsDefaultIcons();
  void SetClipsTwoIcons();
  void SetClipsManyIcons();
  void SetClipsSawShow();
  void SelectClips();
  void AddVideoTrack();
  void AddAudioTrack();
  void CutSelectedClips(double t);
  void TimelinePopupMenu();

public:
  // The timeline's popup menu, built afresh as a child of the area; the
  // caller runs it and deletes it.
  QMenu* buildPopupMenu();
  // Opens every selected clip's parameter block in the Effects window.
  void showSelectedParams();

signals:
  void ProjectChangedV();
  void ProjectChanged();
  void AskToSelectAllClips(int how);
  void AskToScrollTime(double dt);
  void AskToSetTime(double t);
  void OnTrackAddSignal();
  void EndOperationSignal();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  // Drops; the model lock is taken inside.
  bool recordBrings(const KLDNDData& r, bool* video, bool* sound) const;
  bool proposeDrop(const KLDNDData& r, QPoint pos, bool noSnap, KVDropFeedback* out);
  bool proposeTransition(KLTrack* head, double u, double d, const KLEffectClass* cls, KVDropFeedback* p);
  void clearDrop();
  // The undo title of what was dropped; empty when nothing was.
  QString dropRecord(const KLDNDData& r, const KVDropFeedback& p);
  bool dropEffectFill(KLEffectClass* cls, const KVDropFeedback& p);
  QString dropFilter(KLEffectClass* cls, KLClip* dropped, const KVDropFeedback& p);
  bool dropTransition(KLEffectClass* cls, KLClip* dropped, const KVDropFeedback& p);
  bool placeTransition(KLEffectClass* cls, KLTrack* head, double start, double end, double cut);
  void paintDropFeedback(QPainter& painter);
  // Files a drag from a file manager brings, with a record of the first one
  // any format reads standing for them while the drag moves; false when it
  // brings none such.
  bool takeFileDrag(const QMimeData* data);
  // Adds the dragged files through the installed adder and places what it
  // took one after another from the proposal's start; the undo title.
  QString dropFiles(const KVDropFeedback& p);

  void clipPass();
  int paintGroupWith(QPainter* painter, int y, KLTrack* head, const KVAreaMetrics& m);
  // Moves the shown parameter strips under their clips.
  void placeStrips();
  void showTip(int x, const QString& text);
  // The group a move over (x, y) aims at, as a step from the current one.
  int groupStep(int x, int y);
  void addMoveStep();

  QPoint m_press;            // the last left press
  KLTrack* m_group = nullptr; // the head the moved clips are over
  double m_reference = 0;    // time the drag's delta is measured from

  QPointer<PopupInfo> m_popup;
  bool m_outline = false;
  double m_outlineDt = 0;
  int m_outlineK = 0;
  int m_paints = 0;
  QImage m_buffer;           // what paint events paint into first
  QRect m_paintRect;         // the part being painted; null outside paints
  KVDropFeedback m_drop;
  QStringList m_files;                   // the running drag's files, if it brings files
  std::unique_ptr<KLDNDData> m_fileDrag; // what stands for them
};
