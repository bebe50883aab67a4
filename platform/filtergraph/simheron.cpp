// The simulated Heron MPEG device: driver, capture filter, transform and
// multiplexer.
#include "kldeviceio.h"
#include "kldevices.h"
#include "simmpeg.h"

#include <algorithm>
#include <set>

namespace fg {

const Guid CLSID_HeronCapture{0x80AB44BD, 0x8F2A, 0x4151, {0x84, 0xFC, 0x0B, 0x81, 0x99, 0x24, 0x94, 0xC1}};
const Guid CLSID_HeronTransform{0x32485C96, 0x7A65, 0x44C5, {0xB0, 0x87, 0xE1, 0xFD, 0x26, 0x98, 0xC1, 0x37}};
const Guid CLSID_HeronMuxer{0x04D02403, 0x5163, 0x480B, {0x96, 0x30, 0x64, 0x43, 0x3E, 0x15, 0x47, 0x76}};
const Guid IID_IHeronEncoderInfo{0x78B5A31B, 0x0370, 0x4CDC, {0xA9, 0x5A, 0x86, 0x8D, 0xC6, 0xA3, 0x67, 0x7A}};

// One State is shared by the driver, the transform, the capture filter and the SimulatedHeron
// handle, so a control sent through the driver shows up in what the filters report and stream.
// Everything here is read and written under lock, except delivered.
struct SimulatedHeron::State {
  mutable std::mutex lock;
  std::vector<Exchange> exchanges;
  // Control codes that the driver must refuse. They are set by failControl and looked up before a
  // control is answered.
  std::set<uint32_t> failing;
  int opened = 0;
  // The first word selects the stream kind that GetStreamKind reports. The second is copied into
  // encoder[1] when the format is set through the driver.
  std::array<uint32_t, 2> format{0, 1};
  // reserved, standard, width, height, rate 1, rate 2, GOP N, GOP M, VBR,
  // three words of the encoder's own.
  std::array<uint32_t, 12> encoder{0x48455230, 1, 720, 480, 6000000, 6000000, 15, 3, 0, 0x1111, 0x2222, 0x3333};
  std::array<uint32_t, 3> audio{44100, 2, 16};
  std::map<int, Property> properties{{1, {0, 255, 128}}, {2, {0, 127, 64}}, {3, {-128, 127, 0}},
                                     {4, {0, 127, 64}},  {6, {0, 0, 8}}};
  uint8_t input = 2;
  // transform[0] records the sound and transform[1] the video that passed through HeronTransform.
  // audioIn and videoIn record what came back to the capture filter's Playback pin.
  Arrival transform[2], audioIn, videoIn;
  // Atomic because the pacer's callback adds to it, and delivered() reads it, without taking lock.
  std::atomic<int64_t> delivered{0};
};

namespace {

// Non-null exactly while the simulated device is registered. It is guarded by g_heronLock, as is
// g_driver further down.
std::shared_ptr<SimulatedHeron> g_heron;
std::mutex g_heronLock;

// --- the driver ---------------------------------------------------------------------------

const std::string kDevicePath = "\\\\?\\heron#sim#0#{2815c113-3f55-48c7-a027-c626d058a3c3}";

// Answers device controls out of the shared State and logs each one as an Exchange. There is a
// single member device, so devicePath ignores its index and open accepts only that one path.
class HeronDriver : public dio::Driver {
public:
  explicit HeronDriver(std::shared_ptr<SimulatedHeron::State> s) : d(std::move(s)) {}
  std::string interfaceClass() const override { return kHeronInterfaceClass; }
  int memberCount() const override { return 1; }
  std::string devicePath(int) const override { return kDevicePath; }
  bool open(const std::string& path) override
  {
    if (path != kDevicePath) return false;
    std::lock_guard<std::mutex> g(d->lock);
    // Opens are counted rather than flagged, so after two opens and one close driverOpen() still
    // reports true.
    ++d->opened;
    return true;
  }
  void close() override
  {
    std::lock_guard<std::mutex> g(d->lock);
    // A close without a matching open leaves the count at zero, so it cannot cancel out a later
    // open.
    if (d->opened > 0) --d->opened;
  }
  // Refused controls are logged too, with ok false and no output bytes. *returned and the caller's
  // buffer are written only on success.
  bool control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t* returned) override
  {
    std::lock_guard<std::mutex> g(d->lock);
    SimulatedHeron::Exchange x;
    x.code = code;
    if (inSize) x.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    x.outSize = outSize;
    std::vector<uint8_t> answer;
    // The failing set is tested first, so a control made to fail never reaches answerTo and
    // changes no device state.
    x.ok = !d->failing.count(code) && answerTo(code, x.in, outSize, &answer);
    if (x.ok) {
      // The copy fits because answerTo refuses any buffer smaller than its answer. Set controls
      // produce no answer, so out is not touched for them.
      if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
      *returned = answer.size();
      x.out = answer;
    }
    d->exchanges.push_back(std::move(x));
    return d->exchanges.back().ok;
  }

private:
  // Words are copied in the machine's own byte order. bytesOf and wordsOf are exact inverses, so a
  // block that is set and then read back comes out unchanged.
  template <size_t N> static std::vector<uint8_t> bytesOf(const std::array<uint32_t, N>& words)
  {
    std::vector<uint8_t> b(N * 4);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
  }
  // Reads N * 4 bytes without looking at the size of b, so the caller has to check the length
  // first, as answerTo does with sizes().
  template <size_t N> static void wordsOf(const std::vector<uint8_t>& b, std::array<uint32_t, N>* words)
  {
    std::memcpy(words->data(), b.data(), N * 4);
  }
  static uint32_t word(const std::vector<uint8_t>& b)
  {
    uint32_t w;
    std::memcpy(&w, b.data(), 4);
    return w;
  }
  // The control's answer in *out; false for a code it does not know or
  // buffers of the wrong size.
  bool answerTo(uint32_t code, const std::vector<uint8_t>& in, size_t outSize, std::vector<uint8_t>* out)
  {
    // The input length must match exactly, while the output buffer may be larger than needed. For
    // example, kGetFormat with a 48-byte buffer succeeds and returns 8 bytes.
    auto sizes = [&](size_t inWanted, size_t outWanted) { return in.size() == inWanted && outSize >= outWanted; };
    switch (code) {
    case heron::kGetFormat:
      if (!sizes(0, 8)) return false;
      *out = bytesOf(d->format);
      return true;
    case heron::kSetFormat:
      if (!sizes(8, 0)) return false;
      wordsOf(in, &d->format);
      // The standard the encoder runs at follows the format.
      d->encoder[1] = d->format[1];
      return true;
    case heron::kSetup:
      if (!sizes(8, 248)) return false;
      out->assign(248, 0);
      (*out)[0] = 1;
      return true;
    case heron::kGetEncoder:
      if (!sizes(0, 48)) return false;
      *out = bytesOf(d->encoder);
      return true;
    case heron::kSetEncoder:
      if (!sizes(48, 0)) return false;
      wordsOf(in, &d->encoder);
      return true;
    case heron::kAudioInfo:
      if (!sizes(0, 60)) return false;
      out->assign(60, 0);
      return true;
    case heron::kGetAudio:
      if (!sizes(0, 12)) return false;
      *out = bytesOf(d->audio);
      return true;
    case heron::kSetAudio:
      if (!sizes(12, 0)) return false;
      wordsOf(in, &d->audio);
      return true;
    case heron::kGetInput:
      if (!sizes(0, 1)) return false;
      out->assign(1, d->input);
      return true;
    case heron::kSetInput:
      if (!sizes(1, 0)) return false;
      d->input = in[0];
      return true;
    case heron::kGetAudioGain:
      if (!sizes(0, 4)) return false;
      *out = bytesOf(std::array<uint32_t, 1>{uint32_t(d->properties[6].value)});
      return true;
    case heron::kSetAudioGain:
      if (!sizes(4, 0)) return false;
      // The cast through int32_t restores the sign of values that travel as unsigned words:
      // 0xFFFFFF80 is stored as -128.
      d->properties[6].value = int32_t(word(in));
      return true;
    default:
      break;
    }
    // Codes not handled by the switch are matched against the property table, where each property
    // has its own range, read and write code. Indexing the map creates a zeroed entry for a table
    // id that State did not start with.
    for (const heron::PropertyCodes& c : heron::kPropertyCodes) {
      SimulatedHeron::Property& p = d->properties[c.id];
      if (code == c.range) {
        if (!sizes(0, 16)) return false;
        *out = bytesOf(std::array<uint32_t, 4>{uint32_t(p.minimum), uint32_t(p.maximum), 1, uint32_t(p.value)});
        return true;
      }
      if (code == c.read) {
        if (!sizes(0, 4)) return false;
        *out = bytesOf(std::array<uint32_t, 1>{uint32_t(p.value)});
        return true;
      }
      if (code == c.write) {
        if (!sizes(4, 0)) return false;
        p.value = int32_t(word(in));
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<SimulatedHeron::State> d;
};

// --- pins that pass what they are given -----------------------------------------------------

// Offers the type of its input pin.
class FollowingOutput : public BaseOutputPin {
public:
  FollowingOutput(Filter* f, std::string name, Pin* from) : BaseOutputPin(f, std::move(name)), m_from(from) {}
  // Nothing is offered until the input pin is connected, so the input side of the filter has to be
  // connected before this output.
  std::vector<MediaType> EnumMediaTypes() override
  {
    MediaType mt;
    if (m_from->ConnectionMediaType(&mt) != S_OK) return {};
    return {mt};
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    MediaType in;
    if (m_from->ConnectionMediaType(&in) != S_OK) return VFW_E_NOT_CONNECTED;
    // Only the major type and subtype are compared; a differing format block does not cause a
    // refusal.
    return mt.majortype == in.majortype && mt.subtype == in.subtype ? S_OK : S_FALSE;
  }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 1, 4096);
  }
  // Not owned. It points at an input pin of the same filter, which must outlive this pin.
  Pin* m_from;
};

bool isPcm(const MediaType& mt)
{
  WaveFormatEx wf;
  // A type labelled PCM is still refused when no WaveFormatEx can be read from its format block.
  return mt.majortype == MEDIATYPE_Audio && mt.subtype == MEDIASUBTYPE_PCM && mt.getFormat(&wf);
}
bool isMpegVideo(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Video && (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO || mt.subtype == MEDIASUBTYPE_MPEG1Video);
}

// Disconnects both ends, the far pin first, while its pointer is still at hand. An output that
// follows its input must not stay connected with a type the input no longer has. Does nothing if
// the output is unconnected.
void breakDownstream(BaseOutputPin& out)
{
  if (Pin* other = out.ConnectedTo()) {
    other->Disconnect();
    out.Disconnect();
  }
}

// --- the transform: sound on input 0, video on input 1, each through to its output --------

class HeronTransform : public Filter {
public:
  explicit HeronTransform(std::shared_ptr<SimulatedHeron::State> s)
      : d(std::move(s)), m_in{TakingInput(this, "Audio In", isPcm, take(0)), TakingInput(this, "Video In", isMpegVideo, take(1))},
        m_out{FollowingOutput(this, "Audio Out", &m_in[0]), FollowingOutput(this, "Video Out", &m_in[1])}
  {
    // Each input breaks only its own output, so losing the sound connection leaves the video path
    // connected.
    m_in[0].onBreak = [this] { breakDownstream(m_out[0]); };
    m_in[1].onBreak = [this] { breakDownstream(m_out[1]); };
  }
  int GetPinCount() override { return 4; }
  Pin* GetPin(int n) override
  {
    if (n == 0 || n == 1) return &m_in[n];
    if (n == 2 || n == 3) return &m_out[n - 2];
    return nullptr;
  }

private:
  // Builds the handler for one input: it records the sample, then passes the same sample on
  // without copying it. The arrival is recorded even when the output is unconnected and S_FALSE is
  // returned. The handler captures this, so the filter must stay at the same address.
  TakingInput::Take take(int n)
  {
    return [this, n](const SamplePtr& s, const MediaType& mt) {
      {
        // The inner scope releases the lock before Deliver. Holding it would deadlock if delivery
        // reached HeronCapture::played on the same thread, since that takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> g(d->lock);
        Arrive(d->transform[n], &mt, s->data(), size_t(s->GetActualDataLength()));
      }
      return m_out[n].ConnectedTo() ? m_out[n].Deliver(s) : S_FALSE;
    };
  }
  std::shared_ptr<SimulatedHeron::State> d;
  TakingInput m_in[2];
  FollowingOutput m_out[2];
};

// --- the multiplexer: video on input 0, sound on input 1, one tagged stream out ---------------

class MuxOutput : public BaseOutputPin {
public:
  MuxOutput(Filter* f) : BaseOutputPin(f, "Out") {}
  // The type is fixed and does not depend on the inputs, so unlike FollowingOutput this pin can
  // offer it before either input is connected.
  static MediaType type()
  {
    MediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_HeronMux;
    return mt;
  }
  std::vector<MediaType> EnumMediaTypes() override { return {type()}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_HeronMux ? S_OK : S_FALSE;
  }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 2, 65536);
  }
};

