// Projects: the global list, numbers, error text, copies and the queries over
// a project's tracks and clips.
#include "klproject_p.h"

#include "klcore.h"
#include "klgeo.h"
#include "klgeochunk.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Keeps the projects made here in one global list and edits and queries the tracks and clips that
// hang from them. New tracks are linked first, then the project is marked modified and the hook
// called, so a hook finds the track already in place. Queries walk from the top track down through
// next, and several recurse into the nested project of a clip. Freeing a project takes it off the
// list before its contents go, and a shared one also takes along the clips elsewhere that show it.
// Hook slots may be null and are tested before each call.
KLObjectHook KLHookTrackGui = nullptr;
KLObjectHook KLHookTrackRender = nullptr;
KLTrackInputsHook KLHookTrackInputs = nullptr;
KLRangeHook KLHookVideoRange = nullptr;
KLRangeHook KLHookAudioRange = nullptr;
KLObjectHook KLHookClipGui = nullptr;

namespace {

KLProject* g_projects = nullptr;
// Compared by address in KLProjectProbe; it stands for a track and belongs to no project.
KLTrack* g_marker = nullptr;

// A clip counts as fully selected only with both flags set; KLProjectSelectionRange can also
// accept either one.
bool bothFlags(const KLClip* c) { return c->selected && c->marked; }

// Under the model lock: the number for a new project and its place at the
// head of the global list.
void linkNew(KLProject* p)
{
  KLLocker lock;
  // One more than the highest live number: with 3 and 1 in the list the new project gets 4. Gaps
  // are not filled, but the highest number becomes free again once its project is gone.
  uint32_t number = 1;
  for (KLProject* q = g_projects; q; q = q->next)
    if (q->number >= number) number = q->number + 1;
  p->number = number;
  p->prev = nullptr;
  p->next = g_projects;
  if (g_projects) g_projects->prev = p;
  g_projects = p;
}

KLProject* allocProject()
{
  // Zeroed memory is what makes the lists empty, the pointers null and the error text an empty
  // string, so the callers set only what differs from zero.
  return static_cast<KLProject*>(std::calloc(1, sizeof(KLProject)));
}

// Depth-first walk in the order KLProjectNextSelected reports clips: tracks
// from the top, clips in time order, a nested project's clips where its clip
// stands.
const KLClip* nextSelected(const KLProject* p, const KLClip* after, bool* passed)
{
  for (const KLTrack* t = p->tracks; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) {
      // Tested before the comparison with after, so that clip itself is not returned. Its nested
      // clips can be, since passed is already set when the walk goes down into them.
      if (*passed && bothFlags(c)) return c;
      if (c == after) *passed = true;
      if (c->nested)
        if (const KLClip* r = nextSelected(c->nested, after, passed)) return r;
    }
  return nullptr;
}

// A positive action selects, zero clears and a negative one inverts. The result counts the clips
// changed, nested ones included.
int selectAll(KLProject* p, int action)
{
  int changed = 0;
  for (KLTrack* t = p->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      if (action > 0) {
        if (!bothFlags(c)) ++changed;
        c->selected = c->marked = 1;
      } else if (action == 0) {
        if (c->selected || c->marked) ++changed;
        c->selected = c->marked = 0;
      } else {
        // Each flag is inverted by itself, so a clip that was only selected ends up only marked.
        c->selected = !c->selected;
        c->marked = !c->marked;
        ++changed;
      }
      if (c->nested) changed += selectAll(c->nested, action);
    }
  return changed;
}

// Whether the input's track or one below it (sound-only tracks skipped) has
// a clip at t.
bool inputHasClip(const KLTrack* input, double t)
{
  for (const KLTrack* u = input; u; u = u->next)
    if (u->content != KL_CONTENT_SOUND && KLTrackClipAt(u, t)) return true;
  return false;
}

} // namespace

