// The device side of the capture engine.
#include "kvcapturedevice.h"

#include "kvcrossbar.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace fg;

namespace kv {

namespace {

// --- results handed to the windows ---------------------------------------------------------

// Allocates a copy of the value with the module's allocator and stores its
// address through data (the address of the caller's pointer).
template <class T> HRESULT handOut(void* data, const T& value)
{
  // The copy comes from malloc, so whoever receives it releases it with free. The value is copied
  // as raw bytes, which limits T to plain records and numbers. The caller's pointer is written
  // after the allocation has succeeded, so running out of memory leaves it as it was.
  auto* block = static_cast<T*>(std::malloc(sizeof(T)));
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(static_cast<void*>(block), &value, sizeof(T));
  *static_cast<T**>(data) = block;
  return S_OK;
}

// A zeroed block of the module's allocator.
template <class T> T* allocZeroed() { return static_cast<T*>(std::calloc(1, sizeof(T))); }

// The caller's record that data points to the address of; null when there is none.
template <class T> T* callersRecord(void* data) { return data ? *static_cast<T**>(data) : nullptr; }

// Narrows a driver's answer to two values: each failure code becomes E_FAIL, and success codes
// such as S_FALSE become S_OK. The caller does not learn which error the interface gave.
HRESULT callResult(HRESULT hr) { return failed(hr) ? E_FAIL : S_OK; }

// An int got from an interface call, handed out.
template <class F> HRESULT handOutLong(void* data, F call)
{
  // Tested before the call, so a missing destination does not reach the device. The interfaces
  // speak in long, whose width depends on the platform, while the windows get a fixed 32-bit
  // value.
  if (!data) return E_INVALIDARG;
  long v = 0;
  if (failed(call(&v))) return E_FAIL;
  return handOut<int32_t>(data, int32_t(v));
}

// --- devices of the system device enumerator --------------------------------------------------

KVRef<IBaseFilter> bindFilter(IMoniker* moniker)
{
  // BindToObject returns a reference that already belongs to the caller; adopt takes it over
  // without another AddRef. An empty result stands for each kind of failure, so callers test the
  // reference and have no code to look at.
  void* p = nullptr;
  if (failed(moniker->BindToObject(IID_IBaseFilter, &p)) || !p) return {};
  return KVRef<IBaseFilter>::adopt(static_cast<IBaseFilter*>(p));
}

// The monikers of a category; E_FAIL when the enumerator fails.
HRESULT monikersOf(const Guid& category, std::vector<KVRef<IMoniker>>* out)
{
  void* p = nullptr;
  if (failed(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p)) || !p) return E_FAIL;
  auto devEnum = KVRef<ICreateDevEnum>::adopt(static_cast<ICreateDevEnum*>(p));
  KVRef<IEnumMoniker> monikers;
  // Success does not promise an enumerator: for a category without devices the call succeeds and
  // leaves the pointer null, which is why failure and null are told apart below.
  HRESULT hr = devEnum->CreateClassEnumerator(category, monikers.put(), 0);
  if (failed(hr)) return E_FAIL;
  if (!monikers) return S_OK; // an empty category
  for (;;) {
    KVRef<IMoniker> m;
    unsigned long fetched = 0;
    // Anything but one delivered moniker ends the walk, an error in the middle included. The
    // monikers gathered so far are kept and the result is still S_OK.
    if (monikers->Next(1, m.put(), &fetched) != S_OK || fetched != 1 || !m) break;
    out->push_back(std::move(m));
  }
  return S_OK;
}

// Reads at most 1024 bytes of the text, so a text without a terminator in that room is cut there.
// A parse that succeeds but yields no moniker counts as a bad one too.
HRESULT parseText(const char* text, KVRef<IMoniker>* moniker)
{
  std::string name(text, strnlen(text, 1024));
  if (failed(MkParseDisplayName(name, moniker->put())) || !*moniker) return KVE_BAD_MONIKER;
  return S_OK;
}

// The current values of a mixer input.
KVMixerSettings readMixer(IAMAudioInputMixer* mixer)
{
  // Two kinds of "not available" come out of here. Mono and loudness become -1 when the input
  // cannot report them, and applyMixer leaves out a setting of -1. The other fields stay 0 when
  // their getter fails, which cannot be told from a real 0.
  KVMixerSettings s{};
  bool b = false;
  double d = 0;
  if (succeeded(mixer->get_Enable(&b))) s.enabled = b ? 1 : 0;
  s.mono = succeeded(mixer->get_Mono(&b)) ? (b ? 1 : 0) : -1;
  if (succeeded(mixer->get_MixLevel(&d))) s.mixLevel = d;
  if (succeeded(mixer->get_Pan(&d))) s.pan = d;
  s.loudness = succeeded(mixer->get_Loudness(&b)) ? (b ? 1 : 0) : -1;
  if (succeeded(mixer->get_TrebleRange(&d))) s.trebleRange = d;
  if (succeeded(mixer->get_TrebleLevel(&d))) s.trebleLevel = d;
  if (succeeded(mixer->get_BassRange(&d))) s.bassRange = d;
  if (succeeded(mixer->get_BassLevel(&d))) s.bassLevel = d;
  return s;
}

// The settable values; a setting the input lacks (E_NOTIMPL) is passed over.
HRESULT applyMixer(IAMAudioInputMixer* mixer, const KVMixerSettings& s)
{
  // Each setting is tried even after one has failed, so the result says that something went wrong,
  // not that nothing was applied. The enabled field and the two ranges are not written here:
  // enabling belongs to selectAudioInput.
  HRESULT result = S_OK;
  auto check = [&](HRESULT hr) {
    if (failed(hr) && hr != E_NOTIMPL) result = E_FAIL;
  };
  if (s.mono != -1) check(mixer->put_Mono(s.mono != 0));
  check(mixer->put_MixLevel(s.mixLevel));
  check(mixer->put_Pan(s.pan));
  if (s.loudness != -1) check(mixer->put_Loudness(s.loudness != 0));
  check(mixer->put_TrebleLevel(s.trebleLevel));
  check(mixer->put_BassLevel(s.bassLevel));
  return result;
}

// The format a pin will deliver: its stream configuration's, else the first it lists.
bool currentFormat(IAMStreamConfig* config, IPin* pin, MediaType* mt)
{
  // Three sources in falling order of authority: the configured format, the type of an existing
  // connection, then the first type the pin enumerates. The last is a guess at what an unconnected
  // pin will deliver. Either pointer may be null, and its steps are then skipped.
  if (config && succeeded(config->GetFormat(mt))) return true;
  if (pin && succeeded(pin->ConnectionMediaType(mt))) return true;
  std::vector<MediaType> types;
  if (pin && succeeded(EnumPinMediaTypes(pin, &types)) && !types.empty()) {
    *mt = types.front();
    return true;
  }
  return false;
}

// --- the format lists ---------------------------------------------------------------------------

HRESULT videoFormatList(IAMStreamConfig* config, void* data)
{
  int count = 0, size = 0;
  if (failed(config->GetNumberOfCapabilities(&count, &size)) || count <= 0) return E_FAIL;
  // GetStreamCaps writes a capability of the announced size into the stack buffer below, which has
  // exactly kVideoCapsBytes. A different size must therefore be turned away before the first call.
  if (size != kVideoCapsBytes) return S_FALSE;
  auto* list = allocZeroed<KVVideoFormatList>();
  if (!list) return E_OUTOFMEMORY;
  // The count is set before the entries are filled. That works with the early exits below because
  // the block comes zeroed, so entries not reached yet hold zeros when the list is freed.
  list->count = std::min(count, kFormatListRoom);
  HRESULT result = S_OK;
  for (int i = 0; i < list->count; ++i) {
    MediaType mt;
    uint8_t caps[kVideoCapsBytes] = {};
    if (failed(config->GetStreamCaps(i, &mt, caps))) {
      result = E_FAIL;
      break;
    }
    Guid guid;
    std::memcpy(&guid, caps, sizeof guid);
    // The capability block begins with an identifier. One that says no format or audio means the
    // pin is not a video source, and the whole list is given up with S_FALSE.
    if (guid == FORMAT_None || guid == MEDIATYPE_Audio) {
      result = S_FALSE;
      break;
    }
    KVVideoFormatEntry& e = list->entries[i];
    if (failed(KVRecordFromMediaType(&mt, &e.mediaType))) {
      result = E_OUTOFMEMORY;
      break;
    }
    // The capability after its identifier; the alignment word stays 0.
    VideoStreamConfigCaps vc;
    std::memcpy(&vc, caps, sizeof vc);
    e.caps.videoStandard = vc.VideoStandard;
    e.caps.inputSize = {vc.InputSize.cx, vc.InputSize.cy};
    e.caps.minCroppingSize = {vc.MinCroppingSize.cx, vc.MinCroppingSize.cy};
    e.caps.maxCroppingSize = {vc.MaxCroppingSize.cx, vc.MaxCroppingSize.cy};
    e.caps.cropGranularityX = vc.CropGranularityX;
    e.caps.cropGranularityY = vc.CropGranularityY;
    e.caps.cropAlignX = vc.CropAlignX;
    e.caps.cropAlignY = vc.CropAlignY;
    e.caps.minOutputSize = {vc.MinOutputSize.cx, vc.MinOutputSize.cy};
    e.caps.maxOutputSize = {vc.MaxOutputSize.cx, vc.MaxOutputSize.cy};
    e.caps.outputGranularityX = vc.OutputGranularityX;
    e.caps.outputGranularityY = vc.OutputGranularityY;
    e.caps.stretchTapsX = vc.StretchTapsX;
    e.caps.stretchTapsY = vc.StretchTapsY;
    e.caps.shrinkTapsX = vc.ShrinkTapsX;
    e.caps.shrinkTapsY = vc.ShrinkTapsY;
    e.caps.minFrameInterval = vc.MinFrameInterval;
    e.caps.maxFrameInterval = vc.MaxFrameInterval;
    e.caps.minBitsPerSecond = vc.MinBitsPerSecond;
    e.caps.maxBitsPerSecond = vc.MaxBitsPerSecond;
  }
  // All or nothing: one bad capability discards the entries already converted, and the caller's
  // pointer is not touched. The audio list below is more lenient about a format it does not know.
  if (result != S_OK) {
    KVFreeVideoFormatList(list);
    return result;
  }
  *static_cast<KVVideoFormatList**>(data) = list;
  return S_OK;
}

// Builds the list like videoFormatList, but raises the count with each finished entry. A type that
// is audio but not WaveFormatEx ends the walk without an error: if capabilities 0 to 2 qualify and
// 3 does not, the caller gets three entries and S_OK, and 4 onwards are not looked at.
HRESULT audioFormatList(IAMStreamConfig* config, void* data)
{
  int count = 0, size = 0;
  if (failed(config->GetNumberOfCapabilities(&count, &size)) || count <= 0) return E_FAIL;
  if (size != kAudioCapsBytes) return S_FALSE;
  auto* list = allocZeroed<KVAudioFormatList>();
  if (!list) return E_OUTOFMEMORY;
  HRESULT result = S_OK;
  // Each pass either stores an entry or leaves the loop, so entry i always describes stream
  // capability i. Skipping a capability with continue would break that match.
  for (int i = 0; i < count && list->count < kFormatListRoom; ++i) {
    MediaType mt;
    uint8_t caps[kAudioCapsBytes] = {};
    if (failed(config->GetStreamCaps(i, &mt, caps))) {
      result = E_FAIL;
      break;
    }
    if (!(mt.majortype == MEDIATYPE_Audio)) {
      result = S_FALSE;
      break;
    }
    if (!(mt.formattype == FORMAT_WaveFormatEx)) break;
    KVAudioFormatEntry& e = list->entries[list->count];
    if (failed(KVRecordFromMediaType(&mt, &e.mediaType))) {
      result = E_OUTOFMEMORY;
      break;
    }
    // The capability starts with a Guid, which the handed-out record leaves out; the copy begins
    // just after it.
    std::memcpy(&e.caps, caps + sizeof(Guid), sizeof e.caps);
    ++list->count;
  }
  if (result != S_OK) {
    KVFreeAudioFormatList(list);
    return result;
  }
  *static_cast<KVAudioFormatList**>(data) = list;
  return S_OK;
}

// Asks for the range of properties 0 to properties - 1 and stores those that answer, packed
// together. Because of the gaps an entry's position is not its property: if 0 and 3 answer,
// entries 0 and 1 carry property numbers 0 and 3. N bounds the entries stored, not the properties
// asked.
template <int N, class C> HRESULT controlRanges(C* control, long properties, void* data)
{
  if (!data) return E_INVALIDARG;
  auto* ranges = allocZeroed<KVControlRanges<N>>();
  if (!ranges) return E_OUTOFMEMORY;
  for (long p = 0; p < properties && ranges->count < N; ++p) {
    long mn = 0, mx = 0, step = 0, def = 0, flags = 0;
    if (failed(control->GetRange(p, &mn, &mx, &step, &def, &flags))) continue;
    ranges->entries[ranges->count++] = {int32_t(p), int32_t(mn), int32_t(mx), int32_t(step), int32_t(def),
                                        int32_t(flags)};
  }
  *static_cast<KVControlRanges<N>**>(data) = ranges;
  return S_OK;
}

// The record that the camera and proc amp ids exchange with the windows, in both directions. Its
// three 32-bit fields are read by memcpy and through a cast pointer, so order and size are fixed.
struct ControlValue {
  int32_t property, value, flags;
};
static_assert(sizeof(ControlValue) == 12);

// Here data is the address of the caller's pointer to a record. The property comes in with the
// record, and value and flags are filled into the same block; nothing is allocated, and a failing
// Get leaves both as they were.
template <class C> HRESULT controlGet(C* control, void* data)
{
  auto* rec = callersRecord<ControlValue>(data);
  if (!rec) return E_INVALIDARG;
  long v = 0, f = 0;
  if (failed(control->Get(rec->property, &v, &f))) return E_FAIL;
  rec->value = int32_t(v);
  rec->flags = int32_t(f);
  return S_OK;
}

// Unlike controlGet, data points at the record itself, one level of indirection less. Confusing
// the two would read a pointer's bytes as a property number.
template <class C> HRESULT controlSet(C* control, void* data)
{
  if (!data) return E_INVALIDARG;
  ControlValue rec;
  std::memcpy(&rec, data, sizeof rec);
  return callResult(control->Set(rec.property, rec.value, rec.flags));
}

// Needs a non-null pointer to at least four bytes; putVideo and putAudio refuse null before they
// come here. Copying by memcpy puts no alignment demand on the caller.
int readInt(void* data)
{
  int32_t v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

} // namespace

// Gives an empty string when the property bag or the name cannot be read. Callers search the
// result for board names, and an empty one simply matches none of them.
std::string friendlyNameOf(IMoniker* moniker)
{
  std::string name;
  void* p = nullptr;
  if (succeeded(moniker->BindToStorage(IID_IPropertyBag, &p)) && p) {
    auto bag = KVRef<IPropertyBag>::adopt(static_cast<IPropertyBag*>(p));
    if (failed(bag->Read("FriendlyName", &name))) name.clear();
  }
  return name;
}


// Copies as much UTF-8 text as fits and always terminates it, unless the field has no room at all.
// Example: "abéx" is five bytes, and with room 4 the cut falls at n = 3, on the second byte of é.
// The loop steps back to n = 2, and the field holds "ab" rather than half a character.
void KVCopyText(char* field, size_t room, const std::string& text)
{
  if (room == 0) return;
  size_t n = std::min(text.size(), room - 1);
  // Back off over continuation bytes when the cut falls inside a character.
  if (n < text.size())
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// --- the device object ---------------------------------------------------------------------

KVCaptureDevice::KVCaptureDevice(KVCaptureEngineImpl* e) : engine(e) {}
KVCaptureDevice::~KVCaptureDevice() = default;

// Finds a board by a part of its friendly name and, on a match, replaces the caller's string with
// the name to display. Other names are left alone. The number returned later picks the companion
// sound device, so boards and that table have to be kept in step.
int KVCaptureDevice::recogniseBoard(std::string* name)
{
  if (name->find("QMX 80") != std::string::npos) {
    *name = "Ferrand QMX 80";
    return KV_BOARD_QMX80;
  }
  if (name->find("QMX 90") != std::string::npos) {
    *name = "Ferrand QMX 90";
    return KV_BOARD_QMX90;
  }
  if (name->find("Tarsus Video") != std::string::npos) {
    *name = "Ferrand Tarsus";
    return KV_BOARD_TARSUS;
  }
  return KV_BOARD_NONE;
}

// Decides from the output pins whether a filter can be captured from, and what kind it is. A DV
// type settles the matter at once. An MPEG transport type sets the kind but lets the search go on,
// so DV on a later type or pin still wins. With no suitable output the result is false and callers
// pass the device over.
bool KVCaptureDevice::classify(IBaseFilter* filter, int* kind)
{
  *kind = KV_DEVICE_PLAIN;
  bool usable = false;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    Pin* pin = filter->GetPin(i);
    if (!pin || pin->QueryDirection() != PinDirection::Output) continue;
    std::vector<MediaType> types;
    if (failed(EnumPinMediaTypes(pin, &types))) {
      usable = true; // a pin that cannot say its types still counts
      continue;
    }
    for (const MediaType& mt : types) {
      if (mt.majortype == MEDIATYPE_Video || mt.majortype == MEDIATYPE_Interleaved ||
          mt.majortype == MEDIATYPE_Stream || mt.majortype == MEDIATYPE_Audio)
        usable = true;
      if (mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd) {
        *kind = KV_DEVICE_DV;
        return true;
      }
      if (mt.majortype == MEDIATYPE_Stream &&
          (mt.subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE || mt.subtype == MEDIASUBTYPE_MPEG2_TRANSPORT))
        *kind = KV_DEVICE_MPEG;
    }
  }
  return usable;
}

// Fills the caller's record with the devices that can really be opened. Both categories are read
// before anything is written, so an enumerator failure leaves the record as it came. The video
// flags in the record are an input and are kept.
HRESULT KVCaptureDevice::listDevices(KVDeviceLists* lists)
{
  std::vector<KVRef<IMoniker>> video, audio;
  if (failed(monikersOf(CLSID_VideoInputDeviceCategory, &video))) return E_FAIL;
  if (failed(monikersOf(CLSID_AudioInputDeviceCategory, &audio))) return E_FAIL;

  lists->videoCount = 0;
  lists->audioCount = 0;
  int n = 0;
  for (const auto& m : video) {
    if (n >= kDeviceListRoom) break;
    // Each candidate is instantiated for a moment, since its pin types are the only way to
    // classify it. The reference goes at the end of the pass, and a device that cannot be bound is
    // left out.
    KVRef<IBaseFilter> filter = bindFilter(m.get());
    int kind = 0;
    if (!filter || !classify(filter.get(), &kind)) continue;
    // Skipped devices use up no number: n advances after an entry is complete, so indices run
    // without gaps and count devices listed, not devices enumerated.
    if (kind == KV_DEVICE_DV && (lists->videoFlags & KV_VIDEO_NO_DV)) continue;
    std::string name = friendlyNameOf(m.get());
    // Called for its side effect as well: it rewrites name, so the list shows the board's display
    // name instead of the driver's.
    const bool board = recogniseBoard(&name) != KV_BOARD_NONE;
    std::string display;
    // The display name identifies the device. It is the kind of text parseText turns back into a
    // moniker, whereas the friendly name is for showing and for recognising boards.
    m->GetDisplayName(&display);
    KVVideoDeviceEntry& e = lists->video[n];
    e.index = n;
    e.special = (kind != KV_DEVICE_PLAIN || board) ? 1 : 0;
    KVCopyText(e.displayName, sizeof e.displayName, display);
    KVCopyText(e.friendlyName, sizeof e.friendlyName, name);
    lists->videoCount = ++n;
  }

  n = 0;
  for (const auto& m : audio) {
    if (n >= kDeviceListRoom) break;
    // The driver's name is tested before the filter is bound, so sound devices turned away by name
    // are not opened at all.
    std::string name = friendlyNameOf(m.get());
    // The boards' sound is reached through the board.
    if (name.find("QMX 80") != std::string::npos || name.find("QMX 90") != std::string::npos ||
        name.find("Ferrand Tarsus") != std::string::npos)
      continue;
    KVRef<IBaseFilter> filter = bindFilter(m.get());
    int kind = 0;
    if (!filter || !classify(filter.get(), &kind)) continue;
    std::string display;
    m->GetDisplayName(&display);
    KVAudioDeviceEntry& e = lists->audio[n];
    e.index = n;
    KVCopyText(e.displayName, sizeof e.displayName, display);
    KVCopyText(e.friendlyName, sizeof e.friendlyName, name);
    lists->audioCount = ++n;
  }
  return S_OK;
}

// --- selection -------------------------------------------------------------------------------

void KVCaptureDevice::clearVideo()
{
  crossbar.reset();
  videoConfig.reset();
  previewConfig.reset();
  videoControl.reset();
  decoder.reset();
  cameraControl.reset();
  procAmp.reset();
  compression.reset();
  tuner.reset();
  tvAudio.reset();
  capturePin.reset();
  inputList.reset();
}

void KVCaptureDevice::clearAudio()
{
  audioConfig.reset();
  mixer.reset();
  audioInputs.reset();
  audioInput = 0;
}

// Undoes what selectVideoDevice stored in the engine. What hangs downstream is removed first,
// while the filter is still in the graph and its connections can be followed; then the filter
// leaves, and the reference taken with AddRef is released. Both pointers end null, so a second
// call does nothing.
void KVCaptureDevice::removeVideoFilter()
{
  if (engine->videoFilter) {
    if (engine->graph) {
      RemoveDownstream(engine->graph, engine->videoFilter);
      engine->graph->RemoveFilter(engine->videoFilter);
    }
    engine->videoFilter->Release();
    engine->videoFilter = nullptr;
  }
  if (engine->videoMoniker) engine->videoMoniker->Release();
  engine->videoMoniker = nullptr;
}

// The audio twin of removeVideoFilter, with the same order and the same ownership: one reference
// to the filter and one to the moniker, both taken in selectAudioDevice.
void KVCaptureDevice::removeAudioFilter()
{
  if (engine->audioFilter) {
    if (engine->graph) {
      RemoveDownstream(engine->graph, engine->audioFilter);
      engine->graph->RemoveFilter(engine->audioFilter);
    }
    engine->audioFilter->Release();
    engine->audioFilter = nullptr;
  }
  if (engine->audioMoniker) engine->audioMoniker->Release();
  engine->audioMoniker = nullptr;
}

// Replaces the video device: tears down the old one, then builds up everything derived from the
// new one. The old device is gone before the text is parsed, so a failure returns with no video
// device selected rather than with the former one. A null text just deselects.
HRESULT KVCaptureDevice::selectVideoDevice(const char* text)
{
  // Streaming, the tape transport and the event thread are ended before the filter is taken away,
  // because they work with the graph and the device that are about to change.
  engine->stopPreviewAndCapture();
  engine->transport.reset();
  engine->stopEventThread();
  // The interfaces kept from the old device are let go before its filter is removed, so no id can
  // reach a device that is no longer in the graph.
  clearVideo();
  removeVideoFilter();
  if (companionAudio) {
    // The board's own sound device leaves with it.
    clearAudio();
    removeAudioFilter();
    companionAudio = false;
  }
  boardKind = KV_BOARD_NONE;
  engine->deviceDV = engine->dvOutput = engine->deviceMpeg = engine->mpegOutput = false;
  if (!text) return S_OK;

  KVRef<IMoniker> moniker;
  if (HRESULT hr = parseText(text, &moniker); failed(hr)) return hr;
  std::string name = friendlyNameOf(moniker.get());
  const int kind = recogniseBoard(&name);
  KVRef<IBaseFilter> filter = bindFilter(moniker.get());
  if (!filter) return KVE_BAD_MONIKER;
  // The engine's fields are set after this call has succeeded. Up to here a return leaves them
  // null, and the local references clean up by themselves.
  if (failed(engine->graph->AddFilter(filter.get(), nullptr))) return KVE_ADD_FILTER;
  engine->videoFilter = filter.get();
  // The engine holds plain pointers, so it needs a reference of its own: the local one ends with
  // this function. The moniker's reference is handed over by detach instead. removeVideoFilter
  // releases both.
  engine->videoFilter->AddRef();
  engine->videoMoniker = moniker.detach();
  boardKind = kind;

  // A tape device gets its transport.
  if (kvQuery<IAMExtDevice>(filter.get(), IID_IAMExtDevice) &&
      kvQuery<IAMExtTransport>(filter.get(), IID_IAMExtTransport) &&
      kvQuery<IAMTimecodeReader>(filter.get(), IID_IAMTimecodeReader)) {
    // A transport that cannot be created is not an error: the device stays selected and can be
    // captured from, without tape control.
    std::unique_ptr<KVDvTransport> transport;
    if (succeeded(KVDvTransport::Create(filter.get(), &transport))) engine->transport = std::move(transport);
  }

  // The capture pin and its stream configuration: interleaved first, then
  // video, then a transport stream's Stream output.
  ICaptureGraphBuilder2* b = engine->builder;
  // The loop stops at the first type that finds a pin, so the order of the three is the
  // preference. Without a match capturePin stays empty, and the steps that need it are skipped.
  for (const Guid* type : {&MEDIATYPE_Interleaved, &MEDIATYPE_Video, &MEDIATYPE_Stream})
    if (succeeded(b->FindPin(filter.get(), PinDirection::Output, &PIN_CATEGORY_CAPTURE, type, false, 0,
                             capturePin.put())))
      break;
  // Searched separately from the pin, since a device may have a capture pin without a stream
  // configuration. videoConfig then stays empty, and the format ids answer E_NOINTERFACE.
  for (const Guid* type : {&MEDIATYPE_Interleaved, &MEDIATYPE_Video, &MEDIATYPE_Stream}) {
    void* p = nullptr;
    if (failed(b->FindInterface(&PIN_CATEGORY_CAPTURE, type, filter.get(), IID_IAMStreamConfig, &p)) || !p)
      continue;
    videoConfig = KVRef<IAMStreamConfig>::adopt(static_cast<IAMStreamConfig*>(p));
    // Compares addresses, not Guids, which works because type walks over pointers to these very
    // constants. A separate preview pin is looked for with plain video alone; put 1021 then gives
    // it the same format as the capture pin.
    if (type == &MEDIATYPE_Video) {
      KVRef<IPin> preview;
      if (succeeded(b->FindPin(filter.get(), PinDirection::Output, &PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, true, 0,
                               preview.put())))
        previewConfig = kvQuery<IAMStreamConfig>(preview.get(), IID_IAMStreamConfig);
    }
    break;
  }

  // The output flags from the format the capture pin delivers.
  MediaType mt;
  // The device flag and the output flag start out equal. A pin that answers with neither DV nor
  // the strided transport type leaves all four false, as they were set at the top.
  if (capturePin && currentFormat(videoConfig.get(), capturePin.get(), &mt)) {
    if (mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd)
      engine->deviceDV = engine->dvOutput = true;
    else if (mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)
      engine->deviceMpeg = engine->mpegOutput = true;
  }

  // The control interfaces.
  videoControl = kvQuery<IAMVideoControl>(filter.get(), IID_IAMVideoControl);
  // Each of these is optional. What the filter does not offer stays empty, and the ids that belong
  // to it answer E_NOINTERFACE, which is how a window finds out what the device can do.
  decoder = kvQuery<IAMAnalogVideoDecoder>(filter.get(), IID_IAMAnalogVideoDecoder);
  cameraControl = kvQuery<IAMCameraControl>(filter.get(), IID_IAMCameraControl);
  procAmp = kvQuery<IAMVideoProcAmp>(filter.get(), IID_IAMVideoProcAmp);
  compression = kvQuery<IAMVideoCompression>(filter.get(), IID_IAMVideoCompression);
  // Some devices offer compression control on the capture pin instead of on the filter, so the pin
  // is the second place to ask.
  if (!compression && capturePin) compression = kvQuery<IAMVideoCompression>(capturePin.get(), IID_IAMVideoCompression);
  void* p = nullptr;
  // Tuner and TV sound are usually filters of their own in front of the capture filter, hence the
  // search upstream. On success the found pointer comes with a reference, which adopt takes over.
  if (succeeded(b->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, filter.get(), IID_IAMTVTuner, &p)) && p)
    tuner = KVRef<IAMTVTuner>::adopt(static_cast<IAMTVTuner*>(p));
  // Cleared so that a search that succeeds without a result cannot leave the tuner's pointer here
  // to be adopted a second time under the wrong type.
  p = nullptr;
  if (succeeded(b->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, filter.get(), IID_IAMTVAudio, &p)) && p)
    tvAudio = KVRef<IAMTVAudio>::adopt(static_cast<IAMTVAudio*>(p));

  // The crossbar routes in front of the analog video input. The maker's
  // boards offer their crossbar on its own, found by name.
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    Pin* pin = filter->GetPin(i);
    Guid category;
    if (!pin || pin->QueryDirection() != PinDirection::Input || failed(QueryPinCategory(pin, &category)) ||
        !(category == PIN_CATEGORY_ANALOGVIDEOIN))
      continue;
    // The first analog video input decides, whether or not its routes can be built. When they
    // cannot, the crossbar is dropped again, so that a non-null crossbar means a usable routing
    // list for the code below.
    crossbar = std::make_unique<KVCrossbar>(pin);
    if (failed(crossbar->buildRoutingList())) crossbar.reset();
    break;
  }
  if (!crossbar && boardKind != KV_BOARD_NONE) {
    KVRef<IBaseFilter> alone;
    if (BindBoardCrossbar(alone.put(), nullptr) == S_OK) {
      crossbar = std::make_unique<KVCrossbar>(std::move(alone));
      if (failed(crossbar->buildRoutingList())) crossbar.reset();
    }
  }
  if (crossbar) {
    inputList = std::make_unique<KVVideoInputList>();
    // The record is handed out later as a raw copy of all its bytes, unused entries included, so
    // it starts out entirely zero.
    std::memset(inputList.get(), 0, sizeof(KVVideoInputList));
    const auto& routes = crossbar->routes();
    // The record takes 20 inputs. Routes beyond that stay out of the list, and since put 1020
    // checks against the list's count they cannot be chosen either. The entry's position and the
    // route number are the same.
    for (int r = 0; r < int(routes.size()) && r < 20; ++r) {
      KVVideoInputEntry& e = inputList->entries[r];
      e.route = r;
      e.physicalType = int32_t(crossbar->routeType(r));
      KVCopyText(e.name, sizeof e.name, KVPhysicalConnectorName(e.physicalType));
      inputList->count = r + 1;
    }
    // Puts the crossbar into a known state: a newly selected device begins on its first route.
    crossbar->route(0);
  }

  // Comes last because it goes through selectAudioDevice and needs boardKind. Its result is
  // ignored: a board whose sound device is missing is still a valid video device.
  if (boardKind != KV_BOARD_NONE) selectCompanionAudio();
  return S_OK;
}

