// The playback workflow over the simulated camcorder: device and file
// choice, the preview's first picture, the remote's commands and the
// device's reports as tables, starts that play nothing, and files recorded
// onto the tape, read back by ffmpeg.
#include "dvframes.h"
#include "kvdvstill.h"
#include "playhost.h"

#include "klvideorenderer.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QThread>

#include <functional>

using namespace dvtest;

namespace {

using fg::ED_MODE_FF;
using fg::ED_MODE_FREEZE;
using fg::ED_MODE_PLAY_FASTEST_FWD;
using fg::ED_MODE_PLAY_FASTEST_REV;
using fg::ED_MODE_RECORD;
using fg::ED_MODE_REW;
using fg::ED_MODE_STEP_FWD;
using fg::ED_MODE_STEP_REV;
using fg::ED_MODE_STOP;

// The remote buttons by bit.
const std::pair<const char*, uint32_t> kRemote[] = {
    {"mpRCPauseBtn", 1u << 0}, {"mpRCPlayBtn", 1u << 1},      {"mpRCStopBtn", 1u << 2},
    {"mpRCRecBtn", 1u << 3},   {"mpRCRewBtn", 1u << 5},       {"mpRCFFwdBtn", 1u << 6},
    {"mpRCFrameRevBtn", 1u << 7}, {"mpRCFrameFwdBtn", 1u << 8}};
constexpr uint32_t kAllRemote = 0x1EF;

uint32_t remoteMask(QWidget* w, bool (QPushButton::*state)() const)
{
  uint32_t m = 0;
  for (const auto& [name, bit] : kRemote)
    if ((child<QPushButton>(w, name)->*state)()) m |= bit;
  return m;
}
uint32_t enabled(QWidget* w) { return remoteMask(w, &QPushButton::isEnabled); }
uint32_t pressed(QWidget* w) { return remoteMask(w, &QPushButton::isChecked); }
uint32_t hidden(QWidget* w) { return remoteMask(w, &QPushButton::isHidden); }

// What the file buttons show: start enabled, stop enabled, start pressed.
struct FileButtons {
  bool start, stop, startPressed;
  bool operator==(const FileButtons&) const = default;
};
std::ostream& operator<<(std::ostream& o, const FileButtons& f)
{
  return o << "start " << f.start << " stop " << f.stop << " pressed " << f.startPressed;
}
FileButtons fileButtons(QWidget* w)
{
  auto* start = child<QPushButton>(w, "mpHDDPlayStartBtn");
  return {start->isEnabled(), child<QPushButton>(w, "mpHDDPlayStopBtn")->isEnabled(), start->isChecked()};
}
constexpr FileButtons kIdle{true, false, false}, kPlaying{false, true, true}, kNone{false, false, false};

// The last transport request that reached the camcorder: an ED_MODE, or a
// control frame of the tape subunit as kAvc | opcode << 8 | operand.
constexpr long kAvc = 0x1000000;
long lastMode(const fg::SimulatedCamcorder& cam)
{
  const auto r = cam.requests();
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    if (it->mode) return it->mode;
    if (it->frame.size() >= 4 && (it->frame[0] & 0x0F) == 0x00 && it->frame[1] == 0x20)
      return kAvc | it->frame[2] << 8 | it->frame[3];
  }
  return 0;
}
constexpr long kAvcPlayForward = kAvc | 0xC3 << 8 | 0x75;

class Workflow : public CamFixture {
protected:
  // A window with the camcorder chosen.
  KVDSDvTapeDlg* withCamcorder()
  {
    KVDSDvTapeDlg* w = open();
    choose(devices(w), 1);
    return w;
  }
  KVWDMPlaybackPath* path(KVDSDvTapeDlg* w)
  {
    return w->graphFactory() ? w->graphFactory()->playbackPath : nullptr;
  }
  QString missing() const { return QString::fromStdString(tavTestHome()) + "/no such file.avi"; }
  const QString& bars() const { return dvt::material().type2Avi; }
};

