#pragma once
// The analog capture window's takes that the program's end cut off. While
// a window captures, a record in the user's home folder names its file and
// the window holds the record's lock; the tool's next opening looks, off the
// GUI thread, at the file each record whose lock is free names, and at what
// that record's writer left beside it: DV frames become a file of their
// own, handed to the browser's "Captured" folder; a file that holds no frame
// goes; any other stays where it is, and is named again at every opening
// until it is moved or removed. The user is told what was recovered and
// what was left, and where.
#include "klsdk.h"

class KVAnalogCaptureDlg;

namespace kvvidgrab {

// Watches the window's takes for as long as it lives.
void WatchCutOffTakes(KVAnalogCaptureDlg* window, KLInstance* host);

} // namespace kvvidgrab
