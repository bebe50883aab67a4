// The capture window's remote control: the seven buttons send their tape
// commands and show what the tape does, the device's transport reports set
// the buttons, the tape stopping ends a recording, the timecode follows the
// tape; and the video-property panel of a path that offers properties.
#include "camfixture.h"

#include <QLabel>
#include <QSlider>

#include <array>
#include <functional>
#include <map>

using namespace dvtest;

namespace {

// A window whose tape commands and property calls are seen, and whose path
// can be made to offer video properties.
class StandIn : public KVDSDvGrabDlg {
public:
  using KVDSDvGrabDlg::KVDSDvGrabDlg;

  std::vector<std::pair<long, long>> commands, properties;
  std::function<void()> duringCommand;
  std::map<long, std::array<long, 3>> answers; // value, minimum, maximum

  void facSetCamState(long code, long parameter) override
  {
    commands.push_back({code, parameter});
    if (duringCommand) duringCommand();
    KVDSDvGrabDlg::facSetCamState(code, parameter);
  }
  void facSetAVProperty(long id, long value) override
  {
    properties.push_back({id, value});
    KVDSDvGrabDlg::facSetAVProperty(id, value);
  }
  bool facGetAVProperty(long id, long& value, long& minimum, long& maximum) override
  {
    const auto it = answers.find(id);
    if (it == answers.end()) return KVDSDvGrabDlg::facGetAVProperty(id, value, minimum, maximum);
    value = it->second[0];
    minimum = it->second[1];
    maximum = it->second[2];
    return true;
  }
};

const char* const kRemote[] = {"mpRCPauseBtn", "mpRCPlayBtn", nullptr,         nullptr,
                               nullptr,        "mpRCRewBtn",  "mpRCFFwdBtn",   "mpRCFrameRevBtn",
                               "mpRCFrameFwdBtn"};
constexpr uint32_t kPause = 1, kPlay = 2, kStop = 4, kRew = 32, kFFwd = 64, kButtons = 0x1E7;

class Remote : public Capture {
protected:
  StandIn* openPreviewing()
  {
    choose(kCamName, "tape0001");
    StandIn* w = open<StandIn>();
    EXPECT_TRUE(previewing(w));
    return w;
  }

  static QPushButton* remote(KVDSDvGrabDlg* w, int bit)
  {
    return child<QPushButton>(w, bit == 2 ? "mpRCStopBtn" : kRemote[bit]);
  }
  // The remote buttons that are pressed, and those that are enabled, as bits.
  static uint32_t pressed(KVDSDvGrabDlg* w)
  {
    uint32_t m = 0;
    for (int b = 0; b < 9; ++b)
      if ((kButtons >> b & 1) && remote(w, b)->isChecked()) m |= 1u << b;
    return m;
  }
  static uint32_t enabled(KVDSDvGrabDlg* w)
  {
    uint32_t m = 0;
    for (int b = 0; b < 9; ++b)
      if ((kButtons >> b & 1) && remote(w, b)->isEnabled()) m |= 1u << b;
    return m;
  }
  static bool allShown(KVDSDvGrabDlg* w)
  {
    for (int b = 0; b < 9; ++b)
      if ((kButtons >> b & 1) && remote(w, b)->isHidden()) return false;
    return true;
  }
};

TEST_F(Remote, ButtonsSendTheirCommandsAndShowWhatTheTapeDoes)
{
  struct Step {
    int button;
    std::pair<long, long> command;
    uint32_t pressed;
    int32_t remoteState;
  } steps[] = {
      {1, {0x30C3, 0x75}, kPlay, 1},  // play
      {0, {4298, 0}, kPause, 2},      // pause while playing: freeze
      {8, {4304, 0}, 0, 2},           // frame forward: paused, every button free
      {0, {0x30C3, 0x75}, kPlay, 1},  // pause while paused: play forward
      {5, {5031, 0}, kRew, 5},        // rewind while playing: fastest reverse
      {2, {4297, 0}, kStop, 0},       // stop
      {5, {4301, 0}, kRew, 4},        // rewind while stopped: wind back
      {6, {4300, 0}, kFFwd, 4},       // fast forward while winding
      {0, {4298, 0}, kPause, 2},      // pause
      {6, {5029, 0}, kFFwd, 5},       // fast forward while paused: fastest forward
      {7, {4905, 0}, 0, 2},           // frame back
      {2, {4297, 0}, kStop, 0},
  };
  auto cam = addCamcorder();
  StandIn* w = openPreviewing();
  EXPECT_TRUE(allShown(w));
  EXPECT_EQ(enabled(w), kButtons);
  EXPECT_EQ(pressed(w), 0u);
  for (const Step& s : steps) {
    SCOPED_TRACE(kRemote[s.button] ? kRemote[s.button] : "mpRCStopBtn");
    w->commands.clear();
    remote(w, s.button)->click();
    EXPECT_EQ(w->commands, (std::vector<std::pair<long, long>>{s.command}));
    EXPECT_EQ(pressed(w), s.pressed);
    EXPECT_EQ(enabled(w), kButtons & ~s.pressed);
    EXPECT_EQ(w->remoteState(), s.remoteState);
    EXPECT_TRUE(allShown(w));
  }
  // The commands reached the tape.
  EXPECT_EQ(cam->transportState().first, 0xC4);
  const auto requests = cam->requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.mode == 5031; }));
}