namespace klmodel {

void reportSpan(const KLClip* clip, KLTrack* track, double start, double end)
{
  // A clip that is not on a track has no range to report.
  if (!track) return;
  if (KLHookVideoRange && yieldsVideo(clip)) KLHookVideoRange(track, start, end);
  if (KLHookAudioRange && yieldsSound(clip)) KLHookAudioRange(track, start, end);
}

void linkTrackOnTop(KLProject* project, KLTrack* track)
{
  // Takes the model lock itself. The track must not be in a list yet, as its old neighbours are
  // not updated.
  KLLocker lock;
  track->prev = nullptr;
  track->next = project->tracks;
  if (project->tracks) project->tracks->prev = track;
  project->tracks = track;
}

void callObjectHook(KLObjectHook hook, int32_t action, void* object, void* other)
{
  if (!hook) return;
  // The record lives on the stack, so a hook must not keep its address after returning.
  KLHookRecord rec{action, object, other};
  hook(&rec);
}

} // namespace klmodel

KLTrack* KLPrevTrackMarker() { return g_marker; }

int KLPrevTrackMarkerCreate()
{
  // Calling this again keeps the existing marker, so input links that hold its address stay valid.
  if (!g_marker) g_marker = KLTrackNew(nullptr);
  return g_marker != nullptr;
}

KLProject* KLProjectNew()
{
  KLProject* p = allocProject();
  if (!p) return nullptr;
  p->width = 640;
  p->height = 480;
  p->aspect = 1.0;
  p->frameRate = 25.0;
  p->depth = 32;
  linkNew(p);
  return p;
}

void KLProjectFree(KLProject* project)
{
  if (!project) return;
  {
    KLLocker lock;
    // A project without a predecessor is either the head or not in the list; the comparison keeps
    // the head from being replaced in the second case.
    if (project->prev) project->prev->next = project->next;
    else if (g_projects == project) g_projects = project->next;
    if (project->next) project->next->prev = project->prev;
    project->next = project->prev = nullptr;

    // Clips of other projects that show this one go with it.
    if (project->flags & KL_PROJECT_SHARED)
      for (KLProject* q = g_projects; q; q = q->next)
        for (KLTrack* t = q->tracks; t; t = t->next)
          for (KLClip* c = t->clips; c;) {
            if (c->nested != project) {
              c = c->next;
              continue;
            }
            // The range is reported while the clip is still there, and its times are read before
            // KLClipFree ends it.
            const double s = c->start, e = c->end;
            if (KLHookVideoRange && t->content != KL_CONTENT_SOUND) KLHookVideoRange(t, s, e);
            if (KLHookAudioRange && t->content != KL_CONTENT_VIDEO) KLHookAudioRange(t, s, e);
            // The project is going already: the clip must not free it again.
            c->nested = nullptr;
            KLClipFree(c);
            // The freed clip's next can no longer be read, so the scan starts again at the head of
            // the track. It ends because every restart has one matching clip fewer, which needs
            // KLClipFree to unlink the clip.
            c = t->clips;
          }
  }
  while (project->tracks) KLTrackFree(project->tracks);
  while (project->geometry) KLGeoFree(project->geometry);
  while (KLEffectClass* c = project->classes) {
    // The head moves on before the class is freed, as next is part of the class.
    project->classes = c->next;
    KLEffectClassFree(c);
  }
  std::free(project);
}

