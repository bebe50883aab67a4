// The facts and key pictures shared by every reader of a file.
//
// Where each stream ends comes from its last packets: the file is read from
// the last key picture on (one seek near the end, the rest of one group of
// pictures), never whole, unless a stream has no key picture but its first.
// A file cut short (an interrupted copy) ends at its last whole packet, not
// where its headers say: the index tells which packets its bytes still hold.
//
// The pictures' rate is the one their stamps show at the file's start and
// end, not the average over the file: a gap or a part at a lower rate would
// make the average a rate no picture is shown at.
#include "klmediaindex.h"
#include "klmediadecoder.h"
#include "klsafefile.h"

extern "C" {
#include <libavutil/display.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace klmedia {

void KeyIndex::learn(int64_t keyPts, int64_t seekTs)
{
  std::lock_guard<std::mutex> lock(m_lock);
  m_keys[keyPts] = seekTs;
}

bool KeyIndex::before(int64_t pts, int64_t* keyPts, int64_t* seekTs) const
{
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_keys.upper_bound(pts);
  if (it == m_keys.begin()) return false;
  --it;
  *keyPts = it->first;
  *seekTs = it->second;
  return true;
}

size_t KeyIndex::size() const
{
  std::lock_guard<std::mutex> lock(m_lock);
  return m_keys.size();
}

namespace {

// A file is known by the safe writer's rule: bytes written in place under
// the same size and modification time still move its change time on.
struct FileKey {
  KLSafeFileId id;
  bool operator<(const FileKey& o) const
  {
    return std::tie(id.dev, id.ino, id.size, id.modified, id.changed) <
           std::tie(o.id.dev, o.id.ino, o.id.size, o.id.modified, o.id.changed);
  }
};

std::mutex g_lock;
std::map<FileKey, std::shared_ptr<SharedFile>> g_files;
// Records no reader holds go beyond this many files.
constexpr size_t kKeptFiles = 64;
// Packets read at most to find where the streams end.
constexpr int kTailPackets = 200000;
// Pictures that a decoder may hold back to put them in display order.
constexpr size_t kReordered = 16;
// The bytes at the file's end read for where its streams end, where no
// index leads there.
constexpr int64_t kTailBytes = 8 << 20;
// Stamps of pictures kept from the tail to learn their rate.
constexpr size_t kTailPictures = 4096;

double seconds(int64_t ts, AVRational tb) { return double(ts) * av_q2d(tb); }

bool validRate(AVRational r) { return r.num > 0 && r.den > 0 && av_q2d(r) < 1000; }

// The rate the headers give.
AVRational statedRate(const AVStream* st)
{
  const AVRational r = st->r_frame_rate, a = st->avg_frame_rate;
  // The exact rational where both agree (30000/1001 stays that); the
  // average where the stamps vary.
  if (validRate(r) && validRate(a) && std::fabs(av_q2d(r) - av_q2d(a)) < 0.01 * av_q2d(a)) return r;
  if (validRate(a)) return a;
  if (validRate(r)) return r;
  return AVRational{25, 1};
}

// The pictures' rate as their stamps show it in stretches of consecutive
// pictures (each sorted in display order): the spacing of the closest
// pictures, and whether any two lie further apart than that.
struct Spacing {
  AVRational rate{0, 1}; // none seen
  bool varies = false;
};

Spacing spacingOf(const std::vector<std::vector<int64_t>>& stretches, AVRational tb)
{
  std::vector<int64_t> steps;
  for (std::vector<int64_t> pts : stretches) {
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i)
      if (pts[i] > pts[i - 1]) steps.push_back(pts[i] - pts[i - 1]);
  }
  Spacing s;
  if (steps.size() < 2) return s;
  const int64_t least = *std::min_element(steps.begin(), steps.end());
  // A clock coarser than the pictures (milliseconds for 60 a second) rounds
  // each stamp by up to a tick.
  const double within = double(least) + 1.0 + 0.01 * double(least);
  double sum = 0;
  int64_t close = 0, most = least;
  for (int64_t d : steps) {
    if (double(d) <= within) {
      sum += double(d);
      ++close;
      most = std::max(most, d);
    } else {
      s.varies = true;
    }
  }
  if (most == least) {
    // Every close pair exactly one step apart: the clock's own rational.
    av_reduce(&s.rate.num, &s.rate.den, int64_t(tb.den), least * int64_t(tb.num), INT32_MAX);
  } else {
    const double rate = double(close) / (sum * av_q2d(tb));
    const double ntsc = rate * 1.001;
    if (std::fabs(rate - std::round(rate)) < 0.002 * rate)
      s.rate = AVRational{int(std::round(rate)), 1};
    else if (std::fabs(ntsc - std::round(ntsc)) < 0.002 * rate)
      s.rate = AVRational{int(std::round(ntsc)) * 1000, 1001};
    else
      s.rate = av_d2q(rate, 1 << 20);
  }
  if (!validRate(s.rate)) s = Spacing{};
  return s;
}

// The pictures' rate: what their stamps show, in the headers' exact
// rational where that agrees. Varies where the stamps do, or where the
// average over the file is not the rate the stamps show (a gap).
AVRational chooseRate(const AVStream* st, const Spacing& seen, bool* varies)
{
  const AVRational stated = statedRate(st);
  *varies = false;
  if (seen.rate.num <= 0) return stated;
  const double rate = av_q2d(seen.rate);
  const AVRational avg = st->avg_frame_rate;
  *varies = seen.varies || (validRate(avg) && std::fabs(av_q2d(avg) - rate) > 0.01 * rate);
  return std::fabs(av_q2d(stated) - rate) < 0.01 * rate ? stated : seen.rate;
}

int findVideo(AVFormatContext* fmt)
{
  const int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  auto usable = [&](int i) {
    const AVStream* st = fmt->streams[i];
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
           st->codecpar->width > 0 && st->codecpar->height > 0 && st->codecpar->width <= 16384 &&
           st->codecpar->height <= 16384 && avcodec_find_decoder(st->codecpar->codec_id);
  };
  if (best >= 0 && usable(best)) return best;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (usable(int(i))) return int(i);
  return -1;
}

int findAudio(AVFormatContext* fmt, int video)
{
  const int best = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  auto usable = [&](int i) {
    const AVCodecParameters* p = fmt->streams[i]->codecpar;
    return p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0 && p->sample_rate <= 768000 &&
           p->ch_layout.nb_channels > 0 && p->ch_layout.nb_channels <= 64 && avcodec_find_decoder(p->codec_id);
  };
  if (best >= 0 && usable(best)) return best;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (usable(int(i))) return int(i);
  return -1;
}

int rotationOf(const AVStream* st)
{
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!m) return 0;
  const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (std::isnan(angle)) return 0;
  // The matrix turns counter-clockwise; the picture is shown turned back.
  const long quarter = std::lround(-angle / 90.0);
  return int(((quarter % 4) + 4) % 4) * 90;
}

