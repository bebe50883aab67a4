#pragma once
// What the DV device node's tests build around it: an upstream node whose
// output types the test chooses and whose samples it pushes, a sink node
// that keeps what reaches it, and a fixture with one simulated camcorder on
// a manual clock.
#include "kldvdevice.h"
#include "kvdeviceinfo.h"
#include "kvgraphbase.h"
#include "kvwdmcapturefilter.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace dvt {

using namespace fg;

inline MediaType dvInterleaved()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_None;
  return mt;
}
inline MediaType dvVideo()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_None;
  return mt;
}
inline MediaType pcm48k()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

class PushPin : public BaseOutputPin {
public:
  PushPin(Filter* f, std::string name, MediaType mt) : BaseOutputPin(f, std::move(name)), m_type(std::move(mt)) {}
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT push(const std::vector<uint8_t>& bytes)
  {
    SamplePtr s;
    HRESULT hr = GetDeliveryBuffer(&s, long(bytes.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), bytes.data(), bytes.size());
    s->SetActualDataLength(long(bytes.size()));
    return Deliver(s);
  }

protected:
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 2;
    p->cbBuffer = 144000;
  }

private:
  MediaType m_type;
};

class PushFilter : public Filter {
public:
  explicit PushFilter(const std::vector<MediaType>& types)
  {
    int i = 0;
    for (const MediaType& t : types) m_pins.push_back(std::make_unique<PushPin>(this, "Out" + std::to_string(i++), t));
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }
  PushPin* pin(int n) { return m_pins[size_t(n)].get(); }

private:
  std::vector<std::unique_ptr<PushPin>> m_pins;
};

// An upstream node of the test's own: outputs 0 and 1 of the chosen types,
// reported as outputType0 and outputType1.
class UpstreamNode : public KVFilterBase {
public:
  UpstreamNode(KVGraphBase* g, std::vector<MediaType> types) : KVFilterBase(g, "test upstream"), m_types(std::move(types))
  {
  }
  IPin* outputPin(int n) override { return n >= 0 && n < int(m_types.size()) && m_filter ? m_filter->GetPin(n) : nullptr; }
  void createFilters() override
  {
    m_filter = std::make_shared<PushFilter>(m_types);
    graph->addFilter(m_filter.get(), "test upstream");
  }
  void findOutputPins() override
  {
    outputType0 = m_types.size() > 0 ? m_types[0].majortype : GUID_NULL;
    outputType1 = m_types.size() > 1 ? m_types[1].majortype : GUID_NULL;
  }
  void destroyFilters() override
  {
    if (m_filter && graph->graph) graph->graph->RemoveFilter(m_filter.get());
    m_filter.reset();
  }
  PushFilter* filter() { return m_filter.get(); }

private:
  std::vector<MediaType> m_types;
  std::shared_ptr<PushFilter> m_filter;
};

class KeepPin : public BaseInputPin {
public:
  explicit KeepPin(Filter* f) : BaseInputPin(f, "In") {}
  std::vector<MediaType> EnumMediaTypes() override { return {}; }
  HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    uint8_t* p = nullptr;
    s->GetPointer(&p);
    std::lock_guard<std::mutex> g(lock);
    frames.emplace_back(p, p + s->GetActualDataLength());
    return S_OK;
  }
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
};

class KeepFilter : public Filter {
public:
  KeepFilter() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  KeepPin& pin() { return m_pin; }

private:
  KeepPin m_pin;
};

// Keeps what output 0 of its upstream sends.
class SinkNode : public KVFilterBase {
public:
  SinkNode(KVGraphBase* g, KVFilterBase* up) : KVFilterBase(g, "test sink", up, 0) {}
  void createFilters() override
  {
    m_filter = std::make_shared<KeepFilter>();
    graph->addFilter(m_filter.get(), "test sink");
  }
  void connectInputs() override { graph->connectPins(upstream1->outputPin(0), &m_filter->pin(), nullptr); }
  void destroyFilters() override
  {
    if (m_filter && graph->graph) graph->graph->RemoveFilter(m_filter.get());
    m_filter.reset();
  }
  std::vector<std::vector<uint8_t>> frames()
  {
    std::lock_guard<std::mutex> g(m_filter->pin().lock);
    return m_filter->pin().frames;
  }

private:
  std::shared_ptr<KeepFilter> m_filter;
};

