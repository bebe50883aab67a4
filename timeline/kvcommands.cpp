// Cutting and deleting for the clip area's commands.
#include "kvcommands.h"

#include "kvdelete.h"
#include "kvgroups_p.h"
#include "kvmetrics.h"
#include "kvtransitions.h"

#include <algorithm>
#include <unordered_set>

using namespace kvg;

namespace {

// Cuts and deletes selected clips and whole track groups, keeping transitions, filters and partner
// links consistent with what remains. A cut first lets a transition over the time give way, then
// splits the clip, copies its filters to the second part and pairs up the new halves. Deletion
// widens the selection to the filters, removes it, and then clears what the removal left behind.
// Inputs name tracks, so they are redirected before a track is freed.
KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
// Both flags are needed; a clip with just one of them set is left alone by cutting and deleting.
bool selected(const KLClip* c) { return c->selected && c->marked; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }

// The transition filters over the head at the transition's midpoint take
// its range again.
void transitionFiltersFollow(KLClip* tr, double probe) { KVClipFiltersFollow(tr, probe, false); }

// Makes room for cutting the lane clip at t under a transition over t; false
// when the clip is not to be cut there.
bool giveWay(KLTrack* head, KLClip* c, KLClip* tr, double t)
{
  // For a transition over 10 to 14 with its cut point at 12, cutting the outgoing clip at 11 moves
  // the transition's start and the incoming clip's start to 11. Cutting the incoming clip at 13
  // moves the transition's end and the outgoing clip's end to 13.
  const double cut = cutOf(tr);
  if (same(t, cut)) return false;
  KLTrack* out = laneOutput(head, c->track);
  KLTrack* other = c->track == KVGroupLaneA(head) ? KVGroupLaneB(head) : KVGroupLaneA(head);
  KLClip* o = at(other, t);
  // Taken before the range changes, because the filters are looked up at the old midpoint.
  const double probe = mid(tr);
  if (t < cut) {
    if (input(tr, 0) != out) return false;
    KVClipSetRange(tr, t, tr->end, false);
    transitionFiltersFollow(tr, probe);
    if (o) stretch(o, t, o->end, t);
  } else {
    if (input(tr, 1) != out) return false;
    KVClipSetRange(tr, tr->start, t, false);
    transitionFiltersFollow(tr, probe);
    if (o) stretch(o, o->start, t, t - kBefore);
  }
  return true;
}

void cutClip(KLTrack* head, KLClip* c, double t, std::vector<KLClip*>* made)
{
  KVClipGuiRecord* rec = KVClipRecord(c);
  const uint32_t iconMode = rec ? rec->iconMode : 0;
  const uint32_t link = rec ? rec->linkNumber : 0;
  // Copied before the first part is trimmed, so the copy still has the full range to take its
  // second part from.
  KLClip* copy = KLClipCopy(c, 1);
  // Trimming sets c's end to t, so the old end is kept for the second part.
  const double end = c->end;
  KVClipSetRange(c, c->start, t, true);
  KVClipFiltersFollow(c, t - kBefore, true);
  if (!copy) {
    KVGroupRealternate(head);
    return;
  }
  if (KVClipGuiRecord* r = KVClipRecord(copy)) {
    r->iconMode = iconMode;
    if (r->icons) KVClipIconCount(r->icons, copy);
    r->linkNumber = link;
    r->stripShown = 1;
  }
  copy->next = copy->prev = nullptr;
  KVClipSetRange(copy, t, end, true);
  KVClipRelocate(copy, c->track, t, end);
  KVGroupRealternate(head);
  // Gathered before any copy is attached, so the walk over the filter tracks is over by then. The
  // midpoint is that of the shortened first part: a clip from 0 to 10 cut at 4 is probed at 2.
  std::vector<KLClip*> filters;
  forFilterRun(c->track, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, mid(c))) filters.push_back(f);
  });
  for (KLClip* f : filters)
    if (KLClip* fc = KLClipCopy(f, 1)) {
      fc->next = fc->prev = nullptr;
      KVClipSetRange(fc, copy->start, copy->end, true);
      KVFilterAttach(fc, copy);
    }
  copy->selected = copy->marked = 1;
  if (made) made->push_back(copy);
}

bool cutLane(KLTrack* head, KLTrack* lane, double t, std::vector<KLClip*>* made)
{
  for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
    // A time within kEps of either edge does not count as inside, which keeps a cut from leaving a
    // sliver.
    if (!selected(c) || !(c->start + kEps < t && t + kEps < c->end)) continue;
    KLClip* tr = at(head, t);
    if (tr && tr->start + kEps < t && t + kEps < tr->end && !giveWay(head, c, tr, t)) continue;
    cutClip(head, c, t, made);
    // Stopping here also keeps the walk from reaching the second part just added to this lane.
    return true;
  }
  return false;
}

std::uint32_t linkOf(const KLClip* c)
{
  const KVClipGuiRecord* r = KVClipRecord(c);
  return r ? r->linkNumber : 0;
}
void setLink(KLClip* c, std::uint32_t n)
{
  if (KVClipGuiRecord* r = KVClipRecord(c)) r->linkNumber = n;
}

