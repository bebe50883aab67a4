#pragma once
// The capture window with simulated camcorders: the layer's clock is manual,
// so the tape moves only when a test plays it; the window's wall clock and
// free disk space are the test's own; every test has a capture folder of its
// own and a browser that records what it is handed.
#include "toolhost.h"

#include "kldevices.h"
#include "kldvdevice.h"
#include "kvdsdvgrabdlg.h"
#include "kvgraphbase.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"
#include "kvwdmcapturefilter.h"
#include "klvideorenderer.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>

#include <memory>

namespace dvtest {

inline const char* const kCamName = "@device:sim:dv-camcorder-1";

class Capture : public Fixture {
protected:
  void SetUp() override
  {
    Fixture::SetUp();
    m_wasManual = fg::ClockManual();
    fg::SetClockManual(true);
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(true);
    dir = QString::fromStdString(tavTestHome()) + QStringLiteral("/caps");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    KVDSDvGrabDlg::setWallClock([this] { return clock; });
    KVDSDvGrabDlg::setFreeSpace([this](const QString& folder) {
      askedFolders << folder;
      return freeSpace;
    });
  }
  void TearDown() override
  {
    Fixture::TearDown();
    KVDSDvGrabDlg::setWallClock(nullptr);
    KVDSDvGrabDlg::setFreeSpace(nullptr);
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetClockManual(m_wasManual);
  }

  std::shared_ptr<fg::SimulatedCamcorder> addCamcorder(const char* name = kCamName)
  {
    auto cam = std::make_shared<fg::SimulatedCamcorder>();
    fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam, name));
    return cam;
  }

  // Settings that choose the device, the capture folder and the name.
  void choose(const QString& device, const QString& name, const QString& extra = QString())
  {
    writeSettings(QStringLiteral("[Capture]\nDevice=%1\nDir=%2\nFile=%3\n%4").arg(device, dir, name, extra));
  }

  template <class W = KVDSDvGrabDlg>
  W* open()
  {
    auto* w = new W(-1, &host.inst, nullptr);
    w->show();
    QCoreApplication::processEvents();
    return w;
  }

  // Lets the camcorder run n frame periods on the manual clock.
  static void play(fg::SimulatedCamcorder& cam, int n)
  {
    for (int i = 0; i < n; ++i) {
      fg::AdvanceClock(40);
      cam.deliverDue();
    }
  }

  static KVWDMCaptureFilter* deviceFilter(KVDSDvGrabDlg* w)
  {
    KVGraphFactory* f = w->graphFactory();
    return f && f->capturePath ? f->capturePath->source.get() : nullptr;
  }

  static bool previewing(KVDSDvGrabDlg* w)
  {
    long state = 0;
    w->facGetGraphState(state);
    return w->graphFactory() && w->graphFactory()->graph && (state == 1 || state == 2);
  }

  // Saves the window at its natural size once its preview has shown a
  // frame of the camcorder (which plays meanwhile).
  static void shoot(KVDSDvGrabDlg* w, fg::SimulatedCamcorder& cam, const char* name)
  {
    KVGraphFactory* f = w->graphFactory();
    const KVPreviewFilter* preview =
        f && f->capturePath && f->capturePath->output ? f->capturePath->output->preview.get() : nullptr;
    ASSERT_TRUE(preview && preview->renderer);
    const long shown = fg::VideoRendererCounts(static_cast<fg::Filter*>(preview->renderer)).shown;
    play(cam, 2);
    QElapsedTimer t;
    t.start();
    while (fg::VideoRendererCounts(static_cast<fg::Filter*>(preview->renderer)).shown <= shown && t.elapsed() < 5000)
      QCoreApplication::processEvents();
    w->resize(w->sizeHint());
    QCoreApplication::processEvents();
    saveShot(w, name);
  }

  static QStringList files(const QString& folder)
  {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
  }

  QString dir;
  time_t clock = 1000000;
  int64_t freeSpace = int64_t(1) << 40;
  QStringList askedFolders;

private:
  bool m_wasManual = false;
};

} // namespace dvtest
