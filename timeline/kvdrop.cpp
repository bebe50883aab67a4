/*
 * Turns a drag record into a new clip, works out beforehand what such a record would bring, and
 * finds the cut or free range it can go to. KVClipFromDragRecord and KVDropContentOf each switch
 * over the same record kinds, so a change to one kind usually concerns both. Making a clip from
 * media goes through the replaceable KVChooseEffectForMedia pointer, whereas measuring it reads
 * the stream flags or probes the classes directly. The two functions at the end are plain
 * arithmetic over a group's clips and a time range, and change no clip.
 */
#include "kvdrop.h"

#include "kvgroups.h"

#include "shell/klfacade.h"
#include "shell/klshellutil.h"
#include "core/klclipparam.h"
#include "core/kleffect.h"
#include "core/klinstance.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kEps = 0.00001;

// The bits of `wanted` are alternatives: with 3 a class that renders either part qualifies, with 0
// none does.
bool qualifies(const KLEffectClass* c, int wanted)
{
  const bool video = (wanted & 1) && (c->RenderVideoFunction || c->RenderVideoFunctionRT);
  const bool sound = (wanted & 2) && c->RenderAudioFunction;
  return (video || sound) && c->Probe && c->active;
}

} // namespace

KVEffectChooser KVChooseEffectForMedia = KVFirstEffectForMedia;

// Probes the classes in list order, each in a clip context of its own that is released before the
// next probe; the first to accept ends the walk.
KLClip* KVFirstEffectForMedia(KLMedia* media, QWidget*, int wanted)
{
  if (!media) return nullptr;
  KLEffectClass* found = nullptr;
  for (KLEffectClass* c = KLEffectFirst(); c && !found; c = c->next) {
    if (!qualifies(c, wanted)) continue;
    KLInstance inst;
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_CLIP;
    if (c->Probe(&inst, media)) found = c;
    KLInstanceRelease(&inst);
  }
  return found ? KLClipNewForMedia(found, media, 1.0) : nullptr;
}

KLClip* KVClipFromDragRecord(const KLDNDData* record, QWidget* parent, unsigned flags)
{
  if (!record) return nullptr;
  switch (record->kind) {
  case KL_DND_EFFECT:
    return record->effectClass ? KLClipNew(record->effectClass, nullptr, 0.0, 1.0) : nullptr;
  case KL_DND_MEDIA: {
    if (!KVChooseEffectForMedia) return nullptr;
    // The chooser's probes may fill in the descriptor: a copy of it.
    KLMedia media;
    KLMediaCopy(&media, &record->media);
    // Video is tried first and returns at once: flags 3 on a file with both streams yields the
    // video clip alone, and its sound takes a second call with flags 2.
    if ((flags & 1) && (media.flags & KL_STREAM_VIDEO)) return KVChooseEffectForMedia(&media, parent, 1);
    if ((flags & 2) && (media.flags & KL_STREAM_AUDIO)) return KVChooseEffectForMedia(&media, parent, 2);
    if (media.flags & KL_STREAM_KIND8) return KVChooseEffectForMedia(&media, parent, int(flags));
    return nullptr;
  }
  case KL_DND_CLIP:
    return record->clip ? KLClipCopy(record->clip, 1) : nullptr;
  case KL_DND_CLIP_GROUP: {
    KLProject* project = record->clipGroup;
    QWidget* timeline = project ? KVStoryboardOfProject(project) : nullptr;
    double s0 = 0, s1 = 0;
    if (!timeline || !KVTimelineSegment(timeline, &s0, &s1)) return nullptr;
    KLClip* clip = KLClipNew(KLSuperclipClass(), nullptr, s0, s1);
    if (!clip) return nullptr;
    // The clip refers to the project itself, not to a copy, hence the shared flag set below. Its
    // source range equals its own range, so it starts out playing the timeline's segment
    // unshifted.
    clip->nested = project;
    clip->linked = 1;
    clip->sourceStart = s0;
    clip->sourceEnd = s1;
    project->flags |= KL_PROJECT_SHARED;
    return clip;
  }
  default: return nullptr;
  }
}

