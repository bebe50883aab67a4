#pragma once
// Overwrite-mode moves of the selection: what the moved clips land on is
// cut back, split or removed, and transitions under them are taken over
// when their footage allows. A clip or transition counts as selected when
// both its selection flags are set.

#include "core/klproject.h"

// The target group of a head for a step of n groups: the head itself for 0,
// else the n-th head met towards newer (n > 0) or older (n < 0) tracks.
// Null when the walk runs out of tracks, or, with the content test, when
// the head found holds another content.
KLTrack* KVMoveTarget(KLTrack* head, int n, bool contentTest);

// Applies an overwrite-mode move of every selected clip and transition by
// n groups and d seconds, which the overwrite limit search allowed. Holds
// the model lock for its whole run, so that render threads never read a
// group half moved.
void KVProjectMoveOverwrite(KLProject* project, int n, double d);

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
