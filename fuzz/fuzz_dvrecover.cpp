// The recovery scan of a DV capture cut off by the program's end, over any
// bytes: every frame it finds lies whole within the bytes and is of one
// size; and the recording date and time read from any frame's bytes.
#include "kldvsplitwriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const fg::ByteReader read = [&](int64_t at, uint8_t* to, size_t n) -> size_t {
    if (at < 0 || uint64_t(at) >= size) return 0;
    const size_t got = std::min(n, size - size_t(at));
    std::memcpy(to, data + at, got);
    return got;
  };
  uint32_t frameBytes = 0;
  const std::vector<int64_t> frames = fg::DvScanFrames(read, int64_t(size), &frameBytes);
  int64_t last = -1;
  for (int64_t at : frames) {
    if (at <= last || at < 8 || uint64_t(at) + frameBytes > size) std::abort();
    last = at;
  }
  if (!frames.empty() && frameBytes != 144000 && frameBytes != 120000) std::abort();
  fg::DvRecordingTime(data, size);
  return 0;
}
