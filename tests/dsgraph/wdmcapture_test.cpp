// The DV device node over the simulated camcorder: finding the device, pins
// by class with and without "DV Mux", the transport state and timecode
// poll, the tape command table, and the camcorder's tape played, recorded,
// ejected, unplugged and dropping frames.
#include "dvnodes.h"
#include "setstatetable.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace dvt;

// The tool window's side of the three connections.
class Probe : public QObject {
  Q_OBJECT
public:
  // Both vectors keep the reports in order of arrival, so a test can check how many came as well
  // as what they held.
  std::vector<std::pair<long, long>> states;
  std::vector<long> timecodes;
signals:
  // The node is handed this signal through the SIGNAL() macro, which matches on the signature
  // text, so the two long parameters must agree with the strings used in the tests. The same holds
  // for the two slots below.
  void command(long code, long parameter);
public slots:
  void state(long m, long s) { states.push_back({m, s}); }
  void timecode(long t) { timecodes.push_back(t); }
};

namespace {

// Each test registers a device first, then makes the graph, then opens nodes in it. A node opened
// through openNode() alone has its filters created but no pins; tests that need connected pins go
// through build() instead.
class WdmCapture : public CamcorderTest {
protected:
  // A node over the camcorder, made and opened.
  std::unique_ptr<KVWDMCaptureFilter> openNode(KVFilterBase* up1 = nullptr, KVFilterBase* up2 = nullptr)
  {
    // A missing upstream node is passed as null with output index -1. When both are given, the
    // first input is fed from output 0 of up1 and the second from output 1 of up2.
    auto node = std::make_unique<KVWDMCaptureFilter>(graph.get(), up1, up1 ? 0 : -1, up2, up2 ? 1 : -1);
    // The name has to be set before createFilters(), which looks the device up by it.
    node->setDeviceName(kCamName);
    node->createFilters();
    return node;
  }
  struct Seen {
    std::vector<std::pair<long, long>> states;
    std::vector<long> timecodes;
  };
  // The lambdas hold a bare pointer and the connections last as long as the node, so *seen must
  // outlive the last signal the node emits. The tests call destroyFilters() while it is still in
  // scope.
  void watch(KVWDMCaptureFilter* node, Seen* seen)
  {
    QObject::connect(node, &KVWDMCaptureFilter::stateChanged, [seen](long m, long s) { seen->states.push_back({m, s}); });
    QObject::connect(node, &KVWDMCaptureFilter::timecodeChanged, [seen](long t) { seen->timecodes.push_back(t); });
  }
};

// Opening fills the device pointer, the record, the class pair and the interfaces;
// destroyFilters() must put all of these back to their empty values. The node's registration as
// graph->captureFilter is checked for null after the destructor has run.
TEST_F(WdmCapture, FindsTheDeviceByDisplayNameAndKeepsACopyOfItsRecord)
{
  addCamcorder();
  makeGraph();
  auto node = openNode();
  EXPECT_EQ(graph->captureFilter, node.get());
  ASSERT_NE(node->device, nullptr);
  EXPECT_EQ(graph->graph->FindFilterByName("WDM Capture").get(), node->device);
  ASSERT_NE(node->deviceInfo, nullptr);
  ASSERT_EQ(list->size(), 1);
  // A different address with the same display name shows that the node owns a copy instead of
  // pointing into the device list.
  EXPECT_NE(node->deviceInfo, list->at(0));
  EXPECT_EQ(node->deviceInfo->displayName, QString(kCamName));
  EXPECT_EQ(node->deviceClass, KVClassDV);
  EXPECT_EQ(node->deviceSubclass, KVSubclassSystemDV);
  EXPECT_NE(node->extDevice, nullptr);
  EXPECT_NE(node->transport, nullptr);
  EXPECT_NE(node->timecodeReader, nullptr);
  // What a DV camcorder lacks stays null.
  EXPECT_EQ(node->cameraControl, nullptr);
  EXPECT_EQ(node->propertySet, nullptr);
  EXPECT_EQ(node->videoDecoder, nullptr);

  node->destroyFilters();
  EXPECT_EQ(node->device, nullptr);
  EXPECT_EQ(node->deviceInfo, nullptr);
  EXPECT_EQ(node->deviceClass, -1);
  EXPECT_TRUE(graph->graph->Filters().empty());
  // A second call on an already emptied node must be harmless, since a teardown can be repeated.
  node->destroyFilters();
  node.reset();
  EXPECT_EQ(graph->captureFilter, nullptr);
}

// When the name matches no device, build() still runs over the node, and all that depends on a
// device has to cope with null: pins stay null, the output type stays null and the class stays -1.
TEST_F(WdmCapture, ADeviceNotFoundLeavesEveryOperationWithoutPins)
{
  addCamcorder();
  makeGraph();
  UpstreamNode up(graph.get(), {dvInterleaved()});
  KVWDMCaptureFilter node(graph.get(), &up, 0);
  node.setDeviceName("@device:sim:no-such-camcorder");
  build({&up, &node});
  EXPECT_EQ(node.device, nullptr);
  EXPECT_EQ(node.deviceInfo, nullptr);
  EXPECT_EQ(node.deviceClass, -1);
  EXPECT_EQ(node.inputPin(0), nullptr);
  EXPECT_EQ(node.outputPin(0), nullptr);
  EXPECT_TRUE(node.outputType0.isNull());
  // There is no result to compare here. The two calls pass by returning without touching the null
  // device, and the two teardowns after them do the same for cleaning up.
  node.setState(ED_MODE_PLAY, 0);
  node.doTimer();
  tearDown({&up, &node});
  tearDown({&up, &node});
}

// Output pins by the class the device's friendly name gives it.
TEST_F(WdmCapture, OutputPinsByClass)
{
  // cls is the class expected from the friendly name, pinFound whether the search ends with a pin,
  // and type the media type left in outputType0 even when no pin was found.
  struct Row {
    const char* friendly;
    int32_t cls;
    bool pinFound;
    Guid type;
  };
  const Row rows[] = {
      {"Microsoft DV Camera and VCR", KVClassDV, true, MEDIATYPE_Interleaved},
      {"Heron MPEG Capture", KVClassMpeg, true, MEDIATYPE_Video},   // any type
      {"Some Webcam", KVClassOther, false, MEDIATYPE_Video},         // wants video: the camcorder has none
      {"EDmjpg Capture", KVClassDecoder, false, MEDIATYPE_Video},
      {"QMX 80 board", KVClassAnalog, false, MEDIATYPE_Video},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.friendly);
    // Running the fixture's pair by hand gives every row a fresh device list and graph. The
    // framework's own SetUp() comes before the first row and its TearDown() after the last, so the
    // calls stay balanced. The node of the previous row is already gone, because it lives inside
    // the loop body.
    TearDown();
    SetUp();
    addCamcorder({}, r.friendly);
    makeGraph();
    auto node = openNode();
    EXPECT_EQ(node->deviceClass, r.cls);
    node->findOutputPins();
    // The device is the same simulated camcorder in each row, so the friendly name alone decides
    // the outcome. "Some Webcam" looks for MEDIATYPE_Video and ends without a pin, while the DV
    // name looks for interleaved and gets "Capture".
    EXPECT_EQ(node->outputPin(0) != nullptr, r.pinFound);
    if (r.pinFound) {
      EXPECT_EQ(node->outputPin(0)->Name(), "Capture");
    }
    EXPECT_EQ(node->outputType0, r.type);
    EXPECT_TRUE(node->outputType1.isNull());
    node->releaseOutputPins();
    EXPECT_EQ(node->outputPin(0), nullptr);
    EXPECT_TRUE(node->outputType0.isNull());
    node->destroyFilters();
  }
}

