// Frames read through the graph module's video reader (source, AVI splitter,
// MJPEG decoder and the renderer's hand-over to the reading thread) beside a
// plain libavformat/libavcodec decode loop over the same file that converts
// every picture to the same UYVY with the same scaler flags. Both open the
// file in every iteration and read its 100 frames in order; items_per_second
// is frames delivered per second. The file (640 x 480, 4 s at 25 frames per
// second, MJPEG with PCM sound) is made with ffmpeg when the program starts.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "readers.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 640, H = 480;

const std::string& file()
{
  static const std::string path = [] {
    char dir[] = "/tmp/bench-iograph-XXXXXX";
    const std::string p = std::string(mkdtemp(dir) ? dir : "/tmp") + "/bench.avi";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -f lavfi -i "
                            "sine=sample_rate=48000 -t 4 -c:v mjpeg -q:v 4 -c:a pcm_s16le '" +
                            p + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
    return p;
  }();
  return path;
}

void BM_GraphReader(benchmark::State& state)
{
  int64_t frames = 0;
  for (auto _ : state) {
    CVideoReader r;
    if (r.Open(file()) != 1) {
      state.SkipWithError("the graph did not open");
      return;
    }
    for (int k = 0; k < r.m_frameCount; ++k) {
      const uint8_t* p = nullptr;
      if (r.Seek(k / r.m_frameRate) == 1 && r.GetNext(&p, 1) == 1) {
        benchmark::DoNotOptimize(p[0]);
        ++frames;
      }
    }
  }
  state.SetItemsProcessed(frames);
}
// The graph decodes on its own thread: processor time is the whole process's.
BENCHMARK(BM_GraphReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_PlainDecodeLoop(benchmark::State& state)
{
  int64_t frames = 0;
  std::vector<uint8_t> uyvy(size_t(W) * H * 2);
  for (auto _ : state) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file().c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
      state.SkipWithError("libavformat did not open the file");
      return;
    }
    const int v = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[v]->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, fmt->streams[v]->codecpar);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    auto drain = [&] {
      while (avcodec_receive_frame(c, frame) >= 0) {
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), W, H,
                                   AV_PIX_FMT_UYVY422, fg::kScaleFlags, nullptr, nullptr, nullptr);
        uint8_t* dst[4] = {uyvy.data(), nullptr, nullptr, nullptr};
        int stride[4] = {W * 2, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
        benchmark::DoNotOptimize(uyvy[0]);
        ++frames;
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == v && avcodec_send_packet(c, pkt) >= 0) drain();
      av_packet_unref(pkt);
    }
    avcodec_send_packet(c, nullptr);
    drain();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    avformat_close_input(&fmt);
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainDecodeLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
