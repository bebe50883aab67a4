// The QMX 80 analog capture path through the graph factory, over the
// simulated board on the manual clock: the formats it sets by standard, the
// devices it takes and leaves, recording switched by stream control, the
// device properties, and tear-down; the AVI file read back by ffprobe and
// ffmpeg and compared with the board's pictures and tone.
#include "klanalog.h"
#include "klvideorenderer.h"
#include "kvgraphfactory.h"
#include "kvqmx80path.h"
#include "pathsfixture.h"

#include <QFile>

using namespace dvt;

namespace {

const QString kBoard = QStringLiteral("@device:sim:qmx80-video");

class Qmx80 : public PathsTest {
protected:
  void TearDown() override
  {
    if (f) f->teardownGraph();
    f.reset();
    board.reset();
    PathsTest::TearDown();
  }
  // Offers the board's devices, leaving out those whose friendly name is listed.
  void addBoard(SimulatedQmx80::Options o = {}, const std::vector<std::string>& without = {})
  {
    board = std::make_shared<SimulatedQmx80>(o);
    for (const SimulatedDevice& d : board->devices())
      if (std::find(without.begin(), without.end(), d.friendlyName.value_or("")) == without.end())
        AddSimulatedDevice(d);
  }
  void build(long standard, const QString& capture, const QString& device = kBoard)
  {
    f = std::make_unique<KVGraphFactory>();
    f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    f->setEncoderSettings(0, 0, 0, standard, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    f->buildPath(KVGraphFactory::QMX80Capture, device, "", capture);
  }
  long state()
  {
    long s = -7;
    f->graphState(&s);
    return s;
  }
  // Moves the clock on by n periods of 25 fps and lets the board deliver.
  void frames(int n)
  {
    for (int i = 0; i < n; ++i) {
      AdvanceClock(40);
      board->deliverDue();
    }
  }
  std::string probe(const QString& file, const std::string& what)
  {
    return command::run("ffprobe -v error " + what + " -of csv=p=0 " + q(file));
  }

  std::shared_ptr<SimulatedQmx80> board;
  std::unique_ptr<KVGraphFactory> f;
};

} // namespace

TEST_F(Qmx80, StandardSetsSizeRateAndTvFormatAndTakesTheBoardsAudioDevice)
{
  struct Row {
    long standard;
    int width, height;
    int64_t frame;
    long tvFormat;
  };
  const Row rows[] = {{2, 352, 288, 400000, AnalogVideo_PAL_B},
                      {1, 352, 240, 333333, AnalogVideo_NTSC_M},
                      {0, 352, 288, 400000, AnalogVideo_PAL_B}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.standard);
    ClearSimulatedDevices();
    addBoard();
    build(r.standard, file("take.mpg"));
    KVQMX80CapPath* p = f->qmx80CapturePath;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->objectName(), "dshow QMX80 to file capture path");
    EXPECT_STREQ(p->metaObject()->className(), "KVQMX80CapPath");
    EXPECT_EQ(f->currentPath, p);
    EXPECT_EQ(state(), 2);

    VideoInfoHeader vih;
    ASSERT_TRUE(board->videoFormat().getFormat(&vih));
    EXPECT_EQ(vih.bmiHeader.biWidth, r.width);
    EXPECT_EQ(vih.bmiHeader.biHeight, r.height);
    EXPECT_EQ(vih.AvgTimePerFrame, r.frame);
    EXPECT_EQ(board->tvFormat(), r.tvFormat);
    WaveFormatEx wf;
    ASSERT_TRUE(board->audioFormat().getFormat(&wf));
    EXPECT_EQ(wf.nSamplesPerSec, 16000u);
    EXPECT_EQ(wf.nChannels, 2);
    EXPECT_EQ(wf.wBitsPerSample, 16);
    // "QMX 80 Line In" comes first but lacks "Audio".
    EXPECT_EQ(p->audioName, "QMX 80 16 Audio Capture");

