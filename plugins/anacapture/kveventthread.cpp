// The graph event thread.
#include "kveventthread.h"

#include "kvengineimpl.h"

namespace kv {

KVGraphEventThread::KVGraphEventThread(KVCaptureEngineImpl* engine) : m_engine(engine) {}

KVGraphEventThread::~KVGraphEventThread()
{
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void KVGraphEventThread::start() { m_thread = std::thread([this] { run(); }); }

void KVGraphEventThread::run() {}

} // namespace kv
