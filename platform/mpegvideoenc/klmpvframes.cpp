// The frame encoder over the MPEG video encoder: defaults, checks and the
// calls the MPEG video encoder filter makes.
#include "klmpvframes.h"

#include "klmpegsettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace klmpvenc {

namespace ms = klmpegset;

namespace {

// The names are indexed by the type's number, so their order has to follow the type constants.
const char* typeName(int32_t type)
{
  static const char* const names[] = {"MPEG-1", "VCD", "MPEG-2", "SVCD", "DVD"};
  return type >= 0 && type <= 4 ? names[type] : "?";
}

bool discType(int32_t type) { return type == ms::kVcd || type == ms::kSvcd || type == ms::kDvd; }

// The longest GOP a disc type's players take: 15 frames in PAL, 18 in NTSC.
int32_t maxGop(int32_t type, bool pal) { return discType(type) ? (pal ? 15 : 18) : ms::kMaxGopLength; }

// Stands in when no printer is found, so that callers can print without testing for null.
void noPrint(const char*, ...) {}

// Asks the host for its printer by name. What the lookup returns is cast unchecked, so it has to
// be a function of ErrorPrinter's signature.
ErrorPrinter errorPrinter(ResourceLookup lookup)
{
  void* p = lookup ? lookup("err_printf") : nullptr;
  return p ? reinterpret_cast<ErrorPrinter>(p) : &noPrint;
}

// The reasons of the last check, printed one at a time.
struct CheckState {
  // The state is shared by the whole process: a new check replaces the reasons of the one before,
  // whoever made it.
  std::mutex lock;
  std::vector<std::string> reasons;
  size_t next = 0;
  ErrorPrinter printer = &noPrint;
};
CheckState& checkState()
{
  static CheckState s;
  return s;
}

// Gathers every reason and does not stop at the first, except for an unknown type, since the
// limits of the later checks depend on it.
std::vector<std::string> reasonsOf(const uint8_t* r)
{
  std::vector<std::string> out;
  auto say = [&out](const char* format, auto... args) {
    char text[256];
    // A text longer than the buffer is cut at 255 characters.
    std::snprintf(text, sizeof text, format, args...);
    out.emplace_back(text);
  };
  const int32_t type = ms::GetInt(r, ms::kType);
  if (type < ms::kMpeg1 || type > ms::kDvd) {
    say("Unknown MPEG type %d", int(type));
    return out;
  }
  const char* name = typeName(type);
  const int32_t standard = ms::GetInt(r, ms::kStandard);
  if (standard != 1 && standard != 2) say("%s: unknown video standard %d", name, int(standard));
  // An unknown standard is reported above and then treated as PAL, so the remaining checks can
  // still run.
  const bool pal = standard != 2;

  const ms::BitRateLimits limits = ms::VideoBitRates(type);
  const bool constant = ms::GetInt(r, ms::kRateControl) == 1;
  const double rate = ms::GetDouble(r, ms::kBitRate);
  auto rateIn = [&](double v, double lo) { return std::isfinite(v) && v >= lo && v <= limits.maximum; };
  // A rate that is infinite or not a number is shown as -1, so the text always holds a plain
  // number.
  if (!rateIn(rate, limits.minimum))
    say("%s: bit rate %.0f bit/s outside %d..%d", name, std::isfinite(rate) ? rate : -1.0, int(limits.minimum),
        int(limits.maximum));
  if (!constant) {
    if (type == ms::kVcd) say("%s: the bit rate must be constant", name);
    const double maxRate = ms::GetDouble(r, ms::kMaxBitRate), average = ms::GetDouble(r, ms::kAverageBitRate);
    if (!rateIn(maxRate, limits.minimum))
      say("%s: maximum bit rate %.0f bit/s outside %d..%d", name, std::isfinite(maxRate) ? maxRate : -1.0,
          int(limits.minimum), int(limits.maximum));
    // The average is compared with the maximum only when the maximum is itself valid. The upper
    // bound in the text follows suit: the record's maximum if valid, the type's limit if not.
    if (!rateIn(average, limits.minimum) || (rateIn(maxRate, limits.minimum) && average > maxRate))
      say("%s: average bit rate %.0f bit/s outside %d..%.0f", name, std::isfinite(average) ? average : -1.0,
          int(limits.minimum), rateIn(maxRate, limits.minimum) ? maxRate : double(limits.maximum));
  }

  const int32_t gop = ms::GetInt(r, ms::kGopLength), anchor = ms::GetInt(r, ms::kAnchorDistance);
  // The anchor distance is checked only for a valid GOP length, because the length is part of its
  // limit: a GOP of 2 allows a distance of 2 at most.
  if (gop < 1 || gop > maxGop(type, pal)) say("%s: GOP length %d outside 1..%d", name, int(gop), int(maxGop(type, pal)));
  else if (anchor < 1 || anchor > std::min(gop, ms::kMaxAnchorDistance))
    say("%s: anchor frame distance %d outside 1..%d", name, int(anchor), int(std::min(gop, ms::kMaxAnchorDistance)));
  if (ms::GetInt(r, kClosedGopInterval) < 0)
    say("%s: closed GOP interval %d is negative", name, int(ms::GetInt(r, kClosedGopInterval)));
  const int32_t aspect = ms::GetInt(r, ms::kAspect);
  if (aspect < 1 || aspect > ms::MaxAspect(type))
    say("%s: aspect ratio code %d outside 1..%d", name, int(aspect), int(ms::MaxAspect(type)));
  const int32_t deinterlace = ms::GetInt(r, kDeinterlace);
  if (deinterlace < 0 || deinterlace > 2) say("%s: deinterlacing mode %d unknown", name, int(deinterlace));
  const int32_t noise = ms::GetInt(r, kNoiseSensitivity);
  if (noise < 0 || noise > 31) say("%s: noise sensitivity %d outside 0..31", name, int(noise));

  int width, height;
  // Tests the size that would really be encoded, after rounding and the disc formats' fixed sizes,
  // not the numbers in the record.
  if (!EncodedSize(r, &width, &height)) say("%s: no picture size set", name);
  else if (width < 16 || height < 16 || width > 4095 || height > 4095)
    say("%s: picture size %d x %d outside 16 x 16 .. 4095 x 4095", name, width, height);
  return out;
}

} // namespace

