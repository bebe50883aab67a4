// The compressor categories and the compressors over libavcodec's encoders.
#include "internal.h"
#include "klanalog.h"
#include "klexportgraph.h"
#include "klregistry.h"
#include "klpixelscale.h"
#include "klstopnotice.h"
#include "klvfwdialogs.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace fg {

namespace {

// --- the categories --------------------------------------------------------------

struct Builtin {
  DeviceCategory category;
  const char *friendlyName;
  const char *encoder;
};

// One fixed order, so that a list position names the same compressor on
// every machine with the same libraries; the positions of the usual choices
// (Motion JPEG at 6, 16-bit PCM at 10) come before the encoders that
// optional libraries bring.
constexpr Builtin kBuiltins[] = {
    {DeviceCategory::VideoCompressor, "Uncompressed RGB Video", "rawvideo"},
    {DeviceCategory::VideoCompressor, "Cinepak Video Compressor", "cinepak"},
    {DeviceCategory::VideoCompressor, "Video 1 Compressor", "msvideo1"},
    {DeviceCategory::VideoCompressor, "Huffman Lossless Video", "huffyuv"},
    {DeviceCategory::VideoCompressor, "FFV1 Lossless Video", "ffv1"},
    {DeviceCategory::VideoCompressor, "MPEG-4 Part 2 Video", "mpeg4"},
    {DeviceCategory::VideoCompressor, "Motion JPEG Compressor", "mjpeg"},
    {DeviceCategory::VideoCompressor, "MPEG-4 Video V2", "msmpeg4v2"},
    {DeviceCategory::VideoCompressor, "MPEG-4 Video V3", "msmpeg4"},
    {DeviceCategory::VideoCompressor, "Media Video 7", "wmv1"},
    {DeviceCategory::VideoCompressor, "Media Video 8", "wmv2"},
    {DeviceCategory::VideoCompressor, "H.263 Video", "h263"},
    {DeviceCategory::VideoCompressor, "MPEG-1 Video Compressor", "mpeg1video"},
    {DeviceCategory::VideoCompressor, "MPEG-2 Video Compressor", "mpeg2video"},
    {DeviceCategory::VideoCompressor, "DV Video Encoder", "dvvideo"},
    {DeviceCategory::VideoCompressor, "Ut Video Lossless", "utvideo"},
    {DeviceCategory::VideoCompressor, "MagicYUV Lossless", "magicyuv"},
    {DeviceCategory::VideoCompressor, "Zip Motion Blocks Video", "zmbv"},
    {DeviceCategory::VideoCompressor, "PNG Video", "png"},
    {DeviceCategory::VideoCompressor, "JPEG-LS Video", "jpegls"},
    {DeviceCategory::AudioCompressor, "PCM 8-bit", "pcm_u8"},
    {DeviceCategory::AudioCompressor, "A-Law", "pcm_alaw"},
    {DeviceCategory::AudioCompressor, "mu-Law", "pcm_mulaw"},
    {DeviceCategory::AudioCompressor, "IMA ADPCM", "adpcm_ima_wav"},
    {DeviceCategory::AudioCompressor, "Microsoft ADPCM", "adpcm_ms"},
    {DeviceCategory::AudioCompressor, "Yamaha ADPCM", "adpcm_yamaha"},
    {DeviceCategory::AudioCompressor, "G.726 ADPCM", "g726"},
    {DeviceCategory::AudioCompressor, "MPEG Layer-2 Audio", "mp2"},
    {DeviceCategory::AudioCompressor, "Dolby Digital AC-3", "ac3"},
    {DeviceCategory::AudioCompressor, "Media Audio V2", "wmav2"},
    {DeviceCategory::AudioCompressor, "PCM 16-bit", "pcm_s16le"},
    {DeviceCategory::AudioCompressor, "PCM 24-bit", "pcm_s24le"},
    {DeviceCategory::AudioCompressor, "PCM 32-bit", "pcm_s32le"},
    {DeviceCategory::AudioCompressor, "PCM 32-bit Float", "pcm_f32le"},
    {DeviceCategory::AudioCompressor, "Media Audio V1", "wmav1"},
    {DeviceCategory::AudioCompressor, "FLAC Lossless Audio", "flac"},
    {DeviceCategory::AudioCompressor, "AAC Audio", "aac"},
    {DeviceCategory::AudioCompressor, "MPEG Layer-3 Audio", "libmp3lame"},
    // The codecs of today's players, where the libraries have their encoders.
    {DeviceCategory::VideoCompressor, "H.264 Video", "libx264"},
    {DeviceCategory::VideoCompressor, "HEVC Video", "libx265"},
    {DeviceCategory::VideoCompressor, "VP9 Video", "libvpx-vp9"},
    // (SVT-AV1's wrapper in these libraries never returns from closing an
    // encoder that was opened and not sent a stream, as every check of a
    // type does: libaom's encoder makes AV1 here.)
    {DeviceCategory::VideoCompressor, "AV1 Video", "libaom-av1"},
};

constexpr const char *kAvcodecPrefix = "@avcodec:";
constexpr const char *kRegisteredPrefix = "@registered:";
constexpr const char *kRegistryPrefix = "@registry:";

const Guid &categoryGuid(DeviceCategory c)
{
  return c == DeviceCategory::VideoCompressor ? CLSID_VideoCompressorCategory : CLSID_AudioCompressorCategory;
}

struct Registered {
  DeviceCategory category;
  std::string friendlyName, displayName;
  FilterFactory make;
};

std::mutex &registryLock()
{
  static std::mutex m;
  return m;
}
std::vector<Registered> &registry()
{
  static std::vector<Registered> r;
  return r;
}

std::string displayNameOf(DeviceCategory c, const std::string &friendlyName)
{
  return std::string(kRegisteredPrefix) + (c == DeviceCategory::VideoCompressor ? "video:" : "audio:") + friendlyName;
}

// The AVI muxer keeps the codec: it has a FourCC or a sound format tag for it.
bool aviStores(AVCodecID id)
{
  static const AVOutputFormat *avi = av_guess_format("avi", nullptr, nullptr);
  return avi && (avformat_query_codec(avi, id, FF_COMPLIANCE_NORMAL) == 1 || extraAviVideoTag(id));
}

} // namespace