class HeronMuxer : public Filter {
public:
  HeronMuxer()
      : m_in{TakingInput(this, "Video In", isMpegVideo, take('V')), TakingInput(this, "Audio In", isPcm, take('A'))},
        m_out(this)
  {
  }
  int GetPinCount() override { return 3; }
  // The inputs are in the opposite order to the transform's: its sound output, pin 2, belongs on
  // pin 1 here, and its video output, pin 3, on pin 0.
  Pin* GetPin(int n) override
  {
    if (n == 0 || n == 1) return &m_in[n];
    return n == 2 ? &m_out : nullptr;
  }

private:
  // Each input sample becomes one output sample with a leading tag byte. A 100-byte video sample
  // goes out as 101 bytes, 'V' followed by the data.
  TakingInput::Take take(char tag)
  {
    return [this, tag](const SamplePtr& s, const MediaType&) -> HRESULT {
      // Held through delivery so that samples from the two inputs leave one at a time, even if
      // they arrive on different threads.
      std::lock_guard<std::mutex> g(m_deliver);
      if (!m_out.ConnectedTo()) return S_FALSE;
      const long n = s->GetActualDataLength();
      SamplePtr o;
      // Asks for one byte more than the payload, to make room for the tag.
      if (failed(m_out.GetDeliveryBuffer(&o, n + 1)) || !o) return E_OUTOFMEMORY;
      o->data()[0] = uint8_t(tag);
      std::memcpy(o->data() + 1, s->data(), size_t(n));
      o->SetActualDataLength(n + 1);
      return m_out.Deliver(o);
    };
  }
  TakingInput m_in[2];
  MuxOutput m_out;
  std::mutex m_deliver;
};

// --- the capture filter --------------------------------------------------------------------------

class HeronCapture : public Filter, public IHeronEncoderInfo {
public:
  // The pacer is given callbacks instead of the State itself: settings() supplies the stream
  // parameters and the other adds to the delivered count. Both use d, and the pacer also holds a
  // pointer to m_out, so those members must outlive it.
  explicit HeronCapture(std::shared_ptr<SimulatedHeron::State> s)
      : d(std::move(s)), m_out(this), m_in(this, "Playback", IsHeronMuxStream,
                                            [this](const SamplePtr& smp, const MediaType&) { return played(smp); }),
        m_pacer(this, &m_out, [this] { return settings(); }, [this](size_t n) { d->delivered += int64_t(n); })
  {
  }
  // Stops the pacer while everything its callbacks use still exists.
  ~HeronCapture() override { m_pacer.stop(); }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_out) : n == 1 ? &m_in : nullptr; }

  HRESULT Stop() override
  {
    // The pacer is stopped before the base class changes state, the reverse of the order in Run.
    m_pacer.stop();
    return Filter::Stop();
  }
  HRESULT Run(int64_t t) override
  {
    const HRESULT hr = Filter::Run(t);
    // Without a connected output the filter still runs, which lets it serve for playback alone.
    if (succeeded(hr) && m_out.ConnectedTo()) m_pacer.start();
    return hr;
  }
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    // Data flows only after Run, so a paused filter with a connected output has no sample to show.
    // VFW_S_CANT_CUE reports this, so that the graph does not wait for one. *st is read only after
    // the base call has succeeded.
    return succeeded(hr) && *st == FilterState::Paused && m_out.ConnectedTo() ? VFW_S_CANT_CUE : hr;
  }

  HRESULT GetStreamKind(long* kind) override
  {
    if (!kind) return E_POINTER;
    std::lock_guard<std::mutex> g(d->lock);
    *kind = d->format[0] == 1 ? 1 : 2;
    return S_OK;
  }
  HRESULT GetFrameSize(long* width, long* height) override
  {
    if (!width || !height) return E_POINTER;
    std::lock_guard<std::mutex> g(d->lock);
    *width = long(d->encoder[2]);
    *height = long(d->encoder[3]);
    return S_OK;
  }
  HRESULT GetBitRate(long* bitRate) override
  {
    if (!bitRate) return E_POINTER;
    std::lock_guard<std::mutex> g(d->lock);
    *bitRate = long(d->encoder[4]);
    return S_OK;
  }
  HRESULT GetGop(long* n, long* m) override
  {
    if (!n || !m) return E_POINTER;
    std::lock_guard<std::mutex> g(d->lock);
    *n = long(d->encoder[6]);
    *m = long(d->encoder[7]);
    return S_OK;
  }
  // Copies all twelve words as raw bytes, so the caller must provide room for 48.
  HRESULT GetEncoderBlock(uint8_t block[48]) override
  {
    if (!block) return E_POINTER;
    std::lock_guard<std::mutex> g(d->lock);
    std::memcpy(block, d->encoder.data(), 48);
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // The cast matters because the result travels as void*: the class has two bases, and the
    // caller needs the address of the IHeronEncoderInfo part.
    if (iid == IID_IHeronEncoderInfo) return static_cast<IHeronEncoderInfo*>(this);
    return Filter::GetInterface(iid);
  }

