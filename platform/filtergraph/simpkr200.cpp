// The simulated PKR200-class MPEG board: its capture filter (the program
// stream of the encoder block it holds, the picture controls as an
// interface and as a property set, the analog decoder, the encoder's
// property set, the playback input) and the crossbar in front of it.
#include "klids.h"
#include "klpkr200.h"
#include "simboard.h"
#include "simmpeg.h"

#include <algorithm>

namespace fg {

// Simulates an MPEG capture board as filters working on one shared Impl. device() describes the
// board, and its bind function makes a Pkr200Filter holding the same Impl, so what a program sets
// through the interfaces or property sets is what the accessors of SimulatedPkr200 read back,
// under Impl::lock. Run starts a StreamPacer, which reads the encoder block and TV format once and
// sends the stream out of the capture pin; samples reaching the playback pin are recorded in the
// other direction. unplug() marks the board lost, silences its filters and notifies their graphs.
const Guid KSPROPSETID_Pkr200Encoder{0xC662F340, 0xBA96, 0x11D2, {0xB3, 0xDB, 0x00, 0x10, 0x4B, 0x94, 0x6F, 0x85}};

namespace {
MediaType analogType()
{
  MediaType mt;
  mt.majortype = kPkr200VideoWire;
  return mt;
}

// Declared ahead because Impl keeps weak pointers to the filters.
class Pkr200Filter;
} // namespace

// Held by shared_ptr from SimulatedPkr200, the bind function, the filters and the crossbar, so it
// lasts as long as the last of them. The lock is not recursive: a method holding it must not call
// another that takes it.
struct SimulatedPkr200::Impl {
  mutable std::mutex lock;
  Options options;
  // Words 0 to 5 the driver's own; 6 and 7 bit rates, 8 variable rate, 9
  // width, 10 height, 11 MPEG-1.
  std::array<uint32_t, 12> encoder{0x504B5232, 0x10, 1, 0, 0, 0, 6000000, 6000000, 0, 720, 480, 0};
  // Word 6 the sample rate; the others the driver's own.
  std::array<uint32_t, 8> audio{0x41554431, 2, 16, 0, 0, 0, 44100, 0};
  long tvFormat = AnalogVideo_NTSC_M;
  long route = 0;
  // Minimum, maximum and current value, indexed by property number 0 to 3.
  Range procAmp[4] = {{0, 255, 128}, {0, 127, 64}, {-128, 127, 0}, {0, 127, 64}};
  // Once set by unplug(), both bind and Run refuse.
  bool lost = false;
  // Atomic because the pacing thread adds to it without taking the lock.
  std::atomic<int64_t> delivered{0};
  Arrival audioIn, videoIn;
  // Weak, since the filters own the board; strong pointers here would form a cycle and neither
  // would be freed.
  std::vector<std::weak_ptr<Pkr200Filter>> filters;
};

namespace {

using ImplPtr = std::shared_ptr<SimulatedPkr200::Impl>;

// The crossbar's output, joined to the decoder's analog input for good.
class AnalogOut : public Pin {
public:
  explicit AnalogOut(Filter* f) : Pin(f, "Video Decoder Out", PinDirection::Output) {}
  std::vector<MediaType> EnumMediaTypes() override { return {analogType()}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == kPkr200VideoWire ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
};
// Checks the same major type as AnalogOut, so the two pins can be joined.
class AnalogIn : public Pin {
public:
  explicit AnalogIn(Filter* f) : Pin(f, "Analog Video In", PinDirection::Input) {}
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == kPkr200VideoWire ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
};

// Composite (input 0) and S-Video (input 1) to the decoder (output 0).
class Pkr200Crossbar : public Filter, public sim::CompositeSVideoCrossbar<Pkr200Crossbar> {
public:
  explicit Pkr200Crossbar(ImplPtr board) : m_board(std::move(board)), m_out(this) {}
  // Only the output is a real pin; the composite and S-Video inputs are not exposed here.
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_out : nullptr; }
  Pin* out() { return &m_out; }

