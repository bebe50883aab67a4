// What the simulated MPEG devices share: the paced program stream, the
// capture pin, and the recording of what the multiplexer hands a device.
#include "simmpeg.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

namespace fg {

// Makes an MPEG-2 program stream picture by picture and sends it out of a capture pin in step with
// the layer's clock. StreamPacer::start launches a thread whose stream() opens a StreamMaker; each
// frame() encodes one picture and its sound, and the multiplexer's bytes come back through
// Codec::write and the sink into deliver(), which copies them into a pin sample. The encoder state
// belongs to that thread, which others reach through m_quit, guarded by m_lock, and the atomic
// m_live. Separately, Arrive and ArriveTagged record played samples and take no lock of their own.
bool IsHeronMuxStream(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_HeronMux;
}

// The counters take in everything while the bytes stop at kKeep: with 10 bytes of room left, a
// sample of 25 adds 10 to bytes and 25 to total. A null type leaves the recorded one as it was.
void Arrive(SimulatedHeron::Arrival& a, const MediaType* type, const uint8_t* p, size_t n)
{
  if (type) a.type = *type;
  const size_t kKeep = SimulatedHeron::kKeep;
  // The inner min keeps the unsigned subtraction from wrapping once bytes is full.
  const size_t keep = std::min(n, kKeep - std::min(kKeep, a.bytes.size()));
  a.bytes.insert(a.bytes.end(), p, p + keep);
  a.total += int64_t(n);
  ++a.samples;
}

// Any tag other than 'V' counts as sound. A sample holding just its tag adds no bytes but still
// raises the sample count.
void ArriveTagged(SimulatedHeron::Arrival& audio, SimulatedHeron::Arrival& video, const SamplePtr& s)
{
  const long n = s->GetActualDataLength();
  // An empty sample has no tag byte to read.
  if (n < 1) return;
  Arrive(s->data()[0] == 'V' ? video : audio, nullptr, s->data() + 1, size_t(n - 1));
}

// --- the program stream ----------------------------------------------------------------------------

struct StreamMaker::Codec {
  Sink sink;
  AVRational fps{25, 1};
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
  uint8_t* ioBuf = nullptr;
  AVCodecContext *v = nullptr, *a = nullptr;
  AVStream *vs = nullptr, *as = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  // Both double as timestamps: n counts pictures, samples counts sound samples per channel at 48
  // kHz.
  int64_t n = 0, samples = 0;
  bool open = false;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
  // libavformat 61 made the buffer const in the callback type, and the signature has to match what
  // avio_alloc_context expects.
  static int write(void* self, const uint8_t* buf, int size)
#else
  static int write(void* self, uint8_t* buf, int size)
#endif
  {
    // The sink reports nothing back, so bytes it drops still count as written and the multiplexer
    // carries on.
    static_cast<Codec*>(self)->sink(buf, size_t(size));
    return size;
  }
  // One frame in may give no packet or several, because the encoder holds pictures back to reorder
  // B pictures. The loop drains what is ready before the next send.
  bool encode(AVCodecContext* c, AVStream* st, AVFrame* f)
  {
    if (avcodec_send_frame(c, f) < 0) return false;
    while (avcodec_receive_packet(c, pkt) == 0) {
      // Writing the header may change a stream's time base, so packets are converted from the
      // encoder's units each time.
      av_packet_rescale_ts(pkt, c->time_base, st->time_base);
      pkt->stream_index = st->index;
      // The call takes over the packet's data and leaves pkt blank, ready for the next receive.
      if (av_interleaved_write_frame(oc, pkt) < 0) return false;
    }
    return true;
  }
  // Makes a 1 kHz tone, equal in both channels. The phase follows the running sample count, so
  // frames join without a click; sample 12 is a quarter of the 48-sample cycle and gives the peak,
  // 8000.
  bool audioFrame()
  {
    AVFrame* af = av_frame_alloc();
    af->format = AV_SAMPLE_FMT_S16;
    af->nb_samples = a->frame_size;
    af->sample_rate = 48000;
    av_channel_layout_copy(&af->ch_layout, &a->ch_layout);
    // The buffer is sized from the format, sample count and channel layout, which must be set
    // before this.
    if (av_frame_get_buffer(af, 0) < 0) {
      av_frame_free(&af);
      return false;
    }
    auto* s = reinterpret_cast<int16_t*>(af->data[0]);
    for (int i = 0; i < af->nb_samples; ++i) {
      const int16_t val = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(samples + i) / 48000));
      s[2 * i] = s[2 * i + 1] = val;
    }
    af->pts = samples;
    samples += af->nb_samples;
    const bool ok = encode(a, as, af);
    av_frame_free(&af);
    return ok;
  }
};