KLProject* KLProjectCopy(const KLProject* src)
{
  if (!src) return nullptr;
  KLProject* p = allocProject();
  if (!p) return nullptr;
  p->width = src->width;
  p->height = src->height;
  p->aspect = src->aspect;
  p->frameRate = src->frameRate;
  p->depth = src->depth;
  p->flags = src->flags;
  p->nextTrackId = src->nextTrackId;
  p->fileVersion = src->fileVersion;
  std::memcpy(p->name, src->name, sizeof p->name);
  p->name[sizeof p->name - 1] = 0;
  // Linked before anything is copied into it, so every failure below can go through KLProjectFree,
  // which also releases the tracks copied so far.
  linkNew(p);
  if (!KLProjectCopyGeometry(p, src)) {
    KLProjectFree(p);
    return nullptr;
  }

  const KLTrack* bottom = src->tracks;
  while (bottom && bottom->next) bottom = bottom->next;
  // Runs from the bottom track up because linkTrackOnTop puts each copy at the head: for A, B, C
  // from the top, C is linked first and A last, which gives A, B, C again.
  for (const KLTrack* t = bottom; t; t = t->prev) {
    KLTrack* copy = KLTrackCopy(t, p);
    if (!copy) {
      KLProjectFree(p);
      return nullptr;
    }
    klmodel::linkTrackOnTop(p, copy);
  }
  // Has to wait until all tracks are copied, since it goes over the clips of the finished copy.
  KLProjectRemapClipGeometry(p, src);
  return p;
}

KLProject* KLProjectFirst()
{
  KLLocker lock;
  return g_projects;
}

void KLProjectSetError(KLProject* project, const char* text)
{
  if (!project) return;
  char* err = project->errorText;
  const size_t cap = sizeof project->errorText;
  // Null text clears the collected messages.
  if (!text) {
    err[0] = 0;
    return;
  }
  // Messages are joined with "; " inside the fixed buffer of 512 bytes. With 300 characters
  // present, a text of 209 still fits (300 + 209 + 2 = 511); one of 210 is replaced by "; ...",
  // provided there is room for those five characters.
  const size_t cur = std::strlen(err), len = std::strlen(text);
  if (cur == 0) {
    std::strcpy(err, len < cap ? text : "Too long error message");
  } else if (cur + len + 2 < cap) {
    std::strcat(err, "; ");
    std::strcat(err, text);
  } else if (cur + 5 < cap) {
    std::strcat(err, "; ...");
  }
}

KLTrack* KLProjectAddTrack(KLProject* project)
{
  if (!project) return nullptr;
  KLTrack* t = KLTrackNew(project);
  if (!t) return nullptr;
  klmodel::linkTrackOnTop(project, t);
  klmodel::markModified(project);
  if (KLHookTrackInputs) KLHookTrackInputs(t);
  return t;
}

KLTrack* KLTrackInsertAfter(KLTrack* track)
{
  if (!track) return nullptr;
  // The new track joins the project of the given one and goes directly below it.
  KLTrack* t = KLTrackNew(track->project);
  if (!t) return nullptr;
  {
    KLLocker lock;
    t->prev = track;
    t->next = track->next;
    if (track->next) track->next->prev = t;
    track->next = t;
  }
  klmodel::markModified(track->project);
  if (KLHookTrackInputs) KLHookTrackInputs(t);
  return t;
}

int KLProjectAddMediaTrack(KLProject* project, int sound)
{
  if (!project) return 0;
  // Counted before anything is added. Sound and picture tracks share the ordinary count, so after
  // V1 and A2 the next picture track is V3.
  int ordinary = 0, mixing = 0;
  for (KLTrack* t = project->tracks; t; t = t->next) {
    if (t->kind == KL_TRACK_ORDINARY) ++ordinary;
    if (t->kind == KL_TRACK_MIXING) ++mixing;
  }
  const bool hadTracks = project->tracks != nullptr;
  KLTrack* t = KLProjectAddTrack(project);
  if (!t) return 0;
  char name[32];
  std::snprintf(name, sizeof name, sound ? "A%d" : "V%d", ordinary + 1);
  if (!KLTrackRename(t, name)) return 0;
  // The first track has nothing below to mix with and gets no mixing track. Any later one gets a
  // mixing track on top of it, named from the count of mixing tracks.
  if (hadTracks) {
    KLTrack* mix = KLProjectAddTrack(project);
    if (!mix) return 0;
    mix->kind = KL_TRACK_MIXING;
    std::snprintf(name, sizeof name, "T%d", mixing + 1);
    if (!KLTrackRename(mix, name)) return 0;
  }
  return 1;
}

