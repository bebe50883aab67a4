#pragma once
// What a video input device may answer beyond its pins: the tape transport
// with its raw AV/C frames, the timecode reader, the camera and picture
// controls, the analog decoder, compression, video control, kernel property
// sets and the dropped-frame counts of a capture pin. Every one is optional:
// a caller that queries one a device lacks gets null and skips its commands.
//
// Also here: the AV/C codes of a tape subunit, the "DV Mux" filter that
// interleaves separate DV video and sound, and the simulated DV camcorder.
#include "kldevices.h"

#include <map>
#include <optional>
#include <set>

namespace fg {

extern const Guid IID_IAMExtTransport, IID_IAMTimecodeReader, IID_IAMCameraControl, IID_IAMVideoProcAmp,
    IID_IAMAnalogVideoDecoder, IID_IAMVideoCompression, IID_IAMVideoControl, IID_IKsPropertySet, IID_IAMDroppedFrames;
// The DV multiplexer: video input 0, sound input 1, one interleaved DV output.
extern const Guid CLSID_DVMux;

// --- transport modes and capabilities ---------------------------------------------------

constexpr long ED_MODE_PLAY = 4296, ED_MODE_STOP = 4297, ED_MODE_FREEZE = 4298, ED_MODE_FF = 4300,
               ED_MODE_REW = 4301, ED_MODE_RECORD = 4302, ED_MODE_RECORD_FREEZE = 4303, ED_MODE_STEP_FWD = 4304,
               ED_MODE_STEP_REV = 4905, ED_MODE_PLAY_FASTEST_FWD = 5029, ED_MODE_PLAY_SLOWEST_FWD = 5030,
               ED_MODE_PLAY_FASTEST_REV = 5031, ED_MODE_PLAY_SLOWEST_REV = 5032;
// The basic parameter that carries a raw AV/C frame.
constexpr long ED_RAW_EXT_DEV_CMD = 5016;
constexpr long ED_DEVCAP_TIMECODE_READ = 0x1019;
// The timecode reader's flag for the tape's absolute track number.
constexpr long ED_DEVCAP_ATN_READ = 5047;
constexpr long ED_DEVTYPE_CAMERA = ED_BASE + 1100, ED_DEVTYPE_DVHS = ED_BASE + 1101;
// The buffer a raw AV/C frame travels in, the answer overwriting the command.
constexpr int kRawAvcFrameBytes = 128;
// The shortest frame a device takes: type, subunit, opcode.
constexpr int kMinAvcFrameBytes = 3;

// The graph event of a device that went away: param1 the filter (its
// Unknown), param2 0.
constexpr long EC_DEVICE_LOST = 0x1F;
// The graph event of a stream that has been played out to its end: the
// simulated camcorder posts it when its input has taken the last frame of
// the stream (param1 S_OK, param2 0).
constexpr long EC_COMPLETE = 0x01;

// --- AV/C -----------------------------------------------------------------------------------

namespace avc {
constexpr uint8_t CONTROL = 0x00, STATUS = 0x01;
constexpr uint8_t NOT_IMPLEMENTED = 0x08, ACCEPTED = 0x09, REJECTED = 0x0A, IN_TRANSITION = 0x0B, STABLE = 0x0C,
                  INTERIM = 0x0F;
constexpr uint8_t TAPE_SUBUNIT = 0x20;
constexpr uint8_t OP_EDIT = 0x40, OP_ABSOLUTE_TRACK_NUMBER = 0x52, OP_TIME_CODE = 0x51, OP_LOAD_MEDIUM = 0xC1,
                  OP_RECORD = 0xC2, OP_PLAY = 0xC3, OP_WIND = 0xC4, OP_TRANSPORT_STATE = 0xD0;
// Operands.
constexpr uint8_t EJECT = 0x60;
constexpr uint8_t RECORD = 0x75, RECORD_PAUSE = 0x7D;
constexpr uint8_t NEXT_FRAME = 0x30, SLOWEST_FORWARD = 0x31, X1 = 0x38, FASTEST_FORWARD = 0x3F, PREVIOUS_FRAME = 0x40,
                  SLOWEST_REVERSE = 0x41, X1_REVERSE = 0x48, FASTEST_REVERSE = 0x4F, REVERSE = 0x65,
                  REVERSE_PAUSE = 0x6D, FORWARD = 0x75, FORWARD_PAUSE = 0x7D;
constexpr uint8_t HIGH_SPEED_REWIND = 0x45, STOP = 0x60, REWIND = 0x65, FAST_FORWARD = 0x75;
// The tape command a transport mode stands for; false for a mode without one.
bool TapeCommandOfMode(long mode, uint8_t* opcode, uint8_t* operand);
// The absolute track number of a locate frame's three number bytes in the
// layout its format byte names: 0xFF the number shifted up past a blank-flag
// bit, low byte first (a count of 24 a frame is 12 tracks a frame there);
// 0x17 23 bits low byte first; 0x0F 22 bits high byte first. None for
// another format byte.
std::optional<int64_t> DecodeTrackNumber(uint8_t format, const uint8_t bytes[3]);
} // namespace avc

// --- interfaces ------------------------------------------------------------------------------

class IAMExtTransport : public virtual Unknown {
public:
  virtual HRESULT put_Mode(long mode) = 0;
  virtual HRESULT get_Mode(long* mode) = 0;
  // ED_RAW_EXT_DEV_CMD: *value the frame length in, the answer's length out;
  // data a buffer of kRawAvcFrameBytes holding the frame, overwritten by the
  // answer. E_INVALIDARG for a length outside 3..kRawAvcFrameBytes.
  virtual HRESULT GetTransportBasicParameters(long param, long* value, uint8_t* data) = 0;
};

struct Timecode {
  uint16_t wFrameRate = 0, wFrameFract = 0;
  // Packed BCD hh mm ss ff, hour tens in the high nibble.
  uint32_t dwFrames = 0;
};
struct TimecodeSample {
  int64_t qwTick = 0;
  Timecode timecode;
  uint32_t dwUser = 0;
  uint32_t dwFlags = 0;
};
class IAMTimecodeReader : public virtual Unknown {
public:
  // dwFlags ED_DEVCAP_TIMECODE_READ: the tape's timecode into timecode.
  virtual HRESULT GetTimecode(TimecodeSample* sample) = 0;
};

class IAMCameraControl : public virtual Unknown {
public:
  virtual HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) = 0;
  virtual HRESULT Set(long property, long value, long flags) = 0;
  virtual HRESULT Get(long property, long* value, long* flags) = 0;
};
class IAMVideoProcAmp : public virtual Unknown {
public:
  virtual HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) = 0;
  virtual HRESULT Set(long property, long value, long flags) = 0;
  virtual HRESULT Get(long property, long* value, long* flags) = 0;
};
class IAMAnalogVideoDecoder : public virtual Unknown {
public:
  virtual HRESULT put_OutputEnable(long enable) = 0;
  virtual HRESULT get_OutputEnable(long* enable) = 0;
  virtual HRESULT get_NumberOfLines(long* lines) = 0;
  // The TV format the decoder reads (AnalogVideo_NTSC_M, ...); a decoder
  // without a choice answers E_NOTIMPL.
  virtual HRESULT put_TVFormat(long) { return E_NOTIMPL; }
  virtual HRESULT get_TVFormat(long*) { return E_NOTIMPL; }
  virtual HRESULT get_AvailableTVFormats(long*) { return E_NOTIMPL; }
  // Horizontal locking for a VCR source (OATRUE/OAFALSE), and whether the
  // decoder is locked to the signal now.
  virtual HRESULT put_VCRHorizontalLocking(long) { return E_NOTIMPL; }
  virtual HRESULT get_VCRHorizontalLocking(long*) { return E_NOTIMPL; }
  virtual HRESULT get_HorizontalLocked(long*) { return E_NOTIMPL; }
};
class IAMVideoCompression : public virtual Unknown {
public:
  virtual HRESULT put_KeyFrameRate(long rate) = 0;
  virtual HRESULT get_KeyFrameRate(long* rate) = 0;
  virtual HRESULT put_Quality(double quality) = 0;
  virtual HRESULT get_Quality(double* quality) = 0;
};
class IAMVideoControl : public virtual Unknown {
public:
  virtual HRESULT GetCaps(Pin* pin, long* caps) = 0;
  virtual HRESULT SetMode(Pin* pin, long mode) = 0;
  virtual HRESULT GetMode(Pin* pin, long* mode) = 0;
  // The frame durations (100 ns units, fastest first) the pin offers for a
  // size of the stream configuration's capability `index`; E_NOTIMPL for a
  // device without such a list.
  virtual HRESULT GetFrameRateList(Pin*, long /*index*/, long /*width*/, long /*height*/,
                                   std::vector<int64_t>* /*durations*/)
  {
    return E_NOTIMPL;
  }
  // The shortest frame duration the pin can deliver at that size now.
  virtual HRESULT GetMaxAvailableFrameRate(Pin*, long /*index*/, long /*width*/, long /*height*/,
                                           int64_t* /*duration*/)
  {
    return E_NOTIMPL;
  }
  // The duration of the frames delivered while streaming.
  virtual HRESULT GetCurrentActualFrameRate(Pin*, int64_t* /*duration*/) { return E_NOTIMPL; }
};
class IKsPropertySet : public virtual Unknown {
public:
  virtual HRESULT Set(const Guid& set, uint32_t id, const void* instance, uint32_t instanceBytes, const void* data,
                      uint32_t dataBytes) = 0;
  virtual HRESULT Get(const Guid& set, uint32_t id, const void* instance, uint32_t instanceBytes, void* data,
                      uint32_t dataBytes, uint32_t* returned) = 0;
  virtual HRESULT QuerySupported(const Guid& set, uint32_t id, uint32_t* support) = 0;
};
// Answered by capture pins: frames the device could not deliver and those it did.
class IAMDroppedFrames : public virtual Unknown {
public:
  virtual HRESULT GetNumDropped(long* dropped) = 0;
  virtual HRESULT GetNumNotDropped(long* delivered) = 0;
  virtual HRESULT GetAverageFrameSize(long* bytes) = 0;
};

