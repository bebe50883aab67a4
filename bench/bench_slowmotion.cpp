// The slow-motion engine making the frame halfway between two 720 x 576
// frames, beside libavfilter doing the same job in the same program: the
// engine's mix against "tblend" (all_mode=average), its vector mode against
// "minterpolate" (mi_mode=mci, doubling the rate). Each benchmark reports
// interpolated frames per second (items_per_second); the program ends with
// the ratios engine / libavfilter. Everything runs on one thread.
//
// The second frame is the first moved by (3, 2) pixels over a smooth, lightly
// noisy picture. The engine works on "BGRA"; tblend gets the same bytes as
// planar "GBRAP" and minterpolate as "YUV444P" (it takes no RGB), so neither
// pays for a conversion. The minterpolate graph gives two frames per input
// frame (the input's own and the one between); both are pulled, and one
// counts as interpolated.

#include <benchmark/benchmark.h>

#include "benchmedian.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "slowmotion.h"

namespace {

constexpr int W = 720, H = 576;

using Bytes = std::vector<uint8_t>;

// A smooth picture with a little noise; `shift` moves it right and down.
Bytes Scene(int dx, int dy) {
  std::mt19937 rng(5);
  Bytes noise(size_t(W + 8) * (H + 8));
  for (auto& n : noise) n = uint8_t(rng() % 12);
  Bytes b(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int sx = x - dx + 4, sy = y - dy + 4;
      const double u = sx * 0.031, v = sy * 0.027;
      uint8_t* p = &b[(size_t(y) * W + x) * 4];
      const uint8_t n = noise[size_t(sy) * (W + 8) + sx];
      p[0] = uint8_t(100 + 80 * std::sin(u) + n);
      p[1] = uint8_t(110 + 70 * std::cos(v + u * 0.5) + n);
      p[2] = uint8_t(120 + 60 * std::sin(u * 0.7 - v) + n);
      p[3] = 255;
    }
  return b;
}

const Bytes& First() {
  static const Bytes b = Scene(0, 0);
  return b;
}
const Bytes& Second() {
  static const Bytes b = Scene(3, 2);
  return b;
}

class Pair : public SlowMotion {
 public:
  const uint8_t* GetFrame(void*, int n) override { return n == 0 ? First().data() : n == 1 ? Second().data() : nullptr; }
};

void Engine(benchmark::State& state, int mode, bool simd) {
  Pair e;
  int seq = 0;
  if (e.Init(&seq, W, H, 25.0, 2, false, false, 0) != 0) {
    state.SkipWithError("engine initialisation failed");
    return;
  }
  e.SetSimd(simd);
  for (auto _ : state) benchmark::DoNotOptimize(e.FrameAt(0.5 / 25.0, mode));
  state.SetItemsProcessed(state.iterations());
}

// One filter graph: buffer -> filter -> buffersink.
struct Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* in[2] = {nullptr, nullptr};
  AVFrame* out = nullptr;
  int64_t pts = 0;

  Graph(AVPixelFormat fmt, const char* filter) {
    graph = avfilter_graph_alloc();
    graph->nb_threads = 1;  // the engine works on one thread too
    char args[256];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", W, H, int(fmt));
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0) {
      fail();
      return;
    }
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    const int parsed = avfilter_graph_parse_ptr(graph, filter, &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (parsed < 0 || avfilter_graph_config(graph, nullptr) < 0) {
      fail();
      return;
    }
    out = av_frame_alloc();
    for (int k = 0; k < 2; ++k) {
      in[k] = av_frame_alloc();
      in[k]->format = fmt;
      in[k]->width = W;
      in[k]->height = H;
      av_frame_get_buffer(in[k], 32);
      Fill(in[k], k ? Second() : First());
    }
  }
  ~Graph() {
    for (AVFrame*& f : in) av_frame_free(&f);
    av_frame_free(&out);
    avfilter_graph_free(&graph);
  }
  void fail() {
    avfilter_graph_free(&graph);
    graph = nullptr;
  }

