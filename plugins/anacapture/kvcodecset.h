#pragma once
// The compressor side of the capture engine: the system's video and audio
// compressors listed and selected, the maker's MPEG and DV encoders
// recognised by name, their stored settings blocks, and the audio
// compressor's output formats.
#include "kvcaptureengine.h"
#include "kvmediatype.h"

#include "klanalog.h"

#include <cstddef>
#include <vector>

namespace kv {

class KVCaptureEngineImpl;

// --- the records of the compressor ids ---------------------------------------------------------

constexpr int kCodecListRoom = 100;
constexpr int kCodecDisplayBytes = 1024;
constexpr int kCodecFriendlyBytes = 256;
// The part of the friendly name room that is filled (with its terminator).
constexpr int kCodecFriendlyUsed = 80;

struct KVCodecEntry {
  int32_t index = 0;                         // from 0, running on across the list
  char displayName[kCodecDisplayBytes] = {}; // binds the compressor again (put 1400, 1410)
  char friendlyName[kCodecFriendlyBytes] = {};
};
static_assert(sizeof(KVCodecEntry) == 1284);

// gets 2500 and 2600: allocated and zeroed by the caller.
struct KVCodecList {
  int32_t unused = 0; // the caller sets 0
  int32_t count = 0;
  KVCodecEntry entries[kCodecListRoom];
};
static_assert(sizeof(KVCodecList) == 128408 && offsetof(KVCodecList, entries) == 8);

// get 2502: the video compressor's property pages, for the system's property
// frame. The record and the page list are the caller's to free (std::free);
// the filter pointer is not counted: it stays valid while the compressor
// stays selected.
struct KVPropertyPages {
  fg::IBaseFilter* filter = nullptr;
  int32_t count = 0;
  fg::Guid* pages = nullptr;
};
static_assert(offsetof(KVPropertyPages, count) == 8 && offsetof(KVPropertyPages, pages) == 16);

// The names by which the engine knows the outside encoders.
constexpr const char* kKorvessaDvVideoEncoder = "Korvessa DV Video Encoder";

class KVCodecSet {
public:
  explicit KVCodecSet(KVCaptureEngineImpl* engine);
  ~KVCodecSet();
  KVCodecSet(const KVCodecSet&) = delete;
  KVCodecSet& operator=(const KVCodecSet&) = delete;

  // The compressor ids: puts 1400 to 1520, gets 2500 to 2720.
  HRESULT put(int id, void* data);
  HRESULT get(int id, void* data);

  // Takes the compressors out of the graph and releases them (teardown).
  void releaseVideoCompressor();
  void releaseAudioCompressor();

  KVCaptureEngineImpl* engine;
  // What the capture graph takes from the selection.
  fg::IMoniker* videoMoniker = nullptr;
  fg::IBaseFilter* videoCompressor = nullptr;
  fg::IMoniker* audioMoniker = nullptr;
  fg::IBaseFilter* audioCompressor = nullptr;
  // The stream configuration of the audio compressor's output pin; not
  // counted, valid while the audio compressor is held.
  fg::IAMStreamConfig* audioConfig = nullptr;
  KVAudioFormatList* audioFormats = nullptr;
  int audioFormatIndex = -1;
  // The stored settings blocks (877, 36 and 108 bytes); empty when none.
  std::vector<uint8_t> videoSettings, audioSettings, extraSettings;
  bool mpegEncoder = false; // the video compressor is the maker's MPEG encoder
  int32_t put1501[2] = {0, 0};

private:
  HRESULT selectVideo(const char* text);
  HRESULT selectAudio(const char* text);
  HRESULT bindFreshAudio(int index);
  HRESULT readAudioFormats();
  HRESULT listCategory(const fg::Guid& category, KVCodecList* list, bool outsideEncodersOnly);
  HRESULT pages(bool record, void* data);
  HRESULT settingsBlock(int id, void* data);
  void deleteSettings();
};

} // namespace kv
