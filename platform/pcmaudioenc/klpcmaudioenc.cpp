// The DVD's PCM sound through libavcodec's pcm_dvd.
#include "klpcmaudioenc.h"

#include "klaudiocodec.h"
#include "klmpegsettings.h"

namespace klpcmenc {

using namespace klmpstream;

struct Encoder::Impl : klaudiocodec::Layer {
  Impl() : Layer("PCM audio") {}
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete an incomplete type.
Encoder::~Encoder() = default;

std::unique_ptr<Encoder> Encoder::create(Report* report, const uint8_t* record, int inputChannels, int rate)
{
  // Takes the texts when the caller gives no report, so d->report is never null. All such encoders
  // share it.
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
  // The record decides the coded channels, not the input: mode 3 gives one, any other value two.
  // The codec is opened with both counts, as they may differ.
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
  const AVCodecContext* c = d->codec.ctx;
  // Bits per second at 16 bits a sample: 48000 * 2 * 16 = 1536000 for stereo, 768000 for mono.
  return d->setOutput(out, kCodecPcmDvd, uint32_t(c->sample_rate) * uint32_t(c->ch_layout.nb_channels) * 16);
}

int Encoder::encode(const void* pcm, size_t bytes) { return d->encode(pcm, bytes); }

void Encoder::finish(int) { d->finish(); }

// The coded channels, which can differ from the inputChannels given to create().
int Encoder::channels() const { return d->codec.ctx->ch_layout.nb_channels; }

} // namespace klpcmenc
