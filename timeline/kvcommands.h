#pragma once
// The model side of the clip area's editing commands: cutting the selected
// clips at a time, deleting the selected clips with their clean-up, and
// deleting the selected track groups. Plain functions; the caller holds the
// model lock, and the clip area adds the signals and the undo step.

#include "core/klproject.h"

#include <vector>

// Cuts every selected lane clip of the groups that are switched on at t (one
// clip a lane, the first that holds t with a margin). A transition over t
// gives way when the cut clip is its outgoing clip before its cut point or
// its incoming clip after it; at its cut point nothing is cut. Second parts
// are selected and carry the first part's icon mode and link number; cut
// video and sound partners end up linked half to half. The second parts made
// go into `made` when given. How many clips were cut.
int KVProjectCutSelected(KLProject* project, double t, std::vector<KLClip*>* made = nullptr);

// Deletes the selected clips with their filters (rippling when asked), resets
// the link numbers naming deleted clips, re-alternates, drops transitions
// that read nothing and empty filter tracks. How many clips were deleted.
int KVProjectDeleteClips(KLProject* project, bool ripple);

// Deletes every group whose head is selected, newest first; clips of newer
// groups that read a deleted group read what lay under it. How many groups
// went.
int KVProjectDeleteTracks(KLProject* project);
