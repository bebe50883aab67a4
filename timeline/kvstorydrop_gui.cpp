// What the clip area does with drag records: placing them in the
// timeline's mode.
#include "kvdrop.h"
#include "kvgroups.h"
#include "kvstorybody_gui.h"
#include "kvstorydlg_gui.h"
#include "kvstorytracks_gui.h"

#include "kvmetrics.h"
#include "kvmoves.h"
#include "kvrecords.h"
#include "kvtransitions.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klhistory.h"
#include "core/klinputwanted.h"
#include "core/klinstance.h"
#include "core/klformats.h"
#include "shell/kldndobject.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Free functions here look strings up under the class name, so they share the translations of the
// KVStoryTracks2 methods.
QString trText(const char* text) { return QCoreApplication::translate("KVStoryTracks2", text); }

// The undo title of a record placed by the clip area's placement, whichever
// way it came: a drop on the area or a placing at the current time.
QString placedTitle(const KLDNDData& r)
{
  // An empty result matters to the callers: PlaceClipOnCursor and dropEvent record an undo step
  // only when the title has text. Names are converted from UTF-8.
  switch (r.kind) {
  case KL_DND_EFFECT: return r.effectClass ? trText("Drop ") + QString::fromUtf8(r.effectClass->Name) : QString();
  case KL_DND_MEDIA: {
    KLMedia m;
    KLMediaCopy(&m, &r.media);
    char name[KL_PATH_MAX] = {};
    KLMediaAttr(&m, 0, 0, "fname.fext", name, nullptr, nullptr);
    return trText("Drop ") + QString::fromUtf8(name);
  }
  case KL_DND_CLIP:
    return r.clip && r.clip->cls ? trText("Drop ") + QString::fromUtf8(KLEffectShortName(r.clip->cls)) + trText(" clip")
                                 : QString();
  case KL_DND_CLIP_GROUP: return trText("Drop ") + trText("timeline");
  default: return {};
  }
}

} // namespace

// Places the record and then tells the listeners. Both signals go out even when nothing was
// placed, so a null result does not mean that no listener ran.
KLClip* KVStoryTracks2::PlaceDropped(const KLDNDData* record, double start, double end, KLTrack* target)
{
  if (!project) return nullptr;
  KLClip* placed = PlaceDroppedQuietly(record, start, end, target);
  emit ProjectChanged();
  emit EndOperationSignal();
  return placed;
}

// The same placement without the signals, for a caller that announces the change itself. When
// KVPlaceDropped reports a sound clip through its last argument, the strip of that clip is opened.
KLClip* KVStoryTracks2::PlaceDroppedQuietly(const KLDNDData* record, double start, double end, KLTrack* target)
{
  if (!project) return nullptr;
  KLClip* sound = nullptr;
  KLClip* placed = KVPlaceDropped(project, record, start, end, target, dropMode, this, &sound);
  if (sound) openClipStrip(sound);
  return placed;
}

KLClip* KVStoryPart2::dropAt(const KLDNDData* record, double t) { return clipArea->PlaceDropped(record, t, t, nullptr); }

// Drops aim at groups, so a track inside a group is replaced by the group's head. A track without
// a head is passed on as it is, and null stays null. The lock covers just the lookup and is
// released before PlaceDropped emits its signals.
KLClip* KVStoryPart2::dropOnTrack(const KLDNDData* record, double t, KLTrack* track)
{
  KLTrack* head = nullptr;
  {
    KLLocker lock;
    head = track ? KVStoryTrackGroupHead(track) : nullptr;
  }
  return clipArea->PlaceDropped(record, t, t, head ? head : track);
}

KLClip* KVStoryboard::PlaceClipOnCursor(const KLDNDData* record)
{
  const double t = currentTime();
  return area->PlaceDropped(record, t, t, nullptr);
}

KLClip* KVStoryDlg::PlaceClipOnCursor(const KLDNDData* record)
{
  if (!current) return nullptr;
  KLClip* placed = current->PlaceClipOnCursor(record);
  // The preview's drop and the bin's placing come through here: each is an
  // edit of its own, or the next undo would go back past it and take the
  // placed clips away with the step before.
  if (placed && record) {
    const std::u16string t = placedTitle(*record).toStdU16String();
    if (!t.empty()) KLUndoAddProject(current->project(), t.c_str());
  }
  return placed;
}

// ---- Drags over the clip area ----