// Selects the sound device that belongs to the current board. S_FALSE means that none was found,
// or none that could be opened.
HRESULT KVCaptureDevice::selectCompanionAudio()
{
  static const char* const companions[] = {"QMX 80 16", "QMX 90 16", "Tarsus 16"};
  // The table is indexed by boardKind - 1, so its order must follow the board constants and the
  // caller has to rule out KV_BOARD_NONE. Another board needs an entry here as well as in
  // recogniseBoard.
  const char* wanted = companions[boardKind - 1];
  std::vector<KVRef<IMoniker>> audio;
  if (failed(monikersOf(CLSID_AudioInputDeviceCategory, &audio))) return E_FAIL;
  for (const auto& m : audio) {
    if (friendlyNameOf(m.get()).find(wanted) == std::string::npos) continue;
    KVRef<IBaseFilter> filter = bindFilter(m.get());
    int kind = 0;
    if (!filter || !classify(filter.get(), &kind)) continue;
    std::string display;
    m->GetDisplayName(&display);
    // Goes through the normal selection by display name, so the companion is set up exactly like a
    // device the user picked.
    const HRESULT hr = selectAudioDevice(display.c_str());
    // Set after the call, because selectAudioDevice itself clears the flag for each device it is
    // given.
    companionAudio = succeeded(hr) && engine->audioFilter;
    return hr;
  }
  return S_FALSE;
}

