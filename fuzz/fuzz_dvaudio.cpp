// The sound of a DV frame on arbitrary bytes: the audio parameters, the
// samples extracted, and PCM written back into the same frame and read again.
#include "kldvaudio.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  klio::DvFrameAudio a;
  if (size) std::memcpy(a.buffer(), data, size < 144000 ? size : 144000);
  klio::DvAudioInfo info;
  a.readAudioInfo(&info);
  static uint8_t pcm[klio::DvFrameAudio::kOutputBytes];
  const int n = a.extractAudio(pcm);
  if (n > 0) {
    // Rates from the tail of the input, so the fuzzer reaches every table.
    static const int rates[] = {48000, 44100, 32000, 22050};
    const int rate = rates[size ? data[size - 1] % 4 : 0];
    a.insertAudio(pcm, n, rate);
    a.extractAudio(pcm);
  }
  return 0;
}
