// Overwrite-mode moves.
#include "kvoverwritemove.h"

#include "kvdrop.h"
#include "kvgroups_p.h"
#include "kvmoves.h"
#include "kvtransitions.h"

#include "core/klcore.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kvg;

namespace {

// Outer bound of the timeline in seconds. It also serves as the starting bound of the scans below,
// so the first pick sees every selected clip.
constexpr double kLimit = 356400;

KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }
bool isSelected(const KLClip* c) { return c->selected && c->marked; }

// Unlinks the clip from its track's list but leaves its start and end as they were. The track
// pointer is cleared, so whatever is needed from the old track must be read before this call.
void takeOff(KLClip* c)
{
  if (c->prev) c->prev->next = c->next;
  else if (c->track && c->track->clips == c) c->track->clips = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
  c->track = nullptr;
}

// Filters are found by time, not through the clip, so they have to be collected while the clip
// still lies at its old place. The movers attach them again after the landing.
std::vector<KLClip*> filtersOver(KLTrack* track, double t)
{
  std::vector<KLClip*> out;
  forFilterRun(track, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, t)) out.push_back(f);
  });
  return out;
}

// The next selected clip of the track in move order: for d > 0 the latest
// start under the bound, else the earliest end from the bound on.
KLClip* nextInOrder(KLTrack* track, double d, double bound)
{
  // The clip farthest along in the direction of travel goes first, so that no clip lands on a
  // selected one still waiting. With d = 5 and clips at 0..4 and 5..9, the second leaves for
  // 10..14 before the first arrives at 5..9; the other way round the first would overwrite it.
  KLClip* best = nullptr;
  for (KLClip* c = track ? track->clips : nullptr; c; c = c->next) {
    if (!isSelected(c)) continue;
    if (d > 0 ? c->start > bound : c->end < bound) continue;
    if (!best) best = c;
    else if (d > 0 && (c->start > best->start + kEps || (same(c->start, best->start) && c->end > best->end))) best = c;
    else if (d <= 0 && (c->start < best->start - kEps || (same(c->start, best->start) && c->end < best->end))) best = c;
  }
  return best;
}

// Merges the two lanes' candidates by the same order as nextInOrder. On a full tie x wins, which
// is lane A's clip.
KLClip* pickInOrder(KLClip* x, KLClip* y, double d)
{
  if (!x || !y) return x ? x : y;
  if (d > 0) return y->start > x->start + kEps || (same(y->start, x->start) && y->end > x->end) ? y : x;
  return y->start < x->start - kEps || (same(y->start, x->start) && y->end < x->end) ? y : x;
}

// The clip stops feeding its transitions in its group, which read the
// underlay on its side; it is cut to the part it showed.
void detach(KLClip* v, KLTrack* g)
{
  // An incoming clip reaches back under its transition. With a transition at 10..12 cut at 11, a
  // clip starting at 10 is shortened to start at 11 and the transition reads the underlay there.
  // The end is treated the same way.
  KLTrack* out = laneOutput(g, v->track);
  KLTrack* under = KVGroupUnderlay(g);
  if (KLClip* t = at(g, v->start); t && out && input(t, 1) == out) {
    setInput(t, 1, under);
    if (!same(cutOf(t), v->start)) KVClipSetRange(v, cutOf(t), v->end, false);
  }
  if (KLClip* t = at(g, v->end - kBefore); t && out && input(t, 0) == out) {
    setInput(t, 0, under);
    if (!same(cutOf(t), v->end)) KVClipSetRange(v, v->start, cutOf(t), false);
  }
}

void moveLaneClips(KLTrack* g, KLTrack* t, double d)
{
  KLTrack* a = KVGroupLaneA(g);
  KLTrack* b = KVGroupLaneB(g);
  double bound = d > 0 ? kLimit : -kLimit;
  while (t) {
    KLClip* v = pickInOrder(nextInOrder(a, d, bound), nextInOrder(b, d, bound), d);
    if (!v) break;
    // The bound steps just past the clip taken. When g and t are the same group, the moved clip
    // then lies beyond the bound and is not picked a second time.
    bound = d > 0 ? v->start - kEps : v->end + kEps;
    detach(v, g);
    KLTrack* from = v->track;
    // Read after detach, so the move carries the range cut back to the transitions' cut points and
    // not the overlaps.
    const double oldStart = v->start, oldEnd = v->end, oldMid = mid(v);
    const std::vector<KLClip*> filters = filtersOver(from, oldMid);
    takeOff(v);
    KVTrackNotifyRange(from, oldStart, oldEnd);
    if (g == t) KVGroupRealternate(t);

    // Footage to spare on either side decides whether the clip can take over a transition it lands
    // on. With media 0..60 used from 10 to 25 there are 10 s before and 35 s after; -1 stands for
    // no limit.
    double ms = 0, in = 0, out = 0, me = 0;
    const bool limits = KVClipMediaLimits(v, &ms, &in, &out, &me) != 0;
    KVClipGuiRecord* rec = KVClipRecord(v);
    const uint32_t iconMode = rec ? rec->iconMode : 0;
    if (!KVGroupOverwriteClip(v, t, oldStart + d, oldEnd - oldStart, limits ? in - ms : -1, limits ? me - out : -1)) {
      // The search keeps the way free, so this is a model that refused all
      // the same: the clip goes back where it was and the move ends.
      if (!KVGroupInsertClip(v, g, oldStart, oldEnd)) KVClipRelocate(v, from, oldStart, oldEnd);
      break;
    }
    // The overwrite routine sets two icons on a clip without inputs, as for a fresh drop. A moved
    // clip gets back the mode it had.
    if (rec && rec->iconMode != iconMode) {
      rec->iconMode = iconMode;
      if (rec->icons) KVClipIconCount(rec->icons, v);
    }
    for (KLClip* f : filters) KVFilterAttach(f, v);
    KVTrackNotifyRange(v->track, v->start, v->end);
  }
}

