// The simulated QMX 80 analog board: its video capture filter (YUY2 at the
// CIF sizes, the analog decoder, the picture controls as an interface and
// as a property set), its crossbar filter, and its audio capture filters
// delivering a tone.
#include "internal.h"
#include "klanalog.h"
#include "klcapture.h"
#include "simboard.h"

#include <algorithm>

namespace fg {

namespace {

using sim::audioFormatOf;
using sim::frameDuration;
using sim::kAudioRates;
using sim::kVideoCaps;
using sim::videoFormatOf;
using sim::yuy2Type;
MediaType pcmTypeOf(int rate, int channels) { return sim::pcmType(rate, channels); }

struct ProcAmpRange {
  long min, max, def;
};
// The property number is the row index, so rows 0 to 3 are the range GetRange reports, the limits
// Set checks and the start values in Impl::procAmp. Row 2 is the one centred on zero, from -180 to
// 180; the others run from 0 to 10000 with 5000 as the default.
constexpr ProcAmpRange kProcAmp[] = {{0, 10000, 5000}, {0, 10000, 5000}, {-180, 180, 0}, {0, 10000, 5000}};

// Declared ahead because Impl holds weak pointers to this class, while the class itself needs Impl
// to be complete.
class BoardFilter;

} // namespace

// State shared by the SimulatedQmx80 object, the filters bound from it and their pins through one
// shared_ptr. Formats, picture controls and the lost flag live here and not in the filters, so
// they outlast a filter that is released and are seen by the next one bound.
struct SimulatedQmx80::Impl {
  mutable std::recursive_mutex lock;
  Options options;
  MediaType video = yuy2Type(kVideoCaps[0].width, kVideoCaps[0].height, kVideoCaps[0].fps);
  MediaType audio = pcmTypeOf(44100, 1);
  // A board powers up on a standard: the PAL one its first format belongs to.
  long tvFormat = AnalogVideo_PAL_B;
  long route = 0;
  long procAmp[4] = {kProcAmp[0].def, kProcAmp[1].def, kProcAmp[2].def, kProcAmp[3].def};
  bool lost = false;
  int64_t delivered = 0;
  // Weak, because each filter owns the board through its own shared_ptr: strong pointers here
  // would form a cycle and neither side would be freed.
  std::vector<std::weak_ptr<BoardFilter>> filters;

  std::vector<uint8_t> picture(int64_t n) const;
  std::vector<int16_t> tone(int64_t from, int64_t frames, int channels, int rate) const;
  void forget()
  {
    // Drops the entries of filters already destroyed. bindFilter calls this under the lock before
    // it adds another, so repeated binding doesn't grow the list without end.
    filters.erase(std::remove_if(filters.begin(), filters.end(), [](const auto& w) { return w.expired(); }),
                  filters.end());
  }
};

std::vector<uint8_t> SimulatedQmx80::Impl::picture(int64_t n) const { return sim::picture(video, n); }

std::vector<int16_t> SimulatedQmx80::Impl::tone(int64_t from, int64_t frames, int channels, int rate) const
{
  return sim::tone(from, frames, channels, rate);
}

namespace {

using ImplPtr = std::shared_ptr<SimulatedQmx80::Impl>;

// A capture pin of the board: the format is set before it connects.
class BoardPin : public BaseOutputPin, public IAMStreamConfig, public IAMDroppedFrames, public IAMVideoCompression {
public:
  BoardPin(Filter* f, ImplPtr board, bool audio, const char* name = "Capture",
           const Guid& category = PIN_CATEGORY_CAPTURE)
      : BaseOutputPin(f, name), m_board(std::move(board)), m_audio(audio), m_category(category)
  {
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return m_category; }
  // Returned by value under the lock, so a caller works on a copy that a later SetFormat can't
  // change beneath it.
  MediaType format() const
  {
    std::lock_guard<std::recursive_mutex> g(m_board->lock);
    return m_audio ? m_board->audio : m_board->video;
  }
  std::vector<MediaType> EnumMediaTypes() override { return {format()}; }
  // Accepts nothing but the format the board is set to now, the format block included. A caller
  // that wants another size or rate has to use SetFormat first and connect afterwards.
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    const MediaType have = format();
    return mt.majortype == have.majortype && mt.subtype == have.subtype && mt.format == have.format
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT SetFormat(const MediaType& mt) override
  {
    // A connected pin has agreed on its type and buffers with its peer, so the format can't change
    // under it.
    if (ConnectedTo()) return VFW_E_WRONG_STATE;
    MediaType set;
    if (!(m_audio ? audioFormatOf(mt, &set) : videoFormatOf(mt, &set))) return VFW_E_INVALIDMEDIATYPE;
    // The format is stored on the board, not on the pin: a preview pin of the same filter, or the
    // other audio device, offers the new one from here on. The request was parsed into a local
    // first, so a rejected type leaves the board as it was.
    std::lock_guard<std::recursive_mutex> g(m_board->lock);
    (m_audio ? m_board->audio : m_board->video) = set;
    return S_OK;
  }
  HRESULT GetFormat(MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    *mt = format();
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count) override
  {
    if (!count) return E_POINTER;
    *count = m_audio ? int(std::size(kAudioRates)) * 2 : int(std::size(kVideoCaps));
    return S_OK;
  }
  // Audio entries go in pairs, mono then stereo, for each rate: index 3 gives kAudioRates[1] with
  // two channels. An index outside the list yields S_FALSE, which ends an enumeration without
  // being an error.
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    int count = 0;
    GetNumberOfCapabilities(&count);
    if (index < 0 || index >= count) return S_FALSE;
    if (m_audio)
      *mt = pcmTypeOf(kAudioRates[index / 2], 1 + index % 2);
    else
      *mt = yuy2Type(kVideoCaps[index].width, kVideoCaps[index].height, kVideoCaps[index].fps);
    return S_OK;
  }

