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

// A thread of its own that runs work handed over by other threads, one piece
// at a time, while each caller waits for its piece.
class HandOver {
public:
  HandOver() = default;
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Starts the serving thread, at the priority of the calling thread. Where
  // none can start, run() hands nothing over.
  void start()
  {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      return;
    }
    std::lock_guard g(lock_);
    open_ = true;
  }

  // Whether the calling thread is this one's serving thread.
  bool servingHere() const { return t_serving == this; }

  // Runs fn on the serving thread and waits for it; an exception it throws
  // reaches the caller. False, with fn not run, once the thread is closed
  // or where it never started.
  bool run(const std::function<void()>& fn)
  {
    Job j{&fn, {}, false};
    {
      std::unique_lock g(lock_);
      done_.wait(g, [&] { return !open_ || !job_; });
      if (!open_) return false;
      job_ = &j;
      wake_.notify_one();
      done_.wait(g, [&] { return j.done; });
    }
    if (j.error) std::rethrow_exception(j.error);
    return true;
  }

  // Takes no more work and ends the thread after what was handed over; the
  // serving thread itself lets it go rather than wait on itself.
  void close()
  {
    {
      std::lock_guard g(lock_);
      open_ = false;
      quit_ = true;
    }
    wake_.notify_all();
    done_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

private:
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
  };

  void serve()
  {
    t_serving = this;
    std::unique_lock g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return quit_ || job_; });
      if (!job_) return; // a job handed over before the end is still run
      Job* j = std::exchange(job_, nullptr);
      done_.notify_all(); // the slot is free
      g.unlock();
      try {
        (*j->fn)();
      } catch (...) {
        j->error = std::current_exception();
      }
      g.lock();
      j->done = true;
      done_.notify_all();
    }
  }

  static thread_local const HandOver* t_serving;

  std::mutex lock_;
  std::condition_variable wake_; // a job handed over, or the end
  std::condition_variable done_; // a job done, or the slot free again
  Job* job_ = nullptr;           // handed over and not yet taken
  bool open_ = false;            // the thread takes jobs
  bool quit_ = false;
  std::thread thread_;
};

thread_local const HandOver* HandOver::t_serving = nullptr;

// Work the launcher runs that hands work over again runs in place: the
// launcher started at the normal priority, but may run below it now (the
// program's threads reniced after start), and would wait on itself.
struct Launcher {
  HandOver hand;
  Priority normal; // of the thread that started the launcher
};

Launcher* Start(Launcher* l)
{
  l->normal = Current();
  // Without a launcher, work runs on its callers' threads.
  l->hand.start();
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
  ~Lifetime() { L().hand.close(); }
};
const Lifetime g_lifetime;

} // namespace

bool KLAtNormalPriorityHere() { return AtLeast(Current(), L().normal); }

void KLAtNormalPriority(const std::function<void()>& fn)
{
  if (!fn) return;
  Launcher& l = L();
  if (l.hand.servingHere() || AtLeast(Current(), l.normal) || !l.hand.run(fn)) fn();
}

namespace {

// The companion of one low-priority thread, started at the normal priority
// and ended with its thread. Where no thread can start at the normal
// priority the work runs at its caller's: as slow as before, not wrong.
struct Companion {
  Companion()
  {
    KLAtNormalPriority([this] { hand.start(); });
  }
  ~Companion() { hand.close(); }
  HandOver hand;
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
    if (companion.hand.run(fn)) return;
  }
  fn();
}
