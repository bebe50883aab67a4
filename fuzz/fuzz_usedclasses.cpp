// Used-class list of project files on arbitrary bytes: the list reader merges
// what it can into the registry, and a lone class chunk is read as well.
#include "core/kleffect.h"
#include "core/klproject.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLProject* project = KLProjectNew();
  KLEffectListRead(project, f);
  rewind(f);
  KLEffectClassFree(KLEffectClassRead(f));
  KLProjectFree(project);
  fclose(f);
  return 0;
}
