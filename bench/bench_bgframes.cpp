// Frame files of the background render on a 720 x 576 frame: encoding,
// decoding and both together, for a flat frame and a camera-like one
// (smooth gradients with sensor noise, so neighbours rarely repeat), beside a
// memory copy of the same bytes. Throughput is counted in frame bytes
// (bytes_per_second) and frames (items_per_second). Each frame is checked to
// decode to itself before timing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "render/klbackground.h"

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

Bytes Camera()
{
  std::mt19937 rng(1);
  Bytes b(kBytes);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &b[(size_t(y) * W + x) * 4];
      const int base[3] = {x * 255 / W, y * 255 / H, (x + y) * 255 / (W + H)};
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::clamp(base[c] + int(rng() % 5) - 2, 0, 255));
      p[3] = 255;
    }
  return b;
}

const Bytes& Frame(int kind)
{
  static const Bytes flat = Flat(), camera = Camera();
  return kind ? camera : flat;
}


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

void Count(benchmark::State& state)
{
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Memcpy(benchmark::State& state)
{
  const Bytes& src = Frame(int(state.range(0)));
  Bytes dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::ClobberMemory();
  }
  Count(state);
}

void BM_Encode(benchmark::State& state)
{
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  Bytes out(klbg::EncodedMax(kPixels));
  size_t size = 0;
  for (auto _ : state) {
    size = klbg::Encode(px.data(), kPixels, out.data());
    benchmark::DoNotOptimize(size);
  }
  state.counters["file_bytes"] = double(size + klbg::kHeaderBytes);
  Count(state);
}

void BM_Decode(benchmark::State& state)
{
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  const Bytes file = EncodeFile(px);
  Bytes out(kBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(klbg::Decode(file.data(), file.size(), W, H, out.data()));
    benchmark::ClobberMemory();
  }
  Count(state);
}

void BM_EncodeDecode(benchmark::State& state)
{
  const Bytes& px = Frame(int(state.range(0)));
  Check(px);
  Bytes file(klbg::kHeaderBytes + klbg::EncodedMax(kPixels)), out(kBytes);
  klbg::WriteHeader(file.data(), 0, 0, W, H);
  for (auto _ : state) {
    const size_t n = klbg::Encode(px.data(), kPixels, file.data() + klbg::kHeaderBytes);
    benchmark::DoNotOptimize(klbg::Decode(file.data(), klbg::kHeaderBytes + n, W, H, out.data()));
    benchmark::ClobberMemory();
  }
  Count(state);
}

}  // namespace

// Argument: 0 flat frame, 1 camera-like frame.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeDecode)->Arg(0)->Arg(1);