// --- the DV multiplexer -----------------------------------------------------------------------

// How long a picture waits for its sound, in frames of stream time (the
// pictures that come after it): 40, 1.6 s at 25 fps, 1.33 s at 29.97 fps.
// Files that carry a second's sound after that second's pictures keep their
// sound; a picture whose sound does not come by then goes out with silence,
// so a sound track shorter than the pictures holds at most this many
// pictures in memory.
constexpr int kDvMuxSoundWaitFrames = 40;

struct DvMuxCounts {
  long queued = 0;     // pictures waiting for their sound now
  long mostQueued = 0; // the most that waited at once in this run
  long sent = 0;       // pictures the output took in this run
  long silent = 0;     // pictures sent with silence for some or all of their sound
  long unsent = 0;     // pictures the output refused, or that the stop left behind
};
// The counts of a "DV Mux" filter (all 0 for another filter).
DvMuxCounts DvMuxCountsOf(Filter* mux);

// --- timecode ---------------------------------------------------------------------------------

// Frame n as packed BCD hh mm ss ff at fps frames a second (hours not wrapped).
uint32_t PackTimecode(int64_t frame, int fps);

// --- the simulated DV camcorder ------------------------------------------------------------

// A DV camcorder with a tape, for the tests and for a person trying the DV
// tools without one. Its device filter (offered through SimulatedDevice)
// has a capture output of interleaved DV that delivers the tape's frames
// while it plays, an interleaved DV input that records onto the tape, the
// external-device, transport and (optionally) timecode interfaces, and its
// clock as a reference clock. Every device filter bound from it shares its
// tape.
//
// Time: the tape moves by frame periods of the layer's clock. With the clock
// made manual, nothing moves until a test advances the clock and calls
// deliverDue(); with the running clock the device filter's own thread does
// that while the filter runs. The frames go downstream outside the
// camcorder's lock, so that its transport answers at once however slowly
// the graph takes them; as on a bus, a second of frames waits for a graph
// that is behind, and the frames that find that full are lost (dropped).
class SimulatedCamcorder {
public:
  struct Options {
    bool is625 = true;          // 25 fps 625 lines, else 29.97 fps 525 lines
    bool timecodeReader = true; // answers IAMTimecodeReader
    bool videoDecoder = false;  // answers IAMAnalogVideoDecoder (as a decoder board would)
    int64_t tapeFrames = 135000; // 90 minutes at 25 fps
  };
  SimulatedCamcorder();
  explicit SimulatedCamcorder(const Options& options);
  ~SimulatedCamcorder();
  SimulatedCamcorder(const SimulatedCamcorder&) = delete;
  SimulatedCamcorder& operator=(const SimulatedCamcorder&) = delete;

