// The graph owner: graph lifetime and state, and the helpers every node goes
// through.
#include "kvgraphbase.h"

#include "kvdeviceinfo.h"
#include "kvhelpers.h"

#include <QPointer>

using namespace fg;

// Creates and tears down one filter graph with its builder, control and event interfaces, and
// wraps the calls nodes make on it. createGraph must come before helpers that need the graph or
// builder, which otherwise return early. Calls into the layer mostly run through guarded, which
// turns an exception into an error code, and their results land in m_lastResult, where the next
// call overwrites them. While the graph exists, a timer drains its event queue into signals.
QString kvPointerText(const void* p)
{
  if (!p) return QStringLiteral("NULL");
  if (kvIsFillWord(p)) return QStringLiteral("BAD");
  // Sixteen upper-case hex digits, zero-padded: address 0x1a2b prints as @0000000000001A2B.
  return QLatin1Char('@') + QString::number(quint64(reinterpret_cast<uintptr_t>(p)), 16).toUpper().rightJustified(16, QLatin1Char('0'));
}

// The address is printed after the release, when the object may be gone, so shown is used as a
// number and never dereferenced. An exception from Release passes through to releaseOne.
uint32_t kvReleaseTraced(Unknown* object, const void* shown, const char* prefix)
{
  const uint32_t left = object->Release();
  kvTrace(QLatin1String(prefix) + QStringLiteral("ptr=") + kvPointerText(shown) + QStringLiteral(" RefCount=") +
          QString::number(left));
  return left;
}

void kvTrace(const QString& line) { fg::Trace(line.toStdString()); }

KVGraphBase::KVGraphBase(KVWDMCaptureDeviceInfoList* list) : deviceList(list)
{
  setObjectName(QStringLiteral("dshow graph base"));
  if (!list) kvTrace(QStringLiteral("PTR: KVGraphBase - no device info list"));
  // The interval is set here, but polling starts in createGraph, once an event interface exists.
  m_eventPoll.setInterval(kEventPollMs);
  connect(&m_eventPoll, &QTimer::timeout, this, &KVGraphBase::readEvents);
}

KVGraphBase::~KVGraphBase() = default;

