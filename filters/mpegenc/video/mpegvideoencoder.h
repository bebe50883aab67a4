#pragma once
// The MPEG video encoder filter: uncompressed frames in, an MPEG-1 or MPEG-2
// video elementary stream out, through the frame encoder (klmpvframes.h).
#include "encoderfilter.h"
#include "klpictpress.h"

#include <atomic>

namespace klmpenc {

// The widest and tallest input the filter takes.
constexpr int32_t kMaxInputSide = 16384;
// The longest GOP and anchor distance the advanced page lists.
constexpr int32_t kMaxGopLength = 32, kMaxAnchorDistance = 8;

// The pixel format code of an input type; 0 when the filter cannot take it.
uint32_t VideoFourccOf(const MediaType& mt);
// MPEG frame-rate code of a frame rate (0 when none fits) and the PAL flag
// of a code.
int32_t FrameRateCodeOf(double fps);
int32_t PalFlagOfCode(int32_t code);
// The MPEG type a frame size implies.
int32_t MpegTypeOfSize(int32_t width, int32_t height);
// Whether every field of a settings record that the filter or its pages read
// lies where the filter's setters and its pages can put it; a stored record
// outside that is damaged.
bool VideoSettingsInRange(const uint8_t* record);
// Holds the constant and maximum bit rates of a record to [minimum, maximum]
// and the average to [minimum, the maximum held]; a rate that is no number
// becomes the minimum.
void HoldVideoBitRates(uint8_t* record, double minimum, double maximum);

class CMpegVideoEncoder : public CMpegEncoderFilter,
                          public IMpegVideoEncoderSettings,
                          public IMpegVideoEncoderParams {
public:
  CMpegVideoEncoder();
  ~CMpegVideoEncoder() override;

  // IMpegVideoEncoderSettings
  HRESULT GetMpegType(int32_t* type) override;
  HRESULT SetMpegType(int32_t type) override;
  HRESULT GetPalMode(int32_t* pal) override;
  HRESULT SetPalMode(int32_t pal) override;
  HRESULT GetPerformance(uint32_t* a, uint32_t* b, uint32_t* c) override;
  HRESULT SetPerformance(uint32_t a, uint32_t b, uint32_t c) override;
  HRESULT GetBitrate(uint32_t* rate) override;
  HRESULT SetBitrate(uint32_t rate) override;
  HRESULT GetBitrateLimits(int32_t type, uint32_t* minimum, uint32_t* maximum, uint32_t* standard) override;
  HRESULT GetSettings(uint8_t* record) override;
  HRESULT SetSettings(const uint8_t* record) override;
  HRESULT GetDefaultSettings(int32_t type, int32_t pal, uint8_t* record) override;
  HRESULT ResetSettings(int32_t type, int32_t pal) override;

  // IMpegVideoEncoderParams
  HRESULT GetParam(uint32_t id, int32_t* value) override;
  HRESULT SetParam(uint32_t id, int32_t value) override;

  // The base's part.
  HRESULT StartEncoder(void* handle, BitstreamBuffer* buffer) override;
  HRESULT StopEncoder(void* handle, int abort) override;
  void FreeEncoder(void* handle) override;
  HRESULT CreateEncoder(void** handle, ResourceLookup lookup, int option) override;
  HRESULT EncodeSample(void* handle, const SamplePtr& sample) override;
  HRESULT SetInputType(const MediaType& mt) override;
  HRESULT CheckInputType(const MediaType& mt) override;
  HRESULT CheckOutputType(const MediaType& mt) override;
  HRESULT GetOutputType(int position, MediaType* mt) override;
  std::vector<Guid> PropertyPages() override;

  int32_t lineStride() const { return m_stride; }
  uint32_t maxPerformanceLevel() const { return m_maxPerformance; }

protected:
  void* GetInterface(const Guid& iid) override;
  HRESULT WriteToStream(ISequentialStream* stream) override;
  HRESULT ReadFromStream(ISequentialStream* stream) override;
  uint32_t SizeMax() override { return kVideoSettingsSize + 12; }

private:
  void resetSettings(int32_t type, int32_t pal);
  void applyPerformance();

  // The pages' record, answered as its own interface.
  class EditSettings : public IMpegVideoEncoderSettings2 {
  public:
    explicit EditSettings(CMpegVideoEncoder* owner) : m_owner(owner) {}
    uint32_t AddRef() override { return m_owner->AddRef(); }
    uint32_t Release() override { return m_owner->Release(); }
    HRESULT GetSettings(uint8_t* record) override;
    HRESULT SetSettings(const uint8_t* record) override;
    HRESULT Reserved1() override { return fg::E_NOTIMPL; }
    HRESULT Reserved2() override { return fg::E_NOTIMPL; }

  private:
    CMpegVideoEncoder* m_owner;
  };

  uint8_t m_settings[kVideoSettingsSize] = {};
  uint8_t m_edit[kVideoSettingsSize] = {};
  EditSettings m_editInterface{this};
  int32_t m_width = 0, m_height = 0;
  uint32_t m_fourcc = 0;
  int32_t m_frameRateCode = 0;
  double m_frameRate = 0;
  int32_t m_stride = 0;
  size_t m_firstLineOffset = 0;
  size_t m_pictureBytes = 0; // what one sample must hold
  int32_t m_widthLimit = 0, m_heightLimit = 0;
  std::atomic<uint32_t> m_frameFlags{0};
  uint32_t m_perfA = 0, m_perfB = 17, m_perfC = 0;
  uint32_t m_maxPerformance = 1000;
  std::atomic<int32_t> m_pageControl{0};
};

} // namespace klmpenc
