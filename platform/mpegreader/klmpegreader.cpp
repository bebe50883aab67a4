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
#include "klmpegreader.h"
#include "klsafefile.h"
#include "klreadahead.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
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
  int32_t display; // -1: the packet holds no picture, or its slot is not known yet
  bool key;
  bool bidirectional; // a B picture: no other picture decodes from it
};

// Display slots as pictures arrive in coding order: a B picture shows at
// once, an I or P picture when the next I or P picture arrives (or the
// stream ends).
struct Order {
  int32_t shown = 0;   // the next slot
  int32_t pending = -1; // the I or P picture waiting for its slot
  // Entry i is a picture of coding type t; returns the entry given a slot
  // (-1: none).
  int32_t add(std::vector<Entry>& v, int32_t i, int t)
  {
    if (t == 3) {
      v[size_t(i)].display = shown++;
      return i;
    }
    const int32_t was = pending;
    if (was >= 0) v[size_t(was)].display = shown++;
    pending = i;
    return was;
  }
  int32_t end(std::vector<Entry>& v)
  {
    const int32_t was = pending;
    if (was >= 0) v[size_t(was)].display = shown++;
    pending = -1;
    return was;
  }
};

// A packet kept, freed with its holder.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Held = std::unique_ptr<AVPacket, PacketFree>;

// What open learns of a file, kept once per program for every reader of it.
struct Index {
  int32_t frameCount = 0;
  int32_t sampleCount = 0;
  bool hasVideo = false, hasAudio = false;
  // Indexed whole: every video packet, and the key pictures among them.
  bool timed = false;
  std::vector<Entry> entries;
  std::vector<int32_t> keys;
  // Timed: frame f's picture is stamped origin + f x ticks, and the sound
  // frame that starts at sample n soundOrigin + n x perSample.
  int64_t origin = 0;
  double ticks = 0;
  int64_t soundOrigin = 0;
  double perSample = 0;
  int64_t size = 0;
  // Timed, grown by every reader: reading from a position, the first key
  // picture met shows at a frame (about that frame for the probe's points);
  // and the most frames from one key picture to the next seen.
  std::mutex lock;
  std::map<int32_t, int64_t> marks;
  int32_t gop = 0;
};

// A file's identity: the same file, unchanged. The change time, which no
// write can set back, tells a file rewritten in place that kept its size and
// its modification time (a copy that keeps times, touch -r).
using FileId = KLSafeFileId;

bool identify(const char* name, FileId* id)
{
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = KLSafeFileId::of(st);
  return true;
}

// The files known, the one used last first. A handful of files is in use at
// a time; one left out is learnt again by its next open. Never destroyed: a
// render worker that the program's end does not wait for may still open a
// reader while the program's statics go.
std::mutex& g_cacheLock = *new std::mutex;
using Cache = std::list<std::pair<FileId, std::shared_ptr<Index>>>;
Cache& g_cache = *new Cache;
constexpr size_t kCacheSize = 16;

std::shared_ptr<Index> known(const FileId& id)
{
  std::lock_guard<std::mutex> hold(g_cacheLock);
  for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
    if (it->first == id) {
      g_cache.splice(g_cache.begin(), g_cache, it);
      return it->second;
    }
  return nullptr;
}

