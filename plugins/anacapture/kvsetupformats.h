#pragma once
// What the setup dialogs offer out of a device's or a compressor's formats:
// the common frame sizes of the current standard's family that fit the
// capture pin's capabilities, the common frame rates within a capability's
// interval range, and the one-line texts of sound formats. Kept apart from
// the widgets so that the choices can be worked out from any format list.
#include "kvcapturedevice.h"
#include "kvmediatype.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace kv {

// The analog video standards the dialogs offer, in the order they offer
// them (0x8 and 0x40 never).
inline constexpr int kOfferedStandards[] = {0x1,    0x2,    0x4,    0x10,    0x20,    0x80,    0x100,
                                            0x200,  0x400,  0x800,  0x1000,  0x2000,  0x4000,  0x8000,
                                            0x10000, 0x20000, 0x40000, 0x80000, 0x100000};

struct KVFrameSize {
  int32_t width = 0, height = 0;
};

// The common sizes of a standard's family: NTSC for bits 0x1, 0x2 or 0x4,
// PAL for any of 0x10-0x100000 and for no standard at all; nothing for a
// standard outside both families.
std::vector<KVFrameSize> KVStandardFrameSizes(int standard);

// The family of lines and fields a standard belongs to, by the same rule as
// its sizes: 525 lines at 59.94 fields a second for NTSC, 625 lines at 50
// for the rest (and for no standard at all).
enum class KVStandardFamily { None, Ntsc, Pal };
KVStandardFamily KVFamilyOf(int standard);

// The rate chosen under a standard once another standard is chosen, out of
// the rates offered then. A rate that is the old family's own frame rate,
// field rate or half its frame rate gives way to the new family's rate of
// the same kind when that one is offered (29.97 before 30, 59.94 before
// 60): a 625-line 25 fps choice is no NTSC rate, and a capture made at it
// would be neither. Any other rate, and every rate within one family, stays.
int64_t KVRateForStandard(int64_t interval, int oldStandard, int newStandard, const KVFrameRateList& offered);

// The common frame intervals (100 ns units), 60 fps down to 12.5 fps.
inline constexpr int64_t kStandardFrameIntervals[] = {166666, 166833, 200000, 333333, 333667,
                                                      400000, 416666, 417083, 666666, 800000};

// Whether the size lies within the capability's output sizes (bounds
// included) on its output granularity. A granularity of 0 (or below) cannot
// be stepped on: such an axis is tested for its range only.
bool KVSizeFits(const KVVideoStreamCaps& caps, int width, int height);

// The common intervals within the capability's interval range (bounds
// included), or every one of them when its minimum equals its maximum.
void KVFillStandardRates(const KVVideoStreamCaps& caps, KVFrameRateList* record);

struct KVSizeCandidate {
  int32_t subtype = 0; // subtype index
  int32_t width = 0, height = 0;
};

// Asks the device for the rates of a record whose index, width and height
// are set (get 2043); a failure falls back on the common intervals.
using KVFrameRateQuery = std::function<fg::HRESULT(KVFrameRateList*)>;

// Every common size of the standard's family that fits an entry of the list,
// entry by entry, with its rate record (one per candidate, same order).
// E_INVALIDARG without a list.
fg::HRESULT KVBuildSizeCandidates(const KVVideoFormatList* list, int standard, const KVFrameRateQuery& query,
                                  std::vector<KVSizeCandidate>* sizes, std::vector<KVFrameRateList>* rates);

// The colour-space and frame-size combos' items out of the candidates: each
// subtype name and each size once, in candidate order, with the positions of
// the selected subtype and size (0 when none matches).
struct KVSizeItems {
  std::vector<QString> colorspaces;
  std::vector<KVFrameSize> sizes;
  int colorspaceAt = 0, sizeAt = 0;
};
KVSizeItems KVColorspaceAndSizeItems(const std::vector<KVSizeCandidate>& candidates, int subtype, int width,
                                     int height);

// The texts the combos show.
QString KVFrameSizeText(int width, int height);  // " %d x %d "
QString KVFrameRateText(int64_t interval);       // " %-.3f " frames a second
// " %5d Hz, %2d Bit, %s" with the sample rate, bits per sample and "Stereo"
// or "Mono"; a record without a sound format block reads as zeros.
QString KVAudioFormatText(const KVMediaTypeRecord& format);

// A sound format's channels, sample rate and bits per sample (zeros without
// a block).
struct KVAudioShape {
  uint32_t channels = 0, rate = 0, bits = 0;
  bool operator==(const KVAudioShape&) const = default;
};
KVAudioShape KVAudioShapeOf(const KVMediaTypeRecord& format);
KVAudioShape KVAudioShapeOf(const uint8_t* block, size_t size);

// A format list's texts, each once, in list order.
std::vector<QString> KVAudioFormatTexts(const KVAudioFormatList* list);
// The list position of the first format that shows this text; -1 for none.
int KVFirstAudioFormatWithText(const KVAudioFormatList* list, const QString& text);

} // namespace kv
