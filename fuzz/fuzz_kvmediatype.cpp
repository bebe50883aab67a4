// The capture engine's media-type records and name tables: a name lookup
// reads no further than the length it is given and a match names the value
// it gives; any media type becomes a record and comes back with the indices'
// identifiers and the same format block, and a copy of the record is equal
// and owns its block.
#include "kvmediatype.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace fg;
using namespace kv;

namespace {

using FromNameFn = int (*)(const char*, int, int*);
using NameFn = int (*)(char*, int, int);

void names(const uint8_t* data, size_t size)
{
  // The text in a buffer of exactly its length, without a terminator.
  char* text = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(text, data, size);
  const struct {
    FromNameFn from;
    NameFn name;
  } tables[] = {{KVSubtypeFromName, KVSubtypeName},
                {KVVideoStandardFromName, KVVideoStandardName},
                {KVTunerModeFromName, KVTunerModeName}};
  for (const auto& t : tables) {
    int value = -1;
    if (t.from(text, int(size), &value)) {
      char name[32];
      if (!t.name(name, sizeof name, value) || std::strncmp(text, name, size) != 0) std::abort();
    } else if (value != 0) {
      std::abort();
    }
  }
  std::free(text);
}

Guid guidAt(const uint8_t* p)
{
  Guid g;
  std::memcpy(&g.d1, p, 4);
  std::memcpy(&g.d2, p + 4, 2);
  std::memcpy(&g.d3, p + 6, 2);
  std::memcpy(g.d4, p + 8, 8);
  return g;
}

void records(const uint8_t* data, size_t size)
{
  // Three identifiers (or picks from the tables), the flags, then the block.
  if (size < 52) return;
  MediaType mt;
  mt.majortype = data[0] & 0x80 ? KVMajorTypeGuid(data[1] % 17) : guidAt(data + 4);
  mt.subtype = data[0] & 0x40 ? KVSubtypeGuid(data[2] % 70) : guidAt(data + 20);
  mt.formattype = data[0] & 0x20 ? KVFormatTypeGuid(data[3] % 8) : guidAt(data + 36);
  mt.bFixedSizeSamples = data[0] & 1;
  mt.bTemporalCompression = data[0] & 2;
  mt.format.assign(data + 52, data + size);

  auto* rec = static_cast<KVMediaTypeRecord*>(std::calloc(1, sizeof(KVMediaTypeRecord)));
  if (KVRecordFromMediaType(&mt, rec) != S_OK) std::abort();
  MediaType back;
  if (KVMediaTypeFromRecord(rec, &back) != S_OK) std::abort();
  if (back.format != mt.format || back.bFixedSizeSamples != mt.bFixedSizeSamples ||
      !(back.majortype == KVMajorTypeGuid(KVMajorTypeIndex(mt.majortype))) ||
      !(back.subtype == KVSubtypeGuid(KVSubtypeIndex(mt.subtype))) ||
      !(back.formattype == KVFormatTypeGuid(KVFormatTypeIndex(mt.formattype))))
    std::abort();

  auto* copy = static_cast<KVMediaTypeRecord*>(std::calloc(1, sizeof(KVMediaTypeRecord)));
  if (KVCopyMediaTypeRecord(copy, rec) != S_OK || KVCopyMediaTypeRecord(copy, copy) != 1) std::abort();
  KVFreeMediaTypeRecord(rec);
  MediaType again;
  if (KVMediaTypeFromRecord(copy, &again) != S_OK || again.format != mt.format) std::abort();
  KVFreeMediaTypeRecord(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  names(data, size);
  records(data, size);
  return 0;
}
