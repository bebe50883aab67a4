// The simulated analog boards and sound devices: the chain of crossbars in
// front of the analog video input, the TV tuner and TV audio found upstream,
// the control interfaces each kind of board has, the stream capabilities,
// frames with drops and a device that goes away, and the mixer inputs.
#include "klanalog.h"
#include "layertest.h"
#include "streamends.h"

#include <cstring>
#include <mutex>

using namespace lt;

namespace {

// Drives simulated boards and sound devices through their filter interfaces and checks the effect
// again on the device objects. A test registers a board through the fixture, binds its filter by
// display name, finds a pin by category and asks it or the filter for an interface with query.
// What query returns is counted and normally goes into Held; a null object gives null, so a failed
// lookup shows at the next assertion. The streaming tests set the clock to manual, connect and run
// a graph, advance the clock, call deliverDue and read the sink under its lock. Registered devices
// stay listed until cleared, so loops over boards clear them first.
template <class T> T* query(Unknown* u, const Guid& iid)
{
  void* p = nullptr;
  if (!u || failed(u->QueryInterface(iid, &p))) return nullptr;
  return static_cast<T*>(p);
}

// Releases a counted interface at the end of a scope.
template <class T> struct Held {
  T* p = nullptr;
  // Takes over a count the caller already owns and adds none, so it must not be given a borrowed
  // pointer.
  explicit Held(T* q) : p(q) {}
  ~Held()
  {
    if (p) p->Release();
  }
  // A copy would release the same count twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Returns the first pin of that category, or null. The pin is borrowed from the filter and must
// not be released. Pins that have no category to report are passed over.
Pin* pinOfCategory(Filter* f, const Guid& category)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Guid role;
    if (QueryPinCategory(f->GetPin(i), &role) == S_OK && role == category) return f->GetPin(i);
  }
  return nullptr;
}

class SimAnalog : public SimulatedDevicesTest {
protected:
  std::shared_ptr<SimulatedAnalogBoard> add(SimulatedAnalogBoard::Options o)
  {
    // One board can stand for several devices, such as a video device and its sound companion, and
    // each is registered on its own.
    auto b = std::make_shared<SimulatedAnalogBoard>(o);
    for (const SimulatedDevice& d : b->devices()) AddSimulatedDevice(d);
    return b;
  }
  std::shared_ptr<SimulatedAnalogBoard> add(SimulatedAnalogBoard::Kind kind)
  {
    return add(SimulatedAnalogBoard::OptionsOf(kind));
  }
  // A failed bind is recorded without ending the test and gives an empty pointer.
  static FilterPtr bind(const std::string& display)
  {
    FilterPtr f;
    EXPECT_EQ(BindMoniker(display, &f), S_OK) << display;
    return f;
  }
};

// The crossbar a pin's connection leads to (counted).
IAMCrossbar* crossbarUpstreamOf(Pin* in)
{
  // A missing or unconnected pin gives null. Otherwise the interface is asked of the filter that
  // owns the pin at the other end.
  Pin* out = in ? in->ConnectedTo() : nullptr;
  return out ? query<IAMCrossbar>(out->GetFilter(), IID_IAMCrossbar) : nullptr;
}

} // namespace

