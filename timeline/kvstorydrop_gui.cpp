// What the clip area does with drag records: placing them in the
// timeline's mode.
#include "kvdrop.h"
#include "kvstorytracks_gui.h"

KLClip* KVStoryTracks2::PlaceDropped(const KLDNDData* record, double start, double end, KLTrack* target)
{
  if (!project) return nullptr;
  KLClip* sound = nullptr;
  KLClip* placed = KVPlaceDropped(project, record, start, end, target, dropMode, this, &sound);
  if (sound) openClipStrip(sound);
  emit ProjectChanged();
  emit EndOperationSignal();
  return placed;
}
