// The multi-file DV import's index reading on arbitrary text: the magic, the
// line breaks and the names of any length.
#include "frx.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<std::string> names;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The magic alone, as an open checks it before reading a file whole.
  kldvchain::ParseFrx(text.substr(0, 4), nullptr);
  kldvchain::ParseFrx(text, &names);
  return 0;
}
