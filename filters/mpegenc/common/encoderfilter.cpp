// The encoder filter base: pins, the encoder instance's life and the
// delivery of the bitstream.
#include "encoderfilter.h"

#include "encresource.h"

#include <algorithm>
#include <cstring>

namespace klmpenc {

// --- input pin ----------------------------------------------------------------------------

CMpegEncoderInputPin::CMpegEncoderInputPin(CMpegEncoderFilter* filter)
    : BaseInputPin(filter, "Input"), m_owner(filter), m_passThru(this, filter)
{
}

HRESULT CMpegEncoderInputPin::CheckMediaType(const MediaType& mt) { return m_owner->CheckInputType(mt); }

// Order matters here: SetInputType stores the format that createInstance then builds the encoder
// for. An error from either one is returned as the result of the connection.
HRESULT CMpegEncoderInputPin::CompleteConnect(Pin* other)
{
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  HRESULT hr = BaseInputPin::CompleteConnect(other);
  if (failed(hr)) return hr;
  hr = m_owner->SetInputType(m_mt);
  if (failed(hr)) return hr;
  // The library checks the settings the new input implies.
  return m_owner->createInstance();
}

void CMpegEncoderInputPin::BreakConnect()
{
  {
    std::lock_guard<std::recursive_mutex> g(m_owner->lock());
    // The filter lock is taken before the receive lock, as in Pause and Stop. Taking them the
    // other way round in one place could deadlock two threads.
    std::lock_guard<std::recursive_mutex> r(m_owner->m_receiveLock);
    m_owner->releaseInstance();
    if (m_owner->m_output.ConnectedTo()) m_owner->m_output.releaseDelivery();
  }
  BaseInputPin::BreakConnect();
}

HRESULT CMpegEncoderInputPin::Receive(const SamplePtr& sample)
{
  std::lock_guard<std::recursive_mutex> g(m_owner->m_receiveLock);
  // Samples that arrive before the start or after the end of the stream are dropped, and the
  // sender still gets S_OK.
  if (!m_active || !m_owner->m_started) return S_OK;
  HRESULT hr = BaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  // A code below 0x8000, 0 included, switches this notification off.
  if (const uint32_t code = m_eventCode.load(); code >= 0x8000) {
    int64_t start = 0, end = 0;
    sample->GetTime(&start, &end);
    // The 64-bit start time travels in two 32-bit halves, the low one first: 0x100000002 is sent
    // as 2 and 1.
    const uint64_t t = uint64_t(start);
    m_owner->notify(long(code), intptr_t(uint32_t(t)), intptr_t(uint32_t(t >> 32)));
  }
  uint8_t* data = nullptr;
  if (failed(sample->GetPointer(&data))) return S_OK;
  hr = m_owner->EncodeSample(m_owner->m_handle, sample);
  if (failed(hr)) {
    // The graph is told as well as the sender, so that an encoding error can end playback as a
    // whole.
    m_owner->notify(EC_ERRORABORT, intptr_t(hr), 0);
    return hr;
  }
  return S_OK;
}

HRESULT CMpegEncoderInputPin::EndOfStream()
{
  std::lock_guard<std::recursive_mutex> g(m_owner->m_receiveLock);
  // Ends the encoder, sends what is still buffered and then the end of stream. Since this clears
  // m_started, Receive ignores any sample that follows.
  m_owner->finishInstance(0);
  return S_OK;
}

HRESULT CMpegEncoderInputPin::BeginFlush()
{
  if (!ConnectedTo() || !m_owner->m_output.ConnectedTo()) return VFW_E_NOT_CONNECTED;
  BaseInputPin::BeginFlush();
  return m_owner->m_output.DeliverBeginFlush();
}

HRESULT CMpegEncoderInputPin::EndFlush()
{
  if (!ConnectedTo() || !m_owner->m_output.ConnectedTo()) return VFW_E_NOT_CONNECTED;
  // The flush ends downstream first and on this pin last, the reverse of BeginFlush, so that the
  // next filter is ready before data can come in again.
  const HRESULT hr = m_owner->m_output.DeliverEndFlush();
  BaseInputPin::EndFlush();
  return hr;
}

HRESULT CMpegEncoderInputPin::NewSegment(int64_t start, int64_t stop, double rate)
{
  BaseInputPin::NewSegment(start, stop, rate);
  return m_owner->m_output.DeliverNewSegment(start, stop, rate);
}

HRESULT CMpegEncoderInputPin::Active()
{
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  // Builds a fresh encoder. If that fails, m_started stays false and Receive drops samples even
  // though the pin is marked active.
  const HRESULT hr = m_owner->startInstance();
  m_active = true;
  return hr;
}

HRESULT CMpegEncoderInputPin::Inactive()
{
  // Waits until a Receive in progress has returned, so the encoder is not ended in the middle of a
  // sample.
  std::lock_guard<std::recursive_mutex> g(m_owner->m_receiveLock);
  m_active = false;
  BaseInputPin::Inactive();
  m_owner->finishInstance(0);
  return S_OK;
}

// --- output pin ---------------------------------------------------------------------------

CMpegEncoderOutputPin::CMpegEncoderOutputPin(CMpegEncoderFilter* filter)
    : BaseOutputPin(filter, "Output"), m_owner(filter)
{
}

HRESULT CMpegEncoderOutputPin::Connect(Pin* receiver, const MediaType* mt)
{
  // The input has to be connected first, because the encoder and its bitstream buffer are created
  // for the input's format.
  if (!m_owner->m_input.ConnectedTo()) return E_FAIL;
  return BaseOutputPin::Connect(receiver, mt);
}

HRESULT CMpegEncoderOutputPin::CheckMediaType(const MediaType& mt)
{
  if (!m_owner->m_input.ConnectedTo()) return E_FAIL;
  return m_owner->CheckOutputType(mt);
}

std::vector<MediaType> CMpegEncoderOutputPin::EnumMediaTypes()
{
  std::vector<MediaType> types;
  if (!m_owner->m_input.ConnectedTo()) return types;
  for (int i = 0;; ++i) {
    MediaType mt;
    // Any answer but S_OK ends the list, so a derived filter must refuse some position or this
    // loop would not end.
    if (m_owner->GetOutputType(i, &mt) != S_OK) break;
    types.push_back(mt);
  }
  return types;
}

HRESULT CMpegEncoderOutputPin::DecideBufferSize(Allocator* allocator, const AllocatorProperties& request)
{
  // Every output sample carries a whole buffer's worth.
  return DecideAtLeast(allocator, request, 1, CMpegEncoderFilter::kBufferSize);
}

HRESULT CMpegEncoderOutputPin::CompleteConnect(Pin* receiver)
{
  if (!m_owner->m_input.ConnectedTo()) return E_FAIL;
  return BaseOutputPin::CompleteConnect(receiver);
}

// --- filter --------------------------------------------------------------------------------

CMpegEncoderFilter::CMpegEncoderFilter(const Guid& clsid) : m_clsid(clsid), m_input(this), m_output(this) {}

CMpegEncoderFilter::~CMpegEncoderFilter() = default;

Pin* CMpegEncoderFilter::GetPin(int n)
{
  return n == 0 ? static_cast<Pin*>(&m_input) : n == 1 ? static_cast<Pin*>(&m_output) : nullptr;
}

void* CMpegEncoderFilter::GetInterface(const Guid& iid)
{
  if (iid == IID_ISpecifyPropertyPages) return static_cast<ISpecifyPropertyPages*>(this);
  if (iid == IID_IPersistStream) return static_cast<IPersistStream*>(this);
  if (iid == IID_IMediaSeeking || iid == IID_IMediaPosition) {
    // Seeking is passed on through the input pin, so without a connection there these two
    // interfaces are not offered.
    if (!m_input.ConnectedTo()) return nullptr;
    PositionPassThru* p = m_input.passThru();
    // The object is reached through two different base classes, so it is cast to the right one
    // before it becomes a void*.
    return iid == IID_IMediaSeeking ? static_cast<void*>(static_cast<Seekable*>(p))
                                    : static_cast<void*>(static_cast<IMediaPosition*>(p));
  }
  return Filter::GetInterface(iid);
}

HRESULT CMpegEncoderFilter::GetClassID(Guid* clsid)
{
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

HRESULT CMpegEncoderFilter::GetPages(std::vector<Guid>* pages)
{
  if (!pages) return E_POINTER;
  *pages = PropertyPages();
  return S_OK;
}

bool CMpegEncoderFilter::Streaming()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  return m_state != FilterState::Stopped;
}

void CMpegEncoderFilter::notify(long code, intptr_t p1, intptr_t p2)
{
  if (FilterGraph* g = Graph()) g->Notify(code, p1, p2);
}

// Only the step from stopped to paused with both pins connected starts the encoder, through the
// base's Pause. Pausing from running changes the state alone and keeps encoder, buffer and output
// position.
HRESULT CMpegEncoderFilter::Pause()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  std::lock_guard<std::recursive_mutex> r(m_receiveLock);
  const FilterState was = m_state;
  if (was == FilterState::Paused) return S_OK;
  if (!m_input.ConnectedTo()) {
    // No data can come without an input, so the end of stream is sent at once and the filter
    // downstream does not wait for it.
    if (m_output.ConnectedTo()) m_output.DeliverEndOfStream();
    m_state = FilterState::Paused;
    return S_OK;
  }
  if (!m_output.ConnectedTo()) {
    m_state = FilterState::Paused;
    return S_OK;
  }
  if (was == FilterState::Stopped) {
    const HRESULT hr = CopyingFilter::Pause();
    // Set only after the start has succeeded, because StartRun and createInstance both clear it.
    if (succeeded(hr)) m_endOfStreamDue = true;
    return hr;
  }
  // From running: the stream goes on where it was.
  m_state = FilterState::Paused;
  return S_OK;
}

