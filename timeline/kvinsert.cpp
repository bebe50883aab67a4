// Insert-mode moves.
#include "kvinsert.h"

#include "kvdelete.h"
#include "kvgroups_p.h"
#include "kvmoves.h"
#include "kvoverwritemove.h"
#include "kvtransitions.h"

#include "core/klcore.h"
#include "core/klcutlist.h"
#include "core/klgeochunk.h"
#include "core/klprojectfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

using namespace kvg;

// Called by KVProjectMoveInsert after a move has succeeded, once for each chain.
// KVGroupDeleteSelected has by then run on the source groups, so the first pointer serves to look
// a clip up, not to read it.
void (*KVInsertReplaced)(KLClip* original, KLClip* copy) = nullptr;
// The copier behind copyOf. A replacement may return null; the insertion then fails and
// KVProjectMoveInsert goes back to its snapshot.
KLClip* (*KVInsertCopyClip)(const KLClip* clip, int hooks) = KLClipCopy;

namespace {

// In seconds, as frame lengths here are 1/fps. The pair lo = kLimit, hi = -kLimit stands for an
// interval with no place in it.
constexpr double kLimit = 356400;
// Far above kLimit, so a clip without media limits passes each "does its footage reach" test
// below.
constexpr double kNoLimit = 1e30;

KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }
double mid(const KLClip* c) { return (c->start + c->end) / 2; }
// Both flags must be set; a clip with one of them stays where it is. Null counts as not selected,
// which lets callers pass the result of at() directly.
bool isSelected(const KLClip* c) { return c && c->selected && c->marked; }

KLTrack* otherLane(KLTrack* head, const KLTrack* lane)
{
  KLTrack* a = KVGroupLaneA(head);
  return lane == a ? KVGroupLaneB(head) : a;
}

// Footage before the in point and after the out point; unlimited when the
// clip's class reports no media limits.
void rooms(KLClip* c, double* head, double* tail)
{
  // With media from 0 to 10, in point 2 and out point 7, the clip can grow 2 s to the left and 3 s
  // to the right.
  double ms = 0, in = 0, out = 0, me = 0;
  if (KVClipMediaLimits(c, &ms, &in, &out, &me)) {
    *head = in - ms;
    *tail = me - out;
  } else {
    *head = *tail = kNoLimit;
  }
}

// The group a step of n heads reaches, whatever it holds.
KLTrack* targetAny(KLTrack* head, int n)
{
  // A positive n walks towards the head of the track list. Lane and filter tracks are stepped over
  // without counting: k changes when a mixing track is met. The result is null when the list ends
  // first, and the head itself for n = 0.
  KLTrack* t = head;
  for (int k = n; k != 0 && t;) {
    t = k > 0 ? t->prev : t->next;
    if (t && t->kind == KL_TRACK_MIXING) k += k > 0 ? -1 : 1;
  }
  return t;
}

// The order keeps a move between groups from handling a clip twice. For n > 0 the target lies
// earlier in the list and has had its turn before the copies arrive, still selected, from the next
// group. Negative n needs the reverse.
std::vector<KLTrack*> headsInOrder(KLProject* p, bool newestFirst)
{
  std::vector<KLTrack*> out;
  for (KLTrack* t = p->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) out.push_back(t);
  if (!newestFirst) std::reverse(out.begin(), out.end());
  return out;
}

// The pointers stay usable while the filter clips live; KVProjectShiftInsert collects them before
// it takes the clip off, to attach them again afterwards.
std::vector<KLClip*> filtersOver(KLTrack* track, double t)
{
  std::vector<KLClip*> out;
  forFilterRun(track, [&](KLTrack* ft) {
    if (KLClip* f = at(ft, t)) out.push_back(f);
  });
  return out;
}

// A copy on no track.
KLClip* copyOf(const KLClip* c)
{
  KLClip* k = KVInsertCopyClip(c, 1);
  if (k) {
    // The copy must not carry links into the original's list: takeOff and the placing calls work
    // on these fields.
    k->next = k->prev = nullptr;
    k->track = nullptr;
  }
  return k;
}

void copyFlags(KLClip* to, const KLClip* from)
{
  to->selected = from->selected;
  to->marked = from->marked;
}

// Copies of the filters over `from` (at its middle) onto `to`; false when
// a copy could not be made.
bool copyFilters(KLClip* from, KLTrack* track, KLClip* to, KVReplacements* replaced)
{
  for (KLClip* f : filtersOver(track, mid(from))) {
    KLClip* k = copyOf(f);
    if (!k) return false;
    copyFlags(k, f);
    // The filter copy takes the range of its new clip before it is attached, as the clip may have
    // been trimmed and moved since.
    KVClipSetRange(k, to->start, to->end, false);
    if (KVFilterAttach(k, to) && replaced) replaced->push_back({f, k});
  }
  return true;
}

