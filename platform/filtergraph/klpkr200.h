#pragma once
// The PKR200-class MPEG boards: the kernel-streaming property set through
// which their encoder is set up, and the simulated board, offered only when
// the simulated devices are (see OfferSimulatedDevices).
//
// The simulated board is a video input device whose friendly name holds
// "Pavo Kinetic Recorder 200". Its filter has a capture pin delivering an
// MPEG-2 program stream at the size, frame rate and bit rate of the encoder
// block it holds, a crossbar (composite input 0, S-Video input 1) in front
// of it, reached upstream of the capture pin, the picture controls, the
// analog decoder's TV formats, the property sets (the encoder's, and the
// picture controls as a property set), and an input that takes what the
// Heron multiplexer sends it on playback.
#include "klanalog.h"
#include "klheron.h"

namespace fg {

// The encoder's property set: property 1 the 48-byte encoder block (words
// 6 and 7 bit rates, 8 the variable-rate flag, 9 width, 10 height, 11 1 for
// MPEG-1), property 3 the 32-byte sound block (word 6 the sample rate).
extern const Guid KSPROPSETID_Pkr200Encoder;
constexpr uint32_t kPkr200EncoderProperty = 1, kPkr200AudioProperty = 3;
constexpr uint32_t kPkr200EncoderBytes = 48, kPkr200AudioBytes = 32;

class SimulatedPkr200 {
public:
  struct Options {
    std::string displayName = "@device:sim:pkr200-1";
    std::string friendlyName = "Pavo Kinetic Recorder 200";
    bool crossbar = true; // the crossbar in front of the capture pin
    bool procAmp = true;  // answers IAMVideoProcAmp (the property set answers either way)
  };
  using Arrival = SimulatedHeron::Arrival;
  struct Range {
    long minimum = 0, maximum = 0, value = 0;
  };

  SimulatedPkr200();
  explicit SimulatedPkr200(const Options& options);
  ~SimulatedPkr200();
  SimulatedPkr200(const SimulatedPkr200&) = delete;
  SimulatedPkr200& operator=(const SimulatedPkr200&) = delete;

  // The board's video input device, to be offered with AddSimulatedDevice.
  SimulatedDevice device();

  // The blocks as last set (words little-endian).
  std::array<uint32_t, 12> encoderBlock() const;
  void setEncoderBlock(const std::array<uint32_t, 12>& block);
  std::array<uint32_t, 8> audioBlock() const;
  long tvFormat() const;
  long routedInput() const;
  void setRoutedInput(long input);
  // Brightness 0, contrast 1, hue 2, saturation 3.
  Range procAmp(long property) const;
  void setProcAmp(long property, const Range& r);

  // Bytes the capture pin delivered so far.
  int64_t delivered() const;
  // Playback: the sound and video as the multiplexer handed them over.
  Arrival playedAudio() const;
  Arrival playedVideo() const;

  // The board goes away: EC_DEVICE_LOST to the graph of each filter bound
  // from it; nothing is delivered any more and the filters no longer run.
  void unplug();

  struct Impl;

private:
  std::shared_ptr<Impl> d;
};

} // namespace fg