// Replaces the sound device, in the same order as selectVideoDevice: stop, let go, remove, add.
// Here too a failure leaves no device selected. A null text deselects, except for a board's
// companion.
HRESULT KVCaptureDevice::selectAudioDevice(const char* text)
{
  engine->stopPreviewAndCapture();
  engine->stopEventThread();
  // The window sends no sound device for a device that brings its own: a
  // board keeps the sound it came with.
  if (!text && companionAudio && engine->audioFilter) return S_OK;
  // From here on the sound counts as the user's own choice, so it will survive a change of the
  // video device. selectCompanionAudio sets the flag again for its own device.
  companionAudio = false;
  clearAudio();
  removeAudioFilter();
  if (!text) return S_OK;

  KVRef<IMoniker> moniker;
  if (HRESULT hr = parseText(text, &moniker); failed(hr)) return hr;
  KVRef<IBaseFilter> filter = bindFilter(moniker.get());
  if (!filter) return KVE_BAD_MONIKER;
  if (failed(engine->graph->AddFilter(filter.get(), nullptr))) return KVE_ADD_FILTER;
  engine->audioFilter = filter.get();
  engine->audioFilter->AddRef();
  engine->audioMoniker = moniker.detach();

  void* p = nullptr;
  if (succeeded(engine->builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, filter.get(),
                                               IID_IAMStreamConfig, &p)) &&
      p)
    audioConfig = KVRef<IAMStreamConfig>::adopt(static_cast<IAMStreamConfig*>(p));

  auto inputs = std::make_unique<std::vector<AudioInput>>();
  // Collects the input pins that have a mixer; others are not counted. An input's index is
  // therefore its position in this vector, not its pin number: if pins 1 and 3 qualify, they
  // become inputs 0 and 1.
  for (int i = 0; i < filter->GetPinCount() && int(inputs->size()) < kAudioInputRoom; ++i) {
    Pin* pin = filter->GetPin(i);
    if (!pin || pin->QueryDirection() != PinDirection::Input) continue;
    auto m = kvQuery<IAMAudioInputMixer>(pin, IID_IAMAudioInputMixer);
    if (!m) continue;
    AudioInput in;
    in.settings = readMixer(m.get());
    in.index = int(inputs->size());
    // The pin's id is remembered instead of the pin, and looked up again whenever the input is
    // used.
    in.pinId = pin->QueryId();
    char name[256];
    // Passing through the buffer limits the name to 255 bytes without splitting a character.
    KVCopyText(name, sizeof name, pin->Name());
    in.name = name;
    inputs->push_back(std::move(in));
  }
  // An empty collection is not stored: a null audioInputs tells the audio ids that there is
  // nothing to choose from. Otherwise input 0 is enabled at once, and a failure there does not
  // undo the device selection.
  if (!inputs->empty()) {
    audioInputs = std::move(inputs);
    selectAudioInput(0);
  }
  return S_OK;
}

