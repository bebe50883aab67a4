/*
 * Makes the items of a bin tab's tree and keeps each in step with up to two rows that mirror it,
 * one in the tab's item list and one in its search list. Construction enters the item in a locked
 * table of live items, then gives it its pictures and rows. Later changes of text, icon, reading
 * state and times are written to both rows. A row that goes first clears the item's pointer to it;
 * an item that goes first deletes its rows. Code that comes back later with a bare pointer asks
 * the live table first.
 */
#include "klcbitem_gui.h"

#include "klcbpictures.h"
#include "klcbreading_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"

#include "core/kleffect.h"
#include "core/klmedia.h"
#include "widgets/kltimetext.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QIcon>
#include <QListWidget>
#include <QPixmapCache>
#include <QRegularExpression>

#include <atomic>
#include <cstring>

namespace {

constexpr int kItemType = QTreeWidgetItem::UserType + 1;

QMutex g_liveMutex;
QHash<const KLCBItem*, quint64> g_live;
std::atomic<quint64> g_serial{0};

quint64 enlist(const KLCBItem* item)
{
  const quint64 serial = ++g_serial;
  QMutexLocker lock(&g_liveMutex);
  g_live.insert(item, serial);
  return serial;
}

KLCBPic smallPicOf(int kind)
{
  switch (kind) {
  case CBK_Bin: return KLCBPic::Bin;
  case CBK_Folder: return KLCBPic::Folder;
  case CBK_Effect: return KLCBPic::Effect;
  case CBK_Media: return KLCBPic::Media;
  case CBK_Clip: return KLCBPic::Clip;
  default: return KLCBPic::Project;
  }
}

QSize largeSizeOf(int kind)
{
  switch (kind) {
  case CBK_Bin: return {40, 32};
  case CBK_Folder: return {34, 29};
  default: return {100, 75};
  }
}

// The kind's picture at a size. Drawn once and shared by every item of the
// kind (a pixmap is copied on write), so that a bin of many items holds one
// copy of each picture rather than one per item and row.
QPixmap pictureOf(KLCBPic which, int width, int height)
{
  // The key names picture and size, such as klcb-picture:0:40x32 for a bin. Qt may drop the entry;
  // the pixmap is then made again from the image KLCBPicture keeps.
  const QString key = QStringLiteral("klcb-picture:%1:%2x%3").arg(int(which)).arg(width).arg(height);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = QPixmap::fromImage(KLCBPicture(which, width, height));
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

} // namespace

// A run of separators becomes one blank, so "/a/b.mov" gives " a b mov".
QString KLKeywordWords(const QString& text)
{
  static const QRegularExpression separators(QStringLiteral("[ ,.\t\\/]+"));
  QString out = text;
  out.replace(separators, QStringLiteral(" "));
  return out;
}

// The pointer is compared, never followed, so it may dangle. If the item with serial 7 goes and
// one with serial 12 takes its address, asking for 7 gives false.
bool KLCBItemAlive(const KLCBItem* item, quint64 serial)
{
  QMutexLocker lock(&g_liveMutex);
  auto it = g_live.constFind(item);
  return it != g_live.constEnd() && *it == serial;
}

bool KLCBItemAlive(const KLCBItem* item)
{
  QMutexLocker lock(&g_liveMutex);
  return g_live.contains(item);
}

// Rows are made with Qt's default item type, so they give null here as null itself does; the type
// test is what makes the cast valid.
KLCBItem* KLCBItemOf(QTreeWidgetItem* item)
{
  return item && item->type() == kItemType ? static_cast<KLCBItem*>(item) : nullptr;
}

KLCBMirror::KLCBMirror(QTreeWidget* list, KLCBItem* owner) : QTreeWidgetItem(list), owner(owner) {}

KLCBMirror::~KLCBMirror()
{
  // The item deletes its rows through these pointers, so a row deleted by its list must clear them
  // or it would be freed twice.
  if (owner) {
    if (owner->listEntry == this) owner->listEntry = nullptr;
    if (owner->searchEntry == this) owner->searchEntry = nullptr;
  }
  delete iconItem;
}

KLCBItem::KLCBItem(QTreeWidget* tree, int kind) : QTreeWidgetItem(tree, kItemType), serial(enlist(this))
{
  init(kind);
}

KLCBItem::KLCBItem(QTreeWidgetItem* parent, int kind) : QTreeWidgetItem(parent, kItemType), serial(enlist(this))
{
  init(kind);
}

KLCBItem::~KLCBItem()
{
  {
    // The lock ends with this block: the children deleted below take the same mutex in their own
    // destructors, and it is not recursive.
    QMutexLocker lock(&g_liveMutex);
    g_live.remove(this);
  }
  // A read of its file ends at its next look, unjoined; its answer finds no
  // item to fill in.
  if (const auto read = readBy.lock()) read->wanted = false;
  // Children go first, so their rows vanish before ours and none outlives us.
  qDeleteAll(takeChildren());
  KLSafeFree(media);
  media = nullptr;
  delete movie;
  delete listEntry;
  delete searchEntry;
}

QString KLCBItem::typeText(int kind)
{
  // Indexed by kind, so the order must match KLCBItemKind. A timeline's text is empty and returns
  // before the translation.
  static const char* const texts[] = {"Clipboard", "Folder", "Effect", "Media Clip", "Clip", "Project", ""};
  if (kind < 0 || kind > CBK_Timeline || !*texts[kind]) return QString();
  return QCoreApplication::translate("KLCBItem", texts[kind]);
}

KLClipBoard* KLCBItem::tab() const
{
  auto* tree = qobject_cast<KLCBTree*>(treeWidget());
  return tree ? tree->tab() : nullptr;
}

void KLCBItem::resetIcon()
{
  const QSize s = largeSizeOf(kind);
  icon = pictureOf(smallPicOf(kind), s.width(), s.height());
}

void KLCBItem::init(int k)
{
  kind = k;
  smallIconFinal = (kind == CBK_Media || kind == CBK_Clip) ? 0 : 1;
  resetIcon();
  if (kind == CBK_Bin) setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  // One icon for the item and its rows.
  const QIcon small(pictureOf(smallPicOf(kind), 16, 16));
  QTreeWidgetItem::setIcon(0, small);
  // The base constructor has already put the item in its tree, so the tab can be found here.
  // Outside a bin tab no rows are made and both pointers stay null.
  KLClipBoard* owner = tab();
  if (!owner) return;
  auto makeRow = [&](QTreeWidget* list) -> KLCBMirror* {
    if (!list) return nullptr;
    auto* row = new KLCBMirror(list, this);
    row->setIcon(0, small);
    row->setText(KLCB_COL_TYPE, typeText(kind));
    row->setHidden(true);
    return row;
  };
  listEntry = makeRow(owner->itemsArea());
  searchEntry = makeRow(owner->searchList());
}

void KLCBItem::refreshViews()
{
  for (KLCBMirror* row : {listEntry, searchEntry})
    if (row && row->iconItem) row->iconItem->setIcon(QIcon(KLCBIcons::pixmapOf(static_cast<KLCBIconItem*>(row->iconItem))));
}

// Hides the base method, which is not virtual: a call through a QTreeWidgetItem pointer changes
// the item but not its rows.
void KLCBItem::setText(int column, const QString& text)
{
  QTreeWidgetItem::setText(column, text);
  for (KLCBMirror* row : {listEntry, searchEntry}) {
    if (!row) continue;
    row->setText(column, text);
    if (column == 0 && row->iconItem) row->iconItem->setText(text);
  }
}

void KLCBItem::setPixmap(int column, const QPixmap& pixmap)
{
  const QIcon ic(pixmap);
  QTreeWidgetItem::setIcon(column, ic);
  for (KLCBMirror* row : {listEntry, searchEntry})
    if (row) row->setIcon(column, ic);
}

void KLCBItem::addDefaultKeywords()
{
  if (kind == CBK_Media && media) {
    keywords += KLKeywordWords(QString::fromLocal8Bit(media->path));
    keywords += QStringLiteral(" media file");
    addStreamKeywords();
    updateMediaColumns();
  } else if (kind == CBK_Effect && effectClass) {
    keywords += KLKeywordWords(QString::fromUtf8(effectClass->Name ? effectClass->Name : ""));
    keywords += QStringLiteral(" effect");
  }
}

void KLCBItem::addStreamKeywords()
{
  if (kind != CBK_Media || !media) return;
  if (media->flags & KL_STREAM_VIDEO) keywords += QStringLiteral(" video");
  if (media->flags & KL_STREAM_AUDIO) keywords += QStringLiteral(" audio");
  if (media->digits > 0 && media->sqfrom != media->sqto) keywords += QStringLiteral(" sequence");
}

bool KLCBItem::takeProbed(const KLMedia* probed)
{
  // Zero flags mark a media not yet probed. The answer is dropped if another probe came first, if
  // it found no streams, or if the item's path has changed since the read began.
  if (kind != CBK_Media || !media || media->flags || !probed->flags || std::strcmp(media->path, probed->path) != 0)
    return false;
  KLMediaCopy(media, probed);
  addedUnprobed = 0;
  addStreamKeywords();
  updateMediaColumns();
  return true;
}

void KLCBItem::showReading(bool on)
{
  reading = on ? 1 : 0;
  QFont slant = QTreeWidgetItem::font(0);
  slant.setItalic(on);
  QTreeWidgetItem::setFont(0, slant);
  QTreeWidgetItem::setToolTip(0, on ? KLCBReadingText() : QString());
  for (KLCBMirror* row : {listEntry, searchEntry}) {
    if (!row) continue;
    row->setFont(0, slant);
    row->setText(KLCB_COL_MARKIN, on ? KLCBReadingText() : QString());
    row->setText(KLCB_COL_MARKOUT, QString());
    row->setText(KLCB_COL_DURATION, QString());
  }
  // The reading text took the time columns over, so they are filled again from the media.
  if (!on) updateMediaColumns();
}

void KLCBItem::updateMediaColumns()
{
  if (kind != CBK_Media || !media) return;
  double fps = 25.0;
  // Before a probe the times may be known only as start and end. With both times 0, start 10 and
  // end 35, the record itself is changed to run from 10 to 35, and the duration column shows 25.
  if (media->flags == 0 && media->t0 == 0.0 && media->t2 == 0.0 && media->start != media->end) {
    media->t0 = media->start;
    media->t2 = media->end;
  }
  // Searched from the top, so the video stream with the highest index sets the frame rate; 25
  // stands when there is none or its rate is not positive.
  for (int i = KL_MEDIA_STREAMS - 1; i >= 0; --i)
    if (media->stream[i].type == KL_STREAM_VIDEO) {
      if (media->stream[i].base.timeBase > 0.0) fps = media->stream[i].base.timeBase;
      break;
    }
  const QString in = formatTime(media->t0, fps, KLTimeTimecode);
  const QString out = formatTime(media->t2, fps, KLTimeTimecode);
  const QString dur = formatTime(media->t2 - media->t0, fps, KLTimeTimecode);
  for (KLCBMirror* row : {listEntry, searchEntry}) {
    if (!row) continue;
    row->setText(KLCB_COL_MARKIN, in);
    row->setText(KLCB_COL_MARKOUT, out);
    row->setText(KLCB_COL_DURATION, dur);
  }
}
