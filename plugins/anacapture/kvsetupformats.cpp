/*
 * Works out the choices for size, rate and sound from format lists, without touching a widget. A
 * standard's bits pick a family, the family picks a table of sizes, and each size that fits a
 * format's capabilities becomes a candidate paired with a record of rates. The candidates are then
 * reduced to distinct combo items, and a chosen rate can be carried over to another family. Sound
 * formats are reduced to a line of text, which also serves as the key for finding a format again.
 * Apart from constant tables nothing is kept between calls, and counts taken from lists are
 * clamped to the arrays' room before use.
 */
#include "kvsetupformats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv {

namespace {

constexpr KVFrameSize kNtscSizes[] = {{88, 72},   {160, 120}, {320, 240}, {352, 240}, {480, 480},
                                      {640, 480}, {704, 480}, {720, 480}, {768, 480}};
constexpr KVFrameSize kPalSizes[] = {{160, 120}, {320, 240}, {352, 288}, {640, 480}, {480, 576},
                                     {640, 576}, {704, 576}, {720, 576}, {768, 576}};

// Bit 0x8 is in neither mask, so a standard of 0x8 alone belongs to no family.
constexpr uint32_t kNtscBits = 0x1 | 0x2 | 0x4;
constexpr uint32_t kPalBits = 0x1FFFF0; // 0x10 to 0x100000

// Steps count from the minimum, not from 0: with minimum 88 and granularity 16, 120 fits (32 is
// two steps) but 128 does not (40 leaves 8). The subtraction is done in 64 bits so that it cannot
// overflow.
bool stepFits(int value, int minimum, int granularity)
{
  if (granularity <= 0) return true;
  return (int64_t(value) - minimum) % granularity == 0;
}

} // namespace

// NTSC is tested first, so a mask with bits of both families, such as 0x11, counts as NTSC.
KVStandardFamily KVFamilyOf(int standard)
{
  const uint32_t s = uint32_t(standard);
  if (s & kNtscBits) return KVStandardFamily::Ntsc;
  if (s == 0 || (s & kPalBits)) return KVStandardFamily::Pal;
  return KVStandardFamily::None;
}

std::vector<KVFrameSize> KVStandardFrameSizes(int standard)
{
  switch (KVFamilyOf(standard)) {
  case KVStandardFamily::Ntsc: return {std::begin(kNtscSizes), std::end(kNtscSizes)};
  case KVStandardFamily::Pal: return {std::begin(kPalSizes), std::end(kPalSizes)};
  default: return {};
  }
}

namespace {

// A family's own rates, frames a second, by kind (frame, field and half
// frame rate); of two rates of a kind the broadcast one comes first.
struct FamilyRates {
  std::vector<double> kinds[3];
};
// Anything but Ntsc gets the PAL rates, so callers must rule out None first. The tables are
// static, which keeps the returned reference valid.
const FamilyRates& ratesOf(KVStandardFamily family)
{
  static const FamilyRates ntsc{{{30000.0 / 1001, 30.0}, {60000.0 / 1001, 60.0}, {15000.0 / 1001, 15.0}}};
  static const FamilyRates pal{{{25.0}, {50.0}, {12.5}}};
  return family == KVStandardFamily::Ntsc ? ntsc : pal;
}

// Rates as devices write them (333667, 666667) are the table's within this
// share; 29.97 and 30 are apart by a tenth of a percent.
bool sameRate(int64_t interval, double fps)
{
  // For 333667 the rate is about 29.970, well within the 0.006 allowed around 30000/1001, while 30
  // is 0.03 away and does not match. An interval of 0 or less matches nothing and is never divided
  // by.
  return interval > 0 && std::abs(10000000.0 / double(interval) - fps) < fps * 0.0002;
}

} // namespace

// Finds which kind of rate the interval is in the old family, then looks for that kind among the
// offered ones. Going from 0x10 to 0x1 with 400000 (25 fps), kind 0 matches, and an offered 333667
// is returned even if 333333 stands before it. The result is the offered interval itself, not a
// computed one.
int64_t KVRateForStandard(int64_t interval, int oldStandard, int newStandard, const KVFrameRateList& offered)
{
  const KVStandardFamily from = KVFamilyOf(oldStandard), to = KVFamilyOf(newStandard);
  if (from == to || from == KVStandardFamily::None || to == KVStandardFamily::None) return interval;
  const int count = std::clamp(offered.count, 0, kFrameRateRoom);
  for (int kind = 0; kind < 3; ++kind) {
    const std::vector<double>& own = ratesOf(from).kinds[kind];
    if (std::none_of(own.begin(), own.end(), [&](double fps) { return sameRate(interval, fps); })) continue;
    // The family's rates form the outer loop, so its preferred rate wins whatever the order of the
    // offered list.
    for (double fps : ratesOf(to).kinds[kind])
      for (int i = 0; i < count; ++i)
        if (sameRate(offered.rates[i], fps)) return offered.rates[i];
    // The kind was recognised but the new family's counterpart is not offered, so the old interval
    // stays.
    return interval;
  }
  return interval;
}

bool KVSizeFits(const KVVideoStreamCaps& caps, int width, int height)
{
  return KVInRange(width, caps.minOutputSize.cx, caps.maxOutputSize.cx) &&
         KVInRange(height, caps.minOutputSize.cy, caps.maxOutputSize.cy) &&
         stepFits(width, caps.minOutputSize.cx, caps.outputGranularityX) &&
         stepFits(height, caps.minOutputSize.cy, caps.outputGranularityY);
}

