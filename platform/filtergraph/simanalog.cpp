// The simulated analog boards and sound devices: a video capture filter
// with its chain of two crossbars, the TV tuner and TV audio upstream, the
// decoder, picture and camera controls, compression and video control; a
// transport-stream device; sound devices whose input pins carry mixer
// settings.
#include "klids.h"
#include "simboard.h"

#include <algorithm>
#include <cmath>

namespace fg {

namespace {

// One mask with three uses: what the decoder and the tuner report as available, what put_TVFormat
// accepts, and the standards given in the stream capabilities.
constexpr long kDecoderFormats = AnalogVideo_NTSC_M | AnalogVideo_NTSC_M_J | AnalogVideo_PAL_B | AnalogVideo_PAL_D |
                                 AnalogVideo_PAL_G | AnalogVideo_PAL_H | AnalogVideo_PAL_I | AnalogVideo_PAL_M |
                                 AnalogVideo_PAL_N | AnalogVideo_SECAM_B | AnalogVideo_SECAM_D |
                                 AnalogVideo_SECAM_G | AnalogVideo_SECAM_K | AnalogVideo_SECAM_L;
constexpr long kTunerModes = AMTUNER_MODE_TV | AMTUNER_MODE_FM_RADIO;
// FM channels in units of 100 kHz.
constexpr long kFmMin = 875, kFmMax = 1080;
// Reported as the hardware's modes and used by put_TVAudioMode to refuse other bits.
constexpr long kTvAudioModes = AMTVAUDIO_MODE_MONO | AMTVAUDIO_MODE_STEREO | AMTVAUDIO_MODE_LANG_A |
                               AMTVAUDIO_MODE_LANG_B;
constexpr int kTunerInputs = 2;
// MPEG-2 transport packets a frame period carries.
constexpr int kPacketBytes = 188, kPacketsPerFrame = 7;

// Both ends of min to max are allowed values. The step is reported to callers, but the setters
// test just the two ends.
struct Range {
  long min, max, step, def, flags;
};
// Brightness, contrast, hue, saturation, sharpness.
constexpr Range kProcAmp[] = {{0, 10000, 1, 5000, Flags_Manual},
                              {0, 10000, 1, 5000, Flags_Manual},
                              {-180, 180, 1, 0, Flags_Manual},
                              {0, 10000, 1, 5000, Flags_Manual},
                              {0, 100, 5, 50, Flags_Manual}};
// The board's state initialises its settings entry by entry from this table. A new entry here
// needs one there too, or its setting starts at 0 instead of its default.
constexpr int kProcAmpCount = int(std::size(kProcAmp));
// Camera control: zoom and focus only (the others are absent).
constexpr Range kZoom{100, 400, 10, 100, Flags_Manual};
// Focus is the one property that can run by itself, so the board stores flags for focus and none
// for zoom.
constexpr Range kFocus{0, 255, 1, 128, Flags_Auto | Flags_Manual};
// Null doubles as the test for an absent property: GetRange, Set and Get refuse whatever has no
// range here.
const Range* cameraRange(long property)
{
  return property == CameraControl_Zoom ? &kZoom : property == CameraControl_Focus ? &kFocus : nullptr;
}

// Frame durations the video control lists for a frame size of 25 or 30 fps.
const std::vector<int64_t> kRates25 = {400000, 500000, 666667, 1000000};
// In units of 100 ns: 333667 is 33.3667 ms, about 29.97 frames a second, and 400000 in the list
// above is 40 ms, or 25. The shortest duration must stay first in both lists, because
// GetMaxAvailableFrameRate returns the front.
const std::vector<int64_t> kRates30 = {333667, 500000, 666667, 1000000};

// Wires inside the board have a major type and no format. The major type alone keeps video and
// sound wires apart.
MediaType wireType(bool audio)
{
  MediaType mt;
  mt.majortype = audio ? kAnalogAudioWire : kAnalogVideoWire;
  mt.formattype = FORMAT_None;
  return mt;
}

// A sample has a fixed size of 188 * 7 = 1316 bytes. The stride form differs from the plain one in
// its subtype alone; the packets are built the same way.
MediaType transportType(bool stride)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = stride ? MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE : MEDIASUBTYPE_MPEG2_TRANSPORT;
  mt.formattype = FORMAT_None;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = kPacketBytes * kPacketsPerFrame;
  return mt;
}

// A pin of a wire inside the board.
class WirePin : public Pin, public PinCategoryProperty {
public:
  // The category is the null id except for the analog video input, which callers find by it. The
  // sound flag fixes the one media type that the pin offers and accepts.
  WirePin(Filter* f, std::string name, PinDirection dir, bool audio, Guid category = GUID_NULL)
      : Pin(f, std::move(name), dir), m_audio(audio), m_category(category)
  {
  }
  // Overridden so that a call through either base class reaches the one count kept by Pin.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return m_category; }
  std::vector<MediaType> EnumMediaTypes() override { return {wireType(m_audio)}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == wireType(m_audio).majortype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

private:
  bool m_audio;
  Guid m_category;
};

// Takes the kind of wire from the output's first offered type, so `out` must offer at least one,
// as WirePin does. An input of the other kind refuses the type, so video cannot be wired to sound.
HRESULT wire(Pin* out, Pin* in)
{
  const MediaType mt = wireType(out->EnumMediaTypes().front().majortype == kAnalogAudioWire);
  return out->Connect(in, &mt);
}

} // namespace

// --- the sound device ------------------------------------------------------------------------

namespace {
// Declared ahead because the device's state keeps weak pointers to its filters, while the filters
// are built on that state.
class AudioCaptureFilter;
}

// The state of one sound device, shared by the device object, its bind function and the filters
// and pins made from it; it lives until the last of them is gone. The lock guards format, inputs,
// lost and filters. The options and the number of inputs are set by the constructor and do not
// change later, so they are read without it.
struct SimulatedAnalogAudio::Impl {
  mutable std::recursive_mutex lock;
  Options options;
  std::vector<SimulatedMixerInput> inputs;
  MediaType format = sim::pcmType(44100, 2);
  bool lost = false;
  // Weak, because each filter holds this state: strong pointers both ways would keep both alive
  // forever.
  std::vector<std::weak_ptr<AudioCaptureFilter>> filters;
};

namespace {

using AudioPtr = std::shared_ptr<SimulatedAnalogAudio::Impl>;

// The format belongs to the device and not to the pin: setting it on one filter's pin changes what
// the pins of other filters of the same device offer. Samples leave through send, called by the
// filter's deliverDue.
class AudioCapturePin : public BaseOutputPin,
                        public IAMStreamConfig,
                        public PinCategoryProperty,
                        public IPinTypeList {
public:
  AudioCapturePin(Filter* f, AudioPtr dev) : BaseOutputPin(f, "Capture"), m_dev(std::move(dev)) {}
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }
  // Returns a copy made under the lock, so the caller can work on it while another thread sets a
  // new format.
  MediaType format() const
  {
    std::lock_guard<std::recursive_mutex> g(m_dev->lock);
    return m_dev->format;
  }
  std::vector<MediaType> EnumMediaTypes() override { return {format()}; }
  HRESULT ListMediaTypes(std::vector<MediaType>* types) override
  {
    if (!types) return E_POINTER;
    // This failure goes with GetInterface below, which gives out the listing interface just for
    // devices whose types cannot be listed.
    if (!m_dev->options.typesListable) return E_FAIL;
    *types = EnumMediaTypes();
    return S_OK;
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // The whole format block is compared, so 44100 Hz mono is refused while the device stands at
    // 44100 Hz stereo. Another format has to be chosen by SetFormat before connecting.
    const MediaType have = format();
    return mt.majortype == have.majortype && mt.subtype == have.subtype && mt.format == have.format
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetFormat(const MediaType& mt) override
  {
    // A connected pin has agreed on its type with the other side, so the format may change only
    // before the connection.
    if (ConnectedTo()) return VFW_E_WRONG_STATE;
    MediaType set;
    // What is stored is the type that audioFormatOf fills in, not the caller's own.
    if (!sim::audioFormatOf(mt, &set)) return VFW_E_INVALIDMEDIATYPE;
    std::lock_guard<std::recursive_mutex> g(m_dev->lock);
    m_dev->format = set;
    return S_OK;
  }
  HRESULT GetFormat(MediaType* mt) override { return mt ? (*mt = format(), S_OK) : E_POINTER; }
  HRESULT GetNumberOfCapabilities(int* count) override
  {
    return count ? (*count = int(std::size(sim::kAudioRates)) * 2, S_OK) : E_POINTER;
  }
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    // Two entries for each rate: index / 2 picks the rate and index % 2 the channels, so entries 0
    // and 1 are the first rate in mono and in stereo. S_FALSE marks the end of the list for a
    // caller who counts up.
    if (index < 0 || index >= int(std::size(sim::kAudioRates)) * 2) return S_FALSE;
    *mt = sim::pcmType(sim::kAudioRates[index / 2], 1 + index % 2);
    return S_OK;
  }
  // The overrides with fewer arguments hide the inherited overloads of the same name, so this form
  // is declared again and passed to the interface's own version.
  HRESULT GetNumberOfCapabilities(int* count, int* size) override { return IAMStreamConfig::GetNumberOfCapabilities(count, size); }
  HRESULT GetStreamCaps(int index, MediaType* mt, uint8_t* caps) override
  {
    return IAMStreamConfig::GetStreamCaps(index, mt, caps);
  }
  HRESULT send(const uint8_t* data, size_t size, int64_t start, int64_t end)
  {
    return sim::sendSample(this, data, size, start, end);
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // With listable types the listing interface is denied and the types are had from
    // EnumMediaTypes. Otherwise it is given out, and ListMediaTypes then answers E_FAIL.
    if (iid == IID_IPinTypeList && m_dev->options.typesListable) return nullptr;
    return Pin::GetInterface(iid);
  }
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    // A tenth of a second of 48000 Hz, 16-bit stereo: 48000 * 4 / 10 = 19200 bytes. deliverDue
    // sends at most a tenth of a second at once, which is 4410 * 4 = 17640 bytes at 44100 Hz
    // stereo.
    props->cbBuffer = 48000 * 4 / 10;
  }

private:
  AudioPtr m_dev;
};

// An input of the sound device's mixer.
class MixerPin : public Pin, public IAMAudioInputMixer, public PinCategoryProperty {
public:
  // The base class is initialised first, so the name is read from `dev` before `dev` is moved into
  // the member. The index must be that of an existing input; it is not checked here or later.
  MixerPin(Filter* f, AudioPtr dev, int index)
      : Pin(f, dev->inputs[size_t(index)].name, PinDirection::Input), m_dev(std::move(dev)), m_index(index)
  {
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == kAnalogAudioWire ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT put_Enable(bool on) override
  {
    return with([&](SimulatedMixerInput& in) { in.enabled = on; return S_OK; });
  }
  HRESULT get_Enable(bool* on) override
  {
    if (!on) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { *on = in.enabled; return S_OK; });
  }
  HRESULT put_Mono(bool mono) override
  {
    // A control that the input lacks answers E_NOTIMPL to both the put and the get call and leaves
    // the caller's value untouched.
    return with([&](SimulatedMixerInput& in) { return in.hasMono ? (in.mono = mono, S_OK) : E_NOTIMPL; });
  }
  HRESULT get_Mono(bool* mono) override
  {
    if (!mono) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.hasMono ? (*mono = in.mono, S_OK) : E_NOTIMPL; });
  }
  HRESULT put_Loudness(bool on) override
  {
    return with([&](SimulatedMixerInput& in) { return in.hasLoudness ? (in.loudness = on, S_OK) : E_NOTIMPL; });
  }
  HRESULT get_Loudness(bool* on) override
  {
    if (!on) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.hasLoudness ? (*on = in.loudness, S_OK) : E_NOTIMPL; });
  }
  HRESULT put_MixLevel(double level) override
  {
    // Automatic gain is a marker outside the range 0 to 1 and is let through by itself. Written as
    // a negated range test, the condition also refuses a value that is not a number.
    if (level != AMF_AUTOMATICGAIN && !(level >= 0.0 && level <= 1.0)) return E_INVALIDARG;
    return with([&](SimulatedMixerInput& in) { in.mixLevel = level; return S_OK; });
  }
  HRESULT get_MixLevel(double* level) override
  {
    if (!level) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { *level = in.mixLevel; return S_OK; });
  }
  HRESULT put_Pan(double pan) override
  {
    // Tested before the device is asked, so a value out of range gives E_INVALIDARG even on an
    // input without pan.
    if (!(pan >= -1.0 && pan <= 1.0)) return E_INVALIDARG;
    return with([&](SimulatedMixerInput& in) { return in.hasPan ? (in.pan = pan, S_OK) : E_NOTIMPL; });
  }
  HRESULT get_Pan(double* pan) override
  {
    if (!pan) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.hasPan ? (*pan = in.pan, S_OK) : E_NOTIMPL; });
  }
  HRESULT put_TrebleLevel(double db) override
  {
    // Treble and bass share setLevel: the range is one number of decibels, allowed in both
    // directions, and a range of 0 means that the control is missing.
    return with([&](SimulatedMixerInput& in) { return setLevel(in.trebleRange, &in.trebleLevel, db); });
  }
  HRESULT get_TrebleLevel(double* db) override
  {
    if (!db) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.trebleRange > 0 ? (*db = in.trebleLevel, S_OK) : E_NOTIMPL; });
  }
  HRESULT get_TrebleRange(double* db) override
  {
    if (!db) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.trebleRange > 0 ? (*db = in.trebleRange, S_OK) : E_NOTIMPL; });
  }
  HRESULT put_BassLevel(double db) override
  {
    return with([&](SimulatedMixerInput& in) { return setLevel(in.bassRange, &in.bassLevel, db); });
  }
  HRESULT get_BassLevel(double* db) override
  {
    if (!db) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.bassRange > 0 ? (*db = in.bassLevel, S_OK) : E_NOTIMPL; });
  }
  HRESULT get_BassRange(double* db) override
  {
    if (!db) return E_POINTER;
    return with([&](SimulatedMixerInput& in) { return in.bassRange > 0 ? (*db = in.bassRange, S_OK) : E_NOTIMPL; });
  }

private:
  // The one way from the pin's methods to the settings: takes the lock, refuses reads and writes
  // alike once the device is lost, then runs the function on this pin's input. Arguments are
  // checked before it, so a bad argument is reported even by a lost device.
  template <class F> HRESULT with(F f)
  {
    std::lock_guard<std::recursive_mutex> g(m_dev->lock);
    if (m_dev->lost) return E_FAIL;
    return f(m_dev->inputs[size_t(m_index)]);
  }
  static HRESULT setLevel(double range, double* level, double db)
  {
    if (range <= 0) return E_NOTIMPL;
    // With a range of 12, for example, -12 and 12 are accepted and 12.5 is not. The negated form
    // also refuses a value that is not a number.
    if (!(db >= -range && db <= range)) return E_INVALIDARG;
    *level = db;
    return S_OK;
  }
  AudioPtr m_dev;
  int m_index;
};

// Turns elapsed time into sound: deliverDue works out how many sample frames should have been sent
// since the run began and sends what is missing. It can be called through the device as well as by
// the live filter's thread, so a delivery holds the deliver lock.
class AudioCaptureFilter : public sim::LiveFilter {
public:
  // The pins are built from m_dev and not from `dev`, which is empty after the move. This relies
  // on m_dev being declared before m_capture, since members are initialised in the order of their
  // declaration.
  explicit AudioCaptureFilter(AudioPtr dev) : m_dev(std::move(dev)), m_capture(this, m_dev)
  {
    for (size_t i = 0; i < m_dev->inputs.size(); ++i)
      m_inputs.push_back(std::make_unique<MixerPin>(this, m_dev, int(i)));
  }
  // Stopped here, while the pins still exist: after this destructor the members that deliverDue
  // uses are gone.
  ~AudioCaptureFilter() override { stopThread(); }
  int GetPinCount() override { return 1 + int(m_inputs.size()); }
  // The mixer's inputs, then the capture pin.
  Pin* GetPin(int n) override
  {
    if (n >= 0 && n < int(m_inputs.size())) return m_inputs[size_t(n)].get();
    return n == int(m_inputs.size()) ? &m_capture : nullptr;
  }
  void deliverDue() override
  {
    // One delivery at a time, so two callers cannot both read the same m_sent and send a stretch
    // twice.
    std::lock_guard<std::mutex> d(m_deliverLock);
    if (!delivering() || !m_capture.ConnectedTo() || lost()) return;
    WaveFormatEx wf;
    m_capture.format().getFormat(&wf);
    const int rate = int(wf.nSamplesPerSec), channels = wf.nChannels;
    // Counted in sample frames, from time in units of 100 ns. After 0.25 s at 44100 Hz, 2500000 *
    // 44100 / 10000000 = 11025 frames are due; they go out as 4410, 4410 and 2205.
    const int64_t due = elapsed() * rate / kUnits;
    while (m_sent < due) {
      const int64_t n = std::min<int64_t>(due - m_sent, rate / 10);
      const std::vector<int16_t> pcm = sim::tone(m_sent, n, channels, rate);
      // Both times come from the running total and not from the previous time, so rounding does
      // not add up and the end of one buffer equals the start of the next. At 44100 Hz the second
      // full buffer runs from 1000000 to 2000000.
      const int64_t start = m_sent * kUnits / rate, end = (m_sent + n) * kUnits / rate;
      m_sent += n;
      // The size is in bytes: the vector holds 16-bit values, with the channels counted in.
      m_capture.send(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, start, end);
    }
  }

protected:
  bool lost() const override
  {
    std::lock_guard<std::recursive_mutex> g(m_dev->lock);
    return m_dev->lost;
  }
  // Sound and time stamps of every run begin at 0 again.
  void runStarted() override { m_sent = 0; }

private:
  // Must stay ahead of m_capture, which is constructed from it.
  AudioPtr m_dev;
  AudioCapturePin m_capture;
  std::vector<std::unique_ptr<MixerPin>> m_inputs;
  int64_t m_sent = 0;
};

// A filter outside a graph has nobody to tell. The pointer passes through Unknown so that the
// receiver can turn the number back into that type; the 0 says that the device went away rather
// than came back.
void notifyLost(Filter* f)
{
  if (f->Graph()) f->Graph()->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<Unknown*>(f)), 0);
}

} // namespace

SimulatedAnalogAudio::SimulatedAnalogAudio() : SimulatedAnalogAudio(Options{}) {}

SimulatedAnalogAudio::SimulatedAnalogAudio(const Options& options) : d(std::make_shared<Impl>())
{
  // The inputs are copied out of the options: the mixer pins change the copy, while the options
  // keep the values that the device started with.
  d->options = options;
  d->inputs = options.inputs;
}

SimulatedAnalogAudio::~SimulatedAnalogAudio() = default;

SimulatedDevice SimulatedAnalogAudio::device()
{
  SimulatedDevice dev;
  dev.category = DeviceCategory::AudioInputDevice;
  dev.displayName = d->options.displayName;
  dev.friendlyName = d->options.friendlyName;
  // The path ends in what follows the last colon of the display name: "@device:sim:qmx90-audio"
  // gives "sim#audio#qmx90-audio". Without a colon, rfind gives npos, adding 1 wraps to 0, and the
  // whole name is used.
  dev.devicePath = "sim#audio#" + d->options.displayName.substr(d->options.displayName.rfind(':') + 1);
  dev.description = "Simulated sound capture device";
  dev.hasExtDevice = false;
  // The bind function holds the state and not `this`, so a device description stays usable after
  // the SimulatedAnalogAudio object is gone.
  const AudioPtr dv = d;
  dev.bind = [dv](FilterPtr* out) -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(dv->lock);
    if (!dv->options.bindable || dv->lost) return VFW_E_NOT_FOUND;
    auto f = std::make_shared<AudioCaptureFilter>(dv);
    // Entries of filters that no longer exist are cleared out at each bind, which keeps the list
    // from growing with every filter made.
    dv->filters.erase(std::remove_if(dv->filters.begin(), dv->filters.end(), [](auto& w) { return w.expired(); }),
                      dv->filters.end());
    dv->filters.push_back(f);
    *out = f;
    return S_OK;
  };
  return dev;
}

SimulatedMixerInput SimulatedAnalogAudio::input(int n) const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  // An index without an input gives a default entry rather than an error.
  return n >= 0 && n < int(d->inputs.size()) ? d->inputs[size_t(n)] : SimulatedMixerInput{};
}

MediaType SimulatedAnalogAudio::format() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->format;
}

// Sends what is due on all living filters at the caller's moment, besides what their own threads
// deliver.
void SimulatedAnalogAudio::deliverDue()
{
  std::vector<std::shared_ptr<AudioCaptureFilter>> running;
  {
    // Only the collecting is done under the device's lock. A filter's deliverDue takes its deliver
    // lock first and the device's lock second, so calling it with the device's lock held would
    // take the two in the opposite order and could deadlock.
    std::lock_guard<std::recursive_mutex> g(d->lock);
    for (auto& w : d->filters)
      if (auto f = w.lock()) running.push_back(f);
  }
  for (auto& f : running) f->deliverDue();
}

void SimulatedAnalogAudio::unplug()
{
  std::vector<std::shared_ptr<AudioCaptureFilter>> filters;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    // The flag is set once and not cleared, so a second call sends no second notice. From here on
    // bind, the mixer calls and the delivery refuse to work.
    if (d->lost) return;
    d->lost = true;
    for (auto& w : d->filters)
      if (auto f = w.lock()) filters.push_back(f);
  }
  // The graphs are told after the lock is released, as a handler may call back into the device.
  // The shared pointers keep the filters alive until then.
  for (auto& f : filters) notifyLost(f.get());
}

// --- the board ------------------------------------------------------------------------------------

namespace {
class AnalogVideoFilter;
}

// The state of one board, shared by the board object, its bind function and all filters and pins
// made from it, including the chain. In `route`, row 0 is the crossbar next to the decoder and row
// 1 the one above it; column 0 is the video output and column 1 the sound output. The defaults
// lead the tuner's picture (upper input 0) and sound (upper input 3) down to the decoder by the
// lower inputs 0 and 2.
struct SimulatedAnalogBoard::Impl {
  mutable std::recursive_mutex lock;
  Options options;
  MediaType video, preview;
  long tvFormat = AnalogVideo_NTSC_M;
  // [level][output]: the input routed there.
  long route[2][2] = {{0, 2}, {0, 3}};
  long channel = 2, country = 1, tuningSpace = 0, mode = AMTUNER_MODE_TV, connectInput = 0;
  long inputType[kTunerInputs] = {TunerInputAntenna, TunerInputAntenna};
  // AutoTune collects channels in `found`; they become visible outside through `stored` when
  // StoreAutoTune copies them.
  std::set<long> found, stored;
  long tvAudioMode = AMTVAUDIO_MODE_STEREO;
  // Indexed by the property number, like kProcAmp.
  long procAmp[kProcAmpCount] = {kProcAmp[0].def, kProcAmp[1].def, kProcAmp[2].def, kProcAmp[3].def,
                                 kProcAmp[4].def};
  long zoom = kZoom.def, focus = kFocus.def, focusFlags = Flags_Auto;
  long vcMode = 0, vcrLocking = OAFALSE, outputEnable = OATRUE;
  // Frame numbers to leave out. Entries are kept after use, and numbering starts again at 0 with
  // each run, so the same numbers are dropped in the next run too.
  std::set<int64_t> drops;
  // Counts the pictures built for sending, over all filters and runs; starting a run does not
  // reset it.
  int64_t delivered = 0;
  bool lost = false;
  std::shared_ptr<SimulatedAnalogAudio> companion;
  std::vector<std::weak_ptr<AnalogVideoFilter>> filters;

  bool transport() const { return options.output != Output::Yuy2; }
  // The tuner's picture passes two switches: the upper crossbar must lead its input 0 to its video
  // output, and the lower one its input 0, which that output feeds, to the decoder.
  bool tunerRouted() const { return options.tuner && route[0][0] == 0 && route[1][0] == 0; }
  // Composite and S-video inputs count as having a signal at all times. The channel matters just
  // while the tuner is routed through.
  bool signal() const { return !tunerRouted() || options.signalChannels.count(channel) > 0; }
};

namespace {

using BoardPtr = std::shared_ptr<SimulatedAnalogBoard::Impl>;
using Output = SimulatedAnalogBoard::Output;

// Runs a function on the board's state under its lock and returns the result by value, so what the
// caller gets is a copy that needs no lock. The lock is recursive: a function that already holds
// it may come here again.
template <class F> auto locked(const BoardPtr& b, F f)
{
  std::lock_guard<std::recursive_mutex> g(b->lock);
  return f(*b);
}

// A pin of a crossbar; its place among the crossbar's inputs or outputs is
// its crossbar index.
struct XbarPin {
  const char* name;
  long type, related;
};

// One class for both crossbars. The routing is kept in the board's state, in the row given by
// m_level, so a filter made later for the same board finds the routes as they were left.
class CrossbarFilter : public Filter, public IAMCrossbar {
public:
  CrossbarFilter(BoardPtr board, int level, std::vector<XbarPin> inputs, std::vector<XbarPin> outputs)
      : m_board(std::move(board)), m_level(level), m_in(std::move(inputs)), m_out(std::move(outputs))
  {
    // All inputs come before all outputs in m_pins; output() relies on this when it skips
    // m_in.size() entries. Connector types from PhysConn_Audio_Tuner upwards are sound, lower ones
    // video.
    for (const XbarPin& p : m_in)
      m_pins.push_back(std::make_unique<WirePin>(this, p.name, PinDirection::Input, p.type >= PhysConn_Audio_Tuner));
    for (const XbarPin& p : m_out)
      m_pins.push_back(std::make_unique<WirePin>(this, p.name, PinDirection::Output, p.type >= PhysConn_Audio_Tuner));
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }
  Pin* input(int i) { return m_pins[size_t(i)].get(); }
  // Used while the chain is wired, with indices known to exist; neither this nor input() checks
  // the range. GetPin does.
  Pin* output(int i) { return m_pins[m_in.size() + size_t(i)].get(); }

  HRESULT get_PinCounts(long* outputs, long* inputs) override
  {
    if (!outputs || !inputs) return E_POINTER;
    *outputs = long(m_out.size());
    *inputs = long(m_in.size());
    return S_OK;
  }
  // Video to video, sound to sound.
  HRESULT CanRoute(long output, long input) override
  {
    // An index outside the crossbar is answered as "cannot be routed", not as an error. Route
    // relies on this as its range check before it writes into the board's table.
    if (output < 0 || output >= long(m_out.size()) || input < 0 || input >= long(m_in.size())) return S_FALSE;
    const bool audioOut = m_out[size_t(output)].type >= PhysConn_Audio_Tuner;
    const bool audioIn = m_in[size_t(input)].type >= PhysConn_Audio_Tuner;
    return audioOut == audioIn ? S_OK : S_FALSE;
  }
  HRESULT Route(long output, long input) override
  {
    if (CanRoute(output, input) != S_OK) return E_INVALIDARG;
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      if (b.lost) return E_FAIL;
      // Changes the table alone; the wires between the filters stay as built. The new route takes
      // effect where the table is read, as in the check for a signal.
      b.route[m_level][output] = input;
      return S_OK;
    });
  }
  HRESULT get_IsRoutedTo(long output, long* input) override
  {
    if (!input) return E_POINTER;
    if (output < 0 || output >= long(m_out.size())) return E_INVALIDARG;
    *input = locked(m_board, [&](SimulatedAnalogBoard::Impl& b) { return b.route[m_level][output]; });
    return S_OK;
  }
  HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* physicalType) override
  {
    if (!related || !physicalType) return E_POINTER;
    // Outputs and inputs are numbered separately, each from 0, so the flag decides which list the
    // index refers to.
    const std::vector<XbarPin>& pins = isInput ? m_in : m_out;
    if (index < 0 || index >= long(pins.size())) return E_INVALIDARG;
    *related = pins[size_t(index)].related;
    *physicalType = pins[size_t(index)].type;
    return S_OK;
  }

private:
  BoardPtr m_board;
  int m_level;
  std::vector<XbarPin> m_in, m_out;
  std::vector<std::unique_ptr<WirePin>> m_pins;
};

// The tuner's settings live in the board's state; the filter adds argument checks and the two
// wires out. Its state calls go through `with`, so they fail once the board is lost, while those
// that report fixed facts, such as the available modes, still answer.
class TunerFilter : public Filter, public IAMTVTuner {
public:
  explicit TunerFilter(BoardPtr board)
      : m_board(std::move(board)), m_video(this, "Analog Video", PinDirection::Output, false),
        m_audio(this, "Analog Audio", PinDirection::Output, true)
  {
  }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? &m_video : n == 1 ? &m_audio : nullptr; }

  HRESULT put_Channel(long channel, long, long) override
  {
    // The bounds depend on the mode and are read under the same lock as the write, so no change of
    // mode can come between. The two sub-channel arguments are not used.
    return with([&](SimulatedAnalogBoard::Impl& b) {
      const auto [lo, hi] = range(b);
      if (channel < lo || channel > hi) return E_INVALIDARG;
      b.channel = channel;
      return S_OK;
    });
  }
  HRESULT get_Channel(long* channel, long* video, long* audio) override
  {
    if (!channel || !video || !audio) return E_POINTER;
    return with([&](SimulatedAnalogBoard::Impl& b) {
      *channel = b.channel;
      *video = *audio = AMTUNER_SUBCHAN_DEFAULT;
      return S_OK;
    });
  }
  HRESULT ChannelMinMax(long* minimum, long* maximum) override
  {
    if (!minimum || !maximum) return E_POINTER;
    return with([&](SimulatedAnalogBoard::Impl& b) {
      std::tie(*minimum, *maximum) = range(b);
      return S_OK;
    });
  }
  HRESULT put_CountryCode(long country) override
  {
    if (country <= 0) return E_INVALIDARG;
    return with([&](SimulatedAnalogBoard::Impl& b) { b.country = country; return S_OK; });
  }
  HRESULT get_CountryCode(long* country) override { return get(country, &SimulatedAnalogBoard::Impl::country); }
  HRESULT put_TuningSpace(long space) override
  {
    return with([&](SimulatedAnalogBoard::Impl& b) { b.tuningSpace = space; return S_OK; });
  }
  HRESULT get_TuningSpace(long* space) override { return get(space, &SimulatedAnalogBoard::Impl::tuningSpace); }
  HRESULT SignalPresent(long* strength) override
  {
    if (!strength) return E_POINTER;
    // Judges the tuned channel alone, whether or not the crossbars lead the tuner to the decoder.
    return with([&](SimulatedAnalogBoard::Impl& b) {
      *strength = b.options.signalChannels.count(b.channel) ? AMTUNER_SIGNALPRESENT : AMTUNER_NOSIGNAL;
      return S_OK;
    });
  }
  HRESULT put_Mode(long mode) override
  {
    if (mode != AMTUNER_MODE_TV && mode != AMTUNER_MODE_FM_RADIO) return E_INVALIDARG;
    return with([&](SimulatedAnalogBoard::Impl& b) {
      // The new mode must be set before range() is asked, as the range follows from it: changing
      // to FM puts the channel at 875, that is 87.5 MHz. Setting the mode it already has keeps the
      // channel.
      if (b.mode != mode) {
        b.mode = mode;
        b.channel = range(b).first;
      }
      return S_OK;
    });
  }
  HRESULT get_Mode(long* mode) override { return get(mode, &SimulatedAnalogBoard::Impl::mode); }
  HRESULT GetAvailableModes(long* modes) override { return modes ? (*modes = kTunerModes, S_OK) : E_POINTER; }

  HRESULT get_AvailableTVFormats(long* standards) override
  {
    return standards ? (*standards = kDecoderFormats, S_OK) : E_POINTER;
  }
  HRESULT get_TVFormat(long* standard) override { return get(standard, &SimulatedAnalogBoard::Impl::tvFormat); }
  HRESULT AutoTune(long channel, long* found) override
  {
    if (!found) return E_POINTER;
    return with([&](SimulatedAnalogBoard::Impl& b) {
      const auto [lo, hi] = range(b);
      if (channel < lo || channel > hi) return E_INVALIDARG;
      // The board stays tuned to the tried channel even if nothing is found there. A caller scans
      // by trying one channel after another; hits add up in `found`.
      b.channel = channel;
      *found = b.options.signalChannels.count(channel) ? 1 : 0;
      if (*found) b.found.insert(channel);
      return S_OK;
    });
  }
  HRESULT StoreAutoTune() override
  {
    // Copies the whole set, replacing what was stored before.
    return with([&](SimulatedAnalogBoard::Impl& b) { b.stored = b.found; return S_OK; });
  }
  HRESULT get_NumInputConnections(long* count) override { return count ? (*count = kTunerInputs, S_OK) : E_POINTER; }
  HRESULT put_InputType(long index, long type) override
  {
    // Exactly one of the two input types is accepted, and the index must fit the array in the
    // board's state.
    if (index < 0 || index >= kTunerInputs || (type != TunerInputCable && type != TunerInputAntenna))
      return E_INVALIDARG;
    return with([&](SimulatedAnalogBoard::Impl& b) { b.inputType[index] = type; return S_OK; });
  }
  HRESULT get_InputType(long index, long* type) override
  {
    if (!type) return E_POINTER;
    if (index < 0 || index >= kTunerInputs) return E_INVALIDARG;
    return with([&](SimulatedAnalogBoard::Impl& b) { *type = b.inputType[index]; return S_OK; });
  }
  HRESULT put_ConnectInput(long index) override
  {
    if (index < 0 || index >= kTunerInputs) return E_INVALIDARG;
    return with([&](SimulatedAnalogBoard::Impl& b) { b.connectInput = index; return S_OK; });
  }
  HRESULT get_ConnectInput(long* index) override { return get(index, &SimulatedAnalogBoard::Impl::connectInput); }
  // A simple channel plan: 6 MHz apart from 55.25 MHz, the sound 4.5 MHz above.
  HRESULT get_VideoFrequency(long* hz) override
  {
    if (!hz) return E_POINTER;
    return with([&](SimulatedAnalogBoard::Impl& b) { *hz = videoHz(b); return S_OK; });
  }
  HRESULT get_AudioFrequency(long* hz) override
  {
    if (!hz) return E_POINTER;
    // An FM station has one frequency, so both calls give the same value in that mode. For
    // television, channel 2 gives 55250000 + 4500000 = 59750000 Hz.
    return with([&](SimulatedAnalogBoard::Impl& b) {
      *hz = b.mode == AMTUNER_MODE_FM_RADIO ? videoHz(b) : videoHz(b) + 4500000;
      return S_OK;
    });
  }

private:
  // The one source of channel limits, used for checking, for reporting and for the first channel
  // after a change of mode. Television limits come from the options, FM limits are fixed.
  static std::pair<long, long> range(const SimulatedAnalogBoard::Impl& b)
  {
    return b.mode == AMTUNER_MODE_FM_RADIO ? std::pair{kFmMin, kFmMax}
                                           : std::pair{b.options.channelMin, b.options.channelMax};
  }
  static long videoHz(const SimulatedAnalogBoard::Impl& b)
  {
    // FM channels count in steps of 100 kHz: 1005 becomes 100500000 Hz. Television channel 4
    // becomes 55250000 + 2 * 6000000 = 67250000 Hz.
    return b.mode == AMTUNER_MODE_FM_RADIO ? b.channel * 100000 : 55250000 + (b.channel - 2) * 6000000;
  }
  // Takes the lock and refuses with E_FAIL when the board is lost, so the functions passed in need
  // to handle just their own errors.
  template <class F> HRESULT with(F f)
  {
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) { return b.lost ? E_FAIL : f(b); });
  }
  // Serves the plain getters: the member pointer names the field to copy.
  HRESULT get(long* out, long SimulatedAnalogBoard::Impl::*field)
  {
    if (!out) return E_POINTER;
    return with([&](SimulatedAnalogBoard::Impl& b) { *out = b.*field; return S_OK; });
  }
  BoardPtr m_board;
  WirePin m_video, m_audio;
};

// Sits between the tuner's sound output and the upper crossbar. Reading still works after the
// board is lost; setting fails then.
class TvAudioFilter : public Filter, public IAMTVAudio {
public:
  explicit TvAudioFilter(BoardPtr board)
      : m_board(std::move(board)), m_in(this, "TVAudio In", PinDirection::Input, true),
        m_out(this, "TVAudio Out", PinDirection::Output, true)
  {
  }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : n == 1 ? &m_out : nullptr; }
  HRESULT GetHardwareSupportedTVAudioModes(long* modes) override
  {
    return modes ? (*modes = kTvAudioModes, S_OK) : E_POINTER;
  }
  // A channel with a signal carries stereo; no signal leaves mono.
  HRESULT GetAvailableTVAudioModes(long* modes) override
  {
    if (!modes) return E_POINTER;
    *modes = locked(m_board, [](SimulatedAnalogBoard::Impl& b) {
      return b.options.signalChannels.count(b.channel) ? AMTVAUDIO_MODE_MONO | AMTVAUDIO_MODE_STEREO
                                                        : AMTVAUDIO_MODE_MONO;
    });
    return S_OK;
  }
  HRESULT get_TVAudioMode(long* mode) override
  {
    if (!mode) return E_POINTER;
    *mode = locked(m_board, [](SimulatedAnalogBoard::Impl& b) { return b.tvAudioMode; });
    return S_OK;
  }
  HRESULT put_TVAudioMode(long mode) override
  {
    // Any combination of the supported modes is allowed, but not the empty one: stereo together
    // with language A passes, a bit outside kTvAudioModes does not. The mode need not be among
    // those available on the current channel.
    if (mode == 0 || (mode & ~kTvAudioModes)) return E_INVALIDARG;
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      if (b.lost) return E_FAIL;
      b.tvAudioMode = mode;
      return S_OK;
    });
  }

private:
  BoardPtr m_board;
  WirePin m_in, m_out;
};

// The capture, preview and video-port pins of the board's capture filter.
class VideoOutPin : public BaseOutputPin,
                    public IAMStreamConfig,
                    public IAMDroppedFrames,
                    public IAMVideoCompression,
                    public PinCategoryProperty,
                    public IPinTypeList {
public:
  enum Role { Capture, Preview, VideoPort };
  // The role fixes the pin's name and category, which format it uses and which interfaces
  // GetInterface gives out. The frames come from AnalogVideoFilter::deliverDue, which calls send.
  VideoOutPin(Filter* f, BoardPtr board, Role role)
      : BaseOutputPin(f, role == Capture ? "Capture" : role == Preview ? "Preview" : "VP"), m_board(std::move(board)),
        m_role(role)
  {
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override
  {
    return m_role == Capture ? PIN_CATEGORY_CAPTURE : m_role == Preview ? PIN_CATEGORY_PREVIEW : PIN_CATEGORY_VIDEOPORT;
  }
  MediaType format() const
  {
    // A transport-stream device has one type for every role. Otherwise the preview pin has a
    // format of its own, and the video-port pin shares that of the capture pin. Formats belong to
    // the board, so a later filter starts with the last ones set.
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      return b.transport() ? transportType(b.options.output == Output::MpegTransportStride)
             : m_role == Preview ? b.preview
                                 : b.video;
    });
  }
  std::vector<MediaType> EnumMediaTypes() override { return {format()}; }
  HRESULT ListMediaTypes(std::vector<MediaType>* types) override
  {
    if (!types) return E_POINTER;
    // Goes with GetInterface below: the listing interface is given out just when the types are not
    // listable, and the listing then fails here.
    if (!m_board->options.typesListable) return E_FAIL;
    *types = EnumMediaTypes();
    return S_OK;
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // The video-port pin feeds an overlay this system does not have.
    if (m_role == VideoPort) return VFW_E_TYPE_NOT_ACCEPTED;
    // The whole format block must match, size and frame rate included; a different one has to be
    // set through SetFormat first.
    const MediaType have = format();
    return mt.majortype == have.majortype && mt.subtype == have.subtype && mt.format == have.format
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT SetFormat(const MediaType& mt) override
  {
    // Refused while connected, since the other side has agreed on the present format and its
    // buffers were sized for it.
    if (ConnectedTo()) return VFW_E_WRONG_STATE;
    if (m_board->transport()) {
      // The transport format is fixed: setting a type that matches it succeeds without storing
      // anything.
      const MediaType have = format();
      return mt.majortype == have.majortype && mt.subtype == have.subtype ? S_OK : VFW_E_INVALIDMEDIATYPE;
    }
    MediaType set;
    if (!sim::videoFormatOf(mt, &set)) return VFW_E_INVALIDMEDIATYPE;
    // Changes the preview pin's format or the capture pin's, never both. The stored type is the
    // one videoFormatOf fills in.
    locked(m_board, [&](SimulatedAnalogBoard::Impl& b) { (m_role == Preview ? b.preview : b.video) = set; return 0; });
    return S_OK;
  }
  HRESULT GetFormat(MediaType* mt) override { return mt ? (*mt = format(), S_OK) : E_POINTER; }
  HRESULT GetNumberOfCapabilities(int* count) override
  {
    if (!count) return E_POINTER;
    *count = m_board->transport() ? 1 : int(std::size(sim::kVideoCaps));
    return S_OK;
  }
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    int count = 0;
    GetNumberOfCapabilities(&count);
    // The count covers both kinds of board: a single entry for a transport stream, the table's
    // size otherwise. S_FALSE tells a caller who counts up that the list has ended.
    if (index < 0 || index >= count) return S_FALSE;
    if (m_board->transport())
      *mt = format();
    else
      *mt = sim::yuy2Type(sim::kVideoCaps[index].width, sim::kVideoCaps[index].height, sim::kVideoCaps[index].fps);
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override
  {
    return IAMStreamConfig::GetNumberOfCapabilities(count, size);
  }
  // Each size from 1/60 s to 1 s a frame, in the decoder's standards.
  HRESULT GetStreamCaps(int index, MediaType* mt, uint8_t* caps) override
  {
    const HRESULT hr = IAMStreamConfig::GetStreamCaps(index, mt, caps);
    // The interface's own version fills the block; the changes below apply to picture formats
    // alone, so a transport stream's block stays as it was.
    if (hr != S_OK || !caps || !(mt->formattype == FORMAT_VideoInfo)) return hr;
    VideoStreamConfigCaps c;
    // Copied in and out because the caller passes plain bytes, which need not be aligned for the
    // structure.
    std::memcpy(&c, caps, sizeof c);
    c.VideoStandard = uint32_t(kDecoderFormats);
    c.MinFrameInterval = kUnits / 60;
    c.MaxFrameInterval = kUnits;
    // The slowest rate is one frame a second, the fastest 60. For 640 x 480 YUY2, 614400 bytes a
    // frame, that is 4915200 and 294912000 bits a second. The product is formed in 64 bits before
    // it is narrowed.
    c.MinBitsPerSecond = int32_t(int64_t(mt->lSampleSize) * 8);
    c.MaxBitsPerSecond = int32_t(int64_t(mt->lSampleSize) * 8 * 60);
    std::memcpy(caps, &c, sizeof c);
    return hr;
  }

  HRESULT GetNumDropped(long* n) override { return n ? (*n = long(m_counts.dropped), S_OK) : E_POINTER; }
  HRESULT GetNumNotDropped(long* n) override { return n ? (*n = long(m_counts.sent), S_OK) : E_POINTER; }
  HRESULT GetAverageFrameSize(long* n) override { return n ? (*n = long(format().lSampleSize), S_OK) : E_POINTER; }

  // The board compresses nothing; the values are kept for the asking.
  HRESULT put_KeyFrameRate(long rate) override { return m_keyFrames = rate, S_OK; }
  HRESULT get_KeyFrameRate(long* rate) override { return rate ? (*rate = m_keyFrames, S_OK) : E_POINTER; }
  // Accepts 0 to 1 with both ends. The value is stored and given back, and the pictures do not
  // depend on it.
  HRESULT put_Quality(double q) override { return q >= 0 && q <= 1 ? (m_quality = q, S_OK) : E_INVALIDARG; }
  HRESULT get_Quality(double* q) override { return q ? (*q = m_quality, S_OK) : E_POINTER; }

  // Called by the filter at the start of each run, so the dropped and sent numbers refer to the
  // present run.
  void resetCounts() { m_counts.reset(); }
  void countDropped(int64_t n = 1) { m_counts.dropped += n; }
  HRESULT send(const uint8_t* data, size_t size, int64_t start, int64_t end)
  {
    return m_counts.send(this, data, size, start, end);
  }

protected:
  // Hides interfaces that this pin implements in code but should not show: compression when the
  // board has none or on a pin other than capture, dropped frames other than on capture, and
  // stream configuration on the video port.
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IPinTypeList && m_board->options.typesListable) return nullptr;
    if (iid == IID_IAMVideoCompression && (!m_board->options.compression || m_role != Capture)) return nullptr;
    if (iid == IID_IAMDroppedFrames && m_role != Capture) return nullptr;
    if (iid == IID_IAMStreamConfig && m_role == VideoPort) return nullptr;
    return Pin::GetInterface(iid);
  }
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    // One buffer holds one whole sample in the present format, 1316 bytes for a transport stream.
    props->cbBuffer = long(format().lSampleSize);
  }

private:
  BoardPtr m_board;
  Role m_role;
  sim::PictureCounts m_counts;
  long m_keyFrames = 0;
  double m_quality = 1.0;
};

// Camera control beside the proc amp, whose calls have the same form: a part
// of the filter that counts with it.
class CameraPart : public IAMCameraControl {
public:
  // The owner is a plain pointer, since this object is a member of it and dies with it. Counting
  // is passed on to the owner, so a caller holding the camera interface keeps the whole filter
  // alive.
  CameraPart(Filter* owner, BoardPtr board) : m_owner(owner), m_board(std::move(board)) {}
  uint32_t AddRef() override { return m_owner->AddRef(); }
  uint32_t Release() override { return m_owner->Release(); }
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    const Range* r = cameraRange(property);
    if (!r) return E_INVALIDARG;
    if (!min || !max || !step || !def || !flags) return E_POINTER;
    *min = r->min;
    *max = r->max;
    *step = r->step;
    *def = r->def;
    *flags = r->flags;
    return S_OK;
  }
  HRESULT Set(long property, long value, long flags) override
  {
    const Range* r = cameraRange(property);
    // At least one flag must be given, and only flags that the property allows: automatic zoom is
    // refused, automatic focus accepted. The value must be in range even when the flag is
    // automatic, and it is stored then too.
    if (!r || value < r->min || value > r->max || (flags & ~r->flags) || !flags) return E_INVALIDARG;
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      if (b.lost) return E_FAIL;
      if (property == CameraControl_Zoom) {
        b.zoom = value;
      } else {
        b.focus = value;
        b.focusFlags = flags;
      }
      return S_OK;
    });
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (!cameraRange(property)) return E_INVALIDARG;
    if (!value || !flags) return E_POINTER;
    locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      *value = property == CameraControl_Zoom ? b.zoom : b.focus;
      *flags = property == CameraControl_Zoom ? Flags_Manual : b.focusFlags;
      return 0;
    });
    return S_OK;
  }

private:
  Filter* m_owner;
  BoardPtr m_board;
};

// The board's main filter. It owns the capture, preview and video-port pins and, with an analog
// input, the chain of filters upstream; nearly all settings go to the shared board state. Its live
// part turns elapsed time into numbered frames in deliverDue.
class AnalogVideoFilter : public sim::LiveFilter,
                          public IAMVideoProcAmp,
                          public IAMAnalogVideoDecoder,
                          public IAMVideoControl,
                          public IAMVideoCompression {
public:
  // The order in which pins are added is their pin number: analog input, capture, preview, video
  // port, each optional one left out when absent. The analog input must exist before buildChain,
  // which wires the lower crossbar to it.
  explicit AnalogVideoFilter(BoardPtr board)
      : m_board(std::move(board)), m_camera(this, m_board), m_capture(this, m_board, VideoOutPin::Capture)
  {
    const SimulatedAnalogBoard::Options& o = m_board->options;
    if (o.analogInput) {
      m_analogIn = std::make_unique<WirePin>(this, "Analog Video In", PinDirection::Input, false,
                                             PIN_CATEGORY_ANALOGVIDEOIN);
      m_pins.push_back(m_analogIn.get());
      buildChain();
    }
    m_pins.push_back(&m_capture);
    if (o.previewPin) {
      m_preview = std::make_unique<VideoOutPin>(this, m_board, VideoOutPin::Preview);
      m_pins.push_back(m_preview.get());
    }
    if (o.videoPortPin) {
      m_videoPort = std::make_unique<VideoOutPin>(this, m_board, VideoOutPin::VideoPort);
      m_pins.push_back(m_videoPort.get());
    }
  }
  ~AnalogVideoFilter() override
  {
    // Stopped before anything is taken apart, because a delivery in progress still uses the pins.
    stopThread();
    // The chain may outlive this filter (a caller holding a crossbar): it
    // keeps no wire into the pins that go now.
    for (const FilterPtr& f : m_chain)
      for (int i = 0; i < f->GetPinCount(); ++i) f->GetPin(i)->Disconnect();
    if (m_analogIn) m_analogIn->Disconnect();
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)] : nullptr; }

  // --- proc amp ---
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    if (property < 0 || property >= kProcAmpCount) return E_INVALIDARG;
    if (!min || !max || !step || !def || !flags) return E_POINTER;
    const Range& r = kProcAmp[property];
    *min = r.min;
    *max = r.max;
    *step = r.step;
    *def = r.def;
    *flags = r.flags;
    return S_OK;
  }
  HRESULT Set(long property, long value, long) override
  {
    // The third argument, the flags, is not looked at: these settings are manual, and Get reports
    // them so.
    if (property < 0 || property >= kProcAmpCount || value < kProcAmp[property].min ||
        value > kProcAmp[property].max)
      return E_INVALIDARG;
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      if (b.lost) return E_FAIL;
      b.procAmp[property] = value;
      return S_OK;
    });
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (property < 0 || property >= kProcAmpCount) return E_INVALIDARG;
    if (!value || !flags) return E_POINTER;
    *value = locked(m_board, [&](SimulatedAnalogBoard::Impl& b) { return b.procAmp[property]; });
    *flags = Flags_Manual;
    return S_OK;
  }

  // --- decoder ---
  HRESULT put_OutputEnable(long on) override { return setField(&SimulatedAnalogBoard::Impl::outputEnable, on); }
  HRESULT get_OutputEnable(long* on) override { return getField(&SimulatedAnalogBoard::Impl::outputEnable, on); }
  HRESULT get_NumberOfLines(long* lines) override
  {
    if (!lines) return E_POINTER;
    // The line count follows from the standard set now: the M standards of the mask have 525
    // lines, the others 625.
    const long f = locked(m_board, [](SimulatedAnalogBoard::Impl& b) { return b.tvFormat; });
    *lines = f & (AnalogVideo_NTSC_M | AnalogVideo_NTSC_M_J | AnalogVideo_PAL_M) ? 525 : 625;
    return S_OK;
  }
  // A number with a single bit set gives 0 for format & (format - 1). NTSC_M together with PAL_B
  // consists of known bits but leaves one of them there, so it is refused.
  HRESULT put_TVFormat(long format) override
  {
    // Exactly one standard the decoder knows.
    if (format == 0 || (format & (format - 1)) || !(format & kDecoderFormats)) return E_INVALIDARG;
    return setField(&SimulatedAnalogBoard::Impl::tvFormat, format);
  }
  HRESULT get_TVFormat(long* format) override { return getField(&SimulatedAnalogBoard::Impl::tvFormat, format); }
  HRESULT get_AvailableTVFormats(long* formats) override
  {
    return formats ? (*formats = kDecoderFormats, S_OK) : E_POINTER;
  }
  HRESULT put_VCRHorizontalLocking(long on) override { return setField(&SimulatedAnalogBoard::Impl::vcrLocking, on); }
  HRESULT get_VCRHorizontalLocking(long* on) override { return getField(&SimulatedAnalogBoard::Impl::vcrLocking, on); }
  // Locked unless the tuner is routed and its channel carries nothing.
  HRESULT get_HorizontalLocked(long* locked_) override
  {
    if (!locked_) return E_POINTER;
    *locked_ = locked(m_board, [](SimulatedAnalogBoard::Impl& b) { return b.signal(); }) ? OATRUE : OAFALSE;
    return S_OK;
  }

  // --- video control ---
  HRESULT GetCaps(Pin* pin, long* caps) override
  {
    if (!caps) return E_POINTER;
    if (!ownOutput(pin)) return E_INVALIDARG;
    *caps = VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical;
    return S_OK;
  }
  HRESULT SetMode(Pin* pin, long mode) override
  {
    // Zero is valid and clears both flips. The mode is kept once for the board, not for each pin,
    // and the generated pictures do not depend on it.
    if (!ownOutput(pin) || (mode & ~(VideoControlFlag_FlipHorizontal | VideoControlFlag_FlipVertical)))
      return E_INVALIDARG;
    return setField(&SimulatedAnalogBoard::Impl::vcMode, mode);
  }
  HRESULT GetMode(Pin* pin, long* mode) override
  {
    if (!ownOutput(pin)) return E_INVALIDARG;
    return getField(&SimulatedAnalogBoard::Impl::vcMode, mode);
  }
  HRESULT GetFrameRateList(Pin* pin, long index, long width, long height, std::vector<int64_t>* durations) override
  {
    if (!m_board->options.frameRateList || m_board->transport()) return E_NOTIMPL;
    if (!durations) return E_POINTER;
    // The index and the frame size must name the same table entry; a known size under another
    // index is an error.
    const sim::FrameSize* s = sizeAt(pin, index, width, height);
    if (!s) return E_INVALIDARG;
    *durations = s->fps == 25 ? kRates25 : kRates30;
    return S_OK;
  }
  HRESULT GetMaxAvailableFrameRate(Pin* pin, long index, long width, long height, int64_t* duration) override
  {
    if (!duration) return E_POINTER;
    const sim::FrameSize* s = m_board->transport() ? nullptr : sizeAt(pin, index, width, height);
    if (!s) return E_INVALIDARG;
    *duration = s->fps == 25 ? kRates25.front() : kRates30.front();
    return S_OK;
  }
  HRESULT GetCurrentActualFrameRate(Pin* pin, int64_t* duration) override
  {
    if (!duration) return E_POINTER;
    if (!ownOutput(pin)) return E_INVALIDARG;
    // An actual rate exists only while frames flow. The value is the frame duration in the capture
    // pin's format, whichever of the filter's outputs is asked.
    if (state() != FilterState::Running) return VFW_E_NOT_CONNECTED;
    *duration = sim::frameDuration(m_capture.format());
    return S_OK;
  }

  // --- compression (on the filter as on its capture pin) ---
  HRESULT put_KeyFrameRate(long rate) override { return m_capture.put_KeyFrameRate(rate); }
  HRESULT get_KeyFrameRate(long* rate) override { return m_capture.get_KeyFrameRate(rate); }
  HRESULT put_Quality(double q) override { return m_capture.put_Quality(q); }
  HRESULT get_Quality(double* q) override { return m_capture.get_Quality(q); }

  // Sends the frames that should have left since the run began. For each one it first skips what
  // the picturesLost count gives, then builds the picture under the board's lock and sends it
  // without that lock to the connected pins.
  void deliverDue() override
  {
    std::lock_guard<std::mutex> d(m_deliverLock);
    if (!delivering() || lost()) return;
    const bool capture = m_capture.ConnectedTo(), preview = m_preview && m_preview->ConnectedTo();
    if (!capture && !preview) return;
    const MediaType mt = m_capture.format();
    const bool transport = m_board->transport();
    // A transport stream has no frame rate in its format, so it is paced at 25 packet groups a
    // second, 400000 units each. Both pins follow the capture format's pace.
    const int64_t frame = transport ? kUnits / 25 : sim::frameDuration(mt);
    // Rounds down, so a frame goes out when its duration is over: at 1000000 units with frames of
    // 400000 two are due, numbers 0 and 1.
    const int64_t due = elapsed() / frame;
    while (m_next < due) {
      // The time the graph took over the pictures before counts.
      if (const int64_t lost = picturesLost(m_next, frame)) {
        // Skipped numbers count as dropped and are not reused, so the next picture carries the
        // time it belongs to.
        m_capture.countDropped(lost);
        m_next += lost;
        if (m_next >= due) break;
      }
      // A limit's end, told meanwhile, comes before what was due.
      if (m_next >= elapsed() / frame) break;
      const int64_t n = m_next++;
      const int64_t start = n * frame;
      bool drop = false;
      std::vector<uint8_t> data;
      // The lock covers the choice and the building of the picture, not the sending: what is
      // connected downstream runs during send and may call back into the board.
      locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
        drop = b.drops.count(n) > 0;
        if (!drop) {
          data = transport ? packets(n) : sim::picture(mt, n);
          ++b.delivered;
        }
        return 0;
      });
      if (drop) {
        // The frame's number is used up, which leaves a gap of one frame in the time stamps. The
        // drop is counted on the capture pin alone, though the preview misses the frame as well.
        m_capture.countDropped();
        continue;
      }
      if (capture) m_capture.send(data.data(), data.size(), start, start + frame);
      if (preview && !transport) {
        // Built a second time because the preview may have another size than the capture pin. It
        // shows the same frame number with the same times.
        const std::vector<uint8_t> pic = sim::picture(m_preview->format(), n);
        m_preview->send(pic.data(), pic.size(), start, start + frame);
      }
    }
  }
  std::vector<FilterPtr> chain() const { return m_chain; }

