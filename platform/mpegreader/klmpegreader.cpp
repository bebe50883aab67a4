// The MPEG reader over libavformat, libavcodec, libswscale and
// libswresample.
//
// Opening reads the file once: every video packet is indexed (its position,
// size and picture type) and the sound is decoded to count its samples. The
// display order of the pictures follows from their types: a B picture shows
// at once, an I or P picture when the next I or P picture arrives. Seeking
// goes by byte position to the packet before the key picture and counts the
// packets read from there, so each packet fed to the decoder carries its
// display index as time stamp and the decoder hands every picture back with
// its own index. Sound is decoded forward; a position behind what was decoded
// starts again from the beginning, so every sample is the one a decode from
// the start gives.
#include "klmpegreader.h"
#include "klreadahead.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace klmpeg {

const int kScaleFlags = SWS_BICUBIC;
const char* const kScaleFlagsText = "bicubic";

namespace {

// A picture larger than this is no MPEG-1 or MPEG-2 picture.
constexpr int kMaxSide = 16383;

struct Scaler {
  SwsContext* sws = nullptr;
  int width = 0, height = 0, format = -1; // what it was made for
  int space = -1, range = -1;             // the colours it was last given
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  ~Scaler() { sws_freeContext(sws); }
};

struct Entry {
  int64_t pos;
  int32_t size;
  int32_t display; // -1: the packet holds no picture
  int32_t first;   // the first entry read from the same position
  bool key;
};

// The coding type of the first picture header in a packet: 1 I, 2 P, 3 B,
// 4 D; 0 when there is none.
int pictureType(const uint8_t* p, int size)
{
  for (int i = 0; i + 5 < size; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0) return (p[i + 5] >> 3) & 7;
  return 0;
}

AVCodecContext* openDecoder(const AVStream* st)
{
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return nullptr;
  // One thread: pictures come back in the order and with the time stamps
  // of the packets that carried them. (Slice threads would keep that, but on
  // a busy machine they leave a playback waiting on the slowest of them.)
  c->thread_count = 1;
  if (avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return nullptr;
  }
  return c;
}

} // namespace

struct Decoder {
  AVFormatContext* fmt = nullptr;
  int video = -1, audio = -1;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Scaler bgr, bgra; // to the rows; to a caller's 32-bit rows
  AVFrame* picture = av_frame_alloc(); // the picture shown last, as decoded
  std::vector<uint8_t> top;            // a converted picture, top row first
  SwrContext* swr = nullptr;
  int channels = 0; // delivered: 1 or 2
  int rate = 0;     // delivered
  int swrFormat = -1, swrRate = 0, swrChannels = 0; // what the converter was made for

  std::vector<Entry> entries;   // video packets in file order
  std::vector<int32_t> keys;    // entries of key pictures, in file order
  std::vector<uint8_t> rows;    // the picture handed out, bottom row first

  // Whose reading the demuxer's position belongs to.
  enum { None, Video, Audio } user = None;

  // Video reading.
  int32_t next = 0;       // entry of the next video packet read
  int32_t checkFrom = 0;  // entries from here on must match their size
  int32_t skipUntil = 0;  // packets before the key picture are not decoded
  int32_t lastOut = -1;   // display index of the last picture decoded
  int32_t shown = -1;     // display index of the picture kept
  int32_t inRows = -1;    // display index of the picture in rows
  bool drained = false;
  bool restarted = false; // fell back to the beginning once for this request

  // Sound reading.
  int64_t target = 0;           // the next sample handed out
  int64_t decodedFrom = 0;      // the sample at pcm's start
  std::vector<int16_t> pcm;     // decoded, interleaved
  bool audioEnd = false;

  // Reading ahead: the next few frames are decoded exactly as requests for
  // them in turn would decode them; any other call first stops the worker
  // (stopAhead), so that the libraries' side of the reader is left as those
  // requests would have left it. Conversions stay on the caller's thread.
  static constexpr size_t kAhead = 4; // frames decoded before the caller takes them
  struct Made {
    int decoded = 1; // frameAt's result
    AVFrame* picture = av_frame_alloc();
    ~Made() { av_frame_free(&picture); }
  };
  KLReadAhead<Made> ahead{kAhead,
                          [this](int64_t k, Made& m) {
                            m.decoded = m.picture ? frameAt(int32_t(k), m.picture) : 1;
                            return m.decoded == 0;
                          },
                          [](Made& m) { av_frame_unref(m.picture); }};
  int32_t lastAsked = -1; // the frame of the last request

