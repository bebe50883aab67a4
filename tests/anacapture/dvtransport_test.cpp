// The capture engine's DV tape transport over the simulated camcorder: what
// the device receives for each command, the state and buttons derived from
// the tape, the step repeat, the locate frame and the teardown.
#include "kvdvtransport.h"

#include "klcom.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace fg;
using kv::KVDvTransport;
using kv::KVTransportCommand;

using Bytes = std::vector<uint8_t>;

// Qt keeps referring to argc and argv for as long as the application object lives, so both are
// static. The object is made once for the process and left undeleted; later calls find it through
// instance().
QCoreApplication* app()
{
  static int argc = 1;
  static char name[] = "test_anacapture";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// Runs this thread's Qt events for at least ms milliseconds of real time. A bare sleep would not
// do, because timers and queued calls that belong to this thread fire inside processEvents.
void spin(int ms)
{
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class DvTransport : public ::testing::Test {
protected:
  void SetUp() override { app(); }
  void TearDown() override
  {
    // The transport goes before the filter it was created from, and both go before the simulated
    // devices are withdrawn, so nothing still polls a device that is being taken away.
    transport.reset();
    filter.reset();
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }
  // The transport of a camcorder with these options, its device of that type.
  void make(SimulatedCamcorder::Options o = {}, long deviceType = ED_DEVTYPE_VCR,
            const std::function<void(SimulatedCamcorder&)>& prepare = {})
  {
    transport.reset();
    filter.reset();
    cam = std::make_shared<SimulatedCamcorder>(o);
    // The preparation comes before Create because Create already pauses the tape and reads
    // cassette and signal modes; a refusal or an interim answer set afterwards would miss those
    // first queries.
    if (prepare) prepare(*cam);
    SimulatedDevice dev = SimulatedCamcorderDevice(cam);
    dev.deviceType = deviceType;
    OfferSimulatedDevices(true);
    ClearSimulatedDevices();
    AddSimulatedDevice(dev);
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
  // What reached the device besides the poller's state queries.
  std::vector<SimulatedCamcorder::Request> sent()
  {
    std::vector<SimulatedCamcorder::Request> r;
    // Mode requests are kept whatever their frame holds. Of the rest, a frame is dropped only when
    // it has a third byte and that byte is 0xD0, the state query; the length check keeps shorter
    // frames from being indexed past their end.
    for (auto& q : cam->requests())
      if (q.mode || q.frame.size() < 3 || q.frame[2] != 0xD0) r.push_back(q);
    return r;
  }
  kv::KVDvDeviceInfo info()
  {
    kv::KVDvDeviceInfo i;
    EXPECT_EQ(transport->refresh(&i), S_OK);
    return i;
  }
  HRESULT run(int command, int stepKind = 0)
  {
    KVTransportCommand c;
    c.command = command;
    c.stepKind = stepKind;
    return transport->command(c);
  }

  std::shared_ptr<SimulatedCamcorder> cam;
  FilterPtr filter;
  std::unique_ptr<KVDvTransport> transport;
};

TEST(DvTransportTables, StateIdsFollowTheTransportState)
{
  struct Case {
    uint8_t op, operand;
    bool locating;
    int id;
  };
  // The locating flag outweighs opcode and operand. The numbered operands map in runs: 0x31 to
  // 0x37 and 0x39 to 0x3F lie 0x2F above their ids (0x31 is 2, 0x3F is 16), 0x41 to 0x47 and 0x49
  // to 0x4F lie 0x30 above (0x41 is 17, 0x4F is 31). Pairs without a state, such as 0xC3 0x50,
  // give 0.
  const Case cases[] = {
      {0xC2, 0x75, true, 39},  {0x00, 0x00, true, 39},  {0xC2, 0x75, false, 35}, {0xC2, 0x7D, false, 36},
      {0xC2, 0x60, false, 1},  {0xC4, 0x60, false, 1},  {0xC4, 0x65, false, 34}, {0xC2, 0x65, false, 34},
      {0xC4, 0x75, false, 33}, {0xC3, 0x60, false, 0},  {0xC3, 0x30, false, 37}, {0xC3, 0x31, false, 2},
      {0xC3, 0x37, false, 8},  {0xC3, 0x38, false, 9},  {0xC3, 0x75, false, 9},  {0xC3, 0x39, false, 10},
      {0xC3, 0x3F, false, 16}, {0xC3, 0x40, false, 38}, {0xC3, 0x41, false, 17}, {0xC3, 0x47, false, 23},
      {0xC3, 0x48, false, 24}, {0xC3, 0x65, false, 24}, {0xC3, 0x49, false, 25}, {0xC3, 0x4F, false, 31},
      {0xC3, 0x6D, false, 32}, {0xC3, 0x7D, false, 32}, {0xC3, 0x50, false, 0},  {0xC4, 0x31, false, 2},
      {0xC1, 0x60, false, 0},  {0xD0, 0x75, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.op) << " " << int(c.operand) << " " << c.locating);
    EXPECT_EQ(kv::TransportStateId(c.op, c.operand, c.locating), c.id);
  }
}

TEST(DvTransportTables, ButtonMasks)
{
  struct Case {
    int device, cassette, protect;
    bool reader, locating;
    uint8_t op, operand;
    int mask;
  };
  // Against the 0x607F of an unprotected tape in stop, protection or unknown protection clears
  // 0x60 and a missing timecode reader clears 0x4000. A mask written as several ORed values is a
  // union of groups: 0x1FE7 | 0x7 | 0x65 is still 0x1FE7, and (0x3FE7 | 0x65) without 0x60 is
  // 0x3F87.
  const Case cases[] = {
      {2, 0x31, 1, true, false, 0xC4, 0x60, 0x601F},  // protected tape in stop
      {2, 0x31, -1, true, false, 0xC4, 0x60, 0x601F}, // protection unknown
      {2, 0x31, 0, true, false, 0xC4, 0x60, 0x607F},
      {2, 0x31, 0, false, false, 0xC4, 0x60, 0x207F},
      {1, 0x31, 0, true, false, 0xC4, 0x60, 0},       // a camera
      {2, 0x60, 0, true, false, 0xC4, 0x60, 0},       // cassette type 0x60
      {2, 0x31, 0, true, true, 0xC3, 0x75, 0x4007},   // locating
      {2, 0x31, 0, false, false, 0xC2, 0x75, 0x65},
      {2, 0x31, 0, false, false, 0xC2, 0x7D, 0x65},
      {2, 0x31, 0, false, false, 0xC3, 0x33, 0x1F87},
      {2, 0x31, 0, false, false, 0xC3, 0x38, 0x1FE7},
      {2, 0x31, 0, false, false, 0xC3, 0x75, 0x1FE7 | 0x7 | 0x65},
      {2, 0x31, 0, false, false, 0xC3, 0x7D, 0x3FE7 | 0x65},
      {2, 0x31, 1, false, false, 0xC3, 0x7D, (0x3FE7 | 0x65) & ~0x60},
      {2, 0x31, 0, false, false, 0xC4, 0x65, 0x7},
      {2, 0x31, 0, false, false, 0xC4, 0x75, 0x67},
      {2, 0x31, 0, false, false, 0xC1, 0x60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.op) << " " << int(c.operand));
    EXPECT_EQ(kv::TransportButtonMask(c.device, c.cassette, c.protect, c.reader, c.locating, c.op, c.operand), c.mask);
  }
}

TEST(DvTransportTables, TrackNumberFormats)
{
  struct Case {
    int format;
    int32_t number;
    Bytes bytes;
  };
  // Format 255 carries the number shifted left by one, low byte first: 300 becomes 600, 0x000258,
  // sent as 58 02 00. Format 23 is low byte first without the shift and loses bit 0x800000, so
  // 0x923456 gives 56 34 12. Format 15 is high byte first, its top byte 0x7A cut to 0x3A. Format 0
  // gives zeros.
  const Case cases[] = {
      {255, 300, {0x58, 0x02, 0x00}},
      {255, 0x123456, {0xAC, 0x68, 0x24}},
      {23, 0x923456, {0x56, 0x34, 0x12}},
      {15, 0x7A5678, {0x3A, 0x56, 0x78}},
      {0, 300, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t b[3] = {1, 1, 1};
    kv::EncodeTrackNumber(c.format, c.number, b);
    EXPECT_EQ(Bytes(b, b + 3), c.bytes) << c.format;
  }
}

TEST_F(DvTransport, CreationPausesTheTapeAndReadsTheDevice)
{
  make();
  EXPECT_EQ(cam->transportState(), std::make_pair(uint8_t(0xC3), uint8_t(0x7D)));
  EXPECT_EQ(transport->stateId(), 32);
  const auto r = sent();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().mode, ED_MODE_FREEZE);
  bool medium = false;
  for (const auto& q : r) medium = medium || q.frame == Bytes{0x01, 0x20, 0xDA, 0x7F, 0x7F};
  EXPECT_TRUE(medium);
  const kv::KVDvDeviceInfo i = info();
  EXPECT_EQ(i.deviceType, 2);
  EXPECT_EQ(i.cassetteType, 0x31);
  EXPECT_EQ(i.writeProtect, 0);
  EXPECT_EQ(i.frameDurationMs, 40);
  EXPECT_EQ(i.outputSignalMode, 0x80);
  EXPECT_EQ(i.inputSignalMode, 0x80);
  EXPECT_EQ(transport->refresh(nullptr), E_INVALIDARG);
  // A record too short for a word leaves it alone.
  kv::KVDvDeviceInfo small;
  // Twelve bytes end with cassetteType; writeProtect lies beyond them, so its 77 must survive a
  // refresh that otherwise succeeds.
  small.size = 12;
  small.writeProtect = 77;
  EXPECT_EQ(transport->refresh(&small), S_OK);
  EXPECT_EQ(small.cassetteType, 0x31);
  EXPECT_EQ(small.writeProtect, 77);
}

TEST_F(DvTransport, DeviceCassetteAndSignalModeDecideFormatTimingAndButtons)
{
  struct Case {
    const char* what;
    bool is625;
    bool reader;
    long deviceType;
    uint8_t cassette;
    int protectByte; // -1: as the tape is
    int outMode;     // -1: as the system gives
    int type, protect, frameMs, tracks, format, stopMask;
  };
  // The rows show what decides each result: the signal mode sets frame time and tracks (0xA4 gives
  // 40 ms and 4 tracks, 0x24 gives 33 ms and 12), the cassette type sets the track format, and
  // device type, cassette, protection and reader together set the button mask in stop.
  const Case cases[] = {
      {"625-line VCR", true, true, ED_DEVTYPE_VCR, 0x31, -1, -1, 2, 0, 40, 12, 255, 0x607F},
      {"write-protected", true, true, ED_DEVTYPE_VCR, 0x31, 0x61, -1, 2, 1, 40, 12, 255, 0x601F},
      {"protection unknown", true, true, ED_DEVTYPE_VCR, 0x31, 0x77, -1, 2, -1, 40, 12, 255, 0x601F},
      {"no timecode reader", true, false, ED_DEVTYPE_VCR, 0x12, 0x40, -1, 2, 0, 40, 12, 255, 0x207F},
      {"camera", true, true, ED_DEVTYPE_CAMERA, 0x31, -1, -1, 1, 0, 40, 12, 255, 0},
      {"D-VHS", true, true, ED_DEVTYPE_DVHS, 0x22, -1, -1, 3, 0, 40, 12, 15, 0x607F},
      {"cassette 0x60", true, true, ED_DEVTYPE_VCR, 0x60, -1, -1, 2, 0, 40, 12, 0, 0},
      {"525 lines", false, true, ED_DEVTYPE_VCR, 0x41, -1, -1, 2, 0, 33, 10, 23, 0x607F},
      {"HD 625", true, true, ED_DEVTYPE_VCR, 0x33, -1, 0xA4, 2, 0, 40, 4, 255, 0x607F},
      {"525 in a 625 mode's tracks", true, true, ED_DEVTYPE_VCR, 0x23, -1, 0x24, 2, 0, 33, 12, 15, 0x607F},
      {"unknown device type", true, true, 0, 0x99, -1, -1, 0, 0, 40, 12, 0, 0x607F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedCamcorder::Options o;
    o.is625 = c.is625;
    o.timecodeReader = c.reader;
    make(o, c.deviceType, [&](SimulatedCamcorder& cam) {
      cam.setMedium(c.cassette, c.protectByte < 0 ? std::nullopt : std::optional<uint8_t>(uint8_t(c.protectByte)));
      if (c.outMode >= 0) cam.setSignalModes(uint8_t(c.outMode), uint8_t(c.outMode));
    });
    const kv::KVDvDeviceInfo i = info();
    EXPECT_EQ(i.deviceType, c.type);
    EXPECT_EQ(i.cassetteType, c.cassette);
    EXPECT_EQ(i.writeProtect, c.protect);
    EXPECT_EQ(i.frameDurationMs, c.frameMs);
    EXPECT_EQ(transport->tracksPerFrame(), c.tracks);
    EXPECT_EQ(transport->trackFormat(), c.format);
    // Creation leaves the tape paused, which has another mask; the stop command brings it into the
    // state the stopMask column is written for.
    ASSERT_EQ(run(1), S_OK);
    EXPECT_EQ(transport->stateId(), 1);
    EXPECT_EQ(transport->buttonMask(), c.stopMask);
  }
}

TEST_F(DvTransport, AnInterimSignalModeIsAskedOnceMore)
{
  make();
  int mode = -1;
  cam->clearRequests();
  cam->setInterimAnswers(1);
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(transport->querySignalMode(true, &mode), S_OK);
  EXPECT_GE(t.elapsed(), 195);
  EXPECT_EQ(mode, 0x80);
  int asked = 0;
  for (const auto& q : sent()) asked += q.frame == Bytes{0x01, 0x20, 0x78, 0xFF};
  EXPECT_EQ(asked, 2);

  cam->setInterimAnswers(2);
  mode = -1;
  EXPECT_EQ(transport->querySignalMode(true, &mode), E_FAIL);
  EXPECT_EQ(mode, -1);
  // A device that never settles leaves both modes unknown (two queries at
  // creation, two more for the record), and unknown timing counts as 525.
  make({}, ED_DEVTYPE_VCR, [](SimulatedCamcorder& cam) { cam.setInterimAnswers(8); });
  // The eight interim answers set in make() are used up exactly here: four queries, each asked
  // twice. The forced answer below therefore meets a device with no interim answers left.
  const kv::KVDvDeviceInfo i = info();
  EXPECT_EQ(i.outputSignalMode, -1);
  EXPECT_EQ(i.inputSignalMode, -1);
  EXPECT_EQ(i.frameDurationMs, 33);
  EXPECT_EQ(transport->tracksPerFrame(), 10);
  // In AV/C a response code of 0x08 means not implemented. It comes back as a result of its own,
  // apart from the E_FAIL of a device that stays interim.
  cam->forceResponse(0x78, 0x08);
  EXPECT_EQ(transport->querySignalMode(true, &mode), E_NOTIMPL);
}

// Commands 1 and 32 to 36 go out as device modes, 2 to 31 as raw PLAY frames. Each round clears
// the request list first, so r.back() belongs to the command of that round.
TEST_F(DvTransport, CommandsReachTheDeviceAndRecordTheirState)
{
  make();
  for (int c = 1; c <= 36; ++c) {
    SCOPED_TRACE(c);
    cam->clearRequests();
    ASSERT_EQ(run(c), S_OK);
    const auto r = sent();
    ASSERT_FALSE(r.empty());
    if (c == 1 || c >= 32) {
      const long want = c == 1   ? ED_MODE_STOP
                        : c == 32 ? ED_MODE_FREEZE
                        : c == 33 ? ED_MODE_FF
                        : c == 34 ? ED_MODE_REW
                        : c == 35 ? ED_MODE_RECORD
                                  : ED_MODE_RECORD_FREEZE;
      EXPECT_EQ(r.back().mode, want);
    } else {
      // The operand is the state table read backwards: command 2 gives 0x31, command 8 gives 0x37,
      // command 10 gives 0x39, command 17 gives 0x41 and command 31 gives 0x4F. Commands 9 and 24
      // sit between the runs and have operands of their own, 0x75 and 0x65.
      const uint8_t m = c <= 8    ? uint8_t(0x31 + c - 2)
                        : c == 9  ? 0x75
                        : c <= 16 ? uint8_t(0x39 + c - 10)
                        : c <= 23 ? uint8_t(0x41 + c - 17)
                        : c == 24 ? 0x65
                                  : uint8_t(0x49 + c - 25);
      EXPECT_EQ(r.back().frame, (Bytes{0x00, 0x20, 0xC3, m}));
    }
    // State ids and command ids are one numbering. (A poll that crossed the
    // command may show the old state for one period.)
    for (int i = 0; i < 60 && transport->stateId() != c; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(transport->stateId(), c);
  }
  struct Step {
    int command, kind;
    long mode;
  };
  // Step kind 1 asks for a single step, kind 2 for the fastest play in that direction. A device
  // that accepts the fastest play needs one request and no repeat.
  for (const Step s : {Step{37, 1, ED_MODE_STEP_FWD}, Step{38, 1, ED_MODE_STEP_REV}, Step{37, 2, ED_MODE_PLAY_FASTEST_FWD},
                       Step{38, 2, ED_MODE_PLAY_FASTEST_REV}}) {
    cam->clearRequests();
    EXPECT_EQ(run(s.command, s.kind), S_OK);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].mode, s.mode);
    EXPECT_FALSE(transport->stepRepeating());
  }
  cam->clearRequests();
  // A step kind that is neither 1 nor 2 sends nothing and returns the code the caller put into
  // unsupported, here 0x1234.
  KVTransportCommand odd;
  odd.command = 37;
  odd.stepKind = 3;
  odd.unsupported = 0x1234;
  EXPECT_EQ(transport->command(odd), 0x1234);
  EXPECT_EQ(run(40), E_INVALIDARG);
  EXPECT_EQ(run(0), E_INVALIDARG);
  EXPECT_TRUE(sent().empty());
}

TEST_F(DvTransport, AFastStepWithoutFastestPlayRepeatsSingleStepsUntilTheNextCommand)
{
  make({}, ED_DEVTYPE_VCR, [](SimulatedCamcorder& cam) { cam.refuseMode(ED_MODE_PLAY_FASTEST_FWD); });
  cam->clearRequests();
  const auto steps = [&] {
    int n = 0;
    for (const auto& q : sent()) n += q.mode == ED_MODE_STEP_FWD;
    return n;
  };
  EXPECT_EQ(run(37, 2), S_OK);
  EXPECT_TRUE(transport->stepRepeating());
  ASSERT_GE(sent().size(), 2u);
  EXPECT_EQ(sent()[0].mode, ED_MODE_PLAY_FASTEST_FWD);
  EXPECT_EQ(steps(), 1);
  // Qt events are processed meanwhile, so a repeat driven by them can run. Three steps, counting
  // the immediate one, are a lower bound that a slow machine can still meet.
  spin(1150);
  const int repeated = steps();
  EXPECT_GE(repeated, 3);
  EXPECT_EQ(run(9), S_OK);
  EXPECT_FALSE(transport->stepRepeating());
  EXPECT_EQ(sent().back().frame, (Bytes{0x00, 0x20, 0xC3, 0x75}));
  spin(600);
  EXPECT_EQ(steps(), repeated);
}

TEST_F(DvTransport, LocateSendsTheTrackNumberOfTheTimecode)
{
  struct Case {
    const char* what;
    bool is625;
    uint8_t cassette;
    Bytes frame;
    int64_t position; // where the camcorder's tape stands then (from 7)
  };
  // One second is track 300 in the first three rows: 25 frames of 12 tracks, or 30 frames of 10.
  // The frame carries it in the format of its last byte: 600 low byte first for 0xFF (58 02 00),
  // 300 low byte first for 0x17 (2C 01 00), 300 high byte first for 0x0F (00 01 2C).
  const Case cases[] = {
      // 25 frames a second, 12 tracks: 00:00:01:00 is track 300, frame 25.
      {"625, format 255", true, 0x31, {0x00, 0x20, 0x52, 0x20, 0x58, 0x02, 0x00, 0xFF}, 25},
      // Drop-frame counting, 10 tracks: 30 frames, track 300.
      {"525, format 23", false, 0x41, {0x00, 0x20, 0x52, 0x20, 0x2C, 0x01, 0x00, 0x17}, 30},
      {"format 15", true, 0x22, {0x00, 0x20, 0x52, 0x20, 0x00, 0x01, 0x2C, 0x0F}, 25},
      // The device refuses a locate in no format: the tape stays.
      {"no format", true, 0x99, {0x00, 0x20, 0x52, 0x20, 0x00, 0x00, 0x00, 0x00}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedCamcorder::Options o;
    o.is625 = c.is625;
    make(o, ED_DEVTYPE_VCR, [&](SimulatedCamcorder& cam) { cam.setMedium(c.cassette); });
    cam->setPosition(7);
    cam->clearRequests();
    KVTransportCommand cmd;
    cmd.command = 39;
    cmd.seconds = 1;
    ASSERT_EQ(transport->command(cmd), S_OK);
    Bytes got;
    // The command may return before the locate frame has gone out, so the list is polled, for
    // about a second. The size and opcode tests pick the locate out of whatever else was sent.
    for (int i = 0; i < 200 && got.empty(); ++i) {
      for (const auto& q : sent())
        if (q.frame.size() == 8 && q.frame[2] == 0x52) got = q.frame;
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, c.frame);
    // A request shows only once answered: the tape stands on the frame and
    // reads back its track number.
    EXPECT_EQ(cam->position(), c.position);
    uint8_t atn[8] = {};
    ASSERT_EQ(transport->trackNumber(atn), S_OK);
    EXPECT_EQ(atn[4] | atn[5] << 8 | atn[6] << 16, c.position * transport->tracksPerFrame());
  }
}

TEST_F(DvTransport, TimecodeTrackNumberAndStatus)
{
  make();
  // Frame 1528 at 25 a second is one minute, one second and three frames; at 12 tracks a frame it
  // is track 18336.
  cam->setPosition(25 * 61 + 3);
  kv::KVTimecode tc;
  ASSERT_EQ(transport->timecode(&tc), S_OK);
  EXPECT_EQ(tc.hours, 0);
  EXPECT_EQ(tc.minutes, 1);
  EXPECT_EQ(tc.seconds, 1);
  EXPECT_EQ(tc.frames, 3);
  uint8_t atn[8] = {};
  ASSERT_EQ(transport->trackNumber(atn), S_OK);
  const uint32_t track = (25 * 61 + 3) * 12;
  EXPECT_EQ(atn[4] | atn[5] << 8 | atn[6] << 16 | uint32_t(atn[7]) << 24, track);

  kv::KVDvTransportStatus st;
  ASSERT_EQ(transport->status(&st), S_OK);
  EXPECT_EQ(st.stateId, transport->stateId());
  EXPECT_EQ(st.buttonMask, transport->buttonMask());
  EXPECT_EQ(st.seconds, 1);
  EXPECT_EQ(st.frames, 3);
  EXPECT_EQ(st.trackNumber[4] | st.trackNumber[5] << 8, int(track & 0xFFFF));
  kv::KVDvTransportStatus small;
  small.size = 12;
  small.seconds = 77;
  ASSERT_EQ(transport->status(&small), S_OK);
  EXPECT_EQ(small.seconds, 77);

  SimulatedCamcorder::Options o;
  o.timecodeReader = false;
  make(o);
  EXPECT_EQ(transport->timecode(&tc), E_NOTIMPL);
  EXPECT_EQ(transport->trackNumber(atn), E_NOTIMPL);
}

TEST_F(DvTransport, TeardownStopsTheTapeAndThePoller)
{
  make();
  ASSERT_EQ(run(9), S_OK);
  // The poller follows a change made at the device itself.
  cam->handleAvc({0x00, 0x20, 0xC4, 0x75}); // fast forward, far from the end
  for (int i = 0; i < 100 && transport->stateId() != 33; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(transport->stateId(), 33);
  cam->clearRequests();
  transport.reset();
  const auto r = sent();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().mode, ED_MODE_STOP);
  EXPECT_EQ(cam->transportState(), std::make_pair(uint8_t(0xC4), uint8_t(0x60)));
  // This count includes the state queries that sent() leaves out; a poller still alive would raise
  // it during the 450 ms.
  const size_t after = cam->requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_EQ(cam->requests().size(), after);

  // A locate still under way is waited for: its frame has reached the
  // device once the transport is gone.
  make();
  KVTransportCommand locate;
  locate.command = 39;
  locate.seconds = 2;
  ASSERT_EQ(transport->command(locate), S_OK);
  // The reset follows the command at once. The locate runs on a thread of its own, which the
  // teardown joins, so afterwards the list holds its frame without any polling. Two seconds at 25
  // frames end on frame 50.
  transport.reset();
  int located = 0;
  for (const auto& q : cam->requests()) located += q.frame.size() == 8 && q.frame[2] == 0x52;
  EXPECT_EQ(located, 1);
  EXPECT_EQ(cam->position(), 50);
}

} // namespace