namespace {
bool isDeviceCategory(DeviceCategory c)
{
  return c == DeviceCategory::VideoInputDevice || c == DeviceCategory::AudioInputDevice ||
         c == DeviceCategory::Crossbar;
}
} // namespace

std::vector<Moniker> EnumerateCategory(DeviceCategory category)
{
  if (isDeviceCategory(category)) return ListDevices(category);
  std::vector<Moniker> list;
  {
    std::lock_guard<std::mutex> g(registryLock());
    for (const Registered &r : registry())
      if (r.category == category) list.push_back({r.friendlyName, r.displayName});
  }
  // Then the filters the modules registered into the category's file entry.
  for (const RegisteredFilter &f : ReadFilterRegistry().filters)
    if (f.category == categoryGuid(category))
      list.push_back({f.instance, std::string(kRegistryPrefix) +
                                      (category == DeviceCategory::VideoCompressor ? "video:" : "audio:") + f.instance});
  for (const Builtin &b : kBuiltins) {
    if (b.category != category) continue;
    const AVCodec *c = avcodec_find_encoder_by_name(b.encoder);
    if (!c || !aviStores(c->id)) continue;
    list.push_back({b.friendlyName, std::string(kAvcodecPrefix) + b.encoder});
  }
  return list;
}

HRESULT BindMoniker(const std::string &displayName, FilterPtr *out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  if (displayName.empty()) return E_INVALIDARG;
  if (displayName.rfind(kAvcodecPrefix, 0) == 0) {
    const std::string name = displayName.substr(std::strlen(kAvcodecPrefix));
    for (const Builtin &b : kBuiltins)
      if (name == b.encoder) {
        *out = CreateAvCompressor(name);
        return *out ? S_OK : VFW_E_NOT_FOUND;
      }
    return VFW_E_NOT_FOUND;
  }
  if (displayName.rfind(kRegistryPrefix, 0) == 0) {
    std::string rest = displayName.substr(std::strlen(kRegistryPrefix));
    DeviceCategory c;
    if (rest.rfind("video:", 0) == 0)
      c = DeviceCategory::VideoCompressor;
    else if (rest.rfind("audio:", 0) == 0)
      c = DeviceCategory::AudioCompressor;
    else
      return VFW_E_NOT_FOUND;
    rest.erase(0, 6);
    for (const RegisteredFilter &f : ReadFilterRegistry().filters)
      if (f.category == categoryGuid(c) && f.instance == rest) {
        void *p = nullptr;
        const HRESULT hr = CreateRegisteredObject(f.clsid, IID_IBaseFilter, &p);
        if (failed(hr)) return hr;
        auto *filter = static_cast<Filter *>(p);
        *out = SharedOf(filter);
        filter->Release();
        return *out ? S_OK : E_FAIL;
      }
    return VFW_E_NOT_FOUND;
  }
  FilterFactory make;
  {
    std::lock_guard<std::mutex> g(registryLock());
    for (const Registered &r : registry())
      if (r.displayName == displayName) make = r.make;
  }
  if (!make) return BindDevice(displayName, out);
  *out = make();
  return *out ? S_OK : E_FAIL;
}

std::string RegisterCategoryFilter(DeviceCategory category, const std::string &friendlyName, FilterFactory make)
{
  // Devices come from the back ends only.
  if (isDeviceCategory(category)) return std::string();
  std::lock_guard<std::mutex> g(registryLock());
  auto &r = registry();
  r.erase(std::remove_if(r.begin(), r.end(),
                         [&](const Registered &e) { return e.category == category && e.friendlyName == friendlyName; }),
          r.end());
  const std::string display = displayNameOf(category, friendlyName);
  r.push_back({category, friendlyName, display, std::move(make)});
  return display;
}

HRESULT UnregisterCategoryFilter(DeviceCategory category, const std::string &friendlyName)
{
  std::lock_guard<std::mutex> g(registryLock());
  auto &r = registry();
  const auto before = r.size();
  r.erase(std::remove_if(r.begin(), r.end(),
                         [&](const Registered &e) { return e.category == category && e.friendlyName == friendlyName; }),
          r.end());
  return r.size() == before ? VFW_E_NOT_FOUND : S_OK;
}

// --- the sources' types ---------------------------------------------------------------

MediaType rgb32Type(int width, int height, int64_t frameDuration)
{
  return videoType(MEDIASUBTYPE_RGB32, width, height, frameDuration);
}

