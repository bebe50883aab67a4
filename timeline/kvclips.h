#pragma once
// Making clips: of an effect class on a track, or for a media file by the
// first registered class that accepts it, and putting a clip into the n-th
// video or sound group. Clip kinds by declared inputs: a source reads none,
// a filter one (or, for a class of Type 2, any), a transition two. The
// caller holds the model lock.

#include "core/klproject.h"

// A clip of the class placed on the track over [start, end]; null for a null
// class or an overlap (the clip is then freed, the track unchanged).
KLClip* KVClipNewOnTrack(KLEffectClass* c, KLTrack* track, double start, double end);

bool KVClassIsSource(const KLEffectClass* c);
bool KVClassIsFilter(const KLEffectClass* c);
bool KVClassIsTransition(const KLEffectClass* c);
bool KVClipIsSource(const KLClip* clip);
bool KVClipIsFilter(const KLClip* clip);
bool KVClipIsTransition(const KLClip* clip);

// A clip for the media file on no track: flags bit 0 asks for a video clip,
// bit 1 for a sound clip. Its length is the media's marked length, or 1 s
// when the probe marked none. Null when no class accepts the media.
KLClip* KVClipFromMedia(const char* path, unsigned flags);
// Puts a clip into the n-th video group counted from the oldest (n from 1)
// when it yields pictures, else into the n-th sound group (the first for n
// below 1); input 0 of a clip with inputs reads the group's underlay.
// The insertion's result. The clip belongs to the call: when it is refused
// (null project, a transition, no such group, an overlap) it is freed.
int KVPlaceClipOnTrack(KLProject* p, int n, KLClip* clip, double start, double end);
