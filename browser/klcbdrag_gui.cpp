// Drag records and drag objects made from browser items.
#include "klcbitem_gui.h"
#include "klcbthumbs_gui.h"

#include "core/klcore.h"
#include "core/klmedia.h"
#include "shell/kldndobject.h"

#include <cstring>

void KLDNDDataFromItem(KLDNDData* record, KLCBItem* item)
{
  // The clip writer registers a clip on no track as one a drop may name.
  KLDNDDataFromClip(record, item->clip);
  record->kind = uint32_t(item->kind);
  record->effectClass = item->effectClass;
  if (item->media) {
    KLMediaCopy(&record->media, item->media);
    KLPathExpand(record->media.path, record->media.path);
  }
  record->clipGroup = item->project;
  record->item = item;
}

KLDNDObject* KLDNDObject::fromItem(KLCBItem* item, QObject* source)
{
  KLDNDData record;
  KLDNDDataFromItem(&record, item);
  auto* object = new KLDNDObject(record, source);
  KLItemIconBuild(item, 100, 75);
  const QImage image = item->icon.toImage();
  const QSize size = KLDNDPixmapSize(image.width(), image.height());
  if (!size.isEmpty())
    object->m_pixmap = QPixmap::fromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                              .convertToFormat(QImage::Format_Indexed8));
  return object;
}