MediaType pcm16Type(int rate, int channels, int bits)
{
  MediaType mt = pcmType(rate, channels);
  WaveFormatEx wf;
  mt.getFormat(&wf);
  wf.wBitsPerSample = uint16_t(bits);
  wf.nBlockAlign = uint16_t(channels * bits / 8);
  wf.nAvgBytesPerSec = uint32_t(rate) * wf.nBlockAlign;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  mt.lSampleSize = wf.nBlockAlign;
  return mt;
}

AVRational frameRateOfDuration(int64_t frameDuration)
{
  static constexpr AVRational kStandard[] = {{24000, 1001}, {24, 1}, {25, 1},        {30000, 1001}, {30, 1},
                                             {50, 1},       {60000, 1001}, {60, 1}, {15000, 1001}, {15, 1}};
  if (frameDuration <= 0) return AVRational{25, 1};
  for (const AVRational &r : kStandard)
    if (std::abs(double(frameDuration) - double(kUnits) * r.den / r.num) <= 1.0) return r;
  AVRational q;
  av_reduce(&q.num, &q.den, kUnits, frameDuration, 65535);
  return q;
}

// --- compressors over libavcodec ------------------------------------------------------

namespace {

constexpr long kByteStreamBlock = 65536;

struct Input {
  bool video = false;
  int width = 0, height = 0;
  int64_t frameDuration = 0;
  int rate = 0, channels = 0;
};

// What a 32-bit RGB or 16-bit PCM type describes; false for anything else.
bool readInput(const MediaType &mt, bool video, Input *in)
{
  in->video = video;
  if (video) {
    VideoInfoHeader vih;
    if (!(mt.majortype == MEDIATYPE_Video) || !(mt.subtype == MEDIASUBTYPE_RGB32) ||
        !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih))
      return false;
    in->width = vih.bmiHeader.biWidth;
    in->height = std::abs(vih.bmiHeader.biHeight);
    in->frameDuration = vih.AvgTimePerFrame;
    return vih.bmiHeader.biBitCount == 32 && in->width > 0 && in->height > 0 && in->width <= 16384 &&
           in->height <= 16384 && in->frameDuration > 0;
  }
  WaveFormatEx wf;
  if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) ||
      !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf))
    return false;
  in->rate = int(wf.nSamplesPerSec);
  in->channels = wf.nChannels;
  return wf.wFormatTag == 1 && wf.wBitsPerSample == 16 && in->rate > 0 && in->rate <= 768000 && in->channels > 0 &&
         in->channels <= 8;
}

bool lossless(AVCodecID id)
{
  const AVCodecDescriptor *d = avcodec_descriptor_get(id);
  return d && (d->props & AV_CODEC_PROP_LOSSLESS);
}

// H.264, HEVC, VP9 and AV1: what phones and browsers play is 4:2:0 at a
// constant quality; their encoders name their own quality and speed.
bool isSharingCodec(AVCodecID id)
{
  return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_VP9 || id == AV_CODEC_ID_AV1;
}

// A speed that keeps up with a capture, a good quality, and no picture held
// back for a later one: an AVI file keeps one order, the pictures'.
void setSharingOptions(AVCodecContext *c, const AVCodec *codec)
{
  c->flags &= ~AV_CODEC_FLAG_QSCALE;
  c->global_quality = 0;
  const std::string name = codec->name;
  auto set = [&](const char *key, const char *value) { av_opt_set(c->priv_data, key, value, 0); };
  if (name == "libx264") {
    set("preset", "veryfast");
    set("crf", "23");
  } else if (name == "libx265") {
    set("preset", "veryfast");
    set("crf", "28");
    // Its own log would otherwise reach the terminal.
    set("x265-params", "log-level=none:bframes=0");
  } else if (name == "libvpx-vp9") {
    set("deadline", "realtime");
    set("cpu-used", "8");
    set("crf", "32");
    set("lag-in-frames", "0");
    set("auto-alt-ref", "0");
    c->bit_rate = 0;
  } else if (name == "libaom-av1") {
    set("usage", "realtime");
    set("cpu-used", "8");
    set("crf", "32");
    set("lag-in-frames", "0");
    c->bit_rate = 0;
  }
}

// DV's picture format is its line system's: 4:1:1 at 525 lines (the
// 30000/1001 family), 4:2:0 at 625; its 4:2:2 is another format (DV50)
// that a DV player need not read.
AVPixelFormat pixelFormatFor(const AVCodec *codec, AVRational rate)
{
  if (codec->id == AV_CODEC_ID_DVVIDEO) return rate.den == 1001 ? AV_PIX_FMT_YUV411P : AV_PIX_FMT_YUV420P;
  if (isSharingCodec(codec->id)) return AV_PIX_FMT_YUV420P;
  return codec->pix_fmts ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_BGRA, 0, nullptr)
                         : AV_PIX_FMT_BGRA;
}

