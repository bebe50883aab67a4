// V4L2 video capture devices and ALSA capture devices as the layer's video
// and audio input devices: their capture filters over the back ends.
#include "internal.h"
#include "klalsa.h"
#include "klanalog.h"
#include "klcapture.h"
#include "klids.h"
#include "kllinuxdevices.h"
#include "klv4l2.h"

#include <algorithm>
#include <cstring>

namespace fg {

namespace v4l2 = kl::v4l2;
namespace alsa = kl::alsa;

void SetV4l2Ops(std::shared_ptr<v4l2::Ops> ops) { v4l2::SetOps(std::move(ops)); }
void SetAlsaOps(std::shared_ptr<alsa::Ops> ops) { alsa::SetOps(std::move(ops)); }

namespace {

// The event carries the filter's Unknown pointer, cast to that base before it becomes a number,
// because a filter with several bases has a different address for each. Outside a graph there is
// nobody to tell, so the loss is then only remembered by the filter's own m_lost flag.
void notifyLost(Filter* f)
{
  if (f->Graph()) f->Graph()->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<Unknown*>(f)), 0);
}

// --- V4L2 formats as media types ----------------------------------------------------------------

const Guid& subtypeGuid(v4l2::Subtype s)
{
  // The switch has no default; a value outside the listed subtypes falls through to GUID_NULL. A
  // subtype added here also has to be added to the list in subtypeOf and to bitsOf, or SetFormat
  // refuses it and its types carry a bit count of 0.
  switch (s) {
  case v4l2::Subtype::YUY2: return MEDIASUBTYPE_YUY2;
  case v4l2::Subtype::UYVY: return MEDIASUBTYPE_UYVY;
  case v4l2::Subtype::I420: return MEDIASUBTYPE_I420;
  case v4l2::Subtype::YV12: return MEDIASUBTYPE_YV12;
  case v4l2::Subtype::RGB24: return MEDIASUBTYPE_RGB24;
  case v4l2::Subtype::RGB32: return MEDIASUBTYPE_RGB32;
  case v4l2::Subtype::MJPG: return MEDIASUBTYPE_MJPG;
  }
  return GUID_NULL;
}

// The inverse of subtypeGuid, found by trying each subtype in turn, so the two directions cannot
// disagree about a GUID. An unlisted GUID gives nullopt, which SetFormat turns into
// VFW_E_INVALIDMEDIATYPE.
std::optional<v4l2::Subtype> subtypeOf(const Guid& g)
{
  for (v4l2::Subtype s : {v4l2::Subtype::YUY2, v4l2::Subtype::UYVY, v4l2::Subtype::I420, v4l2::Subtype::YV12,
                          v4l2::Subtype::RGB24, v4l2::Subtype::RGB32, v4l2::Subtype::MJPG})
    if (subtypeGuid(s) == g) return s;
  return std::nullopt;
}

uint16_t bitsOf(v4l2::Subtype s)
{
  switch (s) {
  case v4l2::Subtype::YUY2:
  case v4l2::Subtype::UYVY: return 16;
  case v4l2::Subtype::I420:
  case v4l2::Subtype::YV12: return 12;
  case v4l2::Subtype::RGB24: return 24;
  case v4l2::Subtype::RGB32: return 32;
  // A compressed picture has no fixed depth of its own; 24 matches the three bytes a pixel that
  // videoTypeOf assumes when a format has no fixed sample size.
  case v4l2::Subtype::MJPG: return 24;
  }
  return 0;
}

// Bits a second of samples of that many bytes at that frame duration, at
// most INT32_MAX: sizes and durations come from the driver, so the product
// is taken where it cannot overflow.
int32_t bitRate(size_t bytes, int64_t interval)
{
  // A zero or negative duration means the driver named no rate; answering 0 also avoids the
  // division by zero below.
  if (interval <= 0) return 0;
  // Durations are in 100 ns units, 10,000,000 to the second. For example 614,400 bytes every
  // 333,333 units give 614,400 × 80,000,000 / 333,333 = 147,456,147 bits a second.
  const unsigned __int128 bits = static_cast<unsigned __int128>(bytes) * 8 * 10000000 / uint64_t(interval);
  return bits > INT32_MAX ? INT32_MAX : int32_t(bits);
}

// The layer's type of a format at a size and frame duration (RGB bottom-up,
// as its samples are laid out).
MediaType videoTypeOf(v4l2::Subtype s, int width, int height, int64_t interval)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtypeGuid(s);
  // SampleSize gives 0 for a format whose samples vary in length. The type then says so:
  // bFixedSizeSamples is false and lSampleSize stays 0, while biSizeImage below still gets a
  // usable bound.
  const size_t size = v4l2::SampleSize(s, width, height);
  mt.bFixedSizeSamples = size > 0;
  mt.lSampleSize = uint32_t(size);
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = interval;
  vih.rcSource = vih.rcTarget = Rect{0, 0, width, height};
  vih.bmiHeader.biWidth = width;
  // The height goes in positive, which for RGB means the bottom row comes first. SetFormat accepts
  // a negative height too, but the type read back from here has a positive one.
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biBitCount = bitsOf(s);
  const bool rgb = s == v4l2::Subtype::RGB24 || s == v4l2::Subtype::RGB32;
  vih.bmiHeader.biCompression = rgb ? BI_RGB : v4l2::FourccOf(s);
  // Without a fixed size, three bytes a pixel stand in for the largest frame, 921,600 bytes at 640
  // × 480. V4l2CapturePin::DecideBufferSize sizes its buffers from this field, so a 0 here would
  // leave them empty.
  vih.bmiHeader.biSizeImage = uint32_t(size ? size : size_t(width) * size_t(height) * 3);
  vih.dwBitRate = uint32_t(bitRate(vih.bmiHeader.biSizeImage, interval));
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

// One capability: a format with one size entry and the intervals of its largest size.
struct VideoCap {
  v4l2::Subtype subtype;
  v4l2::FrameSizes sizes;
  v4l2::FrameIntervals intervals;
};

// The shortest frame duration, that is the highest rate: the smallest entry of a discrete list,
// which need not arrive sorted, or the lower end of a range. An empty discrete list gives 0, which
// bitRate accepts.
int64_t firstInterval(const v4l2::FrameIntervals& iv)
{
  if (iv.kind == v4l2::FrameIntervals::Discrete)
    return iv.discrete.empty() ? 0 : *std::min_element(iv.discrete.begin(), iv.discrete.end());
  return iv.minimum;
}

