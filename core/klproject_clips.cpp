// Clips: creation and deletion with their plug-in callbacks, copies, placing
// on a track (exact) and moving between tracks (tolerant, with snapping).
#include "klproject_p.h"
#include "klclipdetach.h"

#include "klcore.h"
#include "klgeo.h"
#include "core/klinstance.h"

#include <cmath>
#include <cstdlib>

namespace {

// The clip after which a span [start, end] goes on the track in a tolerant
// insert, ignoring `self`; *head is set when it goes first. False when the
// span does not fit.
bool findSlot(const KLTrack* track, const KLClip* self, double start, double end, KLClip** after,
              bool* head)
{
  auto skip = [self](KLClip* c) {
    while (c && c == self) c = c->next;
    return c;
  };
  KLClip* first = skip(track->clips);
  *after = nullptr;
  *head = !first || first->start + KL_TIME_EPS >= end;
  if (*head) return true;
  KLClip* c = first;
  for (KLClip* n; (n = skip(c->next)) && n->end < end;) c = n;
  KLClip* following = skip(c->next);
  if (start + KL_TIME_EPS >= c->end && (following ? following->start : KL_TIME_MAX) >= end - KL_TIME_EPS) {
    *after = c;
    return true;
  }
  return false;
}

// Whether the clip is linked into the track's list (not only pointing at it).
bool linkedOn(const KLClip* clip, const KLTrack* track)
{
  return clip->track == track && (clip->prev ? clip->prev->next == clip : track->clips == clip);
}

// A move of a clip along its own track: the overlap test and the slot of
// findSlot, searched from the clip's place outwards rather than from the
// head. Relies on what every placement keeps: starts in order, and no clip
// reaching more than KL_TIME_EPS into the next, so that ends are in order
// too (up to KL_TIME_EPS). False when the span overlaps a clip or does not
// fit; else *after and *head as findSlot gives them.
bool localSlot(const KLClip* self, double start, double end, KLClip** after, bool* head)
{
  auto overlaps = [&](const KLClip* c) { return !(end <= c->start + KL_TIME_EPS || start >= c->end - KL_TIME_EPS); };
  // Later clips start no earlier: none past one starting at the span's end
  // can reach into it.
  for (const KLClip* c = self->next; c && c->start < end - KL_TIME_EPS; c = c->next)
    if (overlaps(c)) return false;
  // An earlier clip ends at most KL_TIME_EPS after any clip following it:
  // none before one ending by the span's start can reach into it.
  for (const KLClip* c = self->prev; c; c = c->prev) {
    if (overlaps(c)) return false;
    if (c->end <= start) break;
  }
  const KLTrack* track = self->track;
  KLClip* first = track->clips == self ? self->next : track->clips;
  *after = nullptr;
  *head = !first || first->start + KL_TIME_EPS >= end;
  if (*head) return true;
  // findSlot walks on while the next clip ends before the span's end: with
  // ends in order it stops at the last such clip, or at the first clip.
  KLClip* c = self->prev ? self->prev : self->next;
  while (c != first && c->end >= end) c = c->prev == self ? self->prev : c->prev;
  for (KLClip* n; (n = c->next == self ? self->next : c->next) && n->end < end;) c = n;
  KLClip* following = c->next == self ? self->next : c->next;
  if (start + KL_TIME_EPS >= c->end && (following ? following->start : KL_TIME_MAX) >= end - KL_TIME_EPS) {
    *after = c;
    return true;
  }
  return false;
}

void linkAfter(KLTrack* track, KLClip* after, KLClip* clip)
{
  clip->prev = after;
  clip->next = after ? after->next : track->clips;
  if (clip->next) clip->next->prev = clip;
  if (after) after->next = clip;
  else track->clips = clip;
}

// Number for a clip arriving on a track: beyond every number of the track's
// project and, for a track not yet linked into it (a copy being built), of
// the track itself, so that copied clips do not share a number.
uint32_t numberFor(const KLTrack* track)
{
  uint32_t n = KLProjectNextClipNumber(track->project);
  if (!KLProjectHasTrack(track->project, track))
    for (const KLClip* c = track->clips; c; c = c->next) {
      if (c->number >= n) n = c->number + 1;
      if (c->nested) {
        const uint32_t inner = KLProjectNextClipNumber(c->nested);
        if (inner >= n) n = inner + 1;
      }
    }
  return n;
}

} // namespace

