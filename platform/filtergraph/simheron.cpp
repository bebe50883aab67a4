// The simulated Heron MPEG device: driver, capture filter, transform and
// multiplexer.
#include "internal.h"
#include "kldeviceio.h"
#include "kldevices.h"
#include "klheron.h"
#include "klsystemfilters.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace fg {

namespace {
constexpr Guid ownId(uint32_t n) { return Guid{0x4b4c4600u + n, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}}; }
// What the multiplexer hands the device: each sample one tag byte ('A'
// sound, 'V' video) and the bytes as they came.
const Guid MEDIASUBTYPE_HeronMux = ownId(0xd8);
} // namespace

const Guid CLSID_HeronCapture{0x80AB44BD, 0x8F2A, 0x4151, {0x84, 0xFC, 0x0B, 0x81, 0x99, 0x24, 0x94, 0xC1}};
const Guid CLSID_HeronTransform{0x32485C96, 0x7A65, 0x44C5, {0xB0, 0x87, 0xE1, 0xFD, 0x26, 0x98, 0xC1, 0x37}};
const Guid CLSID_HeronMuxer{0x04D02403, 0x5163, 0x480B, {0x96, 0x30, 0x64, 0x43, 0x3E, 0x15, 0x47, 0x76}};
const Guid IID_IHeronEncoderInfo{0x78B5A31B, 0x0370, 0x4CDC, {0xA9, 0x5A, 0x86, 0x8D, 0xC6, 0xA3, 0x67, 0x7A}};

struct SimulatedHeron::State {
  mutable std::mutex lock;
  std::vector<Exchange> exchanges;
  std::set<uint32_t> failing;
  int opened = 0;
  std::array<uint32_t, 2> format{0, 1};
  // reserved, standard, width, height, rate 1, rate 2, GOP N, GOP M, VBR,
  // three words of the encoder's own.
  std::array<uint32_t, 12> encoder{0x48455230, 1, 720, 480, 6000000, 6000000, 15, 3, 0, 0x1111, 0x2222, 0x3333};
  std::array<uint32_t, 3> audio{44100, 2, 16};
  std::map<int, Property> properties{{1, {0, 255, 128}}, {2, {0, 127, 64}}, {3, {-128, 127, 0}},
                                     {4, {0, 127, 64}},  {6, {0, 0, 8}}};
  uint8_t input = 2;
  Arrival transform[2], audioIn, videoIn;
  std::atomic<int64_t> delivered{0};

  static void arrive(Arrival& a, const MediaType* type, const uint8_t* p, size_t n)
  {
    if (type) a.type = *type;
    const size_t keep = std::min(n, kKeep - std::min(kKeep, a.bytes.size()));
    a.bytes.insert(a.bytes.end(), p, p + keep);
    a.total += int64_t(n);
    ++a.samples;
  }
};

namespace {

std::shared_ptr<SimulatedHeron> g_heron;
std::mutex g_heronLock;

// --- the driver ---------------------------------------------------------------------------

const std::string kDevicePath = "\\\\?\\heron#sim#0#{2815c113-3f55-48c7-a027-c626d058a3c3}";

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
    ++d->opened;
    return true;
  }
  void close() override
  {
    std::lock_guard<std::mutex> g(d->lock);
    if (d->opened > 0) --d->opened;
  }
  bool control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t* returned) override
  {
    std::lock_guard<std::mutex> g(d->lock);
    SimulatedHeron::Exchange x;
    x.code = code;
    if (inSize) x.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    x.outSize = outSize;
    std::vector<uint8_t> answer;
    x.ok = !d->failing.count(code) && answerTo(code, x.in, outSize, &answer);
    if (x.ok) {
      if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
      *returned = answer.size();
      x.out = answer;
    }
    d->exchanges.push_back(std::move(x));
    return d->exchanges.back().ok;
  }

private:
  template <size_t N> static std::vector<uint8_t> bytesOf(const std::array<uint32_t, N>& words)
  {
    std::vector<uint8_t> b(N * 4);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
  }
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
      d->properties[6].value = int32_t(word(in));
      return true;
    default:
      break;
    }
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

// --- the program stream the capture filter delivers -------------------------------------------

// An MPEG-2 program stream (video 0xE0, MPEG audio 0xC0) made frame by frame
// with libavcodec and libavformat; its bytes go to `sink` as they leave the
// multiplexer.
class StreamMaker {
public:
  using Sink = std::function<void(const uint8_t*, size_t)>;
  StreamMaker(Sink sink) : m_sink(std::move(sink)) {}
  ~StreamMaker() { close(); }

