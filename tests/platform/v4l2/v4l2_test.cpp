// The V4L2 back end against a scripted driver: listing and names, inputs and
// standards, controls, formats, setting a format and streaming.
#include "fakedriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

using namespace kl::v4l2;

namespace {

// Together with NTSC M this gives the S-Video input a narrower set than the other two inputs,
// which the standards tests depend on.
constexpr uint64_t kPalBG = V4L2_STD_PAL_B | V4L2_STD_PAL_B1 | V4L2_STD_PAL_G;

// Five nodes stand ready for each test, and tests reach them by position: devices[0] is the board,
// 1 its VBI node, 2 the camera, 3 the board's second capture node and 4 the locked camera.
// Changing the order of the add calls breaks those indices.
class V4l2Test : public ::testing::Test {
protected:
  void SetUp() override {
    // Each test gets a driver of its own, so scripted changes do not carry over. Below, every
    // reference from add() is used up before the next add(), which may move the records.
    driver = std::make_shared<fake::Driver>();
    // An analog board: tuner, composite and S-Video inputs, two audio inputs.
    fake::FakeDevice& board = driver->add("/dev/video0", "Pinnacle Analog Board", "PCI:0000:03:00.0");
    board.inputs = {fake::Input("Television", V4L2_INPUT_TYPE_TUNER, V4L2_STD_ALL, 1),
                    fake::Input("Composite1", V4L2_INPUT_TYPE_CAMERA, V4L2_STD_ALL, 2, V4L2_IN_ST_NO_SIGNAL),
                    fake::Input("S-Video 1", V4L2_INPUT_TYPE_CAMERA, kPalBG | V4L2_STD_NTSC_M, 2)};
    board.audios = {"Tuner audio", "Line in"};
    board.std = V4L2_STD_PAL_I;
    board.controls = {{V4L2_CID_BRIGHTNESS, fake::Control(V4L2_CID_BRIGHTNESS, 0, 255, 1, 128)},
                      {V4L2_CID_CONTRAST, fake::Control(V4L2_CID_CONTRAST, 0, 127, 1, 64)},
                      {V4L2_CID_HUE, fake::Control(V4L2_CID_HUE, -128, 127, 1, 0, V4L2_CTRL_FLAG_DISABLED)},
                      {V4L2_CID_COLOR_KILLER, fake::Control(V4L2_CID_COLOR_KILLER, 0, 1, 1, 0)}};
    // Two of the four formats are meant to be offered. Only YUYV lists an interval, so the others
    // make the back end fall back to the current one.
    board.formats = {{V4L2_PIX_FMT_YUYV, {fake::Discrete(720, 576), fake::Discrete(352, 288)},
                      {fake::Interval(1, 25)}},
                     {V4L2_PIX_FMT_MPEG, {fake::Discrete(720, 576)}, {}},
                     {V4L2_PIX_FMT_BGR24,
                      {fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 48, 720, 16, 32, 576, 8)}, {}},
                     {V4L2_PIX_FMT_RGB24, {fake::Discrete(720, 576)}, {}}};
    board.pix.width = 720;
    board.pix.height = 576;
    board.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    // YUYV takes two bytes a pixel: 720 * 2 = 1440.
    board.pix.bytesperline = 1440;
    board.pix.sizeimage = 1440 * 576;
    // The board's VBI node answers on the same bus without video capture.
    fake::FakeDevice& vbi = driver->add("/dev/video1", "Pinnacle Analog Board", "PCI:0000:03:00.0");
    vbi.caps = V4L2_CAP_VBI_CAPTURE;
    // A camera: one camera input, camera controls, MJPEG and H.264.
    fake::FakeDevice& cam = driver->add("/dev/video2", "USB Camera: HD Webcam", "usb-0000:00:14.0-1");
    cam.inputs = {fake::Input("Camera 1", V4L2_INPUT_TYPE_CAMERA, 0)};
    cam.controls = {{V4L2_CID_GAIN, fake::Control(V4L2_CID_GAIN, 0, 100, 2, 50)},
                    {V4L2_CID_AUTOGAIN, fake::Control(V4L2_CID_AUTOGAIN, 0, 1, 1, 1)},
                    {V4L2_CID_ZOOM_ABSOLUTE, fake::Control(V4L2_CID_ZOOM_ABSOLUTE, 100, 500, 10, 100)},
                    {V4L2_CID_FOCUS_ABSOLUTE, fake::Control(V4L2_CID_FOCUS_ABSOLUTE, 0, 250, 5, 0)}};
    fake::FakeFormat mjpg{V4L2_PIX_FMT_MJPEG,
                          {fake::Stepwise(V4L2_FRMSIZE_TYPE_CONTINUOUS, 160, 1920, 1, 120, 1080, 1)},
                          {}};
    v4l2_frmivalenum cont{};
    cont.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    // Shortest 1/60 s, longest 1/5 s; the third fraction is the step.
    cont.stepwise = {{1, 60}, {1, 5}, {1, 1}};
    mjpg.intervals = {cont};
    cam.formats = {{V4L2_PIX_FMT_H264, {fake::Discrete(1920, 1080)}, {}}, mjpg,
                   {V4L2_PIX_FMT_YUV420, {fake::Discrete(640, 480)},
                    {fake::Interval(1, 30), fake::Interval(1, 15), fake::Interval(1001, 30000)}}};
    cam.pix.width = 640;
    cam.pix.height = 480;
    cam.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    // A second capture node on the board's bus, and a node the user may not open.
    driver->add("/dev/video3", "Pinnacle Analog Board", "PCI:0000:03:00.0");
    driver->add("/dev/video4", "Locked Camera", "usb-0000:00:14.0-2").denied = true;
    // Installed last, when the script is complete, because the back end reaches the devices
    // through this object from here on.
    SetOps(driver);
  }
  // Keeps later tests, among them the one on the real system, from seeing the scripted devices.
  void TearDown() override { SetOps(nullptr); }

