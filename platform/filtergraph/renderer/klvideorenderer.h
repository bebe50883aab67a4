#pragma once
// "Video Renderer": draws the pictures of a video stream into a child widget
// of the widget whose native window id is its owner (the video window
// interface), scaled in the streaming thread to the destination size (the
// basic video interface) and handed to the GUI thread, which shows the
// newest picture; one that a newer picture overtakes before the GUI thread
// took it is dropped. Without an owner nothing is drawn. Its window calls
// belong to the GUI thread.
#include "klcapture.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct SwsContext;
namespace pixelscale {
class PaddedScale;
}

namespace fg {

// Enters the renderer into the class table under CLSID_VideoRenderer; later
// calls do nothing.
void RegisterVideoRenderer();

// What a renderer did with the pictures it received: scaled and handed
// over, shown by the GUI thread, dropped as late. Zeros for another filter.
struct RendererCounts {
  long handed = 0, shown = 0, dropped = 0;
};
RendererCounts VideoRendererCounts(Filter* renderer);

// Scales a sample's picture (UYVY, YUYV, YUY2, 32- or 24-bit RGB in rows of
// whole 32-bit words, bottom row first unless the height is negative, or
// I420) into 32-bit blue, green,
// red, x pixels, as the renderer draws them. libswscale reads and writes
// whole blocks of pixels past a row's end and past the last row, which
// neither a sample nor an image has room for: it runs between padded
// scratch pictures.
class ScreenScaler {
public:
  ScreenScaler();
  ScreenScaler(const ScreenScaler&) = delete;
  ScreenScaler& operator=(const ScreenScaler&) = delete;
  ~ScreenScaler();

  // `data` holds `bytes` of a width x |height| picture of `subtype`; `dst`
  // takes toWidth x toHeight pixels in rows `dstPitch` bytes apart. False
  // for another subtype, a picture larger than its bytes or a conversion
  // libswscale cannot make.
  bool scale(const Guid& subtype, const uint8_t* data, size_t bytes, int width, int height, uint8_t* dst,
             int dstPitch, int toWidth, int toHeight);

private:
  SwsContext* m_sws = nullptr;
  std::unique_ptr<pixelscale::PaddedScale> m_pad;
};

} // namespace fg
