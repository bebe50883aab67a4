// Drag records and drag objects made from browser items, and the probe an
// item not probed yet waits for before it is placed or dragged.
#include "klcbitem_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"
#include "klitemsinfo_gui.h"

#include "core/klcore.h"
#include "core/klinputwanted.h"
#include "core/klmedia.h"
#include "core/klretired.h"
#include "shell/kldndobject.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// How long a placing waits for its probe taking no input, so that a click
// meanwhile cannot change what it places; after that it shows its progress.
constexpr int kQuietWaitMs = 400;
// How often the wait looks whether the icon builder answered first.
constexpr int kLookMs = 20;

// One probe, shared by the waiting GUI thread and the probing thread, which
// may outlive the wait when it is cancelled.
struct Probe {
  KLMedia media{};
  std::atomic<bool> wanted{true};
  bool cut = false; // written before the thread ends
};

const int kRetiredGroup = 0;

} // namespace

bool KLCBItemUnprobed(const KLCBItem* item)
{
  return item && item->kind == CBK_Media && item->media && !item->media->flags;
}

bool KLCBItemProbed(KLCBItem* item, QWidget* parent)
{
  if (!KLCBItemUnprobed(item)) return true;
  const quint64 serial = item->serial;
  auto probe = std::make_shared<Probe>();
  KLMediaCopy(&probe->media, item->media);
  // At the caller's priority: the user waits for it.
  QThread* thread = QThread::create([probe] {
    const KLInputWanted wanted([&probe] { return probe->wanted.load(); });
    KLCBProbeMedia(&probe->media);
    probe->cut = !probe->media.flags && !KLInputStillWanted();
  });
  thread->setObjectName(QStringLiteral("tavprobe"));
  // The builder's own probe may fill the item in first.
  auto waiting = [&] { return !thread->isFinished() && KLCBItemAlive(item, serial) && KLCBItemUnprobed(item); };

  // Each wait runs until something it waits for changed; exec answers -1
  // once the program is quitting, which ends the wait too.
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (!waiting()) loop.quit();
  });
  QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
  QTimer quiet;
  quiet.setSingleShot(true);
  QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
  thread->start();
  look.start(kLookMs);
  quiet.start(kQuietWaitMs);
  bool quitting = false;
  while (!quitting && waiting() && quiet.isActive()) quitting = loop.exec(QEventLoop::ExcludeUserInputEvents) < 0;
  bool cancelled = false;
  if (!quitting && waiting()) {
    const QString name = QFileInfo(QFile::decodeName(probe->media.path)).fileName();
    QProgressDialog progress(KLClipBoard::tr("Reading %1...").arg(name), KLClipBoard::tr("Cancel"), 0, 0, parent);
    progress.setWindowTitle(QStringLiteral("Tavrin"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    QObject::connect(&progress, &QProgressDialog::canceled, &loop, [&] {
      cancelled = true;
      loop.quit();
    });
    progress.show();
    while (!quitting && !cancelled && waiting()) quitting = loop.exec() < 0;
  }
  look.stop();

  const bool finished = thread->isFinished();
  if (finished) {
    thread->wait();
    delete thread;
  } else {
    // It gives up at its next block; nobody waits for that.
    probe->wanted = false;
    KLRetireThread(thread, &kRetiredGroup);
  }
  if (!KLCBItemAlive(item, serial)) return false;
  if (!KLCBItemUnprobed(item)) return true;
  if (cancelled || !finished || probe->cut) return false;
  if (!probe->media.flags) {
    if (item->addedUnprobed)
      if (KLClipBoard* tab = item->tab()) tab->refuseUnreadable(item);
    return false;
  }
  {
    std::unique_lock<std::recursive_mutex> lock;
    if (auto* tree = qobject_cast<KLCBTree*>(item->treeWidget())) lock = std::unique_lock<std::recursive_mutex>(*tree->mutex());
    if (!item->takeProbed(&probe->media)) return false;
  }
  item->setPixmap(0, mediaIconPixmap(item->media));
  if (KLClipBoard* tab = item->tab()) tab->info()->refresh(item);
  return true;
}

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
  // A drop needs the media's streams, which a media not probed yet lacks.
  if (!KLCBItemProbed(item, qobject_cast<QWidget*>(source))) return nullptr;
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
