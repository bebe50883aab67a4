// Placing what a drag record brings into the timeline's groups, in the
// timeline's mode: a video clip and a sound clip, linked.
#include "kvdrop.h"

#include "kvgroups_p.h"
#include "kvmoves.h"
#include "kvtransitions.h"

#include "core/klcore.h"

#include <algorithm>
#include <vector>

using namespace kvg;

namespace {

// Longest sound clip, in seconds, that is given waveform icons when it is placed.
constexpr double kWaveformLimit = 120.0;

double frameOf(const KLProject* p) { return 1.0 / (p && p->frameRate > 0 ? p->frameRate : 25.0); }

bool isHead(const KLTrack* t, uint8_t content) { return t && t->kind == KL_TRACK_MIXING && t->content == content; }

// The oldest group of the content that is not switched off.
KLTrack* oldestOn(KLProject* p, uint8_t content)
{
  // The list runs from newer to older groups, so the last match is the one wanted.
  KLTrack* found = nullptr;
  for (KLTrack* t = p->tracks; t; t = t->next)
    if (isHead(t, content) && !t->off) found = t;
  return found;
}

KLTrack* addGroup(KLProject* p, uint8_t content)
{
  return content == KL_CONTENT_SOUND ? KVProjectAddAudioTrack(p) : KVProjectAddVideoTrack(p);
}

// The group a part goes to before the mode has its say.
KLTrack* targetFor(KLProject* p, KLTrack* wanted, uint8_t content)
{
  // A target of the other content is passed over, so one drop can carry picture and sound although
  // the pointer is over a single group.
  if (isHead(wanted, content)) return wanted;
  if (KLTrack* t = oldestOn(p, content)) return t;
  return addGroup(p, content);
}

// Where a part ended up. The clip stays null when nothing was placed, and start and end can differ
// from what was asked for, since the modes shorten or widen the range.
struct Part {
  KLClip* clip = nullptr;
  double start = 0, end = 0;
};

void dressUp(KLClip* clip, KLTrack* head)
{
  if (KLClipInputCount(clip) > 0) {
    setInput(clip, 0, KVGroupUnderlay(head));
  } else if (KVClipGuiRecord* r = KVClipRecord(clip)) {
    r->iconMode = KV_ICONS_TWO;
    if (r->icons) KVClipIconCount(r->icons, clip);
  }
}

// Inserts the clip into the head's group; frees it when that fails.
bool insert(KLClip* clip, KLTrack* head, double s, double e, Part* out)
{
  if (e - s < kEps || !KVGroupInsertClip(clip, head, s, e)) {
    KLClipFree(clip);
    return false;
  }
  dressUp(clip, head);
  *out = {clip, clip->start, clip->end};
  return true;
}

// Looks from the target towards newer groups for room at a, and adds a group when none has any. At
// 25 frames per second, a gap at 10..12 is refused for a = 11.97, as less than a frame remains;
// for a = 11 and L = 5 the clip is shortened to 11..12.
bool placeFill(KLClip* clip, KLProject* p, KLTrack* target, uint8_t content, double a, double L, Part* out)
{
  const double frame = frameOf(p);
  KLTrack* head = nullptr;
  double g1 = KL_TIME_MAX;
  for (KLTrack* t = target; t; t = t->prev) {
    if (!isHead(t, content)) continue;
    double s, e;
    // A covered time answers [0, 0], which fails the length test below and sends the search on.
    KVGroupGapAt(t, a, &s, &e);
    if (e - s > frame && e - a > frame) {
      head = t;
      g1 = e;
      break;
    }
  }
  if (!head) {
    head = addGroup(p, content);
    g1 = KL_TIME_MAX;
  }
  if (!head) {
    KLClipFree(clip);
    return false;
  }
  return insert(clip, head, a, std::min(g1, a + L), out);
}

bool placeInsert(KLClip* clip, KLTrack* head, double a, double L, bool limits, Part* out)
{
  double g0, g1;
  // An empty interval means that a lies inside a clip; otherwise g1 tells how much fits before the
  // next one.
  KVGroupGapAt(head, a, &g0, &g1);
  if (g1 - g0 < kEps) {
    // Inside a clip: it is cut at a and the rest of the group makes room.
    if (KLClip* c = KVGroupClipAt(head, a); c && c->start < a - kEps && c->end > a + kEps) KVGroupSplitClip(c, a);
    // The split has to come first, so that the part after a is a clip of its own and can shift by
    // L.
    KVGroupShiftFrom(head, a, L);
    return insert(clip, head, a, a + L, out);
  }
  // Without media limits the clip just fills the gap, shortened if need be. A clip with limits
  // keeps its length and the rest is pushed by what is lacking: in a gap at 10..13 with a = 11 and
  // L = 5, by 3.
  if (g1 >= a + L - kEps || !limits) return insert(clip, head, a, std::min(a + L, g1), out);
  KVGroupShiftFrom(head, a, a + L - g1);
  return insert(clip, head, a, a + L, out);
}

bool placeOverwrite(KLClip* clip, KLTrack* head, double a, double L, const KVDropContent& c, Part* out)
{
  const double before = c.limits ? c.in - c.mediaStart : -1;
  const double after = c.limits ? c.mediaEnd - c.out : -1;
  // Both grow when the clip takes over a transition at its edge, so the part reports the wider
  // range.
  double s = a, e = a + L;
  if (!KVGroupOverwriteClip(clip, head, a, L, before, after, &s, &e)) {
    KLClipFree(clip);
    return false;
  }
  *out = {clip, s, e};
  return true;
}

// Takes over the clip: each way out has either put it into a group or freed it. A mode other than
// insert and overwrite counts as fill.
bool placePart(KLClip* clip, KLProject* p, KLTrack* target, uint8_t content, int mode, double a, double L,
               const KVDropContent& c, Part* out)
{
  if (!clip) return false;
  if (!target) {
    KLClipFree(clip);
    return false;
  }
  switch (mode) {
  case KV_DROP_INSERT: return placeInsert(clip, target, a, L, c.limits, out);
  case KV_DROP_OVERWRITE: return placeOverwrite(clip, target, a, L, c, out);
  default: return placeFill(clip, p, target, content, a, L, out);
  }
}

} // namespace