  // A failure is recorded but does not stop the test, so callers have to check the pointer before
  // they use it.
  std::unique_ptr<Device> open(const std::string& name) {
    std::string error;
    std::unique_ptr<Device> d = Device::Open(name, &error);
    EXPECT_TRUE(d) << error;
    return d;
  }

  std::shared_ptr<fake::Driver> driver;
};

TEST_F(V4l2Test, ListsCaptureNodesWithNamesThatSurviveRenumbering) {
  std::vector<DeviceInfo> all = Enumerate();
  // Of five nodes the VBI one lacks video capture and the locked one cannot be opened, which
  // leaves three.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].friendlyName, "Pinnacle Analog Board");
  EXPECT_EQ(all[0].devicePath, "PCI:0000:03:00.0");
  EXPECT_EQ(all[0].displayName, "@device:v4l2:PCI:0000:03:00.0");
  EXPECT_EQ(all[1].friendlyName, "USB Camera: HD Webcam");
  EXPECT_EQ(all[1].node, "/dev/video2");
  // The second capture node on a bus gets the suffix #1. The VBI node between the two does not
  // take a number.
  EXPECT_EQ(all[2].displayName, "@device:v4l2:PCI:0000:03:00.0#1");
  // Listing opens nodes to ask them, and each has to be closed again.
  EXPECT_EQ(driver->openFds, 0);

  // After a restart the camera came up first, as /dev/video0.
  std::swap(driver->devices[0].path, driver->devices[2].path);
  // After both swaps the camera's record comes first and is called /dev/video0, while the board's
  // is third as /dev/video2. Swapping only the records would have moved the old paths along with
  // them.
  std::swap(driver->devices[0], driver->devices[2]);
  std::vector<DeviceInfo> again = Enumerate();
  ASSERT_EQ(again.size(), 3u);
  // The display name is built from the bus and not from the node, so the name saved before the
  // change still opens the same camera.
  EXPECT_EQ(again[0].displayName, all[1].displayName);
  EXPECT_EQ(again[0].node, "/dev/video0");
  std::unique_ptr<Device> cam = open(all[1].displayName);
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->info().friendlyName, "USB Camera: HD Webcam");
}

TEST_F(V4l2Test, NothingListedWithoutDevicesOrAccess) {
  driver->devices.clear();
  EXPECT_TRUE(Enumerate().empty());
  driver->add("/dev/video0", "Locked", "usb-1").denied = true;
  EXPECT_TRUE(Enumerate().empty());
  std::string error;
  EXPECT_FALSE(Device::Open("@device:v4l2:usb-1", &error));
  // A node that may not be opened is reported in the same words as one that does not exist.
  EXPECT_NE(error.find("is not there"), std::string::npos);
}

TEST(V4l2Names, DisplayNamesRoundTripAndRejectOtherTexts) {
  struct Case {
    std::string bus;
    int ordinal;
    const char* text;
  };
  // An ordinal of 0 is left out of the text. Since # separates the ordinal, a # within the bus is
  // written %23, a space %20 and the percent sign itself %25.
  for (const Case& c : {Case{"usb-0000:00:14.0-1", 0, "@device:v4l2:usb-0000:00:14.0-1"},
                        Case{"PCI:0000:03:00.0", 2, "@device:v4l2:PCI:0000:03:00.0#2"},
                        Case{"platform:vivid #1 100%", 0, "@device:v4l2:platform:vivid%20%231%20100%25"}}) {
    EXPECT_EQ(DisplayNameOf(c.bus, c.ordinal), c.text);
    std::string bus;
    // Starts at -1 so that an expected 0 has to be written by the parser.
    int ordinal = -1;
    ASSERT_TRUE(ParseDisplayName(c.text, &bus, &ordinal)) << c.text;
    EXPECT_EQ(bus, c.bus);
    EXPECT_EQ(ordinal, c.ordinal);
  }
  // Beside foreign or empty names, this refuses second spellings of a valid one: #0 would mean the
  // same as no suffix, and %41 escapes a letter that needs none. Accepting them would give one
  // device several names.
  for (const char* bad : {"", "@device:v4l2:", "@device:1394:0000", "@device:v4l2:usb#", "@device:v4l2:usb#0",
                          "@device:v4l2:usb#x", "@device:v4l2:usb%4", "@device:v4l2:usb%zz",
                          "@device:v4l2:a b", "@device:v4l2:usb#123456", "@device:v4l2:%41usb"}) {
    std::string bus;
    int ordinal = 0;
    EXPECT_FALSE(ParseDisplayName(bad, &bus, &ordinal)) << bad;
  }
}

