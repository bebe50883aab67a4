// The video worker: one thread at low priority that renders the requests
// that are ready, newest first, calling the plug-in without the model lock,
// and the inputs a plug-in pulls while the worker renders it.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klpicture.h"
#include "core/klshell.h"
#include "core/klinstance.h"
#include "core/klthreadprio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace klrender;

namespace {

struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  Worker* next = nullptr;
};

// The worker list, under the model lock.
Worker* g_workers = nullptr;
// Shut-downs under way, under the model lock.
int g_stopping = 0;

std::atomic<KLBackgroundHaltFn> g_bgHalt{nullptr};

klrender::WakeSignal& W()
{
  static auto* w = new klrender::WakeSignal;  // lives to the end of the process
  return *w;
}

void WakeOne()
{
  W().wake(false);
}

void WakeAll()
{
  W().nudge();
}

// The worker side of a real-time effect: its inputs come from child
// requests; until they are rendered the request waits (no picture, no text).
KLPicture* RenderRequestRT(KLInstance* inst, KLRenderRequest* rq, KLEffectFunc function)
{
  const auto* clip = static_cast<const KLClip*>(inst->Context->Clip);
  const int n = std::min(InputCount(clip), 2);
  const int32_t w = inst->Width, h = inst->Height, depth = inst->Depth;
  const double pa = inst->PixelAspect, t = inst->Time;
  KLRenderRequest* in[2] = {nullptr, nullptr};
  KLPicture* pic[2] = {nullptr, nullptr};
  auto release = [&] {
    for (KLRenderRequest* r : in)
      if (r) RenderRefCountChange(r, rq, nullptr, nullptr, -1);
  };
  bool inputs = true;
  AtNormalPriorityLocked([&] {
    // The request may have been cancelled, or lost its track, while the
    // worker held no lock; the copy's inputs may name tracks freed since.
    if ((rq->flags & (KL_RQ_CANCELLED | KL_RQ_FAILED)) || !rq->track) {
      inputs = false;
      return;
    }
    for (int i = 0; i < n; ++i) {
      KLTrack* track = ResolveInput(InputTrack(clip, i), rq->track);
      if (!track || !KLTrackIsLive(track)) continue;
      KLRenderBackref* l = InputLinkFor(rq, track, t, pa, depth);
      if (!l || !PictureOf(l->request)) {
        if (RenderSetRequest(track, t, w, h, pa, depth, rq, nullptr, nullptr) != 1) {
          release();
          inputs = false;
          return;
        }
        const char* error = nullptr;
        if (!(l = InputLinkFor(rq, track, t, pa, depth))) error = "RT Video Render: internal error 1";
        else if (!PictureOf(l->request)) error = "RT Video Render: internal error 2";
        if (error) {
          SetError(inst->Context, "%s", error);
          release();
          inputs = false;
          return;
        }
      }
      // The reference keeps the picture from eviction while it is copied
      // without the lock.
      in[i] = l->request;
      pic[i] = PictureOf(in[i]);
      RenderRefCountChange(in[i], rq, nullptr, nullptr, +1);
    }
  });
  if (!inputs) return nullptr;

  const size_t bytes = FrameBytes(w, h, depth);
  void* buffer[2] = {nullptr, nullptr};
  bool ok = true;
  for (int i = 0; i < n; ++i)
    if (!(buffer[i] = FrameBufferTake(bytes))) ok = false;
  KLPicture* out = ok ? PictureTake(w, h, depth) : nullptr;
  if (out) {
    for (int i = 0; i < n; ++i) {
      const void* plane = Plane(pic[i], depth);
      if (plane && pic[i]->Width == w && pic[i]->Height == h) std::memcpy(buffer[i], plane, bytes);
      else std::memset(buffer[i], 0, bytes);
    }
  }
  AtNormalPriorityLocked(release);
  if (out) {
    inst->InputA = buffer[0];
    inst->InputB = buffer[1];
    inst->Output = Plane(out, depth);
    if (function(inst) <= 0) AtNormalPriorityLocked([rq] { rq->flags |= KL_RQ_CANCELLED; });
    inst->InputA = inst->InputB = inst->Output = nullptr;
  } else {
    SetError(inst->Context, "%s", kTextMemory);
  }
  for (void* b : buffer)
    if (b) FrameBufferGive(b, bytes);
  return out;
}

void Run(Worker* w)
{
  // Low priority, so that the GUI and playback stay responsive; its steps
  // under the model lock run at the normal priority, and never across a
  // plug-in call.
  KLThreadLowPriority();
  while (!w->stop.load()) {
    KLRenderRequest* rq = nullptr;
    bool begun = false;
    KLInstance inst;
    KLClip* copy = nullptr;
    KLEffectVideoFunc video = nullptr;
    KLEffectFunc realTime = nullptr;
    AtNormalPriorityLocked([&] {
      if (!(rq = RequestNextReady()) || !(begun = RequestBegin(rq, &inst, &copy))) return;
      // Read while the model cannot change: a class known only from a
      // project file goes with its project.
      video = copy && copy->cls ? copy->cls->RenderVideoFunction : nullptr;
      realTime = copy && copy->cls ? copy->cls->RenderVideoFunctionRT : nullptr;
    });
    if (!rq) {
      W().wait(std::chrono::milliseconds(500), [w] { return w->stop.load(); });
      continue;
    }
    if (!begun) continue;

    KLPicture* pic = nullptr;
    if (copy) {
      if (video) pic = video(&inst);
      else if (realTime) pic = RenderRequestRT(&inst, rq, realTime);
      else SetError(&inst.CallContext, "RenderVideo INTERNAL ERROR (render on transparent clip)");
    }

    AtNormalPriorityLocked([&] {
      WorkerCopyFree(copy, &inst);
      RequestStore(rq, pic, &inst);
      KLInstanceRelease(&inst);
    });
  }
  w->running.store(false);
}

