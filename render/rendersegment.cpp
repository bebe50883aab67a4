// Dependency segments: which span of a track read which other track at which
// times, so that an edit can find every span whose picture changed with it,
// and the model's hooks that cancel requests and announce those spans.
#include <atomic>
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klshell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace klrender;

namespace {

// Entries record the read time plus this, so that a read at one instant
// still overlaps a change that starts there.
constexpr double kReadSpan = 0.00002;
// Entries a segment may hold: one per input of a clip's form and the track
// below, grown two at a time.
constexpr int32_t kMaxEntries = 4096;

KLRenderTimelineHooks g_hooks{};
std::atomic<KLBackgroundInvalidateFn> g_bgInvalidate{nullptr};

KLTrackRenderState* StateOf(const KLTrack* track)
{
  return track ? static_cast<KLTrackRenderState*>(track->render) : nullptr;
}

KLRenderSegment* SegmentNew(int32_t count)
{
  if (count < 1 || count > kMaxEntries) return nullptr;
  auto* s = static_cast<KLRenderSegment*>(
      std::malloc(sizeof(KLRenderSegment) + sizeof(KLRenderSegmentEntry) * size_t(count)));
  if (!s) return nullptr;
  *s = KLRenderSegment{};
  s->count = count;
  s->entries = reinterpret_cast<KLRenderSegmentEntry*>(s + 1);
  for (int32_t i = 0; i < count; ++i) s->entries[i] = {KL_TIME_MAX, -KL_TIME_MAX, nullptr};
  return s;
}

// Inserts the segment in start order.
void SegmentInsert(KLTrackRenderState* st, KLRenderSegment* s)
{
  KLRenderSegment* after = nullptr;
  for (KLRenderSegment* q = st->segments; q && q->start < s->start; q = q->next) after = q;
  s->prev = after;
  s->next = after ? after->next : st->segments;
  if (s->next) s->next->prev = s;
  if (after) after->next = s;
  else st->segments = s;
}

void SegmentFree(KLTrackRenderState* st, KLRenderSegment* s)
{
  if (s->prev) s->prev->next = s->next;
  else st->segments = s->next;
  if (s->next) s->next->prev = s->prev;
  std::free(s);
}

// The segment made anew with two more entries in the same place of the list;
// null (the old one dropped) when that cannot be allocated.
KLRenderSegment* SegmentGrow(KLTrackRenderState* st, KLRenderSegment* s)
{
  KLRenderSegment* g = SegmentNew(s->count + 2);
  if (!g) {
    SegmentFree(st, s);
    return nullptr;
  }
  g->start = s->start;
  g->end = s->end;
  g->marks = s->marks;
  std::copy(s->entries, s->entries + s->count, g->entries);
  g->prev = s->prev;
  g->next = s->next;
  if (g->prev) g->prev->next = g;
  else st->segments = g;
  if (g->next) g->next->prev = g;
  std::free(s);
  return g;
}

// Records that the segment's track read `source` from b to e.
void EntryAdd(KLTrackRenderState* st, KLRenderSegment* s, KLTrack* source, double b, double e)
{
  for (int32_t i = 0; i < s->count; ++i)
    if (s->entries[i].track == source) {
      s->entries[i].sourceStart = std::min(s->entries[i].sourceStart, b);
      s->entries[i].sourceEnd = std::max(s->entries[i].sourceEnd, e);
      return;
    }
  int32_t free = -1;
  for (int32_t i = 0; i < s->count && free < 0; ++i)
    if (!s->entries[i].track) free = i;
  if (free < 0) {
    free = s->count;
    if (!(s = SegmentGrow(st, s))) return;
  }
  s->entries[free] = {b, e, source};
}

void SegmentsDrop(KLTrack* track, double t0, double t1)
{
  KLTrackRenderState* st = StateOf(track);
  for (KLRenderSegment* s = st ? st->segments : nullptr; s;) {
    KLRenderSegment* next = s->next;
    if (s->start < t1 && s->end > t0) SegmentFree(st, s);
    s = next;
  }
}

void ClearMarks(const KLTrack* track, uint16_t marks)
{
  const KLTrackRenderState* st = StateOf(track);
  for (KLRenderSegment* s = st ? st->segments : nullptr; s; s = s->next) s->marks &= uint16_t(~marks);
}

// Whether the span [x, y] of Q read the change of P over [t0, t1), directly
// or through tracks between them. Entry tracks are compared by address only:
// a track found below Q in its own project is known to be alive.
bool Depends(const KLTrack* q, double x, double y, const KLTrack* p, double t0, double t1, int depth)
{
  if (q == p) return x < t1 && t0 < y;
  if (depth > kMaxDepth) return false;
  const KLTrackRenderState* st = StateOf(q);
  for (const KLRenderSegment* s = st ? st->segments : nullptr; s; s = s->next)
    for (int32_t i = 0; i < s->count; ++i) {
      const KLRenderSegmentEntry& e = s->entries[i];
      if (!e.track || !(e.sourceStart < y && x < e.sourceEnd)) continue;
      for (const KLTrack* u = q->next; u; u = u->next)
        if (u == e.track) {
          if (Depends(u, e.sourceStart, e.sourceEnd, p, t0, t1, depth + 1)) return true;
          break;
        }
    }
  return false;
}

void Propagate(KLProject* project, KLTrack* p, double t0, double t1, int depth);

bool ReadsMarker(const KLClip* clip)
{
  const KLTrack* marker = KLPrevTrackMarker();
  const int n = InputCount(clip);
  for (int i = 0; i < n; ++i)
    if (InputTrack(clip, i) == marker) return true;
  return false;
}

// Announces the change and carries it into every project that nests this
// one: the top track of a project is what its group clips show.
void NotifyChanged(KLTrack* track, double t0, double t1, int depth)
{
  if (g_hooks.segmentChanged) g_hooks.segmentChanged(track, t0, t1);
  KLProject* inner = track->project;
  // What a timeline shows is its top track: its pre-rendered frames are stale.
  if (!track->prev && inner)
    if (KLBackgroundInvalidateFn bg = g_bgInvalidate.load()) bg(inner, t0, t1);
  if (track->prev || !inner || depth > kMaxDepth) return;
  // Into every project that nests this one, whether or not its "used by other
  // projects" flag is set: groups made in memory never get the flag.
  for (KLProject* q = KLProjectFirst(); q; q = q->next) {
    if (q == inner) continue;
    for (KLTrack* t = q->tracks; t; t = t->next)
      for (const KLClip* c = t->clips; c; c = c->next) {
        if (c->nested != inner) continue;
        const double c0 = c->start, c1 = c->end, s0 = c->sourceStart, s1 = c->sourceEnd;
        double a = c0, b = c1;
        if (s1 - s0 != 0) {
          a = c0 + (c1 - c0) * (t0 - s0) / (s1 - s0);
          b = c0 + (c1 - c0) * (t1 - s0) / (s1 - s0);
          if (a > b) std::swap(a, b);
          // The clip shows nothing of its group outside its own span.
          a = std::max(a, c0);
          b = std::min(b, c1);
        }
        if (a < b) Propagate(q, t, a, b, depth + 1);
      }
  }
}

void Propagate(KLProject* project, KLTrack* p, double t0, double t1, int depth)
{
  (void)project;
  SegmentsDrop(p, t0, t1);
  NotifyChanged(p, t0, t1, depth);
  for (KLTrack* q = p->prev; q; q = q->prev) {
    KLTrackRenderState* st = StateOf(q);
    if (!st) continue;
    for (KLRenderSegment* s = st->segments; s; s = s->next) s->marks |= KL_SEG_PENDING;
    for (KLRenderSegment* s = st->segments; s; s = s->next)
      if ((s->marks & KL_SEG_PENDING) && !(s->marks & KL_SEG_PROPAGATED) &&
          Depends(q, s->start, s->end, p, t0, t1, 0)) {
        s->marks = uint16_t((s->marks | KL_SEG_PROPAGATED) & ~KL_SEG_PENDING);
        NotifyChanged(q, s->start, s->end, depth);
      }
    ClearMarks(q, KL_SEG_PENDING);
  }
  for (KLTrack* q = p; q; q = q->prev) ClearMarks(q, KL_SEG_PROPAGATED);
}

// Cancels, one at a time, every live request of the track that `hit` picks.
template <class F>
void CancelWhere(KLTrack* track, F hit)
{
  for (;;) {
    KLTrackRenderState* st = StateOf(track);
    KLRenderRequest* rq = st ? st->requests : nullptr;
    while (rq && ((rq->flags & (KL_RQ_CANCELLED | KL_RQ_NOTIFYING)) || !hit(rq))) rq = rq->trackNext;
    if (!rq) return;
    RequestCancel(rq, 0);
  }
}

// T came between U and the track below it: what U read of that track it now
// reads through T.
void Relink(KLProject* project, KLTrack* t)
{
  KLTrack* u = t->prev;
  if (!u) {
    NotifyChanged(t, 0, KL_TIME_MAX, 0);
    return;
  }
  KLTrack* d = t->next;
  if (!d) {
    // U showed nothing below it; now it shows T.
    KLTrackRenderState* su = StateOf(u);
    for (KLRenderSegment* s = su ? su->segments : nullptr; s;) {
      const double end = s->end;
      Propagate(project, u, s->start, s->end, 0);
      s = su->segments;
      while (s && !(s->end > end)) s = s->next;
    }
    return;
  }
  KLTrackRenderState* su = StateOf(u);
  KLTrackRenderState* st = TrackState(t);
  for (KLRenderSegment* s = su ? su->segments : nullptr; s; s = s->next) {
    double b = 0, e = 0;
    bool named = false;
    for (int32_t i = 0; i < s->count; ++i)
      if (s->entries[i].track == d) {
        if (!named) {
          b = s->entries[i].sourceStart;
          e = s->entries[i].sourceEnd;
          named = true;
        }
        s->entries[i].track = t;
      }
    if (!named || !st) continue;
    // Segments of one track never overlap: a span T already has takes the
    // read into its own entry.
    KLRenderSegment* over = st->segments;
    while (over && !(over->start < e && b < over->end)) over = over->next;
    if (over) {
      EntryAdd(st, over, d, s->start, s->end);
      continue;
    }
    KLRenderSegment* n = SegmentNew(1);
    if (!n) {
      KLDebugMessage("RenderSegmentRqAdd: Memory Allocation ERROR");
      continue;
    }
    n->start = b;
    n->end = e;
    n->entries[0] = {s->start, s->end, d};
    SegmentInsert(st, n);
  }
}

// Forgets every entry that names the track.
void ScrubEntries(const KLTrack* gone, const KLProject* project)
{
  auto scrub = [gone](const KLProject* p) {
    for (const KLTrack* t = p->tracks; t; t = t->next) {
      const KLTrackRenderState* st = StateOf(t);
      for (KLRenderSegment* s = st ? st->segments : nullptr; s; s = s->next)
        for (int32_t i = 0; i < s->count; ++i)
          if (s->entries[i].track == gone) s->entries[i].track = nullptr;
    }
  };
  bool listed = false;
  for (KLProject* p = KLProjectFirst(); p; p = p->next) {
    scrub(p);
    listed = listed || p == project;
  }
  if (project && !listed) scrub(project);
}

}  // namespace

