// Frame requests: sharing of equal requests, pass-through requests for
// nested groups and empty places, the links between requests and their
// clients, completion, failure and cancellation travelling up the links, and
// the cache of finished pictures with its byte limit.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klpicture.h"
#include "core/klshell.h"
#include "core/klinstance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

using namespace klrender;

namespace {

// Marks a record that lies in the pool; never set on a live request.
constexpr uint32_t kPooled = 0x80000000u;

struct Engine {
  KLRenderRequest* head = nullptr;  // global list, newest first
  KLRenderRequest* tail = nullptr;
  KLRenderRequest* freeRequests = nullptr;
  KLRenderBackref* freeLinks = nullptr;
  int freeLinkCount = 0;
  int32_t cachedCount = 0;
  uint64_t cachedBytes = 0;
  uint32_t limit = 33554432;
  uint32_t serial = 0;
  // The pictures requests hold. Changed under the model lock, and under a
  // lock of its own too: every picture freed asks whether it is one, the
  // GUI's among them, and must not wait for the model lock a worker at the
  // lowest priority may hold.
  std::unordered_set<const KLPicture*> pictures;
  std::mutex picturesLock;
};

// Lives to the end of the process: workers may still run while it ends.
Engine& E()
{
  static Engine* e = new Engine;
  return *e;
}

thread_local int t_setDepth = 0;

// --- links -----------------------------------------------------------------

bool EnsureLinks(int n)
{
  Engine& e = E();
  while (e.freeLinkCount < n) {
    auto* l = static_cast<KLRenderBackref*>(std::calloc(1, sizeof(KLRenderBackref)));
    if (!l) return false;
    l->next = e.freeLinks;
    e.freeLinks = l;
    ++e.freeLinkCount;
  }
  return true;
}

// Takes a link from the pool; EnsureLinks made sure there is one.
KLRenderBackref* LinkTake(KLRenderCallback callback, void* user, KLRenderRequest* request, int32_t count)
{
  Engine& e = E();
  KLRenderBackref* l = e.freeLinks;
  e.freeLinks = l->next;
  --e.freeLinkCount;
  *l = KLRenderBackref{callback, user, nullptr, nullptr, request, count, 0};
  return l;
}

void LinkPush(KLRenderBackref** head, KLRenderBackref* l) { ListPushHead(head, static_cast<KLRenderBackref**>(nullptr), l); }

bool LinkIn(const KLRenderBackref* head, const KLRenderBackref* l) { return ListHas(head, l); }

// Takes the link off its list and returns it to the pool.
void LinkDrop(KLRenderBackref** head, KLRenderBackref* l)
{
  ListUnlink(head, static_cast<KLRenderBackref**>(nullptr), l);
  Engine& e = E();
  *l = KLRenderBackref{};
  l->next = e.freeLinks;
  e.freeLinks = l;
  ++e.freeLinkCount;
}

// --- request lists ----------------------------------------------------------

KLTrackRenderState* StateOf(const KLRenderRequest* rq)
{
  return rq->track ? static_cast<KLTrackRenderState*>(rq->track->render) : nullptr;
}

void GlobalUnlink(KLRenderRequest* rq) { ListUnlink(&E().head, &E().tail, rq); }

void GlobalPushHead(KLRenderRequest* rq) { ListPushHead(&E().head, &E().tail, rq); }

void GlobalMoveToEnd(KLRenderRequest* rq) { ListMoveToEnd(&E().head, &E().tail, rq); }

void TrackUnlink(KLRenderRequest* rq)
{
  KLTrackRenderState* st = StateOf(rq);
  if (!st) return;
  if (rq->trackPrev) rq->trackPrev->trackNext = rq->trackNext;
  else if (st->requests == rq) st->requests = rq->trackNext;
  if (rq->trackNext) rq->trackNext->trackPrev = rq->trackPrev;
  else if (st->requestsTail == rq) st->requestsTail = rq->trackPrev;
  rq->trackNext = rq->trackPrev = nullptr;
}

void TrackPushHead(KLTrackRenderState* st, KLRenderRequest* rq)
{
  rq->trackPrev = nullptr;
  rq->trackNext = st->requests;
  if (st->requests) st->requests->trackPrev = rq;
  else st->requestsTail = rq;
  st->requests = rq;
}

void TrackMoveToEnd(KLRenderRequest* rq)
{
  KLTrackRenderState* st = StateOf(rq);
  if (!st || st->requestsTail == rq) return;
  TrackUnlink(rq);
  rq->trackPrev = st->requestsTail;
  if (st->requestsTail) st->requestsTail->trackNext = rq;
  else st->requests = rq;
  st->requestsTail = rq;
}

// --- pictures of the cache ---------------------------------------------------

void PictureKeep(KLRenderRequest* rq, KLPicture* pic)
{
  Engine& e = E();
  rq->picture = pic;
  ++e.cachedCount;
  e.cachedBytes += KLPicMemSize(pic);
  const std::lock_guard<std::mutex> g(e.picturesLock);
  e.pictures.insert(pic);
}

void PictureDrop(KLRenderRequest* rq)
{
  if (!rq->picture) return;
  Engine& e = E();
  --e.cachedCount;
  e.cachedBytes -= KLPicMemSize(rq->picture);
  {
    const std::lock_guard<std::mutex> g(e.picturesLock);
    e.pictures.erase(rq->picture);
  }
  PictureGive(rq->picture);
  rq->picture = nullptr;
}

// --- requests ---------------------------------------------------------------

KLRenderRequest* RequestTake()
{
  Engine& e = E();
  KLRenderRequest* rq = e.freeRequests;
  if (rq) e.freeRequests = rq->next;
  else if (!(rq = static_cast<KLRenderRequest*>(std::calloc(1, sizeof(KLRenderRequest))))) return nullptr;
  *rq = KLRenderRequest{};
  rq->serial = ++e.serial;
  return rq;
}

void RequestGive(KLRenderRequest* rq)
{
  TrackUnlink(rq);
  GlobalUnlink(rq);
  PictureDrop(rq);
  const uint32_t serial = rq->serial;
  *rq = KLRenderRequest{};
  rq->serial = serial;
  rq->flags = kPooled;
  Engine& e = E();
  rq->next = e.freeRequests;
  e.freeRequests = rq;
}

// Whether the request taken with this serial is still the same live request.
bool Alive(const KLRenderRequest* rq, uint32_t serial) { return !(rq->flags & kPooled) && rq->serial == serial; }

void MarkFinished(KLRenderRequest* rq) { rq->flags = (rq->flags | KL_RQ_FINISHED) & ~KL_RQ_WANTED; }

KLProject* ProjectOf(const KLRenderRequest* rq) { return rq && rq->track ? rq->track->project : nullptr; }

// The first request reached through requester links that lies in another
// project; the request reached when there is none.
KLRenderRequest* Outer(KLRenderRequest* r)
{
  for (int guard = 0; guard < kMaxDepth; ++guard) {
    KLRenderBackref* l = r->requesters;
    while (l && !(l->request && l->request->track)) l = l->next;
    if (!l || l->request == r) return r;
    KLRenderRequest* q = l->request;
    if (ProjectOf(q) != ProjectOf(r)) return q;
    r = q;
  }
  return r;
}

KLRenderRequest* Find(KLTrack* track, double t, int32_t w, int32_t h, double pa, int32_t depth,
                      KLRenderRequest* parent)
{
  const KLTrackRenderState* st = static_cast<const KLTrackRenderState*>(track->render);
  for (KLRenderRequest* rq = st ? st->requests : nullptr; rq; rq = rq->trackNext) {
    if (!(std::fabs(rq->time - t) < kEps) || rq->width != w || rq->height != h || rq->depth != depth ||
        rq->pixelAspect != pa || (rq->flags & (KL_RQ_CANCELLED | KL_RQ_NOTIFYING)))
      continue;
    if (!parent) return rq;
    // Shared only through the same chain of enclosing projects: the bottom
    // of a group shows the track below the group clip of whichever project
    // encloses it.
    KLRenderRequest *a = rq, *b = parent, *a1, *b1;
    for (int guard = 0;; ++guard) {
      a1 = Outer(a);
      b1 = Outer(b);
      if (a1 == b1 || (a1 == a && b1 == b) || ProjectOf(a1) != ProjectOf(b1) || guard > kMaxDepth) break;
      a = a1;
      b = b1;
    }
    if (ProjectOf(a1) == ProjectOf(b1)) return rq;
  }
  return nullptr;
}

// The track below the group clip in an enclosing project, searched through
// the requesters.
KLTrack* BelowGroup(const KLRenderRequest* r, const KLProject* current, int depth)
{
  if (depth > kMaxDepth) return nullptr;
  for (const KLRenderBackref* l = r->requesters; l; l = l->next) {
    const KLRenderRequest* q = l->request;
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

int SetRequest(KLTrack* track, double t, int32_t w, int32_t h, double pa, int32_t depth, KLRenderRequest* parent,
               KLRenderCallback callback, void* user);

// A pass-through request forwards the picture of its first input: the one
// on `track` at t goes first, and inputs left from what the request rendered
// before are let go.
void KeepOnlyInput(KLRenderRequest* rq, const KLTrack* track, double t)
{
  KLRenderBackref* keep = InputLinkFor(rq, track, t, rq->pixelAspect, rq->depth);
  if (!keep) return;
  if (keep != rq->inputs) {
    keep->prev->next = keep->next;
    if (keep->next) keep->next->prev = keep->prev;
    LinkPush(&rq->inputs, keep);
  }
  while (rq->inputs->next) RenderCancelRQ(rq->inputs->next->request, rq);
}

// What a request renders: a clip (queued for the worker), or the picture of
// one input (pass-through). `again`: a known request asked for anew.
int Decide(KLRenderRequest* rq, KLRenderRequest* parent, KLRenderCallback callback, void* user, bool again)
{
  const uint32_t serial = rq->serial;
  KLTrack* track = rq->track;
  if (again) rq->clip = KLTrackClipAt(track, rq->time);
  KLClip* clip = rq->clip;
  KLTrack* input = nullptr;
  double at = rq->time;
  bool wake = false;
  if (clip && !clip->disabled &&
      ((clip->cls && (clip->cls->RenderVideoFunction || clip->cls->RenderVideoFunctionRT)) || clip->nested)) {
    if (!clip->nested) {
      if (rq->flags & KL_RQ_PASS) {
        // It forwarded another request before; now it renders its clip.
        rq->flags &= ~KL_RQ_PASS;
        while (rq->inputs && Alive(rq, serial)) RenderCancelRQ(rq->inputs->request, rq);
      }
      WorkerWake();
      return 2;
    }
    if (clip->nested->tracks) {
      input = clip->nested->tracks;
      at = clip->sourceStart + (clip->sourceEnd - clip->sourceStart) * (rq->time - clip->start) / (clip->end - clip->start);
    }
  }
  if (!input) {
    if (track->next) {
      input = track->next;
    } else if ((input = BelowGroup(rq, track->project, 0))) {
      wake = true;
    } else {
      rq->flags |= KL_RQ_PASS;
      char text[512];
      std::snprintf(text, sizeof text, "No video clip in frame %.1f on track '%s'", rq->time * rq->frameRate,
                    KLTrackName(track));
      RequestFail(rq, text);
      if (again) return 2;
      if (Alive(rq, serial)) MarkFinished(rq);
      return 0;
    }
  }
  rq->flags |= KL_RQ_PASS;
  if (wake) WorkerWake();
  const int r = SetRequest(input, at, rq->width, rq->height, rq->pixelAspect, rq->depth, rq, nullptr, nullptr);
  if (Alive(rq, serial)) KeepOnlyInput(rq, input, at);
  if (again) {
    WorkerWake();
    return r;
  }
  if (r == 2 || !Alive(rq, serial)) return r;
  MarkFinished(rq);
  if (r == 1 && !parent && callback) {
    if (KLRenderBackref* l = RequesterLink(rq, nullptr, callback, user)) ++l->count;
    callback(user, PictureOf(rq), nullptr, rq->time);
  }
  return r;
}

struct DepthGuard {
  DepthGuard() { ++t_setDepth; }
  ~DepthGuard() { --t_setDepth; }
};

int SetRequest(KLTrack* track, double t, int32_t w, int32_t h, double pa, int32_t depth, KLRenderRequest* parent,
               KLRenderCallback callback, void* user)
{
  DepthGuard guard;
  if (!track || w <= 0 || h <= 0 || w > 32767 || h > 32767 || (depth != 32 && depth != 64) ||
      t_setDepth > kMaxDepth) {
    KLDebugMessage("RenderSetRequest: ERROR");
    return 0;
  }
  if (parent) RenderSegmentRqAdd(parent->track, parent->time, track, t);
  if (!EnsureLinks(2)) {
    KLDebugMessage("RenderSetRequest: ERROR allocation backref ('%s'[%g])", KLTrackName(track), t);
    KLDebugMessage("RenderSetRequest: ERROR");
    return 0;
  }
  KLTrackRenderState* st = TrackState(track);
  KLRenderRequest* rq = st ? Find(track, t, w, h, pa, depth, parent) : nullptr;
  if (!rq) {
    if (!st || !(rq = RequestTake())) {
      KLDebugMessage("RenderSetRequest: ERROR allocation request ('%s'[%g])", KLTrackName(track), t);
      KLDebugMessage("RenderSetRequest: ERROR");
      return 0;
    }
    rq->track = track;
    rq->time = t;
    rq->width = w;
    rq->height = h;
    rq->pixelAspect = pa;
    rq->depth = depth;
    rq->frameRate = track->project ? track->project->frameRate : 0;
    rq->clip = KLTrackClipAt(track, t);
    rq->flags = KL_RQ_WANTED;
    LinkPush(&rq->requesters, LinkTake(callback, user, parent, 0));
    TrackPushHead(st, rq);
    GlobalPushHead(rq);
    if (parent) {
      LinkPush(&parent->inputs, LinkTake(nullptr, nullptr, rq, 1));
      if (std::fabs(parent->time - t) > kEps) rq->flags |= KL_RQ_OTHER_TIME;
    }
    return Decide(rq, parent, callback, user, false);
  }

  rq->flags &= ~KL_RQ_FAILED;
  KLRenderBackref* link = RequesterLink(rq, parent, callback, user);
  if (!link) {
    LinkPush(&rq->requesters, link = LinkTake(callback, user, parent, 0));
    if (parent) LinkPush(&parent->inputs, LinkTake(nullptr, nullptr, rq, 1));
  } else if (KLRenderBackref* m = parent ? InputLink(parent, rq) : nullptr) {
    // The parent waits for this input again. A link it gave up when it
    // finished before would leave it ready at once, and the worker would
    // take it again and again without ever rendering the input.
    if (m->count == 0) m->count = 1;
  }
  if (KLPicture* pic = PictureOf(rq)) {
    MarkFinished(rq);
    TrackMoveToEnd(rq);
    if (!parent && callback) {
      ++link->count;
      callback(user, pic, nullptr, t);
    }
    return 1;
  }
  if (rq->flags & (KL_RQ_FINISHED | KL_RQ_PASS)) {
    rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
    const uint32_t serial = rq->serial;
    const int r = Decide(rq, parent, callback, user, true);
    // A pass-through request whose new input is there already has its
    // picture now: everyone waiting for it hears of it here, or nobody
    // would, the input having nothing left to finish.
    if (r == 1 && Alive(rq, serial) && PictureOf(rq)) {
      NotifyDone(rq);
      TrackMoveToEnd(rq);
    }
    return r;
  }
  if (rq->flags & KL_RQ_RENDERING) {
    KLDebugMessage("RenderSetRequest: request is already rendering...");
    return 2;
  }
  WorkerWake();
  return 2;
}

// Sum of the references its requesters hold (with a picture), else the
// requesters still waiting for it.
int32_t LiveRefs(const KLRenderRequest* rq, int depth = 0)
{
  int32_t n = 0;
  for (const KLRenderBackref* l = rq->requesters; l; l = l->next) {
    if (rq->picture) n += l->count;
    else if (l->request && (l->request->flags & KL_RQ_PASS) && depth < kMaxDepth) n += LiveRefs(l->request, depth + 1);
    else n += 1;
  }
  return n;
}

void EvictAt(KLRenderRequest* rq, int depth)
{
  const Engine& e = E();
  if (depth > kMaxDepth || (rq->flags & (KL_RQ_RENDERING | KL_RQ_NOTIFYING)) || rq->keep) return;
  const uint64_t need = (rq->flags & KL_RQ_OTHER_TIME) ? e.limit : e.limit / 2;
  if (e.cachedBytes < need || LiveRefs(rq) != 0) return;
  PictureDrop(rq);
  for (KLRenderBackref* l = rq->inputs; l; l = l->next) EvictAt(l->request, depth + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion, failure and cancellation.

namespace klrender {

KLPicture* PictureOf(KLRenderRequest* rq)
{
  for (int guard = 0; rq && guard < kMaxDepth; ++guard) {
    if (rq->picture || !(rq->flags & KL_RQ_PASS) || !rq->inputs) return rq->picture;
    rq = rq->inputs->request;
  }
  return nullptr;
}

void RequestEvict(KLRenderRequest* rq) { EvictAt(rq, 0); }

void InputsFree(KLRenderRequest* rq)
{
  for (KLRenderBackref* m = rq->inputs; m; m = m->next) {
    m->count = 0;
    if (KLRenderBackref* l = RequesterLink(m->request, rq, nullptr, nullptr)) l->count = 0;
    else KLDebugMessage("Render: INTERNAL ERROR in RenderInputsFree (No backref)");
  }
}

void NotifyDone(KLRenderRequest* rq)
{
  MarkFinished(rq);
  rq->flags |= KL_RQ_NOTIFYING;
  VisitRequesters(rq, [rq](KLRenderBackref* l) {
    if (KLRenderRequest* q = l->request) {
      if (q->flags & KL_RQ_PASS) {
        NotifyDone(q);
        if (q->track) GlobalMoveToEnd(q);
      }
      return;
    }
    ++l->count;
    const int r = l->callback ? l->callback(l->user, PictureOf(rq), nullptr, rq->time) : 1;
    if (r && LinkIn(rq->requesters, l)) LinkDrop(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
}

void RequestFail(KLRenderRequest* rq, const char* text)
{
  if (rq->flags & KL_RQ_NOTIFYING) return;
  rq->flags |= KL_RQ_NOTIFYING;
  if (!(rq->flags & KL_RQ_RENDERING) && !rq->keep) {
    MarkFinished(rq);
    InputsFree(rq);
  } else {
    rq->flags |= KL_RQ_FAILED;
  }
  VisitRequesters(rq, [rq, text](KLRenderBackref* l) {
    if (l->request) {
      RequestFail(l->request, text);
      return;
    }
    const int r = l->callback ? l->callback(l->user, nullptr, const_cast<char*>(text), rq->time) : 1;
    if (r && LinkIn(rq->requesters, l)) LinkDrop(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
  if (!rq->requesters) RequestCancel(rq, 0);
}

int RequestCancel(KLRenderRequest* rq, int failed)
{
  if (rq->flags & (KL_RQ_NOTIFYING | kPooled)) return 0;
  rq->flags |= (failed ? KL_RQ_FAILED : KL_RQ_CANCELLED) | KL_RQ_NOTIFYING;
  const bool busy = (rq->flags & KL_RQ_RENDERING) || rq->keep;
  if (!busy && !(rq->flags & KL_RQ_PASS))
    while (rq->inputs) RenderCancelRQ(rq->inputs->request, rq);
  VisitRequesters(rq, [rq, failed](KLRenderBackref* l) {
    if (l->request) {
      RequestCancel(l->request, failed);
      return;
    }
    if (l->callback) l->callback(l->user, nullptr, nullptr, rq->time);
    if (LinkIn(rq->requesters, l)) LinkDrop(&rq->requesters, l);
  });
  rq->flags &= ~KL_RQ_NOTIFYING;
  if ((rq->flags & KL_RQ_RENDERING) || rq->keep || rq->requesters) return 0;
  while (rq->inputs) RenderCancelRQ(rq->inputs->request, rq);
  RequestGive(rq);
  return 1;
}

}  // namespace klrender

void RenderCancelRQ(KLRenderRequest* input, KLRenderRequest* requester)
{
  if (KLRenderBackref* l = RequesterLink(input, requester, nullptr, nullptr)) LinkDrop(&input->requesters, l);
  else KLDebugMessage("RenderCancelRQ: -- ERROR -- no backref that must cancel");
  if (KLRenderBackref* m = InputLink(requester, input)) LinkDrop(&requester->inputs, m);
  else KLDebugMessage("RenderCancelRQ: -- ERROR -- no backref on input that cancelling");
  if (input->requesters) return;
  // A cached picture stays for the next request of the same frame; a request
  // that waits for nobody, or whose track is gone, goes.
  if (input->picture && input->track && !(input->flags & KL_RQ_CANCELLED)) RequestEvict(input);
  else RequestCancel(input, 0);
}

// ---------------------------------------------------------------------------
// Interface.

int RenderSetRequest(KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                     KLRenderRequest* parent, KLRenderCallback callback, void* user)
{
  KLLocker lock;
  return SetRequest(track, t, w, h, pixelAspect, depth, parent, callback, user);
}

int RenderRequestFrame(KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                       KLRenderCallback callback, void* user)
{
  return RenderSetRequest(track, t, w, h, pixelAspect, depth, nullptr, callback, user) != 0;
}

void RenderCancelCallbacks(KLRenderCallback callback, void* user)
{
  KLLocker lock;
  for (KLRenderRequest* rq = E().head; rq; rq = rq->next)
    for (KLRenderBackref* l = rq->requesters; l;) {
      KLRenderBackref* next = l->next;
      if (!l->request && l->callback == callback && l->user == user) LinkDrop(&rq->requesters, l);
      l = next;
    }
}

void RenderRefCountChange(KLRenderRequest* rq, KLRenderRequest* parent, KLRenderCallback callback, void* user,
                          int32_t delta)
{
  KLLocker lock;
  auto change = [delta](int32_t& n) { n = n + delta < 0 ? 0 : n + delta; };
  for (int guard = 0; rq && guard < kMaxDepth; ++guard) {
    KLRenderBackref* l = RequesterLink(rq, parent, callback, user);
    if (!l) {
      KLDebugMessage("RenderRefCountChange: -- ERROR -- no backref found");
    } else {
      change(l->count);
      if (!parent && l->count > 2) KLDebugMessage("RenderRefCountChange: bf->n = %d (%+d) !!!!!!!!!!!", l->count, delta);
    }
    if (parent) {
      if (KLRenderBackref* m = InputLink(parent, rq)) change(m->count);
      else KLDebugMessage("RenderRefCountChange: -- ERROR -- no input ref found");
    }
    if (rq->picture || !(rq->flags & KL_RQ_PASS) || !rq->inputs) return;
    parent = rq;
    callback = nullptr;
    user = nullptr;
    rq = rq->inputs->request;
  }
}

KLPicture* RenderRequestPicture(KLRenderRequest* rq)
{
  KLLocker lock;
  return PictureOf(rq);
}

int RenderIsCachedPicture(const KLPicture* picture)
{
  if (!picture) return 0;
  Engine& e = E();
  const std::lock_guard<std::mutex> g(e.picturesLock);
  return e.pictures.count(picture) ? 1 : 0;
}

int RenderRequestAborted(KLInstance* inst)
{
  if (!inst || inst->Context->Kind != KL_CALL_VIDEO_RENDER || !inst->Context->Request) return 0;
  KLLocker lock;
  const auto* rq = static_cast<const KLRenderRequest*>(inst->Context->Request);
  return (rq->flags & (KL_RQ_CANCELLED | KL_RQ_FAILED)) ? 1 : 0;
}

void RenderSetMemoryLimit(uint32_t bytes)
{
  KLLocker lock;
  E().limit = bytes;
}

uint32_t RenderGetMemoryLimit()
{
  KLLocker lock;
  return E().limit;
}

void RenderCacheState(int32_t* count, uint64_t* bytes)
{
  KLLocker lock;
  if (count) *count = E().cachedCount;
  if (bytes) *bytes = E().cachedBytes;
}

void RenderTrackCancelAll(KLTrack* track)
{
  if (!track) return;
  KLLocker lock;
  auto* st = static_cast<KLTrackRenderState*>(track->render);
  if (!st) return;
  // Nobody can ask for a frame of a deleted track again: what a plug-in kept
  // goes too, or its picture would stay in memory for good.
  for (KLRenderRequest* rq = st->requests; rq; rq = rq->trackNext) {
    rq->flags |= KL_RQ_MARK;
    rq->keep = 0;
  }
  for (;;) {
    KLRenderRequest* rq = st->requests;
    while (rq && !(rq->flags & KL_RQ_MARK)) rq = rq->trackNext;
    if (!rq) break;
    rq->flags &= ~KL_RQ_MARK;
    RequestCancel(rq, 0);
  }
  for (KLRenderRequest* rq = st->requests; rq;) {
    KLRenderRequest* next = rq->trackNext;
    rq->track = nullptr;
    rq->clip = nullptr;
    rq->trackNext = rq->trackPrev = nullptr;
    rq = next;
  }
  st->requests = st->requestsTail = nullptr;
}

// ---------------------------------------------------------------------------
// The worker's side of a request.

namespace klrender {

// Requests of the track whose pictures went and that nobody waits for hold
// nothing an identical request could not make again: they go back to the
// pool, so that the lists the engine walks stay as short as the cache.
void RecycleDead(KLRenderRequest* rq)
{
  for (;;) {
    KLRenderRequest* dead = StateOf(rq) ? StateOf(rq)->requests : nullptr;
    while (dead && (dead == rq || dead->picture || dead->requesters || dead->keep ||
                    !(dead->flags & KL_RQ_FINISHED) || (dead->flags & (KL_RQ_RENDERING | KL_RQ_NOTIFYING))))
      dead = dead->trackNext;
    if (!dead) return;
    RequestCancel(dead, 0);
  }
}

KLRenderRequest* RequestNextReady()
{
  for (KLRenderRequest* rq = E().head; rq; rq = rq->next) {
    if (rq->picture || (rq->flags & KL_RQ_RENDERING)) continue;
    if (rq->flags & KL_RQ_PASS) {
      if (!rq->inputs && rq->requesters && rq->track && rq->track->next) return rq;
      continue;
    }
    // A kept request may be picked although nobody wants it, but only until
    // it is finished: a kept request that cannot succeed is not rendered in
    // an endless loop.
    const bool wanted = (rq->flags & KL_RQ_WANTED) && !(rq->flags & KL_RQ_CANCELLED);
    if (!wanted && !(rq->keep && !(rq->flags & KL_RQ_FINISHED))) continue;
    bool ready = true;
    for (const KLRenderBackref* l = rq->inputs; l && ready; l = l->next)
      if (l->count && !PictureOf(l->request) && !(l->request->flags & KL_RQ_FINISHED)) ready = false;
    if (ready) return rq;
  }
  return nullptr;
}

// Whether the request's clip is still the one on its track: the model may
// have freed it since the request was made.
bool ClipStillThere(const KLRenderRequest* rq)
{
  if (!rq->clip || !rq->track) return false;
  for (const KLClip* c = rq->track->clips; c; c = c->next)
    if (c == rq->clip) return true;
  return false;
}

bool RequestBegin(KLRenderRequest* rq, KLInstance* inst, KLClip** copy)
{
  *copy = nullptr;
  if (!rq->track) {
    // Detached from a deleted track: nothing left to render it from.
    MarkFinished(rq);
    RequestCancel(rq, 0);
    return false;
  }
  if (!rq->clip) KLDebugMessage("RENDER: rq->cp==NULL :(");
  if (!ClipStillThere(rq) || (rq->flags & KL_RQ_PASS)) {
    // Decided anew from what the track shows now.
    const uint32_t serial = rq->serial;
    rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
    const int r = Decide(rq, nullptr, nullptr, nullptr, true);
    if (!Alive(rq, serial)) return false;
    if (r == 1 && PictureOf(rq)) NotifyDone(rq);
    // A pass-through request that could not ask for its input would be picked
    // again and again.
    else if ((rq->flags & KL_RQ_PASS) && !rq->inputs && !(rq->flags & KL_RQ_FINISHED))
      RequestFail(rq, "Render: INTERNAL ERROR");
    return false;
  }
  rq->flags = (rq->flags | KL_RQ_RENDERING) & ~(KL_RQ_WANTED | KL_RQ_FINISHED);
  KLClip* clip = rq->clip;
  KLInstanceInit(inst);
  inst->CallContext.Kind = KL_CALL_VIDEO_RENDER;
  inst->CallContext.Request = rq;
  inst->Time = rq->time;
  inst->ClipTime = (rq->time - clip->start) / (clip->end - clip->start);
  inst->Width = rq->width;
  inst->Height = rq->height;
  inst->FrameAspect = rq->width * rq->pixelAspect != 0 ? rq->height / (rq->width * rq->pixelAspect) : 0;
  inst->PixelAspect = rq->pixelAspect;
  inst->Depth = rq->depth;
  inst->FrameRate = rq->frameRate;
  inst->ClipStart = clip->start;
  inst->ClipEnd = clip->end;
  if (!(*copy = KLClipCopy(clip, 0))) SetError(&inst->CallContext, "%s", kTextMemory);
  inst->CallContext.Clip = *copy;
  return true;
}

void RequestStore(KLRenderRequest* rq, KLPicture* pic, KLInstance* inst)
{
  char* error = inst->CallContext.ErrorText;
  inst->CallContext.ErrorText = nullptr;
  if ((rq->flags & KL_RQ_CANCELLED) || !rq->track) {
    KLPicDestroy(pic);
    pic = nullptr;
    std::free(error);
    error = nullptr;
  } else if (pic) {
    if (!Plane(pic, rq->depth)) rq->depth == 64 ? KLPicTo64(pic) : KLPicTo32(pic);
    if (!Plane(pic, rq->depth)) {
      KLPicDestroy(pic);
      pic = nullptr;
      std::free(error);
      error = strdup(kTextMemory);
    } else {
      PictureKeep(rq, pic);
    }
  }
  const bool cancelled = rq->flags & KL_RQ_CANCELLED;
  if (pic || cancelled || error || (rq->flags & KL_RQ_FAILED)) MarkFinished(rq);
  else rq->flags = (rq->flags | KL_RQ_WANTED) & ~KL_RQ_FINISHED;
  rq->flags &= ~(KL_RQ_RENDERING | KL_RQ_FAILED);

  if (pic) {
    InputsFree(rq);
    NotifyDone(rq);
    if (rq->track) {
      GlobalMoveToEnd(rq);
      const Engine& e = E();
      for (KLRenderRequest* o = StateOf(rq)->requests; o && e.cachedBytes >= e.limit; o = o->trackNext)
        if (o != rq) RequestEvict(o);
      RecycleDead(rq);
    }
  } else if (cancelled) {
    RequestCancel(rq, 0);
  } else if (error) {
    RequestFail(rq, error);
  }
  std::free(error);
}

KLRenderBackref* InputLinkFor(KLRenderRequest* rq, const KLTrack* track, double t, double pa, int32_t depth)
{
  for (KLRenderBackref* l = rq->inputs; l; l = l->next) {
    const KLRenderRequest* in = l->request;
    if (in->track == track && std::fabs(in->time - t) < kEps && in->width == rq->width &&
        in->height == rq->height && in->pixelAspect == pa && in->depth == depth)
      return l;
  }
  return nullptr;
}

}  // namespace klrender


