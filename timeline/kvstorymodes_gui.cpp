// Insert-mode and overwrite-mode moves of the clip area.
#include "kvstorymodes_gui.h"

#include "kvgroups.h"
#include "kvinsert.h"
#include "kvmetrics.h"
#include "kvoverwritemove.h"
#include "kvstorytracks_gui.h"

#include "core/klcore.h"
#include "widgets/klparams_gui.h"

namespace {

// The move the outline shows; one drag at a time.
struct Shown {
  KVStoryTracks2* area = nullptr;
  int step = 0;
  double delta = 0;
};
// Carries the move from drag start through each step to the release. A null area means no drag is
// pending.
Shown g_shown;

// An 800 pixel wide area showing 10 seconds gives 80. An empty or reversed visible range gives 0
// instead of a division by zero.
double pixelsPerSecond(const KVStoryTracks2* area)
{
  const double span = area->visEnd - area->visStart;
  return span > 0 ? area->width() / span : 0;
}

// The head of the group of the first selected lane clip, newest first.
KLTrack* firstSelectedGroup(KLProject* p)
{
  for (KLTrack* t = p->tracks; t; t = t->next) {
    if (t->kind != KL_TRACK_ORDINARY) continue;
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->selected && c->marked) return KVStoryTrackGroupHead(t);
  }
  return nullptr;
}

} // namespace

void KVModeDragStart(KVStoryTracks2* area)
{
  g_shown = {area, 0, 0};
  area->setMoveOutline(0, 0);
}

bool KVModeDragStep(KVStoryTracks2* area, KLTrack* over, int step, double delta, bool ctrl)
{
  if (!area->project) return false;
  // A step from another area starts again from zero, so its move is not compared with one
  // remembered for a different area.
  if (g_shown.area != area) g_shown = {area, 0, 0};
  int r = 0;
  {
    KLLocker lock;
    // The search adjusts step and delta in place, so the code below compares and stores the
    // allowed move, not the requested one. Ctrl reaches the insert search inverted and the
    // overwrite search as it is.
    if (area->dropMode == 1)
      r = KVLimitMoveInsert(area->project, over, step, delta, !ctrl, pixelsPerSecond(area));
    else
      r = KVLimitMoveOverwrite(area->project, step, delta, ctrl, pixelsPerSecond(area));
  }
  // A refused step leaves the last allowed move remembered and outlined, and the release then
  // applies that one.
  if (!r || (step == g_shown.step && delta == g_shown.delta)) return false;
  g_shown.step = step;
  g_shown.delta = delta;
  area->setMoveOutline(delta, step);
  area->update();
  return true;
}

bool KVModeRelease(KVStoryTracks2* area)
{
  const Shown shown = g_shown;
  // Cleared before the checks, so every exit ends the drag and a second release finds nothing to
  // apply.
  g_shown = {};
  if (shown.area != area || !area->project || (shown.step == 0 && shown.delta == 0)) return false;
  KLLocker lock;
  if (area->dropMode == 1) {
    if (!KVProjectMoveInsert(area->project, shown.step, shown.delta)) return false;
  } else {
    KVProjectMoveOverwrite(area->project, shown.step, shown.delta);
  }
  KVProjectRemoveEmptyFilterTracks(area->project);
  return true;
}

bool KVModeShift(KVStoryTracks2* area, double dt)
{
  if (!area->project) return false;
  KLLocker lock;
  int step = 0;
  // The search may shorten d, even to 0, which counts as no change and returns before anything is
  // applied.
  double d = dt;
  if (area->dropMode == 1) {
    if (!KVLimitMoveInsert(area->project, firstSelectedGroup(area->project), step, d, false, pixelsPerSecond(area)) ||
        d == 0)
      return false;
    KVProjectShiftInsert(area->project, 0, d);
  } else {
    if (!KVLimitMoveOverwrite(area->project, step, d, true, pixelsPerSecond(area)) || d == 0) return false;
    KVProjectMoveOverwrite(area->project, 0, d);
  }
  KVProjectRemoveEmptyFilterTracks(area->project);
  return true;
}

namespace {

// The Effects window shows a copy in place of the clip it stands in for.
void replaceInEffects(KLClip* original, KLClip* copy)
{
  if (KVParamDlg* dlg = KVParamDlg::instance()) dlg->replaceClip(original, copy);
}
// The comma expression installs the hook during static initialisation; the constant exists only to
// run that assignment.
const bool g_effectsTold = (KVInsertReplaced = replaceInEffects, true);

} // namespace