// Turns either form of the driver's answer into one ascending list without duplicates. Callers
// rely on the order: front() is the highest rate and back() the lowest. A range with a minimum of
// 0 or with its ends reversed adds nothing, so the result can be empty.
std::vector<int64_t> intervalList(const v4l2::FrameIntervals& iv)
{
  std::vector<int64_t> out = iv.discrete;
  if (iv.kind != v4l2::FrameIntervals::Discrete && iv.minimum > 0 && iv.maximum >= iv.minimum) {
    // At most a hundred rates of a range, its ends among them.
    const int64_t step = std::max<int64_t>({iv.step, 1, (iv.maximum - iv.minimum + 98) / 99});
    // The step is at least a 99th of the range, rounded up. From 166,667 to 1,000,000 it is 8,418
    // for a driver step of 1: the loop yields 99 values ending at 991,631, and the maximum
    // appended below makes a hundred.
    for (int64_t v = iv.minimum; v <= iv.maximum && out.size() < 100; v += step) out.push_back(v);
    if (out.back() != iv.maximum) {
      if (out.size() == 100) out.pop_back();
      out.push_back(iv.maximum);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

using DevicePtr = std::shared_ptr<v4l2::Device>;

class V4l2Filter;

// The wire pins: the crossbar's outputs and the decoder's analog input.
class WirePin : public Pin, public PinCategoryProperty {
public:
  WirePin(Filter* f, std::string name, PinDirection dir, Guid category = GUID_NULL)
      : Pin(f, std::move(name), dir), m_category(category)
  {
  }
  // Both bases count references; sending the calls to Pin keeps one count for the object whichever
  // interface the caller holds.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return m_category; }
  std::vector<MediaType> EnumMediaTypes() override
  {
    MediaType mt;
    mt.majortype = kAnalogWire;
    mt.formattype = FORMAT_None;
    return {mt};
  }
  // The private major type keeps these pins to themselves: only another pin that accepts
  // kAnalogWire can be joined, so an analog wire cannot end up on a pin that expects real samples.
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == kAnalogWire ? S_OK : S_FALSE; }

private:
  Guid m_category;
};

// One crossbar over the V4L2 inputs: video inputs first, then the driver's
// audio inputs; output 0 to the decoder, output 1 the sound (when there are
// audio inputs).
class V4l2Crossbar : public Filter, public IAMCrossbar {
public:
  // The order in which the pins are made is the numbering the rest of the class relies on. With
  // three video and one audio input, pins 0 to 2 are video, 3 is audio, 4 the video output and 5
  // the audio output. IAMCrossbar counts inputs and outputs separately, so there the same outputs
  // are 0 and 1.
  V4l2Crossbar(DevicePtr dev) : m_dev(std::move(dev))
  {
    for (const v4l2::Input& in : m_dev->inputs())
      m_pins.push_back(std::make_unique<WirePin>(this, in.name, PinDirection::Input));
    for (const v4l2::AudioInput& a : m_dev->audioInputs())
      m_pins.push_back(std::make_unique<WirePin>(this, a.name, PinDirection::Input));
    m_pins.push_back(std::make_unique<WirePin>(this, "Video Decoder Out", PinDirection::Output));
    if (hasAudio()) m_pins.push_back(std::make_unique<WirePin>(this, "Audio Decoder Out", PinDirection::Output));
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }
  // The video output comes right after all the inputs, so its index is the number of inputs. It
  // exists even when the device has no audio.
  Pin* videoOut() { return m_pins[videoCount() + audioCount()].get(); }

  HRESULT get_PinCounts(long* outputs, long* inputs) override
  {
    if (!outputs || !inputs) return E_POINTER;
    *outputs = hasAudio() ? 2 : 1;
    *inputs = videoCount() + audioCount();
    return S_OK;
  }
  // Video inputs go only to output 0 and audio inputs only to output 1. Unknown numbers on either
  // side also end in S_FALSE rather than an error; Route relies on this check to keep its indexing
  // in range.
  HRESULT CanRoute(long output, long input) override
  {
    if (output == 0) return input >= 0 && input < videoCount() ? S_OK : S_FALSE;
    if (output == 1 && hasAudio()) return input >= videoCount() && input < videoCount() + audioCount() ? S_OK : S_FALSE;
    return S_FALSE;
  }
  HRESULT Route(long output, long input) override
  {
    // The check comes first because the lines below index the input lists without looking. What
    // reaches the driver is its own index field, not the crossbar's number: with three video
    // inputs, crossbar input 4 is entry 1 of the audio list.
    if (CanRoute(output, input) != S_OK) return E_INVALIDARG;
    const bool ok = output == 0 ? m_dev->selectInput(m_dev->inputs()[size_t(input)].index)
                                : m_dev->selectAudioInput(m_dev->audioInputs()[size_t(input - videoCount())].index);
    if (!ok) return E_FAIL;
    // The audio route is remembered only once the driver took it, since get_IsRoutedTo answers
    // output 1 from this field. The video route is not kept, as the driver is asked for it each
    // time.
    if (output == 1) m_audioRoute = input;
    return S_OK;
  }
  HRESULT get_IsRoutedTo(long output, long* input) override
  {
    if (!input) return E_POINTER;
    if (output == 0) {
      // The driver's current index is searched for among the listed inputs to get the crossbar
      // number back. If no entry has it, *input stays -1 although the call still succeeds; a
      // negative answer from the driver is a failure.
      const int now = m_dev->currentInput();
      *input = -1;
      for (long i = 0; i < videoCount(); ++i)
        if (m_dev->inputs()[size_t(i)].index == now) *input = i;
      return now < 0 ? E_FAIL : S_OK;
    }
    if (output == 1 && hasAudio()) {
      *input = m_audioRoute;
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* physicalType) override
  {
    if (!related || !physicalType) return E_POINTER;
    if (!isInput) {
      // The two outputs are each other's partner, hence 1 - index; without audio inputs the one
      // output has no partner and reports -1.
      if (index < 0 || index >= (hasAudio() ? 2 : 1)) return E_INVALIDARG;
      *related = hasAudio() ? 1 - index : -1;
      *physicalType = index == 0 ? PhysConn_Video_VideoDecoder : PhysConn_Audio_AudioDecoder;
      return S_OK;
    }
    if (index < 0 || index >= videoCount() + audioCount()) return E_INVALIDARG;
    if (index < videoCount()) {
      const v4l2::Input& in = m_dev->inputs()[size_t(index)];
      *physicalType = in.kind == v4l2::InputKind::Tuner    ? PhysConn_Video_Tuner
                      : in.kind == v4l2::InputKind::SVideo ? PhysConn_Video_SVideo
                                                           : PhysConn_Video_Composite;
      // The first of the driver's audio inputs that belongs to it.
      *related = -1;
      // audioSet is a bit mask over the driver's audio indexes. With three video inputs, audio
      // inputs of index 0 and 1, and an audioSet of 0x2, the match is the second audio entry and
      // *related becomes 3 + 1 = 4.
      for (long a = 0; a < audioCount(); ++a)
        if (in.audioSet & (1u << unsigned(m_dev->audioInputs()[size_t(a)].index))) {
          *related = videoCount() + a;
          break;
        }
      return S_OK;
    }
    const long a = index - videoCount();
    *physicalType = PhysConn_Audio_Line;
    *related = -1;
    // The same relation read from the other side: the first video input whose mask holds this
    // audio input. Several video inputs can share one audio input, so the two directions need not
    // name each other.
    for (long i = 0; i < videoCount(); ++i)
      if (m_dev->inputs()[size_t(i)].audioSet & (1u << unsigned(m_dev->audioInputs()[size_t(a)].index))) {
        *related = i;
        break;
      }
    return S_OK;
  }

private:
  long videoCount() const { return long(m_dev->inputs().size()); }
  long audioCount() const { return long(m_dev->audioInputs().size()); }
  bool hasAudio() const { return audioCount() > 0; }
  DevicePtr m_dev;
  std::vector<std::unique_ptr<WirePin>> m_pins;
  // -1 until the first successful Route to output 1; get_IsRoutedTo hands that out as it is.
  long m_audioRoute = -1;
};

// The pin keeps no format of its own: format() asks the driver each time, and the one type it
// offers, accepts and reports follows from that. The capability list, by contrast, is read once in
// the constructor, and its indexes stay fixed for the life of the pin. Frames enter through send,
// called by V4l2Filter::onFrame.
class V4l2CapturePin : public BaseOutputPin, public IAMStreamConfig, public IAMDroppedFrames, public PinCategoryProperty {
public:
  V4l2CapturePin(Filter* f, DevicePtr dev) : BaseOutputPin(f, "Capture"), m_dev(std::move(dev)) { loadCaps(); }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }

  MediaType format()
  {
    std::optional<v4l2::CurrentFormat> cur = m_dev->currentFormat();
    // A driver that cannot tell its format yields a type with a null major type. The callers test
    // for that: nothing is offered, nothing is accepted and GetFormat fails.
    if (!cur) return MediaType{};
    return videoTypeOf(cur->subtype, cur->width, cur->height, cur->interval);
  }
  std::vector<MediaType> EnumMediaTypes() override
  {
    const MediaType mt = format();
    if (mt.majortype.isNull()) return {};
    return {mt};
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    const MediaType have = format();
    // The whole format block is compared, so a type that differs only in bit rate or frame
    // duration is refused. A client that wants something else calls SetFormat first, then connects
    // with what GetFormat returns.
    return !have.majortype.isNull() && mt.majortype == have.majortype && mt.subtype == have.subtype &&
                   mt.format == have.format
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT SetFormat(const MediaType& mt) override
  {
    // Changing the driver's format under a connection would leave the downstream pin with a type
    // and buffers that no longer match the frames.
    if (ConnectedTo()) return VFW_E_WRONG_STATE;
    VideoInfoHeader vih;
    const std::optional<v4l2::Subtype> s = subtypeOf(mt.subtype);
    // The order matters: getFormat fills vih only in the last test, so vih must not be read before
    // this condition has passed.
    if (!(mt.majortype == MEDIATYPE_Video) || !s || !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih))
      return VFW_E_INVALIDMEDIATYPE;
    // The sign of the height only tells the row order; the driver wants the number of rows, so
    // -480 and 480 both ask for 480.
    const int h = vih.bmiHeader.biHeight < 0 ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight;
    return m_dev->setFormat(*s, vih.bmiHeader.biWidth, h, vih.AvgTimePerFrame) ? S_OK : VFW_E_INVALIDMEDIATYPE;
  }
  HRESULT GetFormat(MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    *mt = format();
    return mt->majortype.isNull() ? E_FAIL : S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count) override
  {
    return count ? (*count = int(m_caps.size()), S_OK) : E_POINTER;
  }
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    if (index < 0 || index >= int(m_caps.size())) return S_FALSE;
    // A capability is shown by its best case, the largest size at the shortest duration. The
    // smaller sizes and longer durations are in the record of the three-argument form.
    const VideoCap& c = m_caps[size_t(index)];
    *mt = videoTypeOf(c.subtype, c.sizes.maxWidth, c.sizes.maxHeight, firstInterval(c.intervals));
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override
  {
    if (!count || !size) return E_POINTER;
    *count = int(m_caps.size());
    *size = int(sizeof(VideoStreamConfigCaps));
    return S_OK;
  }
  // The sizes (discrete, stepwise or continuous) and the intervals of each.
  HRESULT GetStreamCaps(int index, MediaType* mt, uint8_t* record) override
  {
    const HRESULT hr = GetStreamCaps(index, mt);
    // S_FALSE for an index past the end has to go back as it is; a null record means the caller
    // wants the type only. Past this test the index is known to be valid.
    if (hr != S_OK || !record) return hr;
    const VideoCap& c = m_caps[size_t(index)];
    VideoStreamConfigCaps caps;
    caps.guid = FORMAT_VideoInfo;
    caps.VideoStandard = m_dev->supportedStandards();
    caps.InputSize = caps.MaxCroppingSize = {c.sizes.maxWidth, c.sizes.maxHeight};
    caps.MinCroppingSize = {c.sizes.minWidth, c.sizes.minHeight};
    caps.CropGranularityX = c.sizes.stepWidth;
    caps.CropGranularityY = c.sizes.stepHeight;
    caps.CropAlignX = caps.CropAlignY = 1;
    caps.MinOutputSize = {c.sizes.minWidth, c.sizes.minHeight};
    caps.MaxOutputSize = {c.sizes.maxWidth, c.sizes.maxHeight};
    caps.OutputGranularityX = c.sizes.stepWidth;
    caps.OutputGranularityY = c.sizes.stepHeight;
    const std::vector<int64_t> list = intervalList(c.intervals);
    caps.MinFrameInterval = list.empty() ? 0 : list.front();
    caps.MaxFrameInterval = list.empty() ? 0 : list.back();
    // The lower bound pairs the smallest size with the longest duration, the upper bound the
    // largest size with the shortest. Formats without a fixed sample size give 0 for both, because
    // SampleSize gives 0.
    caps.MinBitsPerSecond = bitRate(v4l2::SampleSize(c.subtype, c.sizes.minWidth, c.sizes.minHeight), caps.MaxFrameInterval);
    caps.MaxBitsPerSecond = bitRate(v4l2::SampleSize(c.subtype, c.sizes.maxWidth, c.sizes.maxHeight), caps.MinFrameInterval);
    std::memcpy(record, &caps, sizeof caps);
    return hr;
  }
  // Null for an index outside the list, which V4l2Filter::GetFrameRateList uses as its range
  // check.
  const VideoCap* cap(long index) const
  {
    return index >= 0 && index < long(m_caps.size()) ? &m_caps[size_t(index)] : nullptr;
  }

  HRESULT GetNumDropped(long* n) override { return n ? (*n = long(m_dev->droppedFrames()), S_OK) : E_POINTER; }
  HRESULT GetNumNotDropped(long* n) override { return n ? (*n = long(m_dev->deliveredFrames()), S_OK) : E_POINTER; }
  HRESULT GetAverageFrameSize(long* n) override { return n ? (*n = long(format().lSampleSize), S_OK) : E_POINTER; }

  // Runs on the device's streaming thread. The frame is copied into a sample from the connection's
  // allocator, and start and end are stream times in 100 ns units. Each frame is marked as a sync
  // point.
  HRESULT send(const v4l2::Frame& frame, int64_t start, int64_t end)
  {
    SamplePtr s;
    HRESULT hr = GetDeliveryBuffer(&s, long(frame.size));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), frame.data, frame.size);
    s->SetActualDataLength(long(frame.size));
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    return Deliver(s);
  }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    const MediaType mt = format();
    VideoInfoHeader vih;
    props->cBuffers = 4;
    // Taken from biSizeImage and not lSampleSize, since the latter is 0 for formats of varying
    // sample length.
    props->cbBuffer = mt.getFormat(&vih) ? long(vih.bmiHeader.biSizeImage) : 0;
  }

