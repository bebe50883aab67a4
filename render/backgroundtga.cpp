// Frame files of the background render: run-length TGA encoding and the
// reader, and the geometry of the progress strip. No state, no locks.
#include "klbackground.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/pixel/klpixel.h"

namespace {

struct Sse2 {
  using v = __m128i;
  static constexpr size_t N = 4;
  static v ld(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void st(void* p, v x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }
  static v set1(uint32_t x) { return _mm_set1_epi32(int(x)); }
  static v eq(v a, v b) { return _mm_cmpeq_epi32(a, b); }
  static v or_(v a, v b) { return _mm_or_si128(a, b); }
  static bool any(v a) { return _mm_movemask_epi8(a) != 0; }
  static unsigned mask(v a) { return unsigned(_mm_movemask_ps(_mm_castsi128_ps(a))); }
};

}  // namespace

#include "backgroundtga_simd.h"

namespace klbg {

// backgroundtga_avx2.cpp
size_t EncodeAvx2(const uint32_t* px, size_t n, uint8_t* out, size_t* done);
Read DecodeRle32Avx2(const uint8_t* p, const uint8_t* end, size_t total, uint8_t* out);

namespace {

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool UseAvx2() { return PixelSimdLevel() >= 2; }

// The packets of pixels [i, n), one pixel at a time: the last pixels of a
// frame, whose packets may end anywhere.
size_t EncodeTail(const uint32_t* px, size_t i, size_t n, uint8_t* out)
{
  uint8_t* o = out;
  while (i < n) {
    const size_t limit = std::min(n, i + 128);
    size_t end = i + 1;
    if (end < limit && px[end] == px[i]) {
      while (end < limit && px[end] == px[i]) ++end;
      *o++ = uint8_t(0x80 | (end - i - 1));
      std::memcpy(o, px + i, 4);
      o += 4;
    } else {
      while (end < limit && px[end] != px[end - 1]) ++end;
      if (end < limit) --end;  // the repeated pixel opens the next run
      *o++ = uint8_t(end - i - 1);
      std::memcpy(o, px + i, (end - i) * 4);
      o += (end - i) * 4;
    }
    i = end;
  }
  return size_t(o - out);
}

// One pixel of the given size into blue, green, red, alpha.
inline void Expand(const uint8_t* s, int bytes, uint8_t* d)
{
  switch (bytes) {
  case 4:
    std::memcpy(d, s, 4);
    break;
  case 3:
    d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    break;
  case 2: {
    const unsigned v = Le16(s);
    d[0] = uint8_t((v & 31) * 255 / 31);
    d[1] = uint8_t((v >> 5 & 31) * 255 / 31);
    d[2] = uint8_t((v >> 10 & 31) * 255 / 31);
    d[3] = v & 0x8000 ? 255 : 0;
    break;
  }
  case 8:
    for (int c = 0; c < 4; ++c) d[c] = uint8_t(Le16(s + 2 * c) * 255u / 65535u);
    break;
  default:  // 1: grey
    d[0] = d[1] = d[2] = s[0], d[3] = 255;
    break;
  }
}

}  // namespace

void WriteHeader(uint8_t out[kHeaderBytes], int16_t x, int16_t y, uint16_t w, uint16_t h)
{
  std::memset(out, 0, kHeaderBytes);
  out[2] = 10;
  const uint16_t v[4] = {uint16_t(x), uint16_t(y), w, h};
  for (int i = 0; i < 4; ++i) {
    out[8 + 2 * i] = uint8_t(v[i]);
    out[9 + 2 * i] = uint8_t(v[i] >> 8);
  }
  out[16] = 32;
}

// Runs as the file format fixes them: a new run opens on a raw pixel; two
// equal neighbours end a raw packet before the first of them and start a
// run-length packet there; either kind of packet is written when it reaches
// 128 pixels, and the pixel after it opens a new run whatever it holds.
size_t Encode(const uint8_t* pixels, size_t n, uint8_t* out)
{
  const auto* px = reinterpret_cast<const uint32_t*>(pixels);
  size_t i = 0;
  const size_t head = UseAvx2() ? EncodeAvx2(px, n, out, &i) : RleCoder<Sse2>::Encode(px, n, out, &i);
  return head + EncodeTail(px, i, n, out + head);
}

Read ParseHeader(const uint8_t* b, Header* h)
{
  h->idLength = b[0];
  h->colourMapType = b[1];
  h->imageType = b[2];
  h->width = Le16(b + 12);
  h->height = Le16(b + 14);
  h->bitsPerPixel = b[16];
  if (h->colourMapType != 0) return Read::Unsupported;
  const int bytes = h->bytesPerPixel();
  if (h->bitsPerPixel % 8) return Read::Unsupported;
  switch (h->imageType & ~8) {
  case 2:
    if (bytes != 2 && bytes != 3 && bytes != 4 && bytes != 8) return Read::Unsupported;
    break;
  case 3:
    if (bytes != 1) return Read::Unsupported;
    break;
  default:  // colour-mapped images need their map; anything else is unknown
    return Read::Unsupported;
  }
  return Read::Ok;
}

uint64_t DataMax(const Header& h)
{
  const uint64_t pixels = uint64_t(h.width) * h.height, bytes = uint64_t(h.bytesPerPixel());
  // At worst every run-length pixel is a packet of its own.
  return h.idLength + pixels * (h.runLength() ? bytes + 1 : bytes);
}

Read DecodeData(const Header& h, const uint8_t* data, size_t size, uint8_t* out)
{
  if (size < h.idLength) return Read::Truncated;
  const uint8_t* p = data + h.idLength;
  const uint8_t* const end = data + size;
  const size_t total = size_t(h.width) * h.height;
  const int bytes = h.bytesPerPixel();
  // A frame of no pixels has no pixel memory either (out may be null).
  if (total == 0) return p == end ? Read::Ok : Read::Oversized;
  size_t done = 0;
  if (!h.runLength()) {
    const size_t need = total * size_t(bytes);
    if (size_t(end - p) < need) return Read::Truncated;
    if (size_t(end - p) > need) return Read::Oversized;
    if (bytes == 4) {
      std::memcpy(out, p, need);
    } else {
      for (size_t i = 0; i < total; ++i) Expand(p + i * bytes, bytes, out + i * 4);
    }
    return Read::Ok;
  }
  if (bytes == 4) return UseAvx2() ? DecodeRle32Avx2(p, end, total, out) : RleCoder<Sse2>::DecodeRle32(p, end, total, out);
  while (done < total) {
    if (p == end) return Read::Truncated;
    const uint8_t head = *p++;
    const size_t count = (head & 0x7Fu) + 1u;
    // A packet running past the last pixel is no frame of this size.
    if (count > total - done) return Read::Oversized;
    uint8_t* d = out + done * 4;
    if (head & 0x80) {
      if (size_t(end - p) < size_t(bytes)) return Read::Truncated;
      uint8_t pixel[4];
      Expand(p, bytes, pixel);
      p += bytes;
      for (size_t i = 0; i < count; ++i) std::memcpy(d + 4 * i, pixel, 4);
    } else {
      if (size_t(end - p) < count * size_t(bytes)) return Read::Truncated;
      for (size_t i = 0; i < count; ++i) Expand(p + i * bytes, bytes, d + i * 4);
      p += count * size_t(bytes);
    }
    done += count;
  }
  return p == end ? Read::Ok : Read::Oversized;
}

Read Decode(const uint8_t* file, size_t size, int32_t w, int32_t h, uint8_t* out)
{
  if (size < kHeaderBytes) return Read::Truncated;
  Header head;
  if (const Read r = ParseHeader(file, &head); r != Read::Ok) return r;
  if (head.width != w || head.height != h) return Read::WrongSize;
  if (size - kHeaderBytes > DataMax(head)) return Read::Oversized;
  return DecodeData(head, file + kHeaderBytes, size - kHeaderBytes, out);
}

// ---------------------------------------------------------------------------
// Progress strip

namespace {

bool ViewIndices(int64_t length, double viewStart, double viewEnd, double fps, int64_t* i0, int64_t* i1)
{
  *i0 = std::max<int64_t>(0, FrameIndex(viewStart, fps));
  *i1 = std::min(FrameIndex(viewEnd, fps), length);
  return *i1 > *i0;
}

int32_t Column(int64_t i, int64_t i0, int64_t i1, int32_t width) { return int32_t((i - i0) * width / (i1 - i0)); }

}  // namespace

std::vector<StripRun> StripRuns(const uint8_t* states, int64_t length, double viewStart, double viewEnd, double fps,
                                int32_t width)
{
  std::vector<StripRun> runs;
  int64_t i0, i1;
  if (width <= 0 || !ViewIndices(length, viewStart, viewEnd, fps, &i0, &i1)) return runs;
  for (int64_t s = i0; s < i1;) {
    if (states[s] != 1) {
      ++s;
      continue;
    }
    int64_t e = s;
    while (e < i1 && states[e] == 1) ++e;
    const int32_t x0 = Column(s, i0, i1, width), x1 = Column(e, i0, i1, width) - 1;
    if (x1 >= x0) runs.push_back({x0, x1});
    s = e;
  }
  return runs;
}

bool StripFrameColumns(int64_t i, int64_t length, double viewStart, double viewEnd, double fps, int32_t width,
                       int32_t* x0, int32_t* x1)
{
  int64_t i0, i1;
  if (width <= 0 || !ViewIndices(length, viewStart, viewEnd, fps, &i0, &i1) || i < i0 || i >= i1) return false;
  *x0 = Column(i, i0, i1, width);
  *x1 = Column(i + 1, i0, i1, width);
  return true;
}

}  // namespace klbg
