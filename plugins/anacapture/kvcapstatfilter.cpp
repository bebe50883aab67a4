#include "kvcapstatfilter.h"

#include "klcom.h"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>

namespace kv {

using namespace fg;

const Guid CLSID_CapStatFilter{0x02EA836C, 0x11C4, 0x4BED, {0x98, 0xB3, 0x2C, 0xDD, 0xAA, 0x93, 0x48, 0x37}};
const Guid IID_ICapStatFilter{0x1B264D6A, 0x17E4, 0x4FB7, {0x97, 0xB4, 0x0F, 0xF6, 0xB9, 0xEE, 0xE6, 0x74}};

namespace {
// Room left for what a multiplexer writes after the last sample (its index).
constexpr uint64_t kSafetyMargin = 0x500000;
constexpr uint64_t k4GB = 0xFFFFFFFF;
std::atomic<uint64_t> g_fatFileLimit{k4GB};

HRESULT ownType(int position, MediaType* mt)
{
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = CapStatMediaType();
  return S_OK;
}
} // namespace

void SetFatFileLimitForTests(uint64_t bytes) { g_fatFileLimit = bytes ? bytes : k4GB; }

MediaType CapStatMediaType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = GUID_NULL;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = 1;
  return mt;
}

const CapStatTemplate kCapStatTemplate{u"KV_CapStatFilter", &CLSID_CapStatFilter, &KV_CapStatFilter::CreateInstance,
                                       0x200000};

// --- pins ------------------------------------------------------------------------------

KV_CapStatInputPin::KV_CapStatInputPin(KV_CapStatFilter* filter) : TransInPlaceInputPin(filter, "Input") {}

HRESULT KV_CapStatInputPin::QueryId(std::string* id) const
{
  if (!id) return E_POINTER;
  *id = "In";
  return S_OK;
}

HRESULT KV_CapStatInputPin::GetMediaType(int position, MediaType* mt) const { return ownType(position, mt); }

std::vector<MediaType> KV_CapStatInputPin::EnumMediaTypes() { return {CapStatMediaType()}; }

KV_CapStatOutputPin::KV_CapStatOutputPin(KV_CapStatFilter* filter) : TransInPlaceOutputPin(filter, "Output") {}

HRESULT KV_CapStatOutputPin::QueryId(std::string* id) const
{
  if (!id) return E_POINTER;
  *id = "Out";
  return S_OK;
}

HRESULT KV_CapStatOutputPin::GetMediaType(int position, MediaType* mt) const { return ownType(position, mt); }

std::vector<MediaType> KV_CapStatOutputPin::EnumMediaTypes()
{
  TransInPlaceInputPin* in = m_owner->inputPin();
  if (in && in->ConnectedTo()) return TransInPlaceOutputPin::EnumMediaTypes();
  return {CapStatMediaType()};
}

// --- filter ----------------------------------------------------------------------------

std::shared_ptr<KV_CapStatFilter> KV_CapStatFilter::CreateInstance(Unknown*, HRESULT* result)
{
  std::shared_ptr<KV_CapStatFilter> f;
  try {
    f = std::make_shared<KV_CapStatFilter>();
  } catch (const std::bad_alloc&) {
    if (result) *result = E_OUTOFMEMORY;
    return nullptr;
  }
  if (result) *result = S_OK;
  return f;
}

bool KV_CapStatFilter::MakePins(std::unique_ptr<TransInPlaceInputPin>* in, std::unique_ptr<TransInPlaceOutputPin>* out)
{
  try {
    *in = std::make_unique<KV_CapStatInputPin>(this);
    *out = std::make_unique<KV_CapStatOutputPin>(this);
  } catch (const std::bad_alloc&) {
    in->reset();
    out->reset();
    return false;
  }
  return true;
}

HRESULT KV_CapStatFilter::QueryInterface(const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  return Filter::QueryInterface(iid, out);
}

void* KV_CapStatFilter::GetInterface(const Guid& iid)
{
  if (iid == IID_ICapStatFilter) return static_cast<ICapStatFilter*>(this);
  return Filter::GetInterface(iid);
}

