// The MPEG video encoder filter.
#include "mpegvideoencoder.h"

#include "encresource.h"
#include "klmpegsettings.h"
#include "klmpvframes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klmpenc {

namespace ms = klmpegset;
namespace vf = klmpvenc;

namespace {

const char* const kSettingsKey = "Software\\Korvessa\\DirectShow\\MPEGVideoEncoder";

const Guid kSubYUY2 = fourccGuid(fourcc("YUY2"));
const Guid kSubYV12 = fourccGuid(fourcc("YV12"));
const Guid kSubIYUV = fourccGuid(fourcc("IYUV"));

// The bitmap header and time per frame of a VideoInfo or VideoInfo2 format.
bool readVideoFormat(const MediaType& mt, BitmapInfoHeader* bmi, int64_t* timePerFrame)
{
  // The two outputs are written only on success, so a caller must not read them after false. Any
  // other format type ends in false.
  if (mt.formattype == FORMAT_VideoInfo) {
    VideoInfoHeader vih;
    if (!mt.getFormat(&vih)) return false;
    *bmi = vih.bmiHeader;
    *timePerFrame = vih.AvgTimePerFrame;
    return true;
  }
  if (mt.formattype == FORMAT_VideoInfo2) {
    VideoInfoHeader2 vih;
    if (!mt.getFormat(&vih)) return false;
    *bmi = vih.bmiHeader;
    *timePerFrame = vih.AvgTimePerFrame;
    return true;
  }
  return false;
}

// SetInputType asks this to decide the row order: RGB rows with a positive height are stored
// bottom-up, while the YUV layouts start at the top.
bool rgbCode(uint32_t code)
{
  return code == vf::kBGR3 || code == vf::kBGR4 || code == fourcc("R555") || code == fourcc("R565") ||
         code == fourcc("BGRA");
}

// Bits of one pixel of the inputs the frame encoder takes.
int bitsOf(uint32_t code)
{
  // The planar formats come to 12 bits because each 2x2 block of pixels has four luma bytes and
  // two chroma bytes. The 0 for an unknown code makes SetInputType refuse the format.
  switch (code) {
  case vf::kBGR4: return 32;
  case vf::kBGR3: return 24;
  case vf::kYUY2:
  case vf::kUYVY: return 16;
  case vf::kYV12:
  case vf::kI420: return 12;
  default: return 0;
  }
}

// Gives back the sample reference that EncodeSample put on the heap. The pointer is cleared, so a
// second call would delete null, which does nothing.
void releaseFrame(vf::EncoderFrame* frame)
{
  delete static_cast<SamplePtr*>(frame->sample);
  frame->sample = nullptr;
}

} // namespace

// Gives the one code the rest of the filter works with, or 0 for a format it does not take. The
// subtype is tried first, and the header's compression code is read only when no known subtype
// matches.
uint32_t VideoFourccOf(const MediaType& mt)
{
  if (!(mt.majortype == MEDIATYPE_Video)) return 0;
  if (mt.subtype == MEDIASUBTYPE_RGB24) return vf::kBGR3;
  if (mt.subtype == MEDIASUBTYPE_RGB32) return vf::kBGR4;
  if (mt.subtype == kSubYUY2) return vf::kYUY2;
  if (mt.subtype == kSubYV12) return vf::kYV12;
  if (mt.subtype == MEDIASUBTYPE_UYVY) return vf::kUYVY;
  if (mt.subtype == kSubIYUV) return vf::kI420;
  BitmapInfoHeader bmi;
  int64_t tpf;
  if (!readVideoFormat(mt, &bmi, &tpf)) return 0;
  const uint32_t c = bmi.biCompression;
  // Several codes name the same byte layout and are folded into one, so that bitsOf and the
  // encoder meet only a single name for each. RGB is recognised by its subtype alone.
  if (c == fourcc("Y422") || c == fourcc("UYNV") || c == vf::kUYVY) return vf::kUYVY;
  if (c == fourcc("YUNV") || c == fourcc("YUYV") || c == vf::kYUY2) return vf::kYUY2;
  if (c == fourcc("IYUV") || c == vf::kI420) return vf::kI420;
  if (c == vf::kYV12) return vf::kYV12;
  return 0;
}