void Start(Worker* w)
{
  w->stop.store(false);
  w->running.store(true);
  w->thread = std::thread(Run, w);
}

}  // namespace

namespace klrender {

bool WorkersStopping() { return g_stopping > 0; }

void WorkersStoppingChange(int delta) { g_stopping += delta; }

void WorkerWake()
{
  KLLocker lock;
  if (WorkersStopping()) {
    // A worker the shut-down stops asks for its input: the request stays,
    // and a request after the shut-down starts a new worker.
  } else if (!g_workers) {
    auto* w = new Worker;
    w->next = g_workers;
    g_workers = w;
    Start(w);
  } else if (!g_workers->running.load()) {
    if (g_workers->thread.joinable()) g_workers->thread.join();
    Start(g_workers);
  }
  WakeOne();
}

namespace {

KLPicture* InputPictureLocked(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pa,
                              int32_t depth)
{
  KLCallContext* cc = ctx->Context;
  auto* rq = static_cast<KLRenderRequest*>(cc->Request);
  if (rq->flags & (KL_RQ_CANCELLED | KL_RQ_FAILED)) {
    ClearError(cc);
    return nullptr;
  }
  const int frame = FrameNumber(rq->time, rq->frameRate);
  if (!(rq->flags & KL_RQ_RENDERING) || !rq->clip || !rq->track) {
    SetError(cc, "Render: %s on %s in %.1f frame", "INTERNAL ERROR", KLTrackName(rq->track), rq->frameRate * rq->time);
    return nullptr;
  }
  if (!track) {
    SetError(cc, "Input is not assigned (clip '%s' on track '%s' in frame %d)", ShortName(rq->clip),
             KLTrackName(rq->track), frame);
    return nullptr;
  }
  KLTrack* in = ResolveInput(track, rq->track);
  if (!in) {
    SetError(cc, "No previous track for '%s' (clip '%s', frame %d)", KLTrackName(rq->track), ShortName(rq->clip),
             frame);
    return nullptr;
  }
  // A track freed since the plug-in read its inputs: no picture, and a text,
  // so that the worker does not call the plug-in again at once.
  if (!KLTrackIsLive(in)) {
    SetError(cc, "Input is not assigned (clip '%s' on track '%s' in frame %d)", ShortName(rq->clip),
             KLTrackName(rq->track), frame);
    return nullptr;
  }
  // Until the input is rendered the plug-in gets nothing and is expected to
  // return no picture and no text; the worker calls it again then.
  if (RenderSetRequest(in, t, w, h, pa, depth, rq, nullptr, nullptr) != 1) return nullptr;
  KLRenderBackref* l = InputLinkFor(rq, in, t, pa, depth);
  if (!l) {
    SetError(cc, "Render: INTERNAL ERROR");
    return nullptr;
  }
  KLPicture* pic = PictureOf(l->request);
  if (pic) RenderRefCountChange(l->request, rq, nullptr, nullptr, +1);
  return pic;
}

} // namespace

KLPicture* InputPictureForRequest(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pa,
                                  int32_t depth)
{
  KLPicture* pic = nullptr;
  AtNormalPriorityLocked([&] { pic = InputPictureLocked(ctx, track, t, w, h, pa, depth); });
  return pic;
}

void PictureFreeForRequest(KLRenderRequest* rq, KLPicture* pic)
{
  for (KLRenderBackref* l = rq->inputs; l; l = l->next)
    if (PictureOf(l->request) == pic) {
      KLRenderRequest* input = l->request;
      RenderRefCountChange(input, rq, nullptr, nullptr, -1);
      RequestEvict(input);
      return;
    }
  KLDebugMessage("FreeInputFrame: -- ERROR -- can't find such request");
}

}  // namespace klrender

void RenderShutdown()
{
  Worker* list;
  SoundWorker* sound;
  {
    KLLocker lock;
    WorkersStoppingChange(+1);
    if (KLBackgroundHaltFn halt = g_bgHalt.load()) halt();
    sound = SoundWorkerTakeForStop();
    list = g_workers;
    g_workers = nullptr;
    for (Worker* w = list; w; w = w->next) w->stop.store(true);
  }
  SoundWorkerJoin(sound);
  WakeAll();
  while (Worker* w = list) {
    list = w->next;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // Asked from a plug-in call of the worker itself: it ends after this
      // request; its record stays.
      w->thread.detach();
      continue;
    }
    if (w->thread.joinable()) w->thread.join();
    delete w;
  }
  WakeAll();
  KLLocker lock;
  WorkersStoppingChange(-1);
}

void RenderSetBackgroundHalt(KLBackgroundHaltFn fn) { g_bgHalt.store(fn); }
