// Stand-ins of the outside MPEG filter files: a splitter that reads an MPEG
// file with libavformat ("Video" and "Audio" or "LPCM" pins, whole packets),
// a video decoder that takes MPEG-2 video in any pieces and gives 32-bit RGB
// pictures, and the layer's own audio decoder as the audio decoder. Each
// makes nothing until a test turns it on; the video decoder's settings calls
// are in kvHeronStandinLog().
#include "heronstandins.h"
#include "internal.h"
#include "klsystemfilters.h"
#include "kvheronpaths.h"
#include "standins.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <thread>

using namespace fg;

namespace {

int g_flags = 0;
standin::Log g_log;

// --- the splitter --------------------------------------------------------------------------------

class SplitOut : public BaseOutputPin {
public:
  SplitOut(Filter* f, std::string name, MediaType mt, int stream)
      : BaseOutputPin(f, std::move(name)), type(std::move(mt)), stream(stream)
  {
  }
  std::vector<MediaType> EnumMediaTypes() override { return {type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == type.majortype && mt.subtype == type.subtype ? S_OK : S_FALSE;
  }
  MediaType type;
  int stream;

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 4, 65536);
  }
};

class Splitter;
class SplitIn : public BaseInputPin {
public:
  // Defined below Splitter, because the body needs the complete class to convert the pointer to
  // its Filter base.
  SplitIn(Splitter* s);
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  Splitter* m_owner;
};

class Splitter : public Filter {
public:
  Splitter() : m_in(this) {}
  ~Splitter() override
  {
    // The reading thread uses m_fmt and the pins, so it has to be joined before the file is closed
    // and the members are destroyed.
    stopThread();
    avformat_close_input(&m_fmt);
  }
  int GetPinCount() override { return 1 + int(m_out.size()); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_in;
    return n >= 1 && n <= int(m_out.size()) ? m_out[size_t(n - 1)].get() : nullptr;
  }
  HRESULT open(const std::string& path)
  {
    // Pins made by an earlier connection are kept, so connecting again neither reopens the file
    // nor adds a second set.
    if (!m_out.empty()) return S_OK;
    if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0) return VFW_E_INVALIDMEDIATYPE;
    avformat_find_stream_info(m_fmt, nullptr);
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
      const AVStream* st = m_fmt->streams[i];
      auto info = std::make_shared<StreamInfo>();
      avcodec_parameters_copy(info->par, st->codecpar);
      info->frameRate = st->avg_frame_rate;
      MediaType mt;
      // The type carries a copy of the codec parameters, so it does not depend on m_fmt staying
      // open.
      mt.stream = info;
      // hasPin lets only the first video stream through; the audio branch likewise takes one
      // stream, whichever of its two names the pin has.
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !hasPin("Video")) {
        mt.majortype = MEDIATYPE_Video;
        mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        Mpeg2VideoInfo v;
        v.hdr.bmiHeader.biWidth = st->codecpar->width;
        v.hdr.bmiHeader.biHeight = st->codecpar->height;
        // Frame length in 100 ns units: at 25/1 frames per second it is 10,000,000 * 1 / 25 =
        // 400000, which is also the fallback when the rate is unknown.
        v.hdr.AvgTimePerFrame = st->avg_frame_rate.num ? av_rescale(kUnits, st->avg_frame_rate.den, st->avg_frame_rate.num) : 400000;
        mt.setFormat(FORMAT_MPEG2Video, v);
        m_out.push_back(std::make_unique<SplitOut>(this, "Video", mt, int(i)));
      } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !hasPin("Audio") && !hasPin("LPCM")) {
        mt.majortype = MEDIATYPE_Audio;
        mt.subtype = MEDIASUBTYPE_MPEG1Audio;
        WaveFormatEx wf;
        wf.nChannels = uint16_t(st->codecpar->ch_layout.nb_channels);
        wf.nSamplesPerSec = uint32_t(st->codecpar->sample_rate);
        mt.setFormat(FORMAT_WaveFormatEx, wf);
        // The flag is read while the pin is made, so it must be set before the input connects. It
        // changes the name only; the media type is the same either way.
        m_out.push_back(std::make_unique<SplitOut>(this, (g_flags & heronstandin::SplitterLpcm) ? "LPCM" : "Audio", mt, int(i)));
      }
    }
    return S_OK;
  }
  HRESULT Run(int64_t t) override
  {
    const HRESULT hr = Filter::Run(t);
    // A thread that has reached the end of the file stays joinable until Stop, so a repeated Run
    // does not start a second reader on the same context.
    if (succeeded(hr) && m_fmt && !m_thread.joinable()) {
      m_quit = false;
      m_thread = std::thread([this] { read(); });
    }
    return hr;
  }
  HRESULT Stop() override
  {
    // Joining first means that no Deliver call from the reader is still under way when the base
    // filter stops.
    stopThread();
    return Filter::Stop();
  }