// The encoder opened for that input, or null when it refuses it.
AVCodecContext *openEncoder(const AVCodec *codec, const Input &in)
{
  AVCodecContext *c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  c->thread_count = 1;
  if (in.video) {
    c->width = in.width;
    c->height = in.height;
    // MPEG and DV take the standard rates only, and codecs limit the time
    // base's denominator.
    c->framerate = frameRateOfDuration(in.frameDuration);
    c->time_base = av_inv_q(c->framerate);
    c->pix_fmt = pixelFormatFor(codec, c->framerate);
    c->max_b_frames = 0;
    c->gop_size = 12;
    // A fixed quantiser where the codec has one: a bit rate depends on the
    // picture size, a good quality does not.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 3;
    if (isSharingCodec(codec->id)) setSharingOptions(c, codec);
  } else {
    c->sample_rate = in.rate;
    av_channel_layout_default(&c->ch_layout, in.channels);
    c->time_base = AVRational{1, in.rate};
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (codec->sample_fmts)
      for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S16) c->sample_fmt = *f;
    if (!lossless(codec->id)) c->bit_rate = 64000 * std::min(in.channels, 2);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  // A coder of fixed blocks (ADPCM) ignores the rate asked for; its blocks
  // set it, and the file's header must say so or its duration is wrong.
  if (!in.video && c->block_align > 0 && c->frame_size > 0 &&
      !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    c->bit_rate = int64_t(c->sample_rate) * c->block_align * 8 / c->frame_size;
  return c;
}

std::mutex &holdLock()
{
  static std::mutex m;
  return m;
}
std::function<void()> &holdHook()
{
  static std::function<void()> h;
  return h;
}

void holdPicture()
{
  std::function<void()> hold;
  {
    std::lock_guard<std::mutex> g(holdLock());
    hold = holdHook();
  }
  if (hold) hold();
}

class AvCompressor;

class CompressorIn : public BaseInputPin {
public:
  explicit CompressorIn(AvCompressor *f);
  HRESULT CheckMediaType(const MediaType &mt) override;
  HRESULT Receive(const SamplePtr &s) override;
  HRESULT EndOfStream() override;

protected:
  HRESULT CompleteConnect(Pin *) override;
  void BreakConnect() override;
  AvCompressor *m_owner;
};

class CompressorOut : public BaseOutputPin {
public:
  explicit CompressorOut(AvCompressor *f);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType &mt) override;

protected:
  void DecideBufferSize(AllocatorProperties *p) override;
  AvCompressor *m_owner;
};

// A sound compressor's output: its formats are the rates and channel counts
// its encoder takes, one of which the caller may choose before the output
// connects; the PCM the input receives is converted to it.
class AudioCompressorOut : public CompressorOut, public IAMStreamConfig {
public:
  explicit AudioCompressorOut(AvCompressor *f) : CompressorOut(f) {}
  HRESULT SetFormat(const MediaType &mt) override;
  HRESULT GetFormat(MediaType *mt) override;
  HRESULT GetNumberOfCapabilities(int *count) override;
  HRESULT GetStreamCaps(int index, MediaType *mt) override;
  using IAMStreamConfig::GetNumberOfCapabilities;
  using IAMStreamConfig::GetStreamCaps;
};

// The rates a sound encoder is tried at when it names none of its own.
constexpr int kCommonRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// The wave format block of a coded sound stream, as the AVI muxer stores it.
WaveFormatEx codedWaveFormat(const AVCodecContext *c, const Guid &subtype, int rate, int channels)
{
  WaveFormatEx wf;
  uint32_t tag = 1;
  wf.wFormatTag = subtype == MEDIASUBTYPE_PCM ? uint16_t(1) : uint16_t(isFourccGuid(subtype, &tag) ? tag : 0xFFFE);
  wf.nChannels = uint16_t(channels);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.nBlockAlign = uint16_t(std::max(0, c->block_align));
  if (c->bit_rate > 0)
    wf.nAvgBytesPerSec = uint32_t(std::min<int64_t>(UINT32_MAX, c->bit_rate / 8));
  else if (c->block_align > 0 && c->frame_size > 0)
    wf.nAvgBytesPerSec = uint32_t(int64_t(rate) * c->block_align / c->frame_size);
  return wf;
}

class AvCompressor : public CopyingFilter, public StopNotice {
public:
  AvCompressor(const AVCodec *codec, bool byteStream)
      : m_codec(codec), m_video(codec->type == AVMEDIA_TYPE_VIDEO), m_byteStream(byteStream), m_in(this)
  {
    if (m_video)
      m_out = std::make_unique<CompressorOut>(this);
    else
      m_out = std::make_unique<AudioCompressorOut>(this);
  }
  ~AvCompressor() override { close(); }
  bool video() const { return m_video; }
  const AVCodec *codec() const { return m_codec; }
  int GetPinCount() override { return 2; }
  Pin *GetPin(int n) override { return n == 0 ? static_cast<Pin *>(&m_in) : n == 1 ? m_out.get() : nullptr; }

  // What the encoder is opened for: the input's own rate and channel count
  // unless an output format was chosen.
  Input encoderInput(const Input &in) const
  {
    Input e = in;
    if (!m_video && m_chosen >= 0) {
      e.rate = m_formats[size_t(m_chosen)].rate;
      e.channels = m_formats[size_t(m_chosen)].channels;
    }
    return e;
  }

  HRESULT check(const MediaType &mt) const
  {
    Input in;
    if (!readInput(mt, m_video, &in)) return VFW_E_TYPE_NOT_ACCEPTED;
    AVCodecContext *c = openEncoder(m_codec, encoderInput(in));
    if (!c) return VFW_E_TYPE_NOT_ACCEPTED;
    avcodec_free_context(&c);
    return S_OK;
  }

