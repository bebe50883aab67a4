// The file source, the splitters over libavformat's demuxers and the DV
// splitter, with the media types they offer.
//
// A splitter runs one streaming thread while it is paused or running: it
// reads packets and pushes each into the output pin of its stream, where the
// downstream filters decode it in the same thread. The thread stops when the
// file ends (after passing end of stream on), when every connected pin
// refuses samples, or when the filter stops or seeks.
#include "internal.h"
#include "klcapture.h"
#include "klnormalprio.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

// The DV frame splitter of libavformat, which its AVI and DV demuxers share.
extern "C" {
// These entries are internal to libavformat and come with no public header, so they are declared
// by hand. They have C linkage, which means a changed parameter list would still link; the version
// assertion below is what catches an upgrade.
struct DVDemuxContext;
DVDemuxContext* avpriv_dv_init_demux(AVFormatContext* s);
int avpriv_dv_produce_packet(DVDemuxContext* c, AVPacket* pkt, uint8_t* buf, int buf_size, int64_t pos);
int avpriv_dv_get_packet(DVDemuxContext* c, AVPacket* pkt);
}
static_assert(LIBAVFORMAT_VERSION_MAJOR == 59, "the DV frame splitter's entries are those of libavformat 59");

namespace fg {

// Shares its middle fields with the GUIDs of codecIdGuid but differs in the last eight bytes, so
// codecOfSubtype doesn't take it for a codec number.
const Guid MEDIASUBTYPE_OtherStream = Guid{0x4d524f46, 0x4156, 0x4344, {'s', 't', 'r', 'e', 'a', 'm', 0, 0}};

// Wraps a libavcodec codec number in a GUID for streams that have no usable RIFF tag. The number
// sits in the first field, and the rest marks the family that codecOfSubtype recognizes.
Guid codecIdGuid(int codecId) { return Guid{uint32_t(codecId), 0x4156, 0x4344, {'c', 'o', 'd', 'e', 'c', 0, 0, 0}}; }

// The reverse of subtypeOfStream for tagged and numbered subtypes: the private family gives its
// codec number back directly, a FOURCC GUID is looked up in the RIFF table of the given kind, and
// anything else is AV_CODEC_ID_NONE.
int codecOfSubtype(const Guid& subtype, bool video)
{
  const Guid family = codecIdGuid(0);
  if (subtype.d2 == family.d2 && subtype.d3 == family.d3 && std::memcmp(subtype.d4, family.d4, 8) == 0)
    return int(subtype.d1);
  uint32_t code = 0;
  if (!isFourccGuid(subtype, &code)) return AV_CODEC_ID_NONE;
  // The lookup takes a list of tables that ends with a null pointer, hence the second element.
  const AVCodecTag* const tags[] = {video ? avformat_get_riff_video_tags() : avformat_get_riff_audio_tags(), nullptr};
  return av_codec_get_id(tags, code);
}

uint32_t extraAviVideoTag(int codecId) { return codecId == AV_CODEC_ID_HEVC ? fourcc("HEVC") : 0; }

// Prefers the subtype other filters know, a fixed GUID or the RIFF tag, and falls back on the
// codec number, so a stream without a tag still gets a subtype that codecOfSubtype can resolve.
Guid subtypeOfStream(const AVCodecParameters* par)
{
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (par->codec_id == AV_CODEC_ID_PCM_S16LE) return MEDIASUBTYPE_PCM;
    const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
    unsigned tag = 0;
    // Tag 1 also stands for PCM of other widths: those go by codec number.
    if (av_codec_get_tag2(tags, par->codec_id, &tag) && tag > 1) return fourccGuid(tag);
    return codecIdGuid(par->codec_id);
  }
  // Raw video goes by number before the tag lookup, since one codec id covers many pixel layouts
  // and a tag would name just one of them.
  if (par->codec_id == AV_CODEC_ID_RAWVIDEO) return codecIdGuid(par->codec_id);
  if (par->codec_id == AV_CODEC_ID_DVVIDEO) return MEDIASUBTYPE_dvsd;
  const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
  unsigned tag = 0;
  if (av_codec_get_tag2(tags, par->codec_id, &tag) && tag) return fourccGuid(tag);
  return codecIdGuid(par->codec_id);
}

// Describes uncompressed pictures. Bits per pixel follow from the subtype, 16 unless it is one of
// the RGB or I420 types, and rows are padded to 4 bytes: 5 pixels at 24 bits are 15 bytes, stored
// as 16. Callers with compressed streams overwrite the size fields afterwards.
MediaType videoType(const Guid& subtype, int width, int height, int64_t frameDuration)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  VideoInfoHeader vih;
  vih.rcSource = vih.rcTarget = Rect{0, 0, width, height};
  vih.AvgTimePerFrame = frameDuration;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  int bits = 16;
  if (subtype == MEDIASUBTYPE_RGB32)
    bits = 32;
  else if (subtype == MEDIASUBTYPE_RGB24)
    bits = 24;
  else if (subtype == MEDIASUBTYPE_I420)
    bits = 12;
  vih.bmiHeader.biBitCount = uint16_t(bits);
  uint32_t code = 0;
  // The 24 and 32 bit types are plain RGB; the others carry their FOURCC here, or 0 when the
  // subtype isn't one.
  vih.bmiHeader.biCompression = bits != 16 && bits != 12 ? BI_RGB : (isFourccGuid(subtype, &code) ? code : 0);
  // Rows of whole 32-bit words, as the bitmap header counts them.
  vih.bmiHeader.biSizeImage = uint32_t(((int64_t(width) * bits + 31) / 32) * 4 * height);
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = vih.bmiHeader.biSizeImage;
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