private:
  bool hasPin(const std::string& n) const
  {
    for (const auto& p : m_out)
      if (p->Name() == n) return true;
    return false;
  }
  void stopThread()
  {
    // The flag has to be set before the join, or the join would wait for the rest of the file. The
    // reader looks at it between packets.
    m_quit = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void read()
  {
    AVPacket* pkt = av_packet_alloc();
    while (!m_quit && av_read_frame(m_fmt, pkt) >= 0) {
      for (const auto& o : m_out) {
        if (o->stream != pkt->stream_index || !o->ConnectedTo()) continue;
        SamplePtr s;
        // Without a buffer the packet is dropped for this pin and reading goes on.
        if (failed(o->GetDeliveryBuffer(&s, pkt->size)) || !s) continue;
        std::memcpy(s->data(), pkt->data, size_t(pkt->size));
        s->SetActualDataLength(pkt->size);
        if (pkt->pts != AV_NOPTS_VALUE) {
          const AVRational tb = m_fmt->streams[pkt->stream_index]->time_base;
          // Converts from the stream's time base: a pts of 90000 at 1/90000 becomes one second, or
          // kUnits. The end is just one unit later, as the packet's duration is not used; packets
          // without a pts get no time set here.
          int64_t start = av_rescale_q(pkt->pts, tb, AVRational{1, int(kUnits)});
          int64_t end = start + 1;
          s->SetTime(&start, &end);
        }
        o->Deliver(s);
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Reached after a quit as well as at the end of the file.
    for (const auto& o : m_out)
      if (o->ConnectedTo()) o->DeliverEndOfStream();
  }
  SplitIn m_in;
  std::vector<std::unique_ptr<SplitOut>> m_out;
  AVFormatContext* m_fmt = nullptr;
  std::thread m_thread;
  // Atomic because the controlling thread writes it while the reader polls it.
  std::atomic<bool> m_quit{false};
};

SplitIn::SplitIn(Splitter* s) : BaseInputPin(s, "Input"), m_owner(s) {}
HRESULT SplitIn::CompleteConnect(Pin* connector)
{
  // The file is opened by its path and no bytes are drawn through this pin, so any upstream filter
  // other than a FileSource is refused.
  auto* src = dynamic_cast<FileSource*>(connector->GetFilter());
  return src ? m_owner->open(src->path()) : VFW_E_TYPE_NOT_ACCEPTED;
}

// --- the video decoder -------------------------------------------------------------------------------

class VideoDecoder;
class DecIn : public BaseInputPin {
public:
  DecIn(VideoDecoder* d);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // A size is required here because size() later takes the output dimensions from this type. A
    // zero or negative width or height is refused.
    Mpeg2VideoInfo v;
    return mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO && mt.getFormat(&v) &&
                   v.hdr.bmiHeader.biWidth > 0 && v.hdr.bmiHeader.biHeight > 0
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;

protected:
  VideoDecoder* m_owner;
};

class DecOut : public BaseOutputPin {
public:
  DecOut(VideoDecoder* d);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_RGB32 ? S_OK : S_FALSE;
  }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    // Room for a 720x576 picture at four bytes a pixel, 1,658,880 bytes.
    return DecideAtLeast(a, request, 2, 720 * 576 * 4);
  }
  VideoDecoder* m_owner;
};

