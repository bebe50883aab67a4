// The DV codec over libavcodec's dvvideo: libswscale turns its planes into
// BGRA, our own converter BGRA into its planes.
#include "kldvcodec.h"
#include "klnormalprio.h"
#include "klpixelscale.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace kldv {

// Without the exact rounding libswscale takes its SIMD paths (planes to BGRA
// in one pass, BGRA to planes with its vector filters): several times faster,
// the pictures within a level of the exact ones.
const int kSwsFlags = SWS_BICUBIC;

int frameBytes(int width, int height)
{
  if (width != 720) return 0;
  return height == 576 ? 144000 : height == 480 ? 120000 : 0;
}

namespace {

void black(uint8_t* dst, ptrdiff_t stride, int width, int height)
{
  if (!dst || width <= 0 || height <= 0) return;
  for (int y = 0; y < height; ++y) {
    uint8_t* p = dst + y * stride;
    for (int x = 0; x < width; ++x, p += 4) p[0] = p[1] = p[2] = 0, p[3] = 255;
  }
}

// libavcodec's slice threads hand their work back through the library's own
// atomics, which the ThreadSanitizer build cannot see in the uninstrumented
// library: our copy of the packet they filled would read as a race. That
// build codes on the calling thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSliceThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSliceThreads = false;
#else
constexpr bool kSliceThreads = true;
#endif
#else
constexpr bool kSliceThreads = true;
#endif

AVCodecContext* openCodec(bool encoder, int width, int height, AVPixelFormat fmt, int threads = 1)
{
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_DVVIDEO) : avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  // Each DIF segment is coded on its own, both ways: slice threads give the
  // bytes (and the pictures) of one thread, in a fraction of the time.
  c->thread_type = FF_THREAD_SLICE;
  c->thread_count = !kSliceThreads ? 1
                    : threads > 0  ? threads
                                   : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  if (encoder) {
    c->width = width;
    c->height = height;
    c->pix_fmt = fmt;
    // The profile is chosen by size, planes and rate.
    c->time_base = height == 576 ? AVRational{1, 25} : AVRational{1001, 30000};
  }
  // The slice threads start with the codec and keep their priority for
  // good: at the program's normal one even for a render worker, since the
  // codec may serve the preview and the playback next.
  int opened = -1;
  const auto open = [&] { opened = avcodec_open2(c, codec, nullptr); };
  if (c->thread_count > 1) KLAtNormalPriority(open);
  else open();
  if (opened < 0) avcodec_free_context(&c);
  return c;
}

// BT.601 studio range from 8-bit blue, green, red, the coefficients in 16
// fraction bits (the 8 bits of the usual integer form lose a level in places);
// chroma from the sums of four pixels.
inline uint8_t lumaOf(int b, int g, int r)
{
  return uint8_t((16829 * r + 33039 * g + 6416 * b + (16 << 16) + (1 << 15)) >> 16);
}
inline uint8_t cbOf4(int b, int g, int r)
{
  return uint8_t((-9714 * r - 19070 * g + 28784 * b + (128 << 18) + (1 << 17)) >> 18);
}
inline uint8_t crOf4(int b, int g, int r)
{
  return uint8_t((28784 * r - 24103 * g - 4681 * b + (128 << 18) + (1 << 17)) >> 18);
}

void lumaRow(const uint8_t* __restrict p, uint8_t* __restrict y, int from, int width)
{
  for (int x = from; x < width; ++x) y[x] = lumaOf(p[4 * x], p[4 * x + 1], p[4 * x + 2]);
}

// Chroma of the 2 x 2 blocks of rows a and b from column `from` (even), and
// of the four-pixel runs of row a.
void chroma420(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int from, int w)
{
  for (int x = from; x + 1 < w; x += 2) {
    const uint8_t *p = a + x * 4, *q = b + x * 4;
    const int sb = p[0] + p[4] + q[0] + q[4], sg = p[1] + p[5] + q[1] + q[5], sr = p[2] + p[6] + q[2] + q[6];
    u[x / 2] = cbOf4(sb, sg, sr);
    v[x / 2] = crOf4(sb, sg, sr);
  }
}
void chroma411(const uint8_t* a, uint8_t* u, uint8_t* v, int from, int w)
{
  for (int x = from; x + 3 < w; x += 4) {
    const uint8_t* p = a + x * 4;
    const int sb = p[0] + p[4] + p[8] + p[12], sg = p[1] + p[5] + p[9] + p[13], sr = p[2] + p[6] + p[10] + p[14];
    u[x / 4] = cbOf4(sb, sg, sr);
    v[x / 4] = crOf4(sb, sg, sr);
  }
}

