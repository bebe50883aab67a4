// The engine object, its implementation's life, and the routing of the
// numbered settings to the areas that do the work.
#include "kvcaptureengine.h"

#include "kvcapstatfilter.h"
#include "kvcapturedevice.h"
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kveventthread.h"

#include "klstopnotice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace fg;

namespace kv {

const Guid CLSID_KVOutsideAviWriter = {0xB47CA1C5, 0x643A, 0x45C5, {0xAD, 0x9B, 0xD0, 0xDF, 0x29, 0xDD, 0xEF, 0x60}};
const Guid CLSID_KVOutsideStreamTee = {0x6CAC59A8, 0x01C1, 0x4210, {0x80, 0xFF, 0x23, 0xCF, 0x29, 0x06, 0x77, 0x0F}};

namespace {

// Sets the pointer to null after the release, so releasing the same member twice does nothing the
// second time; the destructor relies on this for members that may never have been filled.
template <class T> void release(T** p)
{
  if (*p) (*p)->Release();
  *p = nullptr;
}

// Finds out by creating an instance and dropping it at once. A success code with a null object
// still counts as unavailable.
bool classAvailable(const Guid& clsid)
{
  Unknown* object = nullptr;
  if (CreateInstance(clsid, IID_IUnknown, reinterpret_cast<void**>(&object)) < 0 || !object) return false;
  object->Release();
  return true;
}

// An int result in a block of the module's allocator, its address stored through data.
HRESULT answerInt(void* data, int32_t value)
{
  auto* block = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  // On a failed allocation the caller's pointer is left as it was, so the caller must look at the
  // result before using or freeing it.
  if (!block) return E_OUTOFMEMORY;
  *block = value;
  *static_cast<int32_t**>(data) = block;
  return S_OK;
}

// The caller's record of a get: data is the address of a pointer to it.
template <class R> R* callersRecord(void* data) { return data ? *static_cast<R**>(data) : nullptr; }

// Copies the field at [offset, offset + bytes) when the size covers it whole.
void takeField(void* dst, const uint8_t* src, int64_t size, size_t offset, size_t bytes)
{
  // A field is taken whole or not at all. With a size of 42, the preview's width at bytes 40 to 43
  // needs 44, so it keeps the value already in dst.
  if (size >= int64_t(offset + bytes)) std::memcpy(static_cast<uint8_t*>(dst) + offset, src + offset, bytes);
}

// Expects locals named out, bytes and size where it is used. The null pointer is never followed,
// because sizeof does not evaluate its operand.
#define KV_TAKE(Record, field) \
  takeField(out, bytes, size, offsetof(Record, field), sizeof(static_cast<Record*>(nullptr)->field))

// The preview record from bytes of which `size` are the caller's.
void copyPreview(const uint8_t* bytes, int64_t size, KVPreviewParams* out)
{
  // The size word itself is not copied, so out->size keeps the default of the full record whatever
  // the caller's record said.
  KV_TAKE(KVPreviewParams, mode);
  KV_TAKE(KVPreviewParams, reserved1);
  KV_TAKE(KVPreviewParams, reserved2);
  KV_TAKE(KVPreviewParams, dvResolution);
  KV_TAKE(KVPreviewParams, ownerWindow);
  KV_TAKE(KVPreviewParams, drainWindow);
  KV_TAKE(KVPreviewParams, width);
  KV_TAKE(KVPreviewParams, height);
  KV_TAKE(KVPreviewParams, reserved3);
}

// Reads through memcpy, so the bytes need no int32_t alignment. A negative size becomes 0, which
// covers no field and leaves the defaults in force.
int32_t sizeWord(const uint8_t* bytes)
{
  int32_t size = 0;
  std::memcpy(&size, bytes, sizeof size);
  return size < 0 ? 0 : size;
}

} // namespace

// Sorts a put id by who handles it. Reserved and None differ for the caller: put answers E_NOTIMPL
// for the first and E_INVALIDARG for the second. An id added to the Engine group also needs a case
// in put's second switch, or it ends in that switch's default.
KVArea KVPutArea(int id)
{
  switch (id) {
  case 1000: case 1200: case 1201: case 1204: case 1205: case 1206: case 1300: case 1301: case 1303: case 1601:
    return KVArea::Engine;
  case 1202: case 1203: case 1302: case 1304: case 1305: case 1306: case 1502: case 1511: case 1512: case 1521:
    return KVArea::Reserved;
  case 1011: case 1012: case 1020: case 1021: case 1030: case 1040: case 1041: case 1042: case 1050: case 1060:
  case 1070: case 1071: case 1073: case 1074: case 1075: case 1076: case 1077: case 1080: case 1100: case 1101:
  case 1110:
    return KVArea::Device;
  case 1400: case 1401: case 1410: case 1412: case 1500: case 1501: case 1510: case 1520:
    return KVArea::Codecs;
  default:
    return KVArea::None;
  }
}

// The counterpart of KVPutArea for get. The tests run from top to bottom, and the gaps in the
// ranges matter: 2097 is cut out of 2090 to 2106 and matches no later test, so it falls through to
// None, while 2401 is Reserved between the engine's own 2400 and 2402.
KVArea KVGetArea(int id)
{
  if (id == 2000 || id == 2020 || id == 2021 || id == 2030 || id == 2031 || (id >= 2040 && id <= 2045) ||
      (id >= 2050 && id <= 2056) || (id >= 2060 && id <= 2062) || (id >= 2070 && id <= 2072) || id == 2080 ||
      (id >= 2090 && id <= 2106 && id != 2097) || id == 2110 || id == 2111 || (id >= 2200 && id <= 2205))
    return KVArea::Device;
  if (id == 2300 || id == 2401 || id == 2701 || id == 2702 || id == 2711 || id == 2712 || id == 2721)
    return KVArea::Reserved;
  if ((id >= 2500 && id <= 2502) || id == 2600 || id == 2601 || id == 2603 || id == 2700 || id == 2710 || id == 2720)
    return KVArea::Codecs;
  if (id == 2400 || (id >= 2402 && id <= 2404) || (id >= 2800 && id <= 2806)) return KVArea::Engine;
  return KVArea::None;
}

// The record must have at least its four size bytes readable. Resetting out first means that a
// short record from the caller yields defaults for each field it does not reach, not leftovers of
// the previous call.
void KVCopyPreviewParams(const void* record, KVPreviewParams* out)
{
  *out = KVPreviewParams();
  const auto* bytes = static_cast<const uint8_t*>(record);
  copyPreview(bytes, sizeWord(bytes), out);
}

void KVCopyCaptureParams(const void* record, KVCaptureParams* out)
{
  *out = KVCaptureParams();
  const auto* bytes = static_cast<const uint8_t*>(record);
  const int64_t size = sizeWord(bytes);
  KV_TAKE(KVCaptureParams, audioMode);
  KV_TAKE(KVCaptureParams, reserved1);
  KV_TAKE(KVCaptureParams, outputKind);
  // The name is one field of 1024 bytes at offset 16, so it is taken only from a size of 1040 up;
  // below that the default name stays.
  KV_TAKE(KVCaptureParams, fileName);
  // The caller's bytes may fill the whole array without a terminator, and later readers treat it
  // as a C string.
  out->fileName[sizeof out->fileName - 1] = 0;
  KV_TAKE(KVCaptureParams, overwrite);
  KV_TAKE(KVCaptureParams, reserved2);
  KV_TAKE(KVCaptureParams, limitFlags);
  KV_TAKE(KVCaptureParams, unused);
  KV_TAKE(KVCaptureParams, sizeLimit);
  KV_TAKE(KVCaptureParams, timeLimit);
  KV_TAKE(KVCaptureParams, reserved3);
  KV_TAKE(KVCaptureParams, reserved4);
  KV_TAKE(KVCaptureParams, reserved5);
  KV_TAKE(KVCaptureParams, masterStream);
  KV_TAKE(KVCaptureParams, previewWhileCapturing);
  KV_TAKE(KVCaptureParams, armOnly);
  // The embedded preview record: as far as both size words cover it.
  constexpr size_t at = offsetof(KVCaptureParams, preview);
  // The inner size word must itself lie within the outer size before it may be read, which takes
  // 1096 + 4 = 1100 bytes.
  if (size >= int64_t(at + sizeof(int32_t))) {
    // The smaller of the two sizes wins. With an outer size of 1136 and an inner word of 56, inner
    // is min(56, 40) = 40: the fields up to drainWindow, which ends at 40, are taken, and width,
    // which needs 44, keeps its default.
    const int64_t inner = std::min<int64_t>(sizeWord(bytes + at), size - int64_t(at));
    copyPreview(bytes + at, inner, &out->preview);
  }
}

#undef KV_TAKE

// --- the wrapper --------------------------------------------------------------------------------

KVCaptureEngine::KVCaptureEngine(int flag, void* userValue, KVEngineCallback callback, HRESULT* result)
{
  Trace("KVCaptureEngine::KVCaptureEngine\n\r");
  HRESULT hr = E_INVALIDARG;
  if (flag == 0) {
    std::unique_ptr<KVCaptureEngineImpl> impl(new (std::nothrow) KVCaptureEngineImpl(userValue, callback));
    // The implementation becomes the engine's only if this ends in success. Otherwise the local
    // unique_ptr destroys it, so the destructor has to cope with an initialize that stopped
    // halfway or was never called.
    hr = !impl ? E_OUTOFMEMORY : callback ? impl->initialize() : E_INVALIDARG;
    if (hr >= 0) m_impl = std::move(impl);
  }
  if (result) *result = hr;
}

KVCaptureEngine::~KVCaptureEngine() { Trace("KVCaptureEngine::~KVCaptureEngine \r\n"); }

HRESULT KVCaptureEngine::put_Setting(int id, void* data)
{
  Trace("KVCaptureEngine::put_Setting \r\n");
  // S_FALSE is 1 and counts as a success code, so a caller that only tests for failure will not
  // notice that the engine has no implementation.
  return m_impl ? m_impl->put(id, data) : S_FALSE;
}

HRESULT KVCaptureEngine::get_Setting(int id, void* data) { return m_impl ? m_impl->get(id, data) : S_FALSE; }

std::string KVCaptureEngine::lastTakeFile() const
{
  // lastTake is filled by stopCapture and emptied by startCapture, so between those two calls the
  // answer is an empty string.
  return m_impl && m_impl->lastTake.kept ? m_impl->lastTake.file : std::string();
}

std::string KVCaptureEngine::lastTakeNote() const
{
  return m_impl && m_impl->lastTake.kept ? m_impl->lastTake.note : std::string();
}

// --- the implementation -----------------------------------------------------------------------

KVCaptureEngineImpl::KVCaptureEngineImpl(void* user, KVEngineCallback cb) : userValue(user), callback(cb) {}

HRESULT KVCaptureEngineImpl::initialize()
{
  // Created before anything that can fail, because put and get use codecs without a null check.
  codecs = std::make_unique<KVCodecSet>(this);
  HRESULT hr = CreateInstance(CLSID_FilterGraph, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
  if (hr < 0) return hr;
  hr = CreateInstance(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder));
  if (hr < 0) return hr;
  hr = builder->SetFiltergraph(graph);
  if (hr < 0) return hr;
  // Asked once here and remembered, since each question creates a real object. outputStatus works
  // from these stored answers.
  aviWriterAvailable = classAvailable(CLSID_KVOutsideAviWriter);
  streamTeeAvailable = classAvailable(CLSID_KVOutsideStreamTee);
  return S_OK;
}

KVCaptureEngineImpl::~KVCaptureEngineImpl()
{
  // The graph stops first, then the event thread, and only then do the
  // setups go (the thread reads what they leave behind).
  if (graph && (preview || capture)) graph->Stop();
  stopEventThread();
  // Both stops call into the graph or free what is built in it, so they must come before the graph
  // is released further down.
  if (preview) stopPreview();
  if (capture) stopCapture();
  transport.reset();
  if (graph) {
    if (videoFilter) RemoveDownstream(graph, videoFilter);
    if (audioFilter) RemoveDownstream(graph, audioFilter);
  }
  if (codecs) {
    // The compressors are held by codecs but sit in the engine's graph, so they leave the graph
    // and lose their reference here, while both objects still exist.
    for (IBaseFilter** c : {&codecs->videoCompressor, &codecs->audioCompressor}) {
      if (graph && *c) graph->RemoveFilter(*c);
      release(c);
    }
  }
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
  codecs.reset();
  release(&videoMoniker);
  release(&audioMoniker);
}

HRESULT KVCaptureEngineImpl::put(int id, void* data)
{
  switch (KVPutArea(id)) {
  case KVArea::Device: {
    if (device) return device->put(id, data);
    // Selecting needs the device object of put 1000; every other id answers
    // as it does while nothing is selected.
    if (id == 1011 || id == 1012) return KVE_NO_DEVICE;
    // A temporary device object with nothing selected gives the answers, so the rules for that
    // state live in KVCaptureDevice alone and are not repeated here.
    KVCaptureDevice none(this);
    return none.put(id, data);
  }
  case KVArea::Codecs:
    return codecs->put(id, data);
  case KVArea::Reserved:
    return E_NOTIMPL;
  case KVArea::None:
    return E_INVALIDARG;
  case KVArea::Engine:
    break;
  }
  // A running preview's window comes first, then the capture's; null means that the window
  // settings below answer E_NOINTERFACE.
  KVPreviewWindow* window = preview ? preview->window() : capture ? capture->window() : nullptr;
  switch (id) {
  case 1000:
    if (!data) return E_INVALIDARG;
    // Only the value 0 creates the device object, and an existing one is kept with its selection.
    // Other values are accepted without effect.
    if (*static_cast<int32_t*>(data) == 0 && !device) device = std::make_unique<KVCaptureDevice>(this);
    return S_OK;
  case 1200:
    if (!data) return E_INVALIDARG;
    if (!device) return KVE_NO_DEVICE;
    // The record is kept as a member and not just passed on, because resumePreview starts again
    // from it.
    KVCopyPreviewParams(data, &previewParams);
    // The old run ends before startPreview checks the new record, so a refused mode leaves neither
    // a preview nor a capture running.
    stopPreviewAndCapture();
    return startPreview();
  case 1201:
    if (preview) stopPreview();
    return S_OK;
  case 1204:
    return window ? window->setFullScreen(true) : E_NOINTERFACE;
  case 1205:
    return window ? window->setFullScreen(false) : E_NOINTERFACE;
  case 1206: {
    if (!data) return E_INVALIDARG;
    if (!window) return E_NOINTERFACE;
    int32_t r[4];
    std::memcpy(r, data, sizeof r);
    window->setPosition(r[0], r[1], r[2], r[3]);
    return S_OK;
  }
  case 1300:
    if (!data) return E_INVALIDARG;
    if (!device) return KVE_NO_DEVICE;
    KVCopyCaptureParams(data, &captureParams);
    stopPreviewAndCapture();
    return buildAndStartCapture();
  case 1301:
    // Passing true lets stopCapture notify about a write failure that shows only as the graph
    // stops.
    if (capture) stopCapture(true);
    return S_OK;
  case 1303:
    return capture ? KVE_CAPTURE_STATE : E_NOINTERFACE;
  case 1601:
    if (!data) return E_INVALIDARG;
    if (!transport) return E_NOINTERFACE;
    return transport->command(*static_cast<const KVTransportCommand*>(data));
  default:
    return E_INVALIDARG;
  }
}

HRESULT KVCaptureEngineImpl::get(int id, void* data)
{
  switch (KVGetArea(id)) {
  case KVArea::Device: {
    if (device) return device->get(id, data);
    // Without a device object, 2000 answers with the success code S_FALSE and leaves data
    // untouched.
    if (id == 2000) return S_FALSE;
    KVCaptureDevice none(this);
    return none.get(id, data);
  }
  case KVArea::Codecs:
    return codecs->get(id, data);
  case KVArea::Reserved:
    return E_NOTIMPL;
  case KVArea::None:
    return E_INVALIDARG;
  case KVArea::Engine:
    break;
  }
  // Comes before the null check because the answer is the result code itself; data is not used and
  // may be null.
  if (id == 2800) return transport ? S_OK : S_FALSE;
  if (!data) return E_INVALIDARG;
  switch (id) {
  case 2400:
    return answerInt(data, captureState.load());
  case 2402:
    return statistics(callersRecord<KVCaptureStats>(data));
  case 2403:
    if (!videoFilter) return KVE_NO_DEVICE;
    return answerInt(data, outputStatus());
  case 2404: {
    if (!capture) return E_NOINTERFACE;
    const std::string& name = capture->outputName;
    // One byte more than the length, so that the terminator is copied along.
    auto* text = static_cast<char*>(std::malloc(name.size() + 1));
    if (!text) return E_OUTOFMEMORY;
    std::memcpy(text, name.c_str(), name.size() + 1);
    *static_cast<char**>(data) = text;
    return S_OK;
  }
  default:
    break;
  }
  // The DV transport.
  if (!transport) return E_NOINTERFACE;
  switch (id) {
  case 2801: {
    auto* info = callersRecord<KVDvDeviceInfo>(data);
    return info ? transport->refresh(info) : E_INVALIDARG;
  }
  case 2802:
    return answerInt(data, transport->stateId());
  case 2805:
    return answerInt(data, transport->buttonMask());
  case 2806: {
    auto* status = callersRecord<KVDvTransportStatus>(data);
    return status ? transport->status(status) : E_INVALIDARG;
  }
  case 2803:
  case 2804: {
    // calloc gives the transport a zeroed block, so bytes it does not write reach the caller as 0.
    const size_t bytes = id == 2803 ? sizeof(KVTimecode) : 8;
    void* block = std::calloc(1, bytes);
    if (!block) return E_OUTOFMEMORY;
    HRESULT hr = id == 2803 ? transport->timecode(static_cast<KVTimecode*>(block))
                            : transport->trackNumber(static_cast<uint8_t*>(block));
    // The caller frees what it finds at data, so after a failure the pointer must be null and not
    // the freed block. Failures other than E_NOTIMPL are folded into E_FAIL.
    if (failed(hr)) {
      std::free(block);
      *static_cast<void**>(data) = nullptr;
      return hr == E_NOTIMPL ? hr : E_FAIL;
    }
    *static_cast<void**>(data) = block;
    return S_OK;
  }
  default:
    return E_INVALIDARG;
  }
}

// Builds the bits from the current device and output. With dvOutput alone the result is 0x09; the
// outside writer makes it 0x0B, and a DV device on top of that 0x0F. Without dvOutput it is 0x10
// or 0, and an MPEG output gives 0.
int32_t KVCaptureEngineImpl::outputStatus() const
{
  int32_t bits = 0;
  if (dvOutput) {
    bits |= 0x08 | 0x01;
    if (aviWriterAvailable) bits |= 0x02;
    if (deviceDV && aviWriterAvailable) bits |= 0x04;
  } else if (!mpegOutput && (audioFilter || deviceDV)) {
    bits |= 0x10;
  }
  return bits;
}

HRESULT KVCaptureEngineImpl::statistics(KVCaptureStats* stats)
{
  if (!stats) return E_INVALIDARG;
  if (!capture) return E_NOINTERFACE;
  // An armed or already stopped capture is refused here; the figures of a take that has ended come
  // from takeEndStatistics.
  if (captureState != KV_STATE_CAPTURING) return KVE_NOT_CAPTURING;
  readStatistics(stats);
  return S_OK;
}

std::optional<KVCaptureStats> KVCaptureEngineImpl::takeEndStatistics() const
{
  // keepTakeEnd and startCapture change takeEnd under the same lock, so the copy returned is
  // always of one whole record.
  std::lock_guard<std::mutex> g(takeEndLock);
  return takeEnd;
}

void KVCaptureEngineImpl::keepTakeEnd()
{
  if (!capture) return;
  // The default size of 40 covers the full record, so readStatistics fills in each value it knows.
  // The reading is done before the lock is taken, which keeps the lock short.
  KVCaptureStats stats;
  readStatistics(&stats);
  std::lock_guard<std::mutex> g(takeEndLock);
  takeEnd = stats;
}

// The caller must have checked that capture exists. Writes only the words that stats->size covers
// and shows -1, or all bits set in the unsigned fields, for what no source can tell.
void KVCaptureEngineImpl::readStatistics(KVCaptureStats* stats)
{
  const int32_t size = stats->size;
  long dropped = -1, notDropped = -1, average = -1;
  if (IAMDroppedFrames* d = capture->droppedFrames) {
    long n = 0;
    // The device's counter may have run before this take, so the base noted in startCapture is
    // subtracted: a count of 12 with a base of 9 reports 3.
    if (succeeded(d->GetNumDropped(&n))) dropped = n - capture->droppedBase;
    if (succeeded(d->GetNumNotDropped(&n))) notDropped = n - capture->notDroppedBase;
    if (failed(d->GetAverageFrameSize(&average))) average = -1;
  }
  // Each limit is the end of the field: dropped ends at byte 8, notDropped at 12 and
  // averageFrameSize at 24.
  if (size > 7) stats->dropped = int32_t(dropped);
  if (size > 11) stats->notDropped = int32_t(notDropped);
  if (size > 23) stats->averageFrameSize = int32_t(average);
  // The ticks, the byte count and the elapsed time are written as one group, only when the size
  // reaches the end of elapsedMs at 36. A size of 32 leaves them all untouched, though some of
  // them lie below it.
  if (size >= 36) {
    uint64_t bytes = ~uint64_t(0);
    uint32_t startTick = ~0u, nowTick = ~0u, elapsed = ~0u;
    // The statistics filter, or the outside AVI writer that stands in its place.
    const HRESULT hr = capture->capStat     ? capture->capStat->getStatistics(&bytes, &startTick, &nowTick, &elapsed)
                       : capture->aviWriter ? capture->aviWriter->GetStatistics(&bytes, &startTick, &nowTick, &elapsed)
                                            : E_NOINTERFACE;
    // A failed call may have changed some of the values already, so all four go back to the
    // unknown mark together.
    if (failed(hr)) {
      bytes = ~uint64_t(0);
      startTick = nowTick = elapsed = ~0u;
    }
    // The 64-bit count is split in two words: 5,000,000,000 bytes become high 1 and low
    // 705,032,704.
    stats->bytesLow = uint32_t(bytes);
    stats->bytesHigh = uint32_t(bytes >> 32);
    stats->startTick = startTick;
    stats->nowTick = nowTick;
    stats->elapsedMs = elapsed;
  }
}

// --- the run ------------------------------------------------------------------------------------

HRESULT KVCaptureEngineImpl::startPreview()
{
  if (previewParams.mode != 1 && previewParams.mode != 2) return E_INVALIDARG;
  if (previewParams.reserved1 != 0) return E_NOTIMPL;
  preview = std::make_unique<KVPreviewSetup>(this);
  HRESULT hr = previewBuildForTests ? previewBuildForTests(*preview, previewParams) : preview->build(previewParams);
  if (succeeded(hr)) hr = takeEvents();
  // No event thread has been started for this run yet, so dropping the setup is enough. From the
  // next step on, failures go through stopPreview.
  if (failed(hr)) {
    preview.reset();
    return hr;
  }
  if (failed(hr = startEventThread())) {
    stopPreview();
    return hr;
  }
  // The thread is started before the graph runs because startEventThread empties the event queue;
  // after Run it would throw away this run's events.
  if (failed(graph->Run())) {
    stopPreview();
    return KVE_PREVIEW_RUN;
  }
  return S_OK;
}

void KVCaptureEngineImpl::stopPreview()
{
  // The order matters: the thread is told to stop first, so it is not meant to act on what the
  // stopping graph posts; the graph stops; the thread is waited for; and only then does the setup
  // go, which the thread may still be reading.
  quietEventThread();
  graph->Stop();
  stopEventThread();
  preview.reset();
}

HRESULT KVCaptureEngineImpl::buildAndStartCapture()
{
  const KVCaptureParams& p = captureParams;
  if ((p.audioMode != 0 && p.audioMode != 1) || p.reserved1 != 0) return E_NOTIMPL;
  if (!videoFilter) return KVE_BAD_MONIKER;
  // audioMode 0 needs a source of sound: an audio filter, or a DV or MPEG device, which passes
  // without one.
  if (p.audioMode == 0 && !audioFilter && !deviceDV && !deviceMpeg) return KVE_BAD_MONIKER;
  capture = std::make_unique<KVCaptureSetup>(this);
  // Cleared for each take before its thread exists, so that a failure told in the last take does
  // not silence one in this take.
  failureTold = false;
  HRESULT hr = captureBuildForTests ? captureBuildForTests(*capture, p) : capture->build(p);
  if (succeeded(hr)) hr = takeEvents();
  if (failed(hr)) {
    deleteCaptureSetup();
    return hr;
  }
  // startCapture accepts only this state, and stopCaptureGraph takes it to mean that the graph is
  // already stopped.
  captureState = KV_STATE_BUILT;
  if (failed(startEventThread())) {
    stopCapture();
    return E_OUTOFMEMORY;
  }
  if (failed(hr = startCapture())) {
    stopCapture();
    return hr;
  }
  return S_OK;
}

HRESULT KVCaptureEngineImpl::startCapture()
{
  if (!capture || captureState != KV_STATE_BUILT) return KVE_CAPTURE_STATE;
  lastTake = {};
  {
    std::lock_guard<std::mutex> g(takeEndLock);
    takeEnd.reset();
  }
  // The capture streams are held while the rest of the graph (the preview
  // branch too) starts.
  const int64_t never = MAX_TIME;
  // A start time of never holds the capture pins back while the graph runs. If the graph cannot do
  // that, held is false and the graph is only paused here, then run further down when the take
  // begins.
  const bool held = succeeded(builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0));
  if (failed(held ? graph->Run() : graph->Pause())) {
    graph->Stop();
    captureState = KV_STATE_BUILT;
    return KVE_CAPTURE_RUN;
  }
  // Armed, the graph stays as it is, with the streams held or the graph paused. The frame bases
  // and the take's clock are not set, since no take has begun.
  if (captureParams.armOnly) {
    captureState = KV_STATE_ARMED;
    return S_OK;
  }
  // No start time and a stop time of never lets the held streams flow until the graph stops.
  const HRESULT hr = held ? builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0)
                          : graph->Run();
  if (failed(hr)) {
    graph->Stop();
    captureState = KV_STATE_BUILT;
    return KVE_CAPTURE_RUN;
  }
  // Frames counted before this point are not part of the take. A counter that cannot be read gets
  // base 0, so later readings are reported unreduced.
  if (IAMDroppedFrames* d = capture->droppedFrames) {
    long n = 0;
    capture->droppedBase = succeeded(d->GetNumDropped(&n)) ? n : 0;
    n = 0;
    capture->notDroppedBase = succeeded(d->GetNumNotDropped(&n)) ? n : 0;
  }
  // The take's time counts from here, and a time limit ends it at the
  // devices, where its end is known now: however late the graph's stop
  // follows, nothing after the limit reaches the file.
  if (auto* stat = dynamic_cast<KV_CapStatFilter*>(capture->statistics.get())) {
    stat->startTake();
    // A negative end means that there is no limit to pass on. The casts below give null for a
    // missing filter or one without StopNotice, and those are skipped.
    if (const int64_t end = stat->timeLimitEnd(); end >= 0)
      for (IBaseFilter* f : {videoFilter, audioFilter})
        if (auto* notice = dynamic_cast<StopNotice*>(f)) notice->EndTakeAt(end);
  }
  captureState = KV_STATE_CAPTURING;
  return S_OK;
}

