// The media reader beside plain libav, on a long 1080p H.264 file with key
// pictures 250 frames apart and B-frames, in MP4 and in a transport stream:
// a 20-second clip made with ffmpeg when the program starts, repeated by
// "-stream_loop" and "-c copy" to TAV_BENCH_MINUTES (60 by default):
//  - a random frame: the reader's jump (seek, decode to the picture, one
//    conversion to 32-bit pixels) beside libavformat's seek back to the key
//    picture and libavcodec's decode forward to the same picture (frame
//    threads on), converted once by libswscale;
//  - playback (MP4): frames read in order at their times beside a plain decode
//    loop that converts every picture.
//  - 4K30 H.264 (TAV_BENCH_4K_SECONDS long, 10 by default) read in order
//    into the host's bottom-up pixels, quiet and with a busy process on
//    every processor, beside plain libav's decode and conversion
//    (plaindecode.h, one thread; and with frame threads like the reader's);
//  - one 4K conversion the ways its rows can be turned: straight, the
//    source walked upwards, the target walked upwards, and through the
//    padded rows either way.
// Each iteration times both on the same request; the counter "ratio" is the
// reader's time over libav's (the target: within 1.5 for random frames).

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "klmediareader.h"
#include "klpixelscale.h"
#include "plaindecode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A file ffmpeg makes from `args` (its inputs and encoding) in a folder of
// its own; `env` names the length in `unit`s, `length` by default.
std::string made(const char* name, const char* env, const char* unit, int length, double seconds,
                 const std::string& args)
{
  const char* asked = std::getenv(env);
  const int n = asked && std::atoi(asked) > 0 ? std::atoi(asked) : length;
  char dir[] = "/tmp/bench-mediareader-XXXXXX";
  const std::string p = std::string(mkdtemp(dir) ? dir : "/tmp") + "/" + name;
  const std::string cmd = "ffmpeg -v error -y " + args + " -t " + std::to_string(int(n * seconds)) + " '" + p + "'";
  std::fprintf(stderr, "making %s, %d %s...\n", name, n, unit);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
  return p;
}

// The long file in the container asked for ("mp4" or "ts").
const std::string& file(const std::string& container = "mp4")
{
  static const std::string dir = [] {
    char d[] = "/tmp/bench-mediareader-XXXXXX";
    return std::string(mkdtemp(d) ? d : "/tmp");
  }();
  static const std::string clip = [] {
    const std::string p = dir + "/clip.mp4";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                            "sine=sample_rate=48000 -t 20 -c:v libx264 -preset superfast -g 250 -keyint_min 250 "
                            "-bf 2 -pix_fmt yuv420p -c:a aac '" +
                            p + "'";
    std::fprintf(stderr, "making a 20-second 1080p H.264 clip...\n");
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
    return p;
  }();
  static std::map<std::string, std::string> longFiles;
  auto it = longFiles.find(container);
  if (it != longFiles.end()) return it->second;
  const char* env = std::getenv("TAV_BENCH_MINUTES");
  const int minutes = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  const std::string p = dir + "/long." + container;
  const std::string cmd = "ffmpeg -v error -y -stream_loop " + std::to_string(minutes * 3 - 1) + " -i '" + clip +
                          "' -c copy '" + p + "'";
  std::fprintf(stderr, "repeating it to %d minutes of %s...\n", minutes, container.c_str());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
  return longFiles.emplace(container, p).first->second;
}

// Plain libav: one open file, a decoder with frame threads, one conversion.
struct Plain {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* held = av_frame_alloc();
  SwsContext* sws = nullptr;
  int stream = -1;
  bool ok = false;
  explicit Plain(const std::string& path = file())
  {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0)
      return;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar);
    dec->pkt_timebase = fmt->streams[stream]->time_base;
    dec->thread_count = int(std::thread::hardware_concurrency());
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (int(i) != stream) fmt->streams[i]->discard = AVDISCARD_ALL;
    ok = avcodec_open2(dec, codec, nullptr) >= 0;
  }
  ~Plain()
  {
    sws_freeContext(sws);
    av_frame_free(&held);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
  void convert(const AVFrame* f, uint8_t* bgra)
  {
    sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), W, H, AV_PIX_FMT_BGRA,
                               klmedia::kScaleFlags, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {bgra};
    int stride[4] = {W * 4};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
  }
  // The picture covering pts: seek back to the key picture before it,
  // decode forward to the last picture at or before it.
  bool pictureAt(int64_t pts, uint8_t* bgra)
  {
    if (av_seek_frame(fmt, stream, pts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(dec);
    bool have = false, eof = false;
    for (;;) {
      const int r = avcodec_receive_frame(dec, frame);
      if (r >= 0) {
        if (frame->best_effort_timestamp > pts && have) break;
        av_frame_unref(held);
        av_frame_move_ref(held, frame);
        have = true;
        continue;
      }
      if (r == AVERROR_EOF || eof) break;
      if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(dec, nullptr);
        eof = true;
        continue;
      }
      if (pkt->stream_index == stream) avcodec_send_packet(dec, pkt);
      av_packet_unref(pkt);
    }
    if (have) convert(held, bgra);
    return have;
  }
};

