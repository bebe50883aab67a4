// The V4L2 back end over its seam: listing, inputs, standards, controls,
// formats and streaming.
#include "klv4l2.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <numeric>
#include <poll.h>
#include <sys/mman.h>
#include <thread>

namespace kl::v4l2 {

namespace {

// Turns V4L2 capture devices into the layer's terms. Enumerate probes the nodes and builds stable
// display names, Device::Open finds one of them again and reads its inputs, and later calls
// translate standards, controls and formats between driver and layer. Streaming maps the driver's
// buffers, then a thread dequeues each frame, repacks it into a private sample, hands that to the
// caller and queues the buffer again. Device state belongs to one calling thread; the streaming
// thread shares only the Stream object, through atomics and fields fixed before it starts. The
// format must be set before start, and stop must come before the descriptor closes.
std::mutex gOpsMutex;
// Guarded by gOpsMutex; null stands for the system's own calls. An open Device holds its own
// reference, so a later SetOps does not change the driver under it.
std::shared_ptr<Ops> gOps;

// ioctl, restarted when a signal cut it short.
int xioctl(Ops& ops, int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ops.ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// V4L2 text fields are fixed arrays, so the scan ends at the first zero byte or at the array's
// end, whichever comes first.
std::string fixedText(const uint8_t* s, size_t room) {
  size_t n = 0;
  while (n < room && s[n])
    ++n;
  return std::string(reinterpret_cast<const char*>(s), n);
}

// capabilities describes the whole physical device, device_caps just the node that was opened.
// Without this choice, a metadata node beside a camera's video node would be listed as a capture
// device too.
uint32_t capsOf(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

InputKind kindOf(const v4l2_input& in, const std::string& name) {
  if (in.type == V4L2_INPUT_TYPE_TUNER)
    return InputKind::Tuner;
  if (in.std == 0)
    return InputKind::Camera;
  std::string n = lower(name);
  for (const char* s : {"s-video", "svideo", "s video"})
    if (n.find(s) != std::string::npos)
      return InputKind::SVideo;
  return InputKind::Composite;
}

// Compared while still unsigned, so that a huge driver value is refused here and cannot turn
// negative in the later cast to int.
bool sideTaken(uint32_t side) { return side > 0 && side <= static_cast<uint32_t>(kMaxFrameSide); }

// A stepwise range of one side as offered: a minimum of 0 lifted to the
// first step, the maximum cut to the largest side taken on the range's
// steps; false when no side of it is taken.
bool sideRange(uint32_t min, uint32_t max, uint32_t step, int* outMin, int* outMax, int* outStep) {
  // The step ends at 1 or more, so the division below cannot be by zero, and it fits an int.
  step = std::clamp<uint32_t>(step, 1, kMaxFrameSide);
  if (min == 0)
    min = step;
  if (!sideTaken(min) || max < min)
    return false;
  // sideTaken(min) has made sure the subtraction cannot wrap. For min 48, max 1930 and step 16
  // this gives 48 + 117 * 16 = 1920, the last side the steps reach.
  max = min + (std::min<uint32_t>(max, kMaxFrameSide) - min) / step * step;
  *outMin = static_cast<int>(min);
  *outMax = static_cast<int>(max);
  *outStep = static_cast<int>(step);
  return true;
}

// Seconds as a fraction to 100 ns units, rounded down: 1/30 gives 333333 and 1001/30000 gives
// 333666. The product of a 32-bit numerator and 10000000 fits 64 bits. A zero denominator gives 0,
// which callers read as not known.
int64_t toUnits(const v4l2_fract& f) {
  if (f.denominator == 0)
    return 0;
  return static_cast<int64_t>(f.numerator) * 10000000 / f.denominator;
}

// One analog standard bit and the driver bits that stand for it. Any one of the driver bits sets
// the layer's bit, and the layer's bit sets all of them, so a trip there and back can widen a set:
// PAL_K alone becomes kPalD, which becomes PAL_D, PAL_D1 and PAL_K.
struct StdRow {
  uint64_t v4l2;
  uint32_t bit;
};
const StdRow kStdRows[] = {
    {V4L2_STD_NTSC_M | V4L2_STD_NTSC_M_KR, kNtscM},
    {V4L2_STD_NTSC_M_JP, kNtscMJ},
    {V4L2_STD_NTSC_443, kNtsc433},
    {V4L2_STD_PAL_B | V4L2_STD_PAL_B1, kPalB},
    {V4L2_STD_PAL_D | V4L2_STD_PAL_D1 | V4L2_STD_PAL_K, kPalD},
    {V4L2_STD_PAL_G, kPalG},
    {V4L2_STD_PAL_H, kPalH},
    {V4L2_STD_PAL_I, kPalI},
    {V4L2_STD_PAL_M, kPalM},
    {V4L2_STD_PAL_N, kPalN},
    {V4L2_STD_PAL_60, kPal60},
    {V4L2_STD_PAL_Nc, kPalNCombo},
    {V4L2_STD_SECAM_B, kSecamB},
    {V4L2_STD_SECAM_D, kSecamD},
    {V4L2_STD_SECAM_G, kSecamG},
    {V4L2_STD_SECAM_H, kSecamH},
    {V4L2_STD_SECAM_K, kSecamK},
    {V4L2_STD_SECAM_K1, kSecamK1},
    {V4L2_STD_SECAM_L, kSecamL},
    {V4L2_STD_SECAM_LC, kSecamL1},
};

// A control's V4L2 id and that of its automatic mode. An id of 0 means V4L2 has no such control;
// control, getControl and setControl turn it away without asking the driver.
struct ControlMap {
  uint32_t id;
  uint32_t autoId;  // 0: none
};
ControlMap procAmpControl(ProcAmp p) {
  switch (p) {
    case ProcAmp::Brightness: return {V4L2_CID_BRIGHTNESS, 0};
    case ProcAmp::Contrast: return {V4L2_CID_CONTRAST, 0};
    case ProcAmp::Hue: return {V4L2_CID_HUE, V4L2_CID_HUE_AUTO};
    case ProcAmp::Saturation: return {V4L2_CID_SATURATION, 0};
    case ProcAmp::Sharpness: return {V4L2_CID_SHARPNESS, 0};
    case ProcAmp::Gamma: return {V4L2_CID_GAMMA, 0};
    // V4L2 has the opposite switch, which removes the colour. range, value and setValue each
    // invert it, and must stay in step.
    case ProcAmp::ColorEnable: return {V4L2_CID_COLOR_KILLER, 0};
    case ProcAmp::WhiteBalance: return {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE};
    case ProcAmp::BacklightCompensation: return {V4L2_CID_BACKLIGHT_COMPENSATION, 0};
    case ProcAmp::Gain: return {V4L2_CID_GAIN, V4L2_CID_AUTOGAIN};
  }
  // Reached by a number outside the enum cast to it; it then counts as a control the device lacks.
  return {0, 0};
}
ControlMap cameraControl(Camera c) {
  switch (c) {
    case Camera::Pan: return {V4L2_CID_PAN_ABSOLUTE, 0};
    case Camera::Tilt: return {V4L2_CID_TILT_ABSOLUTE, 0};
    case Camera::Roll: return {0, 0};  // V4L2 has no roll
    case Camera::Zoom: return {V4L2_CID_ZOOM_ABSOLUTE, 0};
    case Camera::Exposure: return {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO};
    case Camera::Iris: return {V4L2_CID_IRIS_ABSOLUTE, 0};
    case Camera::Focus: return {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO};
  }
  return {0, 0};
}

}  // namespace

// --- seam --------------------------------------------------------------------------------------

void SetOps(std::shared_ptr<Ops> ops) {
  std::lock_guard<std::mutex> lock(gOpsMutex);
  gOps = std::move(ops);
}

std::shared_ptr<Ops> CurrentOps() {
  {
    std::lock_guard<std::mutex> lock(gOpsMutex);
    if (gOps)
      return gOps;
  }
  // Called after the lock is released, as it needs nothing the mutex guards.
  return RealOps();
}

// --- names -------------------------------------------------------------------------------------

std::string DisplayNameOf(const std::string& busInfo, int ordinal) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = kDisplayNamePrefix;
  for (unsigned char c : busInfo) {
    // '#' is escaped as well, so that the first '#' in a finished name can only start the ordinal.
    // Space lies below 0x21, so bus "a b" with ordinal 1 ends as "a%20b#1".
    if (c == '%' || c == '#' || c < 0x21 || c > 0x7e) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Ordinal 0 gets no suffix; ParseDisplayName refuses "#0" in turn, which keeps one spelling for
  // each device.
  if (ordinal > 0) {
    out += '#';
    out += std::to_string(ordinal);
  }
  return out;
}

// The strict inverse of DisplayNameOf: it accepts just the spelling that function writes, so two
// different texts cannot name the same device. The outputs are written on success alone.
bool ParseDisplayName(const std::string& text, std::string* busInfo, int* ordinal) {
  const std::string prefix = kDisplayNamePrefix;
  if (text.compare(0, prefix.size(), prefix) != 0)
    return false;
  std::string body = text.substr(prefix.size());
  int ord = 0;
  if (size_t hash = body.find('#'); hash != std::string::npos) {
    std::string digits = body.substr(hash + 1);
    // At most four digits keep stoi within an int. A leading zero is refused, since "#0" and "#01"
    // are never written.
    if (digits.empty() || digits.size() > 4 || digits[0] == '0')
      return false;
    for (char c : digits)
      if (c < '0' || c > '9')
        return false;
    ord = std::stoi(digits);
    body.resize(hash);
  }
  // Upper case only, as DisplayNameOf writes it; "%2f" is refused where "%2F" would be read.
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bus;
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: in a body of just "%4", i + 2 equals the size of
      // 2 and the name fails.
      if (i + 2 >= body.size())
        return false;
      int hi = hexValue(body[i + 1]), lo = hexValue(body[i + 2]);
      if (hi < 0 || lo < 0)
        return false;
      unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
      // For example "%41" decodes to 'A', which needs no escape, so the name is refused.
      if (decoded != '%' && decoded != '#' && decoded >= 0x21 && decoded <= 0x7e)
        return false;  // written out, never escaped: one text per device
      bus += static_cast<char>(decoded);
      i += 2;
    } else if (c < 0x21 || c > 0x7e) {
      return false;
    } else {
      bus += static_cast<char>(c);
    }
  }
  if (bus.empty())
    return false;
  *busInfo = bus;
  *ordinal = ord;
  return true;
}

// --- listing -----------------------------------------------------------------------------------

std::vector<DeviceInfo> Enumerate() {
  std::shared_ptr<Ops> ops = CurrentOps();
  std::vector<DeviceInfo> out;
  // Counts the capture nodes met so far for each bus information; the count before a node is its
  // ordinal.
  std::map<std::string, int> seen;
  for (const std::string& node : ops->deviceNodes()) {
    // Non-blocking, and closed right after the one query, so listing does not hold a device.
    int fd = ops->open(node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;  // gone, or no access: not listed
    v4l2_capability cap{};
    bool ok = xioctl(*ops, fd, VIDIOC_QUERYCAP, &cap) == 0;
    ops->close(fd);
    if (!ok || !(capsOf(cap) & V4L2_CAP_VIDEO_CAPTURE))
      continue;
    DeviceInfo info;
    info.friendlyName = fixedText(cap.card, sizeof cap.card);
    info.devicePath = fixedText(cap.bus_info, sizeof cap.bus_info);
    info.driver = fixedText(cap.driver, sizeof cap.driver);
    info.node = node;
    // Without bus information the node path stands in, so the display name has a body, which
    // ParseDisplayName demands. Such a name does follow the node number.
    if (info.devicePath.empty())
      info.devicePath = node;
    // Counted after the capability test, so nodes that cannot capture use up no ordinals. Two
    // capture nodes on one bus get the plain name and the name with "#1", in the order deviceNodes
    // gave them.
    int ordinal = seen[info.devicePath]++;
    info.displayName = DisplayNameOf(info.devicePath, ordinal);
    if (info.friendlyName.empty())
      info.friendlyName = info.devicePath;
    out.push_back(std::move(info));
  }
  return out;
}

// --- standards ---------------------------------------------------------------------------------

uint32_t StandardsFromV4l2(uint64_t v4l2Std) {
  uint32_t bits = 0;
  for (const StdRow& r : kStdRows)
    if (v4l2Std & r.v4l2)
      bits |= r.bit;
  return bits;
}

uint64_t StandardsToV4l2(uint32_t bits) {
  uint64_t std = 0;
  for (const StdRow& r : kStdRows)
    if (bits & r.bit)
      std |= r.v4l2;
  return std;
}

// --- formats -----------------------------------------------------------------------------------

const char* SubtypeName(Subtype s) {
  switch (s) {
    case Subtype::YUY2: return "YUY2";
    case Subtype::UYVY: return "UYVY";
    case Subtype::I420: return "I420";
    case Subtype::YV12: return "YV12";
    case Subtype::RGB24: return "RGB24";
    case Subtype::RGB32: return "RGB32";
    case Subtype::MJPG: return "MJPG";
  }
  return "";
}

// Two driver formats lead to RGB32 but FourccOf names only one of them. Callers that talk to the
// driver therefore look up the fourcc that formats() recorded.
std::optional<Subtype> SubtypeOfFourcc(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return Subtype::YUY2;
    case V4L2_PIX_FMT_UYVY: return Subtype::UYVY;
    case V4L2_PIX_FMT_YUV420: return Subtype::I420;
    case V4L2_PIX_FMT_YVU420: return Subtype::YV12;
    case V4L2_PIX_FMT_BGR24: return Subtype::RGB24;  // bytes blue, green, red
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_BGR32: return Subtype::RGB32;  // bytes blue, green, red, unused
    case V4L2_PIX_FMT_MJPEG: return Subtype::MJPG;
    default: return std::nullopt;
  }
}

uint32_t FourccOf(Subtype s) {
  switch (s) {
    case Subtype::YUY2: return V4L2_PIX_FMT_YUYV;
    case Subtype::UYVY: return V4L2_PIX_FMT_UYVY;
    case Subtype::I420: return V4L2_PIX_FMT_YUV420;
    case Subtype::YV12: return V4L2_PIX_FMT_YVU420;
    case Subtype::RGB24: return V4L2_PIX_FMT_BGR24;
    case Subtype::RGB32: return V4L2_PIX_FMT_XBGR32;
    case Subtype::MJPG: return V4L2_PIX_FMT_MJPEG;
  }
  return 0;
}

size_t SampleStride(Subtype s, int width) {
  size_t w = static_cast<size_t>(std::max(width, 0));
  switch (s) {
    case Subtype::YUY2:
    case Subtype::UYVY: return w * 2;
    case Subtype::I420:
    case Subtype::YV12: return w;
    // Rounded up to a multiple of four: a width of 5 has 15 bytes of pixels and a stride of 16.
    case Subtype::RGB24: return (w * 3 + 3) & ~size_t(3);
    case Subtype::RGB32: return w * 4;
    case Subtype::MJPG: return 0;
  }
  return 0;
}

size_t SampleSize(Subtype s, int width, int height) {
  size_t h = static_cast<size_t>(std::max(height, 0));
  switch (s) {
    case Subtype::I420:
    case Subtype::YV12: {
      size_t w = static_cast<size_t>(std::max(width, 0));
      // One full luma plane and two chroma planes of half width and half height, halves rounded
      // down: 640x480 gives 307200 + 2 * 76800 = 460800 bytes, and 5x5 gives 25 + 2 * 4 = 33.
      return w * h + 2 * ((w / 2) * (h / 2));
    }
    default: return SampleStride(s, width) * h;
  }
}

// --- the device --------------------------------------------------------------------------------

struct Device::Stream {
  // One driver buffer mapped into this process. The mapping lasts from start to stop, and the
  // thread reads it only between dequeuing the buffer and queuing it again.
  struct Buffer {
    void* data = nullptr;
    size_t length = 0;
  };
  std::vector<Buffer> buffers;
  std::thread thread;
  // Set by stop() and read by the thread once per round of its loop.
  std::atomic<bool> stop{false};
  // True from just before the thread starts until its loop ends. It goes false by itself when the
  // device is lost, while the buffers stay mapped and the thread unjoined until stop().
  std::atomic<bool> running{false};
  // Atomic because the owner may read the counts while the thread adds to them.
  std::atomic<uint64_t> dropped{0}, delivered{0};
  // This and bytesPerLine are written before the thread exists and not changed afterwards, so the
  // thread reads them without a lock.
  CurrentFormat format;
  uint32_t bytesPerLine = 0;
  // The repacked frame, reused for the next one: Frame::data points into it and holds good only
  // during the frame handler's call.
  std::vector<uint8_t> sample;
};

// The descriptor closes last, since both the streaming thread and stop()'s own calls use it. It is
// still -1 when Open failed to open the node.
Device::~Device() {
  stop();
  if (fd_ >= 0)
    ops_->close(fd_);
}

bool Device::fail(const std::string& what) {
  // Read before the string work below can change it. Callers set errno to 0 first when the failure
  // is their own finding, so that no stale system text is added to the message.
  int e = errno;
  error_ = what;
  if (e)
    error_ += std::string(": ") + std::strerror(e);
  return false;
}

// Lists the devices afresh and opens the node that carries the name now, so a stored display name
// still works after the node numbers have changed.
std::unique_ptr<Device> Device::Open(const std::string& displayName, std::string* error) {
  auto say = [&](const std::string& text) {
    if (error)
      *error = text;
    return nullptr;
  };
  std::vector<DeviceInfo> all = Enumerate();
  auto it = std::find_if(all.begin(), all.end(), [&](const DeviceInfo& d) {
    return d.displayName == displayName || d.node == displayName;
  });
  if (it == all.end())
    return say("The video capture device \"" + displayName + "\" is not there.");
  std::unique_ptr<Device> dev(new Device);
  dev->ops_ = CurrentOps();
  dev->info_ = *it;
  dev->fd_ = dev->ops_->open(it->node, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (dev->fd_ < 0)
    return say("The video capture device " + it->friendlyName + " cannot be opened: " + std::strerror(errno));
  Ops& ops = *dev->ops_;
  // The driver ends the list by failing; the limit of 64 ends it for a driver that answers each
  // index.
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_input in{};
    in.index = i;
    if (xioctl(ops, dev->fd_, VIDIOC_ENUMINPUT, &in) != 0)
      break;
    Input input;
    // Indexes run from 0 without gaps, so an input's index is also its place in inputs_. The other
    // methods rely on this when they use the driver's number as a subscript.
    input.index = static_cast<int>(i);
    input.name = fixedText(in.name, sizeof in.name);
    input.kind = kindOf(in, input.name);
    input.standards = StandardsFromV4l2(in.std);
    input.audioSet = in.audioset;
    dev->inputs_.push_back(std::move(input));
  }
  // Ends at 32 at the latest, which is also the number of bits in Input::audioSet.
  for (uint32_t i = 0; i < 32; ++i) {
    v4l2_audio a{};
    a.index = i;
    if (xioctl(ops, dev->fd_, VIDIOC_ENUMAUDIO, &a) != 0)
      break;
    dev->audioInputs_.push_back({static_cast<int>(i), fixedText(a.name, sizeof a.name)});
  }
  // A driver that fails this call or lacks the capability leaves timePerFrame_ false, and
  // setFormat then refuses any interval above 0.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(ops, dev->fd_, VIDIOC_G_PARM, &parm) == 0)
    dev->timePerFrame_ = parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME;
  return dev;
}

bool Device::hasAnalogInput() const {
  return std::any_of(inputs_.begin(), inputs_.end(),
                     [](const Input& in) { return in.kind != InputKind::Camera; });
}

// Gives -1 when the driver does not answer, so callers check the result before using it as a
// subscript.
int Device::currentInput() {
  int index = 0;
  if (xioctl(*ops_, fd_, VIDIOC_G_INPUT, &index) != 0)
    return -1;
  return index;
}

bool Device::selectInput(int index) {
  if (index < 0 || index >= static_cast<int>(inputs_.size())) {
    errno = 0;
    return fail("There is no video input " + std::to_string(index) + ".");
  }
  if (xioctl(*ops_, fd_, VIDIOC_S_INPUT, &index) != 0)
    return fail("The video input " + inputs_[index].name + " cannot be selected");
  return true;
}

bool Device::selectAudioInput(int index) {
  if (index < 0 || index >= static_cast<int>(audioInputs_.size())) {
    errno = 0;
    return fail("There is no audio input " + std::to_string(index) + ".");
  }
  v4l2_audio a{};
  a.index = static_cast<uint32_t>(index);
  if (xioctl(*ops_, fd_, VIDIOC_S_AUDIO, &a) != 0)
    return fail("The audio input " + audioInputs_[index].name + " cannot be selected");
  return true;
}

uint32_t Device::supportedStandards() {
  int cur = currentInput();
  if (cur < 0 || cur >= static_cast<int>(inputs_.size()))
    return 0;
  return inputs_[cur].standards;
}

uint32_t Device::currentStandard() {
  v4l2_std_id std = 0;
  if (xioctl(*ops_, fd_, VIDIOC_G_STD, &std) != 0)
    return 0;
  return StandardsFromV4l2(std);
}

bool Device::setStandard(uint32_t bits) {
  // One layer bit can become several driver bits here, as the table's rows group variants.
  v4l2_std_id std = StandardsToV4l2(bits);
  int cur = currentInput();
  if (cur >= 0 && cur < static_cast<int>(inputs_.size())) {
    // Only the variants this input takes, so that a driver that takes the
    // first bit it knows picks the one asked for.
    v4l2_std_id own = StandardsToV4l2(inputs_[cur].standards);
    // With no overlap the request stays as it was and the driver decides. Asking for kPalB and
    // kNtscM on an input that offers kPalB leaves the PAL B variants.
    if (std & own)
      std &= own;
  }
  if (std == 0) {
    errno = 0;
    return fail("The video standard is not known.");
  }
  if (xioctl(*ops_, fd_, VIDIOC_S_STD, &std) != 0)
    return fail("The video standard cannot be set");
  return true;
}

// Asks for the current input again because its status changes with the signal, unlike what Open
// stored. A driver that reports none of the three faults counts as locked; one that cannot be
// asked counts as not locked.
bool Device::signalLocked() {
  v4l2_input in{};
  int cur = currentInput();
  if (cur < 0)
    return false;
  in.index = static_cast<uint32_t>(cur);
  if (xioctl(*ops_, fd_, VIDIOC_ENUMINPUT, &in) != 0)
    return false;
  return (in.status & (V4L2_IN_ST_NO_POWER | V4L2_IN_ST_NO_SIGNAL | V4L2_IN_ST_NO_H_LOCK)) == 0;
}

// Tells whether the device has the control and fills in its range. A control flagged as disabled
// counts as absent, and `out` is left alone when the answer is false.
bool Device::control(uint32_t id, ControlRange* out) {
  if (id == 0)
    return false;
  v4l2_queryctrl q{};
  q.id = id;
  if (xioctl(*ops_, fd_, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
    return false;
  out->minimum = q.minimum;
  out->maximum = q.maximum;
  // Kept at 1 or more, so that callers can divide by the step.
  out->step = q.step > 0 ? q.step : 1;
  out->defaultValue = q.default_value;
  return true;
}

std::optional<int32_t> Device::getControl(uint32_t id) {
  v4l2_control c{};
  c.id = id;
  if (id == 0 || xioctl(*ops_, fd_, VIDIOC_G_CTRL, &c) != 0)
    return std::nullopt;
  return c.value;
}

bool Device::setControl(uint32_t id, int32_t v) {
  v4l2_control c{};
  c.id = id;
  c.value = v;
  if (id == 0) {
    errno = 0;
    return fail("The device has no such control.");
  }
  if (xioctl(*ops_, fd_, VIDIOC_S_CTRL, &c) != 0)
    return fail("The control cannot be set");
  return true;
}

std::optional<ControlRange> Device::range(ProcAmp p) {
  ControlMap m = procAmpControl(p);
  ControlRange r, unused;
  if (!control(m.id, &r))
    return std::nullopt;
  if (p == ProcAmp::ColorEnable) {
    // The driver kills the colour when its control is on: offered as
    // colour on (1) or off (0).
    r = ControlRange{0, 1, 1, r.defaultValue ? 0 : 1, false};
  }
  // The automatic mode is offered only when the driver really has that second control; its own
  // range is of no interest.
  r.hasAuto = m.autoId && control(m.autoId, &unused);
  return r;
}

std::optional<ControlRange> Device::range(Camera c) {
  ControlMap m = cameraControl(c);
  ControlRange r, unused;
  if (!control(m.id, &r))
    return std::nullopt;
  r.hasAuto = m.autoId && control(m.autoId, &unused);
  return r;
}

std::optional<int32_t> Device::value(ProcAmp p) {
  std::optional<int32_t> v = getControl(procAmpControl(p).id);
  // Killer off (0) reads as colour on (1) and the reverse; a control that cannot be read stays
  // without a value.
  if (v && p == ProcAmp::ColorEnable)
    return *v ? 0 : 1;
  return v;
}

std::optional<int32_t> Device::value(Camera c) { return getControl(cameraControl(c).id); }

// Any value but 0 asks for colour and so writes 0 to the killer.
bool Device::setValue(ProcAmp p, int32_t v) {
  if (p == ProcAmp::ColorEnable)
    v = v ? 0 : 1;
  return setControl(procAmpControl(p).id, v);
}

bool Device::setValue(Camera c, int32_t v) { return setControl(cameraControl(c).id, v); }

// Asks the driver anew on each call and caches nothing. setFormat and intervals run it again to
// learn which fourcc the driver listed for a subtype, so that they name the same one; of two
// fourccs for one subtype, the first listed wins.
std::vector<Format> Device::formats() {
  std::vector<Format> out;
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*ops_, fd_, VIDIOC_ENUM_FMT, &d) != 0)
      break;
    std::optional<Subtype> s = SubtypeOfFourcc(d.pixelformat);
    if (!s)
      continue;
    // A driver may list two fourccs that the layer offers as one subtype.
    if (std::any_of(out.begin(), out.end(), [&](const Format& f) { return f.subtype == *s; }))
      continue;
    Format f;
    f.subtype = *s;
    f.fourcc = d.pixelformat;
    f.description = fixedText(d.description, sizeof d.description);
    for (uint32_t k = 0; k < 1024; ++k) {
      v4l2_frmsizeenum fs{};
      fs.index = k;
      fs.pixel_format = d.pixelformat;
      if (xioctl(*ops_, fd_, VIDIOC_ENUM_FRAMESIZES, &fs) != 0)
        break;
      FrameSizes sz;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        // Only this size is passed over; the discrete sizes after it are still read.
        if (!sideTaken(fs.discrete.width) || !sideTaken(fs.discrete.height))
          continue;
        sz.minWidth = sz.maxWidth = static_cast<int>(fs.discrete.width);
        sz.minHeight = sz.maxHeight = static_cast<int>(fs.discrete.height);
        f.sizes.push_back(sz);
        continue;
      }
      sz.kind = fs.type == V4L2_FRMSIZE_TYPE_STEPWISE ? FrameSizes::Stepwise : FrameSizes::Continuous;
      const bool continuous = sz.kind == FrameSizes::Continuous;
      // Both sides must leave something within the limit, or the range is not added. A continuous
      // range gets a step of 1, whatever its step fields hold.
      if (sideRange(fs.stepwise.min_width, fs.stepwise.max_width, continuous ? 1 : fs.stepwise.step_width,
                    &sz.minWidth, &sz.maxWidth, &sz.stepWidth) &&
          sideRange(fs.stepwise.min_height, fs.stepwise.max_height, continuous ? 1 : fs.stepwise.step_height,
                    &sz.minHeight, &sz.maxHeight, &sz.stepHeight))
        f.sizes.push_back(sz);
      break;  // a stepwise or continuous answer is the only one
    }
    // Also reached when the listed sizes were all beyond the limit. If the current size is refused
    // too, the format is offered with no sizes.
    if (f.sizes.empty()) {
      // A driver that does not list sizes: the size it has now.
      v4l2_format cur{};
      cur.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(*ops_, fd_, VIDIOC_G_FMT, &cur) == 0 && sideTaken(cur.fmt.pix.width) &&
          sideTaken(cur.fmt.pix.height)) {
        FrameSizes sz;
        sz.minWidth = sz.maxWidth = static_cast<int>(cur.fmt.pix.width);
        sz.minHeight = sz.maxHeight = static_cast<int>(cur.fmt.pix.height);
        f.sizes.push_back(sz);
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Collects discrete intervals until the driver ends the list, or takes a single range. A result
// that is Discrete and empty means that nothing is known.
FrameIntervals Device::intervals(Subtype s, int width, int height) {
  FrameIntervals out;
  uint32_t fourcc = FourccOf(s);
  // The fourcc the driver listed for this subtype, where it has another.
  for (const Format& f : formats())
    if (f.subtype == s)
      fourcc = f.fourcc;
  for (uint32_t k = 0; k < 1024; ++k) {
    v4l2_frmivalenum fi{};
    fi.index = k;
    fi.pixel_format = fourcc;
    fi.width = static_cast<uint32_t>(width);
    fi.height = static_cast<uint32_t>(height);
    if (xioctl(*ops_, fd_, VIDIOC_ENUM_FRAMEINTERVALS, &fi) != 0)
      break;
    if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      // Drops fractions that have a zero denominator or come to less than one unit.
      if (int64_t v = toUnits(fi.discrete); v > 0)
        out.discrete.push_back(v);
      continue;
    }
    out.kind = fi.type == V4L2_FRMIVAL_TYPE_STEPWISE ? FrameIntervals::Stepwise : FrameIntervals::Continuous;
    out.minimum = toUnits(fi.stepwise.min);
    out.maximum = toUnits(fi.stepwise.max);
    out.step = out.kind == FrameIntervals::Continuous ? 1 : toUnits(fi.stepwise.step);
    // kind now says that this is a range, so discrete values collected before it must not stay
    // beside it.
    out.discrete.clear();
    break;
  }
  // Falls back to the interval in force now, which is the device's current one and not specific to
  // the size asked for.
  if (out.kind == FrameIntervals::Discrete && out.discrete.empty()) {
    if (std::optional<CurrentFormat> cur = currentFormat(); cur && cur->interval > 0)
      out.discrete.push_back(cur->interval);
  }
  return out;
}

// No value when the driver does not answer, when its pixel format is not one of the offered
// subtypes, or when a side is beyond the limit. start() refuses to stream in these cases.
std::optional<CurrentFormat> Device::currentFormat() {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*ops_, fd_, VIDIOC_G_FMT, &f) != 0)
    return std::nullopt;
  std::optional<Subtype> s = SubtypeOfFourcc(f.fmt.pix.pixelformat);
  if (!s)
    return std::nullopt;
  if (f.fmt.pix.width > static_cast<uint32_t>(kMaxFrameSide) ||
      f.fmt.pix.height > static_cast<uint32_t>(kMaxFrameSide))
    return std::nullopt;
  CurrentFormat cur;
  cur.subtype = *s;
  cur.width = static_cast<int>(f.fmt.pix.width);
  cur.height = static_cast<int>(f.fmt.pix.height);
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // A failure here costs only the interval, which stays 0; the format itself is still valid.
  if (xioctl(*ops_, fd_, VIDIOC_G_PARM, &parm) == 0)
    cur.interval = toUnits(parm.parm.capture.timeperframe);
  return cur;
}