TEST(V4l2Standards, MapToAndFromTheAnalogStandardBits) {
  struct Case {
    uint64_t v4l2;
    uint32_t bits;
  };
  // Each pair has to hold in both directions, so a bit that stands for several variants is listed
  // with all of them: kPalB goes out as PAL B and B1 together.
  for (const Case& c : {Case{V4L2_STD_PAL_B | V4L2_STD_PAL_B1, kPalB}, Case{V4L2_STD_PAL_G, kPalG},
                        Case{V4L2_STD_PAL_D | V4L2_STD_PAL_D1 | V4L2_STD_PAL_K, kPalD},
                        Case{V4L2_STD_PAL_I, kPalI}, Case{V4L2_STD_PAL_M, kPalM}, Case{V4L2_STD_PAL_N, kPalN},
                        Case{V4L2_STD_PAL_Nc, kPalNCombo}, Case{V4L2_STD_PAL_60, kPal60},
                        Case{V4L2_STD_NTSC_M | V4L2_STD_NTSC_M_KR, kNtscM}, Case{V4L2_STD_NTSC_M_JP, kNtscMJ},
                        Case{V4L2_STD_NTSC_443, kNtsc433}, Case{V4L2_STD_SECAM_B, kSecamB},
                        Case{V4L2_STD_SECAM_D, kSecamD}, Case{V4L2_STD_SECAM_K1, kSecamK1},
                        Case{V4L2_STD_SECAM_L, kSecamL}, Case{V4L2_STD_SECAM_LC, kSecamL1}}) {
    EXPECT_EQ(StandardsFromV4l2(c.v4l2), c.bits) << std::hex << c.v4l2;
    EXPECT_EQ(StandardsToV4l2(c.bits), c.v4l2) << std::hex << c.bits;
  }
  // These hold in one direction only. PAL K alone reads as kPalD, yet kPalD goes back as D, D1 and
  // K; a digital standard has no analog bit and gives 0.
  EXPECT_EQ(StandardsFromV4l2(V4L2_STD_PAL_BG), uint32_t(kPalB | kPalG));
  EXPECT_EQ(StandardsFromV4l2(V4L2_STD_PAL_K), uint32_t(kPalD));
  EXPECT_EQ(StandardsFromV4l2(V4L2_STD_NTSC_M_KR), uint32_t(kNtscM));
  EXPECT_EQ(StandardsFromV4l2(V4L2_STD_ATSC_8_VSB), 0u);
  EXPECT_EQ(StandardsToV4l2(0), 0u);
}