// Keeps x unless another reader kept one first; returns the one kept.
std::shared_ptr<Index> keep(const FileId& id, std::shared_ptr<Index> x)
{
  std::lock_guard<std::mutex> hold(g_cacheLock);
  for (auto& e : g_cache)
    if (e.first == id) return e.second;
  g_cache.emplace_front(id, std::move(x));
  if (g_cache.size() > kCacheSize) g_cache.pop_back();
  return g_cache.front().second;
}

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
  double fps = 0;   // frames a second
  int swrFormat = -1, swrRate = 0, swrChannels = 0; // what the converter was made for

  std::shared_ptr<Index> idx;   // what is known of the file
  std::vector<uint8_t> rows;    // the picture handed out, bottom row first

  // A timed file's window: video packets in file order from the packet
  // before a key picture on, the slots their frames, and the key pictures
  // among them; grown by reading on.
  std::vector<Entry> window;
  std::vector<int32_t> windowKeys;
  Order windowOrder; // its slots are frames
  int32_t gop = 15;  // frames from one key picture to the next, at most, as far as seen
  // The packets the read that made the window found from the key picture
  // on: the decoder takes them before it reads on.
  std::vector<Held> replay;
  size_t replayAt = 0;

  const std::vector<Entry>& entries() const { return idx->timed ? window : idx->entries; }
  const std::vector<int32_t>& keys() const { return idx->timed ? windowKeys : idx->keys; }

  // Open and probe ask the reader's stop every block they read.
  bool (*stopAsk)(void*) = nullptr;
  void* stopData = nullptr;
  bool stopped = false;
  static int interrupted(void* opaque)
  {
    auto* d = static_cast<Decoder*>(opaque);
    if (d->stopAsk && !d->stopped && d->stopAsk(d->stopData)) d->stopped = true;
    return d->stopped ? 1 : 0;
  }

  // Whose reading the demuxer's position belongs to.
  enum { None, Video, Audio } user = None;

  // Video reading.
  int32_t next = 0;       // entry of the next video packet read
  int32_t syncTo = -1;    // after a jump: the entry the packets read are matched with
  int32_t syncLeft = 0;   // packets that may still be read before it
  int32_t lastOut = -1;   // display index of the last picture decoded
  int32_t wanted = 0;     // the frame being decoded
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

  // Reads the file whole into x: every video packet, and the sound decoded
  // to count its samples. False when the reader was stopped.
  bool index(Index* x)
  {
    Order order;
    int64_t samples = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == video) {
        const int type = pictureType(pkt->data, pkt->size);
        const Entry e{pkt->pos, pkt->size, -1, type == 1 || type == 4, type == 3};
        x->entries.push_back(e);
        const int32_t i = int32_t(x->entries.size()) - 1;
        if (type) order.add(x->entries, i, type);
        if (e.key) x->keys.push_back(i);
      } else if (pkt->stream_index == audio) {
        samples += decodeAudio(pkt, nullptr);
      }
      av_packet_unref(pkt);
    }
    if (stopped) return false;
    order.end(x->entries);
    if (audio >= 0) samples += decodeAudio(nullptr, nullptr);
    x->hasVideo = video >= 0 && order.shown > 0;
    x->frameCount = x->hasVideo ? order.shown : 0;
    x->hasAudio = audio >= 0 && samples > 0;
    x->sampleCount = x->hasAudio ? int32_t(std::min<int64_t>(samples, INT32_MAX)) : 0;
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
  // of a program stream, checked at points between, into x with what the
  // stamps tell of where frames lie; false when they cannot be trusted (or
  // the reader was stopped), and the file is then indexed whole.
  bool quickCount(Reader* r, int64_t window, Index* x)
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

    if (stopped) return false;
    x->timed = true;
    x->hasVideo = hasV && frames > 0;
    x->frameCount = x->hasVideo ? frames : 0;
    x->hasAudio = hasA && samples > 0;
    x->sampleCount = x->hasAudio ? int32_t(std::min<int64_t>(samples, INT32_MAX)) : 0;
    x->origin = origin;
    x->ticks = ticks;
    x->soundOrigin = soundOrigin;
    x->perSample = perSample;
    x->size = size;
    if (hasV)
      for (const Mark& m : marks) x->marks.emplace(int32_t(m.frame), m.point);
    return true;
  }

  // --- video -----------------------------------------------------------------

  // Whether the window holds frame k and the key picture before it.
  bool inWindow(int32_t k) const
  {
    return !windowKeys.empty() && window[size_t(windowKeys.front())].display >= 0 &&
           window[size_t(windowKeys.front())].display <= k && k < windowOrder.shown;
  }

  bool seekVideo(int32_t k)
  {
    if (idx->timed && !inWindow(k)) {
      // Reading on to k reads no more than a group of pictures: on it goes,
      // and the window grows as it does.
      if (user == Video && !drained && lastOut >= 0 && lastOut < k && k - lastOut <= gop) return true;
      use(Video);
      const int32_t key = locate(k);
      if (key < 0) {
        // Its reads moved the file's position: the next request must not
        // carry on reading from there as if nothing had happened.
        forget();
        return false;
      }
      // The decoder starts at the key picture with the packets kept, and the
      // reading goes on where the window's read stopped.
      avcodec_flush_buffers(vdec);
      next = key;
      syncTo = -1;
      lastOut = -1;
      drained = false;
      return true;
    }
    const std::vector<Entry>& e = entries();
    const std::vector<int32_t>& ks = keys();
    // The last key picture that shows at or before k; every picture from
    // there to k decodes from it.
    int32_t key = 0;
    for (auto it = ks.rbegin(); it != ks.rend(); ++it)
      if (e[size_t(*it)].display >= 0 && e[size_t(*it)].display <= k) {
        key = *it;
        break;
      }
    const bool carryOn = user == Video && !drained && lastOut < k &&
                         (e[size_t(key)].display <= lastOut + 1 || next > key);
    use(Video);
    if (carryOn) return true;
    return restartAt(key);
  }

  // The entry from whose position a read reaches entry j whole: the last
  // one before it with a position (the parser names no position for some
  // pictures; the one it names may hold the end of the picture before).
  // 0 when there is none: a window starts where it was read from; the whole
  // index at the file's beginning.
  static int32_t readFrom(const std::vector<Entry>& e, int32_t j)
  {
    for (int32_t i = j - 1; i > 0; --i)
      if (e[size_t(i)].pos >= 0) return i;
    return 0;
  }

  // Where reading starts again when the packets no longer match: the
  // beginning of the file, or the window's first key picture.
  int32_t restartKey() const { return idx->timed && !windowKeys.empty() ? windowKeys.front() : 0; }

  // Reads on from before entry key, which the packets read are matched with:
  // the parser may give the packets before it otherwise than it did while
  // indexing, those from it on as it did.
  bool restartAt(int32_t key)
  {
    const std::vector<Entry>& e = entries();
    const int32_t from = readFrom(e, key);
    replay.clear();
    replayAt = 0;
    if (!rewind(from > 0 || idx->timed ? std::max<int64_t>(e[size_t(from)].pos, 0) : 0)) return false;
    avcodec_flush_buffers(vdec);
    next = key;
    syncTo = key;
    syncLeft = key - from + 8;
    lastOut = -1;
    drained = false;
    return true;
  }

  // Reads the next video packet into pkt, stamped with its place among the
  // entries; false at the end of the file.
  bool readVideoPacket()
  {
    for (;;) {
      if (replayAt < replay.size()) {
        if (av_packet_ref(pkt, replay[replayAt++].get()) < 0) return false;
      } else if (av_read_frame(fmt, pkt) < 0) {
        // The last I or P picture shows last.
        if (idx->timed && next >= int32_t(window.size())) windowOrder.end(window);
        return false;
      }
      if (pkt->stream_index != video) {
        av_packet_unref(pkt);
        continue;
      }
      if (syncTo >= 0) {
        // Before the entry matched with: left out, as far as one may be.
        const Entry& want = entries()[size_t(syncTo)];
        const int type = pictureType(pkt->data, pkt->size);
        if (pkt->size != want.size || (type == 1 || type == 4) != want.key) {
          av_packet_unref(pkt);
          if (--syncLeft > 0) continue;
          if (restarted || !restartAt(restartKey())) return false;
          restarted = true;
          continue;
        }
        syncTo = -1;
      }
      const int32_t i = next++;
      if (idx->timed && i == int32_t(window.size())) {
        grow(i);
      } else if (i >= int32_t(entries().size()) || pkt->size != entries()[size_t(i)].size) {
        av_packet_unref(pkt);
        // The packets no longer match the index: start again from the
        // beginning of the file (or the window), where they must.
        if (restarted || !restartAt(restartKey())) return false;
        restarted = true;
        continue;
      }
      // A B picture that shows before the frame wanted is not decoded: no
      // picture decodes from it.
      const Entry& e = entries()[size_t(i)];
      if (e.bidirectional && e.display >= 0 && e.display < wanted) {
        av_packet_unref(pkt);
        continue;
      }
      pkt->pts = i;
      pkt->dts = AV_NOPTS_VALUE;
      return true;
    }
  }

  // The window grows by the packet just read, entry i.
  void grow(int32_t i)
  {
    const int type = pictureType(pkt->data, pkt->size);
    const Entry e{pkt->pos, pkt->size, -1, type == 1 || type == 4, type == 3};
    window.push_back(e);
    if (type) windowOrder.add(window, i, type);
    if (e.key) windowKeys.push_back(i);
  }

  // The display index of a picture the decoder gave back; -1 for none.
  int32_t displayOf(const AVFrame* f) const
  {
    const std::vector<Entry>& e = entries();
    return f->pts >= 0 && f->pts < int64_t(e.size()) ? e[size_t(f->pts)].display : -1;
  }

  // --- a timed file's windows ------------------------------------------------

  // What one read from a position found: its packets, the stamps of their
  // pictures, and the slots from the first key picture on.
  struct Found {
    std::vector<Entry> entries;
    std::vector<int32_t> keys; // from the first key picture on
    Order order;               // slots counted from that key picture
    bool anchored = false;
    int32_t base = 0;          // the frame of slot 0
    bool end = false;
    std::vector<Held> held;    // the packets from the first key picture on
  };
  enum class Pass { Found, Late, Early, Failed };

  // Reads from byte `from` until frame k has its slot, and the window from
  // the key picture before k is in `found`; Late when the first key picture
  // shows after k, Early when `limit` bytes were read with k still more than
  // a group of pictures ahead.
  Pass pass(int64_t from, int32_t k, int64_t limit, Found* f)
  {
    if (!rewind(from)) return Pass::Failed;
    bool skip = from > 0; // the first packet after a jump may start inside a picture
    int32_t firstKey = -1;
    const int64_t at = avio_tell(fmt->pb);
    auto stamp = [&](int32_t j, int64_t pts) {
      if (j < 0 || pts == AV_NOPTS_VALUE) return true;
      const double b = (double(pts) - double(idx->origin)) / idx->ticks - f->entries[size_t(j)].display;
      if (!f->anchored) {
        // A stamp is exact to a tick; the frames' times to a tick each.
        const double r = std::round(b);
        if (!(std::fabs(b - r) < 0.05 && std::fabs(r) < double(INT32_MAX))) return false;
        f->base = int32_t(r);
        f->anchored = true;
        return true;
      }
      return std::fabs(b - f->base) <= 2.5 / idx->ticks + 0.05;
    };
    std::vector<int64_t> stamps;
    for (;;) {
      if (f->anchored && firstKey >= 0) {
        const int32_t keyShows = f->entries[size_t(firstKey)].display;
        // (From the beginning, frames before the first key picture come from
        // it, as the whole index gives them.)
        if (from > 0 && keyShows >= 0 && f->base + keyShows > k) return Pass::Late;
        if (keyShows >= 0 && f->base + f->order.shown > k) return Pass::Found;
        if (limit > 0 && avio_tell(fmt->pb) - at > limit && k - (f->base + f->order.shown) > gop) return Pass::Early;
      }
      if (av_read_frame(fmt, pkt) < 0) {
        if (stopped) return Pass::Failed;
        f->end = true;
        const int32_t j = f->order.end(f->entries);
        if (!stamp(j, j >= 0 ? stamps[size_t(j)] : AV_NOPTS_VALUE)) return Pass::Failed;
        // No key picture between the position and the end: the read began
        // after the last one (a guess between the marks can land there).
        if (firstKey < 0 && from > 0) return Pass::Late;
        if (!f->anchored || firstKey < 0) return Pass::Failed;
        const int32_t keyShows = f->entries[size_t(firstKey)].display;
        if (from > 0 && f->base + keyShows > k) return Pass::Late;
        return f->base + f->order.shown > k ? Pass::Found : Pass::Failed;
      }
      if (pkt->stream_index != video) {
        av_packet_unref(pkt);
        continue;
      }
      const int type = skip ? 0 : pictureType(pkt->data, pkt->size);
      skip = false;
      const int32_t i = int32_t(f->entries.size());
      const Entry e{pkt->pos, pkt->size, -1, false, false};
      if ((type == 1 || type == 4) && firstKey < 0) firstKey = i;
      f->entries.push_back(e);
      stamps.push_back(pkt->pts);
      if (firstKey >= 0) {
        f->held.emplace_back(av_packet_clone(pkt));
        if (!f->held.back()) return Pass::Failed;
      }
      av_packet_unref(pkt);
      if (firstKey < 0 || !type) continue;
      f->entries.back().key = type == 1 || type == 4;
      f->entries.back().bidirectional = type == 3;
      if (f->entries.back().key) f->keys.push_back(i);
      const int32_t j = f->order.add(f->entries, i, type);
      if (!stamp(j, j >= 0 ? stamps[size_t(j)] : AV_NOPTS_VALUE)) return Pass::Failed;
    }
  }

  // A position from which the first key picture met shows at or a little
  // before frame k.
  int64_t guess(int32_t k)
  {
    std::lock_guard<std::mutex> hold(idx->lock);
    std::pair<int32_t, int64_t> a{0, 0}, b{idx->frameCount, idx->size};
    auto after = idx->marks.upper_bound(k);
    if (after != idx->marks.begin()) a = *std::prev(after);
    if (k - a.first <= gop) return a.second;
    // Between the marks about k, in proportion, a group of pictures early.
    after = idx->marks.upper_bound(k - gop - 1);
    if (after != idx->marks.begin()) a = *std::prev(after);
    if (after != idx->marks.end()) b = *after;
    if (b.first <= a.first) return a.second;
    const double at = double(a.second) + double(b.second - a.second) * double(k - gop - 1 - a.first) /
                                              double(b.first - a.first);
    return std::clamp<int64_t>(int64_t(at), 0, idx->size);
  }

  // Makes the window hold frame k and the key picture before it, and
  // replay the packets from that key picture on; returns the key picture's
  // entry, or -1 when no picture of the file shows at k.
  int32_t locate(int32_t k)
  {
    {
      std::lock_guard<std::mutex> hold(idx->lock);
      if (idx->gop > 0) gop = idx->gop;
    }
    const double perFrame = double(idx->size) / std::max(idx->frameCount, 1);
    int64_t from = guess(k);
    Found f;
    for (int attempt = 0;; ++attempt) {
      f = Found();
      // The last tries read on however far k lies.
      const int64_t limit = attempt < 6 ? std::max<int64_t>(int64_t(4 * gop * perFrame), 256 << 10) : 0;
      const Pass got = pass(from, k, limit, &f);
      remember(f);
      if (got == Pass::Found) break;
      if (got == Pass::Failed || attempt > 8) return -1;
      if (got == Pass::Late) {
        if (from == 0) return -1;
        // Before the packet the read left out, whatever else: it may be the
        // key picture wanted.
        const int64_t skipped = f.entries.empty() ? from : f.entries.front().pos - 8192;
        if (f.keys.empty()) {
          // No key picture before the end: back by two groups of pictures.
          from = std::max<int64_t>(0, std::min({from - int64_t(2 * gop * perFrame * 1.25) - 4096, skipped}));
          continue;
        }
        // Back from the key picture found by as many frames as it lies
        // past k, and a group of pictures.
        const int32_t key = f.keys.front();
        const int32_t shows = f.base + f.entries[size_t(key)].display;
        const int64_t at = std::max<int64_t>(f.entries[size_t(readFrom(f.entries, key))].pos, 0);
        from = std::max<int64_t>(
            0, std::min({at - int64_t(double(shows - k + gop) * perFrame * 1.25) - 4096, from - 1, skipped}));
      } else {
        const int64_t here = f.entries.back().pos;
        from = std::max(here, here + int64_t(double(k - (f.base + f.order.shown) - gop - 1) * perFrame));
      }
    }
    // The window: from the packet before the last key picture that shows at
    // or before k.
    int32_t key = f.keys.front();
    for (int32_t j : f.keys)
      if (f.entries[size_t(j)].display >= 0 && f.base + f.entries[size_t(j)].display <= k) key = j;
    const int32_t from0 = readFrom(f.entries, key);
    window.assign(f.entries.begin() + from0, f.entries.end());
    for (Entry& e : window)
      if (e.display >= 0) e.display += f.base;
    windowKeys.clear();
    for (int32_t j : f.keys)
      if (j >= from0) windowKeys.push_back(j - from0);
    windowOrder.shown = f.base + f.order.shown;
    windowOrder.pending = f.order.pending >= from0 ? f.order.pending - from0 : -1;
    const int32_t firstKey = f.keys.front();
    replay.clear();
    for (size_t j = size_t(key - firstKey); j < f.held.size(); ++j) replay.push_back(std::move(f.held[j]));
    replayAt = 0;
    return key - from0;
  }

  // Keeps where the key pictures a read found lie, for every reader.
  void remember(const Found& f)
  {
    if (!f.anchored) return;
    std::lock_guard<std::mutex> hold(idx->lock);
    int32_t last = -1;
    for (int32_t j : f.keys) {
      const int32_t shows = f.entries[size_t(j)].display;
      const int64_t pos = f.entries[size_t(readFrom(f.entries, j))].pos;
      if (shows < 0 || j == 0 || pos < 0) continue;
      idx->marks[f.base + shows] = pos;
      if (last >= 0) idx->gop = std::max(idx->gop, shows - last);
      last = shows;
    }
    if (idx->gop > 0) gop = idx->gop;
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
    // rows are turned over. The scaler writes whole blocks of pixels, past
    // the end of a row whose width is not a multiple of them: the last row
    // has room for that.
    top.resize(size_t(pitch) * h + size_t(pitch) + 64);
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

  // Lets go of where the video reading stands: the next request starts from
  // a key picture found afresh.
  void forget()
  {
    window.clear();
    windowKeys.clear();
    windowOrder = Order();
    replay.clear();
    replayAt = 0;
    syncTo = -1;
    lastOut = -1;
    drained = true;
  }

  // Decodes frame k into `into`.
  int frameAt(int32_t k, AVFrame* into)
  {
    restarted = false;
    wanted = k;
    if (!seekVideo(k)) return 1;
    for (;;) {
      const int got = avcodec_receive_frame(vdec, frame);
      if (got == 0) {
        const int32_t p = displayOf(frame);
        if (p < k) {
          if (p >= 0) lastOut = p;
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

  // --- sound of a timed file -------------------------------------------------

  // A Layer I or II frame needs only what the synthesis filter carries over
  // from the frame before, which a frame decoded and let go fills; but the
  // decoder also carries the remainder of its rounding from one sample into
  // the next through the whole stream, so a decode that starts elsewhere
  // than at the beginning differs from one that did by one in the last
  // place, here and there. Sound is therefore decoded from the beginning,
  // and on, unless that means decoding more than kFar samples: then it
  // jumps. (AC-3's noise generator runs on through the whole stream and
  // differs by more: its sound is always decoded from the start.)
  static constexpr int kWarmUp = 2; // frames decoded and let go after a jump
  int64_t far() const { return 30 * int64_t(rate); }

  bool canJump() const
  {
    if (!idx->timed || !(idx->perSample > 0) || !adec) return false;
    return frameSamples() > 0;
  }

  // Sample frames in a frame of the sound; 0 for sound other than Layer I or II.
  int frameSamples() const
  {
    const AVCodecID id = fmt->streams[audio]->codecpar->codec_id;
    return id == AV_CODEC_ID_MP1 ? 384 : id == AV_CODEC_ID_MP2 ? 1152 : 0;
  }

  // A position a little before the sound of sample s: about two seconds
  // before the pictures of its time, or in proportion without pictures.
  int64_t soundGuess(int64_t s)
  {
    const double seconds = double(s) / rate - 2;
    if (seconds <= 0) return 0;
    if (idx->hasVideo && fps > 0) {
      const double f = std::min(seconds * fps, double(idx->frameCount));
      // guess() keeps a group of pictures in hand; frame f less that.
      return guess(int32_t(f) + gop + 1);
    }
    return int64_t(double(idx->size) * seconds * rate / std::max<double>(idx->sampleCount, 1));
  }

  // Starts decoding the sound again from a little before sample s, found
  // by the stamps; false when it cannot, and the caller starts from the
  // beginning.
  bool jumpAudio(int64_t s)
  {
    int64_t from = soundGuess(s);
    for (int attempt = 0; attempt < 6 && from > 0; ++attempt) {
      use(Audio);
      if (!rewind(from)) return false;
      avcodec_free_context(&adec);
      adec = openDecoder(fmt->streams[audio]);
      if (!adec) return false;
      swr_free(&swr);
      pcm.clear();
      audioEnd = false;
      bool skip = true; // the first packet after a jump may start inside a frame
      int64_t start = -1;
      int frames = 0;
      size_t warm = 0;
      while (frames <= kWarmUp) {
        if (av_read_frame(fmt, pkt) < 0) break;
        if (pkt->stream_index != audio || std::exchange(skip, false)) {
          av_packet_unref(pkt);
          continue;
        }
        const int64_t pts = pkt->pts;
        const size_t before = pcm.size();
        decodeAudio(pkt, &pcm);
        av_packet_unref(pkt);
        if (start < 0) {
          // The next packets may still be pieces of a frame cut by the
          // jump, stamped with the time of a frame they do not hold: the
          // sound starts at the first stamped packet that decodes.
          if (pts == AV_NOPTS_VALUE || pcm.size() == before) {
            pcm.clear();
            continue;
          }
          const double at = (double(pts) - double(idx->soundOrigin)) / idx->perSample;
          if (!(at >= 0 && at < 9e15)) break;
          start = std::llround(at);
          if (start % frameSamples() != 0) break; // not on a frame: the stamps say no more
        }
        if (++frames == kWarmUp) warm = pcm.size();
      }
      if (start < 0 || frames <= kWarmUp) return false;
      decodedFrom = start + int64_t(warm / size_t(channels));
      pcm.erase(pcm.begin(), pcm.begin() + std::ptrdiff_t(warm));
      if (decodedFrom <= s) return true;
      // Past s: back by what it lies past, and two seconds.
      const double perSecond = double(idx->size) * rate / std::max<double>(idx->sampleCount, 1);
      from = std::max<int64_t>(0, from - int64_t(double(decodedFrom - s) / rate * perSecond + 2 * perSecond));
    }
    return false;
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
