#pragma once
// The filter graph, the filters this system provides, the filter mapper, the
// loader of filter files and the media detector.
//
// The file source and the splitters (AVI, MPEG, WAVE, DV) stand on
// libavformat, the decoders on libavcodec, which hand over their pictures and
// sound through libswscale and libswresample in the formats a renderer takes:
// UYVY, YUYV, 32- and 24-bit RGB (bottom row first) and 16-bit PCM at the
// stream's rate and channel count.
#include "klfilterbase.h"

#include <functional>

namespace fg {

// The filters of this system, made through CreateFilter only.
enum class SystemFilter {
  AviSplitter,   // AVI files; a type-1 DV stream comes out as one interleaved pin
  MPEG1Splitter, // every other byte stream libavformat knows but AVI and WAVE
  WAVEParser,    // WAVE files
  DVSplitter,    // an interleaved DV stream into DV video and PCM sound
  DVVideoCodec,  // DV video to pictures
  AVIDec,        // any video libavcodec decodes, to pictures
};
FilterPtr CreateFilter(SystemFilter which);

// The source of a file: one output pin of major type MEDIATYPE_Stream whose
// subtype names the kind of bytes the file holds (GUID_NULL: unknown).
class FileSource : public Filter {
public:
  explicit FileSource(std::string path);
  ~FileSource() override;
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override;
  const std::string& path() const { return m_path; }
  // Reads another file: VFW_E_NOT_FOUND when it is not there,
  // VFW_E_WRONG_STATE while the output is connected.
  HRESULT setPath(const std::string& path);

private:
  std::string m_path;
  std::unique_ptr<Pin> m_pin;
};

class IReferenceClock;

// Media control: Run, Pause, Stop and the state read with its intermediate
// answers.
class IMediaControl : public virtual Unknown {
public:
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  // *state 0 stopped, 1 paused, 2 running; VFW_S_STATE_INTERMEDIATE while a
  // filter is still changing, VFW_S_CANT_CUE while a live source pauses.
  virtual HRESULT GetState(long timeoutMs, long* state) = 0;
};

// The graph's reference clock.
class IMediaFilter : public virtual Unknown {
public:
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
};

// The graph's event queue: filters post, the graph's owner reads.
class IMediaEventSink : public virtual Unknown {
public:
  virtual HRESULT Notify(long code, intptr_t param1, intptr_t param2) = 0;
};
class IMediaEventEx : public virtual Unknown {
public:
  // The oldest event; E_ABORT when none arrives within timeoutMs (< 0: no limit).
  virtual HRESULT GetEvent(long* code, intptr_t* param1, intptr_t* param2, long timeoutMs) = 0;
  virtual HRESULT FreeEventParams(long code, intptr_t param1, intptr_t param2) = 0;
};

extern const Guid IID_IGraphBuilder, IID_IMediaControl, IID_IMediaFilter, IID_IMediaEventEx, IID_IMediaEventSink;

class FilterGraph : public IMediaControl, public IMediaFilter, public IMediaEventSink, public IMediaEventEx {
public:
  FilterGraph();
  ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  // The name is made unique in the graph (" 0001", " 0002" appended).
  HRESULT AddFilter(const FilterPtr& f, const std::string& name);
  // Disconnects the filter's pins and drops the graph's reference.
  HRESULT RemoveFilter(Filter* f);
  HRESULT AddSourceFilter(const std::string& file, const std::string& name, FilterPtr* out);
  FilterPtr FindFilterByName(const std::string& name) const;
  // The filters in the order they were added.
  std::vector<FilterPtr> Filters() const;

  // Connects two pins as they are (mt null: any type they agree on).
  HRESULT ConnectDirect(Pin* out, Pin* in, const MediaType* mt);
  // Connects directly, or through a decoder or converter it adds.
  HRESULT Connect(Pin* out, Pin* in);
  HRESULT Disconnect(Pin* p);

  // The same under a name the graph makes up (null name).
  HRESULT AddFilter(Filter* f, const char* name);

  // Media control: every filter, downstream first. S_FALSE when a filter is
  // still changing.
  HRESULT Run() override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  // S_OK in a settled state; E_FAIL when the last change failed.
  HRESULT GetState(int timeoutMs, FilterState* st);
  HRESULT GetState(long timeoutMs, long* state) override;

  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;