namespace klmodel {

void unlinkClip(KLClip* clip)
{
  if (clip->prev) clip->prev->next = clip->next;
  else if (clip->track && clip->track->clips == clip) clip->track->clips = clip->next;
  if (clip->next) clip->next->prev = clip->prev;
  clip->next = clip->prev = nullptr;
}

void** inputSlot(KLClip* clip, int n)
{
  if (!clip->cls || !clip->values || n < 0) return nullptr;
  return KLDataBlockInputSlot(&clip->cls->df, clip->values, n);
}

} // namespace klmodel

KLClip* KLClipNew(KLEffectClass* cls, KLTrack* track, double start, double end)
{
  if (!cls) return nullptr;
  auto* clip = static_cast<KLClip*>(std::calloc(1, sizeof(KLClip)));
  if (!clip) return nullptr;
  clip->start = start;
  clip->end = end;
  clip->track = track;
  clip->cls = cls;
  clip->values = KLDataBlockNew(&cls->df);
  if (!clip->values && cls->df.memSize) {
    std::free(clip);
    return nullptr;
  }
  if (cls->InitFunction) {
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_CLIP;
    inst.Context->Clip = clip;
    cls->InitFunction(&inst);
    KLInstanceRelease(&inst);
  }
  klmodel::callObjectHook(KLHookClipGui, KL_HOOK_CREATED, clip, nullptr);
  return clip;
}

void KLClipFree(KLClip* clip)
{
  if (!clip) return;
  klmodel::unlinkClip(clip);
  KLEffectClass* cls = clip->cls;
  const bool onDelete = cls && cls->OnDelete;
  const bool dropData = cls && clip->userData && cls->DeleteUserData;
  if (onDelete || dropData) {
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_CLIP_DELETE;
    inst.Context->Clip = clip;
    if (onDelete) cls->OnDelete(&inst);
    if (dropData) cls->DeleteUserData(&inst, clip->userData);
    KLInstanceRelease(&inst);
  }
  klmodel::callObjectHook(KLHookClipGui, KL_HOOK_FREED, clip, nullptr);
  std::free(clip->storedInputs);
  if (cls) KLDataBlockFree(&cls->df, clip->values);
  if (clip->nested && !clip->linked) KLProjectFree(clip->nested);
  std::free(clip);
}

KLClip* KLClipCopy(const KLClip* src, int hooks)
{
  if (!src) return nullptr;
  auto* clip = static_cast<KLClip*>(std::calloc(1, sizeof(KLClip)));
  if (!clip) return nullptr;
  clip->cls = src->cls;
  if (src->cls && src->values) {
    clip->values = KLDataBlockCopy(&src->cls->df, src->values);
    if (!clip->values && src->cls->df.memSize) {
      std::free(clip);
      return nullptr;
    }
  }
  clip->start = src->start;
  clip->end = src->end;
  clip->track = src->track;
  clip->disabled = src->disabled;
  clip->sourceStart = src->sourceStart;
  clip->sourceEnd = src->sourceEnd;
  clip->linked = src->linked;
  if (src->nested) {
    clip->nested = src->linked ? src->nested : KLProjectCopy(src->nested);
    if (!clip->nested) {
      clip->cls = nullptr;
      if (src->cls) KLDataBlockFree(&src->cls->df, clip->values);
      std::free(clip);
      return nullptr;
    }
  }
  if (hooks) klmodel::callObjectHook(KLHookClipGui, KL_HOOK_CREATED, clip, nullptr);
  return clip;
}

void KLClipDetach(KLClip* clip)
{
  if (!clip) return;
  clip->track = nullptr;
  clip->next = clip->prev = nullptr;
  if (!clip->cls || !clip->values) return;
  const KLDataForm* form = &clip->cls->df;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const uint32_t type = form->fields[i].type;
    if (type != KLDF_GEOMETRY && type != KLDF_INPUT && type != KLDF_INPUTS) continue;
    const int n = KLDataFieldElementCount(form, clip->values, int(i));
    for (int col = 0; col < n; ++col) {
      if (type == KLDF_GEOMETRY) KLDataSetGeo(form, clip->values, int(i), col, nullptr);
      else if (KLDataGetInput(form, clip->values, int(i), col) != KLPrevTrackMarker())
        KLDataSetInput(form, clip->values, int(i), col, nullptr);
    }
  }
}

