// Decoders over libavcodec. A picture decoder hands its pictures on as UYVY,
// YUYV, 32- or 24-bit RGB (bottom row first), converted by libswscale the
// way ffmpeg's own scaler converts them; a sound decoder hands on 16-bit
// interleaved PCM at the stream's rate and channel count through
// libswresample. Both decode in the streaming thread that delivers to them.
#include "internal.h"
#include "klcapture.h"
#include "kldecodedpicture.h"
#include "klpixelscale.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace fg {

// The libswscale flag and its text form name the same filter, so a change to one needs the same
// change to the other.
const int kScaleFlags = SWS_BICUBIC;
const char* const kScaleFlagsText = "bicubic";

namespace {

// Gives an opened codec context that the caller must free, or null when no decoder exists for the
// codec id, the parameters don't fit or the codec refuses to open.
AVCodecContext* openCodec(const StreamInfo& info)
{
  const AVCodec* codec = avcodec_find_decoder(info.par->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  // With one thread the codec decodes inside the calling thread and adds no delay from decoding
  // several frames at once.
  c->thread_count = 1;
  if (avcodec_parameters_to_context(c, info.par) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  // Tells the codec that packet times count in kUnits per second. receive() writes sample times
  // into packets as they are, so the timestamps of the decoded frames come back in the same units.
  c->pkt_timebase = AVRational{1, int(kUnits)};
  // On failure avcodec_free_context also sets c to null, so the return below reports the failure
  // without a branch of its own.
  if (avcodec_open2(c, codec, nullptr) < 0) avcodec_free_context(&c);
  return c;
}

class Decoder;

// The upstream side of a Decoder. It holds no stream state of its own: it checks with the base
// pin, then hands samples, segments and flushes to the owner, and its connecting and breaking open
// and close the owner's codec.
class DecoderInput : public BaseInputPin {
public:
  DecoderInput(Decoder* f);
  HRESULT CheckMediaType(const MediaType& mt) override;
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t a, int64_t b, double r) override;

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  void BreakConnect() override;
  // A plain pointer is enough, as the pin is a member of the Decoder it points to and cannot
  // outlive it.
  Decoder* m_owner;
};

// The downstream side of a Decoder. Its types and buffer size come from the owner, so they follow
// the connected input and the chosen display size.
class DecoderOutput : public BaseOutputPin {
public:
  DecoderOutput(Decoder* f);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  void DecideBufferSize(AllocatorProperties* p) override;
  Decoder* m_owner;
};

// Holds the codec between the two pins. A sample runs from DecoderInput::Receive through receive()
// and drain() to deliverPicture() or deliverSound(), which send the result out of m_output.
// Connecting the input calls open() and breaking it calls close(), so the codec exists just while
// the input is connected, and the output has no types to offer before that.
class Decoder : public CopyingFilter, public IPDVDec {
public:
  Decoder(bool video, bool dvOnly) : m_video(video), m_dvOnly(dvOnly), m_input(this), m_output(this) {}
  ~Decoder() override { close(); }

  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_input) : n == 1 ? &m_output : nullptr; }

