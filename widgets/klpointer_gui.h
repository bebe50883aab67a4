#pragma once
// The mouse pointer as the time widgets read and move it, in global
// coordinates. By default it is the toolkit's cursor; a test installs a
// stand-in, because the offscreen platform has no pointer to move.

#include <QPoint>

struct KLPointer {
  QPoint (*pos)();
  void (*setPos)(const QPoint& global);
};
// Installs a pointer (the caller keeps it alive); null restores the cursor.
void KLPointerSet(const KLPointer* pointer);
QPoint KLPointerPos();
void KLPointerMove(const QPoint& global);