  bool open(int width, int height, bool ntsc, int bitRate, int gopN, int gopM)
  {
    m_fps = ntsc ? AVRational{30000, 1001} : AVRational{25, 1};
    if (avformat_alloc_output_context2(&m_oc, nullptr, "vob", nullptr) < 0) return false;
    m_ioBuf = static_cast<uint8_t*>(av_malloc(4096));
    m_io = avio_alloc_context(m_ioBuf, 4096, 1, this, nullptr, &StreamMaker::write, nullptr);
    if (!m_io) return false;
    m_oc->pb = m_io;
    m_oc->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_MP2);
    if (!vc || !ac) return false;
    m_v = avcodec_alloc_context3(vc);
    m_v->width = width;
    m_v->height = height;
    m_v->time_base = av_inv_q(m_fps);
    m_v->framerate = m_fps;
    m_v->pix_fmt = AV_PIX_FMT_YUV420P;
    m_v->bit_rate = bitRate;
    m_v->rc_max_rate = bitRate;
    m_v->rc_min_rate = bitRate;
    // The video buffer of the MPEG-1 video discs below 2 Mbit/s, of MPEG-2 main level above.
    m_v->rc_buffer_size = bitRate < 2000000 ? 327680 : 1835008;
    m_v->gop_size = gopN;
    m_v->max_b_frames = std::clamp(gopM - 1, 0, 2);
    m_v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER * 0;
    if (avcodec_open2(m_v, vc, nullptr) < 0) return false;

    m_a = avcodec_alloc_context3(ac);
    m_a->sample_rate = 48000;
    m_a->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&m_a->ch_layout, 2);
    m_a->bit_rate = 192000;
    m_a->time_base = AVRational{1, 48000};
    if (avcodec_open2(m_a, ac, nullptr) < 0) return false;

    m_vs = avformat_new_stream(m_oc, nullptr);
    m_as = avformat_new_stream(m_oc, nullptr);
    if (!m_vs || !m_as) return false;
    m_vs->id = 0xE0;
    m_as->id = 0xC0;
    avcodec_parameters_from_context(m_vs->codecpar, m_v);
    avcodec_parameters_from_context(m_as->codecpar, m_a);
    m_vs->time_base = m_v->time_base;
    m_as->time_base = m_a->time_base;
    if (avformat_write_header(m_oc, nullptr) < 0) return false;
    m_open = true;
    m_frame = av_frame_alloc();
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = width;
    m_frame->height = height;
    if (av_frame_get_buffer(m_frame, 0) < 0) return false;
    m_pkt = av_packet_alloc();
    return m_pkt != nullptr;
  }

  // One picture (moving colour bars) and the sound of its length.
  bool frame()
  {
    if (!m_open || av_frame_make_writable(m_frame) < 0) return false;
    const int w = m_frame->width, h = m_frame->height;
    static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146},  {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240},   {41, 240, 110}, {16, 128, 128}};
    const int shift = int(m_n % 64) * w / 64;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int bar = ((x + shift) % w) * 8 / w;
        m_frame->data[0][y * m_frame->linesize[0] + x] = bars[bar][0];
        if (!(x & 1) && !(y & 1)) {
          m_frame->data[1][(y / 2) * m_frame->linesize[1] + x / 2] = bars[bar][1];
          m_frame->data[2][(y / 2) * m_frame->linesize[2] + x / 2] = bars[bar][2];
        }
      }
    m_frame->pts = m_n++;
    if (!encode(m_v, m_vs, m_frame)) return false;
    // Sound up to the end of this picture.
    const int64_t upTo = av_rescale_q(m_n, av_inv_q(m_fps), AVRational{1, 48000});
    while (m_samples + m_a->frame_size <= upTo)
      if (!audioFrame()) return false;
    avio_flush(m_io);
    return true;
  }

  void close()
  {
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_v);
    avcodec_free_context(&m_a);
    if (m_oc) avformat_free_context(m_oc);
    m_oc = nullptr;
    if (m_io) av_freep(&m_io->buffer);
    avio_context_free(&m_io);
    m_open = false;
  }

private:
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  static int write(void* self, const uint8_t* buf, int size)
#else
  static int write(void* self, uint8_t* buf, int size)