// The same sums in vector registers, exact in 32-bit lanes: each returns the
// first column it left to the loops above.
#if defined(__x86_64__)
#define KLDV_AVX2 1
#include <immintrin.h>

// Luma of the eight pixels at p, in order, as 32-bit values. Green's weight
// does not fit a signed 16-bit factor: it is split between the blue-green
// and the red-green pair (16520 + 16519), with green copied over alpha.
__attribute__((target("avx2"))) inline __m256i luma8(const uint8_t* p)
{
  const __m256i zero = _mm256_setzero_si256();
  const __m256i w = _mm256_setr_epi16(6416, 16520, 16829, 16519, 6416, 16520, 16829, 16519, 6416, 16520, 16829, 16519,
                                      6416, 16520, 16829, 16519);
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  px = _mm256_or_si256(_mm256_and_si256(px, _mm256_set1_epi32(0x00FFFFFF)),
                       _mm256_slli_epi32(_mm256_and_si256(px, _mm256_set1_epi32(0x0000FF00)), 16));
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), w); // pixels 0 1 | 4 5
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), w); // pixels 2 3 | 6 7
  return _mm256_srli_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32((16 << 16) + (1 << 15))), 16);
}

__attribute__((target("avx2"))) int lumaRowAvx2(const uint8_t* p, uint8_t* y, int width)
{
  int x = 0;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; x + 32 <= width; x += 32) {
    const uint8_t* q = p + 4 * x;
    const __m256i a = _mm256_packus_epi32(luma8(q), luma8(q + 32));       // 0-3 8-11 | 4-7 12-15
    const __m256i b = _mm256_packus_epi32(luma8(q + 64), luma8(q + 96));  // 16-19 24-27 | 20-23 28-31
    const __m256i bytes = _mm256_packus_epi16(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), _mm256_permutevar8x32_epi32(bytes, order));
  }
  return x;
}

// Four blue and four red differences from the 16-bit sums of four blocks,
// lanes [block 0, block 2 | block 1, block 3]; stored at u and v.
__attribute__((target("avx2"))) inline void chroma4(__m256i sums, uint8_t* u, uint8_t* v)
{
  const __m256i wb = _mm256_setr_epi16(28784, -19070, -9714, 0, 28784, -19070, -9714, 0, 28784, -19070, -9714, 0,
                                       28784, -19070, -9714, 0);
  const __m256i wr = _mm256_setr_epi16(-4681, -24103, 28784, 0, -4681, -24103, 28784, 0, -4681, -24103, 28784, 0,
                                       -4681, -24103, 28784, 0);
  // [cb0 cb2 cr0 cr2 | cb1 cb3 cr1 cr3]
  __m256i c = _mm256_hadd_epi32(_mm256_madd_epi16(sums, wb), _mm256_madd_epi16(sums, wr));
  c = _mm256_srai_epi32(_mm256_add_epi32(c, _mm256_set1_epi32((128 << 18) + (1 << 17))), 18);
  c = _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); // cb0-3 cr0-3
  const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
  const __m128i b8 = _mm_packus_epi16(w16, w16);
  const uint32_t cb = uint32_t(_mm_cvtsi128_si32(b8)), cr = uint32_t(_mm_extract_epi32(b8, 1));
  std::memcpy(u, &cb, 4);
  std::memcpy(v, &cr, 4);
}

// 16-bit sums of each pixel's bytes in rows a and b, pixels 0 1 | 4 5 and 2 3 | 6 7.
__attribute__((target("avx2"))) inline void pairSums(const uint8_t* a, const uint8_t* b, __m256i& lo, __m256i& hi)
{
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  lo = _mm256_add_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_unpacklo_epi8(pb, zero));
  hi = _mm256_add_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_unpackhi_epi8(pb, zero));
}

__attribute__((target("avx2"))) int chroma420Avx2(const uint8_t* a, const uint8_t* b, uint8_t* u, uint8_t* v, int w)
{
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    // Two runs of eight pixels: blocks 0-1 | 2-3 of the first ...
    __m256i lo, hi;
    pairSums(a + 4 * x, b + 4 * x, lo, hi);
    // ... each block the sum of its pixel pair: [block 0, block 1 | block 2, block 3]
    const __m256i s0 = _mm256_unpacklo_epi64(_mm256_add_epi16(lo, _mm256_bsrli_epi128(lo, 8)),
                                             _mm256_add_epi16(hi, _mm256_bsrli_epi128(hi, 8)));
    pairSums(a + 4 * x + 32, b + 4 * x + 32, lo, hi);
    const __m256i s1 = _mm256_unpacklo_epi64(_mm256_add_epi16(lo, _mm256_bsrli_epi128(lo, 8)),
                                             _mm256_add_epi16(hi, _mm256_bsrli_epi128(hi, 8)));
    // [0 1 | 2 3] and [4 5 | 6 7] into [0 2 | 1 3] and [4 6 | 5 7] for chroma4.
    const __m256i e0 = _mm256_permute4x64_epi64(s0, 0xD8), e1 = _mm256_permute4x64_epi64(s1, 0xD8);
    chroma4(e0, u + x / 2, v + x / 2);
    chroma4(e1, u + x / 2 + 4, v + x / 2 + 4);
  }
  return x;
}

