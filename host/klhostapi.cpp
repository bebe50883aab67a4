// Projects, clips and their parameters as scripts build them; the handle
// checks and the situation of a call that every host function here shares.
#include "klhostapi_p.h"

#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "klinstance.h"
#include "klwidgetfacade.h"
#include "render/klrender.h"
#include "script/klscriptint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

using namespace klhostapi;

namespace {

// Clips made by scripts and not placed yet; guarded by the model lock.
std::unordered_set<const KLClip*>& unplaced()
{
  // Allocated on first use and never deleted, so the set still exists while other static objects
  // are being destroyed at exit.
  static auto* clips = new std::unordered_set<const KLClip*>;
  return *clips;
}

// Compares addresses and never follows the pointer it was given, so a stale or made-up handle from
// a script can be tested. Null matches nothing. The caller must hold the model lock for the walk
// and for as long as it relies on the answer.
bool projectListed(const KLProject* project)
{
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    if (p == project) return true;
  return false;
}

// Null while the clip is on no track, which is the state of a clip a script has made but not
// placed.
KLProject* projectOfClip(const KLClip* clip)
{
  return clip && clip->track ? clip->track->project : nullptr;
}

// The tracks of a project from the bottom up.
KLTrack* bottomTrack(const KLProject* project)
{
  // A project's list starts with its top track and next leads downwards, so the bottom one is the
  // last. The two searches below start here and climb through prev.
  KLTrack* t = project ? project->tracks : nullptr;
  while (t && t->next) t = t->next;
  return t;
}

// The trn-th track of a group that may take a clip with video: every
// ordinary track counts after the mixing track directly above it.
KLTrack* videoTarget(const KLProject* group, int trn)
{
  // Numbers below 1 mean the first target. Take an ordinary track A at the bottom with no mixing
  // track above it, then B with mixing track M above it: 1 gives A, 2 gives M, 3 gives B, and 4
  // gives null.
  const int want = trn < 1 ? 1 : trn;
  int n = 0;
  for (KLTrack* t = bottomTrack(group); t; t = t->prev) {
    if (t->kind != KL_TRACK_ORDINARY) continue;
    if (KLTrack* mix = KLTrackPrevMix(t))
      if (++n == want) return mix;
    if (++n == want) return t;
  }
  return nullptr;
}

// The trn-th track of a sound group, filter tracks skipped.
KLTrack* soundTarget(const KLProject* group, int trn)
{
  // Counts every track that is no filter track, in plain order from the bottom, without the
  // pairing videoTarget does. Too high a number gives null, and the caller then places no sound.
  const int want = trn < 1 ? 1 : trn;
  int n = 0;
  for (KLTrack* t = bottomTrack(group); t; t = t->prev)
    if (t->kind != KL_TRACK_FILTER && ++n == want) return t;
  return nullptr;
}

// A clip on a mixing or filter track reads the track below it.
void connectBelow(KLClip* clip, const KLTrack* track)
{
  if (track->kind == KL_TRACK_MIXING || track->kind == KL_TRACK_FILTER)
    KLClipSetInputTrack(clip, 0, KLPrevTrackMarker());
}

// Creates a clip on no track and records it as unplaced under the same lock. Without that record
// KLHostClipAlive would reject the handle as soon as the script passed it back. A null class or a
// failed creation gives null.
KLClip* newClip(KLEffectClass* cls)
{
  if (!cls) return nullptr;
  KLLocker lock;
  KLClip* clip = KLClipNew(cls, nullptr, 0.0, 1.0);
  klhostapi::adoptClip(clip);
  return clip;
}

// Turns a script argument into a clip only after KLHostClipAlive has found its address. Callers
// hold the model lock around this call and their use of the clip, so it cannot be removed in
// between by code that takes the same lock.
KLClip* liveClip(void* slot)
{
  auto* clip = static_cast<KLClip*>(arg(slot)->p);
  return KLHostClipAlive(clip) ? clip : nullptr;
}

} // namespace

// --- handle checks and the situation of a call -------------------------------------

bool KLHostProjectAlive(const KLProject* project)
{
  if (!project) return false;
  KLLocker lock;
  return projectListed(project);
}

// A clip is alive when it sits on some track of a listed project or is still in the unplaced set.
// The pointer is only compared, never followed. Several callers already hold the model lock when
// they get here, so KLLocker has to allow nested locking by one thread.
bool KLHostClipAlive(const KLClip* clip)
{
  if (!clip) return false;
  KLLocker lock;
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    for (const KLTrack* t = p->tracks; t; t = t->next)
      for (const KLClip* c = t->clips; c; c = c->next)
        if (c == clip) {
          // Placed by other means: from now on the model knows it.
          unplaced().erase(clip);
          return true;
        }
  return unplaced().count(clip) != 0;
}

