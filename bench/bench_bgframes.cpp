// Frame files of the background render on a 720 x 576 frame: encoding,
// decoding and both together, for a flat frame, a camera-like one (smooth
// gradients with sensor noise of about 1.4 levels, so that fewer than one
// neighbour in a hundred repeats) and the camera-like one with a sky above:
// the top two fifths flat-ish with weaker noise, where about one neighbour
// in 27 repeats and packets are short. Beside them a memory copy of the same
// bytes. The coder runs with SSE2 (level 1) and AVX2 (level 2) where the
// processor has it. Throughput is counted in frame bytes (bytes_per_second)
// and frames (items_per_second); vs_memcpy is the speed as a fraction of a
// memory copy of the frame timed in the same benchmark just before it (1 is
// copy speed). Each frame is checked to decode to itself before timing.
//
// Encoding and decoding each read and write a frame's bytes once, so the two
// together move what two copies move: BM_MemcpyTwice (frame to a file-sized
// buffer, then on to a third) shows where that bound lies on the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "render/klbackground.h"
#include "platform/pixel/klpixel.h"

namespace {

constexpr int W = 720, H = 576;
constexpr size_t kPixels = size_t(W) * H, kBytes = kPixels * 4;

using Bytes = std::vector<uint8_t>;

Bytes Flat()
{
  Bytes b(kBytes);
  for (size_t i = 0; i < kPixels; ++i) std::memcpy(&b[i * 4], "\x20\x40\x80\xFF", 4);
  return b;
}

Bytes Camera(bool sky)
{
  std::mt19937 rng(1);
  Bytes b(kBytes);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &b[(size_t(y) * W + x) * 4];
      if (sky && y < H * 2 / 5) {
        const int base[3] = {200 + y * 40 / H, 150 + x * 20 / W, 110};
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(base[c] + int(rng() % 3) - 1);
      } else {
        const int base[3] = {x * 255 / W, y * 255 / H, (x + y) * 255 / (W + H)};
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(base[c] + int(rng() % 5) - 2, 0, 255));
      }
      p[3] = 255;
    }
  return b;
}

const Bytes& Frame(int kind)
{
  static const Bytes flat = Flat(), camera = Camera(false), sky = Camera(true);
  return kind == 0 ? flat : kind == 1 ? camera : sky;
}

// Sets the coder's vector width for one benchmark; false when the processor
// lacks it.
class Level {
public:
  explicit Level(benchmark::State& state) : best_(PixelSetSimdLevel(99))
  {
    ok_ = PixelSetSimdLevel(int(state.range(1))) == state.range(1);
    if (!ok_) state.SkipWithError("the processor lacks this vector width");
  }
  ~Level() { PixelSetSimdLevel(best_); }
  bool ok() const { return ok_; }

private:
  int best_;
  bool ok_;
};


Bytes EncodeFile(const Bytes& px)
{
  Bytes file(klbg::kHeaderBytes + klbg::EncodedMax(kPixels));
  klbg::WriteHeader(file.data(), 0, 0, W, H);
  file.resize(klbg::kHeaderBytes + klbg::Encode(px.data(), kPixels, file.data() + klbg::kHeaderBytes));
  return file;
}

void Check(const Bytes& px)
{
  const Bytes file = EncodeFile(px);
  Bytes back(kBytes);
  if (klbg::Decode(file.data(), file.size(), W, H, back.data()) != klbg::Read::Ok || back != px) std::abort();
}

// Seconds one memory copy of the frame takes: the median of a few batches.
double CopySeconds(const Bytes& src)
{
  Bytes dst(kBytes);
  std::vector<double> batches;
  for (int b = 0; b < 7; ++b) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      std::memcpy(dst.data(), src.data(), kBytes);
      benchmark::ClobberMemory();
    }
    batches.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

// Frames and bytes a second; with a copy time, also the frame's copy time
// over ours (the loop is timed from start to end: for (auto _ : state) at
// the end of the loop stops the benchmark's own clock too).
class Timing {
public:
  explicit Timing(double copySeconds = 0) : copy_(copySeconds), t0_(std::chrono::steady_clock::now()) {}
  void Count(benchmark::State& state) const
  {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    state.SetItemsProcessed(int64_t(state.iterations()));
    if (copy_ > 0 && t > 0) state.counters["vs_memcpy"] = copy_ * double(state.iterations()) / t;
  }

private:
  double copy_;
  std::chrono::steady_clock::time_point t0_;
};

void BM_Memcpy(benchmark::State& state)
{
  const Bytes& src = Frame(int(state.range(0)));
  Bytes dst(kBytes);
  const Timing timing;
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::ClobberMemory();
  }
  timing.Count(state);
}

void BM_MemcpyTwice(benchmark::State& state)
{
  const Bytes& src = Frame(int(state.range(0)));
  const double copy = CopySeconds(src);
  Bytes mid(kBytes), dst(kBytes);
  const Timing timing(copy);
  for (auto _ : state) {
    std::memcpy(mid.data(), src.data(), kBytes);
    std::memcpy(dst.data(), mid.data(), kBytes);
    benchmark::ClobberMemory();
  }
  timing.Count(state);
}

void BM_Encode(benchmark::State& state)
{
  const Level level(state);
  if (!level.ok()) return;
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  const double copy = CopySeconds(px);
  Bytes out(klbg::EncodedMax(kPixels));
  size_t size = 0;
  const Timing timing(copy);
  for (auto _ : state) {
    size = klbg::Encode(px.data(), kPixels, out.data());
    benchmark::DoNotOptimize(size);
  }
  state.counters["file_bytes"] = double(size + klbg::kHeaderBytes);
  timing.Count(state);
}

void BM_Decode(benchmark::State& state)
{
  const Level level(state);
  if (!level.ok()) return;
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  const double copy = CopySeconds(px);
  const Bytes file = EncodeFile(px);
  Bytes out(kBytes);
  const Timing timing(copy);
  for (auto _ : state) {
    benchmark::DoNotOptimize(klbg::Decode(file.data(), file.size(), W, H, out.data()));
    benchmark::ClobberMemory();
  }
  timing.Count(state);
}

void BM_EncodeDecode(benchmark::State& state)
{
  const Level level(state);
  if (!level.ok()) return;
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  const double copy = CopySeconds(px);
  Bytes file(klbg::kHeaderBytes + klbg::EncodedMax(kPixels)), out(kBytes);
  klbg::WriteHeader(file.data(), 0, 0, W, H);
  const Timing timing(copy);
  for (auto _ : state) {
    const size_t n = klbg::Encode(px.data(), kPixels, file.data() + klbg::kHeaderBytes);
    benchmark::DoNotOptimize(klbg::Decode(file.data(), klbg::kHeaderBytes + n, W, H, out.data()));
    benchmark::ClobberMemory();
  }
  timing.Count(state);
}

}  // namespace

// Frame: 0 flat, 1 camera-like, 2 camera-like with a sky. Level: 1 SSE2, 2 AVX2.
#define FRAMES(name) \
  BENCHMARK(name)->ArgNames({"frame", "level"})->ArgsProduct({{0, 1, 2}, {1, 2}})
BENCHMARK(BM_Memcpy)->ArgName("frame")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_MemcpyTwice)->ArgName("frame")->Arg(0)->Arg(1)->Arg(2);
FRAMES(BM_Encode);
FRAMES(BM_Decode);
FRAMES(BM_EncodeDecode);