private:
  void loadCaps()
  {
    // One entry for each pair of format and size entry. The intervals are asked for the largest
    // size only; GetFrameRateList asks the driver again when a caller names another size.
    for (const v4l2::Format& f : m_dev->formats())
      for (const v4l2::FrameSizes& s : f.sizes)
        m_caps.push_back({f.subtype, s, m_dev->intervals(f.subtype, s.maxWidth, s.maxHeight)});
  }
  DevicePtr m_dev;
  std::vector<VideoCap> m_caps;
};

// The calls the proc amp and camera control share, over one kind of the
// device's controls (the property already checked against its kind's range).
template <class Control>
HRESULT controlRange(const DevicePtr& dev, Control c, long* min, long* max, long* step, long* def, long* flags)
{
  if (!min || !max || !step || !def || !flags) return E_POINTER;
  const std::optional<v4l2::ControlRange> r = dev->range(c);
  // No range means the device lacks this control, so a property number that is valid in itself
  // still ends in E_INVALIDARG. controlSet and controlGet answer a missing control the same way.
  if (!r) return E_INVALIDARG;
  *min = r->minimum;
  *max = r->maximum;
  *step = r->step;
  *def = r->defaultValue;
  *flags = Flags_Manual | (r->hasAuto ? Flags_Auto : 0);
  return S_OK;
}
template <class Control> HRESULT controlSet(const DevicePtr& dev, Control c, long value)
{
  if (!dev->range(c)) return E_INVALIDARG;
  return dev->setValue(c, int32_t(value)) ? S_OK : E_FAIL;
}
template <class Control> HRESULT controlGet(const DevicePtr& dev, Control c, long* value, long* flags)
{
  if (!value || !flags) return E_POINTER;
  const std::optional<int32_t> v = dev->value(c);
  if (!v) return E_INVALIDARG;
  *value = *v;
  *flags = Flags_Manual;
  return S_OK;
}

// Camera control beside the proc amp (calls of the same form): a part of
// the filter that counts with it.
class V4l2CameraPart : public IAMCameraControl {
public:
  V4l2CameraPart(Filter* owner, DevicePtr dev) : m_owner(owner), m_dev(std::move(dev)) {}
  // The part lives inside the filter and has no life of its own. Counting on the owner lets a
  // client that holds only the camera interface keep the whole filter alive.
  uint32_t AddRef() override { return m_owner->AddRef(); }
  uint32_t Release() override { return m_owner->Release(); }
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    // The number is cast straight to v4l2::Camera afterwards, so this check has to come first, and
    // the enumeration has to keep the numbering of the CameraControl constants.
    if (property < 0 || property > CameraControl_Focus) return E_INVALIDARG;
    return controlRange(m_dev, v4l2::Camera(property), min, max, step, def, flags);
  }
  HRESULT Set(long property, long value, long) override
  {
    if (property < 0 || property > CameraControl_Focus) return E_INVALIDARG;
    return controlSet(m_dev, v4l2::Camera(property), value);
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (property < 0 || property > CameraControl_Focus) return E_INVALIDARG;
    return controlGet(m_dev, v4l2::Camera(property), value, flags);
  }
  // Asked once by the filter's constructor; when no control answers, GetInterface does not offer
  // IAMCameraControl at all.
  bool any() const
  {
    for (long p = 0; p <= CameraControl_Focus; ++p)
      if (m_dev->range(v4l2::Camera(p))) return true;
    return false;
  }

private:
  Filter* m_owner;
  DevicePtr m_dev;
};

// The upper bound for both the range checks and the constructor's search. The numbers from 0 up to
// this one are cast to v4l2::ProcAmp, so the two numberings must match.
constexpr long kProcAmpLast = VideoProcAmp_Gain;

