// The colour space converter and the sound converter that the routing puts
// between a source and a filter that refuses its type.
#include "internal.h"
#include "klanalog.h"
#include "klcapture.h"
#include "klconverters.h"
#include "klfiltergraph.h"
#include "klpixelscale.h"
#include "klsystemfilters.h"
#include "kltvtuner.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace fg {

// Converts uncompressed pictures between RGB and YUV layouts, and sound between sample formats,
// rates and channel counts, through two filters with one input and one output pin apiece. The
// input has to be connected before the output can list or accept types, and breaking the input
// breaks the output too. A sample goes from the input pin's Receive to its filter's receive, which
// converts under m_streamLock and delivers while still holding it. Pictures go through one for one
// and keep their times; the resampler can hold sound back, so sound times are computed and the
// remainder is drained at the end of the stream.
const Guid MEDIASUBTYPE_IYUV = fourccGuid(fourcc("IYUV"));
const Guid MEDIASUBTYPE_YVYU = fourccGuid(fourcc("YVYU"));
const Guid MEDIASUBTYPE_IEEE_FLOAT = fourccGuid(3);

// With no output connected there is nobody to tell, and that counts as success, so the source
// feeding this pin sees no error. The flush and segment calls below treat it the same way.
HRESULT PassOnInput::EndOfStream() { return m_out->ConnectedTo() ? m_out->DeliverEndOfStream() : S_OK; }

HRESULT PassOnInput::BeginFlush()
{
  // This pin's own flush begins before the downstream one and, in EndFlush, ends after it, so the
  // input's flush encloses the one below it.
  BaseInputPin::BeginFlush();
  return m_out->ConnectedTo() ? m_out->DeliverBeginFlush() : S_OK;
}

HRESULT PassOnInput::EndFlush()
{
  if (m_out->ConnectedTo()) m_out->DeliverEndFlush();
  return BaseInputPin::EndFlush();
}

HRESULT PassOnInput::NewSegment(int64_t a, int64_t b, double r)
{
  return m_out->ConnectedTo() ? m_out->DeliverNewSegment(a, b, r) : S_OK;
}

void PassOnInput::BreakConnect()
{
  BaseInputPin::BreakConnect();
  // The output's type was made from the input's.
  if (Pin* other = m_out->ConnectedTo()) {
    // Both ends have to let go: the peer is told first, through a pointer taken while m_out still
    // knows it, then m_out itself.
    other->Disconnect();
    m_out->Disconnect();
  }
}

