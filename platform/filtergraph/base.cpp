// Semaphores, samples, allocators, and the base behaviour of pins and filters.
#include "klfilterbase.h"

#include "klfiltergraph.h"

#include <algorithm>
#include <chrono>

namespace fg {

namespace {
// Supplies what filters share to connect pins and move samples from one to the next. An output
// pin's Connect looks for a type both ends accept, then settles an allocator with the receiver.
// Pausing a stopped filter commits that allocator; from then on GetDeliveryBuffer hands out pooled
// samples and Deliver passes them into the receiver's Receive on the caller's own thread. When the
// last reference to a sample goes, it returns to its allocator, and stopping the filter decommits
// the allocator and drops the spares. Properties must be set before Commit, and pins connect only
// while their filters are stopped.
constexpr Guid streamGuid(uint32_t d1)
{
  return Guid{d1, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
}
} // namespace

const Guid GUID_NULL{};
const Guid MEDIATYPE_Video = fourccGuid(fourcc("vids"));
const Guid MEDIATYPE_Audio = fourccGuid(fourcc("auds"));
const Guid MEDIATYPE_Interleaved = fourccGuid(fourcc("iavs"));
const Guid MEDIATYPE_Stream = streamGuid(0xe436eb83);
const Guid MEDIASUBTYPE_UYVY = fourccGuid(fourcc("UYVY"));
const Guid MEDIASUBTYPE_YUYV = fourccGuid(fourcc("YUYV"));
const Guid MEDIASUBTYPE_RGB32 = streamGuid(0xe436eb7e);
const Guid MEDIASUBTYPE_RGB24 = streamGuid(0xe436eb7d);
// Built from the number 1 instead of four letters, so isFourccGuid accepts it too and gives back
// 1.
const Guid MEDIASUBTYPE_PCM = fourccGuid(1);
const Guid MEDIASUBTYPE_dvsd = fourccGuid(fourcc("dvsd"));
const Guid MEDIASUBTYPE_MPEG1System = streamGuid(0xe436eb84);
const Guid MEDIASUBTYPE_MPEG1Video = streamGuid(0xe436eb86);
const Guid MEDIASUBTYPE_MPEG1Audio = streamGuid(0xe436eb87);
const Guid MEDIASUBTYPE_Avi = streamGuid(0xe436eb88);
const Guid MEDIASUBTYPE_WAVE = streamGuid(0xe436eb8b);
const Guid MEDIASUBTYPE_AU = streamGuid(0xe436eb8c);
const Guid MEDIASUBTYPE_AIFF = streamGuid(0xe436eb8d);
const Guid MEDIASUBTYPE_Asf = Guid{0x3db80f90, 0x9412, 0x11d1, {0xad, 0xed, 0x00, 0x00, 0xf8, 0x75, 0x4b, 0x99}};
const Guid FORMAT_VideoInfo = Guid{0x05589f80, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
const Guid FORMAT_WaveFormatEx = Guid{0x05589f81, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};
const Guid FORMAT_VideoInfo2 = Guid{0xf72a76a0, 0xeb0a, 0x11d0, {0xac, 0xe4, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
const Guid FORMAT_None = Guid{0x0f6417d6, 0xc318, 0x11d0, {0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const Guid TIME_FORMAT_MEDIA_TIME = Guid{0x7b785574, 0x8c82, 0x11cf, {0xbc, 0x0c, 0x00, 0xaa, 0x00, 0xac, 0x74, 0xf6}};

// A GUID of this family differs from fourccGuid(0) in d1 alone, so the other fields are compared
// and d1 is the code. The code pointer may be null, and it is left untouched when the answer is
// false.
bool isFourccGuid(const Guid& g, uint32_t* code)
{
  const Guid base = fourccGuid(0);
  if (g.d2 != base.d2 || g.d3 != base.d3 || std::memcmp(g.d4, base.d4, 8) != 0) return false;
  if (code) *code = g.d1;
  return true;
}

// Compares from major type to format, and the first null field in wanted ends the comparison with
// a match. Wanting video with a null subtype thus accepts UYVY and RGB24 alike. Nulls in offered
// are no wildcards.
bool matchesPartial(const MediaType& offered, const MediaType& wanted)
{
  if (wanted.majortype.isNull()) return true;
  if (!(wanted.majortype == offered.majortype)) return false;
  if (wanted.subtype.isNull()) return true;
  if (!(wanted.subtype == offered.subtype)) return false;
  return wanted.formattype.isNull() || wanted.formattype == offered.formattype;
}

// --- Semaphore -----------------------------------------------------------------

Semaphore::Semaphore(long initial, long maximum) : m_count(initial), m_max(maximum), m_peak(initial) {}

// Adds all n or nothing. With a maximum of 2 and a count of 1, releasing 2 is refused and the
// count stays 1, while releasing 1 brings it to 2. The previous count is reported even on refusal.
bool Semaphore::release(long n, long* previous)
{
  std::lock_guard<std::mutex> g(m_lock);
  if (previous) *previous = m_count;
  // Subtracting from the maximum keeps a huge n from overflowing, which m_count + n could do.
  if (n <= 0 || m_count > m_max - n) return false;
  m_count += n;
  m_peak = std::max(m_peak, m_count);
  // One new unit can satisfy one waiter; with more units several may go on, so all are woken and
  // test the count again.
  if (n == 1)
    m_cond.notify_one();
  else
    m_cond.notify_all();
  return true;
}

// A negative timeout waits without limit, and zero takes a unit only if one is there already.
// False means the time ran out and the count is unchanged.
bool Semaphore::wait(int timeoutMs)
{
  std::unique_lock<std::mutex> g(m_lock);
  // Tested under the lock after each wakeup, so a spurious wakeup or a unit taken by another
  // thread doesn't drive the count below zero.
  auto ready = [this] { return m_count > 0; };
  if (timeoutMs < 0)
    m_cond.wait(g, ready);
  else if (!m_cond.wait_for(g, std::chrono::milliseconds(timeoutMs), ready))
    return false;
  --m_count;
  return true;
}

void Semaphore::releaseToOne()
{
  // Done in one step under the lock: the count goes to one without passing
  // through two, which the release-then-take-back order would show.
  std::lock_guard<std::mutex> g(m_lock);
  // The count is set, not added to: 0 and 3 both end as 1. The peak still remembers the 3.
  m_count = 1;
  m_peak = std::max(m_peak, m_count);
  m_cond.notify_one();
}

long Semaphore::count() const
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_count;
}

long Semaphore::peak() const
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_peak;
}

void ReleaseToOne(Semaphore& s) { s.releaseToOne(); }

// --- MediaSample -----------------------------------------------------------------

MediaSample::MediaSample(long size) : m_data(size_t(std::max(0L, size))) {}

HRESULT MediaSample::GetPointer(uint8_t** out)
{
  if (!out) return E_POINTER;
  *out = m_data.empty() ? nullptr : m_data.data();
  return S_OK;
}

// The length must lie between 0 and the buffer size; a refused value leaves the old length in
// place.
HRESULT MediaSample::SetActualDataLength(long n)
{
  if (n < 0 || n > GetSize()) return E_INVALIDARG;
  m_actual = n;
  return S_OK;
}

HRESULT MediaSample::GetTime(int64_t* start, int64_t* end) const
{
  if (!m_hasTime) return VFW_E_SAMPLE_TIME_NOT_SET;
  if (start) *start = m_start;
  if (end) *end = m_end;
  return S_OK;
}

// A null start removes the times, whatever end holds. A start without an end gets the shortest
// span: start 1000 gives end 1001.
HRESULT MediaSample::SetTime(const int64_t* start, const int64_t* end)
{
  if (!start) {
    m_hasTime = false;
    return S_OK;
  }
  m_hasTime = true;
  m_start = *start;
  m_end = end ? *end : *start + 1;
  return S_OK;
}

// S_FALSE means the sample carries no type of its own, so callers must compare with S_OK; a plain
// success test would take an unfilled type for a real one.
HRESULT MediaSample::GetMediaType(MediaType* out) const
{
  if (!m_type) return S_FALSE;
  if (out) *out = *m_type;
  return S_OK;
}

// The sample keeps its own copy, so the caller's type may go away afterwards. Null removes the
// type.
HRESULT MediaSample::SetMediaType(const MediaType* mt)
{
  m_type = mt ? std::make_unique<MediaType>(*mt) : nullptr;
  return S_OK;
}

// Grows the buffer but does not shrink it. Growing can move the bytes, which makes pointers from
// GetPointer stale; GetBuffer calls this before the sample is handed out.
void MediaSample::reserve(long n)
{
  if (n > GetSize()) m_data.resize(size_t(n));
}

// Clears the marks of the previous use. The bytes stay as they were, and the old times are hidden
// by m_hasTime.
void MediaSample::reset()
{
  m_actual = 0;
  m_hasTime = m_preroll = m_discontinuity = m_sync = false;
  m_type.reset();
}

// --- Allocator ---------------------------------------------------------------------

HRESULT Allocator::SetProperties(const AllocatorProperties& request, AllocatorProperties* actual)
{
  std::lock_guard<std::mutex> g(m_lock);
  // Alignment must be at least 1, while zero is allowed for the other three. A refused request
  // leaves the earlier properties in force.
  if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbAlign <= 0 || request.cbPrefix < 0) return E_INVALIDARG;
  m_props = request;
  m_set = true;
  if (actual) *actual = m_props;
  return S_OK;
}

HRESULT Allocator::GetProperties(AllocatorProperties* out)
{
  if (!out) return E_POINTER;
  std::lock_guard<std::mutex> g(m_lock);
  *out = m_props;
  return S_OK;
}

HRESULT Allocator::Commit()
{
  std::lock_guard<std::mutex> g(m_lock);
  // Sizes have to be agreed first; m_set stays true after that, so later commits need no new
  // SetProperties.
  if (!m_set) return VFW_E_SIZENOTSET;
  m_committed = true;
  return S_OK;
}

// Frees the spare samples. Those still in use stay valid for their holders and are deleted on
// return, unless the allocator has been committed again by then.
HRESULT Allocator::Decommit()
{
  std::lock_guard<std::mutex> g(m_lock);
  m_committed = false;
  m_free.clear();
  return S_OK;
}

// Doesn't wait for a free sample: when no spare is left it makes a new one, so cBuffers limits the
// spares kept and not the samples in use.
HRESULT Allocator::GetBuffer(SamplePtr* out, long minSize)
{
  if (!out) return E_POINTER;
  std::unique_ptr<MediaSample> s;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_committed) return VFW_E_NOT_COMMITTED;
    // The larger size wins: with cbBuffer 4096, a minSize of 6000 gives at least 6000 bytes and a
    // minSize of 0 gives at least 4096.
    const long size = std::max(m_props.cbBuffer, minSize);
    if (!m_free.empty()) {
      s = std::move(m_free.back());
      m_free.pop_back();
      s->reserve(size);
    } else {
      s = std::make_unique<MediaSample>(size);
    }
  }
  s->reset();
  // A weak reference lets a sample outlive its allocator; the deleter then deletes the sample
  // itself. A strong one would keep the allocator alive for as long as a sample is held.
  std::weak_ptr<Allocator> self = weak_from_this();
  *out = SamplePtr(s.release(), [self](MediaSample* p) {
    if (auto a = self.lock())
      a->recycle(p);
    else
      delete p;
  });
  return S_OK;
}

void Allocator::recycle(MediaSample* s)
{
  // Takes ownership before the lock guard is made, so a sample that isn't kept is deleted after
  // the lock has been released.
  std::unique_ptr<MediaSample> keep(s);
  std::lock_guard<std::mutex> g(m_lock);
  // At least one spare is kept even when cBuffers is 0. With cBuffers 3, a fourth returning sample
  // is deleted.
  if (m_committed && long(m_free.size()) < std::max(1L, m_props.cBuffers)) m_free.push_back(std::move(keep));
}

std::shared_ptr<Allocator> makeAllocator() { return std::make_shared<Allocator>(); }

// --- Pin ---------------------------------------------------------------------------

HRESULT Pin::ConnectionMediaType(MediaType* out) const
{
  if (!m_connected) {
    if (out) *out = MediaType{};
    return VFW_E_NOT_CONNECTED;
  }
  if (out) *out = m_mt;
  return S_OK;
}

// Sets this side alone. Connect and ReceiveConnection each call it for their own pin.
void Pin::setConnection(Pin* other, const MediaType& mt)
{
  m_connected = other;
  m_mt = mt;
}

// Called on the output pin. It tries the receiver's types first, then its own, and the first that
// passes both pins wins. The receiver is linked before this pin, so while its CompleteConnect
// runs, this pin is not yet connected.
HRESULT Pin::Connect(Pin* receiver, const MediaType* mt)
{
  if (m_dir != PinDirection::Output || !receiver || receiver->QueryDirection() != PinDirection::Input)
    return E_INVALIDARG;
  if (m_connected || receiver->ConnectedTo()) return VFW_E_ALREADY_CONNECTED;
  if (m_filter && m_filter->state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
  std::vector<MediaType> tries = receiver->EnumMediaTypes();
  for (auto& t : EnumMediaTypes()) tries.push_back(t);
  // When neither pin lists a type, the caller's own type is the one candidate left.
  if (mt && tries.empty()) tries.push_back(*mt);
  HRESULT last = VFW_E_CANNOT_CONNECT;
  for (const MediaType& t : tries) {
    if (mt && !matchesPartial(t, *mt)) continue;
    // S_FALSE counts as a refusal here, which a test with failed() would miss.
    if (CheckMediaType(t) != S_OK) continue;
    const HRESULT hr = receiver->ReceiveConnection(this, t);
    if (hr != S_OK) {
      // A type refusal replaces the general error and is then kept, since it tells the caller
      // more.
      last = hr == VFW_E_TYPE_NOT_ACCEPTED ? hr : last;
      continue;
    }
    setConnection(receiver, t);
    if (failed(CompleteConnect(receiver))) {
      // The receiver has already accepted, so its side is undone as well; otherwise the next
      // candidate would find it connected.
      receiver->Disconnect();
      setConnection(nullptr, MediaType{});
      BreakConnect();
      continue;
    }
    return S_OK;
  }
  return last;
}

HRESULT Pin::ReceiveConnection(Pin* connector, const MediaType& mt)
{
  if (m_dir != PinDirection::Input || !connector) return E_UNEXPECTED;
  if (m_connected) return VFW_E_ALREADY_CONNECTED;
  if (m_filter && m_filter->state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
  const HRESULT check = CheckMediaType(mt);
  // Real errors pass through unchanged, but S_FALSE becomes an error code so that the refusal
  // can't be read as success.
  if (check != S_OK) return failed(check) ? check : VFW_E_TYPE_NOT_ACCEPTED;
  // Linked before CompleteConnect, so that step can already use the peer and the type; both are
  // taken back if it fails.
  setConnection(connector, mt);
  if (failed(CompleteConnect(connector))) {
    setConnection(nullptr, MediaType{});
    BreakConnect();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

// Unlinks this side alone, so the peer needs its own call. A repeated call changes nothing and
// returns S_FALSE.
HRESULT Pin::Disconnect()
{
  if (!m_connected) return S_FALSE;
  // Runs while the peer and the type are still set, so an override can still reach them.
  BreakConnect();
  setConnection(nullptr, MediaType{});
  return S_OK;
}

// --- BaseInputPin -----------------------------------------------------------------

HRESULT BaseInputPin::Receive(const SamplePtr& sample)
{
  if (!sample) return E_POINTER;
  if (!m_filter || m_filter->state() == FilterState::Stopped) return VFW_E_WRONG_STATE;
  if (m_flushing) return S_FALSE;
  MediaType mt;
  // A sample may announce a change of type, which must pass the same check as at connection.
  if (sample->GetMediaType(&mt) == S_OK && CheckMediaType(mt) != S_OK) return VFW_E_INVALIDMEDIATYPE;
  return S_OK;
}

HRESULT BaseInputPin::BeginFlush()
{
  m_flushing = true;
  return S_OK;
}

HRESULT BaseInputPin::EndFlush()
{
  m_flushing = false;
  return S_OK;
}

HRESULT BaseInputPin::NotifyAllocator(const std::shared_ptr<Allocator>& a, bool)
{
  if (!a) return E_POINTER;
  std::lock_guard<std::mutex> g(m_allocLock);
  m_allocator = a;
  return S_OK;
}

// Makes the allocator on first request and returns the same one until NotifyAllocator replaces it
// or the connection breaks.
HRESULT BaseInputPin::GetAllocator(std::shared_ptr<Allocator>* out)
{
  if (!out) return E_POINTER;
  std::lock_guard<std::mutex> g(m_allocLock);
  if (!m_allocator) m_allocator = makeAllocator();
  *out = m_allocator;
  return S_OK;
}

HRESULT BaseInputPin::Inactive()
{
  // A stop in the middle of a flush would otherwise leave the pin refusing samples after the next
  // start.
  m_flushing = false;
  return S_OK;
}

void BaseInputPin::BreakConnect()
{
  std::lock_guard<std::mutex> g(m_allocLock);
  m_allocator.reset();
}

// --- BaseOutputPin ----------------------------------------------------------------

HRESULT BaseOutputPin::CompleteConnect(Pin* receiver)
{
  std::shared_ptr<Allocator> a;
  if (failed(receiver->GetAllocator(&a)) || !a) a = makeAllocator();
  AllocatorProperties request;
  // The smallest request SetProperties accepts: nothing asked for, alignment 1.
  if (failed(receiver->GetAllocatorRequirements(&request))) request = AllocatorProperties{0, 0, 1, 0};
  HRESULT hr = DecideBufferSize(a.get(), request);
  if (failed(hr)) return hr;
  hr = receiver->NotifyAllocator(a, false);
  if (failed(hr)) return hr;
  m_allocator = a;
  return S_OK;
}

// Merges this pin's wishes with the receiver's by taking the larger of each field. Two buffers of
// 4096 against four of 1024 become four of 4096.
HRESULT BaseOutputPin::DecideBufferSize(Allocator* allocator, const AllocatorProperties& request)
{
  if (!allocator) return E_POINTER;
  AllocatorProperties props;
  DecideBufferSize(&props);
  props.cBuffers = std::max(props.cBuffers, request.cBuffers);
  props.cbBuffer = std::max(props.cbBuffer, request.cbBuffer);
  props.cbAlign = std::max({props.cbAlign, request.cbAlign, 1L});
  props.cbPrefix = std::max(props.cbPrefix, request.cbPrefix);
  AllocatorProperties actual;
  return allocator->SetProperties(props, &actual);
}

// For pins with fixed minimums: raises the request to count and size, then fails if the allocator
// grants less than was asked.
HRESULT BaseOutputPin::DecideAtLeast(Allocator* allocator, const AllocatorProperties& request, long count, long size)
{
  if (!allocator) return E_POINTER;
  AllocatorProperties props = request;
  props.cBuffers = std::max(count, request.cBuffers);
  props.cbBuffer = std::max(size, request.cbBuffer);
  props.cbAlign = std::max(1L, request.cbAlign);
  AllocatorProperties actual;
  const HRESULT hr = allocator->SetProperties(props, &actual);
  if (failed(hr)) return hr;
  return actual.cBuffers < props.cBuffers || actual.cbBuffer < props.cbBuffer ? E_FAIL : S_OK;
}

void BaseOutputPin::BreakConnect() { m_allocator.reset(); }

// Filter::Pause calls this on leaving the stopped state; before it, GetDeliveryBuffer is refused
// as not committed.
HRESULT BaseOutputPin::Active() { return m_allocator ? m_allocator->Commit() : S_OK; }

HRESULT BaseOutputPin::Inactive() { return m_allocator ? m_allocator->Decommit() : S_OK; }

HRESULT BaseOutputPin::GetDeliveryBuffer(SamplePtr* out, long minSize)
{
  if (!m_allocator) return VFW_E_NOT_CONNECTED;
  return m_allocator->GetBuffer(out, minSize);
}

HRESULT BaseOutputPin::Deliver(const SamplePtr& s)
{
  return m_connected ? m_connected->Receive(s) : VFW_E_NOT_CONNECTED;
}

HRESULT BaseOutputPin::DeliverEndOfStream() { return m_connected ? m_connected->EndOfStream() : VFW_E_NOT_CONNECTED; }

HRESULT BaseOutputPin::DeliverBeginFlush() { return m_connected ? m_connected->BeginFlush() : VFW_E_NOT_CONNECTED; }

HRESULT BaseOutputPin::DeliverEndFlush() { return m_connected ? m_connected->EndFlush() : VFW_E_NOT_CONNECTED; }

HRESULT BaseOutputPin::DeliverNewSegment(int64_t start, int64_t stop, double rate)
{
  return m_connected ? m_connected->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
}

// --- Filter ------------------------------------------------------------------------

HRESULT Filter::Stop()
{
  std::lock_guard<std::recursive_mutex> g(*m_lock);
  HRESULT result = S_OK;
  if (m_state != FilterState::Stopped) {
    for (int i = 0; i < GetPinCount(); ++i)
      if (Pin* p = GetPin(i); p && p->ConnectedTo()) {
        const HRESULT hr = p->Inactive();
        if (failed(hr) && succeeded(result)) result = hr;
      }
  }
  m_state = FilterState::Stopped;
  return result;
}

HRESULT Filter::Pause()
{
  std::lock_guard<std::recursive_mutex> g(*m_lock);
  // Pins are activated on leaving the stopped state; coming back from running changes the state
  // alone.
  if (m_state == FilterState::Stopped) {
    for (int i = 0; i < GetPinCount(); ++i)
      if (Pin* p = GetPin(i); p && p->ConnectedTo()) {
        const HRESULT hr = p->Active();
        if (failed(hr)) return hr;
      }
  }
  m_state = FilterState::Paused;
  return S_OK;
}

HRESULT Filter::Run(int64_t)
{
  std::lock_guard<std::recursive_mutex> g(*m_lock);
  if (m_state == FilterState::Stopped) {
    // A stopped filter passes through Pause so that its pins are active before it runs. Pause
    // takes m_lock again, hence the recursive mutex.
    const HRESULT hr = Pause();
    if (failed(hr)) return hr;
  }
  m_state = FilterState::Running;
  return S_OK;
}

HRESULT CopyingFilter::Pause()
{
  std::lock_guard<std::recursive_mutex> g(*m_lock);
  if (m_state == FilterState::Stopped) {
    // The run is prepared before the pins become active, and if that fails the filter stays
    // stopped.
    const HRESULT hr = StartRun();
    if (failed(hr)) return hr;
  }
  return Filter::Pause();
}

HRESULT CopyingFilter::Stop()
{
  std::lock_guard<std::recursive_mutex> g(*m_lock);
  // Read before Filter::Stop, which sets the state to stopped. EndRun then follows once the pins
  // are inactive, and is skipped if the filter was stopped already.
  const bool running = m_state != FilterState::Stopped;
  const HRESULT hr = Filter::Stop();
  if (running) EndRun();
  return hr;
}

HRESULT Filter::GetState(int, FilterState* st)
{
  if (!st) return E_POINTER;
  *st = m_state;
  return S_OK;
}

// The pin found carries a reference that the caller must release, unlike the results of the lookup
// functions below.
HRESULT Filter::FindPin(const std::string& id, Pin** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  for (int i = 0; i < GetPinCount(); ++i)
    if (Pin* p = GetPin(i); p && p->QueryId() == id) {
      p->AddRef();
      *out = p;
      return S_OK;
    }
  return VFW_E_NOT_FOUND;
}

// --- pin lookup ----------------------------------------------------------------------

Pin* FindPinByDirection(Filter* f, PinDirection dir)
{
  if (!f) return nullptr;
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == dir) return p;
  return nullptr;
}

// Goes by the types a pin lists, not by its connection. The subtype is that of the first listed
// type with this major type, and it is written only on a match.
Pin* FindPinByMajorType(Filter* f, const Guid& major, PinDirection dir, Guid* subtype)
{
  if (!f) return nullptr;
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Pin* p = f->GetPin(i);
    if (!p || p->QueryDirection() != dir) continue;
    for (const MediaType& mt : p->EnumMediaTypes())
      if (mt.majortype == major) {
        if (subtype) *subtype = mt.subtype;
        return p;
      }
  }
  return nullptr;
}

Pin* FindInputPin(Filter* f) { return FindPinByDirection(f, PinDirection::Input); }

} // namespace fg
