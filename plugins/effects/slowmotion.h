#pragma once
// SlowMotion: makes a frame for a time between two frames of a media, either
// by mixing the frame before and the frame after by the time fraction, or by
// moving 16 x 16 blocks along motion vectors found by block matching. Its
// user supplies the frames through GetFrame.
//
// The scalar routines are the reference. The SSE2 forms give the same
// results to the byte and the same block costs; they are chosen at run time
// by the processor's feature flags.

#include <cstdint>

class SlowMotion {
public:
  enum Mode { Mix = 0, Vector = 1, Region = 2 };

  SlowMotion();
  virtual ~SlowMotion();
  SlowMotion(const SlowMotion&) = delete;
  SlowMotion& operator=(const SlowMotion&) = delete;

  // The frame source: the pixels of frame n of the sequence (rows of
  // width * bytes-per-pixel bytes padded to a multiple of 4, in the
  // picture's row order), or null when the frame cannot be had. The pixels
  // must stay valid until the engine is destroyed.
  virtual const uint8_t* GetFrame(void* seq, int n) = 0;

  // 0, or -1 when the sequence id is null, a size is not positive or a
  // buffer cannot be allocated; a failed initialisation makes every frame
  // request give null. pixelMode 1 selects 2 bytes per pixel, anything else 4.
  int Init(void* seq, int width, int height, double rate, int frames, bool fields, bool fieldOrder,
           int pixelMode);

  // The frame at media time t (seconds): the output buffer, or the earlier
  // or later source frame itself when t falls on it; null when no frame can
  // be fetched. Mode 2 (region matching) is served as mode 0.
  const uint8_t* FrameAt(double t, int mode);

  // Off: the scalar forms only (the reference the SIMD forms are held to).
  void SetSimd(bool on) { simd_ = on && simdAvailable_; }

  double Rate() const { return rate_; }
  int RowPitch() const { return 4 * rowDwords_; }

  // The sum of squared byte differences of one block of bw dwords by rows
  // rows, stopping after a row once the sum exceeds `best` (then sum * rows
  // / rows done). Pitches in bytes.
  static uint32_t BlockCost(const uint8_t* a, const uint8_t* b, int pitch, int bw, int rows, uint32_t best,
                            bool simd);

private:
  struct Rows {
    int first;  // index of the first row in use
    int step;   // 1, or 2 for one field
    int count;  // rows in use
  };

  void mixRows(const Rows& rows, int w);
  void vectorRows(const Rows& rows, int w);
  void copyRows(const uint8_t* src, int first, int step, int count);
  uint32_t search(const Rows& rows, int bx, int by, int bw, int bh, int* dx, int* dy) const;

  void* seq_ = nullptr;
  double rate_ = 25.0;
  double rate2_ = 25.0;
  bool fields_ = false;
  bool fieldOrder_ = false;
  int pixelMode_ = 0;
  int width_ = 0, height_ = 0;
  int frames_ = 0, frames2_ = 0;
  int bytesPerPixel_ = 4;
  bool simdAvailable_ = false;
  bool simd_ = false;
  int rowDwords_ = 0;
  uint8_t* out_ = nullptr;
  const uint8_t* earlier_ = nullptr;
  const uint8_t* later_ = nullptr;
  static const int* squares();
};
