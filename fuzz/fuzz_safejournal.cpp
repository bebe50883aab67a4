// The journal of a set's commit, read by the next export's tidy from a
// folder others write into: any bytes, read as a journal or refused.
#include "klsafefile_seam.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<KLSafeJournalEntry> entries;
  bool done = false;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (KLSafeJournalRead(text, &entries, &done) && KLSafeJournalText(entries, done) != text) __builtin_trap();
  return 0;
}
