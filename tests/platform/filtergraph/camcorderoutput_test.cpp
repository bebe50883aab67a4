// The simulated camcorder's capture output into a graph that takes its
// frames slowly: the tape and its transport answer while a frame is on its
// way downstream, the frames go out in order, and a graph that falls more
// than a second behind loses the frames beyond it, counted as dropped, as
// on a bus.
#include "kldvdevice.h"
#include "layertest.h"
#include "slowbuild.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace lt;

// Takes each frame only when the test lets it through.
class GateFilter : public Filter {
public:
  GateFilter() : m_in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }

  void open()
  {
    std::lock_guard<std::mutex> g(lock);
    opened = true;
    wake.notify_all();
  }
  bool waiting()
  {
    std::lock_guard<std::mutex> g(lock);
    return held;
  }
  // The stream times of the frames taken, in frame periods.
  std::vector<int64_t> taken()
  {
    std::lock_guard<std::mutex> g(lock);
    return indices;
  }

  std::mutex lock;
  std::condition_variable wake;
  bool opened = false, held = false;
  std::vector<int64_t> indices;
  std::vector<std::vector<uint8_t>> frames;

private:
  class In : public BaseInputPin {
  public:
    explicit In(GateFilter* f) : BaseInputPin(f, "In"), m_owner(f) {}
    std::vector<MediaType> EnumMediaTypes() override { return {}; }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Interleaved ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Receive(const SamplePtr& s) override
    {
      const HRESULT hr = BaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      int64_t start = 0, end = 0;
      s->GetTime(&start, &end);
      uint8_t* data = nullptr;
      s->GetPointer(&data);
      std::unique_lock<std::mutex> g(m_owner->lock);
      m_owner->held = true;
      m_owner->wake.wait(g, [this] { return m_owner->opened; });
      m_owner->held = false;
      m_owner->indices.push_back(end > start ? start / (end - start) : -1);
      m_owner->frames.emplace_back(data, data + s->GetActualDataLength());
      return S_OK;
    }

  private:
    GateFilter* m_owner;
  };
  In m_in;
};

class CamOutput : public SimulatedDevicesTest {
protected:
  void SetUp() override
  {
    SimulatedDevicesTest::SetUp();
    m_wasManual = ClockManual();
    SetClockManual(true);
    // Its periods count from now, on the manual clock.
    cam = std::make_shared<SimulatedCamcorder>();
    AddSimulatedDevice(SimulatedCamcorderDevice(cam, "@device:sim:output"));
    ASSERT_EQ(BindMoniker("@device:sim:output", &device), S_OK);
    graph.AddFilter(device, "camcorder");
    graph.AddFilter(gate, "gate");
    ASSERT_EQ(graph.ConnectDirect(device->GetPin(0), gate->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph.Run(), S_OK);
    cam->setPosition(100);
    ASSERT_EQ(cam->handleAvc(kPlay)[0], avc::ACCEPTED);
  }
  void TearDown() override
  {
    gate->open();
    if (deliverer.joinable()) deliverer.join();
    graph.Stop();
    SetClockManual(m_wasManual);
    SimulatedDevicesTest::TearDown();
  }

  // One period of play, its frame delivered on a thread of its own that
  // the gate holds.
  void startDelivering()
  {
    AdvanceClock(40);
    deliverer = std::thread([this] { cam->deliverDue(); });
    while (!gate->waiting()) std::this_thread::yield();
  }
  // Runs f on the test's behalf; false when it did not come back while the
  // gate held the frame (the gate then opens, so that it does).
  bool whileHeld(const std::function<void()>& f)
  {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::milliseconds(tavGuardMs(5000))) == std::future_status::ready) return true;
    gate->open();
    done.wait();
    return false;
  }

  static inline const std::vector<uint8_t> kPlay = {avc::CONTROL, avc::TAPE_SUBUNIT, avc::OP_PLAY, avc::FORWARD};
  static inline const std::vector<uint8_t> kStateInquiry = {avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_TRANSPORT_STATE,
                                                            0x7F};

  std::shared_ptr<SimulatedCamcorder> cam;
  std::shared_ptr<GateFilter> gate = std::make_shared<GateFilter>();
  FilterGraph graph;
  FilterPtr device;
  std::thread deliverer;

private:
  bool m_wasManual = false;
};

TEST_F(CamOutput, TheTransportAnswersWhileAFrameIsOnItsWayDownstream)
{
  startDelivering();
  // The tape moves on by the clock meanwhile, and says so.
  std::vector<uint8_t> state;
  uint32_t timecode = 0;
  ASSERT_TRUE(whileHeld([&] {
    for (int i = 0; i < 3; ++i) {
      AdvanceClock(40);
      state = cam->handleAvc(kStateInquiry);
    }
    IAMTimecodeReader* reader = nullptr;
    if (device->QueryInterface(IID_IAMTimecodeReader, reinterpret_cast<void**>(&reader)) != S_OK) return;
    TimecodeSample sample;
    sample.dwFlags = uint32_t(ED_DEVCAP_TIMECODE_READ);
    if (reader->GetTimecode(&sample) == S_OK) timecode = sample.timecode.dwFrames;
    reader->Release();
  }));
  ASSERT_EQ(state.size(), 4u);
  EXPECT_EQ(state[0], avc::STABLE);
  EXPECT_EQ(state[2], avc::OP_PLAY);
  EXPECT_EQ(cam->position(), 104);
  EXPECT_EQ(timecode, PackTimecode(104, 25));

  // Let through, the held frame and those that came due behind it go out
  // in order, each the tape's frame of its period.
  gate->open();
  deliverer.join();
  EXPECT_EQ(gate->taken(), (std::vector<int64_t>{0, 1, 2, 3}));
  ASSERT_EQ(gate->frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(gate->frames[i] == cam->frameAt(100 + int64_t(i))) << i;
  EXPECT_EQ(cam->deliveredCount(), 4);
  EXPECT_EQ(cam->droppedCount(), 0);
}

TEST_F(CamOutput, AGraphMoreThanASecondBehindLosesTheFramesBeyondIt)
{
  startDelivering();
  // Forty periods more while the first frame is held: a second's worth
  // (25) waits, the other 15 are lost.
  ASSERT_TRUE(whileHeld([&] {
    for (int i = 0; i < 40; ++i) {
      AdvanceClock(40);
      cam->deliverDue();
    }
  }));
  EXPECT_EQ(cam->droppedCount(), 15);
  gate->open();
  deliverer.join();
  std::vector<int64_t> expected;
  for (int64_t i = 0; i <= 25; ++i) expected.push_back(i);
  EXPECT_EQ(gate->taken(), expected);
  EXPECT_EQ(cam->deliveredCount(), 26);
  // The stream goes on at the period it has reached.
  AdvanceClock(40);
  cam->deliverDue();
  EXPECT_EQ(gate->taken().back(), 41);
  EXPECT_EQ(cam->deliveredCount() + cam->droppedCount(), 42);
}

} // namespace