// The bounds lie between the standard rates, so a slightly rounded rate still finds its code:
// 29.97 is below 29.99 and gives 4, while 30 gives 5. The rows must stay in ascending order, since
// the first match wins. Rates below 23.9, and those of 65 and more, give 0.
int32_t FrameRateCodeOf(double fps)
{
  static const struct {
    double below;
    int32_t code;
  } table[] = {{23.9, 0}, {23.99, 1}, {24.5, 2}, {27.5, 3}, {29.99, 4}, {40, 5}, {55, 6}, {60, 7}, {65, 8}};
  for (const auto& row : table)
    if (fps < row.below) return row.code;
  return 0;
}

// Codes 2, 3 and 6, which FrameRateCodeOf gives for 24, 25 and 50 fps, count as PAL, and so does
// 0, the code of a rate outside the table.
int32_t PalFlagOfCode(int32_t code)
{
  return code == 1 || code == 4 || code == 5 || code == 7 || code == 8 ? 0 : 1;
}

// The area is compared, in 64 bits so that the product cannot overflow. 352x240 and 352x288 give
// kVcd, 480x480 and 480x576 kSvcd, 720x480 and 720x576 kDvd. For other areas the height decides:
// 704x480 is above 288 lines and becomes kMpeg2.
int32_t MpegTypeOfSize(int32_t width, int32_t height)
{
  const int64_t pixels = int64_t(width) * height;
  if (pixels == 84480 || pixels == 101376) return ms::kVcd;
  if (pixels == 230400 || pixels == 276480) return ms::kSvcd;
  if (pixels == 345600 || pixels == 414720) return ms::kDvd;
  return height > 288 ? ms::kMpeg2 : ms::kMpeg1;
}

// Only reads the record. ReadFromStream calls it before storing anything, so one value out of
// range refuses the whole stream.
bool VideoSettingsInRange(const uint8_t* r)
{
  auto in = [r](int offset, int32_t lo, int32_t hi) {
    const int32_t v = ms::GetInt(r, offset);
    return v >= lo && v <= hi;
  };
  // Rates of any type: a type set on its own keeps the rates of the one before.
  auto rateIn = [r](int offset) {
    const double v = ms::GetDouble(r, offset);
    return std::isfinite(v) && v >= ms::VideoBitRates(ms::kMpeg1).minimum &&
           v <= ms::VideoBitRates(ms::kMpeg1).maximum;
  };
  // The standard is stored as 1 or 2, where GetPalMode reports 2 as 0 and 1 as 1.
  const int32_t standard = ms::GetInt(r, ms::kStandard);
  if (!in(ms::kType, ms::kMpeg1, ms::kDvd) || (standard != 1 && standard != 2)) return false;
  // The pages' lists: GOP lengths up to 32, anchor distances 1..8; aspect
  // codes of either family, as a type set on its own keeps the old one.
  if (!in(ms::kGopLength, 1, kMaxGopLength) || !in(ms::kAnchorDistance, 1, kMaxAnchorDistance) || !in(vf::kClosedGopInterval, 0, 32767) ||
      !in(vf::kDeinterlace, 0, 2) || !in(ms::kAspect, 1, 14) || !in(ms::kFrameRateCode, 0, 8) ||
      !in(vf::kNoiseSensitivity, 0, 31))
    return false;
  if (!rateIn(ms::kBitRate) || !rateIn(ms::kMaxBitRate) || !rateIn(ms::kAverageBitRate)) return false;
  for (int at : ms::kFieldWords)
    if (!in(at, 0, 1)) return false;
  // Sizes the input can give, and -1 for an encoded size not set.
  return in(vf::kWidthLimit, 0, kMaxInputSide) && in(vf::kHeightLimit, 0, kMaxInputSide) &&
         in(ms::kWidth, -1, kMaxInputSide) && in(ms::kHeight, -1, kMaxInputSide);
}

