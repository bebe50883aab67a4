#pragma once
// Converts and scales a frame of packed pixels into 32-bit blue, green, red,
// alpha pixels. Either pitch may be negative: the pointer then names the row
// stored first in memory order of the walk, and each next row lies |pitch|
// bytes before it, so a bottom-up picture is filled top row first by handing
// its last row and -4 x width.
#include <cstdint>

// Source layouts: 'UYVY', 'YUYV' (also 'YUY2'), 'BGRA' (32-bit blue, green,
// red, x) and 'BGR3' (24-bit blue, green, red).
constexpr uint32_t TamberFourCC(const char (&s)[5])
{
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// 1 when the frame was converted; 0 for an unknown layout, a size below one
// pixel, a null pointer or a pitch too small for its row. flags and the two
// trailing values are reserved and must be 0. The source is scaled to the
// destination size.
int Tamber_FourCC_BGRA(int flags, uint32_t fourcc, const void *src, int srcPitch, int srcWidth, int srcHeight,
                       void *dst, int dstPitch, int dstWidth, int dstHeight, int reserved1, int reserved2);

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct SwsContext;

namespace pixelscale {

// Runs a libswscale conversion between two pictures laid out by their
// owners (plane pointers and row pitches as libswscale takes them; a
// negative pitch walks a bottom-up picture from its top row). libswscale
// reads and writes whole blocks of pixels, past a row's end and past the
// last row, and a picture held in exactly as many bytes as its pixels (a
// sample, a caller's frame) has no such room: each picture goes through a
// scratch picture of padded, aligned rows, copied in and out. The scratch
// pictures are kept for the next picture of the same formats and sizes.
class PaddedScale {
public:
  PaddedScale() = default;
  PaddedScale(const PaddedScale &) = delete;
  PaddedScale &operator=(const PaddedScale &) = delete;
  ~PaddedScale();

  // False when the scratch pictures cannot be made or libswscale gives
  // fewer rows than the target has.
  bool run(SwsContext *ctx, AVPixelFormat fromFmt, int fromWidth, int fromHeight, const uint8_t *const from[4],
           const int fromPitch[4], AVPixelFormat toFmt, int toWidth, int toHeight, uint8_t *const to[4],
           const int toPitch[4]);
  // The same from a picture libav made (a decoder's, av_frame_get_buffer's):
  // it carries the padding and alignment libswscale reads, and is read where
  // it lies. Only the target goes through the scratch picture, and at its
  // own size only for the rows that lie last in memory; a target stored
  // bottom-up (a negative pitch) is filled in the same pass, so a picture
  // is converted once, whichever way its rows run.
  bool run(SwsContext *ctx, const AVFrame *from, AVPixelFormat toFmt, int toWidth, int toHeight, uint8_t *const to[4],
           const int toPitch[4]);

private:
  bool out(SwsContext *ctx, const uint8_t *const from[4], const int fromPitch[4], int fromHeight, AVPixelFormat toFmt,
           int toWidth, int toHeight, uint8_t *const to[4], const int toPitch[4]);
  AVFrame *m_in = nullptr, *m_out = nullptr;
};

// The libswscale flags of every conversion, and the same as ffmpeg's
// "-sws_flags" option writes them.
extern const int kScaleFlags;
extern const char *const kScaleFlagsText;
} // namespace pixelscale
