// V4L2 and ALSA devices behind the video and audio input categories, over a
// scripted driver and a scripted sound card: listing, the crossbar over the
// V4L2 inputs, the decoder's standards, the controls, the stream
// capabilities and frame rates, streaming with sequence gaps and a device
// that goes away, and the sound card's mixer inputs.
#include "fakecard.h"
#include "fakedriver.h"
#include "klanalog.h"
#include "kllinuxdevices.h"
#include "layertest.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace lt;

namespace {

// Three PAL bits, which with NTSC M form the narrower set of the S-Video input; the other two
// inputs of the board take V4L2_STD_ALL.
constexpr uint64_t kPalBG = V4L2_STD_PAL_B | V4L2_STD_PAL_B1 | V4L2_STD_PAL_G;
// Each name is a fixed prefix followed by what identifies the device: the bus string given to the
// scripted driver, or the sound card's id and device number. They must match the strings in SetUp.
const char* const kBoard = "@device:v4l2:PCI:0000:03:00.0";
const char* const kCamera = "@device:v4l2:usb-0000:00:14.0-1";
const char* const kCard = "@device:alsa:Grabber,0";

// Keeps a copy of the bytes of each sample its one pin accepts. The lock guards the list, since
// samples can arrive while the test polls count(); whoever reads the list directly must take the
// lock too.
class SampleSink : public Filter {
public:
  class In : public BaseInputPin {
  public:
    explicit In(SampleSink* s) : BaseInputPin(s, "In"), owner(s) {}
    // Takes any type that names a major type, so the connection settles on what the capture pin
    // proposes.
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? S_FALSE : S_OK; }
    HRESULT Receive(const SamplePtr& s) override
    {
      // The base class decides first. Anything but S_OK goes back unchanged and the sample is not
      // recorded, so the count covers accepted samples only.
      const HRESULT hr = BaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      std::lock_guard<std::mutex> g(owner->lock);
      // The bytes are copied because the sample's buffer is not the sink's to keep. The length is
      // that of the actual data, not the size of the buffer.
      owner->samples.emplace_back(s->data(), s->data() + s->GetActualDataLength());
      return S_OK;
    }
    SampleSink* owner;
  };
  SampleSink() : in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &in : nullptr; }
  size_t count()
  {
    std::lock_guard<std::mutex> g(lock);
    return samples.size();
  }
  std::mutex lock;
  std::vector<std::vector<uint8_t>> samples;
  // Declared after the lock and the list, so the pin is built once they exist and is destroyed
  // before them.
  In in;
};

// Polls about once a millisecond for at least five seconds, then checks a last time so a change
// during the final sleep still counts. The condition runs on the calling thread and must do its
// own locking.
template <class F> bool waitFor(F done)
{
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The interface arrives as a void pointer and is cast straight to T, so T must be the type that
// belongs to the given id. A non-null result carries a reference the caller must release; null
// means no object or no such interface.
template <class T> T* query(Unknown* u, const Guid& iid)
{
  void* p = nullptr;
  if (!u || failed(u->QueryInterface(iid, &p))) return nullptr;
  return static_cast<T*>(p);
}

// Returns the first pin with the category, or null. No reference is added, so callers don't
// release the pin, and it may be used only while its filter lives.
Pin* pinOfCategory(Filter* f, const Guid& category)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Guid role;
    if (QueryPinCategory(f->GetPin(i), &role) == S_OK && role == category) return f->GetPin(i);
  }
  return nullptr;
}