// Brings the three rates of a record into the given limits in place.
void HoldVideoBitRates(uint8_t* r, double minimum, double maximum)
{
  // A rate that is not finite becomes the lower limit. The inner max keeps the upper bound from
  // falling below the lower one, which std::clamp requires.
  auto hold = [](double v, double lo, double hi) { return std::isfinite(v) ? std::clamp(v, lo, std::max(lo, hi)) : lo; };
  ms::SetDouble(r, ms::kBitRate, hold(ms::GetDouble(r, ms::kBitRate), minimum, maximum));
  ms::SetDouble(r, ms::kMaxBitRate, hold(ms::GetDouble(r, ms::kMaxBitRate), minimum, maximum));
  // The average is held last because its upper bound is the maximum rate just stored. With limits
  // 1000 and 9000, a maximum of 15000 becomes 9000, and an average of 12000 then becomes 9000 as
  // well.
  ms::SetDouble(r, ms::kAverageBitRate,
                hold(ms::GetDouble(r, ms::kAverageBitRate), minimum, ms::GetDouble(r, ms::kMaxBitRate)));
}

// --- the filter ------------------------------------------------------------------------------

CMpegVideoEncoder::CMpegVideoEncoder() : CMpegEncoderFilter(CLSID_MpegVideoEncoder)
{
  // Must come first, since the middle performance level is held to this value a few lines below.
  m_maxPerformance = ReadRegistryDword(kSettingsKey, "MaxPerformanceLevel", 1000);
  // This already applies performance levels, but before the starting ones are chosen, so they are
  // applied once more at the end.
  resetSettings(ms::kVcd, 1);
  m_perfA = 0, m_perfB = std::min<uint32_t>(17, m_maxPerformance), m_perfC = 0;
  applyPerformance();
}

// The instance has to go here and not in the base's destructor: FreeEncoder is pure there, and by
// then this class's version can no longer be reached.
CMpegVideoEncoder::~CMpegVideoEncoder()
{
  std::lock_guard<std::recursive_mutex> r(m_receiveLock);
  releaseInstance();
}

// The third interface comes from a member object, because its GetSettings and SetSettings have the
// same signatures as those of the first but work on a different record.
void* CMpegVideoEncoder::GetInterface(const Guid& iid)
{
  if (iid == IID_IMpegVideoEncoderSettings) return static_cast<IMpegVideoEncoderSettings*>(this);
  if (iid == IID_IMpegVideoEncoderParams) return static_cast<IMpegVideoEncoderParams*>(this);
  if (iid == IID_IMpegVideoEncoderSettings2) return static_cast<IMpegVideoEncoderSettings2*>(&m_editInterface);
  return CMpegEncoderFilter::GetInterface(iid);
}

std::vector<Guid> CMpegVideoEncoder::PropertyPages()
{
  return {CLSID_MpegVideoEncoderBasePage, CLSID_MpegVideoEncoderAdvancedPage};
}

// Writes the three levels into the settings record. It has to follow whatever rebuilds the record
// from defaults, or the chosen levels would be lost.
void CMpegVideoEncoder::applyPerformance() { vf::SetPerformance(m_settings, m_perfA, m_perfB, m_perfC); }

// Builds the defaults of a type and standard, then puts back what belongs to the input and the
// user: picture size, frame rate and performance levels. Except in the constructor, callers hold
// the filter lock.
void CMpegVideoEncoder::resetSettings(int32_t type, int32_t pal)
{
  vf::DefaultSettings(m_settings, type, pal);
  // A limit counts only when it is not zero and is smaller than the input. For a 720-wide input, a
  // limit of 352 gives 352, while 0 or 800 gives 720.
  ms::SetInt(m_settings, vf::kWidthLimit, m_widthLimit && m_widthLimit < m_width ? m_widthLimit : m_width);
  ms::SetInt(m_settings, vf::kHeightLimit, m_heightLimit && m_heightLimit < m_height ? m_heightLimit : m_height);
  // -1 marks the encoded size as not set; CreateEncoder fills it in.
  ms::SetInt(m_settings, ms::kWidth, -1);
  ms::SetInt(m_settings, ms::kHeight, -1);
  // The stream keeps the input's frame rate whatever standard the defaults
  // are of: a 50 fps input reset to PAL defaults is still 50 fps.
  if (m_width > 0) {
    ms::SetInt(m_settings, ms::kFrameRateCode, m_frameRateCode);
    ms::SetDouble(m_settings, ms::kFrameRate, m_frameRate);
  }
  applyPerformance();
}

