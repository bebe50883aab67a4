#include "kldndobject_gui.h"

#include <QDrag>
#include <QPointer>
#include <QWidget>

namespace {

Qt::DropAction runDrag(QDrag* drag) { return drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction); }

KLDNDDragRunner g_runner = runDrag;

} // namespace

void KLDNDSetDragRunner(KLDNDDragRunner runner) { g_runner = runner ? runner : runDrag; }

Qt::DropAction KLDNDStartDrag(KLDNDObject* object, QWidget* source, const QPixmap& picture)
{
  if (!object) return Qt::IgnoreAction;
  auto* drag = new QDrag(source);
  const QPixmap shown = picture.isNull() ? object->pixmap() : picture;
  drag->setMimeData(object);
  if (!shown.isNull()) drag->setPixmap(shown);
  QPointer<QDrag> alive(drag);
  const Qt::DropAction done = g_runner(drag);
  // The toolkit's drag loop schedules the deletion itself; this covers a
  // runner that does not.
  if (alive) alive->deleteLater();
  return done;
}
