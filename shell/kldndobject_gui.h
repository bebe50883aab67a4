#pragma once
// Starting a drag of a drag object from a widget.

#include "kldndobject.h"

class QDrag;

// Runs the drag with the object's picture (or the one given): the toolkit
// takes the object. What the drag ended with.
Qt::DropAction KLDNDStartDrag(KLDNDObject* object, QWidget* source, const QPixmap& picture = QPixmap());

// How a prepared drag is run; the default runs the toolkit's drag loop.
// Tests put a runner here that looks at the drag instead.
using KLDNDDragRunner = Qt::DropAction (*)(QDrag* drag);
void KLDNDSetDragRunner(KLDNDDragRunner runner);