// Has to be called when a clip goes away. A freed clip left in the unplaced set would still pass
// KLHostClipAlive, and its address would then be used.
void KLHostClipForget(const KLClip* clip)
{
  KLLocker lock;
  unplaced().erase(clip);
}

// Finds the project by the kind of call: render calls ask the renderer, a clip call goes through
// the clip's track, and other kinds use the project stored in the context. The result can be null,
// for example for a clip that has not been placed.
KLProject* KLHostContextProject(const KLCallContext* ctx)
{
  if (!ctx) return nullptr;
  switch (ctx->Kind) {
  case KL_CALL_VIDEO_RENDER:
  case KL_CALL_SOUND_RENDER:
    return RenderContextProject(ctx);
  case KL_CALL_CLIP: {
    KLLocker lock;
    return projectOfClip(static_cast<const KLClip*>(ctx->Clip));
  }
  default:
    return static_cast<KLProject*>(ctx->Project);
  }
}

int32_t KLHostContextFrameWidth(const KLCallContext* ctx)
{
  if (!ctx) return 0;
  if (ctx->Kind == KL_CALL_VIDEO_RENDER || ctx->Kind == KL_CALL_SOUND_RENDER)
    return RenderContextFrameWidth(ctx);
  // Held over both the lookup and the read of the width, so the project cannot disappear between
  // them. KLHostContextProject may take the same lock again inside.
  KLLocker lock;
  const KLProject* p = KLHostContextProject(ctx);
  return p ? int32_t(p->width) : 0;
}

// Falls back to 1.0, square pixels, when there is no context or no project, so callers can
// multiply or divide by the result without a special case.
double KLHostContextPixelAspect(const KLCallContext* ctx)
{
  if (!ctx) return 1.0;
  if (ctx->Kind == KL_CALL_VIDEO_RENDER || ctx->Kind == KL_CALL_SOUND_RENDER)
    return RenderPixelAspect(ctx);
  KLLocker lock;
  const KLProject* p = KLHostContextProject(ctx);
  return p ? p->aspect : 1.0;
}

