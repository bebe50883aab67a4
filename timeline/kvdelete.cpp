// Deleting the selection.
#include "kvdelete.h"

#include "kvgroups_p.h"
#include "kvtransitions.h"

using namespace kvg;

namespace {

KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }
bool isSelected(const KLClip* c) { return c->selected && c->marked; }

KLClip* firstSelected(KLTrack* t)
{
  for (KLClip* c = t ? t->clips : nullptr; c; c = c->next)
    if (isSelected(c)) return c;
  return nullptr;
}

bool isLane(KLTrack* head, const KLTrack* t) { return head && t && (t == KVGroupLaneA(head) || t == KVGroupLaneB(head)); }

// The transitions at the clip's start and just before its end stop reading
// its lane, so that they outlive it.
void releaseTransitions(KLClip* c, KLTrack* head)
{
  KLTrack* out = laneOutput(head, c->track);
  KLTrack* under = KVGroupUnderlay(head);
  for (double probe : {c->start, c->end - kBefore})
    if (KLClip* t = at(head, probe); t && out)
      for (int i = 0; i < 2; ++i)
        if (input(t, i) == out) setInput(t, i, under);
}

// The clips that met at the transition's cut point and are staying get
// back to it, as when the transition goes.
void cutBackUnselected(KLClip* q)
{
  KLTrack* head = q->track;
  const double m = mid(q), cut = cutOf(q);
  if (KLClip* o = at(laneReadBy(head, input(q, 0)), m); o && !isSelected(o)) stretch(o, o->start, cut, o->start + kEps);
  if (KLClip* i = at(laneReadBy(head, input(q, 1)), m); i && !isSelected(i)) stretch(i, cut, i->end, i->end - kBefore);
}

// After a ripple the transition at the seam vs goes on into the clip that
// moved in, or goes when that clip's media cannot reach its start.
void repairSeam(KLTrack* head, double vs)
{
  KLTrack* under = KVGroupUnderlay(head);
  KLClip* x = at(head, vs);
  // Closing the gap may already have cut the transition back to the seam,
  // fading into nothing.
  if (!x)
    if (KLClip* t = at(head, vs - kBefore); t && same(t->end, vs) && input(t, 1) == under) x = t;
  if (!x) return;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  auto firstAfter = [&](KLTrack* lane) {
    for (KLClip* c = lane->clips; c; c = c->next)
      if (c->start > vs - kEps) return c;
    return static_cast<KLClip*>(nullptr);
  };
  KLClip* na = firstAfter(a);
  KLClip* nb = firstAfter(b);
  KLClip* n = na && (!nb || na->start <= nb->start + kEps) ? na : nb;
  if (!n) return;
  double ms = 0, in = 0;
  if (KVClipMediaLimits(n, &ms, &in, nullptr, nullptr) && in - ms < n->start - x->start - kEps) {
    KVTransitionRemove(x);
    return;
  }
  stretch(n, x->start, n->end, n->end - kBefore);
  if (n->end < x->end - kEps) KVTransitionSetRange(x, x->start, n->end);
  setInput(x, 1, laneOutput(head, n->track));
  KLClip* m = at(n->track == a ? b : a, x->start);
  if (!m) return;
  if (m->end > x->end + kEps) {
    stretch(m, m->start, x->end, m->start + kEps);
  } else if (m->end < x->end - kEps) {
    double out = 0, me = 0;
    if (KVClipMediaLimits(m, nullptr, nullptr, &out, &me) && me - out < x->end - m->end - kEps) return;
    stretch(m, m->start, x->end, m->start + kEps);
  }
  setInput(x, 0, laneOutput(head, m->track));
}

bool rendersVideo(const KLClip* c) { return c->cls && (c->cls->RenderVideoFunction || c->cls->RenderVideoFunctionRT); }
bool rendersSound(const KLClip* c) { return c->cls && c->cls->RenderAudioFunction; }

} // namespace

int KVProjectDeleteSelected(KLProject* project, bool ripple)
{
  int count = 0;
  for (KLTrack* track = project ? project->tracks : nullptr; track; track = track->next) {
    while (KLClip* q = firstSelected(track)) {
      const double s = q->start, e = q->end;
      const bool video = rendersVideo(q), sound = rendersSound(q);
      KLTrack* head = KVStoryTrackGroupHead(track);
      if (track->kind == KL_TRACK_MIXING) {
        cutBackUnselected(q);
        KVTransitionRemove(q);
      } else if (isLane(head, track)) {
        double vs, ve;
        KVClipVisibleRange(q, &vs, &ve);
        releaseTransitions(q, head);
        // Its filters go only when selected too; the delete command selects
        // them with the clip.
        KLClipFree(q);
        if (ripple) {
          KVGroupRealternate(head);
          KVGroupCloseGap(head, vs, ve - vs);
          repairSeam(head, vs);
        }
      } else {
        KLClipFree(q);
      }
      if (video && KLHookVideoRange) KLHookVideoRange(track, s, e);
      if (sound && KLHookAudioRange) KLHookAudioRange(track, s, e);
      ++count;
    }
  }
  return count;
}

int KVGroupDeleteSelected(KLTrack* head, bool closeGaps)
{
  if (!head || head->kind != KL_TRACK_MIXING) return 0;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  int count = 0;
  while (KLClip* t = firstSelected(head)) {
    KVTransitionRemove(t);
    ++count;
  }
  if (!a || !b) return count;
  for (;;) {
    KLClip* c = firstSelected(a);
    if (!c) c = firstSelected(b);
    if (!c) break;
    double vs, ve;
    KVClipVisibleRange(c, &vs, &ve);
    releaseTransitions(c, head);
    KVGroupClipRemove(c);
    ++count;
    if (closeGaps) {
      KVGroupRealternate(head);
      KVGroupCloseGap(head, vs, ve - vs);
    }
  }
  return count;
}