  ~Decoder()
  {
    ahead.quit();
    av_frame_free(&picture);
    swr_free(&swr);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
  }

  bool rewind(int64_t pos)
  {
    return av_seek_frame(fmt, -1, pos, AVSEEK_FLAG_BYTE) >= 0;
  }

  void use(int who)
  {
    if (user == who) return;
    user = decltype(user)(who);
    // The other stream's packets are skipped unparsed.
    if (video >= 0) fmt->streams[video]->discard = who == Video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    if (audio >= 0) fmt->streams[audio]->discard = who == Audio ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  // --- the index -------------------------------------------------------------

  bool index(Reader* r)
  {
    int32_t shownCount = 0, pending = -1;
    int64_t samples = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == video) {
        const int type = pictureType(pkt->data, pkt->size);
        Entry e{pkt->pos, pkt->size, -1, int32_t(entries.size()), type == 1 || type == 4};
        if (!entries.empty() && entries.back().pos == e.pos && e.pos >= 0) e.first = entries.back().first;
        entries.push_back(e);
        const int32_t i = int32_t(entries.size()) - 1;
        if (type == 3) {
          entries[i].display = shownCount++;
        } else if (type) {
          if (pending >= 0) entries[pending].display = shownCount++;
          pending = i;
        }
        if (e.key) keys.push_back(i);
      } else if (pkt->stream_index == audio) {
        samples += decodeAudio(pkt, nullptr);
      }
      av_packet_unref(pkt);
    }
    if (pending >= 0) entries[pending].display = shownCount++;
    if (audio >= 0) samples += decodeAudio(nullptr, nullptr);

