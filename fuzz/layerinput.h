// What the targets of the layer's device filters share: a sink that takes
// any type and reads every byte of every sample it gets, the interfaces by
// id, and a graph run of a device's capture pin into the sink until the
// device's scripted driver has run out of answers.
#pragma once

#include "driverinput.h"
#include "kldevices.h"
#include "kldvdevice.h"
#include "klfiltergraph.h"
#include "kltvtuner.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace layerinput {

using namespace fg;

class Sink : public Filter {
public:
  class In : public BaseInputPin {
  public:
    explicit In(Sink* s) : BaseInputPin(s, "In"), m_owner(s) {}
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? S_FALSE : S_OK; }
    HRESULT Receive(const SamplePtr& s) override
    {
      const HRESULT hr = BaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      const long n = s->GetActualDataLength();
      if (n < 0 || (m_owner->sizeOk && !m_owner->sizeOk(size_t(n)))) std::abort();
      unsigned sum = 0;
      for (long i = 0; i < n; ++i) sum += s->data()[i];
      m_owner->bytes += sum;
      return S_OK;
    }

  private:
    Sink* m_owner;
  };
  Sink() : in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &in : nullptr; }
  // The sizes a sample may have; any without it.
  std::function<bool(size_t)> sizeOk;
  std::atomic<unsigned> bytes{0};
  In in;
};

template <class T> T* query(Unknown* u, const Guid& iid)
{
  void* p = nullptr;
  if (!u || failed(u->QueryInterface(iid, &p))) return nullptr;
  return static_cast<T*>(p);
}

inline Pin* pinOfCategory(Filter* f, const Guid& category)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Guid role;
    if (QueryPinCategory(f->GetPin(i), &role) == S_OK && role == category) return f->GetPin(i);
  }
  return nullptr;
}

// The device's capture pin into a sink, run until the driver's answers are
// used up or the device is reported gone, and stopped.
inline void RunCapture(const FilterPtr& device, Pin* capture, driverinput::Answers& in,
                       std::function<bool(size_t)> sizeOk = {})
{
  if (!capture) return;
  FilterGraph g;
  auto sink = std::make_shared<Sink>();
  sink->sizeOk = std::move(sizeOk);
  if (g.AddFilter(device, "device") != S_OK || g.AddFilter(sink, "sink") != S_OK) return;
  if (g.ConnectDirect(capture, &sink->in, nullptr) == S_OK && succeeded(g.Run())) {
    bool lost = false;
    while (!lost && !in.empty()) {
      long code = 0;
      intptr_t p1 = 0, p2 = 0;
      if (g.GetEvent(&code, &p1, &p2, 0) == S_OK) {
        lost = code == EC_DEVICE_LOST;
        g.FreeEventParams(code, p1, p2);
      } else {
        std::this_thread::yield();
      }
    }
  }
  g.Stop();
  g.RemoveFilter(sink.get());
  g.RemoveFilter(device.get());
}

} // namespace layerinput
