#pragma once
// The MPEG video encoder filter of the module pictpress, as its clients see
// it: its class id, its three settings interfaces and its property pages.
// The settings record is the frame encoder's 877-byte record
// (klmpvframes.h).
#include "klfilterkit.h"

namespace klmpenc {

using fg::Guid;
using fg::HRESULT;

constexpr Guid korvessaId(uint32_t d1) { return Guid{d1, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}}; }

constexpr Guid CLSID_MpegVideoEncoder = korvessaId(0x2BE4D160);
constexpr Guid IID_IMpegVideoEncoderSettings = korvessaId(0x2BE4D151);
constexpr Guid IID_IMpegVideoEncoderParams = korvessaId(0x2BE4D154);
constexpr Guid IID_IMpegVideoEncoderSettings2 = korvessaId(0x2BE4D167);
constexpr Guid CLSID_MpegVideoEncoderBasePage = korvessaId(0x2BE4D168);
constexpr Guid CLSID_MpegVideoEncoderAdvancedPage = korvessaId(0x2BE4D169);

// {E06D8026-DB46-11CF-B4D1-00805F6CBBEA}
constexpr Guid MEDIASUBTYPE_MPEG2_VIDEO{0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;

constexpr int kVideoSettingsSize = 877;

// Setters that would change a running encoder answer E_UNEXPECTED while the
// filter is paused or running.
class IMpegVideoEncoderSettings : public virtual fg::Unknown {
public:
  // MPEG type: 0 MPEG-1, 1 VCD, 2 MPEG-2, 3 SVCD, 4 DVD.
  virtual HRESULT GetMpegType(int32_t* type) = 0;
  // Also E_UNEXPECTED while the input is not connected.
  virtual HRESULT SetMpegType(int32_t type) = 0;
  // 1 PAL, 0 NTSC.
  virtual HRESULT GetPalMode(int32_t* pal) = 0;
  virtual HRESULT SetPalMode(int32_t pal) = 0;
  virtual HRESULT GetPerformance(uint32_t* a, uint32_t* b, uint32_t* c) = 0;
  // b is kept at most the "MaxPerformanceLevel" of the settings file.
  virtual HRESULT SetPerformance(uint32_t a, uint32_t b, uint32_t c) = 0;
  virtual HRESULT GetBitrate(uint32_t* rate) = 0;
  virtual HRESULT SetBitrate(uint32_t rate) = 0;
  virtual HRESULT GetBitrateLimits(int32_t type, uint32_t* minimum, uint32_t* maximum, uint32_t* standard) = 0;
  virtual HRESULT GetSettings(uint8_t* record) = 0;
  virtual HRESULT SetSettings(const uint8_t* record) = 0;
  virtual HRESULT GetDefaultSettings(int32_t type, int32_t pal, uint8_t* record) = 0;
  virtual HRESULT ResetSettings(int32_t type, int32_t pal) = 0;
};

// Parameters by number:
//   32  frame flags (0x200: a vertical line filter before encoding)
//   48  width limit, 49 height limit (0 none)
//   64  sample event code of the input pin (0x8000 and above raise it)
//   80  page control: 1 enables every control of the general page, 2 none
//   0x8000 read only: 1 while the input is connected
class IMpegVideoEncoderParams : public virtual fg::Unknown {
public:
  virtual HRESULT GetParam(uint32_t id, int32_t* value) = 0;
  virtual HRESULT SetParam(uint32_t id, int32_t value) = 0;
};

// A second record the property pages share edits in; the filter never
// reads it.
class IMpegVideoEncoderSettings2 : public virtual fg::Unknown {
public:
  virtual HRESULT GetSettings(uint8_t* record) = 0;
  virtual HRESULT SetSettings(const uint8_t* record) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
};

enum : uint32_t {
  kParamFrameFlags = 32,
  kParamWidthLimit = 48,
  kParamHeightLimit = 49,
  kParamSampleEvent = 64,
  kParamPageControl = 80,
  kParamInputConnected = 0x8000,
};

} // namespace klmpenc
