/*
 * Shows a bin tab's items as a tree, a flat list and an icon view, and turns mouse gestures over
 * them into drags and drops. The tree holds the items; list rows are mirrors pointing back to
 * them, and a shown mirror also has an icon entry if its list has an icon view. In each view a
 * left press arms a drag, a long enough move starts it through KLCBRunDrag, and a release disarms
 * it. The tree's lock keeps the icon builder away from items being changed, while the icon view
 * has its own mutex for its entries.
 */
#include "klcbviews_gui.h"

#include "klcbitem_gui.h"
#include "klcbpictures.h"
#include "klcbthumbs_gui.h"
#include "klclipboard_gui.h"

#include "shell/klevents.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "shell/kldndobject.h"

#include <QPainter>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QRegularExpression>

namespace {

// Tells a drag from a shaky click. The distance is the sum of both axes and must exceed Qt's
// setting: with a setting of 10, a move by 6 and 4 is still a click, one by 6 and 5 starts the
// drag.
bool armedMove(QMouseEvent* e, const QPoint& press)
{
  return (e->position().toPoint() - press).manhattanLength() > QApplication::startDragDistance();
}

bool isExternalFolder(const KLCBItem* item) { return item->kind == CBK_Folder && (item->flags & CBI_External); }

// Whether `a` is `b` or one of its ancestors.
bool isSelfOrAncestor(const QTreeWidgetItem* a, const QTreeWidgetItem* b)
{
  for (const QTreeWidgetItem* p = b; p; p = p->parent())
    if (p == a) return true;
  return false;
}

// Where files dropped on an item go: into a folder, beside a media clip, and
// elsewhere where the "Add Media Clips" button puts them.
KLCBItem* fileDestination(KLClipBoard* tab, KLCBItem* over)
{
  if (over && over->kind == CBK_Folder) return over;
  if (over && over->kind == CBK_Media) {
    // A clip lying directly in a bin has no folder as its parent and falls through to the tab's
    // own choice below.
    KLCBItem* parent = KLCBItemOf(over->parent());
    if (parent && parent->kind == CBK_Folder) return parent;
  }
  return tab->addDestination();
}

// Files from a file manager: added as the Add button adds them.
bool dropFiles(KLClipBoard* tab, QDropEvent* e, KLCBItem* over)
{
  // False here means the drag carries no local files, so the caller can go on and try it as a
  // browser record.
  const QStringList files = KLDNDLocalFiles(e->mimeData());
  if (files.isEmpty()) return false;
  e->acceptProposedAction();
  tab->addDroppedFiles(fileDestination(tab, over), files);
  return true;
}

bool bringsFiles(const QDropEvent* e) { return !KLDNDLocalFiles(e->mimeData()).isEmpty(); }

bool recordOf(QDropEvent* e, KLDNDData* record)
{
  // The format is tested first, so a foreign drag leaves the record as the caller made it.
  if (!e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME))) return false;
  return KLDNDObject::read(e->mimeData(), record);
}

} // namespace

bool KLCBTreeAccepts(const KLDNDData& record, KLCBItem* target)
{
  // A record that names an item is judged by that item alone; its clip is looked at only when
  // there is no item.
  if (record.item) {
    if (record.item->kind == CBK_Timeline) return false;
    if (!target) return true;
    // A folder must not land in itself or in its own subtree. With B inside A, dragging A onto B
    // is refused, while dragging B onto A is allowed.
    if (target->kind == CBK_Folder) return !isSelfOrAncestor(record.item, target);
    return false;
  }
  // A bare clip needs a container under the pointer, so empty space refuses it.
  return record.kind == KL_DND_CLIP && record.clip && target &&
         (target->kind == CBK_Folder || target->kind == CBK_Bin);
}

KLDNDObject* KLCBDragObject(KLCBItem* item, QObject* source)
{
  // The check looks at the item the user grabbed; its link is followed only afterwards.
  if (!item || isExternalFolder(item)) return nullptr;
  return KLDNDObject::fromItem(item->link ? item->link : item, source);
}