    // Any extension becomes .avi, the name otherwise whole.
    ASSERT_TRUE(p->fileWriter);
    std::string written;
    EXPECT_EQ(p->fileWriter->GetCurFile(&written, nullptr), S_OK);
    EXPECT_EQ(written, file("take.avi").toStdString());
    bool compat = false;
    long master = -7;
    ASSERT_TRUE(p->aviMuxConfig);
    p->aviMuxConfig->GetOutputCompatibilityIndex(&compat);
    p->aviMuxConfig->GetMasterStream(&master);
    EXPECT_TRUE(compat);
    EXPECT_EQ(master, 1);
    EXPECT_EQ(filterNames(f->graph), kBoard.toStdString() +
                                         ",QMX 80 Crossbar,QMX 80 16 Audio Capture,AVI Mux,File Writer,Smart Tee,"
                                         "Video Renderer,Smart Tee 0001");
    ASSERT_TRUE(p->videoWindow);
    intptr_t owner = 0;
    long style = 0;
    p->videoWindow->get_Owner(&owner);
    p->videoWindow->get_WindowStyle(&style);
    EXPECT_EQ(owner, intptr_t(widget.winId()));
    EXPECT_EQ(style, 0x46000000);

    // Twice in a row: nothing of the path stays, the builder's filters included.
    KVGraphBase* g = f->graph;
    p->disconnectInternal();
    p->disconnectInternal();
    EXPECT_EQ(filterNames(g), "");
    f->teardownPath();
    EXPECT_FALSE(f->qmx80CapturePath || f->currentPath);
    EXPECT_EQ(f->pathType, -1);
    f->teardownGraph();
  }
}

