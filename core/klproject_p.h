#pragma once
// Helpers shared by the project, track and clip sources of the model.

#include "klproject.h"

namespace klmodel {

inline bool yieldsVideo(const KLClip* c)
{
  return c->cls && (c->cls->RenderVideoFunction || c->cls->RenderVideoFunctionRT);
}
inline bool yieldsSound(const KLClip* c) { return c->cls && c->cls->RenderAudioFunction; }

// Tells the range hooks that [start, end] of the track changed, as far as the
// clip's class renders video or sound.
void reportSpan(const KLClip* clip, KLTrack* track, double start, double end);

void callObjectHook(KLObjectHook hook, int32_t action, void* object, void* other);

// Takes the clip off its track's list; its track field stays.
void unlinkClip(KLClip* clip);

// KLTrackPlaceClip with the search for the place starting at `from`, a clip
// on the track that starts no later than `start` (null: the first clip), so
// that clips placed in time order cost no walk from the head each.
int placeClipFrom(KLClip* clip, KLTrack* track, double start, double end, KLClip* from);

// The track pointer of input n of a clip's values; null past the last.
void** inputSlot(KLClip* clip, int n);

// Puts the track on top of the project's chain. Other threads walk the
// chains of every listed project under the model lock (KLTrackIsLive), so
// the links change under it too.
void linkTrackOnTop(KLProject* project, KLTrack* track);

inline void markModified(KLProject* p)
{
  if (p) p->flags |= KL_PROJECT_MODIFIED;
}

} // namespace klmodel
