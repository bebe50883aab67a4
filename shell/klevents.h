#pragma once
// The program's own event numbers and the registered event types that stand
// for them. Qt hands out custom types above QEvent::User at run time, so the
// fixed numbers the program uses are only names; every poster and receiver
// asks this table for the type.

#include <QEvent>

enum KLEventNumber : int {
  KL_EVENT_FINISH_STARTUP = 999777, // the main window finishes start-up
  KL_EVENT_EXIT_REQUEST = 777999,   // the main window was asked to close
  KL_EVENT_335577 = 335577,
  KL_EVENT_MEDIA_REFRESH = 999001, // the media chooser refreshes its listing
  KL_EVENT_PREVIEW = 999000,       // the preview starts (kind 4) or stops (kind 5) playback
  KL_EVENT_ICONS_COMPLETE = 4938938, // a browser icon builder pass is complete
  KL_EVENT_ICON_IMAGES = 4938939,    // a browser icon builder hands over pictures
  KL_EVENT_EFFECT_ICONS = 4930000,   // the browser restarts its Effects tab's icon builder
};

// The registered type of a number of the table; QEvent::None for others.
QEvent::Type KLEventType(int number);