// Size and pixel format go first, the interval last. A refusal of the interval therefore leaves
// the new size and format in force on the device.
bool Device::setFormat(Subtype s, int width, int height, int64_t interval) {
  if (streaming()) {
    errno = 0;
    return fail("The format cannot change while the device streams.");
  }
  if (width <= 0 || height <= 0) {
    errno = 0;
    return fail("The frame size " + std::to_string(width) + "x" + std::to_string(height) + " is not valid.");
  }
  uint32_t fourcc = FourccOf(s);
  for (const Format& f : formats())
    if (f.subtype == s)
      fourcc = f.fourcc;
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = static_cast<uint32_t>(width);
  f.fmt.pix.height = static_cast<uint32_t>(height);
  f.fmt.pix.pixelformat = fourcc;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(*ops_, fd_, VIDIOC_S_FMT, &f) != 0)
    return fail(std::string("The format ") + SubtypeName(s) + " cannot be set");
  // V4L2 drivers commonly answer a size or format they lack with the nearest one and report
  // success, so the answer must be compared. By then the device has already switched to what it
  // chose.
  if (f.fmt.pix.pixelformat != fourcc || f.fmt.pix.width != static_cast<uint32_t>(width) ||
      f.fmt.pix.height != static_cast<uint32_t>(height)) {
    errno = 0;
    return fail(std::string("The device does not take ") + SubtypeName(s) + " at " + std::to_string(width) +
                "x" + std::to_string(height) + ".");
  }
  if (interval > 0) {
    if (!timePerFrame_) {
      errno = 0;
      return fail("The device does not take a frame rate.");
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The interval as a fraction of a second in lowest terms: 400000 units share 400000 with
    // 10000000 and become 1/25, while 333333 shares nothing and stays 333333/10000000. Reducing it
    // also helps long intervals fit the 32-bit numerator.
    int64_t g = std::gcd(interval, int64_t{10000000});
    if (interval / g > UINT32_MAX) {
      errno = 0;
      return fail("The frame interval " + std::to_string(interval) + " is not valid.");
    }
    parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(interval / g);
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(10000000 / g);
    // The driver may round the rate to one it has. That is not compared here; currentFormat()
    // reads back what it uses.
    if (xioctl(*ops_, fd_, VIDIOC_S_PARM, &parm) != 0)
      return fail("The frame rate cannot be set");
  }
  return true;
}

