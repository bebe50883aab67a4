// The sound worker: one thread at low priority that renders the sound
// requests that are ready, calling the plug-in without the model lock, and
// that stands still while the preview plays.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinstance.h"
#include "core/klthreadprio.h"
#include "host/klsvc_picsound.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace klrender;

struct klrender::SoundWorker {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
};

namespace {

// The one worker, under the model lock.
SoundWorker* g_worker = nullptr;

// Written by the GUI thread, polled by the worker.
std::atomic<int32_t> g_pause{0};

klrender::WakeSignal& W()
{
  static auto* w = new klrender::WakeSignal;  // lives to the end of the process
  return *w;
}

void WakeAll()
{
  W().wake(true);
}

void Run(SoundWorker* w)
{
  KLThreadLowPriority();
  while (!w->stop.load()) {
    if (g_pause.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    KLSoundRequest* rq;
    KLInstance inst;
    KLClip* copy = nullptr;
    bool silent = false;
    KLEffectAudioFunc audio = nullptr;
    bool begun = false;
    AtNormalPriorityLocked([&] {
      SoundScope scope;
      if (!(rq = SoundNextReady()) || !(begun = SoundBegin(rq, &inst, &copy, &silent))) return;
      // Read while the model cannot change.
      if (copy && copy->cls) audio = copy->cls->RenderAudioFunction;
    });
    if (rq && !begun) continue;
    if (!rq) {
      W().wait(std::chrono::milliseconds(5000), [w] { return w->stop.load(); });
      continue;
    }

    KLSound* sound = nullptr;
    if (silent) {
      sound = klsvc::KLSoundNew(inst.SoundStart, inst.SoundEnd, inst.SampleRate, inst.Channels);
      if (!sound) SetError(&inst.CallContext, "%s", kTextMemory);
    } else if (copy) {
      if (audio) sound = audio(&inst);
      else SetError(&inst.CallContext, "AUDIO RENDER INTERNAL ERROR: transparent clip rendering!");
    }

    AtNormalPriorityLocked([&] {
      SoundScope scope;
      WorkerCopyFree(copy, &inst);
      SoundStore(rq, sound, &inst);
      KLInstanceRelease(&inst);
    });
  }
  w->running.store(false);
}

void Start(SoundWorker* w)
{
  w->stop.store(false);
  w->running.store(true);
  w->thread = std::thread(Run, w);
}

}  // namespace

namespace klrender {

void SoundWorkerWake()
{
  KLLocker lock;
  if (WorkersStopping()) {
    // Its request stays; a request after the shut-down starts a worker.
  } else if (!g_worker) {
    g_worker = new SoundWorker;
    Start(g_worker);
  } else if (!g_worker->running.load()) {
    if (g_worker->thread.joinable()) g_worker->thread.join();
    Start(g_worker);
  }
  W().wake(false);
}

SoundWorker* SoundWorkerTakeForStop()
{
  SoundWorker* w = g_worker;
  g_worker = nullptr;
  if (w) w->stop.store(true);
  return w;
}

void SoundWorkerJoin(SoundWorker* w)
{
  WakeAll();
  if (!w) return;
  if (w->thread.get_id() == std::this_thread::get_id()) {
    // Asked from a plug-in call of the worker itself: it ends after this
    // request.
    w->thread.detach();
    return;
  }
  if (w->thread.joinable()) w->thread.join();
  delete w;
}

}  // namespace klrender

void RenderSoundPause(int32_t on) { g_pause.store(on ? 1 : 0); }

void RenderSoundShutdown()
{
  SoundWorker* w;
  {
    KLLocker lock;
    WorkersStoppingChange(+1);
    w = SoundWorkerTakeForStop();
  }
  SoundWorkerJoin(w);
  KLLocker lock;
  WorkersStoppingChange(-1);
}
