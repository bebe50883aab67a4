#pragma once
// The MPEG audio encoder: MPEG-1 Layer II at 32000, 44100 or 48000 Hz over
// libavcodec's libtwolame encoder, set up from the 36-byte audio record of
// the MPEG encoder settings: the mode (0 stereo, 1 joint stereo, 2 dual
// channel, 3 mono: one channel), the layer, the bit-rate index into the
// Layer II table and the CRC. It takes 16-bit interleaved PCM and writes
// framed packets with their times to a bitstream (klmppacket.h).

#include "klmpbitstream.h"
#include "klmpreport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klmpaenc {

using klmpstream::Bitstream;
using klmpstream::Report;

// Fields of the 36-byte record.
enum : int { kRecordSize = 36, kMode = 0, kLayer = 4, kBitRateIndex = 12, kCrc = 24 };

class Encoder {
public:
  // inputChannels: channels of the PCM that encode() will get (1 or 2);
  // they are mixed or repeated to the channels of the mode. Null, after a
  // text to the report, for a record or rate the encoder cannot take, or
  // when libavcodec has no libtwolame encoder.
  static std::unique_ptr<Encoder> create(Report* report, const uint8_t* record, int inputChannels, int rate);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Where the packets go; 0 on success.
  int setOutput(Bitstream* out);
  // The elementary stream's bytes alone, as an encoder filter delivers them.
  int setRawOutput(Bitstream* out);
  // 16-bit interleaved PCM of the input channels; 0 on success.
  int encode(const void* pcm, size_t bytes);
  // Encodes what is held (the last frame padded with silence). Once only.
  void finish(int aborted);

  int channels() const;

private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d;
};

} // namespace klmpaenc