StreamMaker::StreamMaker(Sink sink) : d(std::make_unique<Codec>()) { d->sink = std::move(sink); }

StreamMaker::~StreamMaker() { close(); }

// Returns false at the first step that fails and leaves what was already made for close() to free.
bool StreamMaker::open(int width, int height, bool ntsc, int bitRate, int gopN, int gopM)
{
  Codec& c = *d;
  c.fps = ntsc ? AVRational{30000, 1001} : AVRational{25, 1};
  if (avformat_alloc_output_context2(&c.oc, nullptr, "vob", nullptr) < 0) return false;
  c.ioBuf = static_cast<uint8_t*>(av_malloc(4096));
  // Codec's address goes to libavformat as the callback's argument, so the object must stay put
  // while io lives. With no seek callback, the output can only run forward.
  c.io = avio_alloc_context(c.ioBuf, 4096, 1, &c, nullptr, &Codec::write, nullptr);
  if (!c.io) return false;
  c.oc->pb = c.io;
  c.oc->flags |= AVFMT_FLAG_CUSTOM_IO;

  const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_MP2);
  if (!vc || !ac) return false;
  c.v = avcodec_alloc_context3(vc);
  c.v->width = width;
  c.v->height = height;
  // One tick is one picture, so frame() can use the picture number as the timestamp.
  c.v->time_base = av_inv_q(c.fps);
  c.v->framerate = c.fps;
  c.v->pix_fmt = AV_PIX_FMT_YUV420P;
  c.v->bit_rate = bitRate;
  c.v->rc_max_rate = bitRate;
  c.v->rc_min_rate = bitRate;
  // The video buffer of the MPEG-1 video discs below 2 Mbit/s, of MPEG-2 main level above.
  c.v->rc_buffer_size = bitRate < 2000000 ? 327680 : 1835008;
  c.v->gop_size = gopN;
  // gopM is the distance between reference pictures: 3 gives two B pictures between them, 1 gives
  // none.
  c.v->max_b_frames = std::clamp(gopM - 1, 0, 2);
  if (avcodec_open2(c.v, vc, nullptr) < 0) return false;

  c.a = avcodec_alloc_context3(ac);
  c.a->sample_rate = 48000;
  c.a->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&c.a->ch_layout, 2);
  c.a->bit_rate = 192000;
  c.a->time_base = AVRational{1, 48000};
  if (avcodec_open2(c.a, ac, nullptr) < 0) return false;

  c.vs = avformat_new_stream(c.oc, nullptr);
  c.as = avformat_new_stream(c.oc, nullptr);
  if (!c.vs || !c.as) return false;
  c.vs->id = 0xE0;
  c.as->id = 0xC0;
  avcodec_parameters_from_context(c.vs->codecpar, c.v);
  avcodec_parameters_from_context(c.as->codecpar, c.a);
  c.vs->time_base = c.v->time_base;
  c.as->time_base = c.a->time_base;
  if (avformat_write_header(c.oc, nullptr) < 0) return false;
  c.open = true;
  c.frame = av_frame_alloc();
  c.frame->format = AV_PIX_FMT_YUV420P;
  c.frame->width = width;
  c.frame->height = height;
  if (av_frame_get_buffer(c.frame, 0) < 0) return false;
  c.pkt = av_packet_alloc();
  return c.pkt != nullptr;
}

bool StreamMaker::frame()
{
  Codec& c = *d;
  // The encoder may still hold the last picture's buffer; this copies it if so, rather than
  // painting over a picture not yet encoded.
  if (!c.open || av_frame_make_writable(c.frame) < 0) return false;
  AVFrame* f = c.frame;
  const int w = f->width, h = f->height;
  static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                     {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  // The bars move left and come round every 64 pictures. At width 720, picture 16 has a shift of
  // 180, so the left edge shows bar 180 * 8 / 720 = 2.
  const int shift = int(c.n % 64) * w / 64;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int bar = ((x + shift) % w) * 8 / w;
      f->data[0][y * f->linesize[0] + x] = bars[bar][0];
      // 4:2:0 chroma has one value for each 2 by 2 block, so only even positions write it.
      if (!(x & 1) && !(y & 1)) {
        f->data[1][(y / 2) * f->linesize[1] + x / 2] = bars[bar][1];
        f->data[2][(y / 2) * f->linesize[2] + x / 2] = bars[bar][2];
      }
    }
  f->pts = c.n++;
  if (!c.encode(c.v, c.vs, f)) return false;
  // Sound up to the end of this picture.
  const int64_t upTo = av_rescale_q(c.n, av_inv_q(c.fps), AVRational{1, 48000});
  while (c.samples + c.a->frame_size <= upTo)
    if (!c.audioFrame()) return false;
  // Hands on what is left in the I/O buffer now, instead of with a later picture.
  avio_flush(c.io);
  return true;
}

// Copes with a half-opened maker and with a second call, since each pointer is null after its
// release. Nothing is written here, so the sink is not called.
void StreamMaker::close()
{
  Codec& c = *d;
  av_frame_free(&c.frame);
  av_packet_free(&c.pkt);
  avcodec_free_context(&c.v);
  avcodec_free_context(&c.a);
  if (c.oc) avformat_free_context(c.oc);
  c.oc = nullptr;
  // libavformat may have replaced the buffer it was given, so it is freed through io and not
  // through ioBuf.
  if (c.io) av_freep(&c.io->buffer);
  avio_context_free(&c.io);
  c.open = false;
}

// --- pacing ---------------------------------------------------------------------------------------------

StreamPacer::StreamPacer(Filter* filter, BaseOutputPin* pin, Settings settings, std::function<void(size_t)> delivered)
    : m_filter(filter), m_pin(pin), m_settings(std::move(settings)), m_delivered(std::move(delivered))
{
}

StreamPacer::~StreamPacer() { stop(); }

// Does nothing until stop() has joined the previous thread, even if that thread has already
// returned.
void StreamPacer::start()
{
  if (m_thread.joinable()) return;
  m_quit = false;
  m_thread = std::thread([this] { stream(); });
}

// m_quit changes under the lock so the waiting thread cannot miss it, and the lock is released
// before the join because stream() needs it to finish. The pacing thread must not call this, as it
// would join itself.
void StreamPacer::stop()
{
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_quit = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void StreamPacer::stream()
{
  const StreamSettings s = m_settings();
  // Sizes are made even for the halved chroma planes: 353 becomes 352, and 0 is raised to 16.
  const int w = std::clamp(s.width, 16, 720) & ~1;
  const int h = std::clamp(s.height, 16, 576) & ~1;
  const int rate = std::clamp(s.bitRate, 300000, 15000000);
  const int n = std::clamp(s.gopN, 1, 30);
  const int m = std::clamp(s.gopM, 1, 3);
  StreamMaker maker([this](const uint8_t* p, size_t size) { deliver(p, size); });
  if (!maker.open(w, h, s.ntsc, rate, n, m)) return;
  // The frame period in 100 ns units: 1001/30000 s or 1/25 s.
  const int64_t period = s.ntsc ? 333667 : 400000;
  const int64_t start = ClockTime();
  int64_t made = 0;
  auto running = [this] { return m_live && m_filter->state() == FilterState::Running; };
  std::unique_lock<std::mutex> g(m_lock);
  while (!m_quit) {
    // The added one makes the first picture due at once; at 25 pictures a second, 1000000 units
    // after the start gives 2 + 1 = 3.
    const int64_t due = (ClockTime() - start) / period + 1;
    // Encoding and delivery run unlocked so that stop() can set m_quit meanwhile; at most four
    // pictures pass before it is looked at again.
    g.unlock();
    for (int i = 0; i < 4 && made < due && running(); ++i, ++made)
      if (!maker.frame()) break;
    g.lock();
    if (made < due && running()) continue;
    m_wake.wait_for(g, std::chrono::milliseconds(5), [this] { return m_quit; });
  }
}

// Runs on the pacing thread, inside the multiplexer's write. Bytes that cannot go out are dropped,
// not kept for later.
void StreamPacer::deliver(const uint8_t* p, size_t size)
{
  if (!m_live || !m_pin->ConnectedTo() || m_filter->state() != FilterState::Running) return;
  SamplePtr s;
  if (failed(m_pin->GetDeliveryBuffer(&s, long(size))) || !s) return;
  // The I/O buffer in open() is 4096 bytes, the size DecideBufferSize asks for; keep the two
  // matched.
  std::memcpy(s->data(), p, size);
  s->SetActualDataLength(long(size));
  if (m_delivered) m_delivered(size);
  m_pin->Deliver(s);
}

// --- the capture pin ----------------------------------------------------------------------------------

MediaType MpegStreamPin::type()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = 1;
  return mt;
}

// Refusal is S_FALSE, which is a success code, so callers must compare with S_OK.
HRESULT MpegStreamPin::CheckMediaType(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK : S_FALSE;
}

} // namespace fg
