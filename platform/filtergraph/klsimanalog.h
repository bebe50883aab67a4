#pragma once
// The simulated analog boards and sound devices beside the QMX 80: boards
// whose analog video input pin is fed by a chain of two crossbars with a TV
// tuner and TV audio upstream, boards without analog input, an MPEG-2
// transport-stream device, the maker's boards with their "… 16 …" sound
// companions, sound devices whose input pins carry mixer settings, and the
// faulty ones (types that cannot be listed, a device that cannot be bound).
//
// Offered only on request, like every simulated device: a test makes one,
// adds its devices() with AddSimulatedDevice and turns the simulated devices
// on. Frames are delivered on the layer's clock (see SimulatedQmx80).
//
// The crossbars, the tuner and the TV audio filter belong to the capture
// filter bound from the device: they stand upstream of its analog video
// input pin, connected, from the bind on (they join no graph), so that the
// routing walk and FindInterface (LOOK_UPSTREAM_ONLY) reach them.
//
// The chain (level 0 next to the capture filter):
//   crossbar 1 (upper): inputs "Video Tuner", "Video Composite", "Video
//     SVideo", "Audio Tuner", "Audio Line" (without the tuner: composite,
//     S-Video, line); outputs 0 video (related 1) and 1 audio (related 0).
//     The tuner's video input relates to the audio tuner input, the others
//     to the line input. CanRoute: video inputs to output 0, audio inputs to
//     output 1, nothing across.
//   crossbar 0 (lower): inputs 0 video (fed by crossbar 1's output 0,
//     related 2), 1 "Video SVideo" (a socket of its own, related 3), 2 audio
//     (fed by crossbar 1's output 1, related 0), 3 "Audio Line" (related 1);
//     outputs 0 "Video Decoder" into the analog video input pin (related 1)
//     and 1 "Audio Decoder" (related 0).
// So the reachable video inputs are crossbar 1's three (two without the
// tuner) and crossbar 0's own S-Video socket.
#include "kldevices.h"

#include <set>

namespace fg {

struct SimulatedMixerInput {
  std::string name = "Line In";
  bool enabled = false;
  // A setting the input lacks answers E_NOTIMPL.
  bool hasMono = true, hasLoudness = true, hasPan = true;
  bool mono = false, loudness = false;
  double mixLevel = 0.5, pan = 0.0;
  // Treble and bass in dB within +-range; a range of 0: the input lacks it.
  double trebleRange = 12.0, trebleLevel = 0.0, bassRange = 12.0, bassLevel = 0.0;
};

// A sound capture device: one capture pin of 16-bit PCM (a tone) and one
// input pin per mixer input, each answering IAMAudioInputMixer.
class SimulatedAnalogAudio {
public:
  struct Options {
    std::string friendlyName = "Simulated Audio Capture";
    std::string displayName = "@device:sim:analog-audio";
    std::vector<SimulatedMixerInput> inputs = {SimulatedMixerInput{"Line In"}, SimulatedMixerInput{"Microphone"}};
    bool bindable = true;     // false: binding the device fails
    bool typesListable = true; // false: the capture pin cannot list its types
  };
  SimulatedAnalogAudio();
  explicit SimulatedAnalogAudio(const Options& options);
  ~SimulatedAnalogAudio();
  SimulatedAnalogAudio(const SimulatedAnalogAudio&) = delete;
  SimulatedAnalogAudio& operator=(const SimulatedAnalogAudio&) = delete;

  // The device (category AudioInputDevice).
  SimulatedDevice device();
  // The mixer settings of input n as they are now.
  SimulatedMixerInput input(int n) const;
  MediaType format() const;
  // Delivers the tone that fell due on the layer's clock (manual clock).
  void deliverDue();
  // EC_DEVICE_LOST to the graph of each filter bound from it.
  void unplug();