// Interleaved DV carries picture and sound in one stream, so the node needs neither the mux nor a
// second input. The second link is given all the same, to show that input 1 stays null.
TEST_F(WdmCapture, PlaybackFedInterleavedConnectsStraightToTheDevice)
{
  addCamcorder();
  makeGraph();
  UpstreamNode up(graph.get(), {dvInterleaved()});
  KVWDMCaptureFilter node(graph.get(), &up, 0, &up, 1);
  node.setDeviceName(kCamName);
  build({&up, &node});
  EXPECT_EQ(node.dvMux, nullptr);
  EXPECT_EQ(graph->graph->FindFilterByName("DV Mux"), nullptr);
  ASSERT_NE(node.inputPin(0), nullptr);
  EXPECT_EQ(node.inputPin(0)->Name(), "DV In");
  EXPECT_EQ(node.inputPin(0)->ConnectedTo(), up.outputPin(0));
  EXPECT_EQ(node.inputPin(1), nullptr);
  tearDown({&up, &node});
  EXPECT_EQ(node.inputPin(0), nullptr);
  EXPECT_EQ(up.filter(), nullptr);
  EXPECT_TRUE(graph->graph->Filters().empty());
}

// The expected chain is upstream video into mux input 0, upstream sound into mux input 1, then the
// mux output into the device. inputPin() therefore returns pins of the mux, while the device's own
// input is kept in deviceInPin.
TEST_F(WdmCapture, PlaybackFedSeparateVideoAndSoundGoesThroughDvMux)
{
  addCamcorder();
  makeGraph();
  UpstreamNode up(graph.get(), {dvVideo(), pcm48k()});
  KVWDMCaptureFilter node(graph.get(), &up, 0, &up, 1);
  node.setDeviceName(kCamName);
  build({&up, &node});
  ASSERT_NE(node.dvMux, nullptr);
  EXPECT_EQ(graph->graph->FindFilterByName("DV Mux").get(), node.dvMux);
  ASSERT_NE(node.inputPin(0), nullptr);
  ASSERT_NE(node.inputPin(1), nullptr);
  EXPECT_EQ(node.inputPin(0)->GetFilter(), node.dvMux);
  EXPECT_EQ(node.inputPin(1)->GetFilter(), node.dvMux);
  EXPECT_EQ(node.inputPin(0)->ConnectedTo(), up.outputPin(0));
  EXPECT_EQ(node.inputPin(1)->ConnectedTo(), up.outputPin(1));
  ASSERT_NE(node.muxOutPin, nullptr);
  ASSERT_NE(node.deviceInPin, nullptr);
  EXPECT_EQ(node.muxOutPin->ConnectedTo(), node.deviceInPin);
  EXPECT_EQ(node.deviceInPin->GetFilter(), node.device);

  // The repeat checks that teardown also copes with a mux and pins that have already been
  // released.
  tearDown({&up, &node});
  tearDown({&up, &node});
  EXPECT_EQ(node.dvMux, nullptr);
  EXPECT_EQ(node.muxOutPin, nullptr);
  EXPECT_EQ(node.deviceInPin, nullptr);
  EXPECT_EQ(node.inputPin(0), nullptr);
  EXPECT_EQ(node.inputPin(1), nullptr);
  EXPECT_TRUE(graph->graph->Filters().empty());
}

