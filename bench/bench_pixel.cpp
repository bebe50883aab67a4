// Pixel converter and scaler against libswscale, single-threaded, on a
// 720 x 576 frame: "BGRA" to and from "YUYV", "BGRA" to and from "I420", and
// 720 x 576 to 360 x 288 scales of "BGRA", "UYVY" and "YUYV". A memory copy of the same bytes is
// measured beside them; every benchmark reports frames per second
// (items_per_second). Our results (the converter's answer and its bytes) are
// checked against the scalar reference before timing, at every kernel level
// ("level" 0 is the scalar reference, 1 SSE2, 2 AVX2). The program ends with
// each of our conversions at the best level over libswscale's, from the
// medians of the repetitions.
//
// The converter has no "BGRA" / "I420" pair (planar pictures pair only with
// each other), so those two are built from its stages: "BGRA" to "YUYV" with
// a caller stage that splits each finished 4:2:2 row into the planes (chroma
// from the even rows), and "I420" rows joined into 4:2:2 rows for
// `YuyvToBgraRow`. The splitting and joining only move bytes.

#include <benchmark/benchmark.h>
#include <emmintrin.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <iterator>
#include <random>
#include <vector>

#include "benchmedian.h"
#include "platform/pixel/klpixel.h"
#include "platform/pixel/pixkernels.h"

namespace {

constexpr int W = 720, H = 576, W2 = 360, H2 = 288;

using Bytes = std::vector<uint8_t>;

Bytes RandomFrame(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// A smooth picture with random noise, so that YUV round trips stay in range
// the way real frames do.
const Bytes& Bgra() {
  static const Bytes f = [] {
    Bytes b = RandomFrame(size_t(W) * H * 4, 1);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* p = &b[(size_t(y) * W + x) * 4];
        p[0] = uint8_t((x + (p[0] & 15)) & 255);
        p[1] = uint8_t((y + (p[1] & 15)) & 255);
        p[2] = uint8_t(((x + y) / 2 + (p[2] & 15)) & 255);
        p[3] = 255;
      }
    return b;
  }();
  return f;
}

const Bytes& Yuyv() {
  static const Bytes f = [] {
    Bytes b(size_t(W) * H * 2);
    PixelConvert(0, KL_PF_BGRA, Bgra().data(), W * 4, W, H, KL_PF_YUYV, b.data(), W * 2, W, H, nullptr, 0, nullptr,
                 nullptr);
    return b;
  }();
  return f;
}

const Bytes& Uyvy() {
  static const Bytes f = [] {
    Bytes b(size_t(W) * H * 2);
    PixelConvert(0, KL_PF_BGRA, Bgra().data(), W * 4, W, H, KL_PF_UYVY, b.data(), W * 2, W, H, nullptr, 0, nullptr,
                 nullptr);
    return b;
  }();
  return f;
}

const Bytes& I420() {
  static const Bytes f = RandomFrame(size_t(W) * H * 3 / 2, 3);
  return f;
}

// --- Our side -------------------------------------------------------------

int OursBgraToYuyv(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_BGRA, src, W * 4, W, H, KL_PF_YUYV, dst, W * 2, W, H, nullptr, 0, nullptr, nullptr);
}

int OursYuyvToBgra(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_YUYV, src, W * 2, W, H, KL_PF_BGRA, dst, W * 4, W, H, nullptr, 0, nullptr, nullptr);
}

int OursScale(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_BGRA, src, W * 4, W, H, KL_PF_BGRA, dst, W2 * 4, W2, H2, nullptr, 1, nullptr, nullptr);
}

int OursScaleUyvy(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_UYVY, src, W * 2, W, H, KL_PF_UYVY, dst, W2 * 2, W2, H2, nullptr, 1, nullptr, nullptr);
}

int OursScaleYuyv(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_YUYV, src, W * 2, W, H, KL_PF_YUYV, dst, W2 * 2, W2, H2, nullptr, 1, nullptr, nullptr);
}

// Caller stage: a finished "YUYV" row into the Y plane, and on even rows the
// pair's U and V into the chroma planes.
struct Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  uint8_t* rowBase;  // destination row 0 as PixelConvert sees it
};

