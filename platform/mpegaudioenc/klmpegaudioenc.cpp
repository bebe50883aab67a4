// MPEG-1 Layer II through libavcodec's libtwolame encoder: libavcodec's own
// mp2 encoder writes neither joint stereo, dual channel nor a CRC.
#include "klmpegaudioenc.h"

#include "klaudiocodec.h"
#include "klmpegsettings.h"

namespace klmpaenc {

using namespace klmpstream;

// Checks the settings record and sample rate against what MPEG-1 Layer II allows, then wraps a
// libtwolame codec context behind a small handle. Control runs from create, which returns an
// object only once the codec has opened, to setOutput or setRawOutput, then the encode calls and
// finish. The settings are checked in create alone; later methods read d->codec.ctx without a
// test, relying on that successful open.
struct Encoder::Impl : klaudiocodec::Layer {
  Impl() : Layer("MPEG audio") {}
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Encoder::~Encoder() = default;

std::unique_ptr<Encoder> Encoder::create(Report* report, const uint8_t* record, int inputChannels, int rate)
{
  // Shared stand-by for a null report, so d->report needs no null test. A caller's own report must
  // outlive the encoder, since only its address is kept.
  static Report dropped;
  auto d = std::make_unique<Impl>();
  d->report = report ? report : &dropped;
  const int32_t mode = klmpegset::GetInt(record, kMode);
  const int32_t layer = klmpegset::GetInt(record, kLayer);
  const int32_t index = klmpegset::GetInt(record, kBitRateIndex);
  const bool crc = klmpegset::GetInt(record, kCrc) != 0;
  if (layer != 2) {
    d->report->error("MPEG audio: Layer %d not supported", int(layer));
    return nullptr;
  }
  if (mode < 0 || mode > 3) {
    d->report->error("MPEG audio: mode %d not supported", int(mode));
    return nullptr;
  }
  const int kbps = klmpegset::AudioKbps(index);
  if (!kbps) {
    d->report->error("MPEG audio: bit-rate index %d not supported", int(index));
    return nullptr;
  }
  if (rate != 32000 && rate != 44100 && rate != 48000) {
    d->report->error("MPEG audio: %d Hz not supported", rate);
    return nullptr;
  }
  if (inputChannels != 1 && inputChannels != 2) {
    d->report->error("MPEG audio: %d channels not supported", inputChannels);
    return nullptr;
  }
  // Layer II takes one channel at up to 192 kbit/s and two at 64 kbit/s or
  // more, but not at 80.
  const int channels = mode == 3 ? 1 : 2;
  // For example, mode 3 accepts 192 but refuses 224, and mode 0 refuses 56 and 80 but accepts 96.
  if (channels == 1 ? kbps > 192 : kbps < 64 || kbps == 80) {
    d->report->error("MPEG audio: %d kbit/s not allowed with %s", kbps, channels == 1 ? "one channel" : "two channels");
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libtwolame");
  const bool ok = d->codec.open(codec, rate, channels, inputChannels, AV_SAMPLE_FMT_S16, [&](AVCodecContext* c) {
    c->bit_rate = int64_t(kbps) * 1000;
    // Both options are private to libtwolame, so they go to priv_data; a negative result from
    // either makes the callback return false.
    return av_opt_set_int(c->priv_data, "mode", mode, 0) >= 0 &&
           av_opt_set_int(c->priv_data, "error_protection", crc ? 1 : 0, 0) >= 0;
  });
  if (!ok) {
    d->report->error("Can't allocate MPEG Audio encoder");
    return nullptr;
  }
  return std::unique_ptr<Encoder>(new Encoder(std::move(d)));
}

int Encoder::setOutput(Bitstream* out) { return d->setOutput(out, kCodecMp2, uint32_t(d->codec.ctx->bit_rate)); }

int Encoder::setRawOutput(Bitstream* out)
{
  if (!out || !out->writable()) {
    d->report->error("MPEG audio: no output stream");
    return -1;
  }
  d->codec.out = out;
  d->codec.raw = true;
  return 0;
}

int Encoder::encode(const void* pcm, size_t bytes) { return d->encode(pcm, bytes); }

// The argument is ignored: an aborted run is flushed like a completed one.
void Encoder::finish(int) { d->finish(); }

int Encoder::channels() const { return d->codec.ctx->ch_layout.nb_channels; }

} // namespace klmpaenc
