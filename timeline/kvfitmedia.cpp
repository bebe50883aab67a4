// The clip's length after a change of its media.
#include "kvfitmedia.h"

#include "kvgroups_p.h"
#include "kvtransitions.h"

#include <algorithm>
#include <cmath>

using namespace kvg;

namespace {

double mid(const KLClip* c) { return (c->start + c->end) / 2; }
KLClip* at(KLTrack* t, double time) { return t ? KLTrackClipAt(t, time) : nullptr; }

struct Fit {
  KLClip* C;
  KLTrack* H;
  KLTrack* U;
  double fps, f;
  double in, out;

  // A new range; the filters found at the old midpoint follow.
  void range(KLClip* c, double s, double e)
  {
    // Taken before the range changes: the filters still lie over the old midpoint.
    const double probe = mid(c);
    KVClipSetRange(c, s, e, false);
    KVClipFiltersFollow(c, probe, false);
  }
  // The clip's own new end: the new media's limits stay as they were set.
  void endC(double e)
  {
    range(C, C->start, e);
    // KVClipSetRange shifts the media by as much as the edges move. With media already set to [0,
    // 6], shortening the clip from [0, 10] to [0, 6] would leave [0, 2]; this restores [0, 6].
    KVClipTrim(C, in, out);
  }
  void report(double s, double e) { KVTrackNotifyRange(H, s, e); }
  void recentre(KLClip* t)
  {
    // Rounds the middle down to a whole frame: [1, 1.2] at 25 fps gives 27.5 frames, so 27 and a
    // cut at 1.08. A one-frame transition [1, 1.04] would get its own start, so the exact middle
    // 1.02 is used.
    double cut = std::trunc((t->start + t->end) * fps / 2 + kEps) / fps;
    if (cut <= t->start + kEps || cut + kEps >= t->end) cut = mid(t);
    setCut(t, cut);
  }
  void recentreOutside(KLClip* t)
  {
    const double cut = cutOf(t);
    if (cut <= t->start || cut >= t->end) recentre(t);
  }
  void recentreAfterEnd(KLClip* t)
  {
    if (cutOf(t) > t->end) recentre(t);
  }
  void moveCut(KLClip* t, double d) { setCut(t, cutOf(t) + d); }
  // The clip a transition's input shows at its midpoint; null for the
  // underlay or nothing.
  KLClip* sideOf(KLClip* t, int i) { return at(laneReadBy(H, input(t, i)), mid(t)); }
  KLClip* outgoing(KLClip* t) { return sideOf(t, 0); }
  KLClip* incoming(KLClip* t) { return sideOf(t, 1); }
  void remove(KLClip* t) { KVTransitionRemove(t); }

  // I ends at e, its outgoing clip with it.
  void intoEndsAt(KLClip* I, double e)
  {
    KLClip* o = outgoing(I);
    range(I, I->start, e);
    recentreAfterEnd(I);
    if (o) range(o, o->start, I->end);
  }

