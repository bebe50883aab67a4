// The AVI multiplexer with its file writer over libavformat's AVI muxer, the
// two sources a writer feeds, and the builder that connects them.
#include "internal.h"
#include "klexportgraph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fg {

namespace {

// The one pin of a source the writer feeds: it offers its own type only and
// asks for one buffer of a fixed size.
class FixedOutPin : public BaseOutputPin {
public:
  FixedOutPin(Filter *f, MediaType mt, long bufferSize)
      : BaseOutputPin(f, "Output"), m_type(std::move(mt)), m_bufferSize(bufferSize) {}
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType &mt) override
  {
    return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : S_FALSE;
  }

protected:
  void DecideBufferSize(AllocatorProperties *p) override
  {
    p->cBuffers = 1;
    p->cbBuffer = m_bufferSize;
  }

private:
  MediaType m_type;
  long m_bufferSize;
};

} // namespace

// --- StagingSource -------------------------------------------------------------------

class StagingSource::OutPin : public FixedOutPin {
public:
  OutPin(StagingSource *f, MediaType mt) : FixedOutPin(f, mt, long(mt.lSampleSize)) {}
};

StagingSource::StagingSource(int width, int height, int64_t frameDuration)
    : m_width(std::max(1, width)), m_height(std::max(1, height)),
      m_frame(size_t(m_width) * size_t(m_height) * 4, 0),
      m_pin(std::make_unique<OutPin>(this, rgb32Type(m_width, m_height, frameDuration)))
{
}

StagingSource::~StagingSource() = default;

Pin *StagingSource::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }

HRESULT StagingSource::Lock(uint8_t **rows, int *pitch)
{
  if (!rows || !pitch) return E_POINTER;
  if (m_locked) return E_UNEXPECTED;
  m_locked = true;
  *rows = m_frame.data();
  *pitch = m_width * 4;
  return S_OK;
}

HRESULT StagingSource::Unlock()
{
  if (!m_locked) return E_UNEXPECTED;
  m_locked = false;
  return S_OK;
}

HRESULT StagingSource::Update(int64_t start, int64_t end)
{
  if (m_locked) return E_UNEXPECTED;
  if (!m_pin->ConnectedTo()) return VFW_E_NOT_CONNECTED;
  SamplePtr s;
  const long size = long(m_frame.size());
  HRESULT hr = m_pin->GetDeliveryBuffer(&s, size);
  if (failed(hr)) return hr;
  // The frame is kept top row first; the sample holds the bottom row first.
  const size_t row = size_t(m_width) * 4;
  for (int y = 0; y < m_height; ++y)
    std::memcpy(s->data() + row * size_t(m_height - 1 - y), m_frame.data() + row * size_t(y), row);
  s->SetActualDataLength(size);
  s->SetTime(&start, &end);
  s->SetSyncPoint(true);
  return m_pin->Deliver(s);
}

HRESULT StagingSource::SendEndOfStream() { return m_pin->ConnectedTo() ? m_pin->DeliverEndOfStream() : S_OK; }

// --- PcmSource -------------------------------------------------------------------------

class PcmSource::OutPin : public FixedOutPin {
public:
  OutPin(PcmSource *f, MediaType mt) : FixedOutPin(f, std::move(mt), 10240) {}
};

PcmSource::PcmSource(int rate, int channels, int bits)
    : m_rate(std::max(1, rate)), m_channels(std::max(1, channels)), m_bits(bits),
      m_block(std::max(1, m_channels * bits / 8)),
      m_pin(std::make_unique<OutPin>(this, pcm16Type(m_rate, m_channels, bits)))
{
}

PcmSource::~PcmSource() = default;

Pin *PcmSource::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }

HRESULT PcmSource::Update(const uint8_t *pcm, long bytes)
{
  if (!pcm || bytes <= 0) return E_INVALIDARG;
  if (!m_pin->ConnectedTo()) return VFW_E_NOT_CONNECTED;
  SamplePtr s;
  HRESULT hr = m_pin->GetDeliveryBuffer(&s, bytes);
  if (failed(hr)) return hr;
  std::memcpy(s->data(), pcm, size_t(bytes));
  s->SetActualDataLength(bytes);
  const int64_t frames = bytes / m_block;
  const int64_t start = av_rescale(m_frames, kUnits, m_rate);
  m_frames += frames;
  const int64_t end = av_rescale(m_frames, kUnits, m_rate);
  s->SetTime(&start, &end);
  s->SetSyncPoint(true);
  return m_pin->Deliver(s);
}

HRESULT PcmSource::SendEndOfStream() { return m_pin->ConnectedTo() ? m_pin->DeliverEndOfStream() : S_OK; }

// --- the multiplexer ---------------------------------------------------------------------

namespace {

class AviMux;

class MuxIn : public BaseInputPin {
public:
  MuxIn(AviMux *f, std::string name);
  ~MuxIn() override
  {
    av_parser_close(m_parser);
    avcodec_free_context(&m_parserCtx);
  }
  HRESULT CheckMediaType(const MediaType &mt) override;
  HRESULT Receive(const SamplePtr &s) override;
  HRESULT EndOfStream() override;

  int stream = -1;
  bool ended = false;
  AVCodecParserContext *m_parser = nullptr;
  AVCodecContext *m_parserCtx = nullptr;
  int64_t parsed = 0; // frames (or sound samples) cut from a byte stream so far

protected:
  HRESULT CompleteConnect(Pin *) override;
  AviMux *m_owner;
};

// The codec parameters a connected type stands for; false when it names no
// codec the container's muxer keeps.
bool paramsOf(const MediaType &mt, AVCodecParameters *par, const char *container)
{
  const bool video = mt.majortype == MEDIATYPE_Video;
  if (!video && !(mt.majortype == MEDIATYPE_Audio)) return false;
  if (mt.stream && mt.stream->par) {
    if (avcodec_parameters_copy(par, mt.stream->par) < 0) return false;
  } else if (video) {
    VideoInfoHeader vih;
    if (!(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih)) return false;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    if (mt.subtype == MEDIASUBTYPE_RGB32 || mt.subtype == MEDIASUBTYPE_RGB24) {
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->format = mt.subtype == MEDIASUBTYPE_RGB32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
      par->bits_per_coded_sample = mt.subtype == MEDIASUBTYPE_RGB32 ? 32 : 24;
    } else {
      par->codec_id = AVCodecID(codecOfSubtype(mt.subtype, true));
    }
    par->width = vih.bmiHeader.biWidth;
    par->height = std::abs(vih.bmiHeader.biHeight);
  } else {
    WaveFormatEx wf;
    if (!(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf)) return false;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    if (mt.subtype == MEDIASUBTYPE_PCM) {
      switch (wf.wBitsPerSample) {
      case 8: par->codec_id = AV_CODEC_ID_PCM_U8; break;
      case 16: par->codec_id = AV_CODEC_ID_PCM_S16LE; break;
      case 24: par->codec_id = AV_CODEC_ID_PCM_S24LE; break;
      case 32: par->codec_id = AV_CODEC_ID_PCM_S32LE; break;
      default: return false;
      }
    } else {
      par->codec_id = AVCodecID(codecOfSubtype(mt.subtype, false));
    }
    par->sample_rate = int(wf.nSamplesPerSec);
    av_channel_layout_default(&par->ch_layout, wf.nChannels);
    par->bits_per_coded_sample = wf.wBitsPerSample;
    par->block_align = wf.nBlockAlign;
    par->bit_rate = int64_t(wf.nAvgBytesPerSec) * 8;
  }
  const AVOutputFormat *muxer = av_guess_format(container, nullptr, nullptr);
  if (par->codec_id == AV_CODEC_ID_NONE || !muxer ||
      avformat_query_codec(muxer, par->codec_id, FF_COMPLIANCE_NORMAL) != 1)
    return false;
  // A WAVE file holds sound only.
  if (video && std::strcmp(container, "wav") == 0) return false;
  if (video ? par->width <= 0 || par->height <= 0 : par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
    return false;
  return true;
}

int64_t frameDurationOf(const MediaType &mt)
{
  VideoInfoHeader vih;
  if (mt.formattype == FORMAT_VideoInfo && mt.getFormat(&vih) && vih.AvgTimePerFrame > 0) return vih.AvgTimePerFrame;
  return 400000;
}

class AviMux : public Filter {
public:
  AviMux(std::string file, const char *container) : m_file(std::move(file)), m_container(container) { addPin(); }
  ~AviMux() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    finish();
  }

  int GetPinCount() override { return int(m_pins.size()); }
  Pin *GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }

  void addPin()
  {
    char name[32];
    std::snprintf(name, sizeof name, "Input %02d", int(m_pins.size()) + 1);
    m_pins.push_back(std::make_unique<MuxIn>(this, name));
  }

  void connected(MuxIn *pin)
  {
    if (pin == m_pins.back().get()) addPin();
  }

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (state() == FilterState::Stopped && m_state == 0) {
      const HRESULT hr = start();
      if (failed(hr)) return hr;
    }
    return Filter::Pause();
  }

  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    finish();
    return Filter::Stop();
  }

  HRESULT write(MuxIn *pin, const SamplePtr &s)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_state != 1 || pin->stream < 0 || pin->ended) return VFW_E_WRONG_STATE;
    uint8_t *data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (!data || size <= 0) return S_OK;
    if (pin->m_parser) return parse(pin, data, int(size));
    AVStream *st = m_fmt->streams[pin->stream];
    AVPacket *pkt = av_packet_alloc();
    if (!pkt) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    if (av_new_packet(pkt, int(size)) < 0) {
      hr = E_OUTOFMEMORY;
    } else {
      std::memcpy(pkt->data, data, size_t(size));
      pkt->stream_index = pin->stream;
      int64_t start = 0, end = 0;
      if (s->GetTime(&start, &end) == S_OK) {
        pkt->pts = pkt->dts = av_rescale_q(start, AVRational{1, int(kUnits)}, st->time_base);
        pkt->duration = std::max<int64_t>(0, av_rescale_q(end, AVRational{1, int(kUnits)}, st->time_base) - pkt->pts);
      }
      if (s->IsSyncPoint()) pkt->flags |= AV_PKT_FLAG_KEY;
      hr = put(pkt);
    }
    av_packet_free(&pkt);
    return hr;
  }

  HRESULT endOfStream(MuxIn *pin)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (pin->m_parser && m_state == 1) parse(pin, nullptr, 0);
    pin->ended = true;
    bool all = true;
    for (auto &p : m_pins)
      if (p->ConnectedTo() && !p->ended) all = false;
    if (all) finish();
    return S_OK;
  }

  int fileState() const { return m_state; }
  const char *container() const { return m_container; }
  // A WAVE file has room for one stream: that of another pin.
  bool fullFor(const MuxIn *asking) const
  {
    if (std::strcmp(m_container, "wav") != 0) return false;
    for (auto &p : m_pins)
      if (p.get() != asking && p->ConnectedTo()) return true;
    return false;
  }

