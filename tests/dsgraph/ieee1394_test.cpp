// The IEEE 1394 back end through its seam: a scripted bus whose nodes answer
// AV/C with the simulated camcorder's handler and send its DV frames in
// bus-sized pieces. Enumeration and the class rule, AV/C frames packed both
// ways, the tape command table run through the back end, frames assembled
// from pieces, a lost piece, a bus reset and transmission. Then the real
// libraries on a machine without IEEE 1394 hardware.
#include "dvnodes.h"
#include "kl1394bus.h"
#include "kldevicewatch.h"
#include "layertest.h"
#include "setstatetable.h"

#include <map>

using namespace dvt;
using namespace fg::ieee1394;

namespace {

// The bus the tests script: nodes with their ROM and AV/C answers, and what
// reached them.
struct ScriptedNode {
  RomInfo rom;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> avc; // null: no answer at all
  std::vector<std::vector<uint32_t>> commands;
  std::vector<std::vector<uint8_t>> transmitted;
};

class ScriptedBus;

struct Network {
  std::mutex lock;
  std::map<int, ScriptedNode> nodes;
  std::vector<ScriptedBus*> buses;
  int opened = 0;

  // The frame in pieces to every bus receiving from the node; `skip` a piece that never arrives.
  void send(int node, const std::vector<uint8_t>& frame, size_t piece = 480, int skip = -1);
  // A bus reset after which the node is gone (-1: every node stays).
  void reset(int removed);
};

class ScriptedBus : public Bus {
public:
  explicit ScriptedBus(Network* net) : m_net(net)
  {
    std::lock_guard<std::mutex> g(net->lock);
    net->buses.push_back(this);
    ++net->opened;
  }
  ~ScriptedBus() override
  {
    std::lock_guard<std::mutex> g(m_net->lock);
    m_net->buses.erase(std::find(m_net->buses.begin(), m_net->buses.end(), this));
  }
  std::vector<int> nodes() override
  {
    std::lock_guard<std::mutex> g(m_net->lock);
    std::vector<int> list;
    for (auto& [n, node] : m_net->nodes) list.push_back(n);
    return list;
  }
  bool readRom(int n, RomInfo* out) override
  {
    std::lock_guard<std::mutex> g(m_net->lock);
    const auto it = m_net->nodes.find(n);
    if (it == m_net->nodes.end()) return false;
    *out = it->second.rom;
    return true;
  }
  bool avc(int n, const std::vector<uint32_t>& command, std::vector<uint32_t>* response) override
  {
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> handler;
    {
      std::lock_guard<std::mutex> g(m_net->lock);
      const auto it = m_net->nodes.find(n);
      if (it == m_net->nodes.end()) return false;
      it->second.commands.push_back(command);
      handler = it->second.avc;
    }
    if (!handler) return false;
    const std::vector<uint8_t> bytes = UnpackAvc(command, command.size() * 4);
    const std::vector<uint8_t> answer = handler(bytes);
    *response = PackAvc(answer.data(), answer.size());
    return !answer.empty();
  }
  bool startReceive(int n, PieceSink sink) override
  {
    m_receiving = n;
    m_sink = std::move(sink);
    return true;
  }
  void stopReceive() override
  {
    m_receiving = -1;
    m_sink = nullptr;
  }
  bool startTransmit(int n, bool) override
  {
    m_transmitting = n;
    return true;
  }
  bool transmit(const std::vector<uint8_t>& frame) override
  {
    std::lock_guard<std::mutex> g(m_net->lock);
    const auto it = m_net->nodes.find(m_transmitting);
    if (it == m_net->nodes.end()) return false;
    it->second.transmitted.push_back(frame);
    return true;
  }
  void stopTransmit() override { m_transmitting = -1; }
  void onReset(std::function<void()> handler) override { m_reset = std::move(handler); }