// Where a moved transition now lies: its outgoing clip O and incoming
// clip I among the clips of the target group it covers.
void connect(KLClip* s, KLTrack* t)
{
  KLTrack* a = KVGroupLaneA(t);
  KLTrack* b = KVGroupLaneB(t);
  KLTrack* under = KVGroupUnderlay(t);
  // A clip under the transition's start is outgoing only if it begins earlier or ends before the
  // transition does. For a transition at 10..14, a clip at 6..12 qualifies, while one at 10..20
  // does not and is left to be the incoming one.
  auto outgoing = [&](KLTrack* lane) {
    KLClip* c = at(lane, s->start);
    return c && (c->start < s->start - kEps || c->end < s->end - kEps) ? c : nullptr;
  };
  KLClip* o = outgoing(a);
  if (!o) o = outgoing(b);
  KLClip* i = at(a, s->end - kBefore);
  if (!i) i = at(b, s->end - kBefore);
  // One clip covers the whole transition and no other transition follows directly. A clip on the
  // other lane may still come in if it starts at the transition's end and has footage to reach
  // back: for 10..14 it needs 4 s before its in point.
  if (o && o == i && (!s->next || s->next->start > s->end + kEps)) {
    i = at(o->track == a ? b : a, s->end);
    double ms = 0, in = 0;
    if (i && same(i->start, s->end) && KVClipMediaLimits(i, &ms, &in, nullptr, nullptr) &&
        in - ms < i->start - s->start - kEps)
      i = nullptr;
  }
  if (o == i) i = nullptr;
  setInput(s, 0, o ? laneOutput(t, o->track) : under);
  if (i) {
    setInput(s, 1, laneOutput(t, i->track));
    // The cut is taken from the incoming clip's start before that clip is stretched. For a
    // transition at 10..14 and a clip starting at 12, the cut becomes 12 and only then does the
    // clip reach back to 10.
    setCut(s, i->start);
  } else {
    setInput(s, 1, under);
    if (o) setCut(s, o->end);
  }
  if (o && !same(o->end, s->end)) stretch(o, o->start, s->end, o->start + kEps);
  if (i && !same(i->start, s->start)) stretch(i, s->start, i->end, i->end - kBefore);
  // A clip edge outside the transition would put the cut outside too: an outgoing clip that ended
  // at 20 under a transition at 10..14 gives 14.
  if (cutOf(s) < s->start) setCut(s, s->start);
  if (cutOf(s) > s->end) setCut(s, s->end);
}

void moveTransitions(KLTrack* g, KLTrack* t, double d)
{
  double bound = d > 0 ? kLimit : -kLimit;
  while (t) {
    KLClip* s = nextInOrder(g, d, bound);
    if (!s) break;
    bound = d > 0 ? s->start - kEps : s->end + kEps;
    const double oldStart = s->start, oldEnd = s->end, m = mid(s), cut = cutOf(s);
    const std::vector<KLClip*> filters = filtersOver(g, m);
    KLClip* o = at(laneReadBy(g, input(s, 0)), m);
    KLClip* i = at(laneReadBy(g, input(s, 1)), m);
    // The stretches below shorten both neighbours to the cut, so their old edges are kept for the
    // case that the target refuses the transition.
    const double oEnd = o ? o->end : 0, iStart = i ? i->start : 0;
    takeOff(s);
    KVTrackNotifyRange(g, oldStart, oldEnd);
    // The clips left behind no longer overlap. Around a transition at 10..14 cut at 12, the
    // outgoing one now ends at 12 and the incoming one starts there.
    if (o) stretch(o, o->start, cut, o->start + kEps);
    if (i) stretch(i, cut, i->end, i->end - kBefore);
    if (!KLTrackPlaceClip(s, t, oldStart + d, oldEnd + d)) {
      // The search keeps the way free; a head that refuses all the same
      // gets the transition back where it was, its clips reaching under
      // it again.
      KVClipRelocate(s, g, oldStart, oldEnd);
      if (o) stretch(o, o->start, oEnd, (o->start + cut) / 2);
      if (i) stretch(i, iStart, i->end, (cut + i->end) / 2);
      for (KLClip* f : filters) KVFilterAttach(f, s);
      continue;
    }
    // The cut is a time on the timeline, so it travels by d. It stays that way when connect finds
    // no clip to take it from.
    setCut(s, cut + d);
    for (KLClip* f : filters) KVFilterAttach(f, s);
    connect(s, t);
    KVTrackNotifyRange(t, s->start, s->end);
  }
}

} // namespace

