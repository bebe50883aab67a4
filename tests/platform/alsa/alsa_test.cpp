// The ALSA back end against a scripted sound card (listing, modes, capture,
// the capture mixer), and through the real library on its "null" device.
#include "fakecard.h"
#include "klalsa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace kl::alsa;
using namespace fakealsa;

namespace {

// Puts a fresh scripted card behind the back end for each test. The test keeps its own pointer to
// it, so it can change the hardware while the back end is using it and read back what was written.
class AlsaTest : public ::testing::Test {
protected:
  void SetUp() override {
    card = std::make_shared<SoundCard>();
    FakeCard hda{0, "PCH", "HDA Intel PCH", false, {{0, "ALC892 Analog"}, {2, "ALC892 Alt Analog"}}, {}};
    FakeElement treble = Element("Treble", 0, false, false, true, 24, 12);
    treble.hasDb = true;
    treble.dbMin = -1200;
    treble.dbMax = 1200;
    treble.db = 300;
    hda.elements = {Element("Master", 0, false, false, true, 87, 40), Element("Capture", 0, true, true, false, 63, 21),
                    Element("Mic", 0, true, true, true, 3, 3), Element("Line", 1, true, false, false),
                    Element("Aux", 0, false, true, false, 10, 10), treble};
    hda.elements[3].on = false;
    // Card numbers skip 1, so a listing has to follow nextCard rather than count up. The locked
    // card is still walked over but refuses its details.
    card->cards = {hda, {2, "C920", "HD Pro Webcam C920", false, {{0, "USB Audio"}}, {}},
                   {3, "Secret", "Locked card", true, {{0, "x"}}, {}}};
    // Only device 0 of PCH gets an entry here; device 2 is listed by its card yet cannot be
    // opened.
    card->pcms["hw:CARD=PCH,DEV=0"].modes = {{44100, 2}, {48000, 2}, {16000, 1}};
    card->pcms["hw:CARD=C920,DEV=0"].modes = {{16000, 2}, {32000, 2}};
    SetOps(card);
  }
  // The back end's operations are global, so the fake must be taken out before a test that uses
  // the real library runs.
  void TearDown() override { SetOps(nullptr); }
  std::shared_ptr<SoundCard> card;
};

TEST_F(AlsaTest, ListsCaptureDevicesByCardAndDeviceName) {
  std::vector<DeviceInfo> all = Enumerate();
  // Two devices on PCH and one on C920; the denied card adds none. PCH device 2 counts although
  // opening it would fail.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].friendlyName, "HDA Intel PCH: ALC892 Analog");
  EXPECT_EQ(all[0].displayName, "@device:alsa:PCH,0");
  EXPECT_EQ(all[0].pcmName, "hw:CARD=PCH,DEV=0");
  EXPECT_EQ(all[1].displayName, "@device:alsa:PCH,2");
  EXPECT_EQ(all[2].friendlyName, "HD Pro Webcam C920: USB Audio");
  EXPECT_EQ(all[2].card, 2);
  ASSERT_TRUE(Find("@device:alsa:C920,0"));
  EXPECT_EQ(Find("@device:alsa:C920,0")->mixerName, "hw:CARD=C920");
  EXPECT_FALSE(Find("@device:alsa:Secret,0"));

  card->cards.clear();
  EXPECT_TRUE(Enumerate().empty());
}

TEST(AlsaNames, DisplayNamesRoundTripAndRejectOtherTexts) {
  std::string id;
  int dev = -1;
  ASSERT_TRUE(ParseDisplayName(DisplayNameOf("Device_1", 12), &id, &dev));
  EXPECT_EQ(id, "Device_1");
  EXPECT_EQ(dev, 12);
  // Each text breaks one part of the form: a missing or empty field, a character not allowed in an
  // id, a trailing extra field, a number too large, another prefix. "01" is refused too, so a
  // device has a single spelling.
  for (const char* bad : {"", "@device:alsa:", "@device:alsa:PCH", "@device:alsa:,0", "@device:alsa:PCH,",
                          "@device:alsa:PCH,01", "@device:alsa:PCH,-1", "@device:alsa:P;CH,0",
                          "@device:alsa:PCH,0,1", "@device:alsa:PCH,99999", "@device:v4l2:PCH,0"})
    EXPECT_FALSE(ParseDisplayName(bad, &id, &dev)) << bad;
}

TEST_F(AlsaTest, ModesAreThe16BitRatesAndChannelCountsTheDeviceTakes) {
  EXPECT_EQ(Modes("hw:CARD=PCH,DEV=0"), (std::vector<Mode>{{16000, 1}, {44100, 2}, {48000, 2}}));
  EXPECT_EQ(Modes("hw:CARD=C920,DEV=0"), (std::vector<Mode>{{16000, 2}, {32000, 2}}));
  EXPECT_TRUE(Modes("hw:CARD=Gone,DEV=0").empty());
  // Probing opens the device, and every open must be paired with a close.
  EXPECT_EQ(card->openPcms, 0);
}

// Runs a whole capture: a full period, an overrun followed by more data, then the device going
// away. The callbacks may run on another thread, hence the mutex and the atomic counter.
TEST_F(AlsaTest, CaptureDeliversPeriodsRecoversOverrunsAndReportsALostDevice) {
  const std::string name = "hw:CARD=PCH,DEV=0";
  card->pcms[name].period = 4;
  std::mutex m;
  std::vector<int16_t> got;
  std::atomic<int> lost{0};
  std::string error;
  std::unique_ptr<Capture> cap = Capture::Start(
      name, {48000, 2},
      [&](const int16_t* s, size_t frames) {
        std::lock_guard<std::mutex> lock(m);
        got.insert(got.end(), s, s + frames * 2);
      },
      [&] { ++lost; }, &error);
  ASSERT_TRUE(cap) << error;
  EXPECT_TRUE(cap->running());
  card->push(name, {1, -1, 2, -2, 3, -3, 4, -4});
  // The fake hands out a waiting error before any waiting chunk, so the overrun may arrive before
  // or after the first chunk is read. The expected samples and counts are the same either way.
  card->push(name, {5, -5}, -EPIPE);
  card->unplug(name);
  // Waits at most about 10 seconds (2000 times 5 ms), so a capture that never notices the loss
  // fails the test instead of hanging it.
  for (int i = 0; i < 2000 && cap->running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(cap->running());
  cap->stop();
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(cap->overruns(), 1u);
  EXPECT_EQ(card->pcms[name].recovered, 1);
  // Read without the mutex, which relies on stop() having ended the callbacks. The overrun loses
  // no samples here, and those queued before the unplug still arrive.
  EXPECT_EQ(got, (std::vector<int16_t>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
  EXPECT_EQ(card->openPcms, 0);
}

TEST_F(AlsaTest, CaptureRefusesModesTheDeviceDoesNotTake) {
  struct Case {
    std::string pcm;
    Mode mode;
    const char* says;
    unsigned long period = 0;  // what the driver answers, 0 for the one asked
  };
  for (const Case& c : {Case{"hw:CARD=PCH,DEV=0", {22050, 2}, "22050 Hz"}, Case{"hw:CARD=PCH,DEV=0", {0, 2}, "not valid"},
                        Case{"hw:CARD=Gone,DEV=0", {48000, 2}, "cannot be opened"},
                        // A period of more than a second would size the buffer.
                        Case{"hw:CARD=PCH,DEV=0", {48000, 2}, "48000 Hz", 48001},
                        Case{"hw:CARD=PCH,DEV=0", {48000, 2}, "48000 Hz", ~0ul}}) {
    // Uses find, not the index operator, which would create an entry for the missing card and let
    // it open.
    if (auto pcm = card->pcms.find(c.pcm); pcm != card->pcms.end())
      pcm->second.period = c.period;
    std::string error;
    EXPECT_FALSE(Capture::Start(c.pcm, c.mode, nullptr, nullptr, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  // Refusals that come after the device was opened must close it again.
  EXPECT_EQ(card->openPcms, 0);
}

TEST_F(AlsaTest, CaptureMixerElementsAreTheInputs) {
  std::unique_ptr<Mixer> mixer = Mixer::Open(Enumerate()[0]);
  ASSERT_TRUE(mixer);
  std::vector<std::string> names;
  for (const Mixer::Input& in : mixer->inputs())
    names.push_back(in.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Capture", "Mic", "Line 1", "Aux"}));

  std::optional<InputSettings> capture = mixer->settings(0);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->enabled);
  EXPECT_DOUBLE_EQ(capture->mixLevel, 21.0 / 63.0);
  // Treble is a playback element of the card, not of one input, so each input reports the same
  // control. Its 300 hundredths read as 3.0 dB and its end of 1200 as a range of 12.0 dB.
  EXPECT_TRUE(capture->hasTreble);
  EXPECT_DOUBLE_EQ(capture->trebleRange, 12.0);
  EXPECT_DOUBLE_EQ(capture->trebleLevel, 3.0);
  EXPECT_FALSE(capture->hasBass);
  std::optional<InputSettings> line = mixer->settings(2);
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->enabled);
  // An input without a volume reports -1, which no real level can be.
  EXPECT_EQ(line->mixLevel, -1);
  EXPECT_TRUE(mixer->settings(3)->enabled);  // no switch: always on
  EXPECT_FALSE(mixer->settings(4));

  FakeCard& hda = card->cards[0];
  ASSERT_TRUE(mixer->setEnabled(2, true));
  EXPECT_TRUE(hda.elements[3].on);
  ASSERT_TRUE(mixer->setEnabled(0, false));
  EXPECT_FALSE(hda.elements[1].on);
  // Aux has no switch, so it cannot be turned off and the request fails.
  EXPECT_FALSE(mixer->setEnabled(3, false));
  ASSERT_TRUE(mixer->setMixLevel(0, 1.0));
  EXPECT_EQ(hda.elements[1].v, 63);
  ASSERT_TRUE(mixer->setMixLevel(1, 0.5));
  // Half of Mic's 0 to 3 steps is 1.5, which rounds up to 2.
  EXPECT_EQ(hda.elements[2].v, 2);
  // A mix level above 1 is refused, while a treble level beyond the range is pulled back to its
  // end: 40 dB becomes 1200 hundredths.
  EXPECT_FALSE(mixer->setMixLevel(0, 1.5));
  EXPECT_FALSE(mixer->setMixLevel(2, 0.5));  // no volume
  ASSERT_TRUE(mixer->setTrebleLevel(1, 40.0));
  EXPECT_EQ(hda.elements[5].db, 1200);
  EXPECT_FALSE(mixer->setBassLevel(1, 1.0));
  EXPECT_FALSE(mixer->setEnabled(7, true));
  mixer.reset();
  EXPECT_EQ(card->openMixers, 0);

  // A card without a mixer has no inputs to offer.
  card->cards[0].id = "Other";
  // With the id changed, no card answers to "hw:CARD=PCH" and opening the mixer fails.
  EXPECT_FALSE(Mixer::Open(DeviceInfo{"x", "y", "hw:CARD=PCH,DEV=0", "hw:CARD=PCH", 0, 0}));
}

// A card's volume and dB ranges are its driver's answers: ranges wider than
// a long holds, backwards ones and ends at LONG_MIN give levels inside the
// range, read and set.
TEST_F(AlsaTest, MixerLevelsStayInsideRangesOfAnyValue) {
  constexpr long kMin = std::numeric_limits<long>::min(), kMax = std::numeric_limits<long>::max();
  struct Volume {
    long lo, hi, v;
    double level;     // read
    double set;       // then set
    long written;
  };
  // The difference between the widest ends does not fit in a long, so the arithmetic cannot be
  // done in that type. The fourth case is backwards and is read as 0 to 63; the fifth holds a
  // value below its range, which reads as 0; the last has no width, where a plain division would
  // be by zero.
  for (const Volume& c : {Volume{kMin, kMax, kMax, 1.0, 0.0, kMin}, Volume{kMin, kMax, kMin, 0.0, 1.0, kMax},
                          Volume{kMin, kMax, 0, 0.5, 0.5, 0}, Volume{63, 0, 21, 21.0 / 63, 1.0, 63},
                          Volume{0, kMax, -5, 0.0, 1.0, kMax}, Volume{7, 7, 7, 0.0, 1.0, 7}}) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    FakeElement& e = card->cards[0].elements[1];  // "Capture", input 0
    e.vmin = c.lo;
    e.vmax = c.hi;
    e.v = c.v;
    // Opened anew for each case, after the range is set, so the result does not depend on when the
    // mixer reads the range.
    std::unique_ptr<Mixer> mixer = Mixer::Open(Enumerate()[0]);
    ASSERT_TRUE(mixer);
    EXPECT_NEAR(mixer->settings(0)->mixLevel, c.level, 1e-9);
    ASSERT_TRUE(mixer->setMixLevel(0, c.set));
    EXPECT_EQ(e.v, c.written);
  }
  struct Db {
    long lo, hi;
    double range;  // read, in dB
    double set;    // then set, in dB
    long written;  // hundredths
  };
  // The range reported is the larger distance of either end from 0 dB. It is negated as a double,
  // since -kMin does not fit in a long. A level of 1e300 must be limited before it is converted,
  // because converting a double that a long cannot hold is undefined.
  for (const Db& c : {Db{1200, -1200, 12.0, -6.0, -600}, Db{-1200, 1200, 12.0, 40.0, 1200},
                      Db{kMin, kMax, -(kMin / 100.0), 40.0, 4000}, Db{kMin, 0, -(kMin / 100.0), -1e300, kMin},
                      Db{0, kMax, kMax / 100.0, 1e300, kMax}}) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    FakeElement& t = card->cards[0].elements[5];  // "Treble"
    t.dbMin = c.lo;
    t.dbMax = c.hi;
    t.db = 0;
    std::unique_ptr<Mixer> mixer = Mixer::Open(Enumerate()[0]);
    ASSERT_TRUE(mixer);
    EXPECT_DOUBLE_EQ(mixer->settings(0)->trebleRange, c.range);
    ASSERT_TRUE(mixer->setTrebleLevel(0, c.set));
    EXPECT_EQ(t.db, c.written);
  }
}

TEST(AlsaLibrary, TheNullDeviceDeliversSilenceInTheFormatSet) {
  // Passing null selects the real ALSA library, so this test needs it installed but no sound
  // hardware.
  SetOps(nullptr);
  std::mutex m;
  std::vector<int16_t> got;
  std::string error;
  std::unique_ptr<Capture> cap = Capture::Start(
      "null", {22050, 2},
      [&](const int16_t* s, size_t frames) {
        std::lock_guard<std::mutex> lock(m);
        // Stops collecting once 4096 samples are held, so a device that delivers without pausing
        // cannot fill the memory before stop() is called.
        if (got.size() < 4096)
          got.insert(got.end(), s, s + frames * 2);
      },
      nullptr, &error);
  ASSERT_TRUE(cap) << error;
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!got.empty())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cap->stop();
  ASSERT_FALSE(got.empty());
  // Samples are interleaved stereo, so an odd count would mean a split frame.
  EXPECT_EQ(got.size() % 2, 0u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t v) { return v == 0; }));
}

TEST(AlsaLibrary, AMachineWithoutSoundCardsListsNoneQuietly) {
  SetOps(nullptr);
  // The ALSA library prints its errors to stderr by default; this catches anything said while
  // listing and while opening a card that does not exist.
  testing::internal::CaptureStderr();
  std::vector<DeviceInfo> all = Enumerate();
  std::vector<Mode> modes = Modes("hw:CARD=NoSuchCard,DEV=0");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(modes.empty());
  EXPECT_EQ(said, "");
  // Only a machine without this directory is sure to have no cards; elsewhere the list may hold
  // real devices and is not checked.
  if (!std::filesystem::exists("/dev/snd")) {
    EXPECT_TRUE(all.empty());
  }
}

}  // namespace