namespace {

// Also keeps byte counts within a 32-bit long: the largest picture, 16384 x 16384 at 4 bytes a
// pixel, takes 1073741824 bytes, so the casts to long further down cannot overflow.
constexpr int kMaxSide = 16384;

// --- picture layouts ------------------------------------------------------------------

struct Layout {
  // For planar layouts bytesPerPixel stays 0 and stride is that of the luma plane; planesOf halves
  // the width for the chroma planes.
  AVPixelFormat fmt = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  bool rgb = false, planar = false, bottomUp = false, swapChroma = false;
  int bytesPerPixel = 0; // packed layouts
  size_t stride = 0, bytes = 0;
};

// Subtype and pixel format are not one to one: I420 and YV12 share a format and differ only in
// swapChroma, and YUY2 and YUYV lead to identical layouts.
struct Known {
  // An address, not a copy, so the table does not depend on the Guid objects having been
  // initialised before it.
  const Guid* subtype;
  AVPixelFormat fmt;
  int bytesPerPixel; // 0: planar 4:2:0
  bool rgb, swapChroma;
};

// The order the output offers them in: what compressors take first.
const Known kKnown[] = {
    {&MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGR0, 4, true, false},  {&MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 3, true, false},
    {&MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 2, false, false}, {&MEDIASUBTYPE_UYVY, AV_PIX_FMT_UYVY422, 2, false, false},
    {&MEDIASUBTYPE_I420, AV_PIX_FMT_YUV420P, 0, false, false}, {&MEDIASUBTYPE_YV12, AV_PIX_FMT_YUV420P, 0, false, true},
    {&MEDIASUBTYPE_YUYV, AV_PIX_FMT_YUYV422, 2, false, false}, {&MEDIASUBTYPE_YVYU, AV_PIX_FMT_YVYU422, 2, false, false},
    {&MEDIASUBTYPE_IYUV, AV_PIX_FMT_YUV420P, 0, false, false},
};
// The first six are offered; the others are names of the same layouts.
constexpr size_t kOffered = 6;

const Known* knownOf(const Guid& subtype)
{
  for (const Known& k : kKnown)
    if (*k.subtype == subtype) return &k;
  return nullptr;
}

// The gate for picture types: the pins, PictureBytes and ConvertPicture all accept what this
// accepts. *out is written only on success, so a caller must not read it after false.
bool layoutOf(const MediaType& mt, Layout* out)
{
  VideoInfoHeader vih;
  if (!(mt.majortype == MEDIATYPE_Video) || !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih))
    return false;
  const Known* k = knownOf(mt.subtype);
  if (!k) return false;
  Layout l;
  l.fmt = k->fmt;
  l.width = vih.bmiHeader.biWidth;
  // The sign is only the row order. A biHeight of -480 gives a height of 480 and, for RGB, rows
  // that run from the top.
  l.height = std::abs(vih.bmiHeader.biHeight);
  l.rgb = k->rgb;
  l.planar = k->bytesPerPixel == 0;
  l.swapChroma = k->swapChroma;
  l.bytesPerPixel = k->bytesPerPixel;
  // RGB rows run from the bottom unless the height says otherwise; YUV
  // rows always run from the top.
  l.bottomUp = l.rgb && vih.bmiHeader.biHeight > 0;
  if (l.width <= 0 || l.height <= 0 || l.width > kMaxSide || l.height > kMaxSide) return false;
  // Two neighbouring pixels share their chroma in the YUV layouts, so the width must be even; the
  // planar ones also share it between two rows, so there the height must be even too.
  if (!l.rgb && (l.width % 2 || (l.planar && l.height % 2))) return false;
  const size_t w = size_t(l.width), h = size_t(l.height);
  if (l.planar) {
    l.stride = w;
    // One full luma plane and two chroma planes of half the width and height: 640 x 480 gives
    // 307200 + 2 * 76800 = 460800 bytes.
    l.bytes = w * h + 2 * (w / 2) * (h / 2);
  } else {
    // Packed rows are padded to a multiple of four bytes: an RGB24 row 5 pixels wide has 15 bytes
    // of pixels and a stride of 16.
    l.stride = (w * size_t(l.bytesPerPixel) + 3) & ~size_t(3);
    l.bytes = l.stride * h;
  }
  *out = l;
  return true;
}

// The plane pointers and strides of a picture of that layout at `base`.
void planesOf(const Layout& l, uint8_t* base, uint8_t* data[4], int strides[4])
{
  // libswscale takes arrays of four planes, so the entries a layout does not use are cleared
  // rather than left undefined.
  data[0] = data[1] = data[2] = data[3] = nullptr;
  strides[0] = strides[1] = strides[2] = strides[3] = 0;
  if (l.planar) {
    const size_t luma = size_t(l.width) * size_t(l.height);
    const size_t chroma = size_t(l.width / 2) * size_t(l.height / 2);
    data[0] = base;
    data[1] = base + luma;
    data[2] = base + luma + chroma;
    // libswscale expects U in data[1] and V in data[2]. YV12 stores V first, so the pointers trade
    // places and no bytes have to move.
    if (l.swapChroma) std::swap(data[1], data[2]);
    strides[0] = l.width;
    strides[1] = strides[2] = l.width / 2;
    return;
  }
  if (l.bottomUp) {
    // The top row is stored last; walking from it upwards in memory.
    data[0] = base + l.stride * size_t(l.height - 1);
    // With a negative stride libswscale steps back through memory. For RGB32 of 4 x 3 pixels the
    // stride is 16, data[0] is base + 32, and the rows are found at offsets 32, 16 and 0.
    strides[0] = -int(l.stride);
  } else {
    data[0] = base;
    strides[0] = int(l.stride);
  }
}

