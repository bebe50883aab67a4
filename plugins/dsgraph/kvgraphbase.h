#pragma once
// The graph owner: one filter graph with its capture graph builder, the one
// place through which every node of the library reaches the filter-graph
// layer. Every helper stores the result of the call it made as the last
// result, so a caller can make a chain of calls and look once; helpers never
// throw and return nothing else.

#include "kvcomtrace.h"

#include <QObject>
#include <QString>
#include <QTimer>

class KVWDMCaptureDeviceInfo;
class KVWDMCaptureDeviceInfoList;
class KVWDMCaptureFilter;

class KVGraphBase : public QObject {
  Q_OBJECT
public:
  // A null list is taken (with a debug line); the factory keeps it current.
  explicit KVGraphBase(KVWDMCaptureDeviceInfoList* deviceList);
  // Releases nothing: the owner calls destroyGraph first.
  ~KVGraphBase() override;

  virtual void destroyGraph();
  virtual void createGraph();

  // -1 without a graph or for an unknown answer; 0 stopped, 1 paused, 2
  // running, 3 still changing, 4 a live source paused.
  void graphState(long* state);
  long state() const { return m_state; }
  fg::HRESULT lastResult() const { return m_lastResult; }
  fg::HRESULT setLastResult(fg::HRESULT hr)
  {
    m_lastResult = hr;
    return hr;
  }

  // --- helpers ---------------------------------------------------------------------

  template <class T> void releaseInterface(T** holder)
  {
    if (!kvIsValidPointer(holder)) {
      m_lastResult = fg::E_INVALIDARG;
      return;
    }
    if (!*holder) return;
    if (kvIsFillWord(*holder)) {
      m_lastResult = fg::E_POINTER;
      return;
    }
    releaseOne(static_cast<fg::Unknown*>(*holder), *holder);
    *holder = nullptr;
  }
  void releasePin(fg::IPin** holder) { releaseInterface(holder); }

  template <class T> void createInstance(T** out, const fg::Guid& clsid, const fg::Guid& iid)
  {
    if (!checkOut(out)) return;
    void* p = nullptr;
    m_lastResult = guarded([&] { return fg::CreateInstance(clsid, iid, &p); });
    *out = static_cast<T*>(p);
  }

  // A filter straight from a filter file (the bare name counts: it is
  // loaded as <hostdir>/filters/<base name>.so), with or without its class
  // object. REGDB_E_CLASSNOTREG and both outs empty when the file is missing
  // or lacks its entry.
  template <class T>
  void createInstanceFromFile(T** out, fg::ModuleHandle* module, const QString& path, const fg::Guid& clsid,
                              const fg::Guid& iid, bool viaFactory)
  {
    if (!checkOut(out) || !checkOut(module)) return;
    *out = nullptr;
    void* p = nullptr;
    instanceFromFile(&p, module, path, clsid, iid, viaFactory);
    *out = static_cast<T*>(p);
  }
  template <class T> void releaseAndUnload(T** holder, fg::ModuleHandle* module)
  {
    if (kvIsValidPointer(holder) && *holder) releaseInterface(holder);
    unload(module);
  }

  template <class T, class O> void queryInterface(T** out, O* object, const fg::Guid& iid)
  {
    if (!checkOut(out) || !checkObject(object)) return;
    void* p = nullptr;
    m_lastResult = guarded([&] { return static_cast<fg::Unknown*>(object)->QueryInterface(iid, &p); });
    *out = static_cast<T*>(p);
  }
  template <class T>
  void findInterface(T** out, fg::IBaseFilter* filter, const fg::Guid& iid, const fg::Guid* category = nullptr,
                     const fg::Guid* type = nullptr)
  {
    if (!checkOut(out) || !builder || !checkObject(filter)) return;
    void* p = nullptr;
    m_lastResult = guarded([&] { return builder->FindInterface(category, type, filter, iid, &p); });
    *out = static_cast<T*>(p);
  }
  template <class T> void bindMoniker(T** out, fg::IMoniker* moniker, const fg::Guid& iid)
  {
    if (!checkOut(out) || !checkObject(moniker)) return;
    void* p = nullptr;
    m_lastResult = guarded([&] { return moniker->BindToObject(iid, &p); });
    *out = static_cast<T*>(p);
  }
  template <class T> void bindMonikerStorage(T** out, fg::IMoniker* moniker, const fg::Guid& iid)
  {
    if (!checkOut(out) || !checkObject(moniker)) return;
    void* p = nullptr;
    m_lastResult = guarded([&] { return moniker->BindToStorage(iid, &p); });
    *out = static_cast<T*>(p);
  }