class VideoDecoder : public Filter, public kvheron::IMpegVideoDecoderSettings {
public:
  VideoDecoder() : m_in(this), m_out(this) {}
  ~VideoDecoder() override { close(); }
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  HRESULT GetVersion(long* v) override
  {
    *v = 1;
    return S_OK;
  }
  HRESULT GetOptions(uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetQuality(long) override { return S_OK; }
  HRESULT SetOptions(const uint8_t* block) override
  {
    // The block must hold at least 20 readable bytes. They are logged in decimal before the
    // possible throw, so a test sees the call even when it fails.
    std::string text = "SetOptions";
    for (int i = 0; i < 20; ++i) text += " " + std::to_string(block[i]);
    g_log.add(text);
    if (g_flags & heronstandin::SettingsThrow) throw std::runtime_error("decoder settings");
    return S_OK;
  }
  // Gives the picture size of the connected input type, or false while there is none. It also
  // refreshes m_frameTime, which pictures() relies on for its time stamps.
  bool size(int* w, int* h)
  {
    MediaType mt;
    Mpeg2VideoInfo v;
    if (m_in.ConnectionMediaType(&mt) != S_OK || !mt.getFormat(&v)) return false;
    *w = v.hdr.bmiHeader.biWidth;
    *h = std::abs(v.hdr.bmiHeader.biHeight);
    m_frameTime = v.hdr.AvgTimePerFrame ? v.hdr.AvgTimePerFrame : 400000;
    return true;
  }
  HRESULT Stop() override
  {
    // The base stops first: decode() checks the state under the same lock, so a sample arriving
    // after close() is turned away instead of opening the codec again.
    const HRESULT hr = Filter::Stop();
    std::lock_guard<std::mutex> g(m_decodeLock);
    close();
    return hr;
  }
  HRESULT decode(const SamplePtr& s)
  {
    std::lock_guard<std::mutex> g(m_decodeLock);
    if (!m_out.ConnectedTo() || state() == FilterState::Stopped) return S_FALSE;
    if (!m_ctx && !open()) return E_FAIL;
    const uint8_t* p = s->data();
    int left = int(s->GetActualDataLength());
    // Samples may cut pictures anywhere. The parser keeps an unfinished piece and reports outSize
    // 0 until a picture is whole; if it uses 3000 of 5000 bytes, the next pass offers it the
    // remaining 2000.
    while (left > 0) {
      uint8_t* out = nullptr;
      int outSize = 0;
      const int used = av_parser_parse2(m_parser, m_ctx, &out, &outSize, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) return S_OK;
      p += used;
      left -= used;
      if (outSize > 0) {
        // The packet only borrows the parser's memory, which stays valid just long enough for the
        // send that follows.
        m_pkt->data = out;
        m_pkt->size = outSize;
        if (avcodec_send_packet(m_ctx, m_pkt) >= 0) pictures();
      }
    }
    return S_OK;
  }

private:
  bool open()
  {
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    m_ctx = avcodec_alloc_context3(c);
    m_parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    return avcodec_open2(m_ctx, c, nullptr) >= 0 && m_parser;
  }
  void close()
  {
    if (m_parser) av_parser_close(m_parser);
    m_parser = nullptr;
    avcodec_free_context(&m_ctx);
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    sws_freeContext(m_sws);
    // sws_freeContext does not clear the pointer, and a stale one would be handed to
    // sws_getCachedContext after the next open.
    m_sws = nullptr;
  }
  void pictures()
  {
    int w, h;
    if (!size(&w, &h)) return;
    // One packet may release no picture or several, since the codec reorders them, so it is
    // drained until it has no more.
    while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
      m_sws = sws_getCachedContext(m_sws, m_frame->width, m_frame->height, AVPixelFormat(m_frame->format), w, h,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
      SamplePtr s;
      if (!m_sws || failed(m_out.GetDeliveryBuffer(&s, w * h * 4)) || !s) continue;
      // Bottom row first.
      uint8_t* dst[1] = {s->data() + size_t(w) * 4 * size_t(h - 1)};
      int stride[1] = {-w * 4};
      sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, m_frame->height, dst, stride);
      s->SetActualDataLength(w * h * 4);
      // Times come from counting delivered pictures, not from the stream: with m_n at 3 and 400000
      // per frame, 1200000 to 1600000. A picture dropped for want of a buffer does not advance the
      // count.
      int64_t start = m_n++ * m_frameTime, end = start + m_frameTime;
      s->SetTime(&start, &end);
      m_out.Deliver(s);
    }
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // The cast matters: the settings interface is a second base, so its address differs from that
    // of the Filter part, and a void pointer cannot be adjusted later.
    if (iid == kvheron::IID_MpegVideoDecoderSettings) return static_cast<kvheron::IMpegVideoDecoderSettings*>(this);
    return Filter::GetInterface(iid);
  }

private:
  DecIn m_in;
  DecOut m_out;
  // Null means closed; decode() opens the codec on the first sample that finds it so.
  AVCodecContext* m_ctx = nullptr;
  AVCodecParserContext* m_parser = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  SwsContext* m_sws = nullptr;
  int64_t m_n = 0, m_frameTime = 400000;
  std::mutex m_decodeLock;
};

