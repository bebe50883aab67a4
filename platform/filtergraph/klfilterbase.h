#pragma once
// The building blocks of the filter-graph layer: result codes, media types,
// counting semaphores, samples and their allocators, pins and filters.
//
// A graph is a set of named filters whose pins are connected output to
// input with an agreed media type. Data flows as samples pushed from output
// pins into input pins by a source's streaming thread; the reading side of a
// graph meets that thread only inside the filters.
//
// Filters and samples have shared ownership (std::shared_ptr); pins belong to
// their filter and never outlive it. Times are 100 ns units throughout.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fg {

// --- result codes --------------------------------------------------------------

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = int32_t(0x80004001u);
constexpr HRESULT E_NOINTERFACE = int32_t(0x80004002u);
constexpr HRESULT E_ABORT = int32_t(0x80004004u);
constexpr HRESULT E_POINTER = int32_t(0x80004003u);
constexpr HRESULT E_FAIL = int32_t(0x80004005u);
constexpr HRESULT E_UNEXPECTED = int32_t(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = int32_t(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = int32_t(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = int32_t(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = int32_t(0x80040111u);
constexpr HRESULT MK_E_SYNTAX = int32_t(0x800401E4u);
constexpr HRESULT VFW_E_RUNTIME_ERROR = int32_t(0x8004020Bu);
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = int32_t(0x00040237u);
constexpr HRESULT VFW_S_CANT_CUE = int32_t(0x00040268u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = int32_t(0x80040204u);
constexpr HRESULT VFW_E_NOT_CONNECTED = int32_t(0x80040209u);
constexpr HRESULT VFW_E_NOT_COMMITTED = int32_t(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = int32_t(0x80040212u);
constexpr HRESULT VFW_E_NOT_FOUND = int32_t(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = int32_t(0x80040217u);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = int32_t(0x80040200u);
constexpr HRESULT VFW_E_WRONG_STATE = int32_t(0x80040227u);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = int32_t(0x80040249u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = int32_t(0x80040248u);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = int32_t(0x80040265u);

inline bool failed(HRESULT hr) { return hr < 0; }
inline bool succeeded(HRESULT hr) { return hr >= 0; }

// --- identifiers and media types ---------------------------------------------

// Class ids, interface ids, categories and media types share one form.
struct Guid {
  uint32_t d1 = 0;
  uint16_t d2 = 0, d3 = 0;
  uint8_t d4[8] = {};
  friend bool operator==(const Guid& a, const Guid& b)
  {
    return a.d1 == b.d1 && a.d2 == b.d2 && a.d3 == b.d3 && std::memcmp(a.d4, b.d4, 8) == 0;
  }
  bool isNull() const { return *this == Guid{}; }
};

// --- counted interfaces ----------------------------------------------------------

// The root of every object reached through interface ids: filters, pins, the
// graph and its builder, the device enumerator, monikers, property bags and
// clocks. Interfaces derive from it virtually, so that an object holds one
// count however many interfaces it answers.
//
// The count is laid over shared ownership: while it is above zero the object
// holds a shared reference to itself (when something owns it through a
// std::shared_ptr), so a filter made through the class table lives as long as
// either its counted holders or the graph's FilterPtr hold it. An object that
// nothing owns through a std::shared_ptr only counts; whoever made it ends it.
class Unknown : public std::enable_shared_from_this<Unknown> {
public:
  virtual ~Unknown() = default;
  // S_OK and a counted pointer to the interface in *out; E_NOINTERFACE and
  // null when the object lacks it.
  virtual HRESULT QueryInterface(const Guid& iid, void** out);
  virtual uint32_t AddRef();
  // The references left: counted holders plus other shared owners.
  virtual uint32_t Release();

protected:
  Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;
  // The interface of that id as this object answers it, without a count;
  // null when it has none. By default every interface of the layer's table
  // that the object's class derives from.
  virtual void* GetInterface(const Guid& iid);

private:
  std::mutex m_refLock;
  uint32_t m_refs = 0;
  std::shared_ptr<Unknown> m_self;
};

extern const Guid IID_IUnknown;

// The shared owner of an object a counted pointer reaches; null when nothing
// owns it that way.
template <class T> std::shared_ptr<T> SharedOf(T* p)
{
  if (!p) return nullptr;
  return std::dynamic_pointer_cast<T>(static_cast<Unknown*>(p)->weak_from_this().lock());
}

constexpr uint32_t fourcc(const char (&s)[5])
{
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// XXXXXXXX-0000-0010-8000-00AA00389B71: the identifier of a FourCC or a
// sound format tag.
constexpr Guid fourccGuid(uint32_t code) { return Guid{code, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}}; }
// True (and the code in *code) for an identifier of that family.
bool isFourccGuid(const Guid& g, uint32_t* code = nullptr);

extern const Guid GUID_NULL;
extern const Guid MEDIATYPE_Video, MEDIATYPE_Audio, MEDIATYPE_Interleaved, MEDIATYPE_Stream;
extern const Guid MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YUYV, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24;
extern const Guid MEDIASUBTYPE_PCM, MEDIASUBTYPE_dvsd;
extern const Guid MEDIASUBTYPE_Avi, MEDIASUBTYPE_WAVE, MEDIASUBTYPE_AU, MEDIASUBTYPE_AIFF;
extern const Guid MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1Video, MEDIASUBTYPE_MPEG1Audio, MEDIASUBTYPE_Asf;
extern const Guid FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_WaveFormatEx, FORMAT_None;
extern const Guid TIME_FORMAT_MEDIA_TIME;

// Format blocks, laid out as the files and codecs of this family lay them
// out; read and written through memcpy, never cast in place.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct BitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0, biHeight = 0;
  uint16_t biPlanes = 1, biBitCount = 0;
  uint32_t biCompression = 0, biSizeImage = 0;
  int32_t biXPelsPerMeter = 0, biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0, biClrImportant = 0;
};
struct VideoInfoHeader {
  Rect rcSource, rcTarget;
  uint32_t dwBitRate = 0, dwBitErrorRate = 0;
  int64_t AvgTimePerFrame = 0;
  BitmapInfoHeader bmiHeader;
};
struct VideoInfoHeader2 {
  Rect rcSource, rcTarget;
  uint32_t dwBitRate = 0, dwBitErrorRate = 0;
  int64_t AvgTimePerFrame = 0;
  uint32_t dwInterlaceFlags = 0, dwCopyProtectFlags = 0, dwPictAspectRatioX = 0, dwPictAspectRatioY = 0;
  uint32_t dwControlFlags = 0, dwReserved2 = 0;
  BitmapInfoHeader bmiHeader;
};
#pragma pack(push, 2)
struct WaveFormatEx {
  uint16_t wFormatTag = 0, nChannels = 0;
  uint32_t nSamplesPerSec = 0, nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0, wBitsPerSample = 0, cbSize = 0;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(VideoInfoHeader) == 88);
static_assert(sizeof(VideoInfoHeader2) == 112);
static_assert(sizeof(WaveFormatEx) == 18);
constexpr uint32_t BI_RGB = 0;

struct StreamInfo; // a splitter's description of a compressed stream

struct MediaType {
  Guid majortype, subtype, formattype;
  bool bFixedSizeSamples = false;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  std::vector<uint8_t> format; // the format block
  // What a decoder needs to know of a stream a splitter found.
  std::shared_ptr<const StreamInfo> stream;

  template <class T> void setFormat(const Guid& type, const T& block)
  {
    formattype = type;
    format.resize(sizeof block);
    std::memcpy(format.data(), &block, sizeof block);
  }
  // False when the block is too short for T.
  template <class T> bool getFormat(T* block) const
  {
    if (format.size() < sizeof *block) return false;
    std::memcpy(block, format.data(), sizeof *block);
    return true;
  }
  // Every field null: a type that stands for any type.
  bool empty() const { return majortype.isNull() && subtype.isNull() && formattype.isNull(); }
};

// True when `offered` fits `wanted`, each null identifier of `wanted`
// standing for any value from there on (major type, subtype, format type).
bool matchesPartial(const MediaType& offered, const MediaType& wanted);

// --- counting semaphores -------------------------------------------------------

class Semaphore {
public:
  explicit Semaphore(long initial = 0, long maximum = 0x7fffffff);
  // Adds n counts; false (and nothing added) when that passes the maximum.
  bool release(long n = 1, long* previous = nullptr);
  // Takes one count, waiting at most timeoutMs (< 0: without limit).
  bool wait(int timeoutMs = -1);
  bool tryWait() { return wait(0); }
  // Leaves exactly one count, whatever it held, and wakes one waiter.
  void releaseToOne();
  long count() const;
  // The highest count it ever held.
  long peak() const;

private:
  mutable std::mutex m_lock;
  std::condition_variable m_cond;
  long m_count, m_max, m_peak;
};

// A semaphore released this way never holds more than one count, however
// often it is released.
void ReleaseToOne(Semaphore& s);

// --- samples and allocators -------------------------------------------------------

class Allocator;

class MediaSample {
public:
  explicit MediaSample(long size);
  HRESULT GetPointer(uint8_t** out);
  uint8_t* data() { return m_data.data(); }
  long GetSize() const { return long(m_data.size()); }
  long GetActualDataLength() const { return m_actual; }
  HRESULT SetActualDataLength(long n);
  // S_OK with both times, VFW_E_SAMPLE_TIME_NOT_SET when none were set.
  HRESULT GetTime(int64_t* start, int64_t* end) const;
  HRESULT SetTime(const int64_t* start, const int64_t* end);
  // S_OK and a copy of the type when the sample carries one, else S_FALSE.
  HRESULT GetMediaType(MediaType* out) const;
  HRESULT SetMediaType(const MediaType* mt);
  bool IsPreroll() const { return m_preroll; }
  void SetPreroll(bool b) { m_preroll = b; }
  bool IsDiscontinuity() const { return m_discontinuity; }
  void SetDiscontinuity(bool b) { m_discontinuity = b; }
  bool IsSyncPoint() const { return m_sync; }
  void SetSyncPoint(bool b) { m_sync = b; }
  // Makes room for n bytes (the contents up to the old size stay).
  void reserve(long n);
  // Clears times, flags and type for the next use.
  void reset();

private:
  std::vector<uint8_t> m_data;
  long m_actual = 0;
  int64_t m_start = 0, m_end = 0;
  bool m_hasTime = false, m_preroll = false, m_discontinuity = false, m_sync = false;
  std::unique_ptr<MediaType> m_type;
};

using SamplePtr = std::shared_ptr<MediaSample>;

struct AllocatorProperties {
  long cBuffers = 0, cbBuffer = 0, cbAlign = 1, cbPrefix = 0;
};

// Hands out samples of at least cbBuffer bytes; at most cBuffers idle ones are
// kept for reuse. It never blocks: a stream that holds on to its samples gets
// fresh ones.
class Allocator : public std::enable_shared_from_this<Allocator> {
public:
  virtual ~Allocator() = default;
  virtual HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual);
  virtual HRESULT GetProperties(AllocatorProperties* out);
  HRESULT Commit();
  HRESULT Decommit();
  // A sample of at least max(cbBuffer, minSize) bytes; VFW_E_NOT_COMMITTED
  // while decommitted.
  HRESULT GetBuffer(SamplePtr* out, long minSize = 0);

private:
  void recycle(MediaSample* s);
  std::mutex m_lock;
  AllocatorProperties m_props;
  bool m_set = false, m_committed = false;
  std::vector<std::unique_ptr<MediaSample>> m_free;
};

std::shared_ptr<Allocator> makeAllocator();

// --- pins and filters --------------------------------------------------------------

enum class PinDirection { Input, Output };
enum class FilterState { Stopped, Paused, Running };

class Filter;
class FilterGraph;

extern const Guid IID_IPin, IID_IBaseFilter, IID_IMediaSeeking;
// The roles of capture pins, which FindPin and FindInterface select by.
extern const Guid PIN_CATEGORY_CAPTURE, PIN_CATEGORY_PREVIEW;

class IReferenceClock;

// A pin counts with its filter: a counted pin keeps the filter alive.
class Pin : public virtual Unknown {
public:
  Pin(Filter* filter, std::string name, PinDirection dir) : m_filter(filter), m_name(std::move(name)), m_dir(dir) {}
  virtual ~Pin() = default;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // The pin's role (PIN_CATEGORY_CAPTURE, ...); GUID_NULL for none.
  virtual Guid Category() const { return GUID_NULL; }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  const std::string& Name() const { return m_name; }
  // The id Filter::FindPin looks for; the name unless a pin has another.
  virtual std::string QueryId() const { return m_name; }
  PinDirection QueryDirection() const { return m_dir; }
  Filter* GetFilter() const { return m_filter; }
  Pin* ConnectedTo() const { return m_connected; }
  HRESULT ConnectionMediaType(MediaType* out) const;

  // The types this pin proposes, best first.
  virtual std::vector<MediaType> EnumMediaTypes() { return {}; }
  // S_OK when the pin takes the type.
  virtual HRESULT CheckMediaType(const MediaType& mt) = 0;
  HRESULT QueryAccept(const MediaType& mt) { return CheckMediaType(mt) == S_OK ? S_OK : S_FALSE; }

  // Output pins: connects to `receiver` with `mt` (null or partial: the
  // receiver's types are tried first, then this pin's).
  virtual HRESULT Connect(Pin* receiver, const MediaType* mt);
  // Input pins: the output pin's offer.
  virtual HRESULT ReceiveConnection(Pin* connector, const MediaType& mt);
  HRESULT Disconnect();

  // Streaming side of an input pin.
  virtual HRESULT Receive(const SamplePtr&) { return E_NOTIMPL; }
  virtual HRESULT EndOfStream() { return S_OK; }
  virtual HRESULT BeginFlush() { return S_OK; }
  virtual HRESULT EndFlush() { return S_OK; }
  virtual HRESULT NewSegment(int64_t, int64_t, double) { return S_OK; }
  virtual HRESULT NotifyAllocator(const std::shared_ptr<Allocator>&, bool) { return E_NOTIMPL; }
  virtual HRESULT GetAllocator(std::shared_ptr<Allocator>*) { return E_NOTIMPL; }
  // Input pins: the buffers this pin asks the upstream allocator for
  // (count, size, alignment, prefix); E_NOTIMPL when it asks nothing.
  virtual HRESULT GetAllocatorRequirements(AllocatorProperties*) { return E_NOTIMPL; }
  virtual HRESULT ReceiveCanBlock() { return S_FALSE; }
  virtual HRESULT QueryInternalConnections() { return E_NOTIMPL; }

  // State changes of the owning filter.
  virtual HRESULT Active() { return S_OK; }
  virtual HRESULT Inactive() { return S_OK; }

protected:
  // Called on both sides once a type is agreed; a failure undoes the connection.
  virtual HRESULT CompleteConnect(Pin*) { return S_OK; }
  virtual void BreakConnect() {}
  void setConnection(Pin* other, const MediaType& mt);

  Filter* m_filter;
  std::string m_name;
  PinDirection m_dir;
  Pin* m_connected = nullptr;
  MediaType m_mt;
};

class BaseInputPin : public Pin {
public:
  BaseInputPin(Filter* filter, std::string name) : Pin(filter, std::move(name), PinDirection::Input) {}
  // Refuses samples while the filter is stopped or the pin flushes, and
  // checks a type that a sample carries.
  HRESULT Receive(const SamplePtr& sample) override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NotifyAllocator(const std::shared_ptr<Allocator>& a, bool readOnly) override;
  HRESULT GetAllocator(std::shared_ptr<Allocator>* out) override;
  bool IsFlushing() const { return m_flushing.load(); }
  HRESULT Inactive() override;

protected:
  void BreakConnect() override;
  std::atomic<bool> m_flushing{false};
  std::shared_ptr<Allocator> m_allocator;
  std::mutex m_allocLock;
};

class BaseOutputPin : public Pin {
public:
  BaseOutputPin(Filter* filter, std::string name) : Pin(filter, std::move(name), PinDirection::Output) {}
  HRESULT ReceiveConnection(Pin*, const MediaType&) override { return E_UNEXPECTED; }
  HRESULT GetDeliveryBuffer(SamplePtr* out, long minSize = 0);
  HRESULT Deliver(const SamplePtr& s);
  HRESULT DeliverEndOfStream();
  HRESULT DeliverBeginFlush();
  HRESULT DeliverEndFlush();
  HRESULT DeliverNewSegment(int64_t start, int64_t stop, double rate);
  HRESULT Active() override;
  HRESULT Inactive() override;

protected:
  HRESULT CompleteConnect(Pin* receiver) override;
  void BreakConnect() override;
  // Decides the buffers on the allocator the connection will use: the
  // downstream pin's request in (zeros when it asks nothing), the properties
  // set on the allocator, and whether this pin can live with what it granted
  // as the result. A failure undoes the connection. By default: the pin's
  // own counts and sizes (the form below), never less than the request, and
  // whatever the allocator grants.
  virtual HRESULT DecideBufferSize(Allocator* allocator, const AllocatorProperties& request);
  // How many buffers of what size a pin asks for that takes any grant.
  virtual void DecideBufferSize(AllocatorProperties*) {}
  // Asks for at least count buffers of size bytes (or the request's, when
  // more) and refuses a grant of fewer or smaller ones.
  static HRESULT DecideAtLeast(Allocator* allocator, const AllocatorProperties& request, long count, long size);
  std::shared_ptr<Allocator> m_allocator;
};

class Filter : public virtual Unknown {
public:
  // `lock` guards the state; it is the filter's own unless the filter's owner
  // hands one in.
  explicit Filter(std::recursive_mutex* lock = nullptr) : m_lock(lock ? lock : &m_ownLock) {}
  virtual ~Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  virtual int GetPinCount() = 0;
  virtual Pin* GetPin(int n) = 0;
  // The pin whose id (Pin::QueryId) is id, counted; VFW_E_NOT_FOUND when none is.
  HRESULT FindPin(const std::string& id, Pin** out);
  virtual HRESULT Stop();
  virtual HRESULT Pause();
  virtual HRESULT Run(int64_t tStart);
  virtual HRESULT GetState(int timeoutMs, FilterState* st);
  FilterState state() const { return m_state.load(); }

  const std::string& Name() const { return m_name; }
  FilterGraph* Graph() const { return m_graph; }
  void JoinFilterGraph(FilterGraph* graph, const std::string& name)
  {
    m_graph = graph;
    m_name = name;
  }

  std::recursive_mutex& lock() { return *m_lock; }

  // The graph's reference clock, which the graph holds while it is set.
  virtual HRESULT SetSyncSource(IReferenceClock* clock)
  {
    m_clock = clock;
    return S_OK;
  }
  IReferenceClock* SyncSource() const { return m_clock; }

protected:
  IReferenceClock* m_clock = nullptr;
  std::recursive_mutex m_ownLock;
  std::recursive_mutex* m_lock;
  std::atomic<FilterState> m_state{FilterState::Stopped};
  std::string m_name;
  FilterGraph* m_graph = nullptr;
};

using FilterPtr = std::shared_ptr<Filter>;

// A filter that makes what it delivers out of what it receives (a
// compressor, a converter, a decoder, an encoder) and keeps, between
// samples, state that belongs to one run of its graph: the time stamp it
// gave last, what it counted, an encoder's position in its stream. A run
// starts when the filter leaves Stopped and ends when it stops again;
// StartRun makes that state anew, so that every run starts from what a
// fresh filter holds, whatever the run before left.
class CopyingFilter : public Filter {
public:
  using Filter::Filter;
  // From Stopped: StartRun before any sample can come; its failure leaves
  // the filter stopped.
  HRESULT Pause() override;
  // EndRun once the pins are inactive.
  HRESULT Stop() override;

protected:
  // Called under the filter lock, with no sample on its way through.
  virtual HRESULT StartRun() { return S_OK; }
  virtual void EndRun() {}
};


// A filter whose stream positions can be set: the graph's seeking goes to it.
class Seekable : public virtual Unknown {
public:
  virtual ~Seekable() = default;
  // The length of the streams it delivers on connected pins.
  virtual HRESULT GetDuration(int64_t* duration) = 0;
  // Makes the next samples start at `position` (their times restart at 0).
  virtual HRESULT SeekTo(int64_t position) = 0;
};

// Pins of a filter by direction or by major type.
Pin* FindPinByDirection(Filter* f, PinDirection dir);
// The first pin of that direction offering a type of `major`; its subtype in *subtype.
Pin* FindPinByMajorType(Filter* f, const Guid& major, PinDirection dir, Guid* subtype = nullptr);
Pin* FindInputPin(Filter* f);

} // namespace fg
