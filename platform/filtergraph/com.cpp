// Counted interfaces, ids, the class table, filter files, the trace and the
// layer's clock.
#include "internal.h"
#include "kldevices.h"
#include "kldvdevice.h"
#include "klregistry.h"
#include "klvfwdialogs.h"

#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <mutex>

namespace fg {

// Gives the filter layer its object model: counted references, interface lookup by id, creation of
// objects by class id, loading of filter modules, a trace output and one shared clock.
// CreateInstance takes a maker from the class table, or turns to CreateRegisteredObject, and the
// new object's QueryInterface then takes the caller's counted reference. Counted references and
// shared_ptr owners work together, because a counted object holds a shared_ptr to itself. The
// class table, the trace sink and the clock state are process-wide, each behind its own mutex, and
// makers and sinks run outside those locks.
std::string GuidText(const Guid& g)
{
  char s[40];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.d1), unsigned(g.d2),
                unsigned(g.d3), g.d4[0], g.d4[1], g.d4[2], g.d4[3], g.d4[4], g.d4[5], g.d4[6], g.d4[7]);
  return s;
}

// --- Unknown ---------------------------------------------------------------------------

namespace {

struct GuidLess {
  bool operator()(const Guid& a, const Guid& b) const
  {
    if (a.d1 != b.d1) return a.d1 < b.d1;
    if (a.d2 != b.d2) return a.d2 < b.d2;
    if (a.d3 != b.d3) return a.d3 < b.d3;
    return std::memcmp(a.d4, b.d4, 8) < 0;
  }
};

using Caster = void* (*)(Unknown*);
// The cast is checked at run time and gives null when the object's class lacks T. The address is
// that of the T part, which may differ from the Unknown's, so a caller must turn the void pointer
// back into exactly T.
template <class T> void* castTo(Unknown* u) { return dynamic_cast<T*>(u); }

// Every interface of the layer: an object answers an id when its class
// derives from the interface.
const std::map<Guid, Caster, GuidLess>& interfaceTable()
{
  static const std::map<Guid, Caster, GuidLess> table{
      {IID_IPin, castTo<Pin>},
      {IID_IBaseFilter, castTo<Filter>},
      {IID_IMediaSeeking, castTo<Seekable>},
      {IID_IIPDVDec, castTo<IPDVDec>},
      {IID_IGraphBuilder, castTo<FilterGraph>},
      {IID_IMediaControl, castTo<IMediaControl>},
      {IID_IMediaFilter, castTo<IMediaFilter>},
      {IID_IMediaEventEx, castTo<IMediaEventEx>},
      {IID_IMediaEventSink, castTo<IMediaEventSink>},
      {IID_IClassFactory, castTo<IClassFactory>},
      {IID_ICaptureGraphBuilder2, castTo<CaptureGraphBuilder>},
      {IID_IReferenceClock, castTo<IReferenceClock>},
      {IID_ICreateDevEnum, castTo<ICreateDevEnum>},
      {IID_IEnumMoniker, castTo<IEnumMoniker>},
      {IID_IMoniker, castTo<IMoniker>},
      {IID_IPropertyBag, castTo<IPropertyBag>},
      {IID_IAMExtDevice, castTo<IAMExtDevice>},
      {IID_IAMExtTransport, castTo<IAMExtTransport>},
      {IID_IAMTimecodeReader, castTo<IAMTimecodeReader>},
      {IID_IAMCameraControl, castTo<IAMCameraControl>},
      {IID_IAMVideoProcAmp, castTo<IAMVideoProcAmp>},
      {IID_IAMAnalogVideoDecoder, castTo<IAMAnalogVideoDecoder>},
      {IID_IAMVideoCompression, castTo<IAMVideoCompression>},
      {IID_IAMVideoControl, castTo<IAMVideoControl>},
      {IID_IKsPropertySet, castTo<IKsPropertySet>},
      {IID_IAMDroppedFrames, castTo<IAMDroppedFrames>},
      {IID_IAMVfwCompressDialogs, castTo<IAMVfwCompressDialogs>},
  };
  return table;
}

} // namespace

// Takes no reference; QueryInterface adds it. An id in the table is settled by its cast alone,
// even when that gives null; captureInterface is asked only about ids the table does not have.
void* Unknown::GetInterface(const Guid& iid)
{
  if (iid == IID_IUnknown) return this;
  const auto& t = interfaceTable();
  const auto it = t.find(iid);
  return it == t.end() ? captureInterface(iid, this) : it->second(this);
}

