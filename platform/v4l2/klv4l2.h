#pragma once
// V4L2 video capture devices as the filter-graph layer's video input devices
// see them: the listing, the inputs and analog standards, the picture and
// camera controls, the formats with their frame sizes and intervals, and
// memory-mapped streaming on a thread of its own.
//
// Every driver call goes through the small seam `Ops` (open, ioctl, mmap,
// poll and the listing of the device nodes): the real one calls the system,
// the tests put a scripted driver in its place. A machine without devices,
// or without access to them, lists none.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::v4l2 {

// --- the seam ----------------------------------------------------------------------------------

class Ops {
public:
  virtual ~Ops() = default;
  // The device nodes to look at ("/dev/video0", ...), in a stable order.
  virtual std::vector<std::string> deviceNodes() = 0;
  // As open(2), close(2), ioctl(2), mmap(2), munmap(2): -1 (MAP_FAILED for
  // mmap) and the error in `errno` on failure.
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(size_t length, int prot, int flags, int fd, long offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  // As poll(2) on one descriptor: the revents, 0 on time-out, -1 on error.
  virtual int poll(int fd, short events, int timeoutMs) = 0;
};

// The system's own calls.
std::shared_ptr<Ops> RealOps();
// The ops the listing and the devices use from now on; null for the real ones.
void SetOps(std::shared_ptr<Ops> ops);
std::shared_ptr<Ops> CurrentOps();

// --- the listing -------------------------------------------------------------------------------

// The display names of this back end: the prefix, then the bus information
// of the device with '%' and characters outside printable ASCII written as
// %XX, then "#n" for the n-th (n > 0) capture node with the same bus
// information. The same device in the same port gets the same name after a
// restart, whichever /dev/video number it got.
inline constexpr const char* kDisplayNamePrefix = "@device:v4l2:";
std::string DisplayNameOf(const std::string& busInfo, int ordinal);
// False for a text that is not such a display name.
bool ParseDisplayName(const std::string& text, std::string* busInfo, int* ordinal);

struct DeviceInfo {
  std::string friendlyName;  // the card name
  std::string devicePath;    // the bus information
  std::string displayName;
  std::string node;          // the device node that answered, e.g. "/dev/video0"
  std::string driver;
};

// Every node with the video-capture capability.
std::vector<DeviceInfo> Enumerate();

// --- what a device tells -----------------------------------------------------------------------

// The analog video standard bits of the filter-graph layer.
enum AnalogStandard : uint32_t {
  kNtscM = 0x1, kNtscMJ = 0x2, kNtsc433 = 0x4,
  kPalB = 0x10, kPalD = 0x20, kPalG = 0x40, kPalH = 0x80, kPalI = 0x100, kPalM = 0x200,
  kPalN = 0x400, kPal60 = 0x800,
  kSecamB = 0x1000, kSecamD = 0x2000, kSecamG = 0x4000, kSecamH = 0x8000, kSecamK = 0x10000,
  kSecamK1 = 0x20000, kSecamL = 0x40000, kSecamL1 = 0x80000,
  kPalNCombo = 0x100000,
};
// The driver's standard set (v4l2_std_id) as analog standard bits and back.
uint32_t StandardsFromV4l2(uint64_t v4l2Std);
uint64_t StandardsToV4l2(uint32_t bits);

// The physical connector types the crossbar reports for an input.
enum class InputKind { Tuner = 1, Composite = 2, SVideo = 3, Camera = 0 };

struct Input {
  int index = 0;
  std::string name;
  InputKind kind = InputKind::Camera;
  uint32_t standards = 0;  // analog standard bits; 0 for a camera input
  uint32_t audioSet = 0;   // bit n: audio input n belongs to this input
};

struct AudioInput {
  int index = 0;
  std::string name;
};

// The picture controls, numbered as the proc amp's properties.
enum class ProcAmp {
  Brightness = 0, Contrast, Hue, Saturation, Sharpness, Gamma, ColorEnable, WhiteBalance,
  BacklightCompensation, Gain
};
// The camera controls, numbered as the camera control's properties.
enum class Camera { Pan = 0, Tilt, Roll, Zoom, Exposure, Iris, Focus };

struct ControlRange {
  int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  bool hasAuto = false;  // the driver has an automatic mode beside it
};

// The formats offered, with the layer's subtypes.
enum class Subtype { YUY2, UYVY, I420, YV12, RGB24, RGB32, MJPG };
const char* SubtypeName(Subtype s);
// The subtype a driver pixel format is offered as; none for the others.
std::optional<Subtype> SubtypeOfFourcc(uint32_t fourcc);
uint32_t FourccOf(Subtype s);
// Bytes of one sample of an uncompressed subtype as the layer lays it out
// (RGB rows padded to four bytes and bottom-up; planar YUV without gaps);
// 0 for MJPG, whose samples are as long as the driver's frame.
size_t SampleSize(Subtype s, int width, int height);
size_t SampleStride(Subtype s, int width);

// A driver's sizes are of any value: a frame side beyond this is not
// offered (ranges end below it), nor taken as the current format, so that
// a sample's bytes fit the 32-bit size fields of its media type.
inline constexpr int kMaxFrameSide = 16384;

struct FrameSizes {
  enum Kind { Discrete, Stepwise, Continuous } kind = Discrete;
  // Discrete: one size in minWidth/minHeight (= max).
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0, stepWidth = 1, stepHeight = 1;
};

// Frame intervals in 100-nanosecond units.
struct FrameIntervals {
  enum Kind { Discrete, Stepwise, Continuous } kind = Discrete;
  std::vector<int64_t> discrete;
  int64_t minimum = 0, maximum = 0, step = 0;
};

struct Format {
  Subtype subtype = Subtype::YUY2;
  uint32_t fourcc = 0;
  std::string description;
  std::vector<FrameSizes> sizes;
};

struct CurrentFormat {
  Subtype subtype = Subtype::YUY2;
  int width = 0, height = 0;
  int64_t interval = 0;  // 100 ns units; 0 when the driver does not say
};

// One frame as a sample: laid out as `SampleSize` says (MJPG as the driver
// gave it), with the driver's sequence number and time stamp.
struct Frame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t sequence = 0;
  int64_t timestamp = 0;  // 100 ns units, the driver's clock
};

