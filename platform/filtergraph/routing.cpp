// The capture graph builder's routing for capture devices: the capture form
// of the file output, rendering by pin category with the smart tee and the
// default renderer, stream control by category, and the removal of what
// lies downstream of a filter. Also the analog side's ids and interfaces.
#include "internal.h"
#include "klanalog.h"
#include "klcapture.h"

namespace fg {

namespace {

// The cast is made while the type is still known, so the address is that of the T part of the
// object. Whoever takes the void pointer must cast it back to exactly T. An object without that
// interface gives null.
template <class T> void* castTo(Unknown* u) { return dynamic_cast<T*>(u); }

// The deepest chain of filters the downstream removal follows.
constexpr int kMaxDepth = 64;
} // namespace

const Guid MEDIASUBTYPE_YUY2 = fourccGuid(fourcc("YUY2"));

// Answers the crossbar and stream configuration ids by a cross-cast of the object and leaves the
// other ids to tunerInterface. Null for a known id means that the object does not implement it.
void* analogInterface(const Guid& iid, Unknown* object)
{
  if (iid == IID_IAMCrossbar) return castTo<IAMCrossbar>(object);
  if (iid == IID_IAMStreamConfig) return castTo<IAMStreamConfig>(object);
  return tunerInterface(iid, object);
}

namespace {

// A null pointer and a null id both stand for "no wish", so callers can pass on their optional
// arguments unchecked.
bool sameOrAny(const Guid* wanted, const Guid& have) { return !wanted || wanted->isNull() || *wanted == have; }

// Whether the pin carries (or offers) that major type.
bool carries(Pin* p, const Guid* type)
{
  if (!type || type->isNull()) return true;
  MediaType mt;
  // A connected pin is judged by the type it agreed on, even if it offers others. The offered
  // types count when it is unconnected or its connection type cannot be read.
  if (p->ConnectedTo() && succeeded(p->ConnectionMediaType(&mt))) return mt.majortype == *type;
  for (const MediaType& offered : p->EnumMediaTypes())
    if (offered.majortype == *type) return true;
  return false;
}

// The filter's first output pin of that category and type.
Pin* outputOf(Filter* f, const Guid* category, const Guid* type, bool unconnectedOnly)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Pin* p = f->GetPin(i);
    if (!p || p->QueryDirection() != PinDirection::Output || !sameOrAny(category, p->Category())) continue;
    // Callers that look for a pin to connect ask for unconnected ones. RenderStream also looks for
    // pins already in use, to find a tee that an earlier call put behind the capture pin.
    if (unconnectedOnly && p->ConnectedTo()) continue;
    if (carries(p, type)) return p;
  }
  return nullptr;
}

Pin* freeInput(Filter* f)
{
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == PinDirection::Input && !p->ConnectedTo()) return p;
  return nullptr;
}

// The smart tee the pin feeds, if it feeds one.
Filter* teeBehind(Pin* p)
{
  Pin* other = p->ConnectedTo();
  return other && isSmartTee(other->GetFilter()) ? other->GetFilter() : nullptr;
}

FilterPtr makeByClass(const Guid& clsid)
{
  void* p = nullptr;
  if (failed(CreateInstance(clsid, IID_IBaseFilter, &p))) return nullptr;
  auto* f = static_cast<Filter*>(p);
  // CreateInstance hands over a counted reference. The shared pointer is taken before that
  // reference is released, as the release could otherwise drop the last one and destroy the
  // filter.
  FilterPtr shared = SharedOf(f);
  f->Release();
  return shared;
}

} // namespace