  HRESULT open(const MediaType &mt)
  {
    close();
    if (!readInput(mt, m_video, &m_input)) return VFW_E_TYPE_NOT_ACCEPTED;
    m_coded = encoderInput(m_input);
    m_ctx = openEncoder(m_codec, m_coded);
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_pkt) {
      close();
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
    auto info = std::make_shared<StreamInfo>();
    avcodec_parameters_from_context(info->par, m_ctx);
    info->frameRate = m_video ? m_ctx->framerate : AVRational{0, 1};
    m_info = info;
    if (!m_video) {
      m_fifo = av_audio_fifo_alloc(m_ctx->sample_fmt, m_coded.channels, 4096);
      AVChannelLayout layout;
      av_channel_layout_default(&layout, m_input.channels);
      // The input's PCM converted to the coded rate and channel count.
      if (!m_fifo || swr_alloc_set_opts2(&m_swr, &m_ctx->ch_layout, m_ctx->sample_fmt, m_coded.rate, &layout,
                                         AV_SAMPLE_FMT_S16, m_input.rate, 0, nullptr) < 0 ||
          swr_init(m_swr) < 0) {
        close();
        return E_OUTOFMEMORY;
      }
    }
    m_samples = 0;
    return S_OK;
  }

  void close()
  {
    sws_freeContext(m_sws);
    m_sws = nullptr;
    swr_free(&m_swr);
    if (m_fifo) av_audio_fifo_free(m_fifo);
    m_fifo = nullptr;
    av_frame_free(&m_frame);
    av_packet_free(&m_pkt);
    avcodec_free_context(&m_ctx);
    m_info.reset();
    m_pending.clear();
  }

  MediaType outputType() const
  {
    MediaType mt;
    if (!m_ctx || !m_info) return mt;
    const AVCodecParameters *par = m_info->par;
    if (m_video) {
      mt = videoType(subtypeOfStream(par), m_ctx->width, m_ctx->height, m_input.frameDuration);
      VideoInfoHeader vih;
      mt.getFormat(&vih);
      vih.bmiHeader.biBitCount = 24;
      vih.bmiHeader.biSizeImage = 0;
      mt.setFormat(FORMAT_VideoInfo, vih);
      mt.bTemporalCompression = true;
    } else {
      mt = pcmType(m_coded.rate, m_coded.channels);
      mt.subtype = subtypeOfStream(par);
      WaveFormatEx wf;
      mt.getFormat(&wf);
      uint32_t tag = 1;
      if (!(mt.subtype == MEDIASUBTYPE_PCM)) wf.wFormatTag = uint16_t(isFourccGuid(mt.subtype, &tag) ? tag : 0xFFFE);
      wf.wBitsPerSample = uint16_t(std::max(0, par->bits_per_coded_sample));
      wf.nBlockAlign = uint16_t(std::max(0, par->block_align));
      wf.nAvgBytesPerSec = uint32_t(std::max<int64_t>(0, par->bit_rate / 8));
      mt.setFormat(FORMAT_WaveFormatEx, wf);
    }
    // Blocks of a byte stream all have one size; frames have their own.
    mt.bFixedSizeSamples = m_byteStream;
    mt.lSampleSize = m_byteStream ? uint32_t(kByteStreamBlock) : 0;
    mt.stream = m_info;
    return mt;
  }

