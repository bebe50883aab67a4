#pragma once
// An MPEG-1 Layer I encoder of our own (neither libtwolame nor libavcodec
// writes Layer I): the standard's 32-band polyphase analysis, a scale
// factor per band and channel for each 12 samples, and a bit allocation
// that spends every bit of the frame the bit rate gives, by signal level
// (no psychoacoustic model). Stereo, joint stereo (intensity coding from
// band 16 up), dual channel and mono; the CRC when asked.
//
// It takes 16-bit interleaved PCM of one or two channels and writes the
// elementary stream's bytes, frame by frame, to a bitstream.
#include "klmpbitstream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace klmpaenc {

class Layer1Encoder {
public:
  // mode 0 stereo, 1 joint stereo, 2 dual channel, 3 mono; index 1..14
  // into 32, 64, ... 448 kbit/s; rate 32000, 44100 or 48000. Null for any
  // other value. inputChannels (1 or 2) are mixed or repeated to the mode's.
  static std::unique_ptr<Layer1Encoder> create(int mode, int index, bool crc, int rate, int inputChannels);
  ~Layer1Encoder();

  void setOutput(klmpstream::Bitstream* out) { m_out = out; }
  // False when the bitstream took less than a frame.
  bool encode(const void* pcm, size_t bytes);
  // The last frame, padded with silence. False as encode.
  bool finish();

  // Bytes of a frame without padding, and whether a frame of the mode has
  // room for its bit allocation at all.
  static int frameBytes(int index, int rate);
  static bool fits(int mode, int index, bool crc, int rate);
  static int kbps(int index);

private:
  Layer1Encoder() = default;
  bool encodeFrame();
  void analyse(int ch, const float* in, float out[12][32]);

  int m_mode = 0, m_index = 0, m_rate = 0, m_inputChannels = 2, m_channels = 2;
  bool m_crc = false;
  klmpstream::Bitstream* m_out = nullptr;
  std::vector<float> m_held[2];      // samples not yet framed
  float m_fifo[2][512] = {};         // the analysis window's input, newest first
  long m_paddingRest = 0;            // 44.1 kHz: when to add a padding slot
};

} // namespace klmpaenc
