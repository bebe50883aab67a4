// Reading a type-1 DV AVI frame and decoding it to BGRA, and taking its
// sound, per frame: through kpx.io_dvwrap's reader, the DV codec layer and
// the DV frame audio, beside libavformat's AVI demuxer with libavcodec's
// decoder and libswscale (the library a user would otherwise pick). The file
// is 25 frames of ffmpeg's test pattern with a tone, made once by ffmpeg.
//
// BM_ImportVsFfmpeg: every frame of a 20 s file (500 frames) read and decoded
// to BGRA through the module's reader and the codec layer, beside ffmpeg
// decoding the same file to BGRA as a child process on one thread; the
// program and its child run on one core. vs_ffmpeg is our time as a multiple
// of ffmpeg's (the median row with --benchmark_repetitions). The pictures are
// compared with ffmpeg's first before any timing.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "dvwrap.h"
#include "kldvcodec.h"
#include "tests/support/dvavifile.h"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>

namespace {

const std::string& file()
{
  static const std::string path = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "tav-bench-dvwrap").string();
    std::filesystem::create_directories(dir);
    const std::string avi = dir + "/bench.avi";
    dvavi::write(avi, dvavi::framesOf(dvavi::makeDv(dir + "/bench.dif", 25)));
    return avi;
  }();
  return path;
}

constexpr int kFrames = 25;