template <class F> void forLaneClipsOn(KLProject* p, F f)
{
  for (KLTrack* h = p->tracks; h; h = h->next) {
    if (h->kind != KL_TRACK_MIXING || h->off) continue;
    for (KLTrack* lane : {KVGroupLaneA(h), KVGroupLaneB(h)})
      for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) f(c);
  }
}

} // namespace

int KVProjectCutSelected(KLProject* project, double t, std::vector<KLClip*>* made)
{
  if (!project) return 0;
  int n = 0;
  for (KLTrack* h = project->tracks; h; h = h->next) {
    if (h->kind != KL_TRACK_MIXING || h->off) continue;
    n += cutLane(h, KVGroupLaneA(h), t, made);
    n += cutLane(h, KVGroupLaneB(h), t, made);
  }
  // A cut video clip and its cut sound partner: the second halves pair up.
  forLaneClipsOn(project, [&](KLClip* c) {
    // Say video 1 and sound 2 are partners and their second parts are 3 and 4, still carrying
    // links 2 and 1. Clips 1 and 2 name each other and are skipped. Clip 3 names 2, which names 1,
    // so the clip linked after 2, which is 4, is paired with 3.
    if (!selected(c) || !linkOf(c)) return;
    KLClip* p = KLProjectFindClip(project, linkOf(c));
    if (!p || linkOf(p) == c->number) return;
    if (KLClip* next = KVClipNextLinked(p)) {
      setLink(next, c->number);
      setLink(c, next->number);
    }
  });
  return n;
}

int KVProjectDeleteClips(KLProject* project, bool ripple)
{
  if (!project) return 0;
  // The filters over the selected clips go with them. A track's clips come
  // in time order: each filter track is searched onwards.
  std::vector<KLClip*> filters;
  std::vector<ClipCursor> run;
  for (KLTrack* tr = project->tracks; tr; tr = tr->next) {
    // Filter tracks are reached through the track they lie over, so they are not walked by
    // themselves.
    if (isFilter(tr)) continue;
    run.clear();
    forFilterRun(tr, [&](KLTrack* ft) { run.emplace_back(ft); });
    if (run.empty()) continue;
    for (KLClip* c = tr->clips; c; c = c->next)
      if (selected(c))
        for (ClipCursor& ft : run)
          if (KLClip* f = ft.clipAt(mid(c))) filters.push_back(f);
  }
  // The delete below goes by selection alone. The filters therefore count in the result: a lane
  // clip with two filters gives 3.
  for (KLClip* f : filters) f->selected = f->marked = 1;
  const int n = KVProjectDeleteSelected(project, ripple);
  if (n <= 0) return n;
  // Links to clips that are gone are dropped: the numbers still alive are
  // gathered in one pass and looked up by hash, once per linked clip.
  std::vector<KLClip*> linked;
  for (KLTrack* tr = project->tracks; tr; tr = tr->next)
    if (tr->kind == KL_TRACK_ORDINARY)
      for (KLClip* c = tr->clips; c; c = c->next)
        if (linkOf(c)) linked.push_back(c);
  if (!linked.empty()) {
    std::unordered_set<std::uint32_t> live;
    for (KLTrack* tr = project->tracks; tr; tr = tr->next)
      if (tr->kind == KL_TRACK_ORDINARY)
        for (KLClip* c = tr->clips; c; c = c->next) live.insert(c->number);
    for (KLClip* c : linked)
      if (!live.count(linkOf(c))) setLink(c, 0);
  }
  // Transitions beside a deleted clip were switched to the group's underlay so that they outlive
  // it; those left reading nothing go here.
  KVProjectRealternate(project);
  KVProjectDropDeadTransitions(project);
  KVProjectRemoveEmptyFilterTracks(project);
  return n;
}

int KVProjectDeleteTracks(KLProject* project)
{
  if (!project) return 0;
  int n = 0;
  // Each round searches again from the top, since the tracks freed in the last round may include
  // any neighbour a saved pointer would name.
  for (;;) {
    KLTrack* h = project->tracks;
    while (h && !(h->kind == KL_TRACK_MIXING && h->selected)) h = h->next;
    if (!h) break;
    KLTrack* a = KVGroupLaneA(h);
    KLTrack* b = KVGroupLaneB(h);
    // The group's output is the topmost filter track over its head, or the head itself when it has
    // none.
    KLTrack* out = h;
    while (out->prev && isFilter(out->prev)) out = out->prev;
    KLTrack* under = a ? a->next : h->next;
    // Readers of the group come before its output in the list. They are redirected while the group
    // still exists, or their inputs would name a freed track.
    for (KLTrack* tr = project->tracks; tr && tr != out; tr = tr->next)
      for (KLClip* c = tr->clips; c; c = c->next)
        for (int i = 0, k = KLClipInputCount(c); i < k; ++i)
          if (input(c, i) == out) setInput(c, i, under);
    std::vector<KLTrack*> doomed;
    // Collected first and freed afterwards, because finding the filter runs needs the track links
    // intact.
    for (KLTrack* lane : {a, b, h}) {
      if (!lane) continue;
      forFilterRun(lane, [&](KLTrack* ft) { doomed.push_back(ft); });
      doomed.push_back(lane);
    }
    for (KLTrack* tr : doomed) KLTrackFree(tr);
    ++n;
  }
  if (n) {
    KVProjectRealternate(project);
    KVProjectRemoveEmptyFilterTracks(project);
  }
  return n;
}