// --- settings interface ---------------------------------------------------------------

HRESULT CMpegVideoEncoder::GetMpegType(int32_t* type)
{
  if (!type) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock());
  *type = ms::GetInt(m_settings, ms::kType);
  return S_OK;
}

HRESULT CMpegVideoEncoder::SetMpegType(int32_t type)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  // A type is taken only with the input connected, because SetInputType picks one from the picture
  // size and would replace an earlier choice.
  if (Streaming() || !inputPin()->ConnectedTo()) return E_UNEXPECTED;
  if (type < 0 || type > 4) return E_INVALIDARG;
  // Only the type word changes. Rates, GOP and the other settings stay, unlike with ResetSettings,
  // which rebuilds the record.
  ms::SetInt(m_settings, ms::kType, type);
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetPalMode(int32_t* pal)
{
  if (!pal) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock());
  *pal = ms::GetInt(m_settings, ms::kStandard) == 2 ? 0 : 1;
  return S_OK;
}

HRESULT CMpegVideoEncoder::SetPalMode(int32_t pal)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  // The same conditions as in SetMpegType, because SetInputType chooses the standard too, from the
  // frame rate.
  if (Streaming() || !inputPin()->ConnectedTo()) return E_UNEXPECTED;
  if (pal != 0 && pal != 1) return E_INVALIDARG;
  ms::SetInt(m_settings, ms::kStandard, pal ? 1 : 2);
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetPerformance(uint32_t* a, uint32_t* b, uint32_t* c)
{
  if (!a || !b || !c) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock());
  *a = m_perfA, *b = m_perfB, *c = m_perfC;
  return S_OK;
}

HRESULT CMpegVideoEncoder::SetPerformance(uint32_t a, uint32_t b, uint32_t c)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  // A middle level above the configured maximum is lowered without an error: with a maximum of
  // 1000, asking for 5000 stores 1000 and still returns S_OK. GetPerformance shows the level
  // really stored.
  m_perfA = a, m_perfB = std::min(b, m_maxPerformance), m_perfC = c;
  applyPerformance();
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetBitrate(uint32_t* rate)
{
  if (!rate) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock());
  // The range is tested before the cast, because converting a double that does not fit into
  // uint32_t is undefined. A rate that does not fit is reported as 0.
  const double v = ms::GetDouble(m_settings, ms::kBitRate);
  *rate = std::isfinite(v) && v >= 0 && v < 4294967296.0 ? uint32_t(v) : 0;
  return S_OK;
}

HRESULT CMpegVideoEncoder::SetBitrate(uint32_t rate)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  // The limits are those of the type set now, so the type should be set before the rate. A rate
  // outside them is refused and not adjusted.
  const ms::BitRateLimits l = ms::VideoBitRates(ms::GetInt(m_settings, ms::kType));
  if (rate < uint32_t(l.minimum) || rate > uint32_t(l.maximum)) return E_INVALIDARG;
  ms::SetDouble(m_settings, ms::kBitRate, double(rate));
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetBitrateLimits(int32_t type, uint32_t* minimum, uint32_t* maximum, uint32_t* standard)
{
  if (!minimum || !maximum || !standard) return E_POINTER;
  if (type < 0 || type > 4) return E_INVALIDARG;
  const ms::BitRateLimits l = ms::VideoBitRates(type);
  *minimum = uint32_t(l.minimum), *maximum = uint32_t(l.maximum), *standard = uint32_t(l.standard);
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetSettings(uint8_t* record)
{
  // The caller's buffer must have room for the whole record, as no size is passed.
  if (!record) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(lock());
  std::memcpy(record, m_settings, sizeof m_settings);
  return S_OK;
}

HRESULT CMpegVideoEncoder::SetSettings(const uint8_t* record)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  if (!record) return E_INVALIDARG;
  std::memcpy(m_settings, record, sizeof m_settings);
  // Marks the filter as changed, so that whoever stores the graph can tell it needs saving.
  SetDirty(true);
  return S_OK;
}