void KLCBRunDrag(QWidget* from, KLCBItem* item, KLDNDObject* (*make)(KLCBItem*, QObject*))
{
  // Asked before make runs, because making the object can probe the file and the answer would then
  // be lost.
  const bool waits = KLCBItemUnprobed(item && item->link ? item->link : item);
  KLDNDObject* object = make(item, from);
  // Let go while its file was probed, the drag ends there.
  if (!object || (waits && !(QGuiApplication::mouseButtons() & Qt::LeftButton))) {
    delete object;
    return;
  }
  // The QDrag takes ownership of the object with setMimeData, so from there on it must not be
  // deleted here.
  auto* drag = new QDrag(from);
  const QPixmap pm = object->pixmap();
  drag->setMimeData(object);
  if (!pm.isNull()) drag->setPixmap(pm);
  // Blocks in a nested event loop until the drop or the cancel, so other handlers, a drop on the
  // same view among them, run before this returns.
  drag->exec(Qt::CopyAction);
}

void KLItemCopyInto(KLCBItem* source, KLCBItem* item)
{
  item->kind = source->kind;
  item->flags = source->flags;
  // The item gets its own copy of the descriptor in place of its old one. A source without media
  // leaves the item's descriptor as it was.
  if (source->media) {
    KLSafeFree(item->media);
    item->media = KLMediaCopy(nullptr, source->media);
  }
  item->icon = source->icon;
  item->iconBuilt = source->iconBuilt;
  item->stillShown = source->stillShown;
  // Unlike the media, the old movie goes in either case, so a source without one leaves the item
  // without one. Each item owns its movie, hence the copy.
  delete item->movie;
  item->movie = source->movie ? source->movie->copy() : nullptr;
  // Class, clip and link are copied as bare pointers: both items then refer to the same objects.
  item->effectClass = source->effectClass;
  item->clip = source->clip;
  item->link = source->link;
  item->path = source->path;
  item->keywords = source->keywords;
  item->smallIconFinal = source->smallIconFinal;
  item->smallShown = source->smallShown;
  item->addedUnprobed = source->addedUnprobed;
  item->setText(0, source->text(0));
  // The base class is named because the item's own icon member, the large picture, hides the
  // icon() method that returns the small one.
  item->setPixmap(0, source->QTreeWidgetItem::icon(0).pixmap(16, 16));
  // Columns and views follow last, once the kind, media and pictures they may show are in place.
  item->updateMediaColumns();
  item->refreshViews();
}

// Shows or hides a mirror row together with its entry in the icon view. The entry is made on
// showing and deleted on hiding, rather than hidden. Calling it twice with the same value neither
// adds a second entry nor deletes one twice.
void KLMirrorShow(KLCBMirror* mirror, bool on)
{
  auto* list = qobject_cast<KLItemsArea*>(mirror->treeWidget());
  KLCBIcons* icons = list ? list->icons() : nullptr;
  if (icons) {
    // The same mutex is held by refresh and nextTick while they walk the entries. It is not
    // recursive, so a caller must not hold it already.
    QMutexLocker lock(icons->mutex());
    if (on && !mirror->iconItem) {
      auto* entry = new KLCBIconItem(icons, mirror);
      entry->setText(mirror->owner ? mirror->owner->text(0) : QString());
      entry->setIcon(QIcon(KLCBIcons::pixmapOf(entry)));
      mirror->iconItem = entry;
    } else if (!on && mirror->iconItem) {
      // Deleting a list widget item also takes it out of its view.
      delete mirror->iconItem;
      mirror->iconItem = nullptr;
    }
  }
  mirror->setHidden(!on);
}

// ---------------------------------------------------------------- the tree

KLCBTree::KLCBTree(KLClipBoard* tab, QWidget* parent) : QTreeWidget(parent), m_tab(tab)
{
  setObjectName(QStringLiteral("folders"));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHeaderLabels({tr("Name")});
  setAcceptDrops(true);
  // Drag events over the items reach the viewport first, which passes them to the view, so both
  // are set to accept drops.
  viewport()->setAcceptDrops(true);
  m_builder = new KLIconBuilder(this);
}