// Ties one device to its pins and controls. Run starts the device with two callbacks: onFrame
// stamps a frame and passes it to the capture pin, onLost reports the device gone. Pause, Stop and
// the destructor stop the device before anything else. A device with an analog input also gets an
// input pin and a crossbar filter already wired to it, reachable by walking upstream. Proc amp and
// camera control have identical method signatures, which is why the camera calls live in the
// separate V4l2CameraPart.
class V4l2Filter : public Filter,
                   public IAMVideoProcAmp,
                   public IAMAnalogVideoDecoder,
                   public IAMVideoControl {
public:
  explicit V4l2Filter(DevicePtr dev)
      : m_dev(std::move(dev)), m_camera(this, m_dev), m_capture(this, m_dev)
  {
    m_hasCamera = m_camera.any();
    // Stops at the first control the device has; one is enough for the interface to be offered.
    for (long p = 0; p <= kProcAmpLast && !m_hasProcAmp; ++p) m_hasProcAmp = bool(m_dev->range(v4l2::ProcAmp(p)));
    if (m_dev->hasAnalogInput()) {
      m_analogIn = std::make_unique<WirePin>(this, "Analog Video In", PinDirection::Input, PIN_CATEGORY_ANALOGVIDEOIN);
      m_crossbar = std::make_shared<V4l2Crossbar>(m_dev);
      const MediaType wire = m_analogIn->EnumMediaTypes().front();
      // The link is made here so that the crossbar already sits upstream when a client gets the
      // filter. The wire type is the one both ends accept.
      m_crossbar->videoOut()->Connect(m_analogIn.get(), &wire);
    }
  }
  ~V4l2Filter() override
  {
    // The callbacks capture this, so the device has to be stopped before any member goes away.
    stopStream();
    if (m_crossbar)
      for (int i = 0; i < m_crossbar->GetPinCount(); ++i) m_crossbar->GetPin(i)->Disconnect();
    if (m_analogIn) m_analogIn->Disconnect();
  }
  int GetPinCount() override { return m_analogIn ? 2 : 1; }
  Pin* GetPin(int n) override
  {
    // The capture pin's number depends on the device: 1 behind an analog input, 0 without one.
    // Code that needs the capture pin should look for its category, not its number.
    if (m_analogIn) return n == 0 ? static_cast<Pin*>(m_analogIn.get()) : n == 1 ? &m_capture : nullptr;
    return n == 0 ? &m_capture : nullptr;
  }
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    // A live source delivers nothing while paused, and this success code tells the graph not to
    // wait for a first sample before it calls the pause complete.
    return succeeded(hr) && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
  }
  HRESULT Run(int64_t t) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // A lost device does not come back within the same object: nothing in this class clears
    // m_lost, so a new filter has to be bound.
    if (m_lost) return E_FAIL;
    if (state() == FilterState::Running) return S_OK;
    // The base class goes to Running before the device starts, because onFrame drops frames that
    // arrive in any other state. An unconnected pin or a device already streaming leaves only the
    // state change.
    const HRESULT hr = Filter::Run(t);
    if (failed(hr) || !m_capture.ConnectedTo() || m_dev->streaming()) return hr;
    std::optional<v4l2::CurrentFormat> cur = m_dev->currentFormat();
    // 400,000 units of 100 ns are 40 ms, 25 frames a second, used when the driver gives no
    // duration. This and m_first are set before start, since onFrame reads both on the streaming
    // thread.
    m_interval = cur && cur->interval > 0 ? cur->interval : 400000;
    m_first = -1;
    if (!m_dev->start([this](const v4l2::Frame& f) { onFrame(f); }, [this] { onLost(); })) {
      // The base version is called on purpose: the device never started, and Pause of this class
      // would try to stop it.
      Filter::Pause();
      return E_FAIL;
    }
    return hr;
  }
  HRESULT Pause() override
  {
    // Done before the state changes and without taking the lock, for the reason given at
    // stopStream. Stop follows the same order.
    stopStream();
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    stopStream();
    return Filter::Stop();
  }

  // --- proc amp ---
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override
  {
    if (property < 0 || property > kProcAmpLast) return E_INVALIDARG;
    return controlRange(m_dev, v4l2::ProcAmp(property), min, max, step, def, flags);
  }
  HRESULT Set(long property, long value, long) override
  {
    if (property < 0 || property > kProcAmpLast) return E_INVALIDARG;
    return controlSet(m_dev, v4l2::ProcAmp(property), value);
  }
  HRESULT Get(long property, long* value, long* flags) override
  {
    if (property < 0 || property > kProcAmpLast) return E_INVALIDARG;
    return controlGet(m_dev, v4l2::ProcAmp(property), value, flags);
  }

  // --- decoder ---
  HRESULT put_OutputEnable(long) override { return E_NOTIMPL; }
  HRESULT get_OutputEnable(long*) override { return E_NOTIMPL; }
  HRESULT get_NumberOfLines(long* lines) override
  {
    if (!lines) return E_POINTER;
    // The standards with 60 fields a second have 525 lines, the others 625. For example kPalM
    // gives 525 although it is a PAL standard. A device that reports no current standard fails
    // instead of guessing.
    const uint32_t std = m_dev->currentStandard();
    if (!std) return E_FAIL;
    *lines = std & (v4l2::kNtscM | v4l2::kNtscMJ | v4l2::kNtsc433 | v4l2::kPalM | v4l2::kPal60) ? 525 : 625;
    return S_OK;
  }
  HRESULT put_TVFormat(long format) override
  {
    // Each bit asked for must be among the supported ones. With 0x30 supported, 0x10 passes and
    // 0x50 fails because of 0x40. Several bits at once are let through to the driver, while 0 and
    // negative values are refused.
    if (format <= 0 || (uint32_t(format) & ~m_dev->supportedStandards())) return E_INVALIDARG;
    return m_dev->setStandard(uint32_t(format)) ? S_OK : E_FAIL;
  }
  HRESULT get_TVFormat(long* format) override
  {
    if (!format) return E_POINTER;
    *format = long(m_dev->currentStandard());
    return S_OK;
  }
  HRESULT get_AvailableTVFormats(long* formats) override
  {
    if (!formats) return E_POINTER;
    *formats = long(m_dev->supportedStandards());
    return S_OK;
  }
  HRESULT get_HorizontalLocked(long* locked) override
  {
    if (!locked) return E_POINTER;
    *locked = m_dev->signalLocked() ? OATRUE : OAFALSE;
    return S_OK;
  }

  // --- video control: the frame-rate list from the driver's intervals ---
  HRESULT GetCaps(Pin* pin, long* caps) override
  {
    if (!caps) return E_POINTER;
    if (pin != &m_capture) return E_INVALIDARG;
    *caps = 0;
    return S_OK;
  }
  // GetCaps reports no flip or trigger support, so the only mode that can be set is 0.
  HRESULT SetMode(Pin* pin, long mode) override { return pin == &m_capture && mode == 0 ? S_OK : E_INVALIDARG; }
  HRESULT GetMode(Pin* pin, long* mode) override
  {
    if (!mode) return E_POINTER;
    if (pin != &m_capture) return E_INVALIDARG;
    *mode = 0;
    return S_OK;
  }
  HRESULT GetFrameRateList(Pin* pin, long index, long width, long height, std::vector<int64_t>* durations) override
  {
    if (!durations) return E_POINTER;
    // A foreign pin becomes a null capability and so shares the error path of a bad index. The
    // size is held only against the entry's smallest and largest; a size the driver has no
    // intervals for ends in E_FAIL below.
    const VideoCap* c = pin == &m_capture ? m_capture.cap(index) : nullptr;
    if (!c || width < c->sizes.minWidth || width > c->sizes.maxWidth || height < c->sizes.minHeight ||
        height > c->sizes.maxHeight)
      return E_INVALIDARG;
    *durations = intervalList(m_dev->intervals(c->subtype, int(width), int(height)));
    return durations->empty() ? E_FAIL : S_OK;
  }
  HRESULT GetMaxAvailableFrameRate(Pin* pin, long index, long width, long height, int64_t* duration) override
  {
    if (!duration) return E_POINTER;
    std::vector<int64_t> list;
    const HRESULT hr = GetFrameRateList(pin, index, width, height, &list);
    if (failed(hr)) return hr;
    *duration = list.front();
    // front() needs no emptiness test, because GetFrameRateList fails on an empty list, and the
    // list is ascending, so the first entry is the highest rate.
    return S_OK;
  }
  HRESULT GetCurrentActualFrameRate(Pin* pin, int64_t* duration) override
  {
    if (!duration) return E_POINTER;
    if (pin != &m_capture) return E_INVALIDARG;
    // Only a streaming device has a rate. What is returned is the duration Run took from the
    // format, not a measurement of arriving frames.
    if (!m_dev->streaming()) return VFW_E_NOT_CONNECTED;
    *duration = m_interval;
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // The camera interface belongs to a member and not to a base class, so it is answered here.
    // The other two are bases of every V4l2Filter and have to be held back when the device lacks
    // the feature.
    if (iid == IID_IAMCameraControl) return m_hasCamera ? static_cast<IAMCameraControl*>(&m_camera) : nullptr;
    if (iid == IID_IAMVideoProcAmp && !m_hasProcAmp) return nullptr;
    if (iid == IID_IAMAnalogVideoDecoder && !m_analogIn) return nullptr;
    return Filter::GetInterface(iid);
  }