// The output enable is read back after build(). It is on although the pin search failed, so
// switching it on does not depend on the search finding anything.
TEST_F(WdmCapture, DecoderBoardSwitchesItsOutputOnBeforeTheSearch)
{
  SimulatedCamcorder::Options o;
  o.videoDecoder = true;
  addCamcorder(o, "EDmjpg Capture");
  makeGraph();
  UpstreamNode up(graph.get(), {dvVideo()});
  KVWDMCaptureFilter node(graph.get(), &up, 0);
  node.setDeviceName(kCamName);
  build({&up, &node});
  ASSERT_NE(node.videoDecoder, nullptr);
  EXPECT_EQ(node.deviceSubclass, KVSubclassDecoderBoard);
  long enabled = 0;
  node.videoDecoder->get_OutputEnable(&enabled);
  EXPECT_EQ(enabled, OATRUE);
  EXPECT_EQ(graph->lastResult(), E_FAIL); // the camcorder has no video input to find
  tearDown({&up, &node});
}

// The mode is 0x3000 plus the opcode and the state is the operand, so opcode 0xC3 with operand
// 0x75 is reported as (0x30C3, 0x75).
TEST_F(WdmCapture, TransportStateIsReportedOnceWhileItHolds)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  Seen seen;
  watch(node.get(), &seen);
  cam->handleAvc({0x00, 0x20, 0xC3, 0x75});
  // Polls alternate between state and timecode, so six of them read the state three times. One
  // report is expected from the three equal readings.
  for (int i = 0; i < 6; ++i) node->doTimer();
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_EQ(seen.states[0], std::make_pair(0x30C3L, 0x75L));
  // A change is reported again.
  cam->handleAvc({0x00, 0x20, 0xC3, 0x7D});
  // Two polls cover both phases, so the state is read once whichever phase comes next.
  node->doTimer();
  node->doTimer();
  ASSERT_EQ(seen.states.size(), 2u);
  EXPECT_EQ(seen.states[1], std::make_pair(0x30C3L, 0x7DL));
  node->destroyFilters();
}

