// The module's few worker threads that take bands of a large frame beside
// the thread that renders it.
#include "kvbands.h"

#include <chrono>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kve {

namespace {

enum : uint32_t { kIdle, kClaimed, kWork, kQuit };

inline void Pause()
{
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a worker looks for its next band before it sleeps: frames that
// follow each other closely then find it awake, and an idle module costs
// nothing.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);

} // namespace

BandPool::BandPool(size_t workers) : m_wanted(std::min(workers, kMaxWorkers)) {}

BandPool::~BandPool()
{
  m_closed.store(true);
  const size_t started = m_started.load(std::memory_order_acquire);
  for (size_t i = 0; i < started; ++i) {
    Worker& w = m_workers[i];
    // A caller still holding the worker gives it back once its band is done.
    uint32_t idle = kIdle;
    while (!w.state.compare_exchange_weak(idle, kClaimed, std::memory_order_acq_rel)) {
      idle = kIdle;
      std::this_thread::yield();
    }
    w.give(kQuit);
    w.thread.join();
  }
}

size_t BandPool::workers()
{
  start();
  return m_started.load(std::memory_order_acquire);
}

void BandPool::start()
{
  std::call_once(m_once, [this] {
    size_t n = 0;
    for (; n < m_wanted; ++n) {
      Worker& w = m_workers[n];
      try {
        w.thread = std::thread([this, &w] { serve(w); });
      } catch (const std::system_error&) {
        break; // fewer helpers: the callers do more themselves
      }
    }
    m_started.store(n, std::memory_order_release);
  });
}

void BandPool::serve(Worker& w)
{
  for (;;) {
    uint32_t s = w.state.load(std::memory_order_acquire);
    if (s != kWork && s != kQuit) {
      const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
      for (int round = 0; s != kWork && s != kQuit; ++round) {
        if ((round & 63) == 63 && std::chrono::steady_clock::now() > until) break;
        Pause();
        s = w.state.load(std::memory_order_acquire);
      }
      if (s != kWork && s != kQuit) {
        // The caller stores its band before it takes the lock to wake us,
        // so a look under the lock cannot miss it.
        std::unique_lock hold(w.lock);
        w.wake.wait(hold, [&] {
          s = w.state.load(std::memory_order_acquire);
          return s == kWork || s == kQuit;
        });
      }
    }
    if (s == kQuit) return;
    w.fn(w.ctx, w.begin, w.end);
    // Done before free: a caller that claims the worker next counts from
    // here.
    w.finished.fetch_add(1, std::memory_order_release);
    {
      std::lock_guard hold(w.lock);
    }
    w.done.notify_one();
    w.state.store(kIdle, std::memory_order_release);
  }
}

void BandPool::Worker::give(uint32_t to)
{
  state.store(to, std::memory_order_release);
  {
    std::lock_guard hold(lock);
  }
  wake.notify_one();
}

size_t BandPool::run(size_t n, size_t bands, BandFn fn, void* ctx)
{
  // Bands start on whole 64-byte lines of the frame's start, so that no two
  // threads write into one line.
  constexpr size_t kGrain = 16;
  const size_t grains = (n + kGrain - 1) / kGrain;
  bands = std::min({bands, grains, kMaxWorkers + 1});
  if (bands <= 1 || m_closed.load(std::memory_order_relaxed)) {
    if (n) fn(ctx, 0, n);
    return n ? 1 : 0;
  }
  start();
  // The free workers, first ones first, so that a run of frames from one
  // thread hands each band to the same worker (and its cache) every time.
  Worker* mine[kMaxWorkers];
  uint32_t tickets[kMaxWorkers];
  size_t got = 0;
  const size_t started = m_started.load(std::memory_order_acquire);
  for (size_t i = 0; i < started && got + 1 < bands; ++i) {
    uint32_t idle = kIdle;
    if (m_workers[i].state.compare_exchange_strong(idle, kClaimed, std::memory_order_acquire)) {
      tickets[got] = m_workers[i].finished.load(std::memory_order_relaxed) + 1;
      mine[got++] = &m_workers[i];
    }
  }
  bands = got + 1;
  const auto edge = [&](size_t b) { return std::min(n, grains * b / bands * kGrain); };
  for (size_t k = 0; k < got; ++k) {
    Worker& w = *mine[k];
    w.fn = fn;
    w.ctx = ctx;
    w.begin = edge(k + 1);
    w.end = edge(k + 2);
    w.give(kWork);
  }
  fn(ctx, 0, edge(1));
  // Only this caller's own bands are waited for. A worker given back may at
  // once take another caller's band and count past the ticket.
  for (size_t k = 0; k < got; ++k) {
    Worker& w = *mine[k];
    const auto done = [&] { return int32_t(w.finished.load(std::memory_order_acquire) - tickets[k]) >= 0; };
    for (int spin = 0; spin < 4096 && !done(); ++spin) Pause();
    if (!done()) {
      std::unique_lock hold(w.lock);
      w.done.wait(hold, done);
    }
  }
  return bands;
}

BandPool& Bands()
{
  // Up to three workers beside the caller; none on a single processor.
  static BandPool pool(size_t(std::max(1u, std::thread::hardware_concurrency())) - 1);
  return pool;
}

} // namespace kve