  // The display size: the whole picture, half, a quarter or an eighth of
  // it each way (the DC-only size). A connected output is connected again
  // at the new size while the filter is stopped.
  HRESULT put_IPDisplay(int resolution) override
  {
    if (resolution < DVRESOLUTION_FULL || resolution > DVRESOLUTION_DC) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(lock());
    if (resolution == m_resolution) return S_OK;
    // The peer has to be noted here, as the disconnecting in reconnect clears the connection it is
    // read from.
    Pin* peer = m_output.ConnectedTo();
    if (peer && state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
    const int old = m_resolution;
    // Set before reconnecting, because outputTypes() and outputSize() work out the new size from
    // it while the pins negotiate.
    m_resolution = resolution;
    if (!peer) return S_OK;
    // Both ends are disconnected, each from its own side, before the output connects again with no
    // type prescribed.
    auto reconnect = [&] {
      m_output.Disconnect();
      peer->Disconnect();
      return m_output.Connect(peer, nullptr);
    };
    if (succeeded(reconnect())) return S_OK;
    // The peer refused the new size: the old one is put back first, so that the second attempt
    // negotiates with the types the peer had before.
    m_resolution = old;
    reconnect();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT get_IPDisplay(int* resolution) override
  {
    if (!resolution) return E_POINTER;
    *resolution = m_resolution;
    return S_OK;
  }
  // The size of the pictures it delivers.
  int outW() const { return m_video ? std::max(1, m_width >> (m_resolution - DVRESOLUTION_FULL)) : 0; }
  // Each step of resolution shifts the size right by one bit, rounding down but never below 1. A
  // 720 x 486 picture gives 360 x 243 at half size, 180 x 121 at a quarter and 90 x 60 at an
  // eighth.
  int outH() const { return m_video ? std::max(1, m_height >> (m_resolution - DVRESOLUTION_FULL)) : 0; }

  // Everything open() relies on is settled here: a stream is attached, its size or sound format is
  // usable and libavcodec has a decoder for it.
  HRESULT checkInput(const MediaType& mt) const
  {
    if (!(mt.majortype == (m_video ? MEDIATYPE_Video : MEDIATYPE_Audio)) || !mt.stream) return VFW_E_TYPE_NOT_ACCEPTED;
    const AVCodecID id = mt.stream->par->codec_id;
    if (m_dvOnly && id != AV_CODEC_ID_DVVIDEO) return VFW_E_TYPE_NOT_ACCEPTED;
    // Pictures up to 4096 x 4096 pixels: a larger size is a damaged header,
    // and every buffer of the stream would be that large.
    const int64_t w = mt.stream->par->width, h = mt.stream->par->height;
    // The product is taken in 64 bits and bounds the area, while each side may reach 8192. So 8192
    // x 2048 passes, being exactly 4096 * 4096 pixels, and 8192 x 2049 does not.
    if (m_video && (w <= 0 || h <= 0 || w > 8192 || h > 8192 || w * h > int64_t(4096) * 4096))
      return VFW_E_TYPE_NOT_ACCEPTED;
    if (!m_video && (mt.stream->par->sample_rate <= 0 || mt.stream->par->ch_layout.nb_channels <= 0 ||
                     mt.stream->par->ch_layout.nb_channels > 64))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return avcodec_find_decoder(id) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  // Needs a type that passed checkInput(), as it reads mt.stream without a test. If the frame or
  // packet can't be allocated, what was made stays in the members until close() frees it.
  HRESULT open(const MediaType& mt)
  {
    close();
    m_ctx = openCodec(*mt.stream);
    if (!m_ctx) return VFW_E_TYPE_NOT_ACCEPTED;
    m_width = mt.stream->par->width;
    m_height = mt.stream->par->height;
    const AVRational fr = mt.stream->frameRate;
    // Time of one picture in kUnits, rounded to the nearest: 30000/1001 pictures a second give
    // kUnits * 1001 / 30000. Without a usable rate 400000 stands in, the same value the member
    // starts with.
    m_frameDuration = fr.num > 0 && fr.den > 0 ? av_rescale(kUnits, fr.den, fr.num) : 400000;
    m_rate = mt.stream->par->sample_rate;
    m_channels = mt.stream->par->ch_layout.nb_channels;
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    return m_frame && m_pkt ? S_OK : E_OUTOFMEMORY;
  }

  // May run at any stage of opening and more than once: the free functions accept null and leave
  // their pointer null. m_swrFormat and m_swrRate can stay as they are, since a null m_swr alone
  // makes deliverSound() build a new converter.
  void close()
  {
    m_picture.reset();
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_ctx);
  }

  // The types in order of preference, at the current display size. The list is empty until the
  // input is connected, since the size, rate and channels come from there.
  std::vector<MediaType> outputTypes() const
  {
    if (!m_ctx) return {};
    if (!m_video) return {pcmType(m_rate, m_channels)};
    std::vector<MediaType> v;
    for (const Guid* s : {&MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_YUYV, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24})
      v.push_back(videoType(*s, outW(), outH(), m_frameDuration));
    // Last, so that a renderer that takes the others keeps them.
    if (outW() % 2 == 0 && outH() % 2 == 0) v.push_back(videoType(MEDIASUBTYPE_I420, outW(), outH(), m_frameDuration));
    return v;
  }

  // Compares the major type, subtype and format type, and takes a null format type as a match.
  // Width, height and rate are not compared.
  HRESULT checkOutput(const MediaType& mt) const
  {
    for (const MediaType& t : outputTypes())
      if (t.majortype == mt.majortype && t.subtype == mt.subtype &&
          (mt.formattype.isNull() || mt.formattype == t.formattype))
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
  }

  // The agreed sample size of the connection when there is one. Otherwise a picture is reckoned at
  // 4 bytes a pixel, the largest of the offered formats, and sound at 65536 bytes.
  long outputSize() const
  {
    MediaType mt;
    if (m_output.ConnectionMediaType(&mt) == S_OK && mt.lSampleSize) return long(mt.lSampleSize);
    return m_video ? long(outW()) * outH() * 4 : 65536;
  }

  // --- streaming --------------------------------------------------------------

  HRESULT receive(const SamplePtr& s)
  {
    if (!m_ctx) return VFW_E_NOT_CONNECTED;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    // An empty sample must not reach the codec, because a packet without data means the end of the
    // stream to it and it would take no more input.
    if (!data || size <= 0) return S_OK;
    av_packet_unref(m_pkt);
    // The packet borrows the sample's memory and has no buffer reference of its own.
    // avcodec_send_packet copies such data when it keeps it, so the sample need not outlive this
    // call and the unref below frees nothing of it.
    m_pkt->data = data;
    m_pkt->size = int(size);
    int64_t start = 0, end = 0;
    if (s->GetTime(&start, &end) == S_OK) {
      m_pkt->pts = start;
      m_pkt->duration = end - start;
    } else {
      // Without a time the frame may come out with none either; the deliver methods then go on
      // from m_next.
      m_pkt->pts = AV_NOPTS_VALUE;
    }
    m_pkt->dts = AV_NOPTS_VALUE;
    if (s->IsSyncPoint()) m_pkt->flags |= AV_PKT_FLAG_KEY;
    const int r = avcodec_send_packet(m_ctx, m_pkt);
    av_packet_unref(m_pkt);
    // A damaged packet is passed over; the stream goes on.
    if (r < 0 && r != AVERROR(EAGAIN)) return S_OK;
    return drain();
  }

  // Takes out every frame the codec has ready, which may be none or several for one packet. A
  // negative result, be it a call for more input, the end or an error, ends the loop as S_OK.
  // Anything but S_OK from delivering ends it too and goes back to the caller, S_FALSE included.
  HRESULT drain()
  {
    for (;;) {
      const int r = avcodec_receive_frame(m_ctx, m_frame);
      if (r < 0) return S_OK;
      const HRESULT hr = m_video ? deliverPicture() : deliverSound();
      av_frame_unref(m_frame);
      if (hr != S_OK) return hr;
    }
  }

  HRESULT endOfStream()
  {
    // The null packet makes the codec give out the pictures it still holds for reordering. They
    // have to be delivered before the end of the stream is passed on.
    if (m_ctx && avcodec_send_packet(m_ctx, nullptr) >= 0) drain();
    // A drained codec accepts no packets until it is flushed, so this readies it for a later
    // segment or run.
    if (m_ctx) avcodec_flush_buffers(m_ctx);
    return m_output.ConnectedTo() ? m_output.DeliverEndOfStream() : S_OK;
  }

  // A run decodes from a fresh decoder: nothing of the last run's stream
  // held for reordering, and times from the run's own start.
  HRESULT StartRun() override
  {
    restart();
    swr_free(&m_swr);
    m_swrFormat = -1;
    m_swrRate = 0;
    return S_OK;
  }

  // Forgets the codec's held frames and sets the running time to 0 but keeps the codec open.
  // StartRun(), EndFlush() and NewSegment() use it whenever the samples to come don't continue the
  // earlier ones.
  void restart()
  {
    if (m_ctx) avcodec_flush_buffers(m_ctx);
    m_next = 0;
  }

  DecoderOutput& output() { return m_output; }

private:
  HRESULT deliverPicture()
  {
    int64_t start = m_frame->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE) start = m_next;
    const int64_t end = start + m_frameDuration;
    // Moved on before the checks below, so that a picture passed over still takes up its time and
    // the next one without a timestamp starts in the right place.
    m_next = end;
    // Pictures that end before the segment starts only led up to it.
    if (end <= 0) return S_OK;
    // The connection was agreed for the size the stream declared, so a picture of another size is
    // skipped and the stream goes on.
    if (m_frame->width != m_width || m_frame->height != m_height) return S_OK;
    MediaType mt;
    // The subtype is read from the connection for each picture, and it decides which format the
    // writer produces.
    if (m_output.ConnectionMediaType(&mt) != S_OK) return VFW_E_NOT_CONNECTED;
    const long size = outputSize();
    SamplePtr out;
    HRESULT hr = m_output.GetDeliveryBuffer(&out, size);
    if (failed(hr)) return hr;
    // The buffer must hold the full agreed size, and write() checks for itself that this size
    // covers the rows it fills.
    if (size_t(out->GetSize()) < size_t(size) ||
        !m_picture.write(m_frame, mt.subtype, outW(), outH(), out->data(), size_t(size)))
      return E_FAIL;
    out->SetActualDataLength(size);
    out->SetTime(&start, &end);
    out->SetSyncPoint(true);
    return m_output.Deliver(out);
  }

  HRESULT deliverSound()
  {
    const int n = m_frame->nb_samples;
    if (n <= 0) return S_OK;
    int64_t start = m_frame->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE) start = m_next;
    // The sample count turned into time at the stream's rate: 1152 samples at 48000 a second last
    // 24 ms.
    const int64_t end = start + av_rescale(n, kUnits, m_rate);
    m_next = end;
    // Tested before the converter is touched. The byte counts below use m_channels, so a frame
    // with another channel count would not fit them.
    if (m_frame->ch_layout.nb_channels != m_channels) return S_OK;
    // The converter is built from the first frame and rebuilt when the sample format or rate
    // changes. It keeps the channel layout and changes the samples to interleaved 16-bit at
    // m_rate.
    if (!m_swr || m_swrFormat != m_frame->format || m_swrRate != m_frame->sample_rate) {
      swr_free(&m_swr);
      if (swr_alloc_set_opts2(&m_swr, &m_frame->ch_layout, AV_SAMPLE_FMT_S16, m_rate, &m_frame->ch_layout,
                              AVSampleFormat(m_frame->format), m_frame->sample_rate, 0, nullptr) < 0 ||
          swr_init(m_swr) < 0) {
        // With m_swr null again the next frame tries afresh; this one is dropped.
        swr_free(&m_swr);
        return S_OK;
      }
      m_swrFormat = m_frame->format;
      m_swrRate = m_frame->sample_rate;
    }
    // An upper bound that counts samples the converter still holds, so it can exceed what
    // swr_convert returns. The buffer is sized by it and the delivered length by the real count.
    const int room = swr_get_out_samples(m_swr, n);
    if (room <= 0) return S_OK;
    // Two bytes for each channel of a sample: room for 1152 samples in stereo takes 4608 bytes.
    const long bytes = long(room) * m_channels * 2;
    SamplePtr out;
    HRESULT hr = m_output.GetDeliveryBuffer(&out, bytes);
    if (failed(hr)) return hr;
    // One pointer is enough, as interleaved output has a single plane whatever the channel count.
    uint8_t* dst[1] = {out->data()};
    const int got = swr_convert(m_swr, dst, room, const_cast<const uint8_t**>(m_frame->extended_data), n);
    if (got <= 0) return S_OK;
    out->SetActualDataLength(long(got) * m_channels * 2);
    out->SetTime(&start, &end);
    out->SetSyncPoint(true);
    return m_output.Deliver(out);
  }

