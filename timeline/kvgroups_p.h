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

// New range without keeping keys, the filters over the clip following.
inline void stretch(KLClip* c, double start, double end, double probe)
{
  KVClipSetRange(c, start, end, false);
  KVClipFiltersFollow(c, probe, false);
}

} // namespace kvg