TEST_F(V4l2Test, InputsKindsRoutingAndTheDecoder) {
  std::unique_ptr<Device> board = open("@device:v4l2:PCI:0000:03:00.0");
  ASSERT_TRUE(board);
  ASSERT_EQ(board->inputs().size(), 3u);
  EXPECT_EQ(board->inputs()[0].kind, InputKind::Tuner);
  // The script gives this input, the S-Video one and the webcam's the same V4L2 type, so the type
  // alone cannot tell the three kinds apart.
  EXPECT_EQ(board->inputs()[1].kind, InputKind::Composite);
  EXPECT_EQ(board->inputs()[2].kind, InputKind::SVideo);
  EXPECT_EQ(board->inputs()[2].standards, uint32_t(kPalB | kPalG | kNtscM));
  EXPECT_EQ(board->inputs()[1].audioSet, 2u);
  ASSERT_EQ(board->audioInputs().size(), 2u);
  EXPECT_EQ(board->audioInputs()[1].name, "Line in");
  EXPECT_TRUE(board->hasAnalogInput());

  EXPECT_EQ(board->currentStandard(), uint32_t(kPalI));
  // The lock follows the input in use: Television has a clear status, while Composite1, selected
  // next, carries the no-signal flag.
  EXPECT_TRUE(board->signalLocked());
  ASSERT_TRUE(board->selectInput(1));
  EXPECT_EQ(driver->devices[0].input, 1);
  EXPECT_EQ(board->currentInput(), 1);
  EXPECT_FALSE(board->signalLocked());
  ASSERT_TRUE(board->selectAudioInput(1));
  EXPECT_EQ(driver->devices[0].audio, 1);
  // Index 3 is one past the last input. The refusal has to leave an error text and the earlier
  // choice of input 1 in place.
  EXPECT_FALSE(board->selectInput(3));
  EXPECT_FALSE(board->error().empty());
  EXPECT_EQ(driver->devices[0].input, 1);

  // Setting a standard sends only the variants the input takes.
  ASSERT_TRUE(board->selectInput(2));
  EXPECT_EQ(board->supportedStandards(), uint32_t(kPalB | kPalG | kNtscM));
  ASSERT_TRUE(board->setStandard(kPalB));
  // kPalB stands for both variants, and this input takes both, so both arrive at the driver.
  EXPECT_EQ(driver->devices[0].std, V4L2_STD_PAL_B | V4L2_STD_PAL_B1);
  EXPECT_FALSE(board->setStandard(kSecamL));  // the driver refuses it
  // No standard at all is a refusal too, and after both failures the driver still holds PAL B.
  EXPECT_FALSE(board->setStandard(0));
  EXPECT_EQ(driver->devices[0].std, V4L2_STD_PAL_B | V4L2_STD_PAL_B1);

  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->inputs()[0].kind, InputKind::Camera);
  EXPECT_FALSE(cam->hasAnalogInput());
  // The driver answers ENODATA here, which comes out as an empty set and not as a failure.
  EXPECT_EQ(cam->currentStandard(), 0u);
}

TEST_F(V4l2Test, ControlsPresentOnlyWhereTheDriverHasThem) {
  std::unique_ptr<Device> board = open("@device:v4l2:PCI:0000:03:00.0");
  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(board && cam);
  // Ranges come from the driver's own answer; an absent control gives an empty optional.
  std::optional<ControlRange> b = board->range(ProcAmp::Brightness);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->minimum, 0);
  EXPECT_EQ(b->maximum, 255);
  EXPECT_EQ(b->step, 1);
  EXPECT_EQ(b->defaultValue, 128);
  EXPECT_FALSE(b->hasAuto);
  EXPECT_FALSE(board->range(ProcAmp::Hue));  // disabled in the driver
  EXPECT_FALSE(board->range(ProcAmp::Gain));
  EXPECT_FALSE(board->range(Camera::Zoom));

  // The colour killer offered the other way round, as colour on.
  std::optional<ControlRange> colour = board->range(ProcAmp::ColorEnable);
  ASSERT_TRUE(colour);
  // The killer's default of 0 turns into 1 when seen as colour on. Writing has to be inverted as
  // well: colour 0 below reaches the driver as killer 1.
  EXPECT_EQ(colour->defaultValue, 1);
  EXPECT_EQ(board->value(ProcAmp::ColorEnable), 1);
  ASSERT_TRUE(board->setValue(ProcAmp::ColorEnable, 0));
  EXPECT_EQ(driver->devices[0].values[V4L2_CID_COLOR_KILLER], 1);

  ASSERT_TRUE(board->setValue(ProcAmp::Brightness, 200));
  EXPECT_EQ(board->value(ProcAmp::Brightness), 200);
  // 300 lies above the maximum of 255, and Pan has no control on the board at all; both have to
  // report failure.
  EXPECT_FALSE(board->setValue(ProcAmp::Brightness, 300));
  EXPECT_FALSE(board->setValue(Camera::Pan, 1));

  std::optional<ControlRange> gain = cam->range(ProcAmp::Gain);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->step, 2);
  // Gain counts as automatic because the camera also has an autogain control. Focus has no such
  // partner in the script, so its flag stays off.
  EXPECT_TRUE(gain->hasAuto);
  std::optional<ControlRange> zoom = cam->range(Camera::Zoom);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->minimum, 100);
  EXPECT_EQ(zoom->maximum, 500);
  EXPECT_EQ(zoom->step, 10);
  EXPECT_TRUE(cam->range(Camera::Focus));
  EXPECT_FALSE(cam->range(Camera::Focus)->hasAuto);
  EXPECT_FALSE(cam->range(Camera::Roll));
  EXPECT_FALSE(cam->range(Camera::Pan));
  EXPECT_FALSE(cam->range(ProcAmp::Brightness));
}