private:
  HRESULT start()
  {
    std::vector<MuxIn *> inputs;
    for (auto &p : m_pins)
      if (p->ConnectedTo()) inputs.push_back(p.get());
    if (inputs.empty()) return VFW_E_NOT_CONNECTED;
    if (avformat_alloc_output_context2(&m_fmt, nullptr, m_container, m_file.c_str()) < 0 || !m_fmt) return fail();
    for (MuxIn *p : inputs) {
      MediaType mt;
      p->ConnectionMediaType(&mt);
      AVStream *st = avformat_new_stream(m_fmt, nullptr);
      if (!st || !paramsOf(mt, st->codecpar, m_container)) return fail();
      st->codecpar->codec_tag = 0;
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The rate the frame duration was made from, as the compressor takes it.
        st->avg_frame_rate = av_d2q(double(kUnits) / double(frameDurationOf(mt)), 65535);
        st->time_base = av_inv_q(st->avg_frame_rate);
      } else {
        st->time_base = AVRational{1, st->codecpar->sample_rate};
      }
      p->stream = st->index;
      p->ended = false;
      p->parsed = 0;
      // Fixed-size blocks of a compressed codec are a byte stream: cut into
      // frames before they are stored.
      const bool pcm = mt.subtype == MEDIASUBTYPE_PCM || st->codecpar->codec_id == AV_CODEC_ID_RAWVIDEO;
      av_parser_close(p->m_parser);
      p->m_parser = nullptr;
      avcodec_free_context(&p->m_parserCtx);
      if (mt.bFixedSizeSamples && !pcm) {
        p->m_parser = av_parser_init(st->codecpar->codec_id);
        if (p->m_parser) {
          p->m_parserCtx = avcodec_alloc_context3(nullptr);
          if (!p->m_parserCtx || avcodec_parameters_to_context(p->m_parserCtx, st->codecpar) < 0) return fail();
        }
      }
    }
    if (avio_open(&m_fmt->pb, m_file.c_str(), AVIO_FLAG_WRITE) < 0) return fail();
    if (avformat_write_header(m_fmt, nullptr) < 0) {
      avio_closep(&m_fmt->pb);
      return fail();
    }
    m_state = 1;
    return S_OK;
  }

  HRESULT fail()
  {
    if (m_fmt) avformat_free_context(m_fmt);
    m_fmt = nullptr;
    m_state = -1;
    return E_FAIL;
  }

  HRESULT put(AVPacket *pkt)
  {
    if (av_interleaved_write_frame(m_fmt, pkt) < 0) {
      // The disk is full or gone: the file cannot be finished either.
      avio_closep(&m_fmt->pb);
      avformat_free_context(m_fmt);
      m_fmt = nullptr;
      m_state = -1;
      return E_FAIL;
    }
    return S_OK;
  }

  HRESULT parse(MuxIn *pin, const uint8_t *data, int size)
  {
    AVStream *st = m_fmt->streams[pin->stream];
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool flush = data == nullptr;
    do {
      uint8_t *out = nullptr;
      int outSize = 0;
      const int used = av_parser_parse2(pin->m_parser, pin->m_parserCtx, &out, &outSize, data, size, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      if (used < 0) return S_OK;
      if (data) {
        data += used;
        size -= used;
      }
      if (outSize > 0) {
        AVPacket *pkt = av_packet_alloc();
        if (!pkt || av_new_packet(pkt, outSize) < 0) {
          av_packet_free(&pkt);
          return E_OUTOFMEMORY;
        }
        std::memcpy(pkt->data, out, size_t(outSize));
        pkt->stream_index = pin->stream;
        // Frames of a byte stream follow one another: frame k, or the sound
        // samples cut so far, give the time.
        if (video) {
          pkt->dts = pin->parsed; // the stream's time base is one frame
          pin->parsed += 1;
          if (pin->m_parser->key_frame == 1 || pin->m_parser->pict_type == AV_PICTURE_TYPE_I)
            pkt->flags |= AV_PKT_FLAG_KEY;
          // Storage order is decode order: a picture's place is its dts.
          pkt->pts = AV_NOPTS_VALUE;
        } else {
          const int rate = st->codecpar->sample_rate;
          pkt->dts = pkt->pts = av_rescale_q(pin->parsed, AVRational{1, rate}, st->time_base);
          pin->parsed += std::max(1, pin->m_parser->duration);
          pkt->flags |= AV_PKT_FLAG_KEY;
        }
        const HRESULT hr = put(pkt);
        av_packet_free(&pkt);
        if (hr != S_OK) return hr;
      } else if (flush) {
        break;
      }
    } while (flush || size > 0);
    return S_OK;
  }

  // The index, the header's sizes and whatever the buffers still hold go
  // out only now: a full disk may show here first.
  void finish()
  {
    if (m_state != 1) return;
    bool ok = av_interleaved_write_frame(m_fmt, nullptr) >= 0;
    if (av_write_trailer(m_fmt) < 0) ok = false;
    if (avio_closep(&m_fmt->pb) < 0) ok = false;
    avformat_free_context(m_fmt);
    m_fmt = nullptr;
    m_state = ok ? 2 : -1;
  }

  std::string m_file;
  const char *m_container;
  std::vector<std::unique_ptr<MuxIn>> m_pins;
  AVFormatContext *m_fmt = nullptr;
  int m_state = 0;
};