  // The same picture in the graph's format: GBRAP takes the four channels as
  // planes; YUV444P takes luma and two colour differences.
  static void Fill(AVFrame* f, const Bytes& bgra) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const uint8_t* p = &bgra[(size_t(y) * W + x) * 4];
        if (f->format == AV_PIX_FMT_GBRAP) {
          f->data[0][y * f->linesize[0] + x] = p[1];
          f->data[1][y * f->linesize[1] + x] = p[0];
          f->data[2][y * f->linesize[2] + x] = p[2];
          f->data[3][y * f->linesize[3] + x] = p[3];
        } else {
          const int Y = (66 * p[2] + 129 * p[1] + 25 * p[0] + 128) / 256 + 16;
          const int U = (-38 * p[2] - 74 * p[1] + 112 * p[0] + 128) / 256 + 128;
          const int V = (112 * p[2] - 94 * p[1] - 18 * p[0] + 128) / 256 + 128;
          f->data[0][y * f->linesize[0] + x] = uint8_t(Y);
          f->data[1][y * f->linesize[1] + x] = uint8_t(U);
          f->data[2][y * f->linesize[2] + x] = uint8_t(V);
        }
      }
  }

  // Pushes the next input frame; the frames the graph gives back.
  int Step() {
    AVFrame* f = in[pts & 1];
    f->pts = pts++;
    if (av_buffersrc_add_frame_flags(src, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return -1;
    int n = 0;
    while (av_buffersink_get_frame(sink, out) >= 0) {
      ++n;
      av_frame_unref(out);
    }
    return n;
  }
};

void Filter(benchmark::State& state, AVPixelFormat fmt, const char* filter, int perInput) {
  Graph g(fmt, filter);
  if (!g.graph) {
    state.SkipWithError("filter graph could not be built");
    return;
  }
  // Fill the filter's pipeline first.
  for (int k = 0; k < 4; ++k) g.Step();
  int64_t frames = 0;
  for (auto _ : state) {
    const int n = g.Step();
    if (n < 0) {
      state.SkipWithError("filter refused a frame");
      return;
    }
    frames += n;
  }
  state.SetItemsProcessed(frames / perInput);
}

void BM_EngineMix(benchmark::State& s) { Engine(s, SlowMotion::Mix, true); }
void BM_EngineMixScalar(benchmark::State& s) { Engine(s, SlowMotion::Mix, false); }
void BM_Tblend(benchmark::State& s) { Filter(s, AV_PIX_FMT_GBRAP, "tblend=all_mode=average", 1); }
void BM_EngineVector(benchmark::State& s) { Engine(s, SlowMotion::Vector, true); }
void BM_EngineVectorScalar(benchmark::State& s) { Engine(s, SlowMotion::Vector, false); }
void BM_Minterpolate(benchmark::State& s) { Filter(s, AV_PIX_FMT_YUV444P, "minterpolate=fps=50:mi_mode=mci", 2); }

BENCHMARK(BM_EngineMix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineMixScalar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tblend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineVector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineVectorScalar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Minterpolate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {{"BM_EngineMix", "BM_Tblend"},
                                                       {"BM_EngineMixScalar", "BM_Tblend"},
                                                       {"BM_EngineVector", "BM_Minterpolate"},
                                                       {"BM_EngineVectorScalar", "BM_Minterpolate"}};
  std::printf("\nEngine / libavfilter, median time per frame:\n");
  for (auto [ours, theirs] : pairs) {
    const BenchTime a = reporter.MedianPerUnit(ours, "items_per_second"),
                    b = reporter.MedianPerUnit(theirs, "items_per_second");
    if (a.ran() && b.ran()) {
      const std::string what = std::string(ours) + " / " + theirs;
      std::printf("  %-34s %s\n", what.c_str(), BenchVersus(a, b).c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
