// The MPEG encoder settings block: fields, defaults per type and video mode,
// validation of stored blocks and the values the advanced dialog edits.
#include "klmpegsettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klmpegset {

// Building the value from single bytes works at unaligned offsets such as 877 and on hosts of
// either byte order. Each byte is widened to unsigned first, so shifting the top one by 24 can't
// run into a sign bit.
int32_t GetInt(const uint8_t* b, int at)
{
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

// Going through uint32_t gives negative values a defined pattern: -1 is stored as four bytes of
// 0xFF.
void SetInt(uint8_t* b, int at, int32_t value)
{
  const uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The bits are gathered in an integer and copied into the double, which avoids an unaligned read
// at offsets such as 821. Any pattern can come out, NaN and infinity included, so callers test the
// range before using it.
double GetDouble(const uint8_t* b, int at)
{
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(b[at + i]) << (8 * i);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void SetDouble(uint8_t* b, int at, double value)
{
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(bits >> (8 * i));
}

namespace {

// Relies on the type codes running from 0 to 4 without a gap; Defaults() also depends on this
// check before indexing its width table.
bool knownType(int32_t type) { return type >= kMpeg1 && type <= kDvd; }
bool knownMode(int32_t mode) { return mode == kNtsc || mode == kPal; }
bool mpeg1Type(int32_t type) { return type == kMpeg1 || type == kVcd; }

int32_t muxKind(int32_t type)
{
  return mpeg1Type(type) ? kMuxMpeg1System : type == kDvd ? kMuxDvd : kMuxMpeg2Program;
}
// Video CD and Super Video CD sectors carry 2324 bytes of a pack.
int32_t packSize(int32_t type) { return type == kVcd || type == kSvcd ? 2324 : 2048; }

// A rate of a valid block as a whole number of bit/s.
int32_t wholeRate(double v) { return std::isfinite(v) && v >= 0 && v <= 1e9 ? int32_t(v) : 0; }

bool inRate(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }
bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

} // namespace

// The order is minimum, maximum, standard. Each standard rate must lie within its own limits, or a
// block from Defaults() would fail Valid().
BitRateLimits VideoBitRates(int32_t type)
{
  switch (type) {
  case kMpeg1: return {192000, 14000000, 1875456};
  case kVcd: return {1140000, 1151929, 1150000};
  case kMpeg2: return {192000, 14000000, 6668288};
  case kSvcd: return {192000, 2600000, 2300000};
  case kDvd: return {192000, 9800000, 6000000};
  default: return {0, 0, 0};
  }
}

// Valid() compares the stored rate with this result for exact equality, so a change to either
// expression makes existing blocks of that mode read as defaults.
double FrameRateOf(int32_t mode) { return mode == kPal ? 25.0 : 30000.0 / 1001.0; }

// The index counts from 1: index 11 reads entry 10, 224 kbit/s.
int32_t AudioKbps(int32_t index)
{
  static const int32_t kLayer2[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  return index >= 1 && index <= 14 ? kLayer2[index - 1] : 0;
}

bool AudioIndexAllowed(int32_t type, int32_t index)
{
  // An index outside 1..14 gives 0 kbit/s and is refused here for every type.
  if (!knownType(type) || AudioKbps(index) == 0) return false;
  return type != kVcd || AudioKbps(index) == 224;
}

int32_t MaxAspect(int32_t type) { return mpeg1Type(type) ? 14 : 4; }

void WriteAspect(uint8_t* block, int32_t type, int32_t width, int32_t height, double pixelAspect)
{
  // Written as a negated comparison so that NaN fails too; the block then keeps its code.
  if (!(pixelAspect > 0) || !std::isfinite(pixelAspect) || width <= 0 || height <= 0) return;
  auto near = [](double a, double b) { return std::fabs(a / b - 1) < 0.01; };
  if (mpeg1Type(type)) {
    // Height over width of a pel, by code.
    static constexpr double kPel[] = {1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                      0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
    int32_t best = 0;
    double distance = INFINITY;
    for (int32_t code = 1; code <= 14; ++code) {
      // The table holds height over width and pixelAspect is width over height, so a match
      // multiplies to 1. For 10/11, code 12 gives 1.0950 * 0.9091 = 0.9955, off by 0.0045, while
      // code 13 is off by 0.052; code 12 is written.
      const double d = std::fabs(kPel[code - 1] * pixelAspect - 1);
      if (d < distance) distance = d, best = code;
    }
    if (distance < 0.01) SetInt(block, kAspect, best);
    return;
  }
  // A 720x576 picture with pixels of 16/15 shows at 768/576 = 1.333, which is code 2.
  const double display = double(width) * pixelAspect / double(height);
  int32_t code = 0;
  // The display shapes are tried before square pixels, so 640x480 with square pixels gets code 2
  // rather than 1. Code 0 means that nothing matched.
  if (near(display, 4.0 / 3)) code = 2;
  else if (near(display, 16.0 / 9)) code = 3;
  else if (near(display, 2.21)) code = 4;
  else if (near(pixelAspect, 1)) code = 1;
  if (code) SetInt(block, kAspect, code);
}

int Defaults(uint8_t* b, int32_t type, int32_t mode)
{
  // Cleared before the check, so that a refused type or mode still leaves a zero block.
  std::memset(b, 0, kBlockSize);
  if (!knownType(type) || !knownMode(mode)) return -1;
  const bool pal = mode == kPal;
  const BitRateLimits rates = VideoBitRates(type);
  SetInt(b, kType, type);
  SetInt(b, kGopLength, pal ? 12 : 15);
  SetInt(b, kAnchorDistance, 3);
  // The MPEG-1 types give the pel aspect of 4:3 pictures of their line
  // count; the MPEG-2 types the display aspect 4:3.
  SetInt(b, kAspect, mpeg1Type(type) ? (pal ? 8 : 12) : 2);
  SetInt(b, kFrameRateCode, pal ? 3 : 4);
  SetDouble(b, kFrameRate, FrameRateOf(mode));
  SetDouble(b, kBitRate, rates.standard);
  SetDouble(b, kMaxBitRate, rates.maximum);
  const bool constant = mpeg1Type(type);
  // These two words must always say the opposite of each other, as Valid() checks; Store() writes
  // them as a pair too.
  SetInt(b, kRateControl, constant ? 1 : 0);
  SetInt(b, kVariableRate, constant ? 0 : 1);
  SetDouble(b, kAverageBitRate, rates.standard);
  SetInt(b, kStandard, pal ? 1 : 2);
  // Indexed by MPEG type, in the order of the type codes.
  static const int32_t kWidths[] = {352, 352, 720, 480, 720};
  SetInt(b, kWidth, kWidths[type]);
  SetInt(b, kHeight, type == kMpeg1 || type == kVcd ? (pal ? 288 : 240) : (pal ? 576 : 480));
  // WriteFieldMode() leaves this word alone for mode 0, so it is set here.
  SetInt(b, 112, 1);
  WriteFieldMode(b, 0);

  SetInt(b, kAudioMode, 0);
  SetInt(b, kMpegType, type);
  SetInt(b, kAudioBitRateIndex, 11); // 224 kbit/s
  SetInt(b, kAudioCrc, 0);

  SetInt(b, kMuxKind, muxKind(type));
  SetInt(b, kMuxPackSize, packSize(type));
  // DVD players read VOB files of at most 1 GB.
  SetInt(b, kMuxSplitSize, type == kDvd ? 1024 : 0);
  // Without the tag and the layout version Valid() rejects the block, whatever its other fields
  // hold.
  std::memcpy(b + kMuxTag, kTag, sizeof kTag);
  SetInt(b, kMuxLayout, kLayoutVersion);
  return 0;
}

// Takes no size, so the caller must supply at least kBlockSize bytes. Fields that bound others are
// checked first: the GOP length before the anchor distance, the bit rate before the maximum rate.
bool Valid(const uint8_t* b, int32_t type, int32_t mode)
{
  if (!knownType(type) || !knownMode(mode)) return false;
  if (std::memcmp(b + kMuxTag, kTag, sizeof kTag) != 0 || GetInt(b, kMuxLayout) != kLayoutVersion) return false;
  const bool pal = mode == kPal;
  if (GetInt(b, kType) != type || GetInt(b, kMpegType) != type) return false;
  if (GetInt(b, kStandard) != (pal ? 1 : 2) || GetInt(b, kFrameRateCode) != (pal ? 3 : 4)) return false;
  // Exact comparison works because SetDouble() and GetDouble() keep every bit of the value
  // Defaults() wrote.
  if (GetDouble(b, kFrameRate) != FrameRateOf(mode)) return false;
  const int32_t gop = GetInt(b, kGopLength);
  if (!within(gop, 1, kMaxGopLength)) return false;
  if (!within(GetInt(b, kAnchorDistance), 1, std::min(gop, kMaxAnchorDistance))) return false;
  if (!within(GetInt(b, kAspect), 1, MaxAspect(type))) return false;
  const BitRateLimits r = VideoBitRates(type);
  const double rate = GetDouble(b, kBitRate);
  if (!inRate(rate, r.minimum, r.maximum)) return false;
  // The lower bound is the block's own bit rate, already known to be finite and in range.
  if (!inRate(GetDouble(b, kMaxBitRate), rate, r.maximum)) return false;
  if (!inRate(GetDouble(b, kAverageBitRate), r.minimum, r.maximum)) return false;
  // Any rate control but 1 counts as variable, so 0 and 7 both need a 1 in the variable-rate word.
  if (GetInt(b, kVariableRate) != (GetInt(b, kRateControl) != 1 ? 1 : 0)) return false;
  for (int at : {kWidth, kHeight}) {
    const int32_t v = GetInt(b, at);
    // -1 stands for a size not yet set and is accepted beside 16..4095.
    if (v != -1 && !within(v, 16, 4095)) return false;
  }
  for (int at : kFieldWords)
    if (!within(GetInt(b, at), 0, 1)) return false;
  if (!within(GetInt(b, kAudioMode), 0, 3) || !AudioIndexAllowed(type, GetInt(b, kAudioBitRateIndex))) return false;
  return GetInt(b, kMuxKind) == muxKind(type) && GetInt(b, kMuxPackSize) == packSize(type) &&
         within(GetInt(b, kMuxSplitSize), 0, kMaxSplitSize);
}

Read ReadStored(const void* stored, size_t size, int32_t type, int32_t mode, uint8_t* b)
{
  // The size is tested before Valid(), which would otherwise read past the end of a short block.
  if (stored && size == size_t(kBlockSize) && Valid(static_cast<const uint8_t*>(stored), type, mode)) {
    // memmove lets stored and b overlap or be the same block.
    std::memmove(b, stored, kBlockSize);
    return Read::Stored;
  }
  return Defaults(b, type, mode) == 0 ? Read::Defaults : Read::Failed;
}

// Modes 1 and 2 differ only in word 440, which is 1 for upper field first. Word 44 is written only
// for mode 0 and word 112 only for modes 1 and 2; in the other case each keeps its earlier value.
void WriteFieldMode(uint8_t* b, int32_t fields)
{
  if (fields < 0 || fields > 2) return;
  const int32_t progressive = fields == 0 ? 1 : 0;
  if (fields == 0) SetInt(b, 44, 0);
  else SetInt(b, 112, 0);
  SetInt(b, 440, fields == 1 ? 1 : 0);
  SetInt(b, 504, 0);
  for (int at : {508, 444, 448, 452}) SetInt(b, at, progressive);
}

// Does no checking of its own, so the block should have passed Valid(). Fractions of a bit rate
// are dropped, and any rate control but 1 becomes variable.
Advanced Advanced::From(const uint8_t* b)
{
  Advanced a;
  a.type = GetInt(b, kType);
  a.bitRate = wholeRate(GetDouble(b, kBitRate));
  a.variable = GetInt(b, kRateControl) != 1;
  a.maxBitRate = wholeRate(GetDouble(b, kMaxBitRate));
  a.gopLength = GetInt(b, kGopLength);
  a.anchorDistance = GetInt(b, kAnchorDistance);
  a.aspect = GetInt(b, kAspect);
  a.audioMode = GetInt(b, kAudioMode);
  a.audioIndex = GetInt(b, kAudioBitRateIndex);
  a.crc = GetInt(b, kAudioCrc) != 0;
  a.splitSize = GetInt(b, kMuxSplitSize);
  return a;
}

// The order matters: the type selects the limits, the bit rate is the lower bound of the maximum
// rate, and the GOP length caps the anchor distance. For kMpeg2, a bit rate of 20000000 with a
// maximum of 5000000 ends as 14000000 for both.
void Advanced::Clamp()
{
  // An unknown type would have limits of zero and force both rates to 0.
  if (!knownType(type)) type = kMpeg1;
  const BitRateLimits r = VideoBitRates(type);
  bitRate = std::clamp(bitRate, r.minimum, r.maximum);
  maxBitRate = std::clamp(maxBitRate, bitRate, r.maximum);
  gopLength = std::clamp(gopLength, 1, kMaxGopLength);
  anchorDistance = std::clamp(anchorDistance, 1, std::min(gopLength, kMaxAnchorDistance));
  aspect = std::clamp(aspect, 1, MaxAspect(type));
  audioMode = std::clamp(audioMode, 0, 3);
  // Index 11, 224 kbit/s, is the one rate a VCD takes and is allowed for the other types as well,
  // so the fallback suits them all.
  if (!AudioIndexAllowed(type, audioIndex)) audioIndex = 11;
  splitSize = std::clamp(splitSize, 0, kMaxSplitSize);
}

// Clamps a copy, leaving this object as it was. The type is used for the limits but not written,
// so it must be the type of the block being stored to.
void Advanced::Store(uint8_t* b) const
{
  Advanced a = *this;
  a.Clamp();
  SetDouble(b, kBitRate, a.bitRate);
  SetInt(b, kRateControl, a.variable ? 0 : 1);
  SetInt(b, kVariableRate, a.variable ? 1 : 0);
  // Written at a constant rate too, since Valid() checks the maximum in either case.
  SetDouble(b, kMaxBitRate, a.maxBitRate);
  // The average of a variable rate is the rate asked for.
  SetDouble(b, kAverageBitRate, a.bitRate);
  SetInt(b, kGopLength, a.gopLength);
  SetInt(b, kAnchorDistance, a.anchorDistance);
  SetInt(b, kAspect, a.aspect);
  SetInt(b, kAudioMode, a.audioMode);
  SetInt(b, kAudioBitRateIndex, a.audioIndex);
  SetInt(b, kAudioCrc, a.crc ? 1 : 0);
  SetInt(b, kMuxSplitSize, a.splitSize);
}

} // namespace klmpegset
