// Transitions on a group's head, clip splits and the ripple operations.
#include "kvtransitions.h"

#include "kvgroups_p.h"

#include <vector>

using namespace kvg;

namespace {

KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }

// The outgoing and incoming clips of a new transition over [s, e] when the
// lane x has a clip c at s; y is the other lane.
void pickFrom(KLClip* c, KLTrack* y, KLTrack* head, double s, double e, KLClip** o, KLClip** i)
{
  // The clip c begins with the transition. If the other lane has a clip just before s, and no
  // transition lies there, the two meet at a cut and that clip goes out while c comes in.
  // Otherwise c fades in alone. With y's clip at [0, 10], c at [10, 20] and a transition over [10,
  // 12], join later extends y's clip to 12.
  const bool startsHere = same(c->start, s) && e <= c->end + kEps;
  KLClip* before = at(y, s - kBefore);
  if (startsHere && !at(head, s - kBefore) && before) {
    *o = before;
    *i = c;
  } else if (startsHere) {
    *o = nullptr;
    *i = c;
  } else if (!at(y, e - kBefore) && same(c->end, e) && !at(head, e)) {
    *o = c;
    *i = at(y, e);
  } else {
    *o = c;
    *i = at(y, e - kBefore);
  }
}

// Joins a transition to its outgoing clip (input 0) and incoming clip
// (input 1): the clips are stretched to meet its edges.
void join(KLClip* t, KLTrack* head, KLClip* o, KLClip* i)
{
  // The outgoing clip keeps its start and has its end set to the transition's end; the incoming
  // one keeps its end and has its start set to the transition's start. Afterwards both span the
  // whole transition.
  if (o) {
    setInput(t, 0, laneOutput(head, o->track));
    stretch(o, o->start, t->end, o->start + kEps);
  }
  if (i) {
    setInput(t, 1, laneOutput(head, i->track));
    stretch(i, t->start, i->end, i->end - kBefore);
  }
}

// The gap is looked up at the middle of the range, so edges that touch a neighbour don't confuse
// the search; both ends may overshoot the gap by kEps.
bool fitsGap(KLTrack* head, double start, double end)
{
  double from, to;
  return KLTrackGapAt(head, (start + end) / 2, &from, &to) && from <= start + kEps && to >= end - kEps;
}

void clampCut(KLClip* t)
{
  const double cut = cutOf(t);
  if (cut < t->start) setCut(t, t->start);
  else if (cut > t->end) setCut(t, t->end);
}

} // namespace

KLClip* KVAddTransition(KLProject* project, int n, const char* name, double start, double end)
{
  if (!project || n < 1) return nullptr;
  // Mixing tracks are counted from the end of the list backwards, so n = 1 is the last one. If n
  // is larger than their number, head runs out and the call returns null.
  KLTrack* head = project->tracks;
  while (head && head->next) head = head->next;
  for (; head; head = head->prev)
    if (head->kind == KL_TRACK_MIXING && --n == 0) break;
  if (!head || !fitsGap(head, start, end)) return nullptr;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  KLClip *o = nullptr, *i = nullptr;
  if (KLClip* c = at(a, start)) {
    pickFrom(c, b, head, start, end, &o, &i);
  } else if (KLClip* c = at(b, start)) {
    pickFrom(c, a, head, start, end, &o, &i);
  } else {
    // Nothing plays at the start in either lane, so this can only be a fade-in: first a clip that
    // is there just before the end, then one at the end itself, provided no transition stands
    // there already.
    i = at(a, end - kBefore);
    if (!i) i = at(b, end - kBefore);
    if (!i && !at(head, end)) i = at(a, end) ? at(a, end) : at(b, end);
  }
  if (!o && !i) return nullptr;
  KLEffectClass* cls = name ? KLEffectFindByName(name) : nullptr;
  if (!cls) return nullptr;
  KLClip* t = KLClipNew(cls, head, start, end);
  if (!t) return nullptr;
  if (!KLTrackPlaceClip(t, head, start, end)) {
    // The clip has no place on the track yet, so it has to be freed here.
    KLClipFree(t);
    return nullptr;
  }
  // The cut has to be recorded before join moves these same edges. When both clips exist the
  // incoming start wins: for clips [0, 10] and [8, 18] the cut is 8.
  if (o) setCut(t, o->end);
  if (i) setCut(t, i->start);
  join(t, head, o, i);
  return t;
}

