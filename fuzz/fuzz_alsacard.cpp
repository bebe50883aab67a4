// The ALSA back end against a sound card whose every answer comes from the
// input (alsainput.h): the listing, the modes, the capture mixer's inputs
// read and set, and a capture run that ends when the card is gone. Nothing
// may overflow, read or write past what the card gave, set a level outside
// the range the card answered, or leave a PCM or mixer open.
#include "alsainput.h"

#include <cstdlib>
#include <thread>

using namespace kl::alsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  auto card = std::make_shared<alsainput::InputCard>(data, size);
  driverinput::Answers& in = card->input();
  SetOps(card);
  for (const DeviceInfo& info : Enumerate()) {
    Find(info.displayName);
    Modes(info.pcmName);
    if (std::unique_ptr<Mixer> mixer = Mixer::Open(info)) {
      for (int i = 0; i < int(mixer->inputs().size()); ++i) {
        mixer->settings(i);
        mixer->setEnabled(i, in.byte() & 1);
        mixer->setMixLevel(i, in.byte() / 255.0);
        // dB of any size, a few of them beyond any range.
        const double db[] = {0.0, -6.5, 12.25, -1e300, 1e300};
        mixer->setTrebleLevel(i, db[in.byte() % 5]);
        mixer->setBassLevel(i, db[in.byte() % 5]);
      }
    }
    const uint8_t m = in.byte();
    const Mode mode{kRates[m & 7], kChannels[m >> 3 & 1]};
    size_t bytes = 0;
    std::unique_ptr<Capture> cap = Capture::Start(
        info.pcmName, mode,
        [&](const int16_t* samples, size_t frames) {
          // Every sample of the period is there to read.
          for (size_t i = 0; i < frames * mode.channels; ++i) bytes += uint16_t(samples[i]);
        },
        nullptr);
    if (cap) {
      // The card's answers run out in the end, and then it is gone.
      while (cap->running()) std::this_thread::yield();
      cap->stop();
    }
  }
  SetOps(nullptr);
  if (card->open()) std::abort();
  return 0;
}