  // Both return the result of the step that decided.
  fg::HRESULT addFilterByClsid(fg::IBaseFilter** out, const fg::Guid& clsid, const QString& name);
  fg::HRESULT addFilterFromFile(fg::IBaseFilter** out, fg::ModuleHandle* module, const QString& path,
                                const fg::Guid& clsid, const QString& name);
  // The first device of the category whose display name holds part
  // (case-sensitive), bound and added under name.
  void makeFilterEnum(fg::IBaseFilter** out, const fg::Guid& category, const QString& part, const QString& name);
  // A null name is passed on (the graph makes one up) with a warning line.
  void addFilter(fg::IBaseFilter* filter, const QString& name);
  // An owned copy of the first device whose display name holds the text.
  KVWDMCaptureDeviceInfo* findDeviceInfo(const QString& displayName);
  void removeFilter(fg::IBaseFilter** holder);
  void removeFilterAndUnload(fg::IBaseFilter** holder, fg::ModuleHandle* module);
  // The source is a filter or a pin.
  template <class O>
  void findPin(fg::IPin** out, O* source, fg::PinDirection direction, const fg::Guid* category, const fg::Guid* type,
               bool unconnected, int index)
  {
    if (!checkOut(out) || !builder || !checkObject(source)) return;
    m_lastResult = guarded([&] {
      return builder->FindPin(static_cast<fg::Unknown*>(source), direction, category, type, unconnected, index, out);
    });
  }
  void findFilterPin(fg::IPin** out, fg::IBaseFilter* filter, const QString& pinId);
  void connectPins(fg::IPin* output, fg::IPin* input, const fg::MediaType* type);
  void disconnectPins(fg::IPin* a, fg::IPin* b);
  // Only with a graph and both pins held; a single held pin stays held.
  void disconnectAndReleasePins(fg::IPin** a, fg::IPin** b);
  void setReferenceClock(fg::IBaseFilter* filter);

  // --- fields ---------------------------------------------------------------------

  fg::IGraphBuilder* graph = nullptr;
  fg::ICaptureGraphBuilder2* builder = nullptr;
  fg::IMediaControl* control = nullptr;
  // Read while the graph exists: every event goes out as graphEvent, so the
  // queue never grows and a tool hears of a lost device or a failed write.
  fg::IMediaEventEx* events = nullptr;
  KVWDMCaptureDeviceInfoList* deviceList = nullptr; // not owned
  KVWDMCaptureFilter* captureFilter = nullptr;      // set by the WDM capture filter while it exists

  // Milliseconds between two readings of the event queue.
  static constexpr int kEventPollMs = 100;

public slots:
  // 0 stop, 1 pause, 2 run; the state follows (and graphStateChanged tells)
  // only a command that answered 0.
  void setGraphState(long state);
  // Takes every event waiting in the graph's queue, oldest first, and
  // emits graphEvent for each; the poll calls it.
  void readEvents();

signals:
  void graphStateChanged(long state);
  // An event the graph's filters posted (EC_ERRORABORT, EC_DEVICE_LOST, ...).
  void graphEvent(long code, long param1, long param2);

private:
  template <class P> bool checkOut(P* out)
  {
    if (kvIsValidPointer(out)) return true;
    m_lastResult = fg::E_INVALIDARG;
    return false;
  }
  // A missing object: nothing to do; a fill word: an invalid argument.
  bool checkObject(const void* object)
  {
    if (!object) return false;
    if (!kvIsFillWord(object)) return true;
    m_lastResult = fg::E_INVALIDARG;
    return false;
  }
  // A layer call that throws counts as a run-time error of the graph.
  template <class F> fg::HRESULT guarded(F&& call)
  {
    try {
      return call();
    } catch (...) {
      return fg::VFW_E_RUNTIME_ERROR;
    }
  }
  void releaseOne(fg::Unknown* object, const void* shown);
  void instanceFromFile(void** out, fg::ModuleHandle* module, const QString& path, const fg::Guid& clsid,
                        const fg::Guid& iid, bool viaFactory);
  void unload(fg::ModuleHandle* module);

  fg::HRESULT m_lastResult = 0;
  long m_state = 0;
  QTimer m_eventPoll;
};