// The stamp of the lead stream's last packet the file's bytes hold whole, by
// its index; none (AV_NOPTS_VALUE) where it holds every packet it lists or
// has no index to say.
int64_t lastWholePacket(AVFormatContext* fmt, AVStream* st)
{
  const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
  const int count = avformat_index_get_entries_count(st);
  if (size <= 0 || count <= 0) return AV_NOPTS_VALUE;
  auto whole = [&](const AVIndexEntry* e) { return e->pos >= 0 && e->size > 0 && e->pos + e->size <= size; };
  const AVIndexEntry* last = avformat_index_get_entry(st, count - 1);
  // An index of key pictures alone (Matroska's cues) gives no packet's size.
  if (!last || last->size <= 0 || whole(last)) return AV_NOPTS_VALUE;
  for (int i = count - 2; i >= 0; --i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e && whole(e)) return e->timestamp;
  }
  return AV_NOPTS_VALUE;
}

// Whether an MPEG-1 or MPEG-2 picture's packet holds a slice of it: a
// stream cut short may end in a picture's header alone, which the decoder
// gives no picture for.
bool holdsSlice(const AVPacket* pkt)
{
  for (int i = 0; i + 3 < pkt->size; ++i)
    if (pkt->data[i] == 0 && pkt->data[i + 1] == 0 && pkt->data[i + 2] == 1 && pkt->data[i + 3] >= 0x01 &&
        pkt->data[i + 3] <= 0xAF)
      return true;
  return false;
}