// Puts a scripted driver and a scripted sound card under the layer for each test, and turns
// simulated devices off so that listings hold the scripted ones alone. The order of adding
// matters: the tests reach the board as devices[0] and the camera as devices[1].
class LinuxDevices : public ::testing::Test {
protected:
  void SetUp() override
  {
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
    driver = std::make_shared<fake::Driver>();
    // An analog board: tuner, composite and S-Video inputs, two audio inputs.
    fake::FakeDevice& board = driver->add("/dev/video0", "Grabber Analog Board", "PCI:0000:03:00.0");
    // The last argument is a bit mask of audio inputs: 1 is audio input 0 and 2 is audio input 1.
    // Television is thus tied to "Tuner audio" and the other two to "Line in".
    board.inputs = {fake::Input("Television", V4L2_INPUT_TYPE_TUNER, V4L2_STD_ALL, 1),
                    fake::Input("Composite1", V4L2_INPUT_TYPE_CAMERA, V4L2_STD_ALL, 2),
                    fake::Input("S-Video 1", V4L2_INPUT_TYPE_CAMERA, kPalBG | V4L2_STD_NTSC_M, 2)};
    board.audios = {"Tuner audio", "Line in"};
    board.std = V4L2_STD_PAL_I;
    board.controls = {{V4L2_CID_BRIGHTNESS, fake::Control(V4L2_CID_BRIGHTNESS, 0, 255, 1, 128)},
                      {V4L2_CID_CONTRAST, fake::Control(V4L2_CID_CONTRAST, 0, 127, 1, 64)}};
    board.formats = {{V4L2_PIX_FMT_YUYV, {fake::Discrete(720, 576), fake::Discrete(352, 288)},
                      {fake::Interval(1, 25), fake::Interval(1, 12)}},
                     {V4L2_PIX_FMT_MPEG, {fake::Discrete(720, 576)}, {}},
                     {V4L2_PIX_FMT_BGR24, {fake::Stepwise(V4L2_FRMSIZE_TYPE_STEPWISE, 48, 720, 16, 32, 576, 8)},
                      {fake::Interval(1, 25)}}};
    board.pix.width = 720;
    board.pix.height = 576;
    board.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    // Packed YUYV takes two bytes a pixel, so a row of 720 pixels has 1440 bytes.
    board.pix.bytesperline = 1440;
    board.pix.sizeimage = 1440 * 576;
    // A camera: one camera input, camera controls, planar YUV.
    fake::FakeDevice& cam = driver->add("/dev/video2", "USB Camera", "usb-0000:00:14.0-1");
    // This input has no standards, unlike the board's, and the camera therefore shows neither a
    // decoder nor an analog input pin.
    cam.inputs = {fake::Input("Camera 1", V4L2_INPUT_TYPE_CAMERA, 0)};
    cam.controls = {{V4L2_CID_ZOOM_ABSOLUTE, fake::Control(V4L2_CID_ZOOM_ABSOLUTE, 100, 500, 10, 100)},
                    {V4L2_CID_FOCUS_ABSOLUTE, fake::Control(V4L2_CID_FOCUS_ABSOLUTE, 0, 250, 5, 0)}};
    cam.formats = {{V4L2_PIX_FMT_YUV420, {fake::Discrete(640, 480)}, {fake::Interval(1, 30), fake::Interval(1, 15)}}};
    cam.pix.width = 640;
    cam.pix.height = 480;
    cam.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    SetV4l2Ops(driver);

    card = std::make_shared<fakealsa::SoundCard>();
    fakealsa::FakeCard grabber{0, "Grabber", "Grabber Sound", false, {{0, "Capture"}}, {}};
    // A tone control, not a recording source. Its range is in hundredths of a decibel, so 1200
    // stands for 12 dB.
    fakealsa::FakeElement treble = fakealsa::Element("Treble", 0, false, false, true, 24, 12);
    treble.hasDb = true;
    treble.dbMin = -1200;
    treble.dbMax = 1200;
    grabber.elements = {fakealsa::Element("Line", 0, true, true, false, 63, 21),
                        fakealsa::Element("Mic", 0, true, false, false), treble};
    grabber.elements[1].on = false;
    card->cards = {grabber};
    // The key is the name by which the PCM is opened; the tests push data and unplug under the
    // same string.
    card->pcms["hw:CARD=Grabber,DEV=0"].modes = {{48000, 2}, {44100, 2}, {8000, 1}};
    SetAlsaOps(card);
  }
  void TearDown() override
  {
    // Takes the scripted driver and card away again, so that no later test finds their devices.
    SetV4l2Ops(nullptr);
    SetAlsaOps(nullptr);
  }
  // Binds a display name to a filter. The name is printed on failure, since several tests bind
  // more than one device.
  static FilterPtr bind(const std::string& display)
  {
    FilterPtr f;
    EXPECT_EQ(BindMoniker(display, &f), S_OK) << display;
    return f;
  }
  std::shared_ptr<fake::Driver> driver;
  std::shared_ptr<fakealsa::SoundCard> card;
};

} // namespace

TEST_F(LinuxDevices, DevicesAreListedByCategoryAndParseBack)
{
  // Each list is joined into one string, so a single comparison checks names, order and number of
  // devices.
  std::string video, audio;
  for (const Moniker& m : EnumerateCategory(DeviceCategory::VideoInputDevice))
    video += m.displayName + "=" + m.friendlyName + ";";
  for (const Moniker& m : EnumerateCategory(DeviceCategory::AudioInputDevice))
    audio += m.displayName + "=" + m.friendlyName + ";";
  EXPECT_EQ(video, std::string(kBoard) + "=Grabber Analog Board;" + kCamera + "=USB Camera;");
  EXPECT_EQ(audio, std::string(kCard) + "=Grabber Sound: Capture;");
  for (const char* name : {kBoard, kCamera, kCard}) {
    IMoniker* m = nullptr;
    ASSERT_EQ(MkParseDisplayName(name, &m), S_OK) << name;
    void* p = nullptr;
    EXPECT_EQ(m->BindToObject(IID_IBaseFilter, &p), S_OK) << name;
    // The bind is only an EXPECT, so the loop goes on after a failure and there may be nothing to
    // release.
    if (p) static_cast<Filter*>(p)->Release();
    m->Release();
  }
  // A device the user may not open is listed by no one and binds nothing.
  driver->devices[1].denied = true;
  // The camera is now denied, which leaves the board as the one video device.
  EXPECT_EQ(EnumerateCategory(DeviceCategory::VideoInputDevice).size(), 1u);
}