// Makes one mixer input the active one. The input chosen before is disabled first and its mixer
// let go; then the new pin is found by its id and enabled. If that fails, mixer may be empty, and
// the mixer ids answer E_NOINTERFACE until another input is chosen.
HRESULT KVCaptureDevice::selectAudioInput(int index)
{
  if (!engine->audioFilter || !audioInputs) return KVE_NO_INPUTS;
  if (index < 0 || index >= int(audioInputs->size())) return E_INVALIDARG;
  audioInput = index;
  if (mixer) mixer->put_Enable(false);
  mixer.reset();
  KVRef<IPin> pin;
  if (failed(engine->audioFilter->FindPin((*audioInputs)[index].pinId, pin.put())) || !pin) return E_FAIL;
  mixer = kvQuery<IAMAudioInputMixer>(pin.get(), IID_IAMAudioInputMixer);
  if (!mixer || failed(mixer->put_Enable(true))) return E_FAIL;
  return S_OK;
}

// --- the ids -----------------------------------------------------------------------------------

HRESULT KVCaptureDevice::put(int id, void* data)
{
  // What data points to depends on the id. For the two device selections it is the text itself,
  // and null is allowed there to deselect; the other ids take a number or a record. Ids not named
  // here go to putVideo, which refuses those it does not know.
  switch (id) {
  case 1011:
    return selectVideoDevice(static_cast<const char*>(data));
  case 1012:
    return selectAudioDevice(static_cast<const char*>(data));
  case 1100:
  case 1101:
  case 1110:
    return putAudio(id, data);
  default:
    return putVideo(id, data);
  }
}

