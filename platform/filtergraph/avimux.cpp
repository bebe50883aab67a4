// The AVI multiplexer with its file writer over libavformat's AVI muxer, the
// two sources a writer feeds, and the builder that connects them.
#include "internal.h"
#include "klcapture.h"
#include "klexportgraph.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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
    : m_rate(std::max(1, rate)), m_channels(std::max(1, channels)),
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
  int64_t base = INT64_MIN; // the sample time the stream's file time counts from
  // An MPEG elementary stream: its parameters are known once its first
  // frames are parsed, and the file's header waits for them.
  bool elementary = false, known = false;

protected:
  HRESULT CompleteConnect(Pin *) override;
  AviMux *m_owner;
};

// The pixel format of uncompressed packed 4:2:2 subtypes.
AVPixelFormat rawYuvFormat(const Guid &subtype)
{
  if (subtype == MEDIASUBTYPE_YUYV || subtype == fourccGuid(fourcc("YUY2"))) return AV_PIX_FMT_YUYV422;
  if (subtype == MEDIASUBTYPE_UYVY) return AV_PIX_FMT_UYVY422;
  return AV_PIX_FMT_NONE;
}

// The codec parameters a connected type stands for; false when it names no
// codec the container's muxer keeps.
// The MPEG elementary streams an encoder filter offers as a byte stream
// without a format block: the codec of the subtype, or none.
const Guid kMpeg2Video{0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const Guid kMpeg2Audio{0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
AVCodecID elementaryCodecOf(const MediaType &mt)
{
  if (!(mt.majortype == MEDIATYPE_Stream)) return AV_CODEC_ID_NONE;
  if (mt.subtype == MEDIASUBTYPE_MPEG1Video) return AV_CODEC_ID_MPEG1VIDEO;
  if (mt.subtype == kMpeg2Video) return AV_CODEC_ID_MPEG2VIDEO;
  if (mt.subtype == MEDIASUBTYPE_MPEG1Audio || mt.subtype == kMpeg2Audio) return AV_CODEC_ID_MP2;
  return AV_CODEC_ID_NONE;
}

bool paramsOf(const MediaType &mt, AVCodecParameters *par, const char *container)
{
  const AVCodecID elementary = elementaryCodecOf(mt);
  if (elementary != AV_CODEC_ID_NONE) {
    // Size, rate and channels come from the stream's own headers later.
    par->codec_id = elementary;
    par->codec_type = avcodec_get_type(elementary);
    const AVOutputFormat *muxer = av_guess_format(container, nullptr, nullptr);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && std::strcmp(container, "wav") == 0) return false;
    return muxer && avformat_query_codec(muxer, elementary, FF_COMPLIANCE_NORMAL) == 1;
  }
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
    } else if (const AVPixelFormat raw = rawYuvFormat(mt.subtype); raw != AV_PIX_FMT_NONE) {
      // Packed 4:2:2 as capture boards deliver it: stored under its FourCC.
      par->codec_id = AV_CODEC_ID_RAWVIDEO;
      par->format = raw;
      par->bits_per_coded_sample = 16;
      isFourccGuid(mt.subtype, &par->codec_tag);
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
  // A WAVE file holds sound only.
  if (video && std::strcmp(container, "wav") == 0) return false;
  if (par->codec_id == AV_CODEC_ID_NONE || !muxer) return false;
  if (avformat_query_codec(muxer, par->codec_id, FF_COMPLIANCE_NORMAL) != 1) {
    const uint32_t extra = video && std::strcmp(container, "avi") == 0 ? extraAviVideoTag(par->codec_id) : 0;
    if (!extra) return false;
    par->codec_tag = extra;
  }
  if (video ? par->width <= 0 || par->height <= 0 : par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
    return false;
  return true;
}

// What the first header of a parsed MPEG frame tells: the picture size and
// frame rate of a video sequence header, the rate, channels and samples per
// frame of an audio frame header. False when the frame holds no such header.
bool videoSequenceOf(const uint8_t *d, int size, int *width, int *height, AVRational *rate)
{
  static const AVRational kRates[] = {{0, 1},     {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                      {30, 1},    {50, 1},       {60000, 1001}, {60, 1}};
  for (int i = 0; i + 8 <= size; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xB3) continue;
    const uint8_t *h = d + i + 4;
    *width = (h[0] << 4) | (h[1] >> 4);
    *height = ((h[1] & 0x0F) << 8) | h[2];
    const int code = h[3] & 0x0F;
    if (code < 1 || code > 8 || *width <= 0 || *height <= 0) return false;
    *rate = kRates[code];
    return true;
  }
  return false;
}

bool audioHeaderOf(const uint8_t *d, int size, int *rate, int *channels, int *samples)
{
  if (size < 4 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) return false;
  const int version = (d[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (d[1] >> 1) & 3;   // 3 layer I, 2 layer II, 1 layer III
  const int index = (d[2] >> 2) & 3;
  if (version == 1 || layer == 0 || index == 3) return false;
  static const int kRates[] = {44100, 48000, 32000};
  *rate = kRates[index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  *channels = (d[3] >> 6) == 3 ? 1 : 2;
  *samples = layer == 3 ? 384 : layer == 2 || version == 3 ? 1152 : 576;
  return true;
}

int64_t frameDurationOf(const MediaType &mt)
{
  VideoInfoHeader vih;
  if (mt.formattype == FORMAT_VideoInfo && mt.getFormat(&vih) && vih.AvgTimePerFrame > 0) return vih.AvgTimePerFrame;
  return 400000;
}

// The file's bytes as samples: each write of the muxer at the byte position
// it goes to (the sample's start time), so the writer downstream places it.
// Where the samples are refused (the writer stops before the multiplexer,
// which fills in its headers as it stops, or a capture limit ended the
// run downstream), the writer's stream interface takes the bytes.
class MuxOut : public BaseOutputPin {
public:
  explicit MuxOut(Filter *f) : BaseOutputPin(f, "AVI Out")
  {
    m_type.majortype = MEDIATYPE_Stream;
    m_type.subtype = MEDIASUBTYPE_Avi;
    m_type.formattype = FORMAT_None;
  }
  ~MuxOut() override { dropStream(); }
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType &mt) override
  {
    return mt.majortype == MEDIATYPE_Stream && (mt.subtype.isNull() || mt.subtype == MEDIASUBTYPE_Avi) ? S_OK
                                                                                                       : S_FALSE;
  }

  HRESULT emit(int64_t at, const uint8_t *head, size_t headSize, const uint8_t *body, size_t bodySize)
  {
    if (!m_connected) return VFW_E_NOT_CONNECTED;
    const size_t size = headSize + bodySize;
    if (size == 0) return S_OK;
    HRESULT hr = E_FAIL;
    SamplePtr s;
    if (succeeded(GetDeliveryBuffer(&s, long(size)))) {
      if (headSize) std::memcpy(s->data(), head, headSize);
      if (bodySize) std::memcpy(s->data() + headSize, body, bodySize);
      s->SetActualDataLength(long(size));
      const int64_t end = at + int64_t(size);
      s->SetTime(&at, &end);
      hr = Deliver(s);
      if (hr != S_OK) m_refused = true;
    }
    if (hr == S_OK) return S_OK;
    if (!m_stream) return E_FAIL;
    int64_t pos = 0;
    unsigned long done = 0;
    if (failed(m_stream->Seek(at, IStream::Set, &pos))) return E_FAIL;
    if (headSize && (failed(m_stream->Write(head, (unsigned long)headSize, &done)) || done != headSize)) return E_FAIL;
    if (bodySize && (failed(m_stream->Write(body, (unsigned long)bodySize, &done)) || done != bodySize)) return E_FAIL;
    return S_OK;
  }

  // The file is the multiplexer's until it commits it. The stream is asked
  // for again: a filter between may have been connected on to the writer
  // only after this pin was connected to it.
  void hold()
  {
    m_refused = false;
    if (!m_stream && m_connected) findStream(m_connected);
    if (m_stream) m_stream->Hold();
  }
  void commit(int64_t size, int64_t frames)
  {
    if (m_stream) m_stream->Commit(size, frames);
  }
  // The length of the file downstream, as far as it can tell; -1 unknown.
  int64_t length()
  {
    int64_t pos = -1;
    return m_stream && succeeded(m_stream->Seek(0, IStream::End, &pos)) ? pos : -1;
  }
  // Whether downstream refused a sample since the run began (before the
  // pin is active no sample can be had, and none is refused).
  bool refused() const { return m_refused; }

protected:
  HRESULT CompleteConnect(Pin *receiver) override
  {
    const HRESULT hr = BaseOutputPin::CompleteConnect(receiver);
    if (failed(hr)) return hr;
    findStream(receiver);
    return S_OK;
  }
  void BreakConnect() override
  {
    dropStream();
    BaseOutputPin::BreakConnect();
  }
  // A write of the muxer goes out as one sample.
  HRESULT DecideBufferSize(Allocator *a, const AllocatorProperties &request) override
  {
    return DecideAtLeast(a, request, 2, 256 * 1024);
  }

private:
  void findStream(Pin *receiver)
  {
    void *p = nullptr;
    if (succeeded(receiver->QueryInterface(IID_IStream, &p))) m_stream = static_cast<IStream *>(p);
  }
  void dropStream()
  {
    if (m_stream) m_stream->Release();
    m_stream = nullptr;
  }
  MediaType m_type;
  IStream *m_stream = nullptr; // counted
  bool m_refused = false;
};

// The AVI file libavformat's muxer writes, learnt from its bytes as they
// go out, so that a file whose writes failed part-way can still be closed:
// the header as last written, and every chunk of the "movi" lists. The
// walk follows the chunks from the file's start; the lists' sizes are
// filled in only later, so every list is entered.
class AviLayout {
public:
  struct Chunk {
    int64_t pos;
    uint32_t id, size;
  };
  struct Part {
    int64_t riff = 0, movi = 0; // "RIFF" and the "movi" list type
    std::vector<Chunk> chunks;
  };

  void reset()
  {
    *this = AviLayout();
  }

  void wrote(int64_t at, const uint8_t *buf, size_t size)
  {
    if (m_lost) return;
    const int64_t end = at + int64_t(size);
    // The header as it stands: written once, some of it again later.
    const int64_t headEnd = m_parts.empty() || !m_parts.front().movi ? end : m_parts.front().movi + 4;
    if (at < headEnd) {
      const int64_t upTo = std::min(end, headEnd);
      if (int64_t(m_head.size()) < upTo) m_head.resize(size_t(upTo));
      std::memcpy(m_head.data() + at, buf, size_t(upTo - at));
    }
    while (!m_lost) {
      const int64_t have = m_next + int64_t(m_carry.size()); // the first byte not yet walked
      if (have >= end) break;
      if (have < at) {
        m_lost = true; // bytes the walk needs never came
        break;
      }
      const size_t want = m_carry.size() < 4 ? 4 : isList() ? 12 : 8;
      const size_t take = size_t(std::min<int64_t>(int64_t(want - m_carry.size()), end - have));
      m_carry.insert(m_carry.end(), buf + (have - at), buf + (have - at) + take);
      if (m_carry.size() < want || want == 4) continue;
      const uint32_t id = le32(m_carry.data());
      if (id == fourcc("RIFF")) {
        Part part;
        part.riff = m_next;
        m_parts.push_back(part);
        m_next += 12;
      } else if (id == fourcc("LIST")) {
        if (le32(m_carry.data() + 8) == fourcc("movi") && !m_parts.empty()) m_parts.back().movi = m_next + 8;
        m_next += 12;
      } else {
        const uint32_t n = le32(m_carry.data() + 4);
        if (!m_parts.empty() && m_parts.back().movi) m_parts.back().chunks.push_back(Chunk{m_next, id, n});
        m_next += 8 + int64_t(n) + (n & 1);
      }
      m_carry.clear();
    }
    // Only the header is kept.
    if (!m_parts.empty() && m_parts.front().movi && int64_t(m_head.size()) > m_parts.front().movi + 4)
      m_head.resize(size_t(m_parts.front().movi + 4));
  }

  // The stream a chunk holds data of ("00dc", "01wb"), or -1.
  static int streamOf(uint32_t id)
  {
    const int a = int(id & 0xFF) - '0', b = int((id >> 8) & 0xFF) - '0';
    return a >= 0 && a <= 9 && b >= 0 && b <= 9 ? a * 10 + b : -1;
  }

  // Where the counts of the header are: "avih" and each stream's "strh",
  // with its type and sample size.
  struct Header {
    int64_t avih = -1;
    int64_t odml = -1; // the "odml" list, a "JUNK" chunk while the file has one part
    struct Stream {
      int64_t strh;
      bool video;
      uint32_t sampleSize;
      int64_t indx = -1; // its super index ("JUNK" until a part closed)
    };
    std::vector<Stream> streams;
  };
  bool header(Header *h) const
  {
    if (m_parts.empty() || !m_parts.front().movi) return false;
    const int64_t end = m_parts.front().movi - 8;
    for (int64_t p = 12; p + 8 <= end;) {
      const uint32_t id = le32(m_head.data() + p), n = le32(m_head.data() + p + 4);
      if (id == fourcc("LIST")) {
        p += 12;
        continue;
      }
      const uint32_t first = p + 12 <= end ? le32(m_head.data() + p + 8) : 0;
      if (id == fourcc("avih")) h->avih = p;
      if (id == fourcc("strh") && n >= 48 && p + 8 + 48 <= end)
        h->streams.push_back({p, first == fourcc("vids"), le32(m_head.data() + p + 8 + 44)});
      // A super index starts with its four longs an entry.
      if ((id == fourcc("indx") || (id == fourcc("JUNK") && first == 4)) && !h->streams.empty() &&
          h->streams.back().indx < 0)
        h->streams.back().indx = p;
      if (id == fourcc("JUNK") && first == fourcc("odml")) h->odml = p;
      p += 8 + int64_t(n) + (n & 1);
    }
    return h->avih >= 0 && !h->streams.empty();
  }

  bool lost() const { return m_lost; }
  const std::vector<Part> &parts() const { return m_parts; }

  static uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

private:
  bool isList() const
  {
    const uint32_t id = le32(m_carry.data());
    return id == fourcc("RIFF") || id == fourcc("LIST");
  }

  std::vector<uint8_t> m_head;
  std::vector<Part> m_parts;
  int64_t m_next = 0;
  std::vector<uint8_t> m_carry; // a chunk's header begun in one write, ended in the next
  bool m_lost = false;
};

class AviMux : public Filter, public IConfigAviMux, public IConfigInterleaving {
public:
  AviMux(std::string file, const char *container, bool toPin = false)
      : m_file(std::move(file)), m_container(container)
  {
    if (toPin) m_out = std::make_unique<MuxOut>(this);
    addPin();
  }
  ~AviMux() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    finish();
  }

  // The pin-writing multiplexer shows its output first.
  int GetPinCount() override { return int(m_pins.size()) + (m_out ? 1 : 0); }
  Pin *GetPin(int n) override
  {
    if (m_out) {
      if (n == 0) return m_out.get();
      --n;
    }
    return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr;
  }

  // An interleaved DV stream makes a type-1 file: the only stream of it.
  bool takesInterleaved(const MuxIn *asking) const
  {
    if (!m_out) return false;
    for (auto &p : m_pins)
      if (p.get() != asking && p->ConnectedTo()) return false;
    return true;
  }
  bool interleavedOtherThan(const MuxIn *asking) const
  {
    for (auto &p : m_pins) {
      MediaType mt;
      if (p.get() != asking && p->ConnectionMediaType(&mt) == S_OK && mt.majortype == MEDIATYPE_Interleaved)
        return true;
    }
    return false;
  }

  HRESULT SetMasterStream(long stream) override
  {
    if (stream < -1) return E_INVALIDARG;
    m_master = stream;
    return S_OK;
  }
  HRESULT GetMasterStream(long *stream) override
  {
    if (!stream) return E_POINTER;
    *stream = m_master;
    return S_OK;
  }
  HRESULT SetOutputCompatibilityIndex(bool on) override
  {
    if (state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
    m_compatIndex = on;
    return S_OK;
  }
  HRESULT GetOutputCompatibilityIndex(bool *on) override
  {
    if (!on) return E_POINTER;
    *on = m_compatIndex;
    return S_OK;
  }
  HRESULT put_Mode(InterleavingMode mode) override
  {
    if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED) return E_INVALIDARG;
    if (state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
    m_mode = mode;
    return S_OK;
  }
  HRESULT get_Mode(InterleavingMode *mode) override
  {
    if (!mode) return E_POINTER;
    *mode = m_mode;
    return S_OK;
  }
  HRESULT put_Interleaving(const int64_t *leave, const int64_t *preroll) override
  {
    if ((leave && *leave < 0) || (preroll && *preroll < 0)) return E_INVALIDARG;
    if (leave) m_leave = *leave;
    if (preroll) m_preroll = *preroll;
    return S_OK;
  }
  HRESULT get_Interleaving(int64_t *leave, int64_t *preroll) override
  {
    if (leave) *leave = m_leave;
    if (preroll) *preroll = m_preroll;
    return S_OK;
  }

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
    // A frame the file cannot take is left out; the capture goes on. A
    // failed write ends the file with the frames before it.
    if (m_type1) {
      m_type1->addFrame(data, size_t(size));
      if (m_type1->broken()) return closeAfterFailure();
      return endIfRefused(S_OK);
    }
    if (pin->m_parser) return endIfRefused(parse(pin, data, int(size)));
    AVPacket *pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, int(size)) < 0) {
      av_packet_free(&pkt);
      return E_OUTOFMEMORY;
    }
    std::memcpy(pkt->data, data, size_t(size));
    pkt->stream_index = pin->stream;
    int64_t start = 0, end = 0;
    const bool timed = s->GetTime(&start, &end) == S_OK;
    if (timed && m_out) {
      // A capture writes from the first sample that reaches it, whenever
      // its stream was switched on: the file's time begins there. A stream
      // whose first sample is older begins there itself (all its samples
      // before the beginning would share one time).
      if (m_base == INT64_MIN) m_base = start;
      if (pin->base == INT64_MIN) pin->base = std::min(start, m_base);
      start = std::max<int64_t>(0, start - pin->base);
      end = std::max(start, end - pin->base);
    }
    if (s->IsSyncPoint()) pkt->flags |= AV_PKT_FLAG_KEY;
    return endIfRefused(submit({pin, pkt, Pending::SampleTimes, start, end, timed}));
  }

  // Downstream took no more samples while running (a capture limit): the
  // file is finished now, with what went into it.
  HRESULT endIfRefused(HRESULT hr)
  {
    if (hr != S_OK || m_state != 1 || !m_out || !m_out->refused()) return hr;
    finish();
    return S_FALSE;
  }

  HRESULT endOfStream(MuxIn *pin)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (pin->m_parser && m_state == 1) parse(pin, nullptr, 0);
    pin->ended = true;
    if (m_state == 1 && !m_headerDone && pin->elementary && !pin->known) {
      // Nothing of it was a frame: there is no file to make.
      dropPending();
      closeOutput();
      fail();
      return S_OK;
    }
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
    if (m_out && !m_out->ConnectedTo()) return VFW_E_NOT_CONNECTED;
    m_written = m_size = 0;
    m_base = INT64_MIN;
    m_layout.reset();
    m_keys.clear();
    m_outputFailed = false;
    m_videoPackets = 0;
    m_videoLastDts = -1;
    m_soundEnd = 0;
    m_videoStream = -1;
    for (MuxIn *p : inputs) p->base = INT64_MIN;
    if (m_out) m_out->hold();
    MediaType first;
    inputs[0]->ConnectionMediaType(&first);
    if (first.majortype == MEDIATYPE_Interleaved) {
      inputs[0]->stream = 0;
      inputs[0]->ended = false;
      m_type1 = std::make_unique<DvType1Writer>(
          [this](int64_t at, const uint8_t *h, size_t hs, const uint8_t *b, size_t bs) {
            return m_out->emit(at, h, hs, b, bs);
          },
          m_compatIndex);
      m_state = 1;
      return S_OK;
    }
    if (avformat_alloc_output_context2(&m_fmt, nullptr, m_container, m_file.c_str()) < 0 || !m_fmt) return fail();
    for (MuxIn *p : inputs) {
      MediaType mt;
      p->ConnectionMediaType(&mt);
      AVStream *st = avformat_new_stream(m_fmt, nullptr);
      if (!st || !paramsOf(mt, st->codecpar, m_container)) return fail();
      if (rawYuvFormat(mt.subtype) == AV_PIX_FMT_NONE) {
        // A tag the coder chose among those of its codec (Ut Video names its
        // layout so) is kept: the muxer's own pick would name another layout.
        const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const AVCodecTag *const tags[] = {video ? avformat_get_riff_video_tags() : avformat_get_riff_audio_tags(),
                                          nullptr};
        if (av_codec_get_id(tags, st->codecpar->codec_tag) != st->codecpar->codec_id &&
            st->codecpar->codec_tag != extraAviVideoTag(st->codecpar->codec_id))
          st->codecpar->codec_tag = 0;
      }
      p->elementary = elementaryCodecOf(mt) != AV_CODEC_ID_NONE;
      p->known = !p->elementary;
      if (p->elementary) {
        // Learnt from the stream's first frames.
      } else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The rate the frame duration was made from, as the compressor takes it.
        st->avg_frame_rate = frameRateOfDuration(frameDurationOf(mt));
        st->time_base = av_inv_q(st->avg_frame_rate);
      } else {
        st->time_base = AVRational{1, st->codecpar->sample_rate};
      }
      p->stream = st->index;
      p->ended = false;
      if (m_videoStream < 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) m_videoStream = st->index;
      p->parsed = 0;
      // Fixed-size blocks of a compressed codec are a byte stream: cut into
      // frames before they are stored.
      const bool pcm = mt.subtype == MEDIASUBTYPE_PCM || st->codecpar->codec_id == AV_CODEC_ID_RAWVIDEO;
      av_parser_close(p->m_parser);
      p->m_parser = nullptr;
      avcodec_free_context(&p->m_parserCtx);
      if ((mt.bFixedSizeSamples && !pcm) || p->elementary) {
        p->m_parser = av_parser_init(st->codecpar->codec_id);
        if (p->m_parser) {
          p->m_parserCtx = avcodec_alloc_context3(nullptr);
          if (!p->m_parserCtx || avcodec_parameters_to_context(p->m_parserCtx, st->codecpar) < 0) return fail();
        }
      }
    }
    if (m_out) {
      if (!openPinOutput()) return fail();
    } else if (avio_open(&m_fmt->pb, m_file.c_str(), AVIO_FLAG_WRITE) < 0) {
      return fail();
    }
    m_headerDone = false;
    m_state = 1;
    return headerWhenKnown();
  }

  // The header goes out once every elementary stream told its parameters;
  // what came before it is stored then.
  HRESULT headerWhenKnown()
  {
    if (m_headerDone) return S_OK;
    for (auto &p : m_pins)
      if (p->ConnectedTo() && p->stream >= 0 && !p->known) return S_OK;
    if (avformat_write_header(m_fmt, nullptr) < 0) {
      dropPending();
      closeOutput();
      return fail();
    }
    m_headerDone = true;
    std::vector<Pending> pending = std::move(m_pending);
    m_pending.clear();
    HRESULT hr = S_OK;
    for (Pending &e : pending) {
      if (hr == S_OK) hr = store(e);
      av_packet_free(&e.pkt);
    }
    return hr;
  }

  // A packet on its way into the file, its times in the units of its kind.
  struct Pending {
    MuxIn *pin;
    AVPacket *pkt;
    enum Kind { SampleTimes, FrameIndex, SoundSamples } kind;
    int64_t start, end;
    bool timed;
  };
  std::vector<Pending> m_pending;
  bool m_headerDone = false;
  std::vector<uint8_t> m_padded;

  void dropPending()
  {
    for (Pending &e : m_pending) av_packet_free(&e.pkt);
    m_pending.clear();
  }

  // Takes the packet: stored now, or kept until the header is out.
  HRESULT submit(Pending e)
  {
    if (!m_headerDone) {
      // An elementary stream that never tells its parameters must not hold
      // a whole capture in memory.
      if (m_pending.size() >= 4096) {
        av_packet_free(&e.pkt);
        return E_FAIL;
      }
      m_pending.push_back(e);
      return S_OK;
    }
    const HRESULT hr = store(e);
    av_packet_free(&e.pkt);
    return hr;
  }

  HRESULT store(Pending &e)
  {
    AVStream *st = m_fmt->streams[e.pin->stream];
    AVPacket *pkt = e.pkt;
    switch (e.kind) {
    case Pending::SampleTimes:
      if (e.timed) {
        pkt->pts = pkt->dts = av_rescale_q(e.start, AVRational{1, int(kUnits)}, st->time_base);
        pkt->duration = std::max<int64_t>(0, av_rescale_q(e.end, AVRational{1, int(kUnits)}, st->time_base) - pkt->pts);
      }
      break;
    case Pending::FrameIndex:
      // Storage order is decode order: a picture's place is its dts.
      pkt->dts = av_rescale_q(e.start, av_inv_q(st->avg_frame_rate), st->time_base);
      pkt->pts = AV_NOPTS_VALUE;
      break;
    case Pending::SoundSamples:
      pkt->dts = pkt->pts = av_rescale_q(e.start, AVRational{1, st->codecpar->sample_rate}, st->time_base);
      break;
    }
    return put(pkt);
  }

  // The parameters of an elementary stream from one of its frames.
  void learn(MuxIn *pin, const uint8_t *frame, int size)
  {
    AVStream *st = m_fmt->streams[pin->stream];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      int w = 0, h = 0;
      AVRational rate{0, 1};
      if (!videoSequenceOf(frame, size, &w, &h, &rate)) return;
      st->codecpar->width = w;
      st->codecpar->height = h;
      st->avg_frame_rate = rate;
      st->time_base = av_inv_q(rate);
    } else {
      int rate = 0, channels = 0, samples = 0;
      if (!audioHeaderOf(frame, size, &rate, &channels, &samples)) return;
      st->codecpar->sample_rate = rate;
      av_channel_layout_uninit(&st->codecpar->ch_layout);
      av_channel_layout_default(&st->codecpar->ch_layout, channels);
      st->codecpar->frame_size = samples;
      st->time_base = AVRational{1, rate};
    }
    pin->known = true;
  }

  HRESULT fail()
  {
    if (m_fmt) avformat_free_context(m_fmt);
    m_fmt = nullptr;
    m_state = -1;
    return E_FAIL;
  }

  // libavformat writes through the output pin.
  bool openPinOutput()
  {
    constexpr int kBuffer = 256 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBuffer));
    if (!buffer) return false;
    m_fmt->pb = avio_alloc_context(buffer, kBuffer, 1, this, nullptr, &AviMux::writeBytes, &AviMux::seekBytes);
    if (!m_fmt->pb) {
      av_free(buffer);
      return false;
    }
    m_fmt->pb->seekable = AVIO_SEEKABLE_NORMAL;
    m_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
  }
  static int writeBytes(void *opaque, uint8_t *buf, int size)
  {
    auto *self = static_cast<AviMux *>(opaque);
    if (self->m_outputFailed) return AVERROR(EIO);
    if (failed(self->m_out->emit(self->m_written, buf, size_t(size), nullptr, 0))) {
      // The file may hold the first of these bytes: the chunks whole among
      // them are kept too.
      const int64_t held = std::min<int64_t>(size, self->m_out->length() - self->m_written);
      if (held > 0 && self->m_written == self->m_size) {
        self->m_layout.wrote(self->m_written, buf, size_t(held));
        self->m_size += held;
      }
      self->m_outputFailed = true;
      return AVERROR(EIO);
    }
    self->m_layout.wrote(self->m_written, buf, size_t(size));
    self->m_written += size;
    self->m_size = std::max(self->m_size, self->m_written);
    return size;
  }
  static int64_t seekBytes(void *opaque, int64_t offset, int whence)
  {
    auto *self = static_cast<AviMux *>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return self->m_size;
    case SEEK_SET: self->m_written = offset; break;
    case SEEK_CUR: self->m_written += offset; break;
    case SEEK_END: self->m_written = self->m_size + offset; break;
    default: return AVERROR(EINVAL);
    }
    return self->m_written;
  }
  // False when the last bytes could not be written.
  bool closeOutput()
  {
    if (!m_fmt || !m_fmt->pb) return true;
    if (!m_out) return avio_closep(&m_fmt->pb) >= 0;
    avio_flush(m_fmt->pb);
    const bool ok = m_fmt->pb->error >= 0;
    av_freep(&m_fmt->pb->buffer);
    avio_context_free(&m_fmt->pb);
    return ok;
  }

  HRESULT put(AVPacket *pkt)
  {
    const int stream = pkt->stream_index;
    if (stream >= int(m_keys.size())) m_keys.resize(size_t(stream) + 1);
    m_keys[size_t(stream)].push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
    if (stream == m_videoStream) {
      ++m_videoPackets;
      if (pkt->dts != AV_NOPTS_VALUE) m_videoLastDts = std::max(m_videoLastDts, pkt->dts);
    } else {
      noteSoundEnd(pkt);
    }
    if (av_interleaved_write_frame(m_fmt, pkt) < 0) return closeAfterFailure();
    return S_OK;
  }

  // A write failed (a full disk, a size limit): the file is closed with the
  // frames that are whole in it, and put in place. The graph heard of the
  // failure from the writer.
  HRESULT closeAfterFailure()
  {
    bool kept = false;
    int64_t size = 0, frames = 0;
    // What a failed write left of its bytes is room for the index too.
    const int64_t onDisk = m_out ? m_out->length() : -1;
    if (m_type1) {
      kept = m_type1->salvage(onDisk);
      size = m_type1->size();
      frames = m_type1->frames();
      m_type1.reset();
    } else if (m_fmt) {
      m_outputFailed = true; // what the muxer still holds goes nowhere
      dropPending();
      closeOutput();
      avformat_free_context(m_fmt);
      m_fmt = nullptr;
      kept = salvageAvi(std::max(m_size, onDisk), &size, &frames);
    }
    m_state = -1;
    if (kept && m_out) m_out->commit(size, frames);
    Trace(kept ? "AVI Mux: a write failed; the file ends with the " + std::to_string(frames) + " frames before it"
               : std::string("AVI Mux: a write failed; no whole frame could be kept"));
    return E_FAIL;
  }

  // Ends libavformat's file within the bytes it holds (room): the open part
  // keeps the chunks written whole, less the fewest last ones that make room for
  // its index (the old-style one in the first part, a standard index per
  // stream in a later one); the parts closed before it stay as they are.
  // Then the sizes, the super indexes and the counts of the header.
  bool salvageAvi(int64_t room, int64_t *size, int64_t *frames)
  {
    AviLayout::Header h;
    if (m_layout.lost() || !m_layout.header(&h)) return false;
    const std::vector<AviLayout::Part> &parts = m_layout.parts();
    const AviLayout::Part &open = parts.back();
    if (!open.movi) return false;
    const bool first = parts.size() == 1;
    std::vector<AviLayout::Chunk> keep;
    for (const auto &c : open.chunks) {
      if (chunkEnd(c) > m_size) break; // written whole
      if (AviLayout::streamOf(c.id) >= 0) keep.push_back(c);
    }
    auto tail = [&] {
      if (first) return 8 + 16 * int64_t(keep.size());
      std::vector<int64_t> n = perStream(h, keep, nullptr);
      int64_t bytes = 0;
      for (int64_t k : n) bytes += 32 + 8 * k;
      return bytes;
    };
    while (!keep.empty() && chunkEnd(keep.back()) + tail() > room) keep.pop_back();
    if (keep.empty() && first) return false;

    std::vector<AviLayout::Chunk> all; // every data chunk the file keeps
    for (size_t p = 0; p + 1 < parts.size(); ++p)
      for (const auto &c : parts[p].chunks)
        if (AviLayout::streamOf(c.id) >= 0) all.push_back(c);
    all.insert(all.end(), keep.begin(), keep.end());
    int64_t fileEnd = open.riff; // without a whole chunk the open part goes
    size_t partsKept = parts.size() - 1;
    if (!keep.empty()) {
      const int64_t moviEnd = chunkEnd(keep.back());
      int64_t at = moviEnd;
      if (first) {
        if (!emitAt(at, oldIndex(keep, open.movi))) return false;
        at += 8 + 16 * int64_t(keep.size());
      } else {
        std::vector<int64_t> bytes(h.streams.size(), 0);
        const std::vector<int64_t> n = perStream(h, keep, &bytes);
        for (size_t s = 0; s < h.streams.size(); ++s) {
          const std::vector<uint8_t> ix = standardIndex(int(s), keep, open.movi, n[s]);
          if (!emitAt(at, ix)) return false;
          // The stream's super index names the part's index.
          const int64_t indx = h.streams[s].indx;
          const auto &st = h.streams[s];
          const int64_t duration = !st.video && st.sampleSize ? bytes[s] / st.sampleSize : n[s];
          const uint32_t entry = uint32_t(parts.size() - 1);
          std::vector<uint8_t> e(16, 0);
          put32(e, 0, uint32_t(at));
          put32(e, 4, uint32_t(uint64_t(at) >> 32));
          put32(e, 8, uint32_t(ix.size()));
          put32(e, 12, uint32_t(duration));
          if (indx < 0 || !patch(indx, fourcc("indx")) || !patch(indx + 8 + 4, entry + 1) ||
              !emitAt(indx + 8 + 24 + 16 * int64_t(entry), e))
            return false;
          at += int64_t(ix.size());
        }
        // The part's own headers, which libavformat fills in as it closes it.
        std::vector<uint8_t> heads(24, 0);
        put32(heads, 0, fourcc("RIFF"));
        put32(heads, 4, uint32_t(at - open.riff - 8));
        put32(heads, 8, fourcc("AVIX"));
        put32(heads, 12, fourcc("LIST"));
        put32(heads, 16, uint32_t(at - open.movi));
        put32(heads, 20, fourcc("movi"));
        if (!emitAt(open.riff, heads)) return false;
      }
      if (first && (!patch(open.movi - 4, uint32_t(moviEnd - open.movi)) || !patch(4, uint32_t(at - 8))))
        return false;
      fileEnd = at;
      ++partsKept;
    }

    // The counts: each stream's length over all parts, the first part's
    // frames, and a file of several parts made an OpenDML one.
    std::vector<int64_t> bytes(h.streams.size(), 0);
    const std::vector<int64_t> n = perStream(h, all, &bytes);
    int64_t videoFrames = 0, firstFrames = 0;
    std::vector<AviLayout::Chunk> firstChunks = first ? keep : std::vector<AviLayout::Chunk>();
    if (!first)
      for (const auto &c : parts.front().chunks)
        if (AviLayout::streamOf(c.id) >= 0) firstChunks.push_back(c);
    const std::vector<int64_t> nFirst = perStream(h, firstChunks, nullptr);
    for (size_t s = 0; s < h.streams.size(); ++s) {
      const auto &st = h.streams[s];
      if (!patch(st.strh + 8 + 32, uint32_t(!st.video && st.sampleSize ? bytes[s] / st.sampleSize : n[s])))
        return false;
      if (st.video) {
        videoFrames = std::max(videoFrames, n[s]);
        firstFrames = std::max(firstFrames, nFirst[s]);
      }
    }
    if (!patch(h.avih + 8 + 16, uint32_t(firstFrames))) return false;
    if (partsKept > 1 && (h.odml < 0 || !patch(h.odml, fourcc("LIST")) || !patch(h.odml + 20, uint32_t(videoFrames))))
      return false;
    *size = fileEnd;
    *frames = videoFrames;
    return true;
  }

  static int64_t chunkEnd(const AviLayout::Chunk &c) { return c.pos + 8 + c.size + (c.size & 1); }
  static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
  {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
  bool emitAt(int64_t at, const std::vector<uint8_t> &b) { return succeeded(m_out->emit(at, b.data(), b.size(), nullptr, 0)); }
  bool patch(int64_t at, uint32_t v)
  {
    std::vector<uint8_t> b(4, 0);
    put32(b, 0, v);
    return emitAt(at, b);
  }

  // Each stream's chunks among those given, and their bytes.
  static std::vector<int64_t> perStream(const AviLayout::Header &h, const std::vector<AviLayout::Chunk> &chunks,
                                        std::vector<int64_t> *bytes)
  {
    std::vector<int64_t> n(h.streams.size(), 0);
    for (const auto &c : chunks) {
      const int s = AviLayout::streamOf(c.id);
      if (s < 0 || s >= int(n.size())) continue;
      ++n[size_t(s)];
      if (bytes) (*bytes)[size_t(s)] += c.size;
    }
    return n;
  }

  // Whether the chunk holds a key frame: the chunks of a stream come in the
  // order its packets went in; libavformat's empty chunks hold none.
  std::vector<bool> keyFlags(const std::vector<AviLayout::Chunk> &chunks) const
  {
    std::vector<bool> key(chunks.size(), true);
    std::vector<int64_t> seen(m_keys.size(), 0);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const int s = AviLayout::streamOf(chunks[i].id);
      if (!chunks[i].size) {
        key[i] = false;
      } else if (s >= 0 && size_t(s) < m_keys.size()) {
        const int64_t k = seen[size_t(s)]++;
        if (k < int64_t(m_keys[size_t(s)].size())) key[i] = m_keys[size_t(s)][size_t(k)];
      }
    }
    return key;
  }

  // The first part's old-style index of the chunks kept.
  std::vector<uint8_t> oldIndex(const std::vector<AviLayout::Chunk> &keep, int64_t movi) const
  {
    const std::vector<bool> key = keyFlags(keep);
    std::vector<uint8_t> idx(8 + 16 * keep.size(), 0);
    put32(idx, 0, fourcc("idx1"));
    put32(idx, 4, uint32_t(idx.size() - 8));
    for (size_t i = 0; i < keep.size(); ++i) {
      put32(idx, 8 + 16 * i, keep[i].id);
      put32(idx, 12 + 16 * i, key[i] ? 0x10 : 0);
      put32(idx, 16 + 16 * i, uint32_t(keep[i].pos - movi));
      put32(idx, 20 + 16 * i, keep[i].size);
    }
    return idx;
  }

  // A later part's standard index of one stream's chunks.
  std::vector<uint8_t> standardIndex(int stream, const std::vector<AviLayout::Chunk> &keep, int64_t movi,
                                     int64_t entries) const
  {
    const std::vector<bool> key = keyFlags(keep);
    std::vector<uint8_t> ix(32 + 8 * size_t(entries), 0);
    ix[0] = 'i';
    ix[1] = 'x';
    ix[2] = uint8_t('0' + stream / 10);
    ix[3] = uint8_t('0' + stream % 10);
    put32(ix, 4, uint32_t(ix.size() - 8));
    ix[8] = 2;  // longs an entry
    ix[11] = 1; // an index of chunks
    put32(ix, 12, uint32_t(entries));
    put32(ix, 20, uint32_t(movi));
    put32(ix, 24, uint32_t(uint64_t(movi) >> 32));
    size_t e = 0;
    for (size_t i = 0; i < keep.size(); ++i) {
      if (AviLayout::streamOf(keep[i].id) != stream) continue;
      if (e == 0) put32(ix, 16, keep[i].id);
      put32(ix, 32 + 8 * e, uint32_t(keep[i].pos + 8 - movi));
      put32(ix, 36 + 8 * e, keep[i].size | (key[i] ? 0 : 0x80000000u));
      ++e;
    }
    return ix;
  }

  HRESULT parse(MuxIn *pin, const uint8_t *data, int size)
  {
    AVStream *st = m_fmt->streams[pin->stream];
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool flush = data == nullptr;
    // The parsers read a little past the end of what they are given: a copy
    // with the padding they expect, never the sample's own buffer.
    if (data) {
      m_padded.assign(data, data + size);
      m_padded.resize(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      data = m_padded.data();
    }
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
        if (pin->elementary && !pin->known) learn(pin, out, outSize);
        // Frames of a byte stream follow one another: frame k, or the sound
        // samples cut so far, give the time.
        Pending e{pin, pkt, video ? Pending::FrameIndex : Pending::SoundSamples, pin->parsed, 0, true};
        if (video) {
          pin->parsed += 1;
          if (pin->m_parser->key_frame == 1 || pin->m_parser->pict_type == AV_PICTURE_TYPE_I)
            pkt->flags |= AV_PKT_FLAG_KEY;
        } else {
          int samples = pin->m_parser->duration, rate = 0, channels = 0, own = 0;
          if (samples <= 0 && pin->elementary && audioHeaderOf(out, outSize, &rate, &channels, &own)) samples = own;
          pin->parsed += std::max(1, samples);
          pkt->flags |= AV_PKT_FLAG_KEY;
        }
        HRESULT hr = submit(e);
        if (hr == S_OK && pin->known && !m_headerDone) hr = headerWhenKnown();
        if (hr != S_OK) return hr;
      } else if (flush) {
        break;
      }
    } while (flush || size > 0);
    return S_OK;
  }

  // The index, the header's sizes and whatever the buffers still hold go
  // Where the sound of a packet ends, in 100 ns units.
  void noteSoundEnd(const AVPacket *pkt)
  {
    const AVStream *st = m_fmt->streams[pkt->stream_index];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
    const int64_t at = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (at == AV_NOPTS_VALUE) return;
    int64_t end = av_rescale_q(at, st->time_base, AVRational{1, int(kUnits)});
    const int bits = av_get_bits_per_sample(st->codecpar->codec_id);
    if (pkt->duration > 0)
      end += av_rescale_q(pkt->duration, st->time_base, AVRational{1, int(kUnits)});
    else if (bits > 0 && st->codecpar->block_align > 0 && st->codecpar->sample_rate > 0)
      end += av_rescale(pkt->size / st->codecpar->block_align, kUnits, st->codecpar->sample_rate);
    m_soundEnd = std::max(m_soundEnd, end);
  }

  // The pictures run as long as the sound: pictures that never came (those
  // a capture dropped at its end) keep their places in the index as empty
  // entries, as those between two pictures do.
  bool padPictures()
  {
    if (m_videoStream < 0 || m_videoPackets == 0 || m_soundEnd <= 0) return true;
    const AVStream *st = m_fmt->streams[m_videoStream];
    // Whole places only: sound that ends within a frame (an MP2 frame's last
    // samples) adds none.
    const int64_t places = av_rescale_q_rnd(m_soundEnd, AVRational{1, int(kUnits)}, st->time_base, AV_ROUND_DOWN);
    if (places - 1 <= m_videoLastDts) return true;
    AVPacket *empty = av_packet_alloc();
    if (!empty) return false;
    empty->stream_index = m_videoStream;
    empty->dts = empty->pts = places - 1;
    const bool ok = put(empty) == S_OK;
    av_packet_free(&empty);
    --m_videoPackets; // a place, not a picture
    return ok;
  }

  // out only now: a full disk may show here first.
  void finish()
  {
    if (m_state != 1) return;
    bool ok = true;
    int64_t size = -1, frames = -1;
    if (m_type1) {
      if (failed(m_type1->finish())) {
        closeAfterFailure();
        return;
      }
      size = m_type1->size();
      frames = m_type1->frames();
      m_type1.reset();
    } else if (!m_headerDone && failed(headerWhenKnown())) {
      ok = false; // the file is failed and gone already
    } else if (!m_headerDone) {
      // An elementary stream told nothing before the end: no file can be made.
      dropPending();
      closeOutput();
      avformat_free_context(m_fmt);
      m_fmt = nullptr;
      ok = false;
    } else {
      ok = padPictures() && av_interleaved_write_frame(m_fmt, nullptr) >= 0;
      if (ok && av_write_trailer(m_fmt) < 0) ok = false;
      if (ok && !closeOutput()) ok = false;
      if (!ok) {
        closeAfterFailure();
        return;
      }
      avformat_free_context(m_fmt);
      m_fmt = nullptr;
      size = m_size;
      frames = m_videoStream >= 0 ? m_videoPackets : -1;
    }
    m_state = ok ? 2 : -1;
    // The writer downstream keeps the file only once it has all of it.
    if (m_out && m_out->ConnectedTo() && ok) {
      m_out->commit(size, frames);
      m_out->DeliverEndOfStream();
    }
  }

  std::string m_file;
  const char *m_container;
  std::unique_ptr<MuxOut> m_out; // the capture code's multiplexer only
  std::vector<std::unique_ptr<MuxIn>> m_pins;
  AVFormatContext *m_fmt = nullptr;
  // Read by other threads (AviMuxState) without the filter's lock.
  std::atomic<int> m_state{0};
  std::unique_ptr<DvType1Writer> m_type1;
  int64_t m_base = INT64_MIN; // the time of the first sample written to the pin
  AviLayout m_layout;  // what libavformat wrote through the pin
  std::vector<std::vector<bool>> m_keys; // each stream's packets: key frame or not
  bool m_outputFailed = false;
  int m_videoStream = -1;
  int64_t m_videoPackets = 0;
  int64_t m_videoLastDts = -1, m_soundEnd = 0; // how far the pictures and the sound reach
  int64_t m_written = 0, m_size = 0; // the output's position and length
  long m_master = -1;
  bool m_compatIndex = true;
  InterleavingMode m_mode = INTERLEAVE_CAPTURE;
  int64_t m_leave = kUnits, m_preroll = 0;
};

MuxIn::MuxIn(AviMux *f, std::string name) : BaseInputPin(f, std::move(name)), m_owner(f) {}

HRESULT MuxIn::CheckMediaType(const MediaType &mt)
{
  if (mt.majortype == MEDIATYPE_Interleaved)
    return m_owner->takesInterleaved(this) && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  if (m_owner->interleavedOtherThan(this)) return VFW_E_TYPE_NOT_ACCEPTED;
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

FilterPtr CreateAviMuxToPin() { return std::make_shared<AviMux>(std::string(), "avi", true); }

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
