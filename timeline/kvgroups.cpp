// Track groups: making them, finding lanes, outputs and heads, inserting a
// clip into the A/B alternation and repairing it after edits.
#include "kvgroups_p.h"
#include "kvtransitions.h"

#include "shell/klfacade.h"
#include "core/klcore.h"
#include "core/klinstance.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace kvg;

namespace {

// A new track set up for its place in a group; null when it was not made.
KLTrack* setUp(KLTrack* t, uint8_t kind, uint8_t content, const char* name)
{
  if (!t) return nullptr;
  t->kind = kind;
  t->content = content;
  if (name) KLTrackRename(t, name);
  return t;
}

KLTrack* newest(KLProject* p) { return p ? p->tracks : nullptr; }

// The lane clip whose filters are being carried along, with the filter
// clip found over it before anything moved.
struct Carried {
  KLClip* filter;
  KLClip* clip;
};

// Filter clips at the middle of each clip from `from` on, on the filter run
// over `lane`. The clips come in time order: each filter track is searched
// onwards.
void filtersAtMiddles(KLTrack* lane, KLClip* from, std::vector<Carried>& out)
{
  std::vector<ClipCursor> run;
  forFilterRun(lane, [&](KLTrack* ft) { run.emplace_back(ft); });
  if (run.empty()) return;
  for (KLClip* c = from; c; c = c->next) {
    const double mid = (c->start + c->end) / 2;
    for (ClipCursor& at : run)
      if (KLClip* f = at.clipAt(mid)) out.push_back({f, c});
  }
}

// Whether KLTrackClipAt(f's track, t) finds f: f covers t and the clip
// before it ends by t (a track's clips end in time order).
bool clipAtIs(const KLClip* f, double t)
{
  return f->end - KL_TIME_EPS > t && f->start - KL_TIME_EPS <= t && (!f->prev || f->prev->end - KL_TIME_EPS <= t);
}

void unlink(KLClip* c)
{
  if (c->prev) c->prev->next = c->next;
  else if (c->track && c->track->clips == c) c->track->clips = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

// Exchanges lane A's and lane B's reads of an input.
void swapLaneInput(KLClip* t, int i, KLTrack* outA, KLTrack* outB)
{
  KLTrack* in = input(t, i);
  if (in && in == outA) setInput(t, i, outB);
  else if (in && in == outB) setInput(t, i, outA);
}

// Inputs of newer tracks that read the track under a new filter track read
// the filter track instead.
void readThrough(KLTrack* filterTrack)
{
  KLTrack* under = filterTrack->next;
  for (KLTrack* t = filterTrack->prev; t; t = t->prev)
    for (KLClip* c = t->clips; c; c = c->next)
      for (int i = 0, n = KLClipInputCount(c); i < n; ++i)
        if (input(c, i) == under) setInput(c, i, filterTrack);
}

int countHeads(const KLProject* p, bool sound)
{
  int n = 0;
  for (const KLTrack* t = p->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING && (sound ? t->content != KL_CONTENT_VIDEO : t->content <= KL_CONTENT_VIDEO))
      ++n;
  return n;
}

} // namespace

// --- groups ---------------------------------------------------------------

KLTrack* KVProjectAddVideoTrack(KLProject* project)
{
  if (!project) return nullptr;
  char name[32];
  std::snprintf(name, sizeof name, "V%d", 1 + countHeads(project, false));
  KLTrack* x = newest(project);
  KLTrack* made[3] = {};
  if (x && x->content >= KL_CONTENT_SOUND) {
    while (x->next && x->next->content >= KL_CONTENT_SOUND) x = x->next;
    // Each new track lands directly older than X: the first made ends oldest.
    for (KLTrack*& t : made)
      if (!(t = KLTrackInsertAfter(x))) break;
  } else {
    for (KLTrack*& t : made)
      if (!(t = KLProjectAddTrack(project))) break;
  }
  setUp(made[0], KL_TRACK_ORDINARY, KL_CONTENT_VIDEO, nullptr);
  setUp(made[1], KL_TRACK_ORDINARY, KL_CONTENT_VIDEO, nullptr);
  return setUp(made[2], KL_TRACK_MIXING, KL_CONTENT_VIDEO, name);
}

KLTrack* KVProjectAddAudioTrack(KLProject* project)
{
  if (!project) return nullptr;
  int heads = 1, lanes = 1;
  for (const KLTrack* t = project->tracks; t; t = t->next) {
    if (t->content == KL_CONTENT_VIDEO) continue;
    if (t->kind == KL_TRACK_MIXING) ++heads;
    else if (t->kind == KL_TRACK_ORDINARY) ++lanes;
  }
  char name[32];
  std::snprintf(name, sizeof name, "a%d", lanes);
  if (!setUp(KLProjectAddTrack(project), KL_TRACK_ORDINARY, KL_CONTENT_SOUND, name)) return nullptr;
  std::snprintf(name, sizeof name, "a%d", lanes + 1);
  if (!setUp(KLProjectAddTrack(project), KL_TRACK_ORDINARY, KL_CONTENT_SOUND, name)) return nullptr;
  std::snprintf(name, sizeof name, "A%d", heads);
  return setUp(KLProjectAddTrack(project), KL_TRACK_MIXING, KL_CONTENT_SOUND, name);
}

KLTrack* KVStoryTrackGroupHead(KLTrack* track) { return KVTrackGroupHead(track); }

namespace {

// The n-th lane (1 = B, 2 = A) under the head, filter tracks skipped; the
// walk ends at the next head.
KLTrack* lane(KLTrack* track, int n)
{
  KLTrack* head = KVStoryTrackGroupHead(track);
  if (!head) return nullptr;
  for (KLTrack* t = head->next; t && t->kind != KL_TRACK_MIXING; t = t->next)
    if (t->kind == KL_TRACK_ORDINARY && --n == 0) return t;
  return nullptr;
}

} // namespace

KLTrack* KVGroupLaneA(KLTrack* track) { return lane(track, 2); }
KLTrack* KVGroupLaneB(KLTrack* track) { return lane(track, 1); }

KLTrack* KVGroupOutputA(KLTrack* head)
{
  KLTrack* b = KVGroupLaneB(head);
  return b && KVGroupLaneA(head) ? b->next : nullptr;
}
KLTrack* KVGroupOutputB(KLTrack* head)
{
  KLTrack* h = KVStoryTrackGroupHead(head);
  return h && KVGroupLaneA(h) ? h->next : nullptr;
}
KLTrack* KVGroupUnderlay(KLTrack* head)
{
  KLTrack* a = KVGroupLaneA(head);
  return a ? a->next : nullptr;
}

// --- filters and media ------------------------------------------------------

KLClip* KVClipAddFilter(KLClip* clip, const char* name)
{
  if (!clip || !clip->track || !name) return nullptr;
  KLEffectClass* cls = KLEffectFindByName(name);
  if (!cls) return nullptr;
  KLTrack* track = clip->track;
  const bool fits = track->content == KL_CONTENT_SOUND
                        ? cls->RenderAudioFunction != nullptr
                        : cls->RenderVideoFunction != nullptr || cls->RenderVideoFunctionRT != nullptr;
  if (!fits) return nullptr;
  KLTrack* ft = track->prev ? KLTrackInsertAfter(track->prev) : KLProjectAddTrack(track->project);
  if (!setUp(ft, KL_TRACK_FILTER, track->content, nullptr)) return nullptr;
  // What read the clip's track (its transitions, the next groups) reads the
  // filtered picture from now on.
  readThrough(ft);
  KLClip* f = KLClipNew(cls, ft, clip->start, clip->end);
  if (!f) return nullptr;
  if (!KLTrackPlaceClip(f, ft, clip->start, clip->end)) {
    KLClipFree(f);
    return nullptr;
  }
  setInput(f, 0, KLPrevTrackMarker());
  return f;
}

namespace {

// The class's Trim in a clip context: the query, and the apply call when
// `apply` is given (in, out).
int callTrim(KLClip* clip, double* ms, double* in, double* out, double* me, const double* apply)
{
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_CLIP;
  inst.Context->Clip = clip;
  int r = clip->cls->Trim(&inst, 0, ms, in, out, me);
  if (r && apply) {
    double newIn = apply[0], newOut = apply[1];
    r = clip->cls->Trim(&inst, 1, ms, &newIn, &newOut, me);
  }
  KLInstanceRelease(&inst);
  return r;
}

} // namespace

int KVClipTrim(KLClip* clip, double in, double out)
{
  if (!clip) return 0;
  if (clip->nested) {
    clip->sourceStart = in;
    clip->sourceEnd = out;
  }
  if (!clip->cls || !clip->cls->Trim) return 0;
  double ms = 0, i = 0, o = 0, me = 0;
  const double apply[2] = {in, out};
  return callTrim(clip, &ms, &i, &o, &me, apply);
}

int KVClipMediaLimits(KLClip* clip, double* mediaStart, double* in, double* out, double* mediaEnd)
{
  if (!clip) return 0;
  double v[4] = {0, 0, 0, 0};
  if (clip->cls && clip->cls->Trim) {
    if (!callTrim(clip, &v[0], &v[1], &v[2], &v[3], nullptr)) return 0;
  } else if (clip->nested) {
    v[1] = clip->sourceStart;
    v[2] = clip->sourceEnd;
    v[3] = KL_TIME_MAX;
  } else {
    return 0;
  }
  if (mediaStart) *mediaStart = v[0];
  if (in) *in = v[1];
  if (out) *out = v[2];
  if (mediaEnd) *mediaEnd = v[3];
  return 1;
}

// --- ranges -------------------------------------------------------------------

namespace {

// Maps every key curve of the clip's parameters from [a, b] to [0, 1].
void normalizeCurves(KLClip* clip, double a, double b)
{
  const KLDataForm* form = &clip->cls->df;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const uint32_t type = form->fields[i].type;
    for (uint32_t col = 0; col < form->fields[i].count; ++col) {
      void* e = KLDataElement(form, clip->values, int(i), int(col));
      if (!e) continue;
      if (KLDataTypePlainCurve(type)) {
        KLCurveNormalizeTimes(static_cast<KLCurve*>(e), a, b);
      } else if (type == KLDF_FLOATA) {
        KLCurveNormalizeTimes(&static_cast<KLFloatA*>(e)->curve, a, b);
      } else if (type == KLDF_UNICOLOR) {
        for (KLCurve& c : static_cast<KLUnicolor*>(e)->curve) KLCurveNormalizeTimes(&c, a, b);
      } else if (type == KLDF_CURVES3) {
        for (KLCurve& c : static_cast<KLCurveTriple*>(e)->curve) KLCurveNormalizeTimes(&c, a, b);
      }
    }
  }
}

} // namespace

