// A stored MPEG encoder settings block ("State") on arbitrary bytes, read as
// the MPEG export formats and the encoder layers read it: the first byte picks
// the MPEG type (unknown ones included), the second the video mode, the rest
// is the block as stored, of any length. A block taken as it is must be valid
// and stay valid through the advanced settings and every field mode; one that
// is not must read as exactly the defaults.
#include "klmpegsettings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ms = klmpegset;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  const int32_t type = int32_t(data[0] % 7) - 1;
  const int32_t mode = int32_t(data[1] % 3);
  uint8_t block[ms::kBlockSize], expected[ms::kBlockSize];
  const ms::Read r = ms::ReadStored(data + 2, size - 2, type, mode, block);
  if (r != ms::Read::Stored) {
    const int d = ms::Defaults(expected, type, mode);
    if ((r == ms::Read::Defaults) != (d == 0) || std::memcmp(block, expected, sizeof block) != 0) std::abort();
    if (r == ms::Read::Failed) return 0;
  }
  if (!ms::Valid(block, type, mode)) std::abort();
  ms::Advanced a = ms::Advanced::From(block);
  // Values out of every range still give a valid block.
  a.bitRate ^= int32_t(size) << 20;
  a.anchorDistance += int32_t(size % 11);
  a.Store(block);
  if (!ms::Valid(block, type, mode)) std::abort();
  for (int32_t fields = -1; fields <= 3; ++fields) {
    ms::WriteFieldMode(block, fields);
    if (!ms::Valid(block, type, mode)) std::abort();
  }
  return 0;
}