int KVProjectDropDeadTransitions(KLProject* project)
{
  int n = 0;
  for (KLTrack* head = project ? project->tracks : nullptr; head; head = head->next) {
    if (head->kind != KL_TRACK_MIXING) continue;
    KLTrack* under = KVGroupUnderlay(head);
    for (KLClip* t = head->clips; t;) {
      // Taken before t may be freed.
      KLClip* next = t->next;
      if (input(t, 0) == under && input(t, 1) == under) {
        KLClipFree(t);
        ++n;
      }
      t = next;
    }
  }
  return n;
}

KLClip* KVTransitionInto(KLClip* clip, KLTrack* head)
{
  if (!clip || !head) return nullptr;
  KLTrack* out = laneOutput(head, clip->track);
  // A transition can cover the clip's start or end exactly there, hence the second probe just
  // before it. The match counts only if input 1 reads this clip's lane; otherwise the transition
  // belongs to other clips.
  KLClip* t = at(head, clip->start);
  if (!t) t = at(head, clip->start - kBefore);
  return t && out && input(t, 1) == out ? t : nullptr;
}

KLClip* KVTransitionOutOf(KLClip* clip, KLTrack* head)
{
  if (!clip || !head) return nullptr;
  KLTrack* out = laneOutput(head, clip->track);
  // The probes run in the opposite order to KVTransitionInto: first inside the clip's end, then at
  // the end for a transition that begins there.
  KLClip* t = at(head, clip->end - kBefore);
  if (!t) t = at(head, clip->end);
  return t && out && input(t, 0) == out ? t : nullptr;
}

KLClip* KVGroupSplitClip(KLClip* clip, double t)
{
  KLTrack* head = clip && clip->track ? KVStoryTrackGroupHead(clip->track) : nullptr;
  if (!head) return nullptr;
  if (KLClip* tr = at(head, t)) {
    const double cut = cutOf(tr);
    // A split strictly inside a transition shortens it to the side that holds the cut, and the
    // other lane's clip follows the new edge. For [8, 12] with its cut at 10, a split at 9 leaves
    // [9, 12] and one at 11 leaves [8, 11]. A split on the cut leaves the transition whole.
    if (tr->start + kEps < t && t < tr->end - kEps && !same(t, cut)) {
      KLTrack* other = clip->track == KVGroupLaneA(head) ? KVGroupLaneB(head) : KVGroupLaneA(head);
      KLClip* c = at(other, t);
      if (t < cut) {
        // Read before the range changes, at a time the transition covers both before and after.
        const double probe = tr->end - kBefore;
        KVClipSetRange(tr, t, tr->end, false);
        KVClipFiltersMove(tr, probe);
        if (c) stretch(c, t, c->end, c->end - kBefore);
      } else {
        const double probe = tr->start + kEps;
        KVClipSetRange(tr, tr->start, t, false);
        KVClipFiltersMove(tr, probe);
        if (c) stretch(c, c->start, t, c->start + kEps);
      }
    }
  }
  KVClipGuiRecord* rec = KVClipRecord(clip);
  const uint32_t iconMode = rec ? rec->iconMode : 0;
  // Copied before the original is shortened, so the copy still holds the full range; end is saved
  // for the same reason.
  KLClip* copy = KLClipCopy(clip, 1);
  const double end = clip->end;
  stretch(clip, clip->start, t, t);
  // The original already ends at t here, so a null result from this point does not mean that
  // nothing changed.
  if (!copy) {
    KVGroupRealternate(head);
    return nullptr;
  }
  if (KVClipGuiRecord* r = KVClipRecord(copy)) {
    r->iconMode = iconMode;
    if (r->icons) KVClipIconCount(r->icons, copy);
  }
  copy->next = copy->prev = nullptr;
  KVClipSetRange(copy, t, end, false);
  KVClipRelocate(copy, clip->track, t, end);
  KVGroupRealternate(head);
  // Collected first, because attaching copies while walking the filter tracks would change the
  // lists being walked. The middle is that of the shortened left half.
  std::vector<KLClip*> filters;
  forFilterRun(clip->track, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, mid(clip))) filters.push_back(f);
  });
  for (KLClip* f : filters)
    if (KLClip* fc = KLClipCopy(f, 1)) {
      fc->next = fc->prev = nullptr;
      KVClipSetRange(fc, copy->start, copy->end, false);
      KVFilterAttach(fc, copy);
    }
  if (clip->selected && clip->marked) copy->selected = copy->marked = 1;
  return copy;
}

