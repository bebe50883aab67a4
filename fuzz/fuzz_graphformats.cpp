// The graph formats' reading of a file on arbitrary bytes: Probe, one frame
// and one sound span through the module's callbacks, each request bounded
// by the readers' limit on empty answers.
#include "graphformats.h"
#include "scratch.h"

#include "core/klcore.h"
#include "core/klmedia.h"
#include "core/klinstance.h"
#include "host/klservices.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::string path = [] {
    KLHostServicesStart();
    const std::string dir = scratch::MakeDir("fuzz_graphformats");
    return (dir.empty() ? std::string("/tmp") : dir) + "/input";
  }();
  if (size == 0 || size > (1 << 20)) return 0;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  KLMedia* media = KLMediaCreate(0);
  char name[KL_PATH_MAX];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  KLMediaAttr(media, 0, 1, "fullfname", name, nullptr, nullptr);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_CLIP;
  inst.SampleRate = 48000;
  inst.Channels = 2;
  klgraph::Probe(&inst, media);
  if (void* v = klgraph::VideoOpen(&inst, media)) {
    if (KLPicture* pic = klgraph::VideoGetFrame(&inst, v, 0.04)) inst.Services->KLPicFree(pic);
    klgraph::VideoClose(&inst, v);
  }
  if (void* a = klgraph::AudioOpen(&inst, media)) {
    if (KLSound* s = klgraph::AudioGetSegment(&inst, a, 0.0, 0.04)) inst.Services->KLSoundFree(s);
    klgraph::AudioClose(&inst, a);
  }
  KLInstanceRelease(&inst);
  std::free(media);
  return 0;
}