TEST_F(V4l2Test, FormatsOfferedWithSizesAndIntervals) {
  std::unique_ptr<Device> board = open("@device:v4l2:PCI:0000:03:00.0");
  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(board && cam);

  // MPEG and red-first RGB are not offered.
  std::vector<Format> bf = board->formats();
  ASSERT_EQ(bf.size(), 2u);
  EXPECT_EQ(bf[0].subtype, Subtype::YUY2);
  ASSERT_EQ(bf[0].sizes.size(), 2u);
  EXPECT_EQ(bf[0].sizes[1].kind, FrameSizes::Discrete);
  // A discrete size is read from the maximum fields.
  EXPECT_EQ(bf[0].sizes[1].maxWidth, 352);
  EXPECT_EQ(bf[0].sizes[1].maxHeight, 288);
  // The driver's BGR24 is offered as RGB24, the name used here for three bytes with blue first.
  // V4L2's own RGB24 has red first and is left out.
  EXPECT_EQ(bf[1].subtype, Subtype::RGB24);
  ASSERT_EQ(bf[1].sizes.size(), 1u);
  const FrameSizes& step = bf[1].sizes[0];
  EXPECT_EQ(step.kind, FrameSizes::Stepwise);
  EXPECT_EQ(std::vector<int>({step.minWidth, step.maxWidth, step.stepWidth, step.minHeight, step.maxHeight,
                              step.stepHeight}),
            std::vector<int>({48, 720, 16, 32, 576, 8}));
  FrameIntervals pal = board->intervals(Subtype::YUY2, 720, 576);
  EXPECT_EQ(pal.kind, FrameIntervals::Discrete);
  // 1/25 of a second is 10000000 / 25 = 400000 units of 100 nanoseconds. RGB24 lists nothing, and
  // the device's current 1/25 gives the same value.
  EXPECT_EQ(pal.discrete, std::vector<int64_t>({400000}));
  // A format without listed intervals: the current one.
  EXPECT_EQ(board->intervals(Subtype::RGB24, 720, 576).discrete, std::vector<int64_t>({400000}));

  std::vector<Format> cf = cam->formats();
  // The camera lists H.264 first, but it is not offered, so MJPG moves up to index 0.
  ASSERT_EQ(cf.size(), 2u);
  EXPECT_EQ(cf[0].subtype, Subtype::MJPG);
  EXPECT_EQ(cf[0].sizes[0].kind, FrameSizes::Continuous);
  EXPECT_EQ(cf[0].sizes[0].maxWidth, 1920);
  EXPECT_EQ(cf[0].sizes[0].stepWidth, 1);
  EXPECT_EQ(cf[1].subtype, Subtype::I420);
  FrameIntervals mj = cam->intervals(Subtype::MJPG, 1280, 720);
  EXPECT_EQ(mj.kind, FrameIntervals::Continuous);
  // Fractions are cut and not rounded: 10000000 / 60 is 166666.67 and gives 166666, and 1/5 gives
  // 2000000.
  EXPECT_EQ(mj.minimum, 166666);
  EXPECT_EQ(mj.maximum, 2000000);
  FrameIntervals yuv = cam->intervals(Subtype::I420, 640, 480);
  // The driver's order is kept, unsorted, and the results are cut: 1001/30000 is 333666.67 units
  // and becomes 333666.
  EXPECT_EQ(yuv.discrete, std::vector<int64_t>({333333, 666666, 333666}));
}

TEST_F(V4l2Test, SettingAFormatSetsSizePixelFormatAndInterval) {
  std::unique_ptr<Device> board = open("@device:v4l2:PCI:0000:03:00.0");
  ASSERT_TRUE(board);
  ASSERT_TRUE(board->setFormat(Subtype::RGB24, 352, 288, 333667)) << board->error();
  const fake::FakeDevice& d = driver->devices[0];
  EXPECT_EQ(d.pix.pixelformat, V4L2_PIX_FMT_BGR24);
  EXPECT_EQ(d.pix.width, 352u);
  EXPECT_EQ(d.pix.height, 288u);
  // The interval is sent as a count over 10000000, with no reduction to a simpler rate, so reading
  // it back gives exactly 333667.
  EXPECT_EQ(d.timePerFrame.numerator, 333667u);
  EXPECT_EQ(d.timePerFrame.denominator, 10000000u);
  std::optional<CurrentFormat> cur = board->currentFormat();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->subtype, Subtype::RGB24);
  EXPECT_EQ(cur->interval, 333667);

  // A driver that takes another size than asked: said, not taken silently.
  driver->devices[0].forceWidth = 320;
  driver->devices[0].forceHeight = 240;
  EXPECT_FALSE(board->setFormat(Subtype::YUY2, 720, 576, 0));
  // The text has to name the size that was asked for, not the 320 x 240 the driver chose.
  EXPECT_NE(board->error().find("720x576"), std::string::npos);
  EXPECT_FALSE(board->setFormat(Subtype::YUY2, 0, 576, 0));
  driver->devices[0].timePerFrameCap = false;
  std::unique_ptr<Device> again = open("@device:v4l2:PCI:0000:03:00.0");
  // With the forced size off again the driver grants 720 x 576, so what is refused here is the
  // interval: the driver no longer says it can set one.
  driver->devices[0].forceWidth = 0;
  EXPECT_FALSE(again->setFormat(Subtype::YUY2, 720, 576, 400000));
}

