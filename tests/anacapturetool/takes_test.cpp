// Takes that end otherwise than by the stop button: the disk refusing more
// bytes part-way (a file-size limit, and a volume that filled), the device
// unplugged, the window closed while it captures; each for the output kinds
// the window reaches.
// The file that is left is read back whole by ffprobe, the user is told what
// happened and where the file is, and the browser is handed only files that
// exist. Also what the window offers after a take, and without any device.
#include "toolfixture.h"

#include "command.h"
#include "filesizelimit.h"
#include "klexportgraph.h"
#include "kvengineimpl.h"
#include "klvolume.h"
#include "kvtimerdisplay.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>

using namespace anatest;

namespace {

QPushButton* record(QWidget* w) { return child<QPushButton>(w, "pRecordButton"); }
QPushButton* stop(QWidget* w) { return child<QPushButton>(w, "pStopButton"); }

// ffprobe's complaints about the file (empty: it reads it whole) and the
// number of video frames it decodes.
struct Probe {
  std::string errors;
  int frames = 0;
};
Probe probe(const std::string& file)
{
  Probe p;
  p.errors = command::run("ffmpeg -nostdin -v error -i " + command::quoted(file) + " -f null - 2>&1");
  p.frames = std::atoi(command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 " +
                                    command::quoted(file))
                           .c_str());
  return p;
}

} // namespace

class Takes : public Fixture {
protected:
  // The board's pictures as they come, and compressed by this system's MPEG
  // video encoder.
  enum Kind { Avi, Mpeg };
  struct Case {
    Kind kind;
    const char* name;
    const char* extension;
  };
  static constexpr Case kKinds[] = {{Avi, "AVI", ".avi"}, {Mpeg, "MPEG", ".avi"}};

  // A window capturing to `base` in that kind, nothing handed over or shown
  // yet.
  KVAnalogCaptureDlg* capturing(Kind kind, const QString& base, int seconds = 0)
  {
    captured().clear();
    asker.boxes.clear();
    if (kind == Mpeg) useEncoderFilters();
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
    choose(w, "pAudioDeviceCombo", 1);
    if (kind == Mpeg) {
      // Its pages open on the choice; they are closed as they are.
      QTimer closer;
      QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
      });
      closer.start(5);
      const int at = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder"));
      if (at <= 0) throw Missing("no MPEG video encoder in the compressor list");
      choose(w, "pVideoCompressionCombo", at);
    }
    asker.saveAnswers.push_back(dir + QLatin1Char('/') + base + QStringLiteral(".avi"));
    child<QPushButton>(w, "pFileButton")->click();
    child<QSpinBox>(w, "pSecondsSpin")->setValue(seconds);
    record(w)->click();
    if (!w->capturing()) throw Missing("the capture did not start: " + asker.texts().join('|').toStdString());
    return w;
  }
  void run(int ms) { runBoard(ms); }
  // Runs the board with room for 64 KiB more in a take's file that holds
  // `written` bytes, until the take has ended and a box told of it.
  void runUntilTheDiskRefuses(KVAnalogCaptureDlg* w, uint64_t written)
  {
    FileSizeLimit limit(rlim_t(written + 65536));
    ASSERT_TRUE(limit.ok());
    // The board goes on while the take runs: a slow build drops many of
    // its pictures before they reach the file.
    QElapsedTimer t;
    t.start();
    while (w->capturing() && t.elapsed() < tavGuardMs(8000)) run(40);
    until([&] { return !w->capturing() && !asker.boxes.empty(); });
  }
  // The take's file is the one handed to the browser, and ffmpeg reads it
  // whole, more than five frames.
  void expectTheTakeKept(const std::string& file)
  {
    ASSERT_EQ(captured(), std::vector<std::string>{file});
    const Probe p = probe(file);
    EXPECT_EQ(p.errors, "") << file;
    EXPECT_GT(p.frames, 5);
  }
};

