// The font module's own reading of TrueType tables, which font files (outside
// input) reach: the 'kern' table's first sub-table and the face name record.
// The first byte picks the reader; the rest is the table or record.
#include "browser/klfont.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const uint8_t* table = data + 1;
  const size_t length = size - 1;
  if (data[0] & 1) {
    char face[128];
    KLTFaceNameFromRecord(table, length, face);
    if (std::strlen(face) > 127) __builtin_trap();
    return 0;
  }
  std::vector<KLTKernPair> pairs;
  if (KLTReadKernTable(table, length, &pairs)) {
    if (pairs.size() * 6 + 18 > length) __builtin_trap();
    KLTKernIndex index;
    index.build(pairs.data(), pairs.size());
    // The hashed pairs answer as the walk through the table does (for the
    // first pairs: the walk is the slow side), except for the pair of glyph
    // 0xFFFF with itself, which no face has and the index keeps no room for:
    // it answers 0 there.
    for (size_t i = 0; i < pairs.size() && i < 256; ++i) {
      const bool none = pairs[i].left == 0xFFFF && pairs[i].right == 0xFFFF;
      const int walked = none ? 0 : KLTKernValue(pairs.data(), int(pairs.size()), pairs[i].left, pairs[i].right);
      if (index.value(pairs[i].left, pairs[i].right) != walked) __builtin_trap();
    }
  } else if (!pairs.empty()) {
    __builtin_trap();
  }
  return 0;
}