TEST_F(Workflow, ChoosingTheDeviceAndAFileBuildsThePathAndShowsTheFirstPicture)
{
  KVDSDvTapeDlg* w = open();
  ASSERT_EQ(devices(w)->count(), 2);
  EXPECT_EQ(devices(w)->itemText(0), "-Select Device-");
  EXPECT_TRUE(devices(w)->itemText(1).startsWith("DV Cam/VCR - ")) << devices(w)->itemText(1).toStdString();
  EXPECT_EQ(devices(w)->currentIndex(), 0);
  EXPECT_EQ(fileButtons(w), kNone);
  EXPECT_EQ(hidden(w), kAllRemote);

  choose(devices(w), 1);
  EXPECT_EQ(w->deviceName(), kCamName);
  EXPECT_EQ(w->deviceClass(), 2);
  EXPECT_EQ(fileButtons(w), kIdle);
  EXPECT_EQ(enabled(w), kAllRemote);
  EXPECT_EQ(pressed(w), 0u);
  EXPECT_EQ(hidden(w), 0u);
  EXPECT_FALSE(path(w)) << "no file yet";

  browse(w, bars());
  ASSERT_EQ(asker.fileDialogs.size(), 1u);
  EXPECT_EQ(asker.fileDialogs[0].parent, w);
  EXPECT_EQ(asker.fileDialogs[0].caption, "Choose a file");
  EXPECT_EQ(asker.fileDialogs[0].filter, "Media files (*.avi)");
  EXPECT_EQ(asker.fileDialogs[0].name, "Playback File Dialog");
  EXPECT_EQ(asker.fileDialogs[0].start, "");
  ASSERT_TRUE(path(w));
  EXPECT_EQ(w->currentFile(), bars());
  long state = -1;
  w->facGetGraphState(state);
  EXPECT_EQ(state, 0) << "built, not running";

  // The first picture of the file: SMPTE bars, 75% white at the left,
  // blue at the right of the top band.
  auto* still = child<QLabel>(w, "mpPreviewStillLbl");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->isVisible());
  const QImage shown = still->grab().toImage();
  ASSERT_EQ(shown.size(), QSize(400, 300));
  const QColor white = shown.pixelColor(20, 40), blue = shown.pixelColor(380, 40);
  EXPECT_NEAR(white.red(), 191, 16);
  EXPECT_NEAR(white.green(), 191, 16);
  EXPECT_NEAR(white.blue(), 191, 16);
  EXPECT_LT(blue.red(), 40);
  EXPECT_GT(blue.blue(), 150);
  saveShot(w, "dv_playback_first_picture");

  // Browsing the same file again adds another equal entry, at the top.
  browse(w, bars());
  EXPECT_EQ(asker.fileDialogs[1].start, bars());
  ASSERT_EQ(files(w)->count(), 2);
  EXPECT_EQ(files(w)->itemText(0), bars());
  EXPECT_EQ(files(w)->itemText(1), bars());

  // "-Select Device-" takes the path down and every button with it.
  choose(devices(w), 0);
  EXPECT_EQ(w->deviceName(), "");
  EXPECT_EQ(w->deviceClass(), 0);
  EXPECT_FALSE(path(w));
  EXPECT_EQ(fileButtons(w), kNone);
  EXPECT_EQ(enabled(w), 0u);
  EXPECT_EQ(hidden(w), kAllRemote);
  EXPECT_FALSE(still->isVisible());
}

TEST_F(Workflow, WithoutADeviceTheWindowSaysSoUntilOneIsListed)
{
  fg::ClearSimulatedDevices();
  KVDSDvTapeDlg* w = open();
  EXPECT_EQ(devices(w)->count(), 1);
  auto* note = child<QLabel>(w, "mpNoDeviceLbl");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(), "No DV device was found. Connect a DV camcorder or VCR and press the refresh button. "
                          "Simulated devices are offered when the program runs with TAV_SIMULATED_DEVICES=1.");
  EXPECT_EQ(devices(w)->itemData(0, Qt::ToolTipRole).toString(), note->text());
  saveShot(w, "dv_playback_no_device");
  // A camcorder plugged in, the list refreshed: the note goes.
  fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam, kCamName));
  child<QPushButton>(w, "mpPlaybackDeviceRefreshBtn")->click();
  EXPECT_EQ(devices(w)->count(), 2);
  EXPECT_FALSE(note->isVisible());
  EXPECT_FALSE(devices(w)->itemData(0, Qt::ToolTipRole).isValid());
}

