#pragma once
// The base of both MPEG encoder filters: one input pin whose samples go to an
// encoder library instance, one output pin that delivers the library's
// bitstream downstream in samples of 64 KiB whose times are byte positions.
//
// The derived filter supplies the library: creating, starting, stopping and
// freeing an instance, encoding a sample, and the media types of its pins.
// The base runs the instance's life: it is created when the input connects
// (so the library checks the settings), created again and started when the
// filter leaves Stopped, and finished (the rest of the stream delivered, then
// one end of stream) at Stop or at the end of stream from upstream. Pausing a
// running filter keeps the stream going.
//
// A graph stops the filters downstream first, so what the encoder still
// holds at its own stop (the block it is filling, the pictures kept for
// reordering) would find them stopped: it ends the stream at the graph's
// notice of the stop instead, while they still run. Input that comes after
// the notice finds the stream ended and is left out.
//
// Locks: the filter lock (state and connections) before the receive lock
// (samples, end of stream and the stream's end).
#include "bitstreambuffer.h"
#include "klfilterkit.h"
#include "klstopnotice.h"

#include <memory>
#include <mutex>

namespace klmpenc {

using namespace fg;

using ResourceLookup = void* (*)(const char* name);

class CMpegEncoderFilter;

class CMpegEncoderInputPin : public BaseInputPin {
public:
  explicit CMpegEncoderInputPin(CMpegEncoderFilter* filter);
  HRESULT CheckMediaType(const MediaType& mt) override;
  HRESULT Receive(const SamplePtr& sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t start, int64_t stop, double rate) override;
  HRESULT ReceiveCanBlock() override { return S_FALSE; }
  HRESULT Active() override;
  HRESULT Inactive() override;
  bool IsActive() const { return m_active; }

  // Events raised with each sample's start time: codes 0x8000 and above.
  uint32_t sampleEventCode() const { return m_eventCode.load(); }
  void setSampleEventCode(uint32_t code) { m_eventCode = code; }
  // The position pass-through; it counts with the filter, as the pins do.
  PositionPassThru* passThru() { return &m_passThru; }

protected:
  HRESULT CompleteConnect(Pin* other) override;
  void BreakConnect() override;

private:
  CMpegEncoderFilter* m_owner;
  std::atomic<bool> m_active{false};
  std::atomic<uint32_t> m_eventCode{0};
  class PassThru : public PositionPassThru {
  public:
    PassThru(Pin* input, Filter* filter) : PositionPassThru(input), m_filter(filter) {}
    uint32_t AddRef() override { return m_filter->AddRef(); }
    uint32_t Release() override { return m_filter->Release(); }

  private:
    Filter* m_filter;
  };
  PassThru m_passThru;
};

class CMpegEncoderOutputPin : public BaseOutputPin {
public:
  explicit CMpegEncoderOutputPin(CMpegEncoderFilter* filter);
  // E_FAIL while the input is not connected.
  HRESULT Connect(Pin* receiver, const MediaType* mt) override;
  HRESULT CheckMediaType(const MediaType& mt) override;
  std::vector<MediaType> EnumMediaTypes() override;
  // Drops the allocator, as the input's disconnection asks.
  void releaseDelivery() { BaseOutputPin::BreakConnect(); }

protected:
  // E_FAIL while the input is not connected; then the layer's negotiation.
  HRESULT CompleteConnect(Pin* receiver) override;
  // At least one buffer of 64 KiB (more when the receiver asks), and a
  // smaller grant refused.
  HRESULT DecideBufferSize(Allocator* allocator, const AllocatorProperties& request) override;

private:
  CMpegEncoderFilter* m_owner;
};

class CMpegEncoderFilter : public CopyingFilter, public PersistStreamBase, public ISpecifyPropertyPages, public StopNotice {
public:
  static constexpr long kBufferSize = 65536;
  static constexpr int kLibraryOption = -1;

  explicit CMpegEncoderFilter(const Guid& clsid);
  ~CMpegEncoderFilter() override;

  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override;
  HRESULT Pause() override;
  HRESULT Stop() override;
  void BeforeStop() override;

  // Paused or running, read under the filter lock.
  bool Streaming();
  CMpegEncoderInputPin* inputPin() { return &m_input; }
  CMpegEncoderOutputPin* outputPin() { return &m_output; }

  HRESULT GetClassID(Guid* clsid) override;
  HRESULT GetPages(std::vector<Guid>* pages) override;

  // The library's part, supplied by the derived filter.
  virtual HRESULT StartEncoder(void* handle, BitstreamBuffer* buffer) = 0;
  virtual HRESULT StopEncoder(void* handle, int abort) = 0;
  virtual void FreeEncoder(void* handle) = 0;
  virtual HRESULT CreateEncoder(void** handle, ResourceLookup lookup, int option) = 0;
  virtual HRESULT EncodeSample(void* handle, const SamplePtr& sample) = 0;
  virtual HRESULT SetInputType(const MediaType& mt) = 0;
  virtual HRESULT CheckInputType(const MediaType& mt) = 0;
  virtual HRESULT CheckOutputType(const MediaType& mt) = 0;
  virtual HRESULT GetOutputType(int position, MediaType* mt) = 0;
  virtual std::vector<Guid> PropertyPages() = 0;

  // Bytes delivered downstream since the last start.
  uint64_t outputPosition() const { return m_outputPosition; }
  void* encoderHandle() const { return m_handle; }

protected:
  void* GetInterface(const Guid& iid) override;
  // Raises a graph event (nothing outside a graph).
  void notify(long code, intptr_t p1, intptr_t p2);

  // A run starts at byte 0 of a new stream; the instance itself is made
  // anew as the input becomes active.
  HRESULT StartRun() override;

  // The encoder instance's steps.
  HRESULT createInstance();
  HRESULT startInstance();
  void finishInstance(int abort);
  void releaseInstance();

  // The stream's buffer while an instance exists.
  BitstreamBuffer* bitstream() const { return m_buffer.get(); }

  std::recursive_mutex m_receiveLock;
  // Where the derived class's setters may touch the instance: the instance
  // lives under the receive lock once streaming has begun.
  void* m_handle = nullptr;

private:
  friend class CMpegEncoderInputPin;
  friend class CMpegEncoderOutputPin;
  static int deliver(void* self, const uint8_t* data, size_t size);

  Guid m_clsid;
  CMpegEncoderInputPin m_input;
  CMpegEncoderOutputPin m_output;
  std::unique_ptr<BitstreamBuffer> m_buffer;
  uint64_t m_outputPosition = 0;
  bool m_started = false;
  bool m_endOfStreamDue = false;
};

} // namespace klmpenc