// In state BUILT the graph has been stopped already, by an event or by a failed start, and
// returning early keeps the figures that were saved then from being overwritten.
HRESULT KVCaptureEngineImpl::stopCaptureGraph()
{
  if (captureState == KV_STATE_BUILT) return KVE_CAPTURE_STATE;
  const bool took = captureState == KV_STATE_CAPTURING;
  const HRESULT hr = graph->Stop();
  // An armed capture has no take, so only a capturing one leaves end figures. They are read after
  // the stop, so they include what was written while stopping.
  if (took) keepTakeEnd();
  captureState = KV_STATE_BUILT;
  return failed(hr) ? KVE_CAPTURE_STOP : S_OK;
}

void KVCaptureEngineImpl::stopCapture(bool tellWriteFailure)
{
  quietEventThread();
  stopCaptureGraph();
  stopEventThread();
  // The writer puts the take in place where the graph stops, and only there
  // learns whether the disk took the last of it; the event thread, quiet by
  // then, never reads that failure. Told as any failed write is, unless the
  // take's failure was told already.
  fg::CaptureFileResult result;
  // Must be asked before deleteCaptureSetup, because the writer belongs to the setup.
  const bool told = capture && capture->writer && fg::GetCaptureFileResult(capture->writer.get(), &result);
  lastTake = told ? result : fg::CaptureFileResult{};
  // The exchange both tests and sets the flag, so one failure is told once. It is set even if the
  // writer reports no failure, which does no harm, as the next capture clears it.
  if (tellWriteFailure && capture && capture->writer && !failureTold.exchange(true) && told && result.writeFailed) {
    Trace("KVCaptureEngine: the writer failed as the take was stopped\r\n");
    // The event thread has ended by now, so this callback runs on the thread that asked for the
    // stop.
    notify(KV_NOTIFY_CAPTURE_ERROR);
  }
  deleteCaptureSetup();
}

