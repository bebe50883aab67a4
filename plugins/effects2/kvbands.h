// Bands of a large frame on the module's few worker threads.
#ifndef KVE_KVBANDS_H
#define KVE_KVBANDS_H

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kve {

// Frames from this many pixels up are worth cutting into bands: below it,
// waking a worker costs more than its band saves.
inline constexpr size_t kBandPixels = size_t(128) * 1024;
// The bands a frame of n pixels is cut into: one below kBandPixels, then
// one per half of it, at most four.
inline size_t BandsFor(size_t n) { return n < kBandPixels ? 1 : std::min<size_t>(4, n / (kBandPixels / 2)); }

// One band of pixels [begin, end) of a frame; ctx is the caller's.
using BandFn = void (*)(void* ctx, size_t begin, size_t end);

// A few persistent workers that take bands of a frame beside the thread
// that renders it. The workers start at the first frame that is cut and
// stop when the pool goes (the module's pool at unload or exit). Any number
// of threads may call run() at once: each takes the workers that are free,
// does the bands no worker is free for itself and waits only for its own.
class BandPool {
public:
  static constexpr size_t kMaxWorkers = 3;
  explicit BandPool(size_t workers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  // fn over pixels [0, n) cut into up to `bands` bands, one per thread,
  // each in a few pieces that start on whole 16-pixel steps; a thread done
  // with its band takes the pieces left in the others, and the caller
  // never waits for a worker that has not begun. Returns the bands used
  // (one more than the workers that were free, at most `bands`).
  size_t run(size_t n, size_t bands, BandFn fn, void* ctx);
  // The workers running (started here if not yet).
  size_t workers();

private:
  struct Cut;
  struct alignas(64) Worker {
    std::atomic<uint32_t> state{0};
    std::atomic<uint32_t> finished{0}; // bands done, for the caller to wait on
    std::mutex lock;                   // for sleeping only: wake and done
    std::condition_variable wake, done;
    Cut* cut = nullptr; // the frame it helps with, from its band `part` on
    size_t part = 0;
    std::thread thread;
    // Hands the worker a new state and wakes it if it sleeps.
    void give(uint32_t to);
  };
  void start();
  void serve(Worker& w);

  const size_t m_wanted;
  std::once_flag m_once;
  std::atomic<size_t> m_started{0};
  std::atomic<bool> m_closed{false};
  std::array<Worker, kMaxWorkers> m_workers;
};

// The module's one pool, shared by every effect and render thread. Its
// workers start as the module is loaded, at the loading thread's priority.
BandPool& Bands();

} // namespace kve

#endif
