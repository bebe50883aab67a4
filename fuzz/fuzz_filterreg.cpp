// The filter registry file: whatever it holds, parsing keeps what it can,
// and what it kept writes out as text that parses back to the same.
#include "klregistry.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fg::FilterRegistry reg = fg::ParseFilterRegistry(text);
  const std::string out = fg::FormatFilterRegistry(reg);
  if (fg::FormatFilterRegistry(fg::ParseFilterRegistry(out)) != out) std::abort();
  return 0;
}
