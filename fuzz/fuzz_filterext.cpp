// The extension a save dialog takes from a selected filter text: the first
// byte is the room of the result, the rest the filter. The result must fit
// the room, start with "." when there is one, and stop at a separator.
#include "host/klsvc_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const size_t room = data[0];
  const std::string filter(reinterpret_cast<const char*>(data + 1), size - 1);
  char* ext = room ? static_cast<char*>(std::malloc(room)) : nullptr;
  klsvc::KLFilterExtension(filter.c_str(), ext, room);
  if (ext) {
    const size_t n = std::strlen(ext);
    if (n >= room) std::abort();
    if (n && (ext[0] != '.' || std::strcspn(ext, " ),;") != n)) std::abort();
    std::free(ext);
  }
  return 0;
}