void KVTransitionRemove(KLClip* transition)
{
  if (!transition || !transition->track) return;
  KLTrack* head = transition->track;
  // Everything is looked up before any edge moves: the middle is where both clips overlap the
  // transition, and the cut is where they will meet. For [8, 12] with its cut at 10, the outgoing
  // clip then ends at 10 and the incoming one starts at 10. A side without a clip is skipped.
  const double m = mid(transition), cut = cutOf(transition);
  KLClip* o = at(laneReadBy(head, input(transition, 0)), m);
  KLClip* i = at(laneReadBy(head, input(transition, 1)), m);
  if (o) stretch(o, o->start, cut, o->start + kEps);
  if (i) stretch(i, cut, i->end, i->end - kBefore);
  std::vector<KLClip*> filters;
  forFilterRun(head, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, m)) filters.push_back(f);
  });
  for (KLClip* f : filters) KLClipFree(f);
  KLClipFree(transition);
}

void KVTransitionSetRange(KLClip* transition, double start, double end)
{
  if (!transition || !transition->track) return;
  KLTrack* head = transition->track;
  // The old middle serves twice: to find the clips, and after the move to tell KVClipFiltersMove
  // where the filters were.
  const double m = mid(transition);
  KLClip* o = at(laneReadBy(head, input(transition, 0)), m);
  KLClip* i = at(laneReadBy(head, input(transition, 1)), m);
  if (o && !same(o->end, end)) stretch(o, o->start, end, o->start + kEps);
  if (i && !same(i->start, start)) stretch(i, start, i->end, i->end - kBefore);
  if (KLClipMoveTo(transition, head, start, end, 0)) KVClipFiltersMove(transition, m);
  // The cut stays at its time unless the new range leaves it outside: a cut at 10 becomes 10.5
  // when [8, 12] turns into [10.5, 13].
  clampCut(transition);
}

KLClip* KVTransitionPlaceCopy(KLTrack* head, KLClip* transition, double start, double end, int flags)
{
  if (!head || !transition || !fitsGap(head, start, end)) return nullptr;
  KLClip *o = nullptr, *i = nullptr;
  // Bit 1 of flags asks for an outgoing clip, bit 2 for an incoming one. A clip that ends after
  // the transition can't go out, since join would cut it short, so the one just before the start
  // is tried instead.
  if (flags & 1) {
    o = KVGroupClipAt(head, start);
    if (!o || o->end > end + kEps) {
      o = KVGroupClipAt(head, start - kBefore);
      if (o && o->end > end + kEps) o = nullptr;
    }
  }
  if (flags & 2) {
    i = KVGroupClipAt(head, end - kBefore);
    // The incoming clip must differ from the outgoing one and must not start before the
    // transition, for join would trim its beginning.
    if (!i || i == o || i->start < start - kEps) {
      i = KVGroupClipAt(head, end);
      if (i && i->start < start - kEps) i = nullptr;
    }
  }
  if (!o && !i) return nullptr;
  KLClip* copy = KLClipCopy(transition, 1);
  if (!copy) return nullptr;
  copy->next = copy->prev = nullptr;
  if (!KLTrackPlaceClip(copy, head, start, end)) {
    KLClipFree(copy);
    return nullptr;
  }
  // Keeps the cut's distance from the start: a template at [8, 12] with its cut at 9, placed at
  // 20, gets its cut at 21.
  setCut(copy, cutOf(transition) - transition->start + start);
  // A template from another group or timeline may read tracks this project
  // does not have: such an input reads the underlay, which shows nothing.
  for (int k = 0, n = KLClipInputCount(copy); k < n; ++k) {
    KLTrack* in = input(copy, k);
    if (in && in != KLPrevTrackMarker() && !KLProjectHasTrack(head->project, in))
      setInput(copy, k, KVGroupUnderlay(head));
  }
  join(copy, head, o, i);
  return copy;
}

