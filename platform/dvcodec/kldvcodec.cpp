// The DV codec over libavcodec's dvvideo, with libswscale between its planes
// and BGRA.
#include "kldvcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace kldv {

const int kSwsFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT;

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

AVCodecContext* openCodec(bool encoder, int width, int height, AVPixelFormat fmt)
{
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_DVVIDEO) : avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->thread_count = 1;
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

} // namespace

struct Decoder::Impl {
  AVCodecContext* codec = openCodec(false, 0, 0, AV_PIX_FMT_NONE);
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

Decoder::Decoder() : d(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

void Decoder::decode(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height, int,
                     uint32_t, int, int)
{
  if (!d->run(src, size, dst, stride, width, height)) black(dst, stride, width, height);
}

struct Encoder::Impl {
  AVCodecContext* codec = nullptr;
  int width = 0, height = 0, flags = -1;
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
  bool setUp(int w, int h, int f)
  {
    if (codec && w == width && h == height && f == flags) return true;
    avcodec_free_context(&codec);
    av_frame_unref(frame);
    // 625-line consumer DV is 4:2:0; 525-line DV and 625-line DVCPRO are 4:1:1.
    const AVPixelFormat fmt = h == 576 && !(f & kDvcpro) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    codec = openCodec(true, w, h, fmt);
    if (!codec) return false;
    frame->width = w;
    frame->height = h;
    frame->format = fmt;
    if (av_frame_get_buffer(frame, 0) < 0) {
      avcodec_free_context(&codec);
      return false;
    }
    sws = sws_getCachedContext(sws, w, h, AV_PIX_FMT_BGRA, w, h, fmt, kSwsFlags, nullptr, nullptr, nullptr);
    width = w, height = h, flags = f;
    return sws != nullptr;
  }
  bool run(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int w, int h, int f)
  {
    const int need = frameBytes(w, h);
    if (!src || !dst || need == 0 || bytes < need || !packet || !frame) return false;
    if (!setUp(w, h, f & kDvcpro)) return false;
    if (av_frame_make_writable(frame) < 0) return false;
    const uint8_t* planes[4] = {src};
    const int strides[4] = {int(stride)};
    sws_scale(sws, planes, strides, 0, h, frame->data, frame->linesize);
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

Encoder::Encoder() : d(std::make_unique<Impl>()) {}
Encoder::~Encoder() = default;

bool Encoder::encode(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int width, int height, int,
                     int flags, uint32_t, int, int)
{
  return d->run(src, stride, dst, bytes, width, height, flags);
}

} // namespace kldv
