// The compressor side of the capture engine.
#include "kvcodecset.h"

#include "kvengineimpl.h"
#include "kvmpegencoder.h"

#include "klfilterkit.h"
#include "klregistry.h"
#include "kltvtuner.h"
#include "klvfwdialogs.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace fg;

namespace kv {

namespace {

// Drops the reference that the member holds and clears it, so a second call on the same member
// does nothing. The teardown methods below rely on this to run safely whether or not a filter or
// moniker is set.
template <class T> void release(T** p)
{
  if (*p) (*p)->Release();
  *p = nullptr;
}

// The interface of that id on an object, counted; null when it lacks it.
template <class T> T* query(Unknown* object, const Guid& iid)
{
  void* p = nullptr;
  // A null object counts as lacking the interface, so callers can ask a compressor that was never
  // selected and handle both cases with one test. The caller releases a non-null result, and T
  // must be the interface that iid names because the pointer comes back untyped.
  if (!object || failed(object->QueryInterface(iid, &p))) return nullptr;
  return static_cast<T*>(p);
}

// Copies UTF-8 text into `room` bytes with its terminator, cut before a
// character that does not fit whole.
void copyCut(char* out, size_t room, const std::string& text)
{
  // The room must be at least 1, since the terminator takes one byte. With the bytes 61 C3 A9 and
  // a room of 3, n starts at 2; byte 2 is a continuation byte, so n drops to 1 and only the 61 is
  // kept instead of half a character.
  size_t n = std::min(text.size(), room - 1);
  if (n < text.size())
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The friendly name as the lists hold it (80 bytes with the terminator);
// false when the moniker has no readable name.
bool friendlyNameOf(IMoniker* moniker, std::string* name)
{
  void* p = nullptr;
  if (failed(moniker->BindToStorage(IID_IPropertyBag, &p)) || !p) return false;
  auto* bag = static_cast<IPropertyBag*>(p);
  std::string full;
  const HRESULT hr = bag->Read("FriendlyName", &full);
  bag->Release();
  if (failed(hr)) return false;
  // The name is shortened before it is handed out, so comparisons with encoder names see the same
  // text that the lists show. On a false return the caller's string is unchanged.
  char cut[kCodecFriendlyUsed];
  copyCut(cut, sizeof cut, full);
  *name = cut;
  return true;
}

bool isDvEncoderName(const std::string& name)
{
  return name == kKorvessaDvVideoEncoder || name == "DV Video Encoder" || name == "Korvessa DV Codec2.2.1";
}

// A display text from the caller: at most the room the lists give it.
std::string displayText(const void* data)
{
  // The length is bounded, so a text that fills the whole field without a terminator is not read
  // past its end.
  return std::string(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), kCodecDisplayBytes));
}

// The stream configuration of the filter's first output pin, not counted:
// the pin lives as long as its filter.
IAMStreamConfig* outputConfig(Filter* f)
{
  // The search ends at the first output pin even when that pin has no stream configuration; later
  // output pins are not tried, and the result is then null.
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == PinDirection::Output) {
      IAMStreamConfig* config = query<IAMStreamConfig>(p, IID_IAMStreamConfig);
      if (config) config->Release();
      return config;
    }
  return nullptr;
}

} // namespace

KVCodecSet::KVCodecSet(KVCaptureEngineImpl* e) : engine(e) {}

KVCodecSet::~KVCodecSet()
{
  // Both releases take their filter out of the engine's graph if it still exists, so the engine
  // object must outlive this one.
  releaseVideoCompressor();
  releaseAudioCompressor();
}

void KVCodecSet::releaseVideoCompressor()
{
  // The filter leaves the graph while our reference still keeps the pointer valid; releasing first
  // could hand RemoveFilter a dead object.
  if (videoCompressor && engine && engine->graph) engine->graph->RemoveFilter(videoCompressor);
  release(&videoCompressor);
  release(&videoMoniker);
  mpegEncoder = false;
}

void KVCodecSet::releaseAudioCompressor()
{
  if (audioCompressor && engine && engine->graph) engine->graph->RemoveFilter(audioCompressor);
  // audioConfig is borrowed from a pin of the compressor and holds no count, so it is cleared
  // before the filter goes and must never be released itself.
  audioConfig = nullptr;
  release(&audioCompressor);
  release(&audioMoniker);
  KVFreeAudioFormatList(audioFormats);
  audioFormats = nullptr;
  // -1 stands for no audio compressor; get 2603 reports this value as it is.
  audioFormatIndex = -1;
}

