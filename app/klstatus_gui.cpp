// The main window as the engine sees it, its status lines and debug output.
#include "klfacade.h"

#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdarg>

namespace {
QPointer<QWidget> g_mainWindow;
KLLogLine g_statusLog = nullptr;
} // namespace

QWidget* KLMainWindow() { return g_mainWindow.data(); }

void KLSetMainWindow(QWidget* window) { g_mainWindow = window; }

void KLStatusMessageSetLog(KLLogLine log) { g_statusLog = log; }

void KLStatusMessage(const char* format, ...)
{
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  QWidget* main = g_mainWindow.data();
  if (!main) return;
  auto* upper = main->findChild<QLabel*>(QStringLiteral("promptup"));
  auto* lower = main->findChild<QLabel*>(QStringLiteral("promptdown"));
  if (upper && lower) upper->setText(lower->text());
  if (lower) lower->setText(QString::fromLocal8Bit(text));
  if (g_statusLog) g_statusLog(text);
}

void KLDebugMessage(const char* format, ...)
{
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  text[255] = 0;
  qDebug("%s", text);
}