  struct Impl;

private:
  std::shared_ptr<Impl> d;
};

// A video capture device of an analog board (category VideoInputDevice).
class SimulatedAnalogBoard {
public:
  enum class Output {
    Yuy2,            // a Video capture pin of YUY2 at the CIF sizes
    MpegTransport,   // a Stream capture pin of MPEG2_TRANSPORT
    MpegTransportStride, // ... of MPEG2_TRANSPORT_STRIDE
  };
  struct Options {
    std::string friendlyName = "Simulated Analog Video";
    std::string displayName = "@device:sim:analog-video";
    Output output = Output::Yuy2;
    bool analogInput = true; // the analog video input pin with its two crossbars
    bool tuner = true;       // the tuner inputs, with the TV tuner and TV audio upstream
    bool decoder = true;     // IAMAnalogVideoDecoder
    bool procAmp = true;     // IAMVideoProcAmp (brightness .. saturation, sharpness)
    bool cameraControl = true; // IAMCameraControl (zoom, focus)
    bool compression = true; // IAMVideoCompression on the capture pin
    bool videoControl = true; // IAMVideoControl
    bool frameRateList = true; // ... with a frame-rate list
    bool previewPin = false;
    bool videoPortPin = false;
    bool typesListable = true; // false: the capture pin cannot list its types
    bool bindable = true;      // false: binding the device fails
    long channelMin = 2, channelMax = 69;
    // The channels AutoTune finds a signal on.
    std::set<long> signalChannels = {3, 5, 12};
    // The sound device of the board, listed after the video device.
    std::optional<SimulatedAnalogAudio::Options> companion;
  };
  // The maker's boards and the other kinds the tests need.
  enum class Kind {
    Qmx80,          // "QMX 80 Video Capture" with "QMX 80 16 Audio Capture"
    Qmx90,          // "QMX 90 Video Capture" with "QMX 90 16 Audio Capture"
    Tarsus,         // "Ferrand Tarsus Video" with "Ferrand Tarsus 16 Audio"
    Plain,          // "Simulated Analog Video", no companion
    NoAnalogInput,  // a camera: no analog video input, no crossbar, no tuner
    TransportStream, // "Simulated MPEG-2 TS Device": Stream output, MPEG2_TRANSPORT
  };
  static Options OptionsOf(Kind kind);

  SimulatedAnalogBoard();
  explicit SimulatedAnalogBoard(const Options& options);
  explicit SimulatedAnalogBoard(Kind kind);
  ~SimulatedAnalogBoard();
  SimulatedAnalogBoard(const SimulatedAnalogBoard&) = delete;
  SimulatedAnalogBoard& operator=(const SimulatedAnalogBoard&) = delete;

  // The video device, then the companion sound device when there is one.
  std::vector<SimulatedDevice> devices();
  // The companion (null without one).
  std::shared_ptr<SimulatedAnalogAudio> companion() const;
  const Options& options() const;

  // --- state for the tests ---
  // The input routed to a crossbar's output (level 0 next to the capture
  // filter); -1 when none.
  long routedTo(int level, long output) const;
  MediaType videoFormat() const;
  long tvFormat() const;
  long channel() const;
  long countryCode() const;
  long tunerMode() const;
  long connectInput() const;
  long inputType(long index) const;
  long tvAudioMode() const;
  long procAmp(long property) const;
  long cameraControl(long property) const;
  long videoControlMode() const;
  // The channels StoreAutoTune kept.
  std::set<long> storedChannels() const;

  // The picture of frame n (YUY2), as SimulatedQmx80 draws it.
  std::vector<uint8_t> picture(int64_t n) const;
  // Delivers the frames that fell due on the layer's clock (manual clock).
  void deliverDue();
  int64_t framesDelivered() const;
  // Frames (counted from 0 at each run) the capture pin skips; they count as
  // dropped (IAMDroppedFrames).
  void dropFrames(const std::set<int64_t>& indices);
  // EC_DEVICE_LOST to the graph of each filter bound from it; nothing is
  // delivered any more.
  void unplug();

  struct Impl;

private:
  std::shared_ptr<Impl> d;
};

} // namespace fg