HRESULT CMpegEncoderFilter::Stop()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (m_state != FilterState::Stopped && m_input.ConnectedTo() && m_output.ConnectedTo()) {
    // The input goes first: its Inactive finishes the encoder and delivers the last bytes, for
    // which the output must still be active.
    m_input.Inactive();
    std::lock_guard<std::recursive_mutex> r(m_receiveLock);
    m_output.Inactive();
  }
  m_state = FilterState::Stopped;
  return S_OK;
}

HRESULT CMpegEncoderFilter::StartRun()
{
  // The position is a byte count that gives the output samples their times, so each run begins at
  // 0.
  m_outputPosition = 0;
  m_endOfStreamDue = false;
  return S_OK;
}

void CMpegEncoderFilter::BeforeStop()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (m_state == FilterState::Stopped || !m_input.ConnectedTo() || !m_output.ConnectedTo()) return;
  std::lock_guard<std::recursive_mutex> r(m_receiveLock);
  // The stream ends as at an end of stream from upstream; the stop then
  // finds nothing left to send.
  finishInstance(0);
}

// Runs at connection and again at each start. The second run replaces the first instance, so that
// settings changed in between reach the encoder.
HRESULT CMpegEncoderFilter::createInstance()
{
  releaseInstance();
  void* handle = nullptr;
  const HRESULT hr = CreateEncoder(&handle, &GetEncoderResource, kLibraryOption);
  if (failed(hr)) return hr;
  m_handle = handle;
  m_buffer = BitstreamBuffer::Create(&deliver, this, size_t(kBufferSize), &BufferErrorPrinter);
  if (!m_buffer) {
    // Frees the encoder just made, so that no handle is left without a buffer.
    releaseInstance();
    return E_OUTOFMEMORY;
  }
  m_endOfStreamDue = false;
  return S_OK;
}

