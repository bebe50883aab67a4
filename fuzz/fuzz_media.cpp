// Media chunk reader on arbitrary bytes; an accepted descriptor is asked for
// its file names (whose numbering comes from the file) and written again.
#include "core/klcore.h"
#include "core/klmedia.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLMedia media;
  if (KLMediaRead(f, &media)) {
    char text[KL_PATH_MAX];
    for (const char* key : {"fullfname", "sqname", "sqname.fext", "fpath/fname", "fname.fext"})
      KLMediaAttr(&media, 0, 0, key, text, nullptr, nullptr);
    int32_t v;
    double d;
    KLMediaAttr(&media, 3, 0, "bps", nullptr, nullptr, &v);
    KLMediaAttr(&media, 0, 0, "timebase", nullptr, &d, &v);
    KLMediaAttr(&media, 1, 1, "timebase", nullptr, &d, nullptr);
    KLMediaWrite(nullptr, &media);
    FILE* g = tmpfile();
    if (g) {
      KLMediaWrite(g, &media);
      rewind(g);
      KLMedia back;
      KLMediaRead(g, &back);
      fclose(g);
    }
  }
  fclose(f);
  return 0;
}
