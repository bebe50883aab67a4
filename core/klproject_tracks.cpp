// Tracks: creation with project-unique ids, freeing with input redirection,
// copies, and the lookups by index, id and time.
#include "klproject_p.h"

#include "klcore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const KLTrack* bottomOf(const KLTrack* t)
{
  while (t && t->next) t = t->next;
  return t;
}

// Takes the track out of its chain; neighbours that do not point back at it
// (a copy not yet linked into its project) are left alone. Under the model
// lock, as every change of a listed project's chain.
void unlinkTrack(KLTrack* t)
{
  KLLocker lock;
  if (t->prev && t->prev->next == t) t->prev->next = t->next;
  else if (!t->prev && t->project && t->project->tracks == t) t->project->tracks = t->next;
  if (t->next && t->next->prev == t) t->next->prev = t->prev;
}

} // namespace

KLTrack* KLTrackNew(KLProject* project)
{
  auto* t = static_cast<KLTrack*>(std::calloc(1, sizeof(KLTrack)));
  if (!t) return nullptr;
  t->project = project;
  if (project) {
    if (!project->tracks || project->nextTrackId <= 0) project->nextTrackId = 1;
    while (KLTrackFindId(uint32_t(project->nextTrackId), project->tracks)) ++project->nextTrackId;
    t->id = uint32_t(project->nextTrackId);
  }
  char name[32];
  std::snprintf(name, sizeof name, "Track %u", t->id);
  if (!(t->name = strdup(name))) {
    std::free(t);
    return nullptr;
  }
  klmodel::callObjectHook(KLHookTrackGui, KL_HOOK_CREATED, t, nullptr);
  klmodel::callObjectHook(KLHookTrackRender, KL_HOOK_CREATED, t, nullptr);
  return t;
}

void KLTrackFree(KLTrack* track)
{
  if (!track) return;
  klmodel::callObjectHook(KLHookTrackGui, KL_HOOK_FREED, track, nullptr);
  klmodel::callObjectHook(KLHookTrackRender, KL_HOOK_FREED, track, nullptr);
  KLTrack* above = track->prev;
  KLTrack* below = track->next;
  unlinkTrack(track);

  // Clips above that read this track read the one below it from now on.
  for (KLTrack* t = above; t; t = t->prev)
    for (KLClip* c = t->clips; c; c = c->next) {
      bool changed = false;
      void** slot;
      for (int i = 0; (slot = klmodel::inputSlot(c, i)); ++i)
        if (*slot == track) {
          *slot = below;
          changed = true;
        }
      if (!changed) continue;
      if (KLHookVideoRange) KLHookVideoRange(c->track, c->start, c->end);
      // Sound made from the old input is as stale as its pictures.
      if (KLHookAudioRange) KLHookAudioRange(c->track, c->start, c->end);
      if (KLHookVideoRange) klmodel::callObjectHook(KLHookClipGui, KL_HOOK_INPUTS_REDIRECTED, c, nullptr);
    }

  while (track->clips) KLClipFree(track->clips);
  std::free(track->name);
  std::free(track);
}

KLTrack* KLTrackCopy(const KLTrack* src, KLProject* project)
{
  if (!src) return nullptr;
  KLTrack* t = KLTrackNew(project);
  if (!t) return nullptr;
  t->id = src->id;
  if (!KLTrackRename(t, src->name)) {
    KLTrackFree(t);
    return nullptr;
  }
  t->selected = src->selected;
  t->kind = src->kind;
  t->content = src->content;
  klmodel::callObjectHook(KLHookTrackGui, KL_HOOK_COPIED, const_cast<KLTrack*>(src), t);
  klmodel::callObjectHook(KLHookTrackRender, KL_HOOK_COPIED, const_cast<KLTrack*>(src), t);
  // Seen from the copy, the tracks copied before it lie below: the copies of
  // its clips remap their inputs onto them.
  t->next = project ? project->tracks : nullptr;
  for (KLClip* c = src->clips; c; c = c->next)
    if (!KLClipMoveTo(c, t, c->start, c->end, 1)) {
      KLTrackFree(t);
      return nullptr;
    }
  return t;
}