// Describes interleaved 16-bit sound. The block size is 2 bytes a channel, so 48000 Hz stereo has
// 4-byte blocks and 192,000 bytes a second.
MediaType pcmType(int rate, int channels)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = uint16_t(channels);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = uint16_t(channels * 2);
  wf.nAvgBytesPerSec = uint32_t(rate) * wf.nBlockAlign;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = wf.nBlockAlign;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

namespace {

// The type a splitter's pin offers for a stream; majortype null when the
// stream is of no use here.
MediaType streamType(AVStream* st, bool interleavedDv, AVCodecParameters* dvAudio)
{
  MediaType mt;
  const AVCodecParameters* par = st->codecpar;
  auto info = std::make_shared<StreamInfo>();
  if (avcodec_parameters_copy(info->par, par) < 0) return mt;
  // The average rate is preferred; where the demuxer has none, its estimated base rate stands in.
  info->frameRate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (interleavedDv) {
    mt.majortype = MEDIATYPE_Interleaved;
    mt.subtype = MEDIASUBTYPE_dvsd;
    mt.formattype = FORMAT_None;
    if (dvAudio) {
      info->dvAudio = avcodec_parameters_alloc();
      if (info->dvAudio) avcodec_parameters_copy(info->dvAudio, dvAudio);
    }
  } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (par->width <= 0 || par->height <= 0) return mt;
    const AVRational fr = info->frameRate;
    const int64_t d = fr.num > 0 && fr.den > 0 ? av_rescale(kUnits, fr.den, fr.num) : 0;
    mt = videoType(subtypeOfStream(par), par->width, par->height, d);
    VideoInfoHeader vih;
    mt.getFormat(&vih);
    // videoType filled in the numbers of an uncompressed picture. A packet's size varies, so the
    // fixed size goes and the depth is the one the container states, or 0 when it states none.
    vih.bmiHeader.biBitCount = uint16_t(std::max(0, par->bits_per_coded_sample));
    vih.bmiHeader.biSizeImage = 0;
    mt.bFixedSizeSamples = false;
    mt.bTemporalCompression = true;
    mt.lSampleSize = 0;
    mt.setFormat(FORMAT_VideoInfo, vih);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    const int channels = par->ch_layout.nb_channels;
    if (channels <= 0 || par->sample_rate <= 0) return mt;
    mt = pcmType(par->sample_rate, channels);
    mt.subtype = subtypeOfStream(par);
    // For 16-bit PCM the block built by pcmType already fits. Other codecs get the container's own
    // figures, with negative values raised to 0 before they are stored in unsigned fields.
    if (!(mt.subtype == MEDIASUBTYPE_PCM)) {
      WaveFormatEx wf;
      mt.getFormat(&wf);
      uint32_t tag = 0;
      // A subtype made from a codec number holds no wave tag, so it gets a fixed marker value; the
      // codec is then found through the subtype, not the tag.
      wf.wFormatTag = uint16_t(isFourccGuid(mt.subtype, &tag) ? tag : 0xFFFE);
      wf.wBitsPerSample = uint16_t(std::max(0, par->bits_per_coded_sample));
      wf.nBlockAlign = uint16_t(std::max(0, par->block_align));
      wf.nAvgBytesPerSec = uint32_t(std::max<int64_t>(0, par->bit_rate / 8));
      mt.setFormat(FORMAT_WaveFormatEx, wf);
      mt.bFixedSizeSamples = false;
    }
  } else {
    return mt;
  }
  // The codec parameters travel with the type, so a downstream filter gets what the format block
  // can't hold. Earlier returns leave the major type null, which openFile takes as a stream to
  // skip.
  mt.stream = info;
  return mt;
}

// Converts a time stamp from a stream's time base to 100 ns units: 75 in a base of 1/25 is 3
// seconds, 30,000,000.
int64_t toUnits(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, int(kUnits)}); }

// True when an AVI file's stream headers name an interleaved DV stream
// ("strh" of type "iavs"): such a stream leaves the AVI splitter whole.
bool hasInterleavedDv(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  // Only the first 65536 bytes are searched, as the stream headers stand near the front of an AVI
  // file. A shorter file just shrinks the buffer to what was read.
  std::string head(65536, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  // After "strh" come 4 bytes of chunk size, so the stream type stands 8 bytes in. The length test
  // keeps the comparison inside the buffer when a match lies at its very end.
  for (size_t at = head.find("strh"); at != std::string::npos; at = head.find("strh", at + 4))
    if (at + 12 <= head.size() && head.compare(at + 8, 4, "iavs") == 0) return true;
  return false;
}

class Splitter;

class SplitterInput : public BaseInputPin {
public:
  SplitterInput(Splitter* f);
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  void BreakConnect() override;
  Splitter* m_owner;
};

class SplitterOutput : public BaseOutputPin {
public:
  SplitterOutput(Filter* f, std::string name, MediaType mt, int stream)
      : BaseOutputPin(f, std::move(name)), m_type(std::move(mt)), m_stream(stream)
  {
  }
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // The format block isn't compared, so a peer may propose the same subtype with other details.
    return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : S_FALSE;
  }
  int stream() const { return m_stream; }
  bool refused = false; // the downstream filter wants no more samples

protected:
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 4;
    // Compressed types have a sample size of 0, so the 4096 is what they start from; deliver
    // states the size of its packet when it asks for a buffer.
    p->cbBuffer = std::max<long>(4096, long(m_type.lSampleSize));
  }