// Builds the file end of a capture graph: an AVI mux wired to a file writer. On success the caller
// gets the mux, to use as the sink of RenderStream, and the writer's file interface if it asked
// for it. Only the AVI subtype with a non-empty name is taken.
HRESULT CaptureGraphBuilder::SetOutputFileName(const Guid& subtype, const std::string& file, Filter** mux,
                                               IFileSinkFilter** sink)
{
  if (!m_graph) return E_UNEXPECTED;
  if (!mux) return E_POINTER;
  *mux = nullptr;
  if (sink) *sink = nullptr;
  if (!(subtype == MEDIASUBTYPE_Avi) || file.empty()) return E_INVALIDARG;
  FilterPtr m = makeByClass(CLSID_AviDest), w = makeByClass(CLSID_FileWriter);
  auto* fileSink = dynamic_cast<IFileSinkFilter*>(w.get());
  if (!m || !fileSink) return E_FAIL;
  // The name is set before the graph is touched, so a refused name leaves the graph as it was.
  HRESULT hr = fileSink->SetFileName(file, nullptr);
  if (failed(hr)) return hr;
  hr = m_graph->AddFilter(m, "AVI Mux");
  if (succeeded(hr)) hr = m_graph->AddFilter(w, "File Writer");
  if (succeeded(hr)) {
    Pin* out = outputOf(m.get(), nullptr, nullptr, true);
    Pin* in = freeInput(w.get());
    hr = out && in ? m_graph->ConnectDirect(out, in, nullptr) : VFW_E_NOT_FOUND;
  }
  // Either both filters stay, connected, or both are taken out again, whichever step failed.
  if (failed(hr)) {
    m_graph->RemoveFilter(w.get());
    m_graph->RemoveFilter(m.get());
    return hr;
  }
  // The local shared pointers end with this call. The raw pointers given out therefore carry a
  // reference of their own, which the caller has to release.
  m->AddRef();
  *mux = m.get();
  if (sink) {
    fileSink->AddRef();
    *sink = fileSink;
  }
  return S_OK;
}

// Works in three steps: pick the output pin to start from, lead it through the optional
// intermediate filter, then connect it to the sink or, without one, to the default renderer. The
// source may be a pin, for which the category is not looked at, or a filter.
HRESULT CaptureGraphBuilder::RenderStream(const Guid* category, const Guid* type, Unknown* source,
                                          Filter* intermediate, Filter* sink)
{
  if (!m_graph) return E_UNEXPECTED;
  if (!source) return E_POINTER;
  HRESULT result = S_OK;
  Pin* out = nullptr;
  if (auto* pin = dynamic_cast<Pin*>(source)) {
    if (pin->QueryDirection() == PinDirection::Output && !pin->ConnectedTo() && carries(pin, type)) out = pin;
  } else if (auto* filter = dynamic_cast<Filter*>(source)) {
    const bool capture = category && *category == PIN_CATEGORY_CAPTURE;
    const bool preview = category && *category == PIN_CATEGORY_PREVIEW;
    Pin* capturePin = outputOf(filter, &PIN_CATEGORY_CAPTURE, type, false);
    // The capture pin is looked up whether connected or not, because the first of two calls
    // (capture, then preview) has already connected it to the tee. Only a filter without a preview
    // pin of its own takes this branch.
    if ((capture || preview) && capturePin && !outputOf(filter, &PIN_CATEGORY_PREVIEW, type, false)) {
      // One pin for both: a smart tee behind it gives each its own output.
      Filter* tee = teeBehind(capturePin);
      // A capture pin that is connected to something other than a smart tee gets no tee. `out`
      // then stays null and the call ends with VFW_E_NOT_FOUND.
      if (!tee && !capturePin->ConnectedTo()) {
        FilterPtr made = makeByClass(CLSID_SmartTee);
        if (!made) return E_FAIL;
        HRESULT hr = m_graph->AddFilter(made, "Smart Tee");
        if (succeeded(hr)) hr = m_graph->ConnectDirect(capturePin, freeInput(made.get()), nullptr);
        if (failed(hr)) {
          m_graph->RemoveFilter(made.get());
          return hr;
        }
        // `made` ends with this block; from here on the graph's reference keeps the tee alive.
        tee = made.get();
      }
      // The type is not asked again, since the capture pin was already chosen by it. The category
      // picks the tee's own capture or preview output, if that is still free.
      if (tee) out = outputOf(tee, category, nullptr, true);
      // A success code: it tells the caller that the preview comes from the capture pin, and is
      // returned in place of S_OK if the rest succeeds.
      if (preview) result = VFW_S_NOPREVIEWPIN;
    } else {
      out = outputOf(filter, category, type, true);
    }
  } else {
    return E_NOINTERFACE;
  }
  if (!out) return VFW_E_NOT_FOUND;

  if (intermediate) {
    Pin* in = freeInput(intermediate);
    if (!in) return VFW_E_NOT_FOUND;
    const HRESULT hr = m_graph->Connect(out, in);
    if (failed(hr)) return hr;
    // The stream goes on from the first free output of the intermediate filter, whatever its
    // category or type.
    out = outputOf(intermediate, nullptr, nullptr, true);
    if (!out) return VFW_E_NOT_FOUND;
  }
  if (sink) {
    Pin* in = freeInput(sink);
    if (!in) return VFW_E_NOT_FOUND;
    const HRESULT hr = m_graph->Connect(out, in);
    return failed(hr) ? hr : result;
  }
  return renderDefault(out, result);
}

