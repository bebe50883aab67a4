#pragma once
// Moving the selection of a timeline: where a move may go (the limit search,
// one routine for every edit mode, each mode adding its own constraints per
// moving item) and the fill-mode move itself. Also the two readings of a
// group's free time that moves, drops and trims share.
//
// A clip moves when both of its selection flags are set; one flag alone
// marks an edge for trimming and counts as unselected here. The caller holds
// the model lock unless a function says it takes it.

#include "core/klproject.h"

// The span of a lane clip between the cut points of the transitions at its
// edges (any transition there); a clip outside a group gives its range.
void KVClipCutRange(KLClip* clip, double* from, double* to);
// The free interval of the group of the track around t, the lanes merged by
// their cut ranges; [0, 0] when t is covered. A track outside a group answers
// as KLTrackGapAt. 1 when t lies in a gap.
int KVGroupGapAt(KLTrack* track, double t, double* from, double* to);

// The target group of the head for a group step: n heads towards newer
// (n > 0) or older tracks; null when the walk runs out or meets a head of
// other content.
KLTrack* KVMoveTarget(KLTrack* head, int step);

// A mode's constraints for one moving item (a selected transition of G's
// head or a selected lane clip of G) at candidate c towards target T:
// narrows [lo, hi].
using KVMoveConstraint = void (*)(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi);
// The nearest allowed (step, delta) to the one asked for. 1 with the move
// in step and delta; 0 when no delta is possible (delta left as passed).
// Changes nothing in the model.
int KVLimitMove(KLProject* project, int& step, double& delta, KVMoveConstraint constraint);

void KVFillConstraint(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi);
inline int KVLimitMoveFill(KLProject* project, int& step, double& delta)
{
  return KVLimitMove(project, step, delta, KVFillConstraint);
}
// Applies a fill-mode move that the limit search allowed, under the model
// lock. 1; 0 when an item could not be placed: it went back where it was
// and the move stopped there.
int KVMoveClipsFill(KLProject* project, int step, double delta);

// Gives the clip's two selection flags to its linked partners (the first
// clip of each lane track with the partner's number); how many were found.
int KVSelectLinked(KLClip* clip);
