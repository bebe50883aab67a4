// Trim limits, snapping and the trim step.
#include "kvtrim.h"

#include "kvgroups_p.h"
#include "kvmoves.h"

#include "core/klcore.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using namespace kvg;

namespace {

// Works out how far a trim may go and then carries it out. A clip's start edge takes part when
// `selected` is set, its end edge when `marked` is set. KVTrimLimits merges the limits of such
// clips into one KVTrimRange, KVTrimDelta clamps and snaps the wanted delta with it, and
// KVTrimApply moves the edges without checking the limits again, so it needs a delta that
// KVTrimDelta has passed. A lane clip joined to a transition reaches to the transition's far side,
// so trimming its joined edge mostly shifts the cut point and leaves the edge where it is.
bool whole(const KLClip* c) { return c && c->selected && c->marked; }
// Raises v to x. On a lower limit this can only tighten; on snapHigh it widens the snapped span.
void atLeast(double& v, double x) { v = std::max(v, x); }
void atMost(double& v, double x) { v = std::min(v, x); }

// The lane clip a transition's input shows at its middle; null for the
// underlay or anything else.
KLClip* laneClip(KLTrack* head, KLClip* t, int i)
{
  KLTrack* lane = laneReadBy(head, input(t, i));
  return lane ? KLTrackClipAt(lane, (t->start + t->end) / 2) : nullptr;
}

// The transition on the head that the clip comes in by (at its start) or
// goes out by (at its end).
KLClip* incomingOf(KLTrack* head, KLClip* c)
{
  // The small step inside the clip keeps a neighbour that only touches its start from being found.
  KLClip* t = KLTrackClipAt(head, c->start + kEps);
  return t && input(t, 1) == laneOutput(head, c->track) ? t : nullptr;
}
KLClip* outgoingOf(KLTrack* head, KLClip* c)
{
  KLClip* t = KLTrackClipAt(head, c->end - kBefore);
  return t && input(t, 0) == laneOutput(head, c->track) ? t : nullptr;
}

bool limits(KLClip* c, double* ms, double* in, double* out, double* me)
{
  return KVClipMediaLimits(c, ms, in, out, me) != 0;
}

KLTrack* otherLane(KLTrack* head, KLTrack* lane)
{
  KLTrack* a = KVGroupLaneA(head);
  return lane == a ? KVGroupLaneB(head) : a;
}

// Narrows r by what clip w allows: g is the lowest and h the highest delta for this clip alone,
// with f the length of one frame. Start edge and end edge are handled in turn, and for a whole
// clip both sets of limits apply.
void clipLimits(KLClip* w, double f, KVTrimRange& r)
{
  KLTrack* track = w->track;
  KLTrack* head = track->kind == KL_TRACK_MIXING ? track : KVStoryTrackGroupHead(track);
  const bool isTransition = track->kind == KL_TRACK_MIXING;
  const bool lane = head && !isTransition;
  double g = -KL_TIME_MAX, h = KL_TIME_MAX;
  double ms, in, out, me;
  if (w->selected) {
    if (!w->prev) {
      g = -w->start;
    } else {
      // Whole clips in front travel along, so the first clip that is not whole sets the limit. If
      // only its end moves, it may shrink to nothing; if its end stays, the gap behind it is the
      // room: an end at 4 and a next start at 6 give -2.
      KLClip* p = w->prev;
      while (whole(p) && p->prev) p = p->prev;
      if (p->marked) g = whole(p) ? -p->start : p->start - p->end;
      else g = p->end - p->next->start;
    }
    if (!w->marked) {
      // With the end fixed, the clip must keep at least one frame, and its start can go left only
      // as far as there is media before its in point.
      h = w->end - f - w->start;
      if (limits(w, &ms, &in, &out, &me)) atLeast(g, ms - in);
    }
    if (isTransition && head) {
      // The clip under the transition's first input must still begin a frame before the transition
      // does, and the start may not pass the cut point unless that clip's end moves too.
      const double k = cutOf(w);
      if (KLClip* o = laneClip(head, w, 0)) {
        if (!o->selected) atLeast(g, o->start + f - w->start);
        if (!o->marked) atMost(h, k - w->start);
      } else {
        double g0 = 0, g1 = 0;
        KVGroupGapAt(head, w->start - kEps, &g0, &g1);
        if (g1 - g0 < kEps) g = 0;
        else atLeast(g, g0 - w->start);
      }
      if (KLClip* i = laneClip(head, w, 1)) {
        if (!i->selected) atMost(h, k - w->start);
        // The incoming clip's start follows the transition's start, so its spare media limits the
        // way left.
        if (limits(i, &ms, &in, &out, &me)) atLeast(g, ms - in);
      }
    } else if (lane) {
      if (KLClip* in1 = incomingOf(head, w)) {
        KLClip* t = in1;
        const double k = cutOf(t);
        // Trimming this edge moves the cut point, which has to stay inside the transition.
        atLeast(g, t->start - k);
        atMost(h, t->end - k);
        KLClip* o = laneClip(head, t, 0);
        if (o && !o->marked) {
          // The clip on the other side keeps its end, so this edge either stays or leaves the
          // transition altogether. With the cut at 10 and the transition's end at 12, deltas
          // between 0 and 2 snap to one of these two.
          g = 0;
          atMost(r.snapLow, 0);
          atLeast(r.snapHigh, t->end - k);
        }
      } else {
        KLClip* t = nullptr;
        for (KLClip* x = head->clips; x; x = x->next)
          if (x->end <= w->start + kEps) t = x;
        if (!t) t = head->clips;
        // The last transition before the clip has a free second input, which the clip can join.
        // Its start may then go as far as the cut point but not rest between there and the
        // transition's end. For a transition over 8 to 12 cut at 10 and a clip starting at 15, the
        // snap points are -5 and -3.
        if (t && t->end <= w->start + kEps && input(t, 1) == KVGroupUnderlay(head) && g + w->start < t->end) {
          const double k = cutOf(t);
          atLeast(g, k - w->start);
          atMost(r.snapLow, k - w->start);
          atLeast(r.snapHigh, t->end - w->start);
          // Joining needs media back to the transition's start. A whole clip brings its in point
          // to the cut, so it needs only the part before the cut; without enough media the clip
          // stops at the transition's end.
          if (limits(w, &ms, &in, &out, &me) && in - ms < (whole(w) ? k - t->start : w->start - t->start))
            g = t->end - w->start;
        } else {
          // With no transition to join, the clip may not run over an earlier clip of the other
          // lane whose end stays put.
          KLTrack* other = otherLane(head, track);
          for (KLClip* c = other ? other->clips : nullptr; c; c = c->next)
            if (c->end <= w->start + kEps && !c->marked) atLeast(g, c->end - w->start);
        }
      }
      if (KLClip* t2 = outgoingOf(head, w))
        if (!t2->selected) atMost(h, t2->start - w->start);
    }
  }
  // The end edge mirrors the start edge: media after the out point, the next clips and the
  // transition behind take the place of those in front.
  if (w->marked) {
    if (!w->next) {
      h = std::min(h, KL_TIME_MAX - w->end);
    } else {
      KLClip* p = w->next;
      while (whole(p) && p->next) p = p->next;
      if (p->selected) atMost(h, whole(p) ? KL_TIME_MAX - p->end : p->end - p->start);
      else atMost(h, p->start - p->prev->end);
    }
    if (!w->selected) {
      g = w->start + f - w->end;
      if (limits(w, &ms, &in, &out, &me)) atMost(h, me - out);
    }
    if (isTransition && head) {
      const double k = cutOf(w);
      if (KLClip* o = laneClip(head, w, 0)) {
        if (!o->marked) atLeast(g, k - w->end);
        if (limits(o, &ms, &in, &out, &me)) atMost(h, me - out);
      }
      if (KLClip* i = laneClip(head, w, 1)) {
        if (!i->marked) atMost(h, i->end - w->end);
        if (!i->selected) atLeast(g, k - w->end);
      } else {
        double g0 = 0, g1 = 0;
        KVGroupGapAt(head, w->end, &g0, &g1);
        if (g1 - g0 < kEps) h = 0;
        else atMost(h, g1 - w->end);
      }
    } else if (lane) {
      if (KLClip* out0 = outgoingOf(head, w)) {
        KLClip* t = out0;
        const double k = cutOf(t);
        atMost(h, t->end - k);
        atLeast(g, t->start - k);
        KLClip* i = laneClip(head, t, 1);
        // The next clip keeps its start, so this end either stays or draws back to the
        // transition's start, where KVTrimApply cuts the link.
        if (i && !i->selected) {
          atMost(h, i->start - w->end);
          atLeast(r.snapHigh, 0);
          atMost(r.snapLow, t->start - k);
        }
      } else {
        KLClip* t = nullptr;
        for (KLClip* x = head->clips; x && !t; x = x->next)
          if (x->start >= w->end - kEps) t = x;
        if (!t)
          for (KLClip* x = head->clips; x; x = x->next) t = x;
        if (t && t->start >= w->end - kEps && input(t, 0) == KVGroupUnderlay(head) && h + w->end > t->start) {
          const double k = cutOf(t);
          atMost(h, k - w->end);
          atLeast(r.snapHigh, k - w->end);
          atMost(r.snapLow, t->start - w->end);
          if (limits(w, &ms, &in, &out, &me) && me - out < (whole(w) ? t->end - k : t->end - w->end))
            h = t->start - w->end;
        } else {
          KLTrack* other = otherLane(head, track);
          for (KLClip* c = other ? other->clips : nullptr; c; c = c->next)
            if (c->start >= w->end - kEps && !c->selected) atMost(h, c->start - w->end);
        }
      }
      if (KLClip* t2 = incomingOf(head, w))
        if (!t2->marked) atLeast(g, t2->end - w->end);
    }
  }
  // Zero is kept in every clip's range, so a delta of 0 stays allowed however the clips' limits
  // combine.
  atMost(g, 0);
  atLeast(h, 0);
  atLeast(r.lower, g);
  atMost(r.upper, h);
}

// Moves a clip by KLClipMoveTo, or relinks it when the move is refused, so
// that it never stays behind.
void moveClip(KLClip* c, double start, double end)
{
  if (!KLClipMoveTo(c, c->track, start, end, 0)) KVClipRelocate(c, c->track, start, end);
}

} // namespace

