// The recovery scan of a DV capture cut off by the program's end, over any
// bytes: every frame it finds lies whole within the bytes and is of one
// size, and it reads each byte about once; what a cut-off file holds, judged
// over the same bytes, agrees with the scan and reads as little; and the
// recording date and time read from any frame's bytes.
#include "kldvsplitwriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A scan may read a block beyond each place it lands on, and the headers
// it checks again; no more.
bool readTooMuch(uint64_t read, size_t size) { return read > 3 * uint64_t(size) + (uint64_t(1) << 20); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  uint64_t bytesRead = 0;
  const fg::ByteReader read = [&](int64_t at, uint8_t* to, size_t n) -> size_t {
    if (at < 0 || uint64_t(at) >= size) return 0;
    const size_t got = std::min(n, size - size_t(at));
    std::memcpy(to, data + at, got);
    bytesRead += got;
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
  if (readTooMuch(bytesRead, size)) std::abort();

  bytesRead = 0;
  const fg::CutOffHolds holds = fg::InspectCutOff(read, int64_t(size));
  // A file with a DV frame in it never counts as holding nothing.
  if (!frames.empty() && holds == fg::CutOffHolds::Nothing) std::abort();
  if (readTooMuch(bytesRead, 2 * size)) std::abort();
  fg::DvRecordingTime(data, size);
  return 0;
}