  // Each run codes as a fresh compressor would: a new encoder (its count
  // of pictures, its key-picture rhythm), nothing held back for the coder,
  // and times that start again at the run's own start.
  HRESULT StartRun() override
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    m_pending.clear();
    m_samples = 0;
    m_nextStart = 0;
    m_lastPts = -1;
    if (!m_ctx) return S_OK;
    AVCodecContext *fresh = openEncoder(m_codec, m_coded);
    if (!fresh) return E_FAIL;
    avcodec_free_context(&m_ctx);
    m_ctx = fresh;
    if (m_fifo) av_audio_fifo_reset(m_fifo);
    if (m_swr) {
      swr_close(m_swr);
      if (swr_init(m_swr) < 0) return E_FAIL;
    }
    return S_OK;
  }

  // What the encoder still holds (pictures it looks ahead over) goes out
  // before the graph stops, while the filters downstream still take it.
  void BeforeStop() override
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    if (state() != FilterState::Stopped) flushEncoder();
  }

  HRESULT receive(const SamplePtr &s)
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    if (!m_ctx) return VFW_E_NOT_CONNECTED;
    uint8_t *data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (!data || size <= 0) return S_OK;
    int64_t start = 0, end = 0;
    const bool timed = s->GetTime(&start, &end) == S_OK;
    return m_video ? picture(data, size, timed ? start : m_nextStart) : sound(data, size);
  }

  HRESULT endOfStream()
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    flushEncoder();
    return m_out->ConnectedTo() ? m_out->DeliverEndOfStream() : S_OK;
  }

  long outputBufferSize() const
  {
    if (m_byteStream) return kByteStreamBlock;
    return m_video ? long(m_input.width) * m_input.height * 4 + 4096 : 65536;
  }

  CompressorOut &output() { return *m_out; }

  // --- the sound output's formats ---------------------------------------------------

  struct Format {
    int rate = 0, channels = 0;
    MediaType type;
  };

  // One format per rate and channel count (mono, stereo) the encoder opens
  // with, rates rising; worked out when first asked.
  const std::vector<Format> &formats()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_formatsMade) return m_formats;
    m_formatsMade = true;
    std::vector<int> rates;
    if (m_codec->supported_samplerates)
      for (const int *r = m_codec->supported_samplerates; *r; ++r) rates.push_back(*r);
    else
      rates.assign(std::begin(kCommonRates), std::end(kCommonRates));
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    for (int rate : rates)
      for (int channels = 1; channels <= 2; ++channels) {
        Input in;
        in.rate = rate;
        in.channels = channels;
        AVCodecContext *c = openEncoder(m_codec, in);
        if (!c) continue;
        AVCodecParameters *par = avcodec_parameters_alloc();
        if (par && avcodec_parameters_from_context(par, c) >= 0) {
          Format f;
          f.rate = rate;
          f.channels = channels;
          f.type.majortype = MEDIATYPE_Audio;
          f.type.subtype = subtypeOfStream(par);
          WaveFormatEx wf = codedWaveFormat(c, f.type.subtype, rate, channels);
          // The capability describes the sound it takes: 16-bit samples.
          wf.wBitsPerSample = 16;
          f.type.setFormat(FORMAT_WaveFormatEx, wf);
          m_formats.push_back(std::move(f));
        }
        avcodec_parameters_free(&par);
        avcodec_free_context(&c);
      }
    return m_formats;
  }

  // The listed format a type names (major type, subtype, format type, tag,
  // rate and channel count), or -1.
  int formatOf(const MediaType &mt)
  {
    WaveFormatEx want;
    if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&want))
      return -1;
    const std::vector<Format> &list = formats();
    for (size_t i = 0; i < list.size(); ++i) {
      WaveFormatEx have;
      list[i].type.getFormat(&have);
      if (list[i].type.subtype == mt.subtype && have.wFormatTag == want.wFormatTag &&
          have.nSamplesPerSec == want.nSamplesPerSec && have.nChannels == want.nChannels)
        return int(i);
    }
    return -1;
  }

  HRESULT setFormat(const MediaType &mt)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_out->ConnectedTo() || state() != FilterState::Stopped) return VFW_E_WRONG_STATE;
    const int index = formatOf(mt);
    if (index < 0) return VFW_E_INVALIDMEDIATYPE;
    const int before = m_chosen;
    m_chosen = index;
    // A connected input goes on at the new rate from here.
    if (m_in.ConnectedTo()) {
      MediaType in;
      m_in.ConnectionMediaType(&in);
      if (failed(open(in))) {
        m_chosen = before;
        open(in);
        return VFW_E_INVALIDMEDIATYPE;
      }
    }
    return S_OK;
  }

  HRESULT getFormat(MediaType *mt)
  {
    if (!mt) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_ctx) {
      *mt = outputType();
      return S_OK;
    }
    const std::vector<Format> &list = formats();
    if (list.empty()) return VFW_E_NOT_CONNECTED;
    *mt = list[size_t(m_chosen >= 0 ? m_chosen : 0)].type;
    return S_OK;
  }