TEST_F(LinuxDevices, TheBoardsInputsBecomeOneCrossbarAndRoutingSelectsThem)
{
  FilterPtr board = bind(kBoard);
  Pin* analogIn = pinOfCategory(board.get(), PIN_CATEGORY_ANALOGVIDEOIN);
  // The crossbar is already connected when the device is bound; no graph or builder has been
  // involved yet.
  ASSERT_TRUE(analogIn && analogIn->ConnectedTo());
  IAMCrossbar* xbar = query<IAMCrossbar>(analogIn->ConnectedTo()->GetFilter(), IID_IAMCrossbar);
  ASSERT_TRUE(xbar);
  long outs = 0, ins = 0;
  EXPECT_EQ(xbar->get_PinCounts(&outs, &ins), S_OK);
  // The two outputs are video and audio. The five inputs are the board's three video inputs
  // followed by its two audio inputs, so audio input n is crossbar input 3 + n.
  EXPECT_EQ(outs, 2);
  EXPECT_EQ(ins, 5);
  struct Row {
    long index, type, related;
  };
  // Television has audio input 0, the others audio input 1.
  for (const Row& r : {Row{0, PhysConn_Video_Tuner, 3}, Row{1, PhysConn_Video_Composite, 4},
                       Row{2, PhysConn_Video_SVideo, 4}, Row{3, PhysConn_Audio_Line, 0}, Row{4, PhysConn_Audio_Line, 1}}) {
    long type = 0, related = 0;
    // A video input's related pin is its audio input: Television has audio 0, giving 3 + 0 = 3.
    // The other way round, an audio input names the first video input that uses it: audio 1 serves
    // inputs 1 and 2 and reports 1.
    EXPECT_EQ(xbar->get_CrossbarPinInfo(true, r.index, &related, &type), S_OK);
    EXPECT_EQ(type, r.type) << r.index;
    EXPECT_EQ(related, r.related) << r.index;
  }
  // The crossbar stands first upstream: nothing lies beyond its inputs.
  for (long i = 0; i < ins; ++i) EXPECT_FALSE(analogIn->ConnectedTo()->GetFilter()->GetPin(int(i))->ConnectedTo());

  // Output 0 carries video and input 3 is an audio input, so the pair can't be routed.
  EXPECT_EQ(xbar->CanRoute(0, 3), S_FALSE);
  EXPECT_EQ(xbar->Route(0, 2), S_OK);
  EXPECT_EQ(xbar->Route(1, 4), S_OK);
  EXPECT_EQ(driver->devices[0].input, 2);
  // Crossbar input 4 is audio input 4 - 3 = 1 on the driver.
  EXPECT_EQ(driver->devices[0].audio, 1);
  long routed = -1;
  EXPECT_EQ(xbar->get_IsRoutedTo(0, &routed), S_OK);
  EXPECT_EQ(routed, 2);
  // Going back to Television matters for the decoder below: the S-Video input has no SECAM
  // standards, so the check for SECAM L needs an input that takes them all.
  EXPECT_EQ(xbar->Route(0, 0), S_OK);
  EXPECT_EQ(driver->devices[0].input, 0);
  xbar->Release();

  // The decoder: the standards of the input, the current one, setting one.
  IAMAnalogVideoDecoder* decoder = query<IAMAnalogVideoDecoder>(board.get(), IID_IAMAnalogVideoDecoder);
  ASSERT_TRUE(decoder);
  long formats = 0, now = 0, lines = 0;
  EXPECT_EQ(decoder->get_AvailableTVFormats(&formats), S_OK);
  EXPECT_TRUE((formats & AnalogVideo_PAL_B) && (formats & AnalogVideo_NTSC_M) && (formats & AnalogVideo_SECAM_L));
  EXPECT_EQ(decoder->get_TVFormat(&now), S_OK);
  EXPECT_EQ(now, AnalogVideo_PAL_I);
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_NTSC_M), S_OK);
  // Nothing outside the NTSC group may be set; further bits within the group are allowed, as long
  // as NTSC M is among them.
  EXPECT_EQ(driver->devices[0].std & ~V4L2_STD_NTSC, 0u);
  EXPECT_TRUE(driver->devices[0].std & V4L2_STD_NTSC_M);
  EXPECT_EQ(decoder->get_TVFormat(&now), S_OK);
  EXPECT_EQ(now, AnalogVideo_NTSC_M);
  EXPECT_EQ(decoder->get_NumberOfLines(&lines), S_OK);
  EXPECT_EQ(lines, 525);
  decoder->Release();

  // No tuner interface is built over V4L2.
  CaptureGraphBuilder builder;
  void* p = nullptr;
  // The search goes upstream from a board that does have an input of the tuner type, so the
  // missing interface is not for want of a tuner input.
  EXPECT_EQ(builder.FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, board.get(), IID_IAMTVTuner, &p), E_NOINTERFACE);
}

TEST_F(LinuxDevices, ControlsAndInputsArePresentOnlyWhereTheDriverHasThem)
{
  // The two strings list the numbers of the properties that answer GetRange. "01" is brightness
  // and contrast, "36" is zoom and focus, just the controls the fixture gives each device.
  struct Row {
    const char* device;
    bool analogIn, decoder, procAmp, camera;
    std::string procAmpHas, cameraHas;
  };
  const Row rows[] = {
      {kBoard, true, true, true, false, "01", ""},
      {kCamera, false, false, false, true, "", "36"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.device);
    FilterPtr f = bind(r.device);
    EXPECT_EQ(pinOfCategory(f.get(), PIN_CATEGORY_ANALOGVIDEOIN) != nullptr, r.analogIn);
    IAMAnalogVideoDecoder* decoder = query<IAMAnalogVideoDecoder>(f.get(), IID_IAMAnalogVideoDecoder);
    EXPECT_EQ(decoder != nullptr, r.decoder);
    if (decoder) decoder->Release();
    IAMVideoProcAmp* procAmp = query<IAMVideoProcAmp>(f.get(), IID_IAMVideoProcAmp);
    IAMCameraControl* camera = query<IAMCameraControl>(f.get(), IID_IAMCameraControl);
    EXPECT_EQ(procAmp != nullptr, r.procAmp);
    EXPECT_EQ(camera != nullptr, r.camera);
    std::string procAmpHas, cameraHas;
    // Every property number is tried, not just the expected ones, so a control the driver lacks
    // would lengthen the string. Camera properties end at 6.
    for (long prop = 0; prop <= 10; ++prop) {
      long mn, mx, st, df, fl;
      if (procAmp && procAmp->GetRange(prop, &mn, &mx, &st, &df, &fl) == S_OK) procAmpHas += std::to_string(prop);
      if (camera && prop <= 6 && camera->GetRange(prop, &mn, &mx, &st, &df, &fl) == S_OK)
        cameraHas += std::to_string(prop);
    }
    EXPECT_EQ(procAmpHas, r.procAmpHas);
    EXPECT_EQ(cameraHas, r.cameraHas);
    if (procAmp) {
      long mn, mx, st, df, fl;
      // The range comes straight from the driver's control: 0 to 127 with a default of 64.
      ASSERT_EQ(procAmp->GetRange(VideoProcAmp_Contrast, &mn, &mx, &st, &df, &fl), S_OK);
      EXPECT_EQ(mx, 127);
      EXPECT_EQ(df, 64);
      EXPECT_EQ(procAmp->Set(VideoProcAmp_Contrast, 100, Flags_Manual), S_OK);
      EXPECT_EQ(driver->devices[0].values[V4L2_CID_CONTRAST], 100);
      // Hue is a valid property, but this driver has no such control, so setting it is refused
      // although the interface is there.
      EXPECT_EQ(procAmp->Set(VideoProcAmp_Hue, 0, Flags_Manual), E_INVALIDARG);
      procAmp->Release();
    }
    if (camera) {
      long v = 0, fl = 0;
      // The value lies within the scripted range of 100 to 500 and on its step of 10, so it reads
      // back unchanged.
      EXPECT_EQ(camera->Set(CameraControl_Zoom, 200, Flags_Manual), S_OK);
      EXPECT_EQ(camera->Get(CameraControl_Zoom, &v, &fl), S_OK);
      EXPECT_EQ(v, 200);
      camera->Release();
    }
  }
}

TEST_F(LinuxDevices, StreamCapabilitiesAndFrameRatesComeFromTheDriversFormats)
{
  FilterPtr board = bind(kBoard);
  Pin* capture = pinOfCategory(board.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  ASSERT_TRUE(config);
  int count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  // YUY2 at two sizes and stepwise RGB24; the MPEG stream is not offered.
  ASSERT_EQ(count, 3);
  // The size of the caller's record for one capability; the buffer passed to GetStreamCaps below
  // must have at least this many bytes.
  EXPECT_EQ(size, 128);
  std::vector<std::string> shapes;
  for (int i = 0; i < count; ++i) {
    MediaType mt;
    uint8_t record[128];
    ASSERT_EQ(config->GetStreamCaps(i, &mt, record), S_OK);
    VideoStreamConfigCaps caps;
    // Copied out instead of cast, because a plain byte array need not be aligned for the
    // structure.
    std::memcpy(&caps, record, sizeof caps);
    VideoInfoHeader vih;
    ASSERT_TRUE(mt.getFormat(&vih));
    // One line per capability: subtype, smallest and largest size, width step, shortest and
    // longest frame interval, image size. Intervals are in units of 100 ns, so 1/25 s is 400000
    // and 1/12 s is 833333.
    shapes.push_back(std::string(mt.subtype == MEDIASUBTYPE_YUY2 ? "YUY2" : mt.subtype == MEDIASUBTYPE_RGB24 ? "RGB24" : "?") +
                     " " + std::to_string(caps.MinOutputSize.cx) + "x" + std::to_string(caps.MinOutputSize.cy) + "-" +
                     std::to_string(caps.MaxOutputSize.cx) + "x" + std::to_string(caps.MaxOutputSize.cy) + "/" +
                     std::to_string(caps.OutputGranularityX) + " " + std::to_string(caps.MinFrameInterval) + "-" +
                     std::to_string(caps.MaxFrameInterval) + " " + std::to_string(vih.bmiHeader.biSizeImage));
  }
  // Discrete sizes give one capability each, while the stepwise format gives a single one spanning
  // its range. The image size is that of the largest picture: 720 * 576 * 2 = 829440 for YUY2 and
  // 720 * 576 * 3 = 1244160 for RGB24.
  EXPECT_EQ(shapes, (std::vector<std::string>{"YUY2 720x576-720x576/1 400000-833333 829440",
                                              "YUY2 352x288-352x288/1 400000-833333 202752",
                                              "RGB24 48x32-720x576/16 400000-400000 1244160"}));

  IAMVideoControl* control = query<IAMVideoControl>(board.get(), IID_IAMVideoControl);
  ASSERT_TRUE(control);
  std::vector<int64_t> rates;
  EXPECT_EQ(control->GetFrameRateList(capture, 0, 720, 576, &rates), S_OK);
  EXPECT_EQ(rates, (std::vector<int64_t>{400000, 833333}));
  // 640x480 is not a size of this format. In the next check the size is fine, but index 3 is past
  // the last capability, 2.
  EXPECT_EQ(control->GetFrameRateList(capture, 0, 640, 480, &rates), E_INVALIDARG);
  EXPECT_EQ(control->GetFrameRateList(capture, 3, 720, 576, &rates), E_INVALIDARG);
  control->Release();

  // Setting a format sets size, pixel format and interval on the driver.
  MediaType mt;
  ASSERT_EQ(config->GetStreamCaps(1, &mt), S_OK);
  VideoInfoHeader vih;
  mt.getFormat(&vih);
  // The slower of the two rates, because the capability offers 400000 as well and the driver must
  // be seen to get the one asked for.
  vih.AvgTimePerFrame = 833333;
  mt.setFormat(FORMAT_VideoInfo, vih);
  ASSERT_EQ(config->SetFormat(mt), S_OK);
  EXPECT_EQ(driver->devices[0].pix.width, 352u);
  EXPECT_EQ(driver->devices[0].pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  // The interval goes to the driver as 100 ns units over ten million, without being reduced to
  // 1/12.
  EXPECT_EQ(driver->devices[0].timePerFrame.numerator, 833333u);
  EXPECT_EQ(driver->devices[0].timePerFrame.denominator, 10000000u);
  MediaType now;
  ASSERT_EQ(config->GetFormat(&now), S_OK);
  now.getFormat(&vih);
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  mt.subtype = MEDIASUBTYPE_dvsd;
  // Only the subtype has changed since the accepted call, so the refusal is due to a format the
  // driver doesn't offer.
  EXPECT_EQ(config->SetFormat(mt), VFW_E_INVALIDMEDIATYPE);
  config->Release();
}

TEST_F(LinuxDevices, FramesBecomeSamplesGapsCountAsDroppedAndALostDeviceIsReportedOnce)
{
  FilterPtr cam = bind(kCamera);
  Pin* capture = pinOfCategory(cam.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  MediaType mt;
  ASSERT_EQ(config->GetStreamCaps(0, &mt), S_OK);
  VideoInfoHeader vih;
  mt.getFormat(&vih);
  // A tiny picture keeps the frames readable: 4x2 in planar 4:2:0 is 8 bytes of luma and 2 + 2 of
  // chroma, the 12 bytes pushed below.
  vih.bmiHeader.biWidth = 4;
  vih.bmiHeader.biHeight = 2;
  mt.setFormat(FORMAT_VideoInfo, vih);
  // The scripted camera lists only 640x480, so it must learn the small size before SetFormat asks
  // for it.
  driver->devices[1].formats[0].sizes = {fake::Discrete(4, 2)};
  ASSERT_EQ(config->SetFormat(mt), S_OK);
  config->Release();

  FilterGraph g;
  auto sink = std::make_shared<SampleSink>();
  ASSERT_EQ(g.AddFilter(cam, "camera"), S_OK);
  ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
  ASSERT_EQ(g.ConnectDirect(capture, &sink->in, nullptr), S_OK);
  ASSERT_TRUE(succeeded(g.Run()));
  const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Sequence numbers jump from 1 to 4. Frames 2 and 3 never came, which makes the two dropped
  // frames expected below.
  for (uint32_t seq : {0u, 1u, 4u}) driver->push(1, {seq, frame});
  ASSERT_TRUE(waitFor([&] { return sink->count() == 3; }));
  {
    std::lock_guard<std::mutex> l(sink->lock);
    // Planar YUV passes through byte for byte, with no reordering or padding.
    EXPECT_EQ(sink->samples[2], frame);
  }
  IAMDroppedFrames* dropped = query<IAMDroppedFrames>(capture, IID_IAMDroppedFrames);
  ASSERT_TRUE(dropped);
  long n = 0;
  EXPECT_EQ(dropped->GetNumDropped(&n), S_OK);
  EXPECT_EQ(n, 2);
  dropped->Release();

  driver->unplug(1);
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 5000), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  // The event names the lost filter by its Unknown base. The static cast comes first because the
  // address of that base may differ from the filter's own.
  EXPECT_EQ(p1, reinterpret_cast<intptr_t>(static_cast<Unknown*>(cam.get())));
  // Parameters of an event are handed back before the next one is read into the same variables.
  g.FreeEventParams(code, p1, p2);
  // A device that stays away must not be reported again while the graph still runs; the wait of
  // 100 ms gives a second event time to turn up.
  EXPECT_NE(g.GetEvent(&code, &p1, &p2, 100), S_OK);
  g.Stop();
  // Once stopped, the filter must have unmapped its streaming buffers, even though the device
  // vanished in mid-stream.
  EXPECT_EQ(driver->mapped, 0);
}

TEST_F(LinuxDevices, TheSoundCardsCaptureElementsAreMixerInputs)
{
  FilterPtr dev = bind(kCard);
  ASSERT_TRUE(dev);
  std::vector<std::string> inputs;
  // Input pins are told from the others by whether they offer the mixer interface. Treble gets no
  // pin; its level is reached through the mixer of an input, as below.
  for (int i = 0; i < dev->GetPinCount(); ++i)
    if (IAMAudioInputMixer* m = query<IAMAudioInputMixer>(dev->GetPin(i), IID_IAMAudioInputMixer)) {
      inputs.push_back(dev->GetPin(i)->Name());
      m->Release();
    }
  EXPECT_EQ(inputs, (std::vector<std::string>{"Line", "Mic"}));
  Pin* line = nullptr;
  ASSERT_EQ(dev->FindPin("Line", &line), S_OK);
  IAMAudioInputMixer* mixer = query<IAMAudioInputMixer>(line, IID_IAMAudioInputMixer);
  // The mixer was queried first and holds its own reference, so the one from FindPin can go.
  line->Release();
  ASSERT_TRUE(mixer);
  bool on = false, b = false;
  double level = 0, range = 0;
  EXPECT_EQ(mixer->get_Enable(&on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(mixer->get_MixLevel(&level), S_OK);
  // Levels run from 0 to 1 as raw volume over maximum: the fixture's 21 of 63 is one third, and
  // 1.0 below writes 63.
  EXPECT_DOUBLE_EQ(level, 21.0 / 63.0);
  EXPECT_EQ(mixer->put_MixLevel(1.0), S_OK);
  EXPECT_EQ(card->cards[0].elements[0].v, 63);
  EXPECT_EQ(mixer->put_Enable(false), S_OK);
  EXPECT_FALSE(card->cards[0].elements[0].on);
  EXPECT_EQ(mixer->get_TrebleRange(&range), S_OK);
  // The range is one-sided: 12.0 stands for -12 to +12 dB. So 13.0 is refused, and -6.0 reaches
  // the card as -600 hundredths.
  EXPECT_DOUBLE_EQ(range, 12.0);
  EXPECT_EQ(mixer->put_TrebleLevel(13.0), E_INVALIDARG);
  EXPECT_EQ(mixer->put_TrebleLevel(-6.0), S_OK);
  EXPECT_EQ(card->cards[0].elements[2].db, -600);
  // The card has no bass element, nor anything for mono, pan or loudness, and such calls answer
  // E_NOTIMPL.
  EXPECT_EQ(mixer->get_BassRange(&range), E_NOTIMPL);
  EXPECT_EQ(mixer->get_Mono(&b), E_NOTIMPL);
  EXPECT_EQ(mixer->put_Pan(0.0), E_NOTIMPL);
  EXPECT_EQ(mixer->get_Loudness(&b), E_NOTIMPL);
  mixer->Release();

  // The capture pin: 16-bit PCM at the modes the card takes, delivered as set.
  Pin* capture = pinOfCategory(dev.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  ASSERT_TRUE(config);
  int count = 0, size = 0;
  ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  // One capability for each mode of the scripted PCM: 48000 and 44100 Hz in stereo, 8000 Hz in
  // mono.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 52);
  MediaType mt;
  ASSERT_EQ(config->GetFormat(&mt), S_OK);
  WaveFormatEx wf;
  ASSERT_TRUE(mt.getFormat(&wf));
  // The format before any is set is 44100 Hz, although the card lists 48000 first.
  EXPECT_EQ(wf.nSamplesPerSec, 44100u);
  wf.nSamplesPerSec = 22050;
  // Two channels of two bytes make 4 bytes a frame. Keeping the byte rate consistent leaves the
  // sample rate, which the card lacks, as the reason for the refusal.
  wf.nAvgBytesPerSec = 22050 * 4;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  EXPECT_EQ(config->SetFormat(mt), VFW_E_INVALIDMEDIATYPE);
  config->Release();

  FilterGraph g;
  auto sink = std::make_shared<SampleSink>();
  ASSERT_EQ(g.AddFilter(dev, "sound"), S_OK);
  ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
  ASSERT_EQ(g.ConnectDirect(capture, &sink->in, nullptr), S_OK);
  ASSERT_TRUE(succeeded(g.Run()));
  // Six 16-bit values are three stereo frames, hence the 12 bytes expected in the first sample.
  card->push("hw:CARD=Grabber,DEV=0", {1, -1, 2, -2, 3, -3});
  ASSERT_TRUE(waitFor([&] { return sink->count() >= 1; }));
  {
    std::lock_guard<std::mutex> l(sink->lock);
    const std::vector<uint8_t>& s = sink->samples[0];
    ASSERT_EQ(s.size(), 12u);
    int16_t first[2];
    // Reads the first frame, left then right; the copy avoids casting bytes to a wider type.
    std::memcpy(first, s.data(), 4);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], -1);
  }
  card->unplug("hw:CARD=Grabber,DEV=0");
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 5000), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  g.FreeEventParams(code, p1, p2);
  // As with the camera, the loss is reported once, and after Stop no PCM may be left open.
  EXPECT_NE(g.GetEvent(&code, &p1, &p2, 100), S_OK);
  g.Stop();
  EXPECT_EQ(card->openPcms, 0);
}

// Runs against the machine itself, so it first finds out what is there and demands only what holds
// on any machine: where a kind of device is absent, no entry with its prefix may be listed.
TEST(LinuxDevicesSystem, AMachineWithoutDevicesListsNoneOfThem)
{
  SetV4l2Ops(nullptr);
  SetAlsaOps(nullptr);
  // Set if any name in /dev begins with "video"; rfind from position 0 compares the beginning
  // only.
  bool video = false;
  for (const auto& e : std::filesystem::directory_iterator("/dev"))
    video = video || e.path().filename().string().rfind("video", 0) == 0;
  std::ifstream cards("/proc/asound/cards");
  std::string first;
  std::getline(cards, first);
  // Sound counts as present only if the file could be read and its first line is neither empty nor
  // the "no soundcards" notice.
  const bool sound = cards && first.find("no soundcards") == std::string::npos && !first.empty();
  TraceCatcher trace;
  // The sound library can write errors straight to stderr, past the layer's trace, so both are
  // watched while the devices are listed.
  testing::internal::CaptureStderr();
  const std::vector<Moniker> videoList = EnumerateCategory(DeviceCategory::VideoInputDevice);
  const std::vector<Moniker> audioList = EnumerateCategory(DeviceCategory::AudioInputDevice);
  const std::string said = testing::internal::GetCapturedStderr();
  for (const Moniker& m : videoList) {
    if (!video) {
      EXPECT_NE(m.displayName.rfind("@device:v4l2:", 0), 0u) << m.displayName;
    }
  }
  for (const Moniker& m : audioList) {
    if (!sound) {
      EXPECT_NE(m.displayName.rfind("@device:alsa:", 0), 0u) << m.displayName;
    }
  }
  EXPECT_TRUE(trace.lines.empty());
  // Silence on stderr is demanded only without devices; where some exist, what the listing prints
  // depends on the machine.
  if (!video && !sound) {
    EXPECT_EQ(said, "");
  }
}

// Uses ALSA's own "null" PCM, wrapped as a simulated device, so the real library is exercised
// without a sound card.
TEST(LinuxDevicesSystem, TheSoundLibrarysNullDeviceDeliversSilenceInTheFormatSet)
{
  SetAlsaOps(nullptr);
  ClearSimulatedDevices();
  OfferSimulatedDevices(true);
  AddSimulatedDevice(AlsaPcmDevice("null", "@device:test:alsa-null", "Null capture"));
  FilterPtr dev;
  ASSERT_EQ(BindMoniker("@device:test:alsa-null", &dev), S_OK);
  Pin* capture = pinOfCategory(dev.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  ASSERT_TRUE(config);
  // Set before connecting, so the connection must carry this format; the rate and channel count
  // are read back from the connection below.
  ASSERT_EQ(config->SetFormat(pcm16Type(22050, 1, 16)), S_OK);
  config->Release();
  FilterGraph g;
  auto sink = std::make_shared<SampleSink>();
  ASSERT_EQ(g.AddFilter(dev, "sound"), S_OK);
  ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
  ASSERT_EQ(g.ConnectDirect(capture, &sink->in, nullptr), S_OK);
  MediaType mt;
  ASSERT_EQ(capture->ConnectionMediaType(&mt), S_OK);
  WaveFormatEx wf;
  ASSERT_TRUE(mt.getFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 22050u);
  EXPECT_EQ(wf.nChannels, 1);
  ASSERT_TRUE(succeeded(g.Run()));
  // Waiting for a second sample shows that the stream keeps going after its first buffer.
  EXPECT_TRUE(waitFor([&] { return sink->count() >= 2; }));
  g.Stop();
  {
    std::lock_guard<std::mutex> l(sink->lock);
    ASSERT_FALSE(sink->samples.empty());
    for (const std::vector<uint8_t>& s : sink->samples) {
      // A mono 16-bit frame has two bytes, so an odd length would mean a split frame. Zero is
      // silence in signed PCM.
      EXPECT_EQ(s.size() % 2, 0u);
      EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; }));
    }
  }
  // This test has no fixture to tidy up after it, so it withdraws its device itself.
  ClearSimulatedDevices();
  OfferSimulatedDevices(false);
}

