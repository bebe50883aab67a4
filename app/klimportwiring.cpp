// File > Import: the version-3 import builds its timeline with the shell's
// new timeline project and the timeline editor's operations, which the core
// reaches through the import's table.
#include "shell/klstartup.h"

#include "core/klimportold.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvtransitions.h"

void KLInstallOldProjectImport()
{
  KLImportOldServices ops = {};
  ops.newTimelineProject = [](int restart) { return KVNewTimelineProject(restart != 0); };
  ops.projectAddVideoTrack = KVProjectAddVideoTrack;
  ops.projectAddAudioTrack = KVProjectAddAudioTrack;
  ops.clipFromMedia = [](const char* path, int selector) { return KVClipFromMedia(path, unsigned(selector)); };
  ops.clipTrim = KVClipTrim;
  ops.placeClipOnTrack = KVPlaceClipOnTrack;
  ops.addTransition = KVAddTransition;
  ops.clipAddFilter = KVClipAddFilter;
  KLImportOldInstall(&ops);
  KLCommands().importOldProject = KLImportOldProject;
}
