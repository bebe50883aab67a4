// The simulated DV camcorder and the DV multiplexer: frames that ffprobe
// reads as DV of either system with their timecode, the tape's ends, AV/C
// frames of the wrong length, the camcorder as reference clock, and "DV Mux"
// writing separate sound into the frames it records.
#include "dvnodes.h"
#include "kldvaudio.h"
#include "kldvcodec.h"
#include "testhome.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace dvt;

namespace {

std::string run(const std::string& command)
{
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

class SimCamcorder : public CamcorderTest {};

// Frames as they reach a capture path, written out as a raw DV file.
TEST_F(SimCamcorder, PlayedFramesAreDvOfTheirSystemWithTheTapePositionAsTimecode)
{
  struct Row {
    bool is625;
    const char* expected;
  };
  const Row rows[] = {
      {true, "dvvideo,720,576,25/1\npcm_s16le,48000,2,0/0\n01:01:01:00\n"},
      {false, "dvvideo,720,480,30000/1001\npcm_s16le,48000,2,0/0\n01:01:01:00\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.is625);
    TearDown();
    SetUp();
    SimulatedCamcorder::Options o;
    o.is625 = r.is625;
    auto cam = addCamcorder(o);
    makeGraph();
    auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
    node->setDeviceName(kCamName);
    SinkNode sink(graph.get(), node.get());
    build({node.get(), &sink});
    cam->setPosition(3661 * cam->fps());
    node->setState(ED_MODE_PLAY, 0);
    graph->setGraphState(2);
    play(*cam, 3);
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), r.is625 ? 144000u : 120000u);
    EXPECT_EQ(cam->position(), 3661 * cam->fps() + 3);

    const std::string path = tavTestHome() + "/played.dv";
    {
      std::ofstream f(path, std::ios::binary);
      for (const auto& fr : frames) f.write(reinterpret_cast<const char*>(fr.data()), std::streamsize(fr.size()));
    }
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate,channels"
            " -show_entries format_tags=timecode -of csv=p=0 '" + path + "'");
    EXPECT_EQ(probe, r.expected);

    // The picture moves and the sound is there, in both channels.
    kldv::Decoder dec;
    const int h = r.is625 ? 576 : 480;
    std::vector<uint8_t> a(720 * size_t(h) * 4), b(a.size());
    dec.decode(frames[0].data(), int(frames[0].size()), a.data(), 720 * 4, 720, h);
    dec.decode(frames[1].data(), int(frames[1].size()), b.data(), 720 * 4, 720, h);
    EXPECT_NE(a, b);
    klio::DvFrameAudio audio;
    audio.frame = const_cast<uint8_t*>(frames[1].data());
    std::vector<uint8_t> pcm(klio::DvFrameAudio::kOutputBytes);
    const int bytes = audio.extractAudio(pcm.data());
    EXPECT_EQ(bytes, r.is625 ? 1920 * 4 : 1602 * 4);
    int peakL = 0, peakR = 0;
    for (int i = 0; i + 3 < bytes; i += 4) {
      peakL = std::max(peakL, std::abs(int(int16_t(pcm[size_t(i)] | pcm[size_t(i) + 1] << 8))));
      peakR = std::max(peakR, std::abs(int(int16_t(pcm[size_t(i) + 2] | pcm[size_t(i) + 3] << 8))));
    }
    EXPECT_GT(peakL, 7000);
    EXPECT_GT(peakR, 7000);
    graph->setGraphState(0);
    tearDown({node.get(), &sink});
  }
}

// For a person trying the tools: with the running clock the device's own
// thread plays the tape out while the graph runs, and stops with it.
TEST_F(SimCamcorder, WithTheRunningClockTheTapePlaysByItself)
{
  SetClockManual(false);
  auto cam = addCamcorder();
  makeGraph();
  auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
  node->setDeviceName(kCamName);
  SinkNode sink(graph.get(), node.get());
  build({node.get(), &sink});
  node->setState(0x3004, 0x00000200); // 00:00:02:00, frame 50
  node->setState(ED_MODE_PLAY, 0);
  graph->setGraphState(2);
  for (int i = 0; i < 1000 && sink.frames().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  graph->setGraphState(0);
  const auto got = sink.frames();
  ASSERT_GE(got.size(), 3u);
  // Consecutive frames of the tape from about where it was put (it may
  // have moved on before the graph ran).
  int64_t first = 50;
  while (first < 150 && !(got[0] == cam->frameAt(first))) ++first;
  ASSERT_LT(first, 150);
  for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(got[i] == cam->frameAt(first + int64_t(i))) << i;
  const size_t stopped = got.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sink.frames().size(), stopped);
  tearDown({node.get(), &sink});
}

