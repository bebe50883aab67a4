// Chunk tree reader on arbitrary bytes: walks nested lists as the file
// readers do and reads data and string chunks from every position reached.
#include "core/klchunk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void walk(FILE* f, int depth)
{
  KLChunkWalk(f, [&](const KLChunkHeader& h) {
    long pos = ftell(f);
    char buf[64];
    KLChunkReadString(f, buf, sizeof buf);
    fseek(f, pos, SEEK_SET);
    if (void* d = KLChunkReadData(f)) std::free(d);
    fseek(f, pos, SEEK_SET);
    if (depth < 8 && (h.id & 1)) walk(f, depth + 1);
    return 1;
  });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLChunkPeek(f);
  walk(f, 0);
  fclose(f);
  return 0;
}
