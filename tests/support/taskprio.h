#pragma once
// The threads of this process and the priority each runs at, for tests that
// check which priority the threads a caller starts end up with.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The ids of this process's threads.
inline std::set<pid_t> tavTasks()
{
  std::set<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  return ids;
}

struct TavTaskPriority {
  int policy = -1; // SCHED_OTHER, SCHED_BATCH, SCHED_IDLE...; -1 when the thread is gone
  int nice = 0;
  bool operator==(const TavTaskPriority&) const = default;
};

inline TavTaskPriority tavTaskPriority(pid_t tid)
{
  TavTaskPriority p;
  const int policy = sched_getscheduler(tid);
  if (policy < 0) return p;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno != 0) return p;
  p.policy = policy & ~SCHED_RESET_ON_FORK;
  p.nice = nice;
  return p;
}

inline std::string tavDescribe(const TavTaskPriority& p)
{
  const char* name = p.policy == SCHED_OTHER ? "SCHED_OTHER"
                     : p.policy == SCHED_BATCH ? "SCHED_BATCH"
                     : p.policy == SCHED_IDLE  ? "SCHED_IDLE"
                                               : "other";
  return std::string(name) + " nice " + std::to_string(p.nice);
}

inline void PrintTo(const TavTaskPriority& p, std::ostream* os) { *os << tavDescribe(p); }

// The render workers' priority (KLThreadLowPriority), for the calling thread.
inline void tavLowerThisThread()
{
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
  setpriority(PRIO_PROCESS, id_t(gettid()), 19);
}

struct TavStarted {
  pid_t caller = 0;
  TavTaskPriority callerPriority;
  std::vector<TavTaskPriority> threads; // of those the caller's work started, still running at the look
};

// Runs `start` on a new thread lowered to the render workers' priority,
// looks at the threads that appeared meanwhile (the thread itself aside),
// then runs `end` there too (where what `start` made is let go).
inline TavStarted tavStartedAtLowPriority(const std::function<void()>& start, const std::function<void()>& end = {})
{
  TavStarted out;
  std::thread([&] {
    tavLowerThisThread();
    out.caller = gettid();
    out.callerPriority = tavTaskPriority(out.caller);
    const std::set<pid_t> before = tavTasks();
    start();
    for (pid_t id : tavTasks())
      if (id != out.caller && !before.count(id))
        if (const TavTaskPriority p = tavTaskPriority(id); p.policy >= 0) out.threads.push_back(p);
    if (end) end();
  }).join();
  return out;
}
