#pragma once
// What both DV tool windows do alike around their lifetime: the run function
// that opens a window over the host's main window unless the other tool holds
// the indicator, the showing and hiding that start and stop the window's
// workflow, and the help key.

#include "klsdk.h"
#include "kvindicator.h"
#include "kvtoolhost.h"
#include "kvtoolasker.h"

#include <QDialog>

class QKeyEvent;

// The host's main window, or null when the host gives none.
QWidget* KVToolMainWindow(KLInstance* instance);

// F1 asks the host for the help topic of the window; every other key is left
// to the window's parent, so that the dialog's own keys (Escape closing it)
// do nothing.
void KVToolHelpKey(QKeyEvent* event, KLInstance* instance, const QWidget* window, const char* topic);

// Tells the user that the window's settings file in the host's folder could
// not be written (the old file is then left as it was).
void KVToolSettingsNotSaved(QWidget* window, KLInstance* instance, const char* fileName);

// The tool's run function for a window of class Window: opens it over the
// host's main window, holding the indicator, unless the other DV tool holds
// it, which a message box says; a refused run ends at once. Returns 0.
template <class Window> int KVToolRun(KLInstance* instance)
{
  const int indicator = KVIndicatorTake();
  if (indicator == KV_INDICATOR_IN_USE) {
    KVToolAsk().information(nullptr, Window::tr("Tool using DirectShow"),
                            Window::tr("Sorry. This tool can not open, DirectShow is already in use."));
    // The host keeps every run until the tool ends it; a run that opens no
    // window ends here, or its record would stay for the rest of the session.
    KVToolExit(instance);
    return 0;
  }
  auto* window = new Window(indicator, instance, KVToolMainWindow(instance));
  window->show();
  return 0;
}

// Shows or hides a tool window: showing a hidden one starts its workflow
// (onShow); hiding a shown one stops it (onHide), whatever that meets, and
// then writes the window's settings (keep).
template <class Window>
void KVToolSetVisible(Window* window, bool visible, void (Window::*onShow)(), void (Window::*onHide)(),
                      void (Window::*keep)())
{
  if (visible) {
    const bool wasHidden = window->isHidden();
    window->QDialog::setVisible(true);
    if (wasHidden) (window->*onShow)();
    return;
  }
  if (!window->isHidden()) {
    try {
      (window->*onHide)();
    } catch (...) {
    }
    (window->*keep)();
  }
  window->QDialog::setVisible(false);
}
