// The render workers' steps under the model lock: at the normal priority,
// and letting go of a worker's clip copy.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinstance.h"
#include "core/kllockheld.h"
#include "core/klproject.h"
#include "klnormalprio.h"

#include <memory>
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

ClipCallGuard::ClipCallGuard(const KLClip* clip)
{
  if (!clip || !clip->cls || !clip->cls->DeleteUserData || !KLLockSharedHere()) return;
  // One mutex per clip for as long as the process runs: a clip freed and
  // another made at its address share it, which only serialises them.
  static std::mutex tableLock;
  static auto* table = new std::unordered_map<const KLClip*, std::unique_ptr<std::recursive_mutex>>;
  {
    std::lock_guard l(tableLock);
    auto& m = (*table)[clip];
    if (!m) m = std::make_unique<std::recursive_mutex>();
    mutex_ = m.get();
  }
  mutex_->lock();
}

ClipCallGuard::~ClipCallGuard()
{
  if (mutex_) mutex_->unlock();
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
