#pragma once
// The analog capture side: the crossbar in front of a board's capture pin,
// the stream configuration of capture pins (video-info and wave-format
// types), the audio input and crossbar device categories, the TV formats of
// the analog decoder, the video-processing property set, and the simulated
// QMX 80 board.
//
// A simulated board is offered only when the simulated devices are (see
// OfferSimulatedDevices): a video capture device with a YUY2 capture pin at
// the CIF sizes, a crossbar filter reached by category only (its capture
// pin has no crossbar upstream), an audio capture device delivering a tone,
// and a second audio device of the board whose name lacks "Audio".
//
// kltvtuner.h adds the TV tuner, TV audio and audio input mixer, the pin
// roles, the capability records and the standards; klsimanalog.h the other
// simulated boards and sound devices; kllinuxdevices.h the seams of the real
// V4L2 and ALSA devices.
#include "kldvdevice.h"
#include "klsimanalog.h"
#include "kltvtuner.h"

namespace fg {

extern const Guid IID_IAMCrossbar, IID_IAMStreamConfig;
// Device categories of the system device enumerator beside the video input
// and compressor categories.
extern const Guid CLSID_AudioInputDeviceCategory, AM_KSCATEGORY_CROSSBAR;
// The packed 4:2:2 pictures of analog boards ("YUY2": Y0 U Y1 V).
extern const Guid MEDIASUBTYPE_YUY2;
// The property set of the video-processing values (brightness 0, contrast 1,
// hue 2, saturation 3): a 40-byte block whose word 6 (byte 24) is the value.
extern const Guid PROPSETID_VIDCAP_VIDEOPROCAMP;
constexpr long VideoProcAmp_Brightness = 0, VideoProcAmp_Contrast = 1, VideoProcAmp_Hue = 2,
               VideoProcAmp_Saturation = 3;
constexpr uint32_t kProcAmpBlockBytes = 40;

constexpr long AnalogVideo_NTSC_M = 0x1, AnalogVideo_PAL_B = 0x10;
constexpr long PhysConn_Video_Tuner = 1, PhysConn_Video_Composite = 2, PhysConn_Video_SVideo = 3,
               PhysConn_Video_VideoDecoder = 12;

// The role of a video-port output pin (a board's direct path to the
// display), beside the capture and preview categories.
extern const Guid PIN_CATEGORY_VIDEOPORT;

// "Never" for the stream-control times.
constexpr int64_t MAX_TIME = INT64_MAX;
// RenderStream of the preview category from a filter without a preview pin:
// the preview leaves a smart tee put behind its capture pin.
constexpr HRESULT VFW_S_NOPREVIEWPIN = 0x0004027E;

// Routes the inputs of a board (composite, S-Video, ...) to its outputs.
class IAMCrossbar : public virtual Unknown {
public:
  virtual HRESULT get_PinCounts(long* outputs, long* inputs) = 0;
  // S_OK when the input can feed the output, S_FALSE otherwise.
  virtual HRESULT CanRoute(long output, long input) = 0;
  virtual HRESULT Route(long output, long input) = 0;
  // The input feeding the output (-1: none).
  virtual HRESULT get_IsRoutedTo(long output, long* input) = 0;
  virtual HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* physicalType) = 0;
};

// The format a capture pin delivers, set before the pin connects.
class IAMStreamConfig : public virtual Unknown {
public:
  // VFW_E_INVALIDMEDIATYPE for a type the pin cannot deliver,
  // VFW_E_WRONG_STATE while the pin is connected.
  virtual HRESULT SetFormat(const MediaType& mt) = 0;
  // The type the pin will deliver (or delivers).
  virtual HRESULT GetFormat(MediaType* mt) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count) = 0;
  virtual HRESULT GetStreamCaps(int index, MediaType* mt) = 0;
  // The count and the bytes of one capability record: sizeof
  // VideoStreamConfigCaps for a video pin, AudioStreamConfigCaps for a sound
  // pin (0 for another).
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size);
  // A capability's type and its record (size bytes as above; caps may be
  // null). By default the record the type alone implies (CapsOfType).
  virtual HRESULT GetStreamCaps(int index, MediaType* mt, uint8_t* caps);
};

// Removes from the graph every filter that the filter's outputs lead to,
// farthest first, disconnecting each connection on the way.
HRESULT RemoveDownstream(FilterGraph* graph, Filter* filter);

// The crossbar of one of the maker's analog boards (QMX 80, QMX 90,
// Tarsus). Their drivers offer it in the crossbar category on its own: no
// pin of it feeds the capture filter, so neither a walk upstream of the
// capture filter nor FindInterface reaches it. Binds the first device of
// that category whose friendly name holds "QMX 80 Crossbar", "QMX 90
// Crossbar" or "Tarsus Crossbar" (case-sensitive), its friendly name in
// `name`. S_OK with the filter (counted); S_FALSE and null when the
// category holds no such crossbar; otherwise the failing call's result.
HRESULT BindBoardCrossbar(IBaseFilter** out, std::string* name);

// --- the simulated QMX 80 board --------------------------------------------------------------

class SimulatedQmx80 {
public:
  struct Options {
    std::string videoName = "@device:sim:qmx80-video";
    bool crossbar = true; // offers the "QMX 80 Crossbar" filter
    // A "Preview" output of the preview category beside each capture pin,
    // delivering the same stream, and a "VP" video-port output on the video
    // device (which delivers nothing: its pictures go to the display).
    bool previewPins = false;
    bool videoPortPin = false;
  };
  SimulatedQmx80();
  explicit SimulatedQmx80(const Options& options);
  ~SimulatedQmx80();
  SimulatedQmx80(const SimulatedQmx80&) = delete;
  SimulatedQmx80& operator=(const SimulatedQmx80&) = delete;

  // The board's devices in enumeration order: the video capture device, the
  // crossbar (unless switched off), the second audio device without
  // "Audio" in its name, then the audio capture device, named as the
  // maker's boards name their own sound ("QMX 80 16 Audio Capture").
  std::vector<SimulatedDevice> devices();

  // What the pins deliver (or will deliver once connected).
  MediaType videoFormat() const;
  MediaType audioFormat() const;
  long tvFormat() const;
  // The input routed to the crossbar's output 0.
  long routedInput() const;
  long procAmp(long property) const;

  // The YUY2 test picture of video frame n (counted from each run's start).
  std::vector<uint8_t> picture(int64_t n) const;
  // The tone's 16-bit samples (interleaved channels) from sample frame `from`.
  std::vector<int16_t> tone(int64_t from, int64_t frames) const;

  // Delivers the frames and sound that fell due on the layer's clock since
  // the filters started running. With the running clock the video filter's
  // own thread does it; a manual clock leaves it to the test.
  void deliverDue();
  int64_t framesDelivered() const;

  // The board goes away: EC_DEVICE_LOST to the graph of each filter bound
  // from it; nothing is delivered any more and the filters no longer run.
  void unplug();

  struct Impl;

private:
  std::shared_ptr<Impl> d;
};

// The board as the environment setting offers it (TAV_SIMULATED_DEVICES=1).
std::shared_ptr<SimulatedQmx80> DefaultSimulatedQmx80();

} // namespace fg
