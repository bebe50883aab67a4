// The graph factory: the settings it keeps between paths, the input checks
// of each path type, one graph and one path at a time, the debug lines of
// its refusals and null answers, the encoder presets, tape commands and
// reports through the tool window's connections, and each path type end to
// end with the simulated camcorder, its files read back by ffprobe and
// ffmpeg.
#include "klvideorenderer.h"
#include "kvgraphfactory.h"
#include "klexportgraph.h"
#include "kvpaths.h"
#include "pathsfixture.h"

using namespace dvt;

namespace {

class Factory : public PathsTest {
protected:
  void TearDown() override
  {
    if (f) f->teardownGraph();
    f.reset();
    PathsTest::TearDown();
  }
  // A factory with the DV tools' device list and a graph connected to side.
  void makeFactory()
  {
    f = std::make_unique<KVGraphFactory>();
    f->refreshDeviceInfoList(6, 14);
    f->buildGraph(0, &widget, 0, 0, &side, SIGNAL(command(long, long)), &side, SLOT(state(long, long)), &side,
                  SLOT(timecode(long)));
  }
  long state()
  {
    long s = -7;
    f->graphState(&s);
    return s;
  }
  // Type 0 from tape frame 100: the preview runs for `before` frames, then
  // `n` frames are captured. Returns the tape position of the first one.
  int64_t captureByType0(SimulatedCamcorder& cam, const QString& out, int before, int n)
  {
    cam.setPosition(100);
    f->buildPath(0, kCamName, "", out);
    EXPECT_TRUE(f->capturePath);
    if (!f->capturePath) return -1;
    EXPECT_EQ(state(), 2);
    f->setCamState(ED_MODE_PLAY, 0);
    play(cam, before);
    auto* renderer = static_cast<Filter*>(f->capturePath->output->preview->renderer);
    EXPECT_TRUE(waitFor([&] { return VideoRendererCounts(renderer).shown >= 1; })) << "no preview";
    const int64_t from = cam.position();
    f->startCapture();
    play(cam, n);
    f->stopGraph();
    f->setCamState(ED_MODE_STOP, 0);
    f->teardownPath();
    return from;
  }
  // Plays a file to the camcorder's tape, recording from `at`, until `n`
  // frames are on it.
  void recordByType1(SimulatedCamcorder& cam, const QString& source, int64_t at, int n)
  {
    cam.setPosition(at);
    f->buildPath(1, kCamName, source, "");
    ASSERT_TRUE(f->playbackPath);
    EXPECT_EQ(state(), 0);
    f->setCamState(0x30C2, avc::RECORD);
    f->setGraphState(2);
    EXPECT_TRUE(waitFor([&] { return cam.position() >= at + n; })) << cam.position();
    f->stopGraph();
    f->setCamState(ED_MODE_STOP, 0);
    f->teardownPath();
  }
  std::string run(const std::string& args) { return command::run("ffmpeg -v error " + args); }

  WindowSide side;
  std::unique_ptr<KVGraphFactory> f;
};

} // namespace

// --- settings, checks and refusals -------------------------------------------------------------

TEST_F(Factory, StartsEmptyAndAcceptsOneGraphKeepingTheFirstWidget)
{
  TraceLines trace;
  KVGraphFactory fresh;
  EXPECT_EQ(fresh.objectName(), "dshow graph factory");
  EXPECT_EQ(fresh.pathType, -1);
  EXPECT_EQ(fresh.captureSwitch, 0);
  EXPECT_EQ(fresh.previewSwitch, 1);
  EXPECT_TRUE(fresh.sceneDetection);
  EXPECT_EQ(fresh.encoder.gopN, 15);
  EXPECT_EQ(fresh.encoder.gopM, 3);
  EXPECT_EQ(fresh.encoder.width, 0);
  long untouched = 9;
  fresh.graphState(&untouched);
  EXPECT_EQ(untouched, 9);

  addCamcorder();
  makeFactory();
  KVGraphBase* g = f->graph;
  ASSERT_TRUE(g && g->graph);
  EXPECT_EQ(g->deviceList, f->deviceList);
  QWidget other;
  WindowSide side2;
  f->buildGraph(0, &other, 0, 0, &side2, SIGNAL(command(long, long)), &side2, SLOT(state(long, long)), nullptr,
                nullptr);
  EXPECT_EQ(trace.count("buildGraph: a graph exists"), 1);
  EXPECT_EQ(f->graph, g);
  EXPECT_EQ(f->previewWidget, &widget);
  EXPECT_EQ(f->stateReceiver, &side);
  EXPECT_EQ(f->timecodeSlot, QByteArray(SLOT(timecode(long))));
  // The list refreshed while the graph exists is the one the graph reads.
  f->refreshDeviceInfoList(6, 14);
  EXPECT_EQ(g->deviceList, f->deviceList);
  ASSERT_TRUE(f->deviceList);
  EXPECT_EQ(f->deviceList->size(), 1);
}