// Room for a transition copy around its new cut point on the head: more
// than a frame, and the head takes it.
bool placeCopy(KLClip* copy, KLTrack* head, double start, double end, double cut, double frame)
{
  // The gap is looked for at the cut, not at the copy's start. On false the copy is on no track
  // and the caller frees it.
  double g0 = 0, g1 = 0;
  if (!KLTrackGapAt(head, cut, &g0, &g1) || g1 - g0 <= frame) return false;
  if (!KLTrackPlaceClip(copy, head, start, end)) return false;
  setCut(copy, cut);
  return true;
}

// Puts s (on no track) into T at s's range: at a cut or into a gap, splitting
// a clip it starts in and pushing what follows right. False when it failed.
bool insertAt(KLClip* s, KLTrack* T, double* pushed = nullptr)
{
  // Three cases. No gap at the start: split if needed and push by the full length. A gap that is
  // too short: push by the shortfall. A gap that is long enough: nothing moves. The pushed amount
  // is reported because KVProjectShiftInsert corrects its own offset by it.
  const double len = s->end - s->start;
  if (pushed) *pushed = 0;
  double g0 = 0, g1 = 0;
  KVGroupGapAt(T, s->start, &g0, &g1);
  if (g1 - g0 < kEps) {
    KLClip* c = KVGroupClipAt(T, s->start);
    if (!c) return false;
    double cs, ce;
    KVClipVisibleRange(c, &cs, &ce);
    // A start on the clip's visible or real edge is already a cut, and a split there would leave
    // an empty piece.
    if (!same(cs, s->start) && !same(c->start, s->start)) KVGroupSplitClip(c, s->start);
    KVGroupShiftFrom(T, s->start, len);
    if (pushed) *pushed = len;
  } else if (g1 < s->end - kEps) {
    // For s at 10 to 14 and a gap ending at 12, what follows moves right by 2.
    KVGroupShiftFrom(T, s->start, s->end - g1);
    if (pushed) *pushed = s->end - g1;
  }
  return KVGroupInsertClip(s, T, s->start, s->end) != 0;
}

// The transition into the copy s travels: a copy of F goes onto T's head by d.
bool carryInto(KLClip* F, KLClip* s, KLTrack* T, double d, double frame, KVReplacements* replaced)
{
  // False is kept for a copy that could not be made, which undoes the whole move. A transition
  // that finds no room is given up with true, and the clip travels without it.
  KLClip* copy = copyOf(F);
  if (!copy) return false;
  copyFlags(copy, F);
  // Marks the original so that KVGroupDeleteSelected takes it away with the clips. The flags were
  // copied first, so the copy keeps the state the original had before.
  F->selected = F->marked = 1;
  const double cut = cutOf(F) + d;
  if (!placeCopy(copy, T, F->start + d, F->end + d, cut, frame)) {
    KLClipFree(copy);
    return true;
  }
  KLTrack* under = KVGroupUnderlay(T);
  // s was inserted with its visible range and now grows left under the transition. The last
  // argument lies next to the edge that stays.
  stretch(s, copy->start, s->end, s->end - kBefore);
  setInput(copy, 0, under);
  setInput(copy, 1, laneOutput(T, s->track));
  if (KLClip* o = at(otherLane(T, s->track), cut - kBefore)) {
    double head, tail;
    rooms(o, &head, &tail);
    const double reach = o->end + tail;
    // Say the outgoing clip ends at 10 and the transition at 11. With 2 s of tail the reach is 12,
    // and the clip is stretched to 11 and read. With 0.5 s the reach is 10.5, and the transition
    // shrinks to 10 to 11 over the underlay.
    if (reach >= copy->end - kEps) {
      stretch(o, o->start, copy->end, o->start + kEps);
      setInput(copy, 0, laneOutput(T, o->track));
    } else if (copy->end - reach < frame) {
      // The shortfall is under one frame, so the copy goes. It is not reported as a replacement,
      // since nothing replaces the original.
      KVTransitionRemove(copy);
      return true;
    } else {
      KVTransitionSetRange(copy, o->end, copy->end);
      // The transition now starts later, so the head of s, stretched to the old start above, is
      // set again.
      stretch(s, copy->start, s->end, s->end - kBefore);
    }
  }
  if (!copyFilters(F, F->track, copy, replaced)) return false;
  if (replaced) replaced->push_back({F, copy});
  return true;
}