HRESULT CMpegVideoEncoder::GetDefaultSettings(int32_t type, int32_t pal, uint8_t* record)
{
  // Uses none of the filter's state, so it takes no lock and also works while streaming.
  if (!record) return E_INVALIDARG;
  return vf::DefaultSettings(record, type, pal) == 0 ? S_OK : E_INVALIDARG;
}

HRESULT CMpegVideoEncoder::ResetSettings(int32_t type, int32_t pal)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  if (type < 0 || type > 4) return E_INVALIDARG;
  // Any nonzero pal counts as PAL here, while SetPalMode accepts only 0 and 1.
  resetSettings(type, pal ? 1 : 0);
  return S_OK;
}

// Works on m_edit, a record apart from the one the encoder is created from. It shares the owner's
// lock, so a copy is never taken halfway through a SetSettings.
HRESULT CMpegVideoEncoder::EditSettings::GetSettings(uint8_t* record)
{
  if (!record) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  std::memcpy(record, m_owner->m_edit, sizeof m_owner->m_edit);
  return S_OK;
}

HRESULT CMpegVideoEncoder::EditSettings::SetSettings(const uint8_t* record)
{
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  // Refused while streaming, like the main record, though CreateEncoder does not read this one.
  if (m_owner->Streaming()) return E_UNEXPECTED;
  if (!record) return E_INVALIDARG;
  std::memcpy(m_owner->m_edit, record, sizeof m_owner->m_edit);
  return S_OK;
}

// --- parameters ----------------------------------------------------------------------------

HRESULT CMpegVideoEncoder::GetParam(uint32_t id, int32_t* value)
{
  if (!value) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock());
  switch (id) {
  case kParamFrameFlags: *value = int32_t(m_frameFlags.load()); return S_OK;
  case kParamWidthLimit: *value = m_widthLimit; return S_OK;
  case kParamHeightLimit: *value = m_heightLimit; return S_OK;
  case kParamSampleEvent: *value = int32_t(inputPin()->sampleEventCode()); return S_OK;
  case kParamPageControl: *value = m_pageControl.load(); return S_OK;
  // This one can only be read: SetParam has no case for it and answers E_INVALIDARG.
  case kParamInputConnected: *value = inputPin()->ConnectedTo() ? 1 : 0; return S_OK;
  default: return E_INVALIDARG;
  }
}

HRESULT CMpegVideoEncoder::SetParam(uint32_t id, int32_t value)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  switch (id) {
  // Allowed while streaming, because EncodeSample loads the flags anew for every sample. A change
  // takes effect with the next picture.
  case kParamFrameFlags: m_frameFlags = uint32_t(value); return S_OK;
  case kParamWidthLimit:
  case kParamHeightLimit:
    // The limits fix the picture size when the instance is created, so they cannot change under a
    // running one. 0 is accepted and means no limit.
    if (Streaming()) return E_UNEXPECTED;
    if (value < 0) return E_INVALIDARG;
    (id == kParamWidthLimit ? m_widthLimit : m_heightLimit) = value;
    return S_OK;
  case kParamSampleEvent: inputPin()->setSampleEventCode(uint32_t(value)); return S_OK;
  case kParamPageControl: m_pageControl = value; return S_OK;
  default: return E_INVALIDARG;
  }
}

// --- persistence -----------------------------------------------------------------------------