TEST_F(Factory, InputChecksOfEachType)
{
  addCamcorder();
  const QString there = material().type2Avi, missing = file("missing.avi"), out = file("out.avi");
  struct Row {
    long type;
    QString device, source, capture;
    bool builds;
  };
  const QString cam = kCamName;
  std::vector<Row> rows = {
      {0, cam, "", out, true},        {0, "", "", out, false},       {0, cam, there, "", false},
      {1, cam, there, "", true},      {1, cam, missing, "", false},  {1, "", there, out, false},
      {2, "", there, out, true},      {2, cam, missing, out, false}, {2, cam, there, "", false},
      {3, cam, there, out, false},    {-1, cam, there, out, false},
  };
  // Heron capture needs a capture file only, Heron playback a file that is there.
  rows.insert(rows.end(), {{10, "", "", out, true},
                           {10, cam, there, "", false},
                           {11, "", there, "", true},
                           {11, cam, missing, out, false}});
  // The PKR200 types check as the Heron types do.
  rows.insert(rows.end(), {{12, "", "", out, true},
                           {12, cam, there, "", false},
                           {13, "", there, "", true},
                           {13, cam, missing, out, false}});
  // The analog board's path needs only the capture file.
  rows.push_back({14, "", "", out, true});
  rows.push_back({14, cam, there, "", false});
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " device '" << r.device.toStdString() << "' source '"
                                    << r.source.toStdString() << "' capture '" << r.capture.toStdString() << "'");
    makeFactory();
    f->buildPath(r.type, r.device, r.source, r.capture);
    EXPECT_EQ(f->pathType, r.type);
    EXPECT_EQ(f->currentPath != nullptr, r.builds);
    const bool typed = f->capturePath || f->playbackPath || f->fileToFilePath || f->heronCapturePath ||
                       f->heronPlaybackPath || f->pkrCapturePath || f->pkrPlaybackPath || f->qmx80CapturePath;
    EXPECT_EQ(typed, r.builds);
    f->teardownGraph();
    EXPECT_FALSE(f->graph || f->currentPath || f->capturePath || f->playbackPath || f->fileToFilePath ||
                 f->heronCapturePath || f->heronPlaybackPath || f->pkrCapturePath || f->pkrPlaybackPath ||
                 f->qmx80CapturePath);
    EXPECT_EQ(f->pathType, -1);
    f.reset();
  }
}

TEST_F(Factory, EmptyTextsKeepTheStoredOnesAndASecondPathIsRefused)
{
  TraceLines trace;
  auto cam = addCamcorder();
  makeFactory();
  f->buildPath(0, kCamName, "", file("first.avi"));
  ASSERT_TRUE(f->capturePath);
  KVFilterBase* first = f->currentPath;
  EXPECT_EQ(first, static_cast<KVFilterBase*>(f->capturePath));
  f->buildPath(2, "", material().type2Avi, file("second.avi"));
  EXPECT_EQ(trace.count("buildPath: a path exists"), 1);
  EXPECT_EQ(f->currentPath, first);
  EXPECT_EQ(f->pathType, 0);
  EXPECT_FALSE(f->fileToFilePath);
  EXPECT_EQ(f->captureFile, file("first.avi"));
  f->teardownPath();
  EXPECT_FALSE(f->currentPath || f->capturePath);
  EXPECT_EQ(f->pathType, -1);
  EXPECT_EQ(filterNames(f->graph), "");
  // No name and no file: the earlier ones.
  f->buildPath(0, "", "", "");
  ASSERT_TRUE(f->capturePath);
  EXPECT_EQ(f->capturePath->source->deviceName, kCamName);
  EXPECT_TRUE(f->capturePath->source->device);
  EXPECT_EQ(f->capturePath->output->sink->fileName, file("first.avi"));
  EXPECT_EQ(f->capturePath->output->preview->widget, &widget);
}