// Waits (briefly, by the frame counts) until the streaming thread is done
// with what the driver holds.
template <class Pred>
bool waitFor(Pred pred) {
  // Up to 2000 sleeps of 5 ms, about ten seconds. The condition is tested once more on return, so
  // it has to be free of side effects.
  for (int i = 0; i < 2000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST_F(V4l2Test, StreamingRepacksFramesAndCountsSequenceGaps) {
  std::unique_ptr<Device> board = open("@device:v4l2:PCI:0000:03:00.0");
  ASSERT_TRUE(board);
  // Has to be set before the format, because the driver works out its row length when the format
  // is set: 3 * 3 + 4 = 13 bytes, 26 for the picture.
  driver->devices[0].rowPadding = 4;
  ASSERT_TRUE(board->setFormat(Subtype::RGB24, 3, 2, 0)) << board->error();
  // Rows of 9 bytes plus 4 of padding: top row 1.., bottom row 101..
  std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE,
                                101, 102, 103, 104, 105, 106, 107, 108, 109, 0xEE, 0xEE, 0xEE, 0xEE};
  // The frame callback runs on the streaming thread, so the two lists are guarded while it fills
  // them. The test itself reads them only after stop().
  std::mutex m;
  std::vector<std::vector<uint8_t>> samples;
  std::vector<uint32_t> sequences;
  std::atomic<int> lost{0};
  ASSERT_TRUE(board->start(
      [&](const Frame& f) {
        std::lock_guard<std::mutex> lock(m);
        samples.emplace_back(f.data, f.data + f.size);
        sequences.push_back(f.sequence);
        // 1 s gives 10000000 and 500 microseconds give 5000 units of 100 nanoseconds.
        EXPECT_EQ(f.timestamp, 10005000);
      },
      [&] { ++lost; }))
      << board->error();
  EXPECT_TRUE(board->streaming());
  // The jump from 11 to 14 stands for two frames the driver lost, which have to be counted as
  // dropped though they never arrive.
  for (uint32_t seq : {10u, 11u, 14u})
    driver->push(0, {seq, frame});
  // Only 5 of the 26 bytes are there. Its number follows 14 directly, so it adds one drop for
  // itself and none for a gap.
  driver->push(0, {15u, std::vector<uint8_t>(5)});  // broken: too short
  // Waiting for the sum of 3 delivered and 3 dropped makes sure that all four pushed frames have
  // been read before stop(); stopping earlier could leave some behind.
  ASSERT_TRUE(waitFor([&] { return board->deliveredFrames() + board->droppedFrames() >= 6; }));
  board->stop();
  EXPECT_EQ(board->deliveredFrames(), 3u);
  EXPECT_EQ(board->droppedFrames(), 3u);  // 12, 13 and the broken one
  // An ordinary stop is no loss of the device, so the second callback stays silent.
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(sequences, std::vector<uint32_t>({10, 11, 14}));
  // Each 13-byte driver row becomes 12: nine bytes of pixels and three zeros in place of the
  // driver's 0xEE, with the bottom row first.
  ASSERT_EQ(samples.size(), 3u);
  // Bottom-up, rows padded to four bytes.
  EXPECT_EQ(samples[0], std::vector<uint8_t>({101, 102, 103, 104, 105, 106, 107, 108, 109, 0, 0, 0,
                                              1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));
  EXPECT_FALSE(driver->devices[0].streaming);
  // Buffers mapped for streaming have to be released by the time stop() returns.
  EXPECT_EQ(driver->mapped, 0);
}

TEST_F(V4l2Test, SampleLayoutsOfTheOfferedSubtypes) {
  struct Case {
    Subtype s;
    int w, h;
    size_t stride, size;
  };
  // Only RGB rows are padded to four bytes: RGB24 at width 5 goes from 15 to 16, while YUY2 at the
  // same width stays at 10. I420 at 4 x 2 takes 8 bytes of luma and 4 of chroma; MJPG has no fixed
  // layout and gives 0 for both.
  for (const Case& c : {Case{Subtype::YUY2, 5, 3, 10, 30}, Case{Subtype::UYVY, 4, 2, 8, 16},
                        Case{Subtype::I420, 4, 2, 4, 12}, Case{Subtype::YV12, 6, 4, 6, 36},
                        Case{Subtype::RGB24, 5, 2, 16, 32}, Case{Subtype::RGB32, 3, 2, 12, 24},
                        Case{Subtype::MJPG, 640, 480, 0, 0}}) {
    EXPECT_EQ(SampleStride(c.s, c.w), c.stride) << SubtypeName(c.s);
    EXPECT_EQ(SampleSize(c.s, c.w, c.h), c.size) << SubtypeName(c.s);
    // A subtype has to survive the way to its V4L2 code and back.
    EXPECT_EQ(SubtypeOfFourcc(FourccOf(c.s)), c.s);
  }
  // Near relatives count as unknown too: JPEG is not taken for MJPEG, nor NV12 for the planar
  // formats with two separate chroma planes.
  for (uint32_t other : {V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_MPEG, V4L2_PIX_FMT_H264, V4L2_PIX_FMT_JPEG,
                         V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_GREY})
    EXPECT_FALSE(SubtypeOfFourcc(other));
}

TEST_F(V4l2Test, PlanarFramesLoseTheDriversRowPadding) {
  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(cam);
  driver->devices[2].rowPadding = 4;
  ASSERT_TRUE(cam->setFormat(Subtype::I420, 4, 2, 0)) << cam->error();
  // Y rows of 4 + 4 padding, then U and V rows of 2 + 2 padding.
  std::vector<uint8_t> frame = {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 0, 0, 11, 12, 0, 0};
  std::vector<uint8_t> sample;
  // The sample has no lock of its own. It is filled before this atomic counter goes up, and the
  // test reads it only after seeing the count, so that order must stay.
  std::atomic<int> got{0};
  ASSERT_TRUE(cam->start([&](const Frame& f) {
    sample.assign(f.data, f.data + f.size);
    ++got;
  }, nullptr));
  driver->push(2, {0, frame});
  ASSERT_TRUE(waitFor([&] { return got == 1; }));
  cam->stop();
  // The planes are closed up to 8 + 2 + 2 bytes. Unlike RGB, planar pictures keep their top row
  // first.
  EXPECT_EQ(sample, std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Sizes, time stamps and the current format are the driver's answers, of
// any value: bounded before any arithmetic, so that a sample's size and bit
// rate, and its times, never overflow.
TEST_F(V4l2Test, DriverAnswersOfAnyValueAreBoundedBeforeUse) {
  const uint32_t kAll = 0xFFFFFFFFu;
  struct Sizes {
    std::vector<v4l2_frmsizeenum> answers;
    std::string offered;  // "min-max/step x min-max/step" of each
  };
  // The bound on a side is 16384. Discrete sizes beyond it, or with a zero side, are dropped;
  // ranges are cut to it, and a zero minimum or step becomes 1. With the step cut to 16384, a
  // range from 100 reaches no second width, so its maximum falls to 100. A continuous range gets
  // step 1 whatever the driver said, and one that starts above the bound or runs backwards is
  // dropped.
  const Sizes sizes[] = {
      {{fake::Discrete(250000, 250000), fake::Discrete(0, 480), fake::Discrete(0x80000000u, 2),
        fake::Discrete(16384, 16384), fake::Discrete(16385, 2)},
       "16384-16384/1 x 16384-16384/1;"},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 0, 1000, 0, 0, 1000, 0)}, "1-1000/1 x 1-1000/1;"},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 16, kAll, 16, 16, 170000, 16)}, "16-16384/16 x 16-16384/16;"},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 100, 50000, kAll, 8, 8, 1)}, "100-100/16384 x 8-8/1;"},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_CONTINUOUS, 100, 50000, 7, 1, 10, 3)}, "100-16384/1 x 1-10/1;"},
      // Nothing offered of what is listed: the size the camera has now.
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_CONTINUOUS, 20000, 30000, 1, 1, 10, 1)}, "640-640/1 x 480-480/1;"},
      {{fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 500, 100, 1, 1, 10, 1)}, "640-640/1 x 480-480/1;"},
  };
  for (const Sizes& c : sizes) {
    // The device is opened anew for each case, so every list is read from the changed script.
    driver->devices[2].formats = {{V4L2_PIX_FMT_YUV420, c.answers, {}}};
    std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
    ASSERT_TRUE(cam);
    std::vector<Format> formats = cam->formats();
    ASSERT_EQ(formats.size(), 1u) << c.offered;
    std::string offered;
    for (const FrameSizes& z : formats[0].sizes)
      offered += std::to_string(z.minWidth) + "-" + std::to_string(z.maxWidth) + "/" + std::to_string(z.stepWidth) +
                 " x " + std::to_string(z.minHeight) + "-" + std::to_string(z.maxHeight) + "/" +
                 std::to_string(z.stepHeight) + ";";
    EXPECT_EQ(offered, c.offered);
  }

  // A current size beyond the bound is no format: nothing offered, nothing streamed.
  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(cam);
  driver->devices[2].formats = {{V4L2_PIX_FMT_YUV420, {}, {}}};
  // With no sizes listed, the current one is the only thing left to offer, and 250000 is above
  // 16384. The change is made behind an open device, so the answer has to come from the driver at
  // the time of the call.
  driver->devices[2].pix.width = 250000;
  EXPECT_FALSE(cam->currentFormat());
  EXPECT_TRUE(cam->formats().at(0).sizes.empty());
  EXPECT_FALSE(cam->start(nullptr, nullptr));
  EXPECT_NE(cam->error().find("not offered"), std::string::npos) << cam->error();

  // An interval whose fraction does not fit the driver's fields is refused,
  // not cut.
  driver->devices[2].formats = {{V4L2_PIX_FMT_YUV420, {fake::Discrete(4, 2)}, {}}};
  // The value is 2^32 + 1. Cut to the driver's 32-bit field it would turn into 1, a valid-looking
  // but quite different interval.
  EXPECT_FALSE(cam->setFormat(Subtype::I420, 4, 2, 0x100000001));
  EXPECT_NE(cam->error().find("not valid"), std::string::npos) << cam->error();
  EXPECT_EQ(driver->devices[2].timePerFrame.numerator, 1u);
  // Sets a 4 x 2 picture, whose 8 + 4 bytes match the 12-byte frames pushed below.
  ASSERT_TRUE(cam->setFormat(Subtype::I420, 4, 2, 0)) << cam->error();

  struct Stamp {
    timeval driver;
    int64_t units;
  };
  // Seconds are held between 0 and 4294967295, microseconds between 0 and 999999, before they are
  // multiplied. So 1 s with 2000000 microseconds gives 10000000 + 9999990, and a negative part
  // counts as 0 without touching the other: 2 s stays 20000000.
  const Stamp stamps[] = {{{1, 500}, 10005000},
                          {{-5, -5}, 0},
                          {{std::numeric_limits<time_t>::max(), 999999}, int64_t(kAll) * 10000000 + 9999990},
                          {{std::numeric_limits<time_t>::min(), 0}, 0},
                          {{1, 2000000}, 10000000 + 9999990},
                          {{2, std::numeric_limits<suseconds_t>::min()}, 20000000}};
  std::mutex m;
  std::vector<int64_t> got;
  ASSERT_TRUE(cam->start(
      [&](const Frame& f) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(f.timestamp);
      },
      nullptr))
      << cam->error();
  uint32_t seq = 0;
  // Consecutive numbers keep gap counting out of the test, so the delivered count alone tells when
  // all stamps have arrived.
  for (const Stamp& st : stamps)
    driver->push(2, {seq++, std::vector<uint8_t>(12), st.driver});
  ASSERT_TRUE(waitFor([&] { return cam->deliveredFrames() == std::size(stamps); }));
  cam->stop();
  std::vector<int64_t> want;
  for (const Stamp& st : stamps)
    want.push_back(st.units);
  // The order counts as well: stamps that run backwards are passed on as they come, not sorted or
  // dropped.
  EXPECT_EQ(got, want);
}

