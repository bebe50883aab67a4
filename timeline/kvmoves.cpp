// The limit search and the fill-mode move.
#include "kvmoves.h"

#include "kvgroups_p.h"

#include "core/klcore.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kvg;

namespace {

// Decides throughout what belongs to the move: both flags must be set, and null counts as not
// moving.
bool moving(const KLClip* c) { return c && c->selected && c->marked; }

// lo only rises and hi only falls, so each constraint narrows what the earlier ones left. The two
// may cross, which means that no delta fits.
void atLeast(double& lo, double x) { lo = std::max(lo, x); }
void atMost(double& hi, double x) { hi = std::min(hi, x); }
// Bounds crossed by no more than kEps still count, so rounding does not reject an exact fit.
bool feasible(double lo, double hi) { return hi + kEps >= lo; }

KLClip* laneClipOf(KLTrack* head, KLClip* transition, int input, double t)
{
  KLTrack* lane = laneReadBy(head, kvg::input(transition, input));
  return lane ? KLTrackClipAt(lane, t) : nullptr;
}

// Oldest first or newest first: the heads of the project.
std::vector<KLTrack*> heads(KLProject* p, bool newestFirst)
{
  std::vector<KLTrack*> out;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) out.push_back(t);
  if (!newestFirst) std::reverse(out.begin(), out.end());
  return out;
}

bool holdsMoving(KLTrack* head)
{
  for (KLClip* c = head->clips; c; c = c->next)
    if (moving(c)) return true;
  for (KLTrack* l : {KVGroupLaneA(head), KVGroupLaneB(head)})
    for (KLClip* c = l ? l->clips : nullptr; c; c = c->next)
      if (moving(c)) return true;
  return false;
}

// After kInfeasible, lo and hi still matter: the search takes its next candidate from them.
// kNoTarget means that some group has no target at this step, whatever the delta.
enum PassResult { kFeasible, kInfeasible, kNoTarget };

// What one search reads over and over: the groups with moving items, and
// per track the unmoving clips with their visible spans in time order. The
// model does not change during a search.
struct Span {
  KLClip* clip;
  // vs and ve are the visible span. cut is the cut of a transition; for a clip on another track it
  // is just the start.
  double start, end, vs, ve, cut;
};
struct Search {
  std::vector<std::pair<KLTrack*, std::vector<KLClip*>>> groups;
  std::vector<std::pair<KLTrack*, std::vector<Span>>> spans;
  std::vector<Span> items; // the moving clips' visible spans
  struct Lanes {
    KLTrack *head, *a, *b;
  };
  std::vector<Lanes> lanes;
};
// Points at the running search, a local of KVLimitMove, and is null otherwise; the helpers below
// then compute afresh.
thread_local Search* g_search = nullptr;

std::vector<Span> spansOf(KLTrack* track)
{
  std::vector<Span> out;
  for (KLClip* c = track ? track->clips : nullptr; c; c = c->next) {
    // Moving clips all shift by the same delta, so they are no obstacles to one another.
    if (moving(c)) continue;
    Span s{c, c->start, c->end, c->start, c->end, c->start};
    if (track->kind == KL_TRACK_MIXING) s.cut = cutOf(c);
    else KVClipVisibleRange(c, &s.vs, &s.ve);
    out.push_back(s);
  }
  return out;
}

// The unmoving clips of a track; cached while a search runs.
const std::vector<Span>& obstacles(KLTrack* track, std::vector<Span>& scratch)
{
  if (g_search) {
    for (auto& [t, v] : g_search->spans)
      if (t == track) return v;
    // Adding a track may move the outer vector, so a reference returned earlier must no longer be
    // in use when another track is asked for.
    g_search->spans.push_back({track, spansOf(track)});
    return g_search->spans.back().second;
  }
  scratch = spansOf(track);
  return scratch;
}

// The lanes of a target group; cached while a search runs.
std::pair<KLTrack*, KLTrack*> lanesOf(KLTrack* head)
{
  if (g_search)
    for (const Search::Lanes& l : g_search->lanes)
      if (l.head == head) return {l.a, l.b};
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  if (g_search) g_search->lanes.push_back({head, a, b});
  return {a, b};
}