TEST_F(Remote, ReportsSetTheButtonsTheyName)
{
  constexpr uint32_t all = kButtons;
  struct Row {
    long mode, state;
    uint32_t enabled, pressed;
    int32_t remoteState;
  } rows[] = {
      {0x30C1, 0x60, 0, 0, 0},
      {0x30C3, 0x31, all & ~kFFwd, kFFwd, 5},   {0x30C3, 0x3F, all & ~kFFwd, kFFwd, 5},
      {0x30C3, 0x38, all & ~kPlay, kPlay, 1},   {0x30C3, 0x48, all & ~kPlay, kPlay, 1},
      {0x30C3, 0x65, all & ~kPlay, kPlay, 1},   {0x30C3, 0x75, all & ~kPlay, kPlay, 1},
      {0x30C3, 0x41, all & ~kRew, kRew, 5},     {0x30C3, 0x4F, all & ~kRew, kRew, 5},
      {0x30C3, 0x6D, all & ~kPause, kPause, 2}, {0x30C3, 0x7D, all & ~kPause, kPause, 2},
      {0x30C4, 0x30, 0, 0, 0},                  {0x30C4, 0x31, 0, 0, 0},
      {0x30C4, 0x45, all & ~kRew, kRew, 4},     {0x30C4, 0x65, all & ~kRew, kRew, 4},
      {0x30C4, 0x60, all & ~kStop, kStop, 0},   {0x30C4, 0x75, all & ~kFFwd, kFFwd, 4},
  };
  addCamcorder();
  StandIn* w = openPreviewing();

  // The stopped tape's report right after opening changes nothing.
  w->slotSetRCState(0x30C4, 0x60);
  EXPECT_EQ(pressed(w), 0u);
  EXPECT_EQ(enabled(w), kButtons);

  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.mode << "," << r.state);
    w->slotSetRCState(r.mode, r.state);
    EXPECT_EQ(enabled(w), r.enabled);
    EXPECT_EQ(pressed(w), r.pressed);
    EXPECT_EQ(w->remoteState(), r.remoteState);
    EXPECT_TRUE(allShown(w));
    // A pair the table does not know leaves everything as it is.
    w->slotSetRCState(0x30C3, 0x10);
    EXPECT_EQ(enabled(w), r.enabled);
    EXPECT_EQ(pressed(w), r.pressed);
    EXPECT_EQ(w->remoteState(), r.remoteState);
  }

  // A report that arrives while a button's command runs is dropped.
  w->duringCommand = [w] { w->slotSetRCState(0x30C4, 0x45); };
  remote(w, 1)->click();
  w->duringCommand = nullptr;
  EXPECT_EQ(pressed(w), kPlay);
  EXPECT_EQ(w->remoteState(), 1);
  // It was never taken as the last report.
  w->slotSetRCState(0x30C4, 0x45);
  EXPECT_EQ(pressed(w), kRew);
  EXPECT_TRUE(host.media.empty());
}

