// Media chunk reader on arbitrary bytes; an accepted descriptor is asked for
// its file names (whose numbering comes from the file), opened as the stills
// module opens a clip's media (a sequence's member names come from the
// record's digit count) and written again.
#include "core/klcore.h"
#include "core/klmedia.h"
#include "stills.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

int mediaProp(KLInstance*, KLMedia* media, int stream, int set, const char* key, char* text, double* real,
              int32_t* integer)
{
  return KLMediaAttr(media, stream, set, key, text, real, integer);
}
int setError(KLInstance*, const char*) { return 1; }

void openAsStill(KLMedia* media)
{
  KLHostServices host{};
  host.KLMediaProp = mediaProp;
  host.KLSetLocalError = setError;
  KLInstance inst{};
  inst.Services = &host;
  if (void* h = klstills::VideoOpen(&inst, media)) {
    const auto* handle = static_cast<const klstills::Handle*>(h);
    for (double t : {0.0, 1.0, 1e9}) klstills::MemberName(*handle, t);
    klstills::VideoClose(&inst, h);
  }
}

} // namespace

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
    openAsStill(&media);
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