protected:
  void* GetInterface(const Guid& iid) override
  {
    const SimulatedAnalogBoard::Options& o = m_board->options;
    // The camera part is a member and not a base class, so the base class's lookup would not find
    // it and it is handed out here.
    if (iid == IID_IAMCameraControl) return o.cameraControl ? static_cast<IAMCameraControl*>(&m_camera) : nullptr;
    // The other interfaces are base classes whatever the options say, so those the board lacks
    // have to be denied before the general lookup.
    if ((iid == IID_IAMVideoProcAmp && !o.procAmp) || (iid == IID_IAMAnalogVideoDecoder && !o.decoder) ||
        (iid == IID_IAMVideoControl && !o.videoControl) || (iid == IID_IAMVideoCompression && !o.compression))
      return nullptr;
    return Filter::GetInterface(iid);
  }
  bool lost() const override
  {
    return locked(m_board, [](SimulatedAnalogBoard::Impl& b) { return b.lost; });
  }
  void runStarted() override
  {
    // Frame numbers, and with them the time stamps, start at 0 in every run, and so do the pins'
    // counts.
    m_next = 0;
    m_capture.resetCounts();
    if (m_preview) m_preview->resetCounts();
  }

private:
  // Packets of frame n: the first starts with the frame number in its payload.
  static std::vector<uint8_t> packets(int64_t n)
  {
    // Bytes not written below stay 0xFF as filling.
    std::vector<uint8_t> out(size_t(kPacketBytes) * kPacketsPerFrame, 0xFF);
    for (int p = 0; p < kPacketsPerFrame; ++p) {
      uint8_t* pk = out.data() + size_t(p) * kPacketBytes;
      pk[0] = 0x47;
      pk[1] = 0x1F; // the null packet's PID 0x1FFF
      pk[2] = 0xFF;
      // The upper half says "payload only"; the lower half is the continuity counter, which runs
      // on from frame to frame and wraps at 16. Packet 2 of frame 3 has the number 3 * 7 + 2 = 23,
      // so its counter is 7 and the byte 0x17.
      pk[3] = uint8_t(0x10 | ((n * kPacketsPerFrame + p) & 0x0F));
      // Written into each of the seven packets, right behind the header of four bytes, in the
      // machine's own byte order.
      std::memcpy(pk + 4, &n, sizeof n);
    }
    return out;
  }
  bool ownOutput(Pin* pin) const
  {
    // The test for null comes first, because an absent preview or video-port pin is null as well
    // and would match a null argument.
    return pin && (pin == &m_capture || pin == m_preview.get() || pin == m_videoPort.get());
  }
  const sim::FrameSize* sizeAt(Pin* pin, long index, long width, long height) const
  {
    if (!ownOutput(pin) || index < 0 || index >= long(std::size(sim::kVideoCaps))) return nullptr;
    const sim::FrameSize& s = sim::kVideoCaps[index];
    // Points into the constant table, so the result stays valid after the call.
    return s.width == width && s.height == height ? &s : nullptr;
  }
  // Writes one field of the board's state, refused once the board is lost. The values are checked
  // by the callers.
  HRESULT setField(long SimulatedAnalogBoard::Impl::*field, long value)
  {
    return locked(m_board, [&](SimulatedAnalogBoard::Impl& b) {
      if (b.lost) return E_FAIL;
      b.*field = value;
      return S_OK;
    });
  }
  // Unlike the setter, reading still works on a lost board.
  HRESULT getField(long SimulatedAnalogBoard::Impl::*field, long* value)
  {
    if (!value) return E_POINTER;
    *value = locked(m_board, [&](SimulatedAnalogBoard::Impl& b) { return b.*field; });
    return S_OK;
  }
  // The two crossbars, and the tuner with its TV audio, wired up to the
  // analog video input.
  void buildChain()
  {
    const bool tuner = m_board->options.tuner;
    // Level 0 is the crossbar next to the decoder. The third number of an entry is the related
    // pin: composite video, input 0, belongs with the line input 2, and that one points back to 0.
    auto lower = std::make_shared<CrossbarFilter>(
        m_board, 0,
        std::vector<XbarPin>{{"0: Video Composite In", PhysConn_Video_Composite, 2},
                             {"1: Video SVideo In", PhysConn_Video_SVideo, 3},
                             {"2: Audio Line In", PhysConn_Audio_Line, 0},
                             {"3: Audio Line In", PhysConn_Audio_Line, 1}},
        std::vector<XbarPin>{{"0: Video Decoder Out", PhysConn_Video_VideoDecoder, 1},
                             {"1: Audio Decoder Out", PhysConn_Audio_AudioDecoder, 0}});
    // The tuner adds a video input in front and a sound input in the middle, which shifts the
    // rest: line sound is input 4 with a tuner and input 2 without. The constructor of the board
    // sets the first sound route to match.
    std::vector<XbarPin> upperIn;
    if (tuner)
      upperIn = {{"0: Video Tuner In", PhysConn_Video_Tuner, 3},
                 {"1: Video Composite In", PhysConn_Video_Composite, 4},
                 {"2: Video SVideo In", PhysConn_Video_SVideo, 4},
                 {"3: Audio Tuner In", PhysConn_Audio_Tuner, 0},
                 {"4: Audio Line In", PhysConn_Audio_Line, 1}};
    else
      upperIn = {{"0: Video Composite In", PhysConn_Video_Composite, 2},
                 {"1: Video SVideo In", PhysConn_Video_SVideo, 2},
                 {"2: Audio Line In", PhysConn_Audio_Line, 0}};
    auto upper = std::make_shared<CrossbarFilter>(
        m_board, 1, upperIn,
        std::vector<XbarPin>{{"0: Video Out", PhysConn_Video_Composite, 1},
                             {"1: Audio Out", PhysConn_Audio_Line, 0}});
    // m_chain holds the filters for as long as this filter lives. The order, from the decoder
    // upwards, is the one that chain() hands out.
    m_chain = {lower, upper};
    wire(lower->output(0), m_analogIn.get());
    // The upper video output feeds the lower composite input 0 and the upper sound output the
    // lower line input 2, the two that the lower crossbar routes at first.
    wire(upper->output(0), lower->input(0));
    wire(upper->output(1), lower->input(2));
    if (tuner) {
      auto tv = std::make_shared<TunerFilter>(m_board);
      auto tvAudio = std::make_shared<TvAudioFilter>(m_board);
      m_chain.push_back(tv);
      m_chain.push_back(tvAudio);
      wire(tv->GetPin(0), upper->input(0));
      // The tuner's sound does not go straight to the crossbar: it passes the TV audio filter and
      // enters at input 3.
      wire(tv->GetPin(1), tvAudio->GetPin(0));
      wire(tvAudio->GetPin(1), upper->input(3));
    }
  }

  // Must stay ahead of m_camera and m_capture, which are constructed from it.
  BoardPtr m_board;
  CameraPart m_camera;
  VideoOutPin m_capture;
  std::unique_ptr<VideoOutPin> m_preview, m_videoPort;
  std::unique_ptr<WirePin> m_analogIn;
  // Plain pointers to the pins owned by the members above, in pin-number order; filled by the
  // constructor and not changed later.
  std::vector<Pin*> m_pins;
  std::vector<FilterPtr> m_chain;
  // The number of the next frame to consider, sent or dropped; used under the deliver lock in
  // deliverDue.
  int64_t m_next = 0;
};

} // namespace

