// The clip area's mouse and keyboard editing: selection of clip edges, the
// drag threshold, fill-mode moves and trims while dragging, the undo step
// of a finished drag, the double click that opens a clip's parameters and
// the keyboard shift of the selection.
#include "kvstorytracks_gui.h"
#include "kvstorymodes_gui.h"

#include "kvgroups.h"
#include "kvmetrics.h"
#include "kvmoves.h"
#include "kvrecords.h"
#include "kvtrim.h"

#include "core/klcore.h"
#include "core/klhistory.h"
#include "shell/klfacade.h"
#include "widgets/klparams_gui.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include <cstdlib>
#include <vector>

namespace {

// Walks the list from project->tracks and puts each mixing track at the front, so the result runs
// opposite to the list. groupStep subtracts positions in this order. A null project gives an empty
// vector.
std::vector<KLTrack*> headsOldestFirst(const KLProject* p)
{
  std::vector<KLTrack*> heads;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
  return heads;
}

// Clears both edge flags of each clip, on filter tracks too. It takes no lock, so the caller holds
// it.
void deselectAll(KLProject* p)
{
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) c->selected = c->marked = 0;
}

struct KVSelectionStats selection(KLProject* p)
{
  struct KVSelectionStats s;
  // KVSelectionStats names both a struct and a function. This is the function call that fills s,
  // and the struct keyword above is what picks the type.
  KVSelectionStats(&s, p);
  return s;
}

} // namespace

int KVStoryTracks2::LimitMoveFill(int& step, double& delta)
{
  KLLocker lock;
  return KVLimitMoveFill(project, step, delta);
}

void KVStoryTracks2::MoveClipsFill(int step, double delta) { KVMoveClipsFill(project, step, delta); }

// Narrows the lower and upper bounds the caller passes in, so both must be set beforehand; the two
// snap values are simply overwritten. With bounds -5 and 5 and a range of -2 to 8, the caller gets
// -2 and 5.
void KVStoryTracks2::TrimLimits(double& lower, double& upper, double& snapLow, double& snapHigh)
{
  KLLocker lock;
  const KVTrimRange r = KVTrimLimits(project, fps);
  lower = std::max(lower, r.lower);
  upper = std::min(upper, r.upper);
  snapLow = r.snapLow;
  snapHigh = r.snapHigh;
}

void KVStoryTracks2::TrimApply(double dt) { KVTrimApply(project, dt); }

// Only sends the request; the clip flags stay as they are, which is why mousePressEvent clears
// them itself first.
void KVStoryTracks2::DeselectClips() { emit AskToSelectAllClips(0); }

void KVStoryTracks2::addMoveStep()
{
  const QString title = QCoreApplication::translate("KVStoryTracks2", "Move clips");
  // utf16() points into title's own buffer, so the string has to stay in a named local until the
  // call returns.
  KLUndoAddProject(project, reinterpret_cast<const char16_t*>(title.utf16()));
}

void KVStoryTracks2::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton || !project) {
    QWidget::mousePressEvent(event);
    return;
  }
  const QPoint at = event->position().toPoint();
  m_press = at;
  const KVHit hit = hitTest(at.x(), at.y());
  m_group = hit.head;
  if (hit.part >= 4 || !hit.clip) {
    {
      KLLocker lock;
      deselectAll(project);
    }
    DeselectClips();
    update();
    return;
  }
  KLClip* c = hit.clip;
  // Part 1 is the start edge, part 2 the end edge and part 3 the whole clip, so a hit on part 3
  // sets both flags.
  const bool start = hit.part != 2, end = hit.part != 1;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  {
    KLLocker lock;
    const bool already = (!start || c->selected) && (!end || c->marked);
    // Pressing something already selected keeps the rest of the selection, so that several clips
    // can be dragged together.
    if (already && !ctrl) {
      mouseState = 3;
    } else if (already) {
      if (start) c->selected = 0;
      if (end) c->marked = 0;
      // Ctrl took the edges out of the selection, so this press must not start a drag.
      mouseState = 0;
    } else {
      if (!ctrl) deselectAll(project);
      if (start) c->selected = 1;
      if (end) c->marked = 1;
      if (!ctrl) KVSelectLinked(c);
      mouseState = 3;
    }
    if (!already || ctrl) update();
    KVStatusClipInfo(c);
  }
}

// Gives the distance in groups from m_group to the group under the point, positive towards newer
// ones. With heads A, B, C, a drag from A to C gives 2. If either group is not found the result is
// 0.
int KVStoryTracks2::groupStep(int x, int y)
{
  const std::vector<KLTrack*> heads = headsOldestFirst(project);
  KLTrack* target = hitTest(x, y).head;
  // Outside all groups a group of the dragged kind is chosen: for pictures the oldest one when the
  // pointer is above the first group, otherwise the newest; for sound the newest in both cases.
  if (!target && m_group) {
    const bool sound = m_group->content == KL_CONTENT_SOUND;
    const int top = vOffset + (heads.empty() ? 0 : KVGroupGap(heads.front()));
    for (KLTrack* h : heads) {
      if ((h->content == KL_CONTENT_SOUND) != sound) continue;
      if (!sound && y < top + 2) {
        target = h;
        break;
      }
      target = h; // the newest of its kind
    }
  }
  int from = -1, to = -1;
  for (int i = 0; i < int(heads.size()); ++i) {
    if (heads[size_t(i)] == m_group) from = i;
    if (heads[size_t(i)] == target) to = i;
  }
  return from < 0 || to < 0 ? 0 : to - from;
}

