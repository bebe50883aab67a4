// Version-3 project files on arbitrary bytes: the chunk search, the main
// chunk's settings, every track chunk of both sides and their object and
// effect records, with a timeline table that makes real clips, places some
// of them on tracks and refuses (and frees) the others.
#include "core/kleffect.h"
#include "core/klimportold_p.h"
#include "core/klproject.h"
#include "core/klshell.h"

#include <cstdint>

namespace {

KLEffectClass* mediaClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("fuzz old media");
    return c;
  }();
  return cls;
}

const KLImportOldServices table = {
    [](int) { return KLProjectNew(); },
    [](KLProject*) -> KLTrack* { return nullptr; },
    [](KLProject*) -> KLTrack* { return nullptr; },
    [](const char* path, int) -> KLClip* { return path[0] ? KLClipNew(mediaClass(), nullptr, 0, 1) : nullptr; },
    [](KLClip*, double, double) { return 1; },
    // Odd groups take the clip on a track of its own; even ones refuse and
    // free it, as the timeline's operation does.
    [](KLProject* p, int n, KLClip* c, double start, double end) {
      if (n % 2 && KLTrackPlaceClip(c, KLProjectAddTrack(p), start, end)) return 1;
      KLClipFree(c);
      return 0;
    },
    [](KLProject*, int, const char*, double, double) -> KLClip* { return nullptr; },
    [](KLClip*, const char*) -> KLClip* { return nullptr; },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool installed = [] {
    KLImportOldInstall(&table);
    KLShellServices shell = {};
    shell.debugMessage = [](const char*) {};
    KLShellInstall(&shell);
    return true;
  }();
  (void)installed;
  KLProject* project = KLImportOldTable().newTimelineProject(1);
  KLOldProjectReader reader;
  reader.openBytes(data, size);
  KLImportOldInto(reader, project);
  reader.close();
  KLProjectFree(project);
  return 0;
}