private:
  // Receives the multiplexed stream on the Playback pin and files it in the two device arrival
  // records under the shared lock.
  HRESULT played(const SamplePtr& s)
  {
    std::lock_guard<std::mutex> g(d->lock);
    ArriveTagged(d->audioIn, d->videoIn, s);
    return S_OK;
  }
  // The stream follows the encoder block the driver holds.
  StreamSettings settings()
  {
    // Copies the values out under the lock, so the pacer gets a consistent set even if a control
    // changes the block at the same time.
    std::lock_guard<std::mutex> g(d->lock);
    const auto& e = d->encoder;
    StreamSettings s;
    s.width = int(e[2]);
    s.height = int(e[3]);
    s.bitRate = int(e[4]);
    s.gopN = int(e[6]);
    s.gopM = int(e[7]);
    // encoder[1] also follows kSetFormat: setting the format pair to {0, 2} makes this false.
    s.ntsc = e[1] == 1;
    return s;
  }

  std::shared_ptr<SimulatedHeron::State> d;
  MpegStreamPin m_out;
  TakingInput m_in;
  StreamPacer m_pacer;
};

} // namespace

// --- the device record ----------------------------------------------------------------------------

SimulatedHeron::SimulatedHeron() : d(std::make_shared<State>()) {}
// Drops only this handle's reference. Filters and factories that share the State keep it alive.
SimulatedHeron::~SimulatedHeron() = default;