namespace klrender {

const KLRenderTimelineHooks& TimelineHooks() { return g_hooks; }

}  // namespace klrender

void RenderSetBackgroundInvalidate(KLBackgroundInvalidateFn fn) { g_bgInvalidate.store(fn); }

void RenderSetTimelineHooks(const KLRenderTimelineHooks* hooks)
{
  KLLocker lock;
  g_hooks = hooks ? *hooks : KLRenderTimelineHooks{};
}

void RenderSegmentRqAdd(KLTrack* a, double ta, KLTrack* b, double tb)
{
  if (!a || !b || !std::isfinite(ta) || !std::isfinite(tb)) return;
  KLLocker lock;
  KLTrackRenderState* st = TrackState(a);
  if (!st) return;
  KLRenderSegment* seg = nullptr;
  for (KLRenderSegment* s = st->segments; s; s = s->next)
    if (s->end > ta + kEps) {
      if (s->start <= ta + kEps) seg = s;
      break;
    }
  if (!seg) {
    // The free span around ta: its clip, or the gap it lies in, kept clear
    // of the track's other segments.
    double lo, hi;
    const KLClip* clip = KLTrackClipAt(a, ta);
    if (clip) {
      lo = clip->start;
      hi = clip->end;
    } else if (!KLTrackGapAt(a, ta, &lo, &hi)) {
      return;
    }
    if (KLRenderSegment* first = st->segments) {
      if (!(ta > first->start)) {
        hi = std::min(hi, first->start);
      } else {
        KLRenderSegment* before = first;
        while (before->next && before->next->start < ta) before = before->next;
        lo = std::max(lo, before->end);
        if (before->next && before->next->start < hi) hi = before->next->start;
      }
    }
    // About one second, on whole seconds where they lie well inside.
    const double length = hi - lo;
    if (length < kEps) return;
    if (length > 1.00001) {
      if (length < 2.0) {
        const double middle = (lo + hi) / 2;
        if (ta < middle) hi = middle;
        else lo = middle;
      } else {
        const double sec = std::clamp(ta + kEps, -9.0e15, 9.0e15);
        double s = double((long long)sec);
        if (s > ta) s -= 1;
        if (s - lo > 0.25 && hi - s > 0.25) lo = s;
        if (lo + 1 < hi && ta < lo + 1) hi = lo + 1;
      }
    }
    if (!(seg = SegmentNew(clip ? std::clamp(InputCount(clip), 0, kMaxEntries - 1) + 1 : 1))) {
      KLDebugMessage("RenderSegmentRqAdd: Memory Allocation ERROR");
      return;
    }
    seg->start = lo;
    seg->end = hi;
    SegmentInsert(st, seg);
  }
  EntryAdd(st, seg, b, tb, tb + kReadSpan);
}

