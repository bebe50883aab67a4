#pragma once
// The simulated Heron MPEG device, offered only when simulated devices are:
// its driver in the device I/O layer (one member of the device-interface
// class kHeronInterfaceClass, answering the device's control codes from
// what was last written and recording every exchange), its capture filter
// (CLSID_HeronCapture: an MPEG-2 program stream out, made with libavformat
// and libavcodec at the size, frame rate and bit rate the driver holds, and
// an input that takes the multiplexer's stream when the filter ends a
// playback graph), and the transform and multiplexer of playback
// (CLSID_HeronTransform, CLSID_HeronMuxer), which together with the capture
// filter record the sound and the video that reach the device.
#include "klcom.h"

#include <array>
#include <map>

namespace fg {

extern const Guid CLSID_HeronCapture, CLSID_HeronTransform, CLSID_HeronMuxer, IID_IHeronEncoderInfo;
inline constexpr const char* kHeronInterfaceClass = "{2815C113-3F55-48C7-A027-C626D058A3C3}";

// The capture filter's own interface: what the encoder works with.
class IHeronEncoderInfo : public virtual Unknown {
public:
  virtual HRESULT GetStreamKind(long* kind) = 0;          // 1 MPEG-1, 2 MPEG-2
  virtual HRESULT GetFrameSize(long* width, long* height) = 0;
  virtual HRESULT GetBitRate(long* bitRate) = 0;
  virtual HRESULT GetGop(long* n, long* m) = 0;
  // The 48-byte encoder block as the driver holds it (word 1 the standard:
  // 1 NTSC, 0x10 or 0x40 PAL; 2 width; 3 height; 4 bit rate).
  virtual HRESULT GetEncoderBlock(uint8_t block[48]) = 0;
};

// Control codes of the Heron driver.
namespace heron {
constexpr uint32_t kGetFormat = 0x222094, kSetFormat = 0x222098, kSetup = 0x22209C, kGetEncoder = 0x2220A0,
                   kSetEncoder = 0x2220A4, kAudioInfo = 0x2220A8, kGetAudio = 0x2220AC, kSetAudio = 0x2220B0,
                   kGetInput = 0x222348, kSetInput = 0x222358, kGetAudioGain = 0x222288, kSetAudioGain = 0x222284;
// Range (16 bytes out), read (4 out) and write (4 in) of the picture
// properties 1 brightness, 2 contrast, 3 hue, 4 saturation.
struct PropertyCodes {
  int id;
  uint32_t range, read, write;
};
inline constexpr PropertyCodes kPropertyCodes[] = {{1, 0x222200, 0x222240, 0x2221C0},
                                                   {2, 0x222204, 0x222244, 0x2221C4},
                                                   {3, 0x22220C, 0x22224C, 0x2221CC},
                                                   {4, 0x222208, 0x222248, 0x2221C8}};
} // namespace heron

class SimulatedHeron {
public:
  // One control as the driver saw it.
  struct Exchange {
    uint32_t code = 0;
    std::vector<uint8_t> in;
    size_t outSize = 0;
    std::vector<uint8_t> out; // what it answered
    bool ok = false;
  };
  struct Property {
    int32_t minimum = 0, maximum = 0, value = 0;
  };
  // What arrived at one input of the transform or at the device.
  struct Arrival {
    MediaType type;
    std::vector<uint8_t> bytes; // the first kKeep bytes
    int64_t total = 0, samples = 0;
  };
  static constexpr size_t kKeep = 8 << 20;

  SimulatedHeron();
  ~SimulatedHeron();
  SimulatedHeron(const SimulatedHeron&) = delete;
  SimulatedHeron& operator=(const SimulatedHeron&) = delete;

  std::vector<Exchange> exchanges() const;
  void clearExchanges();
  // The control fails (and is still recorded) until turned back.
  void failControl(uint32_t code, bool fail = true);
  bool driverOpen() const;

  std::array<uint32_t, 12> encoderBlock() const;
  void setEncoderBlock(const std::array<uint32_t, 12>& block);
  std::array<uint32_t, 2> formatPair() const;
  std::array<uint32_t, 3> audioBlock() const;
  Property property(int id) const; // 1 to 4, 6 the audio gain (value only)
  void setProperty(int id, const Property& p);
  uint8_t inputByte() const; // 1 S-Video, 2 composite
  void setInputByte(uint8_t b);

  // Playback: the transform's inputs 0 and 1, and the device's sound and
  // video as the multiplexer handed them over.
  Arrival transformInput(int n) const;
  Arrival deviceAudio() const;
  Arrival deviceVideo() const;
  // Bytes the capture filter delivered so far.
  int64_t delivered() const;

  struct State;
  std::shared_ptr<State> state() const { return d; }

private:
  std::shared_ptr<State> d;
};

// Adds the simulated Heron device (its driver and its three filter classes)
// when simulated devices are offered, and returns it; null otherwise. A
// second call returns the same device.
std::shared_ptr<SimulatedHeron> AddSimulatedHeron();
// Takes it out again: no driver, no filter classes.
void RemoveSimulatedHeron();

} // namespace fg