// The transition out of r travels: the same on s's other side.
bool carryOutOf(KLClip* H, KLClip* s, KLTrack* T, double d, double frame, KVReplacements* replaced)
{
  KLClip* copy = copyOf(H);
  if (!copy) return false;
  copyFlags(copy, H);
  // As in carryInto: the flags were copied above, and the original now leaves with the selection.
  H->selected = H->marked = 1;
  const double cut = cutOf(H) + d;
  if (!placeCopy(copy, T, H->start + d, H->end + d, cut, frame)) {
    KLClipFree(copy);
    return true;
  }
  KLTrack* under = KVGroupUnderlay(T);
  stretch(s, s->start, copy->end, s->start + kEps);
  setInput(copy, 0, laneOutput(T, s->track));
  setInput(copy, 1, under);
  if (KLClip* i = at(otherLane(T, s->track), cut + kEps)) {
    double head, tail;
    rooms(i, &head, &tail);
    const double reach = i->start - head;
    // For an incoming clip starting at 10 and a transition starting at 8, 3 s of head give a reach
    // of 7 and the clip is pulled back to 8. With 1 s the reach is 9, and the transition becomes 8
    // to 10 and reads the underlay.
    if (reach <= copy->start + kEps) {
      stretch(i, copy->start, i->end, i->end - kBefore);
      setInput(copy, 1, laneOutput(T, i->track));
    } else if (reach - copy->start < frame) {
      KVTransitionRemove(copy);
      return true;
    } else {
      KVTransitionSetRange(copy, copy->start, i->start);
      stretch(s, s->start, copy->end, s->start + kEps);
    }
  }
  if (!copyFilters(H, H->track, copy, replaced)) return false;
  if (replaced) replaced->push_back({H, copy});
  return true;
}

// s, just inserted into T, fits between T's transitions.
void fitTransitions(KLClip* s, KLTrack* T, bool fTravels, bool hTravels, double frame)
{
  // Runs before the travelling transitions are placed, because placeCopy needs a gap on the head
  // at the cut. A transition of T that runs over the start of s is cut back to end there, or
  // removed when less than a frame would be left.
  if (fTravels)
    if (KLClip* m = at(T, s->start); m && m->start < s->start - kEps) {
      if (s->start - m->start < frame) KVTransitionRemove(m);
      else KVTransitionSetRange(m, m->start, s->start);
    }
  KLClip* e = at(T, s->end - kBefore);
  if (!e || e->end <= s->end + kEps) return;
  double head, tail;
  rooms(s, &head, &tail);
  // s takes the place of the missing outgoing clip when no transition travels out of it, the one
  // found starts within s and reads nothing on that side, and s has footage up to its end.
  // Otherwise the transition is trimmed to start where s ends.
  if (!hTravels && e->start >= s->start - kEps && input(e, 0) == KVGroupUnderlay(T) &&
      tail >= e->end - s->end - kEps) {
    setInput(e, 0, laneOutput(T, s->track));
    stretch(s, s->start, e->end, s->start + kEps);
  } else if (e->start < s->end - kEps) {
    if (e->end - s->end < frame) KVTransitionRemove(e);
    else KVTransitionSetRange(e, s->end, e->end);
  }
}

} // namespace