private:
  void stopStream()
  {
    // Outside the filter's lock: the streaming thread may be delivering.
    m_dev->stop();
  }
  void onFrame(const v4l2::Frame& f)
  {
    if (state() != FilterState::Running) return;
    // The first frame of a run becomes time 0. If it is stamped 5,000,000 and the next 5,400,000,
    // the second sample starts at 400,000 and ends at 800,000 with a duration of 400,000. Frames
    // the driver missed show as gaps between one end and the next start.
    if (m_first < 0) m_first = f.timestamp;
    const int64_t start = f.timestamp - m_first;
    m_capture.send(f, start, start + m_interval);
  }
  void onLost()
  {
    // The exchange lets only the first call through, so the graph hears of the loss once however
    // often the device reports it.
    if (m_lost.exchange(true)) return;
    notifyLost(this);
  }

  // Must stay ahead of m_camera and m_capture: members are built in declaration order, and both
  // constructors take m_dev. The capture pin even queries the device while it is being built.
  DevicePtr m_dev;
  V4l2CameraPart m_camera;
  V4l2CapturePin m_capture;
  std::unique_ptr<WirePin> m_analogIn;
  std::shared_ptr<V4l2Crossbar> m_crossbar;
  bool m_hasCamera = false, m_hasProcAmp = false;
  int64_t m_interval = 400000, m_first = -1;
  std::atomic<bool> m_lost{false};
};

std::vector<SimulatedDevice> listV4l2()
{
  std::vector<SimulatedDevice> out;
  for (const v4l2::DeviceInfo& info : v4l2::Enumerate()) {
    SimulatedDevice d;
    d.category = DeviceCategory::VideoInputDevice;
    d.displayName = info.displayName;
    d.friendlyName = info.friendlyName;
    d.devicePath = info.devicePath;
    d.description = "V4L2 video capture device (" + info.driver + ")";
    d.hasExtDevice = false;
    const std::string name = info.displayName;
    // Only the name is captured, so listing does not keep the device open. It is opened when a
    // client binds the entry, and one unplugged in between gives VFW_E_NOT_FOUND.
    d.bind = [name](FilterPtr* out) -> HRESULT {
      std::unique_ptr<v4l2::Device> dev = v4l2::Device::Open(name);
      if (!dev) return VFW_E_NOT_FOUND;
      *out = std::make_shared<V4l2Filter>(DevicePtr(std::move(dev)));
      return S_OK;
    };
    out.push_back(std::move(d));
  }
  return out;
}

// --- ALSA -------------------------------------------------------------------------------------------

MediaType pcmOf(alsa::Mode m) { return pcmType(int(m.rate), int(m.channels)); }

