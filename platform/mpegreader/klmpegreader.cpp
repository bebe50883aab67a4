// The MPEG reader over libavformat, libavcodec, libswscale and
// libswresample.
//
// Video packets are indexed by their position, size and picture type. The
// display order of the pictures follows from their types: a B picture shows
// at once, an I or P picture when the next I or P picture arrives. Seeking
// goes by byte position to a packet before the key picture and matches the
// packets read from there with the index from the key picture on, so each
// packet fed to the decoder carries its place among them as time stamp, the
// decoder hands every picture back with it, and the index tells the
// picture's display index.
//
// A file whose stamps run on evenly is indexed in windows: one from a little
// before a frame asked for to that frame, found by the stamps and grown as
// the reading goes on; the frame at which a window's pictures start to show
// follows from their stamps. Any other file is indexed whole, once per
// program. Sound is decoded forward; a position behind what was decoded
// starts again from the beginning, so every sample is the one a decode from
// the start gives, unless that would decode more than half a minute of a
// timed file's Layer I or II sound: it then starts again a little before the
// position, found by the stamps.
#include "klmpegdecoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace klmpeg {

const int kScaleFlags = SWS_BICUBIC;
const char* const kScaleFlagsText = "bicubic";

Reader::Reader() = default;
Reader::~Reader() = default;

void prepare(Reader* r)
{
  r->decoder.reset();
  r->fileName = nullptr;
  std::fill(std::begin(r->settings), std::end(r->settings), 0);
  r->hasVideo = r->frameCount = r->width = r->height = 0;
  r->frameRate = 0;
  r->rows = nullptr;
  r->pitch = 0;
  r->hasAudio = r->sampleCount = r->sampleRate = r->stereo = r->bytesPerFrame = 0;
  r->stop = nullptr;
  r->stopData = nullptr;
}

