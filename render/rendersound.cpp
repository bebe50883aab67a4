// Sound requests: segments of a track's sound shared by everyone who asks
// for them, pass-through segments for nested groups and empty places, jobs
// that hand a client its whole range once every segment of it is rendered,
// and the inputs a plug-in pulls while the sound worker renders it.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klcutlist.h"
#include "core/klshell.h"
#include "host/klinstance.h"
#include "host/klsvc_picsound.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace klrender;

namespace {

// A request that left the global list; freed when the outermost scope closes.
constexpr uint32_t kDead = 0x80000000u;
// Link flag: the client is a job.
constexpr uint32_t kJobLink = 0x100;

// One KLRenderSoundRequest call: the range its client wants.
struct Job {
  KLTrack* track;
  double start, end;
  int32_t rate, channels;
  KLSoundCallback callback;
  void* user;
  int32_t status;  // 0 pending, 1 delivered, -1 failed or cancelled
  int32_t links;   // client links naming it, and one while its call issues segments
  bool issuing;    // its call is still asking for segments
};

struct SoundEngine {
  KLSoundRequest* head = nullptr;  // newest first
  KLSoundRequest* tail = nullptr;
  std::vector<KLSoundRequest*> dead;
  int depth = 0;                   // open scopes
  bool deadLinks = false;          // some link lost its callback
  const KLTrack* dying = nullptr;  // track whose requests go with it
  int32_t requests = 0, links = 0, jobs = 0, segments = 0;
  uint64_t bytes = 0;
};

// Lives to the end of the process: the worker may still run while it ends.
SoundEngine& S()
{
  static SoundEngine* e = new SoundEngine;
  return *e;
}

thread_local int t_setDepth = 0;

struct DepthGuard {
  DepthGuard() { ++t_setDepth; }
  ~DepthGuard() { --t_setDepth; }
};

bool Alive(const KLSoundRequest* rq) { return !(rq->flags & kDead); }

void MarkFinished(KLSoundRequest* rq) { rq->flags = (rq->flags | KL_RQ_FINISHED) & ~KL_RQ_WANTED; }

int JobSegmentDone(void* user, KLSound* sound, char* text);

// --- links -----------------------------------------------------------------

KLSoundBackref* LinkNew(KLSoundCallback callback, void* user, KLSoundRequest* request, int32_t count)
{
  auto* l = static_cast<KLSoundBackref*>(std::calloc(1, sizeof(KLSoundBackref)));
  if (!l) return nullptr;
  l->callback = callback;
  l->user = user;
  l->request = request;
  l->count = count;
  if (!request && callback == JobSegmentDone) {
    l->flags |= kJobLink;
    ++static_cast<Job*>(user)->links;
  }
  ++S().links;
  return l;
}

void LinkPush(KLSoundBackref** head, KLSoundBackref* l) { ListPushHead(head, static_cast<KLSoundBackref**>(nullptr), l); }

bool LinkIn(const KLSoundBackref* head, const KLSoundBackref* l) { return ListHas(head, l); }

void JobRelease(Job* job)
{
  if (--job->links > 0) return;
  KLDebugMessage("delete bf->cbp: cbp=0x%" PRIXPTR, reinterpret_cast<uintptr_t>(job));
  --S().jobs;
  delete job;
}

// Takes the link off its list and frees it; a job goes with its last link.
void LinkFree(KLSoundBackref** head, KLSoundBackref* l)
{
  ListUnlink(head, static_cast<KLSoundBackref**>(nullptr), l);
  if (l->flags & kJobLink) JobRelease(static_cast<Job*>(l->user));
  --S().links;
  std::free(l);
}

// --- the global list and the cache ------------------------------------------

void GlobalUnlink(KLSoundRequest* rq) { ListUnlink(&S().head, &S().tail, rq); }

void GlobalPushHead(KLSoundRequest* rq) { ListPushHead(&S().head, &S().tail, rq); }

void GlobalMoveToEnd(KLSoundRequest* rq)
{
  if (Alive(rq)) ListMoveToEnd(&S().head, &S().tail, rq);
}

void SoundKeep(KLSoundRequest* rq, KLSound* sound)
{
  SoundEngine& e = S();
  rq->sound = sound;
  ++e.segments;
  e.bytes += klsvc::KLSoundByteSize(sound);
  KLDebugMessage("Render: Sound segments = %d, MemUsed %dK", e.segments, int(e.bytes / 1024));
}

void SoundDrop(KLSoundRequest* rq)
{
  if (!rq->sound) return;
  SoundEngine& e = S();
  --e.segments;
  e.bytes -= klsvc::KLSoundByteSize(rq->sound);
  klsvc::KLSoundFree(rq->sound);
  rq->sound = nullptr;
}

// The request leaves the list; its record stays readable until the
// outermost scope closes.
void Kill(KLSoundRequest* rq)
{
  GlobalUnlink(rq);
  SoundDrop(rq);
  rq->flags |= kDead;
  S().dead.push_back(rq);
}

// The sound of the request, following pass-through requests down.
KLSound* SoundOf(KLSoundRequest* rq)
{
  for (int guard = 0; rq && guard < kMaxDepth; ++guard) {
    if (rq->sound || !(rq->flags & KL_RQ_PASS) || !rq->inputs) return rq->sound;
    rq = rq->inputs->request;
  }
  return nullptr;
}

KLSoundRequest* Find(const KLTrack* track, double t0, double t1, int32_t rate, int32_t channels)
{
  for (KLSoundRequest* rq = S().head; rq; rq = rq->next)
    if (rq->track == track && std::fabs(rq->start - t0) <= kEps && std::fabs(rq->end - t1) <= kEps &&
        rq->rate == rate && rq->channels == channels && !(rq->flags & (KL_RQ_CANCELLED | KL_RQ_NOTIFYING)))
      return rq;
  return nullptr;
}

// The track below the group clip in an enclosing project, searched through
// the requesters.
KLTrack* BelowGroup(const KLSoundRequest* r, const KLProject* current, int depth)
{
  if (depth > kMaxDepth) return nullptr;
  for (const KLSoundBackref* l = r->requesters; l; l = l->next) {
    const KLSoundRequest* q = l->request;
    if (!q || !q->track) continue;
    const KLProject* p = q->track->project;
    if (p != current && KLProjectContains(p, current)) {
      if (q->track->next) return q->track->next;
      if (KLTrack* t = BelowGroup(q, p, depth + 1)) return t;
    } else if (p == current) {
      if (KLTrack* t = BelowGroup(q, current, depth + 1)) return t;
    }
  }
  return nullptr;
}

// --- completion, failure and cancellation ------------------------------------

int Cancel(KLSoundRequest* rq, int failed);

void CancelRQ(KLSoundRequest* input, KLSoundRequest* requester)
{
  if (KLSoundBackref* l = RequesterLink(input, requester, nullptr, nullptr)) LinkFree(&input->requesters, l);
  else KLDebugMessage("RenderCancelRQ: -- ERROR -- no backref that must cancel");
  if (KLSoundBackref* m = InputLink(requester, input)) LinkFree(&requester->inputs, m);
  else KLDebugMessage("RenderCancelRQ: -- ERROR -- no backref on input that cancelling");
  // A cached segment stays for the next one who asks; one whose track is
  // gone, or that was cancelled, can never be asked for again.
  if (!input->requesters && (!SoundOf(input) || !input->track || (input->flags & KL_RQ_CANCELLED)))
    Cancel(input, 0);
}

void SoundInputsFree(KLSoundRequest* rq)
{
  for (KLSoundBackref* m = rq->inputs; m; m = m->next) {
    m->count = 0;
    if (KLSoundBackref* l = RequesterLink(m->request, rq, nullptr, nullptr)) l->count = 0;
    else KLDebugMessage("Render: INTERNAL ERROR in RenderInputsFree (No backref)");
  }
}

void SoundNotifyDone(KLSoundRequest* rq)
{
  MarkFinished(rq);
  rq->flags |= KL_RQ_NOTIFYING;
  bool waiting = false;
  VisitRequesters(rq, [rq, &waiting](KLSoundBackref* l) {
    if (KLSoundRequest* q = l->request) {
      if (!(q->flags & KL_RQ_PASS)) {
        waiting = true;  // a plug-in call that pulled this one can go on
      } else if (Alive(q)) {
        SoundNotifyDone(q);
        GlobalMoveToEnd(q);
      }
      return;
    }
    if (!l->callback) return;  // dead: swept when the scope closes
    ++l->count;
    const int r = l->callback(l->user, SoundOf(rq), nullptr);
    if (r && LinkIn(rq->requesters, l)) LinkFree(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
  if (waiting) SoundWorkerWake();
}

void Fail(KLSoundRequest* rq, const char* text)
{
  if (rq->flags & (KL_RQ_NOTIFYING | kDead)) return;
  rq->flags |= KL_RQ_NOTIFYING;
  if (!(rq->flags & KL_RQ_RENDERING) && !rq->keep) {
    MarkFinished(rq);
    SoundInputsFree(rq);
  } else {
    rq->flags |= KL_RQ_FAILED;
  }
  VisitRequesters(rq, [rq, text](KLSoundBackref* l) {
    if (l->request) {
      Fail(l->request, text);
      return;
    }
    const int r = l->callback ? l->callback(l->user, nullptr, const_cast<char*>(text)) : 1;
    if (!r) KLDebugMessage("???????????????????????");
    else if (LinkIn(rq->requesters, l)) LinkFree(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
  if (!rq->requesters) Cancel(rq, 0);
}

int Cancel(KLSoundRequest* rq, int failed)
{
  if (rq->flags & (KL_RQ_NOTIFYING | kDead)) return 0;
  rq->flags |= (failed ? KL_RQ_FAILED : KL_RQ_CANCELLED) | KL_RQ_NOTIFYING;
  const bool busy = (rq->flags & KL_RQ_RENDERING) || rq->keep;
  if (!busy && !(rq->flags & KL_RQ_PASS))
    while (rq->inputs) CancelRQ(rq->inputs->request, rq);
  VisitRequesters(rq, [rq, failed](KLSoundBackref* l) {
    if (l->request) {
      Cancel(l->request, failed);
      return;
    }
    if (l->callback) l->callback(l->user, nullptr, nullptr);
    if (LinkIn(rq->requesters, l)) LinkFree(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
  if ((rq->flags & KL_RQ_RENDERING) || rq->keep || rq->requesters) return 0;
  while (rq->inputs) CancelRQ(rq->inputs->request, rq);
  KLTrack* track = rq->track;
  SoundDrop(rq);
  const KLRenderTimelineHooks& hooks = TimelineHooks();
  if (track && track->project && track != S().dying && hooks.waveformsInvalidate)
    hooks.waveformsInvalidate(track, rq->start, rq->end);
  Kill(rq);
  return 1;
}

// --- jobs --------------------------------------------------------------------

bool JobLink(const KLSoundBackref* l, const Job* job)
{
  return (l->flags & kJobLink) && l->user == job && l->callback;
}

// Whether some segment of the job is not rendered yet.
bool JobWaiting(const Job* job)
{
  for (KLSoundRequest* rq = S().head; rq; rq = rq->next) {
    if (SoundOf(rq)) continue;
    for (const KLSoundBackref* l = rq->requesters; l; l = l->next)
      if (JobLink(l, job)) return true;
  }
  return false;
}

// The job's links become dead: nothing calls its client again.
void JobLinksDead(const Job* job)
{
  for (KLSoundRequest* rq = S().head; rq; rq = rq->next)
    for (KLSoundBackref* l = rq->requesters; l; l = l->next)
      if (JobLink(l, job)) l->callback = nullptr;
  S().deadLinks = true;
}

int JobAnswered(Job* job, int r)
{
  if (r != 1) return r;
  JobLinksDead(job);
  return 1;
}

// Assembles the job's range from its segments and hands it to the client.
int JobDeliver(Job* job)
{
  KLSound* buffer = klsvc::KLSoundNew(job->start, job->end, uint32_t(job->rate), uint32_t(job->channels));
  if (!buffer) {
    job->status = -1;
    return JobAnswered(job, job->callback(job->user, nullptr, const_cast<char*>(kTextMemory)));
  }
  for (KLSoundRequest* rq = S().head; rq; rq = rq->next) {
    KLSound* sound = SoundOf(rq);
    if (!sound) continue;
    for (const KLSoundBackref* l = rq->requesters; l; l = l->next)
      if (JobLink(l, job)) {
        klsvc::KLSoundPut(buffer, sound, rq->start);
        break;
      }
  }
  KLDebugMessage("Call cbi->cbf: cbi=0x%" PRIXPTR ", cbf=0x%" PRIXPTR ";", reinterpret_cast<uintptr_t>(job),
                 reinterpret_cast<uintptr_t>(job->callback));
  job->status = 1;
  const int r = job->callback(job->user, buffer, nullptr);
  klsvc::KLSoundFree(buffer);
  return JobAnswered(job, r);
}

// The client link of every segment of a job: the client hears once, when
// every segment is there, or at the first failure or cancellation. While its
// call still asks for segments it waits: a segment at hand must not be
// delivered with silence in place of those not asked for yet.
int JobSegmentDone(void* user, KLSound* sound, char* text)
{
  auto* job = static_cast<Job*>(user);
  if (job->status != 0) return 1;
  if (sound) {
    if (job->issuing || JobWaiting(job)) return 0;
    return JobDeliver(job);
  }
  job->status = -1;
  return JobAnswered(job, job->callback ? job->callback(job->user, nullptr, text) : 1);
}

// --- requests ----------------------------------------------------------------

int SetRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels, KLSoundRequest* parent,
               KLSoundCallback callback, void* user);

// A pass-through request forwards the sound of its first input: the one on
// `track` over [s0, s1] goes first, and inputs left from before are let go.
void KeepOnlyInput(KLSoundRequest* rq, const KLTrack* track, double s0, double s1)
{
  KLSoundBackref* keep = nullptr;
  for (KLSoundBackref* l = rq->inputs; l && !keep; l = l->next) {
    const KLSoundRequest* in = l->request;
    if (in->track == track && std::fabs(in->start - s0) <= kEps && std::fabs(in->end - s1) <= kEps &&
        in->rate == rq->rate && in->channels == rq->channels)
      keep = l;
  }
  if (!keep) return;
  if (keep != rq->inputs) {
    keep->prev->next = keep->next;
    if (keep->next) keep->next->prev = keep->prev;
    LinkPush(&rq->inputs, keep);
  }
  while (rq->inputs->next && Alive(rq)) CancelRQ(rq->inputs->next->request, rq);
}

// What a request renders: its clip (queued for the worker), the sound of one
// input (pass-through), or silence when nothing lies below. `again`: a known
// request asked for anew.
int Decide(KLSoundRequest* rq, KLSoundRequest* parent, KLSoundCallback callback, void* user, bool again)
{
  KLTrack* track = rq->track;
  if (again) rq->clip = KLTrackClipAt(track, (rq->start + rq->end) / 2);
  KLClip* clip = rq->clip;
  KLTrack* input = nullptr;
  double s0 = rq->start, s1 = rq->end;
  if (clip && !clip->disabled && ((clip->cls && clip->cls->RenderAudioFunction) || clip->nested)) {
    if (!clip->nested) {
      if (rq->flags & KL_RQ_PASS) {
        rq->flags &= ~KL_RQ_PASS;
        while (rq->inputs && Alive(rq)) CancelRQ(rq->inputs->request, rq);
      }
      SoundWorkerWake();
      return 2;
    }
    if (clip->nested->tracks && clip->end - clip->start > kEps) {
      input = clip->nested->tracks;
      const double f = (clip->sourceEnd - clip->sourceStart) / (clip->end - clip->start);
      s0 = clip->sourceStart + f * (rq->start - clip->start);
      s1 = clip->sourceStart + f * (rq->end - clip->start);
    }
  }
  if (!input && !(input = track->next)) input = BelowGroup(rq, track->project, 0);
  if (!input) {
    // Nothing below and no enclosing group: the worker renders silence.
    rq->flags |= KL_RQ_PASS;
    while (rq->inputs && Alive(rq)) CancelRQ(rq->inputs->request, rq);
    SoundWorkerWake();
    return 2;
  }
  rq->flags |= KL_RQ_PASS;
  const int r = SetRequest(input, s0, s1, rq->rate, rq->channels, rq, nullptr, nullptr);
  if (!Alive(rq)) return r;
  KeepOnlyInput(rq, input, s0, s1);
  if (again) {
    SoundWorkerWake();
    return r;
  }
  if (r == 2) return 2;
  MarkFinished(rq);
  if (r == 1 && !parent && callback) {
    callback(user, SoundOf(rq), nullptr);
    if (KLSoundBackref* l = RequesterLink(rq, nullptr, callback, user)) ++l->count;
  }
  return r;
}

int SetRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels, KLSoundRequest* parent,
               KLSoundCallback callback, void* user)
{
  DepthGuard guard;
  if (!track || !std::isfinite(t0) || !std::isfinite(t1) || !(t1 > t0) || t0 < -KL_TIME_MAX ||
      t1 > 2 * KL_TIME_MAX || rate <= 0 || rate > 1000000 || channels <= 0 || channels > 255 ||
      t_setDepth > kMaxDepth || (parent && !Alive(parent))) {
    KLDebugMessage("KLRenderSound: ERROR");
    return 0;
  }
  KLSoundRequest* rq = Find(track, t0, t1, rate, channels);
  if (!rq) {
    rq = static_cast<KLSoundRequest*>(std::calloc(1, sizeof(KLSoundRequest)));
    if (!rq) {
      KLDebugMessage("KLRenderSound: ERROR allocation request ('%s'[%g,%g])", KLTrackName(track), t0, t1);
      KLDebugMessage("KLRenderSound: ERROR");
      return 0;
    }
    rq->track = track;
    rq->start = t0;
    rq->end = t1;
    rq->rate = rate;
    rq->channels = channels;
    rq->clip = KLTrackClipAt(track, (t0 + t1) / 2);
    KLSoundBackref* l = LinkNew(callback, user, parent, 0);
    KLSoundBackref* m = parent && l ? LinkNew(nullptr, nullptr, rq, 1) : nullptr;
    if (!l || (parent && !m)) {
      KLSoundBackref* none = nullptr;
      if (l) LinkFree(&none, l);
      std::free(rq);
      KLDebugMessage("KLRenderSound: ERROR");
      return 0;
    }
    ++S().requests;
    rq->flags = KL_RQ_WANTED;
    LinkPush(&rq->requesters, l);
    GlobalPushHead(rq);
    if (parent) LinkPush(&parent->inputs, m);
    return Decide(rq, parent, callback, user, false);
  }

  rq->flags &= ~KL_RQ_FAILED;
  KLSoundBackref* link = RequesterLink(rq, parent, callback, user);
  if (link) {
    if (!parent) {
      KLDebugMessage("RenderSetRequest(): window -> rq link exists");
    } else if (KLSoundBackref* m = InputLink(parent, rq)) {
      KLDebugMessage("RenderSetRequest(): rq -> rq link exists");
      // The parent waits for this input again.
      if (m->count == 0) m->count = 1;
    } else {
      KLDebugMessage("Render: INTERNAL ERROR (no back reference)");
      if (!(m = LinkNew(nullptr, nullptr, rq, 1))) return 0;
      LinkPush(&parent->inputs, m);
    }
  } else {
    link = LinkNew(callback, user, parent, 0);
    KLSoundBackref* m = parent && link ? LinkNew(nullptr, nullptr, rq, 1) : nullptr;
    if (!link || (parent && !m)) {
      KLSoundBackref* none = nullptr;
      if (link) LinkFree(&none, link);
      KLDebugMessage("KLRenderSound: ERROR");
      return 0;
    }
    LinkPush(&rq->requesters, link);
    if (parent) LinkPush(&parent->inputs, m);
  }
  if (KLSound* sound = SoundOf(rq)) {
    if (!parent && callback) {
      ++link->count;
      callback(user, sound, nullptr);
    }
    if (Alive(rq)) MarkFinished(rq);
    return 1;
  }
  if (rq->flags & (KL_RQ_FINISHED | KL_RQ_PASS)) {
    rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
    const int r = Decide(rq, parent, callback, user, true);
    // Everyone waiting for a pass-through request whose new input is at
    // hand hears of it here: the input has nothing left to finish.
    if (r == 1 && Alive(rq) && SoundOf(rq)) SoundNotifyDone(rq);
    return r;
  }
  if (rq->flags & KL_RQ_RENDERING) {
    KLDebugMessage("RenderSetRequest: request is already rendering...");
    return 2;
  }
  SoundWorkerWake();
  return 2;
}

// The request of the track over [s, e] that `requester` already waits for.
KLSoundRequest* LinkedInput(KLSoundRequest* requester, const KLTrack* track, double s, double e)
{
  for (KLSoundBackref* m = requester->inputs; m; m = m->next) {
    KLSoundRequest* in = m->request;
    if (in->track == track && std::fabs(in->start - s) <= kEps && std::fabs(in->end - e) <= kEps &&
        in->rate == requester->rate && in->channels == requester->channels &&
        !(in->flags & (KL_RQ_CANCELLED | kDead)))
      return in;
  }
  return nullptr;
}

bool CutListGroup(KLCutList* list, KLTrack* first, const KLClip* clip, double a, double b, int depth)
{
  if (depth > kMaxDepth) return true;
  const double d = clip ? clip->sourceStart : 0.0;
  const double e = clip ? clip->sourceEnd : KL_TIME_MAX;
  if (!(e - d > 0)) return true;  // an empty source range holds no boundary
  const double f = (b - a) / (e - d);
  for (KLTrack* t = first; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) {
      if ((c->cls && c->cls->RenderAudioFunction) || c->nested) {
        if (d < c->start && c->start < e && !KLCutListAdd(list, a + f * (c->start - d))) return false;
        if (d < c->end && c->end < e && !KLCutListAdd(list, a + f * (c->end - d))) return false;
      }
      if (c->nested && d < c->end && c->start < e &&
          !CutListGroup(list, c->nested->tracks, c, a + f * (c->start - d), a + f * (c->end - d), depth + 1))
        return false;
    }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace klrender {

SoundScope::SoundScope() { ++S().depth; }

SoundScope::~SoundScope()
{
  SoundEngine& e = S();
  if (e.depth > 1) {
    --e.depth;
    return;
  }
  if (e.deadLinks) {
    e.deadLinks = false;
    for (KLSoundRequest* rq = e.head; rq; rq = rq->next)
      for (KLSoundBackref* l = rq->requesters; l;) {
        KLSoundBackref* next = l->next;
        if (!l->callback && !l->request) LinkFree(&rq->requesters, l);
        l = next;
      }
  }
  std::vector<KLSoundRequest*> dead;
  dead.swap(e.dead);
  for (KLSoundRequest* rq : dead) {
    while (rq->requesters) LinkFree(&rq->requesters, rq->requesters);
    while (rq->inputs) LinkFree(&rq->inputs, rq->inputs);
    std::free(rq);
    --e.requests;
  }
  --e.depth;
}

KLSound* SoundForRequest(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels)
{
  KLCallContext* cc = ctx->Context;
  auto* rq = static_cast<KLSoundRequest*>(cc->Request);
  if (rq->flags & (KL_RQ_CANCELLED | KL_RQ_FAILED)) {
    ClearError(cc);
    return nullptr;
  }
  // The worker's private copy of the clip: the model's clip may be gone.
  const auto* clip = static_cast<const KLClip*>(cc->Clip);
  // A request whose track was freed while the plug-in ran drops its sound.
  if (!rq->track) {
    ClearError(cc);
    return nullptr;
  }
  if (!(rq->flags & KL_RQ_RENDERING) || !rq->clip || !clip) {
    SetError(cc, "RenderSound: %s on %s [%.1f..%.1f]", "INTERNAL ERROR", KLTrackName(rq->track), rq->start, rq->end);
    return nullptr;
  }
  if (!track) {
    SetError(cc, "Input is not assigned (clip '%s' on track '%s'[%.1f..%.1f])", ShortName(clip),
             KLTrackName(rq->track), clip->start, clip->end);
    return nullptr;
  }
  KLTrack* in = ResolveInput(track, rq->track);
  if (!in) {
    SetError(cc, "No previous track for '%s' (clip '%s' [%.1f..%.1f])", KLTrackName(rq->track), ShortName(clip),
             clip->start, clip->end);
    return nullptr;
  }
  // The plug-in's copy of its clip may name a track freed since: it hears
  // silence from it.
  if (!KLTrackIsLive(in)) {
    KLSound* silence = klsvc::KLSoundNew(t0, t1, uint32_t(rate), uint32_t(channels));
    if (!silence) SetError(cc, "%s", kTextMemory);
    return silence;
  }
  KLCutList* list = KLCutListNew();
  if (!list || !RenderSoundCutList(list, in, t0, t1)) {
    KLCutListFree(list);
    SetError(cc, "%s", kTextMemory);
    return nullptr;
  }
  struct Span {
    double s, e;
  };
  std::vector<Span> spans;
  bool pending = false;
  for (int i = 0, n = KLCutListSegments(list); i < n; ++i) {
    double s, e;
    if (!KLCutListSegment(list, i, &s, &e) || !(s < t1 && e > t0)) continue;
    spans.push_back({s, e});
    KLSoundRequest* q = LinkedInput(rq, in, s, e);
    if (q && SoundOf(q)) continue;
    if (q && !(q->flags & KL_RQ_FINISHED)) {
      pending = true;
      continue;
    }
    const int r = SetRequest(in, s, e, rate, channels, rq, nullptr, nullptr);
    if (r == 0) {
      // Without a text the worker would call the plug-in again at once.
      KLCutListFree(list);
      SetError(cc, "%s", kTextMemory);
      return nullptr;
    }
    if (r == 2) pending = true;
  }
  KLCutListFree(list);
  // The plug-in returns no sound and is called again once the segments are there.
  if (pending) return nullptr;
  KLSound* buffer = klsvc::KLSoundNew(t0, t1, uint32_t(rate), uint32_t(channels));
  if (!buffer) {
    SetError(cc, "%s", kTextMemory);
    return nullptr;
  }
  for (const Span& sp : spans) {
    KLSoundRequest* q = LinkedInput(rq, in, sp.s, sp.e);
    KLSound* sound = q ? SoundOf(q) : nullptr;
    if (!sound) {
      SetError(cc, "RenderSound: INTERNAL ERROR");
      continue;
    }
    klsvc::KLSoundPut(buffer, sound, q->start);
  }
  return buffer;
}

KLSoundRequest* SoundNextReady()
{
  for (KLSoundRequest* rq = S().head; rq; rq = rq->next) {
    if (rq->sound || (rq->flags & KL_RQ_RENDERING) || !rq->requesters) continue;
    if (rq->flags & KL_RQ_PASS) {
      if (!rq->inputs && rq->track && !(rq->flags & (KL_RQ_CANCELLED | KL_RQ_FINISHED))) return rq;
      continue;
    }
    // A kept request may be picked although nobody wants it, but only until
    // it is finished, so that one that cannot succeed does not loop.
    const bool wanted = (rq->flags & KL_RQ_WANTED) && !(rq->flags & KL_RQ_CANCELLED);
    if (!wanted && !(rq->keep && !(rq->flags & KL_RQ_FINISHED))) continue;
    bool ready = true;
    for (const KLSoundBackref* l = rq->inputs; l && ready; l = l->next)
      if (l->count && !SoundOf(l->request) && !(l->request->flags & KL_RQ_FINISHED)) ready = false;
    if (ready) return rq;
  }
  return nullptr;
}

bool SoundBegin(KLSoundRequest* rq, KLInstance* inst, KLClip** copy, bool* silent)
{
  *copy = nullptr;
  *silent = (rq->flags & KL_RQ_PASS) != 0;
  if (!rq->track) {
    // Detached from a deleted track: nothing left to render it from.
    MarkFinished(rq);
    Cancel(rq, 0);
    return false;
  }
  if (!*silent) {
    // The clip may have left the track since the request was made.
    bool there = false;
    for (const KLClip* c = rq->track ? rq->track->clips : nullptr; c && !there; c = c->next) there = c == rq->clip;
    if (!there) {
      rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
      const int r = Decide(rq, nullptr, nullptr, nullptr, true);
      if (!Alive(rq)) return false;
      if (r == 1 && SoundOf(rq)) SoundNotifyDone(rq);
      else if (r == 0) Fail(rq, "RenderSound: INTERNAL ERROR");
      return false;
    }
  }
  rq->flags = (rq->flags | KL_RQ_RENDERING) & ~(KL_RQ_WANTED | KL_RQ_FINISHED);
  KLInstanceInit(inst);
  inst->CallContext.Kind = KL_CALL_SOUND_RENDER;
  inst->CallContext.Request = rq;
  inst->Time = rq->start;
  inst->SoundStart = rq->start;
  inst->SoundEnd = rq->end;
  inst->FrameRate = rq->rate;
  inst->SampleRate = uint32_t(rq->rate);
  inst->Channels = uint32_t(rq->channels);
  if (!*silent && rq->clip) {
    inst->ClipStart = rq->clip->start;
    inst->ClipEnd = rq->clip->end;
    if (!(*copy = KLClipCopy(rq->clip, 0))) SetError(&inst->CallContext, "%s", kTextMemory);
    inst->CallContext.Clip = *copy;
  }
  return true;
}

void SoundStore(KLSoundRequest* rq, KLSound* sound, KLInstance* inst)
{
  char* error = inst->CallContext.ErrorText;
  inst->CallContext.ErrorText = nullptr;
  if ((rq->flags & KL_RQ_CANCELLED) || !rq->track) {
    klsvc::KLSoundFree(sound);
    sound = nullptr;
    std::free(error);
    error = nullptr;
  } else if (sound) {
    SoundKeep(rq, sound);
  }
  const bool cancelled = rq->flags & KL_RQ_CANCELLED;
  if (sound || cancelled || error || (rq->flags & KL_RQ_FAILED)) MarkFinished(rq);
  else rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
  rq->flags &= ~(KL_RQ_RENDERING | KL_RQ_FAILED);
  if (sound) {
    SoundInputsFree(rq);
    SoundNotifyDone(rq);
    GlobalMoveToEnd(rq);
  } else if (cancelled || !rq->track) {
    Cancel(rq, 0);
  } else if (error) {
    Fail(rq, error);
  }
  std::free(error);
}

}  // namespace klrender

// ---------------------------------------------------------------------------
// Interface.

int RenderSoundSetRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                          KLSoundRequest* parent, KLSoundCallback callback, void* user)
{
  SoundScope scope;
  return SetRequest(track, t0, t1, rate, channels, parent, callback, user);
}

int KLRenderSoundRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                         KLSoundCallback callback, void* user)
{
  if (!track || !callback || !(t1 > t0) || rate <= 0 || channels <= 0) return 0;
  SoundScope scope;
  Job* job = new (std::nothrow) Job{track, t0, t1, rate, channels, callback, user, 0, 1, true};
  if (!job) {
    callback(user, nullptr, const_cast<char*>(kTextMemory));
    return 0;
  }
  ++S().jobs;
  KLDebugMessage("KLRenderSoundRequest on start allocate new cbi=0x%" PRIXPTR, reinterpret_cast<uintptr_t>(job));
  KLCutList* list = KLCutListNew();
  if (!list || !KLCutListAdd(list, t0) || !KLCutListAdd(list, t1) || !RenderSoundCutList(list, track, t0, t1)) {
    KLCutListFree(list);
    job->status = -1;
    JobRelease(job);
    callback(user, nullptr, const_cast<char*>(kTextMemory));
    return 0;
  }
  int result = 1, issued = 0;
  for (int i = 0, n = KLCutListSegments(list); i < n; ++i) {
    double s, e;
    if (!KLCutListSegment(list, i, &s, &e) || !(s < t1 && e > t0)) continue;
    ++issued;
    const int r = SetRequest(track, s, e, rate, channels, nullptr, JobSegmentDone, job);
    if (r == 0) result = 0;
    else if (r == 2 && result) result = 2;
    if (job->status != 0) {
      result = job->status == 1 ? 1 : 0;
      break;
    }
    if (r == 0) break;
  }
  KLCutListFree(list);
  job->issuing = false;
  if (job->status == 0) {
    if (result == 0) {
      job->status = -1;  // no later segment delivers a range with holes
    } else if (issued && !JobWaiting(job)) {
      JobDeliver(job);
      result = job->status == 1 ? 1 : 0;
    }
  }
  JobRelease(job);
  return result;
}

int RenderSoundCutList(KLCutList* list, KLTrack* track, double t0, double t1)
{
  if (!list) return 0;
  KLLocker lock;
  for (KLTrack* u = track; u; u = u->next)
    for (const KLClip* c = u->clips; c; c = c->next) {
      if (!(c->cls && c->cls->RenderAudioFunction) && !c->nested) continue;
      if (!KLCutListAdd(list, c->start) || !KLCutListAdd(list, c->end)) return 0;
      if (c->nested && !CutListGroup(list, c->nested->tracks, c, c->start, c->end, 0)) return 0;
    }
  const double span = t1 - t0;
  return KLCutListSplit(list, span < 600 ? 4.0 : span < 3600 ? 10.0 : 30.0);
}

void RenderSoundRangeChanged(KLTrack* track, double t0, double t1)
{
  if (!track) return;
  SoundScope scope;
  for (;;) {
    KLSoundRequest* rq = S().head;
    while (rq && !(rq->track == track && t0 < rq->end && t1 > rq->start && !(rq->flags & KL_RQ_CANCELLED)))
      rq = rq->next;
    if (!rq) return;
    rq->flags |= KL_RQ_CANCELLED;
    Cancel(rq, 0);
  }
}

void RenderSoundTrackCancelAll(KLTrack* track)
{
  if (!track) return;
  SoundScope scope;
  SoundEngine& e = S();
  e.dying = track;
  // Nobody can ask for the sound of a deleted track again: what a plug-in
  // kept goes too.
  for (KLSoundRequest* rq = e.head; rq; rq = rq->next)
    if (rq->track == track) {
      rq->flags |= KL_RQ_MARK;
      rq->keep = 0;
    }
  for (;;) {
    KLSoundRequest* rq = e.head;
    while (rq && !(rq->flags & KL_RQ_MARK)) rq = rq->next;
    if (!rq) break;
    rq->flags = (rq->flags & ~KL_RQ_MARK) | KL_RQ_CANCELLED;
    Cancel(rq, 0);
  }
  // What is still rendering forgets the track; the worker drops its sound.
  for (KLSoundRequest* rq = e.head; rq; rq = rq->next)
    if (rq->track == track) {
      rq->track = nullptr;
      rq->clip = nullptr;
    }
  e.dying = nullptr;
}

int RenderSoundInit()
{
  KLLocker lock;
  KLHookAudioRange = RenderSoundRangeChanged;
  return 1;
}

KLSoundEngineState RenderSoundState()
{
  KLLocker lock;
  const SoundEngine& e = S();
  return {e.requests, e.links, e.jobs, e.segments, e.bytes};
}
