// The capture window's lifetime, start-up and device choice: several
// windows with their own engines, keys, the device settings file, device
// arrivals and removals, and what a device selection sends to the engine.
#include "toolfixture.h"

#include "kldevicewatch.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTest>

#include <cinttypes>
#include <unistd.h>

using namespace anatest;

namespace {

QByteArray readAll(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeIni(const QString& path, const QByteArray& text)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

} // namespace

TEST_F(Fixture, EachRunOpensAWindowWithItsOwnEngineThatClosingDeletes)
{
  QPointer<KVAnalogCaptureDlg> first = open();
  KVAnalogCaptureDlg* second = open();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.data(), second);
  ASSERT_TRUE(first->engine() && second->engine());
  EXPECT_NE(first->engine(), second->engine());
  EXPECT_NE(first->engineCallback(), second->engineCallback());
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Analog Capture Tool"));
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(first->isModal());

  // Escape leaves the window open; F1 asks for the window's help topic once.
  host.lines.clear();
  QTest::keyClick(first, Qt::Key_Escape);
  settle();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  QTest::keyClick(first, Qt::Key_F1);
  char help[128];
  std::snprintf(help, sizeof help, "KLHelp( 0x%" PRIXPTR ", \"\", \"analog_capture_window\" );",
                uintptr_t(first.data()));
  EXPECT_EQ(host.texts(), std::vector<std::string>{help});

  // Choose the second video device and the sound device, then close with
  // the title bar's button: the window goes with its engine and keeps the
  // choice in the home folder's device file, each as it is chosen (a program
  // that ends without closing the window has kept it too).
  const auto kept = [](int video, int audio) {
    return QByteArray("# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = ") +
           QByteArray::number(video) + "\nAudio Device = " + QByteArray::number(audio) + "\n";
  };
  choose(first, "pVideoDeviceCombo", 2);
  EXPECT_EQ(readAll(iniPath()), kept(2, 0));
  choose(first, "pAudioDeviceCombo", 1);
  EXPECT_EQ(readAll(iniPath()), kept(2, 1));
  const kv::KVEngineCallback callback = first->engineCallback();
  first->close();
  settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(readAll(iniPath()), kept(2, 1));

  // A notification the first window's engine sent late reaches nobody (and
  // touches no freed memory); the second window is not disturbed.
  callback(kv::KV_NOTIFY_DEVICE_LOST, 0, 0);
  callback(kv::KV_NOTIFY_TIME_LIMIT, 0, 0);
  settle();
  EXPECT_TRUE(asker.boxes.empty());
  // The second window's own callback still reaches it.
  second->engineCallback()(kv::KV_NOTIFY_CAPTURE_ERROR, 0, 0);
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Error during capturing!")});
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
  EXPECT_EQ(asker.boxes[0].parent, nullptr);
  EXPECT_EQ(asker.boxes[0].caption, QStringLiteral("Analog Capture Tool"));
}

TEST_F(Fixture, StartsWithDevicesListedAndNothingChosen)
{
  KVAnalogCaptureDlg* w = open();
  EXPECT_FALSE(child<QPushButton>(w, "pSetupButton")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(w, "pRecordButton")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(w, "pStopButton")->isEnabled());
  for (const char* name : {"pFileEdit", "pFileButton", "pHoursSpin", "pMasterStreamCombo", "pShowPreviewCheck",
                           "pVideoCompressionCombo", "pAudioCompressionCombo"})
    EXPECT_FALSE(child<QWidget>(w, name)->isEnabled()) << name;
  // The DV camcorder the layer may offer stays out of the video list.
  EXPECT_EQ(items(combo(w, "pVideoDeviceCombo")),
            (QStringList{"None selected", "Ferrand QMX 80", "Simulated Analog Video"}));
  EXPECT_EQ(items(combo(w, "pAudioDeviceCombo")), (QStringList{"None selected", "Simulated Audio Capture"}));
  for (const char* name : {"pVideoCompressionCombo", "pAudioCompressionCombo"}) {
    EXPECT_EQ(combo(w, name)->itemText(0), QStringLiteral("no compression")) << name;
    EXPECT_GT(combo(w, name)->count(), 1) << name;
  }
  EXPECT_EQ(items(combo(w, "pMasterStreamCombo")), (QStringList{"None", "Video", "Audio"}));
  EXPECT_EQ(combo(w, "pMasterStreamCombo")->currentIndex(), 2);
  EXPECT_TRUE(child<QCheckBox>(w, "pShowPreviewCheck")->isChecked());
  const kv::KVCaptureParams& c = w->captureParams();
  EXPECT_EQ(c.size, 1160);
  EXPECT_EQ(c.audioMode, 1);
  EXPECT_EQ(c.outputKind, 2);
  EXPECT_EQ(c.limitFlags, 2);
  EXPECT_EQ(c.sizeLimit, 1048576);
  EXPECT_EQ(c.timeLimit, 5.0);
  EXPECT_EQ(c.masterStream, 1);
  EXPECT_EQ(c.previewWhileCapturing, 1);
  EXPECT_EQ(c.fileName[0], 0);
  EXPECT_EQ(w->previewParams().dvResolution, 1000);
  EXPECT_EQ(w->previewParams().ownerWindow, uintptr_t(child<QFrame>(w, "pPreviewArea")->winId()));
}