HRESULT Unknown::QueryInterface(const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  *out = GetInterface(iid);
  if (!*out) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

// The first counted reference stores a shared_ptr to the object in m_self, so the object outlives
// its shared_ptr owners until the last Release. An object that no shared_ptr owns gets an empty
// m_self and is only counted.
uint32_t Unknown::AddRef()
{
  std::lock_guard<std::mutex> g(m_refLock);
  if (m_refs++ == 0) m_self = weak_from_this().lock();
  // The result adds the outside shared_ptr owners, leaving out m_self. With one owner, the first
  // AddRef makes m_refs 1 and use_count 2, so it returns 1 + 1 = 2.
  return m_refs + uint32_t(m_self ? m_self.use_count() - 1 : 0);
}

uint32_t Unknown::Release()
{
  // Declared before the locked block so that it outlives the guard: m_refLock is a member, and
  // ending the object inside the block would destroy a locked mutex. After the reset only locals
  // may be touched.
  std::shared_ptr<Unknown> last;
  uint32_t left;
  {
    std::lock_guard<std::mutex> g(m_refLock);
    // A Release without a matching AddRef changes nothing and does not end an object that
    // shared_ptr owners still hold.
    if (m_refs == 0) return 0;
    left = --m_refs;
    if (m_self) {
      left += uint32_t(m_self.use_count() - 1);
      if (m_refs == 0) last = std::move(m_self);
    }
  }
  // Outside the lock: this may end the object.
  last.reset();
  return left;
}

// A pin with a filter counts on that filter, so holding the pin keeps the whole filter alive.
// Release must take the same route, or the two counts drift apart.
uint32_t Pin::AddRef() { return m_filter ? m_filter->AddRef() : Unknown::AddRef(); }
uint32_t Pin::Release() { return m_filter ? m_filter->Release() : Unknown::Release(); }

// --- class table ------------------------------------------------------------------------

namespace {

std::mutex& classLock()
{
  static std::mutex m;
  return m;
}

// Callers hold classLock, also during the first call, which fills the table. Nothing called while
// it is filled may use RegisterClass, since the mutex is not recursive.
std::map<Guid, ClassMaker, GuidLess>& classes()
{
  static std::map<Guid, ClassMaker, GuidLess> t = [] {
    std::map<Guid, ClassMaker, GuidLess> m;
    m[CLSID_FilterGraph] = [] { return std::make_shared<FilterGraph>(); };
    m[CLSID_CaptureGraphBuilder2] = [] { return std::make_shared<CaptureGraphBuilder>(); };
    m[CLSID_SystemDeviceEnum] = makeDeviceEnumerator;
    m[CLSID_FilterMapper2] = makeFilterMapper;
    const std::pair<const Guid*, SystemFilter> system[] = {
        {&CLSID_AviSplitter, SystemFilter::AviSplitter}, {&CLSID_MPEG1Splitter, SystemFilter::MPEG1Splitter},
        {&CLSID_WAVEParser, SystemFilter::WAVEParser},   {&CLSID_DVSplitter, SystemFilter::DVSplitter},
        {&CLSID_DVVideoCodec, SystemFilter::DVVideoCodec}, {&CLSID_AVIDec, SystemFilter::AVIDec},
    };
    // The init capture copies the value, because C++17 does not let a lambda capture a structured
    // binding by name.
    for (const auto& [id, which] : system) m[*id] = [which = which] { return std::shared_ptr<Unknown>(CreateFilter(which)); };
    m[CLSID_DVMux] = [] { return std::shared_ptr<Unknown>(makeDvMux()); };
    addCaptureClasses([&m](const Guid& id, ClassMaker make) { m[id] = std::move(make); });
    return m;
  }();
  return t;
}

// Holds no time of its own: every instance reads ClockTime, so all of them follow the manual clock
// together.
class SystemClock : public IReferenceClock {
public:
  HRESULT GetTime(int64_t* time) override
  {
    if (!time) return E_POINTER;
    *time = ClockTime();
    return S_OK;
  }
};

class Factory : public IClassFactory {
public:
  explicit Factory(ClassMaker make) : m_make(std::move(make)) {}
  HRESULT CreateInstance(Unknown* outer, const Guid& iid, void** out) override
  {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    std::shared_ptr<Unknown> obj = m_make ? m_make() : nullptr;
    if (!obj) return E_OUTOFMEMORY;
    // The local shared_ptr goes away on return. On success the reference taken here keeps the
    // object; on failure the object ends with it.
    return obj->QueryInterface(iid, out);
  }

private:
  ClassMaker m_make;
};

} // namespace

void RegisterClass(const Guid& clsid, ClassMaker make)
{
  std::lock_guard<std::mutex> g(classLock());
  classes()[clsid] = std::move(make);
}

HRESULT UnregisterClass(const Guid& clsid)
{
  std::lock_guard<std::mutex> g(classLock());
  return classes().erase(clsid) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CreateInstance(const Guid& clsid, const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  ClassMaker make;
  // Settled before the table is searched, so a maker registered under this id is not used here.
  if (clsid == CLSID_SystemClock) {
    make = [] { return std::make_shared<SystemClock>(); };
  } else {
    // Only the copy of the maker happens under the lock. The maker runs after it is released and
    // may itself create or register classes.
    std::lock_guard<std::mutex> g(classLock());
    const auto it = classes().find(clsid);
    if (it != classes().end()) make = it->second;
  }
  // A class of a module, as the registry file names it.
  if (!make) return CreateRegisteredObject(clsid, iid, out);
  std::shared_ptr<Unknown> obj = make ? make() : nullptr;
  if (!obj) return E_OUTOFMEMORY;
  return obj->QueryInterface(iid, out);
}

std::shared_ptr<IClassFactory> MakeClassFactory(ClassMaker make) { return std::make_shared<Factory>(std::move(make)); }

// Serves a module's class entry: a request for IClassFactory gets a factory around the maker,
// while any other id makes an instance at once and asks that for the interface.
HRESULT AnswerClassObject(const ClassMaker& make, const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IClassFactory) return MakeClassFactory(make)->QueryInterface(iid, out);
  std::shared_ptr<Unknown> obj = make ? make() : nullptr;
  if (!obj) return E_OUTOFMEMORY;
  return obj->QueryInterface(iid, out);
}

// --- filter files -------------------------------------------------------------------------

ModuleHandle OpenFilterFile(const std::string& path)
{
  // A name without a slash would make dlopen search the system's library paths, so only absolute
  // paths go through.
  if (path.empty() || path[0] != '/') return nullptr;
  // A file without the class entry is no filter module: it is let go again
  // at once. A module is then kept mapped for good.
  void* probe = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!probe) return nullptr;
  if (!dlsym(probe, "DllGetClassObject")) {
    dlclose(probe);
    return nullptr;
  }
  // RTLD_NOLOAD reopens the module already in memory and adds RTLD_NODELETE to it. This must come
  // before the probe is closed, or the module could be unloaded and the reopening would find
  // nothing.
  void* kept = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE | RTLD_NOLOAD);
  dlclose(probe);
  return kept;
}

