// The MPEG audio encoder filter's persisted data loaded from any bytes: a
// load either fails and keeps the settings it had, or stores a record within
// the setters' ranges and saves back the same bytes; the settings it stored are then encoded
// with (Layer I or II, any mode, rate index and CRC) from a connected
// stereo input, or refused cleanly.
#include "encresource.h"
#include "mpegaudioencoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace fg;
using namespace klmpenc;

namespace {

class Source : public Filter {
public:
  Source() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
  class Out : public BaseOutputPin {
  public:
    explicit Out(Filter* f) : BaseOutputPin(f, "Out") {}
    std::vector<MediaType> EnumMediaTypes() override
    {
      MediaType mt;
      mt.majortype = MEDIATYPE_Audio;
      mt.subtype = MEDIASUBTYPE_PCM;
      WaveFormatEx wf;
      wf.wFormatTag = 1;
      wf.nChannels = 2;
      wf.nSamplesPerSec = 44100;
      wf.wBitsPerSample = 16;
      wf.nBlockAlign = 4;
      wf.nAvgBytesPerSec = 44100 * 4;
      mt.setFormat(FORMAT_WaveFormatEx, wf);
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override { p->cbBuffer = 16; }
  };
  Out m_pin;
};

int dropBytes(void*, const uint8_t*, size_t) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static auto source = std::make_shared<Source>();
  static auto filter = [] {
    auto f = std::make_shared<CMpegAudioEncoder>();
    if (source->GetPin(0)->Connect(f->GetPin(0), nullptr) != S_OK) std::abort();
    return f;
  }();
  uint8_t before[kAudioSettingsSize], after[kAudioSettingsSize];
  filter->GetSettings(before);
  MemoryStream in(std::vector<uint8_t>(data, data + size));
  const HRESULT hr = filter->Load(&in);
  filter->GetSettings(after);
  if (hr != S_OK) {
    if (std::memcmp(before, after, sizeof before) != 0) std::abort();
    return 0;
  }
  if (size < 64 || !AudioSettingsInRange(after)) std::abort();
  MemoryStream out;
  if (filter->Save(&out, true) != S_OK || out.bytes().size() != 64) std::abort();
  if (std::memcmp(out.bytes().data() + 24, data + 24, 40) != 0) std::abort();

  void* handle = nullptr;
  if (succeeded(filter->CreateEncoder(&handle, &GetEncoderResource, -1)) && handle) {
    auto buffer = BitstreamBuffer::Create(&dropBytes, nullptr, 65536, nullptr);
    if (buffer && filter->StartEncoder(handle, buffer.get()) == S_OK) {
      auto sample = std::make_shared<MediaSample>(4 * 1500 + 3);
      for (long i = 0; i < sample->GetSize(); ++i) sample->data()[i] = uint8_t(i * 37);
      sample->SetActualDataLength(sample->GetSize());
      filter->EncodeSample(handle, sample);
      filter->StopEncoder(handle, 0);
    }
    filter->FreeEncoder(handle);
  }
  return 0;
}