__attribute__((target("avx2"))) int chroma411Avx2(const uint8_t* a, uint8_t* u, uint8_t* v, int w)
{
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x));
    const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 4 * x + 32));
    // Per lane: pixels 0 1 + 2 3, then the two halves: one run of four.
    __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(p0, zero), _mm256_unpackhi_epi8(p0, zero));
    __m256i hi = _mm256_add_epi16(_mm256_unpacklo_epi8(p1, zero), _mm256_unpackhi_epi8(p1, zero));
    lo = _mm256_add_epi16(lo, _mm256_bsrli_epi128(lo, 8)); // [run 0 | run 1]
    hi = _mm256_add_epi16(hi, _mm256_bsrli_epi128(hi, 8)); // [run 2 | run 3]
    chroma4(_mm256_unpacklo_epi64(lo, hi), u + x / 4, v + x / 4); // [0 2 | 1 3]
  }
  return x;
}

bool useAvx2()
{
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2;
}
#endif

// BGRA rows (top row at src, each next row a stride further) into the
// frame's planes: 4:2:0 chroma the mean of each 2 x 2 block, 4:1:1 of each
// four pixels of a row. The means keep as much of the picture as the exact
// bicubic filter of libswscale did, at a fraction of its time.
void toPlanes(const uint8_t* src, ptrdiff_t stride, AVFrame* f)
{
  const int w = f->width, h = f->height;
  uint8_t *Y = f->data[0], *U = f->data[1], *V = f->data[2];
  const int ys = f->linesize[0], us = f->linesize[1], vs = f->linesize[2];
#if KLDV_AVX2
  const bool simd = useAvx2();
#else
  const bool simd = false;
#endif
  const auto luma = [&](const uint8_t* row, uint8_t* y) {
    int x = 0;
#if KLDV_AVX2
    if (simd) x = lumaRowAvx2(row, y, w);
#endif
    lumaRow(row, y, x, w);
  };
  if (f->format == AV_PIX_FMT_YUV420P) {
    for (int row = 0; row + 1 < h; row += 2) {
      const uint8_t* a = src + row * stride;
      const uint8_t* b = a + stride;
      luma(a, Y + row * ys);
      luma(b, Y + (row + 1) * ys);
      uint8_t* u = U + (row / 2) * us;
      uint8_t* v = V + (row / 2) * vs;
      int x = 0;
#if KLDV_AVX2
      if (simd) x = chroma420Avx2(a, b, u, v, w);
#endif
      chroma420(a, b, u, v, x, w);
    }
    return;
  }
  for (int row = 0; row < h; ++row) {
    const uint8_t* a = src + row * stride;
    luma(a, Y + row * ys);
    int x = 0;
#if KLDV_AVX2
    if (simd) x = chroma411Avx2(a, U + row * us, V + row * vs, w);
#endif
    chroma411(a, U + row * us, V + row * vs, x, w);
  }
}

} // namespace