namespace {

constexpr double kEps = KL_TIME_EPS;
// How far left of a cut a lookup goes, so that it finds the clip ending there and not the one
// starting there.
constexpr double kBefore = 0.00002;

enum Category { kNone, kSource, kFilter, kTransition };

// Sorts by input count, and the order of the tests matters. A class of filter type with two inputs
// is caught by the second test and stays a filter; any other class with two inputs is a
// transition. Three or more inputs without the filter type give kNone, which proposeDrop refuses.
Category categoryOf(int inputs, uint32_t type)
{
  if (inputs == 0) return kSource;
  if (inputs == 1 || (type == KL_EFFECT_FILTER && inputs >= 1)) return kFilter;
  if (inputs == 2) return kTransition;
  return kNone;
}
Category classCategory(KLEffectClass* c) { return c ? categoryOf(KLDataFormInputCount(&c->df), c->Type) : kNone; }
Category clipCategory(KLClip* c) { return c ? categoryOf(KLClipInputCount(c), c->cls ? c->cls->Type : 0) : kNone; }

bool rendersVideo(const KLEffectClass* c) { return c && (c->RenderVideoFunction || c->RenderVideoFunctionRT); }
bool rendersSound(const KLEffectClass* c) { return c && c->RenderAudioFunction; }
bool rendersAny(const KLEffectClass* c) { return rendersVideo(c) || rendersSound(c); }

// True for media that carries geometry and none of the other three stream kinds; such media is
// turned away by the drop code.
bool geometryOnly(const KLMedia& m)
{
  return (m.flags & KL_STREAM_GEOMETRY) && !(m.flags & (KL_STREAM_VIDEO | KL_STREAM_AUDIO | KL_STREAM_KIND8));
}

// Whether a probe of some registered class takes the media.
bool someClassTakes(const KLMedia& m)
{
  // Every class probes the same copy, which keeps the caller's media unchanged. Each probe gets a
  // fresh instance, released before the answer is looked at, so the early return leaves none
  // behind.
  KLMedia probed;
  KLMediaCopy(&probed, &m);
  for (KLEffectClass* c = KLEffectFirst(); c; c = c->next) {
    if (!c->Probe) continue;
    KLInstance inst;
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_CLIP;
    const int taken = c->Probe(&inst, &probed);
    KLInstanceRelease(&inst);
    if (taken) return true;
  }
  return false;
}

bool acceptable(const KLDNDData& r, KLProject* project)
{
  // The first gate for a record, passed on entry, on each proposal and for each added file. A
  // timeline is refused when it is the one shown or contains it, since placing it would nest the
  // timeline in itself.
  switch (r.kind) {
  case KL_DND_EFFECT: return rendersAny(r.effectClass);
  case KL_DND_MEDIA:
    if (r.media.flags & (KL_STREAM_VIDEO | KL_STREAM_AUDIO)) return true;
    return (r.media.flags & KL_STREAM_KIND8) && someClassTakes(r.media);
  case KL_DND_CLIP: return r.clip && rendersAny(r.clip->cls);
  case KL_DND_CLIP_GROUP:
    return r.clipGroup && r.clipGroup != project && !KLProjectContains(r.clipGroup, project);
  default: return false;
  }
}

KVFileAdder& fileAdder()
{
  // Empty until KVSetFileAdder fills it, so callers test it before calling. While it is empty,
  // file drags are refused.
  static KVFileAdder adder;
  return adder;
}

// How long a drag's arrival probes its files before it leaves one: a moment
// in a plain build. A build with the address checker reads several times
// slower, and a moment there is as many times longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kFileProbeMs = 200 * 4;
#else
constexpr qint64 kFileProbeMs = 200;
#endif

// Both rounders tolerate small errors so that a time already on a frame stays there. At 25 fps,
// 1.05 is 26.25 frames: the floor gives 26 frames, 1.04, and the ceiling gives 27 frames, 1.08.
// For 1.04 both answer 1.04.
double frameFloor(double t, double fps) { return std::trunc(t * fps + kEps) / fps; }
double frameCeil(double t, double fps) { return std::trunc(t * fps + 0.99999) / fps; }

// Heads from the oldest.
std::vector<KLTrack*> headsOldestFirst(KLProject* p)
{
  // The track list runs from the newest, so inserting at the front reverses it.
  std::vector<KLTrack*> out;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) out.insert(out.begin(), t);
  return out;
}
KLTrack* newestHead(KLProject* p)
{
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) return t;
  return nullptr;
}
bool isSound(const KLTrack* head) { return head && head->content == KL_CONTENT_SOUND; }

bool projectHasClips(KLProject* p)
{
  for (KLTrack* t = p->tracks; t; t = t->next)
    if (t->clips) return true;
  return false;
}

// A lane clip with the outgoing (incoming) edge at the cut.
KLClip* endingAt(KLTrack* head, double c)
{
  // Looks just left of the cut in lane A, then in lane B, and keeps a clip only if its end really
  // lies at the cut. With the cut at 10, a clip from 4 to 12 in lane A is found but rejected, and
  // lane B is tried.
  KLClip* q = KLTrackClipAt(KVGroupLaneA(head), c - kBefore);
  if (!q || std::fabs(q->end - c) > kEps) q = KLTrackClipAt(KVGroupLaneB(head), c - kBefore);
  return q && std::fabs(q->end - c) <= kEps ? q : nullptr;
}
KLClip* startingAt(KLTrack* head, double c)
{
  // Tries lane B first, the reverse of endingAt. When both lanes have a clip ending and one
  // starting at the cut, the two functions therefore answer clips of different lanes, which
  // proposeTransition requires.
  KLClip* s = KLTrackClipAt(KVGroupLaneB(head), c + kEps);
  if (!s || std::fabs(s->start - c) > kEps) s = KLTrackClipAt(KVGroupLaneA(head), c + kEps);
  return s && std::fabs(s->start - c) <= kEps ? s : nullptr;
}

// The clip the next older group shows through the underlay that a fade at
// the cut c reads, when it overlaps the clip at the cut by a frame or more:
// with only an outgoing clip q, one showing at c that starts after q; with
// only an incoming clip s, one showing just after c that ends before s.
KLClip* showsThrough(KLTrack* head, KLClip* q, KLClip* s, double c, double frame)
{
  if (q && s) return nullptr;
  // The underlay may be a filter track, so the walk goes on to the mixing track behind the
  // filters. That group must hold the same kind of content.
  KLTrack* older = KVGroupUnderlay(head);
  while (older && older->kind == KL_TRACK_FILTER) older = older->next;
  if (!older || older->kind != KL_TRACK_MIXING || older->content != head->content) return nullptr;
  // With q from 0 to 10 and a frame of 0.04, an older clip from 8 to 15 qualifies, as 8 lies after
  // 0 and before 9.96. One starting at 9.98 overlaps by less than a frame and is refused.
  if (q) {
    KLClip* o = KVGroupClipAt(older, c);
    return o && o->start > q->start + kEps && o->start <= q->end - frame + kEps ? o : nullptr;
  }
  KLClip* o = s ? KVGroupClipAt(older, c + kEps) : nullptr;
  return o && o->end < s->end - kEps && o->end >= s->start + frame - kEps ? o : nullptr;
}

} // namespace