  HRESULT GetNumDropped(long* n) override { return n ? (*n = long(m_counts.dropped), S_OK) : E_POINTER; }
  HRESULT GetNumNotDropped(long* n) override { return n ? (*n = long(m_counts.sent), S_OK) : E_POINTER; }
  HRESULT GetAverageFrameSize(long* n) override { return n ? (*n = long(format().lSampleSize), S_OK) : E_POINTER; }
  // The board does not compress: nothing to set.
  HRESULT put_KeyFrameRate(long) override { return E_NOTIMPL; }
  HRESULT get_KeyFrameRate(long*) override { return E_NOTIMPL; }
  HRESULT put_Quality(double) override { return E_NOTIMPL; }
  HRESULT get_Quality(double*) override { return E_NOTIMPL; }

  void countDropped(int64_t n) { m_counts.dropped += n; }
  HRESULT send(const uint8_t* data, size_t size, int64_t start, int64_t end)
  {
    return m_counts.send(this, data, size, start, end);
  }

protected:
  // Sizes buffers for the largest sample deliverDue sends. Audio goes out in pieces of at most a
  // tenth of a second, so 48000 Hz stereo at 16 bits needs 4800 frames of 4 bytes, 19200 in all; a
  // picture needs its format's sample size.
  void DecideBufferSize(AllocatorProperties* props) override
  {
    const MediaType mt = format();
    props->cBuffers = 4;
    props->cbBuffer = long(m_audio ? 48000 * 4 / 10 : mt.lSampleSize);
  }

private:
  ImplPtr m_board;
  bool m_audio;
  Guid m_category;
  sim::PictureCounts m_counts;
};

// What the board's capture filters share: one capture pin, a live source
// that delivers what fell due on the layer's clock while it runs.
class BoardFilter : public sim::LiveFilter {
public:
  // The pin is built from the member m_board, the parameter having been moved from. That works
  // because m_board is declared before m_pin; swapping the declarations would hand the pin an
  // unset pointer.
  BoardFilter(ImplPtr board, bool audio) : m_board(std::move(board)), m_pin(this, m_board, audio), m_audio(audio)
  {
    // The preview pin has to be added before the video port pin, since deliverDue looks for it at
    // m_extra[0] alone. The video port pin is offered for connection but gets no samples from
    // deliverDue.
    if (m_board->options.previewPins)
      m_extra.push_back(std::make_unique<BoardPin>(this, m_board, audio, "Preview", PIN_CATEGORY_PREVIEW));
    if (!audio && m_board->options.videoPortPin)
      m_extra.push_back(std::make_unique<BoardPin>(this, m_board, audio, "VP", PIN_CATEGORY_VIDEOPORT));
  }
  ~BoardFilter() override { stopThread(); }
  int GetPinCount() override { return 1 + int(m_extra.size()); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_pin;
    return n > 0 && size_t(n) <= m_extra.size() ? m_extra[size_t(n - 1)].get() : nullptr;
  }

