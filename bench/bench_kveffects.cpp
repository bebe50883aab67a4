// Three filters of the second effects module beside their nearest libavfilter
// kin on the same 720 x 576 picture: Brightness & Contrast beside "eq",
// Sharpen (one pass) beside "unsharp", Edge Detection (Sobel) beside
// "edgedetect". Ours work on "BGRA"; libavfilter gets the picture converted
// once to its own format (planar YUV 4:2:0 for eq and unsharp, planar RGB
// for edgedetect, whose colour mode then filters every channel as ours
// does). Each benchmark runs both in turn and reports their times per frame
// and the ratio ours / libavfilter ("ratio" below 1: ours faster).
//
// Brightness & Contrast and eq run at their default threads: eq's graph at
// nb_threads = 0 (libavfilter's choice; eq cuts no slices), ours as the
// module renders, cutting a frame this large into bands on the module's
// workers; BrightnessContrastOneBand_vs_eq keeps ours to the calling thread
// for the comparison on one core. Sharpen and Edge Detection run on the
// calling thread, so unsharp (which can cut slices) and edgedetect get one
// thread too.

#include <benchmark/benchmark.h>

#include "benchmedian.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "kveffects.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr int W = 720, H = 576;

// --- a host just big enough to declare and render the module's effects ---------

struct Host {
  KLHostServices services{};
  std::map<std::string, klfx::KLCallback> render, init;
  std::map<std::string, std::map<std::string, int32_t>> ids; // sign -> field name -> id
  std::map<int32_t, double> floats;
  std::map<int32_t, int32_t> longs;
  std::string sign;
};

Host* g_host = nullptr;

uintptr_t Hex(const std::string& s) { return uintptr_t(std::stoull(s, nullptr, 16)); }

int Exec(KLInstance*, void*, const char* text)
{
  static const std::regex open("^KLEffect obj; obj\\.Name = \"[^\"]*\"; obj\\.Sign = \"([^\"]*)\".*");
  static const std::regex cb("^obj\\.(InitFunction|RenderVideoFunctionRT) = 0x([0-9A-F]+);$");
  static const std::regex field("^\\*\\(\\(int \\*\\)0x([0-9A-F]+)\\) = KLDataFieldAdd\\( &obj\\.df, \"[A-Za-z]+\", "
                                "\"([^\"]*)\".*");
  std::cmatch m;
  Host& h = *g_host;
  if (std::regex_match(text, m, open)) {
    h.sign = m[1];
  } else if (std::regex_match(text, m, cb)) {
    (m[1] == "InitFunction" ? h.init : h.render)[h.sign] = reinterpret_cast<klfx::KLCallback>(Hex(m[2]));
  } else if (std::regex_match(text, m, field)) {
    auto& fields = h.ids[h.sign];
    const int32_t id = int32_t(fields.size());
    fields[m[2]] = id;
    *reinterpret_cast<int32_t*>(Hex(m[1])) = id;
  }
  return 1;
}

const char16_t* Translate(KLInstance*, const char*, const char*) { return u""; }
double GetFloat(KLInstance*, int fn, int, double) { return g_host->floats[fn]; }
int SetFloat(KLInstance*, int fn, int, double, double v)
{
  g_host->floats[fn] = v;
  return 1;
}
int32_t GetLong(KLInstance*, int fn, int) { return g_host->longs[fn]; }
int32_t SetLong(KLInstance*, int fn, int, int32_t v)
{
  g_host->longs[fn] = v;
  return 1;
}
int SetError(KLInstance*, const char*) { return 1; }

// Declares the module, runs the effect's Init and sets the given numbers.
struct Effect {
  Host host;
  KLInstance inst{};
  klfx::KLCallback run = nullptr;

  Effect(const char* sign, const std::map<std::string, double>& numbers)
  {
    host.services.KLExecScriptIn = Exec;
    host.services.KLTranslate = Translate;
    host.services.KLParamGetFloat = GetFloat;
    host.services.KLParamSetFloat = SetFloat;
    host.services.KLParamGetLong = GetLong;
    host.services.KLParamSetLong = SetLong;
    host.services.KLSetLocalError = SetError;
    inst.Services = &host.services;
    inst.Context = &inst.CallContext;
    g_host = &host;
    kve::Declare(&inst);
    host.init[sign](&inst);
    for (const auto& [name, v] : numbers) host.floats[host.ids[sign][name]] = v;
    run = host.render[sign];
    inst.Width = W;
    inst.Height = H;
    inst.Depth = 32;
    inst.ClipTime = 0.5;
  }
  void operator()(const uint8_t* in, uint8_t* out)
  {
    g_host = &host;
    inst.InputA = const_cast<uint8_t*>(in);
    inst.Output = out;
    if (!run(&inst)) std::abort();
  }
};