// Copies the selection of G into T, shifted by d, and leaves the clips of G in place for the
// caller to delete. On 0, T may be half changed, so the caller must restore or discard it.
int KVGroupInsertSelected(KLTrack* T, KLTrack* G, double d, double fps, bool keepIdentity, KVReplacements* replaced)
{
  if (!T || !G || !KVGroupLaneA(T) || !KVGroupLaneB(T)) return 0;
  const double frame = 1.0 / (fps > 0 ? fps : 25.0);

  // Phase 1: lane clips in A/B order.
  std::vector<KLClip*> order;
  {
    // Ends the loop if the walk comes back to a clip it has already given.
    std::unordered_set<const KLClip*> met;
    GroupWalk walk(G);
    for (KLClip* c = walk.next(nullptr); c; c = walk.next(c)) {
      if (!met.insert(c).second) break;
      order.push_back(c);
    }
  }
  double previous = -kLimit - 1;
  for (KLClip* r : order) {
    if (!isSelected(r) || r->start <= previous + kEps) continue;
    previous = r->start;
    double vs, ve;
    // The copy starts as what is seen of the clip. The parts hidden under transitions come back
    // through stretch, if a transition travels along or T offers one.
    KVClipVisibleRange(r, &vs, &ve);
    KLClip* s = copyOf(r);
    if (!s) return 0;
    if (!same(s->start, vs) || !same(s->end, ve)) {
      s->track = r->track; // the media follow the edges
      KVClipSetRange(s, vs, ve, false);
      s->track = nullptr;
    }
    s->start += d;
    s->end += d;
    if (!insertAt(s, T)) {
      KLClipFree(s);
      return 0;
    }
    copyFlags(s, r);
    const KVClipGuiRecord* rr = KVClipRecord(r);
    if (KVClipGuiRecord* sr = KVClipRecord(s); sr && rr) {
      sr->iconMode = rr->iconMode;
      if (sr->icons) KVClipIconCount(sr->icons, s);
      if (keepIdentity) sr->linkNumber = rr->linkNumber;
    }
    if (keepIdentity) s->number = r->number;
    if (!copyFilters(r, r->track, s, replaced)) return 0;

    KLClip* F = KVTransitionInto(r, G);
    // A transition that is not selected comes along unless its outgoing clip exists and stays
    // behind.
    if (F && !isSelected(F)) {
      KLClip* o = at(laneReadBy(G, input(F, 0)), mid(F));
      if (o && !isSelected(o)) F = nullptr;
    }
    KLClip* H = KVTransitionOutOf(r, G);
    if (H) {
      KLClip* i = at(laneReadBy(G, input(H, 1)), mid(H));
      // When the incoming clip is selected too, this transition is left to that clip's own pass,
      // which meets it as F; taking it here as well would copy it twice.
      if ((!isSelected(H) && i && !isSelected(i)) || isSelected(i)) H = nullptr;
    }
    if (KLClipInputCount(s) > 0) setInput(s, 0, KVGroupUnderlay(T));
    // T's own transitions give way first, then the travelling ones take the room.
    fitTransitions(s, T, F != nullptr, H != nullptr, frame);
    if (F && !carryInto(F, s, T, d, frame, replaced)) return 0;
    if (H && !carryOutOf(H, s, T, d, frame, replaced)) return 0;
    if (replaced) replaced->push_back({r, s});
  }

  // Phase 2: transitions that move without their clips.
  std::vector<KLClip*> lone;
  for (KLClip* x = G->clips; x; x = x->next) {
    if (!isSelected(x)) continue;
    // A transition with a selected clip on either side was dealt with in phase 1.
    if (isSelected(at(laneReadBy(G, input(x, 0)), mid(x))) || isSelected(at(laneReadBy(G, input(x, 1)), mid(x))))
      continue;
    lone.push_back(x);
  }
  for (KLClip* x : lone) {
    KLClip* copy = copyOf(x);
    if (!copy) return 0;
    copyFlags(copy, x);
    if (!placeCopy(copy, T, x->start + d, x->end + d, cutOf(x) + d, frame)) {
      KLClipFree(copy);
      continue;
    }
    KLTrack* a = KVGroupLaneA(T);
    KLTrack* b = KVGroupLaneB(T);
    KLClip* l = at(a, copy->start);
    if (!l) l = at(b, copy->start);
    // A clip running on past the transition's end cannot be its outgoing side.
    if (l && l->end > copy->end + kEps) l = nullptr;
    KLClip* m = at(a, copy->end - kBefore);
    if (!m) m = at(b, copy->end - kBefore);
    // One clip under both ends counts as the outgoing side and is not read twice.
    if (m == l) m = nullptr;
    KLTrack* under = KVGroupUnderlay(T);
    if (l) {
      setInput(copy, 0, laneOutput(T, l->track));
      stretch(l, l->start, copy->end, l->start + kEps);
      if (!m) setCut(copy, l->end);
    } else {
      setInput(copy, 0, under);
    }
    if (m) {
      // The cut is taken before the stretch below pulls the start of m back to the transition's
      // start.
      setCut(copy, m->start);
      setInput(copy, 1, laneOutput(T, m->track));
      stretch(m, copy->start, m->end, m->end - kBefore);
    } else {
      setInput(copy, 1, under);
    }
    if (replaced) replaced->push_back({x, copy});
  }
  return 1;
}