void RenderSegmentsFree(KLTrack* track)
{
  if (!track) return;
  KLLocker lock;
  if (KLTrackRenderState* st = StateOf(track))
    while (st->segments) SegmentFree(st, st->segments);
  ScrubEntries(track, track->project);
}

void RenderChangePropagate(KLProject* project, KLTrack* track, double t0, double t1)
{
  if (!track) return;
  KLLocker lock;
  Propagate(project, track, t0, t1, 0);
}

void RenderTrackRangeChanged(KLTrack* track, double t0, double t1)
{
  if (!track) return;
  KLLocker lock;
  if (KLTrackRenderState* st = StateOf(track)) {
    for (KLRenderRequest* rq = st->requests; rq; rq = rq->trackNext)
      if (t0 <= rq->time + kEps && rq->time < t1) rq->flags |= KL_RQ_MARK;
    for (;;) {
      KLRenderRequest* rq = st->requests;
      while (rq && !(rq->flags & KL_RQ_MARK)) rq = rq->trackNext;
      if (!rq) break;
      rq->flags &= ~KL_RQ_MARK;
      RequestCancel(rq, 0);
    }
  }
  Propagate(track->project, track, t0, t1, 0);
}

void RenderTrackInserted(KLTrack* track)
{
  if (!track) return;
  KLLocker lock;
  // What the track above showed of the track below (fall-through, or an
  // input that names the previous track) is now the new track's.
  if (KLTrack* u = track->prev)
    CancelWhere(u, [u](const KLRenderRequest* rq) {
      const KLClip* clip = KLTrackClipAt(u, rq->time);
      return (rq->flags & KL_RQ_PASS) || !clip || ReadsMarker(clip);
    });
  const KLTrack* below = track->next;
  for (KLProject* p = KLProjectFirst(); p; p = p->next)
    for (KLTrack* t = p->tracks; t; t = t->next)
      CancelWhere(t, [below](const KLRenderRequest* rq) {
        return (rq->flags & KL_RQ_PASS) && (!rq->inputs || (below && rq->inputs->request->track == below));
      });
  Relink(track->project, track);
}