struct Decoder::Impl {
  explicit Impl(int threads) : codec(openCodec(false, 0, 0, AV_PIX_FMT_NONE, threads)) {}
  AVCodecContext* codec;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  pixelscale::PaddedScale padded;
  ~Impl()
  {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
  bool run(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height)
  {
    if (!codec || !packet || !frame || !src || frameBytes(width, height) == 0 || size < frameBytes(width, height))
      return false;
    // The decoder reads past the packet's end in its bit reader: a padded copy.
    if (av_new_packet(packet, size) < 0) return false;
    std::memcpy(packet->data, src, size_t(size));
    const bool sent = avcodec_send_packet(codec, packet) >= 0;
    av_packet_unref(packet);
    if (!sent) return false;
    if (avcodec_receive_frame(codec, frame) < 0) return false;
    bool converted = false;
    if (frame->width == width && frame->height == height) {
      sws = sws_getCachedContext(sws, width, height, AVPixelFormat(frame->format), width, height, AV_PIX_FMT_BGRA,
                                 kSwsFlags, nullptr, nullptr, nullptr);
      // The caller's picture holds exactly its pixels: written through padded rows.
      uint8_t* planes[4] = {dst};
      const int strides[4] = {int(stride)};
      converted = sws && padded.run(sws, frame, AV_PIX_FMT_BGRA, width, height, planes, strides);
    }
    av_frame_unref(frame);
    return converted;
  }
};

Decoder::Decoder(int threads) : d(std::make_unique<Impl>(threads)) {}
Decoder::~Decoder() = default;

void Decoder::decode(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height, int,
                     uint32_t, int, int)
{
  if (!d->run(src, size, dst, stride, width, height)) black(dst, stride, width, height);
}

namespace {

// 625-line consumer DV is 4:2:0; 525-line DV and 625-line DVCPRO are 4:1:1.
AVPixelFormat planesFormat(int height, int flags)
{
  return height == 576 && !(flags & kDvcpro) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
}

} // namespace

struct Planes::Impl {
  AVFrame* frame = av_frame_alloc();
  int flags = 0; // kDvcpro or 0
  bool filled = false;
  ~Impl() { av_frame_free(&frame); }
};

Planes::Planes() : d(std::make_unique<Impl>()) {}
Planes::~Planes() = default;

bool Planes::fill(const uint8_t* src, ptrdiff_t stride, int width, int height, int flags)
{
  AVFrame* f = d->frame;
  if (!src || !f || frameBytes(width, height) == 0) return false;
  const AVPixelFormat fmt = planesFormat(height, flags);
  if (!d->filled || f->width != width || f->height != height || f->format != fmt) {
    av_frame_unref(f);
    f->width = width;
    f->height = height;
    f->format = fmt;
    d->filled = false;
    if (av_frame_get_buffer(f, 0) < 0) return false;
  } else if (av_frame_make_writable(f) < 0) {
    // An encoder still holding these planes: a new buffer, or nothing kept.
    d->filled = false;
    return false;
  }
  toPlanes(src, stride, f);
  d->flags = flags & kDvcpro;
  d->filled = true;
  return true;
}

const uint8_t* Planes::plane(int i, int* pitch) const
{
  if (!d->filled || i < 0 || i > 2) return nullptr;
  if (pitch) *pitch = d->frame->linesize[i];
  return d->frame->data[i];
}

struct Encoder::Impl {
  int threads = 0;
  AVCodecContext* codec = nullptr;
  int width = 0, height = 0, flags = -1;
  AVPacket* packet = av_packet_alloc();
  Planes own; // the pixels handed to encode()
  ~Impl()
  {
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
  bool setUp(int w, int h, int f)
  {
    if (codec && w == width && h == height && f == flags) return true;
    avcodec_free_context(&codec);
    codec = openCodec(true, w, h, planesFormat(h, f), threads);
    if (!codec) return false;
    width = w, height = h, flags = f;
    return true;
  }
  bool run(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int w, int h, int f)
  {
    const int need = frameBytes(w, h);
    if (!src || !dst || need == 0 || bytes < need) return false;
    return own.fill(src, stride, w, h, f & kDvcpro) && run(*own.d, dst, bytes);
  }
  // The planes into one frame at dst.
  bool run(const Planes::Impl& p, uint8_t* dst, int bytes)
  {
    const AVFrame* planes = p.frame;
    if (!p.filled || !dst || !packet) return false;
    const int need = frameBytes(planes->width, planes->height);
    if (need == 0 || bytes < need || !setUp(planes->width, planes->height, p.flags)) return false;
    if (avcodec_send_frame(codec, planes) < 0) return false;
    if (avcodec_receive_packet(codec, packet) < 0) return false;
    const bool whole = packet->size >= need;
    if (whole) {
      std::memcpy(dst, packet->data, size_t(need));
      // libavcodec marks every 4:1:1 frame as DVCPRO; 525-line consumer DV
      // carries application ID 0 in each sequence's header block.
      if (!(p.flags & kDvcpro) && planes->height == 480)
        for (int seq = 0; seq < need; seq += 12000)
          for (int k = 4; k < 8; ++k) dst[seq + k] &= 0xF8;
    }
    av_packet_unref(packet);
    return whole;
  }
};

Encoder::Encoder(int threads) : d(std::make_unique<Impl>()) { d->threads = threads; }
Encoder::~Encoder() = default;

bool Encoder::encode(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int width, int height, int,
                     int flags, uint32_t, int, int)
{
  return d->run(src, stride, dst, bytes, width, height, flags);
}

bool Encoder::encode(const Planes& planes, uint8_t* dst, int bytes) { return d->run(*planes.d, dst, bytes); }

} // namespace kldv