TEST_F(Factory, TeardownOfAPathThatWasNeverBuilt)
{
  addCamcorder();
  makeFactory();
  // A missing file builds nothing; the teardown deletes nothing and resets the type.
  f->buildPath(1, kCamName, file("missing.avi"), "");
  EXPECT_EQ(f->pathType, 1);
  EXPECT_FALSE(f->currentPath || f->playbackPath);
  f->teardownPath();
  EXPECT_EQ(f->pathType, -1);
  // A known type without a path: the same. An unknown type stays.
  f->buildPath(12, kCamName, "", file("x.mpg"));
  f->teardownPath();
  EXPECT_EQ(f->pathType, -1);
  f->buildPath(7, kCamName, "", file("x.avi"));
  f->teardownPath();
  EXPECT_EQ(f->pathType, 7);
  // Without a graph no path is made even when the inputs hold.
  f->teardownGraph();
  f->buildPath(0, kCamName, "", file("x.avi"));
  EXPECT_EQ(f->pathType, 0);
  EXPECT_FALSE(f->currentPath);
  f->teardownPath();
  f->teardownGraph();
  EXPECT_EQ(f->pathType, -1);
}

TEST_F(Factory, NullListAndDictionaryWriteTheirDebugLines)
{
  TraceLines trace;
  KVGraphFactory factory;
  EXPECT_EQ(factory.refreshDeviceInfoList(6, 14), nullptr);
  EXPECT_EQ(trace.count("PTR: gGetWDMCaptureDeviceInfoList did not return valid list"), 1);
  EXPECT_EQ(factory.index2DisplayNameDict(), nullptr);
  EXPECT_EQ(trace.count("PTR: gGetIndex2WDMDisplayNameDict did not return valid dict"), 1);
  addCamcorder();
  ASSERT_TRUE(factory.refreshDeviceInfoList(6, 14));
  std::unique_ptr<QMap<int, QString>> dict(factory.index2DisplayNameDict());
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->value(1), kCamName);
  EXPECT_EQ(trace.count("PTR: gGetWDMCaptureDeviceInfoList did not return valid list"), 1);
  EXPECT_EQ(trace.count("PTR: gGetIndex2WDMDisplayNameDict did not return valid dict"), 1);
}

TEST_F(Factory, EncoderPresetsByConfigType)
{
  struct Row {
    long config, standard;
    KVEncoderSettings want;
  };
  // Arguments for every row: reserved 77, stream kind 9, GOP 5/2, 100 x 50,
  // rates 1 2 3, VBR 1, audio 6 at 22050, last code 8.
  const std::vector<Row> rows = {
      {1, 1, {77, 1, 1, 1, 15, 3, 352, 240, 1150000, 1150000, 1150000, 0, 3, 44100, 4}},
      {1, 2, {77, 1, 1, 2, 15, 3, 352, 288, 1150000, 1150000, 1150000, 0, 3, 44100, 4}},
      {2, 1, {77, 2, 2, 1, 15, 3, 480, 480, 2375000, 2376000, 2420000, 1, 3, 44100, 4}},
      {2, 2, {77, 2, 2, 2, 15, 3, 480, 576, 2375000, 2376000, 2420000, 1, 3, 44100, 4}},
      {3, 1, {77, 3, 2, 1, 15, 3, 720, 480, 6000000, 4200000, 8000000, 1, 5, 48000, 4}},
      {3, 2, {77, 3, 2, 2, 15, 3, 720, 576, 6000000, 4200000, 8000000, 1, 5, 48000, 4}},
      {4, 1, {77, 4, 3, 1, 15, 3, 720, 480, 28800000, 28800000, 28800000, 0, 1, 32000, 4}},
      {4, 2, {77, 4, 3, 2, 15, 3, 720, 576, 28800000, 28800000, 28800000, 0, 1, 32000, 4}},
      {5, 1, {77, 5, 9, 1, 5, 2, 100, 50, 1, 2, 3, 1, 6, 22050, 8}},
      {0, 2, {77, 0, 9, 2, 5, 2, 100, 50, 1, 2, 3, 1, 6, 22050, 8}},
  };
  for (const Row& r : rows) {
    KVGraphFactory factory;
    factory.setEncoderSettings(77, r.config, 9, r.standard, 5, 2, 100, 50, 1, 2, 3, 1, 6, 22050, 8);
    const KVEncoderSettings& e = factory.encoder;
    const std::vector<int32_t> got = {e.reserved, e.configType, e.streamKind, e.standard, e.gopN,
                                      e.gopM,     e.width,      e.height,     e.bitRate1, e.bitRate2,
                                      e.bitRate3, e.vbr,        e.audioCode,  e.audioRate, e.lastCode};
    const KVEncoderSettings& w = r.want;
    const std::vector<int32_t> want = {w.reserved, w.configType, w.streamKind, w.standard, w.gopN,
                                       w.gopM,     w.width,      w.height,     w.bitRate1, w.bitRate2,
                                       w.bitRate3, w.vbr,        w.audioCode,  w.audioRate, w.lastCode};
    EXPECT_EQ(got, want) << "config " << r.config << " standard " << r.standard;
  }
}

