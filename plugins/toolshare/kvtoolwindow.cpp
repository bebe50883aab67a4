#include "kvtoolwindow.h"

#include "klscriptprintf.h"

#include <QKeyEvent>
#include <QWidget>

QWidget* KVToolMainWindow(KLInstance* instance)
{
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
  if (instance) ScriptPrintf(instance, "KLHelp( " KL_PTR ", \"\", \"%s\" );", KL_ADDR(window), topic);
  event->accept();
}