// The visible span of a moving clip; cached while a search runs.
void visibleOf(KLClip* c, double* vs, double* ve)
{
  if (g_search)
    for (const Span& s : g_search->items)
      if (s.clip == c) {
        *vs = s.vs;
        *ve = s.ve;
        return;
      }
  KVClipVisibleRange(c, vs, ve);
  if (g_search) g_search->items.push_back({c, c->start, c->end, *vs, *ve, 0});
}

// Intersects the bounds of every moving item for the candidate delta c at step n. The constraints
// look at c to tell on which side of an obstacle an item lies, so the interval holds for the
// surroundings of c only. It stops at the first item that makes the bounds cross and leaves them
// as they are for the search.
PassResult pass(const Search& s, int n, double c, double& lo, double& hi, KVMoveConstraint constraint)
{
  lo = -KL_TIME_MAX;
  hi = KL_TIME_MAX;
  for (const auto& [g, items] : s.groups) {
    KLTrack* t = KVMoveTarget(g, n);
    if (!t) return kNoTarget;
    for (KLClip* x : items) {
      constraint(x, g, t, c, lo, hi);
      if (lo > hi) return kInfeasible;
    }
  }
  return feasible(lo, hi) ? kFeasible : kInfeasible;
}

// How far d0 is from the nearer bound; used for intervals that do not contain d0.
double distance(double lo, double hi, double d0) { return std::min(std::fabs(lo - d0), std::fabs(hi - d0)); }

size_t clipCount(const KLProject* p)
{
  size_t n = 0;
  for (const KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) ++n;
  return n;
}

} // namespace

// --- free time ------------------------------------------------------------------

void KVClipCutRange(KLClip* clip, double* from, double* to)
{
  if (!clip) return;
  double f = clip->start, e = clip->end;
  if (KLTrack* head = clip->track && clip->track->kind == KL_TRACK_ORDINARY ? KVStoryTrackGroupHead(clip->track)
                                                                             : nullptr) {
    // The probes lie just inside the clip, so a transition that merely touches it from outside is
    // not taken. A clip from 0 to 10 under a transition with its cut at 9 ends at 9 here.
    if (KLClip* t = KLTrackClipAt(head, clip->start + kEps)) f = cutOf(t);
    if (KLClip* t = KLTrackClipAt(head, clip->end - kBefore)) e = cutOf(t);
  }
  if (from) *from = f;
  if (to) *to = e;
}

// Merges the two lanes by their cut ranges and looks for the first stretch that neither covers and
// that ends after t. With clips 0 to 5 and 8 to 10, t = 6 gives 5 to 8, t = 3 gives 0 and an empty
// range, and t = 12 gives 10 to KL_TIME_MAX. A group without both lanes is answered from the
// single track.
int KVGroupGapAt(KLTrack* track, double t, double* from, double* to)
{
  while (track && isFilter(track)) track = track->next;
  if (!track) return 0;
  KLTrack* head = KVStoryTrackGroupHead(track);
  KLTrack* a = head ? KVGroupLaneA(head) : nullptr;
  KLTrack* b = head ? KVGroupLaneB(head) : nullptr;
  if (!a || !b) {
    double f = 0, e = 0;
    const int r = KLTrackGapAt(track, t, &f, &e);
    if (from) *from = f;
    if (to) *to = e;
    return r;
  }
  double f0 = 0, f1 = 0;
  auto answer = [&](double x, double y) {
    f0 = x;
    f1 = y;
  };
  auto range = [](KLClip* c, double* s, double* e) {
    // A lane that has run out counts as starting at the end of time, so the other lane decides and
    // the last gap is open-ended.
    if (!c) {
      *s = *e = KL_TIME_MAX;
      return;
    }
    KVClipCutRange(c, s, e);
  };
  double position = 0;
  for (KLClip *ca = a->clips, *cb = b->clips;;) {
    double as, ae, bs, be;
    range(ca, &as, &ae);
    range(cb, &bs, &be);
    const double f = std::min(as, bs);
    if (f - position > kEps && f > t) {
      answer(position, f);
      break;
    }
    if (!ca && !cb) break;
    // The clip that ends first is used up first, so position is the end of what has been passed so
    // far.
    if (ca && (!cb || ae <= be)) {
      position = ae;
      ca = ca->next;
    } else {
      position = be;
      cb = cb->next;
    }
    // t lies before the end of a passed clip and no gap was found around it, so it is covered.
    if (t + kEps < position) break;
  }
  if (from) *from = f0;
  if (to) *to = f1;
  return f1 > f0;
}