HRESULT CMpegEncoderFilter::startInstance()
{
  HRESULT hr = createInstance();
  if (failed(hr)) return hr;
  hr = StartEncoder(m_handle, m_buffer.get());
  // The encoder and buffer stay in place but m_started remains false; the next createInstance or
  // releaseInstance frees them.
  if (failed(hr)) return E_FAIL;
  m_started = true;
  return S_OK;
}

// May be called repeatedly: each part runs only if its flag or pointer is still set. After an
// EndOfStream, the Inactive of a later stop therefore sends no second end of stream.
void CMpegEncoderFilter::finishInstance(int abort)
{
  if (m_started) {
    // Stopping comes before closing the buffer, since the encoder may still write its last bytes
    // there, and the end of stream must follow all data.
    StopEncoder(m_handle, abort);
    m_started = false;
  }
  if (m_buffer) {
    m_buffer->close(0);
    m_buffer.reset();
  }
  if (m_endOfStreamDue) m_output.DeliverEndOfStream();
  m_endOfStreamDue = false;
}

void CMpegEncoderFilter::releaseInstance()
{
  // The abort value reaches only StopEncoder; bytes already in the buffer are still delivered.
  finishInstance(1);
  if (m_handle) {
    FreeEncoder(m_handle);
    m_handle = nullptr;
  }
}

// The buffer's flush callback. It cuts the bytes into samples no larger than the allocator's
// buffers and returns 0 or the error, which the buffer takes as a failed flush.
int CMpegEncoderFilter::deliver(void* self, const uint8_t* data, size_t size)
{
  auto* f = static_cast<CMpegEncoderFilter*>(self);
  while (size) {
    SamplePtr s;
    HRESULT hr = f->m_output.GetDeliveryBuffer(&s);
    if (failed(hr) || !s) {
      hr = failed(hr) ? hr : E_OUTOFMEMORY;
      f->notify(EC_STREAM_ERROR_STILLPLAYING, intptr_t(hr), 0);
      return hr;
    }
    const size_t n = std::min(size, size_t(s->GetSize()));
    std::memcpy(s->data(), data, n);
    s->SetActualDataLength(long(n));
    // The times are byte positions in the output stream. If 1000 bytes go into buffers of 600, the
    // samples run from 0 to 600 and from 600 to 1000.
    const int64_t start = int64_t(f->m_outputPosition), end = start + int64_t(n);
    s->SetTime(&start, &end);
    f->m_outputPosition += n;
    hr = f->m_output.Deliver(s);
    s.reset();
    if (failed(hr)) {
      f->notify(EC_STREAM_ERROR_STILLPLAYING, intptr_t(hr), 0);
      return hr;
    }
    data += n;
    size -= n;
  }
  return 0;
}

} // namespace klmpenc