// Fills a local content and assigns *out at the very end, so a return of 0 leaves the caller's
// content as it was.
int KVDropContentOf(const KLDNDData* r, KLProject* timeline, double a, double b, KVDropContent* out)
{
  if (!r || !out) return 0;
  KVDropContent c;
  // An empty or reversed range counts as one second: a = b = 5 gives length 1.
  c.length = b - a < kEps ? 1.0 : b - a;
  // Sound takes precedence: a class that renders both parts is reported as sound alone.
  auto renders = [&c](const KLEffectClass* cls) {
    c.sound = cls->RenderAudioFunction != nullptr;
    c.video = !c.sound && (cls->RenderVideoFunction || cls->RenderVideoFunctionRT);
  };
  switch (r->kind) {
  case KL_DND_EFFECT:
    if (!r->effectClass) return 0;
    renders(r->effectClass);
    break;
  case KL_DND_MEDIA: {
    const KLMedia& m = r->media;
    const bool video = m.flags & KL_STREAM_VIDEO, sound = m.flags & KL_STREAM_AUDIO;
    if (video || sound) {
      c.video = video;
      c.sound = sound;
      // A still lasts what the drop proposes and has no footage to trim.
      c.limits = sound || m.t2 - m.t0 > kEps;
      if (c.limits) {
        c.mediaStart = m.start;
        c.in = m.t0;
        c.out = m.t2;
        c.mediaEnd = m.end;
      }
    } else if (m.flags & KL_STREAM_KIND8) {
      // Probe takes a descriptor it may write to, while the record is const: it gets a copy.
      KLMedia probed;
      KLMediaCopy(&probed, &m);
      const KLEffectClass* found = nullptr;
      for (KLEffectClass* cls = KLEffectFirst(); cls && !found; cls = cls->next) {
        if (!cls->Probe) continue;
        KLInstance inst;
        KLInstanceReset(&inst);
        inst.Context->Kind = KL_CALL_CLIP;
        if (cls->Probe(&inst, &probed)) found = cls;
        KLInstanceRelease(&inst);
      }
      if (!found) return 0;
      c.video = found->RenderVideoFunction || found->RenderVideoFunctionRT;
      c.sound = found->RenderAudioFunction != nullptr;
    }
    break;
  }
  case KL_DND_CLIP:
    if (!r->clip) return 0;
    // An existing clip brings its own length; the proposed range is ignored.
    c.length = r->clip->end - r->clip->start;
    c.limits = KVClipMediaLimits(r->clip, &c.mediaStart, &c.in, &c.out, &c.mediaEnd) != 0;
    c.video = KLClipHasVideo(r->clip);
    c.sound = KLClipHasAudio(r->clip);
    break;
  case KL_DND_CLIP_GROUP: {
    // A timeline placed inside itself, directly or through nesting, would never end when rendered.
    if (!r->clipGroup || KLProjectContains(r->clipGroup, timeline)) return 0;
    double s0 = 0, s1 = 0;
    if (!KVTimelineSegment(KVStoryboardOfProject(r->clipGroup), &s0, &s1)) return 0;
    c.video = c.sound = true;
    c.length = s1 - s0;
    c.limits = true;
    c.mediaStart = 0;
    c.in = s0;
    c.out = s1;
    c.mediaEnd = KL_TIME_MAX;
    break;
  }
  default: return 0;
  }
  // Also turns away media with none of the streams tested above, which reach this point with both
  // parts false.
  if (!c.video && !c.sound) return 0;
  *out = c;
  return 1;
}

double KVNearestCutPoint(KLTrack* head, double t, double from, double to)
{
  if (!head) return -1;
  KLTrack* a = KVGroupLaneA(head);
  KLTrack* b = KVGroupLaneB(head);
  // The lanes' clips merged by start, lane A first on equal starts.
  std::vector<const KLClip*> clips;
  for (KLTrack* lane : {a, b})
    for (const KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) clips.push_back(c);
  // The order settles ties, because an equally near cut doesn't replace the best. For t = 5 and
  // clips [0, 6] and [4, 8] with no transition over their edges, 6 is offered before 4 and stays.
  std::stable_sort(clips.begin(), clips.end(), [](const KLClip* x, const KLClip* y) { return x->start < y->start; });

  // No first best of -1: it would beat every cut farther than t + 1 away, so drops near the start missed cuts.
  bool found = false;
  double best = -1;
  auto offer = [&](double cut) {
    if (!found || std::fabs(cut - t) < std::fabs(best - t)) {
      best = cut;
      found = true;
    }
  };
  for (const KLClip* c : clips) {
    // The probes lie slightly inside the clip, so a transition that merely touches the edge from
    // outside doesn't count as sitting on it.
    if (from <= c->start && c->start < to && !KLTrackClipAt(head, c->start + kEps)) offer(c->start);
    if (from < c->end && c->end < to && !KLTrackClipAt(head, c->end - 2 * kEps)) offer(c->end);
  }
  return best;
}

int KVFitRange(double u, double d, double from, double to, double fps, double* start, double* end)
{
  double s = from, e = to;
  int fitted = 0;
  if (!(to - from < d)) {
    // Centred on u, then pushed back inside: u = 5, d = 4 in [0, 6] gives [3, 7], which becomes
    // [2, 6].
    s = std::max(from, u - d / 2);
    if (s + d > to) {
      s = to - d;
      e = to;
    } else {
      e = s + d;
    }
    // Snapping can move an edge past the limits or lengthen the range. The checks below put the
    // limits and d above whole frames, so the result may end off a frame.
    KLSnapSegment(s, e, fps);
    if (s < from) {
      s = from;
      e = from + d;
    } else if (e > to) {
      s = to - d;
      e = to;
    } else if (e - s > d) {
      e = s + d;
    }
    fitted = 1;
  }
  if (start) *start = s;
  if (end) *end = e;
  return fitted;
}
