/*
 * Hardware is described here as plain data and served to the back end in place of system calls. A
 * test adds device records and adjusts them; opening a path turns the record's position into a
 * descriptor, and later calls find the record again from that number. Frames pushed by the test
 * wake the poll and leave through the dequeue request, so one mutex and condition variable join
 * the test's thread to the streaming thread. Adding and editing records takes no lock, so that
 * belongs before streaming starts or after it ends.
 */
#pragma once
// A scripted V4L2 driver behind the back end's seam: device nodes with their
// capabilities, inputs, standards, controls, formats and a queue of frames.
#include "klv4l2.h"

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <poll.h>
#include <sys/mman.h>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace fake {

struct ScriptedFrame {
  uint32_t sequence = 0;
  std::vector<uint8_t> bytes;
  // One second and 500 microseconds, which is 10005000 in the back end's units of 100 nanoseconds.
  timeval timestamp{1, 500};
};

struct FakeFormat {
  uint32_t fourcc = 0;
  std::vector<v4l2_frmsizeenum> sizes;     // index and pixel_format filled in on answer
  std::vector<v4l2_frmivalenum> intervals; // for every size
};

struct FakeDevice {
  std::string path, card, bus, driver = "fakedrv";
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // Makes open() fail with EACCES while the node is still listed.
  bool denied = false;
  std::vector<v4l2_input> inputs;
  std::vector<std::string> audios;
  int input = 0, audio = 0;
  v4l2_std_id std = 0;
  std::map<uint32_t, v4l2_queryctrl> controls;
  // Holds only what has been set; a control missing here reads as its default.
  std::map<uint32_t, int32_t> values;
  std::vector<FakeFormat> formats;
  v4l2_pix_format pix{};
  v4l2_fract timePerFrame{1, 25};
  bool timePerFrameCap = true;
  // A driver that rounds every size it is given to this one.
  int forceWidth = 0, forceHeight = 0;
  // Bytes the driver adds at the end of every row.
  int rowPadding = 0;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<uint32_t> queued;
  std::vector<ScriptedFrame> frames;
  bool streaming = false, gone = false;
};

inline v4l2_input Input(const char* name, uint32_t type, v4l2_std_id std, uint32_t audioset = 0, uint32_t status = 0) {
  v4l2_input in{};
  // Copying stops one byte short of the field, and the structure starts zeroed, so the name is
  // always terminated.
  std::strncpy(reinterpret_cast<char*>(in.name), name, sizeof in.name - 1);
  in.type = type;
  in.std = std;
  in.audioset = audioset;
  in.status = status;
  return in;
}

inline v4l2_queryctrl Control(uint32_t id, int32_t min, int32_t max, int32_t step, int32_t def, uint32_t flags = 0) {
  v4l2_queryctrl q{};
  q.id = id;
  q.minimum = min;
  q.maximum = max;
  q.step = step;
  q.default_value = def;
  q.flags = flags;
  return q;
}

inline v4l2_frmsizeenum Discrete(uint32_t w, uint32_t h) {
  v4l2_frmsizeenum s{};
  s.type = V4L2_FRMSIZE_TYPE_DISCRETE;
  s.discrete = {w, h};
  return s;
}

inline v4l2_frmsizeenum Stepwise(uint32_t type, uint32_t minW, uint32_t maxW, uint32_t stepW, uint32_t minH,
                                 uint32_t maxH, uint32_t stepH) {
  v4l2_frmsizeenum s{};
  s.type = type;
  s.stepwise = {minW, maxW, stepW, minH, maxH, stepH};
  return s;
}

inline v4l2_frmivalenum Interval(uint32_t num, uint32_t den) {
  v4l2_frmivalenum i{};
  i.type = V4L2_FRMIVAL_TYPE_DISCRETE;
  i.discrete = {num, den};
  return i;
}

class Driver : public kl::v4l2::Ops {
public:
  std::vector<FakeDevice> devices;
  std::vector<unsigned long> calls;  // every ioctl request, in order

  // The reference points into the vector, so the next add() may invalidate it. Finish setting up
  // one device before adding another.
  FakeDevice& add(const std::string& path, const std::string& card, const std::string& bus) {
    devices.push_back({});
    devices.back().path = path;
    devices.back().card = card;
    devices.back().bus = bus;
    return devices.back();
  }
  // Descriptor 100 is the first device, 102 the third. Smaller numbers and those past the list
  // give null, which ioctl() answers with EBADF.
  FakeDevice* byFd(int fd) {
    size_t i = static_cast<size_t>(fd - 100);
    return fd >= 100 && i < devices.size() ? &devices[i] : nullptr;
  }
  // The frame is stored and the waiter woken under the mutex that poll() waits on, so a wake-up
  // cannot slip in between its check and its wait.
  void push(int device, ScriptedFrame f) {
    std::lock_guard<std::mutex> lock(mutex);
    devices[device].frames.push_back(std::move(f));
    cv.notify_all();
  }
  void unplug(int device) {
    std::lock_guard<std::mutex> lock(mutex);
    devices[device].gone = true;
    cv.notify_all();
  }

  std::vector<std::string> deviceNodes() override {
    std::vector<std::string> out;
    for (auto& d : devices)
      out.push_back(d.path);
    return out;
  }
  // Opening the same node twice gives the same number; only the openFds count tells the two apart.
  int open(const std::string& path, int) override {
    for (size_t i = 0; i < devices.size(); ++i)
      if (devices[i].path == path) {
        if (devices[i].denied) {
          errno = EACCES;
          return -1;
        }
        ++openFds;
        return 100 + static_cast<int>(i);
      }
    errno = ENOENT;
    return -1;
  }
  int close(int) override {
    --openFds;
    return 0;
  }
  // Hands out the buffer's own memory, so what a later dequeue copies in shows at once through the
  // mapping. The length has to match the buffer exactly.
  void* mmap(size_t length, int, int, int fd, long offset) override {
    FakeDevice* d = byFd(fd);
    size_t i = static_cast<size_t>(offset) / 4096;
    if (!d || i >= d->buffers.size() || d->buffers[i].size() != length)
      return MAP_FAILED;
    ++mapped;
    return d->buffers[i].data();
  }
  int munmap(void*, size_t) override {
    --mapped;
    return 0;
  }
  int poll(int fd, short, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex);
    FakeDevice* d = byFd(fd);
    // Frames pushed before the call end the wait at once, and a device that is gone wins over
    // frames still waiting.
    cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->gone || !d->frames.empty(); });
    if (d->gone)
      return POLLERR;
    return d->frames.empty() ? 0 : POLLIN;
  }

  int ioctl(int fd, unsigned long request, void* arg) override;

  std::mutex mutex;
  std::condition_variable cv;
  // Both go up and down with their calls, so a value other than 0 after everything is closed shows
  // a leak.
  int openFds = 0, mapped = 0;
};

}  // namespace fake