TEST_F(V4l2Test, ADeviceGoneWhileStreamingIsReportedOnce) {
  std::unique_ptr<Device> cam = open("@device:v4l2:usb-0000:00:14.0-1");
  ASSERT_TRUE(cam);
  std::atomic<int> lost{0};
  // Streaming works without a frame callback; only the loss is of interest here.
  ASSERT_TRUE(cam->start(nullptr, [&] { ++lost; }));
  driver->unplug(2);
  // The streaming state has to end by itself once poll() reports the error, before anyone calls
  // stop().
  ASSERT_TRUE(waitFor([&] { return !cam->streaming(); }));
  cam->stop();
  // A second stop() has to be harmless and must not report the loss again.
  cam->stop();
  EXPECT_EQ(lost, 1);
  // The buffers are released even though the driver now answers every request with ENODEV.
  EXPECT_EQ(driver->mapped, 0);
  // Gone for good: starting again says so.
  EXPECT_FALSE(cam->start(nullptr, nullptr));
  EXPECT_FALSE(cam->error().empty());
}

}  // namespace

namespace {

TEST(V4l2System, AMachineWithoutDevicesListsNone) {
  // Without scripted operations the back end turns to the machine itself, so the result depends on
  // where the test runs.
  SetOps(nullptr);
  std::vector<DeviceInfo> all = Enumerate();
  // Looks for any name in /dev that starts with "video". Only when there is none does the list
  // have to be empty; the reverse is not asserted, since a node may be closed to the user or
  // unable to capture.
  bool any = false;
  for (const auto& e : std::filesystem::directory_iterator("/dev"))
    any = any || e.path().filename().string().rfind("video", 0) == 0;
  if (!any) {
    EXPECT_TRUE(all.empty());
  }
  // Whatever devices the machine has, their names have to start with the prefix, at position 0.
  for (const DeviceInfo& d : all)
    EXPECT_EQ(d.displayName.rfind(kDisplayNamePrefix, 0), 0u);
}

}  // namespace
