// Reading an MPEG-2 program stream (352 x 288, 10 s at 25 frames per second,
// a key picture every 15) through kpx.io-mpstream, beside a plain
// libavformat/libavcodec decode loop over the same file that converts every
// picture to the same blue, green, red rows: every frame in order, and frames
// picked at random. The module seeks to the key picture before the frame; the
// plain loop seeks by time stamp two groups of pictures earlier, since the
// demuxer does not land on key pictures, and decodes forward.
// items_per_second is frames delivered per second. The file is made with
// ffmpeg when the program starts.
//
// The media probe of a long file (five minutes of the same stream, about
// 150 MB): the counts from its start and its end; bytes_read is what the
// probe read.
//
// A frame at a random time of a long file (ten minutes of 352 x 288 MPEG-2 at
// 400 kbit/s, a key picture every 15, Layer II sound; about 35 MB): the
// module's open reader, beside ffmpeg's own seek to the frame's time stamp
// (avformat_seek_file, which lands before it) and decode up to the frame.
// bytes_per_frame is what the program read from files for each frame.

#include <benchmark/benchmark.h>

#include "plaindecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "mpstream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 352, H = 288, Frames = 250;

// An MPEG-2 program stream of ffmpeg's moving test pattern at 352 x 288
// and a tone, made in a folder of its own: the seconds, and the rest of the
// arguments.
std::string made(int seconds, const std::string& args)
{
  char dir[] = "/tmp/bench-mpstream-XXXXXX";
  const std::string p = std::string(mkdtemp(dir) ? dir : "/tmp") + "/bench.mpg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
                          "sine=sample_rate=48000 -t " +
                          std::to_string(seconds) + " -c:v mpeg2video -g 15 -bf 2 " + args + " -f mpeg '" + p + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
  return p;
}

const std::string& file()
{
  static const std::string path = made(10, "-b:v 4M -c:a mp2");
  return path;
}

// --- the module, over a host of two services ----------------------------------

const std::string* g_media = nullptr; // the file the module opens

int mediaProp(KLInstance*, KLMedia*, int, int set, const char* key, char* text, double*, int32_t*)
{
  if (set || std::strcmp(key, "fullfname") != 0 || !text) return 0;
  std::snprintf(text, KL_MEDIA_TEXT_MAX, "%s", (g_media ? *g_media : file()).c_str());
  return 1;
}
int setError(KLInstance*, const char*) { return 1; }

struct Module {
  KLHostServices host{};
  KLInstance inst{};
  void* h = nullptr;
  std::vector<uint32_t> pixels = std::vector<uint32_t>(size_t(W) * H);
  explicit Module(const std::string& path = file())
  {
    g_media = &path;
    host.KLMediaProp = mediaProp;
    host.KLSetLocalError = setError;
    inst.Services = &host;
    h = klmpstream::Open(&inst, nullptr);
  }
  ~Module() { klmpstream::Close(&inst, h); }
  bool frame(int k) { return klmpstream::VideoGetFrameBuf(&inst, h, (k + 0.5) / 25, pixels.data(), W, H, W) == H; }
  const klmpstream::Context* context() const { return static_cast<const klmpstream::Context*>(h); }
};

