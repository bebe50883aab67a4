#pragma once
// Helpers shared by the group, clip and transition operations.

#include "kvgroups.h"
#include "kvrecords.h"

#include "core/klclipparam.h"

namespace kvg {

constexpr double kEps = KL_TIME_EPS;
// A time just before t is probed at t - kBefore.
constexpr double kBefore = 0.00002;

inline bool same(double a, double b) { return a - b <= kEps && b - a <= kEps; }

inline bool isFilter(const KLTrack* t) { return t && t->kind == KL_TRACK_FILTER; }

inline KLTrack* input(const KLClip* c, int i) { return c ? KLClipInputTrack(c, i) : nullptr; }
inline void setInput(KLClip* c, int i, KLTrack* t) { KLClipSetInputTrack(c, i, t); }

// A transition's cut point; its middle when it carries no record.
inline double cutOf(const KLClip* c)
{
  const KVClipGuiRecord* r = KVClipRecord(c);
  return r ? r->cutTime : (c->start + c->end) / 2;
}
inline void setCut(KLClip* c, double t)
{
  if (KVClipGuiRecord* r = KVClipRecord(c)) r->cutTime = t;
}

// The output of the lane `lane` of the head's group; null for another track.
inline KLTrack* laneOutput(KLTrack* head, const KLTrack* lane)
{
  if (!lane) return nullptr;
  if (lane == KVGroupLaneA(head)) return KVGroupOutputA(head);
  if (lane == KVGroupLaneB(head)) return KVGroupOutputB(head);
  return nullptr;
}
// The lane whose output the input reads; null for anything else.
inline KLTrack* laneReadBy(KLTrack* head, const KLTrack* in)
{
  if (!in) return nullptr;
  if (in == KVGroupOutputA(head)) return KVGroupLaneA(head);
  if (in == KVGroupOutputB(head)) return KVGroupLaneB(head);
  return nullptr;
}
inline bool readsLane(KLTrack* head, const KLTrack* in) { return laneReadBy(head, in) != nullptr; }

// Calls f on every filter track of the run directly newer than the track,
// from the oldest; the next track is taken before f runs.
template <class F> void forFilterRun(KLTrack* track, F f)
{
  for (KLTrack* t = track ? track->prev : nullptr; isFilter(t);) {
    KLTrack* newer = t->prev;
    f(t);
    t = newer;
  }
}

// KLTrackClipAt for times that mostly grow, on a track whose clips do not
// change meanwhile: each search goes on from where the last one stopped (a
// track's clips end in time order), so a pass over a group in time order
// costs one walk of the track.
class ClipCursor {
public:
  explicit ClipCursor(const KLTrack* track) : track_(track) {}
  KLClip* clipAt(double t)
  {
    if (!track_) return nullptr;
    // The first clip that ends after t, as KLTrackClipAt finds it.
    if (!started_ || t < last_) next_ = track_->clips;
    started_ = true;
    last_ = t;
    while (next_ && next_->end - KL_TIME_EPS <= t) next_ = next_->next;
    return next_ && next_->start - KL_TIME_EPS <= t ? next_ : nullptr;
  }

private:
  const KLTrack* track_;
  KLClip* next_ = nullptr;
  double last_ = 0;
  bool started_ = false;
};

// The first clip of a track that does not start before t - KL_TIME_EPS,
// for times that mostly grow, searched onwards as ClipCursor does.
class StartCursor {
public:
  explicit StartCursor(const KLTrack* track) : track_(track) {}
  KLClip* firstFrom(double t)
  {
    if (!track_) return nullptr;
    if (!started_ || t < last_) next_ = track_->clips;
    started_ = true;
    last_ = t;
    while (next_ && next_->start + kEps < t) next_ = next_->next;
    return next_;
  }

private:
  const KLTrack* track_;
  KLClip* next_ = nullptr;
  double last_ = 0;
  bool started_ = false;
};

// KVGroupNextClip for a walk through the whole A/B sequence of a group that
// does not change meanwhile: the lookups go on from where the last step left
// them, so the walk costs one pass over the group rather than one per clip.
class GroupWalk {
public:
  explicit GroupWalk(KLTrack* head);
  KLClip* next(KLClip* clip);

private:
  KLTrack* a_;
  KLTrack* b_;
  KLTrack* head_;
  KLTrack* outA_;
  KLTrack* outB_;
  ClipCursor onHead_, onA_, onB_;
  StartCursor startA_, startB_;
};

// Relinks a clip onto a track by start as KVClipRelocate does, the search
// for its place starting at `from`, a clip on the track that starts no later
// than `start` (null: the first clip).
void relocateFrom(KLClip* clip, KLTrack* track, double start, double end, KLClip* from);

// New range without keeping keys, the filters over the clip following.
inline void stretch(KLClip* c, double start, double end, double probe)
{
  KVClipSetRange(c, start, end, false);
  KVClipFiltersFollow(c, probe, false);
}

} // namespace kvg