// A conversion's context, made once for its two layouts, and its scratch
// pictures: a sample is exactly as large as its picture.
struct Scaler {
  // Owned here and freed by the destructor, which is why copying is deleted: two copies would free
  // the same context twice.
  SwsContext* ctx = nullptr;
  AVPixelFormat from = AV_PIX_FMT_NONE, to = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  pixelscale::PaddedScale scale;
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  ~Scaler() { sws_freeContext(ctx); }
};

// Neither buffer's size is checked here; callers make sure that src holds from.bytes and dst has
// room for to.bytes. The scaler is changed without a lock, so one Scaler must not serve two
// threads at once: the filter holds m_streamLock, and ConvertPicture uses a local one.
bool convert(const Layout& from, const uint8_t* src, const Layout& to, uint8_t* dst, Scaler* s)
{
  if (from.width != to.width || from.height != to.height) return false;
  // RGB32 written with an opaque fourth byte, as bitmaps of pictures carry it.
  const AVPixelFormat toFmt = to.fmt == AV_PIX_FMT_BGR0 ? AV_PIX_FMT_BGRA : to.fmt;
  // (Not a cached context: libswscale changes the flags it was made with
  // for some layouts, and a cached one would then be made for every picture.)
  if (!s->ctx || s->from != from.fmt || s->to != toFmt || s->width != from.width || s->height != from.height) {
    // Freeing a null context does nothing, so the first picture takes this path too. Row order and
    // chroma order are not part of the comparison, because planesOf expresses them in pointers and
    // strides and the context does not depend on them.
    sws_freeContext(s->ctx);
    // The size stays: only chroma is resampled, each sample standing for
    // its block of pixels, as a capture device samples it (no filter to
    // bleed one colour into its neighbours).
    s->ctx = sws_getContext(from.width, from.height, from.fmt, to.width, to.height, toFmt,
                            SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    // The context is null after a failure, so the next picture tries again. The formats and size
    // are recorded only once a context exists, and with toFmt, the format it was really made for.
    if (!s->ctx) return false;
    s->from = from.fmt, s->to = toFmt, s->width = from.width, s->height = from.height;
    // BT.601, limited range, each way: what capture devices and codecs of
    // standard-definition pictures use.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // The zeros after the tables select limited range for source and destination. Then come
    // brightness 0 and contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point, so
    // these leave the picture unchanged.
    sws_setColorspaceDetails(s->ctx, bt601, 0, bt601, 0, 0, 1 << 16, 1 << 16);
  }
  uint8_t* in[4];
  int inStride[4];
  // The cast lets planesOf serve source and destination alike; it computes addresses and writes
  // nothing through the pointer.
  planesOf(from, const_cast<uint8_t*>(src), in, inStride);
  uint8_t* out[4];
  int outStride[4];
  planesOf(to, dst, out, outStride);
  return s->scale.run(s->ctx, from.fmt, from.width, from.height, in, inStride, toFmt, to.width, to.height, out,
                      outStride);
}

// --- the colour space converter ------------------------------------------------------

class ColourConverter;

class ColourIn : public PassOnInput {
public:
  explicit ColourIn(ColourConverter* f);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    Layout l;
    return layoutOf(mt, &l) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;

protected:
  ColourConverter* m_owner;
};

class ColourOut : public BaseOutputPin {
public:
  explicit ColourOut(ColourConverter* f);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override;
  ColourConverter* m_owner;
};

// The picture filter. It stores no layouts of its own: they are worked out from the two pins'
// connection types for each sample, and only the scaler is kept between samples.
class ColourConverter : public CopyingFilter {
public:
  ColourConverter() : m_in(this), m_out(this) {}
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  ColourIn& input() { return m_in; }
  ColourOut& output() { return m_out; }

  // Each other layout at the input's size and frame rate.
  std::vector<MediaType> outputTypes() const
  {
    // Gives an empty list while the input is unconnected. The absolute height means that RGB is
    // offered with rows from the bottom, even when the input's rows run from the top.
    MediaType in;
    VideoInfoHeader vih;
    if (m_in.ConnectionMediaType(&in) != S_OK || !in.getFormat(&vih)) return {};
    std::vector<MediaType> v;
    for (size_t i = 0; i < kOffered; ++i) {
      if (*kKnown[i].subtype == in.subtype) continue;
      MediaType t = PictureType(*kKnown[i].subtype, vih.bmiHeader.biWidth, std::abs(vih.bmiHeader.biHeight),
                                vih.AvgTimePerFrame);
      // PictureType still returns a type when the size does not suit the layout, and PictureBytes
      // is then 0. An RGB24 input 321 pixels wide is therefore offered RGB32 and none of the YUV
      // layouts, which need an even width.
      if (PictureBytes(t)) v.push_back(std::move(t));
    }
    return v;
  }

  // Wider than the offered list: any known subtype of the input's size passes, including the
  // input's own and RGB in either row order, since convert handles them all.
  HRESULT checkOutput(const MediaType& mt) const
  {
    MediaType in;
    Layout from, to;
    if (m_in.ConnectionMediaType(&in) != S_OK || !layoutOf(in, &from)) return VFW_E_NOT_CONNECTED;
    if (!layoutOf(mt, &to) || to.width != from.width || to.height != from.height) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }

  HRESULT receive(const SamplePtr& s)
  {
    // Guards m_scaler, and is held until Deliver returns, so pictures leave in the order in which
    // they took the lock.
    std::lock_guard<std::mutex> g(m_streamLock);
    if (!m_out.ConnectedTo()) return S_FALSE;
    MediaType inType, outType;
    Layout from, to;
    if (m_in.ConnectionMediaType(&inType) != S_OK || m_out.ConnectionMediaType(&outType) != S_OK ||
        !layoutOf(inType, &from) || !layoutOf(outType, &to))
      return VFW_E_NOT_CONNECTED;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    // A short picture is passed over, never read beyond its end.
    if (!data || s->GetActualDataLength() < 0 || size_t(s->GetActualDataLength()) < from.bytes) return S_OK;
    SamplePtr out;
    HRESULT hr = m_out.GetDeliveryBuffer(&out, long(to.bytes));
    if (failed(hr)) return hr;
    // The buffer's real size is checked before anything is written, because convert trusts its
    // caller for that.
    if (size_t(out->GetSize()) < to.bytes || !convert(from, data, to, out->data(), &m_scaler)) return E_FAIL;
    out->SetActualDataLength(long(to.bytes));
    int64_t start = 0, end = 0;
    // A sample without times is sent on without setting any; nothing is made up for it, unlike in
    // the sound converter.
    if (s->GetTime(&start, &end) == S_OK) out->SetTime(&start, &end);
    // An uncompressed picture depends on no earlier one, so each can serve as a starting point.
    out->SetSyncPoint(true);
    out->SetDiscontinuity(s->IsDiscontinuity());
    return m_out.Deliver(out);
  }

private:
  ColourIn m_in;
  ColourOut m_out;
  std::mutex m_streamLock;
  Scaler m_scaler;
};

// m_in is declared before m_out, so output() here refers to a pin that is not constructed yet. Its
// address may be stored during construction but not used to reach the pin.
ColourIn::ColourIn(ColourConverter* f) : PassOnInput(f, "Input", &f->output()), m_owner(f) {}

HRESULT ColourIn::Receive(const SamplePtr& s)
{
  // The base class decides first whether the sample is taken. The test is against S_OK rather than
  // for failure, so a success code such as S_FALSE also stops the sample here.
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

ColourOut::ColourOut(ColourConverter* f) : BaseOutputPin(f, "XForm Out"), m_owner(f) {}

std::vector<MediaType> ColourOut::EnumMediaTypes() { return m_owner->outputTypes(); }

HRESULT ColourOut::CheckMediaType(const MediaType& mt) { return m_owner->checkOutput(mt); }

HRESULT ColourOut::DecideBufferSize(Allocator* a, const AllocatorProperties& request)
{
  // The max keeps the request above zero when PictureBytes finds no usable layout in m_mt.
  return DecideAtLeast(a, request, 2, long(std::max<size_t>(1, PictureBytes(m_mt))));
}

// --- the sound converter -------------------------------------------------------------------

struct Sound {
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int rate = 0, channels = 0, blockAlign = 0;
};

// Subtype and format tag must agree, and the bit depth must be one listed here; 24-bit PCM, for
// example, is refused. The formats chosen are all interleaved, which is why receive and deliver
// pass a single plane pointer. *out is written only on success.
bool soundOf(const MediaType& mt, Sound* out)
{
  WaveFormatEx wf;
  if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf))
    return false;
  Sound s;
  const bool floating = mt.subtype == MEDIASUBTYPE_IEEE_FLOAT && wf.wFormatTag == 3;
  if (floating && wf.wBitsPerSample == 32)
    s.fmt = AV_SAMPLE_FMT_FLT;
  else if (mt.subtype == MEDIASUBTYPE_PCM && wf.wFormatTag == 1)
    switch (wf.wBitsPerSample) {
    case 8: s.fmt = AV_SAMPLE_FMT_U8; break;
    case 16: s.fmt = AV_SAMPLE_FMT_S16; break;
    case 32: s.fmt = AV_SAMPLE_FMT_S32; break;
    default: return false;
    }
  else
    return false;
  s.rate = int(wf.nSamplesPerSec);
  s.channels = wf.nChannels;
  s.blockAlign = s.channels * av_get_bytes_per_sample(s.fmt);
  // The stated block size must match the computed one: 16-bit stereo needs 2 * 2 = 4. The limits
  // also ensure blockAlign is never zero when receive divides by it.
  if (s.rate <= 0 || s.rate > 768000 || s.channels <= 0 || s.channels > 8 || wf.nBlockAlign != s.blockAlign)
    return false;
  *out = s;
  return true;
}

