// The capture engine's device side over the simulated boards, camcorders and
// sound devices: the device lists, board recognition, device selection with
// its control interfaces and output flags, the crossbar routes and the mixer
// inputs. Every record is allocated at exactly the size the tool allocates.
#include "kvcapturedevice.h"
#include "kvcaptureengine.h"
#include "kvcrossbar.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"

#include "klanalog.h"
#include "klcapture.h"
#include "klcom.h"
#include "klsimanalog.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace kv;
using namespace fg;

namespace {

// Makes the Qt application object on the first call and hands back the same one afterwards. It is
// never deleted, so it outlives each test's engine and lasts until the process ends.
QCoreApplication* app()
{
  // QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so all
  // three are static. As locals they would dangle once this function returned.
  static int argc = 1;
  static char name[] = "test_anacapture";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// The callback given to the engine. It drops what it is told, because these tests read the outcome
// from put and get answers and from the simulated hardware.
void ignore(uint32_t, uint32_t, uint32_t) {}

// A block of exactly n bytes, zeroed, from the module's allocator, as the
// tool allocates its records.
template <class T> T* callerBlock(size_t n = sizeof(T)) { return static_cast<T*>(std::calloc(1, n)); }

// Gives each test an empty list of simulated devices and an engine of its own, made on first use.
// The device list belongs to the process and not to the fixture, so it is cleared on both sides of
// a test; otherwise one test's boards would turn up in the next one's lists.
class DeviceSide : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The application has to exist before a test makes its engine, so it is made here and not in
    // eng().
    app();
    OfferSimulatedDevices(true);
    ClearSimulatedDevices();
  }
  void TearDown() override
  {
    // The engine goes before the boards whose filters its graph may hold. Left to the destructor
    // the order would be the reverse, because boards is declared after engine and so would be
    // destroyed first.
    engine.reset();
    boards.clear();
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }

  // The engine with its device object.
  KVCaptureEngine& eng()
  {
    // Made at the first call, so a test that never asks for the engine has none. Later calls
    // return the same one, which lets a test select several devices in turn and see what the
    // earlier ones leave behind.
    if (!engine) {
      // Starts as a failure code, so a constructor that never reported its result would fail the
      // check below.
      HRESULT hr = -1;
      engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
      EXPECT_EQ(hr, S_OK);
      // Setting 1000 has to come before any other setting here: it makes the device object that
      // dev() reads.
      int zero = 0;
      EXPECT_EQ(engine->put_Setting(1000, &zero), S_OK);
    }
    return *engine;
  }
  KVCaptureEngineImpl* impl() { return eng().impl(); }
  // A borrowed pointer that the engine owns. It must not be kept beyond the engine's reset in
  // TearDown.
  KVCaptureDevice* dev() { return impl()->device.get(); }

  // Offers all the devices of one board, such as its video device and its companion sound, in the
  // order the board gives them. The lists come out in order of registration, so the order of
  // addBoard calls decides the indexes that tests expect. The returned pointer lets a test ask the
  // board itself what reached it.
  std::shared_ptr<SimulatedAnalogBoard> addBoard(const SimulatedAnalogBoard::Options& o)
  {
    auto b = std::make_shared<SimulatedAnalogBoard>(o);
    for (const SimulatedDevice& d : b->devices()) AddSimulatedDevice(d);
    boards.push_back(b);
    return b;
  }
  std::shared_ptr<SimulatedAnalogBoard> addBoard(SimulatedAnalogBoard::Kind kind)
  {
    return addBoard(SimulatedAnalogBoard::OptionsOf(kind));
  }

  // get 2000 into a record of the tool's size.
  std::unique_ptr<KVDeviceLists, void (*)(void*)> lists(int videoFlags = 0)
  {
    // The size is written out and not taken from sizeof, so an engine that wrote past the tool's
    // record would overrun this block. It comes from calloc, hence std::free as the deleter.
    std::unique_ptr<KVDeviceLists, void (*)(void*)> l(callerBlock<KVDeviceLists>(61696), &std::free);
    l->videoFlags = videoFlags;
    // The get takes the address of a pointer to the record. A copy is passed and l is returned, so
    // the checks read the caller's own block, which the engine has to fill in place.
    KVDeviceLists* p = l.get();
    EXPECT_EQ(eng().get_Setting(2000, &p), S_OK);
    return l;
  }

  // Selects the video device of that display name.
  HRESULT selectVideo(const std::string& display)
  {
    // The cast only fits the put's parameter type. Other tests pass string literals to the same
    // setting, so the text must be read and never written.
    return eng().put_Setting(1011, const_cast<char*>(display.c_str()));
  }

  // An int that a get hands out (and the caller frees).
  HRESULT getInt(int id, int32_t* value)
  {
    // Stays null when the get hands out nothing, and then the caller's value is left alone. Tests
    // therefore start from a value such as -1 that no right answer would give.
    int32_t* p = nullptr;
    HRESULT hr = eng().get_Setting(id, &p);
    if (p) {
      *value = *p;
      // The block comes from the module's allocator, so it is released with free and not with
      // delete.
      std::free(p);
    }
    return hr;
  }

  std::unique_ptr<KVCaptureEngine> engine;
  std::vector<std::shared_ptr<SimulatedAnalogBoard>> boards;
};

// --- the device lists ------------------------------------------------------------------------

