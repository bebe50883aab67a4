// Playback on the default sound output over alsa-lib.
#include "klalsa.h"

#include <alsa/asoundlib.h>

namespace kl::alsa {

Playback::~Playback()
{
  if (pcm_) {
    auto* pcm = static_cast<snd_pcm_t*>(pcm_);
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
  }
}

std::unique_ptr<Playback> Playback::Open(Mode mode, std::string* error)
{
  if (mode.rate == 0 || mode.channels == 0) {
    if (error) *error = "no sound format to play";
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  // Opened without waiting for a busy device, then written to blocking.
  int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    if (error) *error = std::string("cannot open the sound output: ") + snd_strerror(rc);
    return nullptr;
  }
  rc = snd_pcm_nonblock(pcm, 0);
  // Let the library convert rates the device lacks; a fifth of a second queued.
  if (rc >= 0)
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, mode.channels, mode.rate, 1,
                            200000);
  if (rc < 0) {
    if (error) *error = std::string("the sound output does not take the format: ") + snd_strerror(rc);
    snd_pcm_close(pcm);
    return nullptr;
  }
  std::unique_ptr<Playback> p(new Playback);
  p->pcm_ = pcm;
  p->mode_ = mode;
  return p;
}

bool Playback::write(const int16_t* samples, size_t frames)
{
  auto* pcm = static_cast<snd_pcm_t*>(pcm_);
  while (frames > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, frames);
    if (n < 0) {
      // An underrun or a suspend is recovered from; anything else ends it.
      if (snd_pcm_recover(pcm, int(n), 1) < 0) return false;
      continue;
    }
    samples += size_t(n) * mode_.channels;
    frames -= size_t(n);
  }
  return true;
}

void Playback::pause(bool paused)
{
  auto* pcm = static_cast<snd_pcm_t*>(pcm_);
  if (paused == paused_) return;
  paused_ = paused;
  // Devices that cannot hold their queue drop it instead.
  if (snd_pcm_pause(pcm, paused ? 1 : 0) < 0) {
    if (paused) snd_pcm_drop(pcm);
    else snd_pcm_prepare(pcm);
  }
}

void Playback::drop()
{
  auto* pcm = static_cast<snd_pcm_t*>(pcm_);
  snd_pcm_drop(pcm);
  snd_pcm_prepare(pcm);
  paused_ = false;
}

}  // namespace kl::alsa
