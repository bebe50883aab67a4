// The frame converter behind Tamber_FourCC_BGRA, over libswscale. One cached
// context per thread: the import reads frames of one size one after another.
#include "klpixelscale.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>

namespace pixelscale {
const int kScaleFlags = SWS_BICUBIC;
const char *const kScaleFlagsText = "bicubic";
} // namespace pixelscale

namespace {

struct Cache {
  SwsContext *ctx = nullptr;
  ~Cache() { sws_freeContext(ctx); }
};

bool layout(uint32_t fourcc, AVPixelFormat *fmt, int *bytes)
{
  if (fourcc == TamberFourCC("UYVY")) {
    *fmt = AV_PIX_FMT_UYVY422, *bytes = 2;
  } else if (fourcc == TamberFourCC("YUYV") || fourcc == TamberFourCC("YUY2")) {
    *fmt = AV_PIX_FMT_YUYV422, *bytes = 2;
  } else if (fourcc == TamberFourCC("BGRA")) {
    *fmt = AV_PIX_FMT_BGR0, *bytes = 4; // the fourth byte is unused: pictures come out opaque
  } else if (fourcc == TamberFourCC("BGR3")) {
    *fmt = AV_PIX_FMT_BGR24, *bytes = 3;
  } else {
    return false;
  }
  return true;
}

} // namespace

int Tamber_FourCC_BGRA(int flags, uint32_t fourcc, const void *src, int srcPitch, int srcWidth, int srcHeight,
                       void *dst, int dstPitch, int dstWidth, int dstHeight, int reserved1, int reserved2)
{
  if (flags || reserved1 || reserved2 || !src || !dst) return 0;
  AVPixelFormat fmt;
  int bytes = 0;
  if (!layout(fourcc, &fmt, &bytes)) return 0;
  // Sizes that overflow the libraries' int arithmetic are refused too.
  constexpr int kMax = 16384;
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || srcWidth > kMax || srcHeight > kMax ||
      dstWidth > kMax || dstHeight > kMax)
    return 0;
  if (std::abs(int64_t(srcPitch)) < int64_t(srcWidth) * bytes || std::abs(int64_t(dstPitch)) < int64_t(dstWidth) * 4)
    return 0;
  // The source is read as it lies: no filtering reaches outside its rows.
  static thread_local Cache cache;
  cache.ctx = sws_getCachedContext(cache.ctx, srcWidth, srcHeight, fmt, dstWidth, dstHeight, AV_PIX_FMT_BGRA,
                                   pixelscale::kScaleFlags, nullptr, nullptr, nullptr);
  if (!cache.ctx) return 0;
  const uint8_t *in[4] = {static_cast<const uint8_t *>(src), nullptr, nullptr, nullptr};
  const int inStride[4] = {srcPitch, 0, 0, 0};
  uint8_t *out[4] = {static_cast<uint8_t *>(dst), nullptr, nullptr, nullptr};
  const int outStride[4] = {dstPitch, 0, 0, 0};
  return sws_scale(cache.ctx, in, inStride, 0, srcHeight, out, outStride) == dstHeight ? 1 : 0;
}