  bool m_video, m_dvOnly;
  DecoderInput m_input;
  DecoderOutput m_output;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  DecodedPictureWriter m_picture;
  SwrContext* m_swr = nullptr;
  // Input format and rate m_swr was built for; -1 matches no sample format.
  int m_swrFormat = -1, m_swrRate = 0;
  int m_resolution = DVRESOLUTION_FULL;
  // Values the input stream declared. The display size is always derived from m_width and
  // m_height, which themselves stay at full size.
  int m_width = 0, m_height = 0, m_rate = 0, m_channels = 0;
  int64_t m_frameDuration = 400000;
  // Where the last frame ended, used as the start of a frame that carries no timestamp.
  int64_t m_next = 0;
};

DecoderInput::DecoderInput(Decoder* f) : BaseInputPin(f, "XForm In"), m_owner(f) {}

HRESULT DecoderInput::CheckMediaType(const MediaType& mt) { return m_owner->checkInput(mt); }

HRESULT DecoderInput::CompleteConnect(Pin*) { return m_owner->open(m_mt); }

// The output is disconnected as well, since its type was derived from this input. The codec is
// closed last, after both connections are gone.
void DecoderInput::BreakConnect()
{
  BaseInputPin::BreakConnect();
  if (Pin* other = m_owner->output().ConnectedTo()) {
    other->Disconnect();
    m_owner->output().Disconnect();
  }
  m_owner->close();
}