// Float starts out as a PCM type of the same width, 32 bits, and then has its subtype and tag
// replaced; soundOf accepts float only when both are changed.
MediaType soundType(AVSampleFormat fmt, int rate, int channels)
{
  MediaType mt = pcm16Type(rate, channels, 8 * av_get_bytes_per_sample(fmt));
  if (fmt == AV_SAMPLE_FMT_FLT) {
    WaveFormatEx wf;
    mt.getFormat(&wf);
    mt.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    wf.wFormatTag = 3;
    mt.setFormat(FORMAT_WaveFormatEx, wf);
  }
  mt.bFixedSizeSamples = true;
  return mt;
}

// The rates the output offers beside the input's own, highest first.
constexpr int kRates[] = {48000, 44100, 32000, 22050, 16000, 11025, 8000};

class SoundConverter;

class SoundIn : public PassOnInput {
public:
  explicit SoundIn(SoundConverter* f);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    Sound s;
    return soundOf(mt, &s) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;

protected:
  SoundConverter* m_owner;
};

class SoundOut : public BaseOutputPin {
public:
  explicit SoundOut(SoundConverter* f);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  HRESULT CompleteConnect(Pin* receiver) override;
  void BreakConnect() override;
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 4, 65536);
  }
  SoundConverter* m_owner;
};