private:
  // Sends on what the encoder still holds, and readies it for more.
  void flushEncoder()
  {
    if (!m_ctx) return;
    if (!m_video) flushSound();
    avcodec_send_frame(m_ctx, nullptr);
    drain();
    if (m_byteStream && !m_pending.empty()) deliverBlock(long(m_pending.size()));
    if (m_codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) {
      avcodec_flush_buffers(m_ctx);
    } else if (AVCodecContext *fresh = openEncoder(m_codec, m_coded)) {
      // An encoder that has ended takes nothing more: a new one of the
      // same settings goes on.
      avcodec_free_context(&m_ctx);
      m_ctx = fresh;
    }
  }

  HRESULT picture(const uint8_t *data, long size, int64_t start)
  {
    const int w = m_input.width, h = m_input.height;
    if (size < long(w) * h * 4) return S_OK;
    holdPicture();
    m_nextStart = start + m_input.frameDuration;
    // Made once a connection: libswscale changes the flags it was made
    // with for some formats, so a cached context would be made anew for
    // every picture.
    if (!m_sws)
      m_sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, m_ctx->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_sws) return E_FAIL;
    av_frame_unref(m_frame);
    m_frame->format = m_ctx->pix_fmt;
    m_frame->width = w;
    m_frame->height = h;
    if (av_frame_get_buffer(m_frame, 0) < 0) return E_OUTOFMEMORY;
    // The sample holds the bottom row first, in exactly as many bytes as its
    // pixels: libswscale reads it through padded rows.
    const uint8_t *src[4] = {data + size_t(w) * 4 * (h - 1), nullptr, nullptr, nullptr};
    const int srcStride[4] = {-4 * w, 0, 0, 0};
    if (!m_pad.run(m_sws, AV_PIX_FMT_BGR0, w, h, src, srcStride, m_ctx->pix_fmt, w, h, m_frame->data,
                   m_frame->linesize))
      return E_OUTOFMEMORY;
    // Each frame keeps its own time: frames that never came leave a gap.
    m_frame->pts = (start + m_input.frameDuration / 2) / m_input.frameDuration;
    if (m_frame->pts <= m_lastPts) m_frame->pts = m_lastPts + 1;
    m_lastPts = m_frame->pts;
    const int r = avcodec_send_frame(m_ctx, m_frame);
    av_frame_unref(m_frame);
    if (r < 0) return S_OK; // a frame the encoder refuses is left out
    return drain();
  }

  HRESULT sound(const uint8_t *data, long size)
  {
    const int n = int(size / (2 * m_input.channels));
    if (n <= 0) return S_OK;
    const int room = swr_get_out_samples(m_swr, n);
    if (room <= 0) return S_OK;
    av_frame_unref(m_frame);
    m_frame->format = m_ctx->sample_fmt;
    m_frame->nb_samples = room;
    av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
    if (av_frame_get_buffer(m_frame, 0) < 0) return E_OUTOFMEMORY;
    const uint8_t *in[1] = {data};
    const int got = swr_convert(m_swr, m_frame->extended_data, room, in, n);
    if (got > 0) av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(m_frame->extended_data), got);
    av_frame_unref(m_frame);
    return encodeFifo(false);
  }

  int frameSize() const
  {
    const bool variable = m_codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    return m_ctx->frame_size > 0 && !variable ? m_ctx->frame_size : 0;
  }

  HRESULT encodeFifo(bool last)
  {
    const int fixed = frameSize();
    for (;;) {
      const int have = av_audio_fifo_size(m_fifo);
      if (have <= 0) return S_OK;
      int n = fixed ? fixed : std::min(have, 4096);
      if (have < n && !last) return S_OK;
      const bool pad = have < n && !(m_codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
      if (have < n && !pad) n = have;
      av_frame_unref(m_frame);
      m_frame->format = m_ctx->sample_fmt;
      m_frame->nb_samples = n;
      av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
      if (av_frame_get_buffer(m_frame, 0) < 0) return E_OUTOFMEMORY;
      // The last frame of a codec of fixed frames is made whole with silence.
      av_samples_set_silence(m_frame->extended_data, 0, n, m_coded.channels, m_ctx->sample_fmt);
      av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(m_frame->extended_data), std::min(n, have));
      m_frame->pts = m_samples;
      m_samples += n;
      const int r = avcodec_send_frame(m_ctx, m_frame);
      av_frame_unref(m_frame);
      if (r < 0) return S_OK;
      const HRESULT hr = drain();
      if (hr != S_OK) return hr;
    }
  }

  void flushSound()
  {
    // What the converter still holds (the tail of a rate conversion).
    for (;;) {
      const int room = swr_get_out_samples(m_swr, 0);
      if (room <= 0) break;
      av_frame_unref(m_frame);
      m_frame->format = m_ctx->sample_fmt;
      m_frame->nb_samples = room;
      av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
      if (av_frame_get_buffer(m_frame, 0) < 0) break;
      const int got = swr_convert(m_swr, m_frame->extended_data, room, nullptr, 0);
      if (got > 0) av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(m_frame->extended_data), got);
      av_frame_unref(m_frame);
      if (got <= 0) break;
    }
    encodeFifo(true);
  }

  HRESULT drain()
  {
    for (;;) {
      const int r = avcodec_receive_packet(m_ctx, m_pkt);
      if (r < 0) return S_OK;
      const HRESULT hr = deliverPacket();
      av_packet_unref(m_pkt);
      if (hr != S_OK) return hr;
    }
  }

  HRESULT deliverPacket()
  {
    // (FLAC ends with a packet of side data only: no bytes to store.)
    if (!m_out->ConnectedTo() || m_pkt->size <= 0) return S_OK;
    if (m_byteStream) {
      m_pending.insert(m_pending.end(), m_pkt->data, m_pkt->data + m_pkt->size);
      while (long(m_pending.size()) >= kByteStreamBlock) {
        const HRESULT hr = deliverBlock(kByteStreamBlock);
        if (hr != S_OK) return hr;
      }
      return S_OK;
    }
    SamplePtr out;
    HRESULT hr = m_out->GetDeliveryBuffer(&out, m_pkt->size);
    if (failed(hr)) return hr;
    std::memcpy(out->data(), m_pkt->data, size_t(m_pkt->size));
    out->SetActualDataLength(m_pkt->size);
    const int64_t pts = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts;
    if (pts != AV_NOPTS_VALUE) {
      const int64_t start = av_rescale_q(pts, m_ctx->time_base, AVRational{1, int(kUnits)});
      const int64_t end =
          start + std::max<int64_t>(1, av_rescale_q(std::max<int64_t>(1, m_pkt->duration), m_ctx->time_base,
                                                    AVRational{1, int(kUnits)}));
      out->SetTime(&start, &end);
    }
    out->SetSyncPoint(m_pkt->flags & AV_PKT_FLAG_KEY);
    return m_out->Deliver(out);
  }

  HRESULT deliverBlock(long n)
  {
    SamplePtr out;
    HRESULT hr = m_out->GetDeliveryBuffer(&out, n);
    if (failed(hr)) return hr;
    std::memcpy(out->data(), m_pending.data(), size_t(n));
    out->SetActualDataLength(n);
    m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    return m_out->Deliver(out);
  }

  const AVCodec *m_codec;
  bool m_video, m_byteStream;
  CompressorIn m_in;
  std::unique_ptr<CompressorOut> m_out;
  Input m_input; // what the input pin receives
  Input m_coded; // what the encoder codes
  std::vector<Format> m_formats;
  bool m_formatsMade = false;
  int m_chosen = -1; // the format chosen for the output, -1 for the input's own
  AVCodecContext *m_ctx = nullptr;
  AVFrame *m_frame = nullptr;
  AVPacket *m_pkt = nullptr;
  SwsContext *m_sws = nullptr;
  pixelscale::PaddedScale m_pad;
  SwrContext *m_swr = nullptr;
  AVAudioFifo *m_fifo = nullptr;
  std::shared_ptr<StreamInfo> m_info;
  std::mutex m_streamLock; // the streaming thread's coding against a stop's flush
  std::vector<uint8_t> m_pending; // byte stream not yet sent
  int64_t m_samples = 0, m_nextStart = 0, m_lastPts = -1;
};

