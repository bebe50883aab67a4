// The PKR200 MPEG board paths over simulated boards: the encoder block and
// sound block exchanged through the board's property set, the TV format and
// the demultiplexer's video pin by standard, the board chosen by display
// name, the picture controls and the video input through the crossbar, the
// capture graph recording the board's stream (read back by ffprobe), the
// playback graph ending at the board, a board gone mid-run, and teardown,
// alone and through the factory.
#include "klpkr200.h"
#include "klvideorenderer.h"
#include "kvgraphfactory.h"
#include "kvpkr200path.h"
#include "pathsfixture.h"
#include "standinfiles.h"

using namespace dvt;

namespace {

// Leaves the other fields at the struct's defaults, so a test that needs a size, a rate mode or
// bit rates sets them on the returned copy.
KVEncoderSettings settings(int configType, int standard)
{
  KVEncoderSettings e;
  e.configType = configType;
  e.standard = standard;
  return e;
}

// Tests either build a path by hand on the fixture's own graph (cap, pb) or let the factory build
// one on its graph (f). Both kinds find their board among the simulated devices, and the test
// keeps a shared pointer to that board to inspect what the path did to it.
class Pkr200 : public PathsTest {
protected:
  void SetUp() override
  {
    PathsTest::SetUp();
    board = addBoard({});
  }
  void TearDown() override
  {
    // The hand-built paths got a raw pointer to the fixture's graph, so they are disconnected and
    // destroyed here, before the base class's TearDown runs.
    if (f) f->teardownGraph();
    f.reset();
    if (cap) {
      cap->disconnectInternal();
      cap.reset();
    }
    if (pb) {
      pb->disconnectInternal();
      pb.reset();
    }
    // Runs after every test, including those that never called AddSimulatedHeron.
    RemoveSimulatedHeron();
    PathsTest::TearDown();
  }
  std::shared_ptr<SimulatedPkr200> addBoard(const SimulatedPkr200::Options& o)
  {
    auto b = std::make_shared<SimulatedPkr200>(o);
    AddSimulatedDevice(b->device());
    return b;
  }
  // Only the boards given are offered.
  void offerOnly(const std::vector<SimulatedPkr200::Options>& boards)
  {
    // This also withdraws the default board from SetUp. The member board still points at it, so
    // tests that call this must look at others instead.
    ClearSimulatedDevices();
    others.clear();
    // The boards are offered in list order, and the test of two matching names relies on that
    // order to know which one comes first.
    for (const auto& o : boards) others.push_back(addBoard(o));
  }
  KVPKR200CapPath* buildCapture(const KVEncoderSettings& e, const QString& device = QStringLiteral("pkr200"))
  {
    // Tables of rows call this repeatedly on one graph. The old path has to take its filters out
    // first, because the assignment below constructs the new path before it destroys the old one.
    if (cap) cap->disconnectInternal();
    if (!graph) makeGraph();
    cap = std::make_unique<KVPKR200CapPath>(graph.get());
    cap->setEncoderSettings(e);
    cap->setDeviceName(device);
    cap->setPreviewWidget(&widget);
    cap->setCaptureFile(file("cap.mpg"));
    cap->setSplitSize(0);
    // Comes after all the setters, since this call both builds the filters and does the exchange
    // with the board. Tests read the board's blocks straight after it without running the graph.
    cap->connectInternal();
    return cap.get();
  }
  void makeFactory()
  {
    f = std::make_unique<KVGraphFactory>();
    f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::shared_ptr<SimulatedPkr200> board;
  std::vector<std::shared_ptr<SimulatedPkr200>> others;
  std::unique_ptr<KVPKR200CapPath> cap;
  std::unique_ptr<KVPKR200PBPath> pb;
  std::unique_ptr<KVGraphFactory> f;
};

// --- the encoder exchange -------------------------------------------------------------------------

TEST_F(Pkr200, EncoderBlockByConfigurationTypeAndRateMode)
{
  // Reference copies of both blocks, taken before a path has touched the board. Words the path
  // must not change are compared with these.
  const std::array<uint32_t, 12> start = board->encoderBlock();
  const std::array<uint32_t, 8> audioStart = board->audioBlock();
  struct Row {
    int type, standard, vbr;
    int rate1, rate2, rate3;
    // Words 6 to 11 after the exchange.
    std::array<uint32_t, 6> words;
  };
  // The board's own two rate words, expected back wherever a row passes a rate of 0.
  const uint32_t kept = start[6], keptToo = start[7];
  // Words 6 and 7 are the rates, 8 the rate mode, 9 and 10 width and height. Types 1 to 4 ignore
  // the caller's 640x360, rates and rate mode: type 1 with vbr 1 still ends with 0 in word 8, and
  // type 2 with vbr 0 ends with 1. Their height follows the standard, as with type 1, which gives
  // 288 for standard 2 and 240 for standard 1.
  const Row rows[] = {
      {1, 2, 0, 0, 0, 0, {1150000, 1150000, 0, 352, 288, 1}},
      {1, 1, 1, 0, 0, 0, {1150000, 1150000, 0, 352, 240, 1}},
      {2, 2, 0, 0, 0, 0, {2376000, 2420000, 1, 480, 576, 0}},
      {3, 1, 0, 0, 0, 0, {4200000, 6000000, 1, 720, 480, 0}},
      {4, 2, 0, 0, 0, 0, {4200000, 6000000, 1, 720, 576, 0}},
      // Other types keep the caller's values; the rate mode picks the rates.
      {0, 2, 0, 3000000, 5, 7, {3000000, 3000000, 0, 640, 360, 0}},
      {0, 2, 1, 3000000, 2500000, 5000000, {2500000, 5000000, 1, 640, 360, 0}},
      // A rate of 0 leaves the board's word.
      {0, 2, 1, 3000000, 2500000, 0, {2500000, keptToo, 1, 640, 360, 0}},
      {0, 2, 0, 0, 2500000, 5000000, {kept, keptToo, 0, 640, 360, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " standard " << r.standard << " vbr " << r.vbr);
    // The exchange changes the block the board already holds, so each row must start from the same
    // one. Without this the last row would find 2500000 from the row before in word 6 instead of
    // the kept value.
    board->setEncoderBlock(start);
    KVEncoderSettings e = settings(r.type, r.standard);
    e.vbr = r.vbr;
    e.width = 640;
    e.height = 360;
    // With vbr 0 the first rate fills both words, so 3000000, 5, 7 gives 3000000 twice. With vbr 1
    // the second and third are used, so 3000000, 2500000, 5000000 gives 2500000 and 5000000.
    e.bitRate1 = r.rate1;
    e.bitRate2 = r.rate2;
    e.bitRate3 = r.rate3;
    buildCapture(e);
    const std::array<uint32_t, 12> block = board->encoderBlock();
    EXPECT_EQ(std::vector<uint32_t>(block.begin(), block.begin() + 6), std::vector<uint32_t>(start.begin(), start.begin() + 6))
        << "the driver's own words travel unchanged";
    EXPECT_EQ(std::vector<uint32_t>(block.begin() + 6, block.end()), std::vector<uint32_t>(r.words.begin(), r.words.end()));
    // The sound block: word 6 the sample rate, the rest as the board had it.
    std::array<uint32_t, 8> audio = board->audioBlock(), expected = audioStart;
    // The sound block is not reset between rows, so this also shows that repeated exchanges leave
    // its other seven words alone.
    expected[6] = 48000;
    EXPECT_EQ(audio, expected);
  }
}

// --- the standard: TV format and the video pin ----------------------------------------------------

TEST_F(Pkr200, StandardSetsTheTvFormatAndTheVideoPinsFrameTime)
{
  // Must be switched on before the path is built. Without it the chain has no "KV MPEG Video Dec",
  // as the filter list in the two-board test shows.
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder);
  ASSERT_TRUE(spindle.ok());
  struct Row {
    int standard;
    long tvFormat;
    int64_t frameTime;
    long height;
  };
  // Frame times are in units of 100 ns: 400000 is 40 ms or 25 frames a second, 333667 is about
  // 29.97. Standard 0 gets the PAL format and 576 lines but a frame time of 0.
  const Row rows[] = {{2, AnalogVideo_PAL_B, 400000, 576}, {1, AnalogVideo_NTSC_M, 333667, 480}, {0, AnalogVideo_PAL_B, 0, 576}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.standard);
    KVPKR200CapPath* p = buildCapture(settings(3, r.standard));
    EXPECT_EQ(board->tvFormat(), r.tvFormat);
    EXPECT_EQ(filterNames(graph.get()), "PKR200,SmartTee,MPEG2 Demux,KV MPEG Video Dec,Video Renderer,Dump");
    ASSERT_TRUE(p->demuxVideoOut);
    EXPECT_EQ(p->demuxVideoOut->Name(), "Video");
    MediaType mt;
    ASSERT_EQ(p->demuxVideoOut->ConnectionMediaType(&mt), S_OK);
    Mpeg2VideoInfo info;
    ASSERT_TRUE(mt.getFormat(&info));
    EXPECT_EQ(info.hdr.AvgTimePerFrame, r.frameTime);
    // Size and variable rate from the path's settings (type 3: 720 wide, bit rate 2).
    EXPECT_EQ(std::vector<long>({info.hdr.rcSource.right, info.hdr.rcSource.bottom, info.hdr.bmiHeader.biWidth,
                                 info.hdr.bmiHeader.biHeight, long(info.hdr.dwBitRate)}),
              std::vector<long>({720, r.height, 720, r.height, 4200000}));
    // One mapping is expected: 0xE0, the first video stream id of an MPEG program stream, routed
    // to the video pin.
    std::vector<StreamIdMapping> map;
    ASSERT_TRUE(p->videoStreamMap);
    p->videoStreamMap->EnumStreamIdMap(&map);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(std::vector<unsigned long>({map[0].streamId, map[0].content}), std::vector<unsigned long>({0xE0, 1}));
  }
  // Constant rate: bit rate 1 on the pin.
  KVEncoderSettings e = settings(0, 2);
  e.width = 352;
  e.height = 288;
  e.bitRate1 = 1500000;
  // A decoy: 9 would turn up on the pin if the path took the variable rate here, as it does for
  // type 3 above.
  e.bitRate2 = 9;
  buildCapture(e);
  MediaType mt;
  Mpeg2VideoInfo info;
  // The && chain stops at the first failure, so a missing pin is reported rather than
  // dereferenced.
  ASSERT_TRUE(cap->demuxVideoOut && cap->demuxVideoOut->ConnectionMediaType(&mt) == S_OK && mt.getFormat(&info));
  EXPECT_EQ(info.hdr.dwBitRate, 1500000u);
}

// --- the board by display name ----------------------------------------------------------------------

TEST_F(Pkr200, TheFirstOfTwoMatchingBoardsIsTakenAndNoneLeavesTheSourceOut)
{
  SimulatedPkr200::Options a, b;
  a.displayName = "@device:sim:pkr200-first";
  b.displayName = "@device:sim:pkr200-second";
  offerOnly({a, b});
  // A part of the display name is enough. "pkr200" is contained in both names, so the order of the
  // boards decides.
  buildCapture(settings(2, 1), QStringLiteral("pkr200"));
  EXPECT_EQ(filterNames(graph.get()), "PKR200,SmartTee,MPEG2 Demux,Video Renderer,Dump");
  EXPECT_EQ(others[0]->tvFormat(), AnalogVideo_NTSC_M);
  // Word 9 is the width: 480 is what type 2 writes, while 720 is what a simulated board starts
  // with. The pair therefore tells a configured board from an untouched one.
  EXPECT_EQ(others[0]->encoderBlock()[9], 480u);
  EXPECT_EQ(others[1]->encoderBlock()[9], 720u) << "the second board is left alone";
  cap->disconnectInternal();
  // The second by a name only it holds.
  buildCapture(settings(2, 2), QStringLiteral("pkr200-second"));
  EXPECT_EQ(others[1]->tvFormat(), AnalogVideo_PAL_B);
  cap->disconnectInternal();

  // No board of that name: the rest is built without a source, and nothing answers.
  buildCapture(settings(2, 2), QStringLiteral("no such board"));
  // Joined with ||, so a single interface left set is enough to fail.
  EXPECT_FALSE(cap->device || cap->crossbar || cap->propertySet || cap->procAmp || cap->analogDecoder);
  EXPECT_EQ(filterNames(graph.get()), "SmartTee,MPEG2 Demux,Video Renderer,Dump");
  long v = 0, lo = 0, hi = 0;
  for (long id = 1; id <= 6; ++id) EXPECT_FALSE(cap->deviceProperty(id, v, lo, hi)) << id;
  // Nothing can be read back here; the call just has to be harmless without a device.
  cap->setDeviceProperty(5, 2);
  cap->disconnectInternal();
  cap->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
}

// --- properties ------------------------------------------------------------------------------------------

TEST_F(Pkr200, PicturePropertiesAndTheVideoInputThroughTheCrossbar)
{
  // The order is minimum, maximum, value, and the index is one below the property id: index 0 is
  // read back as id 1 with value 33 in the range -10 to 90.
  board->setProcAmp(0, {-10, 90, 33});
  board->setProcAmp(1, {0, 200, 150});
  board->setProcAmp(2, {-5, 5, -2});
  board->setProcAmp(3, {1, 99, 50});
  buildCapture(settings(1, 1));
  ASSERT_TRUE(cap->crossbar) << "found upstream of the capture pin";
  struct Read {
    long id;
    bool ok;
    long value, minimum, maximum;
  };
  // Id 5 is the video input, numbered one above the board's routed input, so route 0 reads as 1.
  // Its minimum of 3 and maximum of -1 are not an ordered range, and a caller must not clamp to
  // them.
  const Read reads[] = {{1, true, 33, -10, 90}, {2, true, 150, 0, 200}, {3, true, -2, -5, 5}, {4, true, 50, 1, 99},
                        {5, true, 1, 3, -1},    {6, false, 0, 0, 0},    {7, false, 0, 0, 0},  {0, false, 0, 0, 0}};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.id);
    // No row expects -99, so an output the call forgot to fill cannot pass for a right answer.
    long v = -99, lo = -99, hi = -99;
    EXPECT_EQ(cap->deviceProperty(r.id, v, lo, hi), r.ok);
    if (r.ok) {
      EXPECT_EQ(std::vector<long>({v, lo, hi}), std::vector<long>({r.value, r.minimum, r.maximum}));
    }
  }
  // Writes: picture values through the property set; the input by the crossbar.
  struct Write {
    long id, value;
    long brightness, routed;
  };
  // The rows run in order on one board, and each lists the whole state afterwards. 500 lies
  // outside -10 to 90, so brightness stays 77. Input 2 is chosen just before the 9 so that the
  // fall back to route 0 is visible, and the unknown id 6 changes nothing.
  const Write writes[] = {{1, 77, 77, 0}, {1, 500, 77, 0} /* out of range: refused */, {5, 2, 77, 1},
                          {5, 1, 77, 0},  {5, 2, 77, 1},   {5, 9, 77, 0},  {6, 5, 77, 0}};
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message() << "id " << w.id << " value " << w.value);
    cap->setDeviceProperty(w.id, w.value);
    EXPECT_EQ(board->procAmp(0).value, w.brightness);
    EXPECT_EQ(board->routedInput(), w.routed);
  }
  cap->setDeviceProperty(3, 4);
  EXPECT_EQ(board->procAmp(2).value, 4);
  // Changed on the board behind the path's back, so the read below must ask the crossbar rather
  // than repeat the last value set.
  board->setRoutedInput(1);
  long v = 0, lo = 0, hi = 0;
  EXPECT_TRUE(cap->deviceProperty(5, v, lo, hi));
  EXPECT_EQ(v, 2) << "S-Video";

  cap->disconnectInternal();
  EXPECT_FALSE(cap->deviceProperty(1, v, lo, hi)) << "after teardown";
  // 5 lies within brightness's range, so a path still attached to the board would have changed the
  // 77 checked next.
  cap->setDeviceProperty(1, 5);
  EXPECT_EQ(board->procAmp(0).value, 77);
}