TEST_F(WdmCapture, TransportStateOfEachOpcode)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  struct Row {
    std::vector<uint8_t> command;
    long mode, state;
  };
  const Row rows[] = {
      {{0x00, 0x20, 0xC4, 0x65}, 0x30C4, 0x65},
      {{0x00, 0x20, 0xC2, 0x7D}, 0x30C2, 0x7D},
      {{0x00, 0x20, 0xC3, 0x6D}, 0x30C3, 0x6D},
      {{0x00, 0x20, 0xC1, 0x60}, 0x30C1, 0x60},
  };
  for (const Row& r : rows) {
    // Reloading the tape makes each row independent of what the row before it did to the
    // transport, and the row with opcode 0xC1 ejects the tape.
    cam->loadTape();
    cam->handleAvc(r.command);
    long mode = 0, state = 0;
    node->transportState(&mode, &state);
    EXPECT_EQ(mode, r.mode);
    EXPECT_EQ(state, r.state);
  }
  // An answer whose opcode is none of the four: mode 0x3000 and the whole value.
  cam->forceResponse(avc::OP_TRANSPORT_STATE, avc::STABLE);
  // The answer here carries opcode 0xD0 and operand 0x7F, which give the state 0xD07F. Starting
  // both variables at zero shows that transportState() wrote them.
  long mode = 0, state = 0;
  node->transportState(&mode, &state);
  EXPECT_EQ(mode, 0x3000);
  EXPECT_EQ(state, 0xD07F);
  node->destroyFilters();
}

// A plain simulated device opens and has a capture pin but offers no transport interface. Polls
// and both kinds of command must then do nothing, without emitting a signal.
TEST_F(WdmCapture, ADeviceWithoutTransportNeverReports)
{
  SimulatedDevice plain;
  plain.displayName = kCamName;
  plain.friendlyName = "Microsoft DV Camera and VCR";
  AddSimulatedDevice(plain);
  makeGraph();
  auto node = openNode();
  ASSERT_NE(node->device, nullptr);
  EXPECT_EQ(node->transport, nullptr);
  Seen seen;
  watch(node.get(), &seen);
  for (int i = 0; i < 4; ++i) node->doTimer();
  node->setState(0x30C3, 0x75);
  node->setState(ED_MODE_PLAY, 0);
  // Starting from 1 proves that transportState() writes zeros itself and does not just leave the
  // arguments alone.
  long mode = 1, state = 1;
  node->transportState(&mode, &state);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(seen.states.empty());
  EXPECT_TRUE(seen.timecodes.empty());
  // Its capture pin still answers the dropped-frame counts.
  node->findOutputPins();
  IAMDroppedFrames* dropped = nullptr;
  graph->queryInterface(&dropped, node->outputPin(0), IID_IAMDroppedFrames);
  ASSERT_NE(dropped, nullptr);
  // The value -1 cannot pass for a count, so the zero below must have come from the call.
  long n = -1;
  EXPECT_EQ(dropped->GetNumDropped(&n), S_OK);
  EXPECT_EQ(n, 0);
  graph->releaseInterface(&dropped);
  node->releaseOutputPins();
  node->destroyFilters();
}

