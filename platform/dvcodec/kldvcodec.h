#pragma once
// DV frames to and from 32-bit pictures: 720 x 576 (625 lines, 144000-byte
// frames) and 720 x 480 (525 lines, 120000-byte frames). Pixels are blue,
// green, red, alpha bytes; the start address is the image's top row and each
// lower row lies one stride further, so callers that store pictures bottom-up
// pass the address of their last row and a negative stride.
//
// A codec object belongs to one handle or saver and is never used from two
// threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kldv {

// The pixel format word 'BGRA', 'B' in the low byte.
inline constexpr uint32_t kBGRA = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('A') << 24;
// Encoder flag: 625-line DVCPRO (4:1:1) in place of standard DV (4:2:0).
inline constexpr int kDvcpro = 8;
// The scaler flags of the decoder's conversion from its planes to BGRA.
extern const int kSwsFlags;

class Decoder {
public:
  // `threads` decodes the DIF segments of a frame on that many threads, 0 on
  // as many as the machine has (at most 8); the pictures are the same for any
  // number.
  explicit Decoder(int threads = 0);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Decodes one frame of `size` bytes into width x height pixels. The
  // callers have no failure path: a frame that cannot be decoded, or whose
  // size differs from the one asked for, comes out black. `mode`, the two
  // trailing values and any format other than kBGRA are not used.
  void decode(const uint8_t* src, int size, uint8_t* dst, ptrdiff_t stride, int width, int height, int mode = 2,
              uint32_t format = kBGRA, int reserved1 = 0, int reserved2 = 0);

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

class Encoder;

// A picture turned into the encoder's planes, on whatever thread makes it,
// for an Encoder to code later: the bytes are those encode() writes for the
// same pixels.
class Planes {
public:
  Planes();
  ~Planes();
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  // Takes width x height pixels (format as for Encoder::encode). Returns
  // false, keeping nothing, for a size no DV frame has.
  bool fill(const uint8_t* src, ptrdiff_t stride, int width, int height, int flags = 0);
  // Plane 0 luma, 1 and 2 the blue and red differences; null before a fill.
  const uint8_t* plane(int i, int* pitch) const;

private:
  friend class Encoder;
  struct Impl;
  std::unique_ptr<Impl> d;
};

class Encoder {
public:
  // `threads` codes the DIF segments of a frame on that many threads, 0 on
  // as many as the machine has (at most 8); the bytes are the same for any
  // number.
  explicit Encoder(int threads = 0);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // Encodes width x height pixels into one complete DV frame of 144000
  // (576 lines) or 120000 (480 lines) bytes, whatever `bytes` the buffer is
  // said to hold beyond that; the audio blocks are left for the sound to be
  // written into. Returns false, writing nothing, for another frame size or a
  // buffer smaller than a frame.
  bool encode(const uint8_t* src, ptrdiff_t stride, uint8_t* dst, int bytes, int width, int height,
              int quality = 100, int flags = 0, uint32_t format = kBGRA, int reserved1 = 0, int reserved2 = 0);
  // The same for a picture already in planes.
  bool encode(const Planes& planes, uint8_t* dst, int bytes);

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// 144000 for 576 lines, 120000 for 480, else 0.
int frameBytes(int width, int height);

} // namespace kldv