void KVGroupClipRemove(KLClip* clip)
{
  KLTrack* head = clip && clip->track ? KVStoryTrackGroupHead(clip->track) : nullptr;
  if (!head) return;
  KLTrack* lane = clip->track;
  KLTrack* out = laneOutput(head, lane);
  // A transition at either end loses this clip. If its other input still reads a lane, it stays as
  // a one-sided fade with this input cleared; if not, nothing is left to show and it is freed.
  for (double probe : {clip->start, clip->end - kBefore}) {
    KLClip* t = at(head, probe);
    if (!t || !out) continue;
    if (input(t, 1) == out) {
      if (readsLane(head, input(t, 0))) setInput(t, 1, nullptr);
      else KLClipFree(t);
    } else if (input(t, 0) == out) {
      if (readsLane(head, input(t, 1))) setInput(t, 0, nullptr);
      else KLClipFree(t);
    }
  }
  std::vector<KLClip*> filters;
  forFilterRun(lane, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, mid(clip))) filters.push_back(f);
  });
  for (KLClip* f : filters) KLClipFree(f);
  // Saved for the notification, which comes after the clip is gone.
  const double s = clip->start, e = clip->end;
  KLClipFree(clip);
  KVTrackNotifyRange(lane, s, e);
}

namespace {

// Moves the clip by dx on its track with its filters; false when refused.
bool shift(KLClip* c, double dx)
{
  const double probe = mid(c);
  if (!KLClipMoveTo(c, c->track, c->start + dx, c->end + dx, 0)) return false;
  KVClipFiltersMove(c, probe);
  return true;
}

} // namespace

void KVGroupShiftFrom(KLTrack* head, double t0, double dx)
{
  head = KVStoryTrackGroupHead(head);
  if (!head) return;
  for (KLTrack* track : {KVGroupLaneA(head), KVGroupLaneB(head), head}) {
    if (!track) continue;
    std::vector<KLClip*> from;
    for (KLClip* c = track->clips; c; c = c->next) from.push_back(c);
    // Goes from the last clip back, so that when moving right each clip enters room its follower
    // has already left. The first clip that starts before t0 ends the walk.
    for (auto it = from.rbegin(); it != from.rend(); ++it) {
      KLClip* c = *it;
      if (c->start + kEps < t0) break;
      // The cut is an absolute time and shift moves only the range, so a transition's cut is moved
      // along, but only if the move was accepted.
      const double cut = cutOf(c);
      if (shift(c, dx) && track == head) setCut(c, cut + dx);
    }
  }
}