  // Sends what fell due by now: pictures of the set format, or the tone.
  void deliverDue() override
  {
    // Held for the whole delivery, because SimulatedQmx80::deliverDue can enter from another
    // thread than the filter's own. Both advance m_sent, and without this lock a sample could go
    // out twice or out of order.
    std::lock_guard<std::mutex> d(m_deliverLock);
    Pin* preview = !m_extra.empty() && m_extra[0]->Category() == PIN_CATEGORY_PREVIEW ? m_extra[0].get() : nullptr;
    if (!delivering() || (!m_pin.ConnectedTo() && !(preview && preview->ConnectedTo()))) return;
    // Each connected stream pin gets the same samples.
    auto send = [&](const uint8_t* data, size_t size, int64_t start, int64_t end) {
      if (m_pin.ConnectedTo()) m_pin.send(data, size, start, end);
      if (preview && preview->ConnectedTo()) static_cast<BoardPin*>(preview)->send(data, size, start, end);
    };
    // The format is copied in a short locked scope, so that the samples are sent without the
    // board's lock and a downstream filter can't hold up the board's other users.
    MediaType mt;
    {
      std::lock_guard<std::recursive_mutex> g(m_board->lock);
      if (m_board->lost) return;
      mt = m_audio ? m_board->audio : m_board->video;
    }
    const int64_t elapsed = this->elapsed();
    if (m_audio) {
      WaveFormatEx wf;
      mt.getFormat(&wf);
      const int rate = int(wf.nSamplesPerSec), channels = wf.nChannels;
      // Counts the audio frames due since the run began, not since the last call, so rounding
      // doesn't add up: after one second (10,000,000 units) at 44100 Hz it is 44100, however many
      // calls came between.
      const int64_t due = elapsed * rate / kUnits;
      // At most a tenth of a second a sample.
      while (m_sent < due) {
        const int64_t n = std::min<int64_t>(due - m_sent, rate / 10);
        const std::vector<int16_t> pcm = m_board->tone(m_sent, n, channels, rate);
        // Both times derive from the absolute frame number, so a sample ends exactly where the
        // next begins. At 44100 Hz the first 4410 frames span 0 to 1,000,000 and the next piece
        // starts at 1,000,000.
        const int64_t start = m_sent * kUnits / rate, end = (m_sent + n) * kUnits / rate;
        m_sent += n;
        send(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2, start, end);
      }
      return;
    }
    const int64_t frame = frameDuration(mt);
    // A picture is due once its whole interval has passed: with 400,000 units a frame, an elapsed
    // time of 1,000,000 makes 2 due, pictures 0 and 1.
    const int64_t due = elapsed / frame;
    while (m_sent < due) {
      // The time the graph took over the pictures before counts.
      if (const int64_t lost = picturesLost(m_sent, frame)) {
        m_pin.countDropped(lost);
        // The lost pictures still use up their numbers, so those that follow keep the content and
        // time stamps they would have had, and the gap shows in the stream times.
        m_sent += lost;
        if (m_sent >= due) break;
      }
      // A limit's end, told meanwhile, comes before what was due.
      if (m_sent >= this->elapsed() / frame) break;
      std::vector<uint8_t> pic;
      {
        std::lock_guard<std::recursive_mutex> g(m_board->lock);
        // Drawn under the lock because it reads the board's video format. The delivered count goes
        // up once a picture, whether one or two pins receive it.
        pic = m_board->picture(m_sent);
        ++m_board->delivered;
      }
      const int64_t start = m_sent * frame;
      ++m_sent;
      send(pic.data(), pic.size(), start, start + frame);
    }
  }

protected:
  bool lost() const override
  {
    std::lock_guard<std::recursive_mutex> g(m_board->lock);
    return m_board->lost;
  }
  // Picture and sample numbers, and with them the time stamps, start again from zero with each
  // run.
  void runStarted() override { m_sent = 0; }
  ImplPtr m_board;

private:
  BoardPin m_pin;
  std::vector<std::unique_ptr<BoardPin>> m_extra; // preview, video port
  bool m_audio;
  int64_t m_sent = 0;
};

class VideoFilter : public BoardFilter,
                    public IAMVideoProcAmp,
                    public sim::PalNtscDecoder<VideoFilter>,
                    public IKsPropertySet {
public:
  explicit VideoFilter(ImplPtr board) : BoardFilter(std::move(board), false) {}
  // The delivery thread ends before this class's part goes.
  ~VideoFilter() override { stopThread(); }

  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    // Checked before the pointers, so an unknown property gives E_INVALIDARG even when the
    // pointers are null as well.
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (!min || !max || !step || !def || !flags) return E_POINTER;
    *min = kProcAmp[property].min;
    *max = kProcAmp[property].max;
    *step = 1;
    *def = kProcAmp[property].def;
    *flags = 2; // manual
    return S_OK;
  }
  HRESULT Set(long property, long value, long) override
  {
    // Values outside the range are refused, not clamped, and the stored value stays. The flags
    // argument is ignored, as the controls are manual only.
    if (property < 0 || property > 3 || value < kProcAmp[property].min || value > kProcAmp[property].max)
      return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_board->lock);
    m_board->procAmp[property] = value;
    return S_OK;
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (property < 0 || property > 3) return E_INVALIDARG;
    if (!value) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(m_board->lock);
    *value = m_board->procAmp[property];
    if (flags) *flags = 2;
    return S_OK;
  }

  // Gives the PalNtscDecoder base, a template over this class, its way to the shared board; it has
  // to be public for the base to call it.
  auto& decoderBoard() { return *m_board; }

  // The video-processing values as a property set: word 6 of the data block.
  HRESULT Set(const Guid& set, uint32_t id, const void*, uint32_t, const void* data, uint32_t bytes) override
  {
    if (!(set == PROPSETID_VIDCAP_VIDEOPROCAMP) || id > 3) return E_NOTIMPL;
    if (!data || bytes < 28) return E_INVALIDARG;
    int32_t value;
    // Word 6 starts at byte 24 and takes 4 bytes, hence the minimum of 28 bytes tested above. The
    // copy goes through memcpy because the caller's block need not be aligned.
    std::memcpy(&value, static_cast<const uint8_t*>(data) + 24, 4);
    return Set(long(id), long(value), 2);
  }
  HRESULT Get(const Guid& set, uint32_t id, const void*, uint32_t, void* data, uint32_t bytes,
              uint32_t* returned) override
  {
    if (!(set == PROPSETID_VIDCAP_VIDEOPROCAMP) || id > 3) return E_NOTIMPL;
    if (!data || bytes < 28) return E_INVALIDARG;
    // The id was checked and the pointer isn't null, so this call can't fail and its result needs
    // no test. Just word 6 of the caller's block is written; the other bytes stay as they were.
    long value = 0;
    Get(long(id), &value, nullptr);
    const auto word = int32_t(value);
    std::memcpy(static_cast<uint8_t*>(data) + 24, &word, 4);
    if (returned) *returned = std::min<uint32_t>(bytes, kProcAmpBlockBytes);
    return S_OK;
  }
  HRESULT QuerySupported(const Guid& set, uint32_t id, uint32_t* support) override
  {
    if (!support) return E_POINTER;
    *support = set == PROPSETID_VIDCAP_VIDEOPROCAMP && id <= 3 ? 3 : 0; // get and set
    return *support ? S_OK : E_NOTIMPL;
  }
};

