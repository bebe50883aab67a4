// The DVD's PCM sound through libavcodec's pcm_dvd.
#include "klpcmaudioenc.h"

#include "klaudiocodec.h"
#include "klmpegsettings.h"

namespace klpcmenc {

using namespace klmpstream;

struct Encoder::Impl {
  Report* report = nullptr;
  klaudiocodec::Codec codec;
  bool finished = false, failed = false;
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Encoder::~Encoder() = default;

std::unique_ptr<Encoder> Encoder::create(Report* report, const uint8_t* record, int inputChannels, int rate)
{
  static Report dropped;
  auto d = std::make_unique<Impl>();
  d->report = report ? report : &dropped;
  if (rate != 48000) {
    d->report->error("PCM audio: %d Hz not supported, DVD sound is 48000 Hz", rate);
    return nullptr;
  }
  if (inputChannels != 1 && inputChannels != 2) {
    d->report->error("PCM audio: %d channels not supported", inputChannels);
    return nullptr;
  }
  const int channels = klmpegset::GetInt(record, 0) == 3 ? 1 : 2;
  const bool ok = d->codec.open(avcodec_find_encoder(AV_CODEC_ID_PCM_DVD), rate, channels, inputChannels,
                                AV_SAMPLE_FMT_S16, [](AVCodecContext*) { return true; });
  if (!ok) {
    d->report->error("Can't allocate PCM Audio encoder");
    return nullptr;
  }
  return std::unique_ptr<Encoder>(new Encoder(std::move(d)));
}

int Encoder::setOutput(Bitstream* out)
{
  if (!out || !out->writable()) {
    d->report->error("PCM audio: no output stream");
    return -1;
  }
  d->codec.out = out;
  StreamFormat f;
  f.codec = kCodecPcmDvd;
  f.rateNum = uint32_t(d->codec.ctx->sample_rate);
  f.channels = uint32_t(d->codec.ctx->ch_layout.nb_channels);
  f.bitRate = uint32_t(d->codec.ctx->sample_rate) * f.channels * 16;
  if (!WriteFormat(out, f)) {
    d->report->error("PCM audio: no room for the stream's format");
    return -1;
  }
  return 0;
}

int Encoder::encode(const void* pcm, size_t bytes)
{
  if (!d->codec.out || d->finished || d->failed) return -1;
  if (!d->codec.add(pcm, bytes)) {
    d->failed = true;
    d->report->error("PCM audio: the sound could not be encoded");
    return -1;
  }
  return 0;
}

void Encoder::finish(int)
{
  if (d->finished) return;
  d->finished = true;
  if (d->codec.out && !d->failed && !d->codec.flush()) d->report->error("PCM audio: the sound could not be encoded");
}

int Encoder::channels() const { return d->codec.ctx->ch_layout.nb_channels; }

} // namespace klpcmenc
