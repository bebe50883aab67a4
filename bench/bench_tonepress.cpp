// The MPEG audio encoder filter in a graph (a source pushing stereo 48000 Hz
// PCM, the filter at Layer II 192 kbit/s, a sink taking the stream) beside
// libavcodec's libtwolame encoder fed the same PCM in this program: the
// filter should reach at least 0.9 of its samples per second.
#include "benchgraphends.h"
#include "benchmedian.h"
#include "mpegaudioencoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>

using namespace fg;

namespace {

// A push carries 4800 sample frames, a tenth of a second, so the ten seconds go through the graph
// in 100 equal pushes.
constexpr int kRate = 48000, kSeconds = 10, kChunk = 4800; // sample frames a sample

// Built on the first call and kept, so both benchmarks encode the same 480,000 interleaved stereo
// frames. The right channel peaks below 9500, well inside int16_t, so the casts cannot overflow.
const std::vector<int16_t>& pcm()
{
  static const std::vector<int16_t> p = [] {
    std::vector<int16_t> v(size_t(kRate) * kSeconds * 2);
    for (size_t i = 0; i < v.size() / 2; ++i) {
      v[2 * i] = int16_t(9000 * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
      v[2 * i + 1] = int16_t(9000 * std::sin(2 * M_PI * 1234.0 * double(i) / kRate) + 500 * std::sin(double(i)));
    }
    return v;
  }();
  return p;
}

// The block is 4 bytes, two channels of 2 bytes each, which makes 192,000 bytes a second; these
// fields must change together with the sample layout of pcm().
MediaType pcmType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = kRate;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = kRate * 4;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

// Each iteration makes, connects, runs and stops a new graph, so the setup and teardown are timed
// along with the encoding.
void BM_FilterInGraph(benchmark::State& state)
{
  size_t bytes = 0;
  for (auto _ : state) {
    FilterGraph graph;
    auto source = std::make_shared<BenchSource>(pcmType(), long(kChunk) * 4);
    auto encoder = std::make_shared<klmpenc::CMpegAudioEncoder>();
    auto sink = std::make_shared<BenchSink>();
    graph.AddFilter(source, "source");
    graph.AddFilter(encoder, "encoder");
    graph.AddFilter(sink, "sink");
    if (graph.ConnectDirect(source->GetPin(0), encoder->GetPin(0), nullptr) != S_OK ||
        graph.ConnectDirect(encoder->GetPin(1), sink->GetPin(0), nullptr) != S_OK)
      return state.SkipWithError("graph");
    encoder->SetLayer(2);
    encoder->SetMode(0);
    encoder->SetBitrateIndex(10); // 192 kbit/s
    if (graph.Run() != S_OK) return state.SkipWithError("run");
    const size_t frames = pcm().size() / 2;
    // The offset counts sample frames: times 2 it steps through the int16_t values, times 4 it
    // gives bytes. The minimum matters only if kChunk stops dividing the length evenly.
    for (size_t at = 0; at < frames; at += kChunk)
      if (source->push(pcm().data() + 2 * at, std::min<size_t>(kChunk, frames - at) * 4) != S_OK)
        return state.SkipWithError("sample");
    source->end();
    graph.Stop();
    bytes = sink->bytes;
  }
  state.counters["bytes"] = double(bytes);
  // Items are stereo sample frames, not single values, in both benchmarks.
  state.SetItemsProcessed(state.iterations() * int64_t(pcm().size() / 2));
}
// The graph runs the filter on its own thread: processor time is the whole
// process's.
BENCHMARK(BM_FilterInGraph)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3);

void BM_PlainLibtwolame(benchmark::State& state)
{
  size_t bytes = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libtwolame");
    if (!codec) return state.SkipWithError("no libtwolame");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = kRate;
    // Interleaved samples, as pcm() holds them, so one copy into data[0] fills a frame.
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 2);
    c->time_base = {1, kRate};
    c->bit_rate = 192000;
    av_opt_set_int(c->priv_data, "mode", 0, 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return state.SkipWithError("open");
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    bytes = 0;
    // Takes packets until the encoder has none ready: it either wants more input or, after the
    // flush, has ended.
    auto drain = [&] {
      while (avcodec_receive_packet(c, p) == 0) {
        bytes += size_t(p->size);
        av_packet_unref(p);
      }
    };
    const size_t frames = pcm().size() / 2, n = size_t(c->frame_size);
    // Only whole codec frames are sent. At Layer II's 1152 samples that is 416 frames, and the
    // last 768 samples stay out.
    for (size_t at = 0; at + n <= frames; at += n) {
      f->nb_samples = int(n);
      f->format = c->sample_fmt;
      av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
      // The buffer is sized from the sample count, format and layout, so those come first;
      // av_frame_unref resets them, hence setting them on every pass.
      av_frame_get_buffer(f, 0);
      std::memcpy(f->data[0], pcm().data() + 2 * at, n * 4);
      f->pts = int64_t(at);
      avcodec_send_frame(c, f);
      av_frame_unref(f);
      drain();
    }
    // A null frame tells the encoder that the input has ended, so the last drain also gets the
    // packets it still held.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
  }
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations() * int64_t(pcm().size() / 2));
}
BENCHMARK(BM_PlainLibtwolame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
  // The bound is on time, the inverse of speed: 0.9 of the samples per second means at most 1 /
  // 0.9, about 1.11 times libtwolame's time.
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Median time per run (cpu: every thread's):\n");
    m.timeRatio("filter in a graph / libtwolame", "BM_FilterInGraph", "BM_PlainLibtwolame", 1 / 0.9);
  });
}