void KVCaptureEngineImpl::deleteCaptureSetup()
{
  if (capture && captureTeardownForTests) captureTeardownForTests(*capture);
  capture.reset();
  captureState = KV_STATE_NONE;
}

// Stops the graph but leaves the setup and the event thread in place. State BUILT then tells a
// later stopCapture that only the cleaning up remains.
void KVCaptureEngineImpl::stopGraphOnEvent()
{
  const bool took = capture && captureState == KV_STATE_CAPTURING;
  graph->Stop();
  if (took) keepTakeEnd();
  if (capture) captureState = KV_STATE_BUILT;
}

// A timeout of 0 makes GetEvent return at once when the queue is empty, which ends the loop. Each
// event's parameters are freed, as the event interface requires.
void KVCaptureEngineImpl::discardEvents()
{
  if (!events) return;
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) events->FreeEventParams(code, p1, p2);
}

HRESULT KVCaptureEngineImpl::takeEvents()
{
  // The interface is fetched once and kept for later runs; its reference is released in the
  // destructor.
  if (events) return S_OK;
  void* p = nullptr;
  if (graph->QueryInterface(IID_IMediaEventEx, &p) != S_OK || !p) return KVE_NO_EVENTS;
  events = static_cast<IMediaEventEx*>(p);
  return S_OK;
}