  int m_receiving = -1, m_transmitting = -1;
  PieceSink m_sink;
  std::function<void()> m_reset;

private:
  Network* m_net;
};

void Network::send(int node, const std::vector<uint8_t>& frame, size_t piece, int skip)
{
  std::vector<ScriptedBus*> to;
  {
    std::lock_guard<std::mutex> g(lock);
    for (ScriptedBus* b : buses)
      if (b->m_receiving == node && b->m_sink) to.push_back(b);
  }
  for (ScriptedBus* b : to) {
    unsigned lost = 0;
    int k = 0;
    for (size_t at = 0; at < frame.size(); at += piece, ++k) {
      if (k == skip) {
        ++lost;
        continue;
      }
      b->m_sink(frame.data() + at, std::min(piece, frame.size() - at), lost);
      lost = 0;
    }
  }
}

void Network::reset(int removed)
{
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> g(lock);
    if (removed >= 0) nodes.erase(removed);
    for (ScriptedBus* b : buses)
      if (b->m_reset) handlers.push_back(b->m_reset);
  }
  for (auto& h : handlers) h();
}

constexpr uint64_t kSonyGuid = 0x0800460102030405ull;

class Ieee1394 : public CamcorderTest {
protected:
  void SetUp() override
  {
    CamcorderTest::SetUp();
    OfferSimulatedDevices(false);
    SetBusFactory([this] { return std::make_unique<ScriptedBus>(&net); });
  }
  void TearDown() override
  {
    CamcorderTest::TearDown();
    SetBusFactory(nullptr);
  }
  // A camcorder on node n whose ROM names it.
  std::shared_ptr<SimulatedCamcorder> plugCamcorder(int n, RomInfo rom, SimulatedCamcorder::Options o = {})
  {
    auto cam = std::make_shared<SimulatedCamcorder>(o);
    ScriptedNode node;
    node.rom = std::move(rom);
    node.avc = [cam](const std::vector<uint8_t>& f) { return cam->handleAvc(f); };
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[n] = std::move(node);
    return cam;
  }
  std::unique_ptr<KVWDMCaptureFilter> openNode(uint64_t guid = kSonyGuid, KVFilterBase* up = nullptr)
  {
    auto node = std::make_unique<KVWDMCaptureFilter>(graph.get(), up, up ? 0 : -1);
    node->setDeviceName(QString::fromStdString(DisplayNameOf(guid)));
    return node;
  }
  std::vector<std::vector<uint32_t>> commandsTo(int n)
  {
    std::lock_guard<std::mutex> g(net.lock);
    return net.nodes[n].commands;
  }

  Network net;
};

TEST_F(Ieee1394, ListsTheTapeAndCameraNodesByTheirRomNames)
{
  plugCamcorder(2, {kSonyGuid, "SONY", "DCR-TRV900"});
  {
    std::lock_guard<std::mutex> g(net.lock);
    // A camera without a tape.
    net.nodes[0].rom = {0x0000850000000077ull, "Canon", "MV-X"};
    net.nodes[0].avc = [](std::vector<uint8_t> f) {
      f[0] = avc::STABLE;
      f[4] = 0x38, f[5] = f[6] = f[7] = 0xFF;
      return f;
    };
    // A disk that answers no AV/C, and a node that answers nothing.
    net.nodes[1].rom = {0x0000112233445566ull, "Acme", "Disk"};
    net.nodes[1].avc = [](std::vector<uint8_t> f) {
      f[0] = avc::NOT_IMPLEMENTED;
      return f;
    };
    net.nodes[3].rom = {0x0000112233445567ull, "Acme", "Hub"};
    // A camcorder's answers behind a unit that is not AV/C: never asked.
    net.nodes[6] = net.nodes[0];
    net.nodes[6].rom = {0x0000850000000078ull, "Canon", "Other", false};
  }
  makeGraph();
  ASSERT_EQ(list->size(), 2);
  const KVWDMCaptureDeviceInfo* canon = list->at(0);
  const KVWDMCaptureDeviceInfo* sony = list->at(1);
  EXPECT_EQ(sony->displayName, "@device:1394:0800460102030405");
  EXPECT_EQ(sony->friendlyName, "SONY DCR-TRV900");
  EXPECT_EQ(sony->nodeUniqueId, kSonyGuid);
  EXPECT_EQ(sony->vendorName, "Sony");
  EXPECT_EQ(sony->port, 8);
  EXPECT_EQ(sony->portName, "IEEE 1394 Bus");
  EXPECT_EQ(sony->deviceType, ED_DEVTYPE_VCR);
  EXPECT_EQ(sony->hasAudio, uint32_t(OATRUE));
  EXPECT_EQ(sony->hasVideo, uint32_t(OATRUE));
  EXPECT_EQ(canon->friendlyName, "Canon MV-X");
  EXPECT_EQ(canon->deviceType, ED_DEVTYPE_CAMERA);
  EXPECT_EQ(canon->vendorName, "Canon");
  // The SUBUNIT INFO inquiry as the bus carried it.
  const auto sent = commandsTo(2);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (std::vector<uint32_t>{0x01FF3107, 0xFFFFFFFF}));
  EXPECT_TRUE(commandsTo(6).empty());
}

