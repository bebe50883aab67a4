// Reading an MPEG-2 program stream (352 x 288, 10 s at 25 frames per second,
// a key picture every 15) through kpx.io-mpstream, beside a plain
// libavformat/libavcodec decode loop over the same file that converts every
// picture to the same blue, green, red rows: every frame in order, and frames
// picked at random. The module seeks to the key picture before the frame; the
// plain loop seeks by time stamp two groups of pictures earlier, since the
// demuxer does not land on key pictures, and decodes forward.
// items_per_second is frames delivered per second. The file is made with
// ffmpeg when the program starts.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "mpstream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 352, H = 288, Frames = 250;

const std::string& file()
{
  static const std::string path = [] {
    char dir[] = "/tmp/bench-mpstream-XXXXXX";
    const std::string p = std::string(mkdtemp(dir) ? dir : "/tmp") + "/bench.mpg";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
                            "sine=sample_rate=48000 -t 10 -c:v mpeg2video -g 15 -bf 2 -b:v 4M -c:a mp2 -f mpeg '" +
                            p + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
    return p;
  }();
  return path;
}

// --- the module, over a host of two services ----------------------------------

int mediaProp(KLInstance*, KLMedia*, int, int set, const char* key, char* text, double*, int32_t*)
{
  if (set || std::strcmp(key, "fullfname") != 0 || !text) return 0;
  std::snprintf(text, KL_MEDIA_TEXT_MAX, "%s", file().c_str());
  return 1;
}
int setError(KLInstance*, const char*) { return 1; }

struct Module {
  KLHostServices host{};
  KLInstance inst{};
  void* h = nullptr;
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(W) * H);
  Module()
  {
    host.KLMediaProp = mediaProp;
    host.KLSetLocalError = setError;
    inst.Services = &host;
    h = klmpstream::Open(&inst, nullptr);
  }
  ~Module() { klmpstream::Close(&inst, h); }
  bool frame(int k) { return klmpstream::VideoGetFrameBuf(&inst, h, (k + 0.5) / 25, pixels.data(), W, H, W) == H; }
};

void BM_ModuleSequential(benchmark::State& state)
{
  Module m;
  if (!m.h) return state.SkipWithError("open failed");
  int k = 0;
  for (auto _ : state) {
    if (!m.frame(k)) return state.SkipWithError("frame failed");
    k = (k + 1) % Frames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleSequential);

void BM_ModuleRandom(benchmark::State& state)
{
  Module m;
  if (!m.h) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  for (auto _ : state)
    if (!m.frame(int(rng() % Frames))) return state.SkipWithError("frame failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleRandom);

// --- plain libavformat/libavcodec -----------------------------------------------

struct Plain {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  int64_t start = 0, step = 1; // time stamps: first picture, one frame
  std::vector<uint8_t> rows = std::vector<uint8_t>(size_t(W) * H * 3);
  bool ok = false;

  Plain()
  {
    if (avformat_open_input(&fmt, file().c_str(), nullptr, nullptr) < 0) return;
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
  ~Plain()
  {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  void convert()
  {
    sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), W, H,
                               AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {rows.data()};
    int stride[4] = {W * 3};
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
  bool rewind(int64_t ts)
  {
    if (avformat_seek_file(fmt, stream, INT64_MIN, ts, ts, 0) < 0) return false;
    avcodec_flush_buffers(dec);
    return true;
  }
};

void BM_PlainSequential(benchmark::State& state)
{
  Plain p;
  if (!p.ok) return state.SkipWithError("open failed");
  for (auto _ : state) {
    if (!p.next()) {
      p.rewind(p.start);
      if (!p.next()) return state.SkipWithError("decode failed");
    }
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSequential);

void BM_PlainRandom(benchmark::State& state)
{
  Plain p;
  if (!p.ok) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  for (auto _ : state) {
    const int64_t ts = p.start + int64_t(rng() % Frames) * p.step;
    // The demuxer seeks by time stamp, not to a key picture: go back two
    // pictures' groups and decode forward.
    if (!p.rewind(std::max(p.start, ts - 30 * p.step))) return state.SkipWithError("seek failed");
    bool got = false;
    while ((got = p.next()) && (p.frame->pts == AV_NOPTS_VALUE || p.frame->pts < ts)) {
    }
    if (!got) return state.SkipWithError("decode failed");
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRandom);

} // namespace