HRESULT CMpegVideoEncoder::WriteToStream(ISequentialStream* stream)
{
  // The stored form is the settings record followed by the three performance levels of 4 bytes
  // each. ReadFromStream relies on the same order and sizes.
  uint8_t data[kVideoSettingsSize + 12];
  {
    // A copy is taken under the lock and written after it is released, so a slow stream does not
    // hold up the filter.
    std::lock_guard<std::recursive_mutex> g(lock());
    std::memcpy(data, m_settings, kVideoSettingsSize);
    const uint32_t perf[] = {m_perfA, m_perfB, m_perfC};
    for (int i = 0; i < 3; ++i) ms::SetInt(data, kVideoSettingsSize + 4 * i, int32_t(perf[i]));
  }
  HRESULT hr = WriteExact(stream, data, kVideoSettingsSize);
  // Stops at the first result that is not S_OK and returns it, so no level is written after a
  // failed write.
  for (int i = 0; i < 3 && hr == S_OK; ++i) hr = WriteExact(stream, data + kVideoSettingsSize + 4 * i, 4);
  return hr;
}

HRESULT CMpegVideoEncoder::ReadFromStream(ISequentialStream* stream)
{
  // Read whole before anything is stored: a stream cut short changes nothing.
  uint8_t data[kVideoSettingsSize + 12];
  HRESULT hr = ReadExact(stream, data, kVideoSettingsSize);
  for (int i = 0; i < 3 && hr == S_OK; ++i) hr = ReadExact(stream, data + kVideoSettingsSize + 4 * i, 4);
  if (hr != S_OK) return hr;
  // The pages size their lists and texts from the record.
  if (!VideoSettingsInRange(data)) return VFW_E_INVALID_FILE_FORMAT;
  // The lock is taken only now, once the data has been read whole and checked, so that reading the
  // stream does not block the filter.
  std::lock_guard<std::recursive_mutex> g(lock());
  std::memcpy(m_settings, data, kVideoSettingsSize);
  m_perfA = uint32_t(ms::GetInt(data, kVideoSettingsSize));
  m_perfB = std::min(uint32_t(ms::GetInt(data, kVideoSettingsSize + 4)), m_maxPerformance);
  m_perfC = uint32_t(ms::GetInt(data, kVideoSettingsSize + 8));
  return S_OK;
}

// --- the base's part ------------------------------------------------------------------------

HRESULT CMpegVideoEncoder::CheckInputType(const MediaType& mt) { return VideoFourccOf(mt) ? S_OK : S_FALSE; }

HRESULT CMpegVideoEncoder::CheckOutputType(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Stream &&
                 (mt.subtype == MEDIASUBTYPE_MPEG1Video || mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO)
             ? S_OK
             : S_FALSE;
}

HRESULT CMpegVideoEncoder::GetOutputType(int position, MediaType* mt)
{
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  // The filter offers one type, at position 0. The end of the list is a success code, so callers
  // must compare with S_OK and not merely test for failure.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  std::lock_guard<std::recursive_mutex> g(lock());
  const int32_t type = ms::GetInt(m_settings, ms::kType);
  *mt = MediaType{};
  mt->majortype = MEDIATYPE_Stream;
  // The subtype follows the current type setting, so a later SetMpegType or ResetSettings changes
  // what the output pin offers.
  mt->subtype = type == ms::kMpeg1 || type == ms::kVcd ? MEDIASUBTYPE_MPEG1Video : MEDIASUBTYPE_MPEG2_VIDEO;
  mt->bTemporalCompression = true;
  return S_OK;
}

