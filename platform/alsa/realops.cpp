// The ALSA seam over alsa-lib.
#include "klalsa.h"

#include <alsa/asoundlib.h>

#include <cstdarg>

namespace kl::alsa {

namespace {

// alsa-lib writes its own error texts to the terminal; ours say what the
// user needs, so the library's are dropped.
void quiet(const char*, int, const char*, int, const char*, ...) {}

snd_mixer_selem_id_t* idOf(const Ops::Element& e, snd_mixer_selem_id_t* id) {
  // The id lives in the caller's stack memory. snd_mixer_selem_id_alloca frees it when the calling
  // function returns, so the pointer handed back must not outlive find().
  snd_mixer_selem_id_set_name(id, e.name.c_str());
  snd_mixer_selem_id_set_index(id, e.index);
  return id;
}

// Looks the element up afresh by name and index on each call, so an Element holds plain values and
// no library pointer. The result is null when the mixer has no such element, which is why the
// callers below test it before using it.
snd_mixer_elem_t* find(Ops::Mixer m, const Ops::Element& e) {
  snd_mixer_selem_id_t* id;
  snd_mixer_selem_id_alloca(&id);
  return snd_mixer_find_selem(static_cast<snd_mixer_t*>(m), idOf(e, id));
}

class LibraryOps final : public Ops {
public:
  // The handler is global to the library, not tied to this object, so constructing the ops
  // silences alsa-lib for the whole process.
  LibraryOps() { snd_lib_error_set_handler(quiet); }

  int nextCard(int card) override {
    // The library advances the by-value parameter in place: -1 goes in and the first card's number
    // comes out. An error is reported as -1 too, so a loop over the cards ends there instead of
    // spinning.
    if (snd_card_next(&card) < 0)
      return -1;
    return card;
  }

  bool cardInfo(int card, CardInfo* out) override {
    snd_ctl_t* ctl = nullptr;
    std::string name = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, name.c_str(), 0) < 0)
      return false;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    bool ok = snd_ctl_card_info(ctl, info) >= 0;
    // *out is written only on success. The strings are copied here because the library's pointers
    // refer to info, which is gone after the return.
    if (ok) {
      out->id = snd_ctl_card_info_get_id(info);
      out->name = snd_ctl_card_info_get_name(info);
    }
    snd_ctl_close(ctl);
    return ok;
  }

