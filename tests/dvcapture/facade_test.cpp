// The window's facade over the graph factory: without a factory every slot
// does nothing; with a simulated DV camcorder a path is built into the
// capture file and its preview shows the camcorder; a build the factory
// refuses is torn down again with the trace line.
#include "toolhost.h"

#include "kldevices.h"
#include "kldvdevice.h"
#include "klcom.h"
#include "klvideorenderer.h"
#include "kvgraphbase.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <memory>

using namespace dvtest;

namespace {

// Each test creates a KVDSDvGrabDlg, calls its fac slots directly and reads the outcome from the
// window or from the fields of the graph factory behind it. The fixture swaps in simulated devices
// and a manual clock, so frames arrive only as a test advances time. The path test shows the order
// of calls: create the factory, reset the device list, update from it, build the path, and only
// then drive the camcorder and the preview geometry. DebugLines collects debug output so that
// failure traces can be counted.
const char* const kCamName = "@device:sim:dv-camcorder-1";

// The debug lines written while an object of this kind lives.
class DebugLines {
public:
  DebugLines()
  {
    // Set before the handler goes in, because the handler captures nothing and finds its object
    // only through this pointer. Only one object may live at a time: a second would take over the
    // pointer and null it on destruction.
    current() = this;
    // While this handler is installed, messages of other types are dropped, since it does not pass
    // them on to the previous one.
    m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtDebugMsg) current()->lines << text;
    });
  }
  ~DebugLines()
  {
    // The old handler comes back before the pointer is cleared; the other way round, a message in
    // between would dereference null.
    qInstallMessageHandler(m_previous);
    current() = nullptr;
  }
  QStringList traces() const { return lines.filter(QStringLiteral("DSF failure")); }
  QStringList lines;

private:
  static DebugLines*& current()
  {
    static DebugLines* d = nullptr;
    return d;
  }
  QtMessageHandler m_previous;
};

class Facade : public Fixture {
protected:
  void SetUp() override
  {
    Fixture::SetUp();
    // Clock mode and device list outlive a single test, so the old mode is kept for TearDown and
    // devices left from before are cleared.
    m_wasManual = fg::ClockManual();
    fg::SetClockManual(true);
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(true);
  }
  void TearDown() override
  {
    Fixture::TearDown();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetClockManual(m_wasManual);
  }

  // The test and the simulated device share one camcorder object, so the test can read the
  // transport state that the window's commands change.
  std::shared_ptr<fg::SimulatedCamcorder> addCamcorder()
  {
    auto cam = std::make_shared<fg::SimulatedCamcorder>();
    fg::SimulatedDevice d = fg::SimulatedCamcorderDevice(cam, kCamName);
    d.friendlyName = "Microsoft DV Camera and VCR";
    fg::AddSimulatedDevice(d);
    return cam;
  }

  // Lets the camcorder play n frame periods on the manual clock.
  void play(fg::SimulatedCamcorder& cam, int n)
  {
    // Time moves in single steps with a delivery after each: play(cam, 3) advances the clock by 3
    // * 40 = 120 in all.
    for (int i = 0; i < n; ++i) {
      fg::AdvanceClock(40);
      cam.deliverDue();
    }
  }

  KVDSDvGrabDlg* open()
  {
    auto* w = new KVDSDvGrabDlg(-1, &host.inst, nullptr);
    w->show();
    QCoreApplication::processEvents();
    return w;
  }

private:
  bool m_wasManual = false;
};

TEST_F(Facade, WithoutAFactoryEverySlotDoesNothing)
{
  // Created before the window, so that traces from its constructor count as well.
  DebugLines debug;
  // Not shown: showing makes the factory.
  auto* w = new KVDSDvGrabDlg(-1, &host.inst, nullptr);
  ASSERT_EQ(w->graphFactory(), nullptr);
  // Three different start values, so that a slot writing to any of the outputs would be noticed.
  long value = 11, minimum = 22, maximum = 33;
  EXPECT_FALSE(w->facGetAVProperty(1, value, minimum, maximum));
  EXPECT_EQ(value, 11);
  EXPECT_EQ(minimum, 22);
  EXPECT_EQ(maximum, 33);
  long state = 77;
  w->facGetGraphState(state);
  EXPECT_EQ(state, 77);
  EXPECT_EQ(w->facGetDeviceInfoList(), nullptr);
  w->facResetDeviceInfoList(22, 14);
  EXPECT_EQ(w->deviceRowNames(), nullptr);
  w->facUpdateFromDeviceInfo();
  EXPECT_EQ(w->deviceClass(), 0);
  w->facBuildPath();
  w->facTeardownPath();
  w->facCapture();
  w->facCaptureStop();
  w->facPreview();
  w->facNoPreview();
  w->facApplyGeometry();
  w->facSetGraphState(2);
  w->facSetCamState(0x30C3, 0x75);
  w->facSetAVProperty(1, 5);
  w->facKillOff();
  w->facDispose();
  EXPECT_EQ(w->graphFactory(), nullptr);
  EXPECT_TRUE(debug.traces().isEmpty()) << debug.traces().join('\n').toStdString();
}

TEST_F(Facade, KillOffEndsTheFactoryOnceAndClosingKillsItToo)
{
  KVDSDvGrabDlg* w = open();
  w->facCreate();
  KVGraphFactory* f = w->graphFactory();
  ASSERT_TRUE(f);
  // A second create must keep the existing factory, hence the comparison of pointers.
  w->facCreate();
  EXPECT_EQ(w->graphFactory(), f);
  w->facKillOff();
  EXPECT_EQ(w->graphFactory(), nullptr);
  w->facKillOff();
  EXPECT_EQ(w->graphFactory(), nullptr);

  // Hiding the window ends the factory the window made.
  w->facCreate();
  ASSERT_TRUE(w->graphFactory());
  w->hide();
  EXPECT_EQ(w->graphFactory(), nullptr);
}