HRESULT KVCaptureEngineImpl::startEventThread()
{
  stopEventThread();
  // What the last run's filters posted after its thread had ended (failures
  // of a graph being stopped) belongs to that run: the new run's thread must
  // not read it as its own. The graph is not running yet, so nothing of the
  // new run is in the queue.
  discardEvents();
  auto* thread = new (std::nothrow) KVGraphEventThread(this);
  if (!thread) return E_OUTOFMEMORY;
  if (failed(thread->start())) {
    // A thread that did not start is never stored in eventThread, so the other methods see only
    // threads that run or have run.
    delete thread;
    return E_OUTOFMEMORY;
  }
  eventThread = thread;
  return S_OK;
}

// --- the shared steps ---------------------------------------------------------------------------

void KVCaptureEngineImpl::stopPreviewAndCapture()
{
  if (preview) stopPreview();
  if (capture) stopCapture();
  stopEventThread();
}

// Tells the caller whether there was a preview to bring back. previewParams stays as it is, ready
// for resumePreview.
bool KVCaptureEngineImpl::pausePreview()
{
  if (!preview) return false;
  stopPreview();
  return true;
}

// Builds a new preview from previewParams. The result is not passed on; after a failure preview is
// simply null.
void KVCaptureEngineImpl::resumePreview() { startPreview(); }

void KVCaptureEngineImpl::stopEventThread()
{
  // Taken by an exchange, so that only one caller ever waits for the thread.
  if (KVGraphEventThread* thread = eventThread.exchange(nullptr)) {
    thread->requestStop();
    delete thread;
  }
}

void KVCaptureEngineImpl::quietEventThread()
{
  // Only asks the thread to stop and leaves the pointer in place, so that stopEventThread can
  // still wait for it and delete it.
  if (KVGraphEventThread* thread = eventThread.load()) thread->requestStop();
}

void KVCaptureEngineImpl::notify(uint32_t code)
{
  // Set before the callback, so that stopCapture does not report the same take's failure again.
  if (code == KV_NOTIFY_CAPTURE_ERROR || code == KV_NOTIFY_DEVICE_LOST) failureTold = true;
  if (callback) callback(code, 0, 0);
}

} // namespace kv