// Code 4 gives 29.97, for example. An unknown code gives 25, so the result is always positive.
double FrameRateOfCode(int32_t code)
{
  static const double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  return code >= 1 && code <= 8 ? rates[code - 1] : 25.0;
}

// Takes each missing dimension from the size limits, rounds down to even, then forces the disc
// types to sizes they allow. A PAL DVD record of 640 x 480 comes out as 720 x 576, and one of 352
// x 240 as 352 x 288. On false the outputs are not written.
bool EncodedSize(const uint8_t* r, int* width, int* height)
{
  int w = ms::GetInt(r, ms::kWidth), h = ms::GetInt(r, ms::kHeight);
  if (w <= 0) w = ms::GetInt(r, kWidthLimit);
  if (h <= 0) h = ms::GetInt(r, kHeightLimit);
  if (w <= 0 || h <= 0) return false;
  // 4:2:0 chroma needs even sizes, so 721 becomes 720.
  w &= ~1;
  h &= ~1;
  const int32_t type = ms::GetInt(r, ms::kType);
  const bool pal = ms::GetInt(r, ms::kStandard) != 2;
  const int full = pal ? 576 : 480, half = pal ? 288 : 240;
  if (type == ms::kVcd) {
    w = 352, h = half;
  } else if (type == ms::kSvcd) {
    w = 480, h = full;
  } else if (type == ms::kDvd) {
    // 720, 704 and 352 wide at full height; 352 also at half height.
    if (w <= 352) h = h <= half ? half : full, w = 352;
    else w = w == 704 ? 704 : 720, h = full;
  }
  *width = w;
  *height = h;
  return true;
}

