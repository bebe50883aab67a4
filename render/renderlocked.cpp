// The render workers' steps under the model lock: at the normal priority,
// and letting go of a worker's clip copy.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinstance.h"
#include "core/kllockheld.h"
#include "core/klproject.h"
#include "klnormalprio.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace klrender {

void AtNormalPriorityLocked(const std::function<void()>& fn)
{
  // A thread that holds the lock already goes on where it is: its companion
  // would wait for it.
  if (KLLockHeldHere()) return fn();
  // A render that holds the model shared keeps its priority: it is the
  // preview's own, and a companion thread would wait on the gate it holds.
  if (KLLockSharedHere()) {
    KLLocker model;
    return fn();
  }
  KLRunAtNormalPriority([&] {
    KLLocker model;
    fn();
  });
}

// Turns of one clip's plug-in calls, given earliest time first: a source
// decodes the frames of a playback in their order, not in the order their
// workers happened to reach it, which would send its reader back and forth.
struct ClipTurns {
  std::mutex mutex;
  std::condition_variable freed;
  std::multiset<double> waiting;
  std::thread::id owner;
  int depth = 0;
};

ClipCallGuard::ClipCallGuard(const KLClip* clip, double t)
{
  if (!clip || !clip->cls || !clip->cls->DeleteUserData || !KLLockSharedHere()) return;
  // One record per clip for as long as the process runs: a clip freed and
  // another made at its address share it, which only serialises them.
  static std::mutex tableLock;
  static auto* table = new std::unordered_map<const KLClip*, std::unique_ptr<ClipTurns>>;
  {
    std::lock_guard l(tableLock);
    auto& m = (*table)[clip];
    if (!m) m = std::make_unique<ClipTurns>();
    turns_ = m.get();
  }
  std::unique_lock l(turns_->mutex);
  const std::thread::id me = std::this_thread::get_id();
  if (turns_->depth > 0 && turns_->owner == me) {
    ++turns_->depth;
    return;
  }
  const auto mine = turns_->waiting.insert(t);
  turns_->freed.wait(l, [&] { return turns_->depth == 0 && *turns_->waiting.begin() == t; });
  turns_->waiting.erase(mine);
  turns_->owner = me;
  turns_->depth = 1;
}

ClipCallGuard::~ClipCallGuard()
{
  if (!turns_) return;
  {
    std::lock_guard l(turns_->mutex);
    if (--turns_->depth > 0) return;
  }
  turns_->freed.notify_all();
}

void WorkerCopyFree(KLClip* copy, KLInstance* inst)
{
  if (copy) {
    copy->track = nullptr;
    KLClipFree(copy);
  }
  inst->CallContext.Clip = nullptr;
}

} // namespace klrender
