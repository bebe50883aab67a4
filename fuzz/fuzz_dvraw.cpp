// The raw DV import's reading of a file on arbitrary bytes: recognition by
// the first block, the layout from the first frame, frames found by position
// and the sound of every frame read.
#include "dvraw.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  kldvraw::Handle h;
  h.f = f;
  if (!kldvraw::ReadLayout(&h)) return 0;
  uint8_t pcm[klio::DvFrameAudio::kOutputBytes];
  klio::DvAudioInfo info;
  h.audio.readAudioInfo(&info);
  const int64_t frames = h.layout.frameCount < 64 ? h.layout.frameCount : 64;
  for (int64_t n = -1; n <= frames; ++n)
    if (kldvraw::ReadFrame(&h, n)) h.audio.extractAudio(pcm);
  return 0;
}
