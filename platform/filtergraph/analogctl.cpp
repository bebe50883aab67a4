// The analog side's ids beyond the crossbar and stream configuration: the
// tuner, TV audio and audio input mixer interfaces, the pin property set
// that tells a pin's role, the types a pin lists, and the capability records
// of stream configuration.
#include "internal.h"
#include "klanalog.h"

#include <cstring>

namespace fg {

namespace {
// The capture module's family of media identifiers, which holds the
// transport-stream subtypes in its tables.
constexpr Guid mediaId(uint32_t n)
{
  // Adds n to the first field only, so the family's ids differ in that field alone: 0x10e gives
  // 0x4b564e0e, the sum carrying into the second byte.
  return Guid{0x4b564d00u + n, 0x5f3c, 0x4a8e, {0x9d, 0x21, 0x6b, 0x0e, 0x47, 0xc2, 0x93, 0x5a}};
}
// The void pointer addresses the T part of the object, which under multiple inheritance may lie
// elsewhere than the Unknown part, so whoever receives it must cast it back to exactly T. An
// object that is not a T, or a null one, gives null.
template <class T> void* castTo(Unknown* u) { return dynamic_cast<T*>(u); }
} // namespace

const Guid MEDIASUBTYPE_MPEG2_TRANSPORT = mediaId(0x10e);
const Guid MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE = mediaId(0x10f);
const Guid MEDIASUBTYPE_YV12 = fourccGuid(fourcc("YV12"));
const Guid MEDIASUBTYPE_MJPG = fourccGuid(fourcc("MJPG"));

// Null stands both for an id not listed here and for an object that lacks the interface. No
// reference is added in this function.
void* tunerInterface(const Guid& iid, Unknown* object)
{
  if (iid == IID_IAMTuner) return castTo<IAMTuner>(object);
  if (iid == IID_IAMTVTuner) return castTo<IAMTVTuner>(object);
  if (iid == IID_IAMTVAudio) return castTo<IAMTVAudio>(object);
  if (iid == IID_IAMAudioInputMixer) return castTo<IAMAudioInputMixer>(object);
  if (iid == IID_IPinTypeList) return castTo<IPinTypeList>(object);
  return nullptr;
}

// --- pin roles ----------------------------------------------------------------------------------

HRESULT PinCategoryProperty::Set(const Guid&, uint32_t, const void*, uint32_t, const void*, uint32_t)
{
  return E_NOTIMPL;
}

HRESULT PinCategoryProperty::Get(const Guid& set, uint32_t id, const void*, uint32_t, void* data, uint32_t bytes,
                                 uint32_t* returned)
{
  // The property is checked before the buffer, so a foreign set or id gets E_NOTIMPL even when
  // data is null.
  if (!(set == AMPROPSETID_Pin) || id != AMPROPERTY_PIN_CATEGORY) return E_NOTIMPL;
  if (!data) return E_POINTER;
  if (bytes < sizeof(Guid)) return E_UNEXPECTED;
  // A cross-cast: it finds the Pin when the complete object derives from both classes. Without one
  // the call still succeeds and reports GUID_NULL.
  auto* pin = dynamic_cast<Pin*>(this);
  const Guid role = pin ? pin->Category() : GUID_NULL;
  std::memcpy(data, &role, sizeof role);
  if (returned) *returned = sizeof role;
  return S_OK;
}

HRESULT PinCategoryProperty::QuerySupported(const Guid& set, uint32_t id, uint32_t* support)
{
  if (!support) return E_POINTER;
  *support = set == AMPROPSETID_Pin && id == AMPROPERTY_PIN_CATEGORY ? KSPROPERTY_SUPPORT_GET : 0;
  // The caller's flags have been written by now, so they read 0 on E_NOTIMPL.
  return *support ? S_OK : E_NOTIMPL;
}

// Asks through the pin's property set instead of calling Category(). Once both pointers are
// accepted, each failure leaves *category at GUID_NULL.
HRESULT QueryPinCategory(Pin* pin, Guid* category)
{
  if (!pin || !category) return E_POINTER;
  *category = GUID_NULL;
  void* p = nullptr;
  if (failed(pin->QueryInterface(IID_IKsPropertySet, &p))) return E_NOINTERFACE;
  auto* props = static_cast<IKsPropertySet*>(p);
  uint32_t returned = 0;
  Guid role;
  const HRESULT hr = props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &role, sizeof role, &returned);
  // Released before the result is looked at, so the early returns below leak no reference.
  props->Release();
  if (failed(hr)) return hr;
  // role starts uninitialised; it is copied out only when the set reports having written a whole
  // Guid.
  if (returned != sizeof role) return E_FAIL;
  *category = role;
  return S_OK;
}