private:
  MediaType m_type;
  int m_stream;
};

class Splitter : public Filter, public Seekable {
public:
  explicit Splitter(SystemFilter kind) : m_kind(kind), m_input(this) {}
  // The thread reads from the demuxer and delivers through the output pins, so it has to end
  // before closeFile destroys both.
  ~Splitter() override
  {
    stopThread();
    closeFile();
  }

  int GetPinCount() override { return 1 + int(m_outputs.size()); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_input;
    return n > 0 && n <= int(m_outputs.size()) ? m_outputs[size_t(n - 1)].get() : nullptr;
  }

  // Sorts byte streams among the splitter kinds. The default branch takes whatever has a subtype
  // and is neither AVI nor WAVE; the null subtype, which byteStreamSubtype gives for an unreadable
  // file, is refused by all of them.
  bool takes(const Guid& subtype) const
  {
    const bool wave = subtype == MEDIASUBTYPE_WAVE;
    switch (m_kind) {
    case SystemFilter::AviSplitter:
      return subtype == MEDIASUBTYPE_Avi;
    case SystemFilter::WAVEParser:
      return wave;
    default:
      return !subtype.isNull() && !wave && !(subtype == MEDIASUBTYPE_Avi);
    }
  }

  // Opens the demuxer; false when the file is not one this splitter reads.
  bool openDemuxer()
  {
    // On failure libavformat frees the context and leaves m_fmt null, so there is nothing to close
    // here.
    if (avformat_open_input(&m_fmt, m_path.c_str(), nullptr, nullptr) < 0) return false;
    const std::string name = m_fmt->iformat->name;
    const bool avi = name == "avi";
    const bool wave = name == "wav";
    const bool fits = m_kind == SystemFilter::AviSplitter  ? avi
                      : m_kind == SystemFilter::WAVEParser ? wave
                                                           : !avi && !wave;
    // The demuxer that recognized the file decides, not the subtype it was offered under. The test
    // for the right kind comes first, because probing the streams may read a good part of the
    // file.
    if (!fits || avformat_find_stream_info(m_fmt, nullptr) < 0) {
      avformat_close_input(&m_fmt);
      return false;
    }
    return true;
  }