TEST_F(DeviceSide, VideoListRecognisesBoardsAndSpecialDevices)
{
  using K = SimulatedAnalogBoard::Kind;
  // A plain board whose name merely contains "QMX 80". It must be recognised and listed under the
  // board's standard name, while its display name stays its own so that it can still be selected.
  auto renamed = SimulatedAnalogBoard::OptionsOf(K::Plain);
  renamed.friendlyName = "Acme QMX 80 PCI Rev B";
  renamed.displayName = "@device:sim:acme-qmx80";
  auto unbindable = SimulatedAnalogBoard::OptionsOf(K::Plain);
  unbindable.friendlyName = "Broken Board";
  unbindable.displayName = "@device:sim:broken";
  // A device that cannot be bound is left out of the list altogether, and the indexes after it
  // close up: "Mute Board", registered after it, is entry 6.
  unbindable.bindable = false;
  auto untypeable = SimulatedAnalogBoard::OptionsOf(K::Plain);
  untypeable.friendlyName = "Mute Board";
  untypeable.displayName = "@device:sim:mute";
  // A device that binds but cannot list its types stays in the list as an ordinary one, with
  // special 0.
  untypeable.typesListable = false;
  addBoard(K::Qmx80);
  addBoard(K::Qmx90);
  addBoard(K::Tarsus);
  addBoard(K::Plain);
  addBoard(K::TransportStream);
  addBoard(renamed);
  addBoard(unbindable);
  addBoard(untypeable);
  auto cam = std::make_shared<SimulatedCamcorder>();
  AddSimulatedDevice(SimulatedCamcorderDevice(cam));
  // Sound devices: only "Ferrand Tarsus" marks a Tarsus board's sound.
  SimulatedAnalogAudio::Options usb;
  usb.friendlyName = "USB Tarsus Sound";
  usb.displayName = "@device:sim:usb-sound";
  SimulatedAnalogAudio usbSound(usb), plainSound;
  AddSimulatedDevice(usbSound.device());
  AddSimulatedDevice(plainSound.device());

  struct Expect {
    const char* name;
    int special;
  };
  // The expected entries in order of registration, without the unbindable board. Entry 5 is the
  // renamed plain board, which shows the recognised name and not "Acme QMX 80 PCI Rev B".
  const Expect all[] = {{"Ferrand QMX 80", 1}, {"Ferrand QMX 90", 1},
                        {"Ferrand Tarsus", 1}, {"Simulated Analog Video", 0},
                        {"Simulated MPEG-2 TS Device", 1}, {"Ferrand QMX 80", 1},
                        {"Mute Board", 0}};
  for (int flags : {0, 1}) {
    auto l = lists(flags);
    // Nine video devices are offered and the unbindable one drops out, which leaves eight with
    // flag 0. Flag 1 also leaves out the camcorder, which was added last, so the first seven
    // entries are the same in both rounds.
    const int expectedCount = 7 + (flags ? 0 : 1);
    ASSERT_EQ(l->videoCount, expectedCount) << flags;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(l->video[i].index, i);
      EXPECT_STREQ(l->video[i].friendlyName, all[i].name) << i;
      EXPECT_EQ(l->video[i].special, all[i].special) << all[i].name;
    }
    if (!flags) {
      EXPECT_EQ(l->video[7].special, 1) << "the DV camcorder";
    }
    EXPECT_STREQ(l->video[5].displayName, "@device:sim:acme-qmx80");
    // The audio list leaves the boards' companions out.
    ASSERT_EQ(l->audioCount, 2);
    EXPECT_STREQ(l->audio[0].friendlyName, "USB Tarsus Sound");
    EXPECT_STREQ(l->audio[0].displayName, "@device:sim:usb-sound");
    EXPECT_STREQ(l->audio[1].friendlyName, "Simulated Audio Capture");
    EXPECT_EQ(l->audio[1].index, 1);
  }
}

TEST_F(DeviceSide, ListsStopAtTheirRoom)
{
  // Offers 23 devices of each kind where the record has room for 20, so the last three must be
  // dropped and entry 19 is the last one written. The sounds are companions of plain boards, and
  // their names match no recognised board, so the audio list keeps them.
  for (int i = 0; i < 23; ++i) {
    SimulatedAnalogAudio::Options a;
    a.friendlyName = "Sound " + std::to_string(i);
    a.displayName = "@device:sim:sound-" + std::to_string(i);
    auto o = SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::Plain);
    o.friendlyName = "Video " + std::to_string(i);
    o.displayName = "@device:sim:video-" + std::to_string(i);
    o.companion = a;
    addBoard(o);
  }
  auto l = lists();
  EXPECT_EQ(l->videoCount, 20);
  EXPECT_EQ(l->audioCount, 20);
  EXPECT_STREQ(l->video[19].friendlyName, "Video 19");
  EXPECT_STREQ(l->audio[19].friendlyName, "Sound 19");
}

TEST_F(DeviceSide, LongNamesAreCutInsideTheirFields)
{
  auto o = SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::Plain);
  o.friendlyName.clear();
  for (int i = 0; i < 300; ++i) o.friendlyName += "\xC3\xA9"; // 600 bytes of two-byte characters
  // The display name is 12 + 1100 = 1112 bytes, all single-byte characters. The cut can therefore
  // fall anywhere, and 1023 bytes plus the terminator remain.
  o.displayName = "@device:sim:" + std::string(1100, 'x');
  addBoard(o);
  auto l = lists();
  ASSERT_EQ(l->videoCount, 1);
  // 511 bytes would split a character: 510 are kept.
  EXPECT_EQ(std::strlen(l->video[0].friendlyName), 510u);
  EXPECT_EQ(std::string(l->video[0].friendlyName), o.friendlyName.substr(0, 510));
  EXPECT_EQ(std::strlen(l->video[0].displayName), 1023u);
  EXPECT_EQ(l->audioCount, 0);
}

// The display text in the list is the key the tool hands back to select a device, so the text as
// listed must lead to the same moniker, for video and sound alike.
TEST_F(DeviceSide, DisplayTextsSelectTheSameDevicesAgain)
{
  addBoard(SimulatedAnalogBoard::Kind::Plain);
  auto camera = SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::NoAnalogInput);
  addBoard(camera);
  SimulatedAnalogAudio sound;
  AddSimulatedDevice(sound.device());
  auto l = lists();
  ASSERT_EQ(l->videoCount, 2);
  ASSERT_GE(l->audioCount, 1);
  for (int i = 0; i < l->videoCount; ++i) {
    // The text goes back straight from the list's own field, so a field cut or ended wrongly would
    // fail here.
    ASSERT_EQ(eng().put_Setting(1011, l->video[i].displayName), S_OK);
    ASSERT_NE(impl()->videoMoniker, nullptr);
    std::string display;
    impl()->videoMoniker->GetDisplayName(&display);
    EXPECT_EQ(display, l->video[i].displayName);
  }
  ASSERT_EQ(eng().put_Setting(1012, l->audio[0].displayName), S_OK);
  EXPECT_EQ(eng().get_Setting(2200, nullptr), S_OK);
}