// Also false after the device was lost, even before stop() has cleaned up.
bool Device::streaming() const { return stream_ && stream_->running; }
uint64_t Device::droppedFrames() const { return stream_ ? stream_->dropped.load() : 0; }
uint64_t Device::deliveredFrames() const { return stream_ ? stream_->delivered.load() : 0; }

namespace {

// The driver's time stamp in 100 ns units, its fields bounded first: a
// monotonic clock's seconds and microseconds, never negative, and far from
// where the units or the differences of two stamps would overflow.
int64_t timestampOf(const timeval& t) {
  // The largest value is about 4.3e16 units, well within 64 bits. A stamp of 12 s and 345678 us
  // gives 120000000 + 3456780 = 123456780.
  const int64_t sec = std::clamp<int64_t>(t.tv_sec, 0, UINT32_MAX);
  const int64_t usec = std::clamp<int64_t>(t.tv_usec, 0, 999999);
  return sec * 10000000 + usec * 10;
}

// The driver's frame as the layer's sample: rows repacked to the sample's
// stride, RGB turned bottom-up. False for a frame too short for its format.
bool repack(const CurrentFormat& fmt, uint32_t bytesPerLine, const uint8_t* src, size_t used,
            std::vector<uint8_t>* sample) {
  const int w = fmt.width, h = fmt.height;
  const size_t stride = SampleStride(fmt.subtype, w);
  // The size sums below turn the sides into unsigned numbers, so zero or negative sides must go
  // first. MJPG does not need them.
  if (fmt.subtype != Subtype::MJPG && (w <= 0 || h <= 0))
    return false;
  switch (fmt.subtype) {
    case Subtype::MJPG:
      // Copied like the other formats, so that the sample no longer depends on the driver's
      // buffer. An empty frame counts as broken.
      sample->assign(src, src + used);
      return used > 0;
    case Subtype::I420:
    case Subtype::YV12: {
      // A driver that reports no line length, or one too small, is read as having rows without
      // gaps. Chroma lines take half the luma line length.
      const size_t bpl = std::max<size_t>(bytesPerLine, stride), cbpl = bpl / 2;
      const size_t cw = static_cast<size_t>(w) / 2, ch = static_cast<size_t>(h) / 2;
      const size_t need = bpl * h + 2 * cbpl * ch;
      // For 640x480 with lines of 704 bytes, need is 704 * 480 + 2 * 352 * 240 = 506880. The last
      // chroma row may miss 32 bytes of padding, so 506848 bytes suffice.
      if (used < need - (cbpl - cw))  // the last chroma row may lack its padding
        return false;
      sample->resize(SampleSize(fmt.subtype, w, h));
      uint8_t* d = sample->data();
      for (int y = 0; y < h; ++y, d += stride)
        std::memcpy(d, src + y * bpl, stride);
      const uint8_t* c = src + bpl * h;
      // Both chroma planes lie one after the other with the same layout, so one loop over 2 * ch
      // rows copies them, in the driver's order.
      for (size_t y = 0; y < 2 * ch; ++y, d += cw)
        std::memcpy(d, c + y * cbpl, cw);
      return true;
    }
    default: {
      // The bytes of real pixels in a row. For RGB24 these can be fewer than the sample's stride,
      // and a driver may pack its rows without the padding.
      const size_t row = fmt.subtype == Subtype::RGB24 ? static_cast<size_t>(w) * 3 : stride;
      const size_t bpl = std::max<size_t>(bytesPerLine, row);
      // The last row needs its pixels but not its padding. This bound keeps the copies below
      // inside the frame.
      if (h > 0 && used < bpl * (h - 1) + row)
        return false;
      // Zeroed first, so that the padding at the end of RGB24 rows holds no bytes of an earlier
      // frame.
      sample->assign(SampleSize(fmt.subtype, w, h), 0);
      const bool flip = fmt.subtype == Subtype::RGB24 || fmt.subtype == Subtype::RGB32;
      for (int y = 0; y < h; ++y) {
        // With 480 rows, the driver's row 0 becomes row 479 of an RGB sample; YUV rows stay in
        // place.
        int dy = flip ? h - 1 - y : y;
        std::memcpy(sample->data() + dy * stride, src + y * bpl, row);
      }
      return true;
    }
  }
}

}  // namespace

