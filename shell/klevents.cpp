/*
 * Translates the program's fixed event numbers into event types that Qt registers at run time, by
 * walking a small static table that ends in a zero entry.
 */
#include "klevents.h"

namespace {

struct Entry {
  int number;
  int type;
};

// Registered on first use, once per process.
Entry* table()
{
  static Entry entries[] = {
      {KL_EVENT_FINISH_STARTUP, QEvent::registerEventType()},
      {KL_EVENT_EXIT_REQUEST, QEvent::registerEventType()},
      {KL_EVENT_335577, QEvent::registerEventType()},
      {KL_EVENT_MEDIA_REFRESH, QEvent::registerEventType()},
      {KL_EVENT_PREVIEW, QEvent::registerEventType()},
      {KL_EVENT_ICONS_COMPLETE, QEvent::registerEventType()},
      {KL_EVENT_ICON_IMAGES, QEvent::registerEventType()},
      {KL_EVENT_EFFECT_ICONS, QEvent::registerEventType()},
      {0, 0},
  };
  return entries;
}

} // namespace

QEvent::Type KLEventType(int number)
{
  // An entry numbered 0 ends the walk, so 0 itself gives QEvent::None.
  for (Entry* e = table(); e->number; ++e)
    if (e->number == number) return static_cast<QEvent::Type>(e->type);
  return QEvent::None;
}
