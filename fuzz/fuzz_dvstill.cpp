// The playback tool's search for a DV AVI's first frame on arbitrary bytes:
// the walk over the top level to 'movi', the chunks and 'rec ' lists inside
// it, and the frame read.
#include "kvdvstill.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  std::vector<uint8_t> frame;
  KVFirstDvFrame(f, &frame);
  std::fclose(f);
  return 0;
}
