// Clip groups: the copy of a selection and its paste.
#include "kvclipboard.h"

#include "kvgroups_p.h"
#include "kvtransitions.h"

#include <algorithm>
#include <utility>
#include <vector>

using namespace kvg;

namespace {

// Both flags have to be set; a clip with only one of them is left out of the copy.
bool selected(const KLClip* c) { return c->selected && c->marked; }

std::vector<KLTrack*> headsOldestFirst(const KLProject* p)
{
  std::vector<KLTrack*> heads;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
  return heads;
}

uint32_t linkOf(const KLClip* c)
{
  const KVClipGuiRecord* r = KVClipRecord(c);
  // A link number of 0 stands for no partner, which is also the answer for a clip without a
  // record.
  return r ? r->linkNumber : 0;
}
void setLink(KLClip* c, uint32_t n)
{
  if (KVClipGuiRecord* r = KVClipRecord(c)) r->linkNumber = n;
}

// Links the copies of partner clips to each other: entry i with the first
// later entry whose source is i's partner.
void relink(const std::vector<std::pair<KLClip*, KLClip*>>& pairs)
{
  // Each pair is a source and its copy, the copy null when it could not be placed. If source 5
  // links to source 8 and their copies are numbered 1 and 2, copy 1 gets link 2 and copy 2 gets
  // link 1. Searching later entries is enough, since one match sets both directions.
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint32_t want = linkOf(pairs[i].first);
    if (!want || !pairs[i].second) continue;
    for (size_t j = i + 1; j < pairs.size(); ++j)
      if (pairs[j].first->number == want && pairs[j].second) {
        setLink(pairs[i].second, pairs[j].second->number);
        setLink(pairs[j].second, pairs[i].second->number);
        break;
      }
  }
}

KLTrack* addTrack(KLProject* p, uint8_t kind, uint8_t content)
{
  KLTrack* t = KLProjectAddTrack(p);
  if (t) {
    t->kind = kind;
    t->content = content;
  }
  return t;
}

// Only the lanes count: a group in which nothing but transitions is selected is not copied.
bool hasSelectedLaneClip(KLTrack* head)
{
  for (KLTrack* lane : {KVGroupLaneA(head), KVGroupLaneB(head)})
    for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next)
      if (selected(c)) return true;
  return false;
}

} // namespace

KLProject* KVClipGroupCopy(KLProject* source)
{
  if (!source) return nullptr;
  KLProject* p = KLProjectNew();
  if (!p) return nullptr;
  p->fileVersion = source->fileVersion;
  p->nextTrackId = source->nextTrackId;
  p->width = source->width;
  p->height = source->height;
  p->aspect = source->aspect;
  p->frameRate = source->frameRate;
  p->depth = source->depth;
  p->flags = source->flags;
  while (p->tracks) KLTrackFree(p->tracks);

  // Collected over all groups and linked at the end, so that partners in different groups find
  // each other.
  std::vector<std::pair<KLClip*, KLClip*>> pairs;
  for (KLTrack* h : headsOldestFirst(source)) {
    if (!hasSelectedLaneClip(h)) continue;
    KLTrack* far = addTrack(p, KL_TRACK_ORDINARY, h->content);
    KLTrack* near = addTrack(p, KL_TRACK_ORDINARY, h->content);
    KLTrack* nh = addTrack(p, KL_TRACK_MIXING, h->content);
    if (!far || !near || !nh) {
      KLProjectFree(p);
      return nullptr;
    }
    for (KLClip* c = KVGroupNextClip(h, nullptr); c; c = KVGroupNextClip(h, c)) {
      if (!selected(c)) continue;
      double from, to;
      // The copy takes the range the clip is visible in, which is set before the copy goes into
      // the new group.
      KVClipVisibleRange(c, &from, &to);
      KLClip* copy = KLClipCopy(c, 1);
      if (copy) {
        // The copy must not keep neighbours from the source's list when it enters another track.
        copy->next = copy->prev = nullptr;
        KVClipSetRange(copy, from, to, false);
        if (KVGroupInsertClip(copy, nh, from, to)) {
          KVClipCopyFilters(copy, c, true);
        } else {
          // A copy that was not inserted belongs to no track, so it is freed here; the null then
          // goes into the pair and relink passes over it.
          KLClipFree(copy);
          copy = nullptr;
        }
      }
      pairs.emplace_back(c, copy);
    }
    KLTrack* under = KVGroupUnderlay(h);
    KLTrack* newUnder = KVGroupUnderlay(nh);
    // Transitions come after the lane clips because their inputs are found by looking up what the
    // new lanes hold.
    for (KLClip* t = h->clips; t; t = t->next) {
      if (!selected(t)) continue;
      KLClip* copy = KLClipCopy(t, 1);
      if (!copy) continue;
      copy->next = copy->prev = nullptr;
      if (!KLTrackPlaceClip(copy, nh, t->start, t->end)) {
        KLClipFree(copy);
        continue;
      }
      copy->selected = t->selected;
      copy->marked = t->marked;
      const double cut = cutOf(t);
      setCut(copy, cut);
      KVClipCopyFilters(copy, t, true);
      // One moment just before the cut for input 0 and one just after it for input 1, so that each
      // finds the clip on its own side.
      const double probe[2] = {cut - kBefore, cut + kEps};
      for (int i = 0; i < 2; ++i) {
        KLTrack* in = input(t, i);
        // The new underlay is the default: it serves an input that was the underlay in the source,
        // and also one whose clip was not copied.
        KLTrack* to = newUnder;
        if (in != under) {
          // The copy's inputs are not set yet: the lanes tell what shows.
          KLClip* shown = KLTrackClipAt(KVGroupLaneA(nh), probe[i]);
          if (!shown) shown = KLTrackClipAt(KVGroupLaneB(nh), probe[i]);
          if (shown) to = laneOutput(nh, shown->track);
        }
        setInput(copy, i, to);
      }
    }
  }
  relink(pairs);
  return p;
}

