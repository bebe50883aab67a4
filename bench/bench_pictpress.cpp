// The MPEG video encoder filter in a graph (a source pushing 720 x 576 YUY2
// frames, the filter, a sink taking the stream) beside libavcodec encoding
// the same frames with the same settings in this program: the filter should
// reach at least 0.9 of libavcodec's frames per second.
#include "benchgraphends.h"
#include "benchmedian.h"
#include "mpegvideoencoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

using namespace fg;

namespace {

constexpr int kW = 720, kH = 576, kFrames = 100;

// Frames of a moving picture in YUY2.
const std::vector<std::vector<uint8_t>>& frames()
{
  // Built on the first call and shared by both benchmarks. A run of 100 frames shows the 25
  // pictures four times, so the movement jumps back at frames 25, 50 and 75.
  static const std::vector<std::vector<uint8_t>> f = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 25; ++i) {
      std::vector<uint8_t> p(size_t(kW) * kH * 2);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; x += 2) {
          // Four bytes hold two pixels as Y, U, Y, V, hence the step of 2 in x. Pixel 2 of row 1
          // starts at byte (720 + 2) * 2 = 1444.
          uint8_t* d = &p[(size_t(y) * kW + size_t(x)) * 2];
          // The remainder keeps luma within 16 to 235. The ramp moves 7 pixels to the left with
          // each picture.
          d[0] = uint8_t(16 + (x + 7 * i) % 220);
          // Chroma swings 60 either side of 128, so it stays between 68 and 188 and cannot wrap in
          // a byte.
          d[1] = uint8_t(128 + 60 * std::sin((y + 3 * i) / 30.0));
          d[2] = uint8_t(16 + (x + 1 + 7 * i) % 220);
          d[3] = uint8_t(128 + 60 * std::cos((x + y + 5 * i) / 50.0));
        }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return f;
}

MediaType yuy2Type()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = fourccGuid(fourcc("YUY2"));
  VideoInfoHeader vih;
  // In units of 100 ns: 40 ms a frame, or 25 frames per second, the same step as the time stamps
  // pushed with the frames.
  vih.AvgTimePerFrame = 400000;
  vih.bmiHeader.biWidth = kW;
  vih.bmiHeader.biHeight = kH;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = fourcc("YUY2");
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

void BM_FilterInGraph(benchmark::State& state)
{
  size_t bytes = 0;
  for (auto _ : state) {
    // Each run builds, connects and tears down a graph of its own, so no encoder state carries
    // over and the set-up counts in the time.
    FilterGraph graph;
    auto source = std::make_shared<BenchSource>(yuy2Type(), long(kW) * kH * 2);
    auto encoder = std::make_shared<klmpenc::CMpegVideoEncoder>();
    auto sink = std::make_shared<BenchSink>();
    graph.AddFilter(source, "source");
    graph.AddFilter(encoder, "encoder");
    graph.AddFilter(sink, "sink");
    if (graph.ConnectDirect(source->GetPin(0), encoder->GetPin(0), nullptr) != S_OK ||
        graph.ConnectDirect(encoder->GetPin(1), sink->GetPin(0), nullptr) != S_OK || graph.Run() != S_OK)
      return state.SkipWithError("graph");
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<uint8_t>& f = frames()[size_t(i) % frames().size()];
      // Each frame stops where the next one starts: frame 3 runs from 1200000 to 1600000.
      const int64_t start = int64_t(i) * 400000, stop = start + 400000;
      if (source->push(f.data(), f.size(), &start, &stop) != S_OK) return state.SkipWithError("frame");
    }
    source->end();
    graph.Stop();
    // Read only after the source has ended and the graph has stopped. It is assigned, not added,
    // so the counter shows one run's stream.
    bytes = sink->bytes;
  }
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// The graph runs the filter on its own thread: processor time is the whole
// process's.
BENCHMARK(BM_FilterInGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3);

// The settings the filter's DVD defaults give the encoder.
void BM_PlainLibavcodec(benchmark::State& state)
{
  size_t bytes = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kW;
    c->height = kH;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->framerate = {25, 1};
    c->time_base = {1, 25};
    // Pixel shape for a 4:3 picture: 4/3 * 576/720 = 16/15.
    c->sample_aspect_ratio = av_mul_q({4, 3}, {kH, kW});
    c->gop_size = 12;
    c->max_b_frames = 2;
    c->bit_rate = 6000000;
    c->rc_max_rate = 9800000;
    c->rc_buffer_size = 1835008;
    c->rc_initial_buffer_occupancy = 1835008 * 3 / 4;
    c->field_order = AV_FIELD_PROGRESSIVE;
    c->thread_count = 1;
    c->me_range = 25;
    av_opt_set(c, "motion_est", "epzs", AV_OPT_SEARCH_CHILDREN);
    c->dia_size = 1;
    // A threshold this high keeps scene changes, such as the jump every 25 frames, from adding key
    // pictures.
    av_opt_set_int(c, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
    if (avcodec_open2(c, codec, nullptr) < 0) return state.SkipWithError("open");
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    SwsContext* sws = nullptr;
    // Takes packets until the encoder wants more input or has reached its end; both give a nonzero
    // result.
    auto drain = [&] {
      while (avcodec_receive_packet(c, p) == 0) {
        bytes += size_t(p->size);
        av_packet_unref(p);
      }
    };
    bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
      // A sample copied as the graph's source copies it.
      std::vector<uint8_t> in = frames()[size_t(i) % frames().size()];
      sws = sws_getCachedContext(sws, kW, kH, AV_PIX_FMT_YUYV422, kW, kH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                 nullptr, nullptr);
      // The encoder may still hold a reference to the last picture, since B pictures wait for
      // later ones. This gives the frame a buffer of its own before it is overwritten.
      av_frame_make_writable(f);
      const uint8_t* src[4] = {in.data()};
      const int stride[4] = {kW * 2};
      sws_scale(sws, src, stride, 0, kH, f->data, f->linesize);
      f->pts = i;
      avcodec_send_frame(c, f);
      drain();
    }
    // A null frame ends the input, so the pictures held back come out in the last drain and are
    // counted.
    avcodec_send_frame(c, nullptr);
    drain();
    sws_freeContext(sws);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
  }
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PlainLibavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Median time per run (cpu: every thread's):\n");
    // Frame rate and time are inverse: 0.9 of the frame rate is 1 / 0.9, about 1.11 times the
    // time.
    m.timeRatio("filter in a graph / libavcodec", "BM_FilterInGraph", "BM_PlainLibavcodec", 1 / 0.9);
  });
}