// --- video device selection ----------------------------------------------------------------------

TEST_F(DeviceSide, UnparsableTextLeavesNoVideoDevice)
{
  addBoard(SimulatedAnalogBoard::Kind::Plain);
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  ASSERT_NE(impl()->videoFilter, nullptr);
  // Something downstream of the capture pin leaves with the device.
  void* p = nullptr;
  // CreateInstance hands over one reference and the graph takes its own in AddFilter. After the
  // Release below the graph alone keeps the tee, so taking it out of the graph also ends it.
  ASSERT_EQ(CreateInstance(CLSID_SmartTee, IID_IBaseFilter, &p), S_OK);
  auto* tee = static_cast<IBaseFilter*>(p);
  ASSERT_EQ(impl()->graph->AddFilter(tee, "tee"), S_OK);
  ASSERT_EQ(impl()->graph->Connect(dev()->capturePin.get(), tee->GetPin(0)), S_OK);
  tee->Release();
  ASSERT_EQ(impl()->graph->Filters().size(), 2u);
  // The first of these texts has to remove both the old capture filter and the tee connected to
  // it. The other two then fail with nothing selected and must leave the graph empty.
  for (const char* text : {"", "@device:sim:nothing-here", "no moniker at all"}) {
    EXPECT_EQ(selectVideo(text), KVE_BAD_MONIKER) << text;
    EXPECT_EQ(impl()->videoFilter, nullptr);
    EXPECT_EQ(impl()->graph->Filters().size(), 0u);
  }
  auto o = SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::Plain);
  o.displayName = "@device:sim:unbindable";
  o.bindable = false;
  addBoard(o);
  // This text does name a listed device, but binding it fails. The answer is the same as for a
  // text that names nothing.
  EXPECT_EQ(selectVideo("@device:sim:unbindable"), KVE_BAD_MONIKER);
  // Null means no device is wanted, which is a success, unlike a text that leads nowhere.
  EXPECT_EQ(eng().put_Setting(1011, nullptr), S_OK);
}

TEST_F(DeviceSide, SelectionFindsPinsFlagsAndControls)
{
  using K = SimulatedAnalogBoard::Kind;
  auto bare = SimulatedAnalogBoard::OptionsOf(K::Plain);
  bare.displayName = "@device:sim:bare";
  // Turns off the five optional interfaces together, so that the single controls flag in the cases
  // below can stand for all of them.
  bare.decoder = bare.procAmp = bare.cameraControl = bare.compression = bare.videoControl = false;
  bare.tuner = false;
  auto withPreview = SimulatedAnalogBoard::OptionsOf(K::Plain);
  withPreview.displayName = "@device:sim:preview";
  withPreview.previewPin = true;
  addBoard(K::Plain);
  addBoard(bare);
  addBoard(withPreview);
  addBoard(K::TransportStream);
  auto cam = std::make_shared<SimulatedCamcorder>();
  SimulatedDevice dv = SimulatedCamcorderDevice(cam);
  AddSimulatedDevice(dv);

  struct Case {
    std::string display;
    bool config, controls, tuner, preview, dv;
  } cases[] = {
      {"@device:sim:analog-video", true, true, true, false, false},
      {"@device:sim:bare", true, false, false, false, false},
      {"@device:sim:preview", true, true, true, true, false},
      // The camcorder's interleaved pin, without stream configuration.
      {dv.displayName, false, false, false, false, true},
  };
  // One engine goes through all the cases, so each selection must also undo the one before it:
  // controls, tuner and DV flags have to fall back when the next device lacks them, and the old
  // filter has to leave the graph.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    ASSERT_EQ(selectVideo(c.display), S_OK);
    KVCaptureDevice* d = dev();
    ASSERT_TRUE(d->capturePin);
    EXPECT_EQ(bool(d->videoConfig), c.config);
    EXPECT_EQ(bool(d->previewConfig), c.preview);
    for (bool present : {bool(d->decoder), bool(d->procAmp), bool(d->cameraControl), bool(d->videoControl),
                         bool(d->compression)})
      EXPECT_EQ(present, c.controls);
    EXPECT_EQ(bool(d->tuner), c.tuner);
    EXPECT_EQ(bool(d->tvAudio), c.tuner);
    EXPECT_EQ(impl()->deviceDV.load(), c.dv);
    EXPECT_EQ(impl()->dvOutput.load(), c.dv);
    EXPECT_FALSE(impl()->deviceMpeg.load());
    // A tape device gets its transport, another device none.
    EXPECT_EQ(impl()->transport != nullptr, c.dv);
    // The ids answer the presence of each interface.
    const HRESULT want = c.controls ? S_OK : E_NOINTERFACE;
    // With a null record these ids only answer whether the interface is there: S_OK if so,
    // E_NOINTERFACE if not.
    for (int id : {2040, 2050, 2060, 2070, 2080}) EXPECT_EQ(eng().get_Setting(id, nullptr), want) << id;
    EXPECT_EQ(eng().get_Setting(2090, nullptr), c.tuner ? S_OK : E_NOINTERFACE);
    // Only the capture filter joined the graph.
    EXPECT_EQ(impl()->graph->Filters().size(), 1u);
  }
}