void SplitRow(void* ctx, uint8_t* dstRow, const uint8_t* src, uint32_t n) {
  const Planes* p = static_cast<const Planes*>(ctx);
  const size_t row = size_t(dstRow - p->rowBase) / W;
  uint8_t* y = p->y + row * W;
  const bool chroma = row % 2 == 0;
  uint8_t* u = p->u + (row / 2) * W2;
  uint8_t* v = p->v + (row / 2) * W2;
  uint32_t i = 0;
  const __m128i lo = _mm_set1_epi16(0xFF), lo32 = _mm_set1_epi32(0xFF);
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(_mm_and_si128(a, lo), _mm_and_si128(b, lo)));
    if (chroma) {
      __m128i ca = _mm_srli_epi16(a, 8), cb = _mm_srli_epi16(b, 8);  // U V U V ... as 16-bit
      __m128i us = _mm_packs_epi32(_mm_and_si128(ca, lo32), _mm_and_si128(cb, lo32));
      __m128i vs = _mm_packs_epi32(_mm_srli_epi32(ca, 16), _mm_srli_epi32(cb, 16));
      __m128i uv = _mm_packus_epi16(us, vs);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i / 2), uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + i / 2), _mm_srli_si128(uv, 8));
    }
  }
  for (; i < n; ++i) {
    y[i] = src[2 * i];
    if (chroma && i % 2 == 0) u[i / 2] = src[2 * i + 1], v[i / 2] = src[2 * i + 3];
  }
}

int OursBgraToI420(const uint8_t* src, uint8_t* dst) {
  Planes p{dst, dst + W * H, dst + W * H + W2 * H2, dst};
  KLRowStage stage{SplitRow, &p};
  // The destination pointer only tells the stage which row it is on.
  return PixelConvert(KL_PC_CALLER_STAGE, KL_PF_BGRA, src, W * 4, W, H, KL_PF_YUYV, dst, W, W, H, nullptr, 0, nullptr, &stage);
}

int OursI420ToBgra(const uint8_t* src, uint8_t* dst) {
  alignas(16) uint8_t row[W * 2];
  const uint8_t* u0 = src + W * H;
  const uint8_t* v0 = u0 + W2 * H2;
  for (int r = 0; r < H; ++r) {
    const uint8_t* y = src + size_t(r) * W;
    const uint8_t* u = u0 + size_t(r / 2) * W2;
    const uint8_t* v = v0 + size_t(r / 2) * W2;
    int i = 0;
    for (; i + 16 <= W; i += 16) {
      __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
      __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i / 2)),
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i / 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i), _mm_unpacklo_epi8(ys, uv));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * i + 16), _mm_unpackhi_epi8(ys, uv));
    }
    for (; i < W; i += 2) row[2 * i] = y[i], row[2 * i + 1] = u[i / 2], row[2 * i + 2] = y[i + 1], row[2 * i + 3] = v[i / 2];
    YuyvToBgraRow(nullptr, dst + size_t(r) * W * 4, row, W);
  }
  return 1;
}

// --- libswscale -------------------------------------------------------------

struct Sws {
  SwsContext* ctx;
  Sws(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags) {
    ctx = sws_getContext(sw, sh, sf, dw, dh, df, flags, nullptr, nullptr, nullptr);
  }
  ~Sws() { sws_freeContext(ctx); }
};

void SwsRun(Sws& s, const uint8_t* src, AVPixelFormat sf, uint8_t* dst, AVPixelFormat df, int sw, int sh, int dw, int dh) {
  auto planes = [](uint8_t* p, AVPixelFormat f, int w, int h, uint8_t* data[4], int stride[4]) {
    std::memset(data, 0, 4 * sizeof(uint8_t*));
    std::memset(stride, 0, 4 * sizeof(int));
    if (f == AV_PIX_FMT_YUV420P) {
      data[0] = p, data[1] = p + w * h, data[2] = p + w * h + (w / 2) * (h / 2);
      stride[0] = w, stride[1] = stride[2] = w / 2;
    } else {
      data[0] = p;
      stride[0] = w * (f == AV_PIX_FMT_YUYV422 || f == AV_PIX_FMT_UYVY422 ? 2 : 4);
    }
  };
  uint8_t* sd[4];
  uint8_t* dd[4];
  int ss[4], ds[4];
  planes(const_cast<uint8_t*>(src), sf, sw, sh, sd, ss);
  planes(dst, df, dw, dh, dd, ds);
  sws_scale(s.ctx, sd, ss, 0, sh, dd, ds);
}

// --- Benchmarks ------------------------------------------------------------

using OursFn = int (*)(const uint8_t*, uint8_t*);