namespace {

// The timeline as its file holds it, to go back to, with the selection,
// which the file does not hold.
struct Snapshot {
  FILE* file = nullptr;
  std::vector<uint8_t> flags; // per track: selected; per clip: selected, marked
  ~Snapshot()
  {
    if (file) std::fclose(file);
  }
};

// On false nothing in the project has changed, so the caller can simply give up. The file is
// closed by the destructor in either case.
bool takeSnapshot(KLProject* p, Snapshot* snap)
{
  snap->file = std::tmpfile();
  if (!snap->file) return false;
  if (!KLProjectWrite(p, snap->file) || (p->tracks && !KLTrackViewsWrite(p, snap->file)) ||
      std::fflush(snap->file) != 0)
    return false;
  // restoreSnapshot reads the flags back in this same order, track flag first, then two per clip;
  // the two loops must change together.
  for (KLTrack* t = p->tracks; t; t = t->next) {
    snap->flags.push_back(t->selected);
    for (KLClip* c = t->clips; c; c = c->next) {
      snap->flags.push_back(c->selected);
      snap->flags.push_back(c->marked);
    }
  }
  return true;
}

// The timeline's tracks give way to those read back from the snapshot.
bool restoreSnapshot(KLProject* p, Snapshot* snap)
{
  // The tracks are read into a second project first, so a failed read leaves the current ones
  // alone. After a success, clip and track pointers taken before are stale.
  std::rewind(snap->file);
  KLProject* q = KLProjectRead(snap->file);
  if (!q) return false;
  if (q->tracks) KLTrackViewsRead(snap->file, q);
  while (p->tracks) KLTrackFree(p->tracks);
  {
    // Both projects are listed: their chains change under the model lock.
    KLLocker lock;
    p->tracks = q->tracks;
    for (KLTrack* t = p->tracks; t; t = t->next) t->project = p;
    // The tracks belong to p now; without this KLProjectFree would free them with q.
    q->tracks = nullptr;
  }
  // Needs both projects, so it comes before q is freed.
  KLProjectRemapClipGeometry(p, q);
  KLProjectFree(q);
  size_t i = 0;
  auto next = [&] { return i < snap->flags.size() ? snap->flags[i++] : uint8_t(0); };
  for (KLTrack* t = p->tracks; t; t = t->next) {
    t->selected = next();
    for (KLClip* c = t->clips; c; c = c->next) {
      c->selected = next();
      c->marked = next();
    }
  }
  return true;
}

// Empties the scratch group but keeps its tracks for the next group. The loop ends because
// KLClipFree takes the clip off its track.
void freeAllClips(KLProject* p)
{
  for (KLTrack* t = p->tracks; t; t = t->next)
    while (t->clips) KLClipFree(t->clips);
}

} // namespace

// Joins pairs that follow each other: (a, s) and (s, b) become (a, b). A move within one group
// yields such pairs, as its clips pass through the scratch group.
KVReplacements KVReplacementChains(const KVReplacements& pairs)
{
  KVReplacements chains;
  // The chain whose last copy a clip is, while that copy lives.
  std::unordered_map<const KLClip*, size_t> last;
  for (auto [from, to] : pairs) {
    size_t chain;
    if (auto it = last.find(from); it != last.end()) {
      chain = it->second;
      // The clip has been replaced and ends no chain any more. A later clip may get the same
      // address and must then start a chain of its own.
      last.erase(it);
      chains[chain].second = to;
    } else {
      chain = chains.size();
      chains.push_back({from, to});
    }
    last[to] = chain;
  }
  return chains;
}

// Works on copies and deletes the originals afterwards, under one lock. It returns 1 on success;
// on failure the timeline is read back from the snapshot. restoreSnapshot locks again inside, so
// KLLocker has to nest on one thread.
int KVProjectMoveInsert(KLProject* project, int n, double d)
{
  if (!project) return 0;
  KLLocker lock;
  Snapshot snapshot;
  if (!takeSnapshot(project, &snapshot)) return 0;
  const double fps = project->frameRate > 0 ? project->frameRate : 25.0;
  KLProject* scratch = nullptr;
  KLTrack* scratchHead = nullptr;
  // Within one group the copies would land among their own originals, so they wait in a scratch
  // group until those are deleted.
  if (n == 0) {
    scratch = KLProjectNew();
    scratchHead = scratch ? KVProjectAddVideoTrack(scratch) : nullptr;
  }
  KVReplacements replaced;
  bool ok = n != 0 || scratchHead;
  for (KLTrack* g : ok ? headsInOrder(project, n >= 0) : std::vector<KLTrack*>{}) {
    KLTrack* t = targetAny(g, n);
    if (!t) continue;
    if (t == g) {
      if (!KVGroupInsertSelected(scratchHead, g, d, fps, true, &replaced)) {
        ok = false;
        break;
      }
      // Selected clips that end before the landing point give up their time to its left. Take a
      // clip from 2 to 5 moved by 10: its copy waits at 12, and closing 3 s at the front brings it
      // to 9. Moved by 1 it would land at 3, before its own end, and nothing is corrected.
      if (d > 0) {
        double first = 0, unused = 0;
        if (KLClip* c = KVGroupNextClip(scratchHead, nullptr)) KVClipVisibleRange(c, &first, &unused);
        GroupWalk walk(g);
        for (KLClip* c = walk.next(nullptr); c; c = walk.next(c)) {
          if (!isSelected(c)) continue;
          double vs, ve;
          KVClipVisibleRange(c, &vs, &ve);
          if (ve <= first + kEps) KVGroupCloseGap(scratchHead, 0, ve - vs);
        }
      }
      KVGroupDeleteSelected(g, true);
      KVGroupRealternate(g);
      // The offset is 0 because the scratch clips already stand at their final times.
      if (!KVGroupInsertSelected(g, scratchHead, 0, fps, true, &replaced)) {
        ok = false;
        break;
      }
      // The freed clips are still named in the replacement pairs; KVReplacementChains uses those
      // pointers as keys and does not read through them.
      freeAllClips(scratch);
    } else {
      if (!KVGroupInsertSelected(t, g, d, fps, true, &replaced)) {
        ok = false;
        break;
      }
      KVGroupDeleteSelected(g, true);
      KVGroupRealternate(g);
    }
  }
  if (scratch) KLProjectFree(scratch);
  if (!ok) {
    restoreSnapshot(project, &snapshot);
    return 0;
  }
  if (KVInsertReplaced)
    for (auto [from, to] : KVReplacementChains(replaced)) KVInsertReplaced(from, to);
  return 1;
}

