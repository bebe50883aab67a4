#pragma once
// Both ends of a test's stream through the layer: a source of one output
// pin of one type, which pushes the samples a test hands it, with their
// times when given; and a sink that keeps what reaches it.
#include "klfilterbase.h"

#include <cstring>
#include <functional>
#include <mutex>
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

// Takes any type (or those `takes` accepts) and keeps each sample's bytes
// and start time (-1 for none).
class SampleSink : public fg::Filter {
public:
  class In : public fg::BaseInputPin {
  public:
    explicit In(SampleSink* s) : BaseInputPin(s, "In"), owner(s) {}
    fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
    {
      const bool ok = owner->takes ? owner->takes(mt) : !mt.majortype.isNull();
      return ok ? fg::S_OK : fg::S_FALSE;
    }
    fg::HRESULT Receive(const fg::SamplePtr& s) override
    {
      const fg::HRESULT hr = BaseInputPin::Receive(s);
      if (hr != fg::S_OK) return hr;
      std::lock_guard<std::mutex> g(owner->lock);
      owner->samples.emplace_back(s->data(), s->data() + s->GetActualDataLength());
      int64_t a = -1, b = -1;
      s->GetTime(&a, &b);
      owner->times.push_back(a);
      return fg::S_OK;
    }
    SampleSink* owner;
  };
  explicit SampleSink(std::function<bool(const fg::MediaType&)> t = nullptr) : takes(std::move(t)), in(this) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &in : nullptr; }
  std::function<bool(const fg::MediaType&)> takes;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> samples;
  std::vector<int64_t> times;
  In in;
};

} // namespace lt