bool KVStoryTracks2::recordBrings(const KLDNDData& r, bool* video, bool* sound) const
{
  *video = *sound = false;
  switch (r.kind) {
  case KL_DND_EFFECT:
    *video = rendersVideo(r.effectClass);
    *sound = rendersSound(r.effectClass);
    return true;
  case KL_DND_MEDIA:
    *video = r.media.flags & KL_STREAM_VIDEO;
    *sound = r.media.flags & KL_STREAM_AUDIO;
    // Media with neither stream flagged counts as bringing both, so it suits a picture group and a
    // sound group alike.
    if (!*video && !*sound) *video = *sound = true;
    return true;
  case KL_DND_CLIP:
    *video = KLClipHasVideo(r.clip);
    *sound = KLClipHasAudio(r.clip);
    return true;
  case KL_DND_CLIP_GROUP: *video = *sound = true; return true;
  default: return false;
  }
}

void KVStoryTracks2::clearDrop()
{
  // A repaint is asked for only if something was shown, and this test has to come before the
  // reset.
  if (m_drop.type || m_drop.target || m_drop.bar) update();
  m_drop = KVDropFeedback();
}

// Works out where a record would land, without changing the project. The result is cleared first
// and filled only on success. Its type steers both the drawing and the drop: 1 is a filter on a
// clip, 2 a transition, 3 a record placed as one half, 4 one that brings picture and sound
// together.
bool KVStoryTracks2::proposeDrop(const KLDNDData& r, QPoint pos, bool noSnap, KVDropFeedback* out)
{
  *out = KVDropFeedback();
  if (!project) return false;
  const double f = fps > 0 ? fps : 25.0;
  const double frame = 1.0 / f;
  const int x = pos.x();
  const double u = xToTime(x);
  // The length for records without one of their own, such as a still: a tenth of the visible time
  // in whole seconds, at least one. With 47 seconds visible it is 4, with 6 visible it is 1.
  double d = std::max(1.0, std::trunc(0.1 * (visEnd - visStart) + kEps));
  if (r.kind == KL_DND_MEDIA) {
    if (geometryOnly(r.media)) return false;
    if (r.media.t2 - r.media.t0 > kEps) d = r.media.t2 - r.media.t0;
  } else if (r.kind == KL_DND_CLIP && r.clip) {
    d = r.clip->end - r.clip->start;
  } else if (r.kind == KL_DND_CLIP_GROUP && r.clipGroup) {
    if (KLProjectContains(r.clipGroup, project)) return false;
    double s0 = 0, s1 = 0;
    if (KVTimelineSegment(KVStoryboardOfProject(r.clipGroup), &s0, &s1)) d = s1 - s0;
  }
  if (!acceptable(r, project)) return false;

  // Held until the return, because tracks and clips are read all the way down. proposeTransition
  // is called under it and takes no lock itself.
  KLLocker lock;
  // Aimed at by the same rows the mouse editing uses, so a drop lands on the
  // clip a click there would select.
  const KVHit hit = hitTest(x, pos.y());
  KLTrack* head = hit.head;
  KLClip* under = hit.clip;
  // Outside every group the newest one is the target; a project without groups takes no drop.
  if (!head) head = newestHead(project);
  if (!head) return false;
  const bool soundGroup = isSound(head);

  Category cat = kSource;
  if (r.kind == KL_DND_EFFECT) cat = classCategory(r.effectClass);
  else if (r.kind == KL_DND_CLIP) cat = clipCategory(r.clip);
  const KLEffectClass* cls = r.kind == KL_DND_EFFECT ? r.effectClass : r.kind == KL_DND_CLIP ? r.clip->cls : nullptr;
  bool video = false, sound = false;
  recordBrings(r, &video, &sound);
  // The record must bring the kind of content the group holds. Filters over a clip and transitions
  // return before this is used, after testing the class itself.
  const bool suits = soundGroup ? sound : video;

  KVDropFeedback p;
  // A filter aimed at a clip takes that clip's range, whatever the drop mode, and is not snapped.
  // A filter over an empty place goes on below and is placed like a source.
  if (under && cat == kFilter) {
    p.type = 1;
    if (!(soundGroup ? rendersSound(cls) : rendersVideo(cls))) return false;
    p.target = head;
    p.under = under;
    // A transition's own range; a lane clip's between its cut points.
    p.start = under->start;
    p.end = under->end;
    if (under->track && under->track->kind != KL_TRACK_MIXING) KVClipCutRange(under, &p.start, &p.end);
    *out = p;
    return true;
  }
  if (cat == kTransition) {
    p.type = 2;
    if (!proposeTransition(head, u, d, cls, &p)) return false;
    *out = p;
    return true;
  }
  if (cat == kNone) return false;
  const bool both = r.kind == KL_DND_CLIP_GROUP ||
                    (r.kind == KL_DND_MEDIA && (r.media.flags & KL_STREAM_VIDEO) && (r.media.flags & KL_STREAM_AUDIO)) ||
                    (r.kind == KL_DND_CLIP && video && sound);
  p.type = both ? 4 : 3;
  if (!suits) return false;
  p.target = head;

  double s = 0, e = 0;
  bool snap = false;
  // Overwrite starts 30 pixels left of the pointer, but not before zero, and both ends are rounded
  // down to frames.
  if (dropMode == KV_DROP_OVERWRITE) {
    s = std::max(0.0, frameFloor(xToTime(x - 30), f));
    e = frameFloor(s + d, f);
    snap = true;
  } else if (dropMode == KV_DROP_INSERT) {
    const double v = soundGroup ? u : xToTime(x - 20);
    // Over a clip, insert mode goes to the edge nearest to v. For a clip from 4 to 10, v = 6 gives
    // 4 and v = 8 gives 10; a tie keeps the earlier candidate, so 7 gives 4. Picture groups also
    // offer the visible ends and the ends of adjoining transitions. The result is already an edge,
    // so snap stays off.
    if (KLClip* c = KVGroupClipAt(head, v)) {
      std::vector<double> cands = {c->start, c->end};
      if (!soundGroup) {
        double vs, ve;
        KVClipVisibleRange(c, &vs, &ve);
        cands.push_back(vs);
        cands.push_back(ve);
        if (KLClip* t = KVTransitionInto(c, head)) cands.push_back(t->end);
        if (KLClip* t = KVTransitionOutOf(c, head)) cands.push_back(t->start);
      }
      s = cands[0];
      for (double k : cands)
        if (std::fabs(k - v) < std::fabs(s - v)) s = k;
    } else {
      // In a gap the start follows the pointer by frames but stays at or after the gap's
      // beginning.
      double g0 = 0, g1 = 0;
      KVGroupGapAt(head, v, &g0, &g1);
      s = soundGroup ? std::max(g0, frameFloor(xToTime(x - 25), f)) : std::max(frameFloor(v, f), g0);
      snap = true;
    }
    e = frameFloor(s + d, f);
  } else {
    // Fill mode places inside the gap under the pointer and nowhere else. If the length cannot be
    // fitted, the whole gap is taken.
    double g0 = 0, g1 = 0;
    KVGroupGapAt(head, u, &g0, &g1);
    if (g1 - g0 <= kEps) return false;
    if (!KVFitRange(u, d, g0, g1, f, &s, &e)) {
      s = g0;
      e = g1;
    }
    if (!soundGroup) {
      // The gap may begin under a transition, since transitions lie on the head track and clips on
      // the lanes. The start then has to move to the transition's cut or to its end.
      if (KLClip* t = KLTrackClipAt(head, s); t && t->start < s - kEps) {
        const double cut = KVClipRecord(t) ? KVClipRecord(t)->cutTime : (t->start + t->end) / 2;
        if (r.kind == KL_DND_MEDIA) {
          // Media longer than the transition gives up the part before the cut. For a transition
          // from 9 to 11 cut at 10, media of 5 seconds goes from 10 to 14; media of 1 second would
          // start at 11 with its full length.
          if (t->end - t->start < d) {
            d -= cut - t->start;
            s = cut;
          } else {
            s = t->end;
          }
          e = s + d;
        } else {
          // A dragged clip may start at the cut if it has enough unused footage before its in
          // point to cover the transition's first part, or has no media limits. Otherwise it waits
          // for the transition's end.
          double ms = 0, in = 0;
          const bool limits = r.kind == KL_DND_CLIP && KVClipMediaLimits(r.clip, &ms, &in, nullptr, nullptr);
          s = !limits || in - ms >= cut - t->start - kEps ? cut : t->end;
          e = s + d;
        }
      }
    }
  }
  // Both ends look for edit points and the smallest shift wins, if it is under 8 pixels. With the
  // start 0.2 after one point and the end 0.1 before another, the range moves right by 0.1. Both
  // ends shift together, so the length is kept. Holding Ctrl turns this off.
  if (snap && !noSnap && projectHasClips(project)) {
    const double cands[4] = {KVPreviousEditPoint(project, s) - s, KVNextEditPoint(project, s) - s,
                             KVPreviousEditPoint(project, e) - e, KVNextEditPoint(project, e) - e};
    // A side without an edit point answers the time itself: no candidate.
    double best = 0;
    for (double c : cands)
      if (std::fabs(c) > kEps && (best == 0 || std::fabs(c) < std::fabs(best))) best = c;
    if (best != 0 && durationToWidth(std::fabs(best)) < 8) {
      s += best;
      e += best;
    }
  }

  if (p.type == 4) {
    // Where the other half goes: drawn only; the drop chooses again.
    KLTrack* companion = nullptr;
    const uint8_t want = soundGroup ? KL_CONTENT_VIDEO : KL_CONTENT_SOUND;
    for (KLTrack* h : headsOldestFirst(project)) {
      // Groups of the other kind are candidates unless their off flag is set. In fill mode the gap
      // must also cover the whole range.
      if (h->content != want || h->off) continue;
      if (dropMode == KV_DROP_FILL) {
        double g0 = 0, g1 = 0;
        KVGroupGapAt(h, s, &g0, &g1);
        if (!(g0 <= s + kEps && g1 >= e - kEps)) continue;
      }
      companion = h;
      // The newest video group in overwrite mode, the oldest otherwise.
      if (!(soundGroup && dropMode == KV_DROP_OVERWRITE)) break;
    }
    p.companion = companion;
    // Without a group for the sound half, paintDropFeedback draws a bar below the groups. A
    // missing picture half gets no bar.
    p.bar = !companion && !soundGroup;
  }

  // Room at least as long as the record is fitted once more to its length. Shorter room is used as
  // it is, provided it holds a whole frame.
  if (e - s >= d - kEps) {
    KVFitRange(u, d, s, e, f, &s, &e);
  } else if (e - s < frame - kEps) {
    return false;
  }
  p.start = s;
  p.end = e;
  *out = p;
  return true;
}