int DefaultSettings(uint8_t* record, int32_t type, int32_t pal)
{
  if (!record || type < ms::kMpeg1 || type > ms::kDvd) return -1;
  // The defaults fill a whole settings block, of which the record holds only the beginning. They
  // are built here and the first kSettingsSize bytes copied, which the caller's record must have
  // room for.
  uint8_t block[ms::kBlockSize];
  if (ms::Defaults(block, type, pal ? ms::kPal : ms::kNtsc) != 0) return -1;
  std::memcpy(record, block, kSettingsSize);
  ms::SetInt(record, kClosedGopInterval, 0);
  ms::SetInt(record, kDeinterlace, 0);
  ms::SetInt(record, kProfile, type == ms::kMpeg1 || type == ms::kVcd ? 0 : 4);
  ms::SetInt(record, kNoiseSensitivity, 0);
  // The limits start out equal to the size, so a record whose size is later cleared falls back to
  // the same picture.
  ms::SetInt(record, kWidthLimit, ms::GetInt(record, ms::kWidth));
  ms::SetInt(record, kHeightLimit, ms::GetInt(record, ms::kHeight));
  SetPerformance(record, 0, 17, 0);
  return 0;
}

// Only the second number has an effect. For 17 the range is 25, the near B range is 12 and the
// motion search byte is (18 << 1) | 1 = 37.
int SetPerformance(uint8_t* record, uint32_t, uint32_t b, uint32_t)
{
  if (!record) return -1;
  // The effort widens the search: a range of 8 pels at 0, 25 at the
  // default 17, 64 at most.
  const int level = int(std::min<uint32_t>(b, 56));
  const int range = 8 + level;
  for (int at : {kSearchP, kSearchP + 4, kSearchBFar, kSearchBFar + 4}) ms::SetInt(record, at, range);
  // Half the range, but never under 8: a range of 8 stays 8 and does not become 4.
  for (int at : {kSearchBNear, kSearchBNear + 4}) ms::SetInt(record, at, std::max(8, range / 2));
  // The low bit asks for half-pel search and the upper seven hold the effort. The 1 added keeps
  // the effort above 0, which would turn the search off in the encoder.
  record[kMotionSearch] = uint8_t((std::min(level + 1, 127) << 1) | 1);
  return 0;
}

// Ties an encoder to the report it writes to. The encoder keeps the report's address, so the
// object must stay where it was created.
struct FrameEncoder {
  std::unique_ptr<Encoder> encoder;
  klmpstream::Report report;
  ErrorPrinter printer = &noPrint;
  int fields = kBothFields;

  // Hands a failure's text to the error printer once.
  int failed()
  {
    // The text is cleared once printed, so it is not shown twice and StopFrameEncoder() sees only
    // failures of its own.
    if (!report.empty()) printer("%s", report.text());
    report.clear();
    return -1;
  }
};

// Frames still held are not written here; StopFrameEncoder() has to come first for that.
void FreeFrameEncoder(FrameEncoder* encoder) { delete encoder; }