// --- types a pin lists ------------------------------------------------------------------------------

HRESULT EnumPinMediaTypes(Pin* pin, std::vector<MediaType>* types)
{
  // The pin's own IPinTypeList is preferred, as it can report a failure; EnumMediaTypes() is the
  // fallback for pins without it.
  if (!pin || !types) return E_POINTER;
  types->clear();
  void* p = nullptr;
  if (succeeded(pin->QueryInterface(IID_IPinTypeList, &p))) {
    auto* list = static_cast<IPinTypeList*>(p);
    const HRESULT hr = list->ListMediaTypes(types);
    list->Release();
    // Drops whatever was listed before the failure, so a failed call hands back an empty list.
    if (failed(hr)) types->clear();
    return hr;
  }
  *types = pin->EnumMediaTypes();
  return S_OK;
}

// --- capability records --------------------------------------------------------------------------------

bool CapsOfType(const MediaType& mt, VideoStreamConfigCaps* caps)
{
  // Describes one fixed format, so each minimum equals its maximum: 720 x 576 at an
  // AvgTimePerFrame of 400000 gives 720 x 576 for all sizes and 400000 for both intervals. On
  // false, *caps is untouched.
  VideoInfoHeader vih;
  if (!caps || !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih)) return false;
  *caps = VideoStreamConfigCaps{};
  caps->guid = FORMAT_VideoInfo;
  // A negative biHeight marks a top-down picture; the record wants the plain line count, so -576
  // becomes 576.
  const SizeL size{vih.bmiHeader.biWidth, vih.bmiHeader.biHeight < 0 ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight};
  caps->InputSize = caps->MinCroppingSize = caps->MaxCroppingSize = size;
  caps->MinOutputSize = caps->MaxOutputSize = size;
  caps->CropGranularityX = caps->CropGranularityY = caps->CropAlignX = caps->CropAlignY = 1;
  caps->OutputGranularityX = caps->OutputGranularityY = 1;
  caps->MinFrameInterval = caps->MaxFrameInterval = vih.AvgTimePerFrame;
  caps->MinBitsPerSecond = caps->MaxBitsPerSecond = int32_t(vih.dwBitRate);
  return true;
}

bool CapsOfType(const MediaType& mt, AudioStreamConfigCaps* caps)
{
  WaveFormatEx wf;
  if (!caps || !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf)) return false;
  *caps = AudioStreamConfigCaps{};
  // The audio record is tagged with the major type, while the video record carries the format
  // type.
  caps->guid = MEDIATYPE_Audio;
  caps->MinimumChannels = caps->MaximumChannels = wf.nChannels;
  caps->MinimumBitsPerSample = caps->MaximumBitsPerSample = wf.wBitsPerSample;
  caps->MinimumSampleFrequency = caps->MaximumSampleFrequency = wf.nSamplesPerSec;
  caps->ChannelsGranularity = caps->BitsPerSampleGranularity = caps->SampleFrequencyGranularity = 1;
  return true;
}

HRESULT IAMStreamConfig::GetNumberOfCapabilities(int* count, int* size)
{
  if (!count || !size) return E_POINTER;
  const HRESULT hr = GetNumberOfCapabilities(count);
  if (failed(hr)) return hr;
  *size = 0;
  MediaType mt;
  // The record size is judged from type 0 alone; it stays 0 for an empty list or when that type is
  // not returned with S_OK.
  if (*count > 0 && GetStreamCaps(0, &mt) == S_OK)
    *size = mt.majortype == MEDIATYPE_Audio ? int(sizeof(AudioStreamConfigCaps))
            : mt.formattype == FORMAT_VideoInfo ? int(sizeof(VideoStreamConfigCaps))
                                                : 0;
  return hr;
}

HRESULT IAMStreamConfig::GetStreamCaps(int index, MediaType* mt, uint8_t* caps)
{
  if (!mt) return E_POINTER;
  const HRESULT hr = GetStreamCaps(index, mt);
  // Compares with S_OK instead of using failed(), so other success codes also return without a
  // record.
  if (hr != S_OK || !caps) return hr;
  // There is no size argument: a non-null caps must have room for the record matching this type's
  // major type.
  if (mt->majortype == MEDIATYPE_Audio) {
    AudioStreamConfigCaps a;
    // Built locally and copied bytewise, since a uint8_t pointer promises no alignment. When the
    // type yields no record the buffer keeps its contents.
    if (CapsOfType(*mt, &a)) std::memcpy(caps, &a, sizeof a);
  } else {
    VideoStreamConfigCaps v;
    if (CapsOfType(*mt, &v)) std::memcpy(caps, &v, sizeof v);
  }
  return hr;
}

} // namespace fg