namespace {

// The file opened and its streams found, the reader's fields filled in but
// for the counts: 0 with a stream to read, 2 with neither, 1 on failure.
int start(Reader* r, Decoder* d)
{
  if (!d->pkt || !d->frame || !d->picture) return 1;
  d->stopAsk = r->stop;
  d->stopData = r->stopData;
  d->fmt = avformat_alloc_context();
  if (!d->fmt) return 1;
  d->fmt->interrupt_callback.callback = Decoder::interrupted;
  d->fmt->interrupt_callback.opaque = d;
  if (avformat_open_input(&d->fmt, r->fileName, nullptr, nullptr) < 0) return 1;
  // Only MPEG streams: whatever else the libraries could open is no file of
  // this reader's.
  static const char* const kinds[] = {"mpeg", "mpegvideo", "mp3"};
  if (std::none_of(std::begin(kinds), std::end(kinds),
                   [&](const char* k) { return std::strcmp(d->fmt->iformat->name, k) == 0; }))
    return 1;
  if (avformat_find_stream_info(d->fmt, nullptr) < 0) return 1;

  d->video = av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (d->video >= 0) {
    const AVStream* st = d->fmt->streams[d->video];
    const AVCodecParameters* cp = st->codecpar;
    const bool mpegVideo = cp->codec_id == AV_CODEC_ID_MPEG1VIDEO || cp->codec_id == AV_CODEC_ID_MPEG2VIDEO;
    if (mpegVideo && cp->width > 0 && cp->height > 0 && cp->width <= kMaxSide && cp->height <= kMaxSide)
      d->vdec = openDecoder(st);
    if (!d->vdec) {
      d->video = -1;
    } else {
      r->width = cp->width;
      r->height = cp->height;
      AVRational rate = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? st->r_frame_rate : st->avg_frame_rate;
      if (rate.num <= 0 || rate.den <= 0) rate = d->vdec->framerate;
      r->frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
      r->pitch = (r->width * 3 + 3) & ~3;
    }
  }
  d->audio = av_find_best_stream(d->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d->audio >= 0) {
    const AVStream* st = d->fmt->streams[d->audio];
    d->adec = openDecoder(st);
    const int rate = d->adec ? d->adec->sample_rate : 0;
    const int ch = d->adec ? d->adec->ch_layout.nb_channels : 0;
    if (!d->adec || rate <= 0 || rate > 384000 || ch <= 0) {
      avcodec_free_context(&d->adec);
      d->audio = -1;
    } else {
      d->channels = std::min(ch, 2);
      d->rate = rate;
      r->sampleRate = rate;
      r->stereo = d->channels - 1;
      r->bytesPerFrame = 2 * d->channels;
    }
  }
  for (unsigned i = 0; i < d->fmt->nb_streams; ++i)
    if (int(i) != d->video && int(i) != d->audio) d->fmt->streams[i]->discard = AVDISCARD_ALL;
  if (d->video < 0 && d->audio < 0) {
    r->width = r->height = 0;
    r->frameRate = 0;
    r->pitch = 0;
    return 2;
  }
  return 0;
}

// The counts x holds into the reader.
void setCounts(Reader* r, const Index& x)
{
  r->hasVideo = x.hasVideo;
  r->frameCount = x.frameCount;
  r->hasAudio = x.hasAudio;
  r->sampleCount = x.sampleCount;
  if (!r->hasVideo) r->width = r->height = 0, r->frameRate = 0;
  if (!r->hasAudio) r->sampleRate = r->stereo = r->bytesPerFrame = 0;
}

// The file indexed whole into a fresh decoder; null on failure.
std::unique_ptr<Decoder> indexWhole(Reader* r, Index* x)
{
  auto d = std::make_unique<Decoder>();
  if (start(r, d.get()) != 0 || !d->index(x)) return nullptr;
  return d;
}

// What finding the streams did not read: the counts' share.
int64_t bytesOf(const Decoder* d) { return d && d->fmt && d->fmt->pb ? d->fmt->pb->bytes_read : 0; }

// The counts of a file started in d, learnt from its stamps when they can be
// trusted (window as the probe's), else by indexing it whole, in which case
// d is replaced by the decoder that read it; kept for the file's other
// readers, or taken from them. Null when the reader was stopped or failed.
std::shared_ptr<Index> learn(Reader* r, std::unique_ptr<Decoder>& d, int64_t window, int64_t* read)
{
  FileId id;
  const bool identified = identify(r->fileName, &id);
  if (identified)
    if (std::shared_ptr<Index> x = known(id)) return x;
  auto x = std::make_shared<Index>();
  const int64_t before = bytesOf(d.get());
  const bool quick = d->quickCount(r, window, x.get());
  if (read) *read = bytesOf(d.get()) - before;
  if (d->stopped) return nullptr;
  if (!quick) {
    x = std::make_shared<Index>();
    d = indexWhole(r, x.get());
    if (read && d) *read += bytesOf(d.get());
    if (!d) return nullptr;
  }
  return identified ? keep(id, std::move(x)) : x;
}

// The reader ready to decode from d over what is known of its file.
int ready(Reader* r, std::unique_ptr<Decoder> d, std::shared_ptr<Index> x)
{
  setCounts(r, *x);
  d->idx = std::move(x);
  d->fps = r->frameRate;
  // A window's slots come from the stamps the file holds; those the
  // libraries would work out between them are no evidence.
  if (d->idx->timed) d->fmt->flags |= AVFMT_FLAG_NOFILLIN;
  if (r->hasVideo) {
    d->rows.assign(size_t(r->pitch) * r->height, 0);
    r->rows = d->rows.data();
  } else {
    r->pitch = 0;
  }
  d->user = Decoder::None;
  d->stopAsk = nullptr; // reading once open is the reader's own
  r->decoder = std::move(d);
  return 0;
}

} // namespace

