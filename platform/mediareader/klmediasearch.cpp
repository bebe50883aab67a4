// Finding a picture by its time and sound by its sample index.
#include "klmediasearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klmedia {

namespace {

// Packets or pictures in a row that the decoder may refuse before a read
// gives up on the file.
constexpr int kRefusedInARow = 4000;
// Jumps one search may take before it gives up.
constexpr int kJumps = 64;
// Without an index, a time this far ahead is reached by a jump.
constexpr double kReadOnSeconds = 5.0;
// Sound decoded before a jump's position, for the decoder's overlap.
constexpr double kSoundPreroll = 0.25;
// MPEG audio's decoders carry the remainder of their rounding from each
// sample into the next through the whole stream, AC-3's its dither: within
// this much of the start such sound is decoded from the start, so that
// every sample is the one a decode of the whole stream gives (further on, a
// jump's samples are those but for one in the last place here and there).
constexpr double kFromStartSeconds = 30.0;
// Steps in the stamps of a transport or program stream's sound up to this
// many frames long are no gap (see produce).
constexpr double kPackedGapFrames = 3.0;
// Sound read before a jump's position in transport and program streams,
// whose packets read first after a jump are left out (see produce).
constexpr double kSettleSeconds = 0.5;
// Stamps further apart than this from where the sound ran on mark a gap.
constexpr double kSoundGap = 0.02;
// A search by position: reads from a point before the time at most this
// many, the span between key pictures it assumes until it has met two, and
// the bytes a read goes on past a key picture before the time ere it jumps
// on instead.
constexpr int kPlaces = 48;
constexpr double kGroupSeconds = 2.0;
constexpr int64_t kScanBytes = 4 << 20;
// A read by position starts this far before a packet's position: a program
// stream's demuxer loses the packet that starts right there.
constexpr int64_t kLeadBytes = 64 << 10;

int64_t stamp(const AVFrame* f)
{
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

std::string refusedText(const std::string& why)
{
  return "the file's data does not decode" + (why.empty() ? std::string() : " (" + why + ")");
}

} // namespace

// --- pictures ---------------------------------------------------------------------

VideoCursor::VideoCursor(Demuxer& demux, Decoder& dec, SharedFile& file)
    : m_demux(demux), m_dec(dec), m_file(file), m_st(demux.fmt->streams[file.facts.video]),
      m_held(av_frame_alloc()), m_ahead(av_frame_alloc())
{
  m_frameTicks = std::max<int64_t>(
      1, av_rescale_q(1, AVRational{file.facts.rateDen, file.facts.rateNum}, m_st->time_base));
  // Containers whose stamps may start again (transport and program streams)
  // keep no index and are sought by position, as players do; Ogg's pages
  // lead its own search better.
  const AVInputFormat* f = demux.fmt->iformat;
  m_byPosition = !(f->flags & AVFMT_NO_BYTE_SEEK) &&
                 (((f->flags & AVFMT_TS_DISCONT) && std::strcmp(f->name, "ogg")) || file.facts.unindexed) &&
                 demux.fmt->pb && (demux.fmt->pb->seekable & AVIO_SEEKABLE_NORMAL) && avio_size(demux.fmt->pb) > 0;
}

VideoCursor::~VideoCursor()
{
  av_frame_free(&m_held);
  av_frame_free(&m_ahead);
}

int VideoCursor::next(std::string* error)
{
  int refused = 0;
  for (;;) {
    int r = avcodec_receive_frame(m_dec.ctx, m_ahead);
    if (r >= 0) {
      ++m_decoded;
      int64_t pts = stamp(m_ahead);
      // A picture without a stamp shows one frame after the one before; the
      // first after a jump (a key picture sent last, in a program stream)
      // has none before it to go by, and is not placed at all: the search
      // goes further back.
      if (pts == AV_NOPTS_VALUE && m_lastPts == AV_NOPTS_VALUE && !m_atStart) {
        av_frame_unref(m_ahead);
        continue;
      }
      if (pts == AV_NOPTS_VALUE)
        pts = m_lastPts != AV_NOPTS_VALUE ? m_lastPts + m_frameTicks : m_file.facts.videoStart;
      if (m_floor != INT64_MIN && pts < m_floor) { // a leading picture of the group before
        av_frame_unref(m_ahead);
        continue;
      }
      m_lastPts = m_aheadPts = pts;
      m_haveAhead = true;
      return 1;
    }
    if (r == AVERROR_EOF) {
      m_end = true;
      return 0;
    }
    if (r != AVERROR(EAGAIN)) {
      m_damage = avError(r);
      if (++refused > kRefusedInARow) {
        *error = refusedText(m_damage);
        return -1;
      }
      continue;
    }
    if (m_dec.draining) { // nothing more will come
      m_end = true;
      return 0;
    }
    r = m_demux.read();
    if (r < 0) {
      if (r != AVERROR_EOF) m_damage = avError(r);
      avcodec_send_packet(m_dec.ctx, nullptr);
      m_dec.draining = true;
      continue;
    }
    const AVPacket* pkt = m_demux.pkt;
    if (pkt->stream_index != m_st->index) continue;
    if (pkt->pos >= 0) m_startsAt = pkt->pos;
    if (m_needKey) {
      // After a jump the decoder starts at a key picture; the pictures that
      // show before it belong to the group before.
      if (!(pkt->flags & AV_PKT_FLAG_KEY)) continue;
      // (A read by position starts a little before the key picture found.)
      if (m_keyAt >= 0 && m_startsAt < m_keyAt) continue;
      m_needKey = false;
      m_keyDts = pkt->dts;
      if (m_useFloor && pkt->pts != AV_NOPTS_VALUE) m_floor = pkt->pts;
    }
    r = avcodec_send_packet(m_dec.ctx, pkt);
    if (r < 0 && r != AVERROR(EAGAIN)) {
      m_damage = avError(r);
      if (++refused > kRefusedInARow) {
        *error = refusedText(m_damage);
        return -1;
      }
    } else {
      refused = 0;
    }
  }
}

bool VideoCursor::endsAt(int64_t pts, std::string* error) const
{
  // The last picture shows on to the clip's end; a time well past it that
  // the clip still holds lies in pictures the file no longer has (cut short
  // while it was read).
  const int64_t span = std::max<int64_t>(m_held->pkt_duration, m_frameTicks) + m_frameTicks;
  const double picturesEnd = double(m_file.facts.videoStart) + m_file.facts.videoEnd / av_q2d(m_st->time_base);
  if (pts - m_heldPts <= span || double(pts) >= picturesEnd) return true;
  *error = "the file ends before this time (it was cut short)";
  return false;
}

bool VideoCursor::advance(int64_t pts, std::string* error)
{
  for (;;) {
    if (!m_haveAhead) {
      if (m_end) return m_haveHeld ? endsAt(pts, error) : (*error = refusedText(m_damage), false);
      const int r = next(error);
      if (r < 0) return false;
      if (r == 0) {
        if (m_haveHeld) return endsAt(pts, error);
        *error = "no picture of the file decodes" + (m_damage.empty() ? std::string() : " (" + m_damage + ")");
        return false;
      }
    }
    if (!m_haveHeld || m_aheadPts <= pts) {
      std::swap(m_held, m_ahead);
      av_frame_unref(m_ahead);
      m_heldIsFirst = !m_haveHeld && m_atStart;
      m_heldPts = m_aheadPts;
      m_haveHeld = true;
      m_haveAhead = false;
      continue;
    }
    return true;
  }
}

bool VideoCursor::worthJump(int64_t pts) const
{
  // A key picture between the next picture and the time: decoding from it
  // costs less than decoding through.
  int64_t key = 0, seek = 0;
  if (m_file.keys.before(pts, &key, &seek) && key > m_aheadPts) return true;
  // (libavformat's index of such a file lacks what no seek met.)
  if (m_byPosition) return double(pts - m_heldPts) * av_q2d(m_st->time_base) > kReadOnSeconds;
  const int i = av_index_search_timestamp(m_st, pts, AVSEEK_FLAG_BACKWARD);
  if (i >= 0) {
    const AVIndexEntry* e = avformat_index_get_entry(m_st, i);
    return e && e->timestamp > m_aheadPts + m_frameTicks;
  }
  return double(pts - m_heldPts) * av_q2d(m_st->time_base) > kReadOnSeconds;
}

bool VideoCursor::reach(int64_t pts, std::string* error)
{
  if (m_haveHeld) {
    if (pts < m_heldPts) {
      if (m_heldIsFirst) return true; // nothing shows before the first picture
    } else if (!m_haveAhead || pts < m_aheadPts) {
      if (m_haveAhead) return true;
      return m_end ? endsAt(pts, error) : advance(pts, error);
    } else if (!worthJump(pts)) {
      return advance(pts, error);
    }
  }
  return jump(pts, error);
}

void VideoCursor::restart(bool atStart, int64_t keyAt)
{
  m_keyAt = keyAt;
  m_startsAt = -1;
  m_dec.flush();
  av_frame_unref(m_held);
  av_frame_unref(m_ahead);
  m_haveHeld = m_haveAhead = m_end = m_heldIsFirst = false;
  m_atStart = atStart;
  m_needKey = true;
  m_useFloor = !atStart;
  m_floor = INT64_MIN;
  m_keyDts = AV_NOPTS_VALUE;
  m_lastPts = AV_NOPTS_VALUE;
  ++m_seeks;
}

int VideoCursor::placeByPosition(int64_t pts, int64_t* keyPts, int64_t* keyPos)
{
  AVFormatContext* fmt = m_demux.fmt;
  const int index = m_st->index;
  const int64_t size = avio_size(fmt->pb);
  const double tb = av_q2d(m_st->time_base);
  const int64_t first = m_file.facts.videoStart;
  struct Place {
    int64_t pos, pts;
  };
  // lo: a position at or before the key picture wanted, with a stamp at or
  // before it; hi: a position from which the first key picture shows after
  // the time (or the file's end).
  Place lo{0, first};
  Place hi{size, std::max(pts + 1, first + int64_t(std::max(m_file.facts.videoEnd, 0.0) / tb))};
  int64_t known = 0, knownPos = 0;
  if (m_file.keys.before(pts, &known, &knownPos) && knownPos >= 0 && knownPos < size) lo = {knownPos, known};
  int64_t group = std::max<int64_t>(m_groupTicks, int64_t(kGroupSeconds / tb));
  const int64_t reordered = m_frameTicks * (1 + std::clamp(m_st->codecpar->video_delay, 0, 16));
  for (int tries = 0; tries < kPlaces; ++tries) {
    // In proportion between the bounds, a group of pictures early.
    const double perTick = double(hi.pos - lo.pos) / double(std::max<int64_t>(1, hi.pts - lo.pts));
    const double at = double(lo.pos) + double(pts - group - lo.pts) * perTick;
    const int64_t from = std::clamp<int64_t>(int64_t(std::max(at, 0.0)), lo.pos, std::max(lo.pos, hi.pos - 1));
    if (!seekByte(fmt, index, std::max<int64_t>(0, from - kLeadBytes))) return -1;
    // Packets read without decoding: the key pictures among them, the last
    // at or before the time and the first after.
    Place last{-1, 0}, after{-1, 0}, previous{-1, 0};
    int64_t startsAt = -1;
    bool early = false, end = false;
    for (;;) {
      const int r = m_demux.read();
      if (r < 0) {
        end = true;
        break;
      }
      const AVPacket* pkt = m_demux.pkt;
      if (pkt->stream_index != index) continue;
      if (pkt->pos >= 0) startsAt = pkt->pos;
      if (!(pkt->flags & AV_PKT_FLAG_KEY) || startsAt < 0) continue;
      // A picture that starts inside a packet of the container's (a program
      // stream's) carries no position, often no stamp either: it lies in
      // that packet, and shows some frames after it decodes.
      const int64_t shows = pkt->pts != AV_NOPTS_VALUE ? pkt->pts
                            : pkt->dts != AV_NOPTS_VALUE ? pkt->dts + reordered
                                                         : AV_NOPTS_VALUE;
      if (shows == AV_NOPTS_VALUE) continue;
      if (previous.pos >= 0 && shows > previous.pts) m_groupTicks = std::max(m_groupTicks, shows - previous.pts);
      previous = {startsAt, shows};
      if (pkt->pts != AV_NOPTS_VALUE && pkt->pos >= 0) m_file.keys.learn(pkt->pts, pkt->pos);
      if (shows > pts) {
        after = previous;
        break;
      }
      last = previous;
      // Far before the time still: on from here by the stamps.
      if (startsAt - from > kScanBytes && pts - shows > 2 * group) {
        early = true;
        break;
      }
    }
    if (last.pos >= 0 && !early) {
      if (!seekByte(fmt, index, std::max<int64_t>(0, last.pos - kLeadBytes))) return -1;
      *keyPts = last.pts;
      *keyPos = last.pos;
      return 1;
    }
    if (last.pos >= 0) { // early
      lo = last;
      continue;
    }
    // No key picture at or before the time from here on: it lies before.
    if (from <= lo.pos) return lo.pos == 0 && (after.pos >= 0 || end) ? 0 : -1;
    hi = {from, after.pos >= 0 ? std::min(hi.pts, after.pts) : hi.pts};
    group *= 2;
  }
  return -1;
}

bool VideoCursor::jump(int64_t pts, std::string* error)
{
  const int index = m_st->index;
  const int64_t start = m_file.facts.videoStart;
  int64_t target = pts;
  if (m_byPosition && pts > start) {
    int64_t key = 0, keyPos = -1, before = pts;
    int placed = 0;
    // From a key picture whose pictures to the end hold none that can be
    // placed (the last, sent without a stamp), from the one before.
    for (int tries = 0; tries < 4; ++tries) {
      placed = placeByPosition(before, &key, &keyPos);
      if (placed <= 0) break;
      restart(false, keyPos);
      const int r = next(error);
      if (r < 0) return false;
      if (r > 0 && m_aheadPts <= pts) return advance(pts, error);
      if (r > 0 || key <= start) break;
      before = key - 1;
    }
    // Before the first key picture, or the stamps did not lead to it: by
    // the stamps from the start or from libavformat's seek.
    if (placed == 0) target = start;
  }
  int64_t step = std::max<int64_t>(av_rescale_q(1, AVRational{1, 1}, m_st->time_base), 8 * m_frameTicks);
  for (int tries = 0; tries < kJumps; ++tries) {
    const bool atStart = target <= start;
    if (!(atStart ? m_demux.rewind(index) : m_demux.seek(index, target))) {
      *error = "the file cannot be sought";
      return false;
    }
    restart(atStart);
    const int r = next(error);
    if (r < 0) return false;
    if (r > 0 && (m_aheadPts <= pts || m_atStart)) {
      // (A file sought by position keeps positions in its index.)
      if (!m_atStart && !m_byPosition) m_file.keys.learn(m_floor != INT64_MIN ? m_floor : m_aheadPts, target);
      return advance(pts, error);
    }
    if (r == 0 && m_atStart) {
      *error = "no picture of the file decodes" + (m_damage.empty() ? std::string() : " (" + m_damage + ")");
      return false;
    }
    // Nothing decoded from there to the end: only the start is left to try,
    // rather than read the rest of the file again for each step back.
    if (r == 0) {
      target = start;
      continue;
    }
    // Landed past the time: further back. Where the index runs by decoding
    // stamps (an elementary stream's), the key picture showed later than it
    // decodes by as much as the pictures put before it: the first step back
    // goes by that much, to the key picture before, rather than a second.
    int64_t back = std::min(target, m_aheadPts) - step;
    const int64_t lag = m_keyDts != AV_NOPTS_VALUE ? m_aheadPts - m_keyDts : 0;
    if (tries == 0 && m_file.facts.decodeStamped && lag > 0 && pts - lag - 1 < target && pts - lag - 1 > back)
      back = pts - lag - 1;
    else
      step *= 2;
    int64_t key = 0, seek = 0;
    if (!m_byPosition && m_file.keys.before(pts, &key, &seek) && seek < target) back = std::max(back, seek);
    target = back;
  }
  *error = "the picture's key picture was not found";
  return false;
}

// --- sound ------------------------------------------------------------------------

AudioCursor::AudioCursor(Demuxer& demux, Decoder& dec, SharedFile& file)
    : m_demux(demux), m_dec(dec), m_file(file), m_st(demux.fmt->streams[file.facts.audio]),
      m_later(av_frame_alloc())
{
  const AVCodecID id = m_st->codecpar->codec_id;
  m_carries = id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AC3 ||
              id == AV_CODEC_ID_EAC3;
  m_packed = (demux.fmt->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

AudioCursor::~AudioCursor() { av_frame_free(&m_later); }

bool AudioCursor::place(int64_t n0, bool fromStart, std::string* error)
{
  const double preroll = kSoundPreroll + double(m_st->codecpar->seek_preroll) / m_st->codecpar->sample_rate +
                         (m_packed ? kSettleSeconds : 0.0);
  const double t = m_file.facts.origin + double(n0) / m_rate - preroll;
  const double ts = t / av_q2d(m_st->time_base);
  const int64_t target = ts < -9e18 ? INT64_MIN + 1 : ts > 9e18 ? INT64_MAX - 1 : int64_t(std::floor(ts));
  if (!(fromStart ? m_demux.rewind(m_st->index) : m_demux.seek(m_st->index, target))) {
    *error = "the file cannot be sought";
    return false;
  }
  m_dec.flush();
  // A flush leaves some decoders' running state (AC-3's dither) as it was:
  // from the start, a fresh decoder gives the samples of a whole decode.
  if (fromStart) {
    Decoder fresh;
    std::string why;
    if (fresh.open(m_st, &why, false)) std::swap(fresh.ctx, m_dec.ctx);
  }
  m_buf.clear();
  m_bufStart = m_known = n0;
  av_frame_unref(m_later);
  m_haveLater = false;
  m_anchored = m_end = false;
  m_inNext = AV_NOPTS_VALUE;
  m_placed = true;
  const bool atStart = fromStart || (m_st->start_time != AV_NOPTS_VALUE && target <= m_st->start_time);
  m_settling = m_packed && !atStart ? 1 : 0;
  ++m_seeks;
  return true;
}

bool AudioCursor::produce(std::string* error)
{
  AVFrame* f = m_dec.frame;
  if (m_haveLater) {
    // A span reaches the frame after the gap: it comes in now, with as much
    // of the silence before it as the span holds.
    av_frame_move_ref(f, m_later);
    m_haveLater = false;
    if (m_buf.empty()) m_bufStart = std::max(m_bufStart, m_laterAt);
    return take(f, m_laterPts, m_laterAt, true, error);
  }
  int refused = 0;
  for (;;) {
    int r = avcodec_receive_frame(m_dec.ctx, f);
    if (r >= 0) break;
    if (r == AVERROR_EOF || (r == AVERROR(EAGAIN) && m_dec.draining)) {
      if (m_anchored) m_resampler.push(nullptr, &m_buf);
      m_end = true;
      return false;
    }
    if (r != AVERROR(EAGAIN)) {
      if (++refused > kRefusedInARow) {
        *error = refusedText(avError(r));
        return false;
      }
      continue;
    }
    r = m_demux.read();
    if (r < 0 && m_demux.gaveUp()) { // not the sound's end: nothing is known past here
      *error = kGaveUpText;
      return false;
    }
    if (r < 0) {
      avcodec_send_packet(m_dec.ctx, nullptr);
      m_dec.draining = true;
      continue;
    }
    if (m_demux.pkt->stream_index != m_st->index) continue;
    // After a jump into a stream of container packets the first packet may
    // be the piece of a frame the jump cut, stamped with its container
    // packet's stamp, and the stamps worked out after it run a frame late:
    // they hold again from the next container packet's start.
    if (m_settling > 0) {
      if (m_settling++ == 1 || m_demux.pkt->pos < 0) continue;
      m_settling = 0;
    }
    r = avcodec_send_packet(m_dec.ctx, m_demux.pkt);
    if (r < 0 && r != AVERROR(EAGAIN) && ++refused > kRefusedInARow) {
      *error = refusedText(avError(r));
      return false;
    }
  }
  const AVRational tb = m_st->time_base;
  int64_t pts = stamp(f);
  if (pts == AV_NOPTS_VALUE) pts = m_inNext != AV_NOPTS_VALUE ? m_inNext : m_st->start_time;
  if (pts == AV_NOPTS_VALUE) pts = 0;
  // The output index of the frame's first sample, by its stamp. Where the
  // stamps are coarser than the samples (a clock of milliseconds), a frame
  // found by a jump is put where reading on from the start puts it: on the
  // grid of its frames, counted from the first.
  const Facts& facts = m_file.facts;
  const int inRate = std::max(1, f->sample_rate);
  double atIn = (double(pts) * av_q2d(tb) - facts.origin) * inRate;
  const int frameSamples = facts.soundFrameSamples;
  if (!m_anchored && av_q2d(tb) * inRate > 1.0 && frameSamples > 0 && f->nb_samples <= frameSamples &&
      inRate == facts.sampleRate) {
    // Frames end on the grid, whole ones and those the decoder cut at their
    // start alike.
    const double first = (facts.soundFirst - facts.origin) * inRate + facts.soundFirstSamples;
    const double end = atIn + f->nb_samples;
    atIn = first + std::round((end - first) / frameSamples) * frameSamples - f->nb_samples;
  }
  const double atOut = atIn * m_rate / inRate;
  const int64_t at = atOut < -9e18 ? INT64_MIN / 2 : atOut > 9e18 ? INT64_MAX / 2 : std::llround(atOut);
  // In transport and program streams the demuxer works out the stamps of
  // frames inside a container packet, and a frame split over two packets
  // moves them by a frame or two: such steps are the demuxer's, and the
  // sound runs on over them.
  const double gapSeconds = m_packed ? std::max(kSoundGap, kPackedGapFrames * f->nb_samples / inRate) : kSoundGap;
  const bool gap = m_inNext != AV_NOPTS_VALUE && std::fabs(double(pts - m_inNext) * av_q2d(tb)) > gapSeconds;
  if (m_anchored && gap && at > bufferEnd()) {
    // Sound resumes later (files joined, a clock set forward): what came
    // before ends here, and the frame waits until a span reaches it.
    m_resampler.push(nullptr, &m_buf);
    av_frame_move_ref(m_later, f);
    m_haveLater = true;
    m_laterAt = at, m_laterPts = pts;
    return true;
  }
  return take(f, pts, at, gap, error);
}

bool AudioCursor::take(AVFrame* f, int64_t pts, int64_t at, bool gap, std::string* error)
{
  const AVRational tb = m_st->time_base;
  if (!m_anchored || gap || !m_resampler.matches(f)) {
    if (m_anchored) m_resampler.push(nullptr, &m_buf);
    if (!m_resampler.reset(f, m_rate, m_channels)) {
      av_frame_unref(f);
      *error = "the sound cannot be converted";
      return false;
    }
    if (!m_anchored) {
      m_buf.clear();
      m_bufStart = at;
    } else if (at > bufferEnd()) {
      // Only where the span asked holds samples before and after the gap:
      // no more silence than the span.
      m_buf.resize(m_buf.size() + size_t(at - bufferEnd()) * size_t(m_channels), 0.0f);
    } else {
      m_buf.resize(size_t(std::max<int64_t>(0, at - m_bufStart)) * size_t(m_channels));
    }
    m_anchored = true;
  }
  const bool ok = m_resampler.push(f, &m_buf);
  m_inNext = pts + av_rescale_q(f->nb_samples, AVRational{1, std::max(1, f->sample_rate)}, tb);
  av_frame_unref(f);
  if (!ok) *error = "the sound cannot be converted";
  return ok;
}

bool AudioCursor::read(int64_t n0, int64_t count, int rate, int channels, float* out, std::string* error)
{
  if (rate <= 0 || channels <= 0 || count < 0) {
    *error = "no sound format asked for";
    return false;
  }
  if (rate != m_rate || channels != m_channels) {
    m_rate = rate, m_channels = channels;
    m_placed = false;
  }
  const int64_t end = n0 + count;
  const bool behind = n0 < m_known, ahead = n0 > knownEnd() + rate;
  // (A read past the sound's end met no frame to anchor on: a read before
  // it places anew too.)
  if (!m_placed || ((m_anchored || m_end) && (behind || ahead))) {
    const Facts& f = m_file.facts;
    const bool nearStart = f.soundFromStart ||
                           (m_carries && double(n0) / rate + f.origin - f.soundFirst < kFromStartSeconds);
    // (Ahead, near the start, the sound is read on to there.)
    if (!nearStart || !m_placed || behind)
      if (!place(n0, nearStart, error)) return false;
  }
  while (!m_end && (!m_anchored || knownEnd() < end)) {
    if (!produce(error) && !m_end) return false;
    // What lies before the span is not kept.
    if (m_anchored && m_bufStart < n0) {
      const int64_t drop = std::min<int64_t>(n0 - m_bufStart, int64_t(m_buf.size()) / channels);
      m_buf.erase(m_buf.begin(), m_buf.begin() + drop * channels);
      m_bufStart += drop;
    }
  }
  std::fill(out, out + count * channels, 0.0f);
  const int64_t from = std::max(n0, m_bufStart), to = std::min(end, bufferEnd());
  if (m_anchored && to > from)
    std::copy(m_buf.begin() + (from - m_bufStart) * channels, m_buf.begin() + (to - m_bufStart) * channels,
              out + (from - n0) * channels);
  // Reading on starts where this span ended.
  if (m_anchored) {
    const int64_t drop = std::clamp<int64_t>(end - m_bufStart, 0, int64_t(m_buf.size()) / channels);
    m_buf.erase(m_buf.begin(), m_buf.begin() + drop * channels);
    m_bufStart += drop;
    if (m_buf.empty() && m_bufStart < end) m_bufStart = end;
    m_known = std::max(m_known, end);
  }
  return true;
}

} // namespace klmedia