  void shorterFillOrOverwrite(KLClip* I, KLClip* O, double S, double E0, double l);
  void shorterInsert(KLClip* I, KLClip* O, double S, double E0, double l);
  void longerInsert(KLClip* I, KLClip* O, double S, double E0, double l);
  void longerOverwrite(KLClip* I, KLClip* O, double E0, double l, double S);
  int longerFill(KLClip* O, double S, double E0, double l);
};

// Pulls the clip's end in to e and leaves later clips where they are. O shrinks, slides left or
// turns into a fade from the underlay, depending on what it leads to and how much of it the clip
// still reaches.
void Fit::shorterFillOrOverwrite(KLClip* I, KLClip* O, double S, double E0, double l)
{
  const double d = (E0 - S) - l, e = S + l;
  endC(e);
  report(S, E0);
  if (I && O) {
    if (readsLane(H, input(O, 1))) {
      if (e > O->start + kEps) {
        range(O, O->start, e);
        if (cutOf(O) <= O->start || cutOf(O) >= O->end) recentre(O);
      } else {
        // The clip no longer reaches O, so the clip coming in fades up from the underlay instead.
        setInput(O, 0, U);
      }
    } else if (I->end + f > e) {
      // Less than a frame would be left for the fade-out after I.
      remove(O);
    } else {
      range(O, std::max(O->start - d, I->end), e);
      moveCut(O, -d);
      recentreOutside(O);
    }
    if (e < I->end) intoEndsAt(I, e);
  } else if (I) {
    if (e < I->end) intoEndsAt(I, e);
  } else if (O) {
    if (input(O, 1) == U) {
      // A fade-out keeps its length while it fits. For a clip [0, 10] with fade [9, 10], l = 6
      // gives [5, 6]; l = 0.5 gives [0, 0.5], held at the clip's start.
      range(O, O->start - d < S ? S : O->start - d, e);
    } else if (O->start + f > e + kEps) {
      setInput(O, 0, U);
      if (O->start + kEps < e) range(O, e, O->end);
    } else {
      range(O, O->start, e);
    }
    recentreOutside(O);
  }
}

void Fit::shorterInsert(KLClip* I, KLClip* O, double S, double E0, double l)
{
  const double d = (E0 - S) - l, e = S + l;
  double visFrom, visTo;
  // Read before endC, because the visible end depends on the transition found at the old end.
  KVClipVisibleRange(C, &visFrom, &visTo);
  if (I) {
    endC(e);
    report(S, E0);
    if (O) {
      double amount = d;
      if (I->end + f > e) {
        remove(O);
        // The next clip was visible from O's cut, not from E0. With E0 = 10, the cut at 9 and e =
        // 4, the gap to close is 5, not d = 6.
        amount = visTo - e;
        intoEndsAt(I, e);
      } else if (I->end >= O->start - d) {
        // The incoming clip is placed d too late on purpose: closing the gap by d then brings it
        // to I's end, where O starts. It is looked up before O's range changes.
        if (KLClip* in = incoming(O)) range(in, I->end + d, in->end);
        range(O, I->end, e);
        moveCut(O, -d);
        recentreOutside(O);
      }
      KVGroupCloseGap(H, I->end + kEps, amount);
    } else {
      if (e < I->end) intoEndsAt(I, e);
      KVGroupCloseGap(H, e, d);
    }
    return;
  }
  endC(e);
  report(S, E0);
  if (!O) {
    KVGroupCloseGap(H, e, d);
  } else if (O->start - d + kEps < S) {
    if (l <= f) {
      setInput(O, 0, U);
      remove(O);
    } else {
      if (KLClip* in = incoming(O)) range(in, S + d, in->end);
      range(O, S, O->end - d);
      moveCut(O, -d);
      recentreOutside(O);
    }
    KVGroupCloseGap(H, S + kBefore, d);
  } else {
    KVGroupCloseGap(H, O->start, d);
  }
}

void Fit::longerInsert(KLClip* I, KLClip* O, double S, double E0, double l)
{
  const double g = l - (E0 - S);
  if (O) {
    // Decided before the shift, which moves the clip too when it starts no earlier than O. Its end
    // is then already right and its start has to go back to S.
    const bool movesC = C->start >= O->start - kEps;
    KVGroupShiftFrom(H, O->start, g);
    if (movesC) range(C, S, C->end);
    else endC(S + l);
  } else {
    KVGroupShiftFrom(H, I ? I->end : E0, g);
    endC(S + l);
  }
  KVClipTrim(C, in, out);
  report(S, std::max(E0, C->end));
}

// Takes E0, l and S in that order, unlike the other methods. First clears what starts between the
// old end and N, then extends the clip and carries O along to the new end.
void Fit::longerOverwrite(KLClip* I, KLClip* O, double E0, double l, double S)
{
  const double N = S + l;
  auto inSpan = [&](const KLClip* c) { return c->start >= E0 - kEps && c->start < N - kEps; };
  // Each edit may unlink the current clip or change the list, so the scan starts over. It ends
  // because whatever was edited is gone or now starts at N, outside the span.
  for (bool again = true; again;) {
    again = false;
    for (KLClip* t = H->clips; t; t = t->next) {
      if (t == I || t == O || !inSpan(t)) continue;
      if (t->end <= N + kEps) {
        remove(t);
      } else {
        KLClip* in = incoming(t);
        range(t, N, t->end);
        if (in) range(in, t->start, in->end);
        if (cutOf(t) <= t->start || cutOf(t) >= t->end) recentre(t);
      }
      again = true;
      break;
    }
  }
  // O's incoming clip is spared from the clearing below and fitted to O's new place afterwards.
  KLClip* keep = O ? incoming(O) : nullptr;
  for (KLTrack* lane : {KVGroupLaneA(H), KVGroupLaneB(H)})
    for (bool again = true; again;) {
      again = false;
      for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
        if (c == C || c == keep || !inSpan(c)) continue;
        if (c->end <= N + kEps) KVGroupClipRemove(c);
        else range(c, N, c->end);
        again = true;
        break;
      }
    }
  endC(N);
  if (O) {
    // Measured before O moves: O [8, 10] with its cut at 9 and N = 14 becomes [12, 14] with the
    // cut at 13.
    const double len = O->end - O->start, dt = N - O->end;
    range(O, N - len, N);
    moveCut(O, dt);
    recentreOutside(O);
    if (keep) {
      if (keep->end - O->start < f) {
        KVGroupClipRemove(keep);
        setInput(O, 1, U);
      } else {
        range(keep, O->start, keep->end);
      }
    }
  }
  report(S, N);
  // Removed clips can leave neighbours on the same lane, so the A/B order is rebuilt last.
  KVGroupRealternate(H);
}

