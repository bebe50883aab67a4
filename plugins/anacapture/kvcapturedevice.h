#pragma once
// The device side of the capture engine: the system's video and audio
// capture devices listed and selected into the engine's graph, the maker's
// boards recognised by name, the crossbar routes in front of the analog
// input, the audio device's mixer inputs, and the control interfaces that the
// device ids use.
#include "kvcaptureengine.h"
#include "kvref.h"

#include "klanalog.h"
#include "kldevices.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class KVCaptureEngineImpl;
class KVCrossbar;

// --- the records the windows read ---------------------------------------------------------

constexpr int kDeviceListRoom = 20;

struct KVVideoDeviceEntry {
  int32_t index;
  int32_t special; // 1: DV or MPEG-2 transport stream output, or one of the maker's boards
  char displayName[1024];
  char friendlyName[512];
};
static_assert(sizeof(KVVideoDeviceEntry) == 1544);

struct KVAudioDeviceEntry {
  int32_t index;
  char displayName[1024];
  char friendlyName[512];
};
static_assert(sizeof(KVAudioDeviceEntry) == 1540);

// get 2000; the caller allocates and zeroes it and sets the video flags.
struct KVDeviceLists {
  int32_t videoFlags; // bit 0: leave DV devices out of the video list
  int32_t audioFlags;
  int32_t videoCount;
  KVVideoDeviceEntry video[kDeviceListRoom];
  int32_t audioCount;
  KVAudioDeviceEntry audio[kDeviceListRoom];
};
static_assert(offsetof(KVDeviceLists, video) == 12 && offsetof(KVDeviceLists, audioCount) == 30892 &&
              offsetof(KVDeviceLists, audio) == 30896 && sizeof(KVDeviceLists) == 61696);
constexpr int32_t KV_VIDEO_NO_DV = 1;

struct KVVideoInputEntry {
  int32_t route;
  int32_t physicalType;
  char name[256];
};
struct KVVideoInputList {
  int32_t count;
  KVVideoInputEntry entries[20];
};
static_assert(sizeof(KVVideoInputEntry) == 264 && sizeof(KVVideoInputList) == 5284);

struct KVMixerSettings {
  int32_t enabled;
  int32_t mono;     // -1 when the input has none
  double mixLevel;
  double pan;
  int32_t loudness; // -1 when the input has none
  int32_t reserved;
  double trebleRange;
  double trebleLevel;
  double bassRange;
  double bassLevel;
};
static_assert(sizeof(KVMixerSettings) == 64 && offsetof(KVMixerSettings, loudness) == 24 &&
              offsetof(KVMixerSettings, trebleRange) == 32 && offsetof(KVMixerSettings, bassLevel) == 56);

struct KVAudioInputEntry {
  KVMixerSettings settings;
  int32_t index;
  char name[260];
};
struct KVAudioInputList {
  int32_t count;
  int32_t spare;
  KVAudioInputEntry entries[10];
};
static_assert(sizeof(KVAudioInputEntry) == 328 && sizeof(KVAudioInputList) == 3288);

struct KVControlRange {
  int32_t property, minimum, maximum, step, defaultValue, flags;
};
// get 2061 (room for 7: 172 bytes) and get 2071 (room for 10: 244 bytes).
template <int N> struct KVControlRanges {
  int32_t count;
  KVControlRange entries[N];
};
using KVCameraControlRanges = KVControlRanges<7>;
using KVProcAmpRanges = KVControlRanges<10>;
static_assert(sizeof(KVCameraControlRanges) == 172 && sizeof(KVProcAmpRanges) == 244);

// get 2043, the caller's.
constexpr int kFrameRateRoom = 100;
struct KVFrameRateList {
  int32_t index, width, height;
  int32_t count;
  int64_t rates[kFrameRateRoom]; // 100 ns units
};
static_assert(offsetof(KVFrameRateList, rates) == 16);

// get 2044, the caller's.
struct KVMaxFrameRate {
  int32_t index, width, height, reserved;
  int64_t rate;
};
static_assert(sizeof(KVMaxFrameRate) == 24);

// --- the device object ----------------------------------------------------------------------

// Board kinds.
constexpr int KV_BOARD_NONE = 0, KV_BOARD_QMX80 = 1, KV_BOARD_QMX90 = 2, KV_BOARD_TARSUS = 3;

// What a device's outputs deliver.
constexpr int KV_DEVICE_PLAIN = 0, KV_DEVICE_DV = 1, KV_DEVICE_MPEG = 2;

class KVCaptureDevice {
public:
  explicit KVCaptureDevice(KVCaptureEngineImpl* engine);
  ~KVCaptureDevice();
  KVCaptureDevice(const KVCaptureDevice&) = delete;
  KVCaptureDevice& operator=(const KVCaptureDevice&) = delete;

  // The device ids: puts 1011 to 1110, gets 2000 to 2111 and 2200 to 2205.
  HRESULT put(int id, void* data);
  HRESULT get(int id, void* data);

  // The video and audio lists (get 2000).
  HRESULT listDevices(KVDeviceLists* lists);
  // Puts 1011 and 1012: the old device leaves, a text selects the new one;
  // a board's own sound stays when 1012 names none.
  HRESULT selectVideoDevice(const char* text);
  HRESULT selectAudioDevice(const char* text);
  // Put 1100.
  HRESULT selectAudioInput(int index);

  // Board recognition: the name is renamed in place; the board kind.
  static int recogniseBoard(std::string* friendlyName);
  // Whether a bound device is usable and what it delivers.
  static bool classify(fg::IBaseFilter* filter, int* kind);

  // An audio input of the selected audio device.
  struct AudioInput {
    KVMixerSettings settings{};
    int index = 0;
    std::string pinId;
    std::string name;
  };
  static constexpr int kAudioInputRoom = 20;

  // --- fields, in the order the engine keeps them ------------------------------------------
  KVCaptureEngineImpl* engine;
  std::unique_ptr<KVCrossbar> crossbar;
  KVRef<fg::IAMStreamConfig> videoConfig, previewConfig, audioConfig;
  KVRef<fg::IAMVideoControl> videoControl;
  KVRef<fg::IAMAnalogVideoDecoder> decoder;
  KVRef<fg::IAMCameraControl> cameraControl;
  KVRef<fg::IAMVideoProcAmp> procAmp;
  KVRef<fg::IAMVideoCompression> compression;
  KVRef<fg::IAMTVTuner> tuner;
  KVRef<fg::IAMTVAudio> tvAudio;
  KVRef<fg::IPin> capturePin;
  std::unique_ptr<KVVideoInputList> inputList;
  std::unique_ptr<std::vector<AudioInput>> audioInputs;
  int audioInput = 0;
  KVRef<fg::IAMAudioInputMixer> mixer;
  int boardKind = KV_BOARD_NONE;
  // The selected sound device is the board's own, taken with the board.
  bool companionAudio = false;

private:
  void clearVideo();
  void clearAudio();
  void removeVideoFilter();
  void removeAudioFilter();
  HRESULT selectCompanionAudio();
  HRESULT putVideo(int id, void* data);
  HRESULT getVideo(int id, void* data);
  HRESULT getTuner(int id, void* data);
  HRESULT putAudio(int id, void* data);
  HRESULT getAudio(int id, void* data);
};

// Copies UTF-8 text into a field of `room` bytes, cut at a character
// boundary so that it stays valid, always terminated.
void KVCopyText(char* field, size_t room, const std::string& text);

// The device's friendly name, empty when its moniker has none.
std::string friendlyNameOf(fg::IMoniker* moniker);

} // namespace kv
