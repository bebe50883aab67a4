// The yardstick of the import and player benchmarks: a file's video decoded
// by plain libavformat and libavcodec on one thread and turned into packed
// pixels by libswscale, with no layer of ours in between.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

struct PlainDecoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  int64_t start = 0, step = 1; // time stamps: first picture, one frame
  int width, height, bytesPerPixel;
  AVPixelFormat format;
  std::vector<uint8_t> pixels;
  bool ok = false;

  PlainDecoder(const std::string& path, int w, int h, AVPixelFormat out, int bpp)
      : width(w), height(h), bytesPerPixel(bpp), format(out), pixels(size_t(w) * size_t(h) * size_t(bpp))
  {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return;
    const AVStream* st = fmt->streams[stream];
    dec = avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id));
    dec->thread_count = 1;
    avcodec_parameters_to_context(dec, st->codecpar);
    if (avcodec_open2(dec, nullptr, nullptr) < 0) return;
    start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    step = av_rescale_q(1, av_inv_q(st->r_frame_rate), st->time_base);
    ok = true;
  }
  PlainDecoder(const PlainDecoder&) = delete;
  PlainDecoder& operator=(const PlainDecoder&) = delete;
  ~PlainDecoder()
  {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  void convert()
  {
    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), width, height,
                               format, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {pixels.data()};
    int stride[4] = {width * bytesPerPixel};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
  }
  // The next picture in display order; false at the end.
  bool next()
  {
    for (;;) {
      const int got = avcodec_receive_frame(dec, frame);
      if (got == 0) return true;
      if (got != AVERROR(EAGAIN)) return false;
      const int read = av_read_frame(fmt, pkt);
      if (read == AVERROR_EOF) {
        avcodec_send_packet(dec, nullptr);
        continue;
      }
      if (read < 0) return false;
      if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
    }
  }
  // To the key picture at or before time stamp ts.
  bool seek(int64_t ts)
  {
    if (avformat_seek_file(fmt, stream, INT64_MIN, ts, ts, 0) < 0) return false;
    avcodec_flush_buffers(dec);
    return true;
  }
  bool rewind() { return seek(start); }
};