void KVCodecSet::deleteSettings()
{
  videoSettings.clear();
  audioSettings.clear();
  extraSettings.clear();
}

// --- puts -----------------------------------------------------------------------------------

HRESULT KVCodecSet::put(int id, void* data)
{
  switch (id) {
  case 1400:
    return selectVideo(static_cast<const char*>(data));
  case 1401: {
    if (!data) return E_INVALIDARG;
    // Without a selected compressor the query yields null, so that case also ends in
    // E_NOINTERFACE.
    auto* dialogs = query<IAMVfwCompressDialogs>(videoCompressor, IID_IAMVfwCompressDialogs);
    if (!dialogs) return E_NOINTERFACE;
    const HRESULT hr = dialogs->ShowDialog(VfwCompressDialog_Config, *static_cast<const uintptr_t*>(data));
    dialogs->Release();
    return hr;
  }
  case 1410:
    return selectAudio(static_cast<const char*>(data));
  case 1412:
    if (!data) return E_INVALIDARG;
    // The number is the index of the chosen format; it is recorded along with a new instance of
    // the selected compressor.
    return bindFreshAudio(*static_cast<const int*>(data));
  case 1500:
  case 1501:
  case 1510:
  case 1520: {
    if (!data) return E_INVALIDARG;
    // The blocks of 1500 and 1501 need a selected video compressor, while 1510 and 1520 are
    // accepted without one.
    if ((id == 1500 || id == 1501) && !videoCompressor) return E_NOINTERFACE;
    // The caller's buffer must hold the full fixed size of its block, as no length is passed. The
    // bytes are only copied here; this call hands nothing to the compressor.
    const auto* b = static_cast<const uint8_t*>(data);
    if (id == 1500) videoSettings.assign(b, b + kMpegVideoSettingsBytes);
    if (id == 1501) std::memcpy(put1501, b, sizeof put1501);
    if (id == 1510) audioSettings.assign(b, b + kMpegAudioSettingsBytes);
    if (id == 1520) extraSettings.assign(b, b + kMpegExtraSettingsBytes);
    return S_OK;
  }
  case 1502:
  case 1511:
  case 1512:
  case 1521:
    return E_NOTIMPL;
  default:
    return E_INVALIDARG;
  }
}

HRESULT KVCodecSet::selectVideo(const char* text)
{
  // The previous compressor goes; without one the output is what the device
  // delivers.
  releaseVideoCompressor();
  // Stored settings belong to the previous choice, so they go with it, even when the new selection
  // fails below.
  deleteSettings();
  // Resetting the output flags before parsing means every early return leaves them describing the
  // bare device.
  engine->dvOutput = engine->deviceDV.load();
  engine->mpegOutput = false;
  if (!text) return S_OK;

  IMoniker* moniker = nullptr;
  if (failed(MkParseDisplayName(displayText(text), &moniker)) || !moniker) return KVE_BAD_MONIKER;
  std::string name;
  // A name that cannot be read does not stop the selection; the moniker is still bound.
  friendlyNameOf(moniker, &name);
  void* p = nullptr;
  if (failed(moniker->BindToObject(IID_IBaseFilter, &p)) || !p) {
    moniker->Release();
    return KVE_VIDEO_COMPRESSOR;
  }
  // The members take over the references that parsing and binding returned, which is why the
  // success path releases nothing.
  videoMoniker = moniker;
  videoCompressor = static_cast<IBaseFilter*>(p);
  mpegEncoder = name == kKorvessaMpegEncoder;
  engine->mpegOutput = mpegEncoder;
  // This replaces the device's value set above: a DV device with a compressor that is not a DV
  // encoder ends with dvOutput false, because the compressor now decides the output.
  engine->dvOutput = isDvEncoderName(name);

  // The outside encoder's pages show every control only for the streams the
  // capture feeds it.
  if (mpegEncoder) {
    if (auto* v = query<IMpegVideoEncoderParams>(videoCompressor, IID_IMpegVideoEncoderParams)) {
      v->SetParam(klmpenc::kParamPageControl, engine->videoFilter ? 1 : 2);
      v->Release();
    }
    if (auto* a = query<IMpegAudioEncoderParams>(videoCompressor, IID_IMpegAudioEncoderParams)) {
      // A DV device counts as a sound source even without a separate audio filter, so either one
      // gives 1. An encoder that lacks this interface is left alone and the selection still
      // succeeds.
      a->SetParam(klmpenc::kAudioParamPageControl, engine->audioFilter || engine->deviceDV ? 1 : 2);
      a->Release();
    }
  }
  return S_OK;
}