// --- the picture -------------------------------------------------------------

// A smooth picture with noise, bottom-up "BGRA".
const std::vector<uint8_t>& Bgra()
{
  static const std::vector<uint8_t> f = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> b(size_t(W) * H * 4);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* p = &b[(size_t(y) * W + x) * 4];
        p[0] = uint8_t((x + (rng() & 15)) & 255);
        p[1] = uint8_t((y + (rng() & 15)) & 255);
        p[2] = uint8_t(((x + y) / 2 + (rng() & 15)) & 255);
        p[3] = 255;
      }
    return b;
  }();
  return f;
}

// The picture in a libavfilter format.
AVFrame* Converted(AVPixelFormat format)
{
  AVFrame* f = av_frame_alloc();
  f->width = W;
  f->height = H;
  f->format = format;
  if (av_frame_get_buffer(f, 0) < 0) std::abort();
  SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, format, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {Bgra().data()};
  const int stride[1] = {W * 4};
  sws_scale(sws, src, stride, 0, H, f->data, f->linesize);
  sws_freeContext(sws);
  return f;
}

// buffer -> filter -> buffersink, one frame in, one out.
struct Graph {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFrame* in;
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;

  // threads 0: libavfilter's default.
  Graph(const char* filter, AVPixelFormat format, int threads = 0) : in(Converted(format))
  {
    graph->nb_threads = threads;
    char args[160];
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", W, H, int(format));
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0)
      std::abort();
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    if (avfilter_graph_parse_ptr(graph, filter, &inputs, &outputs, nullptr) < 0 ||
        avfilter_graph_config(graph, nullptr) < 0)
      std::abort();
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
  }
  ~Graph()
  {
    av_frame_free(&in);
    av_frame_free(&out);
    avfilter_graph_free(&graph);
  }
  void operator()()
  {
    in->pts = pts++;
    if (av_buffersrc_add_frame_flags(src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0 ||
        av_buffersink_get_frame(sink, out) < 0)
      std::abort();
    av_frame_unref(out);
  }
};

// Ours and libavfilter's times in turns within one loop, wall and processor
// time (every thread's: our bands and libavfilter's slices run on workers).
class Laps {
public:
  void start() { watch_.lap(); }
  void ours() { add(ours_, watch_.lap()); }
  void theirs() { add(theirs_, watch_.lap()); }
  // Per frame, in milliseconds; "ratio" is ours over libavfilter's in wall
  // time, "cpu_ratio" in processor time.
  void report(benchmark::State& state) const
  {
    const double n = double(state.iterations());
    state.counters["ours_ms"] = ours_.wall * 1e3 / n;
    state.counters["lavfi_ms"] = theirs_.wall * 1e3 / n;
    state.counters["ours_cpu_ms"] = ours_.cpu * 1e3 / n;
    state.counters["lavfi_cpu_ms"] = theirs_.cpu * 1e3 / n;
    state.counters["ratio"] = ours_.wall / theirs_.wall;
    state.counters["cpu_ratio"] = ours_.cpu / theirs_.cpu;
  }

private:
  static void add(BenchTime& sum, const BenchTime& t)
  {
    sum.wall += t.wall;
    sum.cpu += t.cpu;
  }
  BenchStopwatch watch_;
  BenchTime ours_, theirs_;
};

void Pair(benchmark::State& state, Effect& ours, Graph& theirs)
{
  std::vector<uint8_t> out(Bgra().size());
  Laps laps;
  for (auto _ : state) {
    laps.start();
    ours(Bgra().data(), out.data());
    laps.ours();
    theirs();
    laps.theirs();
    benchmark::DoNotOptimize(out.data());
  }
  laps.report(state);
}