int KVClipSetRange(KLClip* clip, double start, double end, bool keepKeys)
{
  if (!clip) return 1;
  KLLocker lock;
  const double oldStart = clip->start, oldEnd = clip->end;
  const double from = std::min(oldStart, start), to = std::max(oldEnd, end);
  double in = 0, out = 0;
  if (KVClipMediaLimits(clip, nullptr, &in, &out, nullptr))
    KVClipTrim(clip, start - oldStart + in, end - oldEnd + out);
  const double length = oldEnd - oldStart;
  // Keys are stored relative to the clip; a clip of no length has no scale
  // to keep them by.
  if (keepKeys && length > 0 && clip->cls && clip->values)
    normalizeCurves(clip, (start - oldStart) / length, (end - oldStart) / length);
  clip->start = start;
  clip->end = end;
  if (clip->track) {
    const KLEffectClass* cls = clip->cls;
    if (cls && (cls->RenderVideoFunction || cls->RenderVideoFunctionRT) && KLHookVideoRange)
      KLHookVideoRange(clip->track, from, to);
    if (clip->cls && clip->cls->RenderAudioFunction && KLHookAudioRange) KLHookAudioRange(clip->track, from, to);
  }
  return 1;
}

int KVClipFiltersFollow(KLClip* clip, double t, bool keepKeys)
{
  if (!clip) return 1;
  forFilterRun(clip->track, [&](KLTrack* ft) {
    if (KLClip* f = KLTrackClipAt(ft, t)) KVClipSetRange(f, clip->start, clip->end, keepKeys);
  });
  return 1;
}