TEST_F(Remote, TheTapeStoppingEndsARecordingAndTheTimecodeFollowsTheTape)
{
  auto cam = addCamcorder();
  cam->setPosition(25 * 61 + 3);
  StandIn* w = openPreviewing();
  child<QPushButton>(w, "mpHDDRecStartBtn")->click();
  ASSERT_EQ(w->recordState(), 2);
  EXPECT_EQ(pressed(w), kPlay);
  play(*cam, 10);
  KVWDMCaptureFilter* filter = deviceFilter(w);
  ASSERT_TRUE(filter);
  // The device's poll: the playing tape, then its timecode.
  filter->pollPhase = 1;
  filter->doTimer();
  EXPECT_EQ(w->remoteState(), 1);
  filter->doTimer();
  EXPECT_EQ(child<QLabel>(w, "mpRCTimecodeDispLbl")->text(), "00:01:01.13");

  // Stopped on the camcorder itself.
  const std::vector<uint8_t> stop = {0x00, 0x20, 0xC4, 0x60};
  ASSERT_EQ(cam->handleAvc(stop).at(0), 0x09);
  filter->doTimer();
  QCoreApplication::processEvents();
  EXPECT_EQ(w->recordState(), 0);
  ASSERT_EQ(host.media.size(), 1u);
  EXPECT_EQ(host.media[0].file, (dir + "/tape0001.avi").toStdU16String());
  EXPECT_TRUE(previewing(w));
  EXPECT_EQ(child<QComboBox>(w, "mpCaptureFileCombo")->currentText(), "tape0002");

  // The remote stop button ends the next recording.
  child<QPushButton>(w, "mpHDDRecStartBtn")->click();
  play(*cam, 5);
  shoot(w, *cam, "dv_capture_recording");
  w->commands.clear();
  remote(w, 2)->click();
  EXPECT_EQ(w->recordState(), 0);
  EXPECT_EQ(w->commands.front(), (std::pair<long, long>{4297, 0}));
  ASSERT_EQ(host.media.size(), 2u);
  EXPECT_EQ(host.media[1].file, (dir + "/tape0002.avi").toStdU16String());
}

TEST_F(Remote, ThePropertyPanelShowsWhatThePathOffers)
{
  addCamcorder();
  StandIn* w = openPreviewing();
  const char* const sliders[] = {"mpAVPBrightnessSlider", "mpAVPContrastSlider", "mpAVPHueSlider",
                                 "mpAVPSaturationSlider", "mpAVPVolumeSlider"};
  const char* const labels[] = {"mpAVPBrightnessLbl", "mpAVPContrastLbl", "mpAVPHueLbl", "mpAVPSaturationLbl",
                                "mpAVPVolumeLbl"};
  const long ids[] = {1, 2, 3, 4, 6};
  // A DV path offers none.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(child<QSlider>(w, sliders[i])->isHidden()) << sliders[i];
    EXPECT_TRUE(child<QLabel>(w, labels[i])->isHidden()) << labels[i];
  }
  EXPECT_TRUE(child<QComboBox>(w, "mpAVPSourceSelectCombo")->isHidden());
  EXPECT_TRUE(child<QLabel>(w, "mpAVPSourceSelectLbl")->isHidden());

  // A path that offers all but the audio gain.
  w->answers = {{1, {128, 0, 255}}, {2, {64, 0, 127}}, {3, {-5, -180, 180}}, {4, {100, 0, 200}}, {5, {2, 3, 0}}};
  w->slotShowAVP();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(sliders[i]);
    auto* s = child<QSlider>(w, sliders[i]);
    const auto it = w->answers.find(ids[i]);
    EXPECT_EQ(s->isHidden(), it == w->answers.end());
    EXPECT_EQ(child<QLabel>(w, labels[i])->isHidden(), it == w->answers.end());
    if (it == w->answers.end()) continue;
    EXPECT_EQ(s->value(), it->second[0]);
    EXPECT_EQ(s->minimum(), it->second[1]);
    EXPECT_EQ(s->maximum(), it->second[2]);
  }
  auto* source = child<QComboBox>(w, "mpAVPSourceSelectCombo");
  EXPECT_FALSE(source->isHidden());
  EXPECT_EQ(source->count(), 2);
  EXPECT_EQ(source->currentText(), "S-Video");
  EXPECT_TRUE(w->properties.empty());

  // Moving a slider or choosing an input sends it.
  child<QSlider>(w, "mpAVPBrightnessSlider")->setValue(200);
  child<QSlider>(w, "mpAVPHueSlider")->setValue(7);
  emit source->textActivated("Composite");
  emit source->textActivated("S-Video");
  EXPECT_EQ(w->properties, (std::vector<std::pair<long, long>>{{1, 200}, {3, 7}, {5, 1}, {5, 2}}));

  // Only composite offered.
  w->answers[5] = {1, 1, 0};
  w->slotShowAVP();
  EXPECT_EQ(source->count(), 1);
  EXPECT_EQ(source->currentText(), "Composite");
}

} // namespace