// What the tail of the file shows: where each stream's last packet ends, in
// seconds of the file's clock (NaN for a stream none of whose packets the
// tail held; a picture without a length ends at lastPicture, one picture
// later), and the pictures' stamps there.
struct Tail {
  double videoEnd = NAN, audioEnd = NAN, lastPicture = NAN;
  int64_t lastDecoded = AV_NOPTS_VALUE; // the latest picture's decoding stamp
  // The latest picture stamp, in seconds, where the last picture to show
  // carries none: the reader stamps such a picture one frame after the
  // picture before it.
  double unstampedAfter = NAN;
  std::vector<int64_t> pictures;
};

// Reads from where the demuxer was placed to the end or the first packet
// that cannot be read.
void readTail(AVFormatContext* fmt, const Facts& f, Tail* tail)
{
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
  // Pictures before the first key picture read lie among pictures not read.
  const AVCodecID codec = f.video >= 0 ? fmt->streams[f.video]->codecpar->codec_id : AV_CODEC_ID_NONE;
  const bool mpegVideo = codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;
  bool keyed = false, unstampedLast = false;
  int64_t latest = INT64_MIN;
  for (int n = 0; n < kTailPackets && av_read_frame(fmt, pkt) >= 0; ++n) {
    const int s = pkt->stream_index;
    // Bytes past the file's end are not the stream's, whatever was read.
    // An MPEG picture's packet marked damaged (a program stream's packet
    // the cut ended, not the picture) still decodes when it holds a slice.
    const bool cut = (size > 0 && pkt->pos >= 0 && pkt->pos + pkt->size > size) ||
                     (s == f.video && mpegVideo ? !holdsSlice(pkt) : (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0);
    if (s == f.video && !cut && pkt->dts != AV_NOPTS_VALUE) {
      tail->lastDecoded = tail->lastDecoded == AV_NOPTS_VALUE ? pkt->dts : std::max(tail->lastDecoded, pkt->dts);
      // A picture that shows later than it decodes, with its stamp or
      // without (a picture that starts inside a program stream's packet).
      if (pkt->pts == AV_NOPTS_VALUE)
        unstampedLast = true;
      else if (pkt->pts != pkt->dts)
        unstampedLast = false;
      if (pkt->pts != AV_NOPTS_VALUE) latest = std::max(latest, pkt->pts);
    }
    if ((s == f.video || s == f.audio) && pkt->pts != AV_NOPTS_VALUE && !cut) {
      const AVStream* ps = fmt->streams[s];
      double end = seconds(pkt->pts, ps->time_base);
      keyed = keyed || (s == f.video && (pkt->flags & AV_PKT_FLAG_KEY));
      if (s == f.video && keyed && tail->pictures.size() < kTailPictures) tail->pictures.push_back(pkt->pts);
      // A packet's length past a minute is a demuxer's wrapped count, not time.
      if (pkt->duration > 0 && seconds(pkt->duration, ps->time_base) < 60) {
        end += seconds(pkt->duration, ps->time_base);
      } else if (s == f.video) {
        if (std::isnan(tail->lastPicture) || end > tail->lastPicture) tail->lastPicture = end;
        av_packet_unref(pkt);
        continue;
      } else if (ps->codecpar->frame_size > 0) {
        end += double(ps->codecpar->frame_size) / ps->codecpar->sample_rate;
      }
      double* at = s == f.video ? &tail->videoEnd : &tail->audioEnd;
      if (std::isnan(*at) || end > *at) *at = end;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (unstampedLast && latest != INT64_MIN) tail->unstampedAfter = seconds(latest, fmt->streams[f.video]->time_base);
}

void tailOf(AVFormatContext* fmt, const Facts& f, Tail* tail)
{
  const int lead = f.video >= 0 ? f.video : f.audio;
  AVStream* st = fmt->streams[lead];
  const int64_t whole = lastWholePacket(fmt, st);
  bool placed = false;
  if (whole != AV_NOPTS_VALUE) {
    placed = av_seek_frame(fmt, lead, whole, AVSEEK_FLAG_BACKWARD) >= 0;
  } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 && !isMatroska(fmt)) {
    // (Matroska's seek to a stamp, where the file has no cues or they lie
    // past a cut, reads every cluster up to it: its tail is found in the
    // bytes.)
    const int64_t start = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
    // Transport and program streams are sought by their stamps alone, to a
    // packet that need not start a picture: from a second before, the
    // picture that shows last (sent before those that show before it) is
    // read too.
    const int64_t margin = (fmt->iformat->flags & AVFMT_TS_DISCONT) ? AV_TIME_BASE : 0;
    const int64_t end = av_rescale_q(start + fmt->duration - margin, AV_TIME_BASE_Q, st->time_base);
    placed = av_seek_frame(fmt, lead, end, AVSEEK_FLAG_BACKWARD) >= 0;
  }
  if (placed) readTail(fmt, f, tail);
  const double leadEnd = f.video >= 0 ? std::fmax(tail->videoEnd, tail->lastPicture) : tail->audioEnd;
  // Without a length to seek to, or where the seek found none of the lead
  // stream's packets there (a file cut short without an index to say so):
  // the last few megabytes of the bytes.
  const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
  if (std::isnan(leadEnd) && size > 0 && !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
      seekByte(fmt, lead, std::max<int64_t>(0, size - kTailBytes))) {
    *tail = Tail{};
    readTail(fmt, f, tail);
  }
  if (tail->pictures.size() >= kTailPictures) {
    // Cut off among pictures in decoding order, as the file's start is.
    std::sort(tail->pictures.begin(), tail->pictures.end());
    tail->pictures.resize(kTailPictures - kReordered);
  }
}

// Whether a Matroska file's index leaves a stretch of it out: without cues
// it holds only the key pictures read (at the start and in the tail), and
// libavformat's seek to a stamp between reads every cluster up to it. With
// cues its entries lie a group of pictures apart all through.
bool indexLeavesOut(AVFormatContext* fmt, int lead)
{
  constexpr double kGapSeconds = 10;
  AVStream* st = fmt->streams[lead];
  const int count = avformat_index_get_entries_count(st);
  std::vector<int64_t> gaps;
  for (int i = 1; i < count; ++i) {
    const AVIndexEntry* a = avformat_index_get_entry(st, i - 1);
    const AVIndexEntry* b = avformat_index_get_entry(st, i);
    if (a && b) gaps.push_back(b->timestamp - a->timestamp);
  }
  if (gaps.empty()) return false;
  std::sort(gaps.begin(), gaps.end());
  const double widest = seconds(gaps.back(), st->time_base), usual = seconds(gaps[gaps.size() / 2], st->time_base);
  return widest > std::max(kGapSeconds, 3 * usual);
}

// The stream's end by what the headers say, NaN when they say nothing.
double statedEnd(const AVFormatContext* fmt, const AVStream* st)
{
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    return seconds(start + st->duration, st->time_base);
  }
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    return double((fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0) + fmt->duration) / AV_TIME_BASE;
  return NAN;
}

// What the file's start shows: the stamp, in seconds, of the first sample
// the decoder gives as sound (the decoder drops the priming and pre-skip the
// file marks), the sizes of the first sound frames, and the first pictures'
// stamps.
void readHead(AVFormatContext* fmt, Facts* f, std::vector<int64_t>* pictures)
{
  constexpr int kFrames = 6;
  constexpr size_t kPictures = 32;
  AVStream* st = f->audio >= 0 ? fmt->streams[f->audio] : nullptr;
  Decoder dec;
  std::string error;
  int frames = kFrames;
  if (st) {
    f->soundFirst = st->start_time != AV_NOPTS_VALUE ? seconds(st->start_time, st->time_base) : 0;
    if (dec.open(st, &error)) frames = 0;
  }
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return;
  bool alike = true;
  const size_t want = f->video >= 0 ? kPictures : 0;
  for (int n = 0; n < 1000 && (frames < kFrames || pictures->size() < want) && av_read_frame(fmt, pkt) >= 0; ++n) {
    if (pkt->stream_index == f->video && pkt->pts != AV_NOPTS_VALUE && pictures->size() < want)
      pictures->push_back(pkt->pts);
    if (st && frames < kFrames && pkt->stream_index == f->audio && avcodec_send_packet(dec.ctx, pkt) >= 0)
      while (frames < kFrames && avcodec_receive_frame(dec.ctx, dec.frame) >= 0) {
        const int64_t ts = dec.frame->best_effort_timestamp;
        const int samples = dec.frame->nb_samples;
        if (samples > 0 && (frames > 0 || ts != AV_NOPTS_VALUE)) {
          if (frames == 0) {
            f->soundFirst = seconds(ts, st->time_base);
            f->soundFirstSamples = samples;
          } else if (frames == 1) {
            f->soundFrameSamples = samples;
          } else if (samples != f->soundFrameSamples) {
            alike = false;
          }
          ++frames;
        }
        av_frame_unref(dec.frame);
      }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (st && (!alike || frames < 3)) f->soundFrameSamples = 0;
  // The last packets read may show after pictures not yet read (pictures
  // come in decoding order): only those before them are consecutive.
  std::sort(pictures->begin(), pictures->end());
  pictures->resize(pictures->size() > kReordered ? pictures->size() - kReordered : 0);
}

// The samples of the sound stream, by a decode of it whole from the file's
// start; -1 when it cannot be read.
int64_t countSamples(AVFormatContext* fmt, const Facts& f)
{
  AVStream* st = fmt->streams[f.audio];
  Decoder dec;
  std::string error;
  if (!dec.open(st, &error, false) || av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BYTE) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return -1;
  int64_t samples = 0;
  bool more = true;
  while (more) {
    more = av_read_frame(fmt, pkt) >= 0;
    if (more && pkt->stream_index != f.audio) {
      av_packet_unref(pkt);
      continue;
    }
    if (avcodec_send_packet(dec.ctx, more ? pkt : nullptr) < 0 && more) {
      av_packet_unref(pkt);
      continue;
    }
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec.ctx, dec.frame) >= 0) {
      samples += dec.frame->nb_samples;
      av_frame_unref(dec.frame);
    }
  }
  av_packet_free(&pkt);
  return givenUp(fmt) ? -1 : samples;
}