HRESULT KVCodecSet::selectAudio(const char* text)
{
  releaseAudioCompressor();
  if (!text) return S_OK;
  IMoniker* moniker = nullptr;
  if (failed(MkParseDisplayName(displayText(text), &moniker)) || !moniker) return KVE_BAD_MONIKER;
  void* p = nullptr;
  if (failed(moniker->BindToObject(IID_IBaseFilter, &p)) || !p) {
    moniker->Release();
    return KVE_AUDIO_COMPRESSOR;
  }
  audioMoniker = moniker;
  audioCompressor = static_cast<IBaseFilter*>(p);
  audioConfig = outputConfig(audioCompressor);
  audioFormatIndex = 0;
  // The compressor stays selected whatever this returns, so a failure here means that there is no
  // format list, not that the selection was undone.
  return readAudioFormats();
}

HRESULT KVCodecSet::readAudioFormats()
{
  int count = 0, size = 0;
  if (!audioConfig || failed(audioConfig->GetNumberOfCapabilities(&count, &size)) || count <= 0) return E_FAIL;
  auto* list = static_cast<KVAudioFormatList*>(std::calloc(1, sizeof(KVAudioFormatList)));
  if (!list) return E_OUTOFMEMORY;
  // The member owns the list from here on, so the early returns that keep a partial or empty list
  // do not leak it; the failure paths that free it must also clear the member.
  audioFormats = list;
  // A capability record of another size cannot be read as audio capabilities, so the list stays
  // empty and the result is S_FALSE.
  if (size != int(sizeof(AudioStreamConfigCaps))) return S_FALSE;
  for (int i = 0; i < count && list->count < kFormatListRoom; ++i) {
    MediaType mt;
    // Room for either kind of record, whatever the pin writes for a
    // capability that is not sound.
    union {
      AudioStreamConfigCaps audio;
      VideoStreamConfigCaps video;
    } room{};
    if (audioConfig->GetStreamCaps(i, &mt, reinterpret_cast<uint8_t*>(&room)) != S_OK) {
      KVFreeAudioFormatList(list);
      audioFormats = nullptr;
      return E_FAIL;
    }
    // A type that is not sound ends the reading with S_FALSE, whereas a sound type in another
    // format block ends it with S_OK. Both keep the entries read so far: if the third capability
    // is the odd one, two remain.
    if (!(mt.majortype == MEDIATYPE_Audio)) return S_FALSE;
    if (!(mt.formattype == FORMAT_WaveFormatEx)) break;
    KVAudioFormatEntry& e = list->entries[list->count];
    if (KVRecordFromMediaType(&mt, &e.mediaType) != S_OK) {
      KVFreeAudioFormatList(list);
      audioFormats = nullptr;
      return E_OUTOFMEMORY;
    }
    static_assert(sizeof e.caps == sizeof room.audio - sizeof room.audio.guid);
    // The entry stores the capabilities without their leading guid, so the copy starts just behind
    // it; the assertion above stops the build if the sizes drift apart.
    std::memcpy(&e.caps, reinterpret_cast<const uint8_t*>(&room.audio) + sizeof room.audio.guid, sizeof e.caps);
    ++list->count;
  }
  return S_OK;
}

HRESULT KVCodecSet::bindFreshAudio(int index)
{
  // The moniker kept from the selection is what makes a new instance possible. The format list
  // stays, since it describes the same compressor.
  if (!audioMoniker) return KVE_AUDIO_COMPRESSOR;
  if (audioCompressor && engine->graph) engine->graph->RemoveFilter(audioCompressor);
  audioConfig = nullptr;
  release(&audioCompressor);
  void* p = nullptr;
  if (failed(audioMoniker->BindToObject(IID_IBaseFilter, &p)) || !p) {
    // A failed rebind drops the whole audio selection, including moniker and formats, so no format
    // list remains without a filter behind it.
    releaseAudioCompressor();
    return KVE_AUDIO_COMPRESSOR;
  }
  audioCompressor = static_cast<IBaseFilter*>(p);
  audioConfig = outputConfig(audioCompressor);
  audioFormatIndex = index;
  return S_OK;
}

