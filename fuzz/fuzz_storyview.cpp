// The timeline window's top level of a project file from arbitrary bytes:
// every timeline with its track views and view chunk, the export preset, and
// the links between timelines; then what was read is measured for writing
// again. The same bytes are also read as one timeline's view chunk.
#include "timeline/kvprojectfiles.h"
#include "timeline/kvstoryview.h"

#include "core/kleffect.h"
#include "core/klgeo.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

FILE* fileOf(const uint8_t* data, size_t size)
{
  FILE* f = tmpfile();
  if (!f) return nullptr;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = [] {
    KLPrevTrackMarkerCreate();
    if (!KLSuperclipClass()) KLSuperclipRegister();
    KLGeoClassesInit();
    return true;
  }();
  (void)ready;

  if (FILE* f = fileOf(data, size)) {
    KVViewState view;
    KVViewChunkRead(f, &view);
    fclose(f);
    KVViewChunkWrite(nullptr, view, view.settings);
    KLOutputPresetFree(view.settings);
  }
  if (FILE* f = fileOf(data, size)) {
    KVProjectContent content;
    KVProjectFileParse(f, &content);
    fclose(f);
    for (const KVTimelineFile& t : content.timelines) {
      KLTimelineWrite(nullptr, t.project);
      KVViewChunkWrite(nullptr, t.view, t.view.settings);
    }
  }
  return 0;
}
