// The MPEG reader's index: the files known and what is known of each, and
// how open learns it, by reading a file whole or from its stamps at a few
// points.
#include "klmpegdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klmpeg {

namespace {

// The files known, the one used last first. A handful of files is in use at
// a time; one left out is learnt again by its next open. Never destroyed: a
// render worker that the program's end does not wait for may still open a
// reader while the program's statics go.
std::mutex& g_cacheLock = *new std::mutex;
using Cache = std::list<std::pair<FileId, std::shared_ptr<Index>>>;
Cache& g_cache = *new Cache;
constexpr size_t kCacheSize = 16;

} // namespace

bool identify(const char* name, FileId* id)
{
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = KLSafeFileId::of(st);
  return true;
}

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
// 4 D; 0 when there is none, or when no slice follows it (the end of a file
// cut short inside a picture's header): the decoder makes no picture of
// that.
int pictureType(const uint8_t* p, int size)
{
  for (int i = 0; i + 5 < size; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0) {
      const int type = (p[i + 5] >> 3) & 7;
      for (int j = i + 4; j + 3 < size; ++j)
        if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1 && p[j + 3] >= 0x01 && p[j + 3] <= 0xAF) return type;
      return 0;
    }
  return 0;
}

bool Decoder::index(Index* x)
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

template <typename Enough>
bool Decoder::readRun(int64_t from, int64_t limit, bool sound, Run* run, Enough enough)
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

std::vector<int32_t> Decoder::displayOrder(const std::vector<Run::Picture>& p, bool toTheEnd)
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

bool Decoder::firstShown(const std::vector<Run::Picture>& p, size_t from, size_t to, bool toTheEnd, double ticks,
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

bool Decoder::quickCount(Reader* r, int64_t window, Index* x)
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

} // namespace klmpeg
