// Demuxing, decoding, picture conversion and sound resampling for the media
// readers.
#include "klmediadecoder.h"
#include "klnormalprio.h"
#include "klpixelscale.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace klmedia {

const int kScaleFlags = SWS_BICUBIC;
const char* const kScaleFlagsText = "bicubic";

std::string avError(int code)
{
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// --- Deadline ---------------------------------------------------------------------

const char* const kGaveUpText = "reading it takes longer than its reader waits";

Deadline Deadline::after(std::chrono::milliseconds span)
{
  const auto end = std::chrono::steady_clock::now() + span;
  return {[end] { return std::chrono::steady_clock::now() >= end; }};
}

bool givenUp(const AVFormatContext* fmt)
{
  const AVIOInterruptCB& cb = fmt->interrupt_callback;
  return cb.callback && cb.callback(cb.opaque);
}

// --- Byte positions ---------------------------------------------------------------

namespace {

// Matroska's elements: an ID, its size and its data, the ID and the size in
// the variable-length numbers of EBML.
constexpr uint8_t kClusterId[4] = {0x1F, 0x43, 0xB6, 0x75};
constexpr uint8_t kTimestampId = 0xE7, kCrcId = 0xBF, kVoidId = 0xEC;
// A cluster's head: its ID, its size, a checksum or filler before its stamp.
constexpr size_t kClusterHead = 64;
// Bytes searched for a cluster before a position, at most; the muxers close
// a cluster after a few megabytes.
constexpr int64_t kClusterReach = 16 << 20;

// An EBML number at b (at most n bytes): its length, with its value (the
// length marker taken off) in *v; 0 where no number fits.
size_t ebmlNumber(const uint8_t* b, size_t n, uint64_t* v)
{
  if (n == 0 || b[0] == 0) return 0;
  size_t len = 1;
  while (!(b[0] & (0x80 >> (len - 1)))) ++len;
  if (len > n) return 0;
  uint64_t x = b[0] & (0xFF >> len);
  for (size_t i = 1; i < len; ++i) x = (x << 8) | b[i];
  *v = x;
  return len;
}

// Whether a cluster starts at b (n bytes there), and its stamp. A cluster's
// first element is its stamp, after a checksum or filler at most: the four
// bytes of its ID alone also occur in coded pictures.
bool clusterAt(const uint8_t* b, size_t n, uint64_t* stamp)
{
  if (n < sizeof kClusterId || std::memcmp(b, kClusterId, sizeof kClusterId) != 0) return false;
  uint64_t size = 0;
  size_t at = sizeof kClusterId;
  size_t len = ebmlNumber(b + at, n - at, &size);
  if (!len) return false;
  at += len;
  for (int skipped = 0; at < n && (b[at] == kCrcId || b[at] == kVoidId) && skipped < 2; ++skipped) {
    len = ebmlNumber(b + at + 1, n - at - 1, &size);
    if (!len || size > n) return false;
    at += 1 + len + size;
  }
  if (at >= n || b[at] != kTimestampId) return false;
  len = ebmlNumber(b + at + 1, n - at - 1, &size);
  if (!len || size < 1 || size > 8 || at + 1 + len + size > n) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | b[at + 1 + len + i];
  *stamp = v;
  return v <= uint64_t(INT64_MAX / 2);
}

// The cluster that holds byte pos, found in the bytes: its start and stamp.
bool findCluster(AVIOContext* pb, int64_t pos, int64_t* start, uint64_t* stamp)
{
  const int64_t size = avio_size(pb);
  if (size <= 0) return false;
  pos = std::clamp<int64_t>(pos, 0, size - 1);
  std::vector<uint8_t> bytes;
  auto load = [&](int64_t from, int64_t to) {
    bytes.resize(size_t(to - from));
    if (avio_seek(pb, from, SEEK_SET) < 0) return false;
    const int got = avio_read(pb, bytes.data(), int(bytes.size()));
    if (got < 0) return false;
    bytes.resize(size_t(got));
    return true;
  };
  // Back from pos, in windows that double, each byte read once (and a
  // cluster's head across a window's end twice).
  int64_t scanned = pos + 1; // positions from here on are searched
  for (int64_t reach = 1 << 20; reach <= kClusterReach && scanned > 0; reach *= 2) {
    const int64_t from = std::max<int64_t>(0, pos - reach);
    if (!load(from, std::min(size, scanned + int64_t(kClusterHead)))) return false;
    for (int64_t i = std::min<int64_t>(scanned - from, int64_t(bytes.size())) - 1; i >= 0; --i)
      if (bytes[size_t(i)] == kClusterId[0] && clusterAt(&bytes[size_t(i)], bytes.size() - size_t(i), stamp)) {
        *start = from + i;
        return true;
      }
    scanned = from;
  }
  // None before within reach: the first after.
  const int64_t to = std::min(size, pos + kClusterReach);
  if (!load(pos, to)) return false;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == kClusterId[0] && clusterAt(&bytes[i], bytes.size() - i, stamp)) {
      *start = pos + int64_t(i);
      return true;
    }
  return false;
}

} // namespace