KLCBTree::~KLCBTree()
{
  // The tree is going with the browser, at shut-down: what its builder's
  // threads still read goes with it, so they are joined.
  delete m_builder;
  m_builder = nullptr;
}

void KLCBTree::restartIcons()
{
  // After haltIcons this does nothing, so drops and bin loads may call it without asking whether
  // the program is closing.
  if (!m_halted) m_builder->begin();
}

void KLCBTree::stopIcons() { m_builder->stop(); }

void KLCBTree::haltIcons()
{
  // Set before the halt, so that a restart asked for from here on starts no new thread.
  m_halted = true;
  m_builder->halt();
}

// The lock belongs to the builder and lives as long as it does. It is recursive because holders
// call methods that take it again: loading a project bin holds it while clearProjectBin locks it
// once more.
std::recursive_mutex* KLCBTree::mutex() { return m_builder->treeLock(); }

bool KLCBTree::event(QEvent* e)
{
  // The builder gets the first look at each event; one it reports as handled goes no further.
  if (KLIconBuilder::deliver(e)) return true;
  if (e->type() == KLEventType(KL_EVENT_ICONS_COMPLETE)) {
    // A thread told to stop ends without finishing: only the running one's
    // end is the builder's.
    if (!m_builder || !m_builder->completionIsCurrent(e)) return true;
    KLLogPrintf(KLLog, "Icons building complete.");
    // The tab's own icon view is refreshed directly. The signal after it serves others, such as
    // the search page, whose icon view shows items of this tree too.
    if (m_tab && m_tab->icons()) m_tab->icons()->refresh();
    emit iconsBuilt();
    return true;
  }
  return QTreeWidget::event(e);
}

void KLCBTree::mousePressEvent(QMouseEvent* e)
{
  // The base class goes first, so the selection is already up to date when the drag is armed.
  QTreeWidget::mousePressEvent(e);
  const QPoint pos = e->position().toPoint();
  QTreeWidgetItem* item = itemAt(pos);
  if (!item || e->button() != Qt::LeftButton) return;
  // A press on the branch decoration expands or collapses; it never drags.
  const QRect r = visualItemRect(item);
  // The item's rectangle begins after its indentation. If it starts at x = 40, a press at x = 25
  // is on the branch and leaves the drag unarmed.
  if (pos.x() < r.left()) return;
  m_press = pos;
  m_armed = true;
}

void KLCBTree::mouseMoveEvent(QMouseEvent* e)
{
  if (!m_armed) {
    QTreeWidget::mouseMoveEvent(e);
    return;
  }
  // Until the distance is reached the move is swallowed, so the base class starts no gesture of
  // its own from it.
  if (!armedMove(e, m_press)) return;
  // Disarmed before the drag runs, since the drag takes over the mouse and the release may not
  // come back to this widget.
  m_armed = false;
  // Looked up at the press point: the pointer has moved on and may already be over a neighbour.
  KLCBItem* item = KLCBItemOf(itemAt(m_press));
  if (!item || isExternalFolder(item)) return;
  // The builder waits while a drag from the tree runs.
  std::lock_guard<std::recursive_mutex> lock(*mutex());
  KLCBRunDrag(this, item, &KLCBDragObject);
}

void KLCBTree::mouseReleaseEvent(QMouseEvent* e)
{
  m_armed = false;
  QTreeWidget::mouseReleaseEvent(e);
}

void KLCBTree::mouseDoubleClickEvent(QMouseEvent* e)
{
  QTreeWidgetItem* item = itemAt(e->position().toPoint());
  if (!item) {
    emit signalEmptyDoubleClick();
    return;
  }
  // The base handler is not called, as it would toggle the item a second time. For the same reason
  // the signal is sent by hand.
  item->setExpanded(!item->isExpanded());
  emit itemDoubleClicked(item, 0);
}