TEST_F(Workflow, AMissingFileFromTheListPutsTheLastFileBack)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  files(w)->addItem(missing());
  choose(files(w), files(w)->count() - 1);
  EXPECT_EQ(files(w)->currentText(), bars());
  EXPECT_EQ(files(w)->currentIndex(), 0);
  EXPECT_EQ(files(w)->count(), 3);
  EXPECT_TRUE(path(w)) << "the path of the last file stays";

  // With no last file there is nothing to put back.
  auto* fresh = new KVDSDvTapeDlg(-1, nullptr, nullptr);
  fresh->show();
  files(fresh)->addItem(missing());
  choose(files(fresh), 0);
  EXPECT_EQ(files(fresh)->count(), 1);
  EXPECT_TRUE(fresh->lastFile().isEmpty());
}

TEST_F(Workflow, WhileTheFilePlaysChoicesAreRefused)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  ASSERT_EQ(w->filePlayback(), 2);
  EXPECT_EQ(fileButtons(w), kPlaying);
  long state = -1;
  w->facGetGraphState(state);
  EXPECT_EQ(state, 2);
  KVWDMPlaybackPath* playing = path(w);

  choose(devices(w), 0);
  EXPECT_EQ(devices(w)->currentIndex(), 1);
  EXPECT_EQ(w->deviceName(), kCamName);
  files(w)->addItem(dvt::material().rawDif);
  choose(files(w), files(w)->count() - 1);
  EXPECT_EQ(files(w)->currentText(), bars());
  EXPECT_EQ(w->filePlayback(), 2);
  EXPECT_EQ(path(w), playing);

  child<QPushButton>(w, "mpHDDPlayStopBtn")->click();
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);
  EXPECT_FALSE(path(w)) << "torn down at the stop";
  EXPECT_EQ(lastMode(*cam), ED_MODE_STOP) << "the tape stops with the file";
}

TEST_F(Workflow, StartsThatPlayNothingLeaveTheButtonsIdle)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  child<QPushButton>(w, "mpRCRecBtn")->click();
  ASSERT_EQ(cam->transportState().first, fg::avc::OP_RECORD);

  // The combo's file is gone.
  {
    const QSignalBlocker block(files(w));
    files(w)->insertItem(0, missing());
    files(w)->setCurrentIndex(0);
  }
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);

  // The graph cannot run: the camcorder is gone from the bus.
  {
    const QSignalBlocker block(files(w));
    files(w)->setCurrentIndex(1);
  }
  cam->unplug();
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);
  for (int64_t p = 0; p < 4; ++p) EXPECT_FALSE(cam->recordedAt(p)) << p;
}

struct Press {
  const char* before; // a button pressed first, or null
  const char* button;
  long command;
  uint32_t pressed;
  int32_t tape;
};

TEST_F(Workflow, EachRemoteButtonSendsItsCommandAndShowsItsState)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  const Press table[] = {
      {nullptr, "mpRCPlayBtn", kAvcPlayForward, 1u << 1, 1},
      {"mpRCPlayBtn", "mpRCPauseBtn", ED_MODE_FREEZE, 1u << 0, 2},
      {"mpRCFrameFwdBtn", "mpRCPauseBtn", kAvcPlayForward, 1u << 1, 1},
      {"mpRCPlayBtn", "mpRCStopBtn", ED_MODE_STOP, 1u << 2, 0},
      {nullptr, "mpRCRecBtn", ED_MODE_RECORD, 1u << 3, 3},
      {nullptr, "mpRCRewBtn", ED_MODE_REW, 1u << 5, 4},
      {"mpRCPlayBtn", "mpRCRewBtn", ED_MODE_PLAY_FASTEST_REV, 1u << 5, 5},
      {nullptr, "mpRCFFwdBtn", ED_MODE_FF, 1u << 6, 4},
      {"mpRCPauseBtn", "mpRCFFwdBtn", ED_MODE_PLAY_FASTEST_FWD, 1u << 6, 5},
      {"mpRCRecBtn", "mpRCFrameRevBtn", ED_MODE_STEP_REV, 0, 2},
      {"mpRCPlayBtn", "mpRCFrameFwdBtn", ED_MODE_STEP_FWD, 0, 2},
  };
  for (const Press& p : table) {
    SCOPED_TRACE(std::string(p.before ? p.before : "stopped") + " then " + p.button);
    // From a stopped tape, then the button before.
    w->slotRCStop(false);
    if (p.before) child<QPushButton>(w, p.before)->click();
    cam->clearRequests();
    auto* b = child<QPushButton>(w, p.button);
    ASSERT_TRUE(b->isEnabled());
    b->click();
    EXPECT_EQ(lastMode(*cam), p.command);
    EXPECT_EQ(pressed(w), p.pressed);
    EXPECT_EQ(enabled(w), kAllRemote & ~p.pressed) << "the pressed button is disabled";
    EXPECT_EQ(hidden(w), 0u);
    EXPECT_EQ(w->tapeState(), p.tape);
  }
}

