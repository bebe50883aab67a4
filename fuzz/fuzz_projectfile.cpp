// A whole project file from arbitrary bytes: every timeline, its views and
// the other top-level chunks are read, then each timeline is measured for
// writing again and freed.
#include "core/kleffect.h"
#include "core/klgeo.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Views as the timeline editor keeps them, in one place for every object.
KLTrackView g_track;
KLClipView g_clip;

void setUp()
{
  KLPrevTrackMarkerCreate();
  if (!KLSuperclipClass()) KLSuperclipRegister();
  KLGeoClassesInit();
  KLEffectClass* cls = KLEffectClassNew("fuzz-params");
  KLDataFormAddField(&cls->df, KLDF_INPUT, "in", 1);
  KLDataFormAddField(&cls->df, KLDF_LONG, "n", 2);
  KLDataFormAddField(&cls->df, KLDF_GEOMETRY, "shape", 1);
  KLDataFormAddField(&cls->df, KLDF_RGBCOLOR, "colour", 1);
  KLEffectRegister(cls);
  KLHookTrackGui = [](KLHookRecord* r) {
    if (r->action == KL_HOOK_CREATED) static_cast<KLTrack*>(r->object)->gui = &g_track;
    return 1;
  };
  KLHookClipGui = [](KLHookRecord* r) {
    if (r->action == KL_HOOK_CREATED) static_cast<KLClip*>(r->object)->gui = &g_clip;
    return 1;
  };
  static const KLViewRecords views = {
      [](const KLTrack*, KLTrackView* v) { *v = g_track; },
      [](KLTrack*, const KLTrackView* v) { g_track = *v; },
      [](const KLClip*, KLClipView* v) { *v = g_clip; },
      [](KLClip*, const KLClipView* v, uint32_t) { g_clip = *v; },
      nullptr, nullptr, nullptr, nullptr,
  };
  KLViewRecordsInstall(&views);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = (setUp(), true);
  (void)ready;
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  std::vector<KLProject*> timelines;
  KLProjectFileRead(f, &timelines);
  fclose(f);
  for (KLProject* p : timelines) KLTimelineWrite(nullptr, p);
  for (KLProject* p : timelines) KLProjectFree(p);
  return 0;
}
