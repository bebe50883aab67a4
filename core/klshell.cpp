/*
 * Keeps one table of shell entry points in static storage and passes finished message text through
 * it. The table starts as a constant set of fallbacks, so calls made before any install already
 * work. Installing copies the caller's table, fills its null entries and only then replaces the
 * one in force. Nothing locks the table, so an install must not overlap with calls from other
 * threads.
 */
#include "klshell.h"

#include <QtGlobal>

#include <cstdarg>
#include <cstdio>

namespace {

QWidget* noAboutWindow(QWidget*) { return nullptr; }
void noSplashMessage(QWidget*, const char*) {}
// The text goes in as an argument, so percent signs in it are not read as a format again.
void qtDebugMessage(const char* text) { qDebug("%s", text); }
void noStatusMessage(const char*) {}
KLProject* noTimeline() { return nullptr; }
int notTimeline(KLProject*) { return 0; }
KLPicture* noPicture(const char* const*) { return nullptr; }
int noManual(QWidget*, const char*, const char*) { return 0; }
int noWidget(const void*) { return 0; }
KLCfgNode** noSettings() { return nullptr; }

// The order must follow the members of KLShellServices: debugMessage and statusMessage have the
// same type, so swapping them would still compile.
constexpr KLShellServices defaults = {noAboutWindow, noSplashMessage, qtDebugMessage, noStatusMessage,
                                      noTimeline,    notTimeline,     noPicture,      noManual,
                                      noWidget,      noSettings};

template <typename F> void fill(F& entry, F fallback)
{
  if (!entry) entry = fallback;
}

KLShellServices current = defaults;

} // namespace

void KLShellInstall(const KLShellServices* services)
{
  KLShellServices s = services ? *services : defaults;
  fill(s.aboutWindow, defaults.aboutWindow);
  fill(s.splashMessage, defaults.splashMessage);
  fill(s.debugMessage, defaults.debugMessage);
  fill(s.statusMessage, defaults.statusMessage);
  fill(s.newTimeline, defaults.newTimeline);
  fill(s.isTimelineProject, defaults.isTimelineProject);
  fill(s.pictureFromXpm, defaults.pictureFromXpm);
  fill(s.openManual, defaults.openManual);
  fill(s.widgetAlive, defaults.widgetAlive);
  fill(s.settings, defaults.settings);
  current = s;
}

const KLShellServices& KLShell() { return current; }

void KLSplashMessage(QWidget* splash, const char* format, ...)
{
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  current.splashMessage(splash, text);
}

void KLDebugMessage(const char* format, ...)
{
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  current.debugMessage(text);
}

void KLStatusMessage(const char* format, ...)
{
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  current.statusMessage(text);
}