// Returns a copy, so the caller can go through it while further controls are being logged.
std::vector<SimulatedHeron::Exchange> SimulatedHeron::exchanges() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->exchanges;
}
void SimulatedHeron::clearExchanges()
{
  std::lock_guard<std::mutex> g(d->lock);
  d->exchanges.clear();
}
// Takes effect from the next control with this code and lasts until it is called again with fail
// false.
void SimulatedHeron::failControl(uint32_t code, bool fail)
{
  std::lock_guard<std::mutex> g(d->lock);
  if (fail) d->failing.insert(code);
  else d->failing.erase(code);
}
bool SimulatedHeron::driverOpen() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->opened > 0;
}
std::array<uint32_t, 12> SimulatedHeron::encoderBlock() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->encoder;
}
// Replaces the whole block directly, without logging an exchange or changing the format pair.
void SimulatedHeron::setEncoderBlock(const std::array<uint32_t, 12>& block)
{
  std::lock_guard<std::mutex> g(d->lock);
  d->encoder = block;
}
std::array<uint32_t, 2> SimulatedHeron::formatPair() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->format;
}
std::array<uint32_t, 3> SimulatedHeron::audioBlock() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->audio;
}
SimulatedHeron::Property SimulatedHeron::property(int id) const
{
  std::lock_guard<std::mutex> g(d->lock);
  const auto it = d->properties.find(id);
  // Uses find rather than indexing, so asking about an unknown id does not add it to the map.
  return it == d->properties.end() ? Property{} : it->second;
}
void SimulatedHeron::setProperty(int id, const Property& p)
{
  std::lock_guard<std::mutex> g(d->lock);
  d->properties[id] = p;
}
uint8_t SimulatedHeron::inputByte() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->input;
}
void SimulatedHeron::setInputByte(uint8_t b)
{
  std::lock_guard<std::mutex> g(d->lock);
  d->input = b;
}
SimulatedHeron::Arrival SimulatedHeron::transformInput(int n) const
{
  std::lock_guard<std::mutex> g(d->lock);
  // An index other than 0 or 1 gives an empty record.
  return n == 0 || n == 1 ? d->transform[n] : Arrival{};
}
SimulatedHeron::Arrival SimulatedHeron::deviceAudio() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->audioIn;
}
SimulatedHeron::Arrival SimulatedHeron::deviceVideo() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->videoIn;
}
int64_t SimulatedHeron::delivered() const { return d->delivered.load(); }

