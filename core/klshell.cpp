#include "klshell.h"

#include <QtGlobal>

#include <cstdarg>
#include <cstdio>

namespace {

QWidget* noAboutWindow(QWidget*) { return nullptr; }
void noSplashMessage(QWidget*, const char*) {}
void qtDebugMessage(const char* text) { qDebug("%s", text); }
void noStatusMessage(const char*) {}

constexpr KLShellServices defaults = {noAboutWindow, noSplashMessage, qtDebugMessage, noStatusMessage};

KLShellServices current = defaults;

} // namespace

void KLShellInstall(const KLShellServices* services)
{
  KLShellServices s = services ? *services : defaults;
  if (!s.aboutWindow) s.aboutWindow = defaults.aboutWindow;
  if (!s.splashMessage) s.splashMessage = defaults.splashMessage;
  if (!s.debugMessage) s.debugMessage = defaults.debugMessage;
  if (!s.statusMessage) s.statusMessage = defaults.statusMessage;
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