struct Report {
  long type, operand;
  uint32_t enabled, pressed;
  int32_t tape;
};

TEST_F(Workflow, TheDevicesReportsSetTheButtons)
{
  KVDSDvTapeDlg* w = withCamcorder();
  const Report table[] = {
      {0x30C1, 0x60, 0, 0, 0},
      {0x30C2, 0x30, kAllRemote & ~(1u << 3), 1u << 3, 3},
      {0x30C2, 0x75, kAllRemote & ~(1u << 3), 1u << 3, 3},
      {0x30C2, 0x40, kAllRemote & ~1u, 1u | 1u << 3, 2},
      {0x30C2, 0x7D, kAllRemote & ~1u, 1u | 1u << 3, 2},
      {0x30C3, 0x31, kAllRemote & ~(1u << 6), 1u << 6, 5},
      {0x30C3, 0x3F, kAllRemote & ~(1u << 6), 1u << 6, 5},
      {0x30C3, 0x38, kAllRemote & ~(1u << 1), 1u << 1, 1},
      {0x30C3, 0x48, kAllRemote & ~(1u << 1), 1u << 1, 1},
      {0x30C3, 0x65, kAllRemote & ~(1u << 1), 1u << 1, 1},
      {0x30C3, 0x75, kAllRemote & ~(1u << 1), 1u << 1, 1},
      {0x30C3, 0x41, kAllRemote & ~(1u << 5), 1u << 5, 5},
      {0x30C3, 0x4F, kAllRemote & ~(1u << 5), 1u << 5, 5},
      {0x30C3, 0x6D, kAllRemote & ~1u, 1u, 2},
      {0x30C3, 0x7D, kAllRemote & ~1u, 1u, 2},
      {0x30C4, 0x30, 0, 0, 0},
      {0x30C4, 0x31, 0, 0, 0},
      {0x30C4, 0x45, kAllRemote & ~(1u << 5), 1u << 5, 4},
      {0x30C4, 0x65, kAllRemote & ~(1u << 5), 1u << 5, 4},
      {0x30C4, 0x60, kAllRemote & ~(1u << 2), 1u << 2, 0},
      {0x30C4, 0x75, kAllRemote & ~(1u << 6), 1u << 6, 4},
  };
  for (const Report& r : table) {
    SCOPED_TRACE(QString::asprintf("(0x%lX, 0x%lX)", r.type, r.operand).toStdString());
    // A pressed Play first, so that every row changes something.
    w->slotRCPlay(false);
    w->slotSetRCState(0x7777, 0);
    w->slotSetRCState(r.type, r.operand);
    EXPECT_EQ(enabled(w), r.enabled);
    EXPECT_EQ(pressed(w), r.pressed);
    EXPECT_EQ(hidden(w), 0u);
    EXPECT_EQ(w->tapeState(), r.tape);
  }
  // Reports outside the table change nothing.
  w->slotRCRew(false);
  const uint32_t before = pressed(w);
  for (const auto& [type, operand] : {std::pair{0x30C3L, 0x10L}, {0x30C5L, 0x60L}, {0L, 0L}}) {
    w->slotSetRCState(type, operand);
    EXPECT_EQ(pressed(w), before);
    EXPECT_EQ(w->tapeState(), 4);
  }
}