void KVGroupCloseGap(KLTrack* head, double t, double d)
{
  head = KVStoryTrackGroupHead(head);
  if (!head) return;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  if (!a || !b) return;
  KLTrack* under = KVGroupUnderlay(head);
  // The first transition that moves: from t on, passing over one at t that
  // still leaves a clip.
  auto firstFrom = [&] {
    KLClip* r = head->clips;
    while (r && r->start < t - kEps) r = r->next;
    if (r && same(r->start, t) && input(r, 0) != under) r = r->next;
    return r;
  };

  // 1. One that would run into its predecessor or past 0 goes.
  KLClip* r = firstFrom();
  // With the predecessor ending at 8, R starting at 10 and d = 3, the 2 s between them are too
  // few. R is looked up again afterwards because it has been freed.
  if (r && (r->start - d < -kEps || (r->prev && r->start - r->prev->end < d - kEps))) {
    KVTransitionRemove(r);
    r = firstFrom();
  }

  // 2, 3. Transitions from R on, then the lanes' clips from t on, move left.
  std::vector<KLClip*> moving;
  // The list is copied before the moves and walked from left to right, so each clip enters room
  // its predecessor has left.
  for (KLClip* c = r; c; c = c->next) moving.push_back(c);
  for (KLClip* c : moving) {
    const double cut = cutOf(c);
    if (shift(c, -d)) setCut(c, cut - d);
  }
  for (KLTrack* lane : {a, b}) {
    moving.clear();
    for (KLClip* c = lane->clips; c; c = c->next)
      if (c->start >= t - kEps) moving.push_back(c);
    for (KLClip* c : moving) shift(c, -d);
  }

  // 4. The transition before R takes the clip that now follows its outgoing
  // clip as its incoming one, as far as the media allows.
  KLClip* p = r ? r->prev : head->clips;
  if (!r)
    while (p && p->next) p = p->next;
  if (p && readsLane(head, input(p, 0))) {
    // The incoming clip must come from the lane that the outgoing one is not on.
    KLTrack* y = input(p, 0) == KVGroupOutputB(head) ? a : b;
    KLTrack* outY = laneOutput(head, y);
    if (KLClip* j = at(y, p->end - kBefore)) {
      double ms = 0, in = 0;
      const int known = KVClipMediaLimits(j, &ms, &in, nullptr, nullptr);
      // Here h is the unused media before j's in point, and e is how far j must grow to start with
      // p. Unknown limits count as enough media.
      const double h = in - ms, e = j->start - p->start;
      if (same(j->start, p->start)) {
        setInput(p, 1, outY);
      } else if (!known || h >= e) {
        stretch(j, p->start, j->end, j->end - kBefore);
        setInput(p, 1, outY);
      } else if (h > kEps) {
        // Too little media for the full length, so p is shortened to what j can cover. With p at
        // [8, 12], j starting at 10 and h = 1.5, both start at 8.5.
        stretch(p, j->start - h, p->end, p->end - kBefore);
        stretch(j, p->start, j->end, j->end - kBefore);
        setInput(p, 1, outY);
        if (cutOf(p) < p->start) setCut(p, p->start);
      } else if (e > kEps) {
        const double probe = p->start;
        KLTrack* x = laneReadBy(head, input(p, 0));
        // No media to spare: p ends where j begins and becomes a fade-out over the underlay, and
        // the outgoing clip is brought to the same end.
        KVClipSetRange(p, p->start, j->start, false);
        KVClipFiltersFollow(p, probe, false);
        setInput(p, 1, under);
        if (KLClip* o = at(x, p->start)) stretch(o, o->start, p->end, o->start + kEps);
        if (cutOf(p) > p->end) setCut(p, p->end);
      } else {
        KVTransitionRemove(p);
      }
    }
  }

  // 5. R's outgoing clip is made to reach R's end, as far as its media
  // allows.
  if (!r || !readsLane(head, input(r, 1))) return;
  KLTrack* x = input(r, 1) == KVGroupOutputB(head) ? a : b;
  KLClip* o = at(x, r->start + kEps);
  if (!o) return;
  if (!same(o->end, r->end)) {
    double in = 0, out = 0, me = 0;
    const int known = KVClipMediaLimits(o, nullptr, &in, &out, &me);
    // Here room is the unused media after o's out point, and e is how far o falls short of R's
    // end.
    const double room = me - out, e = r->end - o->end;
    if (known && room < e) {
      // The latest time o can reach. With o ending at 10, R at [9, 13] and room = 2, that is 12,
      // so both end at 12.
      const double m = me + o->end - out;
      if (m - r->start > kEps) {
        stretch(o, o->start, m, o->start + kEps);
        stretch(r, r->start, m, r->start + kEps);
        setInput(r, 0, laneOutput(head, x));
        if (cutOf(r) > r->end) setCut(r, r->end);
      } else if (e > kEps) {
        // Even fully extended, o doesn't reach into R, so R starts at o's end and fades in from
        // the underlay.
        stretch(r, o->end, r->end, r->end - kBefore);
        setInput(r, 0, under);
        if (cutOf(r) < r->start) setCut(r, r->start);
      } else {
        KVTransitionRemove(r);
      }
      return;
    }
    stretch(o, o->start, r->end, o->start + kEps);
  }
  setInput(r, 0, laneOutput(head, x));
}