// --- the limit search -------------------------------------------------------

KLTrack* KVMoveTarget(KLTrack* head, int step)
{
  // Positive steps go to newer groups. Lanes and filter tracks are walked over without counting;
  // only a mixing track uses up a step. Step 0 gives the head itself, and a group of other content
  // gives null.
  if (!head) return nullptr;
  KLTrack* t = head;
  for (int k = step; k != 0 && t;) {
    t = k > 0 ? t->prev : t->next;
    if (t && t->kind == KL_TRACK_MIXING) k += k > 0 ? -1 : 1;
  }
  if (!t || t->content != head->content) return nullptr;
  return t;
}

// Tries the wanted delta first. If that fails, it scans candidates upwards from the lowest time,
// jumping from obstacle to obstacle, and keeps the feasible interval nearest to the wanted delta.
// step and delta are written on success only.
int KVLimitMove(KLProject* project, int& step, double& delta, KVMoveConstraint constraint)
{
  // The groups from the newest, each with its selected transitions, then
  // the selected clips of lane A and of lane B.
  Search search;
  for (KLTrack* g : heads(project, true)) {
    std::vector<KLClip*> items;
    for (KLTrack* t : {g, KVGroupLaneA(g), KVGroupLaneB(g)})
      for (KLClip* x = t ? t->clips : nullptr; x; x = x->next)
        if (moving(x)) items.push_back(x);
    if (!items.empty()) search.groups.push_back({g, std::move(items)});
  }
  struct Scope {
    Search* old;
    // The previous search is put back on every way out, so no cache outlives the model state it
    // was read from.
    explicit Scope(Search* s) : old(g_search) { g_search = s; }
    ~Scope() { g_search = old; }
  } scope(&search);
  const double d0 = delta;
  int n = step;
  double c = d0;
  bool first = true;
  // Crossed on purpose: no feasible interval has been stored yet.
  double sLo = KL_TIME_MAX, sHi = -KL_TIME_MAX;
  double lo = 0, hi = 0;
  // Each later pass moves the candidate past one obstacle; the cap only
  // guards against a cycle.
  for (size_t left = 4 * clipCount(project) + 64;; --left) {
    const PassResult r = pass(search, n, c, lo, hi, constraint);
    if (r == kNoTarget) {
      if (n == 0) return 0;
      // The step shrinks towards 0 until every group has a target; the delta is then searched for
      // that step alone.
      n += n > 0 ? -1 : 1;
      continue;
    }
    double next;
    if (r == kFeasible) {
      if (first) break;
      // Intervals come in rising order, so once a new one is no nearer than the stored one, the
      // stored one wins. For d0 = 4, a stored 0 to 1 is 3 away and a new 9 to 12 is 5 away, so the
      // result is delta 1.
      if (feasible(sLo, sHi) && distance(sLo, sHi, d0) <= distance(lo, hi, d0)) {
        lo = sLo;
        hi = sHi;
        break;
      }
      sLo = lo;
      sHi = hi;
      // Just past this interval, to find out what blocks there.
      next = hi + kBefore;
    } else if (first) {
      // The wanted delta does not fit, so the scan starts at the far left to see the intervals on
      // both sides of it.
      next = -KL_TIME_MAX;
      first = false;
    } else {
      // Crossed bounds name the places before and after the obstacle. hi is taken while it still
      // lies ahead of c, otherwise lo, which clears the obstacle.
      next = hi > c ? hi : lo;
    }
    // No further progress: the stored interval is used if there is one, else the last bounds,
    // which the test below may reject.
    if (std::fabs(next - c) < kEps || left == 0) {
      if (sLo <= sHi) {
        lo = sLo;
        hi = sHi;
      }
      break;
    }
    c = next;
  }
  if (!feasible(lo, hi)) return 0;
  // A wanted delta inside the interval stays as it is; outside, it goes to the nearer bound, and
  // to hi on a tie.
  if (!(lo <= d0 && d0 <= hi)) delta = std::fabs(hi - d0) <= std::fabs(lo - d0) ? hi : lo;
  step = n;
  return 1;
}

// --- fill-mode constraints --------------------------------------------------