void BM_DvwrapFrameToBgra(benchmark::State& state)
{
  kldvwrap::Handle h;
  h.f = std::fopen(file().c_str(), "rb");
  if (!h.f || !kldvwrap::ReadLayout(h.f, &h.layout)) return state.SkipWithError("no file");
  std::vector<uint8_t> pic(size_t(720) * 576 * 4);
  int64_t n = 0;
  for (auto _ : state) {
    kldvwrap::ReadFrame(&h, n++ % kFrames);
    h.decoder.decode(h.audio.buffer(), 144000, pic.data() + size_t(720) * 575 * 4, -720 * 4, 720, 576);
    benchmark::DoNotOptimize(pic.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DvwrapFrameToBgra);

void BM_DvwrapExtractAudio(benchmark::State& state)
{
  kldvwrap::Handle h;
  h.f = std::fopen(file().c_str(), "rb");
  if (!h.f || !kldvwrap::ReadLayout(h.f, &h.layout)) return state.SkipWithError("no file");
  uint8_t pcm[klio::DvFrameAudio::kOutputBytes];
  int64_t n = 0;
  for (auto _ : state) {
    kldvwrap::ReadFrame(&h, n++ % kFrames);
    benchmark::DoNotOptimize(h.audio.extractAudio(pcm));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DvwrapExtractAudio);

// libavformat's reading of the same file, from the start again after the
// last frame; `video` decodes pictures to BGRA, else the sound packets are
// taken (the DV demuxer's own extraction).
struct Libav {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  SwsContext* sws = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int stream = -1;
  explicit Libav(bool video)
  {
    if (avformat_open_input(&fmt, file().c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(fmt, nullptr);
    stream = av_find_best_stream(fmt, video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video && stream >= 0) {
      const AVCodec* c = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
      dec = avcodec_alloc_context3(c);
      avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
      dec->thread_count = 1;
      avcodec_open2(dec, c, nullptr);
    }
  }
  ~Libav()
  {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  bool next()
  {
    for (;;) {
      if (av_read_frame(fmt, pkt) < 0) {
        av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
        continue;
      }
      if (pkt->stream_index == stream) return true;
      av_packet_unref(pkt);
    }
  }
};

void BM_LibavFrameToBgra(benchmark::State& state)
{
  Libav av(true);
  if (!av.dec) return state.SkipWithError("no decoder");
  std::vector<uint8_t> pic(size_t(720) * 576 * 4);
  for (auto _ : state) {
    av.next();
    avcodec_send_packet(av.dec, av.pkt);
    av_packet_unref(av.pkt);
    if (avcodec_receive_frame(av.dec, av.frame) < 0) continue;
    av.sws = sws_getCachedContext(av.sws, 720, 576, AVPixelFormat(av.frame->format), 720, 576, AV_PIX_FMT_BGRA,
                                  kldv::kSwsFlags, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {pic.data() + size_t(720) * 575 * 4};
    int stride[4] = {-720 * 4};
    sws_scale(av.sws, av.frame->data, av.frame->linesize, 0, 576, dst, stride);
    av_frame_unref(av.frame);
    benchmark::DoNotOptimize(pic.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibavFrameToBgra);

void BM_LibavAudio(benchmark::State& state)
{
  Libav av(false);
  if (av.stream < 0) return state.SkipWithError("no sound");
  for (auto _ : state) {
    av.next();
    benchmark::DoNotOptimize(av.pkt->data);
    av_packet_unref(av.pkt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibavAudio);

const std::string& longFile()
{
  static const std::string path = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "tav-bench-dvwrap").string();
    std::filesystem::create_directories(dir);
    const std::string avi = dir + "/long.avi";
    dvavi::write(avi, dvavi::framesOf(dvavi::makeDv(dir + "/long.dif", 500)));
    std::filesystem::remove(dir + "/long.dif");
    return avi;
  }();
  return path;
}

// Reads and decodes every frame of the file into pic; the frames read.
int64_t importAll(const std::string& path, std::vector<uint8_t>& pic)
{
  kldvwrap::Handle h;
  h.f = std::fopen(path.c_str(), "rb");
  if (!h.f || !kldvwrap::ReadLayout(h.f, &h.layout)) return -1;
  int64_t n = 0;
  for (; n < h.layout.frameCount; ++n) {
    if (kldvwrap::ReadFrame(&h, n) != 1) return -1;
    h.decoder.decode(h.audio.buffer(), h.layout.frameSize, pic.data() + size_t(720) * 575 * 4, -720 * 4, 720, 576);
    benchmark::DoNotOptimize(pic.data());
  }
  return n;
}

void BM_ImportVsFfmpeg(benchmark::State& state)
{
  const std::string& path = longFile();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  sched_setaffinity(0, sizeof one, &one); // the child inherits it
  const std::string ffmpeg =
      "ffmpeg -v error -threads 1 -i " + dvavi::quoted(path) + " -sws_flags bicubic -pix_fmt bgra -f rawvideo ";
  std::vector<uint8_t> pic(size_t(720) * 576 * 4);
  {
    // The first frame as ffmpeg decodes it, bottom-up like ours.
    kldvwrap::Handle h;
    h.f = std::fopen(path.c_str(), "rb");
    const std::string want = dvavi::run(ffmpeg + "-frames:v 1 -");
    if (!h.f || !kldvwrap::ReadLayout(h.f, &h.layout) || kldvwrap::ReadFrame(&h, 0) != 1 || want.size() != pic.size())
      return state.SkipWithError("no first frame");
    h.decoder.decode(h.audio.buffer(), h.layout.frameSize, pic.data() + size_t(720) * 575 * 4, -720 * 4, 720, 576);
    for (int y = 0; y < 576; ++y)
      if (std::memcmp(pic.data() + size_t(575 - y) * 720 * 4, want.data() + size_t(y) * 720 * 4, 720 * 4) != 0)
        return state.SkipWithError("our first frame is not ffmpeg's");
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (importAll(path, pic) != 500) return state.SkipWithError("import failed");
    auto t1 = std::chrono::steady_clock::now();
    if (std::system((ffmpeg + "-y /dev/null").c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  sched_setaffinity(0, sizeof all, &all);
  state.counters["ours_s"] = ours / double(state.iterations());
  state.counters["ffmpeg_s"] = theirs / double(state.iterations());
  state.counters["vs_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_ImportVsFfmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace
