// The engine's lookups of the timeline window, the preview window, the
// Effects window, the browser, the media player and the geometry inspector.
// None of these windows exists in this program yet, so every function gives
// the answer it gives without its window.
#include "klfacade.h"

int KVIsTimelineProject(KLProject*) { return 0; }

void KVRefreshProjectTimeline(KLProject*) {}

void KVProjectChanged(KLProject* project) { KVRefreshProjectTimeline(project); }

KLProject* KVCurrentProject() { return nullptr; }

KVStoryboard* KVAddTimeline(KLProject*) { return nullptr; }

KVStoryboard* KVNextStoryboard(KVStoryboard*) { return nullptr; }

KVStoryboard* KVStoryboardOfProject(KLProject*) { return nullptr; }

KLProject* KVNextTimelineProject(KLProject*) { return nullptr; }

KLHistory* KVTimelineHistory() { return nullptr; }

KLTimeStyle KVCurrentTimeStyle() { return KLTimeTimecode; }

double KVCurrentFrameRate() { return 25.0; }

int KVRestoreProject(FILE*, const char*) { return 0; }

int KVWriteProject(KVStoryDlg*, FILE*) { return 0; }

int KVReadProject(KVStoryDlg*, FILE*) { return 0; }

void KLRefreshAllWindows() {}

void KLGeoTreeRefresh(int) {}

void KVPreviewCorrection(KLProject*, double, double) {}

intptr_t noOperation(intptr_t, intptr_t, intptr_t) { return 0; }
