// The MPEG video encoder filter's persisted data loaded from any bytes: a
// load either fails and keeps the settings it had, or stores a record within
// the ranges of the filter's pages, saves back the same bytes, and the
// settings it stored are checked and, when the check passes, encoded with (a
// frame from a connected input). The pages then show the filter's record and
// the input's record handed over whole.
#include "encresource.h"
#include "mpegvideoencoder.h"
#include "videopages.h"

#include <algorithm>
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
      mt.majortype = MEDIATYPE_Video;
      mt.subtype = fourccGuid(fourcc("YUY2"));
      VideoInfoHeader vih;
      vih.AvgTimePerFrame = 400000;
      vih.bmiHeader.biWidth = 64;
      vih.bmiHeader.biHeight = 48;
      vih.bmiHeader.biBitCount = 16;
      vih.bmiHeader.biCompression = fourcc("YUY2");
      mt.setFormat(FORMAT_VideoInfo, vih);
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override { p->cbBuffer = 16; }
  };
  Out m_pin;
};

int dropBytes(void*, const uint8_t*, size_t) { return 0; }

// The filter's record in both pages, and then the input's record handed over
// whole (the settings interface takes any bytes): whatever it holds, the
// pages' lists, selections and texts stay within what they offer.
void showInPages(CMpegVideoEncoder* filter, const uint8_t* data, size_t size)
{
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (size < 24 + kVideoSettingsSize) return;
      filter->SetSettings(data + 24);
    }
    GeneralPageModel general;
    if (general.connect(static_cast<Filter*>(filter)) != S_OK) std::abort();
    general.activate();
    if (general.rateText().size() > 12 || general.maxText().size() > 12 || general.vectorsText().size() > 160)
      std::abort();
    general.disconnect();
    AdvancedPageModel advanced;
    if (advanced.connect(static_cast<Filter*>(filter)) != S_OK) std::abort();
    advanced.activate();
    if (advanced.structure().size() > size_t(kMaxGopLength) + 4 || advanced.gopItems().empty() ||
        advanced.gopItems().size() > size_t(kMaxGopLength) || size_t(advanced.gopItem()) >= advanced.gopItems().size() ||
        size_t(advanced.anchorItem()) >= advanced.anchorItems().size())
      std::abort();
    advanced.disconnect();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static auto source = std::make_shared<Source>();
  static auto filter = [] {
    auto f = std::make_shared<CMpegVideoEncoder>();
    if (source->GetPin(0)->Connect(f->GetPin(0), nullptr) != S_OK) std::abort();
    return f;
  }();
  uint8_t before[kVideoSettingsSize], after[kVideoSettingsSize];
  filter->GetSettings(before);
  MemoryStream in(std::vector<uint8_t>(data, data + size));
  const HRESULT hr = filter->Load(&in);
  filter->GetSettings(after);
  if (hr != S_OK) {
    if (std::memcmp(before, after, sizeof before) != 0) std::abort();
    showInPages(filter.get(), data, size);
    return 0;
  }
  if (size < 913 || !VideoSettingsInRange(after)) std::abort();
  MemoryStream out;
  if (filter->Save(&out, true) != S_OK || out.bytes().size() != 913) std::abort();
  // The same bytes, but an effort above the maximum is held to it.
  std::vector<uint8_t> want(data + 24, data + 913);
  uint32_t effort;
  std::memcpy(&effort, &want[kVideoSettingsSize + 4], 4);
  effort = std::min(effort, filter->maxPerformanceLevel());
  std::memcpy(&want[kVideoSettingsSize + 4], &effort, 4);
  if (std::memcmp(out.bytes().data() + 24, want.data(), want.size()) != 0) std::abort();
  showInPages(filter.get(), data, size);

  void* handle = nullptr;
  if (succeeded(filter->CreateEncoder(&handle, &GetEncoderResource, -1)) && handle) {
    auto buffer = BitstreamBuffer::Create(&dropBytes, nullptr, 65536, nullptr);
    if (buffer && filter->StartEncoder(handle, buffer.get()) == S_OK) {
      auto sample = std::make_shared<MediaSample>(64 * 48 * 2);
      std::memset(sample->data(), 0x80, size_t(sample->GetSize()));
      sample->SetActualDataLength(sample->GetSize());
      filter->EncodeSample(handle, sample);
      filter->StopEncoder(handle, 0);
    }
    filter->FreeEncoder(handle);
  }
  return 0;
}