// A plain copy of the "BGRA" frame into the output beside eq: the least any
// filter from that frame to its own output costs (1.66 MB read, 1.66 MB
// written, against eq's 0.93 MB each way), to read Brightness & Contrast's
// ratio against.
void BM_FrameCopy_vs_eq(benchmark::State& state)
{
  Graph theirs("eq=brightness=0.1:contrast=1.2", AV_PIX_FMT_YUV420P);
  std::vector<uint8_t> out(Bgra().size());
  Laps laps;
  for (auto _ : state) {
    laps.start();
    std::memcpy(out.data(), Bgra().data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    laps.ours();
    theirs();
    laps.theirs();
  }
  laps.report(state);
}

void BM_BrightnessContrast_vs_eq(benchmark::State& state)
{
  Effect ours("Brightness & Contrast (KL plug-in SDK effect)", {{"Brightness", 0.1}, {"Contrast", 0.2}});
  Graph theirs("eq=brightness=0.1:contrast=1.2", AV_PIX_FMT_YUV420P);
  // The vector form must give the plain form's bytes before it is timed.
  std::vector<uint8_t> plain(Bgra().size()), fast(Bgra().size());
  const bool was = kve::MapChannelsVector(false);
  ours(Bgra().data(), plain.data());
  kve::MapChannelsVector(true);
  ours(Bgra().data(), fast.data());
  kve::MapChannelsVector(was);
  if (plain != fast) {
    state.SkipWithError("the vector form differs from the plain form");
    return;
  }
  Pair(state, ours, theirs);
}

// The vector form on the calling thread alone: the channel map in one band.
void BM_BrightnessContrastOneBand_vs_eq(benchmark::State& state)
{
  Effect ours("Brightness & Contrast (KL plug-in SDK effect)", {{"Brightness", 0.1}, {"Contrast", 0.2}});
  Graph theirs("eq=brightness=0.1:contrast=1.2", AV_PIX_FMT_YUV420P);
  const size_t was = kve::MapChannelsBands(1);
  std::vector<uint8_t> plain(Bgra().size()), fast(Bgra().size());
  const bool vector = kve::MapChannelsVector(false);
  ours(Bgra().data(), plain.data());
  kve::MapChannelsVector(vector);
  ours(Bgra().data(), fast.data());
  if (plain != fast) state.SkipWithError("one band differs from the plain form");
  else Pair(state, ours, theirs);
  kve::MapChannelsBands(was);
}

// The plain per-pixel form, for the before-and-after.
void BM_BrightnessContrastPlain_vs_eq(benchmark::State& state)
{
  Effect ours("Brightness & Contrast (KL plug-in SDK effect)", {{"Brightness", 0.1}, {"Contrast", 0.2}});
  Graph theirs("eq=brightness=0.1:contrast=1.2", AV_PIX_FMT_YUV420P);
  const bool was = kve::MapChannelsVector(false);
  Pair(state, ours, theirs);
  kve::MapChannelsVector(was);
}

void BM_Sharpen_vs_unsharp(benchmark::State& state)
{
  Effect ours("Sharpen (KL plug-in SDK effect)", {});
  Graph theirs("unsharp", AV_PIX_FMT_YUV420P, 1);
  Pair(state, ours, theirs);
}

void BM_EdgeDetection_vs_edgedetect(benchmark::State& state)
{
  Effect ours("Edge Detection (KL plug-in SDK effect)", {});
  Graph theirs("edgedetect=mode=colormix", AV_PIX_FMT_GBRP, 1);
  Pair(state, ours, theirs);
}

} // namespace

BENCHMARK(BM_BrightnessContrast_vs_eq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrightnessContrastOneBand_vs_eq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrightnessContrastPlain_vs_eq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameCopy_vs_eq)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sharpen_vs_unsharp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdgeDetection_vs_edgedetect)->Unit(benchmark::kMillisecond);

namespace {

// The closing lines: each pair's medians over the repetitions.
class Ratios : public MedianReporter {
public:
  void Finalize() override
  {
    MedianReporter::Finalize();
    std::printf("\nOurs / libavfilter, medians per %dx%d frame (below 1: ours faster; cpu: every thread's):\n", W, H);
    for (const char* name : {"BM_BrightnessContrast_vs_eq", "BM_BrightnessContrastOneBand_vs_eq",
                             "BM_BrightnessContrastPlain_vs_eq", "BM_FrameCopy_vs_eq", "BM_Sharpen_vs_unsharp",
                             "BM_EdgeDetection_vs_edgedetect"}) {
      const BenchTime ours{MedianCounter(name, "ours_ms") * 1e-3, MedianCounter(name, "ours_cpu_ms") * 1e-3},
                      theirs{MedianCounter(name, "lavfi_ms") * 1e-3, MedianCounter(name, "lavfi_cpu_ms") * 1e-3};
      if (ours.ran() && theirs.ran()) std::printf("  %-34s %s\n", name + 3, BenchVersus(ours, theirs).c_str());
    }
  }
};

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
