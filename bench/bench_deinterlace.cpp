// Deinterlace beside libavfilter's "yadif" on the same interlaced 720 x 576
// picture, single-threaded. Ours works on "BGRA" (the comb measure and the
// field lines, the new clip's settings); yadif gets the picture converted
// once to planar RGB ("gbrp", the closest of its formats) and deinterlaces
// every frame in its spatial-and-temporal mode, one frame in and one out.
// The benchmark runs both in turn and reports their times per frame and the
// ratio ours / yadif ("ratio" below 1: ours faster).

#include <benchmark/benchmark.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "effects.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int W = 720, H = 576;

// Textured content whose odd rows moved 3 pixels to the right between the
// two fields, bottom-up "BGRA".
const std::vector<uint8_t>& Interlaced()
{
  static const std::vector<uint8_t> f = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> b(size_t(W) * H * 4);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int sx = y % 2 ? x - 3 : x;
        const bool square = ((sx / 48) + (y / 48)) % 2 == 0;
        uint8_t* p = &b[(size_t(y) * W + x) * 4];
        p[0] = uint8_t((square ? 200 : 40) + (rng() & 15));
        p[1] = uint8_t((sx + y) / 6 + (rng() & 15));
        p[2] = uint8_t((square ? 60 : 180) + (rng() & 15));
        p[3] = 255;
      }
    return b;
  }();
  return f;
}

AVFrame* Converted(AVPixelFormat format)
{
  AVFrame* f = av_frame_alloc();
  f->width = W;
  f->height = H;
  f->format = format;
  f->interlaced_frame = 1;
  f->top_field_first = 1;
  if (av_frame_get_buffer(f, 0) < 0) std::abort();
  SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, format, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {Interlaced().data()};
  const int stride[1] = {W * 4};
  sws_scale(sws, src, stride, 0, H, f->data, f->linesize);
  sws_freeContext(sws);
  return f;
}

// buffer -> yadif -> buffersink. yadif looks one frame ahead, so the graph
// is primed with one frame; afterwards each frame in gives one out.
struct Yadif {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* in = Converted(AV_PIX_FMT_GBRP);
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;

  Yadif()
  {
    graph->nb_threads = 1;
    char args[160];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", W, H,
                  int(AV_PIX_FMT_GBRP));
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0)
      std::abort();
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    if (avfilter_graph_parse_ptr(graph, "yadif=mode=send_frame:parity=tff:deint=all", &inputs, &outputs, nullptr) <
          0 ||
        avfilter_graph_config(graph, nullptr) < 0)
      std::abort();
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    push();
  }
  ~Yadif()
  {
    av_frame_free(&in);
    av_frame_free(&out);
    avfilter_graph_free(&graph);
  }
  void push()
  {
    in->pts = pts++;
    if (av_buffersrc_add_frame_flags(src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) std::abort();
  }
  void operator()()
  {
    push();
    if (av_buffersink_get_frame(sink, out) < 0) std::abort();
    av_frame_unref(out);
  }
};

void BM_Deinterlace_vs_yadif(benchmark::State& state)
{
  Yadif theirs;
  const std::vector<uint8_t>& in = Interlaced();
  std::vector<uint8_t> out(in.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration a{}, b{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CombDeinterlace(out.data(), in.data(), W, H, 10, 20, false);
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
    benchmark::DoNotOptimize(out.data());
  }
  const double n = double(state.iterations());
  state.counters["ours_ms"] = std::chrono::duration<double, std::milli>(a).count() / n;
  state.counters["yadif_ms"] = std::chrono::duration<double, std::milli>(b).count() / n;
  state.counters["ratio"] = double(a.count()) / double(b.count());
}

} // namespace

BENCHMARK(BM_Deinterlace_vs_yadif)->Unit(benchmark::kMillisecond);