namespace {
// Kept so that RemoveSimulatedHeron can name the same driver object to dio::RemoveDriver.
std::shared_ptr<HeronDriver> g_driver;
} // namespace

// Returns null when simulated devices are not offered. Repeated calls return the existing device
// and register nothing twice.
std::shared_ptr<SimulatedHeron> AddSimulatedHeron()
{
  if (!SimulatedDevicesOffered()) return nullptr;
  std::lock_guard<std::mutex> g(g_heronLock);
  if (g_heron) return g_heron;
  g_heron = std::make_shared<SimulatedHeron>();
  std::shared_ptr<SimulatedHeron::State> s = g_heron->state();
  g_driver = std::make_shared<HeronDriver>(s);
  dio::AddDriver(g_driver);
  // The factories capture the State, not the SimulatedHeron, so every filter they create shares
  // the driver's data. The multiplexer needs none of it.
  RegisterClass(CLSID_HeronCapture, [s] { return std::make_shared<HeronCapture>(s); });
  RegisterClass(CLSID_HeronTransform, [s] { return std::make_shared<HeronTransform>(s); });
  RegisterClass(CLSID_HeronMuxer, [] { return std::make_shared<HeronMuxer>(); });
  return g_heron;
}

// Does nothing if no device was added. Handles and filters still held elsewhere keep the old
// State, while a later AddSimulatedHeron starts with a fresh one.
void RemoveSimulatedHeron()
{
  std::lock_guard<std::mutex> g(g_heronLock);
  if (!g_heron) return;
  UnregisterClass(CLSID_HeronCapture);
  UnregisterClass(CLSID_HeronTransform);
  UnregisterClass(CLSID_HeronMuxer);
  // Must come before the reset, which could otherwise destroy the driver whose pointer is passed
  // here.
  dio::RemoveDriver(g_driver.get());
  g_driver.reset();
  g_heron.reset();
}

} // namespace fg
