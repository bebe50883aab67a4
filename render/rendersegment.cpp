// Dependency segments: which span of a track read which other track at which
// times, so that an edit can find every frame it changed.
#include "klrender_p.h"

// Segments are not recorded yet: every caller already reports each read, so
// recording them needs nothing but this function and the track state's list.
void RenderSegmentRqAdd(KLTrack* a, double ta, KLTrack* b, double tb)
{
  (void)a;
  (void)ta;
  (void)b;
  (void)tb;
}