CompressorIn::CompressorIn(AvCompressor *f) : BaseInputPin(f, "Input"), m_owner(f) {}

HRESULT CompressorIn::CheckMediaType(const MediaType &mt) { return m_owner->check(mt); }

HRESULT CompressorIn::CompleteConnect(Pin *) { return m_owner->open(m_mt); }

void CompressorIn::BreakConnect()
{
  BaseInputPin::BreakConnect();
  if (Pin *other = m_owner->output().ConnectedTo()) {
    other->Disconnect();
    m_owner->output().Disconnect();
  }
  m_owner->close();
}

HRESULT CompressorIn::Receive(const SamplePtr &s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

HRESULT CompressorIn::EndOfStream() { return m_owner->endOfStream(); }

CompressorOut::CompressorOut(AvCompressor *f) : BaseOutputPin(f, "Output"), m_owner(f) {}

HRESULT AudioCompressorOut::SetFormat(const MediaType &mt) { return m_owner->setFormat(mt); }

HRESULT AudioCompressorOut::GetFormat(MediaType *mt) { return m_owner->getFormat(mt); }

HRESULT AudioCompressorOut::GetNumberOfCapabilities(int *count)
{
  if (!count) return E_POINTER;
  *count = int(m_owner->formats().size());
  return S_OK;
}

// Each capability's record is the one its type implies: one rate, one
// channel count, 16-bit samples.
HRESULT AudioCompressorOut::GetStreamCaps(int index, MediaType *mt)
{
  if (!mt) return E_POINTER;
  const auto &list = m_owner->formats();
  if (index < 0) return E_INVALIDARG;
  if (size_t(index) >= list.size()) return S_FALSE;
  *mt = list[size_t(index)].type;
  return S_OK;
}

std::vector<MediaType> CompressorOut::EnumMediaTypes()
{
  MediaType mt = m_owner->outputType();
  if (mt.majortype.isNull()) return {};
  return {mt};
}

HRESULT CompressorOut::CheckMediaType(const MediaType &mt)
{
  const MediaType own = m_owner->outputType();
  return !own.majortype.isNull() && own.majortype == mt.majortype && own.subtype == mt.subtype ? S_OK : S_FALSE;
}

void CompressorOut::DecideBufferSize(AllocatorProperties *p)
{
  p->cBuffers = 2;
  p->cbBuffer = m_owner->outputBufferSize();
}

} // namespace

std::string VideoCompressorRefusal(Filter *compressor, int width, int height, int64_t frameDuration)
{
  auto *c = dynamic_cast<AvCompressor *>(compressor);
  if (!c || !c->video() || width <= 0 || height <= 0 || frameDuration <= 0) return std::string();
  auto opens = [&](int w, int h, int64_t frame) {
    Input in;
    in.video = true;
    in.width = w;
    in.height = h;
    in.frameDuration = frame;
    AVCodecContext *ctx = openEncoder(c->codec(), in);
    const bool opened = ctx != nullptr;
    avcodec_free_context(&ctx);
    return opened;
  };
  if (opens(width, height, frameDuration)) return std::string();
  char text[512];
  const double rate = double(kUnits) / double(frameDuration);
  // The picture sizes of television and of video calls it might take.
  static const int kSizes[][2] = {{128, 96},  {176, 120}, {176, 144}, {320, 240}, {352, 240}, {352, 288},
                                  {640, 480}, {704, 480}, {704, 576}, {720, 480}, {720, 576}};
  std::string sizes;
  int count = 0;
  for (const auto &s : kSizes)
    if (opens(s[0], s[1], frameDuration)) {
      std::snprintf(text, sizeof text, "%s%d x %d", count ? ", " : "", s[0], s[1]);
      sizes += text;
      ++count;
    }
  if (count)
    std::snprintf(text, sizeof text, "takes pictures of %s only, not %d x %d", sizes.c_str(), width, height);
  else if (opens(width, height, kUnits / 25))
    std::snprintf(text, sizeof text, "takes no %.2f frames per second", rate);
  else
    std::snprintf(text, sizeof text, "takes no pictures of %d x %d at %.2f frames per second", width, height, rate);
  return text;
}

void SetCompressorHold(std::function<void()> hold)
{
  std::lock_guard<std::mutex> g(holdLock());
  holdHook() = std::move(hold);
}

FilterPtr CreateAvCompressor(const std::string &encoderName, bool byteStream)
{
  const AVCodec *c = avcodec_find_encoder_by_name(encoderName.c_str());
  if (!c || (c->type != AVMEDIA_TYPE_VIDEO && c->type != AVMEDIA_TYPE_AUDIO)) return nullptr;
  return std::make_shared<AvCompressor>(c, byteStream);
}

} // namespace fg
