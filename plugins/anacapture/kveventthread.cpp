// The graph event thread.
#include "kveventthread.h"

#include "kvcapstatfilter.h"
#include "kvengineimpl.h"

#include "kldvdevice.h"
#include "klfilterkit.h"

#include <chrono>
#include <system_error>

using namespace fg;

namespace kv {

namespace {

// Events from any filter of the graph (no filter of this system raises them).
constexpr long EC_KV_SIZE_LIMIT = 0x8301, EC_KV_4GB_LIMIT = 0x8302, EC_KV_DISK_FULL = 0x8303,
               EC_KV_TIME_LIMIT = 0x8304, EC_KV_END_READING = 0x8305, EC_KV_CAPTURE_ERROR = 0x8306;

// The notification a limit or capture error event stands for; 0 for any other.
uint32_t limitNotification(long code)
{
  switch (code) {
  case EC_CAPSTAT_SIZE_LIMIT: case EC_KV_SIZE_LIMIT: return KV_NOTIFY_SIZE_LIMIT;
  case EC_CAPSTAT_4GB_LIMIT: case EC_KV_4GB_LIMIT: return KV_NOTIFY_4GB_LIMIT;
  case EC_CAPSTAT_DISK_FULL: case EC_KV_DISK_FULL: return KV_NOTIFY_DISK_FULL;
  case EC_CAPSTAT_TIME_LIMIT: case EC_KV_TIME_LIMIT: return KV_NOTIFY_TIME_LIMIT;
  case EC_KV_CAPTURE_ERROR: return KV_NOTIFY_CAPTURE_ERROR;
  default: return 0;
  }
}

// Whether the object an event names is the filter, without touching the
// object the event names (it may be gone).
bool sameObject(intptr_t named, Filter* filter)
{
  if (!filter || !named) return false;
  if (named == reinterpret_cast<intptr_t>(static_cast<Unknown*>(filter))) return true;
  void* unk = nullptr;
  if (filter->QueryInterface(IID_IUnknown, &unk) != S_OK || !unk) return false;
  const bool same = named == reinterpret_cast<intptr_t>(unk);
  static_cast<Unknown*>(unk)->Release();
  return same;
}

} // namespace

KVGraphEventThread::KVGraphEventThread(KVCaptureEngineImpl* engine) : m_engine(engine) {}

KVGraphEventThread::~KVGraphEventThread()
{
  requestStop();
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

HRESULT KVGraphEventThread::start()
{
  try {
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void KVGraphEventThread::requestStop()
{
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    m_stop = true;
  }
  m_wake.notify_all();
}

void KVGraphEventThread::wait(uint32_t ms)
{
  const uint32_t start = TickCount();
  m_waiting = true;
  std::unique_lock<std::mutex> g(m_waitLock);
  while (!m_stop && TickCount() - start < ms) m_wake.wait_for(g, std::chrono::milliseconds(10));
  m_waiting = false;
}

void KVGraphEventThread::run()
{
  KVCaptureEngineImpl* const e = m_engine;
  // Set by the thread itself once an event ended the run: the queue is read
  // empty, then the thread ends.
  bool ending = false;
  bool errorAbort = false;
  while (!m_stop && !ending && e->events) {
    long code = 0;
    intptr_t p1 = 0, p2 = 0;
    while (!m_stop && e->events->GetEvent(&code, &p1, &p2, kReadTimeoutMs) == S_OK) {
      e->events->FreeEventParams(code, p1, p2);
      if (code == EC_KV_END_READING) break;
      if (code == EC_ERRORABORT) {
        // Filters still delivering into a graph that a limit, a lost device
        // or the window stopped fail: that is the take's end, not an error.
        // Nor is a failure that follows the one already remembered: an
        // encoder whose writer failed fails in turn, and each wait it began
        // would put the report off again.
        if (ending || m_stop || errorAbort) continue;
        Trace("KVGraphEventThread: EC_ERRORABORT\r\n");
        errorAbort = true;
        e->stopGraphOnEvent();
        wait(kAbortWaitMs);
        continue;
      }
      if (code == EC_DEVICE_LOST && p2 == 0) {
        // A sound device that goes away ends no stream either: left running,
        // the take would wait for it for ever.
        if (!sameObject(p1, e->videoFilter) && !sameObject(p1, e->audioFilter)) continue;
        Trace("KVGraphEventThread: capture device lost\r\n");
        e->stopGraphOnEvent();
        ending = true;
        e->notify(KV_NOTIFY_DEVICE_LOST);
        // The loss is the take's report: what the filters it stopped post
        // is read away, not left for the next run's thread.
        e->discardEvents();
        m_finished = true;
        return;
      }
      if (const uint32_t note = limitNotification(code)) {
        e->stopGraphOnEvent();
        ending = true;
        e->notify(note);
      }
    }
    if (errorAbort) {
      e->stopGraphOnEvent();
      ending = true;
      e->notify(KV_NOTIFY_CAPTURE_ERROR);
      break;
    }
  }
  m_finished = true;
}

} // namespace kv