bool learn(AVFormatContext* fmt, Facts* f, std::string* error)
{
  // A single still picture is the still-image formats' to read, not a clip
  // of one frame.
  const std::string demuxer = fmt->iformat->name;
  if (demuxer == "image2" || (demuxer.size() > 5 && demuxer.compare(demuxer.size() - 5, 5, "_pipe") == 0)) {
    *error = "it is a still picture";
    return false;
  }
  f->container = demuxer;
  f->video = findVideo(fmt);
  f->audio = findAudio(fmt, f->video);
  if (f->video < 0 && f->audio < 0) {
    *error = "it holds no pictures or sound that can be decoded";
    return false;
  }
  if (f->video >= 0) {
    const AVStream* st = fmt->streams[f->video];
    f->codedWidth = st->codecpar->width;
    f->codedHeight = st->codecpar->height;
    f->rotation = rotationOf(st);
    const bool across = f->rotation == 90 || f->rotation == 270;
    f->width = across ? f->codedHeight : f->codedWidth;
    f->height = across ? f->codedWidth : f->codedHeight;
    AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    av_reduce(&f->sarNum, &f->sarDen, across ? sar.den : sar.num, across ? sar.num : sar.den, 1 << 16);
    f->videoTbNum = st->time_base.num, f->videoTbDen = st->time_base.den;
    f->videoStart = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    f->origin = seconds(f->videoStart, st->time_base);
    f->codec = avcodec_get_name(st->codecpar->codec_id);
  }
  if (f->audio >= 0) {
    const AVStream* st = fmt->streams[f->audio];
    f->sampleRate = st->codecpar->sample_rate;
    f->channels = st->codecpar->ch_layout.nb_channels;
    const int bits = st->codecpar->bits_per_raw_sample > 0 ? st->codecpar->bits_per_raw_sample
                                                           : st->codecpar->bits_per_coded_sample;
    f->sampleBytes = bits > 8 && bits <= 32 && avcodec_descriptor_get(st->codecpar->codec_id) &&
                             (avcodec_descriptor_get(st->codecpar->codec_id)->props & AV_CODEC_PROP_LOSSLESS)
                         ? (bits + 7) / 8
                         : 2;
    f->audioTbNum = st->time_base.num, f->audioTbDen = st->time_base.den;
    if (f->video < 0) f->codec = avcodec_get_name(st->codecpar->codec_id);
  }
  std::vector<int64_t> head;
  readHead(fmt, f, &head);
  if (f->video < 0) f->origin = f->soundFirst;
  Tail tail;
  // Ogg states each stream's length from its last page's granule, exactly;
  // its packets read after a seek are stamped from the page they landed in
  // and run a page's span late, the last one with a length wrapped past 2^31.
  // A video elementary stream has neither stamps nor an index to seek its
  // end by (its length is guessed from its first bytes' rate): its pictures
  // are counted from its start, read without decoding.
  if (demuxer == "mpegvideo" && av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
    readTail(fmt, *f, &tail);
  else if (std::strcmp(fmt->iformat->name, "ogg") != 0)
    tailOf(fmt, *f, &tail);
  f->unindexed = isMatroska(fmt) && indexLeavesOut(fmt, f->video >= 0 ? f->video : f->audio);
  double videoEnd = tail.videoEnd, audioEnd = tail.audioEnd;
  if (f->video >= 0) {
    const AVStream* st = fmt->streams[f->video];
    bool varies = false;
    const AVRational rate = chooseRate(st, spacingOf({head, tail.pictures}, st->time_base), &varies);
    f->rateNum = rate.num, f->rateDen = rate.den;
    f->frameRate = av_q2d(rate);
    f->variableRate = varies;
    // A video elementary stream carries no stamps: libavformat numbers its
    // pictures from their decoding order, which puts every picture after the
    // first one frame late (the first stays at 0, or is late as well).
    // Clip time 0 is where the second picture's frame begins less one frame,
    // so that picture k shows at k frames whatever the first was stamped.
    // Only its decoding stamps run on, one a picture, to its last picture:
    // shown one frame late, and lasting one frame.
    if (demuxer == "mpegvideo") {
      f->decodeStamped = true;
      f->videoStart += av_rescale_q(1, av_inv_q(rate), st->time_base);
      f->origin = seconds(f->videoStart, st->time_base);
      if (tail.lastDecoded != AV_NOPTS_VALUE)
        videoEnd = std::fmax(videoEnd, seconds(tail.lastDecoded, st->time_base) + 2 / f->frameRate);
    }
    if (!std::isnan(tail.lastPicture)) videoEnd = std::fmax(videoEnd, tail.lastPicture + 1.0 / f->frameRate);
    // A last picture without a stamp shows after every stamped one and no
    // sooner than a frame after it decodes (without B pictures the pictures
    // that carry none show in decoding order, each a frame on).
    if (!std::isnan(tail.unstampedAfter)) {
      const double decoded = tail.lastDecoded != AV_NOPTS_VALUE ? seconds(tail.lastDecoded, st->time_base) : NAN;
      videoEnd = std::fmax(videoEnd, std::fmax(tail.unstampedAfter, decoded) + 2.0 / f->frameRate);
    }
    if (std::isnan(videoEnd)) videoEnd = statedEnd(fmt, fmt->streams[f->video]);
    if (std::isnan(videoEnd)) videoEnd = f->origin + 1.0 / f->frameRate;
    f->videoEnd = std::max(videoEnd - f->origin, 1.0 / f->frameRate);
  }
  if (f->audio >= 0 && fmt->streams[f->audio]->codecpar->codec_id == AV_CODEC_ID_PCM_DVD) {
    const int64_t samples = countSamples(fmt, *f);
    f->soundFromStart = true;
    if (samples >= 0) audioEnd = f->soundFirst + double(samples) / f->sampleRate;
  }
  if (f->audio >= 0) {
    // The tail may lie past a sound that ended earlier: then its headers say.
    if (std::isnan(audioEnd)) audioEnd = statedEnd(fmt, fmt->streams[f->audio]);
    if (std::isnan(audioEnd)) audioEnd = f->origin;
    f->audioEnd = std::max(audioEnd - f->origin, 0.0);
  }
  f->duration = std::max(f->videoEnd, f->audioEnd);
  if (!(f->duration > 0) || !std::isfinite(f->duration)) {
    *error = "it holds no pictures or sound that can be decoded";
    return false;
  }
  return true;
}

// Whether what was learnt of a file still describes the one opened: a file
// rewritten in place within the clock's step keeps its name, inode, size and
// time.
bool fits(const AVFormatContext* fmt, const Facts& f)
{
  auto stream = [&](int i, AVMediaType type) -> const AVCodecParameters* {
    if (i < 0) return nullptr;
    if (unsigned(i) >= fmt->nb_streams || fmt->streams[i]->codecpar->codec_type != type) return nullptr;
    return fmt->streams[i]->codecpar;
  };
  if (f.video >= 0) {
    const AVCodecParameters* p = stream(f.video, AVMEDIA_TYPE_VIDEO);
    if (!p || p->width != f.codedWidth || p->height != f.codedHeight) return false;
  }
  if (f.audio >= 0) {
    const AVCodecParameters* p = stream(f.audio, AVMEDIA_TYPE_AUDIO);
    if (!p || p->sample_rate != f.sampleRate || p->ch_layout.nb_channels != f.channels) return false;
  }
  return true;
}

} // namespace

std::shared_ptr<SharedFile> shareFile(const std::string& path, AVFormatContext* fmt, std::string* error)
{
  struct stat sb {};
  const bool known = ::stat(path.c_str(), &sb) == 0;
  const FileKey key{KLSafeFileId::of(sb)};
  if (known) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (auto it = g_files.find(key); it != g_files.end()) {
      if (fits(fmt, it->second->facts)) return it->second;
      g_files.erase(it);
    }
  }
  auto file = std::make_shared<SharedFile>();
  const bool learnt = learn(fmt, &file->facts, error);
  if (givenUp(fmt)) { // what a cut read learnt is not the file's
    *error = kGaveUpText;
    return nullptr;
  }
  if (!learnt) return nullptr;
  if (!known) return file;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_files.size() >= kKeptFiles)
    for (auto it = g_files.begin(); it != g_files.end();)
      it = it->second.use_count() == 1 ? g_files.erase(it) : std::next(it);
  const auto placed = g_files.emplace(key, file);
  if (!placed.second && !fits(fmt, placed.first->second->facts)) placed.first->second = file;
  return placed.first->second;
}

size_t sharedFiles()
{
  std::lock_guard<std::mutex> lock(g_lock);
  return g_files.size();
}

} // namespace klmedia
