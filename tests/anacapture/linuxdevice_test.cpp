// The device side over the V4L2 and ALSA back ends, each behind its seam with
// a scripted driver or sound card: the lists, the input list and its routing,
// the decoder's standards, the control ranges, the formats and frame rates,
// and the mixer inputs come out in the engine's records as for the simulated
// boards (with one crossbar level).
#include "kvcapturedevice.h"
#include "kvcaptureengine.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"

#include "fakecard.h"
#include "fakedriver.h"
#include "klanalog.h"
#include "klcom.h"
#include "klexportgraph.h"
#include "kltvtuner.h"
#include "kllinuxdevices.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace kv;
using namespace fg;

namespace {

// The engine takes a callback of three values. The tests read every result back through
// get_Setting, so what arrives here is dropped.
void ignore(uint32_t, uint32_t, uint32_t) {}

// Each test gets a fresh engine over a fake V4L2 driver with two devices and a fake sound card
// with one. Tests keep hold of driver and card, so they can check what a setting did to the
// hardware side as well as what the engine reports.
class LinuxDevices : public ::testing::Test {
protected:
  void SetUp() override
  {
    // These are static because QCoreApplication keeps references to argc and argv for as long as
    // it lives, and the application made here outlives the test and is reused by later ones.
    static int argc = 1;
    static char name[] = "test_anacapture";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // With the simulated boards off, the counts the tests assert come from the fakes alone.
    OfferSimulatedDevices(false);

    driver = std::make_shared<fake::Driver>();
    fake::FakeDevice& board = driver->add("/dev/video0", "Analog TV Card", "PCI:0000:05:00.0");
    // Composite1 and S-Video have the same type and standards, since V4L2 has no separate input
    // type for them. The first test still expects a different kind for each.
    board.inputs = {fake::Input("Television", V4L2_INPUT_TYPE_TUNER, V4L2_STD_ALL, 1),
                    fake::Input("Composite1", V4L2_INPUT_TYPE_CAMERA, V4L2_STD_ALL, 2),
                    fake::Input("S-Video", V4L2_INPUT_TYPE_CAMERA, V4L2_STD_ALL, 2)};
    board.audios = {"Tuner audio", "Line in"};
    board.std = V4L2_STD_PAL_I;
    board.controls = {{V4L2_CID_BRIGHTNESS, fake::Control(V4L2_CID_BRIGHTNESS, 0, 255, 1, 128)},
                      {V4L2_CID_CONTRAST, fake::Control(V4L2_CID_CONTRAST, 0, 127, 1, 64)}};
    board.formats = {{V4L2_PIX_FMT_YUYV, {fake::Discrete(720, 576), fake::Discrete(352, 288)},
                      {fake::Interval(1, 25), fake::Interval(1, 5)}}};
    // The current format has to agree with itself: YUYV takes 2 bytes a pixel, so a line of 720 is
    // 1440 bytes.
    board.pix.width = 720;
    board.pix.height = 576;
    board.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    board.pix.bytesperline = 1440;
    board.pix.sizeimage = 1440 * 576;
    fake::FakeDevice& cam = driver->add("/dev/video1", "USB Camera", "usb-0000:00:14.0-2");
    cam.inputs = {fake::Input("Camera 1", V4L2_INPUT_TYPE_CAMERA, 0)};
    cam.formats = {{V4L2_PIX_FMT_YUYV, {fake::Discrete(640, 480)}, {fake::Interval(1, 30)}}};
    cam.pix.width = 640;
    cam.pix.height = 480;
    cam.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    cam.pix.bytesperline = 1280;
    cam.pix.sizeimage = 1280 * 480;
    SetV4l2Ops(driver);

    card = std::make_shared<fakealsa::SoundCard>();
    fakealsa::FakeCard hda{0, "PCH", "HDA Intel PCH", false, {{0, "ALC892 Analog"}}, {}};
    hda.elements = {fakealsa::Element("Mic", 0, true, true, false, 31, 10),
                    fakealsa::Element("Line", 0, true, true, false, 31, 20)};
    card->cards = {hda};
    // The key is the ALSA name built from the card's id and device number above. Its two modes are
    // the two audio formats the mixer test counts.
    card->pcms["hw:CARD=PCH,DEV=0"].modes = {{44100, 2}, {48000, 2}};
    SetAlsaOps(card);

    // Starting from a failure code makes the assertion fail if the constructor never writes its
    // result.
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, S_OK);
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), S_OK);
  }
  void TearDown() override
  {
    // The engine goes before the back ends it was working with. Passing null then puts the
    // system's own calls back, so no fake leaks into a later test.
    engine.reset();
    SetV4l2Ops(nullptr);
    SetAlsaOps(nullptr);
  }

  // The caller supplies this list's memory, zeroed, unlike the input and format lists, which start
  // as null pointers. The fixture owns the block: don't free the result, and don't use it after
  // another call, which frees it.
  KVDeviceLists* list()
  {
    lists.reset(static_cast<KVDeviceLists*>(std::calloc(1, 61696)));
    KVDeviceLists* p = lists.get();
    EXPECT_EQ(engine->get_Setting(2000, &p), S_OK);
    return p;
  }
  // The engine allocates the integer and the caller frees it. If no value comes back, *value is
  // left alone, so callers preset something that cannot pass for the expected answer.
  HRESULT getInt(int id, int32_t* value)
  {
    int32_t* p = nullptr;
    HRESULT hr = engine->get_Setting(id, &p);
    if (p) *value = *p;
    std::free(p);
    return hr;
  }

  std::shared_ptr<fake::Driver> driver;
  std::shared_ptr<fakealsa::SoundCard> card;
  std::unique_ptr<KVCaptureEngine> engine;
  std::unique_ptr<KVDeviceLists, void (*)(void*)> lists{nullptr, &std::free};
};

