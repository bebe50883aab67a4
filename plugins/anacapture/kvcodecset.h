#pragma once
// The compressor side of the capture engine: the system's video and audio
// compressors listed and selected, the maker's MPEG and DV encoders
// recognised by name, their stored settings blocks, and the audio
// compressor's output formats.
#include "kvcaptureengine.h"
#include "kvmediatype.h"

#include "klanalog.h"

#include <vector>

namespace kv {

class KVCaptureEngineImpl;

class KVCodecSet {
public:
  explicit KVCodecSet(KVCaptureEngineImpl* engine);
  ~KVCodecSet();
  KVCodecSet(const KVCodecSet&) = delete;
  KVCodecSet& operator=(const KVCodecSet&) = delete;

  // The compressor ids: puts 1400 to 1520, gets 2500 to 2720.
  HRESULT put(int id, void* data);
  HRESULT get(int id, void* data);

  KVCaptureEngineImpl* engine;
  // What the capture graph takes from the selection.
  fg::IMoniker* videoMoniker = nullptr;
  fg::IBaseFilter* videoCompressor = nullptr;
  fg::IMoniker* audioMoniker = nullptr;
  fg::IBaseFilter* audioCompressor = nullptr;
  fg::IAMStreamConfig* audioConfig = nullptr;
  KVAudioFormatList* audioFormats = nullptr;
  int audioFormatIndex = -1;
  // The stored settings blocks (877, 36 and 108 bytes); empty when none.
  std::vector<uint8_t> videoSettings, audioSettings, extraSettings;
  bool mpegEncoder = false; // the video compressor is the maker's MPEG encoder
  int32_t put1501[2] = {0, 0};
};

} // namespace kv
