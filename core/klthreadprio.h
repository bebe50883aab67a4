#pragma once
// The priority of a thread whose work nobody waits for at once (background
// renders, render and sound workers, icon builders).
//
// Not SCHED_IDLE: such a thread barely runs while any other program wants
// the processor, so a lock it holds, or a result that the preview or an
// export waits for, waits as long as the machine stays busy. A batch thread
// at the highest nice value still yields the processor to everything of
// normal priority but keeps a small share of its own. That share can still
// be a second away on a busy machine, so its steps under a lock that threads
// of normal priority wait for run through KLRunAtNormalPriority
// (platform/threads). Call it on the thread itself; threads it
// starts inherit the setting, and it cannot be undone without privileges.
// It only ever lowers: a thread already under SCHED_IDLE (a program started
// so by its user) stays there.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

inline void KLThreadLowPriority()
{
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || (policy & ~SCHED_RESET_ON_FORK) != SCHED_IDLE) {
    param = sched_param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  }
  // On Linux the nice value belongs to the thread named by its id.
  setpriority(PRIO_PROCESS, id_t(gettid()), 19);
}
