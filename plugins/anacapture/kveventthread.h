#pragma once
// The thread that reads the graph's events while a preview or capture runs
// and turns them into the engine's notifications.
#include <atomic>
#include <thread>

namespace kv {

class KVCaptureEngineImpl;

class KVGraphEventThread {
public:
  explicit KVGraphEventThread(KVCaptureEngineImpl* engine);
  // Sets the stop flag and joins.
  ~KVGraphEventThread();
  KVGraphEventThread(const KVGraphEventThread&) = delete;
  KVGraphEventThread& operator=(const KVGraphEventThread&) = delete;

  void start();
  void requestStop() { m_stop = true; }

private:
  void run();
  KVCaptureEngineImpl* m_engine;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

} // namespace kv