// Walks upstream from the analog input to the lower crossbar and from that one's first input to
// the upper crossbar, then checks pins, routes and what the graph builder finds beyond them.
TEST_F(SimAnalog, TheAnalogInputIsFedByTwoCrossbarsWithTheTunerAndTvAudioUpstream)
{
  auto board = add(SimulatedAnalogBoard::Kind::Plain);
  FilterPtr video = bind(board->options().displayName);
  ASSERT_TRUE(video);
  Pin* analogIn = pinOfCategory(video.get(), PIN_CATEGORY_ANALOGVIDEOIN);
  ASSERT_TRUE(analogIn);
  EXPECT_EQ(analogIn->QueryDirection(), PinDirection::Input);
  // The analog input takes pin 0, so the capture pin is the second.
  EXPECT_EQ(pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE), video->GetPin(1));

  Held<IAMCrossbar> lower(crossbarUpstreamOf(analogIn));
  ASSERT_TRUE(lower);
  Filter* lowerFilter = analogIn->ConnectedTo()->GetFilter();
  // The upper crossbar feeds the lower one's first input pin.
  Held<IAMCrossbar> upper(crossbarUpstreamOf(lowerFilter->GetPin(0)));
  ASSERT_TRUE(upper);

  struct PinRow {
    IAMCrossbar* xbar;
    bool input;
    long index, related, type;
  };
  // Each row holds the pin's index, the index of its related pin and its connector type. Related
  // pins pair video with sound and need not point back: on the upper crossbar composite (1) and
  // S-Video (2) both name the line input 4, while 4 names only 1.
  const PinRow pins[] = {
      {lower.p, true, 0, 2, PhysConn_Video_Composite},  {lower.p, true, 1, 3, PhysConn_Video_SVideo},
      {lower.p, true, 2, 0, PhysConn_Audio_Line},       {lower.p, false, 0, 1, PhysConn_Video_VideoDecoder},
      {lower.p, false, 1, 0, PhysConn_Audio_AudioDecoder}, {upper.p, true, 0, 3, PhysConn_Video_Tuner},
      {upper.p, true, 1, 4, PhysConn_Video_Composite},  {upper.p, true, 2, 4, PhysConn_Video_SVideo},
      {upper.p, true, 3, 0, PhysConn_Audio_Tuner},      {upper.p, true, 4, 1, PhysConn_Audio_Line},
  };
  for (const PinRow& r : pins) {
    // Zero is a valid related index, so the variables start at -9 to expose a call that writes
    // nothing.
    long related = -9, type = -9;
    EXPECT_EQ(r.xbar->get_CrossbarPinInfo(r.input, r.index, &related, &type), S_OK);
    EXPECT_EQ(related, r.related) << r.index;
    EXPECT_EQ(type, r.type) << r.index;
  }
  long outs = 0, ins = 0;
  EXPECT_EQ(upper->get_PinCounts(&outs, &ins), S_OK);
  // Two outputs and five inputs, checked as one number: 2 * 10 + 5.
  EXPECT_EQ(outs * 10 + ins, 25);
  long related, type;
  EXPECT_EQ(upper->get_CrossbarPinInfo(true, 5, &related, &type), E_INVALIDARG);

  // Video to video, sound to sound.
  EXPECT_EQ(upper->CanRoute(0, 2), S_OK);
  // The output comes first, then the input. Output 0 carries video and output 1 sound, so 1 to 3
  // joins sound to the tuner's sound.
  EXPECT_EQ(upper->CanRoute(1, 3), S_OK);
  // CanRoute answers S_FALSE, which is a success code, for a mismatched pair and for an output
  // that does not exist. Callers must compare with S_OK; Route refuses the same pair with an
  // error.
  EXPECT_EQ(upper->CanRoute(0, 3), S_FALSE);
  EXPECT_EQ(upper->CanRoute(1, 0), S_FALSE);
  EXPECT_EQ(upper->CanRoute(2, 0), S_FALSE);
  EXPECT_EQ(upper->Route(0, 3), E_INVALIDARG);
  // The three routes use different inputs, so the board's record shows a mix-up of crossbars or
  // outputs.
  ASSERT_EQ(upper->Route(0, 2), S_OK);
  ASSERT_EQ(upper->Route(1, 4), S_OK);
  ASSERT_EQ(lower->Route(0, 1), S_OK);
  long routed = -1;
  EXPECT_EQ(upper->get_IsRoutedTo(0, &routed), S_OK);
  EXPECT_EQ(routed, 2);
  // The first argument picks the crossbar, 1 for the upper and 0 for the lower; the second is the
  // output.
  EXPECT_EQ(board->routedTo(1, 0), 2);
  EXPECT_EQ(board->routedTo(1, 1), 4);
  EXPECT_EQ(board->routedTo(0, 0), 1);
  EXPECT_EQ(upper->get_IsRoutedTo(2, &routed), E_INVALIDARG);

  // Upstream only reaches the tuner and its sound; downstream does not.
  CaptureGraphBuilder builder;
  for (const Guid* iid : {&IID_IAMTVTuner, &IID_IAMTuner, &IID_IAMTVAudio}) {
    void* p = nullptr;
    ASSERT_EQ(builder.FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, video.get(), *iid, &p), S_OK);
    // The void pointer holds the address of the interface asked for, so it has to be cast back to
    // that same type before the release.
    if (*iid == IID_IAMTVAudio)
      static_cast<IAMTVAudio*>(p)->Release();
    else if (*iid == IID_IAMTVTuner)
      static_cast<IAMTVTuner*>(p)->Release();
    else
      static_cast<IAMTuner*>(p)->Release();
    EXPECT_EQ(builder.FindInterface(&LOOK_DOWNSTREAM_ONLY, nullptr, video.get(), *iid, &p), E_NOINTERFACE);
  }
}

// Covers a full board, the default one with its tuner taken away, and two kinds without an analog
// input, where the walk upstream has nowhere to start.
TEST_F(SimAnalog, BoardsWithoutTunerOrAnalogInputHaveLessUpstream)
{
  struct Row {
    SimulatedAnalogBoard::Options options;
    bool analogIn;
    long upperInputs;
    bool tuner;
  };
  SimulatedAnalogBoard::Options noTuner;
  noTuner.tuner = false;
  // Without the tuner the upper crossbar loses two inputs, the tuner's video and its sound: 5
  // becomes 3. The input count is not looked at where there is no analog input.
  const Row rows[] = {
      {SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::Plain), true, 5, true},
      {noTuner, true, 3, false},
      {SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::NoAnalogInput), false, 0, false},
      {SimulatedAnalogBoard::OptionsOf(SimulatedAnalogBoard::Kind::TransportStream), false, 0, false},
  };
  CaptureGraphBuilder builder;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.options.friendlyName);
    ClearSimulatedDevices();
    auto board = add(r.options);
    FilterPtr video = bind(r.options.displayName);
    Pin* analogIn = pinOfCategory(video.get(), PIN_CATEGORY_ANALOGVIDEOIN);
    EXPECT_EQ(analogIn != nullptr, r.analogIn);
    if (analogIn) {
      Held<IAMCrossbar> lower(crossbarUpstreamOf(analogIn));
      Held<IAMCrossbar> upper(crossbarUpstreamOf(analogIn->ConnectedTo()->GetFilter()->GetPin(0)));
      long outs = 0, ins = 0;
      ASSERT_TRUE(upper);
      upper->get_PinCounts(&outs, &ins);
      EXPECT_EQ(ins, r.upperInputs);
    }
    // Stays null unless the tuner is found, which decides the release below.
    void* p = nullptr;
    EXPECT_EQ(builder.FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, video.get(), IID_IAMTVTuner, &p) == S_OK, r.tuner);
    if (p) static_cast<IAMTVTuner*>(p)->Release();
  }
}

// The steps build on each other: the channel left by one block decides the signal and the sound
// modes the next one expects.
TEST_F(SimAnalog, TheTunerKeepsItsChannelRangeModesAndWhatAutoTuneFound)
{
  auto board = add(SimulatedAnalogBoard::Kind::Qmx90);
  FilterPtr video = bind(board->options().displayName);
  CaptureGraphBuilder builder;
  void* p = nullptr;
  ASSERT_EQ(builder.FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, video.get(), IID_IAMTVTuner, &p), S_OK);
  Held<IAMTVTuner> tuner(static_cast<IAMTVTuner*>(p));
  ASSERT_EQ(builder.FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, video.get(), IID_IAMTVAudio, &p), S_OK);
  Held<IAMTVAudio> tvAudio(static_cast<IAMTVAudio*>(p));

  long lo = 0, hi = 0;
  ASSERT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
  struct ChannelRow {
    long channel;
    HRESULT hr;
    long now;
  };
  // Refused channels leave the starting channel 2 in place. 69 is the highest accepted, and the
  // last row leaves the tuner on 4, which has no signal, as the checks after the loop need.
  for (const ChannelRow& r : {ChannelRow{1, E_INVALIDARG, 2}, ChannelRow{70, E_INVALIDARG, 2},
                              ChannelRow{69, S_OK, 69}, ChannelRow{4, S_OK, 4}}) {
    EXPECT_EQ(tuner->put_Channel(r.channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), r.hr) << r.channel;
    long ch = 0, v = 0, a = 0;
    EXPECT_EQ(tuner->get_Channel(&ch, &v, &a), S_OK);
    EXPECT_EQ(ch, r.now);
  }
  long strength = 9;
  EXPECT_EQ(tuner->SignalPresent(&strength), S_OK);
  EXPECT_EQ(strength, AMTUNER_NOSIGNAL);
  long modes = 0;
  EXPECT_EQ(tvAudio->GetAvailableTVAudioModes(&modes), S_OK);
  EXPECT_EQ(modes, AMTVAUDIO_MODE_MONO);

  // A scan finds the channels with a signal; storing keeps them.
  std::set<long> found;
  // Runs past both ends of the range, so 0, 1 and 70 to 99 must be refused while 2 to 69 are
  // scanned.
  for (long ch = 0; ch <= 99; ++ch) {
    long signal = -1;
    const HRESULT hr = tuner->AutoTune(ch, &signal);
    EXPECT_EQ(hr, ch >= 2 && ch <= 69 ? S_OK : E_INVALIDARG) << ch;
    if (hr == S_OK && signal) found.insert(ch);
  }
  EXPECT_EQ(found, (std::set<long>{3, 5, 12}));
  // AutoTune alone stores nothing; the channels it found reach the board's list only with
  // StoreAutoTune.
  EXPECT_TRUE(board->storedChannels().empty());
  EXPECT_EQ(tuner->StoreAutoTune(), S_OK);
  EXPECT_EQ(board->storedChannels(), found);
  // Channel 5 is one of those with a signal, so stereo joins mono in the sound modes.
  ASSERT_EQ(tuner->put_Channel(5, -1, -1), S_OK);
  EXPECT_EQ(tuner->SignalPresent(&strength), S_OK);
  EXPECT_EQ(strength, AMTUNER_SIGNALPRESENT);
  EXPECT_EQ(tvAudio->GetAvailableTVAudioModes(&modes), S_OK);
  EXPECT_EQ(modes, AMTVAUDIO_MODE_MONO | AMTVAUDIO_MODE_STEREO);
  long hz = 0;
  EXPECT_EQ(tuner->get_VideoFrequency(&hz), S_OK);
  // Channel 5 lies three steps of 6 MHz above channel 2 at 55.25 MHz, which makes 73.25 MHz. The
  // sound carrier is 4.5 MHz higher, at 77.75 MHz.
  EXPECT_EQ(hz, 55250000 + 3 * 6000000);
  EXPECT_EQ(tuner->get_AudioFrequency(&hz), S_OK);
  EXPECT_EQ(hz, 55250000 + 3 * 6000000 + 4500000);

  // Modes, country, inputs and sound modes.
  EXPECT_EQ(tuner->GetAvailableModes(&modes), S_OK);
  EXPECT_EQ(modes, AMTUNER_MODE_TV | AMTUNER_MODE_FM_RADIO);
  EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_DSS), E_INVALIDARG);
  EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_FM_RADIO), S_OK);
  EXPECT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
  // The channel range depends on the mode, so the radio's upper limit must differ from the 69 of
  // television.
  EXPECT_NE(hi, 69);
  EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_TV), S_OK);
  EXPECT_EQ(board->tunerMode(), AMTUNER_MODE_TV);
  EXPECT_EQ(tuner->put_CountryCode(44), S_OK);
  EXPECT_EQ(board->countryCode(), 44);
  EXPECT_EQ(tuner->put_CountryCode(0), E_INVALIDARG);
  long count = 0;
  EXPECT_EQ(tuner->get_NumInputConnections(&count), S_OK);
  // With two connections the valid indexes are 0 and 1; the calls below try 2 and -1 as the
  // nearest ones outside.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(tuner->put_InputType(1, TunerInputCable), S_OK);
  EXPECT_EQ(board->inputType(1), TunerInputCable);
  EXPECT_EQ(tuner->put_InputType(2, TunerInputCable), E_INVALIDARG);
  EXPECT_EQ(tuner->put_ConnectInput(1), S_OK);
  EXPECT_EQ(board->connectInput(), 1);
  EXPECT_EQ(tuner->put_ConnectInput(-1), E_INVALIDARG);
  EXPECT_EQ(tvAudio->put_TVAudioMode(AMTVAUDIO_MODE_LANG_C), E_INVALIDARG);
  // Language B is accepted although channel 5 listed only mono and stereo, so the setter is not
  // limited to the modes reported for a channel.
  EXPECT_EQ(tvAudio->put_TVAudioMode(AMTVAUDIO_MODE_LANG_B), S_OK);
  EXPECT_EQ(board->tvAudioMode(), AMTVAUDIO_MODE_LANG_B);
  long formats = 0;
  EXPECT_EQ(tuner->get_AvailableTVFormats(&formats), S_OK);
  EXPECT_TRUE(formats & AnalogVideo_PAL_B);
}

// Checks presence and absence alike, so an interface that a kind of board should not have fails
// the test too.
TEST_F(SimAnalog, EachKindOfBoardAnswersItsOwnControlInterfaces)
{
  using Kind = SimulatedAnalogBoard::Kind;
  struct Row {
    Kind kind;
    bool procAmp, camera, decoder, videoControl, compression, preview, videoPort;
  };
  // The transport-stream board answers video control alone, and only the Tarsus has preview and
  // video-port pins.
  const Row rows[] = {
      {Kind::Qmx80, true, true, true, true, true, false, false},
      {Kind::Tarsus, true, true, true, true, true, true, true},
      {Kind::NoAnalogInput, true, true, false, true, false, false, false},
      {Kind::TransportStream, false, false, false, true, false, false, false},
  };
  for (const Row& r : rows) {
    ClearSimulatedDevices();
    auto board = add(r.kind);
    SCOPED_TRACE(board->options().friendlyName);
    FilterPtr video = bind(board->options().displayName);
    Pin* capture = pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE);
    ASSERT_TRUE(capture);
    const std::pair<const Guid*, bool> expected[] = {
        {&IID_IAMVideoProcAmp, r.procAmp},       {&IID_IAMCameraControl, r.camera},
        {&IID_IAMAnalogVideoDecoder, r.decoder}, {&IID_IAMVideoControl, r.videoControl},
        {&IID_IAMVideoCompression, r.compression},
    };
    for (const auto& [iid, present] : expected) {
      void* p = nullptr;
      EXPECT_EQ(video->QueryInterface(*iid, &p) == S_OK, present) << GuidText(*iid);
      // The interface is part of the filter, so its count can be given back through the filter
      // without casting p to each of the five types.
      if (p) video->Release();
    }
    void* p = nullptr;
    // Compression is asked of the capture pin as well as of the filter, and both must agree with
    // the table.
    EXPECT_EQ(capture->QueryInterface(IID_IAMVideoCompression, &p) == S_OK, r.compression);
    if (p) capture->Release();
    EXPECT_EQ(pinOfCategory(video.get(), PIN_CATEGORY_PREVIEW) != nullptr, r.preview);
    EXPECT_EQ(pinOfCategory(video.get(), PIN_CATEGORY_VIDEOPORT) != nullptr, r.videoPort);
  }
}

TEST_F(SimAnalog, ControlsAnswerTheirRangesAndRefuseValuesOutsideThem)
{
  auto board = add(SimulatedAnalogBoard::Kind::Plain);
  FilterPtr video = bind(board->options().displayName);
  Held<IAMVideoProcAmp> procAmp(query<IAMVideoProcAmp>(video.get(), IID_IAMVideoProcAmp));
  Held<IAMCameraControl> camera(query<IAMCameraControl>(video.get(), IID_IAMCameraControl));
  Held<IAMAnalogVideoDecoder> decoder(query<IAMAnalogVideoDecoder>(video.get(), IID_IAMAnalogVideoDecoder));
  Held<IAMVideoControl> control(query<IAMVideoControl>(video.get(), IID_IAMVideoControl));
  ASSERT_TRUE(procAmp && camera && decoder && control);

  // Which properties have a range: proc amp 0..4, camera zoom and focus.
  std::string procAmpHas, cameraHas;
  // Each property that has a range adds its number to a string, so one comparison covers the
  // present and the missing ones. Camera properties end at 6, hence the limit in the second test.
  for (long prop = 0; prop <= 10; ++prop) {
    long mn, mx, st, df, fl;
    if (procAmp->GetRange(prop, &mn, &mx, &st, &df, &fl) == S_OK) procAmpHas += std::to_string(prop);
    if (prop <= 6 && camera->GetRange(prop, &mn, &mx, &st, &df, &fl) == S_OK) cameraHas += std::to_string(prop);
  }
  EXPECT_EQ(procAmpHas, "01234");
  EXPECT_EQ(cameraHas, "36");
  long mn, mx, st, df, fl;
  ASSERT_EQ(camera->GetRange(CameraControl_Focus, &mn, &mx, &st, &df, &fl), S_OK);
  // Focus can run automatically; zoom cannot, which is why Flags_Auto is refused for it below.
  EXPECT_EQ(fl, Flags_Auto | Flags_Manual);

  // One below the minimum is refused and the minimum itself is taken.
  EXPECT_EQ(procAmp->Set(VideoProcAmp_Hue, -181, Flags_Manual), E_INVALIDARG);
  EXPECT_EQ(procAmp->Set(VideoProcAmp_Hue, -180, Flags_Manual), S_OK);
  EXPECT_EQ(board->procAmp(VideoProcAmp_Hue), -180);
  EXPECT_EQ(camera->Set(CameraControl_Zoom, 401, Flags_Manual), E_INVALIDARG);
  // The same value 200 passes with the manual flag on the next line, so it is the flag that is
  // refused here.
  EXPECT_EQ(camera->Set(CameraControl_Zoom, 200, Flags_Auto), E_INVALIDARG);
  EXPECT_EQ(camera->Set(CameraControl_Zoom, 200, Flags_Manual), S_OK);
  long value = 0, flags = 0;
  EXPECT_EQ(camera->Get(CameraControl_Zoom, &value, &flags), S_OK);
  EXPECT_EQ(value, 200);
  EXPECT_EQ(procAmp->Get(VideoProcAmp_Hue, &value, &flags), S_OK);
  // Hue still has its value after the zoom was set: the two controls are stored apart.
  EXPECT_EQ(value, -180);

  // The decoder takes exactly one of its standards.
  long lines = 0;
  // Both bits are PAL variants, but the call sets one standard and not a mask. PAL 60 on the next
  // line is a single standard that this decoder does not offer.
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_PAL_B | AnalogVideo_PAL_G), E_INVALIDARG);
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_PAL_60), E_INVALIDARG);
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_SECAM_L), S_OK);
  EXPECT_EQ(board->tvFormat(), AnalogVideo_SECAM_L);
  EXPECT_EQ(decoder->get_NumberOfLines(&lines), S_OK);
  // The line count follows the standard just set: 625 for SECAM L, then 525 for NTSC.
  EXPECT_EQ(lines, 625);
  EXPECT_EQ(decoder->put_TVFormat(AnalogVideo_NTSC_M_J), S_OK);
  EXPECT_EQ(decoder->get_NumberOfLines(&lines), S_OK);
  EXPECT_EQ(lines, 525);
  // The tuner is routed at first, on a channel without a signal.
  long locked = 0;
  EXPECT_EQ(decoder->get_HorizontalLocked(&locked), S_OK);
  EXPECT_EQ(locked, OAFALSE);

  // Video control: the frame-rate list of a capability's size.
  Pin* capture = pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE);
  std::vector<int64_t> rates;
  EXPECT_EQ(control->GetFrameRateList(capture, 0, 176, 144, &rates), S_OK);
  // Frame intervals in 100 ns units, shortest first: 25, 20, 15 and 10 frames a second.
  EXPECT_EQ(rates, (std::vector<int64_t>{400000, 500000, 666667, 1000000}));
  EXPECT_EQ(control->GetFrameRateList(capture, 2, 352, 240, &rates), S_OK);
  // 10000000 / 333667 is about 29.97 frames a second, the NTSC rate that goes with 240 lines.
  EXPECT_EQ(rates.front(), 333667);
  // The size has to be that of the capability asked for: 352 x 288 is refused for capability 0,
  // whose size is 176 x 144. The next line has a good size and a capability index out of range.
  EXPECT_EQ(control->GetFrameRateList(capture, 0, 352, 288, &rates), E_INVALIDARG);
  EXPECT_EQ(control->GetFrameRateList(capture, 4, 176, 144, &rates), E_INVALIDARG);
  EXPECT_EQ(control->SetMode(capture, VideoControlFlag_FlipVertical), S_OK);
  EXPECT_EQ(board->videoControlMode(), VideoControlFlag_FlipVertical);
  EXPECT_EQ(control->SetMode(capture, VideoControlFlag_Trigger), E_INVALIDARG);
  EXPECT_EQ(control->SetMode(video->GetPin(0), 0), E_INVALIDARG); // the analog input

  ClearSimulatedDevices();
  SimulatedAnalogBoard::Options noList;
  noList.displayName = "@device:sim:no-rate-list";
  // A board may lack the list altogether, and then answers E_NOTIMPL even for a size that was good
  // above.
  noList.frameRateList = false;
  add(noList);
  FilterPtr other = bind(noList.displayName);
  Held<IAMVideoControl> otherControl(query<IAMVideoControl>(other.get(), IID_IAMVideoControl));
  ASSERT_TRUE(otherControl);
  EXPECT_EQ(otherControl->GetFrameRateList(pinOfCategory(other.get(), PIN_CATEGORY_CAPTURE), 0, 176, 144, &rates),
            E_NOTIMPL);
}

TEST_F(SimAnalog, StreamCapabilitiesCarryTheirRecords)
{
  auto board = add(SimulatedAnalogBoard::Kind::Tarsus);
  FilterPtr video = bind(board->options().displayName);
  // Only a kind of board with a sound companion can be used here, since its display name is read
  // through the companion options.
  FilterPtr audio = bind(board->options().companion->displayName);
  ASSERT_TRUE(video && audio);
  Held<IAMStreamConfig> vc(query<IAMStreamConfig>(pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE), IID_IAMStreamConfig));
  Held<IAMStreamConfig> pc(query<IAMStreamConfig>(pinOfCategory(video.get(), PIN_CATEGORY_PREVIEW), IID_IAMStreamConfig));
  Held<IAMStreamConfig> ac(query<IAMStreamConfig>(pinOfCategory(audio.get(), PIN_CATEGORY_CAPTURE), IID_IAMStreamConfig));
  ASSERT_TRUE(vc && pc && ac);
  // The video-port pin has no stream configuration.
  EXPECT_EQ(query<IAMStreamConfig>(pinOfCategory(video.get(), PIN_CATEGORY_VIDEOPORT), IID_IAMStreamConfig), nullptr);

  int count = 0, size = 0;
  ASSERT_EQ(vc->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 4);
  // The caller's buffer must hold this many bytes, as GetStreamCaps is given no length. The array
  // below matches it.
  EXPECT_EQ(size, 128);
  uint8_t record[128];
  MediaType mt;
  ASSERT_EQ(vc->GetStreamCaps(1, &mt, record), S_OK);
  VideoStreamConfigCaps caps;
  // Copied out because a byte array need not be aligned for the structure's 64-bit members.
  std::memcpy(&caps, record, sizeof caps);
  EXPECT_TRUE(caps.guid == FORMAT_VideoInfo);
  EXPECT_EQ(caps.MaxOutputSize.cx, 352);
  EXPECT_EQ(caps.MaxOutputSize.cy, 288);
  // Intervals in 100 ns units: about 60 frames a second at the short end and one frame a second at
  // the long end.
  EXPECT_EQ(caps.MinFrameInterval, 166666);
  EXPECT_EQ(caps.MaxFrameInterval, 10000000);
  EXPECT_TRUE(caps.VideoStandard & AnalogVideo_PAL_B);
  // The record's frame-interval words sit where the platform's do.
  int64_t minInterval = 0;
  // The GUID and the 32-bit words before this field take 100 bytes, and the alignment of a 64-bit
  // integer moves it to 104. Two intervals and two 32-bit bit rates then end the record at 128.
  std::memcpy(&minInterval, record + 104, 8);
  EXPECT_EQ(minInterval, 166666);
  // Four capabilities have the indexes 0 to 3. The end is reported with S_FALSE, so a loop that
  // tests only for failure would run on.
  EXPECT_EQ(vc->GetStreamCaps(4, &mt, record), S_FALSE);

  // The preview pin keeps a format of its own.
  ASSERT_EQ(pc->GetStreamCaps(1, &mt, nullptr), S_OK);
  ASSERT_EQ(pc->SetFormat(mt), S_OK);
  MediaType captureNow;
  vc->GetFormat(&captureNow);
  // Capability 1 was set on the preview pin only; the capture pin must still have its earlier
  // format.
  EXPECT_FALSE(captureNow.format == mt.format);

  ASSERT_EQ(ac->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 14);
  // A GUID of 16 bytes and nine 32-bit words: 16 + 36 = 52.
  EXPECT_EQ(size, 52);
  uint8_t audioRecord[52];
  ASSERT_EQ(ac->GetStreamCaps(3, &mt, audioRecord), S_OK);
  AudioStreamConfigCaps a;
  std::memcpy(&a, audioRecord, sizeof a);
  EXPECT_EQ(a.MaximumChannels, 2u);
  EXPECT_EQ(a.MinimumSampleFrequency, 11025u);
  EXPECT_EQ(a.MaximumBitsPerSample, 16u);
}

TEST_F(SimAnalog, FaultyDevicesAreListedButCannotListTypesOrBeBound)
{
  // The two boards are registered together, so each gets a display name of its own.
  SimulatedAnalogBoard::Options unlisted, unbound;
  unlisted.displayName = "@device:sim:unlisted";
  unlisted.typesListable = false;
  unbound.displayName = "@device:sim:unbound";
  unbound.bindable = false;
  add(unlisted);
  add(unbound);
  SimulatedAnalogAudio::Options audioUnlisted;
  audioUnlisted.typesListable = false;
  SimulatedAnalogAudio audio(audioUnlisted);
  AddSimulatedDevice(audio.device());

  // Both faulty boards are listed; the sound device belongs to another category and does not count
  // here.
  EXPECT_EQ(EnumerateCategory(DeviceCategory::VideoInputDevice).size(), 2u);
  FilterPtr f;
  EXPECT_NE(BindMoniker(unbound.displayName, &f), S_OK);
  IMoniker* m = nullptr;
  // The name still parses to a moniker, and only the binding fails, with the result pointer left
  // null.
  ASSERT_EQ(MkParseDisplayName(unbound.displayName, &m), S_OK);
  void* p = nullptr;
  EXPECT_NE(m->BindToObject(IID_IBaseFilter, &p), S_OK);
  EXPECT_EQ(p, nullptr);
  m->Release();

  for (const std::string& name : {unlisted.displayName, audioUnlisted.displayName}) {
    FilterPtr dev = bind(name);
    ASSERT_TRUE(dev);
    Pin* capture = pinOfCategory(dev.get(), PIN_CATEGORY_CAPTURE);
    // Starts with one entry, so the empty check below proves that a failed call clears the list.
    std::vector<MediaType> types{MediaType{}};
    EXPECT_EQ(EnumPinMediaTypes(capture, &types), E_FAIL) << name;
    EXPECT_TRUE(types.empty());
    // Its stream configuration still works.
    Held<IAMStreamConfig> config(query<IAMStreamConfig>(capture, IID_IAMStreamConfig));
    MediaType now;
    EXPECT_EQ(config->GetFormat(&now), S_OK);
  }
  // A working board for contrast: the same call succeeds and gives exactly one type.
  ClearSimulatedDevices();
  auto good = add(SimulatedAnalogBoard::Kind::Plain);
  FilterPtr dev = bind(good->options().displayName);
  std::vector<MediaType> types;
  EXPECT_EQ(EnumPinMediaTypes(pinOfCategory(dev.get(), PIN_CATEGORY_CAPTURE), &types), S_OK);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_TRUE(types[0].subtype == MEDIASUBTYPE_YUY2);
}

TEST_F(SimAnalog, TheMakersBoardsListTheirSoundCompanions)
{
  using Kind = SimulatedAnalogBoard::Kind;
  // The returned boards are not kept, as listing needs only the registered devices.
  for (Kind k : {Kind::Qmx80, Kind::Qmx90, Kind::Tarsus}) add(k);
  std::string video, audio;
  for (const Moniker& m : EnumerateCategory(DeviceCategory::VideoInputDevice)) video += m.friendlyName + ";";
  for (const Moniker& m : EnumerateCategory(DeviceCategory::AudioInputDevice)) audio += m.friendlyName + ";";
  // The names come in the order the boards were added, and the sound list in the same order, since
  // add registers each companion along with its board.
  EXPECT_EQ(video, "QMX 80 Video Capture;QMX 90 Video Capture;Ferrand Tarsus Video;");
  EXPECT_EQ(audio, "QMX 80 16 Audio Capture;QMX 90 16 Audio Capture;Ferrand Tarsus 16 Audio;");
}

TEST_F(SimAnalog, FramesArriveOnTheClockWithChosenDropsUntilTheBoardIsUnplugged)
{
  using Kind = SimulatedAnalogBoard::Kind;
  // With a manual clock, time passes only through AdvanceClock, so the number of frames is exact.
  SetClockManual(true);
  for (Kind kind : {Kind::Plain, Kind::TransportStream}) {
    ClearSimulatedDevices();
    auto board = add(kind);
    SCOPED_TRACE(board->options().friendlyName);
    FilterGraph g;
    FilterPtr video = bind(board->options().displayName);
    auto sink = std::make_shared<SampleSink>();
    ASSERT_EQ(g.AddFilter(video, "video"), S_OK);
    ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
    ASSERT_EQ(g.ConnectDirect(pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE), &sink->in, nullptr), S_OK);
    // Frames count from 0 and the choice is made before the run. Of the frames 0 to 4 the second
    // and the fourth are dropped.
    board->dropFrames({1, 3});
    ASSERT_TRUE(succeeded(g.Run()));
    // Frames fall at 0, 40, 80, 120 and 160 ms. Without 1 and 3, those at 0, 80 and 160 ms remain,
    // which are the times 0, 800000 and 1600000 expected below.
    AdvanceClock(200); // five frames at 25 a second
    board->deliverDue();
    {
      std::lock_guard<std::mutex> l(sink->lock);
      ASSERT_EQ(sink->samples.size(), 3u);
      EXPECT_EQ(sink->times, (std::vector<int64_t>{0, 800000, 1600000}));
      if (kind == Kind::Plain) {
        // The second sample shows picture 2, not 1: a drop leaves a gap and does not shift the
        // pictures after it.
        EXPECT_EQ(sink->samples[1], board->picture(2));
      } else {
        // A sample of the transport stream is seven packets of 188 bytes, and each packet starts
        // with the sync byte 0x47, so the second one is found at offset 188.
        ASSERT_EQ(sink->samples[1].size(), 188u * 7);
        EXPECT_EQ(sink->samples[1][0], 0x47);
        EXPECT_EQ(sink->samples[1][188], 0x47);
      }
    }
    Held<IAMDroppedFrames> dropped(
        query<IAMDroppedFrames>(pinOfCategory(video.get(), PIN_CATEGORY_CAPTURE), IID_IAMDroppedFrames));
    long n = 0;
    EXPECT_EQ(dropped->GetNumDropped(&n), S_OK);
    // Two dropped and three delivered account for the five frames.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(dropped->GetNumNotDropped(&n), S_OK);
    EXPECT_EQ(n, 3);

    board->unplug();
    long code = 0;
    intptr_t p1 = 0, p2 = 0;
    // The timeout is 0, so the event must already be queued when unplug returns.
    ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, EC_DEVICE_LOST);
    // The event names the lost filter by its Unknown address; the cast picks that same base,
    // without which the two numbers could differ.
    EXPECT_EQ(p1, reinterpret_cast<intptr_t>(static_cast<Unknown*>(video.get())));
    g.FreeEventParams(code, p1, p2);
    // Another 200 ms would bring five more frames from a board still plugged in; the sink must
    // stay at three samples.
    AdvanceClock(200);
    board->deliverDue();
    {
      std::lock_guard<std::mutex> l(sink->lock);
      EXPECT_EQ(sink->samples.size(), 3u);
    }
    g.Stop();
    // An unplugged device can neither be run again nor be bound by its name.
    EXPECT_FALSE(succeeded(video->Run(0)));
    FilterPtr again;
    EXPECT_NE(BindMoniker(board->options().displayName, &again), S_OK);
  }
  // The clock setting reaches beyond this test, so it is put back for those that follow.
  SetClockManual(false);
}

TEST_F(SimAnalog, TheCompanionSoundDeviceDeliversItsToneUntilUnplugged)
{
  SetClockManual(true);
  auto board = add(SimulatedAnalogBoard::Kind::Qmx80);
  // The board makes its sound companion itself, and the test needs that object to deliver and to
  // unplug.
  std::shared_ptr<SimulatedAnalogAudio> audio = board->companion();
  ASSERT_TRUE(audio);
  FilterGraph g;
  FilterPtr dev = bind(board->options().companion->displayName);
  auto sink = std::make_shared<SampleSink>();
  ASSERT_EQ(g.AddFilter(dev, "audio"), S_OK);
  ASSERT_EQ(g.AddFilter(sink, "sink"), S_OK);
  ASSERT_EQ(g.ConnectDirect(pinOfCategory(dev.get(), PIN_CATEGORY_CAPTURE), &sink->in, nullptr), S_OK);
  ASSERT_TRUE(succeeded(g.Run()));
  AdvanceClock(250);
  audio->deliverDue();
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> l(sink->lock);
    for (const auto& s : sink->samples) bytes += s.size();
    ASSERT_FALSE(sink->samples.empty());
    // 44.1 kHz stereo: the tone starts at 0 and rises.
    int16_t first[4];
    // Four 16-bit values are two stereo frames, left before right. The first frame is silent and
    // the second has the same positive value in both channels.
    std::memcpy(first, sink->samples[0].data(), sizeof first);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 0);
    EXPECT_GT(first[2], 0);
    EXPECT_EQ(first[2], first[3]);
  }
  // A quarter of a second at 44.1 kHz is 11025 frames of 4 bytes, 44100 bytes in all, however they
  // are split into samples.
  EXPECT_EQ(bytes, size_t(44100 / 4) * 4);
  audio->unplug();
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_DEVICE_LOST);
  g.FreeEventParams(code, p1, p2);
  g.Stop();
  SetClockManual(false);
}

