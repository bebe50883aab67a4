// The compressor side of the capture engine.
#include "kvcodecset.h"

#include "kvengineimpl.h"

namespace kv {

KVCodecSet::KVCodecSet(KVCaptureEngineImpl* e) : engine(e) {}

KVCodecSet::~KVCodecSet()
{
  if (videoCompressor) videoCompressor->Release();
  if (audioCompressor) audioCompressor->Release();
  if (audioConfig) audioConfig->Release();
  if (videoMoniker) videoMoniker->Release();
  if (audioMoniker) audioMoniker->Release();
  KVFreeAudioFormatList(audioFormats);
}

HRESULT KVCodecSet::put(int, void*) { return fg::E_NOTIMPL; }
HRESULT KVCodecSet::get(int, void*) { return fg::E_NOTIMPL; }

} // namespace kv