  // Runs when the input pin connects: replaces whatever was open, then makes one output pin for
  // each stream streamType can describe. Any failure ends in closeFile, so no half-built set of
  // pins remains.
  HRESULT openFile(const std::string& path)
  {
    closeFile();
    m_path = path;
    if (!openDemuxer()) {
      closeFile();
      return VFW_E_UNSUPPORTED_STREAM;
    }
    // Each stream's times count from its own first time: a picture stream
    // that starts after the sound still has its first frame at 0.
    const int64_t fileStart = m_fmt->start_time != AV_NOPTS_VALUE ? m_fmt->start_time * (kUnits / AV_TIME_BASE) : 0;
    // A stream that doesn't state its first time falls back on the start of the file, or on 0 if
    // that is unknown too.
    m_startOffset.assign(m_fmt->nb_streams, fileStart);
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
      if (m_fmt->streams[i]->start_time != AV_NOPTS_VALUE)
        m_startOffset[i] = toUnits(m_fmt->streams[i]->start_time, m_fmt->streams[i]->time_base);
    const bool dv = std::string(m_fmt->iformat->name) == "avi" && hasInterleavedDv(path);
    AVCodecParameters* dvAudio = nullptr;
    // For interleaved DV the first audio stream isn't given a pin of its own; its parameters are
    // attached to the video type, so the DV splitter knows which sound to offer.
    if (dv)
      for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
        if (m_fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && !dvAudio)
          dvAudio = m_fmt->streams[i]->codecpar;
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
      AVStream* st = m_fmt->streams[i];
      const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
      if (dv && !video) continue; // its sound travels inside the DV frames
      const MediaType mt = streamType(st, dv && video && st->codecpar->codec_id == AV_CODEC_ID_DVVIDEO, dvAudio);
      if (mt.majortype.isNull()) continue;
      char pinName[32];
      std::snprintf(pinName, sizeof pinName, "Stream %02u", i);
      // The pin keeps the stream's index in the file, because skipped streams make pin numbers and
      // stream numbers differ.
      m_outputs.push_back(std::make_unique<SplitterOutput>(this, pinName, mt, int(i)));
    }
    if (m_outputs.empty()) {
      closeFile();
      return VFW_E_UNSUPPORTED_STREAM;
    }
    m_segStart = 0;
    return S_OK;
  }

  // Both ends of a connection are released before the pins are destroyed, or the peer would keep a
  // pointer to a dead pin. Calling this with nothing open does no harm: the list and queue are
  // empty and closing a null context is allowed.
  void closeFile()
  {
    for (auto& p : m_outputs)
      if (Pin* other = p->ConnectedTo()) {
        other->Disconnect();
        p->Disconnect();
      }
    m_outputs.clear();
    clearQueue();
    avformat_close_input(&m_fmt);
  }

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const HRESULT hr = Filter::Pause();
    if (failed(hr)) return hr;
    // A thread that has run to the end of the file remains joinable until it is joined, so another
    // Pause doesn't start a second one. After Stop or a seek the thread object is empty and a new
    // one can begin.
    if (!m_thread.joinable() && m_fmt) startThread();
    return S_OK;
  }

  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // The join happens with the filter's lock held, so nothing the streaming thread runs may wait
    // for that lock.
    stopThread();
    return Filter::Stop();
  }

  // Gives the longest duration among the connected streams, in 100 ns units, and 0 when none is
  // connected or none is known. A stream without its own duration counts with that of the file.
  HRESULT GetDuration(int64_t* duration) override
  {
    if (!duration) return E_POINTER;
    if (!m_fmt) return VFW_E_NOT_CONNECTED;
    int64_t best = 0;
    for (auto& p : m_outputs) {
      if (!p->ConnectedTo()) continue;
      const AVStream* st = m_fmt->streams[p->stream()];
      int64_t d = 0;
      if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        d = toUnits(st->duration, st->time_base);
      else if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0)
        d = m_fmt->duration * (kUnits / AV_TIME_BASE);
      best = std::max(best, d);
    }
    *duration = best;
    return S_OK;
  }

  // Stops the thread, moves the demuxer and starts a new thread if the filter was streaming. The
  // members used by both sides are changed only while no thread is running.
  HRESULT SeekTo(int64_t position) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_fmt) return VFW_E_NOT_CONNECTED;
    const bool streaming = state() != FilterState::Stopped;
    if (m_thread.joinable()) {
      // Releases whatever waits downstream, so that the thread ends.
      m_stop = true;
      for (auto& p : m_outputs)
        if (p->ConnectedTo()) p->DeliverBeginFlush();
      // The stop flag is set before the flush, so that a thread released from a wait downstream
      // finds it and doesn't deliver the next packet. The flush may end only after the join, when
      // no old sample can follow it.
      m_thread.join();
      for (auto& p : m_outputs)
        if (p->ConnectedTo()) p->DeliverEndFlush();
    }
    // Seeks on the first connected stream, to the key frame at or before
    // the position; samples before it reach the decoders with times below 0.
    int stream = -1;
    for (auto& p : m_outputs)
      if (p->ConnectedTo()) {
        stream = p->stream();
        break;
      }
    // With no output connected there is nothing to position, so only the segment start changes.
    HRESULT hr = stream >= 0 ? seekStream(stream, position) : S_OK;
    if (succeeded(hr)) {
      m_segStart = position;
      m_newSegment = true;
    }
    // Restarted even when the seek failed. If the file couldn't be reopened either, the thread
    // finds no demuxer and sends the end of stream, so downstream filters aren't left waiting.
    if (streaming) startThread();
    return hr;
  }