// Puts the same calls to an input with every control and to one with few, then reads the first
// one's settings from the device.
TEST_F(SimAnalog, MixerInputsKeepTheirSettingsWithinTheirRanges)
{
  SimulatedAnalogAudio::Options o;
  SimulatedMixerInput plain{"Line In"};
  SimulatedMixerInput bare{"Microphone"};
  bare.hasMono = bare.hasLoudness = bare.hasPan = false;
  // A range of 0 means the control does not exist, so the treble and bass calls on this input
  // answer E_NOTIMPL.
  bare.trebleRange = bare.bassRange = 0;
  o.inputs = {plain, bare};
  SimulatedAnalogAudio audio(o);
  AddSimulatedDevice(audio.device());
  FilterPtr dev = bind(o.displayName);
  ASSERT_TRUE(dev);
  std::vector<std::string> names;
  // Pins that are not mixer inputs give null from query and are passed over, which leaves the two
  // inputs in their order.
  for (int i = 0; i < dev->GetPinCount(); ++i)
    if (Held<IAMAudioInputMixer> m{query<IAMAudioInputMixer>(dev->GetPin(i), IID_IAMAudioInputMixer)})
      names.push_back(dev->GetPin(i)->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Line In", "Microphone"}));

  Pin* line = nullptr;
  Pin* mic = nullptr;
  ASSERT_EQ(dev->FindPin("Line In", &line), S_OK);
  ASSERT_EQ(dev->FindPin("Microphone", &mic), S_OK);
  // FindPin returns counted pins, so they are handed to Held for release; pins from GetPin are
  // not.
  Held<Pin> holdLine(line), holdMic(mic);
  Held<IAMAudioInputMixer> a(query<IAMAudioInputMixer>(line, IID_IAMAudioInputMixer));
  Held<IAMAudioInputMixer> b(query<IAMAudioInputMixer>(mic, IID_IAMAudioInputMixer));
  ASSERT_TRUE(a && b);

  struct Row {
    const char* what;
    std::function<HRESULT(IAMAudioInputMixer*)> call;
    HRESULT full, bare;
  };
  // Which check comes first shows on the bare input. Pan 2 is E_INVALIDARG there, because the
  // fixed limit is tested before the control's presence; treble 13 is E_NOTIMPL, because without
  // the control there is no range to test against.
  const Row rows[] = {
      {"enable", [](IAMAudioInputMixer* m) { return m->put_Enable(true); }, S_OK, S_OK},
      {"mono", [](IAMAudioInputMixer* m) { return m->put_Mono(true); }, S_OK, E_NOTIMPL},
      {"loudness", [](IAMAudioInputMixer* m) { return m->put_Loudness(true); }, S_OK, E_NOTIMPL},
      {"mix 0.25", [](IAMAudioInputMixer* m) { return m->put_MixLevel(0.25); }, S_OK, S_OK},
      {"mix 1.5", [](IAMAudioInputMixer* m) { return m->put_MixLevel(1.5); }, E_INVALIDARG, E_INVALIDARG},
      {"pan -0.5", [](IAMAudioInputMixer* m) { return m->put_Pan(-0.5); }, S_OK, E_NOTIMPL},
      {"pan 2", [](IAMAudioInputMixer* m) { return m->put_Pan(2); }, E_INVALIDARG, E_INVALIDARG},
      {"treble 6", [](IAMAudioInputMixer* m) { return m->put_TrebleLevel(6); }, S_OK, E_NOTIMPL},
      {"treble 13", [](IAMAudioInputMixer* m) { return m->put_TrebleLevel(13); }, E_INVALIDARG, E_NOTIMPL},
      {"bass -12", [](IAMAudioInputMixer* m) { return m->put_BassLevel(-12); }, S_OK, E_NOTIMPL},
      {"treble range", [](IAMAudioInputMixer* m) { double r; return m->get_TrebleRange(&r); }, S_OK, E_NOTIMPL},
      {"bass range", [](IAMAudioInputMixer* m) { double r; return m->get_BassRange(&r); }, S_OK, E_NOTIMPL},
  };
  // The order of the rows matters: mix, pan and treble each get a good value and then a bad one,
  // so the settings read afterwards prove that a refused value changes nothing.
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(a.p), r.full) << r.what;
    EXPECT_EQ(r.call(b.p), r.bare) << r.what;
  }
  const SimulatedMixerInput now = audio.input(0);
  EXPECT_TRUE(now.enabled && now.mono && now.loudness);
  // 0.25 and -0.5 are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(now.mixLevel, 0.25);
  EXPECT_EQ(now.pan, -0.5);
  EXPECT_EQ(now.trebleLevel, 6);
  EXPECT_EQ(now.bassLevel, -12);
  bool on = false;
  EXPECT_EQ(b->get_Enable(&on), S_OK);
  EXPECT_TRUE(on);
  // Turning the first input off must leave the second one on: the inputs are not exclusive.
  EXPECT_EQ(a->put_Enable(false), S_OK);
  EXPECT_FALSE(audio.input(0).enabled);
  EXPECT_TRUE(audio.input(1).enabled);
}
