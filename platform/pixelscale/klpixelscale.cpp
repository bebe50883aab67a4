// The frame converter behind Tamber_FourCC_BGRA, over libswscale. One cached
// context per thread: the import reads frames of one size one after another.
#include "klpixelscale.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pixelscale {
const int kScaleFlags = SWS_BICUBIC;
const char *const kScaleFlagsText = "bicubic";
} // namespace pixelscale

namespace {

// Rows of a picture converted through the scratch picture at its end: more
// than the blocks libswscale writes past a row's end reach.
constexpr int kTailRows = 16;

struct Cache {
  SwsContext *ctx = nullptr;
  pixelscale::PaddedScale scale;
  ~Cache() { sws_freeContext(ctx); }
};

// A scratch picture of that format and size, made anew only when either
// changed; its bytes beyond the pixels, which libswscale reads, are zero.
bool scratch(AVFrame **f, AVPixelFormat fmt, int width, int height)
{
  if (*f && (*f)->format == fmt && (*f)->width == width && (*f)->height == height) return true;
  av_frame_free(f);
  *f = av_frame_alloc();
  if (!*f) return false;
  (*f)->format = fmt;
  (*f)->width = width;
  (*f)->height = height;
  if (av_frame_get_buffer(*f, 64) < 0) {
    av_frame_free(f);
    return false;
  }
  std::memset((*f)->buf[0]->data, 0, (*f)->buf[0]->size);
  return true;
}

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

// Copies each plane's rows, as many bytes of a row as the format's pixels
// take and both pictures hold (a caller's row of packed 4:2:2 at an odd
// width may end before the last pixel's chroma).
void copyPlanes(uint8_t *const to[4], const int toPitch[4], const uint8_t *const from[4], const int fromPitch[4],
                AVPixelFormat fmt, int width, int height)
{
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
  if (!desc) return;
  for (int i = 0; i < 4 && from[i] && to[i]; ++i) {
    const int pixels = av_image_get_linesize(fmt, width, i);
    if (pixels <= 0) return;
    const size_t bytes = size_t(std::min({pixels, std::abs(fromPitch[i]), std::abs(toPitch[i])}));
    const int rows = i == 1 || i == 2 ? -((-height) >> desc->log2_chroma_h) : height;
    for (int y = 0; y < rows; ++y)
      std::memcpy(to[i] + ptrdiff_t(y) * toPitch[i], from[i] + ptrdiff_t(y) * fromPitch[i], bytes);
  }
}

} // namespace