// The crossbar: composite (input 0) and S-Video (input 1) to the decoder.
class CrossbarFilter : public Filter, public sim::CompositeSVideoCrossbar<CrossbarFilter> {
public:
  explicit CrossbarFilter(ImplPtr board) : m_board(std::move(board)) {}
  // The crossbar has no pins to connect: routing goes through its interface and the board's state
  // alone.
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  auto& crossbarBoard() { return *m_board; }

private:
  ImplPtr m_board;
};

// Makes a filter for one of the device entries. An unplugged board gives VFW_E_NOT_FOUND and
// leaves `out` untouched; the test and the registration share one lock, so unplug either sees the
// new filter in the list or makes this call fail.
template <class F> HRESULT bindFilter(const ImplPtr& board, FilterPtr* out)
{
  auto f = std::make_shared<F>(board);
  std::lock_guard<std::recursive_mutex> g(board->lock);
  if (board->lost) return VFW_E_NOT_FOUND;
  board->forget();
  // Only filters that stream are remembered, for deliverDue and unplug to reach. The crossbar
  // isn't a BoardFilter and has nothing to deliver.
  if constexpr (std::is_base_of_v<BoardFilter, F>) board->filters.push_back(f);
  *out = f;
  return S_OK;
}

class AudioFilter : public BoardFilter {
public:
  explicit AudioFilter(ImplPtr board) : BoardFilter(std::move(board), true) {}
  // Stops the thread here for the same reason as VideoFilter: by the time the base destructor
  // runs, this class's part of the object is gone.
  ~AudioFilter() override { stopThread(); }
};

} // namespace

