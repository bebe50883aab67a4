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

namespace pixelscale {
// The libswscale flags of every conversion, and the same as ffmpeg's
// "-sws_flags" option writes them.
extern const int kScaleFlags;
extern const char *const kScaleFlagsText;
} // namespace pixelscale