TEST_F(Workflow, PlayThenItsReportChangesNothingAndAStopReportEndsTheFile)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  child<QPushButton>(w, "mpRCPlayBtn")->click();
  const uint32_t shown = pressed(w), on = enabled(w);
  w->slotSetRCState(0x30C3, 0x75);
  EXPECT_EQ(pressed(w), shown);
  EXPECT_EQ(enabled(w), on);
  EXPECT_EQ(w->tapeState(), 1);

  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  ASSERT_EQ(w->filePlayback(), 2);
  cam->clearRequests();
  w->slotSetRCState(0x30C4, 0x60);
  // The path goes once the report's sender has returned.
  QApplication::processEvents();
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);
  EXPECT_EQ(lastMode(*cam), ED_MODE_STOP);
  EXPECT_FALSE(path(w));
}

// The tape stopping on its own, as the device's poll reports it, ends the
// file playback; the path (and the device node whose poll reported it) goes
// only after the poll has returned.
TEST_F(Workflow, TheTapeStoppingOnItsOwnEndsTheFilePlayback)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  ASSERT_EQ(w->filePlayback(), 2);
  child<QPushButton>(w, "mpRCPlayBtn")->click();
  KVWDMCaptureFilter* device = path(w)->output->device.get();
  for (int i = 0; i < 4; ++i) device->doTimer();
  ASSERT_EQ(w->tapeState(), 1);
  // The tape's end, or a person at the camcorder.
  std::vector<uint8_t> stop = {0x00, 0x20, fg::avc::OP_WIND, fg::avc::STOP};
  cam->handleAvc(stop);
  for (int i = 0; i < 4 && w->filePlayback() == 2; ++i) device->doTimer();
  EXPECT_EQ(w->tapeState(), 0);
  EXPECT_TRUE(waitFor([&] { return !path(w); }));
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);
}

TEST_F(Workflow, TheTimecodeLabelShowsTheCamcordersTimecode)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  ASSERT_TRUE(path(w));
  cam->setPosition((3600 + 2 * 60 + 3) * 25 + 4);
  // The device's poll, as its timer runs it.
  for (int i = 0; i < 4; ++i) path(w)->output->device->doTimer();
  EXPECT_EQ(child<QLabel>(w, "mpRCTimecodeDispLbl")->text(), "01:02:03.04");
  w->slotSetRCTimecode(QStringLiteral("given"));
  EXPECT_EQ(child<QLabel>(w, "mpRCTimecodeDispLbl")->text(), "given");
}

// The poll reads the counter once a second, and the path it belongs to goes
// when the file stops: the counter shows where the tape stopped, not where
// it was up to a second before.
TEST_F(Workflow, TheCounterShowsWhereTheTapeStoppedWhicheverWayTheFileStops)
{
  struct Case {
    const char* how;
    std::function<void(KVDSDvTapeDlg*)> stop;
    int64_t at;
    const char* shown;
  } cases[] = {
      {"the stop button", [](KVDSDvTapeDlg* w) { child<QPushButton>(w, "mpHDDPlayStopBtn")->click(); },
       (60 + 2) * 25 + 14, "00:01:02.14"},
      {"the file's end", [](KVDSDvTapeDlg* w) { emit w->graphFactory()->graphEvent(fg::EC_COMPLETE, 0, 0); },
       (120 + 5) * 25 + 3, "00:02:05.03"},
      {"the tape's stop report",
       [](KVDSDvTapeDlg* w) {
         w->slotSetRCState(0x30C3, 0x75);
         w->slotSetRCState(0x30C4, 0x60);
       },
       (3600 + 7) * 25 + 24, "01:00:07.24"},
  };
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
    ASSERT_EQ(w->filePlayback(), 2);
    cam->setPosition(c.at - 17);
    for (int i = 0; i < 2; ++i) path(w)->output->device->doTimer();
    ASSERT_NE(child<QLabel>(w, "mpRCTimecodeDispLbl")->text().toStdString(), c.shown);
    cam->setPosition(c.at);
    c.stop(w);
    ASSERT_TRUE(waitFor([&] { return w->filePlayback() == 0 && !path(w); }));
    EXPECT_EQ(child<QLabel>(w, "mpRCTimecodeDispLbl")->text().toStdString(), c.shown);
  }
  saveShot(w, "dv_playback_counter_at_stop");
}

