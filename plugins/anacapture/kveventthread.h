#pragma once
// The thread that reads the graph's events while a preview or capture runs
// and turns them into the engine's notifications: errors, the loss of the
// selected video or sound device and the capture limits stop the graph, and
// the window hears of it through the engine's callback.
//
// The thread reads the engine's event interface and its selected capture
// filters without a lock: the window thread changes neither while the thread
// lives (every setup change stops the thread first).
#include "klcom.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kv {

class KVCaptureEngineImpl;

class KVGraphEventThread {
public:
  explicit KVGraphEventThread(KVCaptureEngineImpl* engine);
  // Sets the stop flag and waits for the thread without time-out.
  ~KVGraphEventThread();
  KVGraphEventThread(const KVGraphEventThread&) = delete;
  KVGraphEventThread& operator=(const KVGraphEventThread&) = delete;

  // E_OUTOFMEMORY when the thread cannot be started.
  fg::HRESULT start();
  void requestStop();
  // True once the thread has left its loop (for tests).
  bool finished() const { return m_finished.load(); }
  // True while an error abort's wait runs, from the tick it counts from (for
  // tests that step the layer's clock).
  bool waiting() const { return m_waiting.load(); }

  // How long an error abort waits before it reads on, on the layer's clock.
  static constexpr uint32_t kAbortWaitMs = 1000;
  // The time-out of each read of the event queue.
  static constexpr long kReadTimeoutMs = 30;

private:
  void run();
  // Waits ms on the layer's clock, or until the stop flag is set.
  void wait(uint32_t ms);

  KVCaptureEngineImpl* m_engine;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_waiting{false};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

} // namespace kv