// Starts from the default options and changes what sets a kind apart, so a plain board is the
// defaults themselves. The three named boards also get a sound device as companion, with tuner,
// line and CD inputs.
SimulatedAnalogBoard::Options SimulatedAnalogBoard::OptionsOf(Kind kind)
{
  Options o;
  auto companion = [](const std::string& name, const std::string& display) {
    SimulatedAnalogAudio::Options a;
    a.friendlyName = name;
    a.displayName = display;
    a.inputs = {SimulatedMixerInput{"Tuner Audio"}, SimulatedMixerInput{"Line In"}, SimulatedMixerInput{"CD Audio"}};
    return a;
  };
  switch (kind) {
  case Kind::Qmx80:
    o.friendlyName = "QMX 80 Video Capture";
    o.displayName = "@device:sim:qmx80-board-video";
    o.companion = companion("QMX 80 16 Audio Capture", "@device:sim:qmx80-board-audio");
    break;
  case Kind::Qmx90:
    o.friendlyName = "QMX 90 Video Capture";
    o.displayName = "@device:sim:qmx90-video";
    o.companion = companion("QMX 90 16 Audio Capture", "@device:sim:qmx90-audio");
    break;
  case Kind::Tarsus:
    o.friendlyName = "Ferrand Tarsus Video";
    o.displayName = "@device:sim:tarsus-video";
    o.previewPin = true;
    o.videoPortPin = true;
    o.companion = companion("Ferrand Tarsus 16 Audio", "@device:sim:tarsus-audio");
    break;
  case Kind::Plain:
    break;
  case Kind::NoAnalogInput:
    o.friendlyName = "Simulated Camera";
    o.displayName = "@device:sim:camera";
    // Without an analog input no chain is built, so the tuner and the decoder are switched off
    // along with it.
    o.analogInput = o.tuner = o.decoder = o.compression = false;
    o.frameRateList = true;
    break;
  case Kind::TransportStream:
    o.friendlyName = "Simulated MPEG-2 TS Device";
    o.displayName = "@device:sim:mpeg2-ts";
    o.output = Output::MpegTransport;
    o.analogInput = o.tuner = o.decoder = o.procAmp = o.cameraControl = o.compression = false;
    o.frameRateList = false;
    break;
  }
  return o;
}

SimulatedAnalogBoard::SimulatedAnalogBoard() : SimulatedAnalogBoard(Options{}) {}

SimulatedAnalogBoard::SimulatedAnalogBoard(Kind kind) : SimulatedAnalogBoard(OptionsOf(kind)) {}

SimulatedAnalogBoard::SimulatedAnalogBoard(const Options& options) : d(std::make_shared<Impl>())
{
  d->options = options;
  // Without a tuner the upper crossbar has three inputs and its sound input is number 2. The
  // default route to input 3 would point past the end.
  if (!options.tuner) d->route[1][1] = 2;
  // Replaces the state's default channel, so the first channel lies within the limits of these
  // options.
  d->channel = options.channelMin;
  // Both pins start with the first entry of the capabilities table; after that each has its own
  // format.
  d->video = d->preview = sim::yuy2Type(sim::kVideoCaps[0].width, sim::kVideoCaps[0].height, sim::kVideoCaps[0].fps);
  if (options.companion) d->companion = std::make_shared<SimulatedAnalogAudio>(*options.companion);
}

SimulatedAnalogBoard::~SimulatedAnalogBoard() = default;

// Describes the board and, if it has one, its sound companion as a second device. The descriptions
// hold the shared state, so they can bind filters after the board object is gone.
std::vector<SimulatedDevice> SimulatedAnalogBoard::devices()
{
  SimulatedDevice dev;
  dev.category = DeviceCategory::VideoInputDevice;
  dev.displayName = d->options.displayName;
  dev.friendlyName = d->options.friendlyName;
  dev.devicePath = "sim#analog#" + d->options.displayName.substr(d->options.displayName.rfind(':') + 1);
  dev.description = "Simulated analog capture board";
  dev.hasExtDevice = false;
  const BoardPtr board = d;
  dev.bind = [board](FilterPtr* out) -> HRESULT {
    // Held while the filter is built and entered in the list, so unplug either finds the new
    // filter there or makes this call fail.
    std::lock_guard<std::recursive_mutex> g(board->lock);
    if (!board->options.bindable || board->lost) return VFW_E_NOT_FOUND;
    auto f = std::make_shared<AnalogVideoFilter>(board);
    board->filters.erase(std::remove_if(board->filters.begin(), board->filters.end(),
                                        [](auto& w) { return w.expired(); }),
                         board->filters.end());
    board->filters.push_back(f);
    *out = f;
    return S_OK;
  };
  std::vector<SimulatedDevice> list{dev};
  if (d->companion) list.push_back(d->companion->device());
  return list;
}

std::shared_ptr<SimulatedAnalogAudio> SimulatedAnalogBoard::companion() const { return d->companion; }

const SimulatedAnalogBoard::Options& SimulatedAnalogBoard::options() const { return d->options; }

long SimulatedAnalogBoard::routedTo(int level, long output) const
{
  // Both crossbars have two outputs. A board without an analog input has no crossbars, so it
  // answers -1 like an index out of range.
  if (level < 0 || level > 1 || output < 0 || output > 1 || !d->options.analogInput) return -1;
  return locked(d, [&](Impl& b) { return b.route[level][output]; });
}

MediaType SimulatedAnalogBoard::videoFormat() const
{
  return locked(d, [](Impl& b) { return b.video; });
}
long SimulatedAnalogBoard::tvFormat() const
{
  return locked(d, [](Impl& b) { return b.tvFormat; });
}
long SimulatedAnalogBoard::channel() const
{
  return locked(d, [](Impl& b) { return b.channel; });
}
long SimulatedAnalogBoard::countryCode() const
{
  return locked(d, [](Impl& b) { return b.country; });
}
long SimulatedAnalogBoard::tunerMode() const
{
  return locked(d, [](Impl& b) { return b.mode; });
}
long SimulatedAnalogBoard::connectInput() const
{
  return locked(d, [](Impl& b) { return b.connectInput; });
}
long SimulatedAnalogBoard::inputType(long index) const
{
  if (index < 0 || index >= kTunerInputs) return -1;
  return locked(d, [&](Impl& b) { return b.inputType[index]; });
}
long SimulatedAnalogBoard::tvAudioMode() const
{
  return locked(d, [](Impl& b) { return b.tvAudioMode; });
}
long SimulatedAnalogBoard::procAmp(long property) const
{
  // An unknown property gives 0, which is also a possible setting; inputType answers -1 instead.
  if (property < 0 || property >= kProcAmpCount) return 0;
  return locked(d, [&](Impl& b) { return b.procAmp[property]; });
}
long SimulatedAnalogBoard::cameraControl(long property) const
{
  return locked(d, [&](Impl& b) {
    return property == CameraControl_Zoom ? b.zoom : property == CameraControl_Focus ? b.focus : 0L;
  });
}
long SimulatedAnalogBoard::videoControlMode() const
{
  return locked(d, [](Impl& b) { return b.vcMode; });
}
std::set<long> SimulatedAnalogBoard::storedChannels() const
{
  return locked(d, [](Impl& b) { return b.stored; });
}

// Builds the picture that frame n has in the capture format set at this moment, so a test can
// compare it with what arrived. A format change in between gives another picture.
std::vector<uint8_t> SimulatedAnalogBoard::picture(int64_t n) const { return sim::picture(videoFormat(), n); }

void SimulatedAnalogBoard::deliverDue()
{
  std::vector<std::shared_ptr<AnalogVideoFilter>> running;
  {
    // The filters are gathered under the lock and served after it is released. Each takes its
    // deliver lock before the board's lock, and calling them with the board's lock held would
    // reverse that order.
    std::lock_guard<std::recursive_mutex> g(d->lock);
    for (auto& w : d->filters)
      if (auto f = w.lock()) running.push_back(f);
  }
  for (auto& f : running) f->deliverDue();
}

int64_t SimulatedAnalogBoard::framesDelivered() const
{
  return locked(d, [](Impl& b) { return b.delivered; });
}

void SimulatedAnalogBoard::dropFrames(const std::set<int64_t>& indices)
{
  // Adds to the numbers given earlier; there is no call that takes one back.
  locked(d, [&](Impl& b) { b.drops.insert(indices.begin(), indices.end()); return 0; });
}

void SimulatedAnalogBoard::unplug()
{
  std::vector<std::shared_ptr<AnalogVideoFilter>> filters;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    // The first call marks the board as lost for good and later ones do nothing, so each graph
    // hears of the loss once. The sound companion has its own state and is not unplugged along
    // with the board.
    if (d->lost) return;
    d->lost = true;
    for (auto& w : d->filters)
      if (auto f = w.lock()) filters.push_back(f);
  }
  // Told without the lock, as a graph's handler may call back into the board.
  for (auto& f : filters) notifyLost(f.get());
}

} // namespace fg
