// The V4L2 back end against a driver whose every answer comes from the
// input (v4l2input.h). Listing, opening, the formats and the controls,
// setting a format and a streaming run must neither read nor write past what
// the driver gave, nor overflow, nor hang, nor leak.
#include "v4l2input.h"

#include <thread>

using v4l2input::InputDriver;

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