// --- the limit search -------------------------------------------------------

namespace {

// What the insertion-point rule needs during one search.
struct InsertSearch {
  const KLCutList* cuts = nullptr;
  double first = 0; // O: the earliest visible start of the selected lane clips
  KLTrack* target = nullptr;
};
// Passes the search data to insertConstraint, whose signature has no place for it.
// KVLimitMoveInsert sets it before the search and clears it after; insertionPoint does not check
// for null.
thread_local const InsertSearch* g_search = nullptr;

// Where the selection's first visible start lands, V = O + c: on a cut, in
// a gap or over moving clips, never inside a clip that stays.
void insertionPoint(double c, double& lo, double& hi)
{
  const InsertSearch& s = *g_search;
  const double v = s.first + c;
  const int n = KLCutListCount(s.cuts);
  // Leaves one offset: for first = 4 and a cut at 10, that is 6.
  auto pin = [&](double u) {
    lo = std::max(lo, u - s.first);
    hi = std::min(hi, u - s.first);
  };
  if (n == 0) return;
  if (v < KLCutListTime(s.cuts, 0) - kEps) return pin(KLCutListTime(s.cuts, 0));
  for (int i = 0; i < n; ++i)
    if (same(v, KLCutListTime(s.cuts, i))) return pin(KLCutListTime(s.cuts, i));
  for (int i = 0; i + 1 < n; ++i) {
    const double u1 = KLCutListTime(s.cuts, i), u2 = KLCutListTime(s.cuts, i + 1);
    if (!(u1 < v && v + kEps < u2)) continue;
    KLClip* c0 = KVGroupClipAt(s.target, (u1 + u2) / 2);
    // Inside a clip that stays, the bounds come out crossed. With first = 4, cuts at 10 and 20 and
    // c = 9, v is 13 and the result is lo = 16, hi = 6: the nearest allowed offsets on both sides.
    // Over a gap or a moving clip the same numbers give 6 to 16.
    if (c0 && !isSelected(c0)) {
      lo = std::max(lo, u2 - s.first);
      hi = std::min(hi, u1 - s.first);
    } else {
      lo = std::max(lo, u1 - s.first);
      hi = std::min(hi, u2 - s.first);
    }
    return;
  }
  // Past the last cut there is no place at all.
  lo = kLimit;
  hi = -kLimit;
}

void insertConstraint(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi)
{
  insertionPoint(c, lo, hi);
  // Crossed bounds already say the offset is refused and name the nearest ones; further narrowing
  // would blur them.
  if (lo > hi) return;
  // Past the insertion point an inserted clip keeps what an overwriting one
  // keeps.
  KVOverwriteConstraint(item, g, t, c, lo, hi);
}

} // namespace

// Adjusts step and delta to a move that is allowed. R is the group whose cuts count as insertion
// points. With no lane clip selected, the rule has no start to work from and the overwriting limit
// decides.
int KVLimitMoveInsert(KLProject* project, KLTrack* R, int& step, double& delta, bool snap, double pixelsPerSecond)
{
  if (!project) return 0;
  double first = kLimit, maxEnd = -kLimit;
  bool any = false;
  for (KLTrack* g : headsInOrder(project, true))
    for (KLTrack* lane : {KVGroupLaneA(g), KVGroupLaneB(g)})
      for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next)
        if (isSelected(c)) {
          double vs, ve;
          KVClipVisibleRange(c, &vs, &ve);
          first = std::min(first, vs);
          maxEnd = std::max(maxEnd, c->end);
          any = true;
        }
  if (!any) return KVLimitMoveOverwrite(project, step, delta, !snap, pixelsPerSecond);
  if (!R) return 0;
  KLCutList* cuts = KLCutListNew();
  if (!cuts) return 0;
  KLCutListFromTrack(cuts, R);
  if (KLTrack* a = KVGroupLaneA(R)) KLCutListFromTrack(cuts, a);
  if (KLTrack* b = KVGroupLaneB(R)) KLCutListFromTrack(cuts, b);
  InsertSearch search;
  search.cuts = cuts;
  search.first = first;
  search.target = R;
  g_search = &search;
  const double d0 = delta;
  int r = KVLimitMove(project, step, delta, insertConstraint);
  // Snapping applies when the search left the delta as it was; one it has corrected is not moved
  // again.
  if (r && snap && delta == d0) {
    // The interval around the delta, from one pass there.
    double lo = -kLimit, hi = kLimit;
    for (KLTrack* g : headsInOrder(project, true)) {
      KLTrack* t = KVMoveTarget(g, step);
      if (!t) continue;
      for (KLTrack* track : {g, KVGroupLaneA(g), KVGroupLaneB(g)})
        for (KLClip* x = track ? track->clips : nullptr; x; x = x->next)
          if (isSelected(x)) insertConstraint(x, g, t, delta, lo, hi);
    }
    if (lo <= delta && delta <= hi) {
      const double bound = delta - lo <= hi - delta ? lo : hi;
      // Compares rounded screen distance. At 100 pixels per second a bound 0.07 s away is 7 pixels
      // and snaps, one 0.08 s away is 8 and does not. On a tie the lower bound was chosen above.
      if (int(pixelsPerSecond * std::fabs(bound - delta) + 0.4999) < 8) delta = bound;
    }
  }
  // Must come before search goes out of scope, or the pointer would dangle.
  g_search = nullptr;
  KLCutListFree(cuts);
  return r;
}

