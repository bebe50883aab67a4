// Form chunk reader on arbitrary bytes; an accepted form lays out a block that
// is made, copied and freed, and the form is written again.
#include "core/kldatablock.h"
#include "core/kldataform.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLDataForm* form = KLDataFormNew();
  if (form && KLDataFormRead(f, form) == 1) {
    if (KLDataBlock* block = KLDataBlockNew(form)) {
      double v[3] = {0.5, 0.25, 1};
      for (int i = 0; i < int(form->fieldCount); ++i) {
        KLDataSetValue(form, block, i, 0, 0.5, v);
        KLDataSetAddRow(form, block, i, 33, "row", 0, nullptr, nullptr);
        KLDataInputsAdd(form, block, i);
      }
      KLDataBlockInputCount(form, block);
      KLDataBlockUnflaggedCurves(form, block);
      KLDataBlock* copy = KLDataBlockCopy(form, block);
      KLDataBlockFree(form, copy);
      KLDataBlockFree(form, block);
    }
    KLDataForm* copy = KLDataFormNew();
    if (copy && KLDataFormCopy(copy, form)) KLDataFormEqual(copy, form);
    KLDataFormFree(copy);
    FILE* g = tmpfile();
    if (g) {
      KLDataFormWrite(g, form);
      fclose(g);
    }
  }
  KLDataFormFree(form);
  fclose(f);
  return 0;
}