// Grows the clip no further than the visible start m of the next clip M, trimming the media to
// whatever length was reached, then fits the transitions around the new end.
int Fit::longerFill(KLClip* O, double S, double E0, double l)
{
  const double g = l - (E0 - S);
  KLClip* M = KVGroupNextClip(H, C);
  if (!M) {
    endC(S + l);
    report(S, S + l);
    if (O) {
      range(O, O->start + g, O->end + g);
      moveCut(O, g);
    }
    return 1;
  }
  double m, mTo;
  KVClipVisibleRange(M, &m, &mTo);
  int result = 1;
  double growth = g;
  if (E0 >= m - kEps) {
    // No room: the clip keeps its length and the media give way. For a clip [0, 5] and new media
    // [2, 12] they are trimmed to [2, 7].
    result = KVClipTrim(C, in, in + (E0 - S));
    growth = 0;
  } else if (S + l > m + kEps) {
    // Part of the room: a clip [0, 5] wanting 10 with m = 8 ends at 8, so growth is 3.
    range(C, S, m);
    result = KVClipTrim(C, in, in + (m - S));
    growth = m - E0;
  } else {
    endC(S + l);
  }
  report(S, std::max(E0, C->end));
  if (growth == 0) return result;
  const double cEnd = C->end;
  if (O) {
    KLClip* after = O->next;
    // The limit for O: the start of the following transition if that begins by m, else m itself.
    const double c = after && after->start <= m + kEps ? after->start : m;
    if (O->end + growth > c + kEps) {
      if (c - (O->start + growth) < f) {
        KLClipFree(O);
        O = nullptr;
      } else {
        range(O, O->start + growth, cEnd);
      }
    } else {
      range(O, O->start + growth, O->end + growth);
    }
    if (O) {
      moveCut(O, growth);
      setCut(O, std::clamp(cutOf(O), O->start, O->end));
    }
    if (M->start + kEps < cEnd) {
      // M's hidden head lies under the grown clip, so M starts at cEnd; its transition follows, or
      // goes when under a frame of it would remain.
      range(M, cEnd, M->end);
      if (after && after->start < cEnd) {
        if (after->end - M->start < f) remove(after);
        else range(after, M->start, after->end);
      }
    }
  } else if (KLClip* n2 = at(H, cEnd - kBefore)) {
    if (same(n2->end, cEnd)) {
      // This transition ends exactly at the clip's new end, so it can blend from the clip rather
      // than from the underlay.
      setInput(n2, 0, laneOutput(H, C->track));
    } else if (n2->end > cEnd + f) {
      range(M, cEnd, M->end);
      range(n2, M->start, n2->end);
      setInput(n2, 0, U);
    } else {
      remove(n2);
    }
  }
  return result;
}

} // namespace

int KVClipFitMedia(KLClip* clip, double fps, int mode)
{
  if (!clip || !clip->track) return 0;
  double in = 0, out = 0;
  if (!KVClipMediaLimits(clip, nullptr, &in, &out, nullptr)) return 0;
  KLTrack* H = KVStoryTrackGroupHead(clip->track);
  if (!H) return 0;
  // Written as a negation so that NaN falls back to 25 as well.
  if (!(fps > 0)) fps = 25;
  Fit fit{clip, H, KVGroupUnderlay(H), fps, 1.0 / fps, in, out};
  // Saved up front, as the clip's own start and end change during the edits.
  const double S = clip->start, E0 = clip->end, len0 = E0 - S;
  const double l = std::max(out - in, fit.f);
  if (std::fabs(len0 - l) < kEps) return 1;
  KLClip* I = KVTransitionInto(clip, H);
  KLClip* O = KVTransitionOutOf(clip, H);
  if (l < len0) {
    // Modes 0 and 2 differ only when the clip grows; shortening is the same for both.
    if (mode == 1) fit.shorterInsert(I, O, S, E0, l);
    else fit.shorterFillOrOverwrite(I, O, S, E0, l);
    return 1;
  }
  if (mode == 1) {
    fit.longerInsert(I, O, S, E0, l);
    return 1;
  }
  if (mode == 2) {
    fit.longerOverwrite(I, O, E0, l, S);
    return 1;
  }
  return fit.longerFill(O, S, E0, l);
}
