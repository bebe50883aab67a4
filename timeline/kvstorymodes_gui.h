#pragma once
// The insert-mode and overwrite-mode moves of the clip area: while the
// mouse drags, the move the mode's search allows is shown as the dotted
// outline and remembered; the release applies it; a keyboard shift applies
// at once. The clip area's mouse and key handlers call these when its drop
// mode is not fill.

class KVStoryTracks2;
struct KLTrack;

// A drag of the selection starts: the outline shows the clips where they are.
void KVModeDragStart(KVStoryTracks2* area);
// A mouse step asks for the frame-aligned delta and the group step towards
// the group under the pointer (pointed at the head `over`). True when the
// outline changed.
bool KVModeDragStep(KVStoryTracks2* area, KLTrack* over, int step, double delta, bool ctrl);
// Applies the remembered move. True when the timeline changed (an undo step
// is due); false when there was nothing to move or an insert-mode apply went
// back to where it was.
bool KVModeRelease(KVStoryTracks2* area);
// A keyboard shift in the area's mode; true when the timeline changed.
bool KVModeShift(KVStoryTracks2* area, double dt);