    r->hasVideo = video >= 0 && shownCount > 0;
    r->frameCount = r->hasVideo ? shownCount : 0;
    r->hasAudio = audio >= 0 && samples > 0;
    r->sampleCount = r->hasAudio ? int32_t(std::min<int64_t>(samples, INT32_MAX)) : 0;
    if (!r->hasVideo) r->width = r->height = 0, r->frameRate = 0;
    if (!r->hasAudio) r->sampleRate = r->stereo = r->bytesPerFrame = 0;
    return true;
  }

  // --- counts from time stamps ----------------------------------------------

  // What one read from a byte position brought: the coding types and time
  // stamps of the pictures, and the time stamps and decoded sample frames of
  // the sound packets, in file order. The first packet of each stream after
  // a jump into the file may start inside it and is left out.
  struct Run {
    struct Picture {
      int type;
      int64_t pts;
    };
    struct Sound {
      int64_t pts;
      int64_t samples;
    };
    std::vector<Picture> pictures;
    std::vector<Sound> sounds;
    bool end = false; // read to the end of the file
  };

  // Reads from byte `from` until `enough` holds, `limit` bytes are read or
  // the file ends; sound is decoded only when asked, by a fresh decoder.
  template <typename Enough>
  bool readRun(int64_t from, int64_t limit, bool sound, Run* run, Enough enough)
  {
    if (!rewind(from)) return false;
    if (sound && audio >= 0) {
      avcodec_free_context(&adec);
      adec = openDecoder(fmt->streams[audio]);
      if (!adec) return false;
    }
    const bool inside = from > 0;
    bool firstVideo = inside, firstAudio = inside;
    const int64_t at = avio_tell(fmt->pb);
    for (;;) {
      const int64_t done = avio_tell(fmt->pb) - at;
      if (done >= limit || enough(*run)) break;
      if (av_read_frame(fmt, pkt) < 0) {
        run->end = true;
        break;
      }
      if (pkt->stream_index == video) {
        const int type = pictureType(pkt->data, pkt->size);
        if (type && !firstVideo) run->pictures.push_back({type, pkt->pts});
        firstVideo = false;
      } else if (pkt->stream_index == audio && sound) {
        if (!firstAudio) run->sounds.push_back({pkt->pts, decodeAudio(pkt, nullptr)});
        firstAudio = false;
      }
      av_packet_unref(pkt);
    }
    // What the decoder still holds at the end belongs to the last packet.
    if (run->end && sound && audio >= 0 && !run->sounds.empty())
      run->sounds.back().samples += decodeAudio(nullptr, nullptr);
    return true;
  }

  // Display slots of pictures in coding order, as the index gives them: a B
  // picture shows at once, an I or P picture when the next one arrives; -1
  // for the last I or P picture when the run does not reach the end.
  static std::vector<int32_t> displayOrder(const std::vector<Run::Picture>& p, bool toTheEnd)
  {
    std::vector<int32_t> d(p.size(), -1);
    int32_t shown = 0, pending = -1;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].type == 3) {
        d[i] = shown++;
      } else {
        if (pending >= 0) d[size_t(pending)] = shown++;
        pending = int32_t(i);
      }
    }
    if (toTheEnd && pending >= 0) d[size_t(pending)] = shown++;
    return d;
  }

  // The time, in frames since `origin`, at which the first picture shown of
  // pictures [from, to) shows, when every stamped one of them shows one
  // frame after the other; false when they do not, or none is stamped.
  static bool firstShown(const std::vector<Run::Picture>& p, size_t from, size_t to, bool toTheEnd, double ticks,
                         int64_t origin, double* at)
  {
    const std::vector<Run::Picture> part(p.begin() + std::ptrdiff_t(from), p.begin() + std::ptrdiff_t(to));
    const std::vector<int32_t> d = displayOrder(part, toTheEnd);
    bool any = false;
    double base = 0;
    for (size_t i = 0; i < part.size(); ++i) {
      if (d[i] < 0 || part[i].pts == AV_NOPTS_VALUE) continue;
      const double b = (double(part[i].pts) - double(origin)) / ticks - d[i];
      // A stamp is exact to a tick; the frames' times to a tick each.
      if (any && std::fabs(b - base) > 2.5 / ticks) return false;
      if (!any) base = b, any = true;
    }
    *at = base;
    return any;
  }

  // The frame and sample counts from the stamps near the start and the end
  // of a program stream, checked at points between; false when they cannot
  // be trusted, and the file is then indexed whole.
  bool quickCount(Reader* r, int64_t window)
  {
    if (std::strcmp(fmt->iformat->name, "mpeg") != 0) return false;
    const int64_t size = avio_size(fmt->pb);
    if (size <= 0 || size < 8 * window) return false;
    const bool hasV = video >= 0, hasA = audio >= 0;
    const double ticks = hasV ? 1.0 / (av_q2d(fmt->streams[video]->time_base) * r->frameRate) : 0;
    const double perSample = hasA ? 1.0 / (av_q2d(fmt->streams[audio]->time_base) * rate) : 0;
    if (hasV && !(ticks > 0 && std::isfinite(ticks))) return false;
    if (hasA && !(perSample > 0 && std::isfinite(perSample))) return false;
    // Only the stamps the file holds: those the libraries work out for the
    // packets between them are no evidence (and come out half a frame off).
    fmt->flags |= AVFMT_FLAG_NOFILLIN;

    // The start: the first picture's time and the first sound packet's.
    Run head;
    auto headDone = [&](const Run& h) {
      return (!hasV || h.pictures.size() >= 8) && (!hasA || !h.sounds.empty());
    };
    if (!readRun(0, std::min(size / 8, 16 * window), hasA, &head, headDone) || head.end || !headDone(head))
      return false;
    int64_t origin = 0;
    if (hasV) {
      double first = 0;
      for (const Run::Picture& p : head.pictures)
        if (p.pts != AV_NOPTS_VALUE) {
          origin = p.pts;
          break;
        }
      if (!firstShown(head.pictures, 0, head.pictures.size(), false, ticks, origin, &first)) return false;
      if (!(std::fabs(first * ticks) < 1e15)) return false;
      origin += std::llround(first * ticks);
    }
    const int64_t soundOrigin = hasA ? head.sounds.front().pts : 0;
    if (hasA && soundOrigin == AV_NOPTS_VALUE) return false;

    // Where a run from inside the file stands: the frame at which the
    // pictures from its first key picture on start to show, and the
    // pictures counted from there.
    auto keyed = [&](const Run& run, size_t* key) {
      for (size_t i = 0; i < run.pictures.size(); ++i)
        if (run.pictures[i].type == 1 || run.pictures[i].type == 4) {
          *key = i;
          return true;
        }
      return false;
    };
    auto frameOf = [&](double at, double* frame) {
      *frame = std::round(at);
      return std::fabs(at - *frame) < 0.05 && *frame >= 0 && *frame < double(INT32_MAX);
    };
    // The frame at which the pictures from the run's first key picture on
    // start to show; false while no stamp tells it.
    auto shownFrom = [&](const Run& run, bool toTheEnd, double* frame) {
      size_t key = 0;
      double at = 0;
      return keyed(run, &key) && firstShown(run.pictures, key, run.pictures.size(), toTheEnd, ticks, origin, &at) &&
             frameOf(at, frame);
    };

    // Where the sound of a run from inside the file stands: the sample at
    // which its packet j starts, for the first stamped packet j from which
    // every stamp lies where the samples before it put it, for four packets
    // or, with `sum`, to the end of the run (which then receives the samples
    // from j on). The decoder finds its way into the stream first: packets
    // it decodes to nothing or to part of a frame, and their stamps, are
    // passed over.
    auto soundAt = [&](const Run& run, double* at, int64_t* sum) {
      const std::vector<Run::Sound>& p = run.sounds;
      for (size_t j = 0; j < p.size() && j < 64; ++j) {
        if (p[j].pts == AV_NOPTS_VALUE || p[j].samples <= 0) continue;
        const double start = (double(p[j].pts) - double(soundOrigin)) / perSample;
        int64_t n = 0;
        size_t i = j;
        for (; i < p.size(); ++i) {
          if (p[i].samples <= 0) break;
          const double stamped = (double(p[i].pts) - double(soundOrigin)) / perSample;
          if (p[i].pts != AV_NOPTS_VALUE && std::fabs(stamped - start - double(n)) > 1.0) break;
          n += p[i].samples;
        }
        if (sum ? i == p.size() : i - j >= 4) {
          *at = start;
          if (sum) *sum = n;
          return true;
        }
      }
      return false;
    };

    // Points between, closer together near both ends: the stamps must run
    // on through the file and never start again, as they do where two
    // streams were joined; a point near the start catches a short first
    // stream.
    std::vector<int64_t> points;
    for (int k = 1; k < 16; ++k) points.push_back(size * k / 16);
    for (int64_t d = window; d < size / 16; d *= 2) points.push_back(d), points.push_back(size - d);
    std::sort(points.begin(), points.end());
    const int64_t limit = std::min(size / 8, 16 * window);
    struct Mark {
      int64_t point;
      double frame, sample;
    };
    std::vector<Mark> marks;
    for (int64_t point : points) {
      Run mid;
      auto midDone = [&](const Run& m) {
        double frame = 0, at = 0;
        return (!hasV || shownFrom(m, false, &frame)) && (!hasA || soundAt(m, &at, nullptr));
      };
      if (!readRun(point, limit, hasA, &mid, midDone)) return false;
      if (!midDone(mid) && mid.end) continue; // too near the end: the end's own read tells
      if (!midDone(mid)) return false;
      Mark m{point, 0, 0};
      if (hasV) shownFrom(mid, false, &m.frame);
      if (hasA) soundAt(mid, &m.sample, nullptr);
      marks.push_back(m);
    }

    // The end: read from far enough back to reach a key picture and a
    // stamp of each stream.
    Run tail;
    Mark end{0, 0, 0};
    int64_t tailSamples = 0;
    for (int64_t back = window;; back *= 2) {
      if (back > std::min(size / 2, 64 * window)) return false;
      tail = Run();
      if (!readRun(size - back, INT64_MAX, hasA, &tail, [](const Run&) { return false; })) return false;
      end = Mark{size - back, 0, 0};
      if ((!hasV || shownFrom(tail, true, &end.frame)) && (!hasA || soundAt(tail, &end.sample, &tailSamples))) break;
    }
    marks.push_back(end);
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.point < b.point; });
    for (size_t k = 1; k < marks.size(); ++k)
      if (marks[k].frame < marks[k - 1].frame || marks[k].sample < marks[k - 1].sample - 1) return false;

    // The pictures from the end's key picture on follow the frames before it.
    int32_t frames = 0;
    if (hasV) {
      size_t key = 0;
      keyed(tail, &key);
      const double n = end.frame + double(tail.pictures.size() - key);
      if (n > double(INT32_MAX)) return false;
      frames = int32_t(n);
    }
    int64_t samples = 0;
    if (hasA) {
      const double before = std::round(end.sample);
      if (!(before >= 0 && before < 9e15)) return false;
      samples = int64_t(before) + tailSamples;
    }

    r->hasVideo = hasV && frames > 0;
    r->frameCount = r->hasVideo ? frames : 0;
    r->hasAudio = hasA && samples > 0;
    r->sampleCount = r->hasAudio ? int32_t(std::min<int64_t>(samples, INT32_MAX)) : 0;
    if (!r->hasVideo) r->width = r->height = 0, r->frameRate = 0;
    if (!r->hasAudio) r->sampleRate = r->stereo = r->bytesPerFrame = 0;
    return true;
  }

  // --- video -----------------------------------------------------------------

  bool seekVideo(int32_t k)
  {
    // The last key picture that shows at or before k; every picture from
    // there to k decodes from it.
    int32_t key = 0;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      if (entries[*it].display >= 0 && entries[*it].display <= k) {
        key = *it;
        break;
      }
    const bool carryOn = user == Video && !drained && lastOut < k &&
                         (entries[key].display <= lastOut + 1 || next > key);
    use(Video);
    if (carryOn) return true;
    // Read from the packet before the key picture, so that the key picture
    // itself comes out of the parser as it did while indexing.
    int32_t from = key > 0 ? entries[key - 1].first : 0;
    if (entries[from].pos < 0) from = 0; // no position to go to: from the beginning
    if (!restartAt(from)) return false;
    skipUntil = key;
    return true;
  }

  bool restartAt(int32_t from)
  {
    if (!rewind(from > 0 ? entries[from].pos : 0)) return false;
    avcodec_flush_buffers(vdec);
    next = from;
    checkFrom = from + 1;
    lastOut = -1;
    drained = false;
    return true;
  }

  // Reads the next video packet into pkt, stamped with its display index;
  // false at the end of the file.
  bool readVideoPacket()
  {
    for (;;) {
      if (av_read_frame(fmt, pkt) < 0) return false;
      if (pkt->stream_index != video) {
        av_packet_unref(pkt);
        continue;
      }
      const int32_t i = next++;
      if (i >= int32_t(entries.size()) || (i >= checkFrom && pkt->size != entries[i].size)) {
        av_packet_unref(pkt);
        // The packets no longer match the index: start again from the
        // beginning of the file, where they must.
        if (restarted || !restartAt(0)) return false;
        restarted = true;
        continue;
      }
      if (i < skipUntil) {
        av_packet_unref(pkt);
        continue;
      }
      pkt->pts = entries[i].display >= 0 ? entries[i].display : AV_NOPTS_VALUE;
      pkt->dts = AV_NOPTS_VALUE;
      return true;
    }
  }

  // Picture f into w x h rows, bottom row first.
  bool convert(const AVFrame* f, int w, int h, Scaler& sc, AVPixelFormat format, uint8_t* bottom, int pitch)
  {
    if (!sc.sws || f->width != sc.width || f->height != sc.height || f->format != sc.format) {
      sws_freeContext(sc.sws);
      sc.sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), w, h, format, kScaleFlags, nullptr,
                              nullptr, nullptr);
      if (!sc.sws) return false;
      sc.width = f->width, sc.height = f->height, sc.format = f->format;
      sc.space = sc.range = -1;
    }
    // The colour matrix and range the picture declares, as ffmpeg's own
    // scaler takes them. Setting them rebuilds the scaler's tables, so only
    // a picture that declares others than the last one does so.
    // A damaged stream may declare a matrix number the enumeration does
    // not name: it is read as the plain number it is (the scaler takes its
    // default for numbers it does not know).
    int space = 0, range = 0;
    std::memcpy(&space, &f->colorspace, sizeof space);
    std::memcpy(&range, &f->color_range, sizeof range);
    const int full = range == AVCOL_RANGE_JPEG;
    if (space != sc.space || full != sc.range) {
      int* inv = nullptr;
      int* table = nullptr;
      int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(sc.sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                   &saturation) >= 0)
        sws_setColorspaceDetails(sc.sws, sws_getCoefficients(space), full, table, dstRange, brightness, contrast,
                                 saturation);
      sc.space = space, sc.range = full;
    }
    if (w % 16 == 0) {
      // The picture's top row goes to the last row in memory and the
      // scaler walks upwards.
      uint8_t* dst[4] = {bottom + size_t(h - 1) * pitch, nullptr, nullptr, nullptr};
      int dstStride[4] = {-pitch, 0, 0, 0};
      return sws_scale(sc.sws, f->data, f->linesize, 0, f->height, dst, dstStride) == h;
    }
    // Other widths: the scaler's last pixels of a row come out other than
    // ffmpeg's when it walks upwards, so it writes top row first and the
    // rows are turned over.
    top.resize(size_t(pitch) * h);
    uint8_t* dst[4] = {top.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {pitch, 0, 0, 0};
    if (sws_scale(sc.sws, f->data, f->linesize, 0, f->height, dst, dstStride) != h) return false;
    for (int y = 0; y < h; ++y)
      std::memcpy(bottom + size_t(h - 1 - y) * pitch, top.data() + size_t(y) * pitch, size_t(pitch));
    return true;
  }

  // Frame k as the kept picture, decoded only when it is not kept already.
  int pictureAt(int32_t k)
  {
    if (k == shown && user == Video) return 0;
    shown = inRows = -1;
    const int got = frameAt(k, picture);
    if (got == 0) shown = k;
    return got;
  }

  // Decodes frame k into `into`.
  int frameAt(int32_t k, AVFrame* into)
  {
    restarted = false;
    if (!seekVideo(k)) return 1;
    for (;;) {
      const int got = avcodec_receive_frame(vdec, frame);
      if (got == 0) {
        const int64_t p = frame->pts;
        if (p == AV_NOPTS_VALUE || p < k) {
          if (p != AV_NOPTS_VALUE) lastOut = int32_t(p);
          av_frame_unref(frame);
          continue;
        }
        // A picture the decoder could not give is stood in for by the next
        // one it gives.
        lastOut = int32_t(p);
        av_frame_unref(into);
        av_frame_move_ref(into, frame);
        return into->width <= 0 || into->height <= 0 ? 1 : 0;
      }
      if (got == AVERROR_EOF) {
        drained = true;
        return 1;
      }
      if (got != AVERROR(EAGAIN)) return 1;
      if (readVideoPacket()) {
        avcodec_send_packet(vdec, pkt);
        av_packet_unref(pkt);
      } else {
        avcodec_send_packet(vdec, nullptr);
      }
    }
  }

  // --- reading ahead ---------------------------------------------------------

  // Stops the worker after the frame it is decoding, and lets go of the
  // frames decoded. The decoder stays where the worker left it, as requests
  // for those frames would have left it.
  void stopAhead() { ahead.stop(); }

  // Frame k as the kept picture, as pictureAt gives it: taken from the
  // frames decoded ahead when it is the next of them. Sets the worker on
  // when k follows the last frame asked for.
  int nextPicture(const Reader* r, int32_t k)
  {
    const bool inOrder = k == lastAsked + 1;
    lastAsked = k;
    // The picture kept is given again without decoding. (While frames are
    // decoded ahead, the last request read video.)
    if (k == shown && (ahead.next() >= 0 || user == Video)) return 0;
    // Decoded or being decoded: the worker stops only after a frame that
    // failed, which is taken before any after it is wanted.
    if (Made* m = ahead.next() == k ? ahead.take(k) : nullptr) {
      shown = inRows = -1;
      std::swap(picture, m->picture);
      const int got = m->decoded;
      if (got != 0 || k + 1 >= r->frameCount) stopAhead();
      if (got == 0) shown = k;
      return got;
    }
    stopAhead();
    const int got = pictureAt(k);
    // No thread to spare: frames are read on request.
    if (got == 0 && inOrder && k + 1 < r->frameCount && KLReadAheadEnabled()) ahead.start(k + 1, r->frameCount);
    return got;
  }

  // --- sound -----------------------------------------------------------------

  // Sends one packet (null: the end) and collects what comes out, converted
  // to 16-bit interleaved, into pcm unless out is null; returns the sample
  // frames decoded.
  int64_t decodeAudio(AVPacket* p, std::vector<int16_t>* out)
  {
    int64_t count = 0;
    if (!adec || (avcodec_send_packet(adec, p) < 0 && p)) return 0;
    while (avcodec_receive_frame(adec, frame) == 0) {
      const int n = frame->nb_samples;
      if (out && n > 0) {
        // A damaged stream may change its sample format, rate or channels
        // from one frame to the next: the converter follows.
        const int inChannels = frame->ch_layout.nb_channels;
        if (swr && (frame->format != swrFormat || frame->sample_rate != swrRate || inChannels != swrChannels))
          swr_free(&swr);
        if (!swr && inChannels > 0 && frame->sample_rate > 0) {
          AVChannelLayout in{}, outLayout{};
          if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&in, &frame->ch_layout);
          else
            av_channel_layout_default(&in, inChannels);
          av_channel_layout_default(&outLayout, channels);
          swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &in, AVSampleFormat(frame->format),
                              frame->sample_rate, 0, nullptr);
          av_channel_layout_uninit(&in);
          av_channel_layout_uninit(&outLayout);
          if (swr && swr_init(swr) < 0) swr_free(&swr);
          swrFormat = frame->format;
          swrRate = frame->sample_rate;
          swrChannels = inChannels;
        }
        if (swr) {
          const int room = swr_get_out_samples(swr, n);
          const size_t at = out->size();
          out->resize(at + size_t(std::max(room, 0)) * channels);
          uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + at);
          const int made =
              room > 0 ? swr_convert(swr, &dst, room, const_cast<const uint8_t**>(frame->extended_data), n) : 0;
          out->resize(at + size_t(std::max(made, 0)) * channels);
          count += std::max(made, 0);
        }
      } else if (!out) {
        count += std::max(n, 0);
      }
      av_frame_unref(frame);
    }
    return count;
  }

  bool restartAudio()
  {
    use(Audio);
    if (!rewind(0)) return false;
    // A fresh decoder rather than a flushed one: the AC-3 decoder's noise
    // generator runs on across a flush, and the samples would then differ
    // from those of a decode from the start.
    avcodec_free_context(&adec);
    adec = openDecoder(fmt->streams[audio]);
    if (!adec) return false;
    swr_free(&swr);
    decodedFrom = 0;
    pcm.clear();
    audioEnd = false;
    return true;
  }

  // Decodes until pcm reaches sample end or the sound ends; what lies before
  // the target is let go.
  void decodeUntil(int64_t end)
  {
    while (!audioEnd && decodedFrom + int64_t(pcm.size() / channels) < end) {
      const int64_t drop = std::min<int64_t>(std::max<int64_t>(target - decodedFrom, 0), pcm.size() / channels);
      if (drop > 0) {
        pcm.erase(pcm.begin(), pcm.begin() + drop * channels);
        decodedFrom += drop;
      }
      if (av_read_frame(fmt, pkt) < 0) {
        decodeAudio(nullptr, &pcm);
        audioEnd = true;
        break;
      }
      if (pkt->stream_index == audio) decodeAudio(pkt, &pcm);
      av_packet_unref(pkt);
    }
  }
};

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
}