int KVClipFiltersMove(KLClip* clip, double t)
{
  if (!clip) return 1;
  int ok = 1;
  forFilterRun(clip->track, [&](KLTrack* ft) {
    if (KLClip* f = KLTrackClipAt(ft, t))
      if (!KLClipMoveTo(f, ft, clip->start, clip->end, 0)) ok = 0;
  });
  return ok;
}

void KVClipRelocate(KLClip* clip, KLTrack* track, double start, double end)
{
  kvg::relocateFrom(clip, track, start, end, nullptr);
}

void kvg::relocateFrom(KLClip* clip, KLTrack* track, double start, double end, KLClip* from)
{
  if (!clip || !track) return;
  if (!clip->number) clip->number = KLProjectNextClipNumber(track->project);
  unlink(clip);
  clip->start = start;
  clip->end = end;
  clip->track = track;
  KLClip* after = nullptr;
  if (track->clips && !(start < track->clips->start)) {
    // The clips before `from` start no later than it: the walk from there
    // ends where the walk from the first clip would.
    after = from && from != clip && from->track == track && from->start <= start ? from : track->clips;
    while (after->next && after->next->start <= start) after = after->next;
  }
  clip->prev = after;
  clip->next = after ? after->next : track->clips;
  if (clip->next) clip->next->prev = clip;
  if (after) after->next = clip;
  else track->clips = clip;
}