// Builds nodes (upstream first) in the library's order, each whole before
// the next, and tears them down in its order.
inline void build(const std::vector<KVFilterBase*>& nodes)
{
  for (KVFilterBase* n : nodes) {
    n->createFilters();
    if (n->upstream1) n->connectInputs();
    n->connectInternal();
    n->findOutputPins();
  }
}
inline void tearDown(const std::vector<KVFilterBase*>& nodes)
{
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    (*it)->releaseOutputPins();
    (*it)->disconnectInternal();
    (*it)->disconnectAndReleaseInputs();
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->destroyFilters();
}

// Writes a recording date and time into the first free VAUX pack slots of
// the frame's first DIF sequence, as a recorder does.
inline void stampRecording(std::vector<uint8_t>& frame, int year, int month, int day, int hour, int minute, int second)
{
  const auto bcd = [](int v) { return uint8_t((v / 10) << 4 | v % 10); };
  const uint8_t date[5] = {0x62, 0xFF, uint8_t(0xC0 | bcd(day)), uint8_t(0xE0 | bcd(month)), bcd(year % 100)};
  const uint8_t time[5] = {0x63, 0xFF, uint8_t(0x80 | bcd(second)), uint8_t(0x80 | bcd(minute)),
                           uint8_t(0xC0 | bcd(hour))};
  int placed = 0;
  for (int b = 3; b <= 5 && placed < 2; ++b)
    for (int i = 0; i < 15 && placed < 2; ++i) {
      uint8_t* pack = frame.data() + b * 80 + 3 + i * 5;
      if (pack[0] != 0xFF) continue;
      std::memcpy(pack, placed == 0 ? date : time, 5);
      ++placed;
    }
  ASSERT_EQ(placed, 2);
}

inline const char* const kCamName = "@device:sim:dv-camcorder-1";

// One simulated camcorder on a manual clock, a device list and a graph.
class CamcorderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The poll timer needs an event dispatcher.
    static int argc = 1;
    static char name[] = "test_dsgraph";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) static QCoreApplication app(argc, argv);
    m_wasManual = ClockManual();
    m_periods = m_advanced = 0;
    SetClockManual(true);
    ClearSimulatedDevices();
    OfferSimulatedDevices(true);
  }
  void TearDown() override
  {
    if (graph) {
      graph->setGraphState(0);
      graph->destroyGraph();
    }
    graph.reset();
    list.reset();
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
    SetClockManual(m_wasManual);
  }
  // Adds a camcorder device, lists the devices and makes the graph.
  std::shared_ptr<SimulatedCamcorder> addCamcorder(SimulatedCamcorder::Options o = {},
                                                  const std::string& friendly = "Microsoft DV Camera and VCR")
  {
    auto cam = std::make_shared<SimulatedCamcorder>(o);
    SimulatedDevice d = SimulatedCamcorderDevice(cam, kCamName);
    d.friendlyName = friendly;
    AddSimulatedDevice(d);
    return cam;
  }
  void makeGraph()
  {
    list.reset(gGetWDMCaptureDeviceInfoList(-1, -1));
    graph = std::make_unique<KVGraphBase>(list.get());
    graph->createGraph();
  }
  // Moves the clock on by n frame periods of the camcorder and lets it play them.
  void play(SimulatedCamcorder& cam, int n)
  {
    for (int i = 0; i < n; ++i) {
      ++m_periods;
      const int64_t ms = cam.is625() ? m_periods * 40 : (m_periods * 1001 + 29) / 30;
      AdvanceClock(ms - m_advanced);
      m_advanced = ms;
      cam.deliverDue();
    }
  }

  std::unique_ptr<KVWDMCaptureDeviceInfoList> list;
  std::unique_ptr<KVGraphBase> graph;

private:
  bool m_wasManual = false;
  int64_t m_periods = 0, m_advanced = 0;
};

} // namespace dvt
