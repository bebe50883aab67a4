#pragma once
// Run-length coding of 32-bit frame pixels written once over a vector-ops
// struct V (SSE2: 4 pixels a register, AVX2: 8). Included by one source file
// per instruction set, inside an anonymous namespace, so each set keeps its
// own copies.
//
// V provides: v, N (pixels a register), ld, st, set1, eq (lane-wise 32-bit
// compare), or_, any (some lane set) and mask (one bit a pixel).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "klbackground.h"

namespace {

template <class V>
struct RleCoder {
  using v = typename V::v;
  static constexpr size_t N = V::N;
  static constexpr size_t G = 2 * N;  // pixels a step

  // First k in (r, limit) whose pixel differs from px[r]; limit when none.
  static size_t RunEnd(const uint32_t* px, size_t r, size_t limit)
  {
    constexpr unsigned all = (1u << G) - 1;
    const v c = V::set1(px[r]);
    size_t k = r + 1;
    for (; k + G <= limit; k += G)
      if (const unsigned m = V::mask(V::eq(V::ld(px + k), c)) | V::mask(V::eq(V::ld(px + k + N), c)) << N; m != all)
        return k + std::countr_one(m);
    for (; k < limit; ++k)
      if (px[k] != px[r]) return k;
    return limit;
  }

  // Packets from the first pixel while more than 128 pixels are left, so
  // that every read stays inside the frame and every write inside the room
  // of EncodedMax(n) (a packet writes at most 517 bytes past its header
  // byte, and the bytes of the packets before pixel i are at most
  // 4i + i / 128 + 1). Returns the bytes written; *done is the pixel where
  // the next packet starts.
  //
  // A raw packet copies its pixels in steps of G while comparing each with
  // the one before it; the first equal pair within the packet's 128 pixels
  // ends it and starts a run-length packet on its first pixel. The data
  // stored past a packet's end is overwritten by what follows. A run is
  // mostly measured within the compare that found it, which keeps the chain
  // from one packet to the next short.
  static size_t Encode(const uint32_t* px, size_t n, uint8_t* out, size_t* done)
  {
    uint8_t* o = out;
    size_t i = 0;
    while (n - i > 128) {
      if (px[i + 1] == px[i]) {
        const size_t len = RunEnd(px, i, i + 128) - i;
        *o = uint8_t(0x80 | (len - 1));
        std::memcpy(o + 1, px + i, 4);
        o += 5;
        i += len;
        continue;
      }
      uint8_t* const d = o + 1;
      std::memcpy(d, px + i, 4);
      size_t k = i + 1;
      unsigned m = 0;
      // k runs over i + 1 ... i + 128: the last lane, pixel i + 128, lies
      // beyond the packet and is no run of it.
      for (size_t s = 0; s < 128 / G; ++s, k += G) {
        const v a0 = V::ld(px + k), b0 = V::ld(px + k - 1), a1 = V::ld(px + k + N), b1 = V::ld(px + k + N - 1);
        V::st(d + (k - i) * 4, a0);
        V::st(d + (k - i + N) * 4, a1);
        const v e0 = V::eq(a0, b0), e1 = V::eq(a1, b1);
        if (V::any(V::or_(e0, e1))) {
          m = V::mask(e0) | V::mask(e1) << N;
          break;
        }
      }
      const size_t hit = m ? k + std::countr_zero(m) : i + 128;  // first pixel equal to the one before
      if (hit >= i + 128) {
        *o = 127;
        o += 1 + 128 * 4;
        i += 128;
        continue;
      }
      const size_t r = hit - 1;  // the run starts on the first of the pair
      if (r > i) {
        *o = uint8_t(r - i - 1);
        o += 1 + (r - i) * 4;
        std::memcpy(o + 1, px + r, 4);
      }
      // Mostly a pair; else the pixels of the compare from the pair on that
      // equal their neighbour, and past the compare those equal to the pair.
      size_t len = 2;
      if (hit - k + 1 >= G || (m >> (hit - k + 1) & 1)) {
        len = size_t(std::countr_one(m >> (hit - k))) + 1;
        if (hit - k + len - 1 >= G) len = RunEnd(px, r, r + 128 < n ? r + 128 : n) - r;
      }
      *o = uint8_t(0x80 | (len - 1));
      o += 5;
      i = r + len;
    }
    *done = i;
    return size_t(o - out);
  }

  // Copies 128-byte blocks up to bytes.
  static void CopyBlocks(uint8_t* d, const uint8_t* s, size_t bytes)
  {
    for (size_t k = 0; k < bytes; k += 128)
      for (size_t j = 0; j < 128; j += 4 * N) V::st(d + k + j, V::ld(s + k + j));
  }

  // What follows the ID field of a run-length file of 32-bit pixels, read
  // into total pixels. Raw packets are copied in 128-byte blocks and short
  // runs filled G pixels at once where the data and the frame have room for
  // it; what lands past the packet is overwritten by the packets that
  // follow.
  static klbg::Read DecodeRle32(const uint8_t* p, const uint8_t* end, size_t total, uint8_t* out)
  {
    size_t done = 0;
    while (done < total) {
      if (p == end) return klbg::Read::Truncated;
      const uint8_t head = *p++;
      const size_t count = (head & 0x7Fu) + 1u;
      // A packet running past the last pixel is no frame of this size.
      if (count > total - done) return klbg::Read::Oversized;
      uint8_t* d = out + done * 4;
      const size_t left = size_t(end - p);
      if (head & 0x80) {
        if (left < 4) return klbg::Read::Truncated;
        uint32_t px;
        std::memcpy(&px, p, 4);
        p += 4;
        const v c = V::set1(px);
        if (count <= G && total - done >= G) {
          V::st(d, c);
          V::st(d + 4 * N, c);
        } else {
          size_t k = 0;
          for (; k + N <= count; k += N) V::st(d + 4 * k, c);
          for (; k < count; ++k) std::memcpy(d + 4 * k, &px, 4);
        }
      } else {
        const size_t bytes = count * 4;
        if (left < bytes) return klbg::Read::Truncated;
        if (const size_t blocks = (bytes + 127) & ~size_t(127); left >= blocks && (total - done) * 4 >= blocks) {
          CopyBlocks(d, p, bytes);
        } else {
          size_t k = 0;
          for (; k + 4 * N <= bytes; k += 4 * N) V::st(d + k, V::ld(p + k));
          for (; k < bytes; k += 4) std::memcpy(d + k, p + k, 4);
        }
        p += bytes;
      }
      done += count;
    }
    return p == end ? klbg::Read::Ok : klbg::Read::Oversized;
  }
};

}  // namespace
