#include "klshell.h"

#include <QtGlobal>

#include <cstdarg>
#include <cstdio>

namespace {

QWidget* noAboutWindow(QWidget*) { return nullptr; }
void noSplashMessage(QWidget*, const char*) {}
void qtDebugMessage(const char* text) { qDebug("%s", text); }
void noStatusMessage(const char*) {}
KLProject* noContextProject(const KLCallContext*) { return nullptr; }
int32_t noContextFrameWidth(const KLCallContext*) { return 0; }
double noContextPixelAspect(const KLCallContext*) { return 1.0; }

constexpr KLShellServices defaults = {noAboutWindow,    noSplashMessage,     qtDebugMessage,      noStatusMessage,
                                      noContextProject, noContextFrameWidth, noContextPixelAspect};

KLShellServices current = defaults;

} // namespace

void KLShellInstall(const KLShellServices* services)
{
  KLShellServices s = services ? *services : defaults;
  if (!s.aboutWindow) s.aboutWindow = defaults.aboutWindow;
  if (!s.splashMessage) s.splashMessage = defaults.splashMessage;
  if (!s.debugMessage) s.debugMessage = defaults.debugMessage;
  if (!s.statusMessage) s.statusMessage = defaults.statusMessage;
  if (!s.contextProject) s.contextProject = defaults.contextProject;
  if (!s.contextFrameWidth) s.contextFrameWidth = defaults.contextFrameWidth;
  if (!s.contextPixelAspect) s.contextPixelAspect = defaults.contextPixelAspect;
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

KLProject* KLContextProject(const KLCallContext* context) { return current.contextProject(context); }

int32_t KLContextFrameWidth(const KLCallContext* context) { return current.contextFrameWidth(context); }

double KLContextPixelAspect(const KLCallContext* context) { return current.contextPixelAspect(context); }