TEST_F(DeviceSide, TransportStreamStrideSetsTheMpegFlags)
{
  using K = SimulatedAnalogBoard::Kind;
  auto ts = SimulatedAnalogBoard::OptionsOf(K::TransportStream);
  auto stride = ts;
  stride.displayName = "@device:sim:ts-stride";
  stride.output = SimulatedAnalogBoard::Output::MpegTransportStride;
  addBoard(ts);
  addBoard(stride);
  // The stride board comes first, so the second round also shows that both MPEG flags are cleared
  // again when a plain transport stream device follows.
  for (auto [display, mpeg] : {std::pair{stride.displayName, true}, std::pair{ts.displayName, false}}) {
    SCOPED_TRACE(display);
    ASSERT_EQ(selectVideo(display), S_OK);
    EXPECT_TRUE(dev()->capturePin);
    EXPECT_EQ(impl()->deviceMpeg.load(), mpeg);
    EXPECT_EQ(impl()->mpegOutput.load(), mpeg);
    EXPECT_FALSE(impl()->deviceDV.load());
    EXPECT_FALSE(impl()->dvOutput.load());
  }
  // Both are special in the list.
  auto l = lists();
  ASSERT_EQ(l->videoCount, 2);
  EXPECT_EQ(l->video[0].special, 1);
  EXPECT_EQ(l->video[1].special, 1);
}

TEST_F(DeviceSide, CaptureAndSoundFormatsReadAndSet)
{
  auto board = addBoard(SimulatedAnalogBoard::Kind::Plain);
  SimulatedAnalogAudio sound;
  AddSimulatedDevice(sound.device());
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  ASSERT_EQ(eng().put_Setting(1012, const_cast<char*>("@device:sim:analog-audio")), S_OK);

  KVVideoFormatList* formats = nullptr;
  ASSERT_EQ(eng().get_Setting(2030, &formats), S_OK);
  // Two formats are needed so that the last one, chosen below, is not also the first.
  ASSERT_GE(formats->count, 2);
  // The last capability's type becomes the capture format.
  const KVVideoFormatEntry& last = formats->entries[formats->count - 1];
  EXPECT_EQ(KVSubtypeGuid(last.mediaType.subtype), MEDIASUBTYPE_YUY2);
  ASSERT_EQ(eng().put_Setting(1021, const_cast<KVMediaTypeRecord*>(&last.mediaType)), S_OK);
  VideoInfoHeader want, got;
  // Copied out before the list is freed, since the format bytes belong to the record. The list
  // must also outlive the put above, which reads the record in place.
  std::memcpy(&want, last.mediaType.format, sizeof want);
  ASSERT_TRUE(board->videoFormat().getFormat(&got));
  EXPECT_EQ(got.bmiHeader.biWidth, want.bmiHeader.biWidth);
  EXPECT_EQ(got.bmiHeader.biHeight, want.bmiHeader.biHeight);
  // The list's records own format blocks of their own, so it is released with its own function and
  // not with a bare free.
  KVFreeVideoFormatList(formats);

  KVAudioFormatList* audio = nullptr;
  ASSERT_EQ(eng().get_Setting(2201, &audio), S_OK);
  ASSERT_GT(audio->count, 1);
  EXPECT_EQ(KVMajorTypeGuid(audio->entries[0].mediaType.majorType), MEDIATYPE_Audio);
  // The last listed format's first 20 bytes become the sound format.
  const KVMediaTypeRecord& pick = audio->entries[audio->count - 1].mediaType;
  uint8_t format20[20] = {};
  // Copies at most 20 bytes and never more than the record holds. A shorter format leaves zeros at
  // the end, so the put always gets a full 20 bytes to read.
  std::memcpy(format20, pick.format, std::min<size_t>(20, pick.formatSize));
  WaveFormatEx picked;
  std::memcpy(&picked, format20, sizeof picked);
  KVFreeAudioFormatList(audio);
  WaveFormatEx before;
  ASSERT_TRUE(sound.format().getFormat(&before));
  // The chosen format must differ from the current one in rate or channels. Otherwise the checks
  // after the put would pass even if it had done nothing.
  ASSERT_FALSE(before.nSamplesPerSec == picked.nSamplesPerSec && before.nChannels == picked.nChannels);
  ASSERT_EQ(eng().put_Setting(1110, format20), S_OK);
  WaveFormatEx set;
  ASSERT_TRUE(sound.format().getFormat(&set));
  EXPECT_EQ(set.nSamplesPerSec, picked.nSamplesPerSec);
  EXPECT_EQ(set.nChannels, picked.nChannels);
  uint8_t* head = nullptr;
  ASSERT_EQ(eng().get_Setting(2202, &head), S_OK);
  WaveFormatEx wf;
  std::memcpy(&wf, head, sizeof wf);
  std::free(head);
  WaveFormatEx now;
  ASSERT_TRUE(sound.format().getFormat(&now));
  EXPECT_EQ(wf.nSamplesPerSec, now.nSamplesPerSec);
  EXPECT_EQ(wf.nChannels, now.nChannels);
  EXPECT_EQ(wf.wBitsPerSample, 16);
}