namespace {

// The file opened and its streams found, the reader's fields filled in but
// for the counts: 0 with a stream to read, 2 with neither, 1 on failure.
int start(Reader* r, Decoder* d)
{
  if (!d->pkt || !d->frame || !d->picture) return 1;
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

} // namespace

int open(Reader* r)
{
  if (!r || !r->fileName || !*r->fileName) return 1;
  r->decoder.reset();
  auto d = std::make_unique<Decoder>();
  const int started = start(r, d.get());
  if (started == 1) return 1;
  if (started == 2) {
    r->decoder = std::move(d);
    return 0; // open, with neither stream
  }
  if (!d->index(r)) return 1;
  if (r->hasVideo) {
    d->rows.assign(size_t(r->pitch) * r->height, 0);
    r->rows = d->rows.data();
  } else {
    r->pitch = 0;
  }
  d->user = Decoder::None;
  r->decoder = std::move(d);
  return 0;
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
  auto bytes = [](const Decoder* e) { return e->fmt && e->fmt->pb ? e->fmt->pb->bytes_read : 0; };
  const int64_t before = bytes(d.get());
  const bool quick = d->quickCount(r, std::max<int64_t>(window, 4096));
  if (read) *read = bytes(d.get()) - before;
  if (quick) return 0;
  d.reset();
  const int opened = open(r);
  if (read && r->decoder) *read += bytes(r->decoder.get());
  r->decoder.reset();
  r->rows = nullptr;
  return opened;
}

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
  if (d->user != Decoder::Audio || s < d->decodedFrom) {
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
