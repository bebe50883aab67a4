// The DV codec over libavcodec's dvvideo: libswscale turns its planes into
// BGRA, our own converter BGRA into its planes.
#include "kldvcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace kldv {

// Without the exact rounding libswscale takes its SIMD paths (planes to BGRA
// in one pass, BGRA to planes with its vector filters): several times faster,
// the pictures within a level of the exact ones.
const int kSwsFlags = SWS_BICUBIC;

int frameBytes(int width, int height)
{
  if (width != 720) return 0;
  return height == 576 ? 144000 : height == 480 ? 120000 : 0;
}

namespace {

void black(uint8_t* dst, ptrdiff_t stride, int width, int height)
{
  if (!dst || width <= 0 || height <= 0) return;
  for (int y = 0; y < height; ++y) {
    uint8_t* p = dst + y * stride;
    for (int x = 0; x < width; ++x, p += 4) p[0] = p[1] = p[2] = 0, p[3] = 255;
  }
}

// libavcodec's slice threads hand their work back through the library's own
// atomics, which the ThreadSanitizer build cannot see in the uninstrumented
// library: our copy of the packet they filled would read as a race. That
// build codes on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSliceThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSliceThreads = false;
#else
constexpr bool kSliceThreads = true;
#endif
#else
constexpr bool kSliceThreads = true;
#endif

AVCodecContext* openCodec(bool encoder, int width, int height, AVPixelFormat fmt, int threads = 1)
{
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_DVVIDEO) : avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  // Each DIF segment is coded on its own, both ways: slice threads give the
  // bytes (and the pictures) of one thread, in a fraction of the time.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = !kSliceThreads ? 1
                    : threads > 0  ? threads
                                   : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  if (encoder) {
    c->width = width;
    c->height = height;
    c->pix_fmt = fmt;
    // The profile is chosen by size, planes and rate.
    c->time_base = height == 576 ? AVRational{1, 25} : AVRational{1001, 30000};
  }
  if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
  return c;
}

// BT.601 studio range from 8-bit blue, green, red, the coefficients in 16
// fraction bits (the 8 bits of the usual integer form lose a level in places);
// chroma from the sums of four pixels.
inline uint8_t lumaOf(int b, int g, int r)
{
  return uint8_t((16829 * r + 33039 * g + 6416 * b + (16 << 16) + (1 << 15)) >> 16);
}
inline uint8_t cbOf4(int b, int g, int r)
{
  return uint8_t((-9714 * r - 19070 * g + 28784 * b + (128 << 18) + (1 << 17)) >> 18);
}
inline uint8_t crOf4(int b, int g, int r)
{
  return uint8_t((28784 * r - 24103 * g - 4681 * b + (128 << 18) + (1 << 17)) >> 18);
}

void lumaRow(const uint8_t* __restrict p, uint8_t* __restrict y, int width)
{
  for (int x = 0; x < width; ++x, p += 4) y[x] = lumaOf(p[0], p[1], p[2]);
}

// BGRA rows (top row at src, each next row a stride further) into the
// frame's planes, rows [row0, row1) of them (row0 even): 4:2:0 chroma the
// mean of each 2 x 2 block, 4:1:1 of each four pixels of a row. The means
// keep as much of the picture as the exact bicubic filter of libswscale did,
// at a fraction of its time.
void toPlanes(const uint8_t* src, ptrdiff_t stride, AVFrame* f, int row0, int row1)
{
  const int w = f->width;
  uint8_t *Y = f->data[0], *U = f->data[1], *V = f->data[2];
  const int ys = f->linesize[0], us = f->linesize[1], vs = f->linesize[2];
  if (f->format == AV_PIX_FMT_YUV420P) {
    for (int row = row0; row + 1 < row1; row += 2) {
      const uint8_t* a = src + row * stride;
      const uint8_t* b = a + stride;
      lumaRow(a, Y + row * ys, w);
      lumaRow(b, Y + (row + 1) * ys, w);
      uint8_t* u = U + (row / 2) * us;
      uint8_t* v = V + (row / 2) * vs;
      for (int x = 0; x + 1 < w; x += 2) {
        const uint8_t *p = a + x * 4, *q = b + x * 4;
        const int sb = p[0] + p[4] + q[0] + q[4], sg = p[1] + p[5] + q[1] + q[5], sr = p[2] + p[6] + q[2] + q[6];
        u[x / 2] = cbOf4(sb, sg, sr);
        v[x / 2] = crOf4(sb, sg, sr);
      }
    }
    return;
  }
  for (int row = row0; row < row1; ++row) {
    const uint8_t* a = src + row * stride;
    lumaRow(a, Y + row * ys, w);
    uint8_t* u = U + row * us;
    uint8_t* v = V + row * vs;
    for (int x = 0; x + 3 < w; x += 4) {
      const uint8_t* p = a + x * 4;
      const int sb = p[0] + p[4] + p[8] + p[12], sg = p[1] + p[5] + p[9] + p[13], sr = p[2] + p[6] + p[10] + p[14];
      u[x / 4] = cbOf4(sb, sg, sr);
      v[x / 4] = crOf4(sb, sg, sr);
    }
  }
}