// Adds a filter of that class under that name and connects `out` to its
// free input; the filter on success.
FilterPtr CaptureGraphBuilder::addConnected(Pin* out, const Guid& clsid, const char* name, HRESULT* hr)
{
  FilterPtr f = makeByClass(clsid);
  if (!f) {
    *hr = REGDB_E_CLASSNOTREG;
    return nullptr;
  }
  *hr = m_graph->AddFilter(f, name);
  if (succeeded(*hr)) {
    Pin* in = freeInput(f.get());
    *hr = in ? m_graph->Connect(out, in) : VFW_E_NOT_FOUND;
  }
  // On failure the filter leaves the graph again and the reason stays in `hr`, so a caller needs
  // to undo just the filters it added before.
  if (failed(*hr)) {
    m_graph->RemoveFilter(f.get());
    return nullptr;
  }
  return f;
}

// The order of the tests decides: interleaved streams first, then sound, then pictures. `result`
// is the success code to return, which lets the notice about the missing preview pin through.
HRESULT CaptureGraphBuilder::renderDefault(Pin* out, HRESULT result)
{
  HRESULT hr = S_OK;
  // Interleaved DV: split, pictures through the DV decoder, sound to the
  // sound renderer (a stream without sound leaves that pin unconnected).
  if (carries(out, &MEDIATYPE_Interleaved)) {
    FilterPtr splitter = addConnected(out, CLSID_DVSplitter, "DV Splitter", &hr);
    if (!splitter) return hr;
    Pin* video = outputOf(splitter.get(), nullptr, &MEDIATYPE_Video, true);
    FilterPtr decoder = video ? addConnected(video, CLSID_DVVideoCodec, kDvVideoDecoderName, &hr) : nullptr;
    Pin* pictures = decoder ? outputOf(decoder.get(), nullptr, &MEDIATYPE_Video, true) : nullptr;
    // If any link of the picture path is missing, the filters added so far are removed. `hr` is
    // still S_OK when a pin was not found rather than refused, hence the substitute error.
    if (!pictures || !addConnected(pictures, CLSID_VideoRenderer, "Video Renderer", &hr)) {
      if (decoder) m_graph->RemoveFilter(decoder.get());
      m_graph->RemoveFilter(splitter.get());
      return failed(hr) ? hr : VFW_E_CANNOT_CONNECT;
    }
    // The outcome of the sound branch does not change the return value: pictures without sound
    // count as rendered.
    if (Pin* sound = outputOf(splitter.get(), nullptr, &MEDIATYPE_Audio, true))
      addConnected(sound, CLSID_DSoundRender, kAudioRendererName, &hr);
    return result;
  }
  if (carries(out, &MEDIATYPE_Audio))
    return addConnected(out, CLSID_DSoundRender, kAudioRendererName, &hr) ? result : hr;
  // The default renderer shows pictures; other streams have none.
  if (!carries(out, &MEDIATYPE_Video)) return VFW_E_CANNOT_CONNECT;
  FilterPtr renderer = makeByClass(CLSID_VideoRenderer);
  if (!renderer) return REGDB_E_CLASSNOTREG;
  hr = m_graph->AddFilter(renderer, "Video Renderer");
  if (succeeded(hr)) hr = m_graph->Connect(out, freeInput(renderer.get()));
  if (failed(hr)) {
    m_graph->RemoveFilter(renderer.get());
    return hr;
  }
  return result;
}

