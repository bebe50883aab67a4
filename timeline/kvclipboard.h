#pragma once
// Copying the selected clips of a timeline into a clip group (a separate
// project of track groups of its own) and pasting a clip group into a
// timeline. The caller holds the model lock.

#include "core/klproject.h"

#include <functional>

// A new unattached project holding, for every group of the source with a
// selected lane clip, a group of its own with copies of the selected lane
// clips (their visible parts), the selected transitions and the selected
// filters; partner links point at the copies. Null when a track could not be
// made.
KLProject* KVClipGroupCopy(KLProject* source);

// Places a lane clip of a clip group into the group of the head at start;
// the copy placed, or null.
using KVPasteClip = std::function<KLClip*(KLClip* source, KLTrack* head, double start)>;

// Pastes the clip group so that its earliest clip starts at t: each source
// group into the next unused target group of the same content from the
// oldest, or into a new one. -1 when the group holds nothing to paste
// (no tracks, or its clips cover less than the time tolerance); else the
// number of clips and transitions placed.
int KVClipGroupPaste(KLProject* target, KLProject* group, double t, const KVPasteClip& place);