// 1 h 1 min 1 s at 25 fps, read through the timecode reader or, without
// one, through the absolute track number 24 * 25 * 3661.
TEST_F(WdmCapture, TimecodeWithAndWithoutAReader)
{
  // Both routes have to give the same timecode, so one body runs for each. As in the table of
  // classes, the fixture is renewed by hand on every pass.
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader);
    TearDown();
    SetUp();
    SimulatedCamcorder::Options o;
    o.timecodeReader = reader;
    auto cam = addCamcorder(o);
    makeGraph();
    auto node = openNode();
    EXPECT_EQ(node->timecodeReader != nullptr, reader);
    Seen seen;
    watch(node.get(), &seen);
    // Frame 0 is timecode 0: no change to report.
    node->doTimer();
    node->doTimer();
    EXPECT_TRUE(seen.timecodes.empty());
    // 3661 seconds at 25 frames are frame 91525, and at 24 track numbers per frame that is
    // 2196600. Either route must turn it into 01:01:01:00, packed with two decimal digits to a
    // byte as 0x01010100.
    cam->setPosition(3661 * 25);
    node->doTimer();
    node->doTimer();
    // Two polls read the timecode once, because the first of them belongs to the state.
    ASSERT_EQ(seen.timecodes.size(), 1u);
    EXPECT_EQ(seen.timecodes[0], 0x01010100);
    const auto sent = cam->requests();
    // This frame is the inquiry for the absolute track number. It must be sent when the reader is
    // missing and must not be sent when there is one, so the reader takes precedence.
    const bool inquired = std::any_of(sent.begin(), sent.end(), [](const SimulatedCamcorder::Request& r) {
      return r.frame == std::vector<uint8_t>{0x01, 0x20, 0x52, 0x71, 0xFF, 0xFF, 0xFF, 0xFF};
    });
    EXPECT_EQ(inquired, !reader);
    node->destroyFilters();
  }
}

TEST_F(WdmCapture, AFailedTrackNumberInquiryGivesNoValue)
{
  SimulatedCamcorder::Options o;
  o.timecodeReader = false;
  auto cam = addCamcorder(o);
  makeGraph();
  auto node = openNode();
  // Frame 250 is 10 seconds at 25 fps, which is the 0x00001000 expected once the inquiry works
  // again.
  cam->setPosition(250);
  cam->forceResponse(avc::OP_ABSOLUTE_TRACK_NUMBER, avc::REJECTED);
  // The failure shows as -1 here and as an empty optional from readTimecode(), so a caller can
  // tell it from timecode 0.
  EXPECT_EQ(node->trackNumberTimecode(), -1);
  EXPECT_FALSE(node->readTimecode().has_value());
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  // Code 0 lifts the forced answer. The successful inquiry then also replaces the E_FAIL left in
  // the last result.
  cam->forceResponse(avc::OP_ABSOLUTE_TRACK_NUMBER, 0);
  EXPECT_EQ(node->readTimecode().value_or(-1), 0x00001000);
  EXPECT_EQ(graph->lastResult(), S_OK);
  node->destroyFilters();
}

TEST_F(WdmCapture, PollPhasesAlternateBetweenStateAndTimecode)
{
  SimulatedCamcorder::Options o;
  o.timecodeReader = false; // so that both phases show as frames sent
  auto cam = addCamcorder(o);
  makeGraph();
  auto node = openNode();
  // Bit 1 of the mask stands for the state and bit 2 for the timecode, so 3 asks for both. The
  // phase holds the bit that the next poll will serve.
  EXPECT_EQ(node->pollMask, 3u);
  EXPECT_EQ(node->pollPhase, 1u);
  // From here on the list holds the frames sent by the polls alone.
  cam->clearRequests();
  std::vector<uint32_t> phases;
  for (int i = 0; i < 5; ++i) {
    phases.push_back(node->pollPhase);
    node->doTimer();
  }
  EXPECT_EQ(phases, (std::vector<uint32_t>{1, 2, 1, 2, 1}));
  std::vector<uint8_t> opcodes;
  // Byte 2 of a frame is its opcode: 0xD0 asks for the transport state and 0x52 for the track
  // number. Five polls give three of the first and two of the second.
  for (const auto& r : cam->requests()) opcodes.push_back(r.frame.at(2));
  EXPECT_EQ(opcodes, (std::vector<uint8_t>{0xD0, 0x52, 0xD0, 0x52, 0xD0}));

  // Only the state bit: the state every time.
  node->pollMask = 1;
  // After five polls the phase stands at 2, a bit the new mask lacks, so it is put back to 1
  // before polling goes on.
  node->pollPhase = 1;
  node->doTimer();
  node->doTimer();
  EXPECT_EQ(node->pollPhase, 1u);
  node->destroyFilters();
}