HRESULT CaptureGraphBuilder::ControlStream(const Guid* category, const Guid* type, Filter* filter,
                                           const int64_t* start, const int64_t* stop, unsigned long startCookie,
                                           unsigned long stopCookie)
{
  if (!m_graph) return E_UNEXPECTED;
  std::vector<FilterPtr> filters;
  // A null filter means every filter of the graph. SharedOf keeps a single one alive during the
  // calls.
  if (filter) {
    filters.push_back(SharedOf(filter));
    if (!filters.back()) return E_POINTER;
  } else {
    filters = m_graph->Filters();
  }
  bool any = false;
  for (const FilterPtr& f : filters)
    for (int i = 0; i < f->GetPinCount(); ++i) {
      Pin* p = f->GetPin(i);
      if (!p || p->QueryDirection() != PinDirection::Output || !sameOrAny(category, p->Category()) ||
          !carries(p, type))
        continue;
      // A pin feeding a smart tee stays on: the tee's outputs are controlled.
      if (teeBehind(p)) continue;
      auto* control = dynamic_cast<IAMStreamControl*>(p);
      if (!control) continue;
      any = true;
      // The first pin that refuses ends the walk; pins handled before it keep their new times.
      // S_FALSE at the end means that no matching pin had stream control.
      HRESULT hr = control->StartAt(start, startCookie);
      if (succeeded(hr)) hr = control->StopAt(stop, false, stopCookie);
      if (failed(hr)) return hr;
    }
  return any ? S_OK : S_FALSE;
}

namespace {

void removeBelow(FilterGraph* graph, Filter* filter, int depth)
{
  if (depth > kMaxDepth) return;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    Pin* p = filter->GetPin(i);
    Pin* other = p ? p->ConnectedTo() : nullptr;
    // Followed from outputs to inputs alone, so what feeds the filter stays.
    if (!other || other->QueryDirection() != PinDirection::Input) continue;
    // Held while it leaves the graph, which may hold its last reference.
    FilterPtr next = SharedOf(other->GetFilter());
    if (!next) continue;
    // The far end goes first: by the time `next` is removed, what hung below it has left the
    // graph. The depth limit ends the descent if the filters form a loop.
    removeBelow(graph, next.get(), depth + 1);
    // Each end of a connection is disconnected by its own call.
    graph->Disconnect(other);
    graph->Disconnect(p);
    graph->RemoveFilter(next.get());
  }
}

} // namespace

// The filter itself stays in the graph; what its outputs lead to is removed.
HRESULT RemoveDownstream(FilterGraph* graph, Filter* filter)
{
  if (!graph || !filter) return E_POINTER;
  removeBelow(graph, filter, 0);
  return S_OK;
}

// Binds the first crossbar device whose friendly name contains one of the board names. S_FALSE
// means that none is present; an error from the bind is passed on. The filter in `out` belongs to
// the caller.
HRESULT BindBoardCrossbar(IBaseFilter** out, std::string* name)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  void* p = nullptr;
  HRESULT hr = CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p);
  if (failed(hr) || !p) return failed(hr) ? hr : E_FAIL;
  auto* devEnum = static_cast<ICreateDevEnum*>(p);
  IEnumMoniker* monikers = nullptr;
  hr = devEnum->CreateClassEnumerator(AM_KSCATEGORY_CROSSBAR, &monikers, 0);
  devEnum->Release();
  if (failed(hr)) return hr;
  // A category without devices succeeds with no enumerator.
  if (!monikers) return S_FALSE;
  static const char* const kBoards[] = {"QMX 80 Crossbar", "QMX 90 Crossbar", "Tarsus Crossbar"};
  hr = S_FALSE;
  IMoniker* moniker = nullptr;
  // S_FALSE doubles as "not found yet". A bind, successful or not, changes `hr` and so ends the
  // loop after that moniker is released.
  while (hr == S_FALSE && monikers->Next(1, &moniker, nullptr) == S_OK && moniker) {
    std::string friendly;
    void* bag = nullptr;
    if (succeeded(moniker->BindToStorage(IID_IPropertyBag, &bag)) && bag) {
      static_cast<IPropertyBag*>(bag)->Read("FriendlyName", &friendly);
      static_cast<IPropertyBag*>(bag)->Release();
    }
    bool board = false;
    // A name that could not be read is empty and matches no board, so the device is passed over.
    for (const char* n : kBoards) board = board || friendly.find(n) != std::string::npos;
    if (board) {
      void* filter = nullptr;
      hr = moniker->BindToObject(IID_IBaseFilter, &filter);
      if (succeeded(hr) && !filter) hr = E_FAIL;
      if (succeeded(hr)) {
        *out = static_cast<IBaseFilter*>(filter);
        // Turns another success code of the bind, such as S_FALSE, into S_OK; S_FALSE would keep
        // the loop going and overwrite the filter.
        hr = S_OK;
        if (name) *name = friendly;
      }
    }
    moniker->Release();
    moniker = nullptr;
  }
  monikers->Release();
  return hr;
}

} // namespace fg
