#pragma once
// The analog capture tool's engine: the one object its windows talk to.
// A window creates one engine, sends it numbered settings with put_Setting,
// reads numbered values with get_Setting and receives notifications through
// its callback, always as (code, 0, 0), from the engine's graph event thread.
//
// The records the windows hand over keep their field order; a field that
// holds a window handle is pointer-sized with natural alignment, and every
// record that starts with a size word is read or written only as far as that
// word covers it.
#include "klfilterbase.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

using fg::HRESULT;

// Called from the event thread: it must do nothing but post.
using KVEngineCallback = void (*)(uint32_t code, uint32_t, uint32_t);

// Notifications.
constexpr uint32_t KV_NOTIFY_CAPTURE_ERROR = 0x1401, KV_NOTIFY_DEVICE_LOST = 0x1403,
                   KV_NOTIFY_TIME_LIMIT = 0x1405, KV_NOTIFY_SIZE_LIMIT = 0x1406, KV_NOTIFY_4GB_LIMIT = 0x1407,
                   KV_NOTIFY_DISK_FULL = 0x1408;

// The engine's own failure codes (facility word 0x87FF).
constexpr HRESULT kvError(uint32_t n) { return HRESULT(0x87FF0000u | n); }
constexpr HRESULT KVE_BAD_MONIKER = kvError(0x01), KVE_NO_DEVICE = kvError(0x02),
                  KVE_ADD_FILTER = kvError(0x03), KVE_NO_INPUTS = kvError(0x04),
                  KVE_NO_VIDEO_WINDOW = kvError(0x05), KVE_PREVIEW_RUN = kvError(0x06),
                  KVE_PREVIEW_STOP = kvError(0x07), KVE_OWNER_NOT_WINDOW = kvError(0x08),
                  KVE_DRAIN_NOT_WINDOW = kvError(0x09), KVE_FULL_SCREEN = kvError(0x0A),
                  KVE_WRITER = kvError(0x0B), KVE_FILE_CREATE = kvError(0x0C), KVE_FILE_EXISTS = kvError(0x0D),
                  KVE_VIDEO_PREVIEW = kvError(0x0E), KVE_AUDIO_PREVIEW = kvError(0x0F),
                  KVE_CAPTURE_BUILD = kvError(0x10), KVE_CAPTURE_RUN = kvError(0x12),
                  KVE_CAPTURE_STOP = kvError(0x13), KVE_NO_EVENTS = kvError(0x14),
                  KVE_CAPTURE_STATE = kvError(0x15), KVE_NOT_CAPTURING = kvError(0x16),
                  KVE_VIDEO_COMPRESSOR = kvError(0x18), KVE_AUDIO_COMPRESSOR = kvError(0x19),
                  KVE_FILE_LOCKED = kvError(0x1A), KVE_CONFIG_DIALOG = kvError(0x1B),
                  KVE_VIDEO_TO_COMPRESSOR = kvError(0x1C), KVE_AUDIO_TO_COMPRESSOR = kvError(0x1D),
                  KVE_VIDEO_TO_ENCODER = kvError(0x1E), KVE_AUDIO_TO_ENCODER = kvError(0x1F);

// put 1200, and embedded in KVCaptureParams for the preview while capturing.
struct KVPreviewParams {
  int32_t size = sizeof(KVPreviewParams);
  int32_t mode = 1;          // 1 video with sound, 2 video only
  int32_t reserved1 = 0;     // must be 0
  int32_t reserved2 = 0;     // stored, no effect
  int32_t dvResolution = 1001; // 1000 full, 1001 half, 1002 quarter, 1003 DC only
  uintptr_t ownerWindow = 0; // native id of the widget that receives the video; 0 leaves it unplaced
  uintptr_t drainWindow = 0; // native id of the widget that gets its mouse and key events
  int32_t width = 0;         // outer size of the preview area, 0 = derive
  int32_t height = 0;
  int32_t reserved3 = 0;     // not read
};
static_assert(offsetof(KVPreviewParams, dvResolution) == 16);
static_assert(offsetof(KVPreviewParams, ownerWindow) == 24);
static_assert(offsetof(KVPreviewParams, drainWindow) == 32);
static_assert(offsetof(KVPreviewParams, width) == 40);
static_assert(offsetof(KVPreviewParams, height) == 44);
static_assert(sizeof(KVPreviewParams) == 56);

