// The main window as the engine sees it, and its status lines.
#include "shell/klfacade.h"

#include "core/klshell.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

namespace {
QPointer<QWidget> g_mainWindow;
KLLogLine g_statusLog = nullptr;

// The status line as the core's shell table reaches it (the core formats).
void showStatus(const char* text)
{
  QWidget* main = g_mainWindow.data();
  if (!main) return;
  auto* upper = main->findChild<QLabel*>(QStringLiteral("promptup"));
  auto* lower = main->findChild<QLabel*>(QStringLiteral("promptdown"));
  if (upper && lower) upper->setText(lower->text());
  if (lower) lower->setText(QString::fromLocal8Bit(text));
  if (g_statusLog) g_statusLog(text);
}

} // namespace

QWidget* KLMainWindow() { return g_mainWindow.data(); }

// KLStatusMessage and KLDebugMessage are the core's (core/klshell.h); the
// status line joins them once a main window exists.
void KLSetMainWindow(QWidget* window)
{
  g_mainWindow = window;
  KLShellServices services = KLShell();
  services.statusMessage = showStatus;
  KLShellInstall(&services);
}

void KLStatusMessageSetLog(KLLogLine log) { g_statusLog = log; }