namespace {

// A clip's footage before its in point and after its out point.
bool rooms(KLClip* c, double* head, double* tail)
{
  double ms, in, out, me;
  if (!KVClipMediaLimits(c, &ms, &in, &out, &me)) return false;
  *head = in - ms;
  *tail = me - out;
  return true;
}

void visible(KLClip* c, double* s, double* e) { KVClipVisibleRange(c, s, e); }

// A clip m that a lone transition X (x0, x1) would lead into: it needs
// footage before m's start.
void headRoomOf(KLClip* m, double x0, double x1, double c, double& lo, double& hi)
{
  double head, tail, m0, m1;
  if (!rooms(m, &head, &tail)) return;
  visible(m, &m0, &m1);
  // Tested at the leftmost delta still allowed. With m starting at 20, x0 = 10 and 3 of footage,
  // lo becomes 7: the transition then starts at 17, as far back as m can reach. If the candidate
  // still ends before m, hi keeps it there instead.
  if (m->start - (lo + x0) > head) {
    if (x1 + c > m0) lo = m->start - x0 - head;
    else atMost(hi, m0 - x1);
  }
}

// First keeps the transition clear of the target's unmoving transitions. Then, if none of its own
// clips moves along, it fits the transition to the clip m found under its shifted cut: leading
// into m, leading out of it, or neither.
void fillTransition(KLClip* x, KLTrack* g, KLTrack* t, double c, double& lo, double& hi)
{
  const double x0 = x->start, x1 = x->end, k = cutOf(x);
  atLeast(lo, -x0);
  atMost(hi, KL_TIME_MAX - x1);
  for (KLClip* y = t->clips; y && y->start < x1 + hi; y = y->next) {
    if (moving(y)) continue;
    if (x0 + c >= y->end - kEps) {
      atLeast(lo, y->end - x0);
    } else if (y->start < x1 + c) {
      // An overlap crosses the bounds on purpose. For x from 0 to 2, y from 5 to 8 and c = 4, lo
      // is 8 and hi is 3, so the search goes on at 8, right behind y.
      atLeast(lo, y->end - x0);
      atMost(hi, y->start - x1);
      break;
    } else {
      atMost(hi, y->start - x1);
    }
  }
  if (lo > hi) return;
  const double mid = (x0 + x1) / 2;
  // With a clip of its own moving along, the transition needs no other clip in the target, so the
  // rest concerns lone transitions.
  if (moving(laneClipOf(g, x, 0, mid)) || moving(laneClipOf(g, x, 1, mid))) return;

  KLClip* m = KVGroupClipAt(t, k + c);
  if (!m) {
    double g0 = 0, g1 = 0;
    KVGroupGapAt(t, k + c, &g0, &g1);
    // The cut falls into a gap, so the clip at the side where the transition sticks out is
    // preferred, then the one across the gap.
    if (x0 + c <= g0 && x1 + c <= g1) {
      m = KVGroupClipAt(t, g0 - kBefore);
      if (!m) m = KVGroupClipAt(t, g1);
    } else if (x0 + c >= g0 && x1 + c >= g1) {
      m = KVGroupClipAt(t, g1);
      if (!m) m = KVGroupClipAt(t, g0 - kBefore);
    }
    if (!m) {
      // No clip at either side was chosen, so both ends must meet the gap's ends. A transition
      // from 0 to 4 fits a gap from 10 to 14 at delta 10; for 10 to 16 the bounds 12 and 10 cross.
      for (double b : {g0 - x0, g1 - x1}) {
        atLeast(lo, b);
        atMost(hi, b);
      }
      return;
    }
  }
  double m0, m1, head, tail;
  visible(m, &m0, &m1);
  // The transition leads into m: it must reach m's start, begin no later than that and end within
  // m.
  if (x0 + c <= m0 && x1 + c <= m1) {
    atLeast(lo, m0 - x1);
    atMost(hi, m1 - x1);
    atMost(hi, m0 - x0);
    headRoomOf(m, x0, x1, c, lo, hi);
    KLClip* o = KVGroupClipAt(t, m0 - kBefore);
    if (o && o != m) {
      double o0, o1;
      visible(o, &o0, &o1);
      atLeast(lo, o0 - x0);
      // The outgoing clip must reach the transition's end from its own footage: ending at 10 with
      // a tail of 3 and x1 = 8, it allows a delta up to 3 - (8 - 10) = 5.
      if (rooms(o, &head, &tail)) atMost(hi, tail - (x1 - o->end));
    }
  } else if (x0 + c >= m0 && x1 + c >= m1) {
    atMost(hi, m1 - x0);
    atLeast(lo, m1 - x1);
    atLeast(lo, m0 - x0);
    if (rooms(m, &head, &tail)) atMost(hi, tail - (x1 - m->end));
    KLClip* o = KVGroupClipAt(t, m1);
    if (o && o != m) {
      double o0, o1;
      visible(o, &o0, &o1);
      atMost(hi, o1 - x1);
      headRoomOf(o, x0, x1, c, lo, hi);
    } else if (KLClip* before = KLTrackClipAt(t, m1 - kBefore);
               before && !moving(before) && input(before, 0) == laneOutput(t, m->track)) {
      // A transition already leads out of m here, so the bounds move away: one ends at m's start,
      // the other at the end of the gap behind m.
      atMost(hi, m->start - x1);
      double f0 = 0, f1 = 0;
      KVGroupGapAt(t, m1, &f0, &f1);
      atLeast(lo, f1 - x1);
    }
  }
  // Wholly inside m, a lone transition has no cut to sit on and is sent to either end. For m from
  // 10 to 20, x from 0 to 2 and c = 14, hi is 10 and lo is 18.
  if (m0 < x0 + c && x1 + c < m1) {
    atMost(hi, m0 - x0);
    atLeast(lo, m1 - x1);
  } else if (m0 > x0 + c && x1 + c > m1) {
    atLeast(lo, m0 - x0);
    atMost(hi, m1 - x1);
  }
}

// Keeps the visible span of a moving lane clip clear of both lanes of the target, since the two
// form one sequence, and then fits its ends to the target's transitions, where an end may rest
// only on a cut or outside the transition.
void fillLaneClip(KLClip* cl, KLTrack* t, double c, double& lo, double& hi)
{
  double vs, ve;
  visibleOf(cl, &vs, &ve);
  atLeast(lo, -vs);
  atMost(hi, KL_TIME_MAX - ve);
  std::vector<Span> scratch;
  const auto [laneA, laneB] = lanesOf(t);
  for (KLTrack* lane : {laneA, laneB}) {
    const std::vector<Span>& v = obstacles(lane, scratch);
    // The clips that end before the candidate start only raise lo, and the
    // last of them (their visible ends grow along a lane) the most; the walk
    // starts at the first that does not.
    const size_t k = size_t(std::partition_point(v.begin(), v.end(), [&](const Span& n) {
                              return vs + c >= n.ve - kEps;
                            }) - v.begin());
    // Of the clips already passed, only those starting before the current reach of cl count. If
    // that cuts the list short, the later ones start too far right as well, and the loop below is
    // skipped.
    const size_t k2 = size_t(std::partition_point(v.begin(), v.begin() + long(k), [&](const Span& n) {
                               return n.start < cl->end + hi;
                             }) - v.begin());
    if (k2 > 0) atLeast(lo, v[k2 - 1].ve - vs);
    for (size_t i = k2 == k ? k : v.size(); i < v.size() && v[i].start < cl->end + hi; ++i) {
      const Span& nb = v[i];
      if (vs + c >= nb.ve - kEps) {
        atLeast(lo, nb.ve - vs);
      } else if (nb.vs < ve + c - kEps) {
        // As for transitions, an overlap crosses the bounds: a clip from 0 to 4 at c = 5 against a
        // neighbour from 6 to 9 gives lo 9 and hi 2.
        atLeast(lo, nb.ve - vs);
        atMost(hi, nb.vs - ve);
        break;
      } else {
        atMost(hi, nb.vs - ve);
      }
    }
    if (lo > hi) return;
  }
  const double s = vs + c, e = ve + c;
  const std::vector<Span>& ts = obstacles(t, scratch);
  // Transitions that start at or before the candidate start only raise lo.
  const size_t k = size_t(
      std::partition_point(ts.begin(), ts.end(), [&](const Span& x) { return x.start <= s; }) - ts.begin());
  if (k > 0) atLeast(lo, ts[k - 1].start - vs);
  for (size_t i = k; i < ts.size(); ++i) {
    const Span& tr = ts[i];
    const double kc = tr.cut;
    if (s >= kc - kEps) {
      if (!same(s, kc)) {
        atLeast(lo, tr.start - vs);
        atMost(hi, kc - vs);
        break;
      }
      atLeast(lo, kc - vs);
      atMost(hi, kc - vs);
    } else if (e <= tr.start) {
      atMost(hi, tr.start - ve);
    } else if (kc >= e - kEps) {
      // The end lies between the transition's start and its cut. Resting on the cut pins the
      // delta; otherwise the bounds name both places. With ve = 4, a start of 10, a cut at 11 and
      // c = 6.5, lo is 7 and hi is 6, and at 7 the end sits on the cut.
      if (!same(e, kc)) {
        atLeast(lo, kc - ve);
        atMost(hi, tr.start - ve);
        break;
      }
      atLeast(lo, kc - ve);
      atMost(hi, kc - ve);
    } else {
      atLeast(lo, tr.start - vs);
      atMost(hi, tr.start - ve);
      break;
    }
  }
}

} // namespace