// put 1300.
struct KVCaptureParams {
  int32_t size = sizeof(KVCaptureParams);
  int32_t audioMode = 1;   // 0 or 1
  int32_t reserved1 = 0;   // must be 0
  int32_t outputKind = 2;  // 2 AVI, 3 AVI through the outside writer, 4 AVI with DV split, 5 raw DV, 6 MPEG
  char fileName[1024] = "capture"; // base path without extension
  int32_t overwrite = 0;
  int32_t reserved2 = 0;
  int32_t limitFlags = 2;  // bit 0 time limit, bit 2 size limit (bits 3, 4: the outside writer)
  int32_t unused = 0;
  int64_t sizeLimit = 1048576;
  double timeLimit = 5.0;  // seconds
  int32_t reserved3 = 0;
  int32_t reserved4 = 10;
  int32_t reserved5 = 1000;
  int32_t masterStream = -1;
  int32_t previewWhileCapturing = 1;
  KVPreviewParams preview;
  int32_t armOnly = 0;
};
static_assert(offsetof(KVCaptureParams, fileName) == 16);
static_assert(offsetof(KVCaptureParams, overwrite) == 1040);
static_assert(offsetof(KVCaptureParams, limitFlags) == 1048);
static_assert(offsetof(KVCaptureParams, sizeLimit) == 1056);
static_assert(offsetof(KVCaptureParams, timeLimit) == 1064);
static_assert(offsetof(KVCaptureParams, masterStream) == 1084);
static_assert(offsetof(KVCaptureParams, previewWhileCapturing) == 1088);
static_assert(offsetof(KVCaptureParams, preview) == 1096);
static_assert(offsetof(KVCaptureParams, armOnly) == 1152);

// get 2402: the caller allocates the record and sets its size word; the
// engine fills the words that size covers (-1 where the source is missing).
struct KVCaptureStats {
  int32_t size = sizeof(KVCaptureStats);
  int32_t dropped = 0;          // frames dropped since the capture started
  int32_t notDropped = 0;       // frames delivered since the capture started
  uint32_t startTick = 0;       // millisecond tick at the start of the file
  uint32_t nowTick = 0;         // millisecond tick now
  int32_t averageFrameSize = 0; // bytes
  uint32_t bytesLow = 0, bytesHigh = 0; // bytes written
  uint32_t elapsedMs = 0;
  int32_t unused = 0;
};
static_assert(offsetof(KVCaptureStats, averageFrameSize) == 20);
static_assert(offsetof(KVCaptureStats, elapsedMs) == 32);
static_assert(sizeof(KVCaptureStats) == 40);

class KVCaptureEngineImpl;

class KVCaptureEngine {
public:
  // A nonzero flag or a null callback leaves the engine without
  // implementation (E_INVALIDARG in *result); it then answers 1 to every id.
  KVCaptureEngine(int flag, void* userValue, KVEngineCallback callback, HRESULT* result);
  ~KVCaptureEngine();
  KVCaptureEngine(const KVCaptureEngine&) = delete;
  KVCaptureEngine& operator=(const KVCaptureEngine&) = delete;

  // A put's data points to the value or record itself (null where an id
  // takes none). A get's data is the address of a pointer: the engine stores
  // there a block it allocated with std::malloc (an int, a text, a list),
  // which the caller frees; for the caller's records (device lists, codec
  // lists, statistics, transport records) the pointer names the caller's
  // record, which the engine fills in place as far as its size covers.
  HRESULT put_Setting(int id, void* data);
  HRESULT get_Setting(int id, void* data);

  // The implementation object, or null: for tests, and for the window, which
  // names the sound device the engine holds (a board's own, which no list shows).
  KVCaptureEngineImpl* impl() const { return m_impl.get(); }

  // Where the writer kept the last take it put in place, and, where that is
  // not the take's name, why there (a line for the user): empty where the
  // take left no file or its writer does not tell.
  std::string lastTakeFile() const;
  std::string lastTakeNote() const;

private:
  std::unique_ptr<KVCaptureEngineImpl> m_impl;
};

} // namespace kv
