#pragma once
// A source filter for the layer's tests: one output pin of one type, which
// pushes the samples a test hands it, with their times when given.
#include "klfilterbase.h"

#include <cstring>
#include <vector>

namespace lt {

class PushSource : public fg::Filter {
public:
  class Out : public fg::BaseOutputPin {
  public:
    Out(fg::Filter* f, fg::MediaType mt) : BaseOutputPin(f, "Out"), type(std::move(mt)) {}
    std::vector<fg::MediaType> EnumMediaTypes() override { return {type}; }
    fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
    {
      return mt.majortype == type.majortype && mt.subtype == type.subtype ? fg::S_OK : fg::S_FALSE;
    }
    fg::MediaType type;

  protected:
    void DecideBufferSize(fg::AllocatorProperties* p) override
    {
      p->cBuffers = 2;
      p->cbBuffer = 65536;
    }
  };
  explicit PushSource(fg::MediaType mt) : out(this, std::move(mt)) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &out : nullptr; }
  // A start below 0: the sample has no times.
  fg::HRESULT push(const std::vector<uint8_t>& bytes, int64_t start = -1, int64_t end = -1)
  {
    fg::SamplePtr s;
    fg::HRESULT hr = out.GetDeliveryBuffer(&s, long(bytes.size()));
    if (fg::failed(hr)) return hr;
    if (!bytes.empty()) std::memcpy(s->data(), bytes.data(), bytes.size());
    s->SetActualDataLength(long(bytes.size()));
    if (start >= 0) s->SetTime(&start, &end);
    return out.Deliver(s);
  }
  Out out;
};

} // namespace lt
