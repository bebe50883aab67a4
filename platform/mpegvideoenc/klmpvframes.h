#pragma once
// The frame encoder that the MPEG video encoder filter drives, one call per
// entry of the encoder library it stands for: an MPEG-1 (MPEG-1, VCD) or
// MPEG-2 (MPEG-2, SVCD, DVD) video stream from frames handed over one by one,
// set up from the 877-byte video settings record (klmpegsettings.h) and
// written to a bitstream.
//
// The record is byte-packed and little-endian; the fields this encoder reads
// besides those of klmpegsettings.h are listed below. Another program (the
// analog capture tool) reads the same offsets, so they never move.

#include "klmpbitstream.h"
#include "klmpegvideoenc.h"

#include <cstddef>
#include <cstdint>

namespace klmpvenc {

constexpr int kSettingsSize = 877;

// Fields of the record (int32 unless noted).
constexpr int kClosedGopInterval = 28; // every n-th GOP closed, 0 none
constexpr int kDeinterlace = 32;       // 0 both fields, 1 top field only, 2 bottom field only
constexpr int kProfile = 104;          // MPEG-2 profile code (4 main); 0 for the MPEG-1 types
constexpr int kSearchP = 132;          // P-frame motion search range, horizontal and vertical
constexpr int kSearchBFar = 164;       // B-frame search range for the far reference, two values
constexpr int kSearchBNear = 180;      // B-frame search range for the near reference, two values
constexpr int kMotionSearch = 812;     // byte: bit 0 half-pel search, bits 1..7 search level
constexpr int kNoiseSensitivity = 849; // 0..31
constexpr int kWidthLimit = 869;       // the size the encoded size falls back on
constexpr int kHeightLimit = 873;

// What a library asks its host for by name: "malloc", "free", "err_printf",
// "prg_printf", "wrn_printf", "inf_printf"; null for a name the host lacks.
using ResourceLookup = void* (*)(const char* name);
// The host's error printer ("err_printf"): printf-style, one message a call.
using ErrorPrinter = void (*)(const char* format, ...);

// One frame handed over. The frame encoder calls release with the record
// once it no longer reads the picture.
struct EncoderFrame {
  const uint8_t* firstLine = nullptr; // the top line of the picture (of its Y plane)
  intptr_t stride = 0;                // bytes from one line to the next below it, negative bottom-up
  int32_t width = 0, height = 0;
  uint32_t fourcc = 0; // kBGR4, kBGR3, kYUY2, kUYVY, kYV12, kI420
  uint32_t flags = 0;  // kFrameLineFilter
  void* sample = nullptr;
  void (*release)(EncoderFrame* frame) = nullptr;
};

struct FrameEncoder;

// Frees an encoder (null: nothing).
void FreeFrameEncoder(FrameEncoder* encoder);
// Fills the record with the defaults of an MPEG type (0..4) and standard
// (pal 1 PAL, 0 NTSC); 0, or -1 for an unknown type, which leaves it.
int DefaultSettings(uint8_t* record, int32_t type, int32_t pal);
// Sets the motion search of the record from the performance values: b is
// the search effort (0 least); a and c are kept for later use. 0.
int SetPerformance(uint8_t* record, uint32_t a, uint32_t b, uint32_t c);
// A new encoder for the record; null, after the reasons went to the
// lookup's error printer, when it cannot be made.
FrameEncoder* CreateFrameEncoder(ResourceLookup lookup, const uint8_t* record, int reserved, int option,
                                 int reserved2, int reserved3);
// Starts the stream into out; 0 on success.
int StartFrameEncoder(FrameEncoder* encoder, klmpstream::Bitstream* out, int reserved);
// Ends the stream: the frames still held are written unless aborting. 0 on
// success.
int StopFrameEncoder(FrameEncoder* encoder, int abort);
// Encodes one frame; 0 when it was taken. The frame is released either way.
int EncodeFrame(FrameEncoder* encoder, EncoderFrame* frame);
// Whether the record can be encoded: 0 when it can, else the number of
// reasons found, which NextSettingsError then prints one by one.
int CheckSettings(ResourceLookup lookup, const uint8_t* record);
// Prints the next reason of the last check through the error printer of
// that check; 0 when none is left.
int NextSettingsError(const uint8_t* record);

// The picture size a record is encoded at: its encoded size (408/412), or
// the limits (869/873) where that is unset, made even, and for VCD, SVCD and
// DVD a size the disc format allows (the standard's size for its type when
// the record asks for another). False when no size is set.
bool EncodedSize(const uint8_t* record, int* width, int* height);
// The frames per second of an MPEG frame-rate code; any other code counts
// as 25.
double FrameRateOfCode(int32_t code);

} // namespace klmpvenc