bool isMatroska(const AVFormatContext* fmt) { return std::strstr(fmt->iformat->name, "matroska") != nullptr; }

bool seekByte(AVFormatContext* fmt, int stream, int64_t pos)
{
  if (!isMatroska(fmt)) return av_seek_frame(fmt, stream, pos, AVSEEK_FLAG_BYTE) >= 0;
  if (stream < 0 || unsigned(stream) >= fmt->nb_streams || !fmt->pb) return false;
  int64_t start = 0;
  uint64_t stamp = 0;
  if (!findCluster(fmt->pb, pos, &start, &stamp)) return false;
  // A cluster's stamps are in the segment's scale, which its demuxer gives
  // its streams as their time base. The entry is the file's truth: a later
  // seek to the stamp may use it too.
  AVStream* st = fmt->streams[stream];
  av_add_index_entry(st, start, int64_t(stamp), 0, 0, AVINDEX_KEYFRAME);
  return av_seek_frame(fmt, stream, int64_t(stamp), AVSEEK_FLAG_BACKWARD) >= 0;
}

// --- Demuxer ----------------------------------------------------------------------

Demuxer::~Demuxer()
{
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
}

int Demuxer::interrupted(void* self)
{
  auto* d = static_cast<Demuxer*>(self);
  d->m_gaveUp = d->m_gaveUp || d->m_deadline.over();
  return d->m_gaveUp ? 1 : 0;
}

void Demuxer::setDeadline(Deadline deadline) { m_deadline = std::move(deadline); }

bool Demuxer::open(const std::string& path, std::string* error, Deadline deadline)
{
  m_deadline = std::move(deadline);
  pkt = av_packet_alloc();
  fmt = avformat_alloc_context();
  if (!pkt || !fmt) {
    *error = "out of memory";
    return false;
  }
  // Every read of the file, the open's and the probe's among them.
  fmt->interrupt_callback = AVIOInterruptCB{&Demuxer::interrupted, this};
  int r = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (r >= 0) r = avformat_find_stream_info(fmt, nullptr);
  if (r < 0 || m_gaveUp) {
    *error = m_gaveUp ? kGaveUpText : avError(r);
    return false;
  }
  return true;
}

int64_t Demuxer::bytesRead() const { return fmt && fmt->pb ? fmt->pb->bytes_read : 0; }