  // Hands out the board without locking it, so the user of the reference must take the lock.
  SimulatedPkr200::Impl& crossbarBoard() { return *m_board; }

private:
  ImplPtr m_board;
  AnalogOut m_out;
};

class Pkr200Filter : public Filter,
                     public IAMVideoProcAmp,
                     public sim::PalNtscDecoder<Pkr200Filter>,
                     public IKsPropertySet {
public:
  explicit Pkr200Filter(ImplPtr board)
      : m_board(std::move(board)), m_out(this),
        m_play(this, "Playback", IsHeronMuxStream, [this](const SamplePtr& s, const MediaType&) { return played(s); }),
        m_analog(this), m_pacer(this, &m_out, [this] { return settings(); },
                                [this](size_t n) { m_board->delivered += int64_t(n); })
  {
    // The wire is joined here for the filter's whole life. Without the crossbar option the analog
    // input stays unconnected and GetPin does not show it.
    if (m_board->options.crossbar) {
      m_crossbar = std::make_shared<Pkr200Crossbar>(m_board);
      m_crossbar->out()->Connect(&m_analog, nullptr);
    }
  }
  // The pacing thread uses the output pin and the filter's state, so it must end before anything
  // is taken apart. Both ends of the wire are then disconnected while both pins still exist.
  ~Pkr200Filter() override
  {
    m_pacer.stop();
    if (m_crossbar) {
      m_crossbar->out()->Disconnect();
      m_analog.Disconnect();
    }
  }
  // Must agree with GetPin: the analog input is pin 2 and is present only with a crossbar.
  int GetPinCount() override { return m_crossbar ? 3 : 2; }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_out;
    if (n == 1) return &m_play;
    return n == 2 && m_crossbar ? &m_analog : nullptr;
  }
  // The pacing thread stays alive but makes and delivers no more pictures; Stop or the destructor
  // joins it.
  void lose() { m_pacer.setLive(false); }

  // The lock covers just the lost check and is released before Filter::Run.
  HRESULT Run(int64_t t) override
  {
    {
      std::lock_guard<std::mutex> g(m_board->lock);
      if (m_board->lost) return E_FAIL;
    }
    const HRESULT hr = Filter::Run(t);
    // Started after Filter::Run, because the pacer delivers only in the running state. With no
    // connection there is no thread.
    if (succeeded(hr) && m_out.ConnectedTo()) m_pacer.start();
    return hr;
  }
  HRESULT Stop() override
  {
    // Joined first, so no sample is delivered once the filter itself stops.
    m_pacer.stop();
    return Filter::Stop();
  }
  // A paused capture filter delivers nothing, so this answer tells the graph not to wait for a
  // first sample.
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    return succeeded(hr) && *st == FilterState::Paused && m_out.ConnectedTo() ? VFW_S_CANT_CUE : hr;
  }

  // --- the picture controls ---
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (!min || !max || !step || !def || !flags) return E_POINTER;
    std::lock_guard<std::mutex> g(m_board->lock);
    // The default reported is the middle of the range, not the current value: 0 to 255 gives 127,
    // and -128 to 127 gives 0 by integer division.
    const SimulatedPkr200::Range& r = m_board->procAmp[property];
    *min = r.minimum;
    *max = r.maximum;
    *step = 1;
    *def = (r.minimum + r.maximum) / 2;
    *flags = 2; // manual
    return S_OK;
  }
  // A value out of range is refused, not clamped: 128 for property 2, whose maximum starts at 127,
  // leaves the old value in place. The flags argument is ignored, as control is manual.
  HRESULT Set(long property, long value, long) override
  {
    if (property < 0 || property > 3) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_board->lock);
    SimulatedPkr200::Range& r = m_board->procAmp[property];
    if (value < r.minimum || value > r.maximum) return E_INVALIDARG;
    r.value = value;
    return S_OK;
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> g(m_board->lock);
    *value = m_board->procAmp[property].value;
    // Flags are optional here, unlike in GetRange.
    if (flags) *flags = 2;
    return S_OK;
  }

  // --- the analog decoder ---
  SimulatedPkr200::Impl& decoderBoard() { return *m_board; }

  // --- the property sets: the encoder's blocks, and the picture controls ---
  HRESULT Set(const Guid& set, uint32_t id, const void*, uint32_t, const void* data, uint32_t bytes) override
  {
    if (!data) return E_POINTER;
    if (set == KSPROPSETID_Pkr200Encoder) {
      std::lock_guard<std::mutex> g(m_board->lock);
      // Extra bytes are ignored. A block that is too short falls through to E_INVALIDARG below,
      // while an unknown id gets E_NOTIMPL.
      if (id == kPkr200EncoderProperty && bytes >= kPkr200EncoderBytes) {
        // Stored as given, with no check of the words; the pacer clamps the ones it uses when a
        // stream starts. A running stream keeps its old settings. The byte count must not exceed
        // the array's twelve words, 48 bytes.
        std::memcpy(m_board->encoder.data(), data, kPkr200EncoderBytes);
        return S_OK;
      }
      if (id == kPkr200AudioProperty && bytes >= kPkr200AudioBytes) {
        std::memcpy(m_board->audio.data(), data, kPkr200AudioBytes);
        return S_OK;
      }
      return id == kPkr200EncoderProperty || id == kPkr200AudioProperty ? E_INVALIDARG : E_NOTIMPL;
    }
    if (!(set == PROPSETID_VIDCAP_VIDEOPROCAMP) || id > 3) return E_NOTIMPL;
    // The value sits after the 24-byte property header, so its four bytes end at 28.
    if (bytes < 28) return E_INVALIDARG;
    int32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(data) + 24, 4);
    // Passing through the interface's Set applies the same range check. That method takes the
    // lock, so it must not be held here.
    return Set(long(id), long(value), 2);
  }
  HRESULT Get(const Guid& set, uint32_t id, const void*, uint32_t, void* data, uint32_t bytes,
              uint32_t* returned) override
  {
    if (!data) return E_POINTER;
    if (set == KSPROPSETID_Pkr200Encoder) {
      std::lock_guard<std::mutex> g(m_board->lock);
      if (id == kPkr200EncoderProperty && bytes >= kPkr200EncoderBytes) {
        std::memcpy(data, m_board->encoder.data(), kPkr200EncoderBytes);
        if (returned) *returned = kPkr200EncoderBytes;
        return S_OK;
      }
      if (id == kPkr200AudioProperty && bytes >= kPkr200AudioBytes) {
        std::memcpy(data, m_board->audio.data(), kPkr200AudioBytes);
        if (returned) *returned = kPkr200AudioBytes;
        return S_OK;
      }
      return id == kPkr200EncoderProperty || id == kPkr200AudioProperty ? E_INVALIDARG : E_NOTIMPL;
    }
    if (!(set == PROPSETID_VIDCAP_VIDEOPROCAMP) || id > 3) return E_NOTIMPL;
    if (bytes < 28) return E_INVALIDARG;
    long value = 0;
    // Cannot fail: id is at most 3 and the value pointer is not null.
    Get(long(id), &value, nullptr);
    // long may be eight bytes on this platform, while the block holds a 32-bit word.
    const auto word = int32_t(value);
    std::memcpy(static_cast<uint8_t*>(data) + 24, &word, 4);
    if (returned) *returned = std::min<uint32_t>(bytes, kProcAmpBlockBytes);
    return S_OK;
  }
  HRESULT QuerySupported(const Guid& set, uint32_t id, uint32_t* support) override
  {
    if (!support) return E_POINTER;
    // The picture controls count as supported even when the interface is switched off in the
    // options.
    const bool known = (set == KSPROPSETID_Pkr200Encoder && (id == kPkr200EncoderProperty || id == kPkr200AudioProperty)) ||
                       (set == PROPSETID_VIDCAP_VIDEOPROCAMP && id <= 3);
    *support = known ? 3 : 0; // get and set
    return known ? S_OK : E_NOTIMPL;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // Hides the interface on a board set up without it; the property set still reaches the same
    // controls.
    if (iid == IID_IAMVideoProcAmp && !m_board->options.procAmp) return nullptr;
    return Filter::GetInterface(iid);
  }

private:
  // Called by the playback pin for each sample it receives; the lock keeps the recording whole for
  // playedAudio and playedVideo.
  HRESULT played(const SamplePtr& s)
  {
    std::lock_guard<std::mutex> g(m_board->lock);
    ArriveTagged(m_board->audioIn, m_board->videoIn, s);
    return S_OK;
  }
  // The stream follows the encoder block and the TV format.
  StreamSettings settings()
  {
    // Runs on the pacing thread as the stream starts, so the lock is needed against a property
    // being set at that moment.
    std::lock_guard<std::mutex> g(m_board->lock);
    const auto& e = m_board->encoder;
    StreamSettings s;
    s.width = int(e[9]);
    s.height = int(e[10]);
    s.bitRate = int(e[6]);
    s.ntsc = m_board->tvFormat == AnalogVideo_NTSC_M;
    // The group length does not come from the encoder block: 18 pictures at 29.97 a second and 15
    // at 25 both last about 0.6 s.
    s.gopN = s.ntsc ? 18 : 15;
    s.gopM = 3;
    return s;
  }

  ImplPtr m_board;
  MpegStreamPin m_out;
  TakingInput m_play;
  AnalogIn m_analog;
  std::shared_ptr<Pkr200Crossbar> m_crossbar;
  // Declared last and so destroyed first, before the pin and board its callbacks use.
  StreamPacer m_pacer;
};

} // namespace