// The device list's class of a camcorder of this back end, by its ROM names.
TEST_F(Ieee1394, ClassRuleTakesTheDvDriversRowUnlessTheFirstMatches)
{
  struct Row {
    const char* vendor;
    const char* model;
    int32_t cls, subclass;
  };
  const Row rows[] = {
      {"SONY", "DCR-TRV900", KVClassDV, KVSubclassSonyDV},
      {"Canon", "MV-X", KVClassDV, KVSubclassSystemDV},
      {"Panasonic", "AG-DVCam 2000", KVClassDV, KVSubclassSystemDV}, // a later row's word does not count
      {"Heron", "DV", KVClassDV, KVSubclassSystemDV},
      {"", "", KVClassDV, KVSubclassSystemDV},
  };
  int n = 0;
  for (const Row& r : rows) plugCamcorder(n, {0x1000 + uint64_t(n), r.vendor, r.model}), ++n;
  // The DV tools' masks find every one.
  for (int32_t classMask : {22, 6}) {
    std::unique_ptr<KVWDMCaptureDeviceInfoList> found(gGetWDMCaptureDeviceInfoList(classMask, 14));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->size(), int(std::size(rows)));
    for (int i = 0; i < found->size(); ++i) {
      SCOPED_TRACE(rows[i].vendor);
      EXPECT_EQ(found->at(i)->deviceClass, rows[i].cls);
      EXPECT_EQ(found->at(i)->deviceSubclass, rows[i].subclass);
    }
    // A node without names is named by its display name.
    EXPECT_EQ(found->at(4)->friendlyName, found->at(4)->displayName);
  }
}

TEST_F(Ieee1394, AvcFramesArePackedIntoQuadletsAndBackByteForByte)
{
  EXPECT_EQ(PackAvc(std::vector<uint8_t>{0x01, 0x20, 0xD0, 0x7F}.data(), 4), (std::vector<uint32_t>{0x0120D07F}));
  EXPECT_EQ(PackAvc(std::vector<uint8_t>{0x00, 0x20, 0xC3, 0x75, 0xAB}.data(), 5),
            (std::vector<uint32_t>{0x0020C375, 0xAB000000}));
  EXPECT_EQ(UnpackAvc({0x0C20D0C3, 0x75000000}, 5), (std::vector<uint8_t>{0x0C, 0x20, 0xD0, 0xC3, 0x75}));
  EXPECT_EQ(UnpackAvc({0x0C20D0C3}, 128).size(), 4u);

  auto cam = plugCamcorder(4, {kSonyGuid, "SONY", "DCR-TRV900"});
  makeGraph();
  auto node = openNode();
  node->createFilters();
  ASSERT_NE(node->transport, nullptr);
  {
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[4].commands.clear();
  }
  node->setState(0x3004, 0x01020304);
  cam->setPosition(3661 * 25);
  EXPECT_EQ(node->trackNumberTimecode(), 0x01010100);
  EXPECT_EQ(commandsTo(4), (std::vector<std::vector<uint32_t>>{{0x00205220, 0x281622FF}, {0x01205271, 0xFFFFFFFF}}));

  // A raw frame answered in place: the response code, then the bytes as sent.
  uint8_t frame[kRawAvcFrameBytes] = {0x00, 0x20, 0xC3, 0x75, 0xAB};
  long length = 5;
  ASSERT_EQ(node->transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &length, frame), S_OK);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 8), (std::vector<uint8_t>{0x09, 0x20, 0xC3, 0x75, 0xAB, 0, 0, 0}));
  // Frames too short or too long never reach the bus.
  const size_t before = commandsTo(4).size();
  for (long bad : {2L, 129L}) {
    length = bad;
    EXPECT_EQ(node->transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &length, frame), E_INVALIDARG);
  }
  EXPECT_EQ(commandsTo(4).size(), before);
  // The timecode reader asks the subunit's time code.
  EXPECT_EQ(node->readTimecode().value_or(-1), 0x01010100);
  EXPECT_EQ(commandsTo(4).back(), (std::vector<uint32_t>{0x01205171, 0xFFFFFFFF}));
  node->destroyFilters();
}