// Selecting a recognised board also selects its sound device, without a call to setting 1012. The
// engine has to tell a sound device that came with the board from one the user named, because
// naming none afterwards keeps the first and drops the second.
TEST_F(DeviceSide, BoardsSelectTheirCompanionSound)
{
  using K = SimulatedAnalogBoard::Kind;
  // A foreign board's companion is listed first: it must not be taken.
  addBoard(K::Qmx90);
  auto qmx80 = addBoard(K::Qmx80);
  addBoard(K::Tarsus);
  struct Case {
    K kind;
    int board;
    const char* companion;
  } cases[] = {{K::Qmx80, KV_BOARD_QMX80, "QMX 80 16"}, {K::Qmx90, KV_BOARD_QMX90, "QMX 90 16"},
               {K::Tarsus, KV_BOARD_TARSUS, "Tarsus 16"}};
  for (const Case& c : cases) {
    auto o = SimulatedAnalogBoard::OptionsOf(c.kind);
    ASSERT_EQ(selectVideo(o.displayName), S_OK);
    EXPECT_EQ(dev()->boardKind, c.board);
    ASSERT_NE(impl()->audioMoniker, nullptr);
    std::string display;
    impl()->audioMoniker->GetDisplayName(&display);
    EXPECT_EQ(display, o.companion->displayName) << c.companion;
    EXPECT_EQ(eng().get_Setting(2200, nullptr), S_OK);
    // The board's capture filter and its sound filter. From the second case on, this also shows
    // that the previous board's pair has left the graph.
    EXPECT_EQ(impl()->graph->Filters().size(), 2u);
    // The window names no sound device for a board, which brings its own.
    EXPECT_EQ(eng().put_Setting(1012, nullptr), S_OK);
    EXPECT_EQ(eng().get_Setting(2200, nullptr), S_OK) << c.companion;
    EXPECT_EQ(impl()->graph->Filters().size(), 2u);
  }
  // A sound device the user names replaces the board's; naming none then
  // leaves none.
  std::string chosen = SimulatedAnalogBoard::OptionsOf(K::Qmx90).companion->displayName;
  // The Tarsus board from the last case is still selected here, and the QMX 90's sound is named
  // over its own. It now counts as the user's choice, so the null that follows removes it.
  ASSERT_EQ(eng().put_Setting(1012, chosen.data()), S_OK);
  EXPECT_EQ(eng().put_Setting(1012, nullptr), S_OK);
  EXPECT_EQ(eng().get_Setting(2200, nullptr), S_FALSE);
  // Selecting a board again brings its companion back, even after the user had named none.
  ASSERT_EQ(selectVideo(SimulatedAnalogBoard::OptionsOf(K::Qmx80).displayName), S_OK);
  ASSERT_EQ(eng().get_Setting(2200, nullptr), S_OK);
  // A plain device leaves the board's sound device behind it removed.
  addBoard(K::Plain);
  // The companion belonged to the QMX 80, so it must go with that board and not stay on as the
  // sound of a device that has none.
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  EXPECT_EQ(dev()->boardKind, KV_BOARD_NONE);
  EXPECT_EQ(eng().get_Setting(2200, nullptr), S_FALSE);
  EXPECT_EQ(impl()->graph->Filters().size(), 1u);
}

// --- crossbar --------------------------------------------------------------------------------------

TEST_F(DeviceSide, CrossbarRoutesEveryReachableVideoInput)
{
  auto board = addBoard(SimulatedAnalogBoard::Kind::Plain);
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  KVVideoInputList* list = nullptr;
  ASSERT_EQ(eng().get_Setting(2020, &list), S_OK);
  ASSERT_NE(list, nullptr);
  // The upper crossbar's tuner, composite and S-Video, then the lower one's own S-Video socket.
  struct Route {
    // For route 2 the upper crossbar's video output takes its input 2 and the lower one's takes
    // input 0, which the upper feeds. Route 3 enters at the lower crossbar's input 1, so the upper
    // one does not matter and is marked -1.
    int type;
    const char* name;
    long upper, lower; // the inputs routed to each level's video output; -1 untouched
  } routes[] = {{1, "Video Tuner", 0, 0}, {2, "Video Composite", 1, 0}, {3, "Video SVideo", 2, 0},
                {3, "Video SVideo", -1, 1}};
  ASSERT_EQ(list->count, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->entries[i].route, i);
    EXPECT_EQ(list->entries[i].physicalType, routes[i].type) << i;
    EXPECT_STREQ(list->entries[i].name, routes[i].name) << i;
  }
  std::free(list);
  // Route 0 was routed on selection.
  int32_t current = -1;
  EXPECT_EQ(getInt(2021, &current), S_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(board->routedTo(1, 0), 0);
  EXPECT_EQ(board->routedTo(0, 0), 0);
  // Starts away from route 0, which selection has already set, so the first put has to change
  // something. It ends on route 3, the value that must survive the refused puts after the loop.
  for (int n : {2, 1, 0, 3}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(eng().put_Setting(1020, &n), S_OK);
    EXPECT_EQ(getInt(2021, &current), S_OK);
    EXPECT_EQ(current, n);
    EXPECT_EQ(board->routedTo(0, 0), routes[n].lower);
    if (routes[n].upper >= 0) {
      EXPECT_EQ(board->routedTo(1, 0), routes[n].upper);
      // The related audio: the tuner's sound for the tuner, the line input otherwise.
      EXPECT_EQ(board->routedTo(1, 1), n == 0 ? 3 : 4);
      // Sound follows the picture through both levels. The lower crossbar's audio output takes
      // input 2 while the picture comes from the upper crossbar, and input 3 for the lower one's
      // own socket.
      EXPECT_EQ(board->routedTo(0, 1), 2);
    } else {
      EXPECT_EQ(board->routedTo(0, 1), 3);
    }
  }
  // Valid routes are 0 to 3: 4 is the first one past the end, and a negative one must be refused
  // as well. The current route stays as it was.
  for (int bad : {4, 20, -1}) EXPECT_EQ(eng().put_Setting(1020, &bad), E_INVALIDARG) << bad;
  EXPECT_EQ(getInt(2021, &current), S_OK);
  EXPECT_EQ(current, 3);
}

