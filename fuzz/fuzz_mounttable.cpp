// The kernel's mount table, read by a claim on a share to learn how the
// share keeps its locks: any bytes, read as mounts or skipped.
#include "klsafemount.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<KLMountEntry> mounts = KLMountTableRead(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (mounts.size() > lines) __builtin_trap();
  for (size_t i = 0; i < mounts.size(); ++i) {
    const KLMountEntry& m = mounts[i];
    // Nothing read is longer than the text it came from.
    if (m.point.size() > size || m.type.size() > size || m.options.size() > size) __builtin_trap();
    if (i < 8)
      for (unsigned long type : {0x65735546ul, 0x6969ul, 0xFF534D42ul, 0xEF53ul})
        KLLocksReachEveryMachine(type, mounts, m.major, m.minor);
  }
  return 0;
}