TEST_F(Facade, BuildsTheCapturePathOfASimulatedCamcorderAndPreviewsIt)
{
  auto cam = addCamcorder();
  cam->setPosition(100);
  // Written before the window opens, as the factory fields checked below come from here:
  // File=take0007 ends up as take0007.avi in the test's home, Split=1 as a split size of 2096000
  // and Scene=1 as scene detection.
  writeSettings(QStringLiteral("[Capture]\nDevice=%1\nFile=take0007\nSplit=1\nScene=1\n").arg(kCamName));
  KVDSDvGrabDlg* w = open();
  w->facCreate();
  w->facResetDeviceInfoList(22, 14);
  ASSERT_TRUE(w->deviceRowNames());
  EXPECT_EQ(*w->deviceRowNames(), (QMap<int, QString>{{0, QString()}, {1, kCamName}}));
  ASSERT_TRUE(w->facGetDeviceInfoList());
  w->facUpdateFromDeviceInfo();
  EXPECT_EQ(w->deviceClass(), 2);

  w->facBuildPath();
  KVGraphFactory* f = w->graphFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pathType, 0);
  EXPECT_EQ(f->deviceName, kCamName);
  EXPECT_EQ(f->captureFile, QString::fromStdString(tavTestHome()) + "/take0007.avi");
  EXPECT_EQ(f->splitSize, 2096000);
  EXPECT_TRUE(f->sceneDetection);
  EXPECT_EQ(f->previewWidget, child<QWidget>(w, "mpVideoPreviewWidget"));
  ASSERT_TRUE(f->capturePath);
  EXPECT_EQ(f->currentPath, static_cast<KVFilterBase*>(f->capturePath));
  // Starts at a value the check does not accept, so the 2 must come from the call.
  long state = -1;
  w->facGetGraphState(state);
  EXPECT_EQ(state, 2);

  // The tape plays on the facade's command and the preview shows it.
  w->facSetCamState(0x30C3, 0x75);
  EXPECT_EQ(cam->transportState().first, 0xC3);
  const KVPreviewFilter* preview = f->capturePath->output->preview.get();
  ASSERT_TRUE(preview && preview->renderer && preview->videoWindow);
  play(*cam, 3);
  QElapsedTimer t;
  t.start();
  // Showing a frame needs the event loop, so events are pumped until one is counted. After five
  // seconds the loop gives up, and the pixel check below reports the black preview.
  while (fg::VideoRendererCounts(static_cast<fg::Filter*>(preview->renderer)).shown < 1 && t.elapsed() < 5000)
    QCoreApplication::processEvents();
  w->resize(w->sizeHint());
  QCoreApplication::processEvents();
  saveShot(w, "dv_capture_previewing");
  const QImage shown = child<QWidget>(w, "mpVideoPreviewWidget")->grab().toImage();
  // Samples 15 rows of 20 points, 300 in all; more than 100 of them must be brighter than grey
  // level 40.
  int coloured = 0;
  for (int y = 10; y < 300; y += 20)
    for (int x = 10; x < 400; x += 20) coloured += qGray(shown.pixel(x, y)) > 40;
  EXPECT_GT(coloured, 100) << "the preview is still black";

  // The preview's video takes the widget's size.
  preview->videoWindow->SetWindowPosition(7, 9, 120, 90);
  if (preview->basicVideo) {
    preview->basicVideo->put_DestinationWidth(120);
    preview->basicVideo->put_DestinationHeight(90);
  }
  // Position and size were just set to 7, 9, 120 and 90, so this call has to change all four
  // values to reach 0, 0, 400 and 300.
  w->facApplyGeometry();
  long left = -1, top = -1, width = -1, height = -1;
  preview->videoWindow->GetWindowPosition(&left, &top, &width, &height);
  EXPECT_EQ(QRect(int(left), int(top), int(width), int(height)), QRect(0, 0, 400, 300));
  if (preview->basicVideo) {
    preview->basicVideo->get_DestinationWidth(&width);
    preview->basicVideo->get_DestinationHeight(&height);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
  }

  // Tearing down leaves the factory without graph and path.
  w->facTeardownPath();
  EXPECT_EQ(f->graph, nullptr);
  EXPECT_EQ(f->currentPath, nullptr);
  EXPECT_EQ(f->pathType, -1);
}

TEST_F(Facade, ABuildTheFactoryRefusesIsTornDownWithTheTraceLine)
{
  // A camcorder is on offer, so the refusal comes from the empty device name and not from a lack
  // of devices.
  addCamcorder();
  // No device chosen: the factory builds no path for an empty device name.
  KVDSDvGrabDlg* w = open();
  w->facCreate();
  // Starts only after the window and factory exist, so the single trace expected below belongs to
  // the build.
  DebugLines debug;
  w->facBuildPath();
  KVGraphFactory* f = w->graphFactory();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->graph, nullptr);
  EXPECT_EQ(f->currentPath, nullptr);
  EXPECT_EQ(f->pathType, -1);
  ASSERT_EQ(debug.traces().size(), 1) << debug.lines.join('\n').toStdString();
  // The pattern fixes the source file's name but accepts any line number, so edits to that source
  // do not break the test.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^kvdsdvgrabfacade\\.cpp\\(\\d+\\): DSF failure$"))
                  .match(debug.traces()[0])
                  .hasMatch())
      << debug.traces()[0].toStdString();
}

} // namespace
