// The simulated camcorder as the source of the stream nodes: its frames
// captured through the tee and the "DV Split Writer" (and through
// Dump) are its frames byte for byte, and its test picture previewed into a
// 400 x 300 widget is the picture ffmpeg decodes.
#include "dvframes.h"
#include "dvnodes.h"
#include "klvideorenderer.h"
#include "kvstreamfilters.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QWidget>

using namespace dvt;

namespace {

class CamcorderNodes : public CamcorderTest {
protected:
  void SetUp() override
  {
    CamcorderTest::SetUp();
    cam = addCamcorder();
    makeGraph();
    device = std::make_unique<KVWDMCaptureFilter>(graph.get());
    device->setDeviceName(kCamName);
    cam->setPosition(100);
  }
  void TearDown() override
  {
    device.reset();
    CamcorderTest::TearDown();
  }
  // The frames the tape holds from `from` on.
  std::vector<uint8_t> tape(int64_t from, int n)
  {
    std::vector<uint8_t> all;
    for (int i = 0; i < n; ++i) {
      const auto f = cam->frameAt(from + i);
      all.insert(all.end(), f.begin(), f.end());
    }
    return all;
  }
  // Runs the graph while the tape plays n frames.
  void capture(int n)
  {
    device->setState(ED_MODE_PLAY, 0);
    graph->setGraphState(2);
    ASSERT_EQ(graph->state(), 2);
    play(*cam, n);
    graph->setGraphState(0);
  }

  QTemporaryDir dir;
  std::shared_ptr<SimulatedCamcorder> cam;
  std::unique_ptr<KVWDMCaptureFilter> device;
};

} // namespace

TEST_F(CamcorderNodes, CaptureThroughTeeAndDvSplitWriterHoldsTheTapesFrames)
{
  constexpr int n = 12;
  const QString out = dir.path() + "/camera.avi";
  KVSmartTeeFilter tee(graph.get(), device.get(), 0);
  KVFileSinkFilter sink(graph.get(), &tee, 0, &tee, 1);
  sink.setSinkFile(out);
  buildSource(device.get());
  buildTee(&tee);
  buildFed(&sink);
  // Interleaved DV goes to the DV split writer as it comes, without a multiplexer.
  ASSERT_TRUE(sink.writer && sink.dvSplitSettings && sink.inPin0 && !sink.aviMux);
  const int64_t from = cam->position();
  capture(n);
  tearFed(&sink);
  tearTee(&tee);
  tearSource(device.get());
  EXPECT_EQ(probe(out, "v:0", "codec_name,width,height,r_frame_rate"), "dvvideo\n720\n576\n25/1");
  EXPECT_EQ(probe(out, "a:0", "codec_name,sample_rate,channels"), "pcm_s16le\n48000\n2");
  EXPECT_EQ(probe(out, "v:0", "nb_read_packets", "-count_packets"), std::to_string(n));
  EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(out.toStdString()) + " -f null - 2>&1"), "");
  // The DV frames, copied out of the file, are the tape's.
  const std::string frames = command::run("ffmpeg -v error -i " + command::quoted(out.toStdString()) +
                                          " -map 0:v -c copy -f rawvideo -");
  const std::vector<uint8_t> want = tape(from, n);
  ASSERT_EQ(frames.size(), want.size());
  EXPECT_TRUE(std::memcmp(frames.data(), want.data(), want.size()) == 0);
}

TEST_F(CamcorderNodes, CaptureThroughDumpIsTheRawFrames)
{
  const QString out = dir.path() + "/camera.dif";
  KVSmartTeeFilter tee(graph.get(), device.get(), 0);
  KVFileSinkFilter sink(graph.get(), &tee, 0, &tee, 1);
  sink.setSinkFile(out);
  buildSource(device.get());
  buildTee(&tee);
  buildFed(&sink);
  const int64_t from = cam->position();
  capture(6);
  tearFed(&sink);
  tearTee(&tee);
  tearSource(device.get());
  EXPECT_TRUE(readAll(out) == tape(from, 6));
}

TEST_F(CamcorderNodes, PreviewShowsTheTestPictureAndNothingAfterTeardown)
{
  QWidget window;
  window.resize(400, 300);
  window.setAutoFillBackground(true);
  QPalette pal = window.palette();
  pal.setColor(QPalette::Window, Qt::darkGray);
  window.setPalette(pal);
  window.show();
  KVSmartTeeFilter tee(graph.get(), device.get(), 0);
  KVPreviewFilter preview(graph.get(), &tee, 2);
  preview.setPreviewWidget(&window);
  buildSource(device.get());
  buildTee(&tee);
  buildFed(&preview);
  const int64_t at = cam->position();
  device->setState(ED_MODE_PLAY, 0);
  graph->setGraphState(2);
  play(*cam, 1);
  QElapsedTimer t;
  t.start();
  while (VideoRendererCounts(static_cast<Filter*>(preview.renderer)).shown < 1 && t.elapsed() < 5000)
    QApplication::processEvents();
  QApplication::processEvents();
  const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QString shots = QString::fromLocal8Bit(qgetenv("TAV_SHOT_DIR"));
  if (!shots.isEmpty()) shot.save(shots + "/camcorder-preview.png");
  // The same frame as ffmpeg decodes it at the widget's size.
  const QString frame = dir.path() + "/frame.dif";
  {
    QFile f(frame);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const auto bytes = cam->frameAt(at);
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
  }
  const std::string ref = command::run("ffmpeg -v error -i " + command::quoted(frame.toStdString()) +
                                       " -vf scale=400:300 -f rawvideo -pix_fmt bgra -");
  ASSERT_EQ(ref.size(), size_t(400 * 300 * 4));
  // The bars meet at the centre: the pixels either side of it, away from
  // the edge the two scalers blend differently.
  for (int y : {130, 150, 170})
    for (int x : {175, 185, 215, 225}) {
      const QPoint p(x, y);
      const QRgb got = shot.pixel(p);
      const uint8_t* want = reinterpret_cast<const uint8_t*>(ref.data()) + (p.y() * 400 + p.x()) * 4;
      EXPECT_NEAR(qBlue(got), want[0], 10) << p.x() << "," << p.y();
      EXPECT_NEAR(qGreen(got), want[1], 10) << p.x() << "," << p.y();
      EXPECT_NEAR(qRed(got), want[2], 10) << p.x() << "," << p.y();
    }
  graph->setGraphState(0);
  tearFed(&preview);
  tearTee(&tee);
  tearSource(device.get());
  QApplication::processEvents();
  EXPECT_TRUE(window.findChildren<QWidget*>().isEmpty());
  const QImage after = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (!shots.isEmpty()) after.save(shots + "/camcorder-after.png");
  EXPECT_EQ(after.pixel(200, 150), QColor(Qt::darkGray).rgb());
}
