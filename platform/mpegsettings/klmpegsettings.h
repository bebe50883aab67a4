#pragma once
// The MPEG encoder settings block: the "State" of the MPEG export formats,
// 1037 bytes that the MPEG encoder layers read. Export presets keep it in
// project files, so its layout is a file format: every field is little-endian
// at a fixed offset and is read and written byte by byte.
//
//   bytes   0..876   the video encoder's settings record
//   bytes 877..912   the audio encoder's settings record (its layer word
//                    carries the MPEG type; the layer is always Layer II)
//   bytes 913..1036  the multiplexer's settings record, with a layout tag
//
// A block read from outside is used only when it carries the tag and every
// field lies in range for the MPEG type and video mode it is read for;
// anything else reads as the defaults of that type and mode.

#include <cstddef>
#include <cstdint>

namespace klmpegset {

constexpr int kBlockSize = 1037;

// MPEG types, as the export format's "Type" selector codes them.
enum : int32_t { kMpeg1 = 0, kVcd = 1, kMpeg2 = 2, kSvcd = 3, kDvd = 4 };
// Video modes, as the "Mode" selector codes them.
enum : int32_t { kNtsc = 0, kPal = 1 };

// --- video encoder record (bytes 0..876) ---------------------------------------
constexpr int kVideoRecord = 0;
constexpr int kVideoRecordSize = 877;
constexpr int kType = 0;             // int32, MPEG type
constexpr int kGopLength = 12;       // int32, frames from one I frame to the next
constexpr int kAnchorDistance = 16;  // int32, frames from one I or P frame to the next
constexpr int kAspect = 48;          // int32, MPEG-1 pel aspect code or MPEG-2 aspect code
constexpr int kFrameRateCode = 52;   // int32, MPEG frame_rate_code (3 = 25, 4 = 30000/1001)
constexpr int kFrameRate = 56;       // double, frames per second
constexpr int kBitRate = 64;         // double, bit/s
constexpr int kMaxBitRate = 72;      // double, bit/s, variable rate only
constexpr int kRateControl = 88;     // int32, 1 constant, anything else variable
constexpr int kStandard = 392;       // int32, 1 PAL, 2 NTSC
constexpr int kWidth = 408;          // int32, encoded size; -1 until the saver sets it
constexpr int kHeight = 412;
constexpr int kVariableRate = 544;   // int32, 1 exactly when the rate control is not 1
constexpr int kAverageBitRate = 821; // double, bit/s
// The words the field mode sets (see WriteFieldMode).
constexpr int kFieldWords[] = {44, 112, 440, 444, 448, 452, 504, 508};

// --- audio encoder record (bytes 877..912) ---------------------------------------
constexpr int kAudioRecord = 877;
constexpr int kAudioRecordSize = 36;
constexpr int kAudioMode = 877;         // int32, 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
constexpr int kMpegType = 881;          // int32, MPEG type
constexpr int kAudioBitRateIndex = 889; // int32, 1..14 into the Layer II bit-rate table
constexpr int kAudioCrc = 901;          // int32, error protection, non-zero on

// --- multiplexer record (bytes 913..1036) ---------------------------------------
constexpr int kMuxRecord = 913;
constexpr int kMuxRecordSize = 124;
constexpr int kMuxKind = 913;      // int32, one of the kinds below
constexpr int kMuxPackSize = 917;  // int32, bytes of one pack
constexpr int kMuxSplitSize = 921; // int32, megabytes per output file, 0 for one file
constexpr int kMuxTag = 1029;      // 4 bytes, kTag
constexpr int kMuxLayout = 1033;   // int32, kLayoutVersion
enum : int32_t { kMuxMpeg1System = 1, kMuxMpeg2Program = 2, kMuxDvd = 3 };
constexpr char kTag[4] = {'T', 'v', 'M', 'x'};
constexpr int32_t kLayoutVersion = 1;
constexpr int32_t kMaxSplitSize = 16384;

// --- fields ------------------------------------------------------------------------
int32_t GetInt(const uint8_t* block, int offset);
void SetInt(uint8_t* block, int offset, int32_t value);
double GetDouble(const uint8_t* block, int offset);
void SetDouble(uint8_t* block, int offset, double value);

// --- limits per type ------------------------------------------------------------------
struct BitRateLimits {
  int32_t minimum, maximum, standard;
};
// Video bit rates of a type, bit/s; all zero for an unknown type.
BitRateLimits VideoBitRates(int32_t type);
// The frame rate of a video mode: 25 for PAL, 30000/1001 (29.97) for NTSC.
double FrameRateOf(int32_t mode);
// The Layer II bit rate of an index 1..14 in kbit/s; 0 for any other index.
int32_t AudioKbps(int32_t index);
// Whether a type takes that audio bit-rate index (a VCD takes 224 kbit/s only).
bool AudioIndexAllowed(int32_t type, int32_t index);
// Aspect codes a type takes: 1..14 for the MPEG-1 types, 1..4 otherwise.
int32_t MaxAspect(int32_t type);
// Frames between I frames and between anchor frames.
constexpr int32_t kMaxGopLength = 100;
constexpr int32_t kMaxAnchorDistance = 8;

// --- the block --------------------------------------------------------------------------
// Fills the block with the defaults of a type and video mode (every byte is
// written, the rest zero). 0, or -1 for an unknown type or mode, which leaves
// the block zero.
int Defaults(uint8_t* block, int32_t type, int32_t mode);

// Whether the block carries the tag and every field lies in range for the
// type and mode.
bool Valid(const uint8_t* block, int32_t type, int32_t mode);

enum class Read { Stored, Defaults, Failed };
// The block to use for a stored one of size bytes: a copy when it is valid
// for the type and mode (Stored), else their defaults (Defaults), or zero
// bytes when the type or mode is unknown (Failed).
Read ReadStored(const void* stored, size_t size, int32_t type, int32_t mode, uint8_t* block);

// Writes the field mode (0 no fields, 1 upper first, 2 lower first) into the
// field-mode words; other values change nothing.
void WriteFieldMode(uint8_t* block, int32_t fields);

// Writes the aspect code that shows a picture of that size and pixel aspect
// (pixel width over height) as the export shows it: for the MPEG-2 types
// the display aspect 4:3, 16:9 or 2.21:1 (square pixels otherwise), for the
// MPEG-1 types the nearest pel aspect. A shape no code gives within 1 %
// leaves the block's code.
void WriteAspect(uint8_t* block, int32_t type, int32_t width, int32_t height, double pixelAspect);

// --- advanced settings ------------------------------------------------------------------
// What the advanced settings dialog edits, and how its values hang together;
// the dialog is a thin view over it.
struct Advanced {
  int32_t type = kMpeg1;
  int32_t bitRate = 0;
  bool variable = false;
  int32_t maxBitRate = 0;
  int32_t gopLength = 1;
  int32_t anchorDistance = 1;
  int32_t aspect = 1;
  int32_t audioMode = 0;
  int32_t audioIndex = 1;
  bool crc = false;
  int32_t splitSize = 0;

  // The values of a valid block.
  static Advanced From(const uint8_t* block);
  // Brings every value within the limits of the type: bit rates within the
  // type's, the maximum rate at least the bit rate, the anchor distance at
  // most the GOP length, an allowed aspect code and audio bit rate.
  void Clamp();
  // Writes the values (clamped) into the block; every other byte stays.
  void Store(uint8_t* block) const;
};

// Dialog modes of the two export formats: video only, and video with sound
// (the audio and multiplexer settings are shown only for the second).
enum : int32_t { kDialogVideo = 6, kDialogVideoAudio = 30 };
// What the advanced settings dialog returns.
enum : int { kDialogTaken = 0, kDialogCancelled = 2, kDialogRefused = -1 };

// Shows the advanced settings dialog, modal, over a valid block; on OK the
// edited values are written into it and the result is kDialogTaken; Cancel
// leaves it unchanged (kDialogCancelled). A block that is not valid for its
// own type and standard is refused without a dialog. parent: a QWidget or
// null for the active window.
int AdvancedDialog(uint8_t* block, void* parent, int32_t dialogMode);

} // namespace klmpegset