int open(Reader* r, Indexing how)
{
  if (!r || !r->fileName || !*r->fileName) return 1;
  r->decoder.reset();
  auto d = std::make_unique<Decoder>();
  const int started = start(r, d.get());
  if (started == 1) return 1;
  if (started == 2) {
    d->idx = std::make_shared<Index>();
    d->stopAsk = nullptr;
    r->decoder = std::move(d);
    return 0; // open, with neither stream
  }
  std::shared_ptr<Index> x;
  if (how == Indexing::Whole) {
    x = std::make_shared<Index>();
    d = indexWhole(r, x.get());
    if (!d) return 1;
  } else {
    // A long stream is read in parts at least 64 KiB long, and 4 MiB from
    // 256 MiB on, as the probe reads.
    const int64_t size = d->fmt->pb ? avio_size(d->fmt->pb) : 0;
    x = learn(r, d, std::clamp<int64_t>(size / 64, 64 << 10, 4 << 20), nullptr);
    if (!x) return 1;
  }
  return ready(r, std::move(d), std::move(x));
}

int probe(Reader* r, int64_t window, int64_t* read)
{
  if (read) *read = 0;
  if (!r || !r->fileName || !*r->fileName) return 1;
  r->decoder.reset();
  auto d = std::make_unique<Decoder>();
  const int started = start(r, d.get());
  if (started == 1) return 1;
  if (started == 2) return 0;
  // What finding the streams read is left out: it is bounded by itself.
  const std::shared_ptr<Index> x = learn(r, d, std::max<int64_t>(window, 4096), read);
  if (!x) return 1;
  setCounts(r, *x);
  r->rows = nullptr;
  return 0;
}

int64_t bytesRead(const Reader* r) { return r ? bytesOf(r->decoder.get()) : 0; }

int decodeFrame(Reader* r, int32_t k)
{
  Decoder* d = r ? r->decoder.get() : nullptr;
  if (!d || !r->hasVideo || k < 0 || k >= r->frameCount) return 1;
  if (d->nextPicture(r, k) != 0) return 1;
  if (d->inRows == k) return 0;
  if (!d->convert(d->picture, r->width, r->height, d->bgr, AV_PIX_FMT_BGR24, d->rows.data(), r->pitch)) return 1;
  d->inRows = k;
  return 0;
}

int decodeFrame32(Reader* r, int32_t k, uint8_t* pixels)
{
  Decoder* d = r ? r->decoder.get() : nullptr;
  if (!d || !r->hasVideo || !pixels || k < 0 || k >= r->frameCount) return 1;
  if (d->nextPicture(r, k) != 0) return 1;
  return d->convert(d->picture, r->width, r->height, d->bgra, AV_PIX_FMT_BGRA, pixels, r->width * 4) ? 0 : 1;
}

int seekAudio(Reader* r, int64_t s)
{
  Decoder* d = r ? r->decoder.get() : nullptr;
  if (!d || !r->hasAudio) return 1;
  d->stopAhead();
  d->lastAsked = -1; // sound between frames: frames are read on request again
  const bool behind = d->user != Decoder::Audio || s < d->decodedFrom;
  const int64_t decoded = behind ? 0 : d->decodedFrom + int64_t(d->pcm.size() / size_t(d->channels));
  const bool jump = s - decoded > d->far() && d->canJump();
  if ((jump && !d->jumpAudio(s)) || (behind && !jump)) {
    if (!d->restartAudio()) return 1;
  }
  d->target = s;
  return 0;
}

int readAudio(Reader* r, void* buffer, int32_t n)
{
  Decoder* d = r ? r->decoder.get() : nullptr;
  if (!d || !r->hasAudio || !buffer || n <= 0) return -1;
  d->stopAhead();
  d->lastAsked = -1; // sound between frames: frames are read on request again
  if (d->user != Decoder::Audio && seekAudio(r, d->target) != 0) return -1;
  const int ch = d->channels;
  d->decodeUntil(d->target + n);
  auto* out = static_cast<int16_t*>(buffer);
  const int64_t have = int64_t(d->pcm.size() / ch);
  // Before the first sample and past the last one the sound is silent.
  for (int32_t i = 0; i < n; ++i) {
    const int64_t at = d->target + i - d->decodedFrom;
    for (int c = 0; c < ch; ++c) out[size_t(i) * ch + c] = at >= 0 && at < have ? d->pcm[size_t(at) * ch + c] : 0;
  }
  d->target += n;
  return n;
}

void close(Reader* r)
{
  if (!r) return;
  r->decoder.reset();
  r->rows = nullptr;
}

} // namespace klmpeg