// Picks the cut nearest to the pointer and finds how long a transition there can be, given the
// clips' footage, their neighbours and the free room a to b on the head track. The caller holds
// the lock and has set the type.
bool KVStoryTracks2::proposeTransition(KLTrack* head, double u, double d, const KLEffectClass* cls,
                                       KVDropFeedback* p)
{
  const double f = fps > 0 ? fps : 25.0;
  const double frame = 1.0 / f;
  if (!(isSound(head) ? rendersSound(cls) : rendersVideo(cls))) return false;
  double a = 0, b = 0;
  if (!KLTrackGapAt(head, u, &a, &b)) return false;
  const double c = KVNearestCutPoint(head, u, a, b);
  if (c < a - kEps || c > b + kEps) return false;
  KLClip* q = endingAt(head, c);
  KLClip* s = startingAt(head, c);
  // One clip at the cut is enough, as the other side can read the underlay. Two clips must lie in
  // different lanes, because placeTransition connects each input to the output of a lane.
  if ((!q && !s) || (q && s && q->track == s->track)) return false;
  double start, end;
  if (KLClip* o = showsThrough(head, q, s, c, frame)) {
    // A fade to or from the underlay lasts as long as the older group's clip
    // overlaps the one at the cut.
    start = std::max(q ? o->start : s->start, a);
    end = std::min(q ? q->end : o->end, b);
  } else {
    double qms = 0, qin = 0, qout = 0, qme = 0;
    const bool qLimits = q && KVClipMediaLimits(q, &qms, &qin, &qout, &qme);
    if (q) {
      // h is the footage left after the outgoing clip's out point, and it decides how much of the
      // transition may lie after the cut. With the cut at 10 and d = 2: h = 0 starts it at 8, h =
      // 3 centres it from 9, and h = 0.5 starts it at 8.5 so that it ends at 10.5.
      const double h = qLimits ? qme - qout : 0;
      if (qLimits) start = h <= 0 ? c - d : h > d / 2 ? c - d / 2 : c - (d - h);
      else start = c - d / 2;
      start = frameCeil(start, f);
      // Rounding up to a frame may ask the outgoing clip for more than its
      // footage: give that frame back before the start.
      if (qLimits && start + d > c + std::max(h, 0.0) + kEps) start -= frame;
      start = std::max({start, q->start, a});
      if (qLimits) {
        // Clamping may have moved the start, so the length is cut again to what the outgoing clip
        // can supply; if nothing is left, the drop is refused.
        d = std::min(d, c + std::max(h, 0.0) - start);
        if (d < kEps) return false;
      }
      d = frameFloor(d, f);
    } else {
      start = std::max(frameCeil(c - d / 2, f), a);
      // With only an incoming clip, the last clip before it limits the start, so that the fade
      // does not run over that clip.
      KLClip* before = nullptr;
      for (KLClip* k = KVGroupNextClip(head, nullptr); k && k != s; k = KVGroupNextClip(head, k)) before = k;
      if (before && before->end > start && before->end < c) start = before->end;
    }
    end = std::min(frameFloor(start + d, f), b);
    if (s) {
      end = std::min(end, s->end);
      // The incoming clip can reach back only as far as its footage before the in point. If it
      // starts at 10 with 0.5 spare, a start of 9 becomes 9.5, rounded up to the frame at 9.52 for
      // 25 fps.
      double sms = 0, sin = 0;
      if (KVClipMediaLimits(s, &sms, &sin, nullptr, nullptr) && s->start - (sin - sms) > start)
        start = frameCeil(s->start - (sin - sms), f);
    } else if (KLClip* next = KVGroupNextClip(head, q); next && next->start < end) {
      end = next->start;
    }
    start = std::min(start, c);
    end = std::max(end, c);
  }
  // A range shorter than a frame collapses to the cut. This is not a refusal: dropTransition
  // recognises it and asks which clip should give way.
  if (end - start < frame - kEps) start = end = c;
  p->target = head;
  p->cut = c;
  p->start = start;
  p->end = end;
  return true;
}