// The device type comes from the node's subunits (and, for a tape, the
// stream its output plug carries), in the list and again whenever asked.
TEST_F(Ieee1394, DeviceTypeFollowsTheNodesSubunits)
{
  struct Node {
    const char* what;
    uint8_t subunits[4]; // SUBUNIT INFO entries
    int plugFormat;      // byte 4 of the OUTPUT PLUG SIGNAL FORMAT answer; -1 not implemented
    long type;
  };
  const Node nodes[] = {
      {"camcorder", {0x20, 0x38, 0xFF, 0xFF}, -1, ED_DEVTYPE_VCR},
      {"camera", {0x38, 0xFF, 0xFF, 0xFF}, -1, ED_DEVTYPE_CAMERA},
      {"DV deck", {0x20, 0xFF, 0xFF, 0xFF}, 0x80, ED_DEVTYPE_VCR},
      {"D-VHS deck", {0xFF, 0x20, 0x28, 0xFF}, 0xA0, ED_DEVTYPE_DVHS},
  };
  // What each node answers now; a test may change it.
  auto answers = std::make_shared<std::vector<Node>>(std::begin(nodes), std::end(nodes));
  for (int n = 0; n < int(std::size(nodes)); ++n) {
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[n].rom = {0x2000 + uint64_t(n), "Vendor", nodes[n].what};
    net.nodes[n].avc = [answers, n](std::vector<uint8_t> f) {
      const Node& a = (*answers)[size_t(n)];
      if (f[1] == 0xFF && f[2] == 0x31) {
        f[0] = avc::STABLE;
        std::copy(a.subunits, a.subunits + 4, f.begin() + 4);
      } else if (f[1] == 0xFF && f[2] == 0x18 && a.plugFormat >= 0) {
        f[0] = avc::STABLE;
        f[4] = uint8_t(a.plugFormat);
      } else {
        f[0] = avc::NOT_IMPLEMENTED;
      }
      return f;
    };
  }
  makeGraph();
  ASSERT_EQ(list->size(), int(std::size(nodes)));
  for (int n = 0; n < int(std::size(nodes)); ++n) {
    SCOPED_TRACE(nodes[n].what);
    EXPECT_EQ(list->at(n)->deviceType, nodes[n].type);
    // The plug is asked only of a tape, as the unit's plug 0.
    bool askedPlug = false;
    for (const auto& c : commandsTo(n)) askedPlug |= c == std::vector<uint32_t>{0x01FF1800, 0xFFFFFFFF};
    EXPECT_EQ(askedPlug, nodes[n].type != ED_DEVTYPE_CAMERA);
  }
  // A camcorder switched from player to camera answers as a camera from then on.
  auto node = openNode(0x2000);
  node->createFilters();
  ASSERT_NE(node->extDevice, nullptr);
  long type = 0;
  EXPECT_EQ(node->extDevice->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, nullptr), S_OK);
  EXPECT_EQ(type, ED_DEVTYPE_VCR);
  (*answers)[0] = nodes[1];
  EXPECT_EQ(node->extDevice->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, nullptr), S_OK);
  EXPECT_EQ(type, ED_DEVTYPE_CAMERA);
  // A node that stops answering gives no type.
  {
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[0].avc = nullptr;
  }
  type = 0;
  EXPECT_EQ(node->extDevice->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, nullptr), E_FAIL);
  EXPECT_EQ(type, 0);
  node->destroyFilters();
}