// --- gets -----------------------------------------------------------------------------------

HRESULT KVCodecSet::get(int id, void* data)
{
  switch (id) {
  case 2500:
  case 2600: {
    // Here the caller supplies the list and passes a pointer to its pointer; gets 2601, 2603 and
    // 2700 to 2720 instead allocate the result and hand it over.
    if (!data || !*static_cast<KVCodecList**>(data)) return E_INVALIDARG;
    KVCodecList* list = *static_cast<KVCodecList**>(data);
    list->count = 0;
    if (id == 2600) return listCategory(CLSID_AudioCompressorCategory, list, false);
    deleteSettings();
    // Both categories fill the same list. If the first adds two encoders at 0 and 1, the second
    // continues at index 2, and the room limit applies to the total.
    const HRESULT hr = listCategory(CLSID_LegacyAmFilterCategory, list, true);
    return failed(hr) ? hr : listCategory(CLSID_VideoCompressorCategory, list, false);
  }
  case 2501:
    return pages(false, data);
  case 2502:
    if (!data) return E_INVALIDARG;
    return pages(true, data);
  case 2601: {
    if (!data) return E_INVALIDARG;
    if (!audioFormats) return E_FAIL;
    // The caller receives its own deep copy, which stays valid after another compressor is
    // selected.
    auto* copy = static_cast<KVAudioFormatList*>(std::calloc(1, sizeof(KVAudioFormatList)));
    if (!copy) return E_OUTOFMEMORY;
    const int n = std::min(std::max(audioFormats->count, 0), kFormatListRoom);
    for (int i = 0; i < n; ++i) {
      if (KVCopyMediaTypeRecord(&copy->entries[i].mediaType, &audioFormats->entries[i].mediaType) != S_OK) {
        KVFreeAudioFormatList(copy);
        return E_OUTOFMEMORY;
      }
      copy->entries[i].caps = audioFormats->entries[i].caps;
      // The count grows only after an entry is complete, so a failure at i = 3 frees a list that
      // counts exactly the three finished entries.
      copy->count = i + 1;
    }
    *static_cast<KVAudioFormatList**>(data) = copy;
    return S_OK;
  }
  case 2603: {
    if (!data) return E_INVALIDARG;
    auto* value = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!value) return E_OUTOFMEMORY;
    *value = audioFormatIndex;
    *static_cast<int32_t**>(data) = value;
    return S_OK;
  }
  case 2700:
  case 2710:
  case 2720:
    return settingsBlock(id, data);
  case 2701:
  case 2702:
  case 2711:
  case 2712:
  case 2721:
    return E_NOTIMPL;
  default:
    return E_INVALIDARG;
  }
}

HRESULT KVCodecSet::listCategory(const Guid& category, KVCodecList* list, bool outsideEncodersOnly)
{
  void* p = nullptr;
  HRESULT hr = CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p);
  if (failed(hr)) return hr;
  auto* devices = static_cast<ICreateDevEnum*>(p);
  IEnumMoniker* monikers = nullptr;
  hr = devices->CreateClassEnumerator(category, &monikers, 0);
  devices->Release();
  // An empty category is reported as S_FALSE with no enumerator, so the test is against S_OK
  // rather than for failure.
  if (hr != S_OK || !monikers) return S_OK; // a category without members
  IMoniker* m = nullptr;
  unsigned long fetched = 0;
  while (list->count < kCodecListRoom && monikers->Next(1, &m, &fetched) == S_OK && fetched == 1 && m) {
    std::string display, name;
    const bool readable = succeeded(m->GetDisplayName(&display)) && friendlyNameOf(m, &name);
    // The name and display text are already copied, so releasing here covers both the skipped and
    // the listed monikers.
    m->Release();
    if (!readable) continue;
    if (outsideEncodersOnly && name != kKorvessaMpegEncoder && name != kKorvessaDvVideoEncoder) continue;
    KVCodecEntry& e = list->entries[list->count];
    // Skipped monikers use up no number, so the index always equals the entry's position in the
    // list.
    e.index = list->count;
    copyCut(e.displayName, sizeof e.displayName, display);
    // copyCut writes only up to the terminator and within kCodecFriendlyUsed; clearing the field
    // first leaves no old bytes from the caller's list behind the name.
    std::memset(e.friendlyName, 0, sizeof e.friendlyName);
    copyCut(e.friendlyName, kCodecFriendlyUsed, name);
    ++list->count;
  }
  monikers->Release();
  return S_OK;
}