double KVFrameDelta(double t, double reference, double fps)
{
  // Without a usable rate, which includes NaN, the travel is returned unrounded. At 25 fps a
  // travel of 0.1 s is 2.5 frames and gives 2, or 0.08 s.
  if (!(fps > 0)) return t - reference;
  return std::trunc((t - reference) * fps + kEps) / fps;
}

KVTrimRange KVTrimLimits(KLProject* project, double fps)
{
  KVTrimRange r;
  // Without a rate the minimum clip length becomes 0.
  const double f = fps > 0 ? 1.0 / fps : 0;
  for (KLTrack* t = project ? project->tracks : nullptr; t; t = t->next) {
    if (t->kind == KL_TRACK_FILTER) continue;
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->selected || c->marked) clipLimits(c, f, r);
  }
  return r;
}

double KVTrimDelta(KLProject* project, double wanted, double fps)
{
  const KVTrimRange r = KVTrimLimits(project, fps);
  // Too little room counts as none; this also ensures that clamp gets its bounds in order.
  if (r.lower + kEps > r.upper) return 0;
  double d = std::clamp(wanted, r.lower, r.upper);
  // The default snap points are the wrong way round, so this is false until a clip sets them. A
  // tie goes to snapHigh, as does a snapLow below the lower limit.
  if (r.snapLow < d && d < r.snapHigh) {
    if (std::fabs(r.snapHigh - d) <= std::fabs(d - r.snapLow) || r.snapLow < r.lower)
      d = r.snapHigh <= r.upper ? r.snapHigh : 0;
    else
      d = r.snapLow;
  }
  return d;
}