// The whole frame in bands of rows on the encoder's own slice threads (one
// band when it has one): each band writes only its own rows of the planes,
// so the planes are those of one pass.
void toPlanes(AVCodecContext* codec, const uint8_t* src, ptrdiff_t stride, AVFrame* f)
{
  struct Band {
    const uint8_t* src;
    ptrdiff_t stride;
    AVFrame* f;
    int row0, row1;
  };
  constexpr int kMaxBands = 8;
  const int bands = std::clamp(codec->thread_count, 1, kMaxBands);
  if (bands == 1) return toPlanes(src, stride, f, 0, f->height);
  Band band[kMaxBands];
  const int pairs = f->height / 2;
  for (int i = 0; i < bands; ++i)
    band[i] = {src, stride, f, 2 * (pairs * i / bands), i + 1 == bands ? f->height : 2 * (pairs * (i + 1) / bands)};
  codec->execute(
      codec,
      [](AVCodecContext*, void* arg) {
        const Band* b = static_cast<const Band*>(arg);
        toPlanes(b->src, b->stride, b->f, b->row0, b->row1);
        return 0;
      },
      band, nullptr, bands, sizeof(Band));
}

} // namespace

struct Decoder::Impl {
  explicit Impl(int threads) : codec(openCodec(false, 0, 0, AV_PIX_FMT_NONE, threads)) {}
  AVCodecContext* codec;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  ~Impl()
  {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
  bool run(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height)
  {
    if (!codec || !packet || !frame || !src || frameBytes(width, height) == 0 || size < frameBytes(width, height))
      return false;
    // The decoder reads past the packet's end in its bit reader: a padded copy.
    if (av_new_packet(packet, size) < 0) return false;
    std::memcpy(packet->data, src, size_t(size));
    const bool sent = avcodec_send_packet(codec, packet) >= 0;
    av_packet_unref(packet);
    if (!sent) return false;
    if (avcodec_receive_frame(codec, frame) < 0) return false;
    const bool fits = frame->width == width && frame->height == height;
    if (fits) {
      sws = sws_getCachedContext(sws, width, height, AVPixelFormat(frame->format), width, height, AV_PIX_FMT_BGRA,
                                 kSwsFlags, nullptr, nullptr, nullptr);
      if (sws) {
        uint8_t* planes[4] = {dst};
        int strides[4] = {int(stride)};
        sws_scale(sws, frame->data, frame->linesize, 0, height, planes, strides);
      }
    }
    av_frame_unref(frame);
    return fits && sws;
  }
};

Decoder::Decoder(int threads) : d(std::make_unique<Impl>(threads)) {}
Decoder::~Decoder() = default;

void Decoder::decode(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height, int,
                     uint32_t, int, int)
{
  if (!d->run(src, size, dst, stride, width, height)) black(dst, stride, width, height);
}

struct Encoder::Impl {
  int threads = 0;
  AVCodecContext* codec = nullptr;
  int width = 0, height = 0, flags = -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Impl()
  {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
  bool setUp(int w, int h, int f)
  {
    if (codec && w == width && h == height && f == flags) return true;
    avcodec_free_context(&codec);
    av_frame_unref(frame);
    // 625-line consumer DV is 4:2:0; 525-line DV and 625-line DVCPRO are 4:1:1.
    const AVPixelFormat fmt = h == 576 && !(f & kDvcpro) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    codec = openCodec(true, w, h, fmt, threads);
    if (!codec) return false;
    frame->width = w;
    frame->height = h;
    frame->format = fmt;
    if (av_frame_get_buffer(frame, 0) < 0) {
      avcodec_free_context(&codec);
      return false;
    }
    width = w, height = h, flags = f;
    return true;
  }
  bool run(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int w, int h, int f)
  {
    const int need = frameBytes(w, h);
    if (!src || !dst || need == 0 || bytes < need || !packet || !frame) return false;
    if (!setUp(w, h, f & kDvcpro)) return false;
    if (av_frame_make_writable(frame) < 0) return false;
    toPlanes(codec, src, stride, frame);
    if (avcodec_send_frame(codec, frame) < 0) return false;
    if (avcodec_receive_packet(codec, packet) < 0) return false;
    const bool whole = packet->size >= need;
    if (whole) {
      std::memcpy(dst, packet->data, size_t(need));
      // libavcodec marks every 4:1:1 frame as DVCPRO; 525-line consumer DV
      // carries application ID 0 in each sequence's header block.
      if (!(f & kDvcpro) && h == 480)
        for (int seq = 0; seq < need; seq += 12000)
          for (int k = 4; k < 8; ++k) dst[seq + k] &= 0xF8;
    }
    av_packet_unref(packet);
    return whole;
  }
};

Encoder::Encoder(int threads) : d(std::make_unique<Impl>()) { d->threads = threads; }
Encoder::~Encoder() = default;

bool Encoder::encode(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int width, int height, int,
                     int flags, uint32_t, int, int)
{
  return d->run(src, stride, dst, bytes, width, height, flags);
}

} // namespace kldv