// What a tape transport sends besides the node's own commands reaches the
// camcorder through the back end: raw frames byte for byte with the answer
// in place, the record-pause mode as RECORD with RECORD PAUSE, and the
// track number through the absolute-track-number status.
TEST_F(Ieee1394, TransportFramesModesAndTrackNumberThroughTheBackEnd)
{
  auto cam = plugCamcorder(3, {kSonyGuid, "SONY", "DCR-TRV900"});
  cam->setMedium(0x31, 0x31);
  cam->setSignalModes(0x80, 0x84);
  makeGraph();
  auto node = openNode();
  node->createFilters();
  ASSERT_NE(node->transport, nullptr);
  struct Row {
    const char* what;
    std::vector<uint8_t> frame, answer; // the answer's first bytes
    std::pair<uint8_t, uint8_t> state;  // the tape's transport state after it
    int64_t position;                   // and its position (from 7)
  };
  const std::pair<uint8_t, uint8_t> stopped{0xC4, 0x60};
  const Row rows[] = {
      {"medium info", {0x01, 0x20, 0xDA, 0x7F, 0x7F}, {0x0C, 0x20, 0xDA, 0x31, 0x31}, stopped, 7},
      {"output signal mode", {0x01, 0x20, 0x78, 0xFF}, {0x0C, 0x20, 0x78, 0x80}, stopped, 7},
      {"input signal mode", {0x01, 0x20, 0x79, 0xFF}, {0x0C, 0x20, 0x79, 0x84}, stopped, 7},
      {"play, slowest", {0x00, 0x20, 0xC3, 0x31}, {0x09, 0x20, 0xC3, 0x31}, {0xC3, 0x31}, 7},
      {"play, an unknown mode", {0x00, 0x20, 0xC3, 0x51}, {0x08, 0x20, 0xC3, 0x51}, stopped, 7},
      // 300 tracks of 12: frame 25, in each layout.
      {"locate, format 255", {0x00, 0x20, 0x52, 0x20, 0x58, 0x02, 0x00, 0xFF}, {0x09}, stopped, 25},
      {"locate, format 23", {0x00, 0x20, 0x52, 0x20, 0x2C, 0x01, 0x00, 0x17}, {0x09}, stopped, 25},
      {"locate, format 15", {0x00, 0x20, 0x52, 0x20, 0x00, 0x01, 0x2C, 0x0F}, {0x09}, stopped, 25},
      {"locate, no format", {0x00, 0x20, 0x52, 0x20, 0x00, 0x00, 0x00, 0x00}, {0x08}, stopped, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cam->loadTape();
    cam->setPosition(7);
    {
      std::lock_guard<std::mutex> g(net.lock);
      net.nodes[3].commands.clear();
    }
    uint8_t frame[kRawAvcFrameBytes] = {};
    std::copy(r.frame.begin(), r.frame.end(), frame);
    long length = long(r.frame.size());
    ASSERT_EQ(node->transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &length, frame), S_OK);
    EXPECT_EQ(commandsTo(3), (std::vector<std::vector<uint32_t>>{PackAvc(r.frame.data(), r.frame.size())}));
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + r.answer.size()), r.answer);
    EXPECT_EQ(cam->transportState(), r.state);
    EXPECT_EQ(cam->position(), r.position);
  }

  cam->loadTape();
  EXPECT_EQ(node->transport->put_Mode(ED_MODE_RECORD_FREEZE), S_OK);
  EXPECT_EQ(cam->requests().back().frame, (std::vector<uint8_t>{0x00, 0x20, 0xC2, 0x7D}));
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_RECORD, avc::RECORD_PAUSE));
  long mode = 0;
  EXPECT_EQ(node->transport->get_Mode(&mode), S_OK);
  EXPECT_EQ(mode, ED_MODE_RECORD_FREEZE);

  cam->setPosition(1537);
  TimecodeSample atn;
  atn.dwFlags = uint32_t(ED_DEVCAP_ATN_READ);
  ASSERT_EQ(node->timecodeReader->GetTimecode(&atn), S_OK);
  EXPECT_EQ(commandsTo(3).back(), (std::vector<uint32_t>{0x01205271, 0xFFFFFFFF}));
  EXPECT_EQ(atn.timecode.dwFrames, 1537u * 12);
  EXPECT_EQ(atn.dwUser, 0u) << "recorded tape: blank flag clear";
  // A refused inquiry gives no number; another flag is not asked at all.
  cam->forceResponse(avc::OP_ABSOLUTE_TRACK_NUMBER, avc::REJECTED);
  EXPECT_EQ(node->timecodeReader->GetTimecode(&atn), E_FAIL);
  atn.dwFlags = 0x1234;
  EXPECT_EQ(node->timecodeReader->GetTimecode(&atn), E_INVALIDARG);
  node->destroyFilters();
}