HRESULT KVCaptureDevice::get(int id, void* data)
{
  // For most get ids data is the address of a pointer: either it receives a new block that the
  // caller frees, or it already points to a record to be filled in, as here.
  if (id == 2000) {
    auto* lists = callersRecord<KVDeviceLists>(data);
    return lists ? listDevices(lists) : E_INVALIDARG;
  }
  // The tests split the ids by range, so their order matters: tuner, then everything from 2200 up
  // as audio, then the rest. Gaps such as 2112 fall through to getVideo and end there as
  // E_INVALIDARG.
  if (id >= 2090 && id <= 2111) return getTuner(id, data);
  if (id >= 2200) return getAudio(id, data);
  return getVideo(id, data);
}

HRESULT KVCaptureDevice::putVideo(int id, void* data)
{
  // 1077 alone works without an argument. For the other ids this test is what allows readInt and
  // memcpy below to skip their own.
  if (id != 1077 && !data) return E_INVALIDARG;
  switch (id) {
  case 1020: {
    if (!crossbar || !inputList) return KVE_NO_INPUTS;
    int n = readInt(data);
    if (n < 0 || n >= inputList->count) return E_INVALIDARG;
    return crossbar->route(n);
  }
  case 1021: {
    if (!videoConfig) return E_NOINTERFACE;
    MediaType mt;
    if (failed(KVMediaTypeFromRecord(static_cast<const KVMediaTypeRecord*>(data), &mt))) return E_INVALIDARG;
    // The preview is paused while the format changes and resumed if it was this call that paused
    // it. The resume also happens after a failed SetFormat, so a refused format does not leave the
    // preview standing.
    const bool resume = engine->pausePreview();
    HRESULT hr = videoConfig->SetFormat(mt);
    // The preview pin follows the capture pin once that has accepted the format. Its own refusal
    // is not reported; the result speaks for the capture pin.
    if (succeeded(hr) && previewConfig) previewConfig->SetFormat(mt);
    if (resume) engine->resumePreview();
    return callResult(hr);
  }
  case 1030:
    if (!videoControl || !capturePin) return E_NOINTERFACE;
    return callResult(videoControl->SetMode(capturePin.get(), readInt(data)));
  case 1040: {
    if (!decoder) return E_NOINTERFACE;
    // A change of TV standard can alter the picture format, so it gets the same pause and resume
    // as a new format.
    const bool resume = engine->pausePreview();
    HRESULT hr = decoder->put_TVFormat(readInt(data));
    if (resume) engine->resumePreview();
    return callResult(hr);
  }
  case 1041:
    if (!decoder) return E_NOINTERFACE;
    return callResult(decoder->put_VCRHorizontalLocking(readInt(data)));
  case 1042:
    if (!decoder) return E_NOINTERFACE;
    return callResult(decoder->put_OutputEnable(readInt(data)));
  case 1050:
    if (!cameraControl) return E_NOINTERFACE;
    return controlSet(cameraControl.get(), data);
  case 1060:
    if (!procAmp) return E_NOINTERFACE;
    return controlSet(procAmp.get(), data);
  case 1080:
    if (!tvAudio) return E_NOINTERFACE;
    return callResult(tvAudio->put_TVAudioMode(readInt(data)));
  case 1070: case 1071: case 1073: case 1074: case 1075: case 1076: case 1077: {
    if (!tuner) return E_NOINTERFACE;
    int32_t v[3] = {};
    // The number of bytes read follows the id: three integers for 1076, two for 1071, one for the
    // others. 1077 may come with null, and v then stays zero. Reading 12 bytes throughout would
    // run past the shorter arguments.
    if (data) std::memcpy(v, data, id == 1076 ? 12 : id == 1071 ? 8 : 4);
    switch (id) {
    case 1070: return callResult(tuner->put_ConnectInput(v[0]));
    case 1071: return callResult(tuner->put_InputType(v[0], v[1]));
    case 1073: return callResult(tuner->put_Mode(v[0]));
    case 1074: return callResult(tuner->put_CountryCode(v[0]));
    case 1075: return callResult(tuner->put_TuningSpace(v[0]));
    case 1076: return callResult(tuner->put_Channel(v[0], v[1], v[2]));
    default: return callResult(tuner->StoreAutoTune());
    }
  }
  default:
    return E_INVALIDARG;
  }
}

