#pragma once
// A file an add could not describe within its cut: it is read on a helper
// thread at the normal priority while its item shows as being read, and the
// item is filled in when the read answers, or taken out and named to the
// user with the reason. The GUI thread never waits for the helper: a tab
// that goes tells it to stop and leaves it to end on its own.
#include "core/klmedia.h"

#include <QString>

#include <atomic>
#include <chrono>

struct KLCBReading {
  KLMedia media{};                 // the item's media, probed by the helper
  std::atomic<bool> wanted{true};  // false once the tab or the item went
  bool timedOut = false;           // the read took longer than the bound (written before the thread ends)
};

// How long a thread that reads for the bin (the add's helper, the icon
// builder) reads one file before it gives the file up. Tests shorten it.
std::chrono::milliseconds KLCBReadBound();
void KLCBSetReadBound(std::chrono::milliseconds bound);

// The text an item shows while its file is read.
QString KLCBReadingText();
