// The engine object, its implementation's life, and the routing of the
// numbered settings to the areas that do the work.
#include "kvcaptureengine.h"

#include "kvcapturedevice.h"
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kveventthread.h"

using namespace fg;

namespace kv {

const Guid CLSID_KVOutsideAviWriter = {0xB47CA1C5, 0x643A, 0x45C5, {0xAD, 0x9B, 0xD0, 0xDF, 0x29, 0xDD, 0xEF, 0x60}};
const Guid CLSID_KVOutsideStreamTee = {0x6CAC59A8, 0x01C1, 0x4210, {0x80, 0xFF, 0x23, 0xCF, 0x29, 0x06, 0x77, 0x0F}};

namespace {

template <class T> void release(T** p)
{
  if (*p) (*p)->Release();
  *p = nullptr;
}

bool classAvailable(const Guid& clsid)
{
  Unknown* object = nullptr;
  if (CreateInstance(clsid, IID_IUnknown, reinterpret_cast<void**>(&object)) < 0 || !object) return false;
  object->Release();
  return true;
}

// Which area answers an id.
enum class Area { None, Engine, Device, Codecs };

Area putArea(int id)
{
  switch (id) {
  case 1000: case 1200: case 1201: case 1202: case 1203: case 1204: case 1205: case 1206:
  case 1300: case 1301: case 1302: case 1303: case 1304: case 1305: case 1306: case 1601:
    return Area::Engine;
  case 1011: case 1012: case 1020: case 1021: case 1030: case 1040: case 1041: case 1042: case 1050: case 1060:
  case 1070: case 1071: case 1073: case 1074: case 1075: case 1076: case 1077: case 1080: case 1100: case 1101:
  case 1110:
    return Area::Device;
  case 1400: case 1401: case 1410: case 1412: case 1500: case 1501: case 1502: case 1510: case 1511: case 1512:
  case 1520: case 1521:
    return Area::Codecs;
  default:
    return Area::None;
  }
}

Area getArea(int id)
{
  if (id == 2000 || id == 2020 || id == 2021 || id == 2030 || id == 2031 || (id >= 2040 && id <= 2045) ||
      (id >= 2050 && id <= 2056) || (id >= 2060 && id <= 2062) || (id >= 2070 && id <= 2072) || id == 2080 ||
      (id >= 2090 && id <= 2106 && id != 2097) || id == 2110 || id == 2111 || (id >= 2200 && id <= 2205))
    return Area::Device;
  if ((id >= 2500 && id <= 2502) || (id >= 2600 && id <= 2603 && id != 2602) || id == 2700 || id == 2701 ||
      id == 2702 || id == 2710 || id == 2711 || id == 2712 || id == 2720 || id == 2721)
    return Area::Codecs;
  if (id == 2300 || (id >= 2400 && id <= 2404) || (id >= 2800 && id <= 2806)) return Area::Engine;
  return Area::None;
}

} // namespace

// --- the wrapper --------------------------------------------------------------------------------

KVCaptureEngine::KVCaptureEngine(int flag, void* userValue, KVEngineCallback callback, HRESULT* result)
{
  Trace("KVCaptureEngine::KVCaptureEngine\n\r");
  HRESULT hr = E_INVALIDARG;
  if (flag == 0) {
    auto impl = std::make_unique<KVCaptureEngineImpl>(userValue, callback);
    hr = callback ? impl->initialize() : E_INVALIDARG;
    if (hr >= 0) m_impl = std::move(impl);
  }
  if (result) *result = hr;
}

KVCaptureEngine::~KVCaptureEngine() { Trace("KVCaptureEngine::~KVCaptureEngine \r\n"); }

HRESULT KVCaptureEngine::put_Setting(int id, void* data)
{
  Trace("KVCaptureEngine::put_Setting \r\n");
  return m_impl ? m_impl->put(id, data) : S_FALSE;
}

HRESULT KVCaptureEngine::get_Setting(int id, void* data) { return m_impl ? m_impl->get(id, data) : S_FALSE; }

// --- the implementation -----------------------------------------------------------------------

KVCaptureEngineImpl::KVCaptureEngineImpl(void* user, KVEngineCallback cb) : userValue(user), callback(cb) {}

HRESULT KVCaptureEngineImpl::initialize()
{
  codecs = std::make_unique<KVCodecSet>(this);
  HRESULT hr = CreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
  if (hr < 0) return hr;
  hr = CreateInstance(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder));
  if (hr < 0) return hr;
  hr = builder->SetFiltergraph(graph);
  if (hr < 0) return hr;
  aviWriterAvailable = classAvailable(CLSID_KVOutsideAviWriter);
  streamTeeAvailable = classAvailable(CLSID_KVOutsideStreamTee);
  return S_OK;
}

KVCaptureEngineImpl::~KVCaptureEngineImpl()
{
  preview.reset();
  capture.reset();
  stopEventThread();
  transport.reset();
  if (graph) {
    if (videoFilter) RemoveDownstream(graph, videoFilter);
    if (audioFilter) RemoveDownstream(graph, audioFilter);
  }
  codecs.reset();
  if (graph) {
    if (videoFilter) graph->RemoveFilter(videoFilter);
    if (audioFilter) graph->RemoveFilter(audioFilter);
  }
  release(&videoFilter);
  release(&audioFilter);
  release(&events);
  release(&builder);
  release(&graph);
  device.reset();
  release(&videoMoniker);
  release(&audioMoniker);
}

HRESULT KVCaptureEngineImpl::put(int id, void* data)
{
  switch (putArea(id)) {
  case Area::Device:
    return device ? device->put(id, data) : KVE_NO_DEVICE;
  case Area::Codecs:
    return codecs->put(id, data);
  case Area::Engine:
    if (id == 1000) {
      if (!data) return E_INVALIDARG;
      if (*static_cast<int*>(data) == 0 && !device) device = std::make_unique<KVCaptureDevice>(this);
      return S_OK;
    }
    return E_NOTIMPL;
  case Area::None:
    break;
  }
  return E_INVALIDARG;
}

HRESULT KVCaptureEngineImpl::get(int id, void* data)
{
  switch (getArea(id)) {
  case Area::Device:
    if (!device) return id == 2000 ? S_FALSE : KVE_NO_DEVICE;
    return device->get(id, data);
  case Area::Codecs:
    return codecs->get(id, data);
  case Area::Engine:
    if (id == 2400) {
      if (!data) return E_INVALIDARG;
      *static_cast<int*>(data) = captureState.load();
      return S_OK;
    }
    return E_NOTIMPL;
  case Area::None:
    break;
  }
  return E_INVALIDARG;
}

void KVCaptureEngineImpl::stopPreviewAndCapture()
{
  stopEventThread();
  preview.reset();
  capture.reset();
}

bool KVCaptureEngineImpl::pausePreview()
{
  if (!preview) return false;
  stopEventThread();
  preview.reset();
  return true;
}

void KVCaptureEngineImpl::resumePreview() {}

void KVCaptureEngineImpl::stopEventThread() { delete eventThread.exchange(nullptr); }

void KVCaptureEngineImpl::notify(uint32_t code)
{
  if (callback) callback(code, 0, 0);
}

} // namespace kv
