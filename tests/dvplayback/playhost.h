#pragma once
// The playback tool over the fake host: its windows, a fixture that gives
// every test a runtime folder of its own (the indicator lock lives there) and
// no settings file, and one with a simulated camcorder on a manual clock.
#include "kvdsdvtapedlg.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"
#include "toolfixture.h"

#include "klcom.h"
#include "kldevices.h"
#include "kldvdevice.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace dvtest {

inline std::vector<KVDSDvTapeDlg*> tapeWindows() { return toolWindows<KVDSDvTapeDlg>(); }

inline constexpr char kPlaybackSettingsFile[] = "kv_playback.ini";

class TapeFixture : public ToolFixture<KVDSDvTapeDlg, kPlaybackSettingsFile> {
protected:
  // The file's lines without its comments.
  static QStringList settingsLines()
  {
    QStringList lines = allSettingsLines();
    lines.removeIf([](const QString& l) { return l.startsWith(QLatin1Char('#')); });
    return lines;
  }
  static QString settingsLine(const QString& key)
  {
    for (const QString& l : settingsLines())
      if (l.startsWith(key + QLatin1Char('='))) return l;
    return QString();
  }
};

inline const char* const kCamName = "@device:sim:dv-camcorder-1";

// A simulated camcorder offered to the window, the clock manual until a test
// lets it run.
class CamFixture : public TapeFixture {
protected:
  void SetUp() override
  {
    TapeFixture::SetUp();
    m_wasManual = fg::ClockManual();
    fg::SetClockManual(true);
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(true);
    cam = std::make_shared<fg::SimulatedCamcorder>();
    fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam, kCamName));
  }
  void TearDown() override
  {
    TapeFixture::TearDown();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetClockManual(m_wasManual);
  }

  // A shown window without settings of its own choosing.
  KVDSDvTapeDlg* open()
  {
    auto* w = new KVDSDvTapeDlg(-1, &host.inst, nullptr);
    w->show();
    return w;
  }
  static QComboBox* devices(QWidget* w) { return child<QComboBox>(w, "mpPlaybackDeviceCombo"); }
  static QComboBox* files(QWidget* w) { return child<QComboBox>(w, "mpPlaybackFileCombo"); }
  // Chooses a combo entry as a person does.
  static void choose(QComboBox* c, int index)
  {
    c->setCurrentIndex(index);
    emit c->activated(index);
  }
  // Browses to a file through the scripted dialog.
  void browse(KVDSDvTapeDlg* w, const QString& file)
  {
    asker.openAnswers.push_back(file);
    child<QPushButton>(w, "mpPlaybackFileBrowseBtn")->click();
  }
  // Lets the GUI thread work until the condition holds or 20 s pass.
  template <class F> static bool waitFor(F&& done)
  {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  std::shared_ptr<fg::SimulatedCamcorder> cam;

private:
  bool m_wasManual = false;
};

} // namespace dvtest
