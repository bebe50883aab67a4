#pragma once
// The MPEG audio encoder filter of the module tonepress, as its clients see
// it: its class id, its two settings interfaces and its property page. The
// settings record is the sound encoder's 36-byte record (klmpaframes.h).
#include "klfilterkit.h"

namespace klmpenc {

using fg::Guid;
using fg::HRESULT;

constexpr Guid korvessaAudioId(uint32_t d1)
{
  return Guid{d1, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
}

constexpr Guid CLSID_MpegAudioEncoder = korvessaAudioId(0x2BE4D170);
constexpr Guid CLSID_MpegAudioEncoderPage = korvessaAudioId(0x2BE4D178);
constexpr Guid IID_IMpegAudioEncoderSettings = korvessaAudioId(0x2BE4D152);
constexpr Guid IID_IMpegAudioEncoderParams = korvessaAudioId(0x2BE4D155);

// {E06D802B-DB46-11CF-B4D1-00805F6CBBEA}
constexpr Guid MEDIASUBTYPE_MPEG2_AUDIO{0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};

constexpr int kAudioSettingsSize = 36;
// Fields of the record (int32).
enum : int { kAudioMode = 0, kAudioLayer = 4, kAudioBitRateIndex = 12, kAudioCrc = 24 };

// Setters answer E_UNEXPECTED while the filter is paused or running.
class IMpegAudioEncoderSettings : public virtual fg::Unknown {
public:
  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono.
  virtual HRESULT GetMode(int32_t* mode) = 0;
  virtual HRESULT SetMode(int32_t mode) = 0;
  // 1 Layer I, 2 Layer II.
  virtual HRESULT GetLayer(int32_t* layer) = 0;
  virtual HRESULT SetLayer(int32_t layer) = 0;
  // 1..14 into the layer's bit-rate table.
  virtual HRESULT GetBitrateIndex(int32_t* index) = 0;
  virtual HRESULT SetBitrateIndex(int32_t index) = 0;
  // The CRC: non-zero on.
  virtual HRESULT GetOption(int32_t* crc) = 0;
  virtual HRESULT SetOption(int32_t crc) = 0;
  virtual HRESULT GetSettings(uint8_t* record) = 0;
  virtual HRESULT SetSettings(const uint8_t* record) = 0;
  virtual HRESULT GetDefaultSettings(int32_t type, uint8_t* record) = 0;
  virtual HRESULT ResetSettings(int32_t type) = 0;
};

// Parameters by number:
//   1   frequency support: bit 0 32000 Hz, bit 1 44100 Hz, bit 2 48000 Hz
//   64  sample event code of the input pin
//   80  page control: 1 enables every control of the page, 2 none
//   0x8000 read only: 1 while the input is connected
class IMpegAudioEncoderParams : public virtual fg::Unknown {
public:
  virtual HRESULT GetParam(uint32_t id, int32_t* value) = 0;
  virtual HRESULT SetParam(uint32_t id, int32_t value) = 0;
};

enum : uint32_t {
  kAudioParamFrequencies = 1,
  kAudioParamSampleEvent = 64,
  kAudioParamPageControl = 80,
  kAudioParamInputConnected = 0x8000,
};

// The bit rates of a layer's table, kbit/s, by index 1..14 (0 for none).
inline int AudioLayerKbps(int32_t layer, int32_t index)
{
  static const int kLayer1[] = {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
  static const int kLayer2[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  if (index < 1 || index > 14) return 0;
  return layer == 1 ? kLayer1[index - 1] : layer == 2 ? kLayer2[index - 1] : 0;
}

} // namespace klmpenc