// The node's command table, unchanged, through the back end: the transport
// modes reach the node as its tape commands.
TEST_F(Ieee1394, SetStateTableRunsThroughTheBackEnd)
{
  auto cam = plugCamcorder(1, {kSonyGuid, "SONY", "DCR-TRV900"});
  makeGraph();
  auto node = openNode();
  node->createFilters();
  ASSERT_NE(node->transport, nullptr);
  for (const SetStateRow& r : setStateRows()) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << r.code << " parameter 0x" << r.parameter);
    cam->loadTape();
    cam->setPosition(100);
    cam->clearRequests();
    graph->setLastResult(E_UNEXPECTED);
    node->setState(r.code, r.parameter);
    const auto sent = cam->requests();
    if (r.mode == 0 && r.frame.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(graph->lastResult(), E_UNEXPECTED);
    } else {
      std::vector<uint8_t> expected = r.frame;
      uint8_t op = 0, arg = 0;
      if (r.mode && avc::TapeCommandOfMode(r.mode, &op, &arg)) expected = {0x00, 0x20, op, arg};
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].mode, 0);
      EXPECT_EQ(sent[0].frame, expected);
      EXPECT_EQ(graph->lastResult(), S_OK);
    }
    EXPECT_EQ(cam->transportState(), std::make_pair(r.opcode, r.operand));
    EXPECT_EQ(cam->position(), r.position);
  }
  // Rejected through the bus as well.
  cam->forceResponse(avc::OP_PLAY, avc::REJECTED);
  node->setState(ED_MODE_PLAY, 0);
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  node->setState(0x30C3, 0x75);
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  node->destroyFilters();
}

TEST_F(Ieee1394, PiecesAreAssembledIntoWholeFramesAndALostPieceDropsOne)
{
  for (bool is625 : {true, false}) {
    SCOPED_TRACE(is625);
    TearDown();
    SetUp();
    SimulatedCamcorder::Options o;
    o.is625 = is625;
    auto cam = plugCamcorder(1, {kSonyGuid, "SONY", "DCR-TRV900"}, o);
    makeGraph();
    auto node = openNode();
    SinkNode sink(graph.get(), node.get());
    build({node.get(), &sink});
    ASSERT_NE(node->outputPin(0), nullptr);
    graph->setGraphState(2);
    ASSERT_EQ(graph->lastResult(), S_OK);
    std::vector<std::vector<uint8_t>> frames;
    for (int p = 0; p < 4; ++p) frames.push_back(cam->frameAt(p));
    // The tail of a frame that began before the capture started counts for nothing.
    net.send(1, std::vector<uint8_t>(frames[3].end() - 4800, frames[3].end()));
    net.send(1, frames[0]);
    net.send(1, frames[1], 480, 17); // a piece lost
    net.send(1, frames[2]);
    net.send(1, frames[3], 480, 0); // its header lost: a frame missed
    net.send(1, frames[0]);
    const auto got = sink.frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == frames[0]);
    EXPECT_TRUE(got[1] == frames[2]);
    EXPECT_TRUE(got[2] == frames[0]);
    IAMDroppedFrames* dropped = nullptr;
    graph->queryInterface(&dropped, node->outputPin(0), IID_IAMDroppedFrames);
    ASSERT_NE(dropped, nullptr);
    long n = 0;
    dropped->GetNumDropped(&n);
    EXPECT_EQ(n, 2);
    dropped->GetNumNotDropped(&n);
    EXPECT_EQ(n, 3);
    graph->releaseInterface(&dropped);
    graph->setGraphState(0);
    // Stopped: nothing listens.
    net.send(1, frames[0]);
    EXPECT_EQ(sink.frames().size(), 3u);
    tearDown({node.get(), &sink});
  }
}

TEST_F(Ieee1394, AssemblerTakesOnlyWholeBlocks)
{
  SimulatedCamcorder cam;
  const auto frame = cam.frameAt(9);
  struct Row {
    size_t piece;
    int cut; // bytes the piece at index 3 loses at its end (-1: none)
    long delivered, dropped;
  };
  const Row rows[] = {{480, -1, 1, 0}, {80, -1, 1, 0}, {144000, -1, 1, 0}, {480, 40, 0, 1}};
  for (const Row& r : rows) {
    DvFrameAssembler a;
    std::vector<std::vector<uint8_t>> out;
    a.onFrame = [&](std::vector<uint8_t>&& f) { out.push_back(std::move(f)); };
    int k = 0;
    for (size_t at = 0; at < frame.size(); at += r.piece, ++k) {
      size_t n = std::min(r.piece, frame.size() - at);
      if (k == 3 && r.cut >= 0) n -= size_t(r.cut);
      a.feed(frame.data() + at, n, 0);
    }
    // The next frame's start settles a frame cut short.
    a.feed(frame.data(), 80, 0);
    EXPECT_EQ(a.delivered(), r.delivered) << r.piece;
    EXPECT_EQ(a.dropped(), r.dropped) << r.piece;
    if (r.delivered) {
      EXPECT_TRUE(out.at(0) == frame);
    }
  }
  DvFrameAssembler a;
  a.feed(nullptr, 0, 3);
  a.feed(frame.data(), 10, 0);
  EXPECT_EQ(a.delivered() + a.dropped(), 0);
}