HRESULT KV_CapStatFilter::setLimits(uint32_t freeSpaceLow, uint32_t freeSpaceHigh, uint32_t sizeLimitLow,
                                    uint32_t sizeLimitHigh, uint32_t check4GB, uint32_t timeLimitMs,
                                    uint32_t useSampleTimes)
{
  if (state() != FilterState::Stopped) return E_UNEXPECTED;
  m_freeSpace = uint64_t(freeSpaceHigh) << 32 | freeSpaceLow;
  m_sizeLimit = uint64_t(sizeLimitHigh) << 32 | sizeLimitLow;
  m_check4GB = check4GB;
  m_timeLimitMs = timeLimitMs;
  m_useSampleTimes = useSampleTimes;
  return S_OK;
}

KV_CapStatFilter::~KV_CapStatFilter() { stopWatch(); }

uint32_t KV_CapStatFilter::nowOrEnd() const { return m_ended.load() ? m_endTick.load() : TickCount(); }

HRESULT KV_CapStatFilter::getStatistics(uint64_t* bytes, uint32_t* startTick, uint32_t* nowTick, uint32_t* elapsedMs)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  const uint32_t start = m_startTick.load();
  const uint32_t now = nowOrEnd();
  *bytes = m_position.load();
  *startTick = start;
  *nowTick = now;
  *elapsedMs = now - start;
  return S_OK;
}

HRESULT KV_CapStatFilter::Run(int64_t start)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  const HRESULT hr = TransInPlaceFilter::Run(start);
  stopWatch();
  const int64_t clock = ClockTime();
  m_startClock = clock;
  m_startTick = uint32_t(clock / 10000);
  m_ended = false;
  m_timeTold = false;
  if (succeeded(hr) && m_timeLimitMs != 0) {
    {
      std::lock_guard<std::mutex> w(m_watchLock);
      m_watchQuit = false;
    }
    try {
      m_watch = std::thread([this] { watchTime(); });
    } catch (const std::system_error&) {
      // The samples that pass still tell the limit.
    }
  }
  return hr;
}

HRESULT KV_CapStatFilter::Stop()
{
  stopWatch();
  // A take that ends without its stop asked first (a limit stops the
  // filter itself) ends here.
  StopAsked();
  return TransInPlaceFilter::Stop();
}

void KV_CapStatFilter::StopAsked()
{
  if (state() == FilterState::Stopped || m_ended.load()) return;
  m_endTick = TickCount();
  m_ended = true;
}

void KV_CapStatFilter::startTake()
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (state() != FilterState::Running || m_timeTold.load()) return;
  const int64_t clock = ClockTime();
  m_startClock = clock;
  m_startTick = uint32_t(clock / 10000);
}

int64_t KV_CapStatFilter::timeLimitEnd() const
{
  const int64_t start = m_startClock.load();
  if (m_timeLimitMs == 0 || start < 0) return -1;
  return start + int64_t(m_timeLimitMs) * 10000;
}

void KV_CapStatFilter::timeUp()
{
  if (m_timeTold.exchange(true)) return;
  // The take's time is the limit's, however late its stop comes.
  if (!m_ended.load()) {
    m_endTick = m_startTick.load() + m_timeLimitMs;
    m_ended = true;
  }
  if (FilterGraph* graph = Graph()) graph->Notify(EC_CAPSTAT_TIME_LIMIT, 0, 0);
}

void KV_CapStatFilter::watchTime()
{
  std::unique_lock<std::mutex> g(m_watchLock);
  while (!m_watchQuit) {
    if (uint32_t(TickCount() - m_startTick.load()) >= m_timeLimitMs) {
      g.unlock();
      timeUp();
      return;
    }
    // The layer's clock may be a test's, which moves without waking anyone:
    // it is looked at every few milliseconds.
    m_watchWake.wait_for(g, std::chrono::milliseconds(4));
  }
}

void KV_CapStatFilter::stopWatch()
{
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    m_watchQuit = true;
  }
  m_watchWake.notify_all();
  if (m_watch.joinable()) m_watch.join();
}

HRESULT KV_CapStatFilter::CompleteConnect(PinDirection dir, Pin*)
{
  if (!Graph()) return VFW_E_NOT_IN_GRAPH;
  // Never asks for a reconnection: the two sides agree through the type.
  if (dir == PinDirection::Output && inputPin()->ConnectedTo()) return S_FALSE;
  return S_OK;
}