namespace pixelscale {

PaddedScale::~PaddedScale()
{
  av_frame_free(&m_in);
  av_frame_free(&m_out);
}

bool PaddedScale::run(SwsContext *ctx, AVPixelFormat fromFmt, int fromWidth, int fromHeight,
                      const uint8_t *const from[4], const int fromPitch[4], AVPixelFormat toFmt, int toWidth,
                      int toHeight, uint8_t *const to[4], const int toPitch[4])
{
  if (!ctx || !scratch(&m_in, fromFmt, fromWidth, fromHeight)) return false;
  copyPlanes(m_in->data, m_in->linesize, from, fromPitch, fromFmt, fromWidth, fromHeight);
  return out(ctx, m_in->data, m_in->linesize, fromHeight, toFmt, toWidth, toHeight, to, toPitch);
}

bool PaddedScale::run(SwsContext *ctx, const AVFrame *from, AVPixelFormat toFmt, int toWidth, int toHeight,
                      uint8_t *const to[4], const int toPitch[4])
{
  if (!ctx || !from) return false;
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(AVPixelFormat(from->format));
  const int chromaRows = desc ? 1 << desc->log2_chroma_h : 1;
  // A target of one plane as tall as the picture is written where it lies,
  // its rows in the order they lie in memory: a row's blocks written past
  // its end land on the next row, written after it. Only its last rows,
  // whose blocks would pass the target's end, are made in the scratch
  // picture and copied out. A target stored bottom-up is filled by reading
  // the picture from its last row up (libswscale walking the target upwards
  // writes each row's blocks over the start of the row before). Reading
  // upwards gives the very pixels of reading downwards only for 8-bit planar
  // 4:2:0 and 4:2:2 of an even height (others differ by libswscale's
  // dithering by row, or in chroma shared by four pixels of a row): those
  // others are made whole in the scratch picture and turned as they are
  // copied out. Scaled heights, whose rows libswscale makes from where it
  // stands in the picture, also go through the scratch picture whole.
  const bool up = toPitch[0] < 0;
  const AVPixelFormat fmt = AVPixelFormat(from->format);
  const bool upwardsExact = (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUV422P ||
                             fmt == AV_PIX_FMT_YUVJ422P) &&
                            from->height % chromaRows == 0;
  if (!desc || av_pix_fmt_count_planes(toFmt) != 1 || from->height != toHeight || toHeight <= 4 * kTailRows ||
      (up && !upwardsExact) || !scratch(&m_out, toFmt, toWidth, toHeight))
    return out(ctx, from->data, from->linesize, from->height, toFmt, toWidth, toHeight, to, toPitch);
  const uint8_t *src[4] = {};
  int srcPitch[4] = {};
  const int planes = av_pix_fmt_count_planes(AVPixelFormat(from->format));
  auto chroma = [&](int p) { return p < planes && (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB); };
  for (int p = 0; p < 4; ++p) {
    src[p] = from->data[p], srcPitch[p] = from->linesize[p];
    if (!up || p >= planes || !src[p]) continue; // a palette stays as it is
    const int rows = chroma(p) ? AV_CEIL_RSHIFT(from->height, desc->log2_chroma_h) : from->height;
    src[p] += ptrdiff_t(from->linesize[p]) * (rows - 1);
    srcPitch[p] = -from->linesize[p];
  }
  const int pitch = std::abs(toPitch[0]);
  uint8_t *const first = up ? to[0] + ptrdiff_t(toPitch[0]) * (toHeight - 1) : to[0];
  uint8_t *const dst[4] = {first, nullptr, nullptr, nullptr};
  const int dstPitch[4] = {pitch, 0, 0, 0};
  // Slices start on a row of their own chroma.
  const int split = (toHeight - kTailRows) / chromaRows * chromaRows;
  const uint8_t *rest[4] = {};
  for (int p = 0; p < 4; ++p)
    rest[p] = p < planes && src[p]
                  ? src[p] + ptrdiff_t(srcPitch[p]) * (chroma(p) ? split >> desc->log2_chroma_h : split)
                  : src[p];
  const int made = sws_scale(ctx, src, srcPitch, 0, split, dst, dstPitch);
  if (made < 0 || made > split) return false;
  if (made + sws_scale(ctx, rest, srcPitch, split, toHeight - split, m_out->data, m_out->linesize) != toHeight)
    return false;
  const size_t bytes = size_t(std::min({av_image_get_linesize(toFmt, toWidth, 0), pitch, m_out->linesize[0]}));
  for (int y = made; y < toHeight; ++y)
    std::memcpy(first + ptrdiff_t(y) * pitch, m_out->data[0] + ptrdiff_t(y) * m_out->linesize[0], bytes);
  return true;
}

bool PaddedScale::out(SwsContext *ctx, const uint8_t *const from[4], const int fromPitch[4], int fromHeight,
                      AVPixelFormat toFmt, int toWidth, int toHeight, uint8_t *const to[4], const int toPitch[4])
{
  if (!scratch(&m_out, toFmt, toWidth, toHeight)) return false;
  if (sws_scale(ctx, from, fromPitch, 0, fromHeight, m_out->data, m_out->linesize) != toHeight) return false;
  copyPlanes(to, toPitch, m_out->data, m_out->linesize, toFmt, toWidth, toHeight);
  return true;
}

} // namespace pixelscale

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
  return cache.scale.run(cache.ctx, fmt, srcWidth, srcHeight, in, inStride, AV_PIX_FMT_BGRA, dstWidth, dstHeight,
                         out, outStride)
             ? 1
             : 0;
}