SimulatedQmx80::SimulatedQmx80() : SimulatedQmx80(Options{}) {}

SimulatedQmx80::SimulatedQmx80(const Options& options) : d(std::make_shared<Impl>()) { d->options = options; }

SimulatedQmx80::~SimulatedQmx80() = default;

std::vector<SimulatedDevice> SimulatedQmx80::devices()
{
  std::vector<SimulatedDevice> list;
  auto add = [&](DeviceCategory category, const std::string& display, const std::string& friendly,
                 std::function<HRESULT(FilterPtr*)> bind) {
    SimulatedDevice dev;
    dev.category = category;
    dev.displayName = display;
    dev.friendlyName = friendly;
    // The path ends with what follows the last colon: "@device:sim:qmx80-linein" gives
    // "sim#qmx80#qmx80-linein". A name without a colon is taken whole, as npos + 1 wraps to 0.
    dev.devicePath = "sim#qmx80#" + display.substr(display.rfind(':') + 1);
    dev.description = "Simulated QMX 80 analog board";
    dev.hasExtDevice = false;
    dev.bind = std::move(bind);
    list.push_back(std::move(dev));
  };
  // The bind functions capture this copy, so a device list stays usable after the SimulatedQmx80
  // object itself is gone.
  const ImplPtr board = d;
  add(DeviceCategory::VideoInputDevice, d->options.videoName, "QMX 80 Video Capture",
      [board](FilterPtr* out) { return bindFilter<VideoFilter>(board, out); });
  if (d->options.crossbar)
    add(DeviceCategory::Crossbar, "@device:sim:qmx80-crossbar", "QMX 80 Crossbar",
        [board](FilterPtr* out) { return bindFilter<CrossbarFilter>(board, out); });
  // Both audio entries bind the same filter class on the same board, so they share one audio
  // format.
  add(DeviceCategory::AudioInputDevice, "@device:sim:qmx80-linein", "QMX 80 Line In",
      [board](FilterPtr* out) { return bindFilter<AudioFilter>(board, out); });
  add(DeviceCategory::AudioInputDevice, "@device:sim:qmx80-audio", "QMX 80 16 Audio Capture",
      [board](FilterPtr* out) { return bindFilter<AudioFilter>(board, out); });
  return list;
}

MediaType SimulatedQmx80::videoFormat() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->video;
}

MediaType SimulatedQmx80::audioFormat() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->audio;
}

long SimulatedQmx80::tvFormat() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->tvFormat;
}

long SimulatedQmx80::routedInput() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->route;
}

long SimulatedQmx80::procAmp(long property) const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return property >= 0 && property <= 3 ? d->procAmp[property] : 0;
}

std::vector<uint8_t> SimulatedQmx80::picture(int64_t n) const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->picture(n);
}

std::vector<int16_t> SimulatedQmx80::tone(int64_t from, int64_t frames) const
{
  WaveFormatEx wf;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    d->audio.getFormat(&wf);
  }
  // Needs no lock: the tone depends on its arguments alone, and the format was read above.
  return d->tone(from, frames, wf.nChannels, int(wf.nSamplesPerSec));
}

void SimulatedQmx80::deliverDue()
{
  // Strong references keep the filters alive until their delivery is over, even if their last user
  // releases them meanwhile.
  std::vector<std::shared_ptr<BoardFilter>> running;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    for (auto& w : d->filters)
      if (auto f = w.lock()) running.push_back(f);
  }
  // Outside the board's lock: the samples travel downstream in this thread.
  for (auto& f : running) f->deliverDue();
}

int64_t SimulatedQmx80::framesDelivered() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->delivered;
}

void SimulatedQmx80::unplug()
{
  std::vector<std::shared_ptr<BoardFilter>> filters;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    if (d->lost) return;
    // Set before the graphs are told, so a filter asked to deliver after the notice already finds
    // the board lost. The early return above makes a second unplug silent, and the notices go out
    // after the lock is released.
    d->lost = true;
    for (auto& w : d->filters)
      if (auto f = w.lock()) filters.push_back(f);
  }
  for (auto& f : filters)
    if (f->Graph()) f->Graph()->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<Unknown*>(f.get())), 0);
}

std::shared_ptr<SimulatedQmx80> DefaultSimulatedQmx80()
{
  // Built on the first call and shared by later callers; the language makes that initialization
  // run once even when threads race for it.
  static const auto board = std::make_shared<SimulatedQmx80>();
  return board;
}

} // namespace fg