TEST_F(Takes, TheDiskRefusingBytesPartWayKeepsTheWholeFramesAndSaysWhere)
{
  for (const Case& c : {kKinds[0]}) {
    SCOPED_TRACE(c.name);
    KVAnalogCaptureDlg* w = capturing(c.kind, QStringLiteral("full") + c.name);
    run(800);
    const QString file = QString::fromUtf8(w->actualFileName());
    ASSERT_TRUE(file.endsWith(QLatin1String(c.extension))) << file.toStdString();
    // What the take wrote so far (the file is out of sight until it is
    // complete).
    kv::KVCaptureStats stats;
    kv::KVCaptureStats* at = &stats;
    ASSERT_EQ(w->engine()->get_Setting(2402, &at), fg::S_OK);
    const uint64_t written = (uint64_t(stats.bytesHigh) << 32) | stats.bytesLow;
    ASSERT_GT(written, 0u);
    // From here on the file may grow by 64 KiB only.
    ASSERT_NO_FATAL_FAILURE(runUntilTheDiskRefuses(w, written));
    EXPECT_FALSE(w->capturing());
    ASSERT_EQ(asker.boxes.size(), 1u) << asker.texts().join('|').toStdString();
    EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
    EXPECT_EQ(asker.texts()[0], QStringLiteral("Error during capturing!\nWhat was captured up to then is kept in \"%1\".")
                                    .arg(file));
    ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(file.toStdString()));
    delete w;
    settle();
  }
}

// The volume fills while the take runs (another program writing to it):
// the write it has no room for fails, and the box says the disk is full.
TEST_F(Takes, AWriteAFullDiskRefusesSaysTheDiskIsFullAndWhereTheTakeIs)
{
  KVAnalogCaptureDlg* w = capturing(Avi, QStringLiteral("filled"));
  run(800);
  const QString file = QString::fromUtf8(w->actualFileName());
  kv::KVCaptureStats stats;
  kv::KVCaptureStats* at = &stats;
  ASSERT_EQ(w->engine()->get_Setting(2402, &at), fg::S_OK);
  const uint64_t written = (uint64_t(stats.bytesHigh) << 32) | stats.bytesLow;
  // From here on the volume holds 64 KiB more, then refuses, and has less
  // room left than a picture.
  std::string asked;
  struct Volume {
    explicit Volume(std::string* asked)
    {
      fg::SetVolumeQuery([asked](const std::string& folder) {
        *asked = folder;
        fg::VolumeInfo v;
        v.freeBytes = 20000;
        return v;
      });
    }
    ~Volume() { fg::SetVolumeQuery(nullptr); }
  } full(&asked);
  ASSERT_NO_FATAL_FAILURE(runUntilTheDiskRefuses(w, written));
  EXPECT_FALSE(w->capturing());
  EXPECT_EQ(QString::fromStdString(asked), dir);
  ASSERT_EQ(asker.boxes.size(), 1u) << asker.texts().join('|').toStdString();
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Warning);
  EXPECT_EQ(asker.texts()[0].toStdString(),
            QStringLiteral("Out of disk space!\nWhat was captured up to then is kept in \"%1\".").arg(file).toStdString());
  ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(file.toStdString()));
  delete w;
  settle();
}

TEST_F(Takes, UnpluggingTheDeviceKeepsTheTakeAndSaysWhere)
{
  for (const Case& c : kKinds) {
    SCOPED_TRACE(c.name);
    KVAnalogCaptureDlg* w = capturing(c.kind, QStringLiteral("unplug") + c.name);
    run(2000);
    const QString file = QString::fromUtf8(w->actualFileName());
    plain->unplug();
    ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
    settle();
    QTest::qWait(20);
    EXPECT_FALSE(w->capturing());
    EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Device lost!\nWhat was captured up to then is kept in \"%1\".")
                                             .arg(file)});
    ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(file.toStdString()));
    delete w;
    settle();
    // The board comes back for the next kind.
    plain = std::make_shared<fg::SimulatedAnalogBoard>(fg::SimulatedAnalogBoard::Kind::Plain);
    fg::ClearSimulatedDevices();
    for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
    for (const fg::SimulatedDevice& d : plain->devices()) fg::AddSimulatedDevice(d);
    fg::AddSimulatedDevice(sound->device());
  }
}

TEST_F(Takes, ClosingTheWindowWhileCapturingHandsTheTakeOver)
{
  for (const Case& c : kKinds) {
    SCOPED_TRACE(c.name);
    QPointer<KVAnalogCaptureDlg> w = capturing(c.kind, QStringLiteral("closed") + c.name);
    run(2000);
    const std::string file = w->actualFileName().toStdString();
    w->close();
    settle();
    EXPECT_TRUE(w.isNull());
    ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(file));
    EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join('|').toStdString();
  }
}

