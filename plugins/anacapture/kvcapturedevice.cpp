// The device side of the capture engine.
#include "kvcapturedevice.h"

#include "kvengineimpl.h"

namespace kv {

KVCaptureDevice::KVCaptureDevice(KVCaptureEngineImpl* e) : engine(e) {}
KVCaptureDevice::~KVCaptureDevice() = default;

HRESULT KVCaptureDevice::put(int, void*) { return fg::E_NOTIMPL; }
HRESULT KVCaptureDevice::get(int, void*) { return fg::E_NOTIMPL; }

} // namespace kv
