// A camcorder unplugged while the capture window is open and plugged in
// again under the same name: it is listed, chosen and previewed again, and
// its pictures reach the preview, whether or not the window refreshed its
// list while the camcorder was away.
#include "camfixture.h"

using namespace dvtest;

namespace {

class Replug : public Capture {
protected:
  static QComboBox* devices(KVDSDvGrabDlg* w) { return child<QComboBox>(w, "mpCaptureDeviceCombo"); }
  static QPushButton* button(KVDSDvGrabDlg* w, const char* name) { return child<QPushButton>(w, name); }
  static void pick(QComboBox* c, int row)
  {
    c->setCurrentIndex(row);
    emit c->activated(row);
  }
  // Pictures the preview has shown so far.
  static long shown(KVDSDvGrabDlg* w)
  {
    KVGraphFactory* f = w->graphFactory();
    const KVPreviewFilter* preview =
        f && f->capturePath && f->capturePath->output ? f->capturePath->output->preview.get() : nullptr;
    return preview && preview->renderer ? fg::VideoRendererCounts(static_cast<fg::Filter*>(preview->renderer)).shown
                                        : -1;
  }
  // Plays the camcorder until the preview shows a new picture (or 5 s pass).
  static bool showsPictures(KVDSDvGrabDlg* w, fg::SimulatedCamcorder& cam)
  {
    const long before = shown(w);
    if (before < 0) return false;
    cam.loadTape();
    const std::vector<uint8_t> play = {0x00, 0x20, fg::avc::OP_PLAY, fg::avc::FORWARD};
    cam.handleAvc(play);
    QElapsedTimer t;
    t.start();
    while (shown(w) <= before && t.elapsed() < 5000) {
      Capture::play(cam, 1);
      QCoreApplication::processEvents();
    }
    return shown(w) > before;
  }
};

TEST_F(Replug, ACamcorderPluggedInAgainIsChosenAndPreviewedAgain)
{
  for (const bool refreshWhileAway : {true, false}) {
    SCOPED_TRACE(refreshWhileAway ? "the list refreshed while it was away" : "plugged in before a refresh");
    fg::ClearSimulatedDevices();
    auto first = addCamcorder();
    choose(kCamName, "take");
    KVDSDvGrabDlg* w = open();
    ASSERT_EQ(devices(w)->currentIndex(), 1);
    ASSERT_TRUE(previewing(w));
    EXPECT_TRUE(showsPictures(w, *first));

    // Unplugged: the device goes from the bus and from the list.
    first->unplug();
    fg::ClearSimulatedDevices();
    if (refreshWhileAway) {
      // No device at all gives no list, which leaves the window's device as
      // it was; only "-Select Device-" is offered.
      button(w, "mpCaptureDeviceRefreshBtn")->click();
      EXPECT_EQ(devices(w)->count(), 1);
    }

    // Plugged in again: the same name, a new device.
    auto again = addCamcorder();
    button(w, "mpCaptureDeviceRefreshBtn")->click();
    ASSERT_EQ(devices(w)->count(), 2);
    pick(devices(w), 1);
    EXPECT_EQ(w->deviceName(), kCamName);
    EXPECT_EQ(w->deviceClass(), 2);
    EXPECT_TRUE(previewing(w));
    EXPECT_TRUE(button(w, "mpHDDRecStartBtn")->isEnabled());
    EXPECT_TRUE(button(w, "mpRCPlayBtn")->isEnabled());
    EXPECT_TRUE(showsPictures(w, *again));
    w->close();
    settle();
    EXPECT_TRUE(asker.boxes.empty());
  }
}

} // namespace