TEST_F(Takes, ALimitEndingTheTakeIsNoError)
{
  for (const Case& c : kKinds) {
    SCOPED_TRACE(c.name);
    KVAnalogCaptureDlg* w = capturing(c.kind, QStringLiteral("limit") + c.name, 2);
    // The board goes on while the take runs: a slow build drops many of
    // its pictures before they reach the file.
    QElapsedTimer t;
    t.start();
    while (w->capturing() && t.elapsed() < tavGuardMs(8000)) run(40);
    ASSERT_TRUE(until([&] { return !w->capturing() && !asker.boxes.empty(); }));
    // Whatever the graph reports of its own end afterwards.
    run(200);
    settle();
    QTest::qWait(20);
    settle();
    EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Capture time limit elapsed!")});
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(probe(captured()[0]).errors, "");
    // The graph's report of the end of a take that already stopped is no
    // error either.
    asker.boxes.clear();
    w->engineCallback()(kv::KV_NOTIFY_CAPTURE_ERROR, 0, 0);
    settle();
    QTest::qWait(20);
    settle();
    EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join('|').toStdString();
    delete w;
    settle();
  }
}

// The figures and the capture time describe the take: the whole take at its
// end, the new take from its start, and a take the full disk ended keeps
// them through the ticks between its graph's stop and the window hearing of
// it (the engine then has no figures to give), and then shows those the
// engine ended it with.
TEST_F(Takes, TheFiguresAndTimeShownAreThoseOfTheTakeWhateverEndsIt)
{
  KVAnalogCaptureDlg* w = capturing(Avi, QStringLiteral("whole"));
  QLabel* figures = child<QLabel>(w, "pStatisticsLabel");
  auto* time = child<KVTimerDisplay>(w, "pTimerDisplay");
  run(2000);
  stop(w)->click();
  EXPECT_EQ(time->text(), KVTimerDisplay::timeText(2000));
  EXPECT_TRUE(figures->text().startsWith(QStringLiteral("Captured Frames: "))) << figures->text().toStdString();
  EXPECT_FALSE(figures->text().startsWith(QStringLiteral("Captured Frames: 0.00,"))) << figures->text().toStdString();

  // The next take on a volume with room for a few pictures.
  struct Volume {
    Volume()
    {
      fg::SetVolumeQuery([](const std::string&) {
        fg::VolumeInfo v;
        v.freeBytes = 0x500000 + 600000;
        return v;
      });
    }
    ~Volume() { fg::SetVolumeQuery(nullptr); }
  } nearlyFull;
  asker.saveAnswers.push_back(dir + QStringLiteral("/full.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  record(w)->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  EXPECT_EQ(time->text(), KVTimerDisplay::timeText(0));
  EXPECT_TRUE(figures->text().startsWith(QStringLiteral("Captured Frames: 0.00, Dropped Frames: 0.00")))
      << figures->text().toStdString();

  // Picture by picture with a tick of the display after each, without
  // letting the engine's word of the stop arrive.
  const auto state = [w] {
    int32_t* answer = nullptr;
    if (w->engine()->get_Setting(2400, &answer) != fg::S_OK || !answer) return -1;
    const int s = *answer;
    std::free(answer);
    return s;
  };
  for (int i = 0; i < 250 && state() == 3; ++i) {
    fg::AdvanceClock(40);
    plain->deliverDue();
    sound->deliverDue();
    QThread::msleep(2);
    time->slotDisplayTime();
  }
  QElapsedTimer waited;
  waited.start();
  while (state() != 5 && waited.elapsed() < 5000) QThread::msleep(2);
  ASSERT_EQ(state(), 5);
  ASSERT_TRUE(w->capturing());
  const QString shown = figures->text(), at = time->text();
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Captured Frames: "))) << shown.toStdString();
  EXPECT_NE(at, KVTimerDisplay::timeText(0));
  time->slotDisplayTime();
  EXPECT_EQ(figures->text(), shown);
  EXPECT_FALSE(time->running());
  ASSERT_TRUE(until([&] { return !w->capturing() && !asker.boxes.empty(); }));
  // Said with where the take is kept, as a failed write's box says it.
  ASSERT_EQ(asker.texts().size(), 1);
  EXPECT_TRUE(asker.texts()[0].startsWith(QStringLiteral("Out of disk space!\nWhat was captured up to then is kept in \"")))
      << asker.texts()[0].toStdString();
  // Once told, the figures the engine ended the take with.
  const std::optional<kv::KVCaptureStats> end = w->engine()->impl()->takeEndStatistics();
  ASSERT_TRUE(end);
  EXPECT_TRUE(figures->text().startsWith(
      QStringLiteral("Captured Frames: %1.00, Dropped Frames: %2.00,").arg(end->notDropped).arg(end->dropped)))
      << figures->text().toStdString();
  EXPECT_EQ(time->text(), at);
  dvtest::saveShot(w, "anacapture_full_disk_figures");
  delete w;
  settle();
}

// A compressor that takes a second of the clock for each picture still holds
// some at Stop; the board counts them as dropped only as its graph stops.
// The figures shown after the take are those the engine ended it with: the
// pictures the file holds as captured, and with the dropped ones all the
// board sent.
TEST_F(Takes, TheFiguresAfterStopCountThePicturesSentAtStop)
{
  struct Hold {
    Hold() { fg::SetCompressorHold([] { fg::AdvanceClock(1000); }); }
    ~Hold() { fg::SetCompressorHold(nullptr); }
  } slow;
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  choose(w, "pAudioDeviceCombo", 1);
  const int at = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Motion JPEG Compressor"));
  ASSERT_GT(at, 0);
  choose(w, "pVideoCompressionCombo", at);
  asker.saveAnswers.push_back(dir + QStringLiteral("/slow.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  const int64_t start = fg::ClockTime();
  record(w)->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  while (fg::ClockTime() - start < 6 * 10000000LL) {
    fg::AdvanceClock(40);
    plain->deliverDue();
    sound->deliverDue();
    QCoreApplication::processEvents();
  }
  // The board's 25 pictures a second, for as long as the take ran.
  const int64_t sent = (fg::ClockTime() - start) / 400000;
  stop(w)->click();
  settle();
  ASSERT_FALSE(w->capturing());
  const std::string file = w->actualFileName().toStdString();
  const Probe p = probe(file);
  EXPECT_EQ(p.errors, "") << file;
  const QString figures = child<QLabel>(w, "pStatisticsLabel")->text();
  EXPECT_LT(p.frames, sent) << "the compressor kept up";
  EXPECT_TRUE(figures.startsWith(QStringLiteral("Captured Frames: %1.00, Dropped Frames: %2.00,")
                                     .arg(p.frames)
                                     .arg(sent - p.frames)))
      << figures.toStdString() << " for " << p.frames << " in the file of " << sent << " sent";
  dvtest::saveShot(w, "anacapture_figures_after_stop");
  delete w;
  settle();
}

TEST_F(Takes, ATakeThatLeftNoFileHandsNothingOver)
{
  asker.saveAnswers.push_back(dir + QStringLiteral("/nothing.avi"));
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  child<QPushButton>(w, "pFileButton")->click();
  {
    // Not a byte can be written.
    FileSizeLimit limit(0);
    ASSERT_TRUE(limit.ok());
    record(w)->click();
    for (int i = 0; i < 50 && w->capturing(); ++i) run(40);
    if (w->capturing()) stop(w)->click();
    settle();
  }
  EXPECT_FALSE(w->capturing());
  EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/nothing.avi")));
  EXPECT_TRUE(captured().empty());
}

TEST_F(Takes, AfterATakeTheSettingsFollowTheChosenDevicesAgain)
{
  struct Case {
    int audio;
    bool audioCompression;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
    choose(w, "pAudioDeviceCombo", c.audio);
    asker.saveAnswers.push_back(dir + QStringLiteral("/after%1.avi").arg(c.audio));
    child<QPushButton>(w, "pFileButton")->click();
    record(w)->click();
    ASSERT_TRUE(w->capturing());
    // Nothing to set while it captures, the setup dialog included.
    for (const char* name : {"pSetupButton", "pFileButton", "pVideoDeviceCombo", "pAudioDeviceCombo",
                             "pVideoCompressionCombo", "pAudioCompressionCombo", "pHoursSpin", "pShowPreviewCheck"})
      EXPECT_FALSE(child<QWidget>(w, name)->isEnabled()) << name;
    // A device arriving meanwhile changes nothing of that.
    fg::SimulatedAnalogAudio::Options o;
    o.friendlyName = "Arriving Sound";
    o.displayName = "@device:sim:arriving-sound" + std::to_string(c.audio);
    auto arriving = std::make_shared<fg::SimulatedAnalogAudio>(o);
    fg::AddSimulatedDevice(arriving->device());
    ASSERT_TRUE(until([&] { return indexOf(w, "pAudioDeviceCombo", QStringLiteral("Arriving Sound")) > 0; }));
    for (const char* name : {"pSetupButton", "pVideoDeviceCombo", "pAudioDeviceCombo"})
      EXPECT_FALSE(child<QWidget>(w, name)->isEnabled()) << name;
    run(400);
    stop(w)->click();
    EXPECT_TRUE(child<QWidget>(w, "pSetupButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>(w, "pVideoCompressionCombo")->isEnabled());
    EXPECT_EQ(child<QWidget>(w, "pAudioCompressionCombo")->isEnabled(), c.audioCompression);
    delete w;
    settle();
  }
}

TEST_F(Takes, WithoutAnyDeviceTheWindowSaysSo)
{
  fg::ClearSimulatedDevices();
  KVAnalogCaptureDlg* w = open();
  QLabel* note = child<QLabel>(w, "pNoDeviceLabel");
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(), QStringLiteral("No capture device was found.\nSimulated devices are offered when "
                                         "TAV_SIMULATED_DEVICES=1 is set."));
  for (const char* name : {"pVideoDeviceCombo", "pAudioDeviceCombo"}) {
    EXPECT_EQ(items(combo(w, name)), QStringList{QStringLiteral("No device")}) << name;
    EXPECT_FALSE(combo(w, name)->isEnabled()) << name;
  }
  EXPECT_FALSE(record(w)->isEnabled());
  dvtest::saveShot(w, "anacapture_no_device");
  // A device arriving takes the note away.
  for (const fg::SimulatedDevice& d : plain->devices()) fg::AddSimulatedDevice(d);
  ASSERT_TRUE(until([&] { return combo(w, "pVideoDeviceCombo")->count() == 2; }));
  EXPECT_FALSE(note->isVisible());
  EXPECT_TRUE(combo(w, "pVideoDeviceCombo")->isEnabled());
  EXPECT_EQ(items(combo(w, "pAudioDeviceCombo")), QStringList{QStringLiteral("No device")});
}

// A file that takes the take's name while it runs (an export that ends,
// another program's take) stays: the take is kept beside it, handed over
// under that name, and the user is told where.
TEST_F(Takes, ATakeNeverReplacesAFileThatTookItsNameWhileItRan)
{
  KVAnalogCaptureDlg* w = capturing(Avi, QStringLiteral("same"));
  run(800);
  const std::string name = w->actualFileName().toStdString(), beside = dir.toStdString() + "/same (2).avi";
  ASSERT_EQ(name, dir.toStdString() + "/same.avi");
  {
    QFile other(QString::fromStdString(name + ".another"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("another writer's file");
  }
  ASSERT_EQ(::rename((name + ".another").c_str(), name.c_str()), 0);
  run(400);
  stop(w)->click();
  settle();
  QFile other(QString::fromStdString(name));
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  EXPECT_EQ(other.readAll(), "another writer's file");
  ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(beside));
  ASSERT_EQ(asker.boxes.size(), 1u) << asker.texts().join('|').toStdString();
  EXPECT_TRUE(asker.texts()[0].contains(QString::fromStdString(beside))) << asker.texts()[0].toStdString();
  delete w;
  settle();
}

// The take's folder renamed while it runs: the take stays in the renamed
// folder, is handed over from there, and one box says where it is and why,
// the folder and the kept file named once each.
TEST_F(Takes, AFolderRenamedDuringATakeIsToldOnce)
{
  const QString takes = dir + QStringLiteral("/takes"), renamed = dir + QStringLiteral("/renamed");
  ASSERT_TRUE(QDir().mkpath(takes));
  KVAnalogCaptureDlg* w = capturing(Avi, QStringLiteral("takes/moved"));
  run(800);
  ASSERT_TRUE(QDir().rename(takes, renamed));
  run(400);
  stop(w)->click();
  settle();
  const QStringList kept = QDir(renamed).entryList(QDir::Files);
  ASSERT_EQ(kept.size(), 1);
  const QString take = renamed + QLatin1Char('/') + kept[0];
  ASSERT_NO_FATAL_FAILURE(expectTheTakeKept(take.toStdString()));
  ASSERT_EQ(asker.boxes.size(), 1u) << asker.texts().join('|').toStdString();
  const QString text = asker.texts()[0];
  EXPECT_EQ(text.count(take), 1) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("The capture folder ") + takes + QStringLiteral(" is not there")), 1)
      << text.toStdString();
  EXPECT_EQ(text.count(takes + QStringLiteral("/moved.avi")), 1) << text.toStdString();
  delete w;
  settle();
}