KLClip* KVPlaceDropped(KLProject* p, const KLDNDData* record, double a, double b, KLTrack* target, int mode,
                       QWidget* parent, KLClip** soundOut)
{
  if (soundOut) *soundOut = nullptr;
  if (!p || !record) return nullptr;
  // Media become clips of a class the user may be asked for. The question
  // waits with the model unlocked, so that renders and the preview go on.
  const bool media = record->kind == KL_DND_MEDIA;
  KLClip* made[2] = {nullptr, nullptr};
  if (media) {
    KVDropContent first;
    {
      // This first look only tells which clips to make. The lock ends with the block, before the
      // user may be asked.
      KLLocker lock;
      if (!KVDropContentOf(record, p, a, b, &first)) return nullptr;
    }
    if (first.video) made[0] = KVClipFromDragRecord(record, parent, 1);
    if (first.sound) made[1] = KVClipFromDragRecord(record, parent, 2);
  }
  KLLocker lock;
  // The model may have changed while it was unlocked, so the content is worked out again. If
  // nothing can be placed any more, the clips already made are freed.
  KVDropContent c;
  if (!KVDropContentOf(record, p, a, b, &c)) {
    KLClipFree(made[0]);
    KLClipFree(made[1]);
    return nullptr;
  }
  // Hands a clip over and empties its slot, so the cleanup at the end does not free a clip that
  // was placed. Kind 1 is video and 2 is sound.
  auto clipFor = [&](int kind) {
    KLClip* clip = media ? made[kind - 1] : KVClipFromDragRecord(record, parent, unsigned(kind));
    if (media) made[kind - 1] = nullptr;
    return clip;
  };
  const double L = c.length;

  Part video, sound;
  if (c.video) {
    KLTrack* head = targetFor(p, target, KL_CONTENT_VIDEO);
    placePart(clipFor(1), p, head, KL_CONTENT_VIDEO, mode, a, L, c, &video);
  }
  if (c.sound) {
    KLTrack* head = targetFor(p, target, KL_CONTENT_SOUND);
    // Sound follows the range the video really got. If fill mode cut a video of 5 s down to 1 s,
    // the sound is asked for with 1 s at the same start.
    const double s = video.clip ? video.start : a;
    const double len = video.clip ? video.end - video.start : L;
    if (placePart(clipFor(2), p, head, KL_CONTENT_SOUND, mode, s, len, c, &sound)) {
      if (KVClipGuiRecord* r = KVClipRecord(sound.clip); r && sound.end - sound.start <= kWaveformLimit)
        r->iconMode |= KV_ICONS_WAVEFORM;
    }
  }
  if (video.clip && sound.clip) {
    KVClipGuiRecord* rv = KVClipRecord(video.clip);
    KVClipGuiRecord* rs = KVClipRecord(sound.clip);
    if (rv && rs) {
      // Each clip stores the other's number, so the link can be followed from both sides. It is
      // made only when both parts were placed.
      rv->linkNumber = sound.clip->number;
      rs->linkNumber = video.clip->number;
    }
  }
  KLClipFree(made[0]);
  KLClipFree(made[1]);
  if (soundOut) *soundOut = sound.clip;
  return video.clip ? video.clip : sound.clip;
}
