// The in-place transform filter and its pins.
#include "kltransinplace.h"

#include "klcapture.h"

#include <algorithm>

namespace fg {

// --- input pin -------------------------------------------------------------------------

TransInPlaceInputPin::TransInPlaceInputPin(TransInPlaceFilter* filter, std::string name)
    : BaseInputPin(filter, std::move(name)), m_owner(filter)
{
}

HRESULT TransInPlaceInputPin::CheckMediaType(const MediaType& mt) { return m_owner->CheckInputType(mt); }

HRESULT TransInPlaceInputPin::Receive(const SamplePtr& sample) { return m_owner->Receive(sample); }

// The receive lock makes this wait for a sample still inside Receive, so the end of stream can't
// overtake the last sample downstream. With no connected output it succeeds without passing
// anything on.
HRESULT TransInPlaceInputPin::EndOfStream()
{
  std::lock_guard<std::mutex> g(m_owner->receiveLock());
  TransInPlaceOutputPin* out = m_owner->outputPin();
  return out && out->ConnectedTo() ? out->DeliverEndOfStream() : S_OK;
}

// Runs without the receive lock: a Receive blocked in downstream delivery holds that lock, and
// waiting for it here would keep back the very flush that is to release it. The input pin enters
// its flush before the pin downstream does.
HRESULT TransInPlaceInputPin::BeginFlush()
{
  BaseInputPin::BeginFlush();
  TransInPlaceOutputPin* out = m_owner->outputPin();
  return out && out->ConnectedTo() ? out->DeliverBeginFlush() : S_OK;
}

HRESULT TransInPlaceInputPin::EndFlush()
{
  BaseInputPin::EndFlush();
  TransInPlaceOutputPin* out = m_owner->outputPin();
  return out && out->ConnectedTo() ? out->DeliverEndFlush() : S_OK;
}

HRESULT TransInPlaceInputPin::NewSegment(int64_t start, int64_t stop, double rate)
{
  TransInPlaceOutputPin* out = m_owner->outputPin();
  return out && out->ConnectedTo() ? out->DeliverNewSegment(start, stop, rate) : S_OK;
}

// A request for IStream is passed through to the pin connected to the output, so upstream talks to
// the stream of whatever comes after this filter. It fails with E_NOINTERFACE until the output is
// connected, so the answer depends on the order in which the pins are joined.
HRESULT TransInPlaceInputPin::QueryInterface(const Guid& iid, void** out)
{
  if (iid == IID_IStream) {
    if (!out) return E_POINTER;
    *out = nullptr;
    TransInPlaceOutputPin* o = m_owner->outputPin();
    Pin* downstream = o ? o->ConnectedTo() : nullptr;
    return downstream ? downstream->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  return BaseInputPin::QueryInterface(iid, out);
}

// The pointer is handed out by value, so the caller's allocator stays alive even if the pin's own
// is replaced after the lock is released.
std::shared_ptr<Allocator> TransInPlaceInputPin::allocator()
{
  std::lock_guard<std::mutex> g(m_allocLock);
  return m_allocator;
}

HRESULT TransInPlaceInputPin::CompleteConnect(Pin* other)
{
  return m_owner->CompleteConnect(PinDirection::Input, other);
}

// --- output pin ------------------------------------------------------------------------

TransInPlaceOutputPin::TransInPlaceOutputPin(TransInPlaceFilter* filter, std::string name)
    : BaseOutputPin(filter, std::move(name)), m_owner(filter)
{
}

HRESULT TransInPlaceOutputPin::CheckMediaType(const MediaType& mt)
{
  // What passes through unchanged must be what came in.
  TransInPlaceInputPin* in = m_owner->inputPin();
  if (in && in->ConnectedTo()) {
    MediaType inType;
    in->ConnectionMediaType(&inType);
    return matchesPartial(mt, inType) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  return m_owner->CheckInputType(mt);
}

// Offers what the upstream pin lists, which may be more than the type agreed on the input;
// CheckMediaType then narrows it to that one. The list is empty until the input is connected.
std::vector<MediaType> TransInPlaceOutputPin::EnumMediaTypes()
{
  TransInPlaceInputPin* in = m_owner->inputPin();
  if (in && in->ConnectedTo()) return in->ConnectedTo()->EnumMediaTypes();
  return {};
}

HRESULT TransInPlaceOutputPin::CompleteConnect(Pin* other)
{
  // The filter's hook comes first, so a refusal there ends the connection before the base class
  // has done its part.
  const HRESULT hr = m_owner->CompleteConnect(PinDirection::Output, other);
  if (failed(hr)) return hr;
  return BaseOutputPin::CompleteConnect(other);
}

HRESULT TransInPlaceOutputPin::DecideBufferSize(Allocator* allocator, const AllocatorProperties& request)
{
  return m_owner->DecideBufferSize(allocator, request);
}

// --- filter ----------------------------------------------------------------------------

TransInPlaceFilter::~TransInPlaceFilter() = default;

bool TransInPlaceFilter::MakePins(std::unique_ptr<TransInPlaceInputPin>* in, std::unique_ptr<TransInPlaceOutputPin>* out)
{
  *in = std::make_unique<TransInPlaceInputPin>(this, "Input");
  *out = std::make_unique<TransInPlaceOutputPin>(this, "Output");
  return true;
}

bool TransInPlaceFilter::makePins()
{
  // Once made, the pins are reached without the filter lock: the streaming
  // thread asks for them under the receive lock, which Stop takes after it.
  if (m_pinsMade.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> g(lock());
  // Looked at again under the lock, as two threads may both have found the flag unset; the second
  // must not replace pins already handed out.
  if (m_input) return true;
  std::unique_ptr<TransInPlaceInputPin> in;
  std::unique_ptr<TransInPlaceOutputPin> out;
  // A failure leaves both members unset, so a later call tries again from the start.
  if (!MakePins(&in, &out) || !in || !out) return false;
  m_input = std::move(in);
  m_output = std::move(out);
  // Stored last, so that a thread that reads true also sees both pointers in place.
  m_pinsMade.store(true, std::memory_order_release);
  return true;
}

Pin* TransInPlaceFilter::GetPin(int n)
{
  if (n != 0 && n != 1) return nullptr;
  if (!makePins()) return nullptr;
  return n == 0 ? static_cast<Pin*>(m_input.get()) : m_output.get();
}

TransInPlaceInputPin* TransInPlaceFilter::inputPin() { return makePins() ? m_input.get() : nullptr; }
TransInPlaceOutputPin* TransInPlaceFilter::outputPin() { return makePins() ? m_output.get() : nullptr; }

HRESULT TransInPlaceFilter::Stop()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  // A sample in flight finishes before the pins go inactive.
  std::lock_guard<std::mutex> r(m_receiveLock);
  return Filter::Stop();
}

HRESULT TransInPlaceFilter::CompleteConnect(PinDirection, Pin*) { return S_OK; }

// Raises zero or negative requests to the least usable values: 0 buffers of 0 bytes with alignment
// 0 become 1, 1 and 1.
HRESULT TransInPlaceFilter::DecideBufferSize(Allocator* allocator, const AllocatorProperties& request)
{
  if (!allocator) return E_POINTER;
  AllocatorProperties props = request;
  props.cBuffers = std::max(1L, props.cBuffers);
  props.cbBuffer = std::max(1L, props.cbBuffer);
  props.cbAlign = std::max(1L, props.cbAlign);
  AllocatorProperties actual;
  return allocator->SetProperties(props, &actual);
}

// Returns the sample itself when both pins share an allocator or the output has none, so Transform
// then works on the upstream buffer. Otherwise it returns a copy in an output buffer, with the
// sample's properties carried over. Null means no buffer, or one too small for the data.
SamplePtr TransInPlaceFilter::sampleForOutput(const SamplePtr& sample)
{
  TransInPlaceOutputPin* out = outputPin();
  const std::shared_ptr<Allocator> outAlloc = out ? out->allocator() : nullptr;
  if (!outAlloc || inputPin()->allocator() == outAlloc) return sample;
  const long n = sample->GetActualDataLength();
  SamplePtr copy;
  if (failed(out->GetDeliveryBuffer(&copy, n)) || !copy || copy->GetSize() < n) return nullptr;
  if (n > 0) std::memcpy(copy->data(), sample->data(), size_t(n));
  copy->SetActualDataLength(n);
  int64_t start = 0, stop = 0;
  if (sample->GetTime(&start, &stop) == S_OK) copy->SetTime(&start, &stop);
  MediaType mt;
  if (sample->GetMediaType(&mt) == S_OK) copy->SetMediaType(&mt);
  copy->SetPreroll(sample->IsPreroll());
  copy->SetDiscontinuity(sample->IsDiscontinuity());
  copy->SetSyncPoint(sample->IsSyncPoint());
  return copy;
}

HRESULT TransInPlaceFilter::Receive(const SamplePtr& sample)
{
  std::lock_guard<std::mutex> g(m_receiveLock);
  // The qualified call goes to the base class directly. A virtual call would land in the input
  // pin's override, which leads back here and would wait forever for the lock already held.
  HRESULT hr = inputPin()->BaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  const SamplePtr s = sampleForOutput(sample);
  if (!s) return E_UNEXPECTED;
  // Transform decides the sample's fate: S_OK sends it on, S_FALSE drops it while upstream is told
  // S_OK and keeps streaming, and other results go back to the caller. The receive lock, which
  // isn't recursive, is held throughout, delivery included, so neither may call Stop or
  // EndOfStream on the same thread.
  hr = Transform(s.get());
  if (hr == S_OK) return outputPin()->Deliver(s);
  return hr == S_FALSE ? S_OK : hr;
}

} // namespace fg
