// The MPEG reader's searches by position: the key picture from which a
// frame decodes, found between byte positions learnt by the file's readers,
// and a place a little before a sample of a timed file's sound.
#include "klmpegdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace klmpeg {

Decoder::Pass Decoder::pass(int64_t from, int32_t k, int64_t limit, Found* f)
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
      // after the last one (a guess between the marks can land there). Or
      // none of the pictures after it carries a stamp of its own (a stamp
      // is given for the first picture of a packet only), so none tells
      // when they show: a read from further back does.
      if ((firstKey < 0 || !f->anchored) && from > 0) return Pass::Late;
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

int64_t Decoder::guess(int32_t k)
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

void Decoder::bounds(int32_t k, int64_t* lo, int64_t* hi)
{
  std::lock_guard<std::mutex> hold(idx->lock);
  *lo = 0;
  *hi = idx->size;
  const auto after = idx->marks.upper_bound(k);
  if (after != idx->marks.begin()) *lo = std::prev(after)->second;
  if (after != idx->marks.end()) *hi = after->second;
  if (*lo >= *hi) *lo = 0;
}

int32_t Decoder::locate(int32_t k)
{
  {
    std::lock_guard<std::mutex> hold(idx->lock);
    if (idx->gop > 0) gop = idx->gop;
  }
  const double perFrame = double(idx->size) / std::max(idx->frameCount, 1);
  int64_t lo = 0, hi = 0;
  bounds(k, &lo, &hi);
  int64_t from = std::clamp<int64_t>(guess(k), lo, std::max(lo, hi - 1));
  int64_t back = 0;     // the last step back
  bool bounded = true;  // the read may stop early to jump on
  Found f;
  for (int passes = 0;; ++passes) {
    if (passes >= 64 && from > 0) {
      // Whatever went amiss, a read from the beginning ends the search.
      from = lo = 0;
      bounded = false;
    }
    f = Found();
    const int64_t limit = bounded ? std::max<int64_t>(int64_t(4 * gop * perFrame), 256 << 10) : 0;
    const Pass got = pass(from, k, limit, &f);
    remember(f);
    if (got == Pass::Found) break;
    if (got == Pass::Failed) return -1;
    if (got == Pass::Late) {
      // (A read from the beginning is never late: the frames before the
      // first key picture come from it.)
      if (from == 0) return -1;
      hi = std::min(hi, from);
      if (from <= lo) {
        // The lower bound was an estimate (a probe's point) and was wrong.
        lo = 0;
      }
      // Back from the key picture found by as many frames as it lies past
      // k and a group of pictures, before the packet the read left out
      // (which may be the key picture wanted), and at least twice as far
      // as the last step.
      back = std::max<int64_t>(2 * back, 8192);
      int64_t to = std::min(from - back, f.entries.empty() ? from - 8192 : f.entries.front().pos - 8192);
      if (!f.keys.empty() && f.anchored) {
        const int32_t key = f.keys.front();
        const int32_t shows = f.base + f.entries[size_t(key)].display;
        const int64_t at = std::max<int64_t>(f.entries[size_t(readFrom(f.entries, key))].pos, 0);
        to = std::min(to, at - int64_t(double(shows - k + gop) * perFrame * 1.25) - 4096);
      }
      from = std::max(lo, to);
      bounded = true;
      continue;
    }
    // Early: the last key picture met that shows at or before k is where a
    // read reaches k from; on from there, a group of pictures before k.
    for (int32_t j : f.keys) {
      const int32_t shows = f.entries[size_t(j)].display;
      const int64_t pos = f.entries[size_t(readFrom(f.entries, j))].pos;
      if (shows >= 0 && f.base + shows <= k && pos > lo && j > 0) lo = pos;
    }
    const int64_t here = f.entries.empty() ? from : f.entries.back().pos;
    const int64_t on = std::max(here, here + int64_t(double(k - (f.base + f.order.shown) - gop - 1) * perFrame));
    if (on > from && on < hi) {
      from = on;
      bounded = true;
    } else {
      from = lo;
      bounded = false;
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

void Decoder::remember(const Found& f)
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

int64_t Decoder::soundGuess(int64_t s)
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

bool Decoder::jumpAudio(int64_t s)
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

} // namespace klmpeg