void KLCBTree::dragEnterEvent(QDragEnterEvent* e)
{
  // Only the kind of data is checked here, not the position. A drag refused on entering gets no
  // move events, so the finer test has to wait for dragMoveEvent.
  if (e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME)) || bringsFiles(e)) e->acceptProposedAction();
  else e->ignore();
}

void KLCBTree::dragMoveEvent(QDragMoveEvent* e)
{
  KLDNDData record;
  // Files are accepted at any position, since the tab finds a place for them; the record is read
  // only when there are none.
  if (bringsFiles(e) ||
      (recordOf(e, &record) && KLCBTreeAccepts(record, KLCBItemOf(itemAt(e->position().toPoint())))))
    e->acceptProposedAction();
  else
    e->ignore();
}

void KLCBTree::dropEvent(QDropEvent* e)
{
  // Files come first, in the same order as in dragMoveEvent. A refused record leaves the event
  // unaccepted.
  if (dropFiles(m_tab, e, KLCBItemOf(itemAt(e->position().toPoint())))) return;
  KLDNDData record;
  if (!recordOf(e, &record)) return;
  if (dropRecord(record, KLCBItemOf(itemAt(e->position().toPoint())))) e->acceptProposedAction();
}

// Puts a copy of the dragged item, or of the dragged clip, into the target. The source item stays
// where it is, so a drop within the tree does not move anything.
bool KLCBTree::dropRecord(const KLDNDData& record, KLCBItem* target)
{
  if (!target || (target->kind != CBK_Folder && target->kind != CBK_Bin)) return false;
  if (record.item && isSelfOrAncestor(record.item, target)) return false;
  target->setExpanded(true);
  {
    // A drag begun in this tree holds the lock for as long as it runs, and its drop arrives on the
    // same thread; the recursive lock lets this second locking through.
    std::lock_guard<std::recursive_mutex> lock(*mutex());
    if (record.item) {
      if (record.item->kind == CBK_Timeline) return false;
      // Giving the target as parent inserts the new item at once, so its contents are filled in
      // under the lock.
      auto* copy = new KLCBItem(target, record.item->kind);
      KLItemCopyInto(record.item, copy);
    } else if (record.kind == KL_DND_CLIP && record.clip) {
      // The dragged clip may still be in use where it came from, so the bin gets a copy, detached
      // and then handed to the tab. If the copy fails, nothing has been added yet.
      KLClip* clip = KLClipCopy(record.clip, 0);
      if (!clip) return false;
      KLCBDetachClip(clip);
      m_tab->adoptClip(clip);
      auto* item = new KLCBItem(target, CBK_Clip);
      item->clip = clip;
      const char* name = clip->cls && clip->cls->Name ? clip->cls->Name : "";
      // A class name can carry folders in front; the item shows the last part, so "Video/Blur"
      // appears as "Blur".
      item->setText(0, QString::fromUtf8(KLPathFileName(name)));
    } else {
      return false;
    }
  }
  // Called after the lock is released, so the builder can get at the new item without waiting for
  // this method.
  restartIcons();
  return true;
}

// ---------------------------------------------------------------- the item list

KLItemsArea::KLItemsArea(KLClipBoard* tab, QWidget* parent) : QTreeWidget(parent), m_tab(tab)
{
  setColumnCount(KLCB_COLUMNS);
  setHeaderLabels({tr("Name"), tr("Type"), tr("Mark-In"), tr("Mark-Out"), tr("Duration")});
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &KLItemsArea::rightPopupMenu);
}

// The popup is the tab's own, of the tab whose tree holds the item: the
// search list shows items of both bin tabs.
void KLItemsArea::rightPopupMenu(const QPoint& pos)
{
  if (selectedItems().size() != 1) return;
  auto* row = static_cast<KLCBMirror*>(itemAt(pos));
  // Rows can lack an owner, and a click may hit no row at all; both end without a popup.
  KLClipBoard* tab = row && row->owner ? row->owner->tab() : nullptr;
  if (tab) tab->leftPopupMenu(row->owner, viewport()->mapToGlobal(pos));
}

