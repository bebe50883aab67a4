// The MP4 export's encoding of 1080p pictures beside plain libav encoding
// the same pictures with the same settings (libx264 High, medium preset,
// rate factor 23, BT.709 limited range, the index at the front): what the
// writer layer of the share formats adds to ffmpeg's own work. The pictures
// are made before the clock starts; the writer gets them as the export's
// loop hands them over (BGRA rows, bottom-up) and encodes on its own
// thread, plain libav converts and encodes them in turn on one thread, as
// ffmpeg does for raw pictures. The closing line is the ratio of the two.
#include <benchmark/benchmark.h>

#include "benchmedian.h"
#include "klavwriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;
constexpr int kFrames = 24;

// Moving bars over a fine texture, so the encoder has real work.
const std::vector<std::vector<uint8_t>>& pictures()
{
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> v(kFrames);
    uint32_t seed = 12345;
    for (int k = 0; k < kFrames; ++k) {
      v[k].resize(size_t(W) * H * 4);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          seed = seed * 1664525u + 1013904223u;
          uint8_t* p = v[k].data() + (size_t(y) * W + x) * 4;
          const int bar = ((x + k * 24) / 120) & 7;
          p[0] = uint8_t(bar * 32 + (seed >> 28));
          p[1] = uint8_t((y * 255) / H);
          p[2] = uint8_t(((x + y + k * 8) & 255) ^ (bar * 16));
          p[3] = 255;
        }
    }
    return v;
  }();
  return frames;
}

std::string scratch(const char* name) { return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name; }

void BM_ShareWriterMp4(benchmark::State& state)
{
  const auto& frames = pictures();
  const std::string path = scratch("bench_share_writer.mp4");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    klavw::Settings s;
    s.width = W, s.height = H, s.rateNum = 25, s.rateDen = 1;
    std::string error;
    auto w = klavw::Writer::Open(s, fd, &error);
    if (!w) {
      state.SkipWithError(error.c_str());
      ::close(fd);
      break;
    }
    const ptrdiff_t row = ptrdiff_t(W) * 4;
    for (const auto& f : frames) w->picture(f.data() + row * (H - 1), -row);
    if (!w->finish()) state.SkipWithError(w->error().c_str());
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  ::unlink(path.c_str());
}
BENCHMARK(BM_ShareWriterMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2)->Repetitions(3);

// libx264 through libavcodec as ffmpeg would run it: convert, encode, mux.
void BM_PlainLibavMp4(benchmark::State& state)
{
  const auto& frames = pictures();
  const std::string path = scratch("bench_share_plain.mp4");
  for (auto _ : state) {
    AVFormatContext* fmt = nullptr;
    avformat_alloc_output_context2(&fmt, nullptr, "mp4", path.c_str());
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!fmt || !codec) {
      state.SkipWithError("no mp4 muxer or libx264");
      avformat_free_context(fmt);
      break;
    }
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = W, c->height = H;
    c->time_base = {1, 25};
    c->framerate = {25, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->field_order = AV_FIELD_PROGRESSIVE;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "profile", "high", 0);
    av_dict_set(&opts, "preset", "medium", 0);
    av_dict_set(&opts, "crf", "23", 0);
    avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    AVStream* st = avformat_new_stream(fmt, nullptr);
    avcodec_parameters_from_context(st->codecpar, c);
    st->time_base = c->time_base;
    avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
    AVDictionary* mux = nullptr;
    av_dict_set(&mux, "movflags", "+faststart", 0);
    const int header = avformat_write_header(fmt, &mux);
    av_dict_free(&mux);
    if (header < 0) {
      state.SkipWithError("the mp4 header could not be written");
      avcodec_free_context(&c);
      avio_closep(&fmt->pb);
      avformat_free_context(fmt);
      break;
    }
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND,
                                     nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                             1 << 16, 1 << 16);
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt, f->width = W, f->height = H;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
      while (avcodec_receive_packet(c, pkt) == 0) {
        av_packet_rescale_ts(pkt, c->time_base, st->time_base);
        pkt->stream_index = 0;
        av_interleaved_write_frame(fmt, pkt);
      }
    };
    int64_t pts = 0;
    for (const auto& src : frames) {
      av_frame_make_writable(f);
      const uint8_t* rows[1] = {src.data()};
      const int pitch[1] = {W * 4};
      sws_scale(sws, rows, pitch, 0, H, f->data, f->linesize);
      f->pts = pts++;
      avcodec_send_frame(c, f);
      drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_write_trailer(fmt);
    av_packet_free(&pkt);
    av_frame_free(&f);
    sws_freeContext(sws);
    avcodec_free_context(&c);
    avio_closep(&fmt->pb);
    avformat_free_context(fmt);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainLibavMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
  pictures();
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("MP4 export of %d pictures of %d x %d (cpu: every thread's):\n", kFrames, W, H);
    m.timeRatio("share writer / plain libav", "BM_ShareWriterMp4",
                "BM_PlainLibavMp4", 1.1);
  });
}
