#pragma once
// What drops on the timeline share with placing a record at the current
// time: what a drag record brings and the clip it makes, placing that clip
// over what lies under it, the cut a transition goes to, and fitting a
// proposed range into free room. The caller holds the model lock.

#include "shell/kldndobject.h"

#include "core/klproject.h"

class QWidget;

// Makes the clip for a media file: bit 0 of `wanted` asks for a class that
// renders video, bit 1 for one that renders sound. The browser installs one
// that asks the user when several classes qualify; the stand-in takes the
// first that does. A new clip on no track over [0, 1], or null.
using KVEffectChooser = KLClip* (*)(KLMedia* media, QWidget* parent, int wanted);
extern KVEffectChooser KVChooseEffectForMedia;
KLClip* KVFirstEffectForMedia(KLMedia* media, QWidget* parent, int wanted);

// The new clip, on no track, a record stands for: flags bit 0 asks for the
// video part, bit 1 for the sound part of a media record. Null when the
// record makes none (a timeline record needs its timeline shown).
KLClip* KVClipFromDragRecord(const KLDNDData* record, QWidget* parent, unsigned flags);

// What a record brings when placed over [a, b]: which parts, how long, and
// the media limits (media start, in, out, media end) when it has any.
struct KVDropContent {
  bool video = false;
  bool sound = false;
  double length = 0;
  bool limits = false;
  double mediaStart = 0, in = 0, out = 0, mediaEnd = 0;
};
// 1 with the content; 0 when the record places nothing in the timeline: a
// geometry-only media, a media no class takes, a class or clip that renders
// nothing, a clip group that holds the timeline (or whose timeline no window
// shows), a browser bin, folder or project.
int KVDropContentOf(const KLDNDData* record, KLProject* timeline, double a, double b, KVDropContent* content);

// Overwrite-mode placement of a new clip (on no track) into the group of
// the head, from a on for L seconds: transitions and lane clips under it
// give way (cut, split or removed). A transition across the start (end)
// whose cut point lies in the new clip's way keeps going into it when the
// clip has footage enough before its in point (after its out point): the
// clip then starts (ends) with that transition and its media are trimmed to
// match. Pass a negative footage for a clip whose media limits are unknown:
// it has any footage asked of it. 1 with the clip placed over
// [*start, *end]; 0 when its insertion failed (the caller still owns it).
int KVGroupOverwriteClip(KLClip* clip, KLTrack* head, double a, double L, double before, double after,
                         double* start = nullptr, double* end = nullptr);

// The lane clip edge of the head's group nearest to t: starts in [from, to),
// ends in (from, to), none where a transition already sits. -1 when there is
// no such edge; on a tie the earlier one met.
double KVNearestCutPoint(KLTrack* head, double t, double from, double to);

// A range of length d about u inside [from, to], on whole frames of fps: 1
// with the range; 0 when [from, to] is shorter than d, the range then
// [from, to].
int KVFitRange(double u, double d, double from, double to, double fps, double* start, double* end);

// The timeline's modes of placing: only into free room, pushing later clips
// right, or cutting away what lies under the new clip.
enum KVDropMode { KV_DROP_FILL = 0, KV_DROP_INSERT = 1, KV_DROP_OVERWRITE = 2 };

// Places what the record brings over [a, b] (b - a under 0.00001: 1 s) in
// the mode: its video part on the target when that is a video group, else
// on the oldest video group not switched off, else on a new one; its sound
// part likewise on a sound group, over the range the video part took. A
// sound clip up to 120 s gets the waveform bit; two parts are linked. The
// placed video clip, else the sound clip (also in *sound), or null. Takes
// the model lock.
KLClip* KVPlaceDropped(KLProject* project, const KLDNDData* record, double a, double b, KLTrack* target, int mode,
                       QWidget* parent, KLClip** sound = nullptr);
