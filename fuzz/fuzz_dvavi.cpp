// The DV AVI import's reading of a file on arbitrary bytes: the chunk walk to
// the DV stream's super index, the standard indexes behind it, every frame
// found and read, and the sound of the frames read.
#include "dvwrap.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  kldvwrap::Handle h;
  h.f = f;
  if (!kldvwrap::ReadLayout(f, &h.layout)) return 0;
  uint8_t pcm[klio::DvFrameAudio::kOutputBytes];
  const int64_t frames = h.layout.frameCount < 64 ? h.layout.frameCount : 64;
  for (int64_t n = -1; n <= frames; ++n)
    if (kldvwrap::ReadFrame(&h, n) == 1) h.audio.extractAudio(pcm);
  return 0;
}