void KVFillStandardRates(const KVVideoStreamCaps& caps, KVFrameRateList* record)
{
  record->count = 0;
  const bool all = caps.minFrameInterval == caps.maxFrameInterval;
  for (int64_t interval : kStandardFrameIntervals) {
    // The record's array has fixed room, so filling stops there.
    if (record->count >= kFrameRateRoom) break;
    if (all || (interval >= caps.minFrameInterval && interval <= caps.maxFrameInterval))
      record->rates[record->count++] = interval;
  }
}

// The two output vectors grow together, so one position names a candidate and its rates in both. A
// standard outside both families gives S_OK with both left empty.
fg::HRESULT KVBuildSizeCandidates(const KVVideoFormatList* list, int standard, const KVFrameRateQuery& query,
                                  std::vector<KVSizeCandidate>* sizes, std::vector<KVFrameRateList>* rates)
{
  if (!list || !sizes || !rates) return fg::E_INVALIDARG;
  sizes->clear();
  rates->clear();
  const std::vector<KVFrameSize> table = KVStandardFrameSizes(standard);
  const int count = std::clamp(list->count, 0, kFormatListRoom);
  for (int i = 0; i < count; ++i) {
    const KVVideoFormatEntry& entry = list->entries[i];
    for (const KVFrameSize& size : table) {
      if (!KVSizeFits(entry.caps, size.width, size.height)) continue;
      sizes->push_back({entry.mediaType.subtype, size.width, size.height});
      // The index ties the record to its list entry, since the same size may come up again under
      // another entry.
      KVFrameRateList record{};
      record.index = i;
      record.width = size.width;
      record.height = size.height;
      // The fallback starts again from a count of 0, so nothing a failed query wrote is counted.
      if (!query || fg::failed(query(&record)))
        KVFillStandardRates(entry.caps, &record);
      // A record never holds more rates than it has room for.
      record.count = std::clamp(record.count, 0, kFrameRateRoom);
      rates->push_back(record);
    }
  }
  return fg::S_OK;
}

KVSizeItems KVColorspaceAndSizeItems(const std::vector<KVSizeCandidate>& candidates, int subtype, int width,
                                     int height)
{
  KVSizeItems items;
  for (const KVSizeCandidate& c : candidates) {
    char buffer[21] = {};
    const QString name = KVSubtypeName(buffer, sizeof buffer, c.subtype) ? QString::fromLatin1(buffer) : QString();
    if (std::find(items.colorspaces.begin(), items.colorspaces.end(), name) == items.colorspaces.end()) {
      items.colorspaces.push_back(name);
      if (c.subtype == subtype) items.colorspaceAt = int(items.colorspaces.size()) - 1;
    }
    const bool listed = std::any_of(items.sizes.begin(), items.sizes.end(),
                                    [&](const KVFrameSize& s) { return s.width == c.width && s.height == c.height; });
    // The selected position is noted when a size is first listed; later repeats leave it alone.
    if (!listed) {
      items.sizes.push_back({c.width, c.height});
      if (c.width == width && c.height == height) items.sizeAt = int(items.sizes.size()) - 1;
    }
  }
  return items;
}

QString KVFrameSizeText(int width, int height)
{
  return QString::asprintf(" %d x %d ", width, height);
}

QString KVFrameRateText(int64_t interval)
{
  const double fps = interval > 0 ? 10000000.0 / double(interval) : 0.0;
  return QString::asprintf(" %-.3f ", fps);
}

KVAudioShape KVAudioShapeOf(const uint8_t* block, size_t size)
{
  KVAudioShape s;
  fg::WaveFormatEx wf;
  // The fields up to the bits per sample (the first 16 bytes).
  if (!block || size < 16) return s;
  // Copied out because the block is plain bytes with no promised alignment; a block shorter than
  // the structure fills only its front, which holds the three fields read below.
  std::memcpy(&wf, block, std::min(size, sizeof wf));
  s.channels = wf.nChannels;
  s.rate = wf.nSamplesPerSec;
  s.bits = wf.wBitsPerSample;
  return s;
}

KVAudioShape KVAudioShapeOf(const KVMediaTypeRecord& format)
{
  return KVAudioShapeOf(format.format, format.format ? format.formatSize : 0);
}

// 44100 Hz, 16 bits and 2 channels read " 44100 Hz, 16 Bit, Stereo"; more than two channels also
// read "Stereo".
QString KVAudioFormatText(const KVMediaTypeRecord& format)
{
  const KVAudioShape s = KVAudioShapeOf(format);
  return QString::asprintf(" %5d Hz, %2d Bit, %s", int(s.rate), int(s.bits), s.channels > 1 ? "Stereo" : "Mono");
}

// Formats that differ only in what the text leaves out share one item.
std::vector<QString> KVAudioFormatTexts(const KVAudioFormatList* list)
{
  std::vector<QString> out;
  if (!list) return out;
  const int count = std::clamp(list->count, 0, kFormatListRoom);
  for (int i = 0; i < count; ++i) {
    const QString text = KVAudioFormatText(list->entries[i].mediaType);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// Turns a combo's text back into a format by building each entry's text again, so the text must
// come from KVAudioFormatText unchanged.
int KVFirstAudioFormatWithText(const KVAudioFormatList* list, const QString& text)
{
  if (!list) return -1;
  const int count = std::clamp(list->count, 0, kFormatListRoom);
  for (int i = 0; i < count; ++i)
    if (KVAudioFormatText(list->entries[i].mediaType) == text) return i;
  return -1;
}

} // namespace kv