int KLTrackPlaceClip(KLClip* clip, KLTrack* track, double start, double end)
{
  return klmodel::placeClipFrom(clip, track, start, end, nullptr);
}

int klmodel::placeClipFrom(KLClip* clip, KLTrack* track, double start, double end, KLClip* from)
{
  if (!clip || !track) return 0;
  clip->start = start;
  clip->end = end;
  if (!clip->number) clip->number = KLProjectNextClipNumber(track->project);
  KLClip* after = nullptr;
  KLClip* first = track->clips;
  if (first && end > first->start) {
    after = first;
    if (after->start > start) return 0;
    // Every clip before `from` starts no later than it: the walk from there
    // ends where the walk from the first clip would.
    if (from && from != first && from->track == track && from->start <= start) after = from;
    while (after->next && after->next->start <= start) after = after->next;
    if (after->end > start || (after->next ? after->next->start : KL_TIME_MAX) < end) return 0;
  }
  linkAfter(track, after, clip);
  clip->track = track;
  klmodel::markModified(track->project);
  klmodel::reportSpan(clip, track, start, end);
  return 1;
}

KLClip* KLClipMoveTo(KLClip* clip, KLTrack* track, double start, double end, int copy)
{
  if (!clip || !track) return nullptr;
  KLLocker lock;
  // Where it goes is settled before anything changes, so that a refused move
  // leaves the clip where it was.
  KLClip* after;
  bool head;
  if (!copy && linkedOn(clip, track) && (clip->prev || clip->next)) {
    // Along its own track (shifting a run of clips moves each a little):
    // no walk from the head.
    if (!localSlot(clip, start, end, &after, &head)) return nullptr;
  } else {
    for (const KLClip* c = track->clips; c; c = c->next) {
      if (!copy && c == clip) continue;
      if (!(end <= c->start + KL_TIME_EPS || start >= c->end - KL_TIME_EPS)) return nullptr;
    }
    if (!findSlot(track, copy ? nullptr : clip, start, end, &after, &head)) return nullptr;
  }

  KLTrack* old = clip->track;
  KLClip* moving = clip;
  if (copy) {
    if (!(moving = KLClipCopy(clip, 1))) return nullptr;
  } else {
    klmodel::reportSpan(clip, old, clip->start, clip->end);
    klmodel::unlinkClip(clip);
    KLGeoRetimeForClip(clip, clip->start, clip->end, start, end);
  }
  if (!moving->number || track != old) moving->number = numberFor(track);
  moving->track = track;
  moving->start = start;
  moving->end = end;
  linkAfter(track, head ? nullptr : after, moving);

  // Close hair-line gaps to the neighbours and to the ends of the timeline.
  if (moving->prev) {
    if (std::fabs(moving->prev->end - moving->start) <= KL_TIME_EPS) moving->start = moving->prev->end;
  } else if (std::fabs(moving->start) <= KL_TIME_EPS) {
    moving->start = 0;
  }
  if (moving->next) {
    if (std::fabs(moving->next->start - moving->end) <= KL_TIME_EPS) moving->end = moving->next->start;
  } else if (std::fabs(moving->end - KL_TIME_MAX) <= KL_TIME_EPS) {
    moving->end = KL_TIME_MAX;
  }

  // Inputs follow the tracks of the same id below the destination.
  void** slot;
  for (int i = 0; (slot = klmodel::inputSlot(moving, i)); ++i) {
    auto* in = static_cast<KLTrack*>(*slot);
    if (!in || in == KLPrevTrackMarker()) continue;
    KLTrack* found = nullptr;
    for (KLTrack* t = track->next; t && !found; t = t->next)
      if (t->id == in->id) found = t;
    *slot = found;
  }

  klmodel::reportSpan(moving, track, start, end);
  return moving;
}

void KLClipNotifyChanged(const KLClip* clip)
{
  if (clip) klmodel::reportSpan(clip, clip->track, clip->start, clip->end);
}
