// The render engine's steps under the model lock, at the normal priority.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/kllockheld.h"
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

} // namespace klrender
