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

namespace klmpvenc {

using klmpstream::Bitstream;
using klmpstream::Report;

inline constexpr uint32_t kBGR4 = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('4') << 24;
inline constexpr uint32_t kBGR3 = 'B' | 'G' << 8 | 'R' << 16 | uint32_t('3') << 24;

// The YUV inputs of the frame encoder (klmpvframes.h): packed 4:2:2 in
// Y0 U Y1 V ('YUY2') or U Y0 V Y1 ('UYVY') order, and planar 4:2:0 with the
// V plane ('YV12') or the U plane ('I420') after the Y plane, each chroma
// plane half the pitch and half the rows.
inline constexpr uint32_t kYUY2 = 'Y' | 'U' << 8 | 'Y' << 16 | uint32_t('2') << 24;
inline constexpr uint32_t kUYVY = 'U' | 'Y' << 8 | 'V' << 16 | uint32_t('Y') << 24;
inline constexpr uint32_t kYV12 = 'Y' | 'V' << 8 | '1' << 16 | uint32_t('2') << 24;
inline constexpr uint32_t kI420 = 'I' | '4' << 8 | '2' << 16 | uint32_t('0') << 24;

// Output options.
enum : uint32_t { kFramedPackets = 1 };

// What the frame encoder asks of the encoder beyond the record's fields that
// the MPEG saver uses; a default Tuning changes nothing.
struct Tuning {
  double frameRate = 0;      // > 0: used in place of the record's frame rate
  bool averageRate = false;  // a variable rate aims at the average rate (821)
  int motionRange = 0;       // > 0: motion search range in pels
  int searchLevel = -1;      // >= 0: 0 no search, 1..127 search effort
  bool halfPel = true;       // half-pel refinement of the motion search
  int noiseReduction = 0;    // > 0: strength of the encoder's noise reduction
  int closedGopInterval = 0; // > 0: every n-th GOP is closed
  bool fixedGop = false;     // I frames only where the GOP length puts them
};
// Frame flags of encodeFrame.
enum : uint32_t { kFrameLineFilter = 0x200 };
// Field handling of encodeFrame: both fields, or one field's lines doubled.
enum : int { kBothFields = 0, kTopField = 1, kBottomField = 2 };

class Encoder;

// A frame turned into the encoder's planes ahead of its encoding, so that
// the turning can run on other threads than the encoder's: several frames
// may be turned at once, each in planes of its own, while the encoder
// encodes earlier ones. A set of planes belongs to one thread at a time and
// may be turned again once encodeConverted() has taken it.
class Planes {
public:
  Planes();
  ~Planes();
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;

private:
  friend class Encoder;
  struct Impl;
  std::unique_ptr<Impl> d;
};

class Encoder {
public:
  // Null, after a text to the report, when the record asks for what cannot
  // be encoded (an unknown type, a frame size or rate out of range).
  static std::unique_ptr<Encoder> create(Report* report, const uint8_t* block);
  // The same with the frame encoder's further settings.
  static std::unique_ptr<Encoder> create(Report* report, const uint8_t* block, const Tuning& tuning);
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
  // The two halves of encode(): convert() turns the rows into the planes as
  // encode() would, touching nothing the encoder's thread uses, and
  // encodeConverted() encodes them; a frame that could not be turned fails
  // there, with encode()'s text. The stream is the one encode() writes.
  void convert(Planes& planes, const uint8_t* rows, ptrdiff_t pitch, int width, int height, uint32_t fourcc) const;
  int encodeConverted(Planes& planes);
  // Encodes one frame of any of the inputs ('BGR4', 'BGR3', the YUV codes
  // above); rows is the top row of the picture (of the Y plane). flags
  // (kFrameLineFilter) and fields (kTopField, ...) change the picture before
  // it is encoded. 0 when the frame was taken.
  int encodeFrame(const uint8_t* rows, ptrdiff_t pitch, int width, int height, uint32_t fourcc, uint32_t flags,
                  int fields);
  // Ends the stream without writing the frames still held.
  void abandon();
  // Whether frames a reader hands over can be encoded as they come: 0 when
  // the reader's frames (width x height) have the encoder's size.
  int canUse(int width, int height) const;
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