// Picture controls and video input depend on separate parts of the board, so losing one must not
// silence the other. Each row removes one of them.
TEST_F(Pkr200, BoardsWithoutProcAmpOrCrossbarAnswerWhatTheyHave)
{
  struct Row {
    bool procAmp, crossbar;
    bool brightness, input;
  };
  for (const Row& r : {Row{false, true, false, true}, Row{true, false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "proc amp " << r.procAmp << " crossbar " << r.crossbar);
    SimulatedPkr200::Options o;
    o.procAmp = r.procAmp;
    o.crossbar = r.crossbar;
    offerOnly({o});
    // Input 1 is routed beforehand so that setting property 5 to 1, which means route 0, shows a
    // change when there is a crossbar and none when there isn't.
    others[0]->setRoutedInput(1);
    buildCapture(settings(1, 2));
    EXPECT_TRUE(cap->propertySet) << "the property set is there either way";
    long v = 0, lo = 0, hi = 0;
    EXPECT_EQ(cap->deviceProperty(1, v, lo, hi), r.brightness);
    EXPECT_EQ(cap->deviceProperty(5, v, lo, hi), r.input);
    cap->setDeviceProperty(5, 1);
    EXPECT_EQ(others[0]->routedInput(), r.input ? 0 : 1) << "without a crossbar nothing is routed";
    // The encoder is set up all the same.
    EXPECT_EQ(others[0]->encoderBlock()[11], 1u);
    cap->disconnectInternal();
    cap->disconnectInternal();
    EXPECT_EQ(filterNames(graph.get()), "");
  }
}

// --- capture --------------------------------------------------------------------------------------------

TEST_F(Pkr200, FactoryCaptureRecordsTheBoardsStreamThroughDump)
{
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder);
  ASSERT_TRUE(spindle.ok());
  makeFactory();
  // The second argument is the configuration type and the fourth the standard. Type 2 with
  // standard 2 is what makes ffprobe report 480x576 at 25 frames a second below.
  f->setEncoderSettings(0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // The path replaces the extension: the recording is looked for in take.mpg, and take.avi must
  // not appear.
  const QString out = file("take.avi");
  f->buildPath(KVGraphFactory::PKR200Capture, "pkr200", "", out);
  KVPKR200CapPath* p = f->pkrCapturePath;
  ASSERT_TRUE(p);
  EXPECT_EQ(f->currentPath, static_cast<KVFilterBase*>(p));
  EXPECT_EQ(p->objectName(), "dshow pkr200 to file capture path");
  EXPECT_STREQ(p->metaObject()->className(), "KVPKR200CapPath");
  EXPECT_EQ(filterNames(f->graph), "PKR200,SmartTee,MPEG2 Demux,KV MPEG Video Dec,Video Renderer,Dump");
  // The tee hands the board's stream to Dump as it comes. Demultiplexer and decoder sit on the
  // preview branch alone, so the file holds the board's own multiplexed stream.
  EXPECT_EQ(connections(f->graph),
            std::vector<std::string>({"PKR200.Capture>SmartTee.Input", "SmartTee.Capture>Dump.Input",
                                      "SmartTee.Preview>MPEG2 Demux.MPEG-2 Stream", "MPEG2 Demux.Video>KV MPEG Video Dec.In",
                                      "KV MPEG Video Dec.Out>Video Renderer.Input"}));
  // Started: paused, capture off and preview on, running.
  long s = -1;
  f->graphState(&s);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(std::vector<int>({p->captureOn, p->previewOn}), std::vector<int>({0, 1}));
  // The factory's properties come from this path.
  long v = 0, lo = 0, hi = 0;
  EXPECT_TRUE(f->deviceProperty(2, v, lo, hi));
  EXPECT_EQ(v, board->procAmp(1).value);
  f->setDeviceProperty(5, 2);
  EXPECT_EQ(board->routedInput(), 1);

  auto* renderer = static_cast<Filter*>(p->renderer);
  // Three pictures shown while capture is still off prove that the preview branch runs without the
  // recording branch.
  ASSERT_TRUE(runUntil([&] { return VideoRendererCounts(renderer).shown >= 3; })) << "no preview";
  screenshot("pkr200_capture_preview.png");
  // Bytes delivered before recording. The file may be no larger than what was delivered after this
  // point, which would fail if preview data had been written too.
  const int64_t beforeCapture = board->delivered();
  f->startCapture();
  EXPECT_EQ(p->captureOn, 1);
  // Waits for 200000 more bytes, well above the 100000 the file must exceed, so data still in
  // flight at the stop does not matter.
  ASSERT_TRUE(runUntil([&] { return board->delivered() > beforeCapture + 200000; }));
  f->stopGraph();
  // The file is examined after the graph has stopped and the path is gone. The local pointers p
  // and renderer are not used past this line.
  f->teardownPath();
  EXPECT_FALSE(f->pkrCapturePath || f->currentPath);
  EXPECT_EQ(filterNames(f->graph), "");
  EXPECT_FALSE(f->deviceProperty(2, v, lo, hi));

  const QString mpg = file("take.mpg");
  ASSERT_GT(QFileInfo(mpg).size(), 100000);
  EXPECT_LE(QFileInfo(mpg).size(), board->delivered() - beforeCapture) << "only what came once capture was on";
  EXPECT_EQ(command::run("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + q(mpg)), "mpeg\n");
  // Configuration type 2 in PAL, as the board's block holds it.
  EXPECT_EQ(probe(mpg, "v:0", "codec_name,width,height,r_frame_rate"), "mpeg2video\n480\n576\n25/1");
  EXPECT_EQ(probe(mpg, "a:0", "codec_name,sample_rate"), "mp2\n48000");
  // Recording starts mid-stream, perhaps mid-GOP: its pictures are counted, not decoded.
  const std::string frames = command::run("ffprobe -v quiet -select_streams v:0 -count_packets -show_entries "
                                          "stream=nb_read_packets -of csv=p=0 " + q(mpg));
  EXPECT_GE(std::atoi(frames.c_str()), 5) << frames;
  EXPECT_FALSE(QFileInfo::exists(out)) << "only the .mpg is written";
}

// Uses a hand-built path so the test can read the graph's events itself and try a second build
// after the loss.
TEST_F(Pkr200, ABoardGoneMidRunStopsDeliveringAndTearsDownCleanly)
{
  buildCapture(settings(1, 2));
  cap->setStreams(1, 1);
  graph->setGraphState(2);
  // Makes sure the stream is really flowing, so that the unplugging interrupts a delivery in
  // progress.
  ASSERT_TRUE(runUntil([&] { return board->delivered() > 20000; }));
  // The graph reads its own events (its poll may run in the loop below).
  bool lost = false;
  // Connected before the unplugging, because the graph's poll may pick the event up inside the
  // loop below. The |= keeps a later event of another kind from clearing the flag.
  QObject::connect(graph.get(), &KVGraphBase::graphEvent, [&](long code, long, long) { lost |= code == EC_DEVICE_LOST; });
  board->unplug();
  // What was on its way as the board went may still land.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The baseline is taken after the pause. The loop then moves the clock on by 20 steps of 40 ms,
  // 800 ms in all, in which a live board would have delivered more.
  const int64_t atLoss = board->delivered();
  for (int i = 0; i < 20; ++i) {
    AdvanceClock(40);
    QApplication::processEvents();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(board->delivered(), atLoss);
  // Fetches events the poll has not yet read, so the check does not depend on the poll having run.
  graph->readEvents();
  EXPECT_TRUE(lost);
  graph->setGraphState(0);
  cap->disconnectInternal();
  cap->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
  // A board that is gone is not bound again.
  buildCapture(settings(1, 2));
  EXPECT_FALSE(cap->device);
}

// --- playback ------------------------------------------------------------------------------------------

TEST_F(Pkr200, FactoryPlaybackEndsAtTheBoardFoundByDisplayName)
{
  ASSERT_TRUE(AddSimulatedHeron()) << "the transform and multiplexer";
  const QString source = mpegFile("play.mpg");
  // The flags are combined, so this one file offers both decoders; the splitter comes from the
  // other. All three are needed for the full filter list below.
  HeronStandIn spindle("spindle", heronstandin::VideoDecoder | heronstandin::AudioDecoder);
  HeronStandIn gantry("gantry", heronstandin::Splitter);
  ASSERT_TRUE(spindle.ok() && gantry.ok());
  makeFactory();
  f->buildPath(KVGraphFactory::PKR200Playback, "pkr200", source, "");
  KVPKR200PBPath* p = f->pkrPlaybackPath;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->objectName(), "dshow file to pkr200 playback path");
  EXPECT_STREQ(p->metaObject()->className(), "KVPKR200PBPath");
  EXPECT_TRUE(p->propertySet);
  EXPECT_EQ(filterNames(f->graph), "Async File Reader,KV MPEG Split,VideoTee,AudioTee,KV MPEG Video Decoder,"
                                   "Video Renderer,KV MPEG Audio Decoder,ACM Wrapper,Heron XFormDeadCafe,Heron Muxer,PKR200");
  const std::vector<std::string> joined = connections(f->graph);
  // Eleven filters joined as a plain tree would need at most 10 links, so 12 shows that branches
  // rejoin on the way to the board. Just the four links that matter most are named.
  EXPECT_EQ(joined.size(), 12u);
  for (const char* c : {"Async File Reader.Output>KV MPEG Split.Input", "KV MPEG Split.Video>VideoTee.Input",
                        "KV MPEG Split.Audio>AudioTee.Input", "Heron Muxer.Out>PKR200.Playback"})
    EXPECT_NE(std::find(joined.begin(), joined.end(), c), joined.end()) << c;
  long s = -1;
  // Unlike the capture path, which is already running once built, playback has to be started by
  // the caller, as happens below.
  f->graphState(&s);
  EXPECT_EQ(s, 0) << "left stopped";
  EXPECT_EQ(std::vector<int>({p->captureOn, p->previewOn}), std::vector<int>({1, 1}));
  long v = 0, lo = 0, hi = 0;
  EXPECT_FALSE(f->deviceProperty(1, v, lo, hi)) << "only capture paths answer";

  f->setGraphState(2);
  // The reference is the source's video stream copied out without re-encoding, so the board's
  // bytes can be compared with it exactly.
  const std::string es = command::run("ffmpeg -v error -i " + q(source) + " -map 0:v -c copy -f mpeg2video -");
  ASSERT_FALSE(es.empty());
  // Video is awaited in full, while for sound it is enough that some has arrived.
  ASSERT_TRUE(waitFor([&] { return board->playedVideo().total >= int64_t(es.size()) && board->playedAudio().total > 0; }))
      << board->playedVideo().total << " of " << es.size();
  f->stopGraph();
  // Equality covers the length too, so extra or repeated video bytes would fail as well as altered
  // ones.
  EXPECT_TRUE(board->playedVideo().bytes == std::vector<uint8_t>(es.begin(), es.end())) << "the video, untouched";
  f->teardownPath();
  EXPECT_EQ(filterNames(f->graph), "");
  EXPECT_FALSE(f->pkrPlaybackPath || f->currentPath);
}

TEST_F(Pkr200, PlaybackWithoutTheBoardBuildsTheRest)
{
  ASSERT_TRUE(AddSimulatedHeron());
  const QString source = mpegFile("rest.mpg", "176x144", 5);
  if (!graph) makeGraph();
  pb = std::make_unique<KVPKR200PBPath>(graph.get());
  pb->setSourceFile(source);
  pb->setDeviceName(QStringLiteral("no such board"));
  pb->connectInternal();
  EXPECT_FALSE(pb->device || pb->propertySet);
  EXPECT_EQ(filterNames(graph.get()),
            "Async File Reader,VideoTee,AudioTee,Video Renderer,ACM Wrapper,Heron XFormDeadCafe,Heron Muxer");
  // Passes both when the muxer's output pin was not kept and when it is there but joined to
  // nothing.
  EXPECT_FALSE(pb->muxerOut && pb->muxerOut->ConnectedTo()) << "the graph ends at the muxer";
  pb->disconnectInternal();
  // The second call finds nothing left to remove and must do no harm. TearDown adds a third.
  pb->disconnectInternal();
  EXPECT_EQ(filterNames(graph.get()), "");
}

} // namespace
