#pragma once
// Insert-mode moves of the selection: the selection is lifted out of its
// group, the place it leaves closes up, and it goes back in at a clip
// boundary or into a gap of the target group, where everything after the
// insertion point moves right. A clip counts as selected when both its
// selection flags are set.

#include "core/klproject.h"

#include <utility>
#include <vector>

// The insert-mode limit search. R is the insertion target track (during a
// drag the head of the group under the pointer, for a keyboard shift the
// track of the first selected clip). With no lane clip selected this is the
// overwrite search. With snap, a delta that lies within 8 pixels
// (pixelsPerSecond) of a bound of its interval goes onto it. 1 with the move
// in step and delta; 0 when none is possible. Changes nothing.
int KVLimitMoveInsert(KLProject* project, KLTrack* R, int& step, double& delta, bool snap, double pixelsPerSecond);

// What a copy stands in for: the Effects window shows the copy in place of
// the original. Pairs of (original, copy).
using KVReplacements = std::vector<std::pair<KLClip*, KLClip*>>;

// Inserts shifted copies of the selected lane clips and transitions of the
// group of G into the group of T (one frame is 1 / fps): each at a cut or
// into a gap, splitting a clip it starts in and pushing what follows right.
// keepIdentity gives a copy its original's clip and link numbers. 1; 0 when
// a copy or an insert failed (the timeline is then part-way changed).
int KVGroupInsertSelected(KLTrack* T, KLTrack* G, double d, double fps, bool keepIdentity,
                          KVReplacements* replaced = nullptr);

// The copies that stand in for originals after pairs recorded in the order
// they were made, where a copy may be copied on (through a scratch group):
// each original with its last copy, originals in the order they were first
// copied. A pair's clip is followed only from the pair that made it, since
// a freed clip's address may come back for a later copy.
KVReplacements KVReplacementChains(const KVReplacements& pairs);

// Applies an insert-mode move on release, under the model lock, completely
// or not at all: when a copy or an insert fails the timeline goes back to
// what it was when the apply began. 1 applied; 0 nothing changed.
int KVProjectMoveInsert(KLProject* project, int n, double d);

// A keyboard shift in insert mode, clip by clip, under the model lock.
void KVProjectShiftInsert(KLProject* project, int n, double d);

// Told after a successful apply of each copy that took an original's place.
extern void (*KVInsertReplaced)(KLClip* original, KLClip* copy);
// Makes the copies; tests make it fail.
extern KLClip* (*KVInsertCopyClip)(const KLClip* clip, int hooks);