// The picture group is nested in the first clip of the second track from the top, and the sound
// group in the first clip of the top track. Both functions want at least two tracks and return
// null otherwise.
KLProject* KLTimelineVideoGroup(const KLProject* timeline)
{
  if (!timeline || !timeline->tracks || !timeline->tracks->next) return nullptr;
  const KLClip* c = timeline->tracks->next->clips;
  return c ? c->nested : nullptr;
}

KLProject* KLTimelineAudioGroup(const KLProject* timeline)
{
  if (!timeline || !timeline->tracks || !timeline->tracks->next) return nullptr;
  const KLClip* c = timeline->tracks->clips;
  return c ? c->nested : nullptr;
}

int KLProjectContains(const KLProject* project, const KLProject* other)
{
  if (!project || !other) return 0;
  // A project contains itself, so a caller that tests before nesting one project in another also
  // catches nesting it in itself.
  if (project == other) return 1;
  for (const KLTrack* t = project->tracks; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next)
      if (c->nested && KLProjectContains(c->nested, other)) return 1;
  return 0;
}

int KLProjectHasTrack(const KLProject* project, const KLTrack* track)
{
  if (!project || !track) return 0;
  for (const KLTrack* t = project->tracks; t; t = t->next)
    if (t == track) return 1;
  return 0;
}

int KLTrackIsLive(const KLTrack* track)
{
  if (!track) return 0;
  // The track is only compared by address and not read, so a pointer to a track that has been
  // freed may be passed.
  KLLocker lock;
  for (const KLProject* p = g_projects; p; p = p->next)
    if (KLProjectHasTrack(p, track)) return 1;
  return 0;
}

// Looks only at the project's own tracks, not into nested projects.
KLClip* KLProjectFindClip(const KLProject* project, uint32_t number)
{
  if (!project) return nullptr;
  for (const KLTrack* t = project->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->number == number) return c;
  return nullptr;
}

uint32_t KLProjectNextClipNumber(const KLProject* project)
{
  uint32_t next = 1;
  if (!project) return next;
  for (const KLTrack* t = project->tracks; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) {
      if (c->number >= next) next = c->number + 1;
      if (c->nested) {
        // The inner result is already one past the highest nested number. With an own clip 3 and a
        // nested clip 7, inner is 8 and next becomes 9; 8 is skipped, but no number in use comes
        // back.
        const uint32_t inner = KLProjectNextClipNumber(c->nested);
        if (inner >= next) next = inner + 1;
      }
    }
  return next;
}

// Bit 1 means a clip starts at t, bit 2 that one ends there, bit 4 that t lies inside one. With
// clips 5 to 10 and 10 to 15 on a track, t = 10 gives 7. The inner loop stops at the first clip
// starting after t, which relies on clips being sorted by start.
int KLProjectTimeFlags(const KLProject* project, double t)
{
  int flags = 0;
  if (!project) return 0;
  for (const KLTrack* tr = project->tracks; tr; tr = tr->next)
    for (const KLClip* c = tr->clips; c && c->start <= t + KL_TIME_EPS; c = c->next) {
      if (std::fabs(c->start - t) <= KL_TIME_EPS) flags |= 1;
      if (std::fabs(c->end - t) <= KL_TIME_EPS) flags |= 2;
      if (c->start <= t && t < c->end) flags |= 4;
    }
  return flags;
}