// Replaces the adder for all clip areas, as they share one. An empty one turns file drags off.
void KVSetFileAdder(KVFileAdder adder) { fileAdder() = std::move(adder); }

bool KVStoryTracks2::takeFileDrag(const QMimeData* data)
{
  // State of an earlier drag is dropped first, so a refusal leaves neither a list nor a record
  // behind.
  m_files.clear();
  m_fileDrag.reset();
  const QStringList files = KLDNDLocalFiles(data);
  if (files.isEmpty() || !fileAdder()) return false;
  // The first file a format reads gives the drag its length; a file read
  // long for its counts is left after a moment, as the add leaves it.
  QElapsedTimer clock;
  clock.start();
  // One clock serves the whole list, so the time is shared by the files and not granted to each.
  // The clock is declared first because the lambda refers to it and it has to outlive this object.
  const KLInputWanted wanted([&clock] { return clock.elapsed() < kFileProbeMs; });
  for (const QString& path : files) {
    KLMedia media;
    std::memset(&media, 0, sizeof media);
    const QByteArray name = QFile::encodeName(path);
    // The path must fit with its terminating zero; cut short, it would name another file.
    if (name.size() >= qsizetype(sizeof media.path)) continue;
    qstrncpy(media.path, name.constData(), sizeof media.path);
    if (!KLInputFormatFindByMedia(nullptr, &media)) continue;
    auto record = std::make_unique<KLDNDData>();
    KLDNDDataFromMedia(record.get(), &media);
    if (!acceptable(*record, project)) continue;
    // Only one file is probed into a record, but the whole list is kept for dropFiles.
    m_fileDrag = std::move(record);
    m_files = files;
    return true;
  }
  return false;
}

QString KVStoryTracks2::dropFiles(const KVDropFeedback& p)
{
  // The list is taken out before the adder runs, so the members are already empty while files are
  // being added.
  const QStringList files = std::exchange(m_files, {});
  m_fileDrag.reset();
  if (!p.type || !fileAdder()) return {};
  const std::vector<KLMedia> added = fileAdder()(files);
  QString title;
  double at = p.start;
  bool first = true;
  for (KLMedia media : added) {
    // An add on a busy machine may leave a long file's probe to the bin's
    // icon builder: the drop needs its streams now.
    if (!media.flags) KLInputFormatFindByMedia(nullptr, &media);
    KLDNDData r;
    KLDNDDataFromMedia(&r, &media);
    if (!acceptable(r, project) || geometryOnly(r.media)) continue;
    // The first fills the place shown; the others follow at their own length
    // (a still, which has none, at the first's).
    const double length = media.t2 > media.t0 ? media.t2 - media.t0 : p.end - p.start;
    // Each later file starts where the one before really ended. If the first lands at 10 to 14, a
    // 3 second file is offered 14 to 17. The shown place stays on offer until some file has been
    // placed, so a refused first file passes it on.
    KLClip* placed = PlaceDropped(&r, first ? p.start : at, first ? p.end : at + length, p.target);
    if (!placed) continue;
    {
      KLLocker lock;
      at = placed->end;
    }
    if (first) title = placedTitle(r);
    first = false;
  }
  return title;
}