void BM_RandomFrame(benchmark::State& state, const char* container)
{
  const std::string& path = file(container);
  klmedia::VideoReader reader;
  std::string error;
  Plain plain(path);
  if (!reader.open(path, &error) || !plain.ok) {
    state.SkipWithError(("the file does not open: " + error).c_str());
    return;
  }
  const klmedia::Facts& f = reader.facts();
  const AVRational tb = plain.fmt->streams[plain.stream]->time_base;
  std::vector<uint8_t> a(size_t(W) * H * 4), b(a.size());
  std::mt19937 random(11);
  std::uniform_real_distribution<double> time(0, f.videoEnd - 0.1);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t = time(random);
    auto start = Clock::now();
    if (!reader.seek(t, &error) || !reader.convert({a.data() + size_t(H - 1) * W * 4, -W * 4, W, H})) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double mine = secondsSince(start);
    start = Clock::now();
    plain.pictureAt(f.videoStart + int64_t(t / av_q2d(tb)), b.data());
    const double plainTime = secondsSince(start);
    state.SetIterationTime(mine);
    ours += mine, theirs += plainTime;
  }
  state.counters["libav_ms"] = benchmark::Counter(theirs * 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK_CAPTURE(BM_RandomFrame, mp4, "mp4")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_RandomFrame, ts, "ts")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

