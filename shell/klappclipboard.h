#pragma once
// The program's own clipboard: one drag object for the whole process, kept
// apart from the system clipboard (which carries only plain text). Copy on
// the timeline and in the browser store into it; Paste reads it.
//
// GUI thread only.

class QMimeData;

// The object held, or null.
QMimeData* KLAppClipboard();
// Holds the object from now on (null empties the clipboard). The previous
// object is deleted through its virtual destructor; whatever its data
// points to is not its own and stays.
void KLAppClipboardSet(QMimeData* object);