// Offers exactly one type, the current mode, always 16-bit PCM. SetFormat may switch to another
// mode of the list, but only while the pin is unconnected.
class AlsaCapturePin : public BaseOutputPin, public IAMStreamConfig, public PinCategoryProperty {
public:
  AlsaCapturePin(Filter* f, std::vector<alsa::Mode> modes) : BaseOutputPin(f, "Capture"), m_modes(std::move(modes))
  {
    const alsa::Mode preferred{44100, 2};
    // CD quality when the device has it, otherwise the device's first mode. front() needs a list
    // that is not empty, which both bind functions make sure of before they build the filter.
    m_mode = std::find(m_modes.begin(), m_modes.end(), preferred) != m_modes.end() ? preferred : m_modes.front();
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }
  alsa::Mode mode() const { return m_mode; }
  std::vector<MediaType> EnumMediaTypes() override { return {pcmOf(m_mode)}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    const MediaType have = pcmOf(m_mode);
    return mt.majortype == have.majortype && mt.subtype == have.subtype && mt.format == have.format
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT SetFormat(const MediaType& mt) override
  {
    if (ConnectedTo()) return VFW_E_WRONG_STATE;
    // Beyond the tag and the width, the block size has to be two bytes a channel, 4 for stereo.
    // Then the rate and channel count must match a listed mode exactly, as nothing here converts.
    WaveFormatEx wf;
    if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) ||
        !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf) || wf.wFormatTag != 1 ||
        wf.wBitsPerSample != 16 || wf.nBlockAlign != wf.nChannels * 2)
      return VFW_E_INVALIDMEDIATYPE;
    const alsa::Mode m{wf.nSamplesPerSec, wf.nChannels};
    if (std::find(m_modes.begin(), m_modes.end(), m) == m_modes.end()) return VFW_E_INVALIDMEDIATYPE;
    m_mode = m;
    return S_OK;
  }
  HRESULT GetFormat(MediaType* mt) override { return mt ? (*mt = pcmOf(m_mode), S_OK) : E_POINTER; }
  HRESULT GetNumberOfCapabilities(int* count) override { return count ? (*count = int(m_modes.size()), S_OK) : E_POINTER; }
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    if (index < 0 || index >= int(m_modes.size())) return S_FALSE;
    *mt = pcmOf(m_modes[size_t(index)]);
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override
  {
    // Overriding the one-argument form hides the interface's other overload in this class; the
    // explicit call reaches the interface's own version, as does the one in GetStreamCaps below.
    return IAMStreamConfig::GetNumberOfCapabilities(count, size);
  }
  HRESULT GetStreamCaps(int index, MediaType* mt, uint8_t* caps) override
  {
    return IAMStreamConfig::GetStreamCaps(index, mt, caps);
  }
  HRESULT send(const int16_t* samples, size_t frames, int64_t start, int64_t end)
  {
    // A frame is one 16-bit sample for each channel, so 4,410 stereo frames are 17,640 bytes.
    const size_t bytes = frames * m_mode.channels * 2;
    SamplePtr s;
    HRESULT hr = GetDeliveryBuffer(&s, long(bytes));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), samples, bytes);
    s->SetActualDataLength(long(bytes));
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    return Deliver(s);
  }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 8;
    // A fifth of a second in each buffer: 44,100 × 2 × 2 / 5 = 35,280 bytes. The eight buffers
    // together hold 1.6 seconds.
    props->cbBuffer = long(m_mode.rate * m_mode.channels * 2 / 5);
  }

private:
  std::vector<alsa::Mode> m_modes;
  alsa::Mode m_mode;
};

// A capture element of the card's mixer: enable is the capture switch, the
// mix level the capture volume, treble and bass the card's tone elements;
// mono, pan and loudness are not there.
class AlsaMixerPin : public Pin, public IAMAudioInputMixer, public PinCategoryProperty {
public:
  // The base class reads the name through the parameter before m_mixer takes the pointer over;
  // bases are built before members, so the order holds. The index must be one of mixer->inputs().
  AlsaMixerPin(Filter* f, std::shared_ptr<alsa::Mixer> mixer, int index)
      : Pin(f, mixer->inputs()[size_t(index)].name, PinDirection::Input), m_mixer(std::move(mixer)), m_index(index)
  {
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  // No type is ever accepted: the pin stands for a mixer input and carries settings, not samples.
  HRESULT CheckMediaType(const MediaType&) override { return VFW_E_TYPE_NOT_ACCEPTED; }

  HRESULT put_Enable(bool on) override { return m_mixer->setEnabled(m_index, on) ? S_OK : E_FAIL; }
  HRESULT get_Enable(bool* on) override
  {
    if (!on) return E_POINTER;
    const auto s = m_mixer->settings(m_index);
    return s ? (*on = s->enabled, S_OK) : E_FAIL;
  }
  HRESULT put_Mono(bool) override { return E_NOTIMPL; }
  HRESULT get_Mono(bool*) override { return E_NOTIMPL; }
  HRESULT put_Loudness(bool) override { return E_NOTIMPL; }
  HRESULT get_Loudness(bool*) override { return E_NOTIMPL; }
  HRESULT put_Pan(double) override { return E_NOTIMPL; }
  HRESULT get_Pan(double*) override { return E_NOTIMPL; }
  HRESULT put_MixLevel(double level) override
  {
    const auto s = m_mixer->settings(m_index);
    if (!s) return E_FAIL;
    // A negative stored level marks an element without a capture volume, so this is tested before
    // the argument, and the answer is E_NOTIMPL whatever the caller passed.
    if (s->mixLevel < 0) return E_NOTIMPL;
    // Written as a negated range so that NaN is refused too. AMF_AUTOMATICGAIN, being -1, also
    // ends here.
    if (!(level >= 0 && level <= 1)) return E_INVALIDARG;
    return m_mixer->setMixLevel(m_index, level) ? S_OK : E_FAIL;
  }
  HRESULT get_MixLevel(double* level) override
  {
    if (!level) return E_POINTER;
    const auto s = m_mixer->settings(m_index);
    if (!s) return E_FAIL;
    if (s->mixLevel < 0) return E_NOTIMPL;
    *level = s->mixLevel;
    return S_OK;
  }
  HRESULT put_TrebleLevel(double db) override { return tone(true, db); }
  HRESULT get_TrebleLevel(double* db) override { return read(true, false, db); }
  HRESULT get_TrebleRange(double* db) override { return read(true, true, db); }
  HRESULT put_BassLevel(double db) override { return tone(false, db); }
  HRESULT get_BassLevel(double* db) override { return read(false, false, db); }
  HRESULT get_BassRange(double* db) override { return read(false, true, db); }

private:
  HRESULT tone(bool treble, double db)
  {
    double range = 0;
    // The range is read first, which also settles whether the tone element exists: without it
    // E_NOTIMPL comes back before the value is judged. With a range of 10, the values -10 to 10
    // pass and 12 is E_INVALIDARG.
    const HRESULT hr = read(treble, true, &range);
    if (hr != S_OK) return hr;
    if (!(db >= -range && db <= range)) return E_INVALIDARG;
    return (treble ? m_mixer->setTrebleLevel(m_index, db) : m_mixer->setBassLevel(m_index, db)) ? S_OK : E_FAIL;
  }
  HRESULT read(bool treble, bool range, double* out)
  {
    if (!out) return E_POINTER;
    const auto s = m_mixer->settings(m_index);
    if (!s) return E_FAIL;
    if (!(treble ? s->hasTreble : s->hasBass)) return E_NOTIMPL;
    *out = treble ? (range ? s->trebleRange : s->trebleLevel) : (range ? s->bassRange : s->bassLevel);
    return S_OK;
  }
  std::shared_ptr<alsa::Mixer> m_mixer;
  int m_index;
};

// Same shape as V4l2Filter: Run starts the capture with one callback for samples and one for loss,
// and the stopping calls end the capture before the state changes. Timestamps come from counting
// frames instead of from a driver clock.
class AlsaFilter : public Filter {
public:
  AlsaFilter(alsa::DeviceInfo info, std::vector<alsa::Mode> modes)
      : m_info(std::move(info)), m_capture(this, std::move(modes))
  {
    // The mixer is optional. Without a mixer name, or when it cannot be opened, the filter has its
    // capture pin only, and that pin is then number 0.
    std::unique_ptr<alsa::Mixer> mixer = m_info.mixerName.empty() ? nullptr : alsa::Mixer::Open(m_info);
    if (mixer) {
      m_mixer = std::move(mixer);
      for (size_t i = 0; i < m_mixer->inputs().size(); ++i)
        m_inputs.push_back(std::make_unique<AlsaMixerPin>(this, m_mixer, int(i)));
    }
  }
  ~AlsaFilter() override { stopCapture(); }
  int GetPinCount() override { return 1 + int(m_inputs.size()); }
  // The mixer's inputs, then the capture pin.
  Pin* GetPin(int n) override
  {
    if (n >= 0 && n < int(m_inputs.size())) return m_inputs[size_t(n)].get();
    return n == int(m_inputs.size()) ? &m_capture : nullptr;
  }
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    return succeeded(hr) && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
  }
  HRESULT Run(int64_t t) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_lost) return E_FAIL;
    if (state() == FilterState::Running) return S_OK;
    const HRESULT hr = Filter::Run(t);
    if (failed(hr)) return hr;
    if (m_capture.ConnectedTo() && !m_run) {
      m_frames = 0;
      // The callback gets its own copy of the mode. It stays equal to the pin's while connected,
      // because SetFormat refuses a connected pin.
      const alsa::Mode mode = m_capture.mode();
      m_run = alsa::Capture::Start(
          m_info.pcmName, mode,
          [this, mode](const int16_t* samples, size_t frames) {
            if (state() != FilterState::Running) return;
            // Times are worked out from the running total and not by adding up block lengths, so
            // rounding does not build up and each block starts where the last one ended. At 44,100
            // Hz and 10,000,000 units a second, the first 4,410 frames span 0 to 1,000,000.
            const int64_t start = m_frames * kUnits / mode.rate;
            m_frames += int64_t(frames);
            m_capture.send(samples, frames, start, m_frames * kUnits / mode.rate);
          },
          [this] {
            if (!m_lost.exchange(true)) notifyLost(this);
          });
      if (!m_run) {
        // As in V4l2Filter::Run, only the state has to be taken back; there is no capture to stop.
        Filter::Pause();
        return E_FAIL;
      }
    }
    return hr;
  }
  HRESULT Pause() override
  {
    stopCapture();
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    stopCapture();
    return Filter::Stop();
  }