// The sound filter. Its resampler exists from the completion of the output's connection until that
// connection breaks, and a null m_swr means there is nothing to convert with.
class SoundConverter : public CopyingFilter {
public:
  SoundConverter() : m_in(this), m_out(this) {}
  ~SoundConverter() override { swr_free(&m_swr); }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  SoundIn& input() { return m_in; }
  SoundOut& output() { return m_out; }

  // 16-bit samples at the input's rate, then at the other usual rates; the
  // input's channel count throughout.
  std::vector<MediaType> outputTypes() const
  {
    MediaType in;
    Sound s;
    if (m_in.ConnectionMediaType(&in) != S_OK || !soundOf(in, &s)) return {};
    std::vector<MediaType> v{soundType(AV_SAMPLE_FMT_S16, s.rate, s.channels)};
    // Skipping the input's own rate avoids a duplicate: at 44100 the list runs 44100, 48000, 32000
    // and on down.
    for (int rate : kRates)
      if (rate != s.rate) v.push_back(soundType(AV_SAMPLE_FMT_S16, rate, s.channels));
    return v;
  }

  HRESULT checkOutput(const MediaType& mt) const
  {
    MediaType in;
    Sound from, to;
    if (m_in.ConnectionMediaType(&in) != S_OK || !soundOf(in, &from)) return VFW_E_NOT_CONNECTED;
    // Need not match the input in rate, channels or sample format; the resampler bridges all
    // three, so float or another channel count can be agreed although outputTypes lists neither.
    return soundOf(mt, &to) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT open(const MediaType& outType)
  {
    // Called from the output's CompleteConnect with the agreed type. Taking the lock keeps a
    // sample in receive from using the resampler while it is replaced.
    std::lock_guard<std::mutex> g(m_streamLock);
    swr_free(&m_swr);
    MediaType inType;
    if (m_in.ConnectionMediaType(&inType) != S_OK || !soundOf(inType, &m_from) || !soundOf(outType, &m_to))
      return VFW_E_TYPE_NOT_ACCEPTED;
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, m_from.channels);
    av_channel_layout_default(&outLayout, m_to.channels);
    if (swr_alloc_set_opts2(&m_swr, &outLayout, m_to.fmt, m_to.rate, &inLayout, m_from.fmt, m_from.rate, 0,
                            nullptr) < 0 ||
        swr_init(m_swr) < 0) {
      // swr_free also sets the pointer to null, so after a failure receive sees no resampler
      // instead of one half set up.
      swr_free(&m_swr);
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // -1 means that no output time is known yet; the next sample sets it.
    m_next = -1;
    return S_OK;
  }

  void close()
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    swr_free(&m_swr);
  }

