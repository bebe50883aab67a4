// The media reader beside plain libav, on a long 1080p H.264 file with key
// pictures 250 frames apart and B-frames, in MP4 and in a transport stream:
// a 20-second clip made with ffmpeg when the program starts, repeated by
// "-stream_loop" and "-c copy" to TAV_BENCH_MINUTES (60 by default):
//  - a random frame: the reader's jump (seek, decode to the picture, one
//    conversion to 32-bit pixels) beside libavformat's seek back to the key
//    picture and libavcodec's decode forward to the same picture (frame
//    threads on), converted once by libswscale;
//  - playback (MP4): frames read in order at their times beside a plain
//    decode loop that converts every picture.
// Each iteration times both on the same request; the counter "ratio" is the
// reader's time over libav's (the target: within 1.5 for random frames).

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "klmediareader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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
  static std::map<std::string, std::string> made;
  auto it = made.find(container);
  if (it != made.end()) return it->second;
  const char* env = std::getenv("TAV_BENCH_MINUTES");
  const int minutes = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  const std::string p = dir + "/long." + container;
  const std::string cmd = "ffmpeg -v error -y -stream_loop " + std::to_string(minutes * 3 - 1) + " -i '" + clip +
                          "' -c copy '" + p + "'";
  std::fprintf(stderr, "repeating it to %d minutes of %s...\n", minutes, container.c_str());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
  return made.emplace(container, p).first->second;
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

} // namespace