// With both mask bits set, a 500 ms interval means the state and the timecode are each read once a
// second.
TEST_F(WdmCapture, ConnectInternalStartsTheHalfSecondPollAndDisconnectStopsIt)
{
  addCamcorder();
  makeGraph();
  auto node = openNode();
  node->connectInternal();
  ASSERT_NE(node->timer, nullptr);
  EXPECT_EQ(node->timer->interval(), 500);
  EXPECT_TRUE(node->timer->isActive());
  EXPECT_FALSE(node->timer->isSingleShot());
  // Connecting again must keep the running timer; a second one would double the rate of polling.
  QTimer* first = node->timer;
  node->connectInternal();
  EXPECT_EQ(node->timer, first);
  node->disconnectInternal();
  EXPECT_EQ(node->timer, nullptr);
  // With nothing to poll, connecting creates no timer at all.
  node->pollMask = 0;
  node->connectInternal();
  EXPECT_EQ(node->timer, nullptr);
  node->destroyFilters();
}

// The node keeps one partner for each of its three connections. Connecting again drops the former
// partner, a null partner just disconnects, and destroying the node cuts whatever is left.
TEST_F(WdmCapture, EachConnectionReplacesTheLastAndTheDestructorUndoesThem)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  Probe first, second;
  node->connectSetState(&first, SIGNAL(command(long, long)));
  // Were the same signal connected twice, each command would be sent twice and the request count
  // below would be too high.
  node->connectSetState(&first, SIGNAL(command(long, long)));
  node->connectStateChanged(&first, SLOT(state(long, long)));
  node->connectTimecodeChanged(&first, SLOT(timecode(long)));
  emit first.command(0x3004, 0x00000110); // 00:00:01:10
  emit first.command(0x30C3, 0x75);
  // The first poll reads the state and the second the timecode. The timecode comes through the
  // reader and sends no frame, so the total is three: seek, play and state inquiry.
  node->doTimer();
  node->doTimer();
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_PLAY, avc::FORWARD));
  EXPECT_EQ(cam->requests().size(), 3u); // connected once: each command sent once, then the state inquiry
  EXPECT_EQ(first.states, (std::vector<std::pair<long, long>>{{0x30C3, 0x75}}));
  EXPECT_EQ(first.timecodes, std::vector<long>{0x00000110});

  node->connectSetState(&second, SIGNAL(command(long, long)));
  node->connectStateChanged(&second, SLOT(state(long, long)));
  node->connectTimecodeChanged(nullptr, nullptr);
  // The first probe was replaced as the source of commands, so the tape must keep playing as
  // before.
  emit first.command(0x30C4, 0x60);
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_PLAY, avc::FORWARD));
  emit second.command(0x30C3, 0x7D);
  // The new position changes the timecode, so a connection left over from the first probe would
  // show up as a second entry in its list.
  cam->setPosition(60);
  node->doTimer();
  node->doTimer();
  EXPECT_EQ(first.states.size(), 1u);
  EXPECT_EQ(second.states, (std::vector<std::pair<long, long>>{{0x30C3, 0x7D}}));
  EXPECT_EQ(first.timecodes.size(), 1u);

  node->destroyFilters();
  node.reset();
  emit second.command(0x30C3, 0x75); // reaches nothing any more
  // The tape is still paused by the command sent before the node was destroyed; had this last one
  // arrived, the operand would be FORWARD.
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_PLAY, avc::FORWARD_PAUSE));
}

