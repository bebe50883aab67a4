#pragma once
// The PCM audio encoder of DVD streams: libavcodec's pcm_dvd at 48000 Hz,
// one or two channels (mono when the audio record's mode is 3). It takes
// 16-bit interleaved PCM and writes framed packets with their times to a
// bitstream (klmppacket.h).

#include "klmpbitstream.h"
#include "klmpreport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klpcmenc {

using klmpstream::Bitstream;
using klmpstream::Report;

class Encoder {
public:
  // record: the 36-byte audio record (its mode word decides the channels);
  // inputChannels: channels of the PCM encode() will get. Null, after a
  // text to the report, for any rate but 48000.
  static std::unique_ptr<Encoder> create(Report* report, const uint8_t* record, int inputChannels, int rate);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int setOutput(Bitstream* out);
  int encode(const void* pcm, size_t bytes);
  void finish(int aborted);
  int channels() const;

private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d;
};

} // namespace klpcmenc