int KVFilterAttach(KLClip* filter, KLClip* clip)
{
  if (!filter) return 0;
  unlink(filter);
  if (!clip || !clip->track) {
    KLClipFree(filter);
    return 0;
  }
  KLTrack* track = clip->track;
  KLTrack* spot = nullptr;
  forFilterRun(track, [&](KLTrack* ft) {
    if (spot) return;
    bool taken = false;
    for (KLClip* f = ft->clips; f && !taken; f = f->next)
      taken = f->start < clip->end - kEps && f->end > clip->start + kEps;
    if (!taken) spot = ft;
  });
  if (!spot) {
    KLTrack* above = track->prev;
    while (isFilter(above)) above = above->prev;
    spot = setUp(above ? KLTrackInsertAfter(above) : KLProjectAddTrack(track->project), KL_TRACK_FILTER,
                 track->content, nullptr);
    if (!spot) {
      KLClipFree(filter);
      return 0;
    }
    readThrough(spot);
  }
  if (!KLTrackPlaceClip(filter, spot, clip->start, clip->end)) {
    KLClipFree(filter);
    return 0;
  }
  if (KLClipInputCount(filter) >= 2)
    if (KLTrack* head = KVStoryTrackGroupHead(track)) setInput(filter, 1, KVGroupUnderlay(head));
  return 1;
}

int KVClipCopyFilters(KLClip* target, KLClip* source, bool selectedOnly)
{
  if (!target || !source) return 0;
  std::vector<KLClip*> filters;
  const double mid = (source->start + source->end) / 2;
  forFilterRun(source->track, [&](KLTrack* ft) {
    KLClip* f = KLTrackClipAt(ft, mid);
    if (f && (!selectedOnly || (f->selected && f->marked))) filters.push_back(f);
  });
  int ok = 1;
  for (KLClip* f : filters) {
    KLClip* copy = KLClipCopy(f, 1);
    if (!copy) {
      ok = 0;
      continue;
    }
    copy->next = copy->prev = nullptr;
    copy->selected = f->selected;
    copy->marked = f->marked;
    if (!KVFilterAttach(copy, target)) ok = 0;
  }
  return ok;
}

// --- insertion and alternation ---------------------------------------------