// Every row of the command table, each from a stopped tape at frame 100.
TEST_F(WdmCapture, SetStateTable)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  for (const SetStateRow& r : setStateRows()) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << r.code << " parameter 0x" << r.parameter);
    // Loading the tape brings the transport back to stop, the position is set after that, and the
    // request list is cleared last so that it holds just what setState() sends.
    cam->loadTape();
    cam->setPosition(100);
    cam->clearRequests();
    // E_UNEXPECTED serves as a marker. A row that sends nothing must leave it in place, while a
    // row that sends a command must replace it with S_OK.
    graph->setLastResult(E_UNEXPECTED);
    node->setState(r.code, r.parameter);
    const auto sent = cam->requests();
    // Mode 0 together with an empty frame marks a code that setState() ignores. A row with a mode
    // other than 0 expects one request even if its frame is empty.
    if (r.mode == 0 && r.frame.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(graph->lastResult(), E_UNEXPECTED);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].mode, r.mode);
      EXPECT_EQ(sent[0].frame, r.frame);
      EXPECT_EQ(graph->lastResult(), S_OK);
    }
    EXPECT_EQ(cam->transportState(), std::make_pair(r.opcode, r.operand));
    EXPECT_EQ(cam->position(), r.position);
  }
  node->destroyFilters();
}

// Play is asked for in both forms, as a raw opcode and as ED_MODE_PLAY. Either way a refusal must
// appear as E_FAIL while the transport stays stopped at frame 40.
TEST_F(WdmCapture, ARejectedCommandSetsTheLastResultAndChangesNothingElse)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  Seen seen;
  watch(node.get(), &seen);
  cam->setPosition(40);
  for (uint8_t code : {avc::REJECTED, avc::NOT_IMPLEMENTED}) {
    cam->forceResponse(avc::OP_PLAY, code);
    node->setState(0x30C3, 0x75);
    EXPECT_EQ(graph->lastResult(), E_FAIL);
    node->setState(ED_MODE_PLAY, 0);
    EXPECT_EQ(graph->lastResult(), E_FAIL);
    EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_WIND, avc::STOP));
    EXPECT_EQ(cam->position(), 40);
    // setState() emits nothing itself; state reports come from the poll, and no poll runs in this
    // test.
    EXPECT_TRUE(seen.states.empty());
  }
  // A write-protected tape refuses to record.
  cam->forceResponse(avc::OP_PLAY, 0);
  // The argument true loads a write-protected tape. The forced answer for play was lifted just
  // before, so this refusal comes from the tape alone.
  cam->loadTape(true);
  node->setState(0x30C2, 0x75);
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_WIND, avc::STOP));
  node->destroyFilters();
}

TEST_F(WdmCapture, RecordedFramesPlayBackByteForByteWithTheirTimecodes)
{
  auto cam = addCamcorder();
  makeGraph();
  // Three frames of another part of the tape, recorded at frame 20.
  std::vector<std::vector<uint8_t>> frames;
  // The contents are taken from frames 700 to 702 so that they differ from what the tape holds at
  // 20 to 22, where they will be written.
  for (int64_t p : {700, 701, 702}) frames.push_back(cam->frameAt(p));
  {
    // The recording chain has its own scope, so its node is torn down and gone before the playback
    // node opens the same device.
    UpstreamNode up(graph.get(), {dvInterleaved()});
    KVWDMCaptureFilter node(graph.get(), &up, 0);
    node.setDeviceName(kCamName);
    build({&up, &node});
    // The seek has to come before the record command, and the graph has to run before frames are
    // pushed. The digits of the parameter are decimal, so 0x20 means frame 20, not 32.
    node.setState(0x3004, 0x00000020); // 00:00:00:20
    node.setState(0x30C2, avc::RECORD);
    graph->setGraphState(2);
    for (const auto& f : frames) EXPECT_EQ(up.filter()->pin(0)->push(f), S_OK);
    node.setState(ED_MODE_STOP, 0);
    graph->setGraphState(0);
    tearDown({&up, &node});
  }
  // Three frames recorded from 20 fill 20, 21 and 22 and leave the tape at 23, which is still
  // unrecorded.
  EXPECT_EQ(cam->position(), 23);
  EXPECT_TRUE(cam->recordedAt(22));
  EXPECT_FALSE(cam->recordedAt(23));

  auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
  node->setDeviceName(kCamName);
  SinkNode sink(graph.get(), node.get());
  build({node.get(), &sink});
  node->setState(0x3004, 0x00000020);
  node->setState(ED_MODE_PLAY, 0);
  graph->setGraphState(2);
  EXPECT_EQ(graph->lastResult(), S_OK);
  // Four frames are played, one more than was recorded, to show that the tape's own content
  // follows directly at frame 23. The position is then 24, read back as 0x00000024.
  play(*cam, 4);
  const auto got = sink.frames();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i] == frames[i]) << "frame " << i;
  EXPECT_TRUE(got[3] == cam->frameAt(23));
  EXPECT_EQ(node->readTimecode().value_or(-1), 0x00000024);
  graph->setGraphState(0);
  tearDown({node.get(), &sink});
}