TEST_F(Workflow, ASavedDeviceIsChosenAgainAndANameWithDollarsReadsBack)
{
  auto other = std::make_shared<fg::SimulatedCamcorder>();
  fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(other, "@device:sim:$HOME$cam"));
  writeSettings("[Playback]\r\nDevice=@device:sim:$$HOME$$cam\r\n");
  KVDSDvTapeDlg* w = open();
  EXPECT_EQ(devices(w)->currentIndex(), 2);
  EXPECT_EQ(devices(w)->toolTip(), devices(w)->itemText(2));
  EXPECT_EQ(w->deviceName(), "@device:sim:$HOME$cam");
  w->hide();
  EXPECT_EQ(settingsLine("Device"), "Device=@device:sim:$$HOME$$cam");

  // A device no longer listed leaves "-Select Device-" and is not kept.
  writeSettings("[Playback]\r\nDevice=@device:sim:unplugged\r\n");
  KVDSDvTapeDlg* again = open();
  EXPECT_EQ(devices(again)->currentIndex(), 0);
  EXPECT_EQ(again->deviceName(), "");
  again->hide();
  EXPECT_EQ(settingsLine("Device"), "Device=");
}

// --- recording to tape ------------------------------------------------------------------------

class Recording : public Workflow {
protected:
  // A type-1 DV AVI as the capture path writes it: n frames of the tape from
  // frame 100 on, on the manual clock. Returns the tape position of the first.
  int64_t captureType1(const QString& out, int n)
  {
    QWidget preview;
    preview.resize(320, 240);
    preview.show();
    KVGraphFactory f;
    f.refreshDeviceInfoList(6, 14);
    f.buildGraph(0, &preview, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    cam->setPosition(100);
    f.buildPath(0, kCamName, "", out);
    EXPECT_TRUE(f.capturePath);
    f.setCamState(fg::ED_MODE_PLAY, 0);
    play(2);
    const int64_t from = cam->position();
    f.startCapture();
    play(n);
    f.stopGraph();
    f.setCamState(ED_MODE_STOP, 0);
    f.teardownGraph();
    return from;
  }
  void play(int n)
  {
    for (int i = 0; i < n; ++i) {
      fg::AdvanceClock(40);
      cam->deliverDue();
    }
  }
  // Record pressed, the file started, stopped once n frames are on the tape.
  void record(KVDSDvTapeDlg* w, const QString& file, int64_t at, int n)
  {
    browse(w, file);
    cam->setPosition(at);
    child<QPushButton>(w, "mpRCRecBtn")->click();
    child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
    ASSERT_EQ(w->filePlayback(), 2);
    EXPECT_TRUE(waitFor([&] { return cam->position() >= at + n; })) << cam->position();
    child<QPushButton>(w, "mpHDDPlayStopBtn")->click();
    EXPECT_EQ(cam->transportState().first, fg::avc::OP_WIND);
  }
  static std::string ffmpeg(const std::string& args) { return command::run("ffmpeg -v error " + args); }
  // The per-frame hashes of ffmpeg's framemd5 (its last column).
  static std::vector<std::string> hashes(const std::string& framemd5)
  {
    std::vector<std::string> out;
    for (const QString& line : QString::fromStdString(framemd5).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (!line.startsWith(QLatin1Char('#'))) out.push_back(line.section(QLatin1Char(','), -1).trimmed().toStdString());
    return out;
  }
  static std::string q(const QString& f) { return command::quoted(f.toStdString()); }
  QString dif(const std::vector<std::vector<uint8_t>>& frames, const char* name)
  {
    const QString f = dir.path() + "/" + name;
    std::ofstream out(f.toStdString(), std::ios::binary);
    for (const auto& fr : frames) out.write(reinterpret_cast<const char*>(fr.data()), std::streamsize(fr.size()));
    return f;
  }
  QTemporaryDir dir;
};

TEST_F(Recording, AType2FileGoesOntoTheTapeWithItsPicturesAndSound)
{
  fg::SetClockManual(false);
  KVDSDvTapeDlg* w = withCamcorder();
  constexpr int n = dvt::kFrames;
  record(w, bars(), 2000, n);
  std::vector<std::vector<uint8_t>> tape;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(cam->recordedAt(2000 + i)) << i;
    tape.push_back(cam->frameAt(2000 + i));
  }
  EXPECT_FALSE(cam->recordedAt(2000 + n));
  const QString got = dif(tape, "tape.dif");
  const auto pictures = hashes(ffmpeg("-i " + q(got) + " -map 0:v -f framemd5 -"));
  EXPECT_EQ(pictures.size(), size_t(n));
  EXPECT_EQ(pictures, hashes(ffmpeg("-i " + q(bars()) + " -map 0:v -f framemd5 -")));
  const std::string sound = ffmpeg("-i " + q(got) + " -map 0:a -f s16le -");
  EXPECT_EQ(sound.size(), size_t(n) * 1920 * 4);
  EXPECT_TRUE(sound == ffmpeg("-i " + q(bars()) + " -map 0:a -f s16le -"));
}

TEST_F(Recording, ACapturedType1FileGoesOntoTheTapeByteForByte)
{
  constexpr int n = 8;
  const QString captured = dir.path() + "/capture0001.avi";
  const int64_t from = captureType1(captured, n);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < n; ++i) frames.push_back(cam->frameAt(from + i));
  ASSERT_EQ(dvt::probe(captured, "v:0", "codec_name"), "dvvideo");