// Turns the input format into the picture layout EncodeSample uses and into fresh default
// settings. All checks come before the lock and the first store, so a refused format leaves the
// filter as it was.
HRESULT CMpegVideoEncoder::SetInputType(const MediaType& mt)
{
  const uint32_t code = VideoFourccOf(mt);
  BitmapInfoHeader bmi;
  int64_t timePerFrame = 0;
  if (!code || !readVideoFormat(mt, &bmi, &timePerFrame)) return E_INVALIDARG;
  const int32_t width = bmi.biWidth;
  // A negative height is a top-down picture of that height.
  const bool topDown = bmi.biHeight < 0;
  const int64_t height = topDown ? -int64_t(bmi.biHeight) : bmi.biHeight;
  const int bits = bitsOf(code);
  // Bounding both sides here also keeps the size calculations below within their types.
  if (width <= 0 || height <= 0 || width > kMaxInputSide || height > kMaxInputSide || !bits) return E_INVALIDARG;

  // Without a time per frame the rate is guessed from the height: 200, 240 and 480 lines give
  // 29.97 fps, other heights 25. A given time of 400000 units of 100 ns is 25 fps.
  const double fps = timePerFrame > 0 ? 1e7 / double(timePerFrame)
                     : height == 200 || height == 240 || height == 480 ? 30000.0 / 1001.0
                                                                        : 25.0;
  const int32_t rateCode = FrameRateCodeOf(fps);

  // Rows padded to 4 bytes, unless the format says more: an image size of 0
  // (allowed for RGB) or one too small for a picture tells nothing.
  int64_t stride;
  size_t picture;
  // Planar formats are taken as a luma plane followed by two chroma planes of half width and half
  // height, an odd height rounded up. 352x288 gives 101376 + 2 * 176 * 144 = 152064 bytes.
  if (bits == 12) {
    stride = width;
    picture = size_t(width) * size_t(height) + 2 * size_t(width / 2) * size_t((height + 1) / 2);
  } else {
    // A 350-wide RGB24 row has 1050 bytes and is padded to 1052.
    const int64_t packed = (int64_t(width) * bits / 8 + 3) & ~int64_t(3);
    stride = packed;
    // A larger image size reveals wider rows: 720x480 YUY2 packs into 1440 bytes a row, but a size
    // of 737280 divided by 480 gives a stride of 1536.
    if (bmi.biSizeImage >= uint64_t(packed) * uint64_t(height)) stride = int64_t(bmi.biSizeImage) / height;
    // The last row counts without its padding, so a sample that ends right after the last pixel is
    // still accepted. In the example above this is 479 * 1536 + 1440 = 737184 bytes.
    picture = size_t(stride) * size_t(height - 1) + size_t(int64_t(width) * bits / 8);
  }
  // The stride is stored in 32 bits and may be negated below.
  if (stride > INT32_MAX / 2) return E_INVALIDARG;

  std::lock_guard<std::recursive_mutex> g(lock());
  if (width != m_width || height != m_height) {
    ms::SetInt(m_settings, ms::kWidth, -1);
    ms::SetInt(m_settings, ms::kHeight, -1);
  }
  m_width = width;
  m_height = int32_t(height);
  m_fourcc = code;
  ms::SetInt(m_settings, vf::kWidthLimit, width);
  ms::SetInt(m_settings, vf::kHeightLimit, int32_t(height));
  // In a bottom-up picture the top row comes last in memory, so reading starts there and steps
  // backwards. 352x288 RGB24 has a stride of 1056, which gives an offset of 287 * 1056 = 303072
  // and a stride of -1056.
  if (rgbCode(code) && !topDown) {
    m_firstLineOffset = size_t(stride) * size_t(height - 1);
    m_stride = -int32_t(stride);
  } else {
    m_firstLineOffset = 0;
    m_stride = int32_t(stride);
  }
  m_pictureBytes = picture;
  m_frameRateCode = rateCode;
  // Takes the rate that belongs to the code and not the measured one, so that the code and the
  // rate in the record agree.
  m_frameRate = vf::FrameRateOfCode(rateCode);
  ms::SetInt(m_settings, ms::kFrameRateCode, rateCode);
  // Comes last because resetSettings reads the size and frame rate stored above. It replaces
  // earlier settings with defaults for this input: 352x288 at 25 fps gives kVcd with PAL. The
  // performance levels are kept.
  resetSettings(MpegTypeOfSize(width, int32_t(height)), PalFlagOfCode(rateCode));
  return S_OK;
}

