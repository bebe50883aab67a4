// The capture engine's DV tape transport over the IEEE 1394 back end: a
// scripted bus with one node whose AV/C answers are the simulated
// camcorder's, so that every query and command of the transport crosses the
// back end as the bus would carry it.
#include "kl1394bus.h"
#include "kvdvtransport.h"

#include "klcom.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace fg;
using kv::KVDvTransport;
using kv::KVTransportCommand;

constexpr uint64_t kGuid = 0x0800460102030405ull;
constexpr int kNode = 2;

// One node on the bus; in camera mode its unit lists a camera subunit only.
struct Node {
  std::shared_ptr<SimulatedCamcorder> cam = std::make_shared<SimulatedCamcorder>();
  std::atomic<bool> cameraMode{false};
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames; // as the bus carried them
};

class OneNodeBus : public ieee1394::Bus {
public:
  explicit OneNodeBus(std::shared_ptr<Node> node) : m_node(std::move(node)) {}
  std::vector<int> nodes() override { return {kNode}; }
  bool readRom(int n, ieee1394::RomInfo* out) override
  {
    if (n != kNode) return false;
    *out = {kGuid, "SONY", "DCR-TRV900"};
    return true;
  }
  bool avc(int n, const std::vector<uint32_t>& command, std::vector<uint32_t>* response) override
  {
    if (n != kNode) return false;
    std::vector<uint8_t> f = ieee1394::UnpackAvc(command, command.size() * 4);
    {
      std::lock_guard<std::mutex> g(m_node->lock);
      m_node->frames.push_back(f);
    }
    if (m_node->cameraMode && f[1] == 0xFF && f[2] == 0x31) {
      f[0] = avc::STABLE;
      f[4] = 0x38, f[5] = f[6] = f[7] = 0xFF;
    } else {
      f = m_node->cam->handleAvc(f);
    }
    *response = ieee1394::PackAvc(f.data(), f.size());
    return true;
  }
  bool startReceive(int, PieceSink) override { return false; }
  void stopReceive() override {}
  bool startTransmit(int, bool) override { return false; }
  bool transmit(const std::vector<uint8_t>&) override { return false; }
  void stopTransmit() override {}
  void onReset(std::function<void()>) override {}

private:
  std::shared_ptr<Node> m_node;
};

class DvTransport1394 : public ::testing::Test {
protected:
  void SetUp() override
  {
    static int argc = 1;
    static char name[] = "test_anacapture";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // The tape moves only when told, not with the time the test takes.
    SetClockManual(true);
    OfferSimulatedDevices(false);
    ieee1394::SetBusFactory([n = node] { return std::make_unique<OneNodeBus>(n); });
  }
  void TearDown() override
  {
    transport.reset();
    filter.reset();
    ieee1394::SetBusFactory(nullptr);
    SetClockManual(false);
  }
  void make()
  {
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p), S_OK);
    auto* devEnum = static_cast<ICreateDevEnum*>(p);
    IEnumMoniker* e = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &e, 0), S_OK);
    devEnum->Release();
    IMoniker* m = nullptr;
    ASSERT_EQ(e->Next(1, &m, nullptr), S_OK);
    e->Release();
    ASSERT_EQ(m->BindToObject(IID_IBaseFilter, &p), S_OK);
    m->Release();
    filter = SharedOf(static_cast<Filter*>(p));
    static_cast<Filter*>(p)->Release();
    ASSERT_EQ(KVDvTransport::Create(filter.get(), &transport), S_OK);
  }
  bool carried(const std::vector<uint8_t>& frame)
  {
    std::lock_guard<std::mutex> g(node->lock);
    return std::find(node->frames.begin(), node->frames.end(), frame) != node->frames.end();
  }
  HRESULT run(int command)
  {
    KVTransportCommand c;
    c.command = command;
    return transport->command(c);
  }

  std::shared_ptr<Node> node = std::make_shared<Node>();
  FilterPtr filter;
  std::unique_ptr<KVDvTransport> transport;
};

TEST_F(DvTransport1394, TheTransportDrivesTheTapeThroughTheBackEnd)
{
  node->cam->setMedium(0x31, 0x30);
  node->cam->setSignalModes(0x80, 0x84);
  make();
  // Creation paused the tape and read the device.
  EXPECT_EQ(node->cam->transportState(), std::make_pair(uint8_t(0xC3), uint8_t(0x7D)));
  kv::KVDvDeviceInfo info;
  ASSERT_EQ(transport->refresh(&info), S_OK);
  EXPECT_EQ(info.deviceType, 2);
  EXPECT_EQ(info.cassetteType, 0x31);
  EXPECT_EQ(info.writeProtect, 0);
  EXPECT_EQ(info.frameDurationMs, 40);
  EXPECT_EQ(info.outputSignalMode, 0x80);
  EXPECT_EQ(info.inputSignalMode, 0x84);
  EXPECT_EQ(transport->trackFormat(), 255);
  EXPECT_TRUE(carried({0x01, 0x20, 0xDA, 0x7F, 0x7F, 0x00, 0x00, 0x00}));

  // Commands as modes and as raw PLAY frames.
  struct Row {
    int command;
    std::pair<uint8_t, uint8_t> tape;
  };
  for (const Row& r : {Row{9, {0xC3, 0x75}}, Row{5, {0xC3, 0x34}}, Row{28, {0xC3, 0x4C}}, Row{36, {0xC2, 0x7D}},
                      Row{35, {0xC2, 0x75}}, Row{33, {0xC4, 0x75}}, Row{1, {0xC4, 0x60}}}) {
    SCOPED_TRACE(r.command);
    ASSERT_EQ(run(r.command), S_OK);
    EXPECT_EQ(node->cam->transportState(), r.tape);
  }
  EXPECT_TRUE(carried({0x00, 0x20, 0xC2, 0x7D}));

  // Locating to 00:00:01:00: track 300 in the format-255 bytes, frame 25 on
  // the tape, which reads back as timecode and track number.
  node->cam->setPosition(7);
  KVTransportCommand locate;
  locate.command = 39;
  locate.seconds = 1;
  ASSERT_EQ(transport->command(locate), S_OK);
  transport.reset(); // joins the locate thread
  EXPECT_TRUE(carried({0x00, 0x20, 0x52, 0x20, 0x58, 0x02, 0x00, 0xFF}));
  EXPECT_EQ(node->cam->position(), 25);
  make();
  kv::KVTimecode tc;
  ASSERT_EQ(transport->timecode(&tc), S_OK);
  EXPECT_EQ(tc.seconds, 1);
  EXPECT_EQ(tc.frames, 0);
  uint8_t atn[8] = {};
  ASSERT_EQ(transport->trackNumber(atn), S_OK);
  EXPECT_EQ(atn[4] | atn[5] << 8 | atn[6] << 16, 300);
  EXPECT_TRUE(carried({0x01, 0x20, 0x52, 0x71, 0xFF, 0xFF, 0xFF, 0xFF}));

  // The camcorder switched to camera: the next refresh says so, and no tape
  // button is usable.
  node->cameraMode = true;
  ASSERT_EQ(transport->refresh(&info), S_OK);
  EXPECT_EQ(info.deviceType, 1);
  // (A poll that crossed the refresh may hold the old mask for one period.)
  for (int i = 0; i < 50 && transport->buttonMask() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(transport->buttonMask(), 0);
}

} // namespace
