// Overwrite-mode placement of a dropped clip into a group.
#include "kvdrop.h"

#include "kvgroups_p.h"
#include "kvtransitions.h"

#include <vector>

using namespace kvg;

namespace {

KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }

bool onTrack(const KLTrack* track, const KLClip* clip)
{
  for (const KLClip* c = track->clips; c; c = c->next)
    if (c == clip) return true;
  return false;
}

bool hasFootage(double footage, double wanted) { return footage < 0 || footage >= wanted - kEps; }

// The first lane clip (lane A first) whose visible span overlaps (a, e).
KLClip* laneClipIn(KLTrack* head, double a, double e)
{
  for (KLTrack* lane : {KVGroupLaneA(head), KVGroupLaneB(head)})
    for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
      double from, to;
      KVClipVisibleRange(c, &from, &to);
      if (from < e - kEps && to > a + kEps) return c;
    }
  return nullptr;
}

} // namespace

int KVGroupOverwriteClip(KLClip* clip, KLTrack* head, double a, double L, double before, double after,
                         double* start, double* end)
{
  if (!clip || !head || !KVGroupLaneA(head) || !KVGroupLaneB(head)) return 0;
  const double fps = head->project && head->project->frameRate > 0 ? head->project->frameRate : 25.0;
  const double frame = 1.0 / fps;
  double s = a, e = a + L;

  // Transitions across the new clip's way, each once.
  std::vector<KLClip*> crossing;
  for (KLClip* t = head->clips; t; t = t->next)
    if (t->end > s + kEps && t->start < e - kEps) crossing.push_back(t);
  for (KLClip* t : crossing) {
    if (!onTrack(head, t) || !(t->end > s + kEps && t->start < e - kEps)) continue;
    const double cut = cutOf(t);
    if (t->start < s - kEps) {
      if (s > cut + kEps) {
        KVTransitionSetRange(t, t->start, s);
      } else if (hasFootage(before, s - t->start)) {
        // The new clip becomes the transition's incoming side.
        KLClip* old = at(laneReadBy(head, input(t, 1)), mid(t));
        s = t->start;
        if (t->end > e + kEps) KVTransitionSetRange(t, t->start, e);
        setCut(t, a);
        if (old) {
          if (old->end - t->end < frame - kEps) KVGroupClipRemove(old);
          else stretch(old, t->end, old->end, old->end - kBefore);
        }
      } else {
        KVTransitionRemove(t);
      }
    } else if (t->end <= e + kEps) {
      KVTransitionRemove(t);
    } else if (e + kEps < cut) {
      KVTransitionSetRange(t, e, t->end);
    } else if (hasFootage(after, t->end - e)) {
      // The new clip becomes the transition's outgoing side.
      KLClip* old = at(laneReadBy(head, input(t, 0)), mid(t));
      setCut(t, e);
      e = t->end;
      if (t->start < a - kEps) KVTransitionSetRange(t, a, t->end);
      if (old) {
        if (t->start - old->start < frame - kEps) KVGroupClipRemove(old);
        else stretch(old, old->start, t->start, old->start + kEps);
      }
    } else {
      KVTransitionRemove(t);
    }
  }

  // Lane clips in the way: removed, cut back, split or pushed past the end.
  // The new clip shows over [a, a + L] whatever transitions it joined (their
  // cut points are its edges), so a clip that shows only beyond is not in
  // its way: the incoming clip of a transition it now feeds stays.
  const double shownEnd = a + L;
  for (int guard = 0; guard < 100000; ++guard) {
    KLClip* c = laneClipIn(head, a, shownEnd);
    if (!c) break;
    double from, to;
    KVClipVisibleRange(c, &from, &to);
    const bool left = from < a - kEps, right = to > shownEnd + kEps;
    if (left && right) {
      KVGroupSplitClip(c, e);
      if (KLClip* middle = KVGroupSplitClip(c, s)) KVGroupClipRemove(middle);
      else if (c->end > s + kEps) stretch(c, c->start, s, c->start + kEps);
    } else if (left && c->start < s - frame + kEps) {
      stretch(c, c->start, s, c->start + kEps);
      if (KLClip* t = at(head, s - kBefore); t && t->end > s + kEps) KVTransitionSetRange(t, t->start, s);
    } else if (right && c->end > e + frame - kEps) {
      stretch(c, e, c->end, c->end - kBefore);
      if (KLClip* t = at(head, e); t && t->start < e - kEps) KVTransitionSetRange(t, e, t->end);
    } else {
      KVGroupClipRemove(c);
    }
  }

  KVGroupRealternate(head);
  double ms = 0, in = 0, out = 0, me = 0;
  const bool limits = KVClipMediaLimits(clip, &ms, &in, &out, &me) != 0;
  if (!KVGroupInsertClip(clip, head, s, e)) return 0;
  if (limits && (s < a - kEps || e > a + L + kEps)) KVClipTrim(clip, in - (a - s), out + (e - (a + L)));

  // Transitions at the new clip's edges that read nothing there read it.
  KLTrack* lane = laneOutput(head, clip->track);
  KLTrack* under = KVGroupUnderlay(head);
  if (KLClip* t = at(head, s + kEps); t && same(t->start, s)) {
    if (!input(t, 1) || input(t, 1) == under) setInput(t, 1, lane);
  }
  if (KLClip* t = at(head, e - kBefore); t && same(t->end, e)) {
    if (!input(t, 0) || input(t, 0) == under) setInput(t, 0, lane);
  }
  if (KLClipInputCount(clip) > 0) {
    setInput(clip, 0, under);
  } else if (KVClipGuiRecord* r = KVClipRecord(clip)) {
    r->iconMode = KV_ICONS_TWO;
    if (r->icons) KVClipIconCount(r->icons, clip);
  }
  if (start) *start = s;
  if (end) *end = e;
  return 1;
}