// Each step depends on the one before: no graph without a builder, no control or event interface
// without a graph. The members are overwritten without a release, so a second call needs
// destroyGraph first.
void KVGraphBase::createGraph()
{
  try {
    createInstance(&builder, CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
    if (builder) createInstance(&graph, CLSID_FilterGraph, IID_IGraphBuilder);
    if (graph) {
      m_lastResult = builder->SetFiltergraph(graph);
      queryInterface(&control, graph, IID_IMediaControl);
      queryInterface(&events, graph, IID_IMediaEventEx);
      if (events) m_eventPoll.start();
    }
  } catch (...) {
    destroyGraph();
  }
}

void KVGraphBase::destroyGraph()
{
  // Polling ends before the event interface goes. Each release nulls its member, so a repeated
  // call finds nothing left to do.
  m_eventPoll.stop();
  try {
    releaseInterface(&events);
    releaseInterface(&control);
    releaseInterface(&graph);
    releaseInterface(&builder);
  } catch (...) {
  }
}

void KVGraphBase::graphState(long* out)
{
  if (!checkOut(out)) return;
  *out = -1;
  if (!control) return;
  long s = -1;
  // Waits up to 500 ms for a state change under way to finish; one that takes longer is reported
  // as 3.
  m_lastResult = guarded([&] { return control->GetState(500, &s); });
  if (m_lastResult == S_OK)
    m_state = s;
  else if (m_lastResult == VFW_S_STATE_INTERMEDIATE)
    m_state = 3;
  else if (m_lastResult == VFW_S_CANT_CUE)
    m_state = 4;
  else
    m_state = -1;
  *out = m_state;
}

void KVGraphBase::setGraphState(long requested)
{
  if (!control) return;
  switch (requested) {
  case 0: m_lastResult = guarded([&] { return control->Stop(); }); break;
  case 1: m_lastResult = guarded([&] { return control->Pause(); }); break;
  case 2: m_lastResult = guarded([&] { return control->Run(); }); break;
  default: break;
  }
  // Any other code, even a success code such as S_FALSE for a change still in progress, leaves
  // m_state alone and sends no signal.
  if (m_lastResult != S_OK) return;
  m_state = requested;
  emit graphStateChanged(requested);
}

void KVGraphBase::readEvents()
{
  // A filter that posts without end cannot hold the GUI thread: what is
  // left waits for the next poll.
  for (int n = 0; n < 256 && events; ++n) {
    long code = 0;
    intptr_t p1 = 0, p2 = 0;
    // A timeout of 0 makes the call return at once, so an empty queue ends the loop without
    // blocking the GUI thread.
    if (guarded([&] { return events->GetEvent(&code, &p1, &p2, 0); }) != S_OK) return;
    // The parameters are freed before the signal goes out, so receivers get them as plain numbers.
    guarded([&] { return events->FreeEventParams(code, p1, p2); });
    // The receiver may tear the graph down: nothing of it is touched after.
    const QPointer<KVGraphBase> alive(this);
    emit graphEvent(code, long(p1), long(p2));
    // The QPointer turns null if a receiver deleted this object; if it merely called destroyGraph,
    // the loop condition sees events as null.
    if (!alive) return;
  }
}

// --- helpers ---------------------------------------------------------------------------------

void KVGraphBase::releaseOne(Unknown* object, const void* shown)
{
  try {
    // The remaining reference count becomes the last result, so a caller interested in an earlier
    // result must read it before releasing.
    m_lastResult = HRESULT(kvReleaseTraced(object, shown, "kill() "));
  } catch (...) {
    m_lastResult = E_POINTER;
  }
}

// Both outs stay null until the object exists; only then does the module handle pass to the
// caller, who must keep the module loaded for as long as the object lives. Every failure path
// frees the module here.
void KVGraphBase::instanceFromFile(void** out, ModuleHandle* module, const QString& path, const Guid& clsid,
                                   const Guid& iid, bool viaFactory)
{
  *out = nullptr;
  *module = nullptr;
  ModuleHandle handle = LoadFilterModule(path.toStdString());
  FilterFileEntry entry = FilterModuleEntry(handle);
  if (!entry) {
    FreeFilterModule(handle);
    m_lastResult = REGDB_E_CLASSNOTREG;
    return;
  }
  void* p = nullptr;
  HRESULT hr;
  if (viaFactory) {
    void* f = nullptr;
    hr = guarded([&] { return entry(&clsid, &IID_IClassFactory, &f); });
    if (succeeded(hr) && f) {
      auto* factory = static_cast<IClassFactory*>(f);
      hr = guarded([&] { return factory->CreateInstance(nullptr, iid, &p); });
      // The class object is needed for the one creation only and must go before the module can be
      // freed below.
      factory->Release();
    }
  } else {
    hr = guarded([&] { return entry(&clsid, &iid, &p); });
  }
  if (failed(hr) || !p) {
    FreeFilterModule(handle);
    // A call that reports success but delivers no object counts as E_FAIL.
    m_lastResult = failed(hr) ? hr : E_FAIL;
    return;
  }
  *out = p;
  *module = handle;
  m_lastResult = S_OK;
}

void KVGraphBase::unload(ModuleHandle* module)
{
  if (!kvIsValidPointer(module) || !*module) return;
  FreeFilterModule(*module);
  *module = nullptr;
}

HRESULT KVGraphBase::addFilterByClsid(IBaseFilter** out, const Guid& clsid, const QString& name)
{
  createInstance(out, clsid, IID_IBaseFilter);
  // If adding fails, the filter stays in out and the caller still has to release it.
  if (kvIsValidPointer(out) && *out) addFilter(*out, name);
  return m_lastResult;
}

HRESULT KVGraphBase::addFilterFromFile(IBaseFilter** out, ModuleHandle* module, const QString& path,
                                       const Guid& clsid, const QString& name)
{
  createInstanceFromFile(out, module, path, clsid, IID_IBaseFilter, true);
  if (kvIsValidPointer(out) && *out) addFilter(*out, name);
  return m_lastResult;
}

// Walks the category and binds the first device whose display name contains part. If binding
// fails, out stays null and later matches are tried.
void KVGraphBase::makeFilterEnum(IBaseFilter** out, const Guid& category, const QString& part, const QString& name)
{
  if (!checkOut(out)) return;
  *out = nullptr;
  kvTrace(QStringLiteral("makeFilterEnum(): searching clsidCategory=DevEnumCategory") + guidText(category) +
          QStringLiteral(" sDisplayNamePart='") + part + QLatin1Char('\''));
  ICreateDevEnum* devEnum = nullptr;
  createInstance(&devEnum, CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  IEnumMoniker* monikers = nullptr;
  if (devEnum) {
    m_lastResult = guarded([&] { return devEnum->CreateClassEnumerator(category, &monikers, 0); });
    releaseInterface(&devEnum);
  }
  // An empty category yields a success code with no enumerator, so the pointer is tested rather
  // than the result.
  if (!monikers) {
    m_lastResult = VFW_E_RUNTIME_ERROR;
    return;
  }
  monikers->Reset();
  IMoniker* moniker = nullptr;
  while (guarded([&] { return monikers->Next(1, &moniker, nullptr); }) == S_OK && moniker) {
    // Once a filter is bound, the remaining monikers are just fetched and released.
    if (!*out) {
      std::string display;
      if (succeeded(guarded([&] { return moniker->GetDisplayName(&display); }))) {
        const QString text = QString::fromStdString(display);
        kvTrace(QStringLiteral("DisplayName='") + text + QLatin1Char('\''));
        if (text.contains(part, Qt::CaseSensitive)) {
          bindMoniker(out, moniker, IID_IBaseFilter);
          if (*out) addFilter(*out, name);
        }
      }
    }
    releaseInterface(&moniker);
  }
  releaseInterface(&monikers);
}

void KVGraphBase::addFilter(IBaseFilter* filter, const QString& name)
{
  if (!graph || !checkObject(filter)) return;
  // Only a null name takes this path; an empty but non-null one is passed on as an empty string.
  if (name.isNull()) {
    kvTrace(QStringLiteral("addFilter() warning: filter has no name pFilter=") + kvPointerText(filter));
    m_lastResult = guarded([&] { return graph->AddFilter(filter, static_cast<const char*>(nullptr)); });
    return;
  }
  const std::string text = name.toStdString();
  m_lastResult = guarded([&] { return graph->AddFilter(filter, text.c_str()); });
}

// The match is by substring and the first hit in list order wins. The copy is independent of the
// list, and the caller deletes it.
KVWDMCaptureDeviceInfo* KVGraphBase::findDeviceInfo(const QString& displayName)
{
  if (!deviceList) return nullptr;
  for (const KVWDMCaptureDeviceInfo* info : *deviceList)
    if (info && info->displayName.contains(displayName, Qt::CaseSensitive)) return new KVWDMCaptureDeviceInfo(*info);
  return nullptr;
}

// The filter leaves the graph while the holder's reference still keeps it alive. The reference is
// released even when there is no graph.
void KVGraphBase::removeFilter(IBaseFilter** holder)
{
  if (graph && kvIsValidPointer(holder) && kvIsValidPointer(*holder))
    m_lastResult = guarded([&] { return graph->RemoveFilter(*holder); });
  releaseInterface(holder);
}

void KVGraphBase::removeFilterAndUnload(IBaseFilter** holder, ModuleHandle* module)
{
  if (graph && kvIsValidPointer(holder) && kvIsValidPointer(*holder))
    m_lastResult = guarded([&] { return graph->RemoveFilter(*holder); });
  // The release comes before the unload, because the filter's code lives in the module.
  releaseAndUnload(holder, module);
}

void KVGraphBase::findFilterPin(IPin** out, IBaseFilter* filter, const QString& pinId)
{
  if (!checkOut(out) || !checkObject(filter)) return;
  m_lastResult = guarded([&] { return filter->FindPin(pinId.toStdString(), out); });
}

// ConnectDirect joins the two pins without inserting filters between them. With a null pin or no
// graph nothing happens and the last result keeps its old value.
void KVGraphBase::connectPins(IPin* output, IPin* input, const MediaType* type)
{
  if (!graph || !output || !input || !checkObject(output) || !checkObject(input)) return;
  m_lastResult = guarded([&] { return graph->ConnectDirect(output, input, type); });
}

void KVGraphBase::disconnectPins(IPin* a, IPin* b)
{
  if (!graph || (a && !checkObject(a)) || (b && !checkObject(b))) return;
  // Disconnect breaks only the side it is given, so both pins need a call; the result kept is that
  // of b.
  m_lastResult = guarded([&] { return graph->Disconnect(a); });
  m_lastResult = guarded([&] { return graph->Disconnect(b); });
}

void KVGraphBase::disconnectAndReleasePins(IPin** a, IPin** b)
{
  if (!graph || !kvIsValidPointer(a) || !kvIsValidPointer(b) || !*a || !*b) return;
  disconnectPins(*a, *b);
  releasePin(a);
  releasePin(b);
}

// Makes the filter's clock the time source of the whole graph, through the graph's own
// IMediaFilter. A filter that offers no clock leaves the current one in place.
void KVGraphBase::setReferenceClock(IBaseFilter* filter)
{
  if (!graph || !checkObject(filter)) return;
  IReferenceClock* clock = nullptr;
  IMediaFilter* mediaFilter = nullptr;
  queryInterface(&clock, filter, IID_IReferenceClock);
  queryInterface(&mediaFilter, graph, IID_IMediaFilter);
  if (clock && mediaFilter) m_lastResult = guarded([&] { return mediaFilter->SetSyncSource(clock); });
  releaseInterface(&clock);
  releaseInterface(&mediaFilter);
}