// The QMX 80 offers its crossbar in the crossbar category on its own, fed
// by no pin: the engine finds it by name, as the board's capture path does.
// Its decoder says the standard it is set to.
TEST_F(DeviceSide, TheQmx80sCrossbarIsFoundByName)
{
  // The board with its crossbar comes first, so the second round also shows that the engine does
  // not go on using the crossbar it found for the earlier board.
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    SimulatedQmx80::Options o;
    o.crossbar = offered;
    auto board = std::make_shared<SimulatedQmx80>(o);
    // Both rounds use the same video name. Without this the first round's board would still be
    // listed and could be selected in place of the new one.
    ClearSimulatedDevices();
    for (const SimulatedDevice& d : board->devices()) AddSimulatedDevice(d);
    ASSERT_EQ(selectVideo(o.videoName), S_OK);
    ASSERT_EQ(dev()->boardKind, KV_BOARD_QMX80);
    int32_t standard = 0;
    EXPECT_EQ(getInt(2052, &standard), S_OK);
    EXPECT_EQ(standard, board->tvFormat());
    EXPECT_TRUE(standard == AnalogVideo_PAL_B || standard == AnalogVideo_NTSC_M) << standard;

    KVVideoInputList* list = nullptr;
    int32_t current = -1;
    if (!offered) {
      EXPECT_EQ(eng().get_Setting(2020, &list), KVE_NO_INPUTS);
      EXPECT_EQ(list, nullptr);
      // Asking for the current input still succeeds and gives 0 when there is no crossbar. Only
      // the input list itself is refused.
      EXPECT_EQ(getInt(2021, &current), S_OK);
      EXPECT_EQ(current, 0);
      continue;
    }
    ASSERT_EQ(eng().get_Setting(2020, &list), S_OK);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    const std::pair<int, const char*> inputs[] = {{PhysConn_Video_Composite, "Video Composite"},
                                                  {PhysConn_Video_SVideo, "Video SVideo"}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(list->entries[i].route, i);
      EXPECT_EQ(list->entries[i].physicalType, inputs[i].first);
      EXPECT_STREQ(list->entries[i].name, inputs[i].second);
    }
    std::free(list);
    // Goes from 1 to 0 and back, so each put has to change the route and neither value can pass as
    // a leftover.
    for (int n : {1, 0, 1}) {
      ASSERT_EQ(eng().put_Setting(1020, &n), S_OK);
      EXPECT_EQ(board->routedInput(), n);
      EXPECT_EQ(getInt(2021, &current), S_OK);
      EXPECT_EQ(current, n);
    }
    int beyond = 2;
    EXPECT_EQ(eng().put_Setting(1020, &beyond), E_INVALIDARG);
    // The crossbar serves the engine without joining its graph: the board's
    // capture filter and its sound device are all there is.
    EXPECT_EQ(impl()->graph->Filters().size(), 2u);
  }
}

// Listing or choosing an input answers KVE_NO_INPUTS, but reading the current one succeeds with 0,
// so a caller cannot tell from setting 2021 alone whether the device has inputs.
TEST_F(DeviceSide, DeviceWithoutAnalogInputHasNoInputList)
{
  addBoard(SimulatedAnalogBoard::Kind::NoAnalogInput);
  auto o = SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::NoAnalogInput);
  ASSERT_EQ(selectVideo(o.displayName), S_OK);
  int n = 0;
  EXPECT_EQ(eng().put_Setting(1020, &n), KVE_NO_INPUTS);
  KVVideoInputList* list = nullptr;
  EXPECT_EQ(eng().get_Setting(2020, &list), KVE_NO_INPUTS);
  EXPECT_EQ(list, nullptr);
  int32_t current = -1;
  EXPECT_EQ(getInt(2021, &current), S_OK);
  EXPECT_EQ(current, 0);
}

// --- the audio device and its mixer inputs ------------------------------------------------------

TEST_F(DeviceSide, MixerInputsSelectAndApply)
{
  SimulatedAnalogAudio::Options o;
  SimulatedMixerInput mic{"Microphone"};
  // A control the input lacks is reported as -1, which keeps it apart from 0, a control that is
  // there but switched off. The line input below shows the 0.
  mic.hasMono = false;
  mic.hasLoudness = false;
  mic.trebleRange = 6.0;
  o.inputs = {SimulatedMixerInput{"Line In"}, mic};
  SimulatedAnalogAudio sound(o);
  AddSimulatedDevice(sound.device());
  ASSERT_EQ(eng().put_Setting(1012, const_cast<char*>(o.displayName.c_str())), S_OK);
  // Selecting the sound device turns its first input on and leaves the other one off.
  EXPECT_TRUE(sound.input(0).enabled);
  EXPECT_FALSE(sound.input(1).enabled);

  KVAudioInputList* list = nullptr;
  ASSERT_EQ(eng().get_Setting(2203, &list), S_OK);
  ASSERT_EQ(list->count, 2);
  EXPECT_STREQ(list->entries[0].name, "Line In");
  EXPECT_STREQ(list->entries[1].name, "Microphone");
  EXPECT_EQ(list->entries[1].index, 1);
  EXPECT_EQ(list->entries[0].settings.enabled, 1);
  EXPECT_EQ(list->entries[0].settings.mono, 0);
  EXPECT_EQ(list->entries[1].settings.mono, -1);
  EXPECT_EQ(list->entries[1].settings.loudness, -1);
  EXPECT_DOUBLE_EQ(list->entries[1].settings.trebleRange, 6.0);
  EXPECT_DOUBLE_EQ(list->entries[0].settings.mixLevel, 0.5);
  std::free(list);

  // An index past the inputs changes nothing.
  int three = 3;
  // With two inputs the valid indexes are 0 and 1. A refused index must leave the old input on, so
  // the index has to be checked before anything is switched off.
  EXPECT_EQ(eng().put_Setting(1100, &three), E_INVALIDARG);
  EXPECT_TRUE(sound.input(0).enabled);
  int32_t selected = -1;
  EXPECT_EQ(getInt(2204, &selected), S_OK);
  EXPECT_EQ(selected, 0);
  // Another input switches the old one off.
  int one = 1;
  ASSERT_EQ(eng().put_Setting(1100, &one), S_OK);
  EXPECT_FALSE(sound.input(0).enabled);
  EXPECT_TRUE(sound.input(1).enabled);
  EXPECT_EQ(getInt(2204, &selected), S_OK);
  EXPECT_EQ(selected, 1);

  // The selected input's settings read and written back.
  KVMixerSettings* s = nullptr;
  ASSERT_EQ(eng().get_Setting(2205, &s), S_OK);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(s->mono, -1);
  s->mixLevel = 0.8;
  s->pan = -0.25;
  s->trebleLevel = 3.0;
  s->bassLevel = -2.0;
  // The record carries no index: the settings go to the input chosen last through 1100, here input
  // 1. Its mono field is still -1, and the put must accept that for a control the input does not
  // have.
  EXPECT_EQ(eng().put_Setting(1101, s), S_OK);
  std::free(s);
  SimulatedMixerInput now = sound.input(1);
  EXPECT_DOUBLE_EQ(now.mixLevel, 0.8);
  EXPECT_DOUBLE_EQ(now.pan, -0.25);
  EXPECT_DOUBLE_EQ(now.trebleLevel, 3.0);
  EXPECT_DOUBLE_EQ(now.bassLevel, -2.0);

  // Without an audio device.
  ASSERT_EQ(eng().put_Setting(1012, nullptr), S_OK);
  EXPECT_EQ(eng().put_Setting(1100, &one), KVE_NO_INPUTS);
  EXPECT_EQ(eng().get_Setting(2203, &list), KVE_NO_INPUTS);
  EXPECT_EQ(eng().get_Setting(2200, nullptr), S_FALSE);
}