TEST_F(Fixture, NoCompressorsListedShowsItsOwnItem)
{
  fg::OfferSimulatedDevices(false);
  KVAnalogCaptureDlg* w = open();
  // Without devices the lists say so; the compressor lists do not depend
  // on devices, so they stay filled.
  EXPECT_EQ(items(combo(w, "pVideoDeviceCombo")), QStringList{QStringLiteral("No device")});
  EXPECT_EQ(items(combo(w, "pAudioDeviceCombo")), QStringList{QStringLiteral("No device")});
  EXPECT_GT(combo(w, "pVideoCompressionCombo")->count(), 1);
}

TEST_F(Fixture, TheDeviceFileSelectsItsDevicesOrNoneBeyondTheList)
{
  struct Case {
    const char* text;
    int video, audio;
  } cases[] = {
      {"# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = 2\nAudio Device = 1\n", 2, 1},
      {"# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = 3\nAudio Device = 1\n", 0, 1},
      {"# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = 1\nAudio Device = 7\n", 1, 0},
      {"# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = -4\n", 0, 0},
      {"garbage\n\x01\x02", 0, 0},
  };
  for (const Case& c : cases) {
    writeIni(iniPath(), c.text);
    KVAnalogCaptureDlg* w = open();
    EXPECT_EQ(combo(w, "pVideoDeviceCombo")->currentIndex(), c.video) << c.text;
    EXPECT_EQ(combo(w, "pAudioDeviceCombo")->currentIndex(), c.audio) << c.text;
    EXPECT_EQ(child<QPushButton>(w, "pRecordButton")->isEnabled(), c.video + c.audio > 0) << c.text;
    delete w;
    settle();
    // What it keeps is what it chose.
    EXPECT_EQ(readAll(iniPath()), QByteArray("# Tavrin V5 AnalogCapture Config File\n[Devices]\n") +
                                      QByteArray("Video Device = ") + QByteArray::number(c.video) +
                                      "\nAudio Device = " + QByteArray::number(c.audio) + "\n")
        << c.text;
  }
}

TEST_F(Fixture, PluggedAndRemovedDevicesRefreshTheListsKeepingTheChoice)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  // The QMX 80 goes away: the simulated board's two devices stay chosen at
  // their new positions.
  fg::ClearSimulatedDevices();
  for (const fg::SimulatedDevice& d : plain->devices()) fg::AddSimulatedDevice(d);
  fg::AddSimulatedDevice(sound->device());
  ASSERT_TRUE(until([&] { return combo(w, "pVideoDeviceCombo")->count() == 2; }));
  EXPECT_EQ(items(combo(w, "pVideoDeviceCombo")), (QStringList{"None selected", "Simulated Analog Video"}));
  EXPECT_EQ(combo(w, "pVideoDeviceCombo")->currentIndex(), 1);
  EXPECT_EQ(combo(w, "pAudioDeviceCombo")->currentIndex(), 1);
  // A second sound device arrives.
  fg::SimulatedAnalogAudio::Options o;
  o.friendlyName = "Second Sound";
  o.displayName = "@device:sim:second-sound";
  auto second = std::make_shared<fg::SimulatedAnalogAudio>(o);
  fg::AddSimulatedDevice(second->device());
  ASSERT_TRUE(until([&] { return combo(w, "pAudioDeviceCombo")->count() == 3; }));
  EXPECT_EQ(combo(w, "pAudioDeviceCombo")->currentIndex(), 1);
  // The chosen video device goes: nothing is chosen in its list any more.
  fg::ClearSimulatedDevices();
  fg::AddSimulatedDevice(sound->device());
  ASSERT_TRUE(until([&] { return combo(w, "pVideoDeviceCombo")->itemText(0) == QStringLiteral("No device"); }));
  EXPECT_EQ(combo(w, "pVideoDeviceCombo")->count(), 1);
  EXPECT_EQ(combo(w, "pAudioDeviceCombo")->currentIndex(), 1);
}