TEST_F(LinuxDevices, BoardInputsStandardsControlsAndFormats)
{
  KVDeviceLists* l = list();
  ASSERT_EQ(l->videoCount, 2);
  EXPECT_STREQ(l->video[0].friendlyName, "Analog TV Card");
  EXPECT_STREQ(l->video[1].friendlyName, "USB Camera");
  EXPECT_EQ(l->video[0].special, 0);
  // The device is chosen by its display name, and the settings queried below answer for the device
  // chosen here, so this has to come first.
  ASSERT_EQ(engine->put_Setting(1011, l->video[0].displayName), S_OK);

  // One crossbar level: one route per V4L2 input, named by its kind.
  KVVideoInputList* inputs = nullptr;
  ASSERT_EQ(engine->get_Setting(2020, &inputs), S_OK);
  ASSERT_EQ(inputs->count, 3);
  // The expected names follow the kind and not the driver's own text: "Composite1" comes out as
  // "Video Composite".
  const std::pair<int, const char*> want[] = {{1, "Video Tuner"}, {2, "Video Composite"}, {3, "Video SVideo"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(inputs->entries[i].physicalType, want[i].first) << i;
    EXPECT_STREQ(inputs->entries[i].name, want[i].second) << i;
  }
  std::free(inputs);
  // Input numbers count from 0. Going to 2 and then 1 makes the second pass a real change, so a
  // value left from the first cannot satisfy it.
  for (int n : {2, 1}) {
    ASSERT_EQ(engine->put_Setting(1020, &n), S_OK);
    EXPECT_EQ(driver->devices[0].input, n);
    int32_t current = -1;
    EXPECT_EQ(getInt(2021, &current), S_OK);
    EXPECT_EQ(current, n);
  }

  // The two systems number standards differently: V4L2's PAL_I is 0x10, which is PAL_B among the
  // AnalogVideo values. A value passed through unconverted would fail here.
  int32_t standard = 0, available = 0;
  EXPECT_EQ(getInt(2052, &standard), S_OK);
  EXPECT_EQ(standard, AnalogVideo_PAL_I);
  EXPECT_EQ(getInt(2051, &available), S_OK);
  // Masking limits the check to one standard of each family; other bits may be set as well.
  EXPECT_EQ(available & (AnalogVideo_PAL_B | AnalogVideo_NTSC_M | AnalogVideo_SECAM_L),
            AnalogVideo_PAL_B | AnalogVideo_NTSC_M | AnalogVideo_SECAM_L);

  KVProcAmpRanges* amp = nullptr;
  ASSERT_EQ(engine->get_Setting(2071, &amp), S_OK);
  ASSERT_EQ(amp->count, 2);
  EXPECT_EQ(amp->entries[0].property, VideoProcAmp_Brightness);
  EXPECT_EQ(amp->entries[0].maximum, 255);
  EXPECT_EQ(amp->entries[0].defaultValue, 128);
  EXPECT_EQ(amp->entries[1].property, VideoProcAmp_Contrast);
  EXPECT_EQ(amp->entries[1].maximum, 127);
  std::free(amp);
  // V4L2 tunes by frequency: no tuner interface.
  EXPECT_EQ(engine->get_Setting(2090, nullptr), E_NOINTERFACE);

  KVVideoFormatList* formats = nullptr;
  ASSERT_EQ(engine->get_Setting(2030, &formats), S_OK);
  ASSERT_GE(formats->count, 2);
  for (int i = 0; i < formats->count; ++i)
    EXPECT_EQ(KVSubtypeGuid(formats->entries[i].mediaType.subtype), MEDIASUBTYPE_YUY2) << i;
  // Each entry's media type has a format block of its own, so a plain free of the list would leak
  // them.
  KVFreeVideoFormatList(formats);
  // This record goes in as well as out: width and height pick the frame size whose rates are
  // wanted, so they are set before the call.
  auto* rates = static_cast<KVFrameRateList*>(std::calloc(1, sizeof(KVFrameRateList)));
  rates->width = 720;
  rates->height = 576;
  ASSERT_EQ(engine->get_Setting(2043, &rates), S_OK);
  ASSERT_EQ(rates->count, 2);
  // Intervals are in units of 100 ns: 1/25 s is 400000 and 1/5 s is 2000000.
  EXPECT_EQ(rates->rates[0], 400000);
  EXPECT_EQ(rates->rates[1], 2000000);
  std::free(rates);
}

TEST_F(LinuxDevices, CameraHasNoInputList)
{
  KVDeviceLists* l = list();
  ASSERT_EQ(l->videoCount, 2);
  ASSERT_EQ(engine->put_Setting(1011, l->video[1].displayName), S_OK);
  KVVideoInputList* inputs = nullptr;
  EXPECT_EQ(engine->get_Setting(2020, &inputs), KVE_NO_INPUTS);
  int n = 0;
  // Choosing input 0 is refused too, although the driver does have one input, number 0.
  EXPECT_EQ(engine->put_Setting(1020, &n), KVE_NO_INPUTS);
  EXPECT_EQ(engine->get_Setting(2050, nullptr), E_NOINTERFACE);
}

TEST_F(LinuxDevices, SoundCardMixerInputs)
{
  KVDeviceLists* l = list();
  ASSERT_EQ(l->audioCount, 1);
  EXPECT_NE(std::string(l->audio[0].friendlyName).find("HDA Intel PCH"), std::string::npos);
  ASSERT_EQ(engine->put_Setting(1012, l->audio[0].displayName), S_OK);
  KVAudioInputList* inputs = nullptr;
  ASSERT_EQ(engine->get_Setting(2203, &inputs), S_OK);
  // The positions are looked up by name, so the test does not depend on the list's order. A
  // missing name leaves -1, which stops the test before it is used as an input number.
  int mic = -1, line = -1;
  for (int i = 0; i < inputs->count; ++i) {
    if (std::string(inputs->entries[i].name) == "Mic") mic = i;
    if (std::string(inputs->entries[i].name) == "Line") line = i;
  }
  std::free(inputs);
  ASSERT_GE(mic, 0);
  ASSERT_GE(line, 0);
  // This reads the fake card's own elements, so it shows what reached the hardware side.
  auto on = [&](const char* name) {
    for (const auto& e : card->cards[0].elements)
      if (e.e.name == name) return e.on;
    return false;
  };
  // Selecting one input must switch the other off. The loop ends on Mic, so the mixer settings
  // below are read with Mic selected.
  for (int n : {line, mic}) {
    ASSERT_EQ(engine->put_Setting(1100, &n), S_OK);
    EXPECT_EQ(on("Mic"), n == mic);
    EXPECT_EQ(on("Line"), n == line);
  }
  // Mono and loudness are not there; the level reads back.
  KVMixerSettings* s = nullptr;
  ASSERT_EQ(engine->get_Setting(2205, &s), S_OK);
  EXPECT_EQ(s->enabled, 1);
  EXPECT_EQ(s->mono, -1);
  EXPECT_EQ(s->loudness, -1);
  EXPECT_GT(s->mixLevel, 0.0);
  std::free(s);
  KVAudioFormatList* formats = nullptr;
  ASSERT_EQ(engine->get_Setting(2201, &formats), S_OK);
  EXPECT_EQ(formats->count, 2);
  KVFreeAudioFormatList(formats);
}

// A camera's frame sizes and intervals are its driver's answers, of any
// value: sides beyond the largest taken are not offered (a range ends below
// it), and the capabilities' bit rates stop at the largest their field holds.
TEST_F(LinuxDevices, DriverFrameSizesOfAnyValueGiveBoundedCapabilities)
{
  // Bit rates below are width x height x 16 bits x frames a second: 640 x 480 x 16 x 25 =
  // 122880000.
  struct Row {
    std::vector<v4l2_frmsizeenum> sizes;
    v4l2_frmivalenum interval;
    std::vector<std::string> caps; // "min-max/step bits/s" of each capability
  };
  const uint32_t kAll = 0xFFFFFFFFu;
  // The largest side taken is 16384. A stepped range ends on its last step within that: from 100
  // by 7, 2326 steps give 16382. In the second row 16384 x 16384 at 25 frames is about 107
  // thousand million bits a second, so the maximum stops at 2147483647. In the fourth, one frame
  // in 4294967295 seconds still comes to 1 bit a second.
  const Row rows[] = {
      {{fake::Discrete(250000, 250000), fake::Discrete(0, 480), fake::Discrete(kAll, 1), fake::Discrete(640, 480)},
       fake::Interval(1, 25),
       {"640x480-640x480/1 122880000"}},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 16, kAll, 16, 16, 170000, 16)},
       fake::Interval(1, 25),
       {"16x16-16384x16384/16 102400-2147483647"}},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 100, 50000, 7, 100, 100, 0)},
       fake::Interval(1, 25),
       {"100x100-16382x100/7 4000000-655280000"}},
      {{fake::Discrete(16384, 16384)}, fake::Interval(kAll, 1), {"16384x16384-16384x16384/1 1"}},
      // Nothing offered: the size the camera has now.
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_CONTINUOUS, 20000, 30000, 1, 1, 10, 1)},
       fake::Interval(1, 25),
       {"640x480-640x480/1 122880000"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.caps.front());
    // The sizes are replaced before the bind, and each row binds a new filter. The camera's
    // current format stays 640x480, which the last row relies on.
    driver->devices[1].formats = {{V4L2_PIX_FMT_YUYV, r.sizes, {r.interval}}};
    FilterPtr cam;
    // The moniker carries the bus text given to add(), not the /dev path.
    ASSERT_EQ(BindMoniker("@device:v4l2:usb-0000:00:14.0-2", &cam), S_OK);
    Pin* capture = nullptr;
    for (int i = 0; i < cam->GetPinCount(); ++i) {
      Guid role;
      if (QueryPinCategory(cam->GetPin(i), &role) == S_OK && role == PIN_CATEGORY_CAPTURE) capture = cam->GetPin(i);
    }
    void* p = nullptr;
    // A successful query hands over a reference, which the Release below gives back. A camera
    // without a capture pin fails here before the pointer is used.
    ASSERT_TRUE(capture && succeeded(capture->QueryInterface(IID_IAMStreamConfig, &p)));
    auto* config = static_cast<IAMStreamConfig*>(p);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    std::vector<std::string> caps;
    for (int i = 0; i < count; ++i) {
      MediaType mt;
      VideoStreamConfigCaps c;
      uint8_t record[sizeof c];
      ASSERT_EQ(config->GetStreamCaps(i, &mt, record), S_OK);
      // The capabilities are written as raw bytes; copying them into the structure avoids reading
      // the byte array through another type.
      std::memcpy(&c, record, sizeof c);
      std::string bits = std::to_string(c.MaxBitsPerSecond);
      // Equal rates are written once, which is why fixed sizes in the table show a single number.
      if (c.MinBitsPerSecond != c.MaxBitsPerSecond) bits = std::to_string(c.MinBitsPerSecond) + "-" + bits;
      caps.push_back(std::to_string(c.MinOutputSize.cx) + "x" + std::to_string(c.MinOutputSize.cy) + "-" +
                     std::to_string(c.MaxOutputSize.cx) + "x" + std::to_string(c.MaxOutputSize.cy) + "/" +
                     std::to_string(c.OutputGranularityX) + " " + bits);
      VideoInfoHeader vih;
      ASSERT_TRUE(mt.getFormat(&vih));
      // The media type offered with a capability must state the same top rate, including where
      // that was cut to the limit.
      EXPECT_EQ(vih.dwBitRate, uint32_t(c.MaxBitsPerSecond));
    }
    config->Release();
    EXPECT_EQ(caps, r.caps);
  }
}