// --- tape commands and reports ------------------------------------------------------------------

TEST_F(Factory, TapeCommandsReachTheDeviceOfCaptureAndPlaybackPathsOnly)
{
  auto cam = addCamcorder();
  makeFactory();
  // Nothing reaches a device without a path, or from a file-to-file path.
  f->setCamState(ED_MODE_PLAY, 0);
  f->buildPath(2, "", material().type2Avi, file("conv.avi"));
  ASSERT_TRUE(f->fileToFilePath);
  f->setCamState(ED_MODE_PLAY, 0);
  side.send(ED_MODE_PLAY, 0);
  EXPECT_TRUE(cam->requests().empty());
  EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_WIND, avc::STOP));
  f->teardownPath();

  for (long type : {0L, 1L}) {
    SCOPED_TRACE(type);
    cam->clearRequests();
    side.states.clear();
    side.timecodes.clear();
    cam->setPosition(200);
    f->buildPath(type, kCamName, material().type2Avi, file("cap.avi"));
    ASSERT_TRUE(f->currentPath);
    KVWDMCaptureFilter* node = type == 0 ? f->capturePath->source.get() : f->playbackPath->output->device.get();
    ASSERT_TRUE(node->device);
    f->setCamState(ED_MODE_PLAY, 0);
    EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_PLAY, avc::FORWARD));
    // The window's own signal reaches the device too.
    side.send(ED_MODE_STOP, 0);
    EXPECT_EQ(cam->transportState(), std::make_pair(avc::OP_WIND, avc::STOP));
    ASSERT_EQ(cam->requests().size(), 2u);
    EXPECT_EQ(cam->requests()[0].mode, ED_MODE_PLAY);
    EXPECT_EQ(cam->requests()[1].mode, ED_MODE_STOP);
    // The device's poll reports to the window.
    for (int i = 0; i < 4; ++i) node->doTimer();
    EXPECT_FALSE(side.states.empty());
    EXPECT_FALSE(side.timecodes.empty());
    f->teardownPath();
  }
}

// --- end to end -----------------------------------------------------------------------------------

// The graph runs with the preview at once; the file holds exactly the frames
// from startCapture to stopGraph.
TEST_F(Factory, Type0CapturesExactlyTheFramesAfterStartCapture)
{
  auto cam = addCamcorder();
  makeFactory();
  const QString out = file("capture.avi");
  constexpr int k = 6, n = 9;
  const int64_t from = captureByType0(*cam, out, k, n);
  ASSERT_GE(from, 100 + k);
  EXPECT_EQ(probe(out, "v:0", "codec_name,width,height"), "dvvideo\n720\n576");
  EXPECT_EQ(probe(out, "a:0", "codec_name,sample_rate"), "pcm_s16le\n48000");
  std::vector<std::vector<uint8_t>> tape;
  for (int i = 0; i < n; ++i) tape.push_back(cam->frameAt(from + i));
  const QString want = difOf(tape, "want.dif");
  const auto got = hashes(run("-i " + q(out) + " -map 0:v -c copy -f framemd5 -"));
  EXPECT_EQ(got.size(), size_t(n));
  EXPECT_EQ(got, hashes(run("-i " + q(want) + " -map 0:v -c copy -f framemd5 -")));
}

