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

enum : uint32_t { kIdle, kClaimed, kWork, kRunning, kQuit };

// A band handed to a worker carries the caller's ticket above the state, so
// that a caller can take back only its own band: a worker that finished it
// may already hold another caller's, which must not be taken from it (that
// caller would wait for ever for a band nobody runs).
inline uint32_t WorkFor(uint32_t ticket) { return kWork | (ticket << 3); }
inline bool IsWork(uint32_t s) { return (s & 7) == kWork; }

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

// One frame's bands, each of a few pieces. Every thread starts on its own
// band and then takes the pieces left in the others, so a worker that
// wakes late or is held up leaves its band to those that are running.
struct BandPool::Cut {
  struct alignas(64) Band {
    std::atomic<size_t> next; // the next piece to take
    size_t end;
  };
  BandFn fn;
  void* ctx;
  size_t n, piece, bands;
  Band band[kMaxWorkers + 1];

  void drain(size_t first)
  {
    for (size_t k = 0; k < bands; ++k) {
      Band& b = band[(first + k) % bands];
      for (size_t p; (p = b.next.fetch_add(1, std::memory_order_relaxed)) < b.end;)
        fn(ctx, p * piece, std::min(n, (p + 1) * piece));
    }
  }
};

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
    if (!IsWork(s) && s != kQuit) {
      const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
      for (int round = 0; !IsWork(s) && s != kQuit; ++round) {
        if ((round & 63) == 63 && std::chrono::steady_clock::now() > until) break;
        Pause();
        s = w.state.load(std::memory_order_acquire);
      }
      if (!IsWork(s) && s != kQuit) {
        // The caller stores its band before it takes the lock to wake us,
        // so a look under the lock cannot miss it.
        std::unique_lock hold(w.lock);
        w.wake.wait(hold, [&] {
          s = w.state.load(std::memory_order_acquire);
          return IsWork(s) || s == kQuit;
        });
      }
    }
    if (s == kQuit) return;
    // The caller takes back a band nobody has begun once it has done all
    // the others: a worker that wakes late then finds it idle again.
    uint32_t work = s;
    if (!w.state.compare_exchange_strong(work, kRunning, std::memory_order_acq_rel)) continue;
    w.cut->drain(w.part);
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
  // Pieces start on whole 64-byte lines of the frame's start, so that no
  // two threads write into one line.
  constexpr size_t kGrain = 16, kPiecesPerBand = 8;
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
  if (!got) {
    fn(ctx, 0, n); // every worker busy: the frame in one pass here
    return 1;
  }
  Cut cut;
  cut.fn = fn;
  cut.ctx = ctx;
  cut.n = n;
  cut.bands = bands = got + 1;
  const size_t per = (grains + bands * kPiecesPerBand - 1) / (bands * kPiecesPerBand);
  cut.piece = per * kGrain;
  const size_t pieces = (grains + per - 1) / per;
  for (size_t b = 0; b < bands; ++b) {
    cut.band[b].next.store(pieces * b / bands, std::memory_order_relaxed);
    cut.band[b].end = pieces * (b + 1) / bands;
  }
  for (size_t k = 0; k < got; ++k) {
    mine[k]->cut = &cut;
    mine[k]->part = k + 1;
    mine[k]->give(WorkFor(tickets[k]));
  }
  cut.drain(0);
  // Only this caller's own workers are waited for, and only those that
  // began: by now every piece is taken. A worker given back may at once
  // take another caller's band and count past the ticket.
  for (size_t k = 0; k < got; ++k) {
    Worker& w = *mine[k];
    uint32_t work = WorkFor(tickets[k]);
    if (w.state.compare_exchange_strong(work, kIdle, std::memory_order_acq_rel)) continue;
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

namespace {

// The module's workers start as the module is loaded (on the host's first
// thread, which loads the modules), not at the first frame cut: a thread
// keeps the priority of the thread that starts it for good, the first to
// cut a frame is often a render worker at the lowest priority, and the
// workers take bands of the preview's and the playback's frames as well.
struct StartAtLoad {
  StartAtLoad() { Bands().workers(); }
} g_startAtLoad;

} // namespace

} // namespace kve
