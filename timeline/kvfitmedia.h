#pragma once
// A lane clip whose media were replaced or re-trimmed takes the length of its
// new media (out - in, at least one frame), and its neighbourhood is repaired
// by the timeline's mode: fill keeps every other clip in place (the clip
// grows only into free room), insert ripples what follows, overwrite covers
// it. Transitions into and out of the clip move, shrink, become fades or go.
// The caller holds the model lock.

#include "core/klproject.h"

// mode: 0 fill, 1 insert, 2 overwrite; fps: the timeline's frame rate.
// 0 when the clip's media limits cannot be had (nothing changes); else 1,
// or in fill mode, when the clip cannot grow as far, the result of trimming
// its media to the length it keeps.
int KVClipFitMedia(KLClip* clip, double fps, int mode);
