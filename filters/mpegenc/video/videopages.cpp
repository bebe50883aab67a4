// The video encoder pages' values and rules.
#include "videopages.h"

#include "encresource.h"
#include "klmpvframes.h"
#include "mpegvideoencoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klmpenc {

namespace {

// A number typed into an edit: a signed integer, 0 when there is none.
int32_t typedNumber(const std::string& text)
{
  // strtoll stops at the first character that isn't a digit, so "12abc" gives 12. The clamp keeps
  // longer numbers at the int32_t limits instead of letting the cast wrap.
  return int32_t(std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

// Every code outside these five counts as PAL, 0 included.
bool palOfCode(int32_t code) { return !(code == 1 || code == 4 || code == 5 || code == 7 || code == 8); }

} // namespace

// --- both pages -------------------------------------------------------------------------

HRESULT VideoPageBase::connect(fg::Unknown* filter)
{
  // Drops the references of an earlier connection first, or they would leak. On a first connect
  // this returns E_UNEXPECTED, which is ignored.
  disconnect();
  if (!filter) return fg::E_POINTER;
  void *s = nullptr, *p = nullptr, *s2 = nullptr;
  filter->QueryInterface(IID_IMpegVideoEncoderSettings, &s);
  filter->QueryInterface(IID_IMpegVideoEncoderParams, &p);
  filter->QueryInterface(IID_IMpegVideoEncoderSettings2, &s2);
  if (!s || !p || !s2) {
    // Each counted the object itself: release as many.
    for (void* got : {s, p, s2})
      if (got) filter->Release();
    return fg::E_NOINTERFACE;
  }
  // Each pointer is cast to the interface it was queried for. The reference that came with it now
  // belongs to the member until disconnect().
  m_settings = static_cast<IMpegVideoEncoderSettings*>(s);
  m_params = static_cast<IMpegVideoEncoderParams*>(p);
  m_settings2 = static_cast<IMpegVideoEncoderSettings2*>(s2);
  // A filter without this interface still connects, but activate() then has no state to read and
  // treats it as not stopped.
  void* f = nullptr;
  if (fg::succeeded(filter->QueryInterface(fg::IID_IBaseFilter, &f))) m_filter = static_cast<fg::Filter*>(f);
  // The edit record restarts from the applied settings here, so a page that connects replaces
  // edits the other page has not applied.
  m_settings->GetSettings(m_copy);
  m_settings2->SetSettings(m_copy);
  return fg::S_OK;
}

HRESULT VideoPageBase::disconnect()
{
  // m_settings stands for the whole connection, since connect() sets the three interfaces together
  // or not at all. A second call, such as the destructor's, ends here and releases nothing twice.
  if (!m_settings) return fg::E_UNEXPECTED;
  m_settings->Release();
  m_settings = nullptr;
  if (m_params) m_params->Release();
  m_params = nullptr;
  if (m_settings2) m_settings2->Release();
  m_settings2 = nullptr;
  if (m_filter) m_filter->Release();
  m_filter = nullptr;
  return fg::S_OK;
}

void VideoPageBase::activate()
{
  // Picks up what the other page has changed but not yet applied.
  if (m_settings2) m_settings2->GetSettings(m_copy);
  int32_t input = 0;
  if (m_params) m_params->GetParam(kParamInputConnected, &input);
  m_inputConnected = input == 1;
  m_outputConnected = false;
  // Stays true when there is no filter to ask, which keeps the controls that need a stopped filter
  // disabled.
  m_notStopped = true;
  if (m_filter) {
    for (int i = 0; i < m_filter->GetPinCount(); ++i)
      if (fg::Pin* pin = m_filter->GetPin(i);
          pin && pin->QueryDirection() == fg::PinDirection::Output && pin->ConnectedTo())
        m_outputConnected = true;
    fg::FilterState state = fg::FilterState::Running;
    // A failing GetState counts as not stopped, whatever it left in state.
    m_notStopped = fg::failed(m_filter->GetState(1000, &state)) || state != fg::FilterState::Stopped;
  }
}

std::string VideoPageBase::infoText() const
{
  // The record holds the frame size at 869 and 873 and the frame-rate code at 52.
  char s[128];
  std::snprintf(s, sizeof s, "Input info\nSize: %dx%d\nFrame rate: %0.2f", intAt(869), intAt(873),
                klmpvenc::FrameRateOfCode(intAt(52)));
  return s;
}

std::string VideoPageBase::versionText() const
{
  uint32_t high = 0, low = 0;
  if (!GetModuleVersion(&high, &low)) return std::string();
  char s[64];
  // Each half of the two words is one part of the version: high 0x00030005 starts the text with
  // "Version 3.05".
  std::snprintf(s, sizeof s, "Version %d.%02d.%02d.%02d", int(high >> 16), int(high & 0xFFFF), int(low >> 16),
                int(low & 0xFFFF));
  return s;
}

int32_t VideoPageBase::intAt(int offset) const
{
  // Copied bytewise because many offsets, 869 for one, are not aligned for a direct read.
  int32_t v;
  std::memcpy(&v, m_copy + offset, 4);
  return v;
}

double VideoPageBase::doubleAt(int offset) const
{
  double v;
  std::memcpy(&v, m_copy + offset, 8);
  return v;
}

void VideoPageBase::setInt(int offset, int32_t v) { std::memcpy(m_copy + offset, &v, 4); }

void VideoPageBase::setDouble(int offset, double v) { std::memcpy(m_copy + offset, &v, 8); }

void VideoPageBase::changed()
{
  m_dirty = true;
  // Only the edit record changes here; the settings the filter works with wait for apply(). The
  // callback comes last, so it finds the edit already stored.
  if (m_settings2) m_settings2->SetSettings(m_copy);
  if (onDirty) onDirty();
}

// --- general page -------------------------------------------------------------------------

HRESULT GeneralPageModel::connect(fg::Unknown* filter)
{
  const HRESULT hr = VideoPageBase::connect(filter);
  if (fg::succeeded(hr)) m_range = 15;
  return hr;
}

void GeneralPageModel::activate()
{
  // Must come first: the steps below read and adjust the copy it loads. What they adjust stays in
  // the copy until the next edit or apply().
  VideoPageBase::activate();
  m_pageControl = 0;
  if (m_params) m_params->GetParam(kParamPageControl, &m_pageControl);
  motionControls();
  rangeStep();
  rateStep();
}

HRESULT GeneralPageModel::apply()
{
  if (!m_settings) return fg::E_UNEXPECTED;
  m_settings->SetSettings(m_copy);
  m_dirty = false;
  return fg::S_OK;
}

// Types 0 and 2 take any size, the others only fixed ones: 720x480 without PAL fits type 4 but not
// type 3.
bool GeneralPageModel::typeFits(int32_t type, int w, int h, bool pal)
{
  switch (type) {
  case 0:
  case 2: return true;
  case 1: return w == 352 && (pal ? h == 288 : h == 240);
  case 3: return w == 480 && (pal ? h == 576 : h == 480);
  case 4:
    if (pal)
      return (w == 720 && h == 576) || (w == 704 && h == 576) || (w == 352 && h == 576) || (w == 352 && h == 288);
    return (w == 720 && h == 480) || (w == 704 && h == 480) || (w == 352 && h == 480) || (w == 352 && h == 240);
  default: return false;
  }
}

bool GeneralPageModel::enabled(int control) const
{
  switch (control) {
  case kTypeGroup: return editable(basic() && !m_outputConnected);
  case kMpeg1:
  case kVcd:
  case kMpeg2:
  case kSvcd:
  case kDvd:
    // The five type controls have consecutive ids in type order, so kDvd - kMpeg1 = 4 is its type.
    // PAL is judged by the frame-rate code here, not by the video mode chosen on the page.
    return editable(basic() && !m_outputConnected &&
                    typeFits(control - kMpeg1, intAt(869), intAt(873), palOfCode(intAt(52))));
  case kVersion:
  case kMaker:
  case kIcon:
  case kInfo: return true;
  default: return editable(basic());
  }
}

void GeneralPageModel::motionControls()
{
  // The low bit is the half-pel flag and the bits above it the level: 21 gives level 10 with
  // half-pel on. Read as signed, so bytes from 128 up are negative and give level 0, while 32 to
  // 127 give 15.
  const auto b = int8_t(m_copy[812]);
  m_level = b >= 32 ? 15 : b < 0 ? 0 : b / 2;
  m_halfpel = b & 1;
}

void GeneralPageModel::rangeStep()
{
  // The range lives in the model and is not read back from the record; each pass writes it there
  // again.
  m_range = std::clamp(m_range, 0, 31);
  klmpvenc::SetPerformance(m_copy, 2, uint32_t(m_range), 0);
  m_vectors.clear();
  // Without a GOP longer than 1 there are no P pictures, and without an anchor distance above 1 no
  // B pictures, so their ranges are left out.
  if (intAt(12) > 1) {
    char s[160];
    std::snprintf(s, sizeof s, "P: %d,%d", intAt(132), intAt(136));
    m_vectors = s;
    if (intAt(16) > 1) {
      std::snprintf(s, sizeof s, "    B%d: %d,%d / %d,%d", 1, intAt(180), intAt(184), intAt(164), intAt(168));
      m_vectors += s;
    }
  }
}

void GeneralPageModel::rateStep()
{
  uint32_t lo = 0, hi = 0, standard = 0;
  if (m_settings) m_settings->GetBitrateLimits(type(), &lo, &hi, &standard);
  // Integer division cuts the limits to whole kbps, the unit of the edits: 1856499 becomes
  // 1856000.
  m_min = double(lo / 1000 * 1000);
  m_max = double(hi / 1000 * 1000);
  setDouble(829, 0.0);
  HoldVideoBitRates(m_copy, m_min, m_max);
  // rateText() and rateTyped() go through this offset, so this step has to run after every change
  // of the constant-rate flag.
  m_rateOffset = constantRate() ? 64 : 821;
}

std::string GeneralPageModel::rateTitle() const
{
  char s[96];
  std::snprintf(s, sizeof s, "Bitrate (min: %d kbps, max: %d kbps)", int(m_min / 1000), int(m_max / 1000));
  return s;
}

std::string GeneralPageModel::rateText() const { return std::to_string(int64_t(doubleAt(m_rateOffset) * 0.001)); }

std::string GeneralPageModel::maxText() const { return std::to_string(int64_t(doubleAt(72) * 0.001)); }

void GeneralPageModel::setType(int32_t t)
{
  const int32_t old = type();
  setInt(0, t);
  // A new type replaces the record with that type's defaults. The frame size describes the input,
  // so it is saved around the call, and the video mode is passed on as the PAL flag.
  if (t != old) {
    const int32_t w = intAt(869), h = intAt(873);
    klmpvenc::DefaultSettings(m_copy, t, intAt(392) != 2 ? 1 : 0);
    setInt(869, w);
    setInt(873, h);
    // Limits, level and vector ranges are taken anew from the replaced record; the rate limits
    // depend on the type just set.
    rateStep();
    motionControls();
    rangeStep();
  }
  changed();
}

void GeneralPageModel::setPal(bool on)
{
  setInt(392, on ? 1 : 2);
  changed();
}

void GeneralPageModel::setConstant(bool constant)
{
  setInt(88, constant ? 1 : 0);
  // Kept opposite to 88: a constant rate stores 1 there and 0 here.
  setInt(544, intAt(88) != 1 ? 1 : 0);
  rateStep();
  changed();
}

void GeneralPageModel::rateTyped(const std::string& kbps)
{
  // The double factor keeps large entries from overflowing int32_t. Text without a number gives 0,
  // which rateStep() raises to the minimum.
  setDouble(m_rateOffset, 1000.0 * typedNumber(kbps));
  rateStep();
  changed();
}

void GeneralPageModel::maxTyped(const std::string& kbps)
{
  setDouble(72, 1000.0 * typedNumber(kbps));
  // Lowering the maximum can pull the average down with it, since the average is held to the
  // maximum.
  rateStep();
  changed();
}

void GeneralPageModel::levelTyped(const std::string& text) { setLevel(typedNumber(text)); }

void GeneralPageModel::rangeTyped(const std::string& text) { setRange(typedNumber(text)); }

void GeneralPageModel::setLevel(int level)
{
  m_level = level;
  m_copy[812] = uint8_t((m_halfpel ? 1 : 0) + 2 * m_level);
  // Reads the level back from the byte, so level() shows a value from 0 to 15.
  motionControls();
  changed();
}

void GeneralPageModel::setHalfpel(bool on)
{
  m_halfpel = on;
  m_copy[812] = uint8_t((m_halfpel ? 1 : 0) + 2 * m_level);
  changed();
}

void GeneralPageModel::setRange(int range)
{
  m_range = range;
  rangeStep();
  changed();
}

// --- advanced page ------------------------------------------------------------------------

void AdvancedPageModel::activate()
{
  VideoPageBase::activate();
  int32_t flags = 0;
  m_cropX = m_cropY = 0;
  m_pageControl = 0;
  if (m_params) {
    m_params->GetParam(kParamPageControl, &m_pageControl);
    m_params->GetParam(kParamWidthLimit, &m_cropX);
    m_params->GetParam(kParamHeightLimit, &m_cropY);
    m_params->GetParam(kParamFrameFlags, &flags);
  }
  // Bit 9 shares this parameter with other frame flags.
  m_lineFilter = flags & 0x200;
  anchorList();
  aspectList();
  fieldList();
  if (intAt(32) > 2 || intAt(32) < 0) setInt(32, 0);
}

HRESULT AdvancedPageModel::apply()
{
  if (!m_settings || !m_params) return fg::E_UNEXPECTED;
  m_settings->SetSettings(m_copy);
  m_params->SetParam(kParamWidthLimit, m_cropX);
  m_params->SetParam(kParamHeightLimit, m_cropY);
  int32_t flags = 0;
  // Read again just before writing, so the other flag bits keep their current values.
  m_params->GetParam(kParamFrameFlags, &flags);
  m_params->SetParam(kParamFrameFlags, m_lineFilter ? flags | 0x200 : flags & ~0x200);
  m_dirty = false;
  return fg::S_OK;
}

std::string AdvancedPageModel::structureOf(int n, int m)
{
  // The lists offer nothing longer.
  n = std::min(n, kMaxGopLength);
  // At least 1, so the division by m below cannot be by zero.
  m = std::clamp(m, 1, kMaxAnchorDistance);
  if (n < 2) return "IIIIIIIIIIIIIII ...";
  if (m < 2) return std::string("I").append(size_t(n - 1), 'P') + " ...";
  const std::string b(size_t(m - 1), 'B');
  std::string s = b + "I";
  // For n = 12 and m = 3, "BBI" is followed by 12 / 3 - 1 = 3 times "BBP", twelve pictures in all.
  for (int i = 0; i < n / m - 1; ++i) s += b + "P";
  return s + " ...";
}

void AdvancedPageModel::anchorList()
{
  m_anchorItems = {"1"};
  const int32_t profile = intAt(104);
  const bool more = !mpeg2() || profile == 1 || profile == 4;
  m_anchorItem = 0;
  if (more) {
    for (int i = 2; i <= kMaxAnchorDistance; ++i) m_anchorItems.push_back(std::to_string(i));
    m_anchorItem = std::clamp(intAt(16), 1, kMaxAnchorDistance) - 1;
  } else if (profile == 5) {
    setInt(16, 1);
  }
  // Last, because the GOP lengths on offer are multiples of the distance settled above.
  gopList();
}

void AdvancedPageModel::gopList()
{
  // A record from outside may hold any distance and length: the copy is
  // held to what the lists offer.
  const int m = std::clamp(intAt(16), 1, kMaxAnchorDistance);
  if (m != intAt(16)) setInt(16, m);
  m_gopItems.clear();
  for (int n = m; n <= kMaxGopLength; n += m) m_gopItems.push_back(std::to_string(n));
  int n = intAt(12);
  if (n <= 0 || n > kMaxGopLength || n % m != 0) {
    // Indexed by the anchor distance; each entry from 2 on is a multiple of its index. A length of
    // 10 at distance 3 becomes 15. The first two entries are not reached, as distances below 2
    // clamp the length instead.
    static const int kReplacement[] = {0, 0, 12, 15, 16, 15, 12, 14, 16};
    n = m < 2 ? std::clamp(n, 1, kMaxGopLength) : kReplacement[m];
    setInt(12, n);
  }
  // Item 0 is m itself, so length 15 at distance 3 is item 4.
  m_gopItem = std::clamp(n / m - 1, 0, int(m_gopItems.size()) - 1);
  m_structure = structureOf(n, m);
}

void AdvancedPageModel::aspectList()
{
  if (mpeg2()) {
    // The codes mean different things in MPEG-1 and MPEG-2, and the MPEG-1 list is longer; a code
    // past the end of this one falls back to "4:3 Display".
    if (intAt(48) > 4) setInt(48, 2);
    m_aspectItems = {"Square Pels", "4:3 Display", "16:9 Display", "2.21:1 Display"};
  } else {
    if (intAt(48) > 14) setInt(48, 12);
    m_aspectItems = {"1.0000 - Square Pels", "0.6735", "0.7031 - 16:9 625 lines", "0.7615", "0.8055",
                     "0.8437 - 16:9 525 lines", "0.8935", "0.9375 - CCIR601 625 lines (PAL)", "0.9815", "1.0255",
                     "1.0695", "1.1250 - CCIR601 525 lines (NTSC)", "1.1575", "1.2015"};
  }
}

void AdvancedPageModel::fieldList()
{
  m_fieldItems = {"Progressive Frame"};
  if (mpeg2()) {
    m_fieldItems.push_back("Top Field First");
    m_fieldItems.push_back("Bottom Field First");
  } else {
    // MPEG-1 has no field coding, so the record is held to the one entry listed.
    setInt(508, 1);
  }
}

int AdvancedPageModel::fieldItem() const { return intAt(508) == 1 ? 0 : intAt(440) == 1 ? 1 : 2; }

void AdvancedPageModel::chooseAnchor(int index)
{
  setInt(16, index + 1);
  // Also refits the GOP length: going from distance 3 to 4 with length 15 gives 16, as 15 is no
  // multiple of 4.
  anchorList();
  changed();
}

void AdvancedPageModel::chooseGop(int index)
{
  // Turns the list index back into a length: index 4 at distance 3 is 15.
  setInt(12, std::max(1, intAt(16)) * (index + 1));
  anchorList();
  changed();
}

void AdvancedPageModel::chooseAspect(int index)
{
  setInt(48, index + 1);
  aspectList();
  changed();
}

void AdvancedPageModel::chooseField(int index)
{
  const int32_t was508 = intAt(508), was440 = intAt(440);
  switch (index) {
  case 0:
    setInt(44, 0), setInt(508, 1), setInt(444, 1), setInt(448, 1), setInt(452, 1), setInt(440, 0), setInt(504, 0);
    break;
  case 1:
    setInt(112, 0), setInt(508, 0), setInt(440, 1), setInt(444, 0), setInt(448, 0), setInt(452, 0), setInt(504, 0);
    break;
  case 2:
    setInt(112, 0), setInt(508, 0);
    // Clears the four integers from 440 to 452 at once.
    std::memset(m_copy + 440, 0, 16);
    setInt(504, 0);
    break;
  default: return;
  }
  // Choosing the entry already in force does not make the page dirty.
  if (intAt(508) != was508 || intAt(440) != was440) changed();
}

void AdvancedPageModel::chooseDeinterlace(int index)
{
  setInt(32, index);
  // An index outside the list, such as -1 for no selection, becomes "None".
  if (intAt(32) > 2 || intAt(32) < 0) setInt(32, 0);
  changed();
}

void AdvancedPageModel::setLineFilter(bool on)
{
  // Like the two crop values, this is kept outside the record, so changed() does not pass it on
  // and only apply() hands it to the filter.
  m_lineFilter = on;
  changed();
}

void AdvancedPageModel::setClosedGop(int n)
{
  setInt(28, std::clamp(n, 0, 32767));
  changed();
}

void AdvancedPageModel::setNoise(int n)
{
  setInt(849, std::clamp(n, 0, 31));
  changed();
}

void AdvancedPageModel::setCropX(int x)
{
  m_cropX = std::clamp(x, 0, 720);
  changed();
}

void AdvancedPageModel::setCropY(int y)
{
  m_cropY = std::clamp(y, 0, 576);
  changed();
}

} // namespace klmpenc