namespace klhostapi {

// Takes no lock itself, so the caller must hold the model lock. Null is ignored, which lets
// callers pass on a failed creation unchecked.
void adoptClip(KLClip* clip)
{
  if (clip) unplaced().insert(clip);
}

void placedClip(KLClip* clip) { unplaced().erase(clip); }

bool untrusted(KLScriptFrame* frame)
{
  // The answer is "untrusted" unless everything speaks against it: a missing frame or run state
  // counts as untrusted, and so does a trusted state while KLScriptUntrustedActive reports true.
  auto* st = frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
  return !st || !st->trusted || KLScriptUntrustedActive();
}

// --- projects ------------------------------------------------------------------------

int32_t KVCreateTimeline(KLScriptFrame*, KLScriptResult* r) { return setPtr(r, KLShell().newTimeline()); }

// Returns the number of the video group's tracks after the addition, filter tracks left out, or 0
// on failure. A group with two ordinary tracks, one mixing and one filter track gives 3.
int32_t KVAddMediaTrack(KLScriptFrame*, KLScriptResult* r, void* prj)
{
  auto* project = static_cast<KLProject*>(arg(prj)->p);
  int32_t result = 0;
  {
    KLLocker lock;
    if (!projectListed(project) || !KLShell().isTimelineProject(project)) return setInt(r, 0);
    KLProject* video = KLTimelineVideoGroup(project);
    KLProject* sound = KLTimelineAudioGroup(project);
    if (!video || !sound) return setInt(r, 0);
    const int v = KLProjectAddMediaTrack(video, 0);
    const int a = KLProjectAddMediaTrack(sound, 1);
    if (v && a)
      for (const KLTrack* t = video->tracks; t; t = t->next)
        if (t->kind != KL_TRACK_FILTER) ++result;
  }
  // Called after the block above has released the model lock, so the widgets are not refreshed
  // while this function holds it. The early returns changed nothing and skip it.
  KLWidgets().refreshProjectTimeline(project);
  return setInt(r, result);
}

// --- clips ---------------------------------------------------------------------------

int32_t KLClipCreateBySign(KLScriptFrame*, KLScriptResult* r, void* sign)
{
  const char* text = arg(sign)->s;
  KLEffectClass* cls = nullptr;
  if (text) {
    KLLocker lock;
    cls = KLEffectFind(text, nullptr);
  }
  return setPtr(r, newClip(cls));
}

int32_t KLClipCreateByName(KLScriptFrame*, KLScriptResult* r, void* name)
{
  const char* text = arg(name)->s;
  KLEffectClass* cls = nullptr;
  if (text) {
    KLLocker lock;
    cls = KLEffectFindByName(text);
  }
  return setPtr(r, newClip(cls));
}

// Builds a media description for the file and offers it to the effect classes in list order. The
// first active class whose Probe accepts it makes the clip, so list order decides when several
// would. Null comes back when none accepts.
int32_t KLClipCreateByFile(KLScriptFrame*, KLScriptResult* r, void* fname)
{
  const char* name = arg(fname)->s;
  if (!name) return setPtr(r, nullptr);
  KLMedia* media = KLMediaCreate(0);
  if (!media) return setPtr(r, nullptr);
  char path[KL_PATH_MAX];
  std::snprintf(path, sizeof path, "%s", name);
  KLMediaAttr(media, 0, 1, "fullfname", path, nullptr, nullptr);
  KLInputFormatFindByMedia(nullptr, media);

  KLClip* clip = nullptr;
  {
    KLLocker lock;
    KLEffectClass* winner = nullptr;
    KLInstance probe;
    // The reset comes before Context is used on the next line, and the release after the loop
    // pairs with it whether or not a class was found.
    KLInstanceReset(&probe);
    probe.Context->Kind = KL_CALL_CLIP;
    for (KLEffectClass* c = KLEffectFirst(); c && !winner; c = c->next) {
      // Superseded versions make no new clips.
      if (!c->active || !c->Probe) continue;
      if (c->Probe(&probe, media)) winner = c;
    }
    KLInstanceRelease(&probe);
    if (winner && (clip = KLClipNewForMedia(winner, media, 1.0))) adoptClip(clip);
  }
  // The description was needed only for probing and for creating the clip. It is freed on both
  // outcomes, with a clip or without one.
  std::free(media);
  return setPtr(r, clip);
}

// Places an unplaced clip on the trn-th track. A clip with video goes to the video group, and if
// it also has sound, a copy goes to the sound group. A clip with only sound goes straight to the
// sound group. Returns 1 when the clip itself was placed.
int32_t KVTimelineInsertClip(KLScriptFrame*, KLScriptResult* r, void* prj, void* trn, void* cp, void* f,
                             void* t)
{
  auto* project = static_cast<KLProject*>(arg(prj)->p);
  auto* clip = static_cast<KLClip*>(arg(cp)->p);
  const int n = arg(trn)->i;
  const double from = arg(f)->f, to = arg(t)->f;

  KLLocker lock;
  // The order matters: the project and clip handles are looked up in the model first, and only
  // then is anything read through them.
  if (!projectListed(project) || !KLHostClipAlive(clip) || !KLShell().isTimelineProject(project))
    return setInt(r, 0);
  // A clip already on a track would end up linked into two lists.
  if (clip->track) return setInt(r, 0);
  KLProject* video = KLTimelineVideoGroup(project);
  KLProject* sound = KLTimelineAudioGroup(project);
  if (!video || !sound) return setInt(r, 0);

  const bool hasVideo = KLClipHasVideo(clip), hasSound = KLClipHasAudio(clip);
  if (hasVideo) {
    KLTrack* target = videoTarget(video, n);
    // When placing fails the clip stays in the unplaced set, so its handle remains valid and the
    // script can try another track or time. Only a successful placement removes it.
    if (!target || !KLTrackPlaceClip(clip, target, from, to)) return setInt(r, 0);
    placedClip(clip);
    connectBelow(clip, target);
    if (target->kind == KL_TRACK_MIXING) KLClipSetInputTrack(clip, 0, KLTrackSecondNext(target));
    KLClipNotifyChanged(clip);
    if (hasSound)
      if (KLTrack* lane = soundTarget(sound, n)) {
        // The sound part is optional: without a lane, a copy or room on the lane, the call still
        // returns 1 for the video clip. The copy never enters the unplaced set, so freeing it here
        // is enough.
        KLClip* copy = KLClipCopy(clip, 1);
        if (copy) {
          // The copy starts on no track and gets a number of its own project.
          copy->track = nullptr;
          copy->number = 0;
          if (KLTrackPlaceClip(copy, lane, from, to)) {
            connectBelow(copy, lane);
            KLClipNotifyChanged(copy);
          } else {
            KLClipFree(copy);
          }
        }
      }
    return setInt(r, 1);
  }
  if (hasSound) {
    KLTrack* lane = soundTarget(sound, n);
    if (!lane || !KLTrackPlaceClip(clip, lane, from, to)) return setInt(r, 0);
    placedClip(clip);
    connectBelow(clip, lane);
    KLClipNotifyChanged(clip);
    return setInt(r, 1);
  }
  return setInt(r, 0);
}

// --- parameters ------------------------------------------------------------------------

namespace {

bool colourField(uint32_t code) { return code == KLDF_RGBCOLOR; }

bool floatField(uint32_t code)
{
  switch (code) {
  case KLDF_SLIDER: case KLDF_OLDDOUBLE: case KLDF_FLOAT: case KLDF_RGBCOLOR: case KLDF_FLOATA:
  case KLDF_ANGLE:
    return true;
  default:
    return false;
  }
}

// The field types that accept tension, continuity and bias. The list differs from floatField:
// plain and old-style floats are missing, and KLDF_UNICOLOR is added.
bool keyField(uint32_t code)
{
  switch (code) {
  case KLDF_SLIDER: case KLDF_RGBCOLOR: case KLDF_FLOATA: case KLDF_ANGLE: case KLDF_UNICOLOR:
    return true;
  default:
    return false;
  }
}

// Sets a clip field from a value record: with a time as a key (locked set),
// without at time 0 through the set that marks the project modified.
int32_t setValue(KLScriptResult* r, void* cp, void* fn, void* nn, const double* time,
                 bool (*fits)(uint32_t code), const double value[3])
{
  // One lock spans the handle check, the type check and the write. The type is asked for only when
  // the clip is alive, because the condition stops at a null clip.
  KLLocker lock;
  KLClip* clip = liveClip(cp);
  const int field = arg(fn)->i, element = arg(nn)->i;
  if (!clip || !fits(KLClipParamType(clip, field))) return setInt(r, 0);
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  for (int k = 0; k < 3; ++k) KLParamSetReal(rec, k, value[k]);
  const int done = time ? KLClipParamSetLocked(clip, field, element, *time, rec)
                        : KLClipParamSet(clip, field, element, 0.0, rec);
  return setInt(r, done);
}

void colourOf(void* value, double out[3])
{
  // The bytes are turned into red, green, blue order and scaled to 0..1; alpha is dropped. Bytes
  // 32, 192, 240 give about 0.941, 0.753 and 0.125.
  const uint8_t* b = arg(value)->b; // blue, green, red, alpha
  out[0] = b[2] / 255.0;
  out[1] = b[1] / 255.0;
  out[2] = b[0] / 255.0;
}

} // namespace

int32_t KLParamSetInt(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* value)
{
  KLLocker lock;
  KLClip* clip = liveClip(cp);
  if (!clip) return setInt(r, 0);
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // This two-argument call is the helper that fills the value record, not a recursion into the
  // function around it, which takes six arguments.
  KLParamSetInt(rec, arg(value)->i);
  return setInt(r, KLClipParamSetLocked(clip, arg(fn)->i, arg(nn)->i, 0.0, rec));
}

int32_t KLParamSetColorAt(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* time,
                          void* value)
{
  double c[3];
  colourOf(value, c);
  // Copied into a local because setValue takes the time by address and reads a null pointer as "no
  // time". A key at time 0 is therefore different from a call without a time.
  const double t = arg(time)->f;
  return setValue(r, cp, fn, nn, &t, colourField, c);
}

int32_t KLParamSetColor(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* value)
{
  double c[3];
  colourOf(value, c);
  return setValue(r, cp, fn, nn, nullptr, colourField, c);
}

int32_t KLParamSetFloatAt(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* time,
                          void* value)
{
  // The number goes into the first slot and the other two are zero. floatField also admits colour
  // fields, where this sets the first component, red in colourOf's order, and clears the other
  // two.
  const double v[3] = {arg(value)->f, 0.0, 0.0};
  const double t = arg(time)->f;
  return setValue(r, cp, fn, nn, &t, floatField, v);
}

int32_t KLParamSetFloat(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* value)
{
  const double v[3] = {arg(value)->f, 0.0, 0.0};
  return setValue(r, cp, fn, nn, nullptr, floatField, v);
}

// Sets how the curve bends at a key, not the key's value. Tension, continuity and bias take slots
// 0, 1 and 2, and a continuity of 0.25 is handed on as -0.25. Fields that keyField does not list
// return 0 untouched.
int32_t KLParamSetTCB(KLScriptFrame*, KLScriptResult* r, void* cp, void* fn, void* nn, void* time,
                      void* tens, void* cont, void* bias)
{
  KLLocker lock;
  KLClip* clip = liveClip(cp);
  const int field = arg(fn)->i;
  if (!clip || !keyField(KLClipParamType(clip, field)))
    return setInt(r, 0);
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  KLParamSetReal(rec, 0, arg(tens)->f);
  // Continuity is kept negated, as the parameter service stores it.
  KLParamSetReal(rec, 1, -double(arg(cont)->f));
  KLParamSetReal(rec, 2, arg(bias)->f);
  return setInt(r, KLClipParamSetKey(clip, field, arg(nn)->i, arg(time)->f, rec));
}

} // namespace klhostapi
