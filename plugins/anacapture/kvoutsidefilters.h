#pragma once
// The outside filters the capture graphs can use when they are installed:
// the MPEG stream tee, the maker's transport filter and MPEG decoders, the
// outside AVI writer and the maker's multiplexing MPEG encoder. None of them
// is part of this system; each is made by class id and fails to be made
// where it is missing.
#include "klcom.h"
#include "klpictpress.h"
#include "kltonepress.h"

#include <cstdint>

namespace kv {

using fg::HRESULT;

constexpr fg::Guid makerId(uint32_t d1)
{
  return fg::Guid{d1, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
}

constexpr fg::Guid CLSID_KLTransport = makerId(0x2BE4D180);
constexpr fg::Guid CLSID_KVMpegAudioDecoder = makerId(0x2BE4D130);
constexpr fg::Guid CLSID_KVMpegVideoDecoder = makerId(0x2BE4D140);
using klmpenc::IID_IMpegAudioEncoderSettings;
using klmpenc::IID_IMpegVideoEncoderSettings;
// Our own ids for the interfaces of outside filters that name none.
constexpr fg::Guid outsideId(uint32_t n)
{
  return fg::Guid{0x4b564f00u + n, 0x3c21, 0x4a7e, {0x91, 0x0d, 0x6e, 0x2a, 0x55, 0x18, 0xc4, 0x03}};
}
constexpr fg::Guid IID_IStreamTeeParams = outsideId(1);
constexpr fg::Guid IID_IAviWriterParams = outsideId(2);
constexpr fg::Guid IID_IMpegEncoderExtraSettings = outsideId(3);

constexpr size_t kVideoEncoderSettingsBytes = 877, kAudioEncoderSettingsBytes = 36, kExtraSettingsBytes = 108;

// The MPEG stream tee's parameters (96: what its preview output carries).
class IStreamTeeParams : public virtual fg::Unknown {
public:
  virtual HRESULT SetParam(long id, long value) = 0;
  virtual HRESULT GetParam(long id, long* value) = 0;
};

// The outside AVI writer: its limits by parameter number (96 time limit in
// ms, 48 size limit in KiB, 32 and 80 its limit modes) and its statistics.
class IAviWriterParams : public virtual fg::Unknown {
public:
  virtual HRESULT SetParam(long id, long value) = 0;
  virtual HRESULT GetParam(long id, long* value) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT GetStatistics(uint64_t* bytes, uint32_t* startTick, uint32_t* nowTick, uint32_t* elapsedMs) = 0;
};

// The maker's MPEG encoders answer the settings interfaces of this system's
// own encoder filters (the 877-byte and the 36-byte record).
using klmpenc::IMpegAudioEncoderSettings;
using klmpenc::IMpegVideoEncoderSettings;

// The multiplexing encoder's extra settings (the 108-byte record); the
// engine calls the set method, slot 6 counting the three of Unknown.
class IMpegEncoderExtraSettings : public virtual fg::Unknown {
public:
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT GetExtraSettings(uint8_t* record) = 0;
  virtual HRESULT SetExtraSettings(const uint8_t* record) = 0;
};

} // namespace kv
