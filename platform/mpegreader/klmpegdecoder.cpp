// The MPEG reader's decoding: video packets matched with the index or the
// window and fed to the decoder, pictures converted to rows, frames read
// ahead, and sound decoded forward.
#include "klmpegdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace klmpeg {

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

bool Decoder::seekVideo(int32_t k)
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

bool Decoder::restartAt(int32_t key)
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

bool Decoder::readVideoPacket()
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

void Decoder::grow(int32_t i)
{
  const int type = pictureType(pkt->data, pkt->size);
  const Entry e{pkt->pos, pkt->size, -1, type == 1 || type == 4, type == 3};
  window.push_back(e);
  if (type) windowOrder.add(window, i, type);
  if (e.key) windowKeys.push_back(i);
}

bool Decoder::convert(const AVFrame* f, int w, int h, Scaler& sc, AVPixelFormat format, uint8_t* bottom, int pitch)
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

int Decoder::pictureAt(int32_t k)
{
  if (k == shown && user == Video) return 0;
  shown = inRows = -1;
  const int got = frameAt(k, picture);
  if (got == 0) shown = k;
  return got;
}

void Decoder::forget()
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

int Decoder::frameAt(int32_t k, AVFrame* into)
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

int Decoder::nextPicture(const Reader* r, int32_t k)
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

int64_t Decoder::decodeAudio(AVPacket* p, std::vector<int16_t>* out)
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

bool Decoder::restartAudio()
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

void Decoder::decodeUntil(int64_t end)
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

} // namespace klmpeg