// --- the keyboard apply -----------------------------------------------------

namespace {

// Unlinks a clip without freeing it. The caller owns it until it is placed again, and tells the
// track about the changed range.
void takeOff(KLClip* c)
{
  if (c->prev) c->prev->next = c->next;
  else if (c->track && c->track->clips == c) c->track->clips = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
  c->track = nullptr;
}

// Searches both lanes afresh on each call, since the moves in between relink the clips. The bound
// shuts out those already handled. Of two clips with the same start, the earlier end wins going
// forward and the later end going backward.
KLClip* nextSelected(KLTrack* g, bool earliestFirst, double bound)
{
  KLClip* best = nullptr;
  for (KLTrack* lane : {KVGroupLaneA(g), KVGroupLaneB(g)})
    for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
      if (!isSelected(c)) continue;
      if (earliestFirst) {
        if (c->start < bound) continue;
        if (!best || c->start < best->start - kEps || (same(c->start, best->start) && c->end < best->end)) best = c;
      } else {
        if (c->start > bound) continue;
        if (!best || c->start > best->start + kEps || (same(c->start, best->start) && c->end > best->end)) best = c;
      }
    }
  return best;
}

// The clip's transitions in its group stop reading it; the one into it is
// the answer when it reads the clip's lane.
KLClip* detach(KLClip* v, KLTrack* g)
{
  KLTrack* out = laneOutput(g, v->track);
  KLTrack* under = KVGroupUnderlay(g);
  KLClip* into = at(g, v->start + kEps);
  if (into && (!out || input(into, 1) != out)) into = nullptr;
  if (into) {
    setInput(into, 1, under);
    // The clip gives up its part under the transition: with a transition from 9 to 11 cut at 10, a
    // clip starting at 9 now starts at 10. This makes its length the time it really takes up.
    if (!same(cutOf(into), v->start)) KVClipSetRange(v, cutOf(into), v->end, false);
  }
  if (KLClip* t = at(g, v->end - kBefore); t && out && input(t, 0) == out) {
    setInput(t, 0, under);
    if (!same(cutOf(t), v->end)) KVClipSetRange(v, v->start, cutOf(t), false);
  }
  return into;
}

// The transitions of T at the inserted clip's edges that read nothing on
// its side take it.
void joinEdges(KLClip* v, KLTrack* t)
{
  KLTrack* mine = laneOutput(t, v->track);
  KLTrack* under = KVGroupUnderlay(t);
  KLClip* j = at(t, v->start + kEps);
  if (j && !isSelected(j) && input(j, 1) == under) {
    setInput(j, 1, mine);
    if (!same(v->start, j->start)) stretch(v, j->start, v->end, v->end - kBefore);
  }
  KLClip* l = at(t, v->end - kBefore);
  // A transition that covers both edges of a short clip joins it once, on the incoming side.
  if (l && l != j && !isSelected(l) && input(l, 0) == under) {
    setInput(l, 0, mine);
    if (!same(v->end, l->end)) stretch(v, v->start, l->end, v->start + kEps);
  }
}