TEST_F(Factory, Type1RecordsAType1CaptureAndAType2FileOntoTheTape)
{
  auto cam = addCamcorder();
  makeFactory();
  // A type-1 file as type 0 captures it.
  const QString type1 = file("type1.avi");
  constexpr int n = 8;
  const int64_t from = captureByType0(*cam, type1, 2, n);
  ASSERT_GE(from, 100);
  std::vector<std::vector<uint8_t>> captured;
  for (int i = 0; i < n; ++i) captured.push_back(cam->frameAt(from + i));

  // Playback runs on the running clock, which the preview's renderer waits on.
  SetClockManual(false);
  recordByType1(*cam, type1, 1000, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(cam->recordedAt(1000 + i)) << i;
    EXPECT_TRUE(cam->frameAt(1000 + i) == captured[size_t(i)]) << "frame " << i;
  }
  EXPECT_FALSE(cam->recordedAt(1000 + n));

  // A type-2 file goes through "DV Mux": ffmpeg decodes the same pictures and sound from the tape.
  recordByType1(*cam, material().type2Avi, 2000, kFrames);
  std::vector<std::vector<uint8_t>> tape;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(cam->recordedAt(2000 + i)) << i;
    tape.push_back(cam->frameAt(2000 + i));
  }
  const QString dif = difOf(tape, "tape.dif"), src = material().type2Avi;
  const auto pictures = hashes(run("-i " + q(dif) + " -map 0:v -f framemd5 -"));
  EXPECT_EQ(pictures.size(), size_t(kFrames));
  EXPECT_EQ(pictures, hashes(run("-i " + q(src) + " -map 0:v -f framemd5 -")));
  const std::string sound = run("-i " + q(dif) + " -map 0:a -f s16le -");
  const std::string want = run("-i " + q(src) + " -map 0:a -f s16le -");
  EXPECT_EQ(sound.size(), size_t(kFrames) * 1920 * 4);
  EXPECT_TRUE(sound == want) << sound.size() << " " << want.size();
}

TEST_F(Factory, Type2ConvertsADvAviIntoAnotherWithTheSameFrames)
{
  SetClockManual(false);
  addCamcorder();
  makeFactory();
  const QString out = file("converted.avi"), src = material().type2Avi;
  f->buildPath(2, "", src, out);
  ASSERT_TRUE(f->fileToFilePath);
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(f->captureSwitch, 1);
  EXPECT_EQ(f->previewSwitch, 1);
  auto* mux = static_cast<Filter*>(f->fileToFilePath->output->sink->aviMux);
  ASSERT_TRUE(mux);
  f->setGraphState(2);
  EXPECT_TRUE(waitFor([&] { return AviMuxState(mux) == 2; }));
  f->stopGraph();
  f->teardownPath();
  EXPECT_EQ(probe(out, "v:0", "codec_name"), "dvvideo");
  const auto got = hashes(run("-i " + q(out) + " -map 0:v -c copy -f framemd5 -"));
  EXPECT_EQ(got.size(), size_t(kFrames));
  EXPECT_EQ(got, hashes(run("-i " + q(src) + " -map 0:v -c copy -f framemd5 -")));
  EXPECT_EQ(run("-i " + q(out) + " -map 0:a -f s16le -"), run("-i " + q(src) + " -map 0:a -f s16le -"));
}

// A factory deleted with its graph and path still up takes them down: the
// video window leaves the tool window and the capture file is finished.
TEST_F(Factory, DeletingTheFactoryTearsDownWhatIsLeft)
{
  auto cam = addCamcorder();
  makeFactory();
  const QString out = file("left.avi");
  cam->setPosition(100);
  f->buildPath(0, kCamName, "", out);
  ASSERT_TRUE(f->capturePath);
  f->setCamState(ED_MODE_PLAY, 0);
  f->startCapture();
  play(*cam, 3);
  EXPECT_FALSE(widget.findChildren<QWidget*>().isEmpty());
  f.reset();
  QApplication::processEvents();
  EXPECT_TRUE(widget.findChildren<QWidget*>().isEmpty());
  EXPECT_EQ(probe(out, "v:0", "nb_read_packets", "-count_packets"), "3");
}