namespace {

// A device monitor whose events the test scripts, readable through a pipe.
struct ScriptedMonitor : fg::DeviceMonitor {
  int pipe[2] = {-1, -1};
  std::deque<std::pair<std::string, std::string>>* events;
  explicit ScriptedMonitor(std::deque<std::pair<std::string, std::string>>* e) : events(e)
  {
    EXPECT_EQ(::pipe(pipe), 0);
  }
  ~ScriptedMonitor() override
  {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  int fd() const override { return pipe[0]; }
  bool next(std::string* subsystem, std::string* action) override
  {
    char c;
    if (events->empty() || ::read(pipe[0], &c, 1) != 1) return false;
    *subsystem = events->front().first;
    *action = events->front().second;
    events->pop_front();
    return true;
  }
  void post() { EXPECT_EQ(::write(pipe[1], "x", 1), 1); }
};

} // namespace

TEST_F(Fixture, SystemDeviceEventsOfCaptureSubsystemsRefreshTheLists)
{
  std::deque<std::pair<std::string, std::string>> events;
  ScriptedMonitor* monitor = nullptr;
  fg::SetDeviceMonitorFactory([&]() -> std::unique_ptr<fg::DeviceMonitor> {
    auto m = std::make_unique<ScriptedMonitor>(&events);
    monitor = m.get();
    return m;
  });
  KVAnalogCaptureDlg* w = open();
  fg::SetDeviceMonitorFactory(nullptr);
  ASSERT_TRUE(monitor);
  int refreshes = 0;
  QObject::connect(combo(w, "pVideoDeviceCombo")->model(), &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first) { refreshes += first == 0; });
  struct Case {
    const char *subsystem, *action;
    int refreshes;
  } cases[] = {
      {"video4linux", "add", 1}, {"video4linux", "remove", 1}, {"sound", "add", 1}, {"sound", "remove", 1},
      {"usb", "add", 0},         {"input", "remove", 0},       {"sound", "change", 0}, {"video4linux", "bind", 0},
  };
  for (const Case& c : cases) {
    refreshes = 0;
    events.emplace_back(c.subsystem, c.action);
    monitor->post();
    QTest::qWait(1);
    until([&] { return events.empty(); });
    settle();
    EXPECT_EQ(refreshes, c.refreshes) << c.subsystem << " " << c.action;
  }
}