HRESULT KVCaptureDevice::getVideo(int id, void* data)
{
  switch (id) {
  case 2020:
    if (!inputList) return KVE_NO_INPUTS;
    if (!data) return E_INVALIDARG;
    // The caller gets its own copy of the list, so it stays valid after another device has been
    // selected.
    return handOut(data, *inputList);
  case 2021:
    if (!data) return E_INVALIDARG;
    return handOut<int32_t>(data, crossbar && inputList ? crossbar->currentInput() : 0);
  case 2030:
    if (!videoConfig) return E_NOINTERFACE;
    if (!data) return E_INVALIDARG;
    return videoFormatList(videoConfig.get(), data);
  case 2031: {
    if (!videoConfig) return E_NOINTERFACE;
    if (!data) return E_INVALIDARG;
    MediaType mt;
    if (failed(videoConfig->GetFormat(&mt))) return E_FAIL;
    auto* rec = allocZeroed<KVMediaTypeRecord>();
    if (!rec) return E_OUTOFMEMORY;
    // A failed conversion frees the record here, since the caller's pointer has not been set yet
    // and nobody else could release it.
    if (HRESULT hr = KVRecordFromMediaType(&mt, rec); failed(hr)) {
      std::free(rec);
      return hr;
    }
    *static_cast<KVMediaTypeRecord**>(data) = rec;
    return S_OK;
  }
  default:
    break;
  }

  if (id >= 2040 && id <= 2045) {
    if (!videoControl || !capturePin) return E_NOINTERFACE;
    // The first id of this group merely asks whether the control exists, and needs no data. 2050,
    // 2060, 2070 and 2090 work the same way for their groups.
    if (id == 2040) return S_OK;
    if (!data) return E_INVALIDARG;
    Pin* pin = capturePin.get();
    switch (id) {
    case 2041: return handOutLong(data, [&](long* v) { return videoControl->GetCaps(pin, v); });
    case 2042: return handOutLong(data, [&](long* v) { return videoControl->GetMode(pin, v); });
    case 2043: {
      // The caller's record carries the question (index, width and height) and receives the
      // answer. Rates beyond kFrameRateRoom are dropped, and count gives the number copied, not
      // the number the device reported.
      auto* list = callersRecord<KVFrameRateList>(data);
      if (!list) return E_INVALIDARG;
      std::vector<int64_t> rates;
      if (failed(videoControl->GetFrameRateList(pin, list->index, list->width, list->height, &rates))) return E_FAIL;
      list->count = int32_t(std::min<size_t>(rates.size(), kFrameRateRoom));
      std::copy_n(rates.begin(), list->count, list->rates);
      return S_OK;
    }
    case 2044: {
      auto* rec = callersRecord<KVMaxFrameRate>(data);
      if (!rec) return E_INVALIDARG;
      int64_t rate = 0;
      if (failed(videoControl->GetMaxAvailableFrameRate(pin, rec->index, rec->width, rec->height, &rate)))
        return E_FAIL;
      rec->rate = rate;
      return S_OK;
    }
    // The range test above leaves 2045 as the one id for this branch. The rate is 64 bits wide, so
    // it cannot go through handOutLong.
    default: {
      int64_t rate = 0;
      if (failed(videoControl->GetCurrentActualFrameRate(pin, &rate))) return E_FAIL;
      return handOut<int64_t>(data, rate);
    }
    }
  }
  if (id >= 2050 && id <= 2056) {
    if (!decoder) return E_NOINTERFACE;
    if (id == 2050) return S_OK;
    auto* d = decoder.get();
    switch (id) {
    case 2051: return handOutLong(data, [&](long* v) { return d->get_AvailableTVFormats(v); });
    case 2052: return handOutLong(data, [&](long* v) { return d->get_TVFormat(v); });
    case 2053: return handOutLong(data, [&](long* v) { return d->get_VCRHorizontalLocking(v); });
    case 2054: return handOutLong(data, [&](long* v) { return d->get_HorizontalLocked(v); });
    case 2055: return handOutLong(data, [&](long* v) { return d->get_OutputEnable(v); });
    // The remaining id of the range, 2056.
    default: return handOutLong(data, [&](long* v) { return d->get_NumberOfLines(v); });
    }
  }
  if (id >= 2060 && id <= 2062) {
    if (!cameraControl) return E_NOINTERFACE;
    if (id == 2060) return S_OK;
    if (id == 2061) return controlRanges<7>(cameraControl.get(), 7, data);
    return controlGet(cameraControl.get(), data);
  }
  if (id >= 2070 && id <= 2072) {
    if (!procAmp) return E_NOINTERFACE;
    if (id == 2070) return S_OK;
    // Property 10 is asked too, though no proc amp has it.
    if (id == 2071) return controlRanges<10>(procAmp.get(), 11, data);
    return controlGet(procAmp.get(), data);
  }
  // Availability is all that can be asked about compression here; no id in this function reads its
  // values.
  if (id == 2080) return compression ? S_OK : E_NOINTERFACE;
  return E_INVALIDARG;
}

