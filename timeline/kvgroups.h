#pragma once
// Track groups over the model's plain track list. A video or sound track the
// user sees is a group of model tracks, from older to newer: lane A, lane B
// and a head (mixing track), with filter tracks (kind 2) stacked directly
// over the track whose clips they filter. Lane clips alternate A, B, A, ...
// in time order; transitions sit on the head and read the two lanes'
// outputs; filter clips cover exactly the clip under them and read the
// previous track.
//
// Terms: the output of lane A is the track just older than lane B (lane A or
// its newest filter track), the output of lane B the track just older than
// the head, the underlay the track just older than lane A (null for the
// oldest group). "Older" is further along the project's track list.
//
// Plain functions over the model; the caller holds the model lock unless a
// function says it takes it. Transitions, splits and gaps: kvtransitions.h.

#include "core/klproject.h"

// A new video group, just older than the run of sound tracks at the newest
// end of the list (or at the newest end); its head is named "V%d" with
// 1 + the number of video heads. The head, null when it could not be made
// (tracks already made stay).
KLTrack* KVProjectAddVideoTrack(KLProject* project);
// A new sound group at the newest end: lanes "a%d" numbered on from the
// sound lanes present, head "A%d". The head or null.
KLTrack* KVProjectAddAudioTrack(KLProject* project);

// The lanes of the group of a track (its head found first); null when the
// group lacks one.
KLTrack* KVGroupLaneA(KLTrack* track);
KLTrack* KVGroupLaneB(KLTrack* track);
// The head of the group a track belongs to: the track itself for a head,
// else the next newer head when fewer than two lanes lie between; null
// otherwise (a filter track over a head belongs to no group).
KLTrack* KVStoryTrackGroupHead(KLTrack* track);
// Outputs and underlay of the group of a head (null without a full group).
KLTrack* KVGroupOutputA(KLTrack* head);
KLTrack* KVGroupOutputB(KLTrack* head);
KLTrack* KVGroupUnderlay(KLTrack* head);

// A filter clip of the class with that short name over the clip, on a new
// filter track right over the clip's track, input 0 the previous track. Null
// when the class is missing or does not render what the track holds (no
// track is made then), or when the clip cannot be made or placed.
KLClip* KVClipAddFilter(KLClip* clip, const char* name);
// Moves the clip's media in and out through its class's Trim (a nested
// project keeps them as its source span). The apply call's result; 0
// without Trim or when the query fails.
int KVClipTrim(KLClip* clip, double in, double out);
// Media start, in, out and media end of the clip (null pointers skipped); 1
// when known, else 0 with nothing written.
int KVClipMediaLimits(KLClip* clip, double* mediaStart, double* in, double* out, double* mediaEnd);

// Puts a clip that is on no track into the group of the head over
// [start, end], on the lane the alternation asks for, moving later clips,
// their filters and the transitions' inputs across. 1 placed; 0 for a null
// clip or when the placement overlaps (the caller still owns the clip).
// Takes the model lock.
int KVGroupInsertClip(KLClip* clip, KLTrack* head, double start, double end);
// Restores the alternation of the group's lane clips, with their filters and
// the transitions' inputs; nothing for a track that is no head.
void KVGroupRealternate(KLTrack* head);
void KVProjectRealternate(KLProject* project);

// New range of a clip: the media moves with each edge; with keepKeys the
// keys keep their absolute times (a clip of no length keeps them as they
// are), else they stretch with the clip. Reports the changed span. 1. Takes
// the model lock.
int KVClipSetRange(KLClip* clip, double start, double end, bool keepKeys);
// The filter clips at t over the clip's track take the clip's range: by
// KVClipSetRange (1), or by a move that refuses overlaps (0 when one was
// refused).
int KVClipFiltersFollow(KLClip* clip, double t, bool keepKeys);
int KVClipFiltersMove(KLClip* clip, double t);
// Relinks a clip onto a track by start, with no overlap check and no report.
void KVClipRelocate(KLClip* clip, KLTrack* track, double start, double end);
// Places a filter clip over a clip, on the first filter track over the
// clip's track that is free there, or on a new one (whose newer tracks then
// read through it). 1; 0 when it failed, the filter clip then freed.
int KVFilterAttach(KLClip* filter, KLClip* clip);
// Copies the filters over the source clip (only selected ones when asked)
// onto the target. 1, or 0 when a copy failed.
int KVClipCopyFilters(KLClip* target, KLClip* source, bool selectedOnly);

// The clip a track shows at t; on a head the lane clip its transition shows
// (the outgoing one before the cut point, the incoming one from it on).
KLClip* KVGroupClipAt(KLTrack* track, double t);
// The first lane clip of the group (null clip), or the one after the clip in
// the A/B sequence; null at the end.
KLClip* KVGroupNextClip(KLTrack* head, KLClip* clip);
// The span of a lane clip left visible by the cut points of the transitions
// into and out of it.
void KVClipVisibleRange(KLClip* clip, double* from, double* to);
// The next lane clip of the group with the clip's link number.
KLClip* KVClipNextLinked(KLClip* clip);
// Reports a changed span of a track to the render caches, by its kind.
void KVTrackNotifyRange(KLTrack* track, double t0, double t1);
// Edit points (clip edges on lanes and heads, transitions' cut points) just
// before t (0 when none) and just after t (t when none).
double KVPreviousEditPoint(KLProject* project, double t);
double KVNextEditPoint(KLProject* project, double t);
