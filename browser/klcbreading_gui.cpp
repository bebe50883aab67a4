// Reading the files of an add off the GUI thread.
#include "klcbreading_gui.h"

#include "klcbitem_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"
#include "klitemsinfo_gui.h"

#include "core/klinputwanted.h"
#include "core/klretired.h"
#include "klnormalprio.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Long enough for a file a format must index whole (a long program stream),
// short enough that a file that only starts like media (a header, then
// gigabytes of nothing) is refused while the user still remembers adding it.
std::atomic<long long> g_boundMs{60000};

const int kRetiredGroup = 0;

} // namespace

std::chrono::milliseconds KLCBReadBound() { return std::chrono::milliseconds(g_boundMs.load()); }

void KLCBSetReadBound(std::chrono::milliseconds bound) { g_boundMs = bound.count(); }

QString KLCBReadingText() { return KLClipBoard::tr("Being read..."); }

void KLClipBoard::readInBackground(KLCBItem* item)
{
  if (!KLCBItemUnprobed(item)) return;
  auto reading = std::make_shared<KLCBReading>();
  KLMediaCopy(&reading->media, item->media);
  const qint64 bound = KLCBReadBound().count();
  QThread* thread = QThread::create([reading, bound] {
    QElapsedTimer clock;
    clock.start();
    bool late = false;
    const KLInputWanted wanted([&] {
      late = late || clock.elapsed() > bound;
      return reading->wanted.load() && !late;
    });
    KLCBProbeMedia(&reading->media);
    reading->timedOut = late && !reading->media.flags;
  });
  thread->setObjectName(QStringLiteral("tavaddread"));
  const quint64 serial = item->serial;
  connect(thread, &QThread::finished, this, [this, item, serial, reading] {
    m_readings.erase(std::remove(m_readings.begin(), m_readings.end(), reading), m_readings.end());
    readingDone(item, serial, *reading);
  });
  m_readings.push_back(reading);
  item->readBy = reading;
  item->showReading(true);
  KLAtNormalPriority([thread] { thread->start(); });
  // Nobody joins it: it ends on its own, or at its next look once unwanted.
  KLRetireThread(thread, &kRetiredGroup);
}

void KLClipBoard::readingDone(KLCBItem* item, quint64 serial, const KLCBReading& reading)
{
  if (!KLCBItemAlive(item, serial) || !item->reading) return;
  item->showReading(false);
  if (!reading.wanted) return;
  if (!KLCBItemUnprobed(item)) return; // a placing's own probe filled it in first
  if (!reading.media.flags) {
    refuseUnreadable(item, reading.timedOut ? tr("reading it took longer than %1 s: it is no media file, or a damaged one")
                                                  .arg(KLCBReadBound().count() / 1000)
                                            : QString());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
    if (!item->takeProbed(&reading.media)) return;
  }
  item->setPixmap(0, mediaIconPixmap(item->media));
  m_info->refresh(item);
  refreshSearchResults();
  m_tree->restartIcons();
}

void KLClipBoard::stopReadings()
{
  for (const auto& r : m_readings) r->wanted = false;
  m_readings.clear();
}