#endif
  {
    static_cast<StreamMaker*>(self)->m_sink(buf, size_t(size));
    return size;
  }
  bool audioFrame()
  {
    AVFrame* a = av_frame_alloc();
    a->format = AV_SAMPLE_FMT_S16;
    a->nb_samples = m_a->frame_size;
    a->sample_rate = 48000;
    av_channel_layout_copy(&a->ch_layout, &m_a->ch_layout);
    if (av_frame_get_buffer(a, 0) < 0) {
      av_frame_free(&a);
      return false;
    }
    auto* s = reinterpret_cast<int16_t*>(a->data[0]);
    for (int i = 0; i < a->nb_samples; ++i) {
      const int16_t v = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(m_samples + i) / 48000));
      s[2 * i] = s[2 * i + 1] = v;
    }
    a->pts = m_samples;
    m_samples += a->nb_samples;
    const bool ok = encode(m_a, m_as, a);
    av_frame_free(&a);
    return ok;
  }
  bool encode(AVCodecContext* c, AVStream* st, AVFrame* f)
  {
    if (avcodec_send_frame(c, f) < 0) return false;
    while (avcodec_receive_packet(c, m_pkt) == 0) {
      av_packet_rescale_ts(m_pkt, c->time_base, st->time_base);
      m_pkt->stream_index = st->index;
      if (av_interleaved_write_frame(m_oc, m_pkt) < 0) return false;
    }
    return true;
  }

  Sink m_sink;
  AVRational m_fps{25, 1};
  AVFormatContext* m_oc = nullptr;
  AVIOContext* m_io = nullptr;
  uint8_t* m_ioBuf = nullptr;
  AVCodecContext *m_v = nullptr, *m_a = nullptr;
  AVStream *m_vs = nullptr, *m_as = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  int64_t m_n = 0, m_samples = 0;
  bool m_open = false;
};

// --- pins that pass or take what they are given -----------------------------------------------

using TypeCheck = std::function<bool(const MediaType&)>;

class TakingInput : public BaseInputPin {
public:
  using Take = std::function<HRESULT(const SamplePtr&, const MediaType&)>;
  TakingInput(Filter* f, std::string name, TypeCheck check, Take take)
      : BaseInputPin(f, std::move(name)), m_check(std::move(check)), m_take(std::move(take))
  {
  }
  HRESULT CheckMediaType(const MediaType& mt) override { return m_check(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    return m_take(s, m_mt);
  }
  std::function<void()> onBreak;

protected:
  void BreakConnect() override
  {
    BaseInputPin::BreakConnect();
    if (onBreak) onBreak();
  }

private:
  TypeCheck m_check;
  Take m_take;
};

// Offers the type of its input pin.
class FollowingOutput : public BaseOutputPin {
public:
  FollowingOutput(Filter* f, std::string name, Pin* from) : BaseOutputPin(f, std::move(name)), m_from(from) {}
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
    return mt.majortype == in.majortype && mt.subtype == in.subtype ? S_OK : S_FALSE;
  }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 1, 4096);
  }
  Pin* m_from;
};