  fg::SetClockManual(false);
  KVDSDvTapeDlg* w = withCamcorder();
  record(w, captured, 3000, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(cam->recordedAt(3000 + i)) << i;
    EXPECT_TRUE(cam->frameAt(3000 + i) == frames[size_t(i)]) << "frame " << i;
  }
  EXPECT_FALSE(cam->recordedAt(3000 + n));
}

// A type-2 file of 100 pictures whose sound track ends after the first 25
// (ffmpeg makes it once per program).
const QString& shortSoundAvi()
{
  static QTemporaryDir dir;
  static const QString file = [] {
    const QString f = dir.path() + "/short sound.avi";
    command::run("ffmpeg -v error -f lavfi -i smptebars=size=720x576:rate=25:duration=4 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000:duration=1 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le "
                 "-ar 48000 -ac 2 -y " +
                 command::quoted(f.toStdString()));
    return f;
  }();
  return file;
}

// The file played to the tape one frame period at a time on the manual
// clock: the camcorder takes a frame a period, so "DV Mux" holds at most its
// few pictures while the sound is missing, and every picture reaches the
// tape, those after the sound's end with silence.
TEST_F(Recording, AFileWhoseSoundEndsEarlyGoesWhollyOntoTheTape)
{
  constexpr int n = 100, k = 25;
  constexpr int64_t at = 4000;
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, shortSoundAvi());
  cam->setPosition(at);
  child<QPushButton>(w, "mpRCRecBtn")->click();
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  ASSERT_EQ(w->filePlayback(), 2);
  ASSERT_TRUE(path(w));
  const std::shared_ptr<fg::Filter> mux = fg::SharedOf(path(w)->output->device->dvMux);
  ASSERT_TRUE(mux);
  for (int period = 0; period < 2 * n && cam->position() < at + n; ++period) {
    ASSERT_TRUE(waitFor([&] { return cam->inputWaiting() || cam->position() >= at + n; })) << "period " << period;
    ASSERT_LE(fg::DvMuxCountsOf(mux.get()).queued, fg::kDvMuxSoundWaitFrames) << "period " << period;
    fg::AdvanceClock(40);
    cam->deliverDue();
  }
  EXPECT_EQ(cam->position(), at + n);
  // The mux counts a picture once the camcorder's input has returned it,
  // which may be just after the tape has moved on.
  EXPECT_TRUE(waitFor([&] { return fg::DvMuxCountsOf(mux.get()).sent == n; }));
  const fg::DvMuxCounts counts = fg::DvMuxCountsOf(mux.get());
  EXPECT_EQ(counts.mostQueued, fg::kDvMuxSoundWaitFrames);
  EXPECT_EQ(counts.sent, n);
  EXPECT_EQ(counts.silent, n - k);
  std::vector<std::vector<uint8_t>> tape;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(cam->recordedAt(at + i)) << i;
    tape.push_back(cam->frameAt(at + i));
  }
  EXPECT_FALSE(cam->recordedAt(at + n));
  // The file has ended: the window returns to idle and stops the tape.
  EXPECT_TRUE(waitFor([&] { return w->filePlayback() == 0; }));
  EXPECT_EQ(fileButtons(w), kIdle);
  EXPECT_EQ(lastMode(*cam), ED_MODE_STOP);
  EXPECT_EQ(cam->transportState(), std::make_pair(fg::avc::OP_WIND, fg::avc::STOP));
  EXPECT_FALSE(path(w));

  // ffmpeg reads the tape: every picture of the file, its 25 frames of tone,
  // then silence.
  const QString got = dif(tape, "tape.dif");
  EXPECT_EQ(hashes(ffmpeg("-i " + q(got) + " -map 0:v -f framemd5 -")),
            hashes(ffmpeg("-i " + q(shortSoundAvi()) + " -map 0:v -f framemd5 -")));
  const std::string sound = ffmpeg("-i " + q(got) + " -map 0:a -f s16le -");
  ASSERT_EQ(sound.size(), size_t(n) * 1920 * 4);
  const std::string tone = ffmpeg("-i " + q(shortSoundAvi()) + " -map 0:a -f s16le -");
  ASSERT_EQ(tone.size(), size_t(k) * 1920 * 4);
  EXPECT_TRUE(sound.substr(0, tone.size()) == tone);
  EXPECT_EQ(sound.find_first_not_of('\0', tone.size()), std::string::npos);
}