// Shows the rows whose owner's keywords match each word of the text, in any order and case. "blur
// vid" finds an item with the keywords "Video Blur". An empty text gives no patterns and shows
// each item that is neither a bin nor a folder.
void KLItemsArea::keywordFilter(const QString& text)
{
  const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QList<QRegularExpression> patterns;
  for (const QString& w : words) patterns.append(QRegularExpression(w, QRegularExpression::CaseInsensitiveOption));
  for (int i = 0; i < topLevelItemCount(); ++i) {
    auto* mirror = static_cast<KLCBMirror*>(topLevelItem(i));
    KLCBItem* owner = mirror->owner;
    bool show = owner && owner->kind != CBK_Bin && owner->kind != CBK_Folder;
    // A word that is no valid pattern matches nothing.
    for (const QRegularExpression& re : patterns)
      if (show && (!re.isValid() || !re.match(owner->keywords).hasMatch())) show = false;
    KLMirrorShow(mirror, show);
  }
}

void KLItemsArea::mousePressEvent(QMouseEvent* e)
{
  QTreeWidget::mousePressEvent(e);
  // No test for a branch decoration as in the tree: the rows here are drawn without one.
  if (e->button() == Qt::LeftButton && itemAt(e->position().toPoint())) {
    m_press = e->position().toPoint();
    m_armed = true;
  }
}

void KLItemsArea::mouseMoveEvent(QMouseEvent* e)
{
  if (!m_armed) {
    QTreeWidget::mouseMoveEvent(e);
    return;
  }
  if (!armedMove(e, m_press)) return;
  m_armed = false;
  auto* mirror = static_cast<KLCBMirror*>(itemAt(m_press));
  if (!mirror || !mirror->owner) return;
  KLCBRunDrag(this, mirror->owner, &KLCBDragObject);
}

void KLItemsArea::mouseReleaseEvent(QMouseEvent* e)
{
  m_armed = false;
  QTreeWidget::mouseReleaseEvent(e);
}

void KLItemsArea::dragEnterEvent(QDragEnterEvent* e)
{
  if (e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME)) || bringsFiles(e)) e->acceptProposedAction();
  else e->ignore();
}

void KLItemsArea::dropEvent(QDropEvent* e)
{
  auto* mirror = static_cast<KLCBMirror*>(itemAt(e->position().toPoint()));
  // A drop on a row counts as a drop on the item it mirrors, so files dropped on a folder's row go
  // into that folder.
  if (dropFiles(m_tab, e, mirror ? mirror->owner : nullptr)) return;
  QTreeWidget::dropEvent(e);
}

void KLItemsArea::dragMoveEvent(QDragMoveEvent* e)
{
  KLDNDData record;
  bool ok = bringsFiles(e);
  if (!ok && recordOf(e, &record)) {
    auto* mirror = static_cast<KLCBMirror*>(itemAt(e->position().toPoint()));
    // Over empty space the dragged item stands in as its own target and then fails the self test
    // below, so a record is accepted over folder rows only.
    KLCBItem* over = mirror ? mirror->owner : record.item;
    ok = over && over->kind == CBK_Folder && !(record.item && isSelfOrAncestor(record.item, over));
  }
  if (ok) e->acceptProposedAction();
  else e->ignore();
}

// ---------------------------------------------------------------- the icon view

KLCBIconItem::KLCBIconItem(QListWidget* view, KLCBMirror* mirror) : QListWidgetItem(view), mirror(mirror)
{
  KLCBItem* owner = mirror ? mirror->owner : nullptr;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
  if (owner && owner->kind == CBK_Folder) {
    // Folders are not dragged from the icon view. They take drops, except for the ".." entry that
    // leads up.
    f &= ~Qt::ItemIsDragEnabled;
    if (owner->path != QLatin1String("..")) f |= Qt::ItemIsDropEnabled;
  }
  setFlags(f);
}

KLCBIconItem::~KLCBIconItem()
{
  // The mirror is cleared only if it still points here, so an entry going late does not cut off a
  // newer one.
  if (mirror && mirror->iconItem == this) mirror->iconItem = nullptr;
}