// What TAV_SIMULATED_DEVICES=1 offers a person: a camcorder with a tape
// that the node drives (in a fresh process: the setting is read once).
bool offeredCamcorderPlays()
{
  std::unique_ptr<KVWDMCaptureDeviceInfoList> list(gGetWDMCaptureDeviceInfoList(22, 14));
  KVGraphBase graph(list.get());
  graph.createGraph();
  KVWDMCaptureFilter node(&graph);
  node.setDeviceName(list && list->size() == 1 ? list->at(0)->displayName : QString("none"));
  node.createFilters();
  node.setState(ED_MODE_PLAY, 0);
  long mode = 0;
  long state = 0;
  node.transportState(&mode, &state);
  const bool ok =
      node.deviceClass == KVClassDV && node.transport && node.timecodeReader && mode == 0x30C3 && state == 0x75;
  node.destroyFilters();
  graph.destroyGraph();
  return ok;
}

TEST(SimCamcorderOffered, TheEnvironmentOffersACamcorderWithATape)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TAV_SIMULATED_DEVICES", "1", 1);
  EXPECT_EXIT(std::exit(offeredCamcorderPlays() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  unsetenv("TAV_SIMULATED_DEVICES");
}

TEST_F(SimCamcorder, WindingStopsAtTheEndsOfTheTape)
{
  SimulatedCamcorder::Options o;
  o.tapeFrames = 1000;
  auto cam = addCamcorder(o);
  struct Row {
    int64_t from;
    std::vector<uint8_t> command;
    int periods;
    int64_t to;
  };
  const Row rows[] = {
      {120, {0x00, 0x20, 0xC4, 0x65}, 2, 20},   // rewind, 50 a period
      {120, {0x00, 0x20, 0xC4, 0x65}, 3, 0},    // ... to the start
      {900, {0x00, 0x20, 0xC4, 0x75}, 5, 999},  // fast forward to the end
      {2, {0x00, 0x20, 0xC3, 0x65}, 5, 0},      // reverse play
      {997, {0x00, 0x20, 0xC3, 0x75}, 5, 999},  // play
      {10, {0x00, 0x20, 0xC3, 0x31}, 8, 12},    // slowest forward: a quarter speed
  };
  for (const Row& r : rows) {
    cam->setPosition(r.from);
    EXPECT_EQ(cam->handleAvc(r.command)[0], avc::ACCEPTED);
    play(*cam, r.periods);
    EXPECT_EQ(cam->position(), r.to) << r.from;
    const bool atEnd = r.to == 0 || r.to == 999;
    if (atEnd) {
      EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_WIND, avc::STOP));
    }
    cam->handleAvc({0x00, 0x20, 0xC4, 0x60});
  }
}

TEST_F(SimCamcorder, AvcFramesOfTheWrongShapeAreRefused)
{
  auto cam = addCamcorder();
  makeGraph();
  auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
  node->setDeviceName(kCamName);
  node->createFilters();
  ASSERT_NE(node->transport, nullptr);
  uint8_t frame[kRawAvcFrameBytes] = {0x01, 0x20, 0xD0, 0x7F};
  for (long length : {-1L, 0L, 2L, long(kRawAvcFrameBytes) + 1, 100000L}) {
    long value = length;
    EXPECT_EQ(node->transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &value, frame), E_INVALIDARG) << length;
  }
  EXPECT_TRUE(cam->requests().empty());
  long value = 4;
  EXPECT_EQ(node->transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &value, nullptr), E_POINTER);
  EXPECT_EQ(node->transport->GetTransportBasicParameters(5000, &value, frame), E_NOTIMPL);

  struct Row {
    std::vector<uint8_t> command;
    uint8_t response;
  };
  const Row rows[] = {
      {{0x00, 0x20, 0xC3}, avc::NOT_IMPLEMENTED},             // no operand: not a play mode
      {{0x00, 0x21, 0xC3, 0x75}, avc::NOT_IMPLEMENTED},       // another subunit
      {{0x00, 0x20, 0x99, 0x00}, avc::NOT_IMPLEMENTED},       // unknown opcode
      {{0x03, 0x20, 0xD0, 0x7F}, avc::NOT_IMPLEMENTED},       // notify
      {{0x01, 0x20, 0x52, 0x71}, avc::NOT_IMPLEMENTED},       // track number inquiry cut short
      {{0x00, 0x20, 0x52, 0x20, 0x10}, avc::NOT_IMPLEMENTED}, // locate cut short
  };
  for (const Row& r : rows) {
    const auto answer = cam->handleAvc(r.command);
    ASSERT_EQ(answer.size(), r.command.size());
    EXPECT_EQ(answer[0], r.response);
  }
  EXPECT_TRUE(cam->handleAvc({0x00, 0x20}).empty());
  node->destroyFilters();
}

TEST_F(SimCamcorder, ItsClockCanBeTheGraphsReferenceClock)
{
  addCamcorder();
  makeGraph();
  auto node = std::make_unique<KVWDMCaptureFilter>(graph.get());
  node->setDeviceName(kCamName);
  node->createFilters();
  graph->setReferenceClock(node->device);
  IMediaFilter* mf = nullptr;
  graph->queryInterface(&mf, graph->graph, IID_IMediaFilter);
  IReferenceClock* clock = nullptr;
  ASSERT_EQ(mf->GetSyncSource(&clock), S_OK);
  ASSERT_NE(clock, nullptr);
  AdvanceClock(1234);
  int64_t t = 0;
  clock->GetTime(&t);
  EXPECT_EQ(t, ClockTime());
  clock->Release();
  mf->SetSyncSource(nullptr);
  graph->releaseInterface(&mf);
  node->destroyFilters();
}

