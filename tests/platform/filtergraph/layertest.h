#pragma once
// Small filters and a trace catcher for the layer's tests.
#include "kldevices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lt {

using namespace fg;

// {4B4C46F0-...}: the class of the filter file the tests build into bin/filters.
constexpr Guid kModuleClsid{0x4b4c46f0u, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}};

// Collects the layer's trace while it lives.
class TraceCatcher {
public:
  TraceCatcher()
  {
    m_old = SetTraceSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~TraceCatcher() { SetTraceSink(m_old); }
  std::vector<std::string> lines;

private:
  TraceSink m_old;
};

class TestPin : public BaseOutputPin {
public:
  TestPin(Filter* f, std::string name, PinDirection dir, Guid category, Guid major)
      : BaseOutputPin(f, std::move(name)), m_category(category), m_major(major)
  {
    m_dir = dir;
  }
  Guid Category() const override { return m_category; }
  std::vector<MediaType> EnumMediaTypes() override
  {
    MediaType mt;
    mt.majortype = m_major;
    return {mt};
  }
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == m_major ? S_OK : S_FALSE; }
  HRESULT ReceiveConnection(Pin* connector, const MediaType& mt) override
  {
    return Pin::ReceiveConnection(connector, mt);
  }

  HRESULT Active() override { return S_OK; }
  HRESULT Inactive() override { return S_OK; }

protected:
  HRESULT CompleteConnect(Pin*) override { return S_OK; }
  void DecideBufferSize(AllocatorProperties* p) override { p->cbBuffer = 16; }

private:
  Guid m_category, m_major;
};

struct PinSpec {
  const char* name;
  PinDirection dir;
  Guid category;
  Guid major;
};

// A filter whose pins, state-change answers and state reads a test chooses.
class StateFilter : public Filter {
public:
  explicit StateFilter(std::vector<PinSpec> pins = {})
  {
    for (const PinSpec& p : pins) m_pins.push_back(std::make_unique<TestPin>(this, p.name, p.dir, p.category, p.major));
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }
  HRESULT Run(int64_t t) override
  {
    Filter::Run(t);
    ++runs;
    return runAnswer;
  }
  HRESULT Pause() override
  {
    Filter::Pause();
    ++pauses;
    return pauseAnswer;
  }
  HRESULT Stop() override
  {
    Filter::Stop();
    ++stops;
    return S_OK;
  }
  HRESULT GetState(int ms, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(ms, st);
    return succeeded(hr) ? stateAnswer : hr;
  }
  HRESULT runAnswer = S_OK, pauseAnswer = S_OK, stateAnswer = S_OK;
  int runs = 0, pauses = 0, stops = 0;

private:
  std::vector<std::unique_ptr<TestPin>> m_pins;
};

// A filter that is also a clock.
class ClockFilter : public StateFilter, public IReferenceClock {
public:
  using StateFilter::StateFilter;
  HRESULT GetTime(int64_t* t) override
  {
    *t = 42;
    return S_OK;
  }
};

// Tests that set up simulated devices start and end with none offered, so
// no other test of the program sees them.
class SimulatedDevicesTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ClearSimulatedDevices();
    OfferSimulatedDevices(true);
  }
  void TearDown() override
  {
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }
};

} // namespace lt