void KVStoryTracks2::dragEnterEvent(QDragEnterEvent* event)
{
  KLDNDData r;
  // Files are considered only when the drag lacks the program's own format. State 11 marks a drag
  // over the area; dragMoveEvent and dropEvent ignore their events without it.
  if (event->mimeData() && !event->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME)) &&
      takeFileDrag(event->mimeData())) {
    event->acceptProposedAction();
    mouseState = 11;
    clearDrop();
    return;
  }
  // Leftovers of a file drag must go, since dragMoveEvent prefers the stored file record to the
  // one in the event.
  m_files.clear();
  m_fileDrag.reset();
  if (!event->mimeData() || !event->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME)) ||
      !KLDNDObject::decode(event, &r) || !acceptable(r, project)) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  mouseState = 11;
  clearDrop();
}

void KVStoryTracks2::dragMoveEvent(QDragMoveEvent* event)
{
  KLDNDData r;
  KVDropFeedback p;
  const QPoint pos = event->position().toPoint();
  const bool noSnap = event->modifiers() & Qt::ControlModifier;
  bool known = m_fileDrag != nullptr;
  if (known) r = *m_fileDrag;
  else known = KLDNDObject::decode(event, &r);
  if (mouseState != 11 || !known || !proposeDrop(r, pos, noSnap, &p)) {
    event->ignore();
    // The tip is hidden before clearDrop, which resets the type tested here.
    if (m_drop.type) hideTip();
    clearDrop();
    return;
  }
  event->acceptProposedAction();
  // An unchanged proposal needs neither a repaint nor a new tip.
  if (p == m_drop) return;
  m_drop = p;
  update();
  showRangeTip(pos.x(), p.start, p.end);
}

void KVStoryTracks2::dragLeaveEvent(QDragLeaveEvent*)
{
  m_files.clear();
  m_fileDrag.reset();
  if (mouseState != 11) return;
  hideTip();
  clearDrop();
  mouseState = 0;
}

void KVStoryTracks2::dropEvent(QDropEvent* event)
{
  KLDNDData r;
  const bool files = m_fileDrag != nullptr;
  if (mouseState != 11 || (!files && !KLDNDObject::decode(event, &r))) {
    event->ignore();
    return;
  }
  if (files) event->acceptProposedAction();
  // The drop uses the last proposal drawn, so the record is aimed at the place the user saw. It is
  // copied before clearDrop wipes it, and the feedback is gone by the time dropTransition asks its
  // question.
  const KVDropFeedback p = m_drop;
  mouseState = 0;
  clearDrop();
  QString title;
  if (files) title = dropFiles(p);
  else if (p.type) title = dropRecord(r, p);
  if (!title.isEmpty()) {
    const std::u16string t = title.toStdU16String();
    // One step covers the whole drop, however many files it placed.
    KLUndoAddProject(project, t.c_str());
    // The drag came from another window; what was dropped is played next,
    // and the space bar reaches the preview through this window.
    activateWindow();
    setFocus(Qt::OtherFocusReason);
  }
  emit EndOperationSignal();
  hideTip();
}

QString KVStoryTracks2::dropRecord(const KLDNDData& r, const KVDropFeedback& p)
{
  const QString sp = QStringLiteral(" ");
  auto shortName = [](const KLEffectClass* c) { return QString::fromUtf8(KLEffectShortName(c)); };
  // Answers the undo title, or an empty string when nothing was placed, which keeps dropEvent from
  // recording a step.
  switch (r.kind) {
  case KL_DND_EFFECT: {
    const Category cat = classCategory(r.effectClass);
    if (cat == kTransition) {
      if (!dropTransition(r.effectClass, nullptr, p)) return {};
      return trText("Drop transition") + sp + shortName(r.effectClass);
    }
    if (cat == kFilter && p.under) return dropFilter(r.effectClass, nullptr, p);
    // Outside fill mode an effect takes the common placement; fill mode has its own below, which
    // inserts into the target group directly.
    if (dropMode != KV_DROP_FILL) {
      if (!PlaceDropped(&r, p.start, p.end, p.target)) return {};
      const QString t = placedTitle(r);
      KVStatusMessage(t);
      return t;
    }
    if (p.under) return {};
    return dropEffectFill(r.effectClass, p) ? trText("Drop effect") + sp + shortName(r.effectClass) : QString();
  }
  case KL_DND_MEDIA: {
    if (geometryOnly(r.media) || !PlaceDropped(&r, p.start, p.end, p.target)) return {};
    return placedTitle(r);
  }
  case KL_DND_CLIP: {
    const Category cat = clipCategory(r.clip);
    if (cat == kTransition) return {};
    if (cat == kFilter && p.under) return dropFilter(nullptr, r.clip, p);
    if (p.under && p.type == 1) return {};
    if (!PlaceDropped(&r, p.start, p.end, p.target)) return {};
    return placedTitle(r);
  }
  case KL_DND_CLIP_GROUP:
    if (!PlaceDropped(&r, p.start, p.end, p.target)) return {};
    return placedTitle(r);
  default: return {};
  }
}

bool KVStoryTracks2::dropEffectFill(KLEffectClass* cls, const KVDropFeedback& p)
{
  KLTrack* head = p.target;
  if (!head) return false;
  bool placed = false;
  {
    KLLocker lock;
    double s = p.start, e = p.end;
    // The range grows to cover transitions at its ends. A start at 10 inside a transition from 9
    // to 11 moves back to 9, and the end is treated the same way.
    if (KLClip* t = KLTrackClipAt(head, s + kEps)) s = t->start;
    if (KLClip* t = KLTrackClipAt(head, e - kBefore)) e = t->end;
    KLClip* clip = KLClipNew(cls, nullptr, s, e);
    if (clip && KVGroupInsertClip(clip, head, s, e)) {
      placed = true;
      // An effect with inputs reads what lies under the group. One without inputs is a source and
      // gets an icon mode to suit the group.
      if (KLClipInputCount(clip) > 0) {
        KLClipSetInputTrack(clip, 0, KVGroupUnderlay(head));
      } else if (KVClipGuiRecord* rec = KVClipRecord(clip)) {
        rec->iconMode = isSound(head) ? KV_ICONS_WAVEFORM : KV_ICONS_TWO;
        if (rec->icons) KVClipIconCount(rec->icons, clip);
      }
      KVStatusClipInfo(clip);
    } else {
      KLClipFree(clip);
    }
  }
  // Sent after the lock is released, as in dropFilter and placeTransition.
  if (placed) emit ProjectChanged();
  return placed;
}