// Settles the final picture size, has the library check the settings and creates the instance. The
// handle stays null on every failure.
HRESULT CMpegVideoEncoder::CreateEncoder(void** handle, ResourceLookup lookup, int option)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  *handle = nullptr;
  const int32_t w = m_widthLimit && m_widthLimit < m_width ? m_widthLimit : m_width;
  const int32_t h = m_heightLimit && m_heightLimit < m_height ? m_heightLimit : m_height;
  // The sizes go into the filter's own record, so GetSettings shows afterwards what is really
  // encoded.
  ms::SetInt(m_settings, vf::kWidthLimit, w);
  ms::SetInt(m_settings, vf::kHeightLimit, h);
  ms::SetInt(m_settings, ms::kWidth, w);
  ms::SetInt(m_settings, ms::kHeight, h);
  // For DVD the encoded width is either 352 or 720, so an input 704 wide is encoded at 720.
  if (ms::GetInt(m_settings, ms::kType) == ms::kDvd) ms::SetInt(m_settings, ms::kWidth, w == 352 ? 352 : 720);
  // The library gets a copy: what it is held to here is not stored.
  uint8_t record[kVideoSettingsSize];
  std::memcpy(record, m_settings, sizeof record);
  if (ms::GetInt(record, ms::kType) == ms::kDvd) {
    // A 704-wide input's own defaults are MPEG-2's, whose maximum rate is
    // beyond a DVD's: the type set on its own encodes at the DVD's rates,
    // as its page would show them.
    const ms::BitRateLimits l = ms::VideoBitRates(ms::kDvd);
    HoldVideoBitRates(record, l.minimum, l.maximum);
  }
  if (vf::CheckSettings(lookup, record) != 0) {
    // Fetches the errors one after another until 0 says there are no more; the caller only learns
    // that the settings were refused.
    while (vf::NextSettingsError(record) != 0) {
    }
    return E_INVALIDARG;
  }
  vf::FrameEncoder* fe = vf::CreateFrameEncoder(lookup, record, 0, option, 0, 0);
  if (!fe) return E_OUTOFMEMORY;
  *handle = fe;
  return S_OK;
}

HRESULT CMpegVideoEncoder::StartEncoder(void* handle, BitstreamBuffer* buffer)
{
  // The library's functions return 0 for success, which this and the calls below translate into an
  // HRESULT.
  return vf::StartFrameEncoder(static_cast<vf::FrameEncoder*>(handle), buffer, 0) == 0 ? S_OK : E_FAIL;
}

HRESULT CMpegVideoEncoder::StopEncoder(void* handle, int abort)
{
  return vf::StopFrameEncoder(static_cast<vf::FrameEncoder*>(handle), abort) == 0 ? S_OK : E_FAIL;
}

void CMpegVideoEncoder::FreeEncoder(void* handle) { vf::FreeFrameEncoder(static_cast<vf::FrameEncoder*>(handle)); }

HRESULT CMpegVideoEncoder::EncodeSample(void* handle, const SamplePtr& sample)
{
  uint8_t* data = nullptr;
  // A sample without data is skipped with S_OK, so that it does not end the stream.
  if (failed(sample->GetPointer(&data)) || !data) return S_OK;
  // Nothing is read past the sample's end.
  if (size_t(std::max(0L, sample->GetActualDataLength())) < m_pictureBytes) return E_FAIL;
  vf::EncoderFrame frame;
  // Points at the top row of the picture, which for bottom-up RGB lies near the end of the buffer.
  // The signed stride leads from there to the next row down.
  frame.firstLine = data + m_firstLineOffset;
  frame.stride = m_stride;
  frame.width = m_width;
  frame.height = m_height;
  frame.fourcc = m_fourcc;
  frame.flags = m_frameFlags.load();
  // The encoder may keep a picture after this call returns, for reordering. This extra reference
  // keeps the sample's memory alive until the encoder calls release, which ends in releaseFrame.
  frame.sample = new SamplePtr(sample);
  frame.release = &releaseFrame;
  return vf::EncodeFrame(static_cast<vf::FrameEncoder*>(handle), &frame) == 0 ? S_OK : E_FAIL;
}

} // namespace klmpenc
