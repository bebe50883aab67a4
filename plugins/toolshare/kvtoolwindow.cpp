/*
 * Connects a tool window with the host and the user: it finds the host's main window, sends help
 * requests as script lines and reports settings that could not be written.
 */
#include "kvtoolwindow.h"

#include "klscriptprintf.h"
#include "kvtoolhost.h"

#include <QDir>

#include <QKeyEvent>
#include <QWidget>

QWidget* KVToolMainWindow(KLInstance* instance)
{
  // QWidget::find knows only widgets of this process, so a foreign handle also gives null.
  if (instance && instance->Services && instance->Services->KLGetWindowHandle)
    if (const uintptr_t handle = instance->Services->KLGetWindowHandle(instance, 0)) return QWidget::find(WId(handle));
  return nullptr;
}

void KVToolHelpKey(QKeyEvent* event, KLInstance* instance, const QWidget* window, const char* topic)
{
  if (event->key() != Qt::Key_F1) {
    event->ignore();
    return;
  }
  // Without an instance no help is requested, yet F1 is still accepted and goes no further.
  if (instance) ScriptPrintf(instance, "KLHelp( " KL_PTR ", \"\", \"%s\" );", KL_ADDR(window), topic);
  event->accept();
}

void KVToolSettingsNotSaved(QWidget* window, KLInstance* instance, const char* fileName)
{
  const QString path = KVToolHostFolder(instance, 0) + QLatin1Char('/') + QLatin1String(fileName);
  KVToolAsk().ask(KVToolAsker::Warning, window, window->windowTitle(),
                  QWidget::tr("The settings could not be saved to \"%1\".").arg(QDir::toNativeSeparators(path)),
                  QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
}