QString KVStoryTracks2::dropFilter(KLEffectClass* cls, KLClip* dropped, const KVDropFeedback& p)
{
  KLClip* under = p.under;
  if (!under || !under->track) return {};
  QString title;
  {
    KLLocker lock;
    KLTrack* base = under->track;
    // The filter gets a track of its own, next to the clip's track on the side of those that read
    // it. The first track in the list has no predecessor to insert after, so the project adds one.
    KLTrack* track = base->prev ? KLTrackInsertAfter(base->prev) : KLProjectAddTrack(project);
    if (!track) return {};
    track->kind = KL_TRACK_FILTER;
    track->content = base->content;
    KLClip* clip = dropped ? KLClipCopy(dropped, 1) : KLClipNew(cls, nullptr, under->start, under->end);
    if (!clip || !KLTrackPlaceClip(clip, track, under->start, under->end)) {
      KLClipFree(clip);
      // The new track is still empty here and has to be removed again.
      KVProjectRemoveEmptyFilterTracks(project);
      return {};
    }
    // The filter reads the neighbouring track through the marker; a second input, if it has one,
    // reads the group's underlay.
    KLClipSetInputTrack(clip, 0, KLPrevTrackMarker());
    if (KLClipInputCount(clip) >= 2) {
      KLTrack* head = KVStoryTrackGroupHead(base);
      KLClipSetInputTrack(clip, 1, head ? KVGroupUnderlay(head) : nullptr);
    }
    // What read the clip's track reads through the filter now.
    for (KLTrack* t = track->prev; t; t = t->prev)
      for (KLClip* c = t->clips; c; c = c->next)
        for (int i = 0, n = KLClipInputCount(c); i < n; ++i)
          if (KLClipInputTrack(c, i) == base) KLClipSetInputTrack(c, i, track);
    title = trText("Add filter") + QStringLiteral(" ") + QString::fromUtf8(KLEffectShortName(clip->cls)) +
            QStringLiteral(" ") + trText("to") + QStringLiteral(" ") + KVClipInfoText(under);
  }
  emit OnTrackAddSignal();
  emit ProjectChanged();
  return title;
}

bool KVStoryTracks2::dropTransition(KLEffectClass* cls, KLClip*, const KVDropFeedback& p)
{
  KLTrack* head = p.target;
  if (!head || !cls) return false;
  const double f = fps > 0 ? fps : 25.0;
  const double frame = 1.0 / f;
  double start = p.start, end = p.end;
  const double c = p.cut;
  if (end - start < frame - kEps) {
    // No footage around the cut: the user chooses which clip gives way.
    double a = c + 1, b = c - 1;
    KLClip *q = nullptr, *s = nullptr;
    {
      KLLocker lock;
      q = KVGroupClipAt(head, c - kBefore);
      s = KVGroupClipAt(head, c + kEps);
      if (q == s) s = nullptr;
      double ms, me;
      // a is the latest end possible if the first clip gives way, b the earliest start if the
      // second does. Without media limits they stay one second from the cut. A clip with 1.2
      // seconds of footage and no other transition gives half of it: for a cut at 10, a is 10.6
      // and b is 9.4.
      if (q && KVClipMediaLimits(q, &ms, nullptr, nullptr, &me)) {
        const KLClip* t = KVTransitionInto(q, head);
        a = t ? t->start + (me - ms) : c + (me - ms) / 2;
      }
      if (s && KVClipMediaLimits(s, &ms, nullptr, nullptr, &me)) {
        const KLClip* t = KVTransitionOutOf(s, head);
        b = t ? t->end - (me - ms) : c - (me - ms) / 2;
      }
    }
    const QString caption = trText("Drop transition");
    // The tip showed a range of no length at the cut; the question that
    // follows takes its place.
    hideTip();
    if (a - b < frame - kEps) {
      KLAsk().warning(this, caption, trText("Transition can't be placed there"));
      return false;
    }
    const bool first = c + kEps < a, second = b + kEps < c;
    QStringList buttons;
    if (first) buttons << trText("Move first clip");
    if (second || !first) buttons << trText("Move second clip");
    buttons << trText("Cancel");
    const int answer = KLAsk().information(this, caption, trText("Insufficient footage to make transition"), buttons,
                                           0, int(buttons.size()) - 1);
    if (answer < 0 || answer >= buttons.size() - 1) return false;
    // The buttons offered vary with the room on each side, so the choice is read from the text and
    // not from the index. The last button is Cancel, handled above.
    const bool moveFirst = buttons[answer] == trText("Move first clip");
    KLLocker lock;
    if (moveFirst) {
      start = c;
      end = frameFloor(std::min(c + 1, a), f);
      const double L = end - start;
      // The first clip frees footage at its end. Take 4 to 10 with footage 0 to 6 and L = 1: it
      // becomes 5 to 10 showing 0 to 5, which leaves 5 to 6 for the transition from 10 to 11. With
      // a transition already leading into it, its start stays and just the footage shifts.
      if (q) {
        if (!KVTransitionInto(q, head)) {
          const double mid = (q->start + q->end) / 2;
          KVClipSetRange(q, q->start + L, q->end, true);
          KVClipFiltersMove(q, mid);
        }
        double ms, me;
        if (KVClipMediaLimits(q, &ms, nullptr, nullptr, &me)) KVClipTrim(q, me - L - (q->end - q->start), me - L);
      }
    } else {
      start = frameCeil(std::max(c - 1, b), f);
      end = c;
      const double L = end - start;
      // The mirror case. A second clip from 10 to 16 with footage 0 to 6 and L = 1 becomes 10 to
      // 15 showing 1 to 6, so its first second is free for the transition from 9 to 10.
      if (s) {
        if (!KVTransitionOutOf(s, head)) {
          const double mid = (s->start + s->end) / 2;
          KVClipSetRange(s, s->start, s->end - L, true);
          KVClipFiltersMove(s, mid);
        }
        double ms, me;
        if (KVClipMediaLimits(s, &ms, nullptr, nullptr, &me))
          KVClipTrim(s, ms + (s->start - start), ms + (s->end - start));
      }
    }
  }
  return placeTransition(cls, head, start, end, c);
}