void KVTrimApply(KLProject* project, double dt)
{
  if (!project || dt == 0) return;
  KLLocker lock;
  // A cut point between two selected edges moves once, not once per edge.
  std::set<KLClip*> cutMoved;
  auto shiftCut = [&](KLClip* t) {
    if (cutMoved.insert(t).second) setCut(t, cutOf(t) + dt);
  };
  for (KLTrack* track = project->tracks; track; track = track->next) {
    if (track->kind == KL_TRACK_FILTER) continue;
    // The clips are collected first because moving one may relink the list being walked. For a
    // move to the right they are taken from last to first, so that each goes into room already
    // cleared.
    std::vector<KLClip*> order;
    for (KLClip* c = track->clips; c; c = c->next)
      if (c->selected || c->marked) order.push_back(c);
    if (dt > 0) std::reverse(order.begin(), order.end());
    KLTrack* head = track->kind == KL_TRACK_MIXING ? track : KVStoryTrackGroupHead(track);
    for (KLClip* p : order) {
      // Taken before any change, as the calls below need the clip's old middle after its edges
      // have moved.
      const double mid = (p->start + p->end) / 2;
      if (track->kind == KL_TRACK_MIXING) {
        if (whole(p)) {
          moveClip(p, p->start + dt, p->end + dt);
          KVClipFiltersMove(p, mid);
          shiftCut(p);
        } else {
          stretch(p, p->selected ? p->start + dt : p->start, p->marked ? p->end + dt : p->end, mid);
        }
        // Both lane clips must cover the whole transition, so the outgoing clip's end and the
        // incoming clip's start are drawn to its new edges.
        if (KLClip* o = laneClip(track, p, 0))
          if (!same(o->end, p->end)) stretch(o, o->start, p->end, (o->start + o->end) / 2);
        if (KLClip* i = laneClip(track, p, 1))
          if (!same(i->start, p->start)) stretch(i, p->start, i->end, (i->start + i->end) / 2);
        continue;
      }
      // Set once a transition has settled that edge, so that the code at the end does not move it
      // a second time.
      bool incoming = false, outgoing = false;
      KLTrack* out = head ? laneOutput(head, track) : nullptr;
      if (head && out) {
        if (KLClip* t = incomingOf(head, p); t && p->selected) {
          incoming = true;
          KLClip* o = laneClip(head, t, 0);
          // The cut has reached the transition's end: the clip leaves it, and the underlay takes
          // its input.
          if (dt > 0 && !t->marked && cutOf(t) + dt >= t->end && o && !o->marked) {
            stretch(p, t->end, p->end, mid);
            setInput(t, 1, KVGroupUnderlay(head));
          } else {
            shiftCut(t);
          }
        } else if (!KLTrackClipAt(head, p->start + kEps) && p->selected && dt < 0) {
          if (KLClip* t = KLTrackClipAt(head, p->start + dt + kEps)) {
            setInput(t, 1, out);
            double in, o;
            if (whole(p)) {
              if (limits(p, nullptr, &in, &o, nullptr))
                KVClipTrim(p, in - (cutOf(t) - t->start), in + (p->end - t->start));
              moveClip(p, t->start, p->end);
              KVClipFiltersMove(p, mid);
            } else {
              stretch(p, t->start, p->end, mid);
            }
            incoming = true;
          }
        }
        if (KLClip* t = outgoingOf(head, p); t && p->marked) {
          outgoing = true;
          KLClip* i = laneClip(head, t, 1);
          if (dt < 0 && i) {
            if (!i->selected) {
              stretch(p, p->start, t->start, mid);
              setInput(t, 0, KVGroupUnderlay(head));
            }
          } else if (dt < 0 || !(i && i->selected)) {
            shiftCut(t);
          }
        } else if (!KLTrackClipAt(head, p->end - kBefore) && p->marked && dt > 0) {
          if (KLClip* t = KLTrackClipAt(head, p->end + dt - kBefore)) {
            setInput(t, 0, out);
            double in, o;
            if (whole(p)) {
              if (limits(p, nullptr, &in, &o, nullptr)) {
                // The out point came to rest at the cut, so the part of the transition after the
                // cut is added. With out 8, cut 10 and transition end 12, the new out is 10.
                const double o2 = o + t->end - cutOf(t);
                KVClipTrim(p, o2 - (t->end - p->start), o2);
              }
              moveClip(p, p->start, t->end);
              KVClipFiltersMove(p, mid);
            } else {
              stretch(p, p->start, t->end, mid);
            }
            outgoing = true;
          }
        }
      }
      if (whole(p)) {
        double in, o;
        if (incoming && outgoing) {
          // Both edges are held by transitions, so the media span slides instead: with dt 1, a
          // span of 3 to 8 becomes 2 to 7.
          if (limits(p, nullptr, &in, &o, nullptr)) KVClipTrim(p, in - dt, o - dt);
        } else if (incoming) {
          moveClip(p, p->start, p->end + dt);
        } else if (outgoing) {
          moveClip(p, p->start + dt, p->end);
        } else {
          moveClip(p, p->start + dt, p->end + dt);
        }
        KVClipFiltersMove(p, mid);
      } else if (p->selected && !incoming) {
        stretch(p, p->start + dt, p->end, mid);
      } else if (p->marked && !outgoing) {
        stretch(p, p->start, p->end + dt, mid);
      }
    }
  }
}