HRESULT KVCaptureDevice::getTuner(int id, void* data)
{
  // Handled before the tuner test, because TV sound is found separately and may be present on a
  // device without a tuner.
  if (id == 2110 || id == 2111) {
    if (!tvAudio) return E_NOINTERFACE;
    if (id == 2111) return handOutLong(data, [&](long* v) { return tvAudio->get_TVAudioMode(v); });
    return handOutLong(data, [&](long* v) {
      // The modes the hardware supports are preferred; when the device cannot tell them, the modes
      // available at the moment are handed out instead.
      return succeeded(tvAudio->GetHardwareSupportedTVAudioModes(v)) ? S_OK : tvAudio->GetAvailableTVAudioModes(v);
    });
  }
  if (!tuner) return E_NOINTERFACE;
  if (id == 2090) return S_OK;
  if (!data) return E_INVALIDARG;
  auto* t = tuner.get();
  switch (id) {
  case 2091: return handOutLong(data, [&](long* v) { return t->get_AvailableTVFormats(v); });
  case 2092: return handOutLong(data, [&](long* v) { return t->get_TVFormat(v); });
  case 2093: return handOutLong(data, [&](long* v) { return t->get_NumInputConnections(v); });
  case 2094: return handOutLong(data, [&](long* v) { return t->get_ConnectInput(v); });
  case 2095: {
    // The caller's block holds the input index; it is freed and a block
    // with the type takes its place.
    auto** slot = static_cast<int32_t**>(data);
    if (!*slot) return E_INVALIDARG;
    // The index is copied before its block is freed. The slot is then null until the answer is
    // ready, so a failing call leaves the caller with null and not with a freed address it might
    // free again.
    const long index = **slot;
    std::free(*slot);
    *slot = nullptr;
    long type = 0;
    if (failed(t->get_InputType(index, &type))) return E_FAIL;
    return handOut<int32_t>(data, int32_t(type));
  }
  case 2096: return handOutLong(data, [&](long* v) { return t->get_AudioFrequency(v); });
  case 2098: return handOutLong(data, [&](long* v) { return t->get_VideoFrequency(v); });
  case 2099: return handOutLong(data, [&](long* v) { return t->GetAvailableModes(v); });
  case 2100: return handOutLong(data, [&](long* v) { return t->get_Mode(v); });
  case 2101: return handOutLong(data, [&](long* v) { return t->get_CountryCode(v); });
  case 2102: return handOutLong(data, [&](long* v) { return t->get_TuningSpace(v); });
  case 2103: return handOutLong(data, [&](long* v) { return t->SignalPresent(v); });
  case 2104: {
    long mn = 0, mx = 0;
    if (failed(t->ChannelMinMax(&mn, &mx))) return E_FAIL;
    // Both limits travel in one block of two 32-bit integers, the lower first.
    struct { int32_t mn, mx; } r{int32_t(mn), int32_t(mx)};
    return handOut(data, r);
  }
  case 2105: {
    long c = 0, v = 0, a = 0;
    if (failed(t->get_Channel(&c, &v, &a))) return E_FAIL;
    // Three integers in the order put 1076 takes them, so a channel read here can be sent back
    // unchanged.
    struct { int32_t c, v, a; } r{int32_t(c), int32_t(v), int32_t(a)};
    return handOut(data, r);
  }
  case 2106: {
    // One integer serves both ways: the channel to tune comes in, and what AutoTune reports
    // replaces it. After a failure it still holds the channel asked for.
    auto* channel = callersRecord<int32_t>(data);
    if (!channel) return E_INVALIDARG;
    long found = 0;
    if (failed(t->AutoTune(*channel, &found))) return E_FAIL;
    *channel = int32_t(found);
    return S_OK;
  }
  default:
    return E_INVALIDARG;
  }
}