bool KVStoryTracks2::placeTransition(KLEffectClass* cls, KLTrack* head, double start, double end, double c)
{
  const double f = fps > 0 ? fps : 25.0;
  {
    KLLocker lock;
    // Finding the same clip on both sides means it runs across the cut; it then counts as the
    // outgoing one. Clips that do not reach the cut are dropped, and their side reads the
    // underlay.
    KLClip* q = KVGroupClipAt(head, c - kBefore);
    KLClip* s = KVGroupClipAt(head, c + kEps);
    if (q == s) s = nullptr;
    if (q && q->end < c - kEps) q = nullptr;
    if (s && s->start > c + kEps) s = nullptr;
    KLClip* t = KLClipNew(cls, nullptr, start, end);
    // Placed before the neighbours are touched, so a refusal here returns with their ranges
    // unchanged by this method.
    if (!t || !KLTrackPlaceClip(t, head, start, end)) {
      KLClipFree(t);
      return false;
    }
    KLTrack* under = KVGroupUnderlay(head);
    auto laneOut = [head](KLClip* x) {
      return x->track == KVGroupLaneA(head) ? KVGroupOutputA(head) : KVGroupOutputB(head);
    };
    KLClipSetInputTrack(t, 0, q ? laneOut(q) : under);
    KLClipSetInputTrack(t, 1, s ? laneOut(s) : under);
    // proposeDrop reads this cut later, when a clip is to start under the transition.
    if (KVClipGuiRecord* rec = KVClipRecord(t)) rec->cutTime = frameFloor(c, f);
    // The outgoing clip must last as long as the transition reads it, but may not run into the
    // next clip of its lane. Ending at 10 under a transition to 11, with the next clip at 10.6, it
    // is extended to 10.6.
    if (q && q->end < end - kEps) {
      KLClip* next = q->next;
      const double e = next ? std::min(end, next->start) : end;
      const double mid = (q->start + q->end) / 2;
      KVClipSetRange(q, q->start, e, false);
      KVClipFiltersFollow(q, mid, false);
    }
    if (s && s->start > start + kEps) {
      KLClip* prev = s->prev;
      const double to = prev ? std::max(start, prev->end) : start;
      const double ext = s->start - to;
      double ms = 0, in = 0;
      const double mid = (s->start + s->end) / 2;
      // Too little footage before the in point means the incoming clip slides as a whole. From 10
      // to 15, needed from 9 with 0.4 spare, it moves to 9 to 14 and keeps its length. With enough
      // footage its start alone moves to 9.
      if (KVClipMediaLimits(s, &ms, &in, nullptr, nullptr) && in - ms < ext - kEps) {
        KVClipRelocate(s, s->track, s->start - ext, s->end - ext);
        KVClipFiltersMove(s, mid);
      } else {
        KVClipSetRange(s, to, s->end, false);
        KVClipFiltersFollow(s, mid, false);
      }
    }
  }
  emit ProjectChanged();
  return true;
}

void KVStoryTracks2::paintDropFeedback(QPainter& painter)
{
  if (!m_drop.type || !project) return;
  int x0 = timeToX(m_drop.start), x1 = timeToX(m_drop.end);
  // A range collapsed to one pixel column, such as a transition without footage, is widened by a
  // pixel on each side to stay visible.
  if (x0 == x1) {
    --x0;
    ++x1;
  }
  painter.save();
  painter.setPen(QPen(Qt::white, 1));
  painter.setBrush(Qt::NoBrush);
  int y = vOffset, bottom = vOffset;
  // Adds up the group heights from the oldest down, starting at the scroll offset, to find where
  // each group lies. The walk visits all groups because the bar needs the bottom of the last one.
  for (KLTrack* head : headsOldestFirst(project)) {
    const int gap = KVGroupGap(head);
    const int top = y + gap;
    const KVGroupBands b = KVGroupLayout(head);
    bottom = top + b.height();
    if (head == m_drop.target || head == m_drop.companion) {
      // A filter shows as a line under the clip's filter rows, a transition as a frame down
      // through its own band, and other records as a frame over the gap, picture and label.
      if (m_drop.type == 1) {
        const int ly = top + b.picture + b.label + b.strip + b.laneFilters - 1;
        painter.drawLine(x0, ly, x1, ly);
      } else if (m_drop.type == 2) {
        painter.drawRect(x0, top, x1 - x0, b.picture + b.label + b.strip + b.laneFilters + b.transition - 1);
      } else {
        painter.drawRect(x0, y, x1 - x0, gap + b.picture + b.label - 1);
      }
    }
    y = bottom;
  }
  if (m_drop.bar) {
    KLTrack* newest = newestHead(project);
    // The bar keeps the newest group's own gap if that is a sound group, and 8 pixels otherwise.
    const int off = isSound(newest) ? KVGroupGap(newest) : 8;
    painter.fillRect(x0, bottom + off, std::max(1, x1 - x0), 2, Qt::white);
  }
  painter.restore();
}