// The system's own V4L2 and ALSA calls: whatever this machine has is listed
// with usable texts, and the listing writes nothing to the terminal or the
// layer's trace (a machine without devices, or without access, lists none).
TEST(LinuxDevicesReal, ListQuietly)
{
  static int argc = 1;
  static char name[] = "test_anacapture";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  OfferSimulatedDevices(false);
  SetV4l2Ops(nullptr);
  SetAlsaOps(nullptr);
  std::vector<std::string> traced;
  TraceSink old = SetTraceSink([&](const std::string& line) { traced.push_back(line); });
  HRESULT hr = -1;
  auto engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
  ASSERT_EQ(hr, S_OK);
  int zero = 0;
  ASSERT_EQ(engine->put_Setting(1000, &zero), S_OK);
  // Starting the engine may trace; what counts is the listing alone.
  traced.clear();

  // This is a writable array because mkstemp puts the real name in place of the X's.
  char errName[] = "/tmp/anacapture-stderr-XXXXXX";
  const int errFile = mkstemp(errName);
  ASSERT_GE(errFile, 0);
  // Text already buffered would otherwise land in the file and be counted as the listing's.
  std::fflush(stderr);
  const int saved = dup(2);
  // Redirecting the descriptor itself also catches libraries that write to stderr on their own.
  dup2(errFile, 2);
  auto* lists = static_cast<KVDeviceLists*>(std::calloc(1, 61696));
  hr = engine->get_Setting(2000, &lists);
  // Flushing before the descriptor is put back keeps buffered text in the file, where it is
  // measured.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  const off_t written = lseek(errFile, 0, SEEK_END);
  close(errFile);
  unlink(errName);
  // The sink refers to a local vector, so it must be replaced before the test returns. The checks
  // wait until here, when stderr is back as well.
  SetTraceSink(old);

  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(traced.empty());
  // The block was zeroed, so if the listing fails without filling it, both loops run over nothing.
  for (int i = 0; i < lists->videoCount; ++i) EXPECT_NE(lists->video[i].displayName[0], 0);
  for (int i = 0; i < lists->audioCount; ++i) EXPECT_NE(lists->audio[i].displayName[0], 0);
  std::free(lists);
}

} // namespace
