#pragma once
// The renderer at the end of every import graph. It shows and plays nothing:
// it holds the sample the graph delivers and hands it to the thread that reads
// the file, one sample per request, through two semaphores. The streaming
// thread stays blocked one sample ahead in Receive, so a reader that stops
// asking stops the graph.
#include "klfiltergraph.h"

#include <atomic>
#include <memory>
#include <mutex>

// The identifiers the renderer answers to: its private interface and its filter.
inline constexpr fg::Guid IID_IOutputRenderer{
    0x0E8E01C7, 0xD0DF, 0x4823, {0xB8, 0x61, 0x4D, 0x34, 0x91, 0xAB, 0x7A, 0x3B}};
inline constexpr fg::Guid CLSID_OutputRenderer{
    0x61D91520, 0x145A, 0x4A59, {0xB6, 0xD3, 0x34, 0x45, 0x13, 0xA7, 0x6F, 0xEE}};

class IOutputRenderer {
public:
  virtual ~IOutputRenderer() = default;
  // Stores a copy of the type the input pin takes; null: an empty type, which
  // takes everything. Null identifiers in it stand for any value from there on.
  virtual fg::HRESULT SetAcceptedMediaType(const fg::MediaType* mt) = 0;
  // The type the last sample carried, or else the connection's type.
  virtual fg::HRESULT GetConnectedMediaType(fg::MediaType* mt) = 0;
  // S_FALSE at end of stream (*out untouched); else S_OK with the next sample,
  // or null when none came within 100 ms. The sample stays the renderer's
  // until the next call.
  virtual fg::HRESULT GetSample(fg::MediaSample** out) = 0;
};

class CRendererFilter;
class CRenderInputPin;

class COutputRenderer : public IOutputRenderer, public std::enable_shared_from_this<COutputRenderer> {
public:
  // A new renderer; *status E_OUTOFMEMORY when it cannot be made.
  static std::shared_ptr<COutputRenderer> Create(fg::HRESULT* status);
  ~COutputRenderer() override;
  COutputRenderer(const COutputRenderer&) = delete;
  COutputRenderer& operator=(const COutputRenderer&) = delete;

  fg::HRESULT SetAcceptedMediaType(const fg::MediaType* mt) override;
  fg::HRESULT GetConnectedMediaType(fg::MediaType* mt) override;
  fg::HRESULT GetSample(fg::MediaSample** out) override;

  // The filter to add to a graph; it keeps the renderer alive.
  fg::FilterPtr filter();
  fg::Pin* inputPin();

  // For tests: the two semaphores.
  const fg::Semaphore& receiveSemaphore() const { return m_hReceiveSem; }
  const fg::Semaphore& updateSemaphore() const { return m_hUpdateSem; }
  // For tests: a Receive waits for the reader.
  bool receiveWaiting() const;

private:
  COutputRenderer();
  friend class CRendererFilter;
  friend class CRenderInputPin;
  friend int WaitFirstSample(COutputRenderer* renderer, int milliseconds);

  std::unique_ptr<CRendererFilter> m_pFilter;
  std::unique_ptr<CRenderInputPin> m_pInputPin;
  std::recursive_mutex m_filterLock; // the filter's state lock, also taken by GetSample
  std::mutex m_receiveLock;          // taken by the pin's streaming calls
  fg::Semaphore m_hReceiveSem;       // Receive waits on it
  fg::Semaphore m_hUpdateSem;        // Receive signals a new sample on it
  // The held sample and what goes with it; a short lock of its own that no
  // one holds while waiting, so the two threads never see it half changed.
  std::mutex m_sampleLock;
  fg::SamplePtr m_pSample;
  bool m_bSampleHeld = false;
  bool m_bHandedOut = true; // the held sample was given to the reader already
  std::atomic<int> m_bEndOfStream{0};
  std::atomic<int> m_bStopping{0};
};

class CRendererFilter : public fg::Filter {
public:
  CRendererFilter(COutputRenderer* renderer);
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override;
  fg::HRESULT Stop() override;
  fg::HRESULT Pause() override;
  fg::HRESULT Run(int64_t tStart) override;

private:
  friend class COutputRenderer;
  friend class CRenderInputPin;
  COutputRenderer* m_pRenderer;
  fg::MediaType m_acceptedType;
};

class CRenderInputPin : public fg::BaseInputPin {
public:
  CRenderInputPin(CRendererFilter* filter, COutputRenderer* renderer);
  fg::HRESULT CheckMediaType(const fg::MediaType& mt) override;
  fg::HRESULT QueryInternalConnections() override { return fg::E_NOTIMPL; }
  fg::HRESULT EndOfStream() override;
  fg::HRESULT BeginFlush() override;
  fg::HRESULT NewSegment(int64_t start, int64_t stop, double rate) override;
  fg::HRESULT NotifyAllocator(const std::shared_ptr<fg::Allocator>& allocator, bool readOnly) override;
  fg::HRESULT Receive(const fg::SamplePtr& sample) override;
  fg::HRESULT ReceiveCanBlock() override { return fg::S_OK; }

protected:
  void BreakConnect() override;

private:
  friend class COutputRenderer;
  friend int WaitFirstSample(COutputRenderer* renderer, int milliseconds);
  CRendererFilter* m_pFilter;
  COutputRenderer* m_pRenderer;
  int64_t m_segmentStart = 0, m_segmentStop = 0;
  std::atomic<int> m_bNotWaiting{1};
  std::atomic<int> m_bSampleArrived{0};
  std::unique_ptr<fg::MediaType> m_pInbandType; // under the renderer's sample lock
};

// Lets one sample through and waits up to `milliseconds` (in steps of 50) for
// it: 0 when a sample arrived, 1 when none came in time.
int WaitFirstSample(COutputRenderer* renderer, int milliseconds);