HRESULT KVCodecSet::pages(bool record, void* data)
{
  if (!videoCompressor) return E_NOINTERFACE;
  std::vector<Guid> ids;
  // Starting with E_NOINTERFACE lets a filter without the interface take the same path as one
  // whose GetPages returns that code.
  HRESULT got = E_NOINTERFACE;
  if (auto* pp = query<ISpecifyPropertyPages>(videoCompressor, IID_ISpecifyPropertyPages)) {
    got = pp->GetPages(&ids);
    pp->Release();
  }
  if (record) {
    if (got == E_NOINTERFACE) return E_NOINTERFACE;
    if (failed(got)) return E_FAIL;
    if (ids.empty()) return S_FALSE;
    auto* r = static_cast<KVPropertyPages*>(std::calloc(1, sizeof(KVPropertyPages)));
    auto* list = static_cast<Guid*>(std::malloc(ids.size() * sizeof(Guid)));
    if (!r || !list) {
      std::free(r);
      std::free(list);
      return E_OUTOFMEMORY;
    }
    std::memcpy(static_cast<void*>(list), ids.data(), ids.size() * sizeof(Guid));
    // The filter is stored without a further reference, so the record's pointer is good only while
    // this compressor stays selected.
    r->filter = videoCompressor;
    r->count = int32_t(ids.size());
    r->pages = list;
    *static_cast<KVPropertyPages**>(data) = r;
    return S_OK;
  }
  // Get 2501 only tells what can be shown: S_OK for property pages, KVE_CONFIG_DIALOG when there
  // are none but the driver has a configuration dialog, S_FALSE for neither.
  if (succeeded(got) && !ids.empty()) return S_OK;
  if (auto* dialogs = query<IAMVfwCompressDialogs>(videoCompressor, IID_IAMVfwCompressDialogs)) {
    // The query form asks whether the dialog exists and opens no window, so it needs no parent.
    const HRESULT hr = dialogs->ShowDialog(VfwCompressDialog_QueryConfig, 0);
    dialogs->Release();
    if (succeeded(hr)) return KVE_CONFIG_DIALOG;
  }
  return S_FALSE;
}

namespace {
// The block that the settings interface of that id reads; E_NOINTERFACE
// when the filter lacks it, E_FAIL when the read fails.
template <class Settings>
HRESULT readBlock(IBaseFilter* filter, const Guid& iid, HRESULT (Settings::*read)(uint8_t*), uint8_t* block)
{
  auto* settings = query<Settings>(filter, iid);
  if (!settings) return E_NOINTERFACE;
  // The block is tested only after the interface was found, so a filter without it reports
  // E_NOINTERFACE even when memory ran out.
  HRESULT hr = block ? (settings->*read)(block) : E_OUTOFMEMORY;
  settings->Release();
  // Success codes and E_OUTOFMEMORY pass through; another failure, such as E_INVALIDARG from the
  // filter, becomes E_FAIL. E_NOINTERFACE therefore always means that the interface is absent.
  return hr == E_OUTOFMEMORY || succeeded(hr) ? hr : E_FAIL;
}
} // namespace

HRESULT KVCodecSet::settingsBlock(int id, void* data)
{
  if (!data) return E_INVALIDARG;
  if (!videoCompressor) return E_NOINTERFACE;
  const size_t bytes = id == 2700   ? kMpegVideoSettingsBytes
                       : id == 2710 ? kMpegAudioSettingsBytes
                                    : kMpegExtraSettingsBytes;
  auto* block = static_cast<uint8_t*>(std::calloc(1, bytes));
  const HRESULT hr =
      id == 2700
          ? readBlock(videoCompressor, IID_IMpegVideoEncoderSettings, &IMpegVideoEncoderSettings::GetSettings, block)
      : id == 2710
          ? readBlock(videoCompressor, IID_IMpegAudioEncoderSettings, &IMpegAudioEncoderSettings::GetSettings, block)
          : readBlock(videoCompressor, IID_IMpegEncoderExtraSettings, &IMpegEncoderExtraSettings::GetExtraSettings,
                      block);
  // On failure the block is freed and the caller's pointer is not written; on success the block
  // belongs to the caller.
  if (failed(hr)) {
    std::free(block);
    return hr;
  }
  *static_cast<uint8_t**>(data) = block;
  return S_OK;
}

} // namespace kv
