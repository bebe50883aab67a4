#pragma once
// Overwrite-mode moves of the selection: what the moved clips land on is
// cut back, split or removed, and transitions under them are taken over
// when their footage allows. A clip or transition counts as selected when
// both its selection flags are set.

#include "core/klproject.h"

// Applies an overwrite-mode move of every selected clip and transition by
// n groups and d seconds, which the overwrite limit search allowed. Holds
// the model lock for its whole run, so that render threads never read a
// group half moved.
void KVProjectMoveOverwrite(KLProject* project, int n, double d);

// The overwrite limit search: the shared search with the overwrite
// constraints (KVOverwriteConstraint), then the magnetic snap of the moved
// clips' edges onto edges near them unless Ctrl is held; pixelsPerSecond
// turns a snap into its length on screen. 1 with the move in step and
// delta; 0 when none is possible. Changes nothing in the model.
int KVLimitMoveOverwrite(KLProject* project, int& step, double& delta, bool ctrl, double pixelsPerSecond);
// Selected transitions move by the fill-mode rules; selected lane clips
// only stay within 0..356400 and may land on anything.
void KVOverwriteConstraint(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi);

// What one pass of the overwrite limit search asks of a selected lane clip
// at the candidate delta c: the clip stays within 0..356400 (lo and hi are
// narrowed), and snap becomes the smallest correction that puts the clip's
// moved visible start or end on a clip edge or gap edge of either lane of
// its group as it is before the move (snap starts at 356400 for a pass).
void KVOverwriteClipPass(KLClip* clip, double c, double* lo, double* hi, double* snap);

// The delta after the magnetic snap: moved by snap when Ctrl is not held,
// |snap| is more than 0.00001 s and snapPixels (|snap| on screen) is under
// 8, then held within lo..hi.
double KVSnapDelta(double delta, double snap, int snapPixels, bool ctrl, double lo, double hi);
