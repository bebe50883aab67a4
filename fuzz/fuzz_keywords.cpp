// Keyword files on arbitrary bytes: the reader keeps what it can, the buttons
// are written back (size pass and write), and what was written reads back
// the same.
#include "browser/klkeywordfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

FILE* fileOf(const void* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return nullptr;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  return f;
}

bool same(const std::vector<KLKeywordButton>& a, const std::vector<KLKeywordButton>& b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].caption != b[i].caption || a[i].keywords != b[i].keywords || !same(a[i].children, b[i].children))
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = fileOf(data, size);
  if (!f) return 0;
  std::vector<KLKeywordButton> read;
  KLKeywordButtonsRead(f, &read);
  fclose(f);

  FILE* out = tmpfile();
  if (!out) return 0;
  int64_t expected = 0;
  for (const KLKeywordButton& b : read) {
    expected += KLKeywordButtonWrite(nullptr, b);
    if (!KLKeywordButtonWrite(out, b)) abort();
  }
  if (ftell(out) != long(expected)) abort();
  rewind(out);
  std::vector<KLKeywordButton> again;
  if (KLKeywordButtonsRead(out, &again) != int(read.size()) || !same(read, again)) abort();
  fclose(out);
  return 0;
}
