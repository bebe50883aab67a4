#pragma once
// What the two audio encoder layers share: a libavcodec audio encoder fed
// with 16-bit interleaved PCM in whole frames, its packets framed with their
// times (90 kHz) into a bitstream.
#include "klmppacket.h"
#include "klmpreport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace klaudiocodec {

using namespace klmpstream;

class Codec {
public:
  ~Codec()
  {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  // Opens the encoder with the options set by `setup`; false when it is
  // missing or refuses them.
  template <typename Setup>
  bool open(const AVCodec* codec, int rate, int channels, int inChannels, AVSampleFormat format, Setup setup)
  {
    if (!codec) return false;
    ctx = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!ctx || !frame || !packet) return false;
    ctx->sample_rate = rate;
    ctx->sample_fmt = format;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->time_base = AVRational{1, rate};
    if (!setup(ctx)) return false;
    if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
    inputChannels = inChannels;
    frameSize = ctx->frame_size > 0 ? ctx->frame_size : 1152;
    return true;
  }

  // The samples of interleaved 16-bit PCM, mixed or repeated to the
  // encoder's channels; encoded frame by frame.
  bool add(const void* pcm, size_t bytes)
  {
    const int out = ctx->ch_layout.nb_channels;
    const size_t frames = bytes / (2 * size_t(inputChannels));
    const auto* in = static_cast<const uint8_t*>(pcm);
    for (size_t i = 0; i < frames; ++i) {
      int16_t s[2];
      for (int c = 0; c < inputChannels; ++c) {
        uint16_t v;
        std::memcpy(&v, in + 2 * (i * size_t(inputChannels) + size_t(c)), 2);
        s[c] = int16_t(v);
      }
      if (out == 1 && inputChannels == 2) held.push_back(int16_t((int(s[0]) + int(s[1])) / 2));
      else
        for (int c = 0; c < out; ++c) held.push_back(s[std::min(c, inputChannels - 1)]);
    }
    const size_t perFrame = size_t(frameSize) * size_t(out);
    size_t at = 0;
    for (; held.size() - at >= perFrame; at += perFrame)
      if (!sendFrame(held.data() + at, frameSize)) return false;
    held.erase(held.begin(), held.begin() + ptrdiff_t(at));
    return true;
  }

  bool flush()
  {
    const int out = ctx->ch_layout.nb_channels;
    if (!held.empty()) {
      const bool variable = ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
      const int n = int(held.size() / size_t(out));
      if (!variable) held.resize(size_t(frameSize) * size_t(out), 0);
      if (!sendFrame(held.data(), variable ? n : frameSize)) return false;
      held.clear();
    }
    return send(nullptr);
  }

  // The format record and the packets go here.
  Bitstream* out = nullptr;
  // The packets' bytes alone, without format record and framing.
  bool raw = false;
  AVCodecContext* ctx = nullptr;

private:
  bool sendFrame(const int16_t* samples, int n)
  {
    frame->nb_samples = n;
    frame->format = ctx->sample_fmt;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame, 0) < 0) return false;
    std::memcpy(frame->data[0], samples, size_t(n) * size_t(ctx->ch_layout.nb_channels) * 2);
    frame->pts = sent;
    sent += n;
    const bool ok = send(frame);
    av_frame_unref(frame);
    return ok;
  }

  bool send(AVFrame* f)
  {
    if (avcodec_send_frame(ctx, f) < 0) return false;
    for (;;) {
      const int r = avcodec_receive_packet(ctx, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      if (raw) {
        const bool ok = out->write(packet->data, size_t(packet->size)) == size_t(packet->size);
        av_packet_unref(packet);
        if (!ok) return false;
        continue;
      }
      PacketHeader h;
      h.size = uint32_t(packet->size);
      h.flags = kPacketKey;
      const AVRational k90{1, 90000};
      h.pts = av_rescale_q(packet->pts, ctx->time_base, k90);
      h.dts = h.pts;
      h.duration = av_rescale_q(packet->duration, ctx->time_base, k90);
      const bool ok = WritePacket(out, h, packet->data);
      av_packet_unref(packet);
      if (!ok) return false;
    }
  }

  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int inputChannels = 2;
  int frameSize = 1152;
  int64_t sent = 0;
  std::vector<int16_t> held;
};

// The state behind either layer's Encoder: its texts start with `label`
// ("MPEG audio"), and after a failure or the end nothing more is encoded.
struct Layer {
  explicit Layer(const char* label) : label(label) {}

  int setOutput(Bitstream* to, uint32_t codecId, uint32_t bitRate)
  {
    if (!to || !to->writable()) {
      report->error("%s: no output stream", label);
      return -1;
    }
    codec.out = to;
    StreamFormat f;
    f.codec = codecId;
    f.rateNum = uint32_t(codec.ctx->sample_rate);
    f.channels = uint32_t(codec.ctx->ch_layout.nb_channels);
    f.bitRate = bitRate;
    if (!WriteFormat(to, f)) {
      report->error("%s: no room for the stream's format", label);
      return -1;
    }
    return 0;
  }

  int encode(const void* pcm, size_t bytes)
  {
    if (!codec.out || finished || failed) return -1;
    if (!codec.add(pcm, bytes)) {
      failed = true;
      report->error("%s: the sound could not be encoded", label);
      return -1;
    }
    return 0;
  }

  void finish()
  {
    if (finished) return;
    finished = true;
    if (codec.out && !failed && !codec.flush()) report->error("%s: the sound could not be encoded", label);
  }

  const char* label;
  Report* report = nullptr;
  Codec codec;
  bool finished = false, failed = false;
};

} // namespace klaudiocodec
