#pragma once
// What the compressor side asks of an MPEG encoder filter: the three
// settings interfaces of the outside multiplexing encoder (kvoutsidefilters.h;
// this system's video encoder answers the first under the same identifier),
// and the two parameter interfaces of this system's encoder filters, whose
// identifiers the outside encoder answers as well.
#include "kvoutsidefilters.h"

#include "klpictpress.h"
#include "kltonepress.h"

namespace kv {

using klmpenc::IID_IMpegAudioEncoderParams;
using klmpenc::IID_IMpegVideoEncoderParams;
using klmpenc::IMpegAudioEncoderParams;
using klmpenc::IMpegVideoEncoderParams;

// The friendly name of the outside encoder that takes pictures and sound
// and multiplexes them; only a filter of exactly this name gets the stored
// settings blocks and parameter 80.
constexpr const char* kKorvessaMpegEncoder = "Korvessa MPEG Encoder";

// The sizes of the three settings blocks.
constexpr int kMpegVideoSettingsBytes = int(kVideoEncoderSettingsBytes); // 877
constexpr int kMpegAudioSettingsBytes = int(kAudioEncoderSettingsBytes); // 36
constexpr int kMpegExtraSettingsBytes = int(kExtraSettingsBytes);        // 108
static_assert(kMpegVideoSettingsBytes == klmpenc::kVideoSettingsSize &&
              kMpegAudioSettingsBytes == klmpenc::kAudioSettingsSize);

} // namespace kv