// --- control ids -----------------------------------------------------------------------------

TEST_F(DeviceSide, ControlRangesAndFrameRates)
{
  auto board = addBoard(SimulatedAnalogBoard::Kind::Plain);
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  KVCameraControlRanges* cam = nullptr;
  ASSERT_EQ(eng().get_Setting(2061, &cam), S_OK);
  ASSERT_GT(cam->count, 0);
  ASSERT_LE(cam->count, 7);
  for (int i = 0; i < cam->count; ++i) {
    long mn, mx, st, df, fl;
    // The expected numbers come from the device's own interface, so the test holds for whichever
    // ranges the simulated board has.
    ASSERT_EQ(dev()->cameraControl->GetRange(cam->entries[i].property, &mn, &mx, &st, &df, &fl), S_OK);
    EXPECT_EQ(cam->entries[i].minimum, mn);
    EXPECT_EQ(cam->entries[i].maximum, mx);
    EXPECT_EQ(cam->entries[i].defaultValue, df);
  }
  std::free(cam);
  KVProcAmpRanges* amp = nullptr;
  ASSERT_EQ(eng().get_Setting(2071, &amp), S_OK);
  ASSERT_GE(amp->count, 4);
  ASSERT_LE(amp->count, 10);
  EXPECT_EQ(amp->entries[0].property, VideoProcAmp_Brightness);
  std::free(amp);

  // Set and get of one property through a 12-byte record.
  int32_t set[3] = {VideoProcAmp_Brightness, 42, Flags_Manual};
  ASSERT_EQ(eng().put_Setting(1060, set), S_OK);
  EXPECT_EQ(board->procAmp(VideoProcAmp_Brightness), 42);
  auto* rec = callerBlock<int32_t>(12);
  rec[0] = VideoProcAmp_Brightness;
  ASSERT_EQ(eng().get_Setting(2072, &rec), S_OK);
  EXPECT_EQ(rec[1], 42);
  std::free(rec);

  // The frame-rate list into the tool's record of 100 rates.
  KVVideoFormatList* formats = nullptr;
  ASSERT_EQ(eng().get_Setting(2030, &formats), S_OK);
  ASSERT_GT(formats->count, 0);
  // The index and the size are the question and the rates are the answer, all in one block that
  // the caller allocates and frees. The size is taken from a listed format, so there is at least
  // one rate to find.
  auto* rates = callerBlock<KVFrameRateList>();
  rates->index = 0;
  rates->width = formats->entries[0].caps.maxOutputSize.cx;
  rates->height = formats->entries[0].caps.maxOutputSize.cy;
  KVFreeVideoFormatList(formats);
  ASSERT_EQ(eng().get_Setting(2043, &rates), S_OK);
  ASSERT_GT(rates->count, 0);
  for (int i = 0; i < rates->count; ++i) EXPECT_GT(rates->rates[i], 0);
  std::free(rates);

  KVMediaTypeRecord* current = nullptr;
  ASSERT_EQ(eng().get_Setting(2031, &current), S_OK);
  EXPECT_EQ(KVSubtypeGuid(current->subtype), MEDIASUBTYPE_YUY2);
  KVFreeMediaTypeRecord(current);
}

