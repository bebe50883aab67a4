#pragma once
// Helpers shared by the sources of the render engine.

#include "klrender.h"

#include "core/klcore.h"
#include "core/kllockheld.h"
#include "core/klproject.h"

#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

namespace klrender {

constexpr double kEps = 0.00001;
// Deepest chain of tracks one render may walk (tracks below, inputs, nested
// groups). Only a damaged project whose inputs lead back up reaches it.
constexpr int kMaxDepth = 256;
extern const char* const kTextMemory;  // "Memory allocation error"

// Registers the engine's entries with the plug-in host (klrenderentries.h).
// The files through which renders run call it while the program's statics
// are set up, so a program that renders has them. 1.
int RegisterHostEntries();

// Replaces the context's error text by a formatted heap copy.
void SetError(KLCallContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ClearError(KLCallContext* ctx);
// Moves the error text of `from` (when there is one) into `to`.
void MoveError(KLCallContext* from, KLCallContext* to);

// Inputs of a clip's values, numbered in form order.
int InputCount(const KLClip* clip);
KLTrack* InputTrack(const KLClip* clip, int i);
// The track an input names as seen from `own`: the previous-track marker
// means the track below `own`.
KLTrack* ResolveInput(KLTrack* input, const KLTrack* own, bool* wasMarker = nullptr);

const char* ShortName(const KLClip* clip);
inline int FrameNumber(double t, double fps) { return int(t * fps + kEps); }

// Bytes of one frame of w x h pixels at the depth (8 a pixel at 64, else 4).
size_t FrameBytes(int32_t w, int32_t h, int32_t depth);
// The plane of the picture at the depth, null when it lacks it.
void* Plane(const KLPicture* pic, int32_t depth);

// Frame buffers of the real-time inputs, kept for reuse; contents undefined.
void* FrameBufferTake(size_t bytes);
void FrameBufferGive(void* buffer, size_t bytes);

// Pictures for real-time results in the worker, with pictures the cache let
// go kept for them; contents undefined.
KLPicture* PictureTake(int32_t w, int32_t h, int32_t depth);
void PictureGive(KLPicture* pic);

// The track's render state, attached here when the track has none yet.
KLTrackRenderState* TrackState(KLTrack* track);

// Requests (model lock held).
KLPicture* PictureOf(KLRenderRequest* rq);
void InputsFree(KLRenderRequest* rq);
void NotifyDone(KLRenderRequest* rq);
// The request the worker renders next, or null.
KLRenderRequest* RequestNextReady();
// Marks the request rendering and prepares the worker's instance with a
// private copy of its clip (*copy; null when it cannot be made, the error
// text then set). False when the request needs no plug-in call now.
bool RequestBegin(KLRenderRequest* rq, KLInstance* inst, KLClip** copy);
// Frees the clip copy a worker's begin made (its track may be gone by now)
// and takes it off the instance. Model lock held.
void WorkerCopyFree(KLClip* copy, KLInstance* inst);
// Stores the worker's result (or its error text) and tells the requesters.
void RequestStore(KLRenderRequest* rq, KLPicture* pic, KLInstance* inst);
// The input link of rq to a request of the track at t of rq's frame size
// with this pixel aspect and depth.
KLRenderBackref* InputLinkFor(KLRenderRequest* rq, const KLTrack* track, double t, double pa, int32_t depth);

// Runs fn under the model lock at the program's normal priority: for the
// workers' steps under the lock (KLRunAtNormalPriority); in place where the
// caller holds the lock already.
void AtNormalPriorityLocked(const std::function<void()>& fn);

// The model lock for a synchronous render: taken, unless the thread holds
// the model shared (KLLockShared), where the render reads the model beside
// others and only its changes (segments, lent pictures of the engine) lock.
class RenderModelLock {
public:
  RenderModelLock() : held_(!KLLockSharedHere()) { if (held_) KLLock(); }
  ~RenderModelLock() { if (held_) KLUnlock(); }
  RenderModelLock(const RenderModelLock&) = delete;
  RenderModelLock& operator=(const RenderModelLock&) = delete;

private:
  bool held_;
};

// Serialises the plug-in calls of one clip whose class keeps data of its
// own per clip (it has a DeleteUserData), while renders read the model
// shared; nothing otherwise. Other classes keep no state between calls and
// run beside each other. Waiting calls go in the order of their times `t`.
struct ClipTurns;
class ClipCallGuard {
public:
  ClipCallGuard(const KLClip* clip, double t);
  ~ClipCallGuard();
  ClipCallGuard(const ClipCallGuard&) = delete;
  ClipCallGuard& operator=(const ClipCallGuard&) = delete;

private:
  ClipTurns* turns_ = nullptr;
};

// Worker side (model lock held unless said otherwise).
void WorkerWake();
KLPicture* InputPictureForRequest(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h,
                                  double pixelAspect, int32_t depth);
void PictureFreeForRequest(KLRenderRequest* rq, KLPicture* pic);
void RequestEvict(KLRenderRequest* rq);
int RequestCancel(KLRenderRequest* rq, int failed);
void RequestFail(KLRenderRequest* rq, const char* text);

// The timeline editor's hooks in force (model lock held).
const KLRenderTimelineHooks& TimelineHooks();

// Sound requests. A SoundScope holds the model lock; records that die while
// any scope is open are freed when the outermost one closes, so that a walk
// over links or requests never meets freed memory.
class SoundScope {
public:
  SoundScope();
  ~SoundScope();
  SoundScope(const SoundScope&) = delete;
  SoundScope& operator=(const SoundScope&) = delete;

private:
  KLLocker lock_;
};
// RenderSound for a context that renders a sound request (scope open).
KLSound* SoundForRequest(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels);
// The sound request the worker renders next, or null.
KLSoundRequest* SoundNextReady();
// Marks the request rendering and prepares the worker's instance; *copy is
// the private copy of its clip, *silent says that the request renders as
// silence. False when it needs no call now.
bool SoundBegin(KLSoundRequest* rq, KLInstance* inst, KLClip** copy, bool* silent);
// Stores the worker's result (or its error text) and tells the requesters.
void SoundStore(KLSoundRequest* rq, KLSound* sound, KLInstance* inst);
// Starts the sound worker when needed and wakes it.
void SoundWorkerWake();

// A shut-down of the workers under way (model lock held): no worker starts
// then, for nothing would join it. Counted, as shut-downs may overlap.
bool WorkersStopping();
void WorkersStoppingChange(int delta);
// The sound worker's part of a shut-down: it leaves its slot with its stop
// flag set (model lock held; null when there is none), then is joined
// without the lock.
struct SoundWorker;
SoundWorker* SoundWorkerTakeForStop();
void SoundWorkerJoin(SoundWorker* w);

// The wake-up of a worker thread. Its mutex is taken after the model lock,
// never before it; a wake that comes while the worker is busy is kept.
class WakeSignal {
public:
  void wake(bool all)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    if (all) cond_.notify_all();
    else cond_.notify_one();
  }
  // Wakes every waiter without leaving a wake behind (it sees `stop`).
  void nudge()
  {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cond_.notify_all();
  }
  // Waits at most `most` for a wake or for stop(); takes the wake.
  template <class Stop>
  void wait(std::chrono::milliseconds most, Stop stop)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, most, [&] { return pending_ || stop(); });
    pending_ = false;
  }