// Our conversion at the given kernel level after checking it against the
// scalar reference on the benchmark frame.
void RunOurs(benchmark::State& state, OursFn fn, const Bytes& src, size_t dstBytes, size_t frameBytes) {
  const int best = PixelSetSimdLevel(99);
  const int level = PixelSetSimdLevel(int(state.range(0)));
  Bytes ref(dstBytes, 0), out(dstBytes, 0);
  PixelSetSimdLevel(0);
  const int refResult = fn(src.data(), ref.data());
  PixelSetSimdLevel(level);
  const int result = fn(src.data(), out.data());
  if (refResult != 1 || result != 1) state.SkipWithError("the converter refused the pair");
  if (out != ref) state.SkipWithError("bytes differ from the scalar reference");
  for (auto _ : state) {
    fn(src.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
  state.counters["level"] = level;
  PixelSetSimdLevel(best);
}

// Argument 0: libswscale's default bilinear set-up, which takes its fast
// approximate converters where it has them; 1: the same with
// SWS_ACCURATE_RND, its exact-rounding mode (closer to what ours computes).
void RunSws(benchmark::State& state, const Bytes& src, AVPixelFormat sf, int sw, int sh, AVPixelFormat df, int dw, int dh,
            size_t dstBytes, size_t frameBytes) {
  Sws s(sw, sh, sf, dw, dh, df, SWS_BILINEAR | (state.range(0) ? SWS_ACCURATE_RND : 0));
  if (!s.ctx) {
    state.SkipWithError("libswscale refused the conversion");
    return;
  }
  Bytes out(dstBytes);
  for (auto _ : state) {
    SwsRun(s, src.data(), sf, out.data(), df, sw, sh, dw, dh);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
}

void RunCopy(benchmark::State& state, size_t srcBytes, size_t dstBytes) {
  const Bytes src = RandomFrame(srcBytes, 9);
  Bytes dst(srcBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), srcBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(srcBytes + dstBytes));
}

constexpr size_t kBgra = size_t(W) * H * 4, kYuyv = size_t(W) * H * 2, kI420 = size_t(W) * H * 3 / 2,
                 kSmall = size_t(W2) * H2 * 4;

void BM_BgraToYuyv_Ours(benchmark::State& s) { RunOurs(s, OursBgraToYuyv, Bgra(), kYuyv, kBgra + kYuyv); }
void BM_BgraToYuyv_Swscale(benchmark::State& s) {
  RunSws(s, Bgra(), AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUYV422, W, H, kYuyv, kBgra + kYuyv);
}
void BM_BgraToYuyv_Memcpy(benchmark::State& s) { RunCopy(s, kBgra, kYuyv); }

void BM_YuyvToBgra_Ours(benchmark::State& s) { RunOurs(s, OursYuyvToBgra, Yuyv(), kBgra, kYuyv + kBgra); }
void BM_YuyvToBgra_Swscale(benchmark::State& s) {
  RunSws(s, Yuyv(), AV_PIX_FMT_YUYV422, W, H, AV_PIX_FMT_BGRA, W, H, kBgra, kYuyv + kBgra);
}
void BM_YuyvToBgra_Memcpy(benchmark::State& s) { RunCopy(s, kYuyv, kBgra); }

void BM_BgraToI420_Ours(benchmark::State& s) { RunOurs(s, OursBgraToI420, Bgra(), kI420, kBgra + kI420); }
void BM_BgraToI420_Swscale(benchmark::State& s) {
  RunSws(s, Bgra(), AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_YUV420P, W, H, kI420, kBgra + kI420);
}
void BM_BgraToI420_Memcpy(benchmark::State& s) { RunCopy(s, kBgra, kI420); }

void BM_I420ToBgra_Ours(benchmark::State& s) { RunOurs(s, OursI420ToBgra, I420(), kBgra, kI420 + kBgra); }
void BM_I420ToBgra_Swscale(benchmark::State& s) {
  RunSws(s, I420(), AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_BGRA, W, H, kBgra, kI420 + kBgra);
}
void BM_I420ToBgra_Memcpy(benchmark::State& s) { RunCopy(s, kI420, kBgra); }

void BM_ScaleHalf_Ours(benchmark::State& s) { RunOurs(s, OursScale, Bgra(), kSmall, kBgra + kSmall); }
void BM_ScaleHalf_Swscale(benchmark::State& s) {
  RunSws(s, Bgra(), AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_BGRA, W2, H2, kSmall, kBgra + kSmall);
}
void BM_ScaleHalf_Memcpy(benchmark::State& s) { RunCopy(s, kBgra, kSmall); }

constexpr size_t kUyvySmall = size_t(W2) * H2 * 2;
void BM_ScaleUyvyHalf_Ours(benchmark::State& s) { RunOurs(s, OursScaleUyvy, Uyvy(), kUyvySmall, kYuyv + kUyvySmall); }
void BM_ScaleUyvyHalf_Swscale(benchmark::State& s) {
  RunSws(s, Uyvy(), AV_PIX_FMT_UYVY422, W, H, AV_PIX_FMT_UYVY422, W2, H2, kUyvySmall, kYuyv + kUyvySmall);
}
void BM_ScaleYuyvHalf_Ours(benchmark::State& s) { RunOurs(s, OursScaleYuyv, Yuyv(), kUyvySmall, kYuyv + kUyvySmall); }
void BM_ScaleYuyvHalf_Swscale(benchmark::State& s) {
  RunSws(s, Yuyv(), AV_PIX_FMT_YUYV422, W, H, AV_PIX_FMT_YUYV422, W2, H2, kUyvySmall, kYuyv + kUyvySmall);
}

// Levels: 0 scalar reference, 1 SSE2, 2 AVX2 (lowered to what the processor has).
#define OURS(name) BENCHMARK(name)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)
#define SWS(name) BENCHMARK(name)->ArgName("accurate")->Arg(0)->Arg(1)
OURS(BM_BgraToYuyv_Ours);
SWS(BM_BgraToYuyv_Swscale);
BENCHMARK(BM_BgraToYuyv_Memcpy);
OURS(BM_YuyvToBgra_Ours);
SWS(BM_YuyvToBgra_Swscale);
BENCHMARK(BM_YuyvToBgra_Memcpy);
OURS(BM_BgraToI420_Ours);
SWS(BM_BgraToI420_Swscale);
BENCHMARK(BM_BgraToI420_Memcpy);
OURS(BM_I420ToBgra_Ours);
SWS(BM_I420ToBgra_Swscale);
BENCHMARK(BM_I420ToBgra_Memcpy);
OURS(BM_ScaleHalf_Ours);
SWS(BM_ScaleHalf_Swscale);
BENCHMARK(BM_ScaleHalf_Memcpy);
OURS(BM_ScaleUyvyHalf_Ours);
SWS(BM_ScaleUyvyHalf_Swscale);
OURS(BM_ScaleYuyvHalf_Ours);
SWS(BM_ScaleYuyvHalf_Swscale);

}  // namespace

// --- Every kernel on its own -------------------------------------------------
//
// Each row kernel over the rows of one 720 x 576 frame, at every level, after
// checking its bytes against the scalar reference: the row converters and
// compositing stages through their entry points, the pre-filters, and the
// scaler's two linear passes through Scale32 (a 720 x 576 frame enlarged to
// 1024 x 768 runs both the horizontal and the vertical blend).

namespace kern {

struct Kernel {
  const char* name;
  KLRowFunc func;
  int inBpp2, outBpp2;  // bytes a pixel, doubled
};

void Pre4(void*, uint8_t* d, const uint8_t* s, uint32_t n) { PrefilterRow4(d, s, n); }
void Pre1(void*, uint8_t* d, const uint8_t* s, uint32_t n) { PrefilterRow1(d, s, n); }

// The scaler's vertical blend of a row with the one below it.
void LerpRows(void*, uint8_t* d, const uint8_t* s, uint32_t n) { klpix::K().lerpRows(d, s, s + W * 4, 20000, n * 4); }

// The scaler's horizontal blend: every entry reads its pixel and the next,
// with weights spread over the whole range.
const KLSampleEntry* Table() {
  static const std::vector<KLSampleEntry> t = [] {
    std::vector<KLSampleEntry> e(W);
    for (uint32_t i = 0; i < W; ++i) e[i] = KLSampleEntry{std::min<uint32_t>(i, W - 2), uint16_t(i * 2654435761u >> 16)};
    return e;
  }();
  return t.data();
}
void Lerp32(void*, uint8_t* d, const uint8_t* s, uint32_t n) { klpix::K().lerp32(d, s, Table(), 0, n); }

const Kernel kKernels[] = {
    {"BgraToYuva", BgraToYuvaRow, 8, 8}, {"YuvaToBgra", YuvaToBgraRow, 8, 8}, {"YuvaToBgr3", YuvaToBgr3Row, 8, 6},
    {"YuvaToG565", YuvaToG565Row, 8, 4}, {"YuvaToG555", YuvaToG555Row, 8, 4}, {"BgraToG565", BgraToG565Row, 8, 4},
    {"BgraToG555", BgraToG555Row, 8, 4}, {"YuyvToBgra", YuyvToBgraRow, 4, 8}, {"UyvyToBgra", UyvyToBgraRow, 4, 8},
    {"YuyvToYuva", YuyvToYuvaRow, 4, 8}, {"UyvyToYuva", UyvyToYuvaRow, 4, 8}, {"YuvaToYuyv", YuvaToYuyvRow, 8, 4},
    {"YuvaToUyvy", YuvaToUyvyRow, 8, 4}, {"BlendOver", BlendOverRow, 8, 8},   {"BlendUnder", BlendUnderRow, 8, 8},
    {"Prefilter4", Pre4, 8, 8},          {"Prefilter1", Pre1, 2, 2},          {"LerpRows", LerpRows, 8, 8},
    {"Lerp32", Lerp32, 8, 8},
};

void RunRows(const Kernel& k, const uint8_t* src, uint8_t* dst) {
  const size_t in = size_t(W) * k.inBpp2 / 2, out = size_t(W) * k.outBpp2 / 2;
  for (int r = 0; r < H; ++r) k.func(nullptr, dst + r * out, src + r * in, W);
}

void BM_Kernel(benchmark::State& state) {
  const Kernel& k = kKernels[state.range(0)];
  state.SetLabel(k.name);
  const Bytes& src = Bgra();  // large enough for every input layout
  const size_t outBytes = size_t(W) * H * k.outBpp2 / 2;
  const Bytes base = RandomFrame(outBytes, 5);  // the compositing stages read it
  const int best = PixelSetSimdLevel(99);
  const int level = PixelSetSimdLevel(int(state.range(1)));
  Bytes ref = base, out = base;
  PixelSetSimdLevel(0);
  RunRows(k, src.data(), ref.data());
  PixelSetSimdLevel(level);
  RunRows(k, src.data(), out.data());
  if (out != ref) state.SkipWithError("bytes differ from the scalar reference");
  for (auto _ : state) {
    RunRows(k, src.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["level"] = level;
  PixelSetSimdLevel(best);
}

int EnlargeLinear(const uint8_t* src, uint8_t* dst) {
  return PixelConvert(0, KL_PF_BGRA, src, W * 4, W, H, KL_PF_BGRA, dst, 1024 * 4, 1024, 768, nullptr, 2, nullptr, nullptr);
}
void BM_Scale32Enlarge_Ours(benchmark::State& s) { RunOurs(s, EnlargeLinear, Bgra(), 1024 * 768 * 4, kBgra); }

void KernelArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kernel", "level"});
  for (int k = 0; k < int(std::size(kKernels)); ++k)
    for (int l = 0; l <= 2; ++l) b->Args({k, l});
}

BENCHMARK(BM_Kernel)->Apply(KernelArgs);
OURS(BM_Scale32Enlarge_Ours);

}  // namespace kern

// --- The closing ratios -------------------------------------------------------

namespace {

class Ratios : public MedianReporter {
 public:
  void Finalize() override {
    MedianReporter::Finalize();
    const int level = PixelSetSimdLevel(99);
    std::printf("\nOurs (level %d) / libswscale, median time per frame (below 1: ours faster):\n", level);
    const char* const names[] = {"BgraToYuyv", "YuyvToBgra", "BgraToI420", "I420ToBgra", "ScaleHalf", "ScaleUyvyHalf",
                                 "ScaleYuyvHalf"};
    for (const char* n : names) {
      const std::string base = std::string("BM_") + n;
      const BenchTime ours = MedianTime(base + "_Ours/level:" + std::to_string(level));
      const BenchTime fast = MedianTime(base + "_Swscale/accurate:0"), exact = MedianTime(base + "_Swscale/accurate:1");
      if (!ours.ran() || !fast.ran() || !exact.ran()) continue;
      std::printf("  %-18s %s\n", n, BenchVersus(ours, fast).c_str());
      std::printf("  %-18s %s\n", "  exact rounding", BenchVersus(ours, exact).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