  // What reached the device: a transport mode, or a raw AV/C frame as sent.
  struct Request {
    long mode = 0; // 0 for a frame
    std::vector<uint8_t> frame;
  };
  std::vector<Request> requests() const;
  void clearRequests();

  // The AV/C handler of a tape subunit: the response to one command frame
  // (the same length, byte 0 the response code). Also what a scripted
  // IEEE 1394 node answers with.
  std::vector<uint8_t> handleAvc(const std::vector<uint8_t>& frame);
  // The answer to an opcode from now on (ACCEPTED/STABLE again with 0).
  void forceResponse(uint8_t opcode, uint8_t code);

  // --- what a tape transport asks of the device ---
  // MEDIUM INFO (0xDA): the cassette type byte and the write-protect byte
  // (by default 0x31 and 0x30, or 0x31 for a protected tape).
  void setMedium(uint8_t cassetteType, std::optional<uint8_t> protectByte = std::nullopt);
  // OUTPUT and INPUT SIGNAL MODE (0x78, 0x79); by default 0x80 for 625
  // lines and 0x00 for 525.
  void setSignalModes(uint8_t output, uint8_t input);
  // The next n signal-mode queries are answered INTERIM.
  void setInterimAnswers(int n);
  // put_Mode of that mode fails from now on (as a device without it refuses).
  void refuseMode(long mode);