void KVFillConstraint(KLClip* item, KLTrack* g, KLTrack* t, double c, double& lo, double& hi)
{
  // Items on the head track itself are transitions; the others come from the lanes.
  if (item->track == g) fillTransition(item, g, t, c, lo, hi);
  else fillLaneClip(item, t, c, lo, hi);
}

// --- the fill-mode apply ----------------------------------------------------

namespace {

// Unlinks c but leaves c->track set, since the first clip is recognised through it; callers clear
// it afterwards.
void takeOff(KLClip* c)
{
  if (c->prev) c->prev->next = c->next;
  else if (c->track && c->track->clips == c) c->track->clips = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

std::vector<KLClip*> filtersOver(KLTrack* track, double t)
{
  std::vector<KLClip*> out;
  forFilterRun(track, [&](KLTrack* ft) {
    if (KLClip* f = KLTrackClipAt(ft, t)) out.push_back(f);
  });
  return out;
}

// The next moving clip of the tracks in move order, past the bound.
KLClip* nextInOrder(std::initializer_list<KLTrack*> tracks, double d, double bound)
{
  // Moving right takes the latest start first, so each clip leaves its place before the one behind
  // it arrives: at 0 and 5 with d = 5, the clip at 5 goes to 10 before the other goes to 5. The
  // bound skips clips already handled, which stay selected at their new place.
  KLClip* best = nullptr;
  for (KLTrack* tr : tracks)
    for (KLClip* c = tr ? tr->clips : nullptr; c; c = c->next) {
      if (!moving(c)) continue;
      if (d > 0) {
        if (c->start > bound) continue;
        if (!best || c->start > best->start || (c->start == best->start && c->end > best->end)) best = c;
      } else {
        if (c->end < bound) continue;
        if (!best || c->start < best->start || (c->start == best->start && c->end < best->end)) best = c;
      }
    }
  return best;
}

// Takes a lane clip from group g into t, moved by d. False when it could not
// be placed: it is then back where it was.
bool moveLaneClip(KLClip* v, KLTrack* g, KLTrack* t, double d)
{
  KLTrack* oldLane = v->track;
  KLTrack* out = laneOutput(g, oldLane);
  KLTrack* under = KVGroupUnderlay(g);
  const double s0 = v->start, e0 = v->end;
  // Only a transition that reads this clip's lane as its incoming side belongs to the clip's
  // start; another one over the same time is ignored. The end is handled likewise with input 0.
  KLClip* into = KLTrackClipAt(g, v->start + kEps);
  if (into && input(into, 1) != out) into = nullptr;
  KLClip* outOf = KLTrackClipAt(g, v->end - kBefore);
  if (outOf && input(outOf, 0) != out) outOf = nullptr;
  if (into) {
    // The transition stays behind and must not go on reading the lane. The clip gives up the part
    // that only served the transition and shrinks to the cut.
    setInput(into, 1, under);
    if (!same(cutOf(into), v->start)) KVClipSetRange(v, cutOf(into), v->end, false);
  }
  if (outOf) {
    setInput(outOf, 0, under);
    if (!same(cutOf(outOf), v->end)) KVClipSetRange(v, v->start, cutOf(outOf), false);
  }
  const double mid = (s0 + e0) / 2;
  const std::vector<KLClip*> filters = filtersOver(oldLane, mid);
  const double s = v->start, e = v->end;
  // Within its group and past no other clip's start, the clip keeps its
  // place in the A/B sequence: it moves along its lane, and the lanes need
  // no re-alternation (which would relink every later clip).
  bool moved = false;
  if (g == t) {
    KLTrack* other = oldLane == KVGroupLaneA(g) ? KVGroupLaneB(g) : KVGroupLaneA(g);
    bool passes = false;
    for (KLClip* o = other ? other->clips : nullptr; o && !passes; o = o->next)
      passes = d > 0 ? o->start > s - kEps && o->start <= s + d + kEps
                     : o->start < s + kEps && o->start >= s + d - kEps;
    moved = !passes && KLClipMoveTo(v, oldLane, s + d, e + d, 0);
  }
  if (!moved) {
    takeOff(v);
    v->track = nullptr;
    KVTrackNotifyRange(oldLane, s, e);
    if (g == t) KVGroupRealternate(t);
  }
  if (!moved && !KVGroupInsertClip(v, t, s + d, e + d)) {
    // The clip goes back whole, with its transitions as they read it.
    v->start = s0;
    v->end = e0;
    v->track = nullptr;
    if (!KVGroupInsertClip(v, g, s0, e0)) KVClipRelocate(v, oldLane, s0, e0);
    KVGroupRealternate(g);
    KLTrack* lane = laneOutput(g, v->track);
    if (into) setInput(into, 1, lane);
    if (outOf) setInput(outOf, 0, lane);
    for (KLClip* f : filters) KVFilterAttach(f, v);
    return false;
  }
  for (KLClip* f : filters) KVFilterAttach(f, v);
  if (KLClipInputCount(v) > 0) setInput(v, 0, KVGroupUnderlay(t));
  KLTrack* mine = laneOutput(t, v->track);
  KLTrack* tu = KVGroupUnderlay(t);
  KLClip* j = KLTrackClipAt(t, v->start + kEps);
  if (j) {
    if (moving(j)) {
      setCut(j, cutOf(j) + d);
    } else if (input(j, 1) == tu) {
      // A transition whose incoming side read only the underlay now gets v, which reaches back to
      // the transition's start: from 10 to 9 under a transition from 9 to 11.
      setInput(j, 1, mine);
      if (std::fabs(v->start - j->start) > kEps) stretch(v, j->start, v->end, v->end - kBefore);
    } else if (input(j, 1) == mine) {
      setCut(j, cutOf(j) + d);
    }
  }
  KLClip* l = KLTrackClipAt(t, v->end - kBefore);
  // l != j keeps a transition that spans the whole clip from being used for both of its ends.
  if (l && l != j && !moving(l) && input(l, 0) == tu) {
    setInput(l, 0, mine);
    if (std::fabs(v->end - l->end) > kEps) stretch(v, v->start, l->end, v->start + kEps);
  }
  return true;
}

bool moveTransition(KLClip* s, KLTrack* g, KLTrack* t, double d)
{
  const double s0 = s->start, e0 = s->end, k0 = cutOf(s), mid = (s0 + e0) / 2;
  const std::vector<KLClip*> filters = filtersOver(g, mid);
  takeOff(s);
  s->track = nullptr;
  KVTrackNotifyRange(g, s0, e0);
  KLClip* o = laneClipOf(g, s, 0, mid);
  KLClip* in = laneClipOf(g, s, 1, mid);
  const double oEnd = o ? o->end : 0, inStart = in ? in->start : 0;
  // Without the transition its clips meet at the old cut again: for 8 to 12 with the cut at 10,
  // the outgoing clip ends at 10 and the incoming one starts there. The old ends are kept above
  // for the way back.
  if (o) stretch(o, o->start, k0, mid);
  if (in) stretch(in, k0, in->end, mid);
  if (!KLTrackPlaceClip(s, t, s0 + d, e0 + d)) {
    // Back where it was, its clips reaching under it again.
    KVClipRelocate(s, g, s0, e0);
    setCut(s, k0);
    if (o) stretch(o, o->start, oEnd, (o->start + k0) / 2);
    if (in) stretch(in, inStart, in->end, (k0 + in->end) / 2);
    for (KLClip* f : filters) KVFilterAttach(f, s);
    return false;
  }
  for (KLClip* f : filters) KVFilterAttach(f, s);
  KLTrack* a = KVGroupLaneA(t);
  KLTrack* b = KVGroupLaneB(t);
  auto outgoing = [&](KLTrack* lane) -> KLClip* {
    KLClip* c = KLTrackClipAt(lane, s->start);
    // A clip that starts with the transition and lasts to its end is the incoming one, so it is
    // not accepted as outgoing.
    return c && (c->start < s->start - kEps || c->end < s->end - kEps) ? c : nullptr;
  };
  KLClip* oc = outgoing(a);
  if (!oc) oc = outgoing(b);
  KLClip* ic = KLTrackClipAt(a, s->end - kBefore);
  if (!ic) ic = KLTrackClipAt(b, s->end - kBefore);
  // One clip lies under both ends. Unless another transition follows directly, the clip starting
  // at the transition's end in the other lane is taken, provided its footage reaches back over the
  // transition: for 8 to 10 it needs 2 before its in point.
  if (oc && ic == oc) {
    KLClip* nextT = s->next;
    if (!nextT || nextT->start > s->end + kEps) {
      ic = KLTrackClipAt(oc->track == a ? b : a, s->end);
      double head, tail;
      if (ic && std::fabs(ic->start - s->end) <= kEps && rooms(ic, &head, &tail) && head < ic->start - s->start)
        ic = nullptr;
    }
  }
  KLTrack* tu = KVGroupUnderlay(t);
  setInput(s, 0, oc ? laneOutput(t, oc->track) : tu);
  if (ic) {
    setInput(s, 1, laneOutput(t, ic->track));
    // The cut must be taken before the clips are stretched below, since their ends then lie at the
    // transition's ends.
    setCut(s, ic->start);
  } else {
    setInput(s, 1, tu);
    if (oc) setCut(s, oc->end);
  }
  if (oc && std::fabs(oc->end - s->end) > kEps) stretch(oc, oc->start, s->end, oc->start + kEps);
  if (ic && std::fabs(ic->start - s->start) > kEps) stretch(ic, s->start, ic->end, ic->end - kBefore);
  return true;
}

} // namespace

int KVMoveClipsFill(KLProject* project, int step, double delta)
{
  if (!project) return 0;
  KLLocker lock;
  std::vector<std::pair<KLTrack*, KLTrack*>> work;
  // The list is complete before anything moves, because moves change which groups hold selected
  // items. Going up starts with the newest group and going down with the oldest, so a group is
  // emptied before another moves into it.
  for (KLTrack* g : heads(project, step >= 0))
    if (holdsMoving(g)) work.push_back({g, KVMoveTarget(g, step)});
  const double start = delta > 0 ? KL_TIME_MAX : -KL_TIME_MAX;
  for (auto [g, t] : work) {
    if (!t) break;
    for (double bound = start;;) {
      KLClip* v = nextInOrder({KVGroupLaneA(g), KVGroupLaneB(g)}, delta, bound);
      if (!v) break;
      // Taken before the move, which changes the clip's times.
      bound = delta > 0 ? v->start - kEps : v->end + kEps;
      if (!moveLaneClip(v, g, t, delta)) return 0;
    }
    // Transitions follow the lane clips, because moveTransition looks up its clips in the target
    // at the new place.
    for (double bound = start;;) {
      KLClip* s = nextInOrder({g}, delta, bound);
      if (!s) break;
      bound = delta > 0 ? s->start - kEps : s->end + kEps;
      if (!moveTransition(s, g, t, delta)) {
        KVGroupRealternate(g);
        return 0;
      }
    }
    KVGroupRealternate(g);
  }
  return 1;
}

int KVSelectLinked(KLClip* clip)
{
  const KVClipGuiRecord* r = KVClipRecord(clip);
  if (!r || !r->linkNumber || !clip->track || !clip->track->project) return 0;
  int n = 0;
  for (KLTrack* t = clip->track->project->tracks; t; t = t->next) {
    if (t->kind != KL_TRACK_ORDINARY) continue;
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->number == r->linkNumber) {
        // Both flags are copied, so deselecting carries over too. The break leaves only this
        // track: one match on each ordinary track is taken and counted.
        c->selected = clip->selected;
        c->marked = clip->marked;
        ++n;
        break;
      }
  }
  return n;
}