DecIn::DecIn(VideoDecoder* d) : BaseInputPin(d, "In"), m_owner(d) {}
HRESULT DecIn::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  // Only a plain S_OK from the base lets the sample into the decoder; other results go back to the
  // sender unchanged.
  return hr == S_OK ? m_owner->decode(s) : hr;
}
DecOut::DecOut(VideoDecoder* d) : BaseOutputPin(d, "Out"), m_owner(d) {}
std::vector<MediaType> DecOut::EnumMediaTypes()
{
  int w, h;
  // No type is offered until the input is connected, because the output size comes from there.
  if (!m_owner->size(&w, &h)) return {};
  MediaType mt = videoType(MEDIASUBTYPE_RGB32, w, h, 400000);
  return {mt};
}

} // namespace

// Replaces the whole set, so flags are combined by the caller: 4 + 8 = 12 asks for a splitter with
// an "LPCM" pin. Clearing a class flag stops new class requests but leaves existing filters alone.
extern "C" __attribute__((visibility("default"))) void kvHeronStandinSet(int flags) { g_flags = flags; }
// The log belongs to the module; callers must not free it.
extern "C" __attribute__((visibility("default"))) standin::Log* kvHeronStandinLog() { return &g_log; }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  ClassMaker make;
#ifdef KV_STANDIN_SPLITTER
  if (*clsid == kvheron::CLSID_MpegSplitter && (g_flags & heronstandin::Splitter))
    make = [] { return std::make_shared<Splitter>(); };
#else
  if (*clsid == kvheron::CLSID_MpegVideoDecoder && (g_flags & heronstandin::VideoDecoder))
    make = [] { return std::make_shared<VideoDecoder>(); };
  if (*clsid == kvheron::CLSID_MpegAudioDecoder && (g_flags & heronstandin::AudioDecoder))
    make = [] { return std::shared_ptr<Unknown>(makeAudioDecoder()); };
#endif
  // An unknown class and one whose flag is off get the same answer, with *out left null.
  if (!make) return CLASS_E_CLASSNOTAVAILABLE;
  return AnswerClassObject(make, *iid, out);
}