SimulatedPkr200::SimulatedPkr200() : SimulatedPkr200(Options{}) {}

SimulatedPkr200::SimulatedPkr200(const Options& options) : d(std::make_shared<Impl>()) { d->options = options; }

// Filters and device descriptions already handed out keep the board's state alive after this.
SimulatedPkr200::~SimulatedPkr200() = default;

SimulatedDevice SimulatedPkr200::device()
{
  SimulatedDevice dev;
  dev.category = DeviceCategory::VideoInputDevice;
  dev.displayName = d->options.displayName;
  dev.friendlyName = d->options.friendlyName;
  // Takes what follows the last colon: a name ending in ":2" gives "sim#pkr200#2". With no colon,
  // rfind returns npos, adding one wraps to 0, and the whole name is used.
  dev.devicePath = "sim#pkr200#" + d->options.displayName.substr(d->options.displayName.rfind(':') + 1);
  dev.description = "Simulated PKR200 MPEG board";
  dev.hasExtDevice = false;
  // The closure owns a share of the board, so bind still works after the SimulatedPkr200 is gone.
  const ImplPtr board = d;
  dev.bind = [board](FilterPtr* out) -> HRESULT {
    // Made before the guard, so on refusal the lock is released before the filter is destroyed.
    auto f = std::make_shared<Pkr200Filter>(board);
    std::lock_guard<std::mutex> g(board->lock);
    // Checking and registering under one lock means unplug() either finds the new filter in the
    // list or makes this bind fail.
    if (board->lost) return VFW_E_NOT_FOUND;
    // Drops filters that no longer exist, so repeated binding does not grow the list.
    board->filters.erase(std::remove_if(board->filters.begin(), board->filters.end(),
                                        [](const auto& w) { return w.expired(); }),
                         board->filters.end());
    board->filters.push_back(f);
    *out = f;
    return S_OK;
  };
  return dev;
}

std::array<uint32_t, 12> SimulatedPkr200::encoderBlock() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->encoder;
}
// Like the property set, this affects the next stream to start, not one already running.
void SimulatedPkr200::setEncoderBlock(const std::array<uint32_t, 12>& block)
{
  std::lock_guard<std::mutex> g(d->lock);
  d->encoder = block;
}
std::array<uint32_t, 8> SimulatedPkr200::audioBlock() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->audio;
}
long SimulatedPkr200::tvFormat() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->tvFormat;
}
long SimulatedPkr200::routedInput() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->route;
}
void SimulatedPkr200::setRoutedInput(long input)
{
  std::lock_guard<std::mutex> g(d->lock);
  d->route = input;
}
// A property outside 0 to 3 gives a default Range instead of an error.
SimulatedPkr200::Range SimulatedPkr200::procAmp(long property) const
{
  std::lock_guard<std::mutex> g(d->lock);
  return property >= 0 && property <= 3 ? d->procAmp[property] : Range{};
}
// Replaces limits and value together without checking one against the other; an unknown property
// is ignored.
void SimulatedPkr200::setProcAmp(long property, const Range& r)
{
  std::lock_guard<std::mutex> g(d->lock);
  if (property >= 0 && property <= 3) d->procAmp[property] = r;
}
// The sum over all filters bound to this board, never reset between runs.
int64_t SimulatedPkr200::delivered() const { return d->delivered.load(); }
// Returns a copy, so the caller can examine it while playback goes on. Its byte buffer is capped,
// but its total is not.
SimulatedPkr200::Arrival SimulatedPkr200::playedAudio() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->audioIn;
}
SimulatedPkr200::Arrival SimulatedPkr200::playedVideo() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->videoIn;
}

// A second call does nothing. Strong pointers are collected under the lock, keeping each filter
// alive through its notification, and the lock is released first because a graph's handler may
// call back into methods that take it.
void SimulatedPkr200::unplug()
{
  std::vector<std::shared_ptr<Pkr200Filter>> filters;
  {
    std::lock_guard<std::mutex> g(d->lock);
    if (d->lost) return;
    d->lost = true;
    for (auto& w : d->filters)
      if (auto f = w.lock()) filters.push_back(f);
  }
  for (auto& f : filters) {
    // Silenced before the event goes out, so a handler finds the stream already cut off.
    f->lose();
    // The filter has several bases, so the cast to Unknown fixes which address the event carries.
    // A filter outside a graph has nobody to notify.
    if (f->Graph()) f->Graph()->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<Unknown*>(f.get())), 0);
  }
}

} // namespace fg
