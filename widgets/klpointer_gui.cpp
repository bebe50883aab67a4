// The mouse pointer of the time widgets.
#include "klpointer_gui.h"

#include <QCursor>

namespace {
// Reads and moves the mouse pointer through an installed set of functions, falling back to QCursor
// for each one not supplied.
const KLPointer* g_pointer = nullptr;
}

void KLPointerSet(const KLPointer* pointer) { g_pointer = pointer; }

QPoint KLPointerPos() { return g_pointer && g_pointer->pos ? g_pointer->pos() : QCursor::pos(); }

void KLPointerMove(const QPoint& global)
{
  if (g_pointer && g_pointer->setPos)
    g_pointer->setPos(global);
  else
    QCursor::setPos(global);
}