// The remembered transition into a shifted clip follows it by dx; when
// T's head has no place for it, it goes back where it was.
void carryShifted(KLClip* f, KLClip* v, KLTrack* g, KLTrack* t, double dx, double frame)
{
  // The old place and cut are kept for the way back and for the new cut, because placing changes
  // the clip's own times.
  const double s0 = f->start, e0 = f->end, k0 = cutOf(f);
  const std::vector<KLClip*> filters = filtersOver(g, mid(f));
  takeOff(f);
  KVTrackNotifyRange(g, s0, e0);
  if (!KLTrackPlaceClip(f, t, s0 + dx, e0 + dx)) {
    // A transition the user did not delete is not lost.
    if (!KLTrackPlaceClip(f, g, s0, e0)) {
      for (KLClip* x : filters) KLClipFree(x);
      KLClipFree(f);
    }
    return;
  }
  for (KLClip* x : filters) KVFilterAttach(x, f);
  setInput(f, 1, laneOutput(t, v->track));
  if (!same(v->start, f->start)) stretch(v, f->start, v->end, v->end - kBefore);
  const double cut = k0 + dx;
  setCut(f, cut);
  KLClip* o = at(otherLane(t, v->track), cut - kBefore);
  if (!o) {
    setInput(f, 0, KVGroupUnderlay(t));
    return;
  }
  double head, tail;
  rooms(o, &head, &tail);
  const double reach = o->end + tail;
  // The outgoing clip must cover at least one frame of the transition, or that side reads the
  // underlay. If it covers a part, the transition is shortened to its reach.
  if (reach < f->start + frame - kEps) {
    setInput(f, 0, KVGroupUnderlay(t));
    return;
  }
  if (f->end > reach + kEps) KVTransitionSetRange(f, f->start, reach);
  setInput(f, 0, laneOutput(t, o->track));
  if (!same(o->end, f->end)) stretch(o, o->start, f->end, o->start + kEps);
  // Shortening may have left the cut beyond the end; it is pulled back inside.
  if (cutOf(f) > f->end) setCut(f, f->end);
}

} // namespace

// Unlike KVProjectMoveInsert this moves the clips themselves, one by one, with no copies and no
// snapshot. A refused insertion puts the clip back and ends the work on its group.
void KVProjectShiftInsert(KLProject* project, int n, double d0)
{
  if (!project) return;
  KLLocker lock;
  const double frame = 1.0 / (project->frameRate > 0 ? project->frameRate : 25.0);
  for (KLTrack* g : headsInOrder(project, n >= 0)) {
    KLTrack* t = targetAny(g, n);
    if (!t) continue;
    double d = d0;
    // Moving right within a group starts with the last clip, so that a clip does not land among
    // selected ones still waiting to move.
    const bool earliestFirst = d <= 0 || t != g;
    double bound = earliestFirst ? -kLimit : kLimit;
    while (KLClip* v = nextSelected(g, earliestFirst, bound)) {
      // Runs while the clip is still on its track, as it needs the lane to find the transitions
      // that read it.
      KLClip* f = detach(v, g);
      if (f && (!earliestFirst || !isSelected(f))) f = nullptr;
      KLTrack* lane = v->track;
      const double s0 = v->start, e0 = v->end, len = e0 - s0;
      const std::vector<KLClip*> filters = filtersOver(lane, mid(v));
      takeOff(v);
      if (earliestFirst) {
        KVGroupCloseGap(g, s0, len);
        bound = e0 + kEps - len;
      } else if (d < len) {
        KVGroupCloseGap(g, s0, len - d);
      } else {
        KVGroupCloseGap(g, s0, len);
        d -= len;
      }
      KVTrackNotifyRange(KVGroupLaneA(g), s0, kLimit);
      KVTrackNotifyRange(KVGroupLaneB(g), s0, kLimit);
      if (t == g) KVGroupRealternate(t);
      v->start = s0 + d;
      v->end = e0 + d;
      // Closing the hole pulled the later clips left by len, so their offset grows by it. With len
      // = 4 and d = -5, a clip from 20 now starts at 16 and lands at 15 with d = -1.
      if (earliestFirst) d += len;
      double pushed = 0;
      if (!insertAt(v, t, &pushed)) {
        // The model refused all the same: the clip is not lost.
        v->start = s0;
        v->end = e0;
        if (!KVGroupInsertClip(v, g, s0, e0)) KVClipRelocate(v, lane, s0, e0);
        for (KLClip* x : filters) KVFilterAttach(x, v);
        break;
      }
      // In the same group the insertion pushed the waiting clips right again, which takes that
      // much back from the offset and moves the bound along.
      if (earliestFirst && t == g) {
        d -= pushed;
        bound += pushed;
      }
      // The moved clip stays selected, so in its own group the bound has to pass it or
      // nextSelected would return it again.
      if (earliestFirst) bound = std::max(bound, v->end + kEps);
      else bound = s0 - kEps;
      if (KLClipInputCount(v) > 0) setInput(v, 0, KVGroupUnderlay(t));
      KVTrackNotifyRange(v->track, v->start, v->end);
      // The filters go back on before joinEdges and carryShifted, which may still stretch the
      // clip.
      for (KLClip* x : filters) KVFilterAttach(x, v);
      joinEdges(v, t);
      if (f) carryShifted(f, v, g, t, v->start - s0, frame);
    }
    KVGroupRealternate(g);
  }
}