HRESULT KVCaptureDevice::putAudio(int id, void* data)
{
  if (!data) return E_INVALIDARG;
  switch (id) {
  case 1100:
    return selectAudioInput(readInt(data));
  case 1101:
    // S_FALSE says that the device has no mixer inputs at all, while E_NOINTERFACE says that it
    // has some but the current one gave no mixer. Get 2205 makes the same distinction.
    if (!audioInputs) return S_FALSE;
    if (!mixer) return E_NOINTERFACE;
    return applyMixer(mixer.get(), *static_cast<const KVMixerSettings*>(data));
  default: { // 1110: the first 20 bytes of the sound format
    if (!audioConfig) return E_NOINTERFACE;
    MediaType mt;
    if (failed(audioConfig->GetFormat(&mt))) return E_FAIL;
    // The new bytes are laid over the current format, so whatever follows them is kept. An 18-byte
    // format takes 18 bytes; a 40-byte one takes 20 and keeps its last 20. The minimum also stops
    // the copy from running past a short format block.
    const size_t n = std::min<size_t>(20, mt.format.size());
    std::memcpy(mt.format.data(), data, n);
    // The sound format is changed under the same pause as the video format, and the preview
    // resumes whatever the outcome.
    const bool resume = engine->pausePreview();
    HRESULT hr = audioConfig->SetFormat(mt);
    if (resume) engine->resumePreview();
    return callResult(hr);
  }
  }
}

HRESULT KVCaptureDevice::getAudio(int id, void* data)
{
  switch (id) {
  case 2200:
    // Both answers are success codes, so a caller has to compare with S_OK; testing for failure
    // would not reveal a missing sound device.
    return engine->audioFilter ? S_OK : S_FALSE;
  case 2201:
    if (!audioConfig) return E_NOINTERFACE;
    if (!data) return E_INVALIDARG;
    return audioFormatList(audioConfig.get(), data);
  case 2202: {
    if (!audioConfig) return E_NOINTERFACE;
    if (!data) return E_INVALIDARG;
    MediaType mt;
    if (failed(audioConfig->GetFormat(&mt))) return E_FAIL;
    // The counterpart of put 1110: a block of fixed size, zeroed first, so a format shorter than
    // 20 bytes is followed by zeros.
    struct { uint8_t b[20]; } head{};
    std::memcpy(head.b, mt.format.data(), std::min<size_t>(20, mt.format.size()));
    return handOut(data, head);
  }
  case 2203: {
    if (!engine->audioFilter || !audioInputs) return KVE_NO_INPUTS;
    if (!data) return E_INVALIDARG;
    auto* list = allocZeroed<KVAudioInputList>();
    if (!list) return E_OUTOFMEMORY;
    for (const AudioInput& in : *audioInputs) {
      // The record takes ten inputs; any further ones stay out of the list.
      if (list->count >= 10) break;
      KVAudioInputEntry& e = list->entries[list->count++];
      // The values read when the device was selected serve as a fallback and are overwritten below
      // if the pin can be found and still has its mixer.
      e.settings = in.settings;
      // The values as they are now, where the pin still answers.
      KVRef<IPin> pin;
      if (succeeded(engine->audioFilter->FindPin(in.pinId, pin.put())))
        if (auto m = kvQuery<IAMAudioInputMixer>(pin.get(), IID_IAMAudioInputMixer)) e.settings = readMixer(m.get());
      e.index = in.index;
      KVCopyText(e.name, sizeof e.name, in.name);
    }
    *static_cast<KVAudioInputList**>(data) = list;
    return S_OK;
  }
  case 2204:
    if (!engine->audioFilter || !audioInputs) return KVE_NO_INPUTS;
    if (!data) return E_INVALIDARG;
    return handOut<int32_t>(data, audioInput);
  case 2205:
    if (!audioInputs) return S_FALSE;
    if (!mixer) return E_NOINTERFACE;
    if (!data) return E_INVALIDARG;
    // Reads the selected input's mixer afresh, so changes made outside this object show up as
    // well.
    return handOut(data, readMixer(mixer.get()));
  default:
    return E_INVALIDARG;
  }
}

} // namespace kv
