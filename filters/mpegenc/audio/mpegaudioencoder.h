#pragma once
// The MPEG audio encoder filter: 16-bit PCM in, an MPEG-1 Layer I or Layer II
// audio elementary stream out, through the sound encoder (klmpaframes.h).
#include "encoderfilter.h"
#include "kltonepress.h"

#include <atomic>

namespace klmpenc {

// Whether the mode, layer and bit-rate index of a settings record lie where
// the filter's setters can put them, or are still 0 as in the record the
// filter holds before its input first connects; a stored record outside that
// is damaged.
bool AudioSettingsInRange(const uint8_t* record);

class CMpegAudioEncoder : public CMpegEncoderFilter, public IMpegAudioEncoderSettings, public IMpegAudioEncoderParams {
public:
  CMpegAudioEncoder();
  ~CMpegAudioEncoder() override;

  HRESULT GetMode(int32_t* mode) override;
  HRESULT SetMode(int32_t mode) override;
  HRESULT GetLayer(int32_t* layer) override;
  HRESULT SetLayer(int32_t layer) override;
  HRESULT GetBitrateIndex(int32_t* index) override;
  HRESULT SetBitrateIndex(int32_t index) override;
  HRESULT GetOption(int32_t* crc) override;
  HRESULT SetOption(int32_t crc) override;
  HRESULT GetSettings(uint8_t* record) override;
  HRESULT SetSettings(const uint8_t* record) override;
  HRESULT GetDefaultSettings(int32_t type, uint8_t* record) override;
  HRESULT ResetSettings(int32_t type) override;

  HRESULT GetParam(uint32_t id, int32_t* value) override;
  HRESULT SetParam(uint32_t id, int32_t value) override;

  HRESULT StartEncoder(void* handle, BitstreamBuffer* buffer) override;
  HRESULT StopEncoder(void* handle, int abort) override;
  void FreeEncoder(void* handle) override;
  HRESULT CreateEncoder(void** handle, ResourceLookup lookup, int option) override;
  HRESULT EncodeSample(void* handle, const SamplePtr& sample) override;
  HRESULT SetInputType(const MediaType& mt) override;
  HRESULT CheckInputType(const MediaType& mt) override;
  HRESULT CheckOutputType(const MediaType& mt) override;
  HRESULT GetOutputType(int position, MediaType* mt) override;
  std::vector<Guid> PropertyPages() override { return {CLSID_MpegAudioEncoderPage}; }

  // The input as the last connection or format change gave it.
  int sampleRate() const { return m_rate; }
  int channels() const { return m_channels; }
  int bitsPerSample() const { return m_bits; }

protected:
  void* GetInterface(const Guid& iid) override;
  HRESULT WriteToStream(ISequentialStream* stream) override;
  HRESULT ReadFromStream(ISequentialStream* stream) override;
  // As the platform's filter reported it: more than it writes.
  uint32_t SizeMax() override { return 960; }

private:
  // Whether a wave format is one the filter takes (rate allowed, 16 bits,
  // one or two channels).
  bool takes(const WaveFormatEx& wf) const;
  HRESULT setter(int offset, int32_t value, bool valid);

  uint8_t m_settings[kAudioSettingsSize] = {};
  int32_t m_defaultType = 1;
  int64_t m_samplesEncoded = 0;
  int m_rate = 44100, m_channels = 2, m_bits = 16, m_block = 4;
  int m_argument = 0;
  std::atomic<int32_t> m_frequencies{7};
  std::atomic<int32_t> m_pageControl{0};
  // The bytes of a sample frame that a sample ended inside of.
  uint8_t m_partial[4] = {};
  int m_partialBytes = 0;
  std::vector<uint8_t> m_joined;
};

} // namespace klmpenc