private:
  // Moves the demuxer to the key packet of `stream` at or before the
  // position, the packets read on the way (of other streams, and that key
  // packet) queued for the streaming thread. Demuxers without an index may
  // land past the key packet, or on one after the position: the search then
  // starts further back, and at the beginning the file is opened afresh, so
  // the packets are exactly those of a first reading.
  HRESULT seekStream(int stream, int64_t position)
  {
    // Packets left from an earlier seek belong to the old position and would otherwise be
    // delivered first.
    clearQueue();
    const AVRational units{1, int(kUnits)};
    // The step back is 0, then half a second, then doubles. For a position of 3 s the targets are
    // 3, 2.5, 2 and 1 s; the next, at -1 s, leads to reopening the file. The doubling keeps the
    // number of attempts small in long files.
    for (int64_t back = 0;; back = back ? back * 2 : kUnits / 2) {
      const int64_t target = position - back;
      if (target <= 0) return reopen() ? S_OK : E_FAIL;
      const AVStream* st = m_fmt->streams[stream];
      // Rounded down: the unit that holds the position, never the next one.
      const int64_t ts = av_rescale_q_rnd(target + m_startOffset[size_t(stream)], units, st->time_base, AV_ROUND_DOWN);
      // The second call serves demuxers that refuse the first; its upper limit is the target, so
      // it too may not land later. If both fail at the position itself the seek is reported as
      // failed, while a failure further back falls through to the start of the file.
      if (av_seek_frame(m_fmt, stream, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
          avformat_seek_file(m_fmt, stream, INT64_MIN, ts, ts, 0) < 0)
        return back == 0 ? E_FAIL : (reopen() ? S_OK : E_FAIL);
      // The limit keeps one attempt from reading a whole file that has no key packet near; when it
      // is reached, the search goes on from further back.
      for (int n = 0; n < kReadAhead; ++n) {
        AVPacket* pkt = av_packet_alloc();
        if (!pkt) return E_OUTOFMEMORY;
        if (av_read_frame(m_fmt, pkt) < 0) {
          // Past the end: what was read goes, then the end of the stream.
          av_packet_free(&pkt);
          return S_OK;
        }
        // Packets of other streams are kept in reading order, since the demuxer won't give them
        // again once the key packet has been found behind them.
        if (pkt->stream_index != stream) {
          m_queue.push_back(pkt);
          continue;
        }
        if (!(pkt->flags & AV_PKT_FLAG_KEY)) {
          av_packet_free(&pkt); // nothing decodes from here
          continue;
        }
        const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        // A key packet without a time can't be judged and is accepted. One later than the position
        // is no use, because the pictures between would be missing: it is dropped and the loop
        // steps further back.
        if (t == AV_NOPTS_VALUE || toUnits(t, st->time_base) - m_startOffset[size_t(stream)] <= position) {
          m_queue.push_back(pkt);
          return S_OK;
        }
        av_packet_free(&pkt);
        break;
      }
      // The next attempt reads these packets again from an earlier point, so keeping them would
      // deliver them twice.
      clearQueue();
    }
  }

  bool reopen()
  {
    clearQueue();
    const unsigned streams = m_fmt ? m_fmt->nb_streams : 0;
    avformat_close_input(&m_fmt);
    // The same file gives the same streams; anything else is a failure.
    if (!openDemuxer()) return false;
    // The output pins and m_startOffset are indexed by stream number, so a different count would
    // make them point at wrong or absent streams.
    if (m_fmt->nb_streams != streams) {
      avformat_close_input(&m_fmt);
      return false;
    }
    return true;
  }

  void clearQueue()
  {
    for (AVPacket* p : m_queue) av_packet_free(&p);
    m_queue.clear();
  }

  static constexpr int kReadAhead = 4096; // packets a seek reads looking for a key packet

  void startThread()
  {
    m_stop = false;
    // A pin that refused samples earlier gets another chance with each start, as its downstream
    // filter may want data again after a stop or seek.
    for (auto& p : m_outputs) p->refused = false;
    // The graph is one per media record, shared by the preview and the
    // render workers: the thread takes the program's normal priority, not
    // that of whoever starts or seeks it, for the preview reads on through it.
    KLAtNormalPriority([this] { m_thread = std::thread([this] { stream(); }); });
  }

  void stopThread()
  {
    // Joining a thread object that holds no thread would throw, so the call is a no-op when
    // nothing was started.
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_thread.join();
  }

  // The body of the streaming thread. It takes queued packets first, then reads the file, and
  // hands each packet to the connected pin of its stream, until the file ends, the pins all refuse
  // or m_stop is set.
  void stream()
  {
    if (!m_fmt) {
      // The file could not be opened again after a seek: nothing more comes.
      for (auto& p : m_outputs)
        if (p->ConnectedTo()) p->DeliverEndOfStream();
      return;
    }
    if (m_newSegment) {
      m_newSegment = false;
      // The segment starts at 0 and not at the seek position, because deliver subtracts m_segStart
      // from each time stamp.
      for (auto& p : m_outputs)
        if (p->ConnectedTo()) p->DeliverNewSegment(0, INT64_MAX, 1.0);
      m_discontinuity = true;
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return;
    // Indexed by stream number; streams without a connected pin stay null and their packets are
    // read and dropped. The table is built once, so connections must not change while the thread
    // runs.
    std::vector<SplitterOutput*> byStream(m_fmt->nb_streams, nullptr);
    for (auto& p : m_outputs)
      if (p->ConnectedTo()) byStream[size_t(p->stream())] = p.get();
    while (!m_stop) {
      int r = 0;
      // What seekStream read ahead precedes the demuxer's current place in the file, so the queue
      // has to be empty before reading goes on. The packet's data moves to pkt and the emptied
      // shell is freed.
      if (!m_queue.empty()) {
        av_packet_move_ref(pkt, m_queue.front());
        av_packet_free(&m_queue.front());
        m_queue.pop_front();
      } else {
        r = av_read_frame(m_fmt, pkt);
      }
      // The demuxer has nothing ready yet, which isn't the end of the file; the loop condition is
      // tested before the next try, so a stop still gets through.
      if (r == AVERROR(EAGAIN)) continue;
      if (r < 0) {
        // The end of a stream that a seek or stop is cutting off is no end.
        if (!m_stop)
          for (auto& p : m_outputs)
            if (p->ConnectedTo() && !p->refused) p->DeliverEndOfStream();
        break;
      }
      SplitterOutput* out = pkt->stream_index >= 0 && size_t(pkt->stream_index) < byStream.size()
                                ? byStream[size_t(pkt->stream_index)]
                                : nullptr;
      if (out && !out->refused && pkt->size > 0) {
        // Any answer but S_OK closes the pin for the rest of this run, whether it is a refusal or
        // an error.
        if (deliver(out, pkt) != S_OK) out->refused = true;
        bool anyOpen = false;
        for (SplitterOutput* p : byStream) anyOpen |= p && !p->refused;
        // Once no connected pin takes samples, reading on would only go through the rest of the
        // file for nothing. This exit sends no end of stream.
        if (!anyOpen) {
          av_packet_unref(pkt);
          break;
        }
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }

  // Copies one packet into a buffer of the output pin and sends it on in this thread, so it
  // returns when the downstream filters have dealt with the sample.
  HRESULT deliver(SplitterOutput* out, const AVPacket* pkt)
  {
    SamplePtr s;
    HRESULT hr = out->GetDeliveryBuffer(&s, pkt->size);
    if (failed(hr)) return hr;
    std::memcpy(s->data(), pkt->data, size_t(pkt->size));
    s->SetActualDataLength(pkt->size);
    const AVStream* st = m_fmt->streams[pkt->stream_index];
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE) {
      // Three times are combined: the packet's own, less the stream's first time, less the last
      // seek position. A packet at 3 s in a stream that starts at 0, after a seek to 2 s, gets
      // 10,000,000; one at 1.5 s gets -5,000,000 and serves decoding only.
      const int64_t start = toUnits(ts, st->time_base) - m_startOffset[size_t(pkt->stream_index)] - m_segStart;
      // A sample lasts at least one unit, so its end lies after its start even when the packet has
      // no duration or one that rounds to nothing.
      const int64_t end = start + (pkt->duration > 0 ? std::max<int64_t>(1, toUnits(pkt->duration, st->time_base)) : 1);
      s->SetTime(&start, &end);
    }
    s->SetSyncPoint(pkt->flags & AV_PKT_FLAG_KEY);
    s->SetDiscontinuity(m_discontinuity);
    m_discontinuity = false;
    return out->Deliver(s);
  }

  SystemFilter m_kind;
  SplitterInput m_input;
  std::vector<std::unique_ptr<SplitterOutput>> m_outputs;
  AVFormatContext* m_fmt = nullptr;
  std::string m_path;
  std::deque<AVPacket*> m_queue;      // packets a seek read ahead
  std::vector<int64_t> m_startOffset; // each stream's first time, 100 ns
  int64_t m_segStart = 0;             // where the last seek went
  bool m_newSegment = false, m_discontinuity = true;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

SplitterInput::SplitterInput(Splitter* f) : BaseInputPin(f, "Input"), m_owner(f) {}

HRESULT SplitterInput::CheckMediaType(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Stream && m_owner->takes(mt.subtype) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT SplitterInput::CompleteConnect(Pin* connector)
{
  // The splitter reads the file through libavformat by its path, and no bytes pass over this
  // connection. The upstream filter therefore has to be a FileSource, the class that can name the
  // path.
  auto* src = dynamic_cast<FileSource*>(connector->GetFilter());
  if (!src) return VFW_E_TYPE_NOT_ACCEPTED;
  return m_owner->openFile(src->path());
}

void SplitterInput::BreakConnect()
{
  BaseInputPin::BreakConnect();
  m_owner->closeFile();
}

// --- the file source -------------------------------------------------------------

class SourcePin : public BaseOutputPin {
public:
  SourcePin(Filter* f, const Guid& subtype) : BaseOutputPin(f, "Output")
  {
    m_type.majortype = MEDIATYPE_Stream;
    m_type.subtype = subtype;
    m_type.formattype = FORMAT_None;
  }
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // Compares with the subtype of the current path, so the pin offers and accepts exactly one
    // type.
    return mt.majortype == MEDIATYPE_Stream && mt.subtype == m_type.subtype ? S_OK : S_FALSE;
  }
  void setSubtype(const Guid& subtype) { m_type.subtype = subtype; }

protected:
  void DecideBufferSize(AllocatorProperties* p) override { p->cBuffers = 1; }

private:
  MediaType m_type;
};

// Opens the file just long enough to learn which demuxer takes it, and maps the names known here
// to their stream subtypes. A file libavformat can't open yields the null GUID; a readable one of
// another kind gets the catch-all subtype, which the general splitter accepts.
Guid byteStreamSubtype(const std::string& path)
{
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return GUID_NULL;
  const std::string name = fmt->iformat->name;
  avformat_close_input(&fmt);
  if (name == "avi") return MEDIASUBTYPE_Avi;
  if (name == "wav") return MEDIASUBTYPE_WAVE;
  if (name == "aiff") return MEDIASUBTYPE_AIFF;
  if (name == "au") return MEDIASUBTYPE_AU;
  if (name == "mpeg") return MEDIASUBTYPE_MPEG1System;
  if (name == "mpegvideo") return MEDIASUBTYPE_MPEG1Video;
  if (name == "mp3") return MEDIASUBTYPE_MPEG1Audio;
  if (name == "asf") return MEDIASUBTYPE_Asf;
  return MEDIASUBTYPE_OtherStream;
}

// --- the DV splitter ------------------------------------------------------------

class DvSplitter;

// The stream a DV format block stands for: the 50/60 flag of the video
// auxiliary source pack and the sampling rate of the audio one; without a
// block, 625-line DV with 48 kHz stereo sound.
std::shared_ptr<const StreamInfo> describeDv(const MediaType& mt)
{
  auto info = std::make_shared<StreamInfo>();
  if (!info->par) return nullptr;
  DvInfo dv;
  // The block counts only if its format type is right and it can be read; otherwise the defaults
  // for 625 lines and 48 kHz hold.
  const bool hasBlock = mt.formattype == FORMAT_DvInfo && mt.getFormat(&dv);
  // Bit 21 of the video word is the flag: 0x00200000 shifted right by 16 gives 0x20, which means
  // 576 lines at 25 frames; with the bit clear it is 480 lines at 30000/1001.
  const bool pal = !hasBlock || ((dv.dwDVVAuxSrc >> 16) & 0x20) != 0;
  int rate = 48000;
  // Bits 27 to 29 of the audio word hold the rate code. 0x08000000 gives 1, which is 44100 Hz;
  // 0x10000000 gives 2, which is 32000 Hz; the rest are taken as 48000 Hz.
  if (hasBlock) rate = ((dv.dwDVAAuxSrc >> 27) & 7) == 1 ? 44100 : ((dv.dwDVAAuxSrc >> 27) & 7) == 2 ? 32000 : 48000;
  info->par->codec_type = AVMEDIA_TYPE_VIDEO;
  info->par->codec_id = AV_CODEC_ID_DVVIDEO;
  info->par->width = 720;
  info->par->height = pal ? 576 : 480;
  info->frameRate = pal ? AVRational{25, 1} : AVRational{30000, 1001};
  info->dvAudio = avcodec_parameters_alloc();
  if (info->dvAudio) {
    info->dvAudio->codec_type = AVMEDIA_TYPE_AUDIO;
    info->dvAudio->codec_id = AV_CODEC_ID_PCM_S16LE;
    info->dvAudio->sample_rate = rate;
    av_channel_layout_default(&info->dvAudio->ch_layout, 2);
  }
  return info;
}

class DvInput : public BaseInputPin {
public:
  DvInput(DvSplitter* f);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // A live source describes its stream by the DV format block only.
    const bool described = mt.stream ? mt.stream->par->codec_id == AV_CODEC_ID_DVVIDEO : mt.subtype == MEDIASUBTYPE_dvsd;
    return mt.majortype == MEDIATYPE_Interleaved && described ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t a, int64_t b, double r) override;

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  DvSplitter* m_owner;
};

class DvSplitter : public Filter {
public:
  DvSplitter() : m_input(this) {}
  ~DvSplitter() override { freeDemux(); }
  int GetPinCount() override { return 1 + int(m_outputs.size()); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_input;
    return n > 0 && n <= int(m_outputs.size()) ? m_outputs[size_t(n - 1)].get() : nullptr;
  }

  // Builds the outputs from the connected input type: a picture pin, and a sound pin if the stream
  // description has usable audio parameters. A type without a description gets one from
  // describeDv.
  HRESULT setUp(const MediaType& given)
  {
    m_outputs.clear();
    MediaType in = given;
    if (!in.stream) in.stream = describeDv(given);
    if (!in.stream) return E_OUTOFMEMORY;
    MediaType video = in;
    video.majortype = MEDIATYPE_Video;
    video.subtype = MEDIASUBTYPE_dvsd;
    const AVCodecParameters* par = in.stream->par;
    const AVRational fr = in.stream->frameRate;
    // Without a usable frame rate a frame is taken to last 400,000 units, which is 25 frames a
    // second.
    const int64_t d = fr.num > 0 && fr.den > 0 ? av_rescale(kUnits, fr.den, fr.num) : 400000;
    MediaType v =
        videoType(MEDIASUBTYPE_dvsd, par->width > 0 ? par->width : 720, par->height > 0 ? par->height : 576, d);
    VideoInfoHeader vih;
    // As in streamType, the uncompressed figures of videoType give way to those of a compressed
    // stream with samples of no fixed size.
    v.getFormat(&vih);
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biSizeImage = 0;
    v.setFormat(FORMAT_VideoInfo, vih);
    v.bFixedSizeSamples = false;
    v.lSampleSize = 0;
    v.stream = in.stream;
    m_outputs.push_back(std::make_unique<SplitterOutput>(this, "DVVidOut0", v, 0));
    const AVCodecParameters* a = in.stream->dvAudio;
    if (a && a->sample_rate > 0 && a->ch_layout.nb_channels > 0)
      m_outputs.push_back(std::make_unique<SplitterOutput>(
          this, "AudOut00", pcmType(a->sample_rate, std::min(2, a->ch_layout.nb_channels)), 1));
    return S_OK;
  }

  // Handles one input sample as one DV frame, in the upstream filter's streaming thread. The
  // demuxer context is made at the first frame and kept, as the sound is taken from frame after
  // frame.
  HRESULT receive(const SamplePtr& s)
  {
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    // An empty sample is no error: it is passed over and the upstream filter keeps sending.
    if (!data || size <= 0) return S_OK;
    int64_t start = 0, end = 0;
    const bool timed = s->GetTime(&start, &end) == S_OK;
    if (!m_demux && !makeDemux()) return E_OUTOFMEMORY;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return E_OUTOFMEMORY;
    const int r = avpriv_dv_produce_packet(m_demux, pkt, data, int(size), -1);
    HRESULT result = S_OK;
    if (r > 0) {
      // The frame goes on whole as the picture; the sound it carries after it.
      SplitterOutput* v = m_outputs[0].get();
      if (v->ConnectedTo() && !v->refused) {
        SamplePtr out;
        // If no buffer is to be had, this picture is left out but the pin stays open for the next
        // frame.
        if (succeeded(v->GetDeliveryBuffer(&out, size))) {
          std::memcpy(out->data(), data, size_t(size));
          out->SetActualDataLength(size);
          if (timed) out->SetTime(&start, &end);
          out->SetSyncPoint(true);
          out->SetDiscontinuity(s->IsDiscontinuity());
          if (v->Deliver(out) != S_OK) v->refused = true;
        }
      }
      bool first = true;
      // The loop runs until the frame's sound is used up, even with no sound pin connected, so
      // that nothing of it is left for the next frame. Packets after the first belong to further
      // channel pairs and are dropped.
      while (avpriv_dv_get_packet(m_demux, pkt) > 0) {
        // Only the first pair of channels is offered.
        if (first && m_outputs.size() > 1 && m_outputs[1]->ConnectedTo() && !m_outputs[1]->refused) {
          SplitterOutput* a = m_outputs[1].get();
          SamplePtr out;
          if (succeeded(a->GetDeliveryBuffer(&out, pkt->size))) {
            std::memcpy(out->data(), pkt->data, size_t(pkt->size));
            out->SetActualDataLength(pkt->size);
            if (timed) out->SetTime(&start, &end);
            out->SetSyncPoint(true);
            if (a->Deliver(out) != S_OK) a->refused = true;
          }
        }
        first = false;
      }
    }
    av_packet_free(&pkt);
    // S_FALSE once no connected output takes samples. A Splitter upstream treats that answer as a
    // refusal and closes its pin, so its reading thread can end too.
    bool open = false;
    for (auto& p : m_outputs) open |= p->ConnectedTo() && !p->refused;
    if (!open) result = S_FALSE;
    return result;
  }

  void forEachConnected(const std::function<void(SplitterOutput*)>& f)
  {
    for (auto& p : m_outputs)
      if (p->ConnectedTo()) f(p.get());
  }

  void resetRefused()
  {
    for (auto& p : m_outputs) p->refused = false;
  }

  HRESULT Pause() override
  {
    // Only leaving the stopped state reopens the outputs; a pause in the middle of running keeps
    // an earlier refusal.
    if (state() == FilterState::Stopped) resetRefused();
    return Filter::Pause();
  }

private:
  bool makeDemux()
  {
    m_ctx = avformat_alloc_context();
    if (!m_ctx) return false;
    m_demux = avpriv_dv_init_demux(m_ctx);
    return m_demux != nullptr;
  }
  void freeDemux()
  {
    av_freep(&m_demux);
    // Accepts a null context, so a splitter that received no frame is destroyed the same way.
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
  }

  DvInput m_input;
  std::vector<std::unique_ptr<SplitterOutput>> m_outputs;
  AVFormatContext* m_ctx = nullptr;
  DVDemuxContext* m_demux = nullptr;
};

DvInput::DvInput(DvSplitter* f) : BaseInputPin(f, "Input"), m_owner(f) {}

HRESULT DvInput::CompleteConnect(Pin*) { return m_owner->setUp(m_mt); }

HRESULT DvInput::Receive(const SamplePtr& s)
{
  // The base class decides first whether the sample may be taken; its answer goes upstream
  // unchanged when it is anything but S_OK.
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

HRESULT DvInput::EndOfStream()
{
  // During a flush the end of stream belongs to data being thrown away and isn't passed on.
  if (IsFlushing()) return S_OK;
  m_owner->forEachConnected([](SplitterOutput* p) { p->DeliverEndOfStream(); });
  return S_OK;
}

HRESULT DvInput::BeginFlush()
{
  // This pin enters the flush before the outputs do, so what still arrives from upstream is turned
  // away while the downstream filters are being released.
  BaseInputPin::BeginFlush();
  m_owner->forEachConnected([](SplitterOutput* p) { p->DeliverBeginFlush(); });
  return S_OK;
}

HRESULT DvInput::EndFlush()
{
  // The reverse order of BeginFlush: the outputs are reopened and end their flush first, and only
  // then does this pin take samples again, which could otherwise reach a filter still flushing.
  m_owner->resetRefused();
  m_owner->forEachConnected([](SplitterOutput* p) { p->DeliverEndFlush(); });
  return BaseInputPin::EndFlush();
}

HRESULT DvInput::NewSegment(int64_t a, int64_t b, double r)
{
  m_owner->forEachConnected([&](SplitterOutput* p) { p->DeliverNewSegment(a, b, r); });
  return S_OK;
}

} // namespace

FileSource::FileSource(std::string path) : m_path(std::move(path))
{
  m_pin = std::make_unique<SourcePin>(this, byteStreamSubtype(m_path));
}

FileSource::~FileSource() = default;

HRESULT FileSource::setPath(const std::string& path)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  // A connected splitter has already opened the old path, so the path may change only while the
  // pin is free.
  if (m_pin->ConnectedTo()) return VFW_E_WRONG_STATE;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path by its result and doesn't throw.
  // A refused path leaves the old one in place.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return VFW_E_NOT_FOUND;
  m_path = path;
  // The subtype must follow the path, as it decides which splitter accepts the connection. A
  // regular file that libavformat can't open still returns S_OK here and is refused later, when a
  // splitter sees the null subtype.
  static_cast<SourcePin*>(m_pin.get())->setSubtype(byteStreamSubtype(m_path));
  return S_OK;
}

Pin* FileSource::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }

FilterPtr makeSplitter(SystemFilter kind) { return std::make_shared<Splitter>(kind); }

FilterPtr makeDvSplitter() { return std::make_shared<DvSplitter>(); }

} // namespace fg
