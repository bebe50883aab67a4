#pragma once
// What the capture engine asks of an MPEG encoder filter: the settings and
// parameter interfaces of this system's two encoder filters (the same
// identifiers stand for them on the outside multiplexing encoder), and the
// third settings interface only the outside encoder answers.
#include "klpictpress.h"
#include "kltonepress.h"

namespace kv {

using klmpenc::IID_IMpegAudioEncoderParams;
using klmpenc::IID_IMpegAudioEncoderSettings;
using klmpenc::IID_IMpegVideoEncoderParams;
using klmpenc::IID_IMpegVideoEncoderSettings;
using klmpenc::IMpegAudioEncoderParams;
using klmpenc::IMpegAudioEncoderSettings;
using klmpenc::IMpegVideoEncoderParams;
using klmpenc::IMpegVideoEncoderSettings;

// The friendly name of the outside encoder that takes pictures and sound
// and multiplexes them; only a filter of exactly this name gets the stored
// settings blocks and parameter 80.
constexpr const char* kKorvessaMpegEncoder = "Korvessa MPEG Encoder";

// The sizes of the three settings blocks.
constexpr int kMpegVideoSettingsBytes = klmpenc::kVideoSettingsSize; // 877
constexpr int kMpegAudioSettingsBytes = klmpenc::kAudioSettingsSize; // 36
constexpr int kMpegExtraSettingsBytes = 108;

extern const fg::Guid IID_IMpegEncoderExtraSettings;

// The outside encoder's third block of settings, 108 bytes whose meaning is
// the encoder's own. Its first two methods are not used by the engine; the
// get and the set come third and fourth.
class IMpegEncoderExtraSettings : public virtual fg::Unknown {
public:
  virtual HRESULT GetVersion(int32_t* version) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT GetSettings(uint8_t* block) = 0;
  virtual HRESULT SetSettings(const uint8_t* block) = 0;
};

} // namespace kv