int KVGroupInsertClip(KLClip* clip, KLTrack* head, double start, double end)
{
  if (!clip) return 0;
  KLLocker lock;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  if (!a || !b) return 0;
  head = KVStoryTrackGroupHead(head);
  int i = 0;
  KLClip* sa = a->clips;
  for (; sa && sa->end <= start + kEps; sa = sa->next) ++i;
  KLClip* sb = b->clips;
  for (; sb && sb->end <= start + kEps; sb = sb->next) ++i;

  KLTrack* lane;
  if (sa && (sa->start < start - kEps || (same(sa->start, start) && i % 2 == 0))) {
    lane = b;
    sa = sa->next;
  } else if (sb && sb->start < start - kEps) {
    lane = a;
    sb = sb->next;
  } else {
    lane = i % 2 == 0 ? a : b;
  }

  // The filters of the clips about to change lanes, found before they move.
  std::vector<Carried> carried;
  filtersAtMiddles(a, sa, carried);
  filtersAtMiddles(b, sb, carried);

  // Exchange the tails.
  auto cut = [](KLTrack* t, KLClip* from) {
    if (!from) return;
    if (from->prev) from->prev->next = nullptr;
    else t->clips = nullptr;
    from->prev = nullptr;
  };
  auto append = [](KLTrack* t, KLClip* tail) {
    if (!tail) return;
    KLClip* last = t->clips;
    while (last && last->next) last = last->next;
    tail->prev = last;
    if (last) last->next = tail;
    else t->clips = tail;
    for (KLClip* c = tail; c; c = c->next) c->track = t;
  };
  cut(a, sa);
  cut(b, sb);
  append(a, sb);
  append(b, sa);
  for (const Carried& c : carried) KVFilterAttach(c.filter, c.clip);

  KLTrack* outA = KVGroupOutputA(head);
  KLTrack* outB = KVGroupOutputB(head);
  KLTrack* under = KVGroupUnderlay(head);
  for (KLClip* t = head->clips; t; t = t->next) {
    bool swap;
    if (t->start > start + kEps || (same(t->start, start) && end < t->end - kEps)) swap = true;
    else if (t->end < end - kEps) swap = false;
    else swap = input(t, 0) != under;
    if (!swap) continue;
    swapLaneInput(t, 0, outA, outB);
    swapLaneInput(t, 1, outA, outB);
  }
  return KLTrackPlaceClip(clip, lane, start, end);
}

void KVGroupRealternate(KLTrack* head)
{
  if (!head || head->kind != KL_TRACK_MIXING) return;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  if (!a || !b) return;
  KLTrack* outA = KVGroupOutputA(head);
  KLTrack* outB = KVGroupOutputB(head);

  // Which lane clip each transition input shows.
  struct Shown {
    KLClip* transition;
    uint32_t number[2];
  };
  std::vector<Shown> shown;
  {
    // The transitions come in time order: the lanes are searched onwards.
    ClipCursor atA(a), atB(b);
    for (KLClip* t = head->clips; t; t = t->next) {
      const double mid = (t->start + t->end) / 2;
      Shown s{t, {0, 0}};
      for (int i = 0; i < 2; ++i) {
        KLTrack* in = input(t, i);
        KLClip* c = in && in == outA ? atA.clipAt(mid) : in && in == outB ? atB.clipAt(mid) : nullptr;
        s.number[i] = c ? c->number : 0;
      }
      shown.push_back(s);
    }
  }

  // The A/B sequence in time order.
  auto transitionAt = [head](double t) { return KLTrackClipAt(head, t); };
  std::vector<KLClip*> order;
  size_t moving = 0;
  for (KLClip *ca = a->clips, *cb = b->clips; ca || cb;) {
    bool takeA;
    if (!ca) takeA = false;
    else if (!cb) takeA = true;
    else if (ca->start < cb->start - kEps) takeA = true;
    else if (ca->start >= cb->start + kEps) takeA = false;
    else if (ca->end < cb->end - kEps) takeA = true;
    else if (ca->end >= cb->end + kEps) takeA = false;
    else {
      KLClip* t = transitionAt((ca->start + ca->end) / 2);
      takeA = !(t && outB && input(t, 0) == outB);
    }
    KLClip*& from = takeA ? ca : cb;
    if (from->track != (order.size() % 2 == 0 ? a : b)) ++moving;
    order.push_back(from);
    from = from->next;
  }

  // The filters over each lane clip, found before anything moves, by the
  // clip's number. The lanes are walked in time order, so each filter track
  // is searched onwards. Nothing to find when every clip already sits on its
  // lane.
  std::unordered_map<uint32_t, std::vector<KLClip*>> filtersOf;
  if (moving) {
    std::vector<Carried> found;
    filtersAtMiddles(a, a->clips, found);
    filtersAtMiddles(b, b->clips, found);
    for (const Carried& f : found) filtersOf[f.clip->number].push_back(f.filter);
  }

  std::vector<KLClip*> carried;
  for (size_t k = 0; moving && k < order.size(); ++k) {
    KLClip* c = order[k];
    KLTrack* want = k % 2 == 0 ? a : b;
    KLTrack* old = c->track;
    if (old == want) continue;
    // The clip's own filters that are still over it on its old lane's run
    // (an earlier clip may have taken one along), from the oldest track.
    carried.clear();
    if (const auto own = filtersOf.find(c->number); own != filtersOf.end()) {
      const double mid = (c->start + c->end) / 2;
      forFilterRun(old, [&](KLTrack* ft) {
        for (KLClip* f : own->second)
          if (f->track == ft && clipAtIs(f, mid)) carried.push_back(f);
      });
    }
    // The clip two before in the sequence is on this lane by now, and no
    // later: the place is searched from there.
    relocateFrom(c, want, c->start, c->end, k >= 2 ? order[k - 2] : nullptr);
    for (KLClip* f : carried) KVFilterAttach(f, c);
  }

  outA = KVGroupOutputA(head);
  outB = KVGroupOutputB(head);
  KLTrack* under = KVGroupUnderlay(head);
  ClipCursor atA(a), atB(b);
  for (const Shown& s : shown) {
    KLClip* t = s.transition;
    const double mid = (t->start + t->end) / 2;
    KLClip* ca = atA.clipAt(mid);
    KLClip* cb = atB.clipAt(mid);
    for (int i = 0; i < 2; ++i) {
      KLTrack* in = input(t, i);
      const uint32_t n = s.number[i];
      if (ca && n && ca->number == n && in == outB) setInput(t, i, outA);
      else if (cb && n && cb->number == n && in == outA) setInput(t, i, outB);
      else if (!n && in != under) setInput(t, i, under);
    }
  }
}

