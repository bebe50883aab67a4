// Output preset chunk reader on arbitrary bytes, with the format named
// "fuzz-format" registered so that its options are read too; an accepted
// preset is written again and read back.
#include "core/kloutputpreset.h"

#include <cstdint>
#include <cstdio>

namespace {

void registerFormat()
{
  KLOutputFormatEntry* e = KLOutputFormatNew("fuzz-format");
  KLDataFormAddField(&e->form, KLDF_LONG, "Quality", 1);
  KLDataFormAddField(&e->form, KLDF_BOOL, "Audio", 2);
  KLDataFormAddField(&e->form, KLDF_STRING, "Comment", 1);
  KLDataFormAddField(&e->form, KLDF_FLOAT, "Gain", 1);
  KLOutputFormatRegister(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool registered = (registerFormat(), true);
  (void)registered;
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  if (KLOutputPreset* p = KLOutputPresetRead(f, nullptr)) {
    KLScriptValue rec[2] = {};
    KLOutputPresetGetOption(p, 0, rec);
    KLOutputPresetWrite(nullptr, p);
    if (FILE* g = tmpfile()) {
      KLOutputPresetWrite(g, p);
      rewind(g);
      KLOutputPreset* back = KLOutputPresetNew(nullptr);
      KLOutputPresetRead(g, back);
      KLOutputPresetFree(back);
      fclose(g);
    }
    KLOutputPresetFree(p);
  }
  fclose(f);
  return 0;
}