// The first track from the top with a clip at t decides the result: 0 for none, 1 for an ordinary
// clip, 3 when one of its inputs also has a clip, 8 for a mixing track and 4 for other kinds. A
// nested project gives its own result. nextChange receives the earliest time at which this may
// change.
int KLProjectProbe(const KLProject* project, double t, double* nextChange)
{
  int result = 0;
  double next = KL_TIME_MAX;
  for (const KLTrack* tr = project ? project->tracks : nullptr; tr; tr = tr->next) {
    if (tr->content == KL_CONTENT_SOUND) continue;
    const KLClip* c = KLTrackClipAt(tr, t);
    if (!c) {
      double gs, ge;
      // A gap lets lower tracks through, but the clip that ends it would cover them, so its end
      // limits the answer.
      if (KLTrackGapAt(tr, t, &gs, &ge) && ge < next) next = ge;
      continue;
    }
    if (c->nested) {
      const double span = c->end - c->start, source = c->sourceEnd - c->sourceStart;
      double inner = KL_TIME_MAX;
      // Maps t into the nested project's time. For a clip at 10 to 20 showing source 0 to 5, t =
      // 14 becomes 4 * 5 / 10 = 2.
      result = KLProjectProbe(c->nested, c->sourceStart + (t - c->start) * source / span, &inner);
      if (source != 0) {
        // The reverse mapping: an inner change at 3 comes back as 3 * 10 / 5 + 10 = 16. A zero
        // source span cannot be mapped back and is left out.
        const double back = (inner - c->sourceStart) * span / source + c->start;
        if (back < next) next = back;
      }
    } else if (tr->kind == KL_TRACK_ORDINARY) {
      result = 1;
      void** slot;
      for (int i = 0; (slot = klmodel::inputSlot(const_cast<KLClip*>(c), i)); ++i) {
        // The marker stands for the track directly below, which is null for the bottom track and
        // then counts as no input.
        KLTrack* in = *slot == KLPrevTrackMarker() ? tr->next : static_cast<KLTrack*>(*slot);
        if (in && inputHasClip(in, t)) {
          result += 2;
          // One input with a clip is enough, so 2 is added only once.
          break;
        }
      }
    } else {
      result = tr->kind == KL_TRACK_MIXING ? 8 : 4;
    }
    if (c->end < next) next = c->end;
    break;
  }
  if (nextChange) *nextChange = next;
  return result;
}

int KLProjectSelectionRange(const KLProject* project, double* start, double* end, int mode)
{
  if (!project || !start || !end) return 0;
  // The caller's range is an input too: a real one is only widened, while one shorter than the
  // tolerance is replaced by the first clip taken. Starting from 0 and 0, clips 5 to 8 and 2 to 4
  // give 2 to 8.
  bool empty = std::fabs(*end - *start) < KL_TIME_EPS;
  int taken = 0;
  for (const KLTrack* t = project->tracks; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) {
      // Mode 1 takes clips with both flags, mode 2 those with either, and other values take every
      // clip.
      const bool take = mode == 1 ? bothFlags(c) : mode == 2 ? (c->selected || c->marked) : true;
      if (!take) continue;
      if (empty) {
        *start = c->start;
        *end = c->end;
        empty = false;
      } else {
        if (c->start < *start) *start = c->start;
        if (c->end > *end) *end = c->end;
      }
      ++taken;
    }
  return taken;
}

int KLProjectSelectAll(KLProject* project, int action)
{
  return project ? selectAll(project, action) : 0;
}

KLClip* KLProjectFirstSelected(const KLProject* project)
{
  if (!project) return nullptr;
  const KLTrack* bottom = project->tracks;
  while (bottom && bottom->next) bottom = bottom->next;
  // Searches from the bottom track up, unlike KLProjectNextSelected. When the selected clip is
  // inside a nested project, the result is the clip of this project that holds it, not the nested
  // one.
  for (const KLTrack* t = bottom; t; t = t->prev)
    for (KLClip* c = t->clips; c; c = c->next)
      if (bothFlags(c) || (c->nested && KLProjectFirstSelected(c->nested))) return c;
  return nullptr;
}

KLClip* KLProjectNextSelected(const KLProject* project, const KLClip* clip)
{
  if (!project) return nullptr;
  // A null clip means nothing has to be passed first, so the walk returns the first selected clip.
  // A clip that is not in the project is never passed, and the result is null.
  bool passed = clip == nullptr;
  return const_cast<KLClip*>(nextSelected(project, clip, &passed));
}
