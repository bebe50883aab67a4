// A V4L2 driver whose every answer comes from the input: texts without
// their terminating zero, sizes, strides, intervals and counts of any value,
// buffers of any length and frames of any size, sequence and time. The
// answers that decide how deep a run goes (the end of a list, the offered
// formats, buffer indices near the count) are shaped from a few bytes, so
// that the fuzzer gets past the listing; the rest is raw. Shared by the
// targets of the back end and of the layer's device filters.
#pragma once

#include "driverinput.h"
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

namespace v4l2input {

class InputDriver final : public kl::v4l2::Ops {
public:
  InputDriver(const uint8_t* data, size_t size) : in_(data, size) {}
  driverinput::Answers& input() { return in_; }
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
    uint8_t k[5] = {};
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
        take(k, 5);
        uint32_t asked = f->fmt.pix.pixelformat, w = f->fmt.pix.width, h = f->fmt.pix.height;
        std::memset(arg, 0, _IOC_SIZE(request));
        f->fmt.pix.pixelformat = (request == VIDIOC_S_FMT && (k[0] & 8)) ? asked : kFourccs[k[0] & 7];
        // Mostly small sizes; now and then one of any magnitude.
        const unsigned shift = k[4] >> 3 & 31;
        f->fmt.pix.width = (request == VIDIOC_S_FMT && (k[0] & 16)) ? w : (k[4] & 1) ? uint32_t(k[1]) << shift : k[1] & 31;
        f->fmt.pix.height = (request == VIDIOC_S_FMT && (k[0] & 16)) ? h : (k[4] & 2) ? uint32_t(k[2]) << shift : k[2] & 31;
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
        if (k[0] & 8)
          take(&b->timestamp, sizeof b->timestamp);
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
    // Mostly formats the back end offers.
    if (request == VIDIOC_ENUM_FMT && !(k[0] & 8))
      static_cast<v4l2_fmtdesc*>(arg)->pixelformat = kFourccs[k[0] >> 4 & 7];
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
  static constexpr uint32_t kFourccs[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUV420,
                                          V4L2_PIX_FMT_YVU420, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_XBGR32,
                                          V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_H264};
  bool take(void* out, size_t n) { return in_.take(out, n); }
  std::mutex mutex_;
  driverinput::Answers in_;
  uint32_t sequence_ = 0;
  std::map<void*, size_t> maps_;
};

}  // namespace v4l2input
