#pragma once
// ALSA capture devices as the filter-graph layer's audio input devices see
// them: the listing, the 16-bit PCM modes each takes, capture on a thread of
// its own, and the card's capture mixer elements as the device's inputs.
//
// Every alsa-lib call goes through the small seam `Ops`; the real one calls
// the library, the tests put a scripted sound card in its place. A machine
// without sound cards, or without access to them, lists none.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::alsa {

// --- the seam ----------------------------------------------------------------------------------

class Ops {
public:
  virtual ~Ops() = default;

  // snd_card_next: the card after `card` (-1 for the first), -1 after the last.
  virtual int nextCard(int card) = 0;
  // snd_ctl_open of "hw:<card>", snd_ctl_card_info: the card's id and name.
  struct CardInfo {
    std::string id, name;
  };
  virtual bool cardInfo(int card, CardInfo* out) = 0;
  // snd_ctl_pcm_next_device and snd_ctl_pcm_info: the card's PCM devices
  // with a capture stream, in order.
  struct PcmInfo {
    int device = 0;
    std::string name;
  };
  virtual std::vector<PcmInfo> capturePcms(int card) = 0;

  // snd_pcm_open (capture, non-blocking) / snd_pcm_close. Null with the
  // library's (negative) error code in *error on failure.
  using Pcm = void*;
  virtual Pcm pcmOpen(const std::string& name, int* error) = 0;
  virtual void pcmClose(Pcm pcm) = 0;
  // snd_pcm_hw_params_any and the tests of interleaved access, S16_LE, the
  // rate and the channels: whether the device takes this mode.
  virtual bool pcmTakes(Pcm pcm, unsigned rate, unsigned channels) = 0;
  // The hardware parameters set to interleaved S16_LE at exactly this rate
  // and channel count, a period near `periodFrames` (the one chosen written
  // back), then snd_pcm_prepare and snd_pcm_start. 0 or a negative error.
  virtual int pcmSetup(Pcm pcm, unsigned rate, unsigned channels, unsigned long* periodFrames) = 0;
  // snd_pcm_wait, snd_pcm_readi, snd_pcm_recover.
  virtual int pcmWait(Pcm pcm, int timeoutMs) = 0;
  virtual long pcmRead(Pcm pcm, int16_t* buffer, unsigned long frames) = 0;
  virtual int pcmRecover(Pcm pcm, int error) = 0;

  // snd_mixer_open, attach to `card` ("hw:<n>"), register the simple element
  // layer and load / snd_mixer_close.
  using Mixer = void*;
  virtual Mixer mixerOpen(const std::string& card) = 0;
  virtual void mixerClose(Mixer mixer) = 0;
  // The simple elements in the mixer's order, with what each has.
  struct Element {
    std::string name;
    unsigned index = 0;
    bool captureSwitch = false, captureVolume = false, playbackVolume = false;
  };
  virtual std::vector<Element> elements(Mixer mixer) = 0;
  // snd_mixer_selem_{get,set}_{capture,playback}_volume(_range) and
  // _dB(_range) (dB in hundredths), on channel 0 when reading and on all
  // channels when setting; snd_mixer_selem_{get,set}_capture_switch.
  virtual bool volumeRange(Mixer m, const Element& e, bool capture, long* min, long* max) = 0;
  virtual bool volume(Mixer m, const Element& e, bool capture, long* value) = 0;
  virtual bool setVolume(Mixer m, const Element& e, bool capture, long value) = 0;
  virtual bool dbRange(Mixer m, const Element& e, bool capture, long* min, long* max) = 0;
  virtual bool db(Mixer m, const Element& e, bool capture, long* value) = 0;
  virtual bool setDb(Mixer m, const Element& e, bool capture, long value) = 0;
  virtual bool captureSwitch(Mixer m, const Element& e, bool* on) = 0;
  virtual bool setCaptureSwitch(Mixer m, const Element& e, bool on) = 0;
};

// The library's own calls (its error messages kept off the terminal).
std::shared_ptr<Ops> RealOps();
// The ops the listing and the devices use from now on; null for the real ones.
void SetOps(std::shared_ptr<Ops> ops);
std::shared_ptr<Ops> CurrentOps();

// --- the listing -------------------------------------------------------------------------------

