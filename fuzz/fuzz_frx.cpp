// The multi-file DV import's index reading on arbitrary text: the magic, the
// line breaks and the names of any length.
#include "frx.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<std::string> names;
  kldvchain::ParseFrx(std::string(reinterpret_cast<const char*>(data), size), &names);
  return 0;
}
