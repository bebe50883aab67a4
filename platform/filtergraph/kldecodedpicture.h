#pragma once
// Lays a decoded picture out in a sample's bytes the way the picture
// decoders hand pictures on: UYVY, YUYV, 32- or 24-bit RGB (rows of whole
// 32-bit words, bottom row first) or I420, scaled to the output size by
// libswscale with the colour matrix and range the picture declares.
// libswscale writes whole blocks of pixels, past a row's end and past the
// last row, and a sample holds exactly one picture: it writes into padded
// scratch pictures that are copied into the sample.
#include "klcom.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;
struct SwsContext;
namespace pixelscale {
class PaddedScale;
}

namespace fg {

class DecodedPictureWriter {
public:
  DecodedPictureWriter();
  DecodedPictureWriter(const DecodedPictureWriter&) = delete;
  DecodedPictureWriter& operator=(const DecodedPictureWriter&) = delete;
  ~DecodedPictureWriter();

  // Writes `frame` as `subtype` at width x height into the `bytes` at `out`;
  // false for another subtype, a sample too small for the picture or a
  // conversion libswscale cannot make. The contexts are kept for the next
  // picture.
  bool write(const AVFrame* frame, const Guid& subtype, int width, int height, uint8_t* out, size_t bytes);
  // Lets go of the contexts (the stream closed).
  void reset();

private:
  SwsContext* m_sws = nullptr;
  std::unique_ptr<pixelscale::PaddedScale> m_pad;
};

} // namespace fg