HRESULT KV_CapStatFilter::DecideBufferSize(Allocator* allocator, const AllocatorProperties&)
{
  if (!allocator) return E_POINTER;
  AllocatorProperties want{1, 1, 512, 0};
  TransInPlaceInputPin* in = inputPin();
  if (in->ConnectedTo()) {
    // Buffers like those the upstream filter fills, so that its samples fit.
    const std::shared_ptr<Allocator> upstream = in->allocator();
    if (!upstream) return E_UNEXPECTED;
    AllocatorProperties up;
    const HRESULT hr = upstream->GetProperties(&up);
    if (failed(hr)) return hr;
    want = AllocatorProperties{up.cBuffers, up.cbBuffer, up.cbAlign, 0};
  }
  if (want.cBuffers <= 0) want.cBuffers = 1;
  if (want.cbBuffer <= 0) want.cbBuffer = 1;
  AllocatorProperties got;
  const HRESULT hr = allocator->SetProperties(want, &got);
  if (failed(hr)) return hr;
  if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer || got.cbAlign < want.cbAlign) return E_FAIL;
  return S_OK;
}

HRESULT KV_CapStatFilter::Receive(const SamplePtr& sample)
{
  std::unique_lock<std::mutex> g(m_receiveLock);
  HRESULT hr = inputPin()->BaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  const SamplePtr s = sampleForOutput(sample);
  if (!s) return E_UNEXPECTED;
  hr = Transform(s.get());
  if (hr == S_OK) return outputPin()->Deliver(s);
  if (m_stopPending) {
    m_stopPending = false;
    // An application Stop takes the filter lock before the receive lock:
    // stopping while still holding the receive lock could meet it crosswise.
    g.unlock();
    Stop();
  }
  // Unlike a plain in-place filter, S_FALSE goes upstream as it is: no more
  // data is wanted.
  return hr;
}

HRESULT KV_CapStatFilter::Transform(MediaSample* sample)
{
  const uint64_t position = m_position.load();
  uint64_t next;
  if (m_useSampleTimes) {
    int64_t start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    next = uint64_t(stop);
  } else {
    // The bytes the sample holds, not the room its buffer has: the file
    // writer puts them at the start time, and a gap would be left otherwise.
    const int64_t size = sample->GetActualDataLength();
    const int64_t start = int64_t(position), stop = int64_t(position) + size;
    sample->SetTime(&start, &stop);
    next = uint64_t(stop);
  }

  long event = 0;
  if (m_sizeLimit != 0 && next >= m_sizeLimit)
    event = EC_CAPSTAT_SIZE_LIMIT;
  else if (m_check4GB && next + kSafetyMargin >= g_fatFileLimit.load())
    event = EC_CAPSTAT_4GB_LIMIT;
  else if (next + kSafetyMargin >= m_freeSpace)
    event = EC_CAPSTAT_DISK_FULL;
  else if (m_timeLimitMs != 0 && uint32_t(TickCount() - m_startTick.load()) >= m_timeLimitMs)
    event = EC_CAPSTAT_TIME_LIMIT;

  // A take past its time is told once, and what reaches the file from here
  // to the graph's stop is kept: the bytes hold pictures the board counted
  // as captured (a slow compressor's, coded before the limit), and the file
  // has room for them, unlike at the other limits.
  if (event == EC_CAPSTAT_TIME_LIMIT) {
    timeUp();
    event = 0;
  }
  if (event) {
    if (FilterGraph* graph = Graph()) graph->Notify(event, 0, 0);
    if (outputPin()->ConnectedTo()) outputPin()->DeliverEndOfStream();
    m_stopPending = true;
    return S_FALSE;
  }
  m_position = next;
  return S_OK;
}

// --- timecode --------------------------------------------------------------------------

int32_t DropFrameNumber(int32_t h, int32_t m, int32_t s, int32_t f)
{
  // Wrapping 32-bit arithmetic, as the device counts.
  const uint32_t M = 60u * uint32_t(h) + uint32_t(m);
  const int32_t tens = int32_t(M) / 10;
  return int32_t(uint32_t(f) + 2u * (15u * (60u * M + uint32_t(s)) + uint32_t(tens) - M));
}

int32_t TimecodeValue(int32_t h, int32_t m, int32_t s, int32_t f, char separator, int32_t scale)
{
  if (separator == '(')
    return int32_t(uint32_t(scale) * (uint32_t(f) + 90000u * uint32_t(h) + 1500u * uint32_t(m) + 25u * uint32_t(s)));
  if (separator == '!') return int32_t(uint32_t(scale) * uint32_t(DropFrameNumber(h, m, s, f)));
  return 0;
}

} // namespace kv
