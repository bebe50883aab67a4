#pragma once
// The outside filters the capture graphs can use when they are installed:
// the MPEG stream tee, the maker's transport filter and MPEG decoders, the
// outside AVI writer and the maker's multiplexing MPEG encoder. None of them
// is part of this system; each is made by class id and fails to be made
// where it is missing. Also the settings interfaces of the maker's MPEG
// encoders, laid out as the encoders answer them.
#include "klcom.h"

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
constexpr fg::Guid IID_IMpegVideoEncoderSettings = makerId(0x2BE4D151);
constexpr fg::Guid IID_IMpegAudioEncoderSettings = makerId(0x2BE4D152);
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

// The maker's MPEG video encoder settings (the 877-byte record).
class IMpegVideoEncoderSettings : public virtual fg::Unknown {
public:
  virtual HRESULT GetMpegType(int32_t* type) = 0;
  virtual HRESULT SetMpegType(int32_t type) = 0;
  virtual HRESULT GetPalMode(int32_t* pal) = 0;
  virtual HRESULT SetPalMode(int32_t pal) = 0;
  virtual HRESULT GetPerformance(uint32_t* a, uint32_t* b, uint32_t* c) = 0;
  virtual HRESULT SetPerformance(uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual HRESULT GetBitrate(uint32_t* rate) = 0;
  virtual HRESULT SetBitrate(uint32_t rate) = 0;
  virtual HRESULT GetBitrateLimits(int32_t type, uint32_t* minimum, uint32_t* maximum, uint32_t* standard) = 0;
  virtual HRESULT GetSettings(uint8_t* record) = 0;
  virtual HRESULT SetSettings(const uint8_t* record) = 0;
  virtual HRESULT GetDefaultSettings(int32_t type, int32_t pal, uint8_t* record) = 0;
  virtual HRESULT ResetSettings(int32_t type, int32_t pal) = 0;
};

// The maker's MPEG audio encoder settings (the 36-byte record).
class IMpegAudioEncoderSettings : public virtual fg::Unknown {
public:
  virtual HRESULT GetMode(int32_t* mode) = 0;
  virtual HRESULT SetMode(int32_t mode) = 0;
  virtual HRESULT GetLayer(int32_t* layer) = 0;
  virtual HRESULT SetLayer(int32_t layer) = 0;
  virtual HRESULT GetBitrateIndex(int32_t* index) = 0;
  virtual HRESULT SetBitrateIndex(int32_t index) = 0;
  virtual HRESULT GetOption(int32_t* crc) = 0;
  virtual HRESULT SetOption(int32_t crc) = 0;
  virtual HRESULT GetSettings(uint8_t* record) = 0;
  virtual HRESULT SetSettings(const uint8_t* record) = 0;
  virtual HRESULT GetDefaultSettings(int32_t type, uint8_t* record) = 0;
  virtual HRESULT ResetSettings(int32_t type) = 0;
};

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