void KVStoryTracks2::mouseMoveEvent(QMouseEvent* event)
{
  if (!(event->buttons() & Qt::LeftButton) || !project) return;
  const QPoint at = event->position().toPoint();
  const double t = xToTime(at.x());
  if (mouseState >= 1 && mouseState <= 3) {
    // A move of 5 pixels on either axis starts the drag; until then the press still counts as a
    // click.
    if (std::abs(at.x() - m_press.x()) <= 4 && std::abs(at.y() - m_press.y()) < 5) return;
    struct KVSelectionStats s;
    {
      KLLocker lock;
      if (!project->tracks) return;
      s = selection(project);
      // hitTest takes a KLLocker of its own while this one is held, so the lock has to allow
      // nesting on one thread.
      m_group = hitTest(m_press.x(), m_press.y()).head;
      if (!m_group) {
        const std::vector<KLTrack*> heads = headsOldestFirst(project);
        m_group = heads.empty() ? nullptr : heads.back();
      }
    }
    // Half-selected clips turn the drag into a trim (state 10), even if whole clips are selected
    // too; otherwise it is a move (state 9).
    if (s.halfSelected > 0 || s.nestedWithSelection > 0) {
      mouseState = 10;
      m_reference = t;
    } else if (s.selected > 0) {
      mouseState = 9;
      m_reference = t;
      if (dropMode != 0) KVModeDragStart(this);
    }
    return;
  }
  if (mouseState == 9) {
    double delta = KVFrameDelta(t, m_reference, fps);
    if (dropMode != 0) {
      // The insert and overwrite moves are shown as an outline until the
      // release.
      KLTrack* over = hitTest(at.x(), at.y()).head;
      const int step = groupStep(at.x(), at.y());
      KVModeDragStep(this, over ? over : m_group, step, delta, event->modifiers() & Qt::ControlModifier);
      emit AskToScrollTime(t);
      return;
    }
    int step = groupStep(at.x(), at.y());
    double a = 0, b = 0;
    {
      KLLocker lock;
      if (!KVLimitMoveFill(project, step, delta) || (step == 0 && delta == 0)) return;
      KVMoveClipsFill(project, step, delta);
      // Advances by the distance applied, not to t, so the remainder carries over. From 10.00 with
      // the pointer at 10.07 and a delta of 0.04, the reference becomes 10.04 and 0.03 is left for
      // the next event.
      m_reference += delta;
      // The group reference follows the clips; otherwise the next event would count the same step
      // again.
      if (KLTrack* moved = KVMoveTarget(m_group, step)) m_group = moved;
      KLProjectSelectionRange(project, &a, &b, 1);
    }
    update();
    emit AskToScrollTime(t);
    emit EndOperationSignal();
    showRangeTip(at.x(), a, b);
    return;
  }
  if (mouseState == 10) {
    double a = 0, b = 0;
    {
      KLLocker lock;
      const double d = KVTrimDelta(project, KVFrameDelta(t, m_reference, fps), fps);
      if (d == 0) return;
      KVTrimApply(project, d);
      m_reference += d;
      KLProjectSelectionRange(project, &a, &b, 2);
    }
    update();
    emit AskToScrollTime(t);
    emit EndOperationSignal();
    showRangeTip(at.x(), a, b);
  }
}

void KVStoryTracks2::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton) return;
  // A plain click leaves state 3 or 0 and ends here, without an undo step.
  if (mouseState != 9 && mouseState != 10) return;
  if (mouseState == 9 && dropMode != 0) {
    // Fill moves were applied during the drag, but the other modes change the project only now. If
    // nothing moved, neither ProjectChanged nor an undo step follows.
    const bool moved = KVModeRelease(this);
    clearMoveOutline();
    update();
    if (!moved) {
      hideTip();
      mouseState = 0;
      emit EndOperationSignal();
      return;
    }
  }
  emit ProjectChanged();
  hideTip();
  mouseState = 0;
  addMoveStep();
}

void KVStoryTracks2::mouseDoubleClickEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton || !project) return;
  const QPoint at = event->position().toPoint();
  const KVHit hit = hitTest(at.x(), at.y());
  if (hit.part != 3 || !hit.clip) return;
  // The first press may have left state 3, so a drag out of the double click measures its
  // threshold from here.
  m_press = at;
  KVParamDlg* dlg = KVParamDlg::instance();
  if (!dlg) dlg = KVParamDlg::create(KLMainWindow());
  if (!dlg) return;
  dlg->show();
  if (dlg->params) dlg->params->openClipParams(hit.clip);
}

// Chooses between trim and move by the same test as the drag. A shift limited to zero returns
// early, so it leaves no undo step.
void KVStoryTracks2::ShiftSelectedClips(double dt)
{
  if (!project) return;
  double a = 0, b = 0;
  {
    KLLocker lock;
    const struct KVSelectionStats s = selection(project);
    if (s.halfSelected > 0 || s.nestedWithSelection > 0) {
      const double d = KVTrimDelta(project, dt, fps);
      if (d == 0) return;
      KVTrimApply(project, d);
      KLProjectSelectionRange(project, &a, &b, 2);
    } else if (dropMode == 0) {
      int step = 0;
      double d = dt;
      if (!KVLimitMoveFill(project, step, d) || d == 0) return;
      // A keyboard shift moves in time only, so the group step is fixed at 0.
      KVMoveClipsFill(project, 0, d);
      KLProjectSelectionRange(project, &a, &b, 1);
    } else {
      if (!KVModeShift(this, dt)) return;
      KLProjectSelectionRange(project, &a, &b, 1);
    }
  }
  update();
  emit ProjectChanged();
  emit EndOperationSignal();
  addMoveStep();
  KVStatusRangeInfo(a, b);
}