// Works on a copy of the record, puts the real picture size into it and turns the fields the
// encoder does not read itself into a Tuning. The caller owns the result and gives it back to
// FreeFrameEncoder().
FrameEncoder* CreateFrameEncoder(ResourceLookup lookup, const uint8_t* record, int, int, int, int)
{
  const ErrorPrinter printer = errorPrinter(lookup);
  if (!record) return nullptr;
  auto fe = std::make_unique<FrameEncoder>();
  fe->printer = printer;
  // The encoder expects a settings block, so what lies past the record's bytes is zero.
  uint8_t block[ms::kBlockSize] = {};
  std::memcpy(block, record, kSettingsSize);
  int width, height;
  if (!EncodedSize(record, &width, &height)) {
    printer("MPEG video: no picture size set");
    return nullptr;
  }
  ms::SetInt(block, ms::kWidth, width);
  ms::SetInt(block, ms::kHeight, height);
  Tuning t;
  // The rate code decides, not the record's frame rate: FrameRateOfCode() never returns 0, so the
  // encoder always uses this value.
  t.frameRate = FrameRateOfCode(ms::GetInt(record, ms::kFrameRateCode));
  t.averageRate = true;
  // The record has six ranges but the encoder takes a single one, so the widest is used.
  const int ranges[] = {ms::GetInt(record, kSearchP),     ms::GetInt(record, kSearchP + 4),
                        ms::GetInt(record, kSearchBFar),  ms::GetInt(record, kSearchBFar + 4),
                        ms::GetInt(record, kSearchBNear), ms::GetInt(record, kSearchBNear + 4)};
  t.motionRange = std::clamp(*std::max_element(std::begin(ranges), std::end(ranges)), 0, 1024);
  // Undoes the packing of SetPerformance(): 37 gives level 18 with half-pel search on.
  t.searchLevel = record[kMotionSearch] >> 1;
  t.halfPel = record[kMotionSearch] & 1;
  // Spreads 0..31 over 0..992; 0 leaves noise reduction off.
  t.noiseReduction = std::clamp(ms::GetInt(record, kNoiseSensitivity), 0, 31) * 32;
  t.closedGopInterval = std::max(0, ms::GetInt(record, kClosedGopInterval));
  t.fixedGop = true;
  const int32_t deinterlace = ms::GetInt(record, kDeinterlace);
  fe->fields = deinterlace == 1 ? kTopField : deinterlace == 2 ? kBottomField : kBothFields;
  // One field's lines doubled make a progressive picture.
  if (fe->fields != kBothFields) ms::WriteFieldMode(block, 0);
  fe->encoder = Encoder::create(&fe->report, block, t);
  if (!fe->encoder) {
    fe->failed();
    return nullptr;
  }
  return fe.release();
}

// Without options the encoder writes the plain elementary stream.
int StartFrameEncoder(FrameEncoder* fe, klmpstream::Bitstream* out, int)
{
  if (!fe) return -1;
  return fe->encoder->setOutput(out, 0) == 0 ? 0 : fe->failed();
}

int StopFrameEncoder(FrameEncoder* fe, int abort)
{
  if (!fe) return -1;
  if (abort) {
    fe->encoder->abandon();
    return 0;
  }
  fe->encoder->finish(0);
  // finish() returns nothing, so a text in the report is the only sign that draining the last
  // frames failed.
  return fe->report.empty() ? 0 : fe->failed();
}

// Takes over the frame in every case: it is released after success, after failure and even without
// an encoder, so the caller must not use it afterwards.
int EncodeFrame(FrameEncoder* fe, EncoderFrame* frame)
{
  if (!frame) return -1;
  int result = -1;
  if (fe)
    result = fe->encoder->encodeFrame(frame->firstLine, frame->stride, frame->width, frame->height, frame->fourcc,
                                      frame->flags, fe->fields) == 0
                 ? 0
                 : fe->failed();
  if (frame->release) frame->release(frame);
  return result;
}

// Returns the number of reasons, 0 for a usable record, and keeps them for NextSettingsError() to
// print. The record is examined before the lock is taken.
int CheckSettings(ResourceLookup lookup, const uint8_t* record)
{
  CheckState& s = checkState();
  std::vector<std::string> reasons = record ? reasonsOf(record) : std::vector<std::string>{"No settings"};
  std::lock_guard<std::mutex> g(s.lock);
  s.reasons = std::move(reasons);
  s.next = 0;
  s.printer = errorPrinter(lookup);
  return int(s.reasons.size());
}

// Prints one reason per call and returns 1, then 0 when none is left, so a caller can loop on it.
int NextSettingsError(const uint8_t*)
{
  CheckState& s = checkState();
  std::string text;
  ErrorPrinter printer;
  {
    // Text and printer are copied under the lock and used after it is released; a printer that
    // called back into these functions would otherwise block on the mutex.
    std::lock_guard<std::mutex> g(s.lock);
    if (s.next >= s.reasons.size()) return 0;
    text = s.reasons[s.next++];
    printer = s.printer;
  }
  printer("%s", text.c_str());
  return 1;
}

} // namespace klmpvenc