private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool pending_ = false;
};

// Doubly linked lists through `prev` and `next`, with a head and, where the
// list keeps one, a tail (null otherwise). Alike for requests and links.
template <class T>
void ListUnlink(T** head, T** tail, T* x)
{
  if (x->prev) x->prev->next = x->next;
  else if (*head == x) *head = x->next;
  if (x->next) x->next->prev = x->prev;
  else if (tail && *tail == x) *tail = x->prev;
  x->next = x->prev = nullptr;
}
template <class T>
void ListPushHead(T** head, T** tail, T* x)
{
  x->prev = nullptr;
  x->next = *head;
  if (*head) (*head)->prev = x;
  else if (tail) *tail = x;
  *head = x;
}
// Moves x, which is on the list, to its end.
template <class T>
void ListMoveToEnd(T** head, T** tail, T* x)
{
  if (*tail == x) return;
  ListUnlink(head, tail, x);
  x->prev = *tail;
  if (*tail) (*tail)->next = x;
  else *head = x;
  *tail = x;
}
template <class T>
bool ListHas(const T* head, const T* x)
{
  for (; head; head = head->next)
    if (head == x) return true;
  return false;
}

// Links between requests, alike for video and sound requests (Rq is
// KLRenderRequest or KLSoundRequest).
// The requester link of `rq` that names `parent`, or, for a client outside
// the engine (no parent), its callback and user.
template <class Rq, class Callback>
auto* RequesterLink(Rq* rq, const std::type_identity_t<Rq>* parent, Callback callback, void* user)
{
  for (auto* l = rq->requesters; l; l = l->next)
    if (parent ? l->request == parent : (!l->request && l->callback == callback && l->user == user)) return l;
  return decltype(rq->requesters){};
}
// The input link of `parent` to `input`.
template <class Rq>
auto* InputLink(Rq* parent, const std::type_identity_t<Rq>* input)
{
  for (auto* l = parent->inputs; l; l = l->next)
    if (l->request == input) return l;
  return decltype(parent->inputs){};
}
// Calls f once for every requester link, also when f changes the list.
template <class Rq, class F>
void VisitRequesters(Rq* rq, F f)
{
  for (auto* l = rq->requesters; l; l = l->next) l->flags &= ~KL_RQ_MARK;
  for (;;) {
    auto* l = rq->requesters;
    while (l && (l->flags & KL_RQ_MARK)) l = l->next;
    if (!l) return;
    l->flags |= KL_RQ_MARK;
    f(l);
  }
}

}  // namespace klrender

// Unlinks requester from input; an input left without requesters is offered
// for eviction when it holds a picture, else cancelled.
void RenderCancelRQ(KLRenderRequest* input, KLRenderRequest* requester);
