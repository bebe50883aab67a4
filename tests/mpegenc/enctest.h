/*
 * Puts a test on both sides of a filter: push copies bytes into a delivery buffer, stamps the
 * times and delivers it, and what the filter sends on lands in the sink's public fields for the
 * test to read. The sink takes a sample's start time as a byte offset, so a stream written out of
 * order still comes together as one file image. Samples and end-of-stream calls are recorded under
 * the sink's lock, which a test must also hold if it reads while the graph may still deliver. The
 * sink's grant and answer steer the filter under test and must be set before the calls they are to
 * affect.
 */
#pragma once
// Filters around an encoder filter in its tests: a source that pushes the
// samples a test hands it, and a sink that keeps what arrives (the bytes at
// the positions their times give, the end-of-stream and flush calls) and
// grants the buffers a test chooses.
#include "klfilterkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace enctest {

using namespace fg;

// Collects the layer's trace while it lives.
class TraceCatcher {
public:
  TraceCatcher()
  {
    // The lambda holds this, so the destructor has to put the former sink back before the members
    // go; nested catchers must end in reverse order.
    m_old = SetTraceSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(m_lock);
      m_lines.push_back(l);
    });
  }
  ~TraceCatcher() { SetTraceSink(m_old); }
  std::vector<std::string> lines()
  {
    // Copies the lines under the lock, so has() searches its own copy and other threads can go on
    // tracing.
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  bool has(const std::string& part)
  {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  TraceSink m_old;
};

// A source of one output pin offering one type; it can seek.
class PushSource : public Filter, public Seekable {
public:
  explicit PushSource(MediaType mt) : m_pin(this, std::move(mt)) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

  HRESULT push(const uint8_t* data, size_t size, int64_t start, int64_t end, const MediaType* change = nullptr)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, long(size));
    if (failed(hr)) return hr;
    // Skipped for size 0, where data may be null, as an empty vector's data() can be.
    if (size) std::memcpy(s->data(), data, size);
    s->SetActualDataLength(long(size));
    s->SetTime(&start, &end);
    if (change) s->SetMediaType(change);
    return m_pin.Deliver(s);
  }
  HRESULT push(const std::vector<uint8_t>& bytes, int64_t start = 0, int64_t end = 1)
  {
    return push(bytes.data(), bytes.size(), start, end);
  }
  HRESULT endOfStream() { return m_pin.DeliverEndOfStream(); }
  Pin* pin() { return &m_pin; }

  HRESULT GetDuration(int64_t* d) override
  {
    *d = duration;
    return S_OK;
  }
  HRESULT SeekTo(int64_t p) override
  {
    seeks.push_back(p);
    return S_OK;
  }
  int64_t duration = 123456789;
  std::vector<int64_t> seeks;

private:
  class OutPin : public BaseOutputPin {
  public:
    OutPin(Filter* f, MediaType mt) : BaseOutputPin(f, "Out"), m_mt(std::move(mt)) {}
    std::vector<MediaType> EnumMediaTypes() override { return {m_mt}; }
    // Compares the major type only, so another subtype or format of the same kind is accepted too.
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == m_mt.majortype ? S_OK : S_FALSE; }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      // Far less than a video frame; push names the size it needs for each sample in
      // GetDeliveryBuffer.
      p->cBuffers = 1;
      p->cbBuffer = 16;
    }

  private:
    MediaType m_mt;
  };
  OutPin m_pin;
};

// An allocator granting at most a given buffer size.
class StingyAllocator : public Allocator {
public:
  explicit StingyAllocator(long most) : m_most(most) {}
  HRESULT SetProperties(const AllocatorProperties& want, AllocatorProperties* got) override
  {
    AllocatorProperties p = want;
    // With m_most 4096 a request for 65536 becomes 4096, while one for 1000 passes unchanged.
    p.cbBuffer = std::min(p.cbBuffer, m_most);
    return Allocator::SetProperties(p, got);
  }

private:
  long m_most;
};

// A sink of one input pin taking any type.
class MemorySink : public Filter {
public:
  MemorySink() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  Pin* pin() { return &m_pin; }

  struct Piece {
    int64_t start, end;
    size_t size;
  };
  std::mutex lock;
  std::vector<Piece> pieces;
  std::vector<uint8_t> bytes; // each sample at its start position
  int endOfStreams = 0, beginFlushes = 0, endFlushes = 0, segments = 0;
  long grant = 0; // > 0: the largest buffer the allocator grants
  // Any other value is returned by Receive, and the sample is then not recorded.
  HRESULT answer = S_OK;

  bool writeFile(const std::string& path)
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write; its
    // result counts because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
  }

private:
  class InPin : public BaseInputPin {
  public:
    explicit InPin(MemorySink* f) : BaseInputPin(f, "In"), m_sink(f) {}
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
    HRESULT GetAllocator(std::shared_ptr<Allocator>* out) override
    {
      if (m_sink->grant > 0) {
        *out = std::make_shared<StingyAllocator>(m_sink->grant);
        return S_OK;
      }
      return BaseInputPin::GetAllocator(out);
    }
    HRESULT Receive(const SamplePtr& s) override
    {
      HRESULT hr = BaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      std::lock_guard<std::mutex> g(m_sink->lock);
      if (m_sink->answer != S_OK) return m_sink->answer;
      int64_t start = 0, end = 0;
      s->GetTime(&start, &end);
      const size_t n = size_t(s->GetActualDataLength());
      m_sink->pieces.push_back({start, end, n});
      // The bound keeps a large time from growing the vector without limit; such a sample still
      // shows in pieces.
      if (start >= 0 && start < (int64_t(1) << 32)) {
        // Only grows: with 100 bytes held, 20 bytes at 110 give 130, with zeros at 100 to 109. A
        // later sample at a lower start overwrites what was there.
        if (m_sink->bytes.size() < size_t(start) + n) m_sink->bytes.resize(size_t(start) + n);
        std::memcpy(m_sink->bytes.data() + start, s->data(), n);
      }
      return S_OK;
    }
    HRESULT EndOfStream() override
    {
      std::lock_guard<std::mutex> g(m_sink->lock);
      ++m_sink->endOfStreams;
      return S_OK;
    }
    HRESULT BeginFlush() override
    {
      ++m_sink->beginFlushes;
      return BaseInputPin::BeginFlush();
    }
    HRESULT EndFlush() override
    {
      ++m_sink->endFlushes;
      return BaseInputPin::EndFlush();
    }
    HRESULT NewSegment(int64_t, int64_t, double) override
    {
      ++m_sink->segments;
      return S_OK;
    }

  private:
    MemorySink* m_sink;
  };
  InPin m_pin;
};

// A video type of a FourCC or subtype with a VideoInfo format.
inline MediaType videoType(const Guid& subtype, int width, int height, int bits, uint32_t compression,
                           int64_t timePerFrame, uint32_t imageSize)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = timePerFrame;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biBitCount = uint16_t(bits);
  vih.bmiHeader.biCompression = compression;
  vih.bmiHeader.biSizeImage = imageSize;
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

// Events the graph holds now, oldest first.
struct Event {
  long code;
  intptr_t p1, p2;
};
inline std::vector<Event> drainEvents(FilterGraph& g)
{
  // The timeout of 0 makes GetEvent return at once, so the loop ends when the queue is empty.
  std::vector<Event> out;
  Event e;
  while (g.GetEvent(&e.code, &e.p1, &e.p2, 0) == S_OK) out.push_back(e);
  return out;
}

} // namespace enctest