// Sorts by rank first and by the usual item order within a rank: ".." is 0, other folders 1, the
// rest 2. So ".." stays above a folder "A", and a folder "Z" above a clip "B".
bool KLCBIconItem::operator<(const QListWidgetItem& other) const
{
  auto rank = [](const QListWidgetItem& i) {
    // An entry of another class, or one without an owner, gets no special place and ranks with the
    // rest.
    const auto* e = dynamic_cast<const KLCBIconItem*>(&i);
    const KLCBItem* o = e && e->mirror ? e->mirror->owner : nullptr;
    if (!o || o->kind != CBK_Folder) return 2;
    return o->path == QLatin1String("..") ? 0 : 1;
  };
  const int a = rank(*this), b = rank(other);
  if (a != b) return a < b;
  return QListWidgetItem::operator<(other);
}

KLCBIcons::KLCBIcons(KLClipBoard* tab, QWidget* parent) : QListWidget(parent), m_tab(tab)
{
  setObjectName(QStringLiteral("KLCBIcons"));
  setViewMode(QListView::IconMode);
  setIconSize(QSize(60, 45));
  setGridSize(QSize(96, 90));
  setWordWrap(true);
  setResizeMode(QListView::Adjust);
  setMovement(QListView::Static);
  setSortingEnabled(true);
  setAcceptDrops(true);
  // Without tracking, moves would be reported only with a button down, and mouseMoveEvent could
  // not restart the animation.
  setMouseTracking(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Highlight, QColor(0, 0, 64));
  pal.setColor(QPalette::HighlightedText, Qt::white);
  setPalette(pal);
  // One step every 50 ms, about 20 frames a second, and only while the timer runs: the mouse
  // handlers start and stop it.
  m_timer.setInterval(50);
  connect(&m_timer, &QTimer::timeout, this, &KLCBIcons::nextTick);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &KLCBIcons::contextPopup);
}

void KLCBIcons::contextPopup(const QPoint& pos)
{
  auto* entry = static_cast<KLCBIconItem*>(itemAt(pos));
  KLCBItem* owner = entry && entry->mirror ? entry->mirror->owner : nullptr;
  KLClipBoard* tab = owner ? owner->tab() : nullptr;
  if (tab) tab->leftPopupMenu(owner, viewport()->mapToGlobal(pos));
}

namespace {

// A media icon with its proxy's state over its foot: a bar filling while the
// proxy is made, a "P" mark once it is ready.
QPixmap withProxy(const QPixmap& icon, int shown)
{
  // Drawn on a copy, so the item's own icon stays clean for the next state of the proxy.
  QPixmap out = icon.copy();
  QPainter p(&out);
  const int w = out.width(), h = out.height();
  if (shown < 100) {
    // On a 60 by 45 icon the bar lies at (2, 38) and is 56 wide and 5 high; at 50 percent, 28
    // pixels of it are filled.
    const QRect bar(2, h - 7, w - 4, 5);
    p.fillRect(bar, QColor(0, 0, 0, 160));
    p.fillRect(QRect(bar.x(), bar.y(), bar.width() * shown / 100, bar.height()), QColor(80, 200, 255));
  } else {
    const QRect mark(w - 13, h - 13, 11, 11);
    p.fillRect(mark, QColor(40, 160, 60));
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(9);
    f.setBold(true);
    p.setFont(f);
    p.drawText(mark, Qt::AlignCenter, QStringLiteral("P"));
  }
  return out;
}

} // namespace

