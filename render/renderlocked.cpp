// The render workers' steps under the model lock: at the normal priority,
// and letting go of a worker's clip copy.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinstance.h"
#include "core/kllockheld.h"
#include "core/klproject.h"
#include "klnormalprio.h"

namespace klrender {

void AtNormalPriorityLocked(const std::function<void()>& fn)
{
  // A thread that holds the lock already goes on where it is: its companion
  // would wait for it.
  if (KLLockHeldHere()) return fn();
  KLRunAtNormalPriority([&] {
    KLLocker model;
    fn();
  });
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
