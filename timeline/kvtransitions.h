#pragma once
// Transitions on a group's head, clip splits and the ripple operations that
// open or close a span of time in a group. Terms as in kvgroups.h; every
// transition keeps its cut point (the time its two clips met) in its record.
// The caller holds the model lock.

#include "core/klproject.h"

// A transition of the class with that short name over [start, end] on the
// n-th head counted from the oldest track (from 1), between the clips at its
// edges, which are stretched to meet it. Null, with nothing changed, when
// there is no such head, the span does not fit the head's free interval,
// there is no clip at its edges, or no class has the name.
KLClip* KVAddTransition(KLProject* project, int n, const char* name, double start, double end);
// Frees every transition whose two inputs read its group's underlay; how many.
int KVProjectDropDeadTransitions(KLProject* project);
// The transition into (out of) a lane clip, or null.
KLClip* KVTransitionInto(KLClip* clip, KLTrack* head);
KLClip* KVTransitionOutOf(KLClip* clip, KLTrack* head);
// Cuts a lane clip in two at t; the second part, or null (no group, or the
// copy failed).
KLClip* KVGroupSplitClip(KLClip* clip, double t);
// Frees a transition and its filters, cutting its two clips back to the cut
// point.
void KVTransitionRemove(KLClip* transition);
// New span of a transition; its clips follow, the cut point stays inside.
void KVTransitionSetRange(KLClip* transition, double start, double end);
// A copy of a template transition over [start, end] on the head, joined to
// the clip at its start (flags bit 0) and the clip at its end (bit 1). Null
// when the span does not fit or no clip is found.
KLClip* KVTransitionPlaceCopy(KLTrack* head, KLClip* transition, double start, double end, int flags);
// Takes a lane clip out of its group with its filters; the transitions that
// read it lose that input or go. Nothing for a clip in no group.
void KVGroupClipRemove(KLClip* clip);
// Moves everything of the group from t0 on by dx (to make room).
void KVGroupShiftFrom(KLTrack* head, double t0, double dx);
// Removes the span [t, t + d) of a group whose clips there are gone.
void KVGroupCloseGap(KLTrack* head, double t, double d);