TEST_F(Ieee1394, ABusResetWithoutTheNodePostsOneDeviceLost)
{
  auto cam = plugCamcorder(1, {kSonyGuid, "SONY", "DCR-TRV900"});
  makeGraph();
  auto node = openNode();
  node->createFilters();
  ASSERT_NE(node->device, nullptr);
  // The node comes back under another number: nothing is lost.
  {
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[5] = net.nodes[1];
    net.nodes.erase(1);
  }
  net.reset(-1);
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  EXPECT_EQ(graph->events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  node->setState(0x30C3, 0x75);
  EXPECT_EQ(graph->lastResult(), S_OK);
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_PLAY, avc::FORWARD));

  net.reset(5);
  net.reset(-1);
  ASSERT_EQ(graph->events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  EXPECT_EQ(p1, reinterpret_cast<intptr_t>(static_cast<Unknown*>(node->device)));
  EXPECT_EQ(graph->events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  node->setState(0x30C4, 0x60);
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  EXPECT_FALSE(node->readTimecode().has_value());
  node->destroyFilters();
}

TEST_F(Ieee1394, FramesSentToTheDeviceReachTheNodeInOrder)
{
  auto cam = plugCamcorder(1, {kSonyGuid, "SONY", "DCR-TRV900"});
  makeGraph();
  UpstreamNode up(graph.get(), {dvInterleaved()});
  auto node = openNode(kSonyGuid, &up);
  build({&up, node.get()});
  ASSERT_NE(node->inputPin(0), nullptr);
  graph->setGraphState(2);
  std::vector<std::vector<uint8_t>> frames;
  for (int p : {30, 31, 32}) frames.push_back(cam->frameAt(p));
  for (const auto& f : frames) EXPECT_EQ(up.filter()->pin(0)->push(f), S_OK);
  {
    std::lock_guard<std::mutex> g(net.lock);
    EXPECT_TRUE(net.nodes[1].transmitted == frames);
  }
  graph->setGraphState(0);
  tearDown({&up, node.get()});
}

// No hardware here: the real libraries start, find no bus and say nothing.
TEST(Ieee1394Real, WithoutHardwareTheBackEndListsNothingAndSaysNothing)
{
  {
    lt::TraceCatcher trace;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenRealBus(), nullptr);
    EXPECT_TRUE(ListDevices().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(trace.lines.empty());
  }
  // Through the layer: no video input device at all.
  OfferSimulatedDevices(false);
  std::unique_ptr<KVWDMCaptureDeviceInfoList> list(gGetWDMCaptureDeviceInfoList(-1, -1));
  EXPECT_EQ(list, nullptr);
}

} // namespace

// While devices are watched the bus is too: a reset that adds or removes a
// node announces one arrival or removal, one that changes nothing none.
TEST_F(Ieee1394, BusResetsThatChangeTheNodesAreAnnouncedWhileDevicesAreWatched)
{
  auto cam = plugCamcorder(1, {kSonyGuid, "SONY", "DCR-TRV900"});
  std::mutex m;
  std::vector<DeviceChange> seen;
  const int id = WatchDevices([&](DeviceChange c) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(c);
  });
  net.reset(-1);
  {
    std::lock_guard<std::mutex> g(net.lock);
    net.nodes[2] = net.nodes[1];
  }
  net.reset(-1);
  net.reset(2);
  UnwatchDevices(id);
  {
    std::lock_guard<std::mutex> g(net.lock);
    EXPECT_TRUE(net.buses.empty()) << "the watched bus is closed with the last watcher";
  }
  net.reset(1);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, (std::vector<DeviceChange>{DeviceChange::Arrival, DeviceChange::Removal}));
}