const char* KLTrackName(const KLTrack* track)
{
  if (!track) return "No track";
  if (track == KLPrevTrackMarker()) return "*previous";
  return track->name ? track->name : "Unnamed";
}

int KLTrackRename(KLTrack* track, const char* text)
{
  if (!track) return 0;
  char* copy = nullptr;
  if (text && !(copy = strdup(text))) return 0;
  std::free(track->name);
  track->name = copy;
  return 1;
}

KLTrack* KLTrackNext(const KLTrack* track) { return track ? track->next : nullptr; }
KLTrack* KLTrackPrev(const KLTrack* track) { return track ? track->prev : nullptr; }

int KLTrackIndex(const KLTrack* track)
{
  if (!track) return -1;
  int n = 0;
  for (const KLTrack* t = track->next; t; t = t->next) ++n;
  return n;
}

KLTrack* KLProjectTrackAt(const KLProject* project, int index)
{
  if (!project || index < 0) return nullptr;
  const KLTrack* t = bottomOf(project->tracks);
  for (; t && index > 0; --index) t = t->prev;
  return const_cast<KLTrack*>(t);
}

KLTrack* KLTrackByIndex(const KLTrack* track, int index)
{
  if (!track || index < 0) return nullptr;
  KLLocker lock;
  const KLTrack* t = bottomOf(track);
  for (; t && index > 0; --index) t = t->prev;
  return const_cast<KLTrack*>(t);
}

KLTrack* KLTrackFindId(uint32_t id, KLTrack* first)
{
  for (KLTrack* t = first; t; t = t->next) {
    if (t->id == id) return t;
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->nested)
        if (KLTrack* found = KLTrackFindId(id, c->nested->tracks)) return found;
  }
  return nullptr;
}

KLClip* KLTrackClipAt(const KLTrack* track, double t)
{
  if (!track) return nullptr;
  for (KLClip* c = track->clips; c; c = c->next) {
    if (c->end - KL_TIME_EPS <= t) continue;
    return c->start - KL_TIME_EPS <= t ? c : nullptr;
  }
  return nullptr;
}

int KLTrackGapAt(const KLTrack* track, double t, double* gapStart, double* gapEnd)
{
  if (!track) return 0;
  double s, e;
  const KLClip* c = track->clips;
  int found = 1;
  if (!c) {
    s = 0;
    e = KL_TIME_MAX;
  } else if (t <= c->start) {
    // A gap shorter than one frame at the start is no gap.
    const double rate = track->project ? track->project->frameRate : 0;
    const double frame = rate > 0 ? 1.0 / rate : 0;
    s = 0;
    e = c->start;
    found = frame <= c->start + KL_TIME_EPS;
  } else {
    for (;; c = c->next) {
      if (t + KL_TIME_EPS < c->end) return 0;
      if (!c->next || c->next->start > t) {
        s = c->end;
        e = c->next ? c->next->start : KL_TIME_MAX;
        break;
      }
    }
  }
  if (!found) return 0;
  if (gapStart) *gapStart = s;
  if (gapEnd) *gapEnd = e;
  return 1;
}

KLTrack* KLTrackPrevMix(const KLTrack* track)
{
  const KLTrack* t = track ? track->prev : nullptr;
  while (t && t->kind == KL_TRACK_FILTER) t = t->prev;
  return t && t->kind == KL_TRACK_MIXING ? const_cast<KLTrack*>(t) : nullptr;
}

KLTrack* KLTrackSecondNext(const KLTrack* track)
{
  int seen = 0;
  for (const KLTrack* t = track ? track->next : nullptr; t; t = t->next)
    if (t->kind != KL_TRACK_FILTER && ++seen == 2) return const_cast<KLTrack*>(t);
  return nullptr;
}