bool isPcm(const MediaType& mt)
{
  WaveFormatEx wf;
  return mt.majortype == MEDIATYPE_Audio && mt.subtype == MEDIASUBTYPE_PCM && mt.getFormat(&wf);
}
bool isMpegVideo(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Video && (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO || mt.subtype == MEDIASUBTYPE_MPEG1Video);
}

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
  TakingInput::Take take(int n)
  {
    return [this, n](const SamplePtr& s, const MediaType& mt) {
      {
        std::lock_guard<std::mutex> g(d->lock);
        SimulatedHeron::State::arrive(d->transform[n], &mt, s->data(), size_t(s->GetActualDataLength()));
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
  Pin* GetPin(int n) override
  {
    if (n == 0 || n == 1) return &m_in[n];
    return n == 2 ? &m_out : nullptr;
  }

private:
  TakingInput::Take take(char tag)
  {
    return [this, tag](const SamplePtr& s, const MediaType&) -> HRESULT {
      std::lock_guard<std::mutex> g(m_deliver);
      if (!m_out.ConnectedTo()) return S_FALSE;
      const long n = s->GetActualDataLength();
      SamplePtr o;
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

class HeronCapture;

class CaptureOutput : public BaseOutputPin {
public:
  CaptureOutput(Filter* f) : BaseOutputPin(f, "Capture") {}
  static MediaType type()
  {
    MediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    mt.bFixedSizeSamples = true;
    mt.lSampleSize = 1;
    return mt;
  }
  std::vector<MediaType> EnumMediaTypes() override { return {type()}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK : S_FALSE;
  }
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 4, 4096);
  }
};

class HeronCapture : public Filter, public IHeronEncoderInfo {
public:
  explicit HeronCapture(std::shared_ptr<SimulatedHeron::State> s)
      : d(std::move(s)), m_out(this),
        m_in(this, "Playback", [](const MediaType& mt) { return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_HeronMux; },
             [this](const SamplePtr& smp, const MediaType&) { return played(smp); })
  {
  }
  ~HeronCapture() override { stopThread(); }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_out) : n == 1 ? &m_in : nullptr; }

  HRESULT Stop() override
  {
    stopThread();
    return Filter::Stop();
  }
  HRESULT Run(int64_t t) override
  {
    const HRESULT hr = Filter::Run(t);
    if (succeeded(hr) && m_out.ConnectedTo()) startThread();
    return hr;
  }
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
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
    if (iid == IID_IHeronEncoderInfo) return static_cast<IHeronEncoderInfo*>(this);
    return Filter::GetInterface(iid);
  }

private:
  HRESULT played(const SamplePtr& s)
  {
    const long n = s->GetActualDataLength();
    if (n < 1) return S_OK;
    std::lock_guard<std::mutex> g(d->lock);
    SimulatedHeron::Arrival& a = s->data()[0] == 'V' ? d->videoIn : d->audioIn;
    SimulatedHeron::State::arrive(a, nullptr, s->data() + 1, size_t(n - 1));
    return S_OK;
  }

  void startThread()
  {
    if (m_thread.joinable()) return;
    m_quit = false;
    m_thread = std::thread([this] { stream(); });
  }
  void stopThread()
  {
    {
      std::lock_guard<std::mutex> g(m_threadLock);
      m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  // Delivers the stream while the filter runs, one picture per frame
  // period of the layer's clock.
  void stream()
  {
    int w, h, rate, n, m;
    bool ntsc;
    {
      std::lock_guard<std::mutex> g(d->lock);
      const auto& e = d->encoder;
      w = std::clamp(int(e[2]), 16, 720) & ~1;
      h = std::clamp(int(e[3]), 16, 576) & ~1;
      rate = std::clamp(int(e[4]), 300000, 15000000);
      n = std::clamp(int(e[6]), 1, 30);
      m = std::clamp(int(e[7]), 1, 3);
      ntsc = e[1] == 1;
    }
    StreamMaker maker([this](const uint8_t* p, size_t size) { deliver(p, size); });
    if (!maker.open(w, h, ntsc, rate, n, m)) return;
    const int64_t period = ntsc ? 333667 : 400000;
    const int64_t start = ClockTime();
    int64_t made = 0;
    std::unique_lock<std::mutex> g(m_threadLock);
    while (!m_quit) {
      const int64_t due = (ClockTime() - start) / period + 1;
      g.unlock();
      for (int i = 0; i < 4 && made < due && state() == FilterState::Running; ++i, ++made)
        if (!maker.frame()) break;
      g.lock();
      if (made < due && state() == FilterState::Running) continue;
      m_wake.wait_for(g, std::chrono::milliseconds(5), [this] { return m_quit; });
    }
  }
  void deliver(const uint8_t* p, size_t size)
  {
    if (!m_out.ConnectedTo() || state() != FilterState::Running) return;
    SamplePtr s;
    if (failed(m_out.GetDeliveryBuffer(&s, long(size))) || !s) return;
    std::memcpy(s->data(), p, size);
    s->SetActualDataLength(long(size));
    d->delivered += int64_t(size);
    m_out.Deliver(s);
  }

  std::shared_ptr<SimulatedHeron::State> d;
  CaptureOutput m_out;
  TakingInput m_in;
  std::thread m_thread;
  std::mutex m_threadLock;
  std::condition_variable m_wake;
  bool m_quit = false;
};

} // namespace

// --- the device record ----------------------------------------------------------------------------

SimulatedHeron::SimulatedHeron() : d(std::make_shared<State>()) {}
SimulatedHeron::~SimulatedHeron() = default;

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
std::shared_ptr<HeronDriver> g_driver;
} // namespace

std::shared_ptr<SimulatedHeron> AddSimulatedHeron()
{
  if (!SimulatedDevicesOffered()) return nullptr;
  std::lock_guard<std::mutex> g(g_heronLock);
  if (g_heron) return g_heron;
  g_heron = std::make_shared<SimulatedHeron>();
  std::shared_ptr<SimulatedHeron::State> s = g_heron->state();
  g_driver = std::make_shared<HeronDriver>(s);
  dio::AddDriver(g_driver);
  RegisterClass(CLSID_HeronCapture, [s] { return std::make_shared<HeronCapture>(s); });
  RegisterClass(CLSID_HeronTransform, [s] { return std::make_shared<HeronTransform>(s); });
  RegisterClass(CLSID_HeronMuxer, [] { return std::make_shared<HeronMuxer>(); });
  return g_heron;
}

void RemoveSimulatedHeron()
{
  std::lock_guard<std::mutex> g(g_heronLock);
  if (!g_heron) return;
  UnregisterClass(CLSID_HeronCapture);
  UnregisterClass(CLSID_HeronTransform);
  UnregisterClass(CLSID_HeronMuxer);
  dio::RemoveDriver(g_driver.get());
  g_driver.reset();
  g_heron.reset();
}

} // namespace fg
