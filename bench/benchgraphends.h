// The two ends of a filter graph for the benchmarks that time one filter in
// a graph: a source that delivers what the benchmark pushes, as samples of
// one media type in buffers of one size, and a sink that counts the bytes it
// takes.
#pragma once

#include "klfilterbase.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

class BenchSource : public fg::Filter {
public:
  BenchSource(fg::MediaType type, long bufferSize) : m_pin(this, std::move(type), bufferSize) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  // One sample holding the bytes, with its times when `start` is given.
  fg::HRESULT push(const void* data, size_t size, const int64_t* start = nullptr, const int64_t* stop = nullptr)
  {
    fg::SamplePtr s;
    if (fg::failed(m_pin.GetDeliveryBuffer(&s, long(size)))) return fg::E_FAIL;
    std::memcpy(s->data(), data, size);
    s->SetActualDataLength(long(size));
    if (start) s->SetTime(start, stop);
    return m_pin.Deliver(s);
  }
  fg::HRESULT end() { return m_pin.DeliverEndOfStream(); }

private:
  class Out : public fg::BaseOutputPin {
  public:
    Out(fg::Filter* f, fg::MediaType type, long bufferSize)
        : BaseOutputPin(f, "Out"), m_type(std::move(type)), m_bufferSize(bufferSize)
    {
    }
    std::vector<fg::MediaType> EnumMediaTypes() override { return {m_type}; }
    fg::HRESULT CheckMediaType(const fg::MediaType&) override { return fg::S_OK; }

  protected:
    void DecideBufferSize(fg::AllocatorProperties* p) override
    {
      p->cBuffers = 2;
      p->cbBuffer = m_bufferSize;
    }

  private:
    fg::MediaType m_type;
    long m_bufferSize;
  };
  Out m_pin;
};

class BenchSink : public fg::Filter {
public:
  BenchSink() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  size_t bytes = 0;

private:
  class In : public fg::BaseInputPin {
  public:
    explicit In(BenchSink* f) : BaseInputPin(f, "In"), m_sink(f) {}
    fg::HRESULT CheckMediaType(const fg::MediaType&) override { return fg::S_OK; }
    fg::HRESULT Receive(const fg::SamplePtr& s) override
    {
      m_sink->bytes += size_t(s->GetActualDataLength());
      return fg::S_OK;
    }

  private:
    BenchSink* m_sink;
  };
  In m_pin;
};