void Demuxer::keepOnly(int stream)
{
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    fmt->streams[i]->discard = int(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

int Demuxer::read()
{
  av_packet_unref(pkt);
  return av_read_frame(fmt, pkt);
}

bool Demuxer::seek(int stream, int64_t ts)
{
  const AVStream* st = fmt->streams[stream];
  if (st->start_time != AV_NOPTS_VALUE && ts <= st->start_time) return rewind(stream);
  // Matroska's cues list key pictures alone: the sound's own seek reads
  // every cluster up to the time, the pictures' lands on the cluster before
  // it, which holds the sound of its time too.
  const int pictures = isMatroska(fmt) && st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO
                           ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
  if (pictures >= 0 && !(fmt->streams[pictures]->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
      av_seek_frame(fmt, pictures, av_rescale_q(ts, st->time_base, fmt->streams[pictures]->time_base),
                    AVSEEK_FLAG_BACKWARD) >= 0)
    return true;
  if (av_seek_frame(fmt, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0) return true;
  return rewind(stream);
}

bool Demuxer::rewind(int stream)
{
  const AVStream* st = fmt->streams[stream];
  const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  // A stamp well before the first: a demuxer that searches by stamps goes to
  // its first packet, one led by an index to its first entry. Demuxers that
  // refuse it (MP3 and the others searched by the index built as they read)
  // go to the last entry at or before the start: the first packet, whose
  // stamp lies before a start that leaves the decoder's priming out. Only
  // then the first key picture at or after the start, or byte 0.
  const int64_t before = start - av_rescale_q(3600, AVRational{1, 1}, st->time_base);
  if (av_seek_frame(fmt, stream, before, AVSEEK_FLAG_BACKWARD) >= 0) return true;
  if (av_seek_frame(fmt, stream, start, AVSEEK_FLAG_BACKWARD) >= 0) return true;
  if (av_seek_frame(fmt, stream, start, 0) >= 0) return true;
  if (!(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) && seekByte(fmt, stream, 0)) return true;
  return false;
}

// --- Decoder ----------------------------------------------------------------------

Decoder::~Decoder()
{
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

bool Decoder::open(AVStream* st, std::string* error, bool threads)
{
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    *error = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
    return false;
  }
  ctx = avcodec_alloc_context3(codec);
  frame = av_frame_alloc();
  if (!ctx || !frame) {
    *error = "out of memory";
    return false;
  }
  int r = avcodec_parameters_to_context(ctx, st->codecpar);
  if (r < 0) {
    *error = avError(r);
    return false;
  }
  // Time stamps come back in the stream's own units; the decoder moves them
  // past the samples it drops (priming, pre-skip).
  ctx->pkt_timebase = st->time_base;
  if (threads && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    ctx->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  // The decoder starts its threads as it opens: at the program's normal
  // priority, whichever thread (a render worker's among them) opens it.
  KLAtNormalPriority([&] { r = avcodec_open2(ctx, codec, nullptr); });
  if (r < 0) {
    *error = std::string("the ") + codec->name + " decoder does not open: " + avError(r);
    return false;
  }
  return true;
}

void Decoder::flush()
{
  avcodec_flush_buffers(ctx);
  draining = false;
}

// --- Converter --------------------------------------------------------------------

Converter::Converter() : m_pad(std::make_unique<pixelscale::PaddedScale>()) {}

Converter::~Converter() { sws_freeContext(m_sws); }

namespace {

int swsSpace(int colorspace)
{
  switch (colorspace) {
  case AVCOL_SPC_BT709: return SWS_CS_ITU709;
  case AVCOL_SPC_FCC: return SWS_CS_FCC;
  case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
  case AVCOL_SPC_BT2020_NCL:
  case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
  case AVCOL_SPC_BT470BG:
  case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
  default: return SWS_CS_DEFAULT;
  }
}

bool fullRangeFormat(int format)
{
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

} // namespace

bool Converter::scale(const AVFrame* f, uint8_t* rows, ptrdiff_t pitch, int width, int height)
{
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(f->format));
  if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM)) return false;
  if (!m_sws || f->width != m_srcW || f->height != m_srcH || f->format != m_srcFormat || width != m_dstW ||
      height != m_dstH) {
    sws_freeContext(m_sws);
    m_sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), width, height, AV_PIX_FMT_BGRA, kScaleFlags,
                           nullptr, nullptr, nullptr);
    if (!m_sws) return false;
    m_srcW = f->width, m_srcH = f->height, m_srcFormat = f->format, m_dstW = width, m_dstH = height;
    m_space = m_range = -2;
  }
  // A damaged stream's matrix and range come as the stream states them,
  // outside the enumerations' values: read as plain numbers.
  int space = 0, stated = 0;
  std::memcpy(&space, &f->colorspace, sizeof space);
  std::memcpy(&stated, &f->color_range, sizeof stated);
  const int range =
      stated == AVCOL_RANGE_JPEG || (stated == AVCOL_RANGE_UNSPECIFIED && fullRangeFormat(f->format)) ? 1 : 0;
  if (space != m_space || range != m_range) {
    // The picture's own matrix and range, into full-range RGB.
    sws_setColorspaceDetails(m_sws, sws_getCoefficients(swsSpace(space)), range,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    m_space = space, m_range = range;
  }
  // The decoder's picture is read where it lies; the target (exactly as many
  // bytes as its pixels) is written through padded rows, in the host's row
  // order as it is copied out: a bottom-up target costs no second pass, and
  // libswscale never walks either picture backwards, which costs it more
  // than the conversion.
  uint8_t* dst[4] = {rows, nullptr, nullptr, nullptr};
  const int dstStride[4] = {int(pitch), 0, 0, 0};
  return m_pad->run(m_sws, f, AV_PIX_FMT_BGRA, width, height, dst, dstStride);
}

bool Converter::convert(const AVFrame* f, int rotation, const Target& to)
{
  if (!f || !to.rows || to.width <= 0 || to.height <= 0) return false;
  if (rotation == 0) return scale(f, to.rows, to.pitch, to.width, to.height);
  // Upright size before the turn.
  const bool across = rotation == 90 || rotation == 270;
  const int w = across ? to.height : to.width, h = across ? to.width : to.height;
  try {
    m_turn.resize(size_t(w) * size_t(h) * 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!scale(f, m_turn.data(), ptrdiff_t(w) * 4, w, h)) return false;
  const auto* in = reinterpret_cast<const uint32_t*>(m_turn.data());
  for (int y = 0; y < to.height; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(to.rows + to.pitch * y);
    if (rotation == 90) // clockwise: the output's row y is the input's column y, read upwards
      for (int x = 0; x < to.width; ++x) out[x] = in[size_t(h - 1 - x) * size_t(w) + size_t(y)];
    else if (rotation == 270)
      for (int x = 0; x < to.width; ++x) out[x] = in[size_t(x) * size_t(w) + size_t(w - 1 - y)];
    else
      for (int x = 0; x < to.width; ++x) out[x] = in[size_t(h - 1 - y) * size_t(w) + size_t(w - 1 - x)];
  }
  return true;
}

// --- Resampler --------------------------------------------------------------------

Resampler::~Resampler()
{
  swr_free(&m_swr);
  av_channel_layout_uninit(&m_inLayout);
}

bool Resampler::matches(const AVFrame* f) const
{
  return m_swr && f->sample_rate == m_inRate && f->format == m_inFormat &&
         av_channel_layout_compare(&f->ch_layout, &m_inLayout) == 0;
}

bool Resampler::reset(const AVFrame* f, int rate, int channels)
{
  swr_free(&m_swr);
  av_channel_layout_uninit(&m_inLayout);
  if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0 || rate <= 0 || channels <= 0) return false;
  AVChannelLayout in{}, out{};
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in, f->ch_layout.nb_channels);
  else if (av_channel_layout_copy(&in, &f->ch_layout) < 0)
    return false;
  av_channel_layout_default(&out, channels);
  const int r = swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_FLT, rate, &in, AVSampleFormat(f->format),
                                    f->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (r < 0 || swr_init(m_swr) < 0) {
    swr_free(&m_swr);
    return false;
  }
  m_inRate = f->sample_rate, m_inFormat = f->format, m_outRate = rate, m_outChannels = channels;
  av_channel_layout_copy(&m_inLayout, &f->ch_layout);
  return true;
}

bool Resampler::push(const AVFrame* f, std::vector<float>* out)
{
  if (!m_swr) return false;
  const int room = swr_get_out_samples(m_swr, f ? f->nb_samples : 0);
  if (room < 0) return false;
  if (room == 0) return true;
  const size_t at = out->size();
  out->resize(at + size_t(room) * size_t(m_outChannels));
  auto* dst = reinterpret_cast<uint8_t*>(out->data() + at);
  const int got = swr_convert(m_swr, &dst, room, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                              f ? f->nb_samples : 0);
  out->resize(at + size_t(std::max(got, 0)) * size_t(m_outChannels));
  return got >= 0;
}

} // namespace klmedia
