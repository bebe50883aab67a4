// The hand-over between the graph's streaming thread (Receive) and the
// reading thread (GetSample).
#include "outputrenderer.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

using namespace fg;

// --- COutputRenderer -----------------------------------------------------------

std::shared_ptr<COutputRenderer> COutputRenderer::Create(HRESULT* status)
{
  try {
    std::shared_ptr<COutputRenderer> r(new COutputRenderer);
    if (status) *status = S_OK;
    return r;
  } catch (const std::bad_alloc&) {
    if (status) *status = E_OUTOFMEMORY;
    return nullptr;
  }
}

COutputRenderer::COutputRenderer()
{
  m_pFilter = std::make_unique<CRendererFilter>(this);
  m_pInputPin = std::make_unique<CRenderInputPin>(m_pFilter.get(), this);
}

COutputRenderer::~COutputRenderer()
{
  ReleaseToOne(m_hReceiveSem);
  ReleaseToOne(m_hUpdateSem);
  m_pInputPin.reset();
  m_pFilter.reset();
}

FilterPtr COutputRenderer::filter() { return FilterPtr(shared_from_this(), m_pFilter.get()); }

Pin* COutputRenderer::inputPin() { return m_pInputPin.get(); }

bool COutputRenderer::receiveWaiting() const { return !m_pInputPin->m_bNotWaiting; }

HRESULT COutputRenderer::SetAcceptedMediaType(const MediaType* mt)
{
  std::lock_guard<std::recursive_mutex> g(m_filterLock);
  m_pFilter->m_acceptedType = mt ? *mt : MediaType{};
  return S_OK;
}

HRESULT COutputRenderer::GetConnectedMediaType(MediaType* mt)
{
  if (!mt) return E_POINTER;
  {
    std::lock_guard<std::mutex> g(m_sampleLock);
    if (m_pInputPin->m_pInbandType) {
      *mt = *m_pInputPin->m_pInbandType;
      return S_OK;
    }
  }
  return m_pInputPin->ConnectionMediaType(mt);
}

HRESULT COutputRenderer::GetSample(MediaSample** out)
{
  if (!out) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_filterLock);
  {
    // A sample that came after an earlier call stopped waiting is still
    // the next one: handing it out now keeps the stream whole.
    std::lock_guard<std::mutex> s(m_sampleLock);
    if (m_bSampleHeld && !m_bHandedOut) {
      m_bHandedOut = true;
      m_hUpdateSem.tryWait();
      *out = m_pSample.get();
      return S_OK;
    }
  }
  if (m_bEndOfStream) return S_FALSE;
  {
    std::lock_guard<std::mutex> s(m_sampleLock);
    if (m_bSampleHeld) {
      m_pSample.reset();
      m_bSampleHeld = false;
    }
  }
  ReleaseToOne(m_hReceiveSem);
  m_hUpdateSem.wait(100);
  std::lock_guard<std::mutex> s(m_sampleLock);
  if (m_bSampleHeld && !m_bHandedOut) {
    m_bHandedOut = true;
    m_hUpdateSem.tryWait();
    *out = m_pSample.get();
  } else {
    *out = nullptr;
  }
  return S_OK;
}

namespace {
// The first-sample wait looks this often. A fuzz build looks far more often:
// every valid input waits here, and the total wait stays the same.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr int kFirstSamplePollMs = 1;
#else
constexpr int kFirstSamplePollMs = 50;
#endif
} // namespace

int WaitFirstSample(COutputRenderer* renderer, int milliseconds)
{
  CRenderInputPin* pin = renderer->m_pInputPin.get();
  pin->m_bSampleArrived = 0;
  ReleaseToOne(renderer->m_hReceiveSem);
  while (!pin->m_bSampleArrived && milliseconds > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFirstSamplePollMs));
    milliseconds -= kFirstSamplePollMs;
  }
  return pin->m_bSampleArrived ? 0 : 1;
}

// --- CRendererFilter -----------------------------------------------------------

CRendererFilter::CRendererFilter(COutputRenderer* renderer) : Filter(&renderer->m_filterLock), m_pRenderer(renderer) {}

Pin* CRendererFilter::GetPin(int n) { return n == 0 ? m_pRenderer->m_pInputPin.get() : nullptr; }

HRESULT CRendererFilter::Stop()
{
  {
    std::lock_guard<std::mutex> s(m_pRenderer->m_sampleLock);
    m_pRenderer->m_pSample.reset();
    m_pRenderer->m_bSampleHeld = false;
  }
  m_pRenderer->m_bStopping = 1;
  // A Receive blocked in its wait returns.
  ReleaseToOne(m_pRenderer->m_hReceiveSem);
  std::lock_guard<std::recursive_mutex> g(lock());
  return Filter::Stop();
}