// 16-bit stereo, a ramp per channel, never the 16-bit error code.
std::vector<uint8_t> ramp(int samples, int seed)
{
  std::vector<uint8_t> pcm(size_t(samples) * 4);
  for (int i = 0; i < samples; ++i) {
    const auto l = int16_t((i * 7 + seed) % 30000 - 15000), r = int16_t(-l);
    uint8_t* p = &pcm[size_t(i) * 4];
    p[0] = uint8_t(l), p[1] = uint8_t(uint16_t(l) >> 8), p[2] = uint8_t(r), p[3] = uint8_t(uint16_t(r) >> 8);
  }
  return pcm;
}

std::vector<uint8_t> soundOf(std::vector<uint8_t> frame)
{
  klio::DvFrameAudio audio;
  audio.frame = frame.data();
  std::vector<uint8_t> pcm(klio::DvFrameAudio::kOutputBytes);
  const int n = audio.extractAudio(pcm.data());
  pcm.resize(size_t(std::max(n, 0)));
  return pcm;
}

TEST_F(SimCamcorder, DvMuxRecordsTheSeparateSoundIntoEachFrame)
{
  auto cam = addCamcorder();
  makeGraph();
  UpstreamNode up(graph.get(), {dvVideo(), pcm48k()});
  KVWDMCaptureFilter node(graph.get(), &up, 0, &up, 1);
  node.setDeviceName(kCamName);
  build({&up, &node});
  ASSERT_NE(node.dvMux, nullptr);
  node.setState(0x30C2, avc::RECORD);
  graph->setGraphState(2);
  const auto video0 = cam->frameAt(300), video1 = cam->frameAt(301), video2 = cam->frameAt(302);
  const auto sound0 = ramp(1920, 1), sound1 = ramp(1920, 2), sound2 = ramp(1000, 3);
  PushFilter* src = up.filter();
  // The picture before its sound, then the sound before its picture.
  ASSERT_EQ(src->pin(0)->push(video0), S_OK);
  EXPECT_FALSE(cam->recordedAt(0)); // waits for its sound
  ASSERT_EQ(src->pin(1)->push(sound0), S_OK);
  EXPECT_TRUE(cam->recordedAt(0));
  ASSERT_EQ(src->pin(1)->push(sound1), S_OK);
  ASSERT_EQ(src->pin(0)->push(video1), S_OK);
  // The last frame with too little sound goes out padded at the end.
  ASSERT_EQ(src->pin(1)->push(sound2), S_OK);
  ASSERT_EQ(src->pin(0)->push(video2), S_OK);
  EXPECT_FALSE(cam->recordedAt(2));
  src->pin(0)->DeliverEndOfStream();
  src->pin(1)->DeliverEndOfStream();
  EXPECT_EQ(cam->position(), 3);

  EXPECT_EQ(soundOf(cam->frameAt(0)), sound0);
  EXPECT_EQ(soundOf(cam->frameAt(1)), sound1);
  auto padded = sound2;
  padded.resize(1920 * 4, 0);
  EXPECT_EQ(soundOf(cam->frameAt(2)), padded);
  // The picture is the one sent: the video blocks are untouched.
  kldv::Decoder dec;
  std::vector<uint8_t> a(720 * 576 * 4), b(a.size());
  const auto recorded = cam->frameAt(1);
  dec.decode(recorded.data(), int(recorded.size()), a.data(), 720 * 4, 720, 576);
  dec.decode(video1.data(), int(video1.size()), b.data(), 720 * 4, 720, 576);
  EXPECT_EQ(a, b);
  graph->setGraphState(0);
  tearDown({&up, &node});
}

TEST_F(SimCamcorder, OnlyWholeFramesOfItsSystemAreRecorded)
{
  auto cam = addCamcorder();
  makeGraph();
  UpstreamNode up(graph.get(), {dvInterleaved()});
  KVWDMCaptureFilter node(graph.get(), &up, 0);
  node.setDeviceName(kCamName);
  build({&up, &node});
  graph->setGraphState(2);
  const auto frame = cam->frameAt(50);
  // Not recording yet: nothing is written.
  up.filter()->pin(0)->push(frame);
  node.setState(0x30C2, avc::RECORD);
  up.filter()->pin(0)->push(std::vector<uint8_t>(frame.begin(), frame.begin() + 1000));
  up.filter()->pin(0)->push(std::vector<uint8_t>(120000, 0)); // a 525-line frame on a 625-line tape
  EXPECT_EQ(cam->position(), 0);
  EXPECT_FALSE(cam->recordedAt(0));
  node.setState(0x30C2, avc::RECORD_PAUSE);
  up.filter()->pin(0)->push(frame);
  EXPECT_FALSE(cam->recordedAt(0));
  node.setState(0x30C2, avc::RECORD);
  up.filter()->pin(0)->push(frame);
  EXPECT_TRUE(cam->recordedAt(0));
  graph->setGraphState(0);
  tearDown({&up, &node});
}

} // namespace
