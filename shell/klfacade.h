#pragma once
// The plain functions through which the core, the editing history, the script
// host, the render engine and the tool windows reach the GUI without knowing
// its classes. Each finds its window through that window's accessor and gives
// a fixed answer when the window does not exist (yet or any more); none keeps
// state of its own.

#include "klshellutil.h"

#include <cstdint>
#include <cstdio>

class QObject;
class QWidget;
struct KLProject;
struct KLTrack;
struct KLHistory;
struct KLCallContext;

// The main window as the engine sees it; null before it registers itself at
// the start of its construction and after it is gone.
QWidget* KLMainWindow();
void KLSetMainWindow(QWidget* window);

// The main window's tool windows as the refresh requests reach them: the main
// window installs its lookup when it is made. Null without a lookup or while
// the window does not exist.
enum KLToolWindow { KL_TOOL_PREVIEW, KL_TOOL_EFFECTS, KL_TOOL_BROWSER, KL_TOOL_MEDIA_PLAYER };
using KLToolWindowLookup = QObject* (*)(KLToolWindow which);
void KLSetToolWindowLookup(KLToolWindowLookup lookup);

// Status line: the lower label's text moves to the upper label ("promptup"),
// the new text (at most 511 characters, longer ones cut) goes to the lower one
// ("promptdown") and into the log. Without a main window nothing happens.
void KLStatusMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where status texts are logged, one line each; start-up points this at the
// program's logger. Null logs nothing.
using KLLogLine = void (*)(const char* line);
void KLStatusMessageSetLog(KLLogLine log);

// Debug output: at most 255 characters to the toolkit's debug channel.
void KLDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Timelines of the timeline window. A timeline is named by its tab's widget,
// which only the timeline window looks into.
int KVIsTimelineProject(KLProject* project);
void KVRefreshProjectTimeline(KLProject* project);
void KVProjectChanged(KLProject* project);
KLProject* KVCurrentProject();
QWidget* KVAddTimeline(KLProject* project);
QWidget* KVNextStoryboard(QWidget* timeline);
QWidget* KVStoryboardOfProject(KLProject* project);
// The in/out segment of a timeline: 1, or 0 without a timeline window.
int KVTimelineSegment(QWidget* timeline, double* start, double* end);
KLProject* KVNextTimelineProject(KLProject* project);
KLHistory* KVTimelineHistory();
KLTimeStyle KVCurrentTimeStyle();
double KVCurrentFrameRate();
// A new timeline project ("Timeline %d", the counter restarted) shown in a new
// tab; without the timeline window the project is made but shown nowhere.
// Null when no project can be made.
KLProject* KVNewTimeline();
// The head (mixing track) of the group a track belongs to: the track itself
// for a head, else the next head above when at most one lane lies between;
// null otherwise.
KLTrack* KVTrackGroupHead(KLTrack* track);

// Whole projects for the editing history and crash recovery; the window is
// the history's owner (KLTimelineHost::window()), and without one nothing is
// written or read.
int KVRestoreProject(FILE* file, const char* path);
int KVWriteProject(QWidget* window, FILE* file);
int KVReadProject(QWidget* window, FILE* file);

// Refresh requests.
void KLRefreshAllWindows();
void KLGeoTreeRefresh(int mode);
void KVPreviewCorrection(KLProject* project, double start, double end);

// The project, frame width and pixel aspect behind a plug-in or script call:
// a render call answers from its render request, a clip call from the clip's
// project, any other call from the project it names; null, 0 and 1.0 when
// the chain is broken.
KLProject* KLContextProject(const KLCallContext* context);
int32_t KLContextFrameWidth(const KLCallContext* context);
double KLContextPixelAspect(const KLCallContext* context);

// The editing history calls this around detaching and re-attaching track
// windows; it has nothing to do there.
intptr_t noOperation(intptr_t a = 0, intptr_t b = 0, intptr_t c = 0);