TEST_F(LinuxDevices, RgbFramesArriveBottomUpInRowsOfTheirTypesStride)
{
  FilterPtr board = bind(kBoard);
  Pin* capture = pinOfCategory(board.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  MediaType mt;
  ASSERT_EQ(config->GetStreamCaps(2, &mt), S_OK);
  VideoInfoHeader vih;
  mt.getFormat(&vih);
  // 50 pixels of three bytes (the scripted driver takes any width): rows of
  // 150 bytes, padded to 152 in the sample.
  vih.bmiHeader.biWidth = 50;
  vih.bmiHeader.biHeight = 2;
  vih.AvgTimePerFrame = 0;
  mt.setFormat(FORMAT_VideoInfo, vih);
  ASSERT_EQ(config->SetFormat(mt), S_OK);
  // Reads the type back, because the pin works out the image size itself: two rows of 152 bytes
  // are 304.
  ASSERT_EQ(config->GetFormat(&mt), S_OK);
  config->Release();
  mt.getFormat(&vih);
  // A positive height marks a bottom-up picture, which is why the rows are expected in reverse
  // order below.
  EXPECT_EQ(vih.bmiHeader.biHeight, 2);
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 304u);

  FilterGraph g;
  auto sink = std::make_shared<SampleSink>();
  ASSERT_EQ(g.AddFilter(board, "board"), S_OK);
  ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
  ASSERT_EQ(g.ConnectDirect(capture, &sink->in, nullptr), S_OK);
  ASSERT_TRUE(succeeded(g.Run()));
  // The driver's frame is top-down and unpadded: 2 * 150 = 300 bytes. Each row has its own value
  // so that its place in the sample can be recognised.
  std::vector<uint8_t> frame(300);
  std::fill(frame.begin(), frame.begin() + 150, uint8_t(1)); // top row
  std::fill(frame.begin() + 150, frame.end(), uint8_t(2));   // bottom row
  driver->push(0, {7, frame});
  ASSERT_TRUE(waitFor([&] { return sink->count() == 1; }));
  // Stopped before the lock is taken, so no delivery is under way while the sample is examined.
  g.Stop();
  std::lock_guard<std::mutex> l(sink->lock);
  const std::vector<uint8_t>& s = sink->samples[0];
  ASSERT_EQ(s.size(), 304u);
  // The bottom row comes first and fills bytes 0 to 149. Bytes 150 and 151 are padding, of which
  // the first is checked to be zero. The top row starts at 152 and ends at 152 + 149 = 301.
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[149], 2);
  EXPECT_EQ(s[150], 0);
  EXPECT_EQ(s[152], 1);
  EXPECT_EQ(s[301], 1);
}
