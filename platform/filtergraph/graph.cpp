// The filter graph: filters by name, connections direct or through a decoder,
// state changes downstream first, and seeking through the splitter. Also the
// filter mapper and the loader of filter files.
#include "internal.h"
#include "klregistry.h"
#include "klcom.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <map>
#include <unistd.h>

namespace fg {

FilterPtr CreateFilter(SystemFilter which)
{
  switch (which) {
  case SystemFilter::AviSplitter:
  case SystemFilter::MPEG1Splitter:
  case SystemFilter::WAVEParser:
    return makeSplitter(which);
  case SystemFilter::DVSplitter:
    return makeDvSplitter();
  case SystemFilter::DVVideoCodec:
    return makeVideoDecoder(true);
  case SystemFilter::AVIDec:
    return makeVideoDecoder(false);
  }
  return nullptr;
}

// --- FilterGraph -------------------------------------------------------------------

FilterGraph::FilterGraph() = default;

FilterGraph::~FilterGraph()
{
  // Filters are stopped while they are still connected and still in the graph, since the state
  // order is worked out from their connections.
  Stop();
  SetSyncSource(nullptr);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Every pin is disconnected while all the filters are still in the list, because a pin's peer
  // belongs to another filter.
  for (auto& f : m_filters)
    for (int i = 0; i < f->GetPinCount(); ++i)
      if (Pin* p = f->GetPin(i)) p->Disconnect();
  // Other holders of a FilterPtr may keep a filter beyond this graph, so each is told that it has
  // left.
  for (auto& f : m_filters) f->JoinFilterGraph(nullptr, std::string());
  // Downstream filters go first, as they were stopped.
  while (!m_filters.empty()) m_filters.pop_back();
}

HRESULT FilterGraph::AddFilter(const FilterPtr& f, const std::string& name)
{
  if (!f) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A filter belongs to one graph at a time; it must be removed from the old one first.
  if (f->Graph()) return VFW_E_WRONG_STATE;
  std::string unique = name;
  // The number is always added to the name asked for, not to the last attempt: a third "Mux"
  // becomes "Mux 0002", not "Mux 0001 0002". The lookup takes m_lock again, which a recursive
  // mutex allows.
  for (int n = 1; FindFilterByName(unique); ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %04d", n);
    unique = name + suffix;
  }
  m_filters.push_back(f);
  f->JoinFilterGraph(this, unique);
  f->SetSyncSource(m_clock);
  // S_FALSE tells the caller that the filter was added under another name; it is still a success.
  return unique == name ? S_OK : S_FALSE;
}

HRESULT FilterGraph::AddFilter(Filter* f, const char* name)
{
  if (!f) return E_POINTER;
  // The graph holds its filters by shared pointer, so a filter for which SharedOf yields none is
  // refused.
  FilterPtr shared = SharedOf(f);
  if (!shared) return E_INVALIDARG;
  return AddFilter(shared, name ? std::string(name) : std::string("Filter"));
}

HRESULT FilterGraph::RemoveFilter(Filter* f)
{
  std::lock_guard<std::recursive_mutex> g(m_lock);
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [f](const FilterPtr& p) { return p.get() == f; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  // A filter leaving the graph takes its clock with it.
  if (m_clock && dynamic_cast<Filter*>(static_cast<Unknown*>(m_clock)) == f) SetSyncSource(nullptr);
  // Stopped before its pins are taken apart. The list entry keeps the filter alive through all
  // these calls.
  f->Stop();
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->ConnectedTo()) Disconnect(p);
  f->JoinFilterGraph(nullptr, std::string());
  const FilterPtr keep = *it; // released after the list is consistent again
  m_filters.erase(it);
  return S_OK;
}

HRESULT FilterGraph::AddSourceFilter(const std::string& file, const std::string& name, FilterPtr* out)
{
  if (file.empty()) return E_INVALIDARG;
  std::error_code ec;
  // The error_code form does not throw: a missing file, a folder and an unreadable path all come
  // back as not found.
  if (!std::filesystem::is_regular_file(file, ec)) return VFW_E_NOT_FOUND;
  auto src = std::make_shared<FileSource>(file);
  const HRESULT hr = AddFilter(src, name);
  if (failed(hr)) return hr;
  if (out) *out = src;
  return S_OK;
}

FilterPtr FilterGraph::FindFilterByName(const std::string& name) const
{
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (auto& f : m_filters)
    if (f->Name() == name) return f;
  return nullptr;
}

std::vector<FilterPtr> FilterGraph::Filters() const
{
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_filters;
}

HRESULT FilterGraph::ConnectDirect(Pin* out, Pin* in, const MediaType* mt)
{
  if (!out || !in) return E_POINTER;
  if (out->QueryDirection() != PinDirection::Output || in->QueryDirection() != PinDirection::Input) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Connections are made only while the graph is stopped, as downstreamFirst derives the order of
  // state changes from them.
  if (m_state != FilterState::Stopped) return VFW_E_WRONG_STATE;
  return out->Connect(in, mt);
}

HRESULT FilterGraph::Connect(Pin* out, Pin* in) { return connectThrough(out, in, 0); }

// Tries the two pins directly, then puts a filter between them and calls itself from that filter's
// output. The depth limits the chain to two added filters: depth 0 may add the first, depth 1 the
// second, and depth 2 only tries the direct connection.
HRESULT FilterGraph::connectThrough(Pin* out, Pin* in, int depth)
{
  // A pin already connected or a graph not stopped ends the search at once, because no filter in
  // between would change that.
  const HRESULT direct = ConnectDirect(out, in, nullptr);
  if (succeeded(direct) || direct == VFW_E_ALREADY_CONNECTED || direct == VFW_E_WRONG_STATE || depth >= 2)
    return direct;
  // A decoder or converter between the two: each the mapper offers for one
  // of the types the output pin proposes, until one leads on to `in`.
  FilterMapper mapper;
  for (const MediaType& mt : out->EnumMediaTypes()) {
    // The lowest merit asked for is one above MERIT_DO_NOT_USE, which leaves out filters
    // registered at that merit or below. The null output types accept whatever a candidate gives,
    // since the next level finds out whether it leads to `in`.
    for (FilterEntry& e :
         mapper.EnumMatchingFilters(false, MERIT_DO_NOT_USE + 1, mt.majortype, mt.subtype, GUID_NULL, GUID_NULL)) {
      FilterPtr f = e.create ? e.create() : nullptr;
      if (!f || failed(AddFilter(f, e.friendlyName))) continue;
      Pin* fin = FindInputPin(f.get());
      if (fin && succeeded(ConnectDirect(out, fin, nullptr))) {
        for (int i = 0; i < f->GetPinCount(); ++i) {
          Pin* fout = f->GetPin(i);
          if (fout && fout->QueryDirection() == PinDirection::Output && !fout->ConnectedTo() &&
              succeeded(connectThrough(fout, in, depth + 1)))
            return S_OK;
        }
      }
      // Removing the candidate also disconnects its pins, which frees `out` for the next one.
      // Filters added at a deeper level have already been removed there.
      RemoveFilter(f.get());
    }
  }
  return VFW_E_CANNOT_CONNECT;
}

HRESULT FilterGraph::Disconnect(Pin* p)
{
  if (!p) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The peer is read before p lets go of it, as both ends have to be disconnected.
  Pin* other = p->ConnectedTo();
  p->Disconnect();
  if (other) other->Disconnect();
  return S_OK;
}

std::vector<Filter*> FilterGraph::downstreamFirst() const
{
  // Each filter's distance from the end of its chain; ends first.
  std::map<Filter*, int> depth;
  // A filter's depth is its longest way to an end: a renderer has 0, a decoder before it 1, a
  // splitter before that 2. If the splitter also feeds the renderer directly, it still gets 2.
  // Depths already found are reused, and the guard ends the recursion after 64 steps should the
  // connections form a loop.
  std::function<int(Filter*, int)> walk = [&](Filter* f, int guard) -> int {
    if (auto it = depth.find(f); it != depth.end()) return it->second;
    int d = 0;
    if (guard < 64)
      for (int i = 0; i < f->GetPinCount(); ++i) {
        Pin* p = f->GetPin(i);
        if (p && p->QueryDirection() == PinDirection::Output && p->ConnectedTo() && p->ConnectedTo()->GetFilter())
          d = std::max(d, 1 + walk(p->ConnectedTo()->GetFilter(), guard + 1));
      }
    depth[f] = d;
    return d;
  };
  std::vector<Filter*> order;
  for (auto& f : m_filters) {
    walk(f.get(), 0);
    order.push_back(f.get());
  }
  // The sort is stable, so filters of equal depth keep the order in which they were added.
  std::stable_sort(order.begin(), order.end(), [&](Filter* a, Filter* b) { return depth[a] < depth[b]; });
  return order;
}

HRESULT FilterGraph::changeState(FilterState to)
{
  std::lock_guard<std::recursive_mutex> g(m_lock);
  HRESULT result = S_OK;
  const std::vector<Filter*> order = downstreamFirst();
  if (to == FilterState::Stopped && m_state != FilterState::Stopped) {
    // Two full rounds of notice come before the first Stop: StopAsked from the ends upward, then
    // BeforeStop from the sources downward. They are sent only when the graph leaves another
    // state, so stopping a stopped graph repeats the Stop calls but not the notices.
    for (Filter* f : order)
      if (auto* notice = dynamic_cast<StopNotice*>(f)) notice->StopAsked();
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (auto* notice = dynamic_cast<StopNotice*>(*it)) notice->BeforeStop();
  }
  for (Filter* f : order) {
    HRESULT hr = to == FilterState::Stopped ? f->Stop() : to == FilterState::Paused ? f->Pause() : f->Run(0);
    // The first failure is the one reported, but the filters after it are still asked to change.
    if (failed(hr) && succeeded(result)) result = hr;
    // A filter that has not finished changing leaves the graph changing too.
    if (hr == S_FALSE && result == S_OK) result = S_FALSE;
  }
  // The graph takes the new state even when a filter failed; m_lastChange keeps the outcome, which
  // both GetState methods report as E_FAIL after a failure.
  m_state = to;
  m_lastChange = result;
  return result;
}

HRESULT FilterGraph::Run() { return changeState(FilterState::Running); }
HRESULT FilterGraph::Pause() { return changeState(FilterState::Paused); }
HRESULT FilterGraph::Stop() { return changeState(FilterState::Stopped); }

HRESULT FilterGraph::GetState(int, FilterState* st)
{
  if (!st) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  *st = m_state;
  return failed(m_lastChange) ? E_FAIL : S_OK;
}

HRESULT FilterGraph::GetState(long timeoutMs, long* state)
{
  if (!state) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  *state = long(m_state);
  HRESULT result = failed(m_lastChange) ? E_FAIL : S_OK;
  // Each filter is given the whole timeout in turn, so the waits can add up. One that is still
  // changing ends the query at once; one that cannot cue replaces the result so far, while a
  // failure does so only if that is still S_OK.
  for (auto& f : m_filters) {
    FilterState fs;
    const HRESULT hr = f->GetState(int(timeoutMs), &fs);
    if (hr == VFW_S_STATE_INTERMEDIATE) return hr;
    if (hr == VFW_S_CANT_CUE || (failed(hr) && result == S_OK)) result = hr;
  }
  return result;
}

HRESULT FilterGraph::SetSyncSource(IReferenceClock* clock)
{
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The new clock is counted before the old one is released, so setting the same clock again
  // cannot destroy it. The old one is let go only after every filter has been given the new one.
  if (clock) clock->AddRef();
  IReferenceClock* old = m_clock;
  m_clock = clock;
  for (auto& f : m_filters) f->SetSyncSource(clock);
  if (old) old->Release();
  return S_OK;
}

HRESULT FilterGraph::GetSyncSource(IReferenceClock** clock)
{
  if (!clock) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  *clock = m_clock;
  if (!m_clock) return S_FALSE;
  // The caller gets its own reference and must release it.
  m_clock->AddRef();
  return S_OK;
}

HRESULT FilterGraph::Notify(long code, intptr_t param1, intptr_t param2)
{
  {
    // Events have their own lock, so a filter's thread can report while another thread holds
    // m_lock for a whole state change.
    std::lock_guard<std::mutex> g(m_eventLock);
    m_events.push_back({code, param1, param2});
  }
  m_eventCond.notify_one();
  return S_OK;
}

HRESULT FilterGraph::GetEvent(long* code, intptr_t* param1, intptr_t* param2, long timeoutMs)
{
  if (!code || !param1 || !param2) return E_POINTER;
  std::unique_lock<std::mutex> g(m_eventLock);
  const auto ready = [this] { return !m_events.empty(); };
  // A negative timeout waits without limit and 0 only looks. The predicate covers an event queued
  // before the wait as well as a wakeup without one.
  if (timeoutMs < 0)
    m_eventCond.wait(g, ready);
  else if (!m_eventCond.wait_for(g, std::chrono::milliseconds(timeoutMs), ready))
    return E_ABORT;
  // Events leave in the order they came, and each is handed to one caller only.
  const Event e = m_events.front();
  m_events.erase(m_events.begin());
  *code = e.code;
  *param1 = e.p1;
  *param2 = e.p2;
  return S_OK;
}

HRESULT FilterGraph::SetTimeFormat(const Guid& format)
{
  return format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT FilterGraph::GetDuration(int64_t* duration)
{
  if (!duration) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The first filter in the order of adding that is Seekable answers for the whole graph;
  // SetPositions picks its filter the same way.
  for (auto& f : m_filters)
    if (auto* s = dynamic_cast<Seekable*>(f.get())) return s->GetDuration(duration);
  return E_NOTIMPL;
}

HRESULT FilterGraph::SetPositions(int64_t* current, int currentFlags, int64_t*, int)
{
  // Without the absolute flag there is nothing to move, and the call succeeds without looking at
  // `current`.
  if ((currentFlags & AbsolutePositioning) == 0) return S_OK;
  if (!current || *current < 0) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (auto& f : m_filters)
    if (auto* s = dynamic_cast<Seekable*>(f.get())) {
      // Counted before the filter is asked, so a seek that fails counts too.
      ++m_seeks;
      return s->SeekTo(*current);
    }
  return E_NOTIMPL;
}

// --- FilterMapper ------------------------------------------------------------------

std::vector<FilterEntry> FilterMapper::EnumMatchingFilters(bool, uint32_t minMerit, const Guid& inMajor,
                                                           const Guid& inSub, const Guid& outMajor, const Guid& outSub)
{
  std::vector<FilterEntry> list;
  // The filters the modules registered in the default category: an input
  // pin taking the type and an output pin giving the one asked for.
  auto matches = [](const RegFilterPin& p, bool output, const Guid& major, const Guid& sub) {
    // A null id matches anything on either side: a null major asks only for a pin in the right
    // direction, and a registered type with a null minor takes every subtype of its major.
    if (p.output != output) return false;
    if (major.isNull()) return true;
    for (const RegPinType& t : p.types)
      if ((t.major.isNull() || t.major == major) && (sub.isNull() || t.minor.isNull() || t.minor == sub)) return true;
    return false;
  };
  for (const RegisteredFilter& f : MapperFilters()) {
    if (!(f.category == CLSID_LegacyAmFilterCategory) || f.data.merit < minMerit) continue;
    // With no output type asked for, `out` starts true and a filter needs no output pin to be
    // listed. Input and output may be satisfied by different pins.
    bool in = false, out = outMajor.isNull();
    for (const RegFilterPin& p : f.data.pins) {
      in = in || matches(p, false, inMajor, inSub);
      out = out || matches(p, true, outMajor, outSub);
    }
    if (!in || !out) continue;
    FilterEntry e;
    e.friendlyName = f.name;
    e.merit = f.data.merit;
    // The class id is captured by value, because the entry is used after this loop has ended.
    // Nothing is created until a caller tries the entry.
    e.create = [clsid = f.clsid]() -> FilterPtr {
      void* p = nullptr;
      // The layer's own converters by its class table, a module's by the file.
      if (failed(CreateInstance(clsid, IID_IBaseFilter, &p))) return nullptr;
      auto* filter = static_cast<Filter*>(p);
      // The shared pointer is taken before the counted reference is given back, so the filter is
      // held throughout.
      FilterPtr shared = SharedOf(filter);
      filter->Release();
      return shared;
    };
    list.push_back(std::move(e));
  }
  const bool video = inMajor == MEDIATYPE_Video;
  // A built-in decoder is offered only when the output asked for is open or of the input's own
  // major type: video in and audio out gets none.
  const int id = (video || inMajor == MEDIATYPE_Audio) && (outMajor.isNull() || outMajor == inMajor)
                     ? codecOfSubtype(inSub, video)
                     : AV_CODEC_ID_NONE;
  const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_decoder(AVCodecID(id)) : nullptr;
  if (codec && MERIT_NORMAL >= minMerit) {
    FilterEntry e;
    e.friendlyName = std::string(codec->name) + " decoder";
    e.merit = MERIT_NORMAL;
    if (video)
      e.create = [] { return makeVideoDecoder(false); };
    else
      e.create = [] { return makeAudioDecoder(); };
    list.push_back(std::move(e));
  }
  // Highest merit first. Equal merits keep their order, so a registered filter of normal merit
  // comes before the built-in decoder.
  std::stable_sort(list.begin(), list.end(), [](const FilterEntry& a, const FilterEntry& b) { return a.merit > b.merit; });
  return list;
}

// --- filter files ------------------------------------------------------------------

std::string hostDir()
{
  // An unreadable link gives an empty string, which LoadFilterFromFile reports as an unregistered
  // class rather than searching a path of "/filters".
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

HRESULT LoadFilterFromFile(const Guid& clsid, const std::string& fileName, FilterPtr* out)
{
  const std::string host = hostDir();
  if (host.empty()) return REGDB_E_CLASSNOTREG;
  return LoadFilterFromFolder(host + "/filters", clsid, fileName, out);
}

HRESULT LoadFilterFromFolder(const std::string& folder, const Guid& clsid, const std::string& fileName, FilterPtr* out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  // A bare file name only, and an absolute folder: dlopen never searches.
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." || fileName == ".." ||
      folder.empty() || folder[0] != '/')
    return REGDB_E_CLASSNOTREG;
  const std::string path = folder + "/" + fileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return REGDB_E_CLASSNOTREG;
  ModuleHandle module = OpenFilterFile(path);
  if (!module) return REGDB_E_CLASSNOTREG;
  const FilterFileEntry entry = FilterModuleEntry(module);
  if (!entry) {
    FreeFilterModule(module);
    return REGDB_E_CLASSNOTREG;
  }
  // The class object when the file offers one, else the filter straight.
  void* obj = nullptr;
  // Both ways go through the same entry point and differ only in the interface asked for. The
  // factory is released as soon as it has made the filter.
  HRESULT hr = entry(&clsid, &IID_IClassFactory, &obj);
  if (succeeded(hr) && obj) {
    auto* factory = static_cast<IClassFactory*>(obj);
    obj = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, &obj);
    factory->Release();
  } else {
    obj = nullptr;
    hr = entry(&clsid, &IID_IBaseFilter, &obj);
  }
  auto* f = static_cast<Filter*>(obj);
  // SharedOf takes its hold first; then the counted reference from creation is released, so that
  // afterwards only `inner` stands for this function's share.
  FilterPtr inner = succeeded(hr) ? SharedOf(f) : nullptr;
  if (f) f->Release();
  if (!inner) {
    inner.reset();
    FreeFilterModule(module);
    // A success code without a usable filter must not reach the caller as success, so it becomes
    // E_FAIL.
    return failed(hr) ? hr : E_FAIL;
  }
  // The module's count is held while the filter lives. Holders that took the
  // filter by pointer (a graph's AddFilter, a counted reference) keep it
  // through its own count, past this pointer: when anything still holds it,
  // or the module says objects of it live on, the count is never given back.
  // (The file stays mapped in any case: OpenFilterFile.)
  *out = FilterPtr(inner.get(), [inner, module](Filter*) mutable {
    // (The filter's control block is the module's code: no pointer to it
    // may outlive the module.)
    std::weak_ptr<Filter> alive = inner;
    // The pointer handed out has a count of its own, and its deleter deletes nothing: it gives up
    // `inner`, and the weak pointer then shows whether that was the last hold on the filter.
    inner.reset();
    const bool held = !alive.expired();
    alive.reset();
    if (held) return;
    using CanUnload = HRESULT (*)();
    // A module that does not export this function is judged by the filter's count alone.
    if (auto canUnload = reinterpret_cast<CanUnload>(dlsym(module, "DllCanUnloadNow")); canUnload && canUnload() != S_OK)
      return;
    FreeFilterModule(module);
  });
  return S_OK;
}

} // namespace fg
