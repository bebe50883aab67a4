#pragma once
// The device side of the capture engine: the system's video and audio
// capture devices listed and selected into the engine's graph, the maker's
// boards recognised by name, the crossbar routes in front of the analog
// input, the audio device's mixer inputs, and the control interfaces that the
// device ids use.
#include "kvcaptureengine.h"

namespace kv {

class KVCaptureEngineImpl;

class KVCaptureDevice {
public:
  explicit KVCaptureDevice(KVCaptureEngineImpl* engine);
  ~KVCaptureDevice();
  KVCaptureDevice(const KVCaptureDevice&) = delete;
  KVCaptureDevice& operator=(const KVCaptureDevice&) = delete;

  // The device ids: puts 1011 to 1110, gets 2000 to 2111 and 2200 to 2205.
  HRESULT put(int id, void* data);
  HRESULT get(int id, void* data);

  KVCaptureEngineImpl* engine;
};

} // namespace kv
