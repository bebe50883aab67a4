// The launcher behind KLAtNormalPriority: one thread per binary, started by
// the binary's static initialisation on the thread that loads it (the main
// thread, before any worker exists), taking one piece of work at a time.
#include "klnormalprio.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

struct Priority {
  int rank = 2; // SCHED_IDLE 0, SCHED_BATCH 1, SCHED_OTHER 2, real time 3
  int nice = 0;
};

Priority Current()
{
  Priority p;
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
    policy &= ~SCHED_RESET_ON_FORK;
    p.rank = policy == SCHED_IDLE ? 0 : policy == SCHED_BATCH ? 1 : policy == SCHED_OTHER ? 2 : 3;
  }
  // On Linux the nice value belongs to the thread named by its id.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  if (errno == 0) p.nice = nice;
  return p;
}

bool AtLeast(const Priority& p, const Priority& normal)
{
  return p.rank > normal.rank || (p.rank == normal.rank && (p.rank == 3 || p.nice <= normal.nice));
}

struct Job {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
};

// Set on the launcher's thread: work it runs that hands work over again runs
// that in place. The launcher started at the normal priority, but may run
// below it now (the program's threads reniced after start), and would wait
// on itself.
thread_local bool t_onLauncher = false;

struct Launcher {
  std::mutex lock;
  std::condition_variable wake; // a job handed over, or the end
  std::condition_variable done; // a job done, or the slot free again
  Job* job = nullptr;           // handed over and not yet taken
  bool open = false;            // the thread takes jobs
  bool quit = false;
  Priority normal; // of the thread that started the launcher
  std::thread thread;

  void serve()
  {
    t_onLauncher = true;
    std::unique_lock g(lock);
    for (;;) {
      wake.wait(g, [&] { return quit || job; });
      if (!job) return; // a job handed over before the end is still run
      Job* j = std::exchange(job, nullptr);
      done.notify_all(); // the slot is free
      g.unlock();
      try {
        (*j->fn)();
      } catch (...) {
        j->error = std::current_exception();
      }
      g.lock();
      j->done = true;
      done.notify_all();
    }
  }
};

Launcher* Start(Launcher* l)
{
  l->normal = Current();
  try {
    l->thread = std::thread([l] { l->serve(); });
    std::lock_guard g(l->lock);
    l->open = true;
  } catch (const std::system_error&) {
    // No launcher: work runs on its callers' threads.
  }
  return l;
}

// In static storage and never destroyed, so that a thread still running as
// the program ends finds it closed and runs its work itself; nothing on the
// heap, so that an unloaded module leaves nothing behind.
Launcher& L()
{
  alignas(Launcher) static unsigned char storage[sizeof(Launcher)];
  static Launcher* const l = Start(new (storage) Launcher);
  return *l;
}

// Starts the launcher as the binary is loaded, and ends it (after the work
// handed over) before the binary's code goes away.
struct Lifetime {
  Lifetime() { L(); }
  ~Lifetime()
  {
    Launcher& l = L();
    {
      std::lock_guard g(l.lock);
      l.open = false;
      l.quit = true;
    }
    l.wake.notify_all();
    l.done.notify_all();
    if (l.thread.joinable()) {
      if (l.thread.get_id() == std::this_thread::get_id()) l.thread.detach();
      else l.thread.join();
    }
  }
};
const Lifetime g_lifetime;

} // namespace

bool KLAtNormalPriorityHere() { return AtLeast(Current(), L().normal); }

void KLAtNormalPriority(const std::function<void()>& fn)
{
  if (!fn) return;
  Launcher& l = L();
  if (t_onLauncher || AtLeast(Current(), l.normal)) return fn();
  Job j{&fn, {}, false};
  {
    std::unique_lock g(l.lock);
    l.done.wait(g, [&] { return !l.open || !l.job; });
    if (l.open) {
      l.job = &j;
      l.wake.notify_one();
      l.done.wait(g, [&] { return j.done; });
    }
  }
  if (!j.done) return fn();
  if (j.error) std::rethrow_exception(j.error);
}

namespace {

// The companion of one low-priority thread.
class Companion {
public:
  Companion()
  {
    // Where no thread can start at the normal priority the companion runs
    // at its caller's: as slow as before, not wrong.
    try {
      KLAtNormalPriority([this] { thread_ = std::thread([this] { serve(); }); });
    } catch (const std::system_error&) {
    }
  }
  ~Companion()
  {
    {
      std::lock_guard g(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  bool running() const { return thread_.joinable(); }

  void run(const std::function<void()>& fn)
  {
    std::unique_lock g(lock_);
    job_ = &fn;
    wake_.notify_all();
    wake_.wait(g, [this] { return job_ == nullptr; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

private:
  void serve()
  {
    std::unique_lock g(lock_);
    for (;;) {
      wake_.wait(g, [this] { return quit_ || job_; });
      if (!job_) return;
      const std::function<void()>* fn = job_;
      g.unlock();
      std::exception_ptr error;
      try {
        (*fn)();
      } catch (...) {
        error = std::current_exception();
      }
      g.lock();
      error_ = error;
      job_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_; // a job handed over, a job done, or the end
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr error_;
  bool quit_ = false;
  std::thread thread_;
};

// Set once the calling thread was found below the normal priority: without
// privileges it never rises again.
thread_local bool t_low = false;

} // namespace

void KLRunAtNormalPriority(const std::function<void()>& fn)
{
  if (!fn) return;
  if (!t_low) t_low = !KLAtNormalPriorityHere();
  if (t_low) {
    thread_local Companion companion;
    if (companion.running()) return companion.run(fn);
  }
  fn();
}
