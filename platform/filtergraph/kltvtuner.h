#pragma once
// What an analog capture board offers beyond its capture pin: the TV tuner
// and TV audio filters upstream of its crossbars, the audio input mixer of a
// sound device's input pins, the pin property set that tells a pin's role,
// the capability records of stream configuration, the analog video
// standards and physical connector types, the picture and camera control
// properties, and the types a pin lists when its driver may fail to.
//
// Included by klanalog.h; the interfaces are answered by the simulated
// analog boards and, where the driver has them, by the V4L2 and ALSA
// devices.
#include "kldvdevice.h"

namespace fg {

extern const Guid IID_IAMTuner, IID_IAMTVTuner, IID_IAMTVAudio, IID_IAMAudioInputMixer, IID_IPinTypeList;

// --- pin roles -------------------------------------------------------------------------------

// The kernel-streaming pin property set: AMPROPERTY_PIN_CATEGORY reads a
// pin's role (a Guid, 16 bytes) through the pin's IKsPropertySet.
extern const Guid AMPROPSETID_Pin;
constexpr uint32_t AMPROPERTY_PIN_CATEGORY = 0, AMPROPERTY_PIN_MEDIUM = 1;
// QuerySupported answers.
constexpr uint32_t KSPROPERTY_SUPPORT_GET = 1, KSPROPERTY_SUPPORT_SET = 2;
// Roles beside PIN_CATEGORY_CAPTURE and PIN_CATEGORY_PREVIEW: the analog
// video input a crossbar feeds, the video-port output of a board, the
// vertical blanking data, still pictures.
extern const Guid PIN_CATEGORY_ANALOGVIDEOIN, PIN_CATEGORY_VIDEOPORT, PIN_CATEGORY_VBI, PIN_CATEGORY_STILL;
// The IKsPropertySet of a pin that answers its role; pins of capture
// devices derive from it (their Category() is the role).
class PinCategoryProperty : public IKsPropertySet {
public:
  // E_PROP_ID_UNSUPPORTED-like E_NOTIMPL for anything but the category.
  HRESULT Set(const Guid& set, uint32_t id, const void* instance, uint32_t instanceBytes, const void* data,
              uint32_t dataBytes) override;
  // AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY: the role into data (16 bytes,
  // E_UNEXPECTED when fewer), *returned 16.
  HRESULT Get(const Guid& set, uint32_t id, const void* instance, uint32_t instanceBytes, void* data,
              uint32_t dataBytes, uint32_t* returned) override;
  HRESULT QuerySupported(const Guid& set, uint32_t id, uint32_t* support) override;
};
// A pin's role read through its property set; E_NOINTERFACE when the pin
// has none, the property set's failure otherwise.
HRESULT QueryPinCategory(Pin* pin, Guid* category);

// FindInterface's category arguments that limit the search to one side
// of the filter: the filter itself, its pins of that side, then the filters
// that way, nearest first.
extern const Guid LOOK_UPSTREAM_ONLY, LOOK_DOWNSTREAM_ONLY;

// --- types a pin lists ----------------------------------------------------------------------

// MPEG-2 transport streams of a device's Stream output (188-byte packets;
// the stride form carries a stride description as its format block).
extern const Guid MEDIASUBTYPE_MPEG2_TRANSPORT, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE;
extern const Guid MEDIASUBTYPE_YV12, MEDIASUBTYPE_MJPG;

// A pin whose type listing can fail (a driver that cannot say its formats).
class IPinTypeList : public virtual Unknown {
public:
  virtual HRESULT ListMediaTypes(std::vector<MediaType>* types) = 0;
};
// The types a pin offers: through IPinTypeList where the pin has it (its
// failure passed on, *types then empty), otherwise Pin::EnumMediaTypes.
HRESULT EnumPinMediaTypes(Pin* pin, std::vector<MediaType>* types);

// --- stream configuration capabilities --------------------------------------------------------

struct SizeL {
  int32_t cx = 0, cy = 0;
};
// The capability record of a video pin (128 bytes): what sizes, crops and
// frame intervals (100 ns) the capability's type spans.
struct VideoStreamConfigCaps {
  Guid guid;                 // FORMAT_VideoInfo
  uint32_t VideoStandard = 0; // analog video standard bits
  SizeL InputSize, MinCroppingSize, MaxCroppingSize;
  int32_t CropGranularityX = 0, CropGranularityY = 0, CropAlignX = 0, CropAlignY = 0;
  SizeL MinOutputSize, MaxOutputSize;
  int32_t OutputGranularityX = 0, OutputGranularityY = 0;
  int32_t StretchTapsX = 0, StretchTapsY = 0, ShrinkTapsX = 0, ShrinkTapsY = 0;
  int64_t MinFrameInterval = 0, MaxFrameInterval = 0;
  int32_t MinBitsPerSecond = 0, MaxBitsPerSecond = 0;
};
static_assert(sizeof(VideoStreamConfigCaps) == 128 && offsetof(VideoStreamConfigCaps, MinFrameInterval) == 104);
// The capability record of a sound pin (52 bytes).
struct AudioStreamConfigCaps {
  Guid guid; // MEDIATYPE_Audio
  uint32_t MinimumChannels = 0, MaximumChannels = 0, ChannelsGranularity = 0;
  uint32_t MinimumBitsPerSample = 0, MaximumBitsPerSample = 0, BitsPerSampleGranularity = 0;
  uint32_t MinimumSampleFrequency = 0, MaximumSampleFrequency = 0, SampleFrequencyGranularity = 0;
};
static_assert(sizeof(AudioStreamConfigCaps) == 52);
// The record a capability's type alone implies: one size, one interval and
// rate for a video type, one channel count, width and rate for a sound
// type; false for another type.
bool CapsOfType(const MediaType& mt, VideoStreamConfigCaps* video);
bool CapsOfType(const MediaType& mt, AudioStreamConfigCaps* audio);

// --- analog video standards and connectors ------------------------------------------------------

constexpr long AnalogVideo_None = 0, AnalogVideo_NTSC_M_J = 0x2, AnalogVideo_NTSC_433 = 0x4, AnalogVideo_PAL_D = 0x20,
               AnalogVideo_PAL_G = 0x40, AnalogVideo_PAL_H = 0x80, AnalogVideo_PAL_I = 0x100,
               AnalogVideo_PAL_M = 0x200, AnalogVideo_PAL_N = 0x400, AnalogVideo_PAL_60 = 0x800,
               AnalogVideo_SECAM_B = 0x1000, AnalogVideo_SECAM_D = 0x2000, AnalogVideo_SECAM_G = 0x4000,
               AnalogVideo_SECAM_H = 0x8000, AnalogVideo_SECAM_K = 0x10000, AnalogVideo_SECAM_K1 = 0x20000,
               AnalogVideo_SECAM_L = 0x40000, AnalogVideo_SECAM_L1 = 0x80000, AnalogVideo_PAL_N_COMBO = 0x100000;

constexpr long PhysConn_Video_RGB = 4, PhysConn_Video_YRYBY = 5, PhysConn_Video_SerialDigital = 6,
               PhysConn_Video_ParallelDigital = 7, PhysConn_Video_SCSI = 8, PhysConn_Video_AUX = 9,
               PhysConn_Video_1394 = 10, PhysConn_Video_USB = 11, PhysConn_Video_VideoEncoder = 13;
constexpr long PhysConn_Audio_Tuner = 0x1000, PhysConn_Audio_Line = 0x1001, PhysConn_Audio_Mic = 0x1002,
               PhysConn_Audio_AESDigital = 0x1003, PhysConn_Audio_SPDIFDigital = 0x1004,
               PhysConn_Audio_SCSI = 0x1005, PhysConn_Audio_AUX = 0x1006, PhysConn_Audio_1394 = 0x1007,
               PhysConn_Audio_USB = 0x1008, PhysConn_Audio_AudioDecoder = 0x1009;

// --- picture and camera control properties ---------------------------------------------------

// Proc-amp properties beyond brightness, contrast, hue and saturation (klanalog.h).
constexpr long VideoProcAmp_Sharpness = 4, VideoProcAmp_Gamma = 5, VideoProcAmp_ColorEnable = 6,
               VideoProcAmp_WhiteBalance = 7, VideoProcAmp_BacklightCompensation = 8, VideoProcAmp_Gain = 9;
constexpr long CameraControl_Pan = 0, CameraControl_Tilt = 1, CameraControl_Roll = 2, CameraControl_Zoom = 3,
               CameraControl_Exposure = 4, CameraControl_Iris = 5, CameraControl_Focus = 6;
// The flags of both: automatic or manual.
constexpr long Flags_Auto = 1, Flags_Manual = 2;

// IAMVideoControl's capability and mode bits.
constexpr long VideoControlFlag_FlipHorizontal = 1, VideoControlFlag_FlipVertical = 2,
               VideoControlFlag_ExternalTriggerEnable = 4, VideoControlFlag_Trigger = 8;

// --- the TV tuner ------------------------------------------------------------------------------

// Tuner modes (bits of GetAvailableModes).
constexpr long AMTUNER_MODE_DEFAULT = 0, AMTUNER_MODE_TV = 1, AMTUNER_MODE_FM_RADIO = 2, AMTUNER_MODE_AM_RADIO = 4,
               AMTUNER_MODE_DSS = 8, AMTUNER_MODE_ATSC = 0x10;
// SignalPresent's answers.
constexpr long AMTUNER_HASNOSIGNALSTRENGTH = -1, AMTUNER_NOSIGNAL = 0, AMTUNER_SIGNALPRESENT = 1;
// The subchannel of put_Channel that leaves it as it is.
constexpr long AMTUNER_SUBCHAN_NO_TUNE = -2, AMTUNER_SUBCHAN_DEFAULT = -1;
// An input connection's kind.
constexpr long TunerInputCable = 0, TunerInputAntenna = 1;

class IAMTuner : public virtual Unknown {
public:
  // E_INVALIDARG for a channel outside ChannelMinMax.
  virtual HRESULT put_Channel(long channel, long videoSubChannel, long audioSubChannel) = 0;
  virtual HRESULT get_Channel(long* channel, long* videoSubChannel, long* audioSubChannel) = 0;
  // The channels of the current mode, country and input type.
  virtual HRESULT ChannelMinMax(long* minimum, long* maximum) = 0;
  // The international dialling code of the country whose channel table applies.
  virtual HRESULT put_CountryCode(long country) = 0;
  virtual HRESULT get_CountryCode(long* country) = 0;
  virtual HRESULT put_TuningSpace(long space) = 0;
  virtual HRESULT get_TuningSpace(long* space) = 0;
  // AMTUNER_SIGNALPRESENT, AMTUNER_NOSIGNAL or AMTUNER_HASNOSIGNALSTRENGTH.
  virtual HRESULT SignalPresent(long* strength) = 0;
  // E_INVALIDARG for a mode outside GetAvailableModes.
  virtual HRESULT put_Mode(long mode) = 0;
  virtual HRESULT get_Mode(long* mode) = 0;
  virtual HRESULT GetAvailableModes(long* modes) = 0;
};

class IAMTVTuner : public IAMTuner {
public:
  virtual HRESULT get_AvailableTVFormats(long* standards) = 0;
  virtual HRESULT get_TVFormat(long* standard) = 0;
  // Tunes the channel finely: *found 1 when a signal was found, else 0.
  virtual HRESULT AutoTune(long channel, long* found) = 0;
  // Keeps what AutoTune found for the current input and country.
  virtual HRESULT StoreAutoTune() = 0;
  virtual HRESULT get_NumInputConnections(long* count) = 0;
  // TunerInputCable or TunerInputAntenna of an input connection.
  virtual HRESULT put_InputType(long index, long type) = 0;
  virtual HRESULT get_InputType(long index, long* type) = 0;
  virtual HRESULT put_ConnectInput(long index) = 0;
  virtual HRESULT get_ConnectInput(long* index) = 0;
  // Hz of the tuned channel's carriers.
  virtual HRESULT get_VideoFrequency(long* hz) = 0;
  virtual HRESULT get_AudioFrequency(long* hz) = 0;
};

// TV sound modes (bits).
constexpr long AMTVAUDIO_MODE_MONO = 0x1, AMTVAUDIO_MODE_STEREO = 0x2, AMTVAUDIO_MODE_LANG_A = 0x10,
               AMTVAUDIO_MODE_LANG_B = 0x20, AMTVAUDIO_MODE_LANG_C = 0x40;

class IAMTVAudio : public virtual Unknown {
public:
  // What the hardware can do, and what the tuned channel carries now.
  virtual HRESULT GetHardwareSupportedTVAudioModes(long* modes) = 0;
  virtual HRESULT GetAvailableTVAudioModes(long* modes) = 0;
  virtual HRESULT get_TVAudioMode(long* mode) = 0;
  // E_INVALIDARG for a mode outside the hardware's.
  virtual HRESULT put_TVAudioMode(long mode) = 0;
};

// --- the audio input mixer -------------------------------------------------------------------------

// The mix level that stands for automatic gain.
constexpr double AMF_AUTOMATICGAIN = -1.0;

// An input pin of a sound capture device (or the filter, for the whole mix).
// Levels: mix 0..1, pan -1 (left) .. 1 (right), treble and bass in dB within
// +- their ranges. A setting the hardware lacks answers E_NOTIMPL.
class IAMAudioInputMixer : public virtual Unknown {
public:
  virtual HRESULT put_Enable(bool enable) = 0;
  virtual HRESULT get_Enable(bool* enable) = 0;
  virtual HRESULT put_Mono(bool mono) = 0;
  virtual HRESULT get_Mono(bool* mono) = 0;
  virtual HRESULT put_Loudness(bool loudness) = 0;
  virtual HRESULT get_Loudness(bool* loudness) = 0;
  virtual HRESULT put_MixLevel(double level) = 0;
  virtual HRESULT get_MixLevel(double* level) = 0;
  virtual HRESULT put_Pan(double pan) = 0;
  virtual HRESULT get_Pan(double* pan) = 0;
  virtual HRESULT put_TrebleLevel(double db) = 0;
  virtual HRESULT get_TrebleLevel(double* db) = 0;
  virtual HRESULT get_TrebleRange(double* db) = 0;
  virtual HRESULT put_BassLevel(double db) = 0;
  virtual HRESULT get_BassLevel(double* db) = 0;
  virtual HRESULT get_BassRange(double* db) = 0;
};

} // namespace fg