  // --- tape ---
  bool tapeLoaded() const;
  void loadTape(bool writeProtected = false);
  bool writeProtected() const;
  int64_t position() const;
  void setPosition(int64_t frame);
  // The transport's opcode (0xC1..0xC4) and operand, as TRANSPORT STATE answers.
  std::pair<uint8_t, uint8_t> transportState() const;
  // The frame at a position (outside the tape: its nearest end): what was
  // recorded there, else the test picture with its sound and timecode.
  std::vector<uint8_t> frameAt(int64_t position);
  bool recordedAt(int64_t position) const;
  bool is625() const { return m_options.is625; }
  int frameBytes() const { return m_options.is625 ? 144000 : 120000; }
  int fps() const { return m_options.is625 ? 25 : 30; }
  const Options& options() const { return m_options; }

  // Moves the tape by the frame periods that passed on the layer's clock,
  // delivering a frame on each period of play to the running filter (on
  // the calling thread, unless another delivers already), and lets the DV
  // input take the frames those periods made room for.
  void deliverDue();
  // A frame sent to the DV input waits for its period: the input takes one
  // frame a period and holds four at most, as a device on a bus does. A test
  // on the manual clock waits for this, then advances the clock by a frame
  // and calls deliverDue, and so moves the stream one frame at a time.
  bool inputWaiting() const;
  // Frames (counted from 0 at each run) the capture output skips; they count as dropped.
  void dropFrames(const std::set<int64_t>& indices);
  long droppedCount() const;
  long deliveredCount() const;

  // Unplugged: posts EC_DEVICE_LOST for each filter bound from it into its
  // graph; every later command fails.
  void unplug();
  bool unplugged() const;

  // --- for the device filter ---
  struct Impl;
  Impl& impl() { return *d; }

private:
  Options m_options;
  std::unique_ptr<Impl> d;
};

// A simulated device with a camcorder: the display name, names and identity
// of a DV camcorder on the IEEE 1394 bus.
SimulatedDevice SimulatedCamcorderDevice(std::shared_ptr<SimulatedCamcorder> camcorder,
                                         const std::string& displayName = "@device:sim:dv-camcorder-1");

// --- device back ends -------------------------------------------------------------------------

// A source of video input devices beside the simulated ones (the IEEE 1394
// bus): its devices as they are now, each with the bind that makes its filter.
struct DeviceBackend {
  std::function<std::vector<SimulatedDevice>()> list;
};
// Enters a back end under a name (again: replaces it; null list: removes it).
void RegisterDeviceBackend(const std::string& name, DeviceBackend backend);

} // namespace fg