  // A run starts with nothing held in the resampler and its times taken
  // from its own first sample.
  HRESULT StartRun() override
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    m_next = -1;
    if (!m_swr) return S_OK;
    // Closing drops the buffered sound but keeps the options set in open, so swr_init can start
    // afresh without the types being looked up again.
    swr_close(m_swr);
    return swr_init(m_swr) < 0 ? E_FAIL : S_OK;
  }

  HRESULT receive(const SamplePtr& s)
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    if (!m_swr || !m_out.ConnectedTo()) return S_FALSE;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    // Counts whole frames only: with a blockAlign of 4, a sample of 1026 bytes gives 256 frames
    // and the last 2 bytes are dropped.
    const int n = data && size > 0 ? int(size / m_from.blockAlign) : 0;
    if (n <= 0) return S_OK;
    int64_t start = 0, end = 0;
    // The converted sound starts where the sample did, less what the
    // resampler still holds back.
    if (s->GetTime(&start, &end) == S_OK || m_next < 0) {
      // The delay is asked for in the units of the sample times. If 480 frames at 48000 are held,
      // the output starts a hundredth of a second before the sample, but not before 0. A sample
      // without times leaves m_next alone once it is set, so its sound follows on from the last
      // output; as the first of a run it counts from 0.
      const int64_t held = swr_get_delay(m_swr, kUnits);
      m_next = std::max<int64_t>(0, start - held);
    }
    const uint8_t* in[1] = {data};
    return deliver(in, n);
  }

  HRESULT endOfStream()
  {
    {
      std::lock_guard<std::mutex> g(m_streamLock);
      // The result is ignored on purpose of the call below: the end of the stream is passed on
      // even when the last sound could not be delivered. The inner block releases the lock before
      // that call.
      if (m_swr && m_out.ConnectedTo()) deliver(nullptr, 0);
    }
    return m_out.ConnectedTo() ? m_out.DeliverEndOfStream() : S_OK;
  }

