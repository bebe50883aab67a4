#pragma once
// The MPEG video encoder: MPEG-1 (MPEG-1, VCD) or MPEG-2 (SVCD, MPEG-2, DVD)
// video over libavcodec, set up from the video record of the MPEG encoder
// settings block (its first 877 bytes: type, frame size, frame rate, field
// mode, bit rate and rate control, GOP length, anchor distance, aspect).
// Frames come as rows of 32-bit ('BGR4') or 24-bit ('BGR3') pixels, blue
// first, the top row at the address given and each lower row a pitch
// further; a picture stored bottom-up is passed from its last row with the
// pitch negated.
//
// Its output is a bitstream: either the elementary stream itself (a file)
// or, for a multiplexer, framed packets with their times (klmppacket.h).

#include "klmpbitstream.h"
#include "klmpreport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klmpeg {
struct Reader;
}

namespace klmpvenc {

using klmpstream::Bitstream;
using klmpstream::Report;

inline constexpr uint32_t kBGR4 = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('4') << 24;
inline constexpr uint32_t kBGR3 = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('3') << 24;

// Output options.
enum : uint32_t { kFramedPackets = 1 };

class Encoder {
public:
  // Null, after a text to the report, when the record asks for what cannot
  // be encoded (an unknown type, a frame size or rate out of range).
  static std::unique_ptr<Encoder> create(Report* report, const uint8_t* block);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Where the stream goes; 0 on success.
  int setOutput(Bitstream* out, uint32_t options);
  // Encodes one frame; rows of another size are scaled to the encoder's.
  // `sourceFrame` and `rendered` tell where the frame came from. 0 when the
  // frame was taken.
  int encode(int64_t sourceFrame, int rendered, const uint8_t* rows, ptrdiff_t pitch, int width, int height,
             uint32_t fourcc);
  // Whether frames a reader hands over can be encoded as they come: 0 when
  // the reader's frames have the encoder's size.
  int canUse(const klmpeg::Reader* reader) const;
  // Writes the frames still held; the stream ends there. Once only.
  void finish(int aborted);

  int width() const;
  int height() const;
  // The frame rate encoded, the MPEG rate nearest the record's.
  double frameRate() const;
  bool interlaced() const;
  bool mpeg2() const;

private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d;
};

} // namespace klmpvenc