MuxIn::MuxIn(AviMux *f, std::string name) : BaseInputPin(f, std::move(name)), m_owner(f) {}

HRESULT MuxIn::CheckMediaType(const MediaType &mt)
{
  AVCodecParameters *par = avcodec_parameters_alloc();
  if (!par) return E_OUTOFMEMORY;
  const bool ok = !m_owner->fullFor(this) && paramsOf(mt, par, m_owner->container());
  avcodec_parameters_free(&par);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT MuxIn::CompleteConnect(Pin *)
{
  m_owner->connected(this);
  return S_OK;
}

HRESULT MuxIn::Receive(const SamplePtr &s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->write(this, s);
}

HRESULT MuxIn::EndOfStream() { return m_owner->endOfStream(this); }

} // namespace

FilterPtr CreateAviMux(const std::string &fileName) { return std::make_shared<AviMux>(fileName, "avi"); }

FilterPtr CreateWaveMux(const std::string &fileName) { return std::make_shared<AviMux>(fileName, "wav"); }

int AviMuxState(Filter *mux)
{
  auto *m = dynamic_cast<AviMux *>(mux);
  return m ? m->fileState() : -1;
}

// --- CaptureGraphBuilder ---------------------------------------------------------------

HRESULT CaptureGraphBuilder::SetFiltergraph(FilterGraph *graph)
{
  if (!graph) return E_POINTER;
  if (m_graph) return E_UNEXPECTED;
  m_graph = graph;
  return S_OK;
}

HRESULT CaptureGraphBuilder::SetOutputFileName(const Guid &subtype, const std::string &file, FilterPtr *mux)
{
  if (!m_graph) return E_UNEXPECTED;
  if (!mux) return E_POINTER;
  const bool wave = subtype == MEDIASUBTYPE_WAVE;
  if (!(subtype == MEDIASUBTYPE_Avi || wave) || file.empty()) return E_INVALIDARG;
  FilterPtr m = wave ? CreateWaveMux(file) : CreateAviMux(file);
  const HRESULT hr = m_graph->AddFilter(m, "AVI Mux");
  if (failed(hr)) return hr;
  *mux = m;
  return S_OK;
}

HRESULT CaptureGraphBuilder::RenderStream(Filter *source, Filter *compressor, Filter *mux)
{
  if (!m_graph) return E_UNEXPECTED;
  if (!source || !mux) return E_POINTER;
  Pin *out = nullptr;
  for (int i = 0; i < source->GetPinCount() && !out; ++i)
    if (Pin *p = source->GetPin(i); p && p->QueryDirection() == PinDirection::Output && !p->ConnectedTo()) out = p;
  if (!out) return VFW_E_NOT_FOUND;
  if (compressor) {
    Pin *in = FindInputPin(compressor);
    if (!in) return VFW_E_NOT_FOUND;
    HRESULT hr = m_graph->ConnectDirect(out, in, nullptr);
    if (failed(hr)) return hr;
    out = FindPinByDirection(compressor, PinDirection::Output);
    if (!out) return VFW_E_NOT_FOUND;
  }
  Pin *free = nullptr;
  for (int i = 0; i < mux->GetPinCount() && !free; ++i)
    if (Pin *p = mux->GetPin(i); p && p->QueryDirection() == PinDirection::Input && !p->ConnectedTo()) free = p;
  if (!free) return VFW_E_NOT_FOUND;
  return m_graph->ConnectDirect(out, free, nullptr);
}

} // namespace fg