void BM_Playback1080p(benchmark::State& state)
{
  const int frames = 250;
  std::vector<uint8_t> a(size_t(W) * H * 4);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    klmedia::VideoReader reader;
    std::string error;
    if (!reader.open(file(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (int k = 0; k < frames; ++k) {
      reader.seek(k / reader.facts().frameRate, &error);
      reader.convert({a.data() + size_t(H - 1) * W * 4, -W * 4, W, H});
    }
    const double mine = secondsSince(start);
    start = Clock::now();
    {
      Plain plain;
      int got = 0;
      while (got < frames && av_read_frame(plain.fmt, plain.pkt) >= 0) {
        if (plain.pkt->stream_index == plain.stream && avcodec_send_packet(plain.dec, plain.pkt) >= 0)
          while (got < frames && avcodec_receive_frame(plain.dec, plain.frame) >= 0) {
            plain.convert(plain.frame, a.data());
            ++got;
          }
        av_packet_unref(plain.pkt);
      }
    }
    const double plainTime = secondsSince(start);
    state.SetIterationTime(mine);
    ours += mine, theirs += plainTime;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["libav_fps"] = theirs > 0 ? double(state.iterations()) * frames / theirs : 0;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_Playback1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

const std::string& file4k()
{
  static const std::string path = made("uhd.mp4", "TAV_BENCH_4K_SECONDS", "seconds", 10, 1,
                                       "-f lavfi -i testsrc2=size=3840x2160:rate=30 -c:v libx264 -preset superfast "
                                       "-g 60 -bf 2 -pix_fmt yuv420p");
  return path;
}

// A process per processor that only spins, at the normal priority, for as
// long as the object lives.
class Busy {
public:
  explicit Busy(bool on)
  {
    for (unsigned i = 0; on && i < std::thread::hardware_concurrency(); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (unsigned long n = 0;; ++n) benchmark::DoNotOptimize(n);
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~Busy()
  {
    for (pid_t pid : m_pids) kill(pid, SIGKILL);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

private:
  std::vector<pid_t> m_pids;
};

// Arguments: busy (0, 1); the way: 0 the reader, 1 plain libav on one thread,
// 2 plain libav with the reader's frame threads.
void BM_Playback4K(benchmark::State& state)
{
  const bool busy = state.range(0) != 0;
  const int way = int(state.range(1));
  constexpr int w = 3840, h = 2160;
  std::vector<uint8_t> a(size_t(w) * h * 4);
  const std::string& path = file4k();
  int64_t frames = 0;
  double spent = 0;
  for (auto _ : state) {
    Busy load(busy);
    const auto start = Clock::now();
    if (way == 0) {
      klmedia::VideoReader reader;
      std::string error;
      if (!reader.open(path, &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      const klmedia::Facts& f = reader.facts();
      const int count = int(f.videoEnd * f.frameRate + 0.5);
      for (int k = 0; k < count; ++k) {
        if (!reader.seek((k + 0.5) / f.frameRate, &error) ||
            !reader.convert({a.data() + size_t(h - 1) * w * 4, -w * 4, w, h})) {
          state.SkipWithError(error.c_str());
          return;
        }
        ++frames;
      }
    } else {
      PlainDecoder plain(path, w, h, AV_PIX_FMT_BGRA, 4);
      if (way == 2) {
        // Opened again with frame threads, as the reader opens its decoder.
        avcodec_free_context(&plain.dec);
        const AVStream* st = plain.fmt->streams[plain.stream];
        plain.dec = avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id));
        avcodec_parameters_to_context(plain.dec, st->codecpar);
        plain.dec->thread_count = int(std::min(16u, std::thread::hardware_concurrency()));
        plain.dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        plain.ok = plain.ok && avcodec_open2(plain.dec, nullptr, nullptr) >= 0;
      }
      if (!plain.ok) {
        state.SkipWithError("libav does not open the file");
        return;
      }
      while (plain.next()) {
        plain.convert();
        ++frames;
      }
    }
    const double t = secondsSince(start);
    state.SetIterationTime(t);
    spent += t;
  }
  state.counters["fps"] = spent > 0 ? double(frames) / spent : 0;
}
BENCHMARK(BM_Playback4K)
    ->ArgNames({"busy", "way"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// One 4K picture of the file into 32-bit pixels. way: 0 top-down (no turn,
// the yardstick), 1 bottom-up by walking the source upwards, 2 bottom-up by
// walking the target upwards, 3 bottom-up through the padded conversion
// (turned as it is copied out), 4 top-down through the padded conversion
// (only the last rows copied).
void BM_Convert4K(benchmark::State& state)
{
  const int way = int(state.range(0));
  constexpr int w = 3840, h = 2160;
  PlainDecoder plain(file4k(), w, h, AV_PIX_FMT_BGRA, 4);
  if (!plain.ok || !plain.next()) {
    state.SkipWithError("libav does not decode the file");
    return;
  }
  const AVFrame* f = plain.frame;
  SwsContext* sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), w, h, AV_PIX_FMT_BGRA,
                                   klmedia::kScaleFlags, nullptr, nullptr, nullptr);
  pixelscale::PaddedScale padded;
  std::vector<uint8_t> out(size_t(w) * h * 4 + 64);
  uint8_t* const bottom = out.data() + size_t(h - 1) * w * 4;
  for (auto _ : state) {
    if (way >= 3) {
      uint8_t* dst[4] = {way == 3 ? bottom : out.data()};
      const int stride[4] = {way == 3 ? -w * 4 : w * 4};
      padded.run(sws, f, AV_PIX_FMT_BGRA, w, h, dst, stride);
    } else if (way == 1) {
      const uint8_t* src[4] = {};
      int srcStride[4] = {};
      for (int p = 0; p < 3; ++p) {
        const int rows = p ? (f->height + 1) / 2 : f->height;
        src[p] = f->data[p] + ptrdiff_t(f->linesize[p]) * (rows - 1);
        srcStride[p] = -f->linesize[p];
      }
      uint8_t* dst[4] = {out.data()};
      const int stride[4] = {w * 4};
      sws_scale(sws, src, srcStride, 0, h, dst, stride);
    } else {
      uint8_t* dst[4] = {way == 2 ? bottom : out.data()};
      const int stride[4] = {way == 2 ? -w * 4 : w * 4};
      sws_scale(sws, f->data, f->linesize, 0, h, dst, stride);
    }
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_Convert4K)->ArgName("way")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

} // namespace