// One open device. Calls from one thread; the frame and lost handlers come
// from the streaming thread.
class Device {
public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // By display name (or, for convenience, by device node); null with a text
  // in `error` when the device is not there or cannot be opened.
  static std::unique_ptr<Device> Open(const std::string& displayName, std::string* error = nullptr);

  const DeviceInfo& info() const { return info_; }
  // The last failure as a text for the user.
  const std::string& error() const { return error_; }

  // Inputs. A device whose inputs carry analog standards (or a tuner) has an
  // analog video input; one with camera inputs only has none.
  const std::vector<Input>& inputs() const { return inputs_; }
  const std::vector<AudioInput>& audioInputs() const { return audioInputs_; }
  bool hasAnalogInput() const;
  int currentInput();
  bool selectInput(int index);
  bool selectAudioInput(int index);

  // The analog decoder: the standards of the current input, the current one
  // (the driver's set, so possibly several bits), setting one, the lock.
  uint32_t supportedStandards();
  uint32_t currentStandard();
  bool setStandard(uint32_t bits);
  bool signalLocked();

  // Controls; no range for a control the driver lacks.
  std::optional<ControlRange> range(ProcAmp p);
  std::optional<ControlRange> range(Camera c);
  std::optional<int32_t> value(ProcAmp p);
  std::optional<int32_t> value(Camera c);
  bool setValue(ProcAmp p, int32_t v);
  bool setValue(Camera c, int32_t v);

  // Formats, sizes and intervals.
  std::vector<Format> formats();
  FrameIntervals intervals(Subtype s, int width, int height);
  std::optional<CurrentFormat> currentFormat();
  // Sets size and pixel format, then the interval when it is not 0. Fails
  // (and says so) when the driver takes another size or format.
  bool setFormat(Subtype s, int width, int height, int64_t interval);

  // Streaming.
  using FrameHandler = std::function<void(const Frame&)>;
  using LostHandler = std::function<void()>;
  bool start(FrameHandler onFrame, LostHandler onLost);
  void stop();
  bool streaming() const;
  // Frames the driver's sequence numbers say were lost, and frames that
  // came broken, since start.
  uint64_t droppedFrames() const;
  uint64_t deliveredFrames() const;
  // How long the streaming thread waits for a frame before it looks whether
  // it is to stop.
  static constexpr int kPollMs = 50;

private:
  Device() = default;
  struct Stream;
  bool control(uint32_t id, ControlRange* out);
  std::optional<int32_t> getControl(uint32_t id);
  bool setControl(uint32_t id, int32_t v);
  bool fail(const std::string& what);

  std::shared_ptr<Ops> ops_;
  int fd_ = -1;
  DeviceInfo info_;
  bool timePerFrame_ = false;
  std::vector<Input> inputs_;
  std::vector<AudioInput> audioInputs_;
  std::string error_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace kl::v4l2
