// The engine's lookups of the timeline window, the preview window, the
// Effects window, the browser, the media player and the geometry inspector.
// Each window is found through its accessor at the time of the call; a window
// that does not exist (yet or any more) gives the fixed answer of its
// function.
#include "klfacade.h"

#include "klstartup.h"

#include "core/klhistory.h"
#include "core/klproject.h"
#include "host/klhostapi.h"

#include <QMetaObject>
#include <QObject>

namespace {

KLTimelineHost* timelines()
{
  auto factory = KLStartup().timelineHost;
  return factory ? factory() : nullptr;
}

KLToolWindowLookup g_toolWindows = nullptr;

// A tool window of the main window; null without the main window or it.
QObject* toolWindow(KLToolWindow which) { return g_toolWindows ? g_toolWindows(which) : nullptr; }

// Whether a window's class has a slot of that signature; the windows of other
// subsystems are known here only by their slots.
bool hasSlot(QObject* window, const char* signature)
{
  return window && window->metaObject()->indexOfMethod(signature) >= 0;
}

void lookUpdate(QObject* window)
{
  if (hasSlot(window, "lookUpdate()")) QMetaObject::invokeMethod(window, "lookUpdate", Qt::DirectConnection);
}

} // namespace

void KLSetToolWindowLookup(KLToolWindowLookup lookup) { g_toolWindows = lookup; }

// The script host keeps the one answer; the shell's names lead there.
KLProject* KLContextProject(const KLCallContext* ctx) { return KLHostContextProject(ctx); }

int32_t KLContextFrameWidth(const KLCallContext* ctx) { return KLHostContextFrameWidth(ctx); }

double KLContextPixelAspect(const KLCallContext* ctx) { return KLHostContextPixelAspect(ctx); }

int KVIsTimelineProject(KLProject* project)
{
  KLTimelineHost* h = timelines();
  if (!h || !project) return 0;
  for (QWidget* t = h->nextTimeline(nullptr); t; t = h->nextTimeline(t))
    if (h->timelineProject(t) == project) return 1;
  return 0;
}

void KVRefreshProjectTimeline(KLProject* project)
{
  KLTimelineHost* h = timelines();
  QWidget* current = h ? h->currentTimeline() : nullptr;
  if (current && project && h->timelineProject(current) == project) h->refreshTimeline(current);
}

void KVProjectChanged(KLProject* project) { KVRefreshProjectTimeline(project); }

KLProject* KVCurrentProject()
{
  KLTimelineHost* h = timelines();
  QWidget* current = h ? h->currentTimeline() : nullptr;
  return current ? h->timelineProject(current) : nullptr;
}

QWidget* KVAddTimeline(KLProject* project)
{
  KLTimelineHost* h = timelines();
  return h ? h->addTimelineTab(project) : nullptr;
}

QWidget* KVNextStoryboard(QWidget* timeline)
{
  KLTimelineHost* h = timelines();
  return h ? h->nextTimeline(timeline) : nullptr;
}

QWidget* KVStoryboardOfProject(KLProject* project)
{
  KLTimelineHost* h = timelines();
  if (!h || !project) return nullptr;
  for (QWidget* t = h->nextTimeline(nullptr); t; t = h->nextTimeline(t))
    if (h->timelineProject(t) == project) return t;
  return nullptr;
}

int KVTimelineSegment(QWidget* timeline, double* start, double* end)
{
  KLTimelineHost* h = timelines();
  double s = 0, e = 0;
  if (!h || !timeline || !h->timeSegment(timeline, &s, &e)) return 0;
  if (start) *start = s;
  if (end) *end = e;
  return 1;
}

KLProject* KVNextTimelineProject(KLProject* project)
{
  KLTimelineHost* h = timelines();
  if (!h) return nullptr;
  QWidget* t = h->nextTimeline(nullptr);
  if (project) {
    // Past the timeline that shows the project; none shows it: null.
    while (t && h->timelineProject(t) != project) t = h->nextTimeline(t);
    if (!t) return nullptr;
    t = h->nextTimeline(t);
  }
  for (; t; t = h->nextTimeline(t))
    if (KLProject* p = h->timelineProject(t)) return p;
  return nullptr;
}

KLHistory* KVTimelineHistory()
{
  KLTimelineHost* h = timelines();
  return h ? h->history() : nullptr;
}

KLTimeStyle KVCurrentTimeStyle()
{
  KLTimelineHost* h = timelines();
  QWidget* current = h ? h->currentTimeline() : nullptr;
  return current ? h->timeStyle(current) : KLTimeTimecode;
}

double KVCurrentFrameRate()
{
  KLTimelineHost* h = timelines();
  QWidget* current = h ? h->currentTimeline() : nullptr;
  return current ? h->frameRate(current) : 25.0;
}

KLProject* KVNewTimeline()
{
  KLProject* project = KVNewTimelineProject(true);
  if (project) KVAddTimeline(project); // the new tab is made current, so it shows
  return project;
}

KLTrack* KVTrackGroupHead(KLTrack* track)
{
  if (!track) return nullptr;
  if (track->kind == KL_TRACK_MIXING) return track;
  // A group's lanes lie below its head: walk up to the next head, counting
  // the lanes passed on the way (not the starting track).
  int lanes = 0;
  KLTrack* head = nullptr;
  for (KLTrack* t = track->prev; t; t = t->prev) {
    if (t->kind == KL_TRACK_MIXING) {
      head = t;
      break;
    }
    if (t->kind == KL_TRACK_ORDINARY) ++lanes;
  }
  return lanes > 1 ? nullptr : head;
}

int KVRestoreProject(FILE* file, const char* path)
{
  KLTimelineHost* h = timelines();
  if (!h) return 0;
  const int ok = h->readProject(file);
  if (ok)
    if (KLHistory* history = h->history()) history->InitByRecover(path);
  return ok;
}

int KVWriteProject(QWidget* window, FILE* file)
{
  KLTimelineHost* h = window ? timelines() : nullptr;
  return h ? h->writeProject(file) : 0;
}

int KVReadProject(QWidget* window, FILE* file)
{
  KLTimelineHost* h = window ? timelines() : nullptr;
  return h ? h->readProject(file) : 0;
}

void KLRefreshAllWindows()
{
  if (KLTimelineHost* h = timelines()) h->lookUpdate();
  lookUpdate(toolWindow(KL_TOOL_PREVIEW));
  lookUpdate(toolWindow(KL_TOOL_EFFECTS));
  lookUpdate(toolWindow(KL_TOOL_BROWSER));
  lookUpdate(toolWindow(KL_TOOL_MEDIA_PLAYER));
}

void KLGeoTreeRefresh(int mode)
{
  if (KLStartup().geoTreeRefresh) KLStartup().geoTreeRefresh(mode);
}

void KVPreviewCorrection(KLProject* project, double start, double end)
{
  QObject* preview = toolWindow(KL_TOOL_PREVIEW);
  KLTimelineHost* h = timelines();
  QWidget* current = h ? h->currentTimeline() : nullptr;
  if (!preview || !current || !project || h->timelineProject(current) != project) return;
  if (hasSlot(preview, "Correction(double,double)"))
    QMetaObject::invokeMethod(preview, "Correction", Qt::DirectConnection, Q_ARG(double, start), Q_ARG(double, end));
  if (hasSlot(preview, "CorrectionAudio(double,double)"))
    QMetaObject::invokeMethod(preview, "CorrectionAudio", Qt::DirectConnection, Q_ARG(double, start),
                              Q_ARG(double, end));
}

intptr_t noOperation(intptr_t, intptr_t, intptr_t) { return 0; }