  std::vector<PcmInfo> capturePcms(int card) override {
    std::vector<PcmInfo> out;
    snd_ctl_t* ctl = nullptr;
    std::string name = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, name.c_str(), 0) < 0)
      return out;
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    // -1 asks for the first device, and the library sets dev back to -1 after the last one, which
    // ends the loop.
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) >= 0 && dev >= 0) {
      // Device, subdevice and stream are the question put to snd_ctl_pcm_info. The same info then
      // receives the answer, so they are set again on each pass.
      snd_pcm_info_set_device(info, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(info, 0);
      snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(ctl, info) < 0)
        continue;  // no capture stream
      out.push_back({dev, snd_pcm_info_get_name(info)});
    }
    snd_ctl_close(ctl);
    return out;
  }

  Pcm pcmOpen(const std::string& name, int* error) override {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode makes a busy device fail at once instead of holding up the caller, and
    // later reads return -EAGAIN when no frames are waiting.
    int r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (error)
      *error = r < 0 ? r : 0;
    return r < 0 ? nullptr : pcm;
  }
  void pcmClose(Pcm pcm) override { snd_pcm_close(static_cast<snd_pcm_t*>(pcm)); }

  bool pcmTakes(Pcm p, unsigned rate, unsigned channels) override {
    auto* pcm = static_cast<snd_pcm_t*>(p);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // The any call fills hw with everything the device can do, and the tests ask about that space
    // without configuring the PCM. The trailing 0 of the rate test demands the exact rate, not one
    // near it.
    return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
           snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
           snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0 &&
           snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0 &&
           snd_pcm_hw_params_test_channels(pcm, hw, channels) == 0;
  }

  int pcmSetup(Pcm p, unsigned rate, unsigned channels, unsigned long* periodFrames) override {
    auto* pcm = static_cast<snd_pcm_t*>(p);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int r;
    // Each set call narrows what the ones before it left open, so the any call has to come first.
    // The first refusal leaves its negative code in r, and nothing has been applied to the device
    // yet.
    if ((r = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0)
      return r;
    snd_pcm_uframes_t period = *periodFrames;
    int dir = 0;
    // Period and buffer are wishes that the library may round. The buffer is asked for as eight
    // periods, so a period of 480 frames asks for 3840, which leaves the reader some periods of
    // delay before an overrun.
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
    snd_pcm_uframes_t buffer = period * 8;
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((r = snd_pcm_hw_params(pcm, hw)) < 0)
      return r;
    // Read back from the applied parameters, since the caller needs the period in force rather
    // than the one it asked for.
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    *periodFrames = period;
    if ((r = snd_pcm_prepare(pcm)) < 0)
      return r;
    // A prepared capture stream records nothing until it is started.
    return snd_pcm_start(pcm);
  }

  // Positive when frames are ready, 0 on timeout, negative on an error that pcmRecover can be
  // tried with.
  int pcmWait(Pcm p, int timeoutMs) override { return snd_pcm_wait(static_cast<snd_pcm_t*>(p), timeoutMs); }
  long pcmRead(Pcm p, int16_t* buffer, unsigned long frames) override {
    // Counts frames, not samples: the buffer needs room for frames times the channel count. The
    // result may be fewer than asked for, or a negative error.
    return snd_pcm_readi(static_cast<snd_pcm_t*>(p), buffer, frames);
  }
  int pcmRecover(Pcm p, int error) override {
    auto* pcm = static_cast<snd_pcm_t*>(p);
    // Handles interrupted calls, overruns and suspends. For other errors the library returns the
    // code it was given, which tells the caller that the stream is over.
    int r = snd_pcm_recover(pcm, error, 1);
    if (r < 0)
      return r;
    snd_pcm_start(pcm);  // a capture stream prepared again must be started again
    return 0;
  }

  Mixer mixerOpen(const std::string& card) override {
    snd_mixer_t* m = nullptr;
    if (snd_mixer_open(&m, 0) < 0)
      return nullptr;
    // The order matters: the simple element layer must be registered on the attached card before
    // loading, because loading is what creates the elements. On failure the half-built mixer is
    // closed here, as the caller gets no handle to close.
    if (snd_mixer_attach(m, card.c_str()) < 0 || snd_mixer_selem_register(m, nullptr, nullptr) < 0 ||
        snd_mixer_load(m) < 0) {
      snd_mixer_close(m);
      return nullptr;
    }
    return m;
  }
  void mixerClose(Mixer m) override { snd_mixer_close(static_cast<snd_mixer_t*>(m)); }

  std::vector<Element> elements(Mixer m) override {
    std::vector<Element> out;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(static_cast<snd_mixer_t*>(m)); e; e = snd_mixer_elem_next(e)) {
      // Inactive elements are left out, so they never reach a caller's list of inputs.
      if (!snd_mixer_selem_is_active(e))
        continue;
      Element el;
      el.name = snd_mixer_selem_get_name(e);
      el.index = snd_mixer_selem_get_index(e);
      el.captureSwitch = snd_mixer_selem_has_capture_switch(e);
      el.captureVolume = snd_mixer_selem_has_capture_volume(e);
      el.playbackVolume = snd_mixer_selem_has_playback_volume(e);
      out.push_back(std::move(el));
    }
    return out;
  }

  bool volumeRange(Mixer m, const Element& el, bool capture, long* min, long* max) override {
    // A missing element gives false through the short circuit, before the library would be called
    // with a null pointer.
    snd_mixer_elem_t* e = find(m, el);
    return e && (capture ? snd_mixer_selem_get_capture_volume_range(e, min, max)
                         : snd_mixer_selem_get_playback_volume_range(e, min, max)) >= 0;
  }
  bool volume(Mixer m, const Element& el, bool capture, long* value) override {
    snd_mixer_elem_t* e = find(m, el);
    // One channel stands for the whole element when reading, while the setters write every
    // channel. After a set, the front left value is therefore representative.
    auto ch = SND_MIXER_SCHN_FRONT_LEFT;
    return e && (capture ? snd_mixer_selem_get_capture_volume(e, ch, value)
                         : snd_mixer_selem_get_playback_volume(e, ch, value)) >= 0;
  }
  bool setVolume(Mixer m, const Element& el, bool capture, long value) override {
    snd_mixer_elem_t* e = find(m, el);
    return e && (capture ? snd_mixer_selem_set_capture_volume_all(e, value)
                         : snd_mixer_selem_set_playback_volume_all(e, value)) >= 0;
  }
  bool dbRange(Mixer m, const Element& el, bool capture, long* min, long* max) override {
    snd_mixer_elem_t* e = find(m, el);
    return e && (capture ? snd_mixer_selem_get_capture_dB_range(e, min, max)
                         : snd_mixer_selem_get_playback_dB_range(e, min, max)) >= 0;
  }
  bool db(Mixer m, const Element& el, bool capture, long* value) override {
    snd_mixer_elem_t* e = find(m, el);
    auto ch = SND_MIXER_SCHN_FRONT_LEFT;
    return e && (capture ? snd_mixer_selem_get_capture_dB(e, ch, value)
                         : snd_mixer_selem_get_playback_dB(e, ch, value)) >= 0;
  }
  bool setDb(Mixer m, const Element& el, bool capture, long value) override {
    snd_mixer_elem_t* e = find(m, el);
    // Values are hundredths of a dB, so -1050 means -10.5 dB. The final 0 expresses no preference
    // for rounding up or down.
    return e && (capture ? snd_mixer_selem_set_capture_dB_all(e, value, 0)
                         : snd_mixer_selem_set_playback_dB_all(e, value, 0)) >= 0;
  }
  bool captureSwitch(Mixer m, const Element& el, bool* on) override {
    snd_mixer_elem_t* e = find(m, el);
    // The library reports the switch as an int, so it goes through v, and *on keeps its old value
    // when the call fails.
    int v = 0;
    if (!e || snd_mixer_selem_get_capture_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0)
      return false;
    *on = v != 0;
    return true;
  }
  bool setCaptureSwitch(Mixer m, const Element& el, bool on) override {
    snd_mixer_elem_t* e = find(m, el);
    return e && snd_mixer_selem_set_capture_switch_all(e, on ? 1 : 0) >= 0;
  }
};

}  // namespace

std::shared_ptr<Ops> RealOps() {
  // Built on the first call and shared from then on. Initialization of a function's static is
  // thread-safe, so the error handler is installed once.
  static std::shared_ptr<Ops> ops = std::make_shared<LibraryOps>();
  return ops;
}

}  // namespace kl::alsa