void KVProjectMoveOverwrite(KLProject* project, int n, double d)
{
  if (!project) return;
  KLLocker lock;
  std::vector<KLTrack*> heads;
  for (KLTrack* t = project->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) heads.push_back(t);
  // Groups are handled from the side the move heads to, so a clip lands in a group whose turn is
  // over. Going older in list order, a clip would arrive in a group still to come and, being
  // selected, move twice.
  if (n < 0) heads.assign(heads.rbegin(), heads.rend());
  for (KLTrack* g : heads) {
    KLTrack* t = KVMoveTarget(g, n);
    if (!t) continue;
    moveLaneClips(g, t, d);
    // Lane clips go first, because connect looks for a transition's two sides among the clips
    // already lying in the target group.
    moveTransitions(g, t, d);
    KVGroupRealternate(g);
  }
}

void KVOverwriteClipPass(KLClip* clip, double c, double* lo, double* hi, double* snap)
{
  double vs, ve;
  KVClipVisibleRange(clip, &vs, &ve);
  *lo = std::max(*lo, -vs);
  *hi = std::min(*hi, kLimit - ve);
  KLTrack* head = clip->track ? KVStoryTrackGroupHead(clip->track) : nullptr;
  if (!head) return;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  KLTrack* other = clip->track == a ? b : a;
  // The clip's own lane counts too, and the clip is still in it. Dragged by 0.1 s, its start finds
  // its old position and the snap offers -0.1, which brings it home.
  for (KLTrack* lane : {other, clip->track})
    for (double t : {vs + c, ve + c}) {
      double e0, e1;
      if (KLClip* x = at(lane, t)) {
        e0 = x->start;
        e1 = x->end;
      } else if (!lane || !KLTrackGapAt(lane, t, &e0, &e1)) {
        continue;
      }
      for (double edge : {e0, e1})
        if (std::fabs(edge - t) < std::fabs(*snap)) *snap = edge - t;
    }
}

double KVSnapDelta(double delta, double snap, int snapPixels, bool ctrl, double lo, double hi)
{
  if (ctrl || std::fabs(snap) <= kEps || snapPixels >= 8) return delta;
  // The clamp may stop the snap halfway: delta 2 with snap 0.2 and hi 2.1 gives 2.1, and the edges
  // then do not meet.
  delta += snap;
  if (delta < lo) delta = lo;
  if (delta > hi) delta = hi;
  return delta;
}

void KVOverwriteConstraint(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi)
{
  if (item->track && item->track->kind == KL_TRACK_MIXING) {
    KVFillConstraint(item, g, t, c, lo, hi);
    return;
  }
  double vs, ve;
  KVClipVisibleRange(item, &vs, &ve);
  lo = std::max(lo, -vs);
  hi = std::min(hi, kLimit - ve);
}

int KVLimitMoveOverwrite(KLProject* project, int& step, double& delta, bool ctrl, double pixelsPerSecond)
{
  if (!KVLimitMove(project, step, delta, KVOverwriteConstraint)) return 0;
  // The pass at the found delta gives its interval and the snap there.
  double lo = -kLimit, hi = kLimit, snap = kLimit;
  // Transitions narrow only the interval. Without a selected lane clip, snap keeps its starting
  // value.
  for (KLTrack* g = project->tracks; g; g = g->next) {
    if (g->kind != KL_TRACK_MIXING) continue;
    KLTrack* t = KVMoveTarget(g, step);
    for (KLClip* x = g->clips; x && t; x = x->next)
      if (isSelected(x)) KVFillConstraint(x, g, t, delta, lo, hi);
    for (KLTrack* lane : {KVGroupLaneA(g), KVGroupLaneB(g)})
      for (KLClip* x = lane ? lane->clips : nullptr; x; x = x->next)
        if (isSelected(x)) KVOverwriteClipPass(x, delta, &lo, &hi, &snap);
  }
  // If the interval does not hold the delta already found, it shrinks to that delta, so the snap
  // cannot move it.
  if (!(lo <= delta && delta <= hi)) lo = hi = delta;
  // Rounds to whole pixels with halves going down: 0.1 s at 75 pixels per second is 7.5, counts as
  // 7 and still snaps.
  const int pixels = int(pixelsPerSecond * std::fabs(snap) + 0.4999);
  delta = KVSnapDelta(delta, snap, pixels, ctrl, lo, hi);
  return 1;
}