// The bytes this process has read from files so far.
int64_t bytesRead()
{
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

void BM_ModuleSequential(benchmark::State& state)
{
  Module m;
  if (!m.h) return state.SkipWithError("open failed");
  int k = 0;
  for (auto _ : state) {
    if (!m.frame(k)) return state.SkipWithError("frame failed");
    k = (k + 1) % Frames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleSequential);

void BM_ModuleRandom(benchmark::State& state)
{
  Module m;
  if (!m.h) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  for (auto _ : state)
    if (!m.frame(int(rng() % Frames))) return state.SkipWithError("frame failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleRandom);

// --- plain libavformat/libavcodec -----------------------------------------------

struct Plain : PlainDecoder {
  Plain() : PlainDecoder(file(), W, H, AV_PIX_FMT_BGR24, 3) {}
  bool rewind(int64_t ts) { return seek(ts); }
};

void BM_PlainSequential(benchmark::State& state)
{
  Plain p;
  if (!p.ok) return state.SkipWithError("open failed");
  for (auto _ : state) {
    if (!p.next()) {
      p.rewind(p.start);
      if (!p.next()) return state.SkipWithError("decode failed");
    }
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSequential);

void BM_PlainRandom(benchmark::State& state)
{
  Plain p;
  if (!p.ok) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  for (auto _ : state) {
    const int64_t ts = p.start + int64_t(rng() % Frames) * p.step;
    // The demuxer seeks by time stamp, not to a key picture: go back two
    // pictures' groups and decode forward.
    if (!p.rewind(std::max(p.start, ts - 30 * p.step))) return state.SkipWithError("seek failed");
    bool got = false;
    while ((got = p.next()) && (p.frame->pts == AV_NOPTS_VALUE || p.frame->pts < ts)) {
    }
    if (!got) return state.SkipWithError("decode failed");
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRandom);

// --- the probe of a long file ---------------------------------------------------

const std::string& longFile()
{
  static const std::string path = made(300, "-b:v 4M -c:a mp2");
  return path;
}

// Counts the long file's frames by a probe.
// A copy of path under a name of its own, made and later removed outside
// the timing: a file no reader of the program has learnt yet.
struct FreshCopy {
  benchmark::State& state;
  std::string name;
  bool ok = true;
  FreshCopy(benchmark::State& s, const std::string& path, int n)
      : state(s), name(path + "." + std::to_string(n) + ".mpg")
  {
    state.PauseTiming();
    // Written out before it is read, so that its reading does not wait on
    // the writing.
    ok = std::system(("cp '" + path + "' '" + name + "' && sync '" + name + "'").c_str()) == 0;
    state.ResumeTiming();
  }
  ~FreshCopy()
  {
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
};

void BM_ProbeLong(benchmark::State& state)
{
  int64_t frames = 0, read = 0;
  int n = 0;
  for (auto _ : state) {
    // The probe keeps what it learnt: each reads a file of its own.
    FreshCopy copy(state, longFile(), n++);
    if (!copy.ok) return state.SkipWithError("copy failed");
    klmedia::Facts f;
    std::string error;
    const int64_t before = bytesRead();
    if (!klmedia::probeFile(copy.name, &f, &error)) return state.SkipWithError(error.c_str());
    read = bytesRead() - before;
    frames = std::lround(f.videoEnd * f.frameRate);
  }
  state.counters["frames"] = double(frames);
  state.counters["bytes_read"] = double(read);
}
BENCHMARK(BM_ProbeLong)->Unit(benchmark::kMillisecond)->Iterations(5);

// --- a frame at a random time of a long file --------------------------------------

constexpr int LongFrames = 600 * 25;

const std::string& tenMinutes()
{
  static const std::string path = made(600, "-b:v 400k -c:a mp2 -b:a 64k");
  return path;
}

void BM_LongModuleRandomFrame(benchmark::State& state)
{
  Module m(tenMinutes());
  if (!m.h || m.context()->frameCount != LongFrames) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  const int64_t before = bytesRead();
  for (auto _ : state)
    if (!m.frame(int(rng() % LongFrames))) return state.SkipWithError("frame failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] =
      double(bytesRead() - before) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_LongModuleRandomFrame)->Unit(benchmark::kMillisecond);

void BM_LongPlainSeekRandomFrame(benchmark::State& state)
{
  PlainDecoder p(tenMinutes(), W, H, AV_PIX_FMT_BGR24, 3);
  if (!p.ok) return state.SkipWithError("open failed");
  std::mt19937 rng(7);
  for (auto _ : state) {
    const int64_t ts = p.start + int64_t(rng() % LongFrames) * p.step;
    if (!p.seek(ts)) return state.SkipWithError("seek failed");
    bool got = false;
    while ((got = p.next()) && (p.frame->pts == AV_NOPTS_VALUE || p.frame->pts < ts)) {
    }
    if (!got) return state.SkipWithError("decode failed");
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongPlainSeekRandomFrame)->Unit(benchmark::kMillisecond);

// The module's open of the long file: what it reads, and its time, once per
// file per program (later opens find what the first learnt).
void BM_LongModuleFirstOpen(benchmark::State& state)
{
  int n = 0;
  int64_t read = 0;
  for (auto _ : state) {
    FreshCopy copy(state, tenMinutes(), n++);
    if (!copy.ok) return state.SkipWithError("copy failed");
    const int64_t before = bytesRead();
    Module m(copy.name);
    if (!m.h) return state.SkipWithError("open failed");
    read = bytesRead() - before;
  }
  state.counters["bytes_read"] = double(read);
}
BENCHMARK(BM_LongModuleFirstOpen)->Unit(benchmark::kMillisecond)->Iterations(5);


} // namespace