TEST_F(Qmx80, RecordsBetweenTheStreamSwitchesIntoAnAviFfmpegReads)
{
  addBoard();
  const QString out = file("take.avi");
  build(2, out);
  ASSERT_TRUE(f->qmx80CapturePath);
  frames(5); // preview only
  auto* renderer = f->graph->graph->FindFilterByName("Video Renderer").get();
  ASSERT_TRUE(renderer);
  EXPECT_TRUE(waitFor([&] { return VideoRendererCounts(renderer).shown >= 1; })) << "no preview";
  f->startCapture();
  frames(10);
  f->setStreams(0, -2);
  frames(5);
  EXPECT_EQ(board->framesDelivered(), 20);
  f->stopGraph();
  f->teardownPath();

  EXPECT_EQ(probe(out, "-select_streams v -show_entries stream=codec_name,codec_tag_string,width,height,pix_fmt,"
                       "r_frame_rate"),
            "rawvideo,YUY2,352,288,yuyv422,25/1\n");
  EXPECT_EQ(probe(out, "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
            "pcm_s16le,16000,2\n");
  EXPECT_EQ(probe(out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"), "10\n");
  EXPECT_EQ(command::run("ffmpeg -v error -i " + q(out) + " -f null - 2>&1"), "");
  QFile avi(out);
  ASSERT_TRUE(avi.open(QIODevice::ReadOnly));
  EXPECT_TRUE(avi.readAll().contains("idx1"));

  // The pictures are the board's frames 5 to 14, the sound its tone from
  // the same moment: 640 sample frames a picture.
  const std::string pictures = command::run("ffmpeg -v error -i " + q(out) + " -map 0:v -f rawvideo -");
  const size_t frameBytes = 352 * 288 * 2;
  ASSERT_EQ(pictures.size(), 10 * frameBytes);
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint8_t> want = board->picture(5 + i);
    EXPECT_EQ(std::memcmp(pictures.data() + i * frameBytes, want.data(), frameBytes), 0) << "frame " << i;
  }
  const std::string sound = command::run("ffmpeg -v error -i " + q(out) + " -map 0:a -f s16le -");
  const std::vector<int16_t> tone = board->tone(5 * 640, 10 * 640);
  ASSERT_EQ(sound.size(), tone.size() * 2);
  EXPECT_EQ(std::memcmp(sound.data(), tone.data(), sound.size()), 0);
}

TEST_F(Qmx80, DeviceProperties)
{
  struct Row {
    bool crossbar;
    long id, set;
    bool answers;
    long value, minimum, maximum;
    long route; // the board's input afterwards
  };
  const Row rows[] = {
      {true, 1, 7000, true, 7000, 0, 10000, 0},    {true, 3, -20, true, -20, -180, 180, 0},
      {true, 4, 99999, true, 5000, 0, 10000, 0},   {true, 5, 2, true, 2, 3, -1, 1},
      {true, 5, 1, true, 1, 3, -1, 0},             {true, 6, 1, false, 0, 0, 0, 0},
      {false, 5, 2, false, 0, 0, 0, 0},            {false, 2, 1234, true, 1234, 0, 10000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "crossbar " << r.crossbar << " id " << r.id << " set " << r.set);
    ClearSimulatedDevices();
    SimulatedQmx80::Options o;
    o.crossbar = r.crossbar;
    addBoard(o);
    build(2, file("p.avi"));
    ASSERT_TRUE(f->qmx80CapturePath);
    EXPECT_EQ(f->qmx80CapturePath->crossbarFilter != nullptr, r.crossbar);
    f->setDeviceProperty(r.id, r.set);
    long value = 0, minimum = 0, maximum = 0;
    EXPECT_EQ(f->deviceProperty(r.id, value, minimum, maximum), r.answers);
    if (r.answers) {
      EXPECT_EQ(value, r.value);
      EXPECT_EQ(minimum, r.minimum);
      EXPECT_EQ(maximum, r.maximum);
    }
    EXPECT_EQ(board->routedInput(), r.route);
    f->teardownGraph();
    f.reset();
  }
}

TEST_F(Qmx80, WhatIsMissingIsLeftOut)
{
  // No device of exactly that display name (a part of it is not enough):
  // nothing is built, yet the path exists and tears down.
  addBoard();
  build(2, file("none.avi"), "@device:sim:qmx80");
  ASSERT_TRUE(f->qmx80CapturePath);
  EXPECT_EQ(filterNames(f->graph), "");
  long value = 0, minimum = 0, maximum = 0;
  EXPECT_FALSE(f->deviceProperty(1, value, minimum, maximum));
  f->teardownGraph();

  // Without the board's audio device the file has pictures only.
  ClearSimulatedDevices();
  addBoard({}, {"QMX 80 16 Audio Capture"});
  const QString out = file("video.avi");
  build(2, out);
  ASSERT_TRUE(f->qmx80CapturePath);
  EXPECT_TRUE(f->qmx80CapturePath->audioName.isEmpty());
  f->startCapture();
  frames(3);
  f->stopGraph();
  f->teardownPath();
  EXPECT_EQ(probe(out, "-show_entries stream=codec_type"), "video\n");
  EXPECT_EQ(probe(out, "-count_frames -show_entries stream=nb_read_frames"), "3\n");

  // A capture file is required.
  f->teardownGraph();
  f = std::make_unique<KVGraphFactory>();
  f->buildGraph(0, &widget, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  f->buildPath(KVGraphFactory::QMX80Capture, kBoard, "", "");
  EXPECT_FALSE(f->currentPath);
}

TEST_F(Qmx80, ABoardRemovedWhileRunningTellsTheGraphAndTearsDown)
{
  addBoard();
  build(2, file("gone.avi"));
  ASSERT_TRUE(f->qmx80CapturePath);
  f->startCapture();
  frames(2);
  // The factory tells what its graph reads (its poll may run meanwhile).
  bool lost = false;
  QObject::connect(f.get(), &KVGraphFactory::graphEvent, [&](long code, long, long) { lost |= code == EC_DEVICE_LOST; });
  board->unplug();
  frames(3);
  EXPECT_EQ(board->framesDelivered(), 2);
  f->graph->readEvents();
  EXPECT_TRUE(lost);
  KVGraphBase* g = f->graph;
  f->teardownPath();
  EXPECT_EQ(filterNames(g), "");
}
