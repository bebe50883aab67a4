// Frame files of the background render: run-length TGA encoding and the
// reader, and the geometry of the progress strip. No state, no locks.
#include "klbackground.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace klbg {

namespace {

inline uint32_t Load32(const uint8_t* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A raw run from pixel i: copies its pixels to dst while looking for the
// first k in (i, limit) whose pixel equals the one before it, and returns k,
// or limit when there is none. Pixels [i, k - 1) are in dst then; what
// follows them, up to the room of pixels [i, limit), may be overwritten.
size_t RawRun(const uint32_t* px, size_t i, size_t limit, uint8_t* dst)
{
  std::memcpy(dst, px + i, 4);
  size_t k = i + 1;
  for (; k + 4 <= limit; k += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k - 1));
    if (const int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)))) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (k - i) * 4), a);
      return k + size_t(__builtin_ctz(unsigned(m)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (k - i) * 4), a);
  }
  for (; k < limit; ++k) {
    if (px[k] == px[k - 1]) return k;
    std::memcpy(dst + (k - i) * 4, px + k, 4);
  }
  return limit;
}

// Copies whole pixels, at least one; 16-byte blocks, the last one
// overlapping the one before it.
inline void CopyPixels(uint8_t* d, const uint8_t* s, size_t bytes)
{
  if (bytes < 16) {
    for (size_t k = 0; k < bytes; k += 4) std::memcpy(d + k, s + k, 4);
    return;
  }
  size_t k = 0;
  for (; k + 16 <= bytes; k += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
  if (k < bytes)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + bytes - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + bytes - 16)));
}

inline void FillPixels(uint8_t* d, uint32_t v, size_t count)
{
  if (count < 4) {
    for (size_t k = 0; k < count; ++k) std::memcpy(d + 4 * k, &v, 4);
    return;
  }
  const __m128i vv = _mm_set1_epi32(int(v));
  size_t k = 0;
  for (; k + 4 <= count; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * k), vv);
  if (k < count) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * (count - 4)), vv);
}

// First k in [from, limit) whose pixel differs from v; limit when none.
size_t FindOther(const uint32_t* px, size_t from, size_t limit, uint32_t v)
{
  const __m128i vv = _mm_set1_epi32(int(v));
  size_t k = from;
  for (; k + 4 <= limit; k += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k));
    const int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, vv)));
    if (m != 0xF) return k + __builtin_ctz(~m & 0xF);
  }
  for (; k < limit; ++k)
    if (px[k] != v) return k;
  return limit;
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
  uint8_t* o = out;
  size_t i = 0;
  while (i < n) {
    if (i + 1 < n && px[i + 1] == px[i]) {
      const size_t end = FindOther(px, i + 2, std::min(n, i + 128), px[i]);
      *o++ = uint8_t(0x80 | (end - i - 1));
      std::memcpy(o, px + i, 4);
      o += 4;
      i = end;
      continue;
    }
    const size_t limit = std::min(n, i + 128);
    size_t end = RawRun(px, i, limit, o + 1);
    if (end < limit) --end;  // the repeated pixel opens the next run
    *o = uint8_t(end - i - 1);
    o += 1 + (end - i) * 4;
    i = end;
  }
  return size_t(o - out);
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
      FillPixels(d, Load32(pixel), count);
    } else {
      if (size_t(end - p) < count * size_t(bytes)) return Read::Truncated;
      if (bytes == 4) {
        CopyPixels(d, p, count * 4);
      } else {
        for (size_t i = 0; i < count; ++i) Expand(p + i * bytes, bytes, d + i * 4);
      }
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
