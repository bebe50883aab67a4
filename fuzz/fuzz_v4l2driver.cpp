// The V4L2 back end against a driver whose every answer comes from the
// input: texts without their terminating zero, sizes, strides, intervals and
// counts of any value, buffers of any length and frames of any size and
// sequence. Listing, opening, the formats and the controls, setting a format
// and a streaming run must neither read nor write past what the driver gave,
// nor hang, nor leak.
#include "klv4l2.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <thread>

namespace {

class InputDriver final : public kl::v4l2::Ops {
public:
  InputDriver(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  ~InputDriver() override {
    for (auto& m : maps_)
      std::free(m.first);
  }

  std::vector<std::string> deviceNodes() override { return {"/dev/video0", "/dev/video1"}; }
  int open(const std::string&, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t b = 0;
    if (!take(&b, 1) || (b & 7) == 0) {
      errno = EACCES;
      return -1;
    }
    return 3;
  }
  int close(int) override { return 0; }
  int ioctl(int, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t b = 0;
    if (!take(&b, 1)) {
      errno = ENODEV;
      return -1;
    }
    if (b & 1) {
      errno = (b & 2) ? EINVAL : EAGAIN;
      return -1;
    }
    // The answers that decide how deep the run goes are shaped from a few
    // bytes (small sizes, offered formats, buffer indices near the count);
    // the rest is raw.
    uint8_t k[4] = {};
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        take(k, 1);
        std::memset(c, 0xA5, sizeof *c);  // texts without their zero
        c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | ((k[0] & 1) ? V4L2_CAP_DEVICE_CAPS : 0);
        c->device_caps = (k[0] & 2) ? V4L2_CAP_VBI_CAPTURE : c->capabilities;
        return 0;
      }
      case VIDIOC_ENUMINPUT:
      case VIDIOC_ENUMAUDIO:
      case VIDIOC_ENUM_FMT:
      case VIDIOC_ENUM_FRAMESIZES:
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        // A list ends soon: the index, then raw answers.
        uint32_t index = *static_cast<uint32_t*>(arg);
        take(k, 1);
        if (index > (k[0] & 7u)) {
          errno = EINVAL;
          return -1;
        }
        break;
      }
      case VIDIOC_G_FMT:
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        static const uint32_t fourccs[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUV420,
                                           V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_XBGR32,
                                           V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_H264};
        take(k, 4);
        uint32_t asked = f->fmt.pix.pixelformat, w = f->fmt.pix.width, h = f->fmt.pix.height;
        std::memset(arg, 0, _IOC_SIZE(request));
        f->fmt.pix.pixelformat = (request == VIDIOC_S_FMT && (k[0] & 8)) ? asked : fourccs[k[0] & 7];
        f->fmt.pix.width = (request == VIDIOC_S_FMT && (k[0] & 16)) ? w : k[1] & 31;
        f->fmt.pix.height = (request == VIDIOC_S_FMT && (k[0] & 16)) ? h : k[2] & 31;
        f->fmt.pix.bytesperline = (k[3] & 128) ? 0xFFFFFFF0u : (k[3] & 127) * 2;
        return 0;
      }
      case VIDIOC_REQBUFS:
        take(k, 1);
        static_cast<v4l2_requestbuffers*>(arg)->count = k[0] & 7;
        return 0;
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        take(k, 2);
        b->length = (k[0] & 128) ? 0xFFFFFFFFu : ((k[0] & 127) + 1) * 256u + k[1];
        return 0;
      }
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        take(k, 4);
        b->index = k[0] & 7;
        b->bytesused = (k[1] & 128) ? 0xFFFFFFFFu : (k[1] * 64u + k[2]);
        b->sequence = k[3] < 200 ? sequence_++ : sequence_ + k[3];
        b->flags = k[3] == 255 ? V4L2_BUF_FLAG_ERROR : 0;
        return 0;
      }
      default:
        break;
    }
    size_t n = _IOC_SIZE(request);
    uint32_t index = (request == VIDIOC_QBUF || request == VIDIOC_S_INPUT) ? 0 : *static_cast<uint32_t*>(arg);
    std::memset(arg, 0, n);
    take(static_cast<uint8_t*>(arg), n);
    if (request == VIDIOC_ENUMINPUT || request == VIDIOC_ENUMAUDIO || request == VIDIOC_ENUM_FMT)
      *static_cast<uint32_t*>(arg) = index;
    return 0;
  }
  void* mmap(size_t length, int, int, int, long) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length == 0 || length > (1u << 20))
      return MAP_FAILED;
    void* p = std::calloc(1, length);
    take(static_cast<uint8_t*>(p), std::min<size_t>(length, 64));
    maps_[p] = length;
    return p;
  }
  int munmap(void* address, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = maps_.find(address);
    if (it == maps_.end() || it->second != length)
      std::abort();  // the back end unmaps only what it mapped, as mapped
    std::free(address);
    maps_.erase(it);
    return 0;
  }
  int poll(int, short, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t b = 0;
    if (!take(&b, 1))
      return POLLERR;
    return b % 3 == 0 ? 0 : POLLIN;
  }

private:
  bool take(uint8_t* out, size_t n) {
    size_t k = std::min(n, left_);
    if (k == 0)
      return false;
    std::memcpy(out, data_, k);
    data_ += k;
    left_ -= k;
    return k > 0;
  }
  std::mutex mutex_;
  const uint8_t* data_;
  size_t left_;
  uint32_t sequence_ = 0;
  std::map<void*, size_t> maps_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kl::v4l2;
  auto driver = std::make_shared<InputDriver>(data, size);
  SetOps(driver);
  for (const DeviceInfo& info : Enumerate()) {
    std::unique_ptr<Device> dev = Device::Open(info.displayName);
    if (!dev)
      continue;
    dev->hasAnalogInput();
    dev->supportedStandards();
    dev->currentStandard();
    dev->signalLocked();
    for (int p = 0; p <= static_cast<int>(ProcAmp::Gain); ++p)
      dev->range(static_cast<ProcAmp>(p));
    for (int c = 0; c <= static_cast<int>(Camera::Focus); ++c)
      dev->range(static_cast<Camera>(c));
    std::vector<Format> formats = dev->formats();
    for (const Format& f : formats)
      for (const FrameSizes& s : f.sizes)
        dev->intervals(f.subtype, s.maxWidth, s.maxHeight);
    if (!formats.empty() && !formats[0].sizes.empty())
      dev->setFormat(formats[0].subtype, formats[0].sizes[0].maxWidth, formats[0].sizes[0].maxHeight, 400000);
    size_t bytes = 0;
    if (dev->start([&](const Frame& f) {
          // Every byte of the sample is there to read.
          for (size_t i = 0; i < f.size; ++i)
            bytes += f.data[i];
        }, nullptr)) {
      // The driver's answers run out in the end, and then the device is gone.
      while (dev->streaming())
        std::this_thread::yield();
    }
    dev->stop();
  }
  SetOps(nullptr);
  return 0;
}
