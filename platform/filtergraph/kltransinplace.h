#pragma once
// The in-place transform filter: one input and one output pin, every sample
// that arrives leaves through the output after Transform saw it, in the
// buffer it came in unless the two pins ended up with different allocators
// (then in a copy from the output's allocator).
//
// A derived filter answers CheckInputType and Transform, and may choose its
// own pin classes (MakePins), its buffers (DecideBufferSize) and what a
// connection needs (CompleteConnect). Samples arrive on the streaming thread
// under the filter's receive lock; Stop takes the filter lock first and the
// receive lock after it, so a derived filter that wants to stop itself from
// Receive lets go of the receive lock before it calls Stop.
#include "klfilterbase.h"

namespace fg {

constexpr HRESULT VFW_S_NO_MORE_ITEMS = int32_t(0x00040103u);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = int32_t(0x8004025Fu);

class TransInPlaceFilter;

class TransInPlaceInputPin : public BaseInputPin {
public:
  TransInPlaceInputPin(TransInPlaceFilter* filter, std::string name);
  HRESULT CheckMediaType(const MediaType& mt) override;
  HRESULT Receive(const SamplePtr& sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t start, int64_t stop, double rate) override;
  // The byte stream of the file a multiplexer upstream writes into goes past
  // this filter to the pin the output is connected to; none while the output
  // is unconnected.
  HRESULT QueryInterface(const Guid& iid, void** out) override;
  // The allocator the upstream filter agreed on; null before that.
  std::shared_ptr<Allocator> allocator();

protected:
  HRESULT CompleteConnect(Pin* other) override;
  TransInPlaceFilter* m_owner;
};

class TransInPlaceOutputPin : public BaseOutputPin {
public:
  TransInPlaceOutputPin(TransInPlaceFilter* filter, std::string name);
  HRESULT CheckMediaType(const MediaType& mt) override;
  // What the upstream pin offers while the input is connected.
  std::vector<MediaType> EnumMediaTypes() override;
  std::shared_ptr<Allocator> allocator() const { return m_allocator; }

protected:
  HRESULT CompleteConnect(Pin* other) override;
  HRESULT DecideBufferSize(Allocator* allocator, const AllocatorProperties& request) override;
  TransInPlaceFilter* m_owner;
};

class TransInPlaceFilter : public Filter {
public:
  TransInPlaceFilter() = default;
  ~TransInPlaceFilter() override;

  int GetPinCount() override { return 2; }
  // 0 the input, 1 the output, made together on first use.
  Pin* GetPin(int n) override;
  HRESULT Stop() override;

  virtual HRESULT CheckInputType(const MediaType& mt) = 0;
  // S_OK: deliver the sample; S_FALSE: drop it; a failure goes upstream.
  virtual HRESULT Transform(MediaSample* sample) = 0;
  // Called by either pin once a type is agreed; a failure refuses the connection.
  virtual HRESULT CompleteConnect(PinDirection dir, Pin* other);
  // Sets the buffers of the output's allocator; by default what the
  // downstream pin asks and whatever the allocator grants.
  virtual HRESULT DecideBufferSize(Allocator* allocator, const AllocatorProperties& request);
  // The sample from the input pin, under the receive lock: transformed and
  // delivered (S_FALSE from Transform counts as a dropped sample).
  virtual HRESULT Receive(const SamplePtr& sample);

  TransInPlaceInputPin* inputPin();
  TransInPlaceOutputPin* outputPin();
  std::mutex& receiveLock() { return m_receiveLock; }

protected:
  // Makes the two pins; false (and neither kept) when one cannot be made.
  virtual bool MakePins(std::unique_ptr<TransInPlaceInputPin>* in, std::unique_ptr<TransInPlaceOutputPin>* out);
  // The sample to transform: the one that came, or a copy in the output's
  // buffer when the pins' allocators differ; null when no copy can be made.
  SamplePtr sampleForOutput(const SamplePtr& sample);
  std::mutex m_receiveLock;

private:
  bool makePins();
  std::unique_ptr<TransInPlaceInputPin> m_input;
  std::unique_ptr<TransInPlaceOutputPin> m_output;
  std::atomic<bool> m_pinsMade{false};
};

} // namespace fg