// "@device:alsa:<card id>,<device>": the card id stays with the card across
// restarts, whichever card number it got.
inline constexpr const char* kDisplayNamePrefix = "@device:alsa:";
std::string DisplayNameOf(const std::string& cardId, int device);
bool ParseDisplayName(const std::string& text, std::string* cardId, int* device);

struct DeviceInfo {
  std::string friendlyName;  // "<card name>: <device name>"
  std::string displayName;
  std::string pcmName;       // what the PCM opens, "hw:CARD=<id>,DEV=<n>"
  std::string mixerName;     // what the mixer attaches to, "hw:CARD=<id>"
  int card = 0, device = 0;
};

std::vector<DeviceInfo> Enumerate();
std::optional<DeviceInfo> Find(const std::string& displayName);

// The rates tried and the channel counts, in the order they are listed.
inline constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
inline constexpr unsigned kChannels[] = {1, 2};

struct Mode {
  unsigned rate = 0, channels = 0;
  bool operator==(const Mode&) const = default;
};
// The 16-bit PCM modes the device takes; empty when it cannot be opened.
std::vector<Mode> Modes(const std::string& pcmName);

// --- capture -----------------------------------------------------------------------------------

// One capture run. The handlers come from the capture thread: whole periods
// of interleaved 16-bit samples, and once, a device that went away.
class Capture {
public:
  using DataHandler = std::function<void(const int16_t* samples, size_t frames)>;
  using LostHandler = std::function<void()>;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Opens the PCM and starts it in the mode; null with a text in `error`.
  static std::unique_ptr<Capture> Start(const std::string& pcmName, Mode mode, DataHandler onData,
                                        LostHandler onLost, std::string* error = nullptr);
  void stop();
  bool running() const;
  Mode mode() const { return mode_; }
  // Overruns the capture recovered from since start.
  uint64_t overruns() const;
  static constexpr int kWaitMs = 50;

private:
  Capture() = default;
  struct State;
  Mode mode_;
  std::unique_ptr<State> state_;
};

// --- the capture mixer -------------------------------------------------------------------------

// An input's settings as the audio input mixer answers them. Mono, pan and
// loudness are not supported; treble and bass are there only where the card
// has such an element (range and level in dB).
struct InputSettings {
  bool enabled = false;
  double mixLevel = 0;  // 0..1 across the capture volume's range; -1 without volume
  bool hasTreble = false, hasBass = false;
  double trebleRange = 0, trebleLevel = 0, bassRange = 0, bassLevel = 0;
};

class Mixer {
public:
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // The mixer of a listed device's card; null when it has none.
  static std::unique_ptr<Mixer> Open(const DeviceInfo& device);

  // The capture elements (a capture switch or a capture volume) as inputs.
  struct Input {
    std::string name;  // the element's name, " <index>" added when it is not 0
    Ops::Element element;
  };
  const std::vector<Input>& inputs() const { return inputs_; }
  std::optional<InputSettings> settings(int input);
  bool setEnabled(int input, bool on);
  bool setMixLevel(int input, double level);
  bool setTrebleLevel(int input, double db);
  bool setBassLevel(int input, double db);

private:
  Mixer() = default;
  bool valid(int input) const { return input >= 0 && input < static_cast<int>(inputs_.size()); }
  std::optional<Ops::Element> treble_, bass_;
  std::shared_ptr<Ops> ops_;
  Ops::Mixer mixer_ = nullptr;
  std::vector<Input> inputs_;
};

// --- playback ----------------------------------------------------------------------------------

// Interleaved 16-bit sound played on the default output ("default"). The
// seam above is capture's; playback goes to alsa-lib straight, and only a
// machine with a sound output ever opens one (tests put their own output in
// the filter-graph layer's place).
class Playback {
public:
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Null (and a text in `error`) when no output takes the mode.
  static std::unique_ptr<Playback> Open(Mode mode, std::string* error = nullptr);
  // Plays whole frames, waiting while the device's buffer is full; false
  // when the device went away.
  bool write(const int16_t* samples, size_t frames);
  // Holds or resumes what is queued; drop() throws it away.
  void pause(bool paused);
  void drop();

private:
  Playback() = default;
  void* pcm_ = nullptr;
  Mode mode_;
  bool paused_ = false;
};

}  // namespace kl::alsa