bool Device::start(FrameHandler onFrame, LostHandler onLost) {
  if (streaming()) {
    errno = 0;
    return fail("The device streams already.");
  }
  // After a lost device the old thread is still to be joined and its buffers to be freed.
  // Replacing stream_ with a joinable thread in it would end the program.
  stop();
  Ops& ops = *ops_;
  auto st = std::make_unique<Stream>();
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(ops, fd_, VIDIOC_G_FMT, &f) != 0)
    return fail("The device's format cannot be read");
  std::optional<CurrentFormat> cur = currentFormat();
  if (!cur) {
    errno = 0;
    return fail("The device delivers a format that is not offered.");
  }
  // Fixed for the whole run: setFormat refuses to change the format while the device streams.
  st->format = *cur;
  st->bytesPerLine = f.fmt.pix.bytesperline;

  v4l2_requestbuffers req{};
  // A wish only: the driver writes back how many buffers it granted, and the loop below goes by
  // that number.
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(ops, fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0)
    return fail("The device cannot stream into mapped memory");
  // Undoes a start that failed half way. The mappings go first, as a driver may refuse to free
  // buffers that are still mapped.
  auto release = [&]() {
    for (Stream::Buffer& b : st->buffers)
      ops.munmap(b.data, b.length);
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    xioctl(ops, fd_, VIDIOC_REQBUFS, &none);
  };
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(ops, fd_, VIDIOC_QUERYBUF, &b) != 0) {
      // release() makes system calls that can change errno, so the cause is put aside for fail()
      // to report.
      int e = errno;
      release();
      errno = e;
      return fail("The device's buffers cannot be found");
    }
    void* p = ops.mmap(b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
    if (p == MAP_FAILED) {
      int e = errno;
      release();
      errno = e;
      return fail("The device's buffers cannot be mapped");
    }
    // Recorded before the buffer is queued, so that release() unmaps this one too if queuing
    // fails.
    st->buffers.push_back({p, b.length});
    if (xioctl(ops, fd_, VIDIOC_QBUF, &b) != 0) {
      int e = errno;
      release();
      errno = e;
      return fail("The device's buffers cannot be queued");
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Comes after all buffers are queued, so the driver has somewhere to put its first frames.
  if (xioctl(ops, fd_, VIDIOC_STREAMON, &type) != 0) {
    int e = errno;
    release();
    errno = e;
    return fail("The device cannot start streaming");
  }
  // Set before the thread exists: set later, it could overwrite the false of a thread that had
  // already ended.
  st->running = true;
  Stream* s = st.get();
  stream_ = std::move(st);
  std::shared_ptr<Ops> keep = ops_;
  int fd = fd_;
  // The lambda does not capture the Device. It works on the Stream, which stays alive because
  // stop() joins the thread before stream_ is replaced or destroyed, and on its own reference to
  // the ops.
  s->thread = std::thread([s, keep, fd, onFrame = std::move(onFrame), onLost = std::move(onLost)]() {
    Ops& o = *keep;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
    bool lost = false;
    while (!s->stop) {
      // The time-out bounds how late a stop is noticed when no frames come: about 50 ms, plus any
      // handler call still in progress.
      int r = o.poll(fd, POLLIN, kPollMs);
      if (r == 0 || (r < 0 && errno == EINTR))
        continue;
      if (r < 0 || (r & (POLLERR | POLLHUP | POLLNVAL))) {
        lost = true;
        break;
      }
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (xioctl(o, fd, VIDIOC_DQBUF, &b) != 0) {
        // The descriptor is non-blocking, so a wake-up without a finished frame shows as EAGAIN
        // and is simply waited out.
        if (errno == EAGAIN)
          continue;
        lost = true;  // ENODEV, EIO: the device went away
        break;
      }
      // The index is used as a subscript next, so one outside the mapped buffers ends the stream
      // as lost.
      if (b.index >= s->buffers.size()) {
        lost = true;
        break;
      }
      // From 10 to 13 two frames are missing. In 32-bit unsigned arithmetic the step from
      // 4294967295 to 0 counts as consecutive.
      if (haveSequence && b.sequence != lastSequence + 1)
        s->dropped += static_cast<uint32_t>(b.sequence - lastSequence - 1);
      haveSequence = true;
      lastSequence = b.sequence;
      const Stream::Buffer& buf = s->buffers[b.index];
      // Cut to the mapped length, so that repack cannot read beyond the mapping whatever count the
      // driver gives.
      size_t used = std::min<size_t>(b.bytesused, buf.length);
      if (!(b.flags & V4L2_BUF_FLAG_ERROR) &&
          repack(s->format, s->bytesPerLine, static_cast<const uint8_t*>(buf.data), used, &s->sample)) {
        Frame fr;
        fr.data = s->sample.data();
        fr.size = s->sample.size();
        fr.sequence = b.sequence;
        fr.timestamp = timestampOf(b.timestamp);
        // Counted before the handler runs, so a handler that reads deliveredFrames() finds its own
        // frame included.
        ++s->delivered;
        if (onFrame)
          onFrame(fr);
      } else {
        // Frames flagged as broken and frames too short for their format end up here. Their buffer
        // is still queued again below, or the driver would run out of buffers.
        ++s->dropped;
      }
      if (xioctl(o, fd, VIDIOC_QBUF, &b) != 0 && errno != EINVAL) {
        lost = true;
        break;
      }
    }
    // Cleared before onLost, so that streaming() already answers false inside the handler. An
    // ordinary stop does not call it. Both handlers run on this thread and so must not call
    // start() or stop() or destroy the Device, since a thread cannot join itself.
    s->running = false;
    if (lost && onLost)
      onLost();
  });
  return true;
}

void Device::stop() {
  // Nothing to do before the first start or after an earlier stop, so repeated calls are harmless.
  if (!stream_ || (stream_->buffers.empty() && !stream_->thread.joinable()))
    return;
  stream_->stop = true;
  // Joined before anything is unmapped, because the thread may still be copying out of a buffer.
  // The caller waits for a running handler, so it must hold no lock the handler needs.
  if (stream_->thread.joinable())
    stream_->thread.join();
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Streaming off, mappings gone, buffers freed, in this order. The results are ignored: on a
  // device that has gone away these calls may fail, and there is nothing more to do.
  xioctl(*ops_, fd_, VIDIOC_STREAMOFF, &type);
  for (Stream::Buffer& b : stream_->buffers)
    ops_->munmap(b.data, b.length);
  v4l2_requestbuffers none{};
  none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  none.memory = V4L2_MEMORY_MMAP;
  xioctl(*ops_, fd_, VIDIOC_REQBUFS, &none);
  // The counts stay readable until the next start.
  stream_->buffers.clear();
}

}  // namespace kl::v4l2