// Returns the number of clips and transitions placed, which can be 0, or -1 when there is nothing
// to paste.
int KVClipGroupPaste(KLProject* target, KLProject* group, double t, const KVPasteClip& place)
{
  if (!target || !group || !group->tracks) return -1;
  // The limits start inverted so that the first clip replaces both; a group without clips leaves
  // hi below lo and is refused.
  double lo = 356400, hi = -356400;
  for (KLTrack* tr = group->tracks; tr; tr = tr->next)
    for (KLClip* c = tr->clips; c; c = c->next) {
      lo = std::min(lo, c->start);
      hi = std::max(hi, c->end);
    }
  if (hi - lo < kEps) return -1;
  // One shift for the whole group keeps its spacing: clips starting at 5 and 8 pasted at 100 shift
  // by 95, to 100 and 103.
  const double d = t - lo;
  int placed = 0;
  std::vector<std::pair<KLClip*, KLClip*>> pairs;
  std::vector<KLTrack*> targets = headsOldestFirst(target);
  size_t next = 0;
  for (KLTrack* h : headsOldestFirst(group)) {
    KLTrack* th = nullptr;
    // The search only moves forward, so no target group is used twice and the order is kept. With
    // targets video, audio and two video groups to paste, the first takes the video target and the
    // second gets a new track.
    while (next < targets.size() && !th) {
      if (targets[next]->content == h->content) th = targets[next];
      ++next;
    }
    if (!th) {
      th = h->content > KL_CONTENT_VIDEO ? KVProjectAddAudioTrack(target) : KVProjectAddVideoTrack(target);
      // What was placed so far stays, and is still linked and counted below.
      if (!th) break;
      next = targets.size();
    }
    for (KLClip* c = KVGroupNextClip(h, nullptr); c; c = KVGroupNextClip(h, c)) {
      KLClip* copy = place(c, th, c->start + d);
      if (copy) {
        KVClipCopyFilters(copy, c, false);
        ++placed;
      }
      pairs.emplace_back(c, copy);
    }
    KLTrack* under = KVGroupUnderlay(h);
    for (KLClip* tr = h->clips; tr; tr = tr->next) {
      // Bit 0 says that input 0 comes from a lane, bit 1 the same for input 1: a transition
      // between two clips gives 3, one from the underlay into a clip gives 2.
      const int flags = (input(tr, 0) != under ? 1 : 0) | (input(tr, 1) != under ? 2 : 0);
      if (KLClip* copy = KVTransitionPlaceCopy(th, tr, tr->start + d, tr->end + d, flags)) {
        KVClipCopyFilters(copy, tr, false);
        ++placed;
      }
    }
  }
  // Partners are matched by their numbers inside the group, so each paste links its own copies to
  // each other.
  relink(pairs);
  return placed;
}