  HRESULT Notify(long code, intptr_t param1, intptr_t param2) override;
  HRESULT GetEvent(long* code, intptr_t* param1, intptr_t* param2, long timeoutMs) override;
  HRESULT FreeEventParams(long, intptr_t, intptr_t) override { return S_OK; }

  // Seeking, in TIME_FORMAT_MEDIA_TIME (100 ns) only.
  HRESULT SetTimeFormat(const Guid& format);
  HRESULT GetDuration(int64_t* duration);
  enum { NoPositioning = 0, AbsolutePositioning = 1 };
  HRESULT SetPositions(int64_t* current, int currentFlags, int64_t* stop, int stopFlags);
  // How often SetPositions moved a stream.
  int seekCount() const { return m_seeks.load(); }

private:
  HRESULT connectThrough(Pin* out, Pin* in, int depth);
  std::vector<Filter*> downstreamFirst() const;
  HRESULT changeState(FilterState to);

  mutable std::recursive_mutex m_lock;
  std::vector<FilterPtr> m_filters;
  FilterState m_state = FilterState::Stopped;
  HRESULT m_lastChange = S_OK;
  IReferenceClock* m_clock = nullptr; // counted
  struct Event {
    long code;
    intptr_t p1, p2;
  };
  std::mutex m_eventLock;
  std::condition_variable m_eventCond;
  std::vector<Event> m_events;
  std::atomic<int> m_seeks{0};
};

// The registered decoders: the filters that turn a type into another.
struct FilterEntry {
  std::string friendlyName;
  uint32_t merit = 0;
  std::function<FilterPtr()> create;
};
class FilterMapper {
public:
  // Every filter whose merit is at least minMerit, taking inMajor/inSub and
  // giving outMajor/outSub (GUID_NULL: any), best first.
  std::vector<FilterEntry> EnumMatchingFilters(bool exactMatch, uint32_t minMerit, const Guid& inMajor,
                                               const Guid& inSub, const Guid& outMajor, const Guid& outSub);
};
constexpr uint32_t MERIT_NORMAL = 0x600000;
constexpr uint32_t MERIT_DO_NOT_USE = 0x200000;

// Loads a filter file from <hostdir>/filters/ by absolute path only, never
// through the library search path or the current folder; the file's entry
// "DllGetClassObject" makes the filter. REGDB_E_CLASSNOTREG when the file or
// its entry is missing. The module stays loaded while the filter lives.
HRESULT LoadFilterFromFile(const Guid& clsid, const std::string& fileName, FilterPtr* out);
// The same from another folder (an absolute path).
HRESULT LoadFilterFromFolder(const std::string& folder, const Guid& clsid, const std::string& fileName, FilterPtr* out);
// What a filter file's entry "DllGetClassObject" looks like: the class
// object of clsid (IID_IClassFactory) or straight an object of that class
// answering iid, counted, in *out.
using FilterFileEntry = HRESULT (*)(const Guid* clsid, const Guid* iid, void** out);

// The folder of the running program.
std::string hostDir();

// Frame rate and length of a file's streams.
class MediaDet {
public:
  MediaDet();
  ~MediaDet();
  HRESULT put_Filename(const std::string& file);
  HRESULT get_OutputStreams(long* n);
  HRESULT put_CurrentStream(long n);
  HRESULT get_StreamType(Guid* major);
  HRESULT get_FrameRate(double* fps);
  HRESULT get_StreamLength(double* seconds);

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// The DV decoder's display size: full resolution, half, a quarter and an
// eighth of it each way (DC only).
constexpr int DVRESOLUTION_FULL = 1000, DVRESOLUTION_HALF = 1001, DVRESOLUTION_QUARTER = 1002,
              DVRESOLUTION_DC = 1003;
// Filters that decode DV answer this.
extern const Guid IID_IIPDVDec;
class IPDVDec : public virtual Unknown {
public:
  virtual ~IPDVDec() = default;
  virtual HRESULT put_IPDisplay(int resolution) = 0;
  virtual HRESULT get_IPDisplay(int* resolution) = 0;
};

// The libswscale flags of every picture conversion of the decoders.
extern const int kScaleFlags;
// The same as ffmpeg's "-sws_flags" option writes them.
extern const char* const kScaleFlagsText;

} // namespace fg