TEST_F(Fixture, DeviceSelectionSetsTheCaptureRecord)
{
  // Positions: video 1 QMX 80 (brings its own sound), 2 the simulated
  // board; audio 1 the simulated sound device.
  struct Case {
    int video, audio;
    int audioMode, previewMode;
    bool enabled;
  } cases[] = {
      {2, 0, 1, 2, true}, {2, 1, 0, 2, true}, {0, 1, 2, 0, true},
      {1, 1, 1, 2, true}, {0, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    QFile::remove(iniPath());
    KVAnalogCaptureDlg* w = open();
    // "None" shown in the master stream combo: a selection still sets 1.
    choose(w, "pMasterStreamCombo", 0);
    EXPECT_EQ(w->captureParams().masterStream, -1);
    choose(w, "pAudioDeviceCombo", c.audio);
    choose(w, "pVideoDeviceCombo", c.video);
    const std::string at = std::to_string(c.video) + "/" + std::to_string(c.audio);
    EXPECT_EQ(w->captureParams().audioMode, c.audioMode) << at;
    EXPECT_EQ(w->captureParams().outputKind, 2) << at;
    EXPECT_EQ(w->captureParams().masterStream, 1) << at;
    if (c.enabled) {
      EXPECT_EQ(w->previewParams().mode, c.previewMode) << at;
    }
    EXPECT_EQ(child<QPushButton>(w, "pSetupButton")->isEnabled(), c.enabled) << at;
    EXPECT_EQ(child<QPushButton>(w, "pRecordButton")->isEnabled(), c.enabled) << at;
    EXPECT_EQ(child<QWidget>(w, "pVideoCompressionCombo")->isEnabled(), c.video > 0) << at;
    // The QMX 80 replaces a sound device chosen before with its own.
    EXPECT_EQ(child<QWidget>(w, "pAudioCompressionCombo")->isEnabled(), c.audio > 0 && c.video != 1) << at;
    EXPECT_EQ(child<QWidget>(w, "pFileButton")->isEnabled(), c.enabled) << at;
    delete w;
    settle();
  }
}

TEST_F(Fixture, LimitsMasterStreamAndPreviewSwitchSetTheRecord)
{
  KVAnalogCaptureDlg* w = open();
  struct Case {
    int h, m, s;
    double limit;
    int flags;
  } cases[] = {{0, 0, 2, 2.0, 1}, {1, 2, 3, 3723.0, 1}, {72, 59, 59, 262799.0, 1}, {0, 0, 0, 0.0, 2}};
  for (const Case& c : cases) {
    child<QSpinBox>(w, "pHoursSpin")->setValue(c.h);
    child<QSpinBox>(w, "pMinutesSpin")->setValue(c.m);
    child<QSpinBox>(w, "pSecondsSpin")->setValue(c.s);
    EXPECT_EQ(w->captureParams().timeLimit, c.limit);
    EXPECT_EQ(w->captureParams().limitFlags, c.flags);
  }
  for (auto [index, stream] : {std::pair{0, -1}, {1, 0}, {2, 1}}) {
    choose(w, "pMasterStreamCombo", index);
    EXPECT_EQ(w->captureParams().masterStream, stream);
  }
  child<QCheckBox>(w, "pShowPreviewCheck")->setChecked(false);
  EXPECT_EQ(w->captureParams().previewWhileCapturing, 0);
  child<QCheckBox>(w, "pShowPreviewCheck")->setChecked(true);
  EXPECT_EQ(w->captureParams().previewWhileCapturing, 1);
}

TEST_F(Fixture, ResizingRestartsThePreviewAtTheNewSize)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  w->resize(900, 600);
  QFrame* area = child<QFrame>(w, "pPreviewArea");
  // Not from inside the resize (the engine's own sizing of the area can
  // resize the window in the middle of its calls), but once the event loop
  // runs again.
  EXPECT_NE(w->previewParams().width, area->width());
  settle();
  EXPECT_EQ(w->previewParams().width, area->width());
  EXPECT_EQ(w->previewParams().height, area->height());
  EXPECT_EQ(w->captureParams().preview.width, area->width());
  EXPECT_GT(area->width(), 320);
}

// The engine takes the QMX 80's own sound device with the board, in place of
// any sound device chosen before, and keeps it while no other is chosen: the
// audio list shows it as its first item (which keeps it), also after a
// refresh, with or without other sound devices on the system.
TEST_F(Fixture, TheBoardsOwnSoundDeviceShowsInTheAudioList)
{
  const QString own = QStringLiteral("QMX 80 16 Audio Capture");
  for (bool otherSound : {true, false}) {
    const std::string at = otherSound ? "with another sound device" : "without another sound device";
    if (!otherSound) {
      fg::ClearSimulatedDevices();
      for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
    }
    QFile::remove(iniPath());
    KVAnalogCaptureDlg* w = open();
    QComboBox* audio = combo(w, "pAudioDeviceCombo");
    const QStringList others = otherSound ? QStringList{"Simulated Audio Capture"} : QStringList{};
    const QStringList none = QStringList{otherSound ? "None selected" : "No device"} + others;
    EXPECT_EQ(items(audio), none) << at;
    if (otherSound) choose(w, "pAudioDeviceCombo", 1);
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", "Ferrand QMX 80"));
    auto showsOwn = [&](const char* after) {
      EXPECT_EQ(w->engine()->get_Setting(2200, nullptr), fg::S_OK) << at << after;
      EXPECT_EQ(items(audio), QStringList{own} + others) << at << after;
      EXPECT_EQ(audio->currentIndex(), 0) << at << after;
      EXPECT_TRUE(audio->isEnabled()) << at << after;
    };
    showsOwn(", after choosing the board");
    w->refreshDeviceLists();
    showsOwn(", after a refresh");
    choose(w, "pAudioDeviceCombo", 0);
    showsOwn(", after choosing the first item");
    if (otherSound) {
      // Another sound device replaces the board's; "None selected" then
      // leaves the engine without sound.
      choose(w, "pAudioDeviceCombo", 1);
      EXPECT_EQ(items(audio), none) << at;
      EXPECT_EQ(audio->currentIndex(), 1) << at;
      choose(w, "pAudioDeviceCombo", 0);
      EXPECT_EQ(items(audio), none) << at;
      EXPECT_NE(w->engine()->get_Setting(2200, nullptr), fg::S_OK) << at;
    }
    delete w;
    settle();
  }
}
