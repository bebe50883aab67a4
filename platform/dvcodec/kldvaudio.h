#pragma once
// The sound inside a DV frame: the AAUX packs that describe it, its samples
// read out as interleaved 16-bit stereo, and 16-bit stereo written into a
// frame the codec has just encoded.

#include <cstdint>
#include <vector>

namespace klio {

struct DvAudioInfo {
  int system = 0;          // line system: 50 (625 lines) or 60 (525 lines)
  int rate = 0;            // Hz
  int samplesPerFrame = 0;
};

class DvFrameAudio {
public:
  static constexpr int kFrameBytes = 144000;
  static constexpr int kOutputBytes = 9000; // enough for any frame's samples

  DvFrameAudio();

  // The frame read or written; after construction the object's own buffer.
  uint8_t* frame = nullptr;
  // The four data bytes of each pack read (PC1 in the low byte); all bits
  // set for a pack that is absent.
  uint32_t packs[16];
  uint8_t* buffer() { return own.data(); }

  // The first AAUX source pack of the frame; false (info untouched) when
  // there is none.
  bool readAudioInfo(DvAudioInfo* info);
  // Writes the frame's samples to `out` (kOutputBytes) as interleaved 16-bit
  // little-endian stereo; the byte count, -1 for missing packs or a damaged
  // frame, 0 without a frame.
  int extractAudio(uint8_t* out);
  // Writes `bytes` of interleaved 16-bit stereo PCM at `rate` and the packs
  // that describe it into the frame; returns `bytes`.
  int insertAudio(const uint8_t* pcm, int bytes, int rate);

  bool is625() const;
  int frameSize() const { return is625() ? 144000 : 120000; }

private:
  std::vector<uint8_t> own;
};

// Writes the time code of frame n (at 25 frames a second for 625 lines, 30
// for 525) into every subcode sync block of a frame, as recorders do:
// readers take a frame without one for damaged.
void DvWriteTimecode(uint8_t* frame, int64_t n);

// The fewest samples of a frame, by rate code (0: 48000, 1: 44100, 2: 32000)
// and line system; AF_SIZE counts the samples above it.
int DvMinSamples(int smp, bool is625);
// 16-bit samples (or 12-bit pairs) one channel half holds.
int DvHalfCapacity(bool is625, bool twelveBit);
// The 16-bit sample of a 12-bit nonlinear code.
int16_t DvExpand12(int code);

} // namespace klio