void KVProjectRealternate(KLProject* project)
{
  if (!project) return;
  KLTrack* t = project->tracks;
  while (t && t->next) t = t->next;
  for (; t; t = t->prev)
    if (t->kind == KL_TRACK_MIXING) KVGroupRealternate(t);
}

// --- reading the group --------------------------------------------------------

KLClip* KVGroupClipAt(KLTrack* track, double t)
{
  if (!track) return nullptr;
  if (track->kind != KL_TRACK_MIXING) return KLTrackClipAt(track, t);
  KLTrack* a = KVGroupLaneA(track);
  KLTrack* b = KVGroupLaneB(track);
  if (KLClip* tr = KLTrackClipAt(track, t)) {
    KLTrack* lane = laneReadBy(track, input(tr, t < cutOf(tr) ? 0 : 1));
    return lane ? KLTrackClipAt(lane, t) : nullptr;
  }
  if (KLClip* c = KLTrackClipAt(a, t)) return c;
  return KLTrackClipAt(b, t);
}

KLClip* KVGroupNextClip(KLTrack* head, KLClip* clip) { return GroupWalk(head).next(clip); }

GroupWalk::GroupWalk(KLTrack* head)
    : a_(KVGroupLaneA(head)), b_(KVGroupLaneB(head)), head_(KVStoryTrackGroupHead(head)),
      outA_(a_ && b_ ? KVGroupOutputA(head_) : nullptr), outB_(a_ && b_ ? KVGroupOutputB(head_) : nullptr),
      onHead_(head_), onA_(a_), onB_(b_), startA_(a_), startB_(b_)
{
}

