#pragma once
// Removing the selected clips of a timeline or of one track group, with or
// without closing the places they leave. A clip counts as selected when both
// its selection flags are set. The caller holds the model lock.

#include "core/klproject.h"

// Removes every selected clip of the project. With ripple each removed lane
// clip's visible span closes up and the transition at the seam goes on into
// the clip that moved in (or goes when that clip's media cannot reach it).
// Transitions whose clip goes but which are not selected stay, reading the
// underlay on that side. The number of clips removed.
int KVProjectDeleteSelected(KLProject* project, bool ripple);

// Removes the selected transitions and lane clips of the group of a head,
// closing each lane clip's visible span when asked. The number removed; 0
// with nothing changed when the track is no head.
int KVGroupDeleteSelected(KLTrack* head, bool closeGaps);