HRESULT DecoderInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  // With nothing connected downstream decoding would be wasted, and S_FALSE tells the sender to
  // stop sending.
  if (!m_owner->output().ConnectedTo()) return S_FALSE;
  return m_owner->receive(s);
}

HRESULT DecoderInput::EndOfStream()
{
  // During a flush the held pictures are to be discarded, so the codec is not drained and no end
  // of stream goes downstream.
  if (IsFlushing()) return S_OK;
  return m_owner->endOfStream();
}

// Doesn't touch the codec, which the streaming thread may still be using; EndFlush() resets it.
HRESULT DecoderInput::BeginFlush()
{
  BaseInputPin::BeginFlush();
  return m_owner->output().ConnectedTo() ? m_owner->output().DeliverBeginFlush() : S_OK;
}

HRESULT DecoderInput::EndFlush()
{
  // The streaming thread has ended by now: the codec is free to reset.
  m_owner->restart();
  if (m_owner->output().ConnectedTo()) m_owner->output().DeliverEndFlush();
  return BaseInputPin::EndFlush();
}

// The codec is reset before the segment goes downstream, so no picture held from the previous
// segment comes out under the new times.
HRESULT DecoderInput::NewSegment(int64_t a, int64_t b, double r)
{
  m_owner->restart();
  return m_owner->output().ConnectedTo() ? m_owner->output().DeliverNewSegment(a, b, r) : S_OK;
}