// --- the first picture of a file ----------------------------------------------------------------

TEST(FirstPicture, FoundInBothKindsOfDvAviAndNotElsewhere)
{
  const dvt::Material& m = dvt::material();
  std::FILE* f = std::fopen(m.type2Avi.toLocal8Bit().constData(), "rb");
  ASSERT_TRUE(f);
  std::vector<uint8_t> frame;
  EXPECT_TRUE(KVFirstDvFrame(f, &frame));
  std::fclose(f);
  // The file's first video packet, as ffmpeg reads it.
  const std::string first = command::run("ffmpeg -v error -i " + command::quoted(m.type2Avi.toStdString()) +
                                         " -map 0:v -c copy -frames:v 1 -f rawvideo -");
  EXPECT_EQ(first.size(), size_t(dvt::kPalFrame));
  EXPECT_TRUE(std::string(frame.begin(), frame.end()) == first);
  // Raw DV is no AVI; an empty or truncated file has no frame.
  for (const QString& name : {m.rawDif, QString()}) {
    std::FILE* g = name.isEmpty() ? std::tmpfile() : std::fopen(name.toLocal8Bit().constData(), "rb");
    ASSERT_TRUE(g);
    EXPECT_FALSE(KVFirstDvFrame(g, &frame));
    std::fclose(g);
  }
  EXPECT_TRUE(KVFirstDvPicture(m.rawDif).isNull());
  EXPECT_EQ(KVFirstDvPicture(m.type2Avi).size(), QSize(720, 576));
}

} // namespace

namespace {

// Lets the window's event poll run until the condition holds (or a generous
// bound passes: the check that follows then fails).
template <class F> void waitFor(F done)
{
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) {
    QCoreApplication::processEvents();
    QThread::msleep(5);
  }
}

TEST_F(Workflow, AnUnpluggedCamcorderStopsTheFileAndTheUserIsTold)
{
  KVDSDvTapeDlg* w = withCamcorder();
  browse(w, bars());
  asker.boxes.clear();
  child<QPushButton>(w, "mpHDDPlayStartBtn")->click();
  ASSERT_EQ(w->filePlayback(), 2);
  cam->unplug();
  waitFor([&] { return w->filePlayback() == 0; });
  EXPECT_EQ(w->filePlayback(), 0);
  EXPECT_EQ(fileButtons(w), kIdle);
  EXPECT_FALSE(path(w));
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
  EXPECT_EQ(asker.boxes[0].caption, "Playback Stopped");
  EXPECT_EQ(asker.boxes[0].text, "Device lost!");
  // The graph of the lost device is gone.
  EXPECT_FALSE(w->graphFactory() && w->graphFactory()->graph);
}

} // namespace