QPixmap KLCBIcons::pixmapOf(KLCBIconItem* entry)
{
  KLCBItem* owner = entry && entry->mirror ? entry->mirror->owner : nullptr;
  if (!owner) return {};
  if (owner->kind == CBK_Folder)
    return QPixmap::fromImage(
        KLCBPicture(owner->path == QLatin1String("..") ? KLCBPic::FolderUp : KLCBPic::Folder, 60, 45));
  const bool animated = (owner->kind == CBK_Effect && owner->effectClass) ||
                        (owner->kind == CBK_Clip && owner->clip && owner->clip->cls);
  // An animation without a current frame falls through to the still icon.
  if (animated && owner->movie) {
    const QPixmap frame = owner->movie->currentPixmap();
    if (!frame.isNull()) return frame;
  }
  // A negative proxyShown means there is no state to draw. The null test matters because a painter
  // cannot work on an empty pixmap.
  if (owner->kind == CBK_Media && owner->proxyShown >= 0 && !owner->icon.isNull()) return withProxy(owner->icon, owner->proxyShown);
  return owner->icon;
}

// Redraws the entries from what their items show now, then sorts and lays them out again. It takes
// the mutex itself, so call it without holding it.
void KLCBIcons::refresh()
{
  QMutexLocker lock(&m_mutex);
  for (int i = 0; i < count(); ++i) {
    auto* entry = static_cast<KLCBIconItem*>(item(i));
    entry->setIcon(QIcon(pixmapOf(entry)));
  }
  sortItems();
  doItemsLayout();
}

void KLCBIcons::nextTick()
{
  QMutexLocker lock(&m_mutex);
  const QRect visible = viewport()->rect();
  for (int i = 0; i < count(); ++i) {
    auto* entry = static_cast<KLCBIconItem*>(item(i));
    KLCBItem* owner = entry->mirror ? entry->mirror->owner : nullptr;
    if (!owner || !owner->movie || !entry->ready) continue;
    if (owner->kind != CBK_Effect && owner->kind != CBK_Clip) continue;
    // Movies of entries scrolled out of sight stand still and cost nothing; they go on from the
    // same frame later.
    if (!visualItemRect(entry).intersects(visible)) continue;
    owner->movie->step();
    // The new frame is painted by the view's paint event.
    entry->setIcon(QIcon(owner->movie->currentPixmap()));
  }
}

void KLCBIcons::paintEvent(QPaintEvent* e) { QListWidget::paintEvent(e); }

void KLCBIcons::enterEvent(QEnterEvent* e)
{
  if (!m_timer.isActive()) m_timer.start();
  QListWidget::enterEvent(e);
}

void KLCBIcons::leaveEvent(QEvent* e)
{
  m_timer.stop();
  QListWidget::leaveEvent(e);
}

// An ignored key travels up the parent widgets, which is how F1 reaches the browser window from
// here.
void KLCBIcons::keyPressEvent(QKeyEvent* e) { e->ignore(); }

void KLCBIcons::mousePressEvent(QMouseEvent* e)
{
  QListWidget::mousePressEvent(e);
  // The animation rests while an entry is pressed or dragged; the release starts it again.
  if (itemAt(e->position().toPoint())) m_timer.stop();
  if (e->button() == Qt::LeftButton && itemAt(e->position().toPoint())) {
    m_press = e->position().toPoint();
    m_armed = true;
  }
}

void KLCBIcons::mouseMoveEvent(QMouseEvent* e)
{
  if (!m_armed) {
    // While a button is held, moves are reported even outside the view, so the position is checked
    // before the timer is started.
    if (viewport()->rect().contains(e->position().toPoint())) {
      if (!m_timer.isActive()) m_timer.start();
    } else {
      m_timer.stop();
    }
    QListWidget::mouseMoveEvent(e);
    return;
  }
  m_timer.stop();
  if (!armedMove(e, m_press)) return;
  m_armed = false;
  auto* entry = static_cast<KLCBIconItem*>(itemAt(m_press));
  KLCBItem* owner = entry && entry->mirror ? entry->mirror->owner : nullptr;
  if (!owner) return;
  KLCBRunDrag(this, owner, &KLCBDragObject);
}

void KLCBIcons::mouseReleaseEvent(QMouseEvent* e)
{
  m_armed = false;
  // Released outside the view, the pointer is no longer over it and the timer stays off until it
  // comes back.
  if (viewport()->rect().contains(e->position().toPoint()) && !m_timer.isActive()) m_timer.start();
  QListWidget::mouseReleaseEvent(e);
}