DecoderOutput::DecoderOutput(Decoder* f) : BaseOutputPin(f, "XForm Out"), m_owner(f) {}

std::vector<MediaType> DecoderOutput::EnumMediaTypes() { return m_owner->outputTypes(); }

HRESULT DecoderOutput::CheckMediaType(const MediaType& mt) { return m_owner->checkOutput(mt); }

void DecoderOutput::DecideBufferSize(AllocatorProperties* p)
{
  p->cBuffers = 3;
  p->cbBuffer = m_owner->outputSize();
}

} // namespace

FilterPtr makeVideoDecoder(bool dvOnly) { return std::make_shared<Decoder>(true, dvOnly); }

FilterPtr makeAudioDecoder() { return std::make_shared<Decoder>(false, false); }

DecodedPictureWriter::DecodedPictureWriter() : m_pad(std::make_unique<pixelscale::PaddedScale>()) {}

DecodedPictureWriter::~DecodedPictureWriter() { sws_freeContext(m_sws); }

// Frees the converter and starts with a new m_pad, so nothing kept for one stream's pictures
// carries over to the next.
void DecodedPictureWriter::reset()
{
  sws_freeContext(m_sws);
  m_sws = nullptr;
  m_pad = std::make_unique<pixelscale::PaddedScale>();
}