// Maps a file name to a module in the host's filters directory: "C:\fx\Blur.ax" becomes "Blur.ax",
// then "Blur", then "<host>/filters/Blur.so". Letter case is kept, and a name ending in a slash
// leaves nothing and gives null.
ModuleHandle LoadFilterModule(const std::string& fileName)
{
  // Whatever path the caller names, only the base name counts.
  std::string base = fileName;
  if (const auto slash = base.find_last_of("/\\"); slash != std::string::npos) base.erase(0, slash + 1);
  // Only the last extension goes, so "a.b.ax" becomes "a.b"; a dot in first place is part of the
  // name.
  if (const auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.erase(dot);
  if (base.empty() || base == "." || base == "..") return nullptr;
  const std::string host = hostDir();
  if (host.empty() || host[0] != '/') return nullptr;
  const std::string path = host + "/filters/" + base + ".so";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  return OpenFilterFile(path);
}

FilterFileEntry FilterModuleEntry(ModuleHandle module)
{
  return module ? reinterpret_cast<FilterFileEntry>(dlsym(module, "DllGetClassObject")) : nullptr;
}

void FreeFilterModule(ModuleHandle module)
{
  // Gives back the handle only. A module from OpenFilterFile stays mapped, so code pointers and
  // objects from it remain usable.
  if (module) dlclose(module);
}

// --- trace -------------------------------------------------------------------------------------

namespace {
std::mutex& traceLock()
{
  static std::mutex m;
  return m;
}
TraceSink& traceSink()
{
  static TraceSink s;
  return s;
}
} // namespace

// The sink is copied under the lock and called without it, so it may call Trace or SetTraceSink
// itself. A sink just replaced can therefore still receive a line from another thread.
void Trace(const std::string& line)
{
  TraceSink sink;
  {
    std::lock_guard<std::mutex> g(traceLock());
    sink = traceSink();
  }
  if (sink) sink(line);
}

// Returns the previous sink so that a caller can put it back; an empty sink turns tracing off.
TraceSink SetTraceSink(TraceSink sink)
{
  std::lock_guard<std::mutex> g(traceLock());
  TraceSink old = std::move(traceSink());
  traceSink() = std::move(sink);
  return old;
}

// --- clock ------------------------------------------------------------------------------------

namespace {
struct ClockState {
  std::mutex lock;
  bool manual = false;
  int64_t manualTime = 0; // 100 ns
};
ClockState& clockState()
{
  static ClockState c;
  return c;
}
int64_t steadyTime()
{
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}
} // namespace

int64_t ClockTime()
{
  ClockState& c = clockState();
  std::lock_guard<std::mutex> g(c.lock);
  return c.manual ? c.manualTime : steadyTime();
}

uint32_t TickCount() { return uint32_t(ClockTime() / 10000); }

void SetClockManual(bool manual)
{
  ClockState& c = clockState();
  std::lock_guard<std::mutex> g(c.lock);
  // Manual time starts at the present reading, so switching over causes no jump; a repeated call
  // keeps the time reached. Switching back returns to the steady clock, which may lie behind an
  // advanced manual time.
  if (manual && !c.manual) c.manualTime = steadyTime();
  c.manual = manual;
}

bool ClockManual()
{
  ClockState& c = clockState();
  std::lock_guard<std::mutex> g(c.lock);
  return c.manual;
}

void AdvanceClock(int64_t milliseconds)
{
  ClockState& c = clockState();
  std::lock_guard<std::mutex> g(c.lock);
  // 40 ms adds 400,000 units. Outside manual mode the sum has no effect, since ClockTime ignores
  // it and SetClockManual overwrites it on entry.
  c.manualTime += milliseconds * 10000;
}

} // namespace fg