KLClip* GroupWalk::next(KLClip* clip)
{
  KLTrack* a = a_;
  KLTrack* b = b_;
  if (!a || !b) return nullptr;
  KLTrack* head = head_;
  KLTrack* outA = outA_;
  KLTrack* outB = outB_;
  if (!clip) {
    KLClip* fa = a->clips;
    KLClip* fb = b->clips;
    if (!fa || !fb) return fa ? fa : fb;
    if (fa->start + kEps < fb->start) return fa;
    if (fb->start + kEps < fa->start) return fb;
    KLClip* t = onHead_.clipAt(fa->start);
    return t && input(t, 0) == outB ? fb : fa;
  }
  KLTrack* x = clip->track;
  KLTrack* y = x == a ? b : a;
  // The transition out of the clip (KVTransitionOutOf).
  KLClip* t = nullptr;
  if (KLTrack* out = laneOutput(head, x)) {
    t = onHead_.clipAt(clip->end - kBefore);
    if (!t) t = onHead_.clipAt(clip->end);
    if (t && input(t, 0) != out) t = nullptr;
  }
  if (t) {
    const double mid = (t->start + t->end) / 2;
    KLTrack* in1 = input(t, 1);
    if (in1 && in1 == outB && x != b)
      if (KLClip* c = onB_.clipAt(mid)) return c;
    if (in1 && in1 == outA && x != a)
      if (KLClip* c = onA_.clipAt(mid)) return c;
  }
  KLClip* d = (y == a ? startA_ : startB_).firstFrom(clip->end);
  KLClip* n = clip->next;
  if (!d) return n;
  if (!n) return d;
  if (n->start > d->start + kEps) return d;
  if (n->start + kEps < d->start) return n;
  KLClip* u = onHead_.clipAt(d->start);
  return u && input(u, 0) == laneOutput(head, x) ? n : d;
}

void KVClipVisibleRange(KLClip* clip, double* from, double* to)
{
  if (!clip) return;
  double f = clip->start, e = clip->end;
  if (KLTrack* head = clip->track ? KVStoryTrackGroupHead(clip->track) : nullptr) {
    KLTrack* out = laneOutput(head, clip->track);
    KLClip* into = KLTrackClipAt(head, clip->start + kEps);
    if (out && into && input(into, 1) == out) f = cutOf(into);
    KLClip* outOf = KLTrackClipAt(head, clip->end - kBefore);
    if (out && outOf && input(outOf, 0) == out) e = cutOf(outOf);
  }
  if (from) *from = f;
  if (to) *to = e;
}

KLClip* KVClipNextLinked(KLClip* clip)
{
  KLTrack* head = clip && clip->track ? KVStoryTrackGroupHead(clip->track) : nullptr;
  const KVClipGuiRecord* rec = KVClipRecord(clip);
  if (!head || !rec) return nullptr;
  for (KLTrack* lane : {KVGroupLaneA(head), KVGroupLaneB(head)})
    for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
      const KVClipGuiRecord* r = KVClipRecord(c);
      if (c->start >= clip->end - kEps && r && r->linkNumber == rec->linkNumber) return c;
    }
  return nullptr;
}

void KVTrackNotifyRange(KLTrack* track, double t0, double t1)
{
  if (!track) return;
  if (track->kind != KL_TRACK_FILTER && KLHookVideoRange) KLHookVideoRange(track, t0, t1);
  if (track->kind != KL_TRACK_MIXING && KLHookAudioRange) KLHookAudioRange(track, t0, t1);
}

namespace {

// Calls f on every edit point of the project: clip edges on lanes and heads,
// cut points on heads; a track's walk stops once f says so.
template <class F> void editPoints(KLProject* p, F f)
{
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next) {
    if (t->kind == KL_TRACK_FILTER) continue;
    for (KLClip* c = t->clips; c; c = c->next) {
      if (!f(c->start, c)) break;
      f(c->end, c);
      if (t->kind == KL_TRACK_MIXING && KVClipRecord(c)) f(cutOf(c), c);
    }
  }
}

} // namespace

double KVPreviousEditPoint(KLProject* project, double t)
{
  double best = 0;
  bool found = false;
  editPoints(project, [&](double x, KLClip* c) {
    if (c->start >= t && x == c->start) return false;
    if (x < t - kEps && (!found || x > best)) {
      best = x;
      found = true;
    }
    return true;
  });
  return found ? best : 0;
}

double KVNextEditPoint(KLProject* project, double t)
{
  double best = t;
  bool found = false;
  editPoints(project, [&](double x, KLClip*) {
    if (x > t + kEps && (!found || x < best)) {
      best = x;
      found = true;
    }
    return true;
  });
  return best;
}