// Converts one picture into out, scaling it to width x height. Returns false, before writing
// anything, for an unknown subtype, a missing pointer, an empty size or too small a buffer.
bool DecodedPictureWriter::write(const AVFrame* frame, const Guid& subtype, int width, int height, uint8_t* out,
                                 size_t bytes)
{
  AVPixelFormat fmt = AV_PIX_FMT_NONE;
  int bits = 16;
  if (subtype == MEDIASUBTYPE_UYVY)
    fmt = AV_PIX_FMT_UYVY422;
  else if (subtype == MEDIASUBTYPE_YUYV)
    fmt = AV_PIX_FMT_YUYV422;
  else if (subtype == MEDIASUBTYPE_RGB32)
    fmt = AV_PIX_FMT_BGRA, bits = 32;
  else if (subtype == MEDIASUBTYPE_RGB24)
    fmt = AV_PIX_FMT_BGR24, bits = 24;
  else if (subtype == MEDIASUBTYPE_I420)
    fmt = AV_PIX_FMT_YUV420P, bits = 12;
  if (fmt == AV_PIX_FMT_NONE || !frame || !out || width <= 0 || height <= 0) return false;
  const bool planar = fmt == AV_PIX_FMT_YUV420P;
  if (planar && (width % 2 || height % 2)) return false;
  // Rows of whole 32-bit words, as the bitmap header counts them.
  const int stride = planar ? width : int(((int64_t(width) * bits + 31) / 32) * 4);
  const size_t need = planar ? size_t(width) * size_t(height) * 3 / 2 : size_t(stride) * size_t(height);
  if (bytes < need) return false;
  // Returns the same context while sizes and formats stay the same, and otherwise frees it and
  // makes another. The result must go back into m_sws, as the old pointer may no longer be valid.
  m_sws = sws_getCachedContext(m_sws, frame->width, frame->height, AVPixelFormat(frame->format), width, height, fmt,
                               kScaleFlags, nullptr, nullptr, nullptr);
  if (!m_sws) return false;
  // The colour matrix and range the picture declares, as ffmpeg's own
  // scaler takes them.
  int* inv = nullptr;
  int* table = nullptr;
  int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(m_sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation) >= 0) {
    int space = 0, range = 0;
    // Copied as plain integers, so that a value outside the enumerators is never loaded as an
    // enum.
    std::memcpy(&space, &frame->colorspace, sizeof space);
    std::memcpy(&range, &frame->color_range, sizeof range);
    // Replaces the source matrix and range and passes the rest back as it was read.
    // AVCOL_RANGE_JPEG alone counts as full range; an unspecified range is passed as limited.
    sws_setColorspaceDetails(m_sws, sws_getCoefficients(space), range == AVCOL_RANGE_JPEG, table, dstRange,
                             brightness, contrast, saturation);
  }
  // RGB rows go bottom row first, as bitmaps keep them.
  const bool rgb = !planar && bits != 16;
  // For RGB the first row written is the last in memory and the negative stride walks back from
  // there. At 90 x 72 in RGB24 it starts at byte 272 * 71 = 19312 and ends with the row at 0.
  uint8_t* dst[4] = {out + (rgb ? size_t(stride) * size_t(height - 1) : 0), nullptr, nullptr, nullptr};
  int dstStride[4] = {rgb ? -stride : stride, 0, 0, 0};
  if (planar) {
    // The chroma planes follow the luma without gaps. At 720 x 576 luma takes 414720 bytes, the
    // second plane starts there and the third at 518400, both with rows of 360 bytes.
    const size_t luma = size_t(width) * size_t(height);
    dst[1] = out + luma;
    dst[2] = dst[1] + luma / 4;
    dstStride[1] = dstStride[2] = width / 2;
  }
  return m_pad->run(m_sws, AVPixelFormat(frame->format), frame->width, frame->height, frame->data, frame->linesize,
                    fmt, width, height, dst, dstStride);
}

} // namespace fg