private:
  // Converts n sample frames (none: what the resampler holds) and sends them.
  HRESULT deliver(const uint8_t** in, int n)
  {
    // An upper bound that counts both the n new frames and what is buffered. The buffer is sized
    // for it, and the real count is known only after swr_convert.
    const int room = swr_get_out_samples(m_swr, n);
    if (room <= 0) return S_OK;
    SamplePtr out;
    HRESULT hr = m_out.GetDeliveryBuffer(&out, long(room) * m_to.blockAlign);
    if (failed(hr)) return hr;
    if (out->GetSize() < long(room) * m_to.blockAlign) return E_FAIL;
    uint8_t* dst[1] = {out->data()};
    // A null input with a count of 0 tells the resampler to give up what it holds. A result of 0
    // is normal when it has kept everything; no sample is sent then and m_next stays as it was.
    const int got = swr_convert(m_swr, dst, room, in, n);
    if (got <= 0) return S_OK;
    out->SetActualDataLength(long(got) * m_to.blockAlign);
    const int64_t start = std::max<int64_t>(0, m_next);
    // The length comes from the frames produced, not from the input's end time: 480 frames at
    // 48000 last a hundredth of a second. This end becomes the next start, so samples without
    // times join without a gap.
    const int64_t end = start + av_rescale(got, kUnits, m_to.rate);
    m_next = end;
    out->SetTime(&start, &end);
    out->SetSyncPoint(true);
    return m_out.Deliver(out);
  }

  SoundIn m_in;
  SoundOut m_out;
  // Guards m_swr, m_from, m_to and m_next, which connecting, starting a run and streaming all
  // touch.
  std::mutex m_streamLock;
  SwrContext* m_swr = nullptr;
  Sound m_from, m_to;
  int64_t m_next = -1;
};

SoundIn::SoundIn(SoundConverter* f) : PassOnInput(f, "Input", &f->output()), m_owner(f) {}

HRESULT SoundIn::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

// What the resampler still holds goes out before the end.
HRESULT SoundIn::EndOfStream() { return m_owner->endOfStream(); }

SoundOut::SoundOut(SoundConverter* f) : BaseOutputPin(f, "Output"), m_owner(f) {}

std::vector<MediaType> SoundOut::EnumMediaTypes() { return m_owner->outputTypes(); }

HRESULT SoundOut::CheckMediaType(const MediaType& mt) { return m_owner->checkOutput(mt); }

HRESULT SoundOut::CompleteConnect(Pin* receiver)
{
  const HRESULT hr = BaseOutputPin::CompleteConnect(receiver);
  // m_mt is the type just agreed. If the resampler cannot be made for it, the error is returned as
  // the result of completing the connection.
  return failed(hr) ? hr : m_owner->open(m_mt);
}

void SoundOut::BreakConnect()
{
  BaseOutputPin::BreakConnect();
  m_owner->close();
}

RegFilterPin regPin(const char* name, bool output, const Guid& major, std::initializer_list<const Guid*> subtypes)
{
  RegFilterPin p;
  p.name = name;
  p.output = output;
  for (const Guid* s : subtypes) p.types.push_back({major, *s});
  return p;
}

} // namespace