TEST_F(WdmCapture, EjectingReportsLoadMediumEject)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  Seen seen;
  watch(node.get(), &seen);
  node->setState(0x30C1, 0x60);
  EXPECT_FALSE(cam->tapeLoaded());
  // One poll is enough, because a newly opened node starts with the state phase.
  node->doTimer();
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_EQ(seen.states[0], std::make_pair(0x30C1L, 0x60L));
  // Without a tape the tape commands are refused.
  node->setState(ED_MODE_PLAY, 0);
  EXPECT_EQ(graph->lastResult(), E_FAIL);
  node->destroyFilters();
}

TEST_F(WdmCapture, UnpluggingPostsDeviceLostAndLaterCommandsFail)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = openNode();
  cam->unplug();
  long code = 0;
  // p2 starts at -1 so that the zero checked below must have been written by GetEvent().
  intptr_t p1 = 0, p2 = -1;
  ASSERT_EQ(graph->events->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  // The event carries the device as an Unknown pointer. The static_cast comes first because a base
  // class pointer may have another address than the object's own type.
  EXPECT_EQ(p1, reinterpret_cast<intptr_t>(static_cast<Unknown*>(node->device)));
  EXPECT_EQ(p2, 0);
  // With a timeout of 0 an empty queue gives E_ABORT, so unplugging posted exactly one event.
  EXPECT_EQ(graph->events->GetEvent(&code, &p1, &p2, 0), E_ABORT);
  // The three codes cover a transport mode, a raw opcode and a seek. Resetting the last result
  // each time makes sure that the E_FAIL comes from the command just sent.
  for (long c : {long(ED_MODE_PLAY), 0x30C3L, 0x3004L}) {
    graph->setLastResult(S_OK);
    node->setState(c, c == 0x30C3 ? 0x75 : 0);
    EXPECT_EQ(graph->lastResult(), E_FAIL) << c;
  }
  EXPECT_FALSE(node->readTimecode().has_value());
  node->destroyFilters();
}

TEST_F(WdmCapture, DroppedFramesAreSkippedAndCounted)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
  node->setDeviceName(kCamName);
  SinkNode sink(graph.get(), node.get());
  build({node.get(), &sink});
  cam->dropFrames({1, 3});
  node->setState(ED_MODE_PLAY, 0);
  graph->setGraphState(2);
  play(*cam, 5);
  const auto got = sink.frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[1] == cam->frameAt(2));
  EXPECT_TRUE(got[2] == cam->frameAt(4));
  IAMDroppedFrames* dropped = nullptr;
  graph->queryInterface(&dropped, node->outputPin(0), IID_IAMDroppedFrames);
  ASSERT_NE(dropped, nullptr);
  long n = 0;
  dropped->GetNumDropped(&n);
  EXPECT_EQ(n, 2);
  dropped->GetNumNotDropped(&n);
  EXPECT_EQ(n, 3);
  // The interface obtained from the pin is given back before the graph is torn down.
  graph->releaseInterface(&dropped);
  // Stopped: nothing more arrives however far the clock goes.
  graph->setGraphState(0);
  play(*cam, 3);
  EXPECT_EQ(sink.frames().size(), 3u);
  tearDown({node.get(), &sink});
}

} // namespace

#include "wdmcapture_test.moc"
