// The display names of the V4L2 and ALSA capture devices, parsed back from
// any text: a text either fails cleanly or names a device whose display name
// is that very text again.
#include "klalsa.h"
#include "klv4l2.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string bus;
  int ordinal = -1;
  if (kl::v4l2::ParseDisplayName(text, &bus, &ordinal)) {
    if (bus.empty() || ordinal < 0 || kl::v4l2::DisplayNameOf(bus, ordinal) != text)
      std::abort();
  }
  std::string card;
  int device = -1;
  if (kl::alsa::ParseDisplayName(text, &card, &device)) {
    if (card.empty() || device < 0 || kl::alsa::DisplayNameOf(card, device) != text)
      std::abort();
  }
  return 0;
}
