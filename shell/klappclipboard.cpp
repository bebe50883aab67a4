#include "klappclipboard.h"

#include "klstartup.h"

#include <QMimeData>

namespace {
QMimeData* g_clipboard = nullptr;
} // namespace

QMimeData* KLAppClipboard() { return g_clipboard; }

void KLAppClipboardSet(QMimeData* object)
{
  if (object == g_clipboard) return;
  delete g_clipboard;
  g_clipboard = object;
}

// The Edit menu's Paste is offered whenever the clipboard holds something;
// what a timeline makes of it is its own business.
bool KLTimelineHost::canPaste() { return KLAppClipboard() != nullptr; }