// Each put is checked twice where possible: on the board, to show that the call arrived, and
// through the matching get, to show that the engine reads it back.
TEST_F(DeviceSide, ControlIdsReachTheirCalls)
{
  auto board = addBoard(SimulatedAnalogBoard::Kind::Plain);
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  // Each put, what the board holds after it, and the get that reads it back.
  struct Case {
    int put;
    std::vector<int32_t> data;
    // Asks the board what it now holds. Cases whose value cannot be asked of the board return a
    // constant 0 with want 0, so for 1041, 1042 and 1075 the proof is the get alone.
    std::function<long()> held;
    long want;
    // The id that reads the value back as one int, or 0 where the case has none.
    int get;
  };
  const Case cases[] = {
      {1040, {AnalogVideo_PAL_B}, [&] { return board->tvFormat(); }, AnalogVideo_PAL_B, 2052},
      {1041, {OATRUE}, [&] { return 0L; }, 0, 2053},
      {1042, {OAFALSE}, [&] { return 0L; }, 0, 2055},
      {1030, {VideoControlFlag_FlipVertical}, [&] { return board->videoControlMode(); },
       VideoControlFlag_FlipVertical, 2042},
      {1050, {CameraControl_Zoom, 200, Flags_Manual}, [&] { return board->cameraControl(CameraControl_Zoom); }, 200,
       0},
      {1060, {VideoProcAmp_Contrast, 1234, Flags_Manual}, [&] { return board->procAmp(VideoProcAmp_Contrast); },
       1234, 0},
      {1070, {1}, [&] { return board->connectInput(); }, 1, 2094},
      {1071, {1, TunerInputCable}, [&] { return board->inputType(1); }, TunerInputCable, 0},
      {1073, {AMTUNER_MODE_TV}, [&] { return board->tunerMode(); }, AMTUNER_MODE_TV, 2100},
      {1074, {44}, [&] { return board->countryCode(); }, 44, 2101},
      {1075, {3}, [&] { return 0L; }, 0, 2102},
      {1080, {AMTVAUDIO_MODE_MONO}, [&] { return board->tvAudioMode(); }, AMTVAUDIO_MODE_MONO, 2111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    // The put takes a pointer to data it may write, and the cases are const, so it gets a copy.
    std::vector<int32_t> data = c.data;
    ASSERT_EQ(eng().put_Setting(c.put, data.data()), S_OK);
    EXPECT_EQ(c.held(), c.want);
    if (c.get) {
      int32_t v = -99;
      ASSERT_EQ(getInt(c.get, &v), S_OK);
      // The three cases without a board value spell out their expected answer here. For the others
      // the get must return what the board holds.
      EXPECT_EQ(v, c.put == 1041 ? OATRUE : c.put == 1042 ? OAFALSE : c.put == 1075 ? 3 : c.want);
    }
  }
  int32_t lines = 0;
  EXPECT_EQ(getInt(2056, &lines), S_OK);
  // The first case set PAL B, which has 625 lines. This check depends on that put and would change
  // with it.
  EXPECT_EQ(lines, 625);
  // A call the device refuses answers E_FAIL; a missing record E_INVALIDARG.
  int32_t bad = 0x3; // two standards at once
  // The standards are single bits, so 0x3 is the sum of 1 and 2 and names two of them. The record
  // itself is fine and the device is what refuses it, hence E_FAIL and not E_INVALIDARG.
  EXPECT_EQ(eng().put_Setting(1040, &bad), E_FAIL);
  EXPECT_EQ(eng().put_Setting(1040, nullptr), E_INVALIDARG);
  EXPECT_EQ(eng().get_Setting(2052, nullptr), E_INVALIDARG);
  // Camera control read back through the caller's 12-byte record.
  auto* rec = callerBlock<int32_t>(12);
  rec[0] = CameraControl_Zoom;
  ASSERT_EQ(eng().get_Setting(2062, &rec), S_OK);
  // The zoom that case 1050 set in the loop above, which no later case touches.
  EXPECT_EQ(rec[1], 200);
  EXPECT_EQ(rec[2], Flags_Manual);
  std::free(rec);
  // The fastest rate at a size, into the caller's 24-byte record.
  KVVideoFormatList* formats = nullptr;
  ASSERT_EQ(eng().get_Setting(2030, &formats), S_OK);
  auto* max = callerBlock<KVMaxFrameRate>(24);
  max->width = formats->entries[0].caps.maxOutputSize.cx;
  max->height = formats->entries[0].caps.maxOutputSize.cy;
  KVFreeVideoFormatList(formats);
  EXPECT_EQ(eng().get_Setting(2044, &max), S_OK);
  EXPECT_GT(max->rate, 0);
  std::free(max);
  // AutoTune finds channels, StoreAutoTune keeps them.
  auto* ch = callerBlock<int32_t>();
  *ch = 12;
  // Tuning has to come first: the put of 1077 takes no data and keeps what was found, and the
  // board must then have channel 12 stored.
  ASSERT_EQ(eng().get_Setting(2106, &ch), S_OK);
  std::free(ch);
  ASSERT_EQ(eng().put_Setting(1077, nullptr), S_OK);
  EXPECT_EQ(board->storedChannels().count(12), 1u);
}

// The tuner ids differ in who owns the block: some gets hand out a new one, some write into the
// caller's, and 2095 frees the caller's and replaces it. Each call below cleans up to match, so an
// engine that changed the rule would leak or free twice.
TEST_F(DeviceSide, TunerIdsReachTheTunerUpstream)
{
  auto board = addBoard(SimulatedAnalogBoard::Kind::Plain);
  ASSERT_EQ(selectVideo("@device:sim:analog-video"), S_OK);
  int32_t v = 0;
  EXPECT_EQ(getInt(2093, &v), S_OK);
  EXPECT_GT(v, 0);
  int32_t* minmax = nullptr;
  ASSERT_EQ(eng().get_Setting(2104, &minmax), S_OK);
  EXPECT_EQ(minmax[0], 2);
  EXPECT_EQ(minmax[1], 69);
  std::free(minmax);
  // One put carries the channel and the two values that go with it, so the record is three ints
  // long even when only the channel matters.
  int32_t channel[3] = {12, -1, -1};
  ASSERT_EQ(eng().put_Setting(1076, channel), S_OK);
  EXPECT_EQ(board->channel(), 12);
  int32_t* now = nullptr;
  ASSERT_EQ(eng().get_Setting(2105, &now), S_OK);
  EXPECT_EQ(now[0], 12);
  std::free(now);
  // AutoTune: the caller's int holds the channel, then whether a signal was found.
  for (auto [ch, found] : {std::pair{5, 1}, std::pair{6, 0}}) {
    auto* block = callerBlock<int32_t>();
    *block = ch;
    // The block is both question and answer: 5 goes in and comes back as 1 because a signal was
    // found, while 6 comes back as 0. The call succeeds either way, so its result does not tell
    // whether there was a signal.
    ASSERT_EQ(eng().get_Setting(2106, &block), S_OK);
    EXPECT_EQ(*block, found) << ch;
    std::free(block);
  }
  // get 2095 frees the caller's index block and hands back a new one.
  auto* index = callerBlock<int32_t>();
  *index = 0;
  ASSERT_EQ(eng().get_Setting(2095, &index), S_OK);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(*index, board->inputType(0));
  // Frees the new block. The one allocated above is already gone, and a saved copy of its pointer
  // must not be used or freed.
  std::free(index);
  index = callerBlock<int32_t>();
  *index = 99;
  // The index block is freed on failure too and the pointer comes back null, so there is nothing
  // left to free after this call.
  EXPECT_EQ(eng().get_Setting(2095, &index), E_FAIL);
  EXPECT_EQ(index, nullptr);
  int32_t mode = 0;
  EXPECT_EQ(getInt(2110, &mode), S_OK);
  EXPECT_NE(mode, 0);
}

} // namespace
