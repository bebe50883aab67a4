// Making clips and telling their kinds apart.
#include "kvclips.h"

#include "kvgroups_p.h"

#include "core/klformats.h"
#include "core/klmedia.h"
#include "host/klinstance.h"

#include <cstdlib>
#include <cstring>

using namespace kvg;

// Builds clips from an effect class or a media file, tells sources, filters and transitions apart
// by input count, and inserts clips into track groups. A media clip comes back unattached and
// belongs to the caller, while the two placing functions free a clip whose range is refused. The
// kind tests work on a class's declared form or on a clip's own values, and group placement uses
// them to turn transitions away.
KLClip* KVClipNewOnTrack(KLEffectClass* c, KLTrack* track, double start, double end)
{
  if (!c) return nullptr;
  KLClip* clip = KLClipNew(c, track, start, end);
  if (clip && !KLTrackPlaceClip(clip, track, start, end)) {
    KLClipFree(clip);
    return nullptr;
  }
  return clip;
}

namespace {

// A null class gives -1, which matches none of the kinds, so the tests below need no null check.
int formInputs(const KLEffectClass* c) { return c ? KLDataFormInputCount(&c->df) : -1; }
bool filterType(const KLEffectClass* c) { return c && c->Type == KL_EFFECT_FILTER; }
int blockInputs(const KLClip* clip)
{
  return clip && clip->cls ? KLDataBlockInputCount(&clip->cls->df, clip->values) : -1;
}

} // namespace

bool KVClassIsSource(const KLEffectClass* c) { return formInputs(c) == 0; }
bool KVClassIsFilter(const KLEffectClass* c)
{
  const int n = formInputs(c);
  return n == 1 || (filterType(c) && n >= 1);
}
bool KVClassIsTransition(const KLEffectClass* c) { return formInputs(c) == 2 && !filterType(c); }

bool KVClipIsSource(const KLClip* clip) { return blockInputs(clip) == 0; }
bool KVClipIsFilter(const KLClip* clip)
{
  const int n = blockInputs(clip);
  // With two inputs the type decides between filter and transition. A count of 2 also proves that
  // clip and cls are set.
  return n == 1 || (n == 2 && filterType(clip->cls));
}
bool KVClipIsTransition(const KLClip* clip) { return blockInputs(clip) == 2 && !filterType(clip->cls); }

KLClip* KVClipFromMedia(const char* path, unsigned flags)
{
  if (!path) return nullptr;
  KLMedia* media = KLMediaCreate(0);
  if (!media) return nullptr;
  char name[sizeof media->path];
  std::snprintf(name, sizeof name, "%s", path);
  KLMediaAttr(media, 0, 1, "fullfname", name, nullptr, nullptr);
  KLInputFormatFindByMedia(nullptr, media);

  KLEffectClass* found = nullptr;
  // The first class to accept wins, so registration order matters. With both flag bits set,
  // rendering either pictures or sound is enough to be probed.
  for (KLEffectClass* c = KLEffectNextActive(nullptr); c && !found; c = KLEffectNextActive(c)) {
    const bool video = (flags & 1) && (c->RenderVideoFunction || c->RenderVideoFunctionRT);
    const bool sound = (flags & 2) && c->RenderAudioFunction;
    if (!(video || sound) || !c->Probe) continue;
    KLInstance inst;
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_CLIP;
    if (c->Probe(&inst, media)) found = c;
    KLInstanceRelease(&inst);
  }
  KLClip* clip = nullptr;
  if (found) {
    // Marks at 2 and 7 give a 5 s clip; an empty or reversed range falls back to 1 s.
    const double marked = media->t2 - media->t0;
    const double length = marked > kEps ? marked : 1.0;
    clip = KLClipNewForMedia(found, media, length);
  }
  std::free(media);
  return clip;
}

namespace {

// The n-th head (from 1) counted from the oldest track whose content fits.
KLTrack* nthHead(KLProject* p, int n, bool sound)
{
  // The oldest track is last in the list, so counting starts at the tail and runs backwards.
  KLTrack* t = p->tracks;
  while (t && t->next) t = t->next;
  for (; t; t = t->prev) {
    if (t->kind != KL_TRACK_MIXING) continue;
    const bool fits = sound ? t->content == KL_CONTENT_SOUND : t->content <= KL_CONTENT_VIDEO;
    if (fits && --n == 0) return t;
  }
  return nullptr;
}

} // namespace

int KVPlaceClipOnTrack(KLProject* p, int n, KLClip* clip, double start, double end)
{
  if (!clip) return 0;
  KLTrack* head = nullptr;
  if (p && !KVClipIsTransition(clip)) {
    // A clip with both pictures and sound goes by its pictures, and then n below 1 finds no group.
    if (KLClipHasVideo(clip)) head = n >= 1 ? nthHead(p, n, false) : nullptr;
    else if (KLClipHasAudio(clip)) head = nthHead(p, n >= 1 ? n : 1, true);
  }
  const int placed = head ? KVGroupInsertClip(clip, head, start, end) : 0;
  if (!placed) {
    KLClipFree(clip);
    return 0;
  }
  if (KLClipInputCount(clip) > 0) setInput(clip, 0, KVGroupUnderlay(head));
  return placed;
}