// Builds a full video type for a known subtype. For an unknown one, or a size layoutOf refuses, it
// returns early with an incomplete type, which callers can recognise because PictureBytes gives 0.
MediaType PictureType(const Guid& subtype, int width, int height, int64_t frameDuration)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  const Known* k = knownOf(subtype);
  if (!k) return mt;
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = frameDuration;
  const int w = width, h = std::abs(height);
  vih.rcSource = vih.rcTarget = Rect{0, 0, w, h};
  vih.bmiHeader.biWidth = w;
  // RGB keeps the caller's sign, as it gives the row order; YUV rows run from the top in either
  // case, so their height is stored positive.
  vih.bmiHeader.biHeight = k->rgb ? height : h;
  // Planar 4:2:0 averages 12 bits a pixel: 8 of luma, and two chroma samples of 8 bits shared by
  // four pixels.
  vih.bmiHeader.biBitCount = uint16_t(k->bytesPerPixel ? 8 * k->bytesPerPixel : 12);
  vih.bmiHeader.biCompression = k->rgb ? 0 : subtype.d1;
  // The format is set twice: layoutOf reads the header out of the type, so it must be there before
  // the picture's size can be computed and added.
  mt.setFormat(FORMAT_VideoInfo, vih);
  Layout l;
  if (!layoutOf(mt, &l)) return mt;
  vih.bmiHeader.biSizeImage = uint32_t(l.bytes);
  // Without a frame duration there is no rate to compute and the division would be by zero. Rates
  // too large for the 32-bit field are capped at its maximum.
  if (frameDuration > 0)
    vih.dwBitRate = uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(l.bytes) * 8 * kUnits / frameDuration));
  mt.setFormat(FORMAT_VideoInfo, vih);
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = uint32_t(l.bytes);
  return mt;
}

// Zero doubles as the answer for types that are not usable pictures, since an accepted layout has
// at least one pixel.
size_t PictureBytes(const MediaType& mt)
{
  Layout l;
  return layoutOf(mt, &l) ? l.bytes : 0;
}

// Makes and frees a scaling context on every call, so calls share no state, at a higher cost than
// the filter's kept scaler. Returns false if the sizes differ or either buffer is too small.
bool ConvertPicture(const MediaType& from, const uint8_t* src, size_t srcBytes, const MediaType& to, uint8_t* dst,
                    size_t dstBytes)
{
  Layout a, b;
  if (!src || !dst || !layoutOf(from, &a) || !layoutOf(to, &b) || srcBytes < a.bytes || dstBytes < b.bytes)
    return false;
  Scaler s;
  return convert(a, src, b, dst, &s);
}

std::vector<RegisteredFilter> SystemFilterEntries()
{
  std::vector<const Guid*> pictures;
  for (const Known& k : kKnown) pictures.push_back(k.subtype);
  RegisteredFilter colour{CLSID_LegacyAmFilterCategory, "Color Space Converter", CLSID_Colour,
                          "Color Space Converter", {}};
  // Below the decoders, which the mapper tries first for a coded type.
  colour.data.merit = MERIT_NORMAL - 0x200000;
  colour.data.pins.push_back(regPin("Input", false, MEDIATYPE_Video, {}));
  colour.data.pins.push_back(regPin("XForm Out", true, MEDIATYPE_Video, {}));
  // Both pins list the whole table, including the subtypes that outputTypes does not offer but
  // checkOutput accepts.
  for (RegFilterPin& p : colour.data.pins)
    for (const Guid* s : pictures) p.types.push_back({MEDIATYPE_Video, *s});
  RegisteredFilter sound{CLSID_LegacyAmFilterCategory, "Audio Converter", CLSID_AudioConverter, "Audio Converter", {}};
  sound.data.merit = MERIT_NORMAL - 0x200000;
  sound.data.pins.push_back(regPin("Input", false, MEDIATYPE_Audio, {&MEDIASUBTYPE_PCM, &MEDIASUBTYPE_IEEE_FLOAT}));
  sound.data.pins.push_back(regPin("Output", true, MEDIATYPE_Audio, {&MEDIASUBTYPE_PCM}));
  return {colour, sound};
}

// The makers build a new filter at each call, so no two instances share a scaler, a resampler or a
// lock.
void addConverterClasses(const std::function<void(const Guid&, ClassMaker)>& add)
{
  add(CLSID_Colour, [] { return std::make_shared<ColourConverter>(); });
  add(CLSID_AudioConverter, [] { return std::make_shared<SoundConverter>(); });
}

} // namespace fg