private:
  void stopCapture()
  {
    // The capture is stopped before it is destroyed, as its callbacks use this filter. Safe to
    // repeat: an empty m_run is passed over, and the reset lets the next Run start afresh.
    if (m_run) m_run->stop();
    m_run.reset();
  }
  alsa::DeviceInfo m_info;
  AlsaCapturePin m_capture;
  std::shared_ptr<alsa::Mixer> m_mixer;
  std::vector<std::unique_ptr<AlsaMixerPin>> m_inputs;
  std::unique_ptr<alsa::Capture> m_run;
  int64_t m_frames = 0;
  std::atomic<bool> m_lost{false};
};

std::vector<SimulatedDevice> listAlsa()
{
  std::vector<SimulatedDevice> out;
  for (const alsa::DeviceInfo& info : alsa::Enumerate()) {
    SimulatedDevice d;
    d.category = DeviceCategory::AudioInputDevice;
    d.displayName = info.displayName;
    d.friendlyName = info.friendlyName;
    d.devicePath = info.pcmName;
    d.description = "ALSA capture device";
    d.hasExtDevice = false;
    const std::string name = info.displayName;
    d.bind = [name](FilterPtr* out) -> HRESULT {
      // The device is looked up again when it is bound, since it may have gone since the listing.
      // A device with no usable mode counts as not found, because the capture pin cannot be built
      // from an empty list.
      std::optional<alsa::DeviceInfo> found = alsa::Find(name);
      if (!found) return VFW_E_NOT_FOUND;
      std::vector<alsa::Mode> modes = alsa::Modes(found->pcmName);
      if (modes.empty()) return VFW_E_NOT_FOUND;
      *out = std::make_shared<AlsaFilter>(*found, std::move(modes));
      return S_OK;
    };
    out.push_back(std::move(d));
  }
  return out;
}

} // namespace

// Makes an entry for a PCM the caller names, without enumeration. Whether the PCM exists shows
// only on binding, when its modes are read. No mixer name is filled in, so the entry is about the
// capture pin alone.
SimulatedDevice AlsaPcmDevice(const std::string& pcmName, const std::string& displayName,
                              const std::string& friendlyName)
{
  SimulatedDevice d;
  d.category = DeviceCategory::AudioInputDevice;
  d.displayName = displayName;
  d.friendlyName = friendlyName;
  d.devicePath = pcmName;
  d.hasExtDevice = false;
  alsa::DeviceInfo info;
  info.friendlyName = friendlyName;
  info.displayName = displayName;
  info.pcmName = pcmName;
  // The whole record is captured by value, since the entry may be bound long after this function
  // returned.
  d.bind = [info](FilterPtr* out) -> HRESULT {
    std::vector<alsa::Mode> modes = alsa::Modes(info.pcmName);
    if (modes.empty()) return VFW_E_NOT_FOUND;
    *out = std::make_shared<AlsaFilter>(info, std::move(modes));
    return S_OK;
  };
  return d;
}

// Registers the listing functions, not their results, so the devices are enumerated when a listing
// is called.
void registerLinuxBackends()
{
  RegisterDeviceBackend("v4l2", {&listV4l2});
  RegisterDeviceBackend("alsa", {&listAlsa});
}

} // namespace fg