HRESULT CRendererFilter::Pause()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  return Filter::Pause();
}

HRESULT CRendererFilter::Run(int64_t tStart)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  m_pRenderer->m_bEndOfStream = 0;
  m_pRenderer->m_bStopping = 0;
  return Filter::Run(tStart);
}

// --- CRenderInputPin -----------------------------------------------------------

CRenderInputPin::CRenderInputPin(CRendererFilter* filter, COutputRenderer* renderer)
    : BaseInputPin(filter, "Input"), m_pFilter(filter), m_pRenderer(renderer)
{
}

HRESULT CRenderInputPin::CheckMediaType(const MediaType& mt)
{
  std::lock_guard<std::recursive_mutex> g(m_pFilter->lock());
  const MediaType& want = m_pFilter->m_acceptedType;
  if (want.majortype.isNull()) return S_OK;
  if (!(want.majortype == mt.majortype)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (want.subtype.isNull()) return S_OK;
  if (!(want.subtype == mt.subtype)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (want.formattype.isNull()) return S_OK;
  return want.formattype == mt.formattype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CRenderInputPin::Receive(const SamplePtr& sample)
{
  if (m_pRenderer->m_bStopping) return S_FALSE;
  std::lock_guard<std::mutex> g(m_pRenderer->m_receiveLock);
  if (BaseInputPin::Receive(sample) != S_OK) return S_FALSE;
  {
    // Under the sample lock, so that a flush either sees this wait coming
    // and releases it, or is seen here and no wait begins.
    std::lock_guard<std::mutex> s(m_pRenderer->m_sampleLock);
    if (IsFlushing()) return S_OK;
    m_bNotWaiting = 0;
  }
  m_pRenderer->m_hReceiveSem.wait();
  m_bNotWaiting = 1;
  std::lock_guard<std::mutex> s(m_pRenderer->m_sampleLock);
  if (!IsFlushing()) {
    m_pRenderer->m_pSample = sample;
    m_pRenderer->m_bSampleHeld = true;
    // Kept when it comes while the filter stops, but never handed out: the
    // stream it belongs to has ended.
    m_pRenderer->m_bHandedOut = m_pRenderer->m_bStopping != 0;
    MediaType mt;
    if (sample->GetMediaType(&mt) == S_OK) m_pInbandType = std::make_unique<MediaType>(std::move(mt));
    ReleaseToOne(m_pRenderer->m_hUpdateSem);
    m_bSampleArrived = 1;
  }
  return S_OK;
}

HRESULT CRenderInputPin::EndOfStream()
{
  std::lock_guard<std::mutex> g(m_pRenderer->m_receiveLock);
  // One that comes during a flush ends the stream the flush throws away;
  // kept, it would end the stream that follows before it began.
  if (IsFlushing()) return S_OK;
  m_pRenderer->m_bEndOfStream = 1;
  return BaseInputPin::EndOfStream();
}

HRESULT CRenderInputPin::BeginFlush()
{
  m_pRenderer->m_bEndOfStream = 0;
  std::lock_guard<std::mutex> s(m_pRenderer->m_sampleLock);
  BaseInputPin::BeginFlush();
  if (!m_bNotWaiting) ReleaseToOne(m_pRenderer->m_hReceiveSem);
  m_pRenderer->m_pSample.reset();
  m_pRenderer->m_bSampleHeld = false;
  // A signal for a sample that is gone now would only answer a later call
  // with nothing.
  m_pRenderer->m_hUpdateSem.tryWait();
  return S_OK;
}

HRESULT CRenderInputPin::NewSegment(int64_t, int64_t, double)
{
  m_segmentStart = 0;
  m_segmentStop = 0;
  return S_OK;
}

HRESULT CRenderInputPin::NotifyAllocator(const std::shared_ptr<Allocator>& allocator, bool readOnly)
{
  std::lock_guard<std::mutex> g(m_pRenderer->m_receiveLock);
  if (!allocator) return E_FAIL;
  AllocatorProperties props;
  if (failed(allocator->GetProperties(&props))) return E_FAIL;
  AllocatorProperties actual;
  allocator->SetProperties(props, &actual);
  return BaseInputPin::NotifyAllocator(allocator, readOnly);
}

void CRenderInputPin::BreakConnect()
{
  {
    std::lock_guard<std::mutex> s(m_pRenderer->m_sampleLock);
    m_pInbandType.reset();
  }
  BaseInputPin::BreakConnect();
}
