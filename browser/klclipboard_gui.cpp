/*
 * Fills, stores and frees the item tree of one browser tab, whose bins keep their items in files
 * of their own. Writing runs a routine first without a file to learn its size, then with one;
 * reading counts a byte budget down from the stored chunk size. Expanding a bin loads its file,
 * and collapsing it saves the file before its items are dropped. CBI_Open marks a bin as loaded,
 * and loadFailed keeps a file that could not be read from being overwritten.
 */
#include "klclipboard_gui.h"

#include "klcbproxies_gui.h"
#include "klcbitem_gui.h"
#include "klcbreading_gui.h"
#include "klcbpictures.h"
#include "klcbviews_gui.h"
#include "klitemsinfo_gui.h"
#include "kltextchunk.h"

#include "core/klcfg.h"
#include "core/klchunk.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klshell.h"
#include "shell/kldndobject.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QListWidget>
#include <QMutexLocker>
#include <QSet>
#include <QSplitter>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// These ids are stored in the files, so changing one makes existing bins unreadable. A bin chunk
// holds item chunks, and an item chunk can hold further item chunks.
enum : uint16_t { CHUNK_BIN = 0xCF20, CHUNK_ITEM = 0xCF22, CHUNK_CLIP = 0xCF06 };

// Items nest through folders and through bins that name further bin files;
// no sound bin comes near this.
constexpr int kMaxDepth = 64;

// Removes the rows `pick` chooses, in runs of neighbours. Each removal walks
// every row the view keeps an index of (the hidden ones, most of an item
// list), so a run goes in one removal: removing a bin's rows one by one, or
// in short steps, grows with the square of its items.
template <class Pick>
void removeRuns(QAbstractItemModel* model, Pick pick)
{
  // Going from the last row to the first keeps the rows still to be tested at their numbers. With
  // rows 1 to 3 of 6 chosen, rows 5 and 4 are passed, one call removes 3 rows from row 1, and the
  // walk goes on at row 0.
  for (int row = model->rowCount(); row > 0;) {
    if (!pick(row - 1)) {
      --row;
      continue;
    }
    int first = row - 1;
    while (first > 0 && pick(first - 1)) --first;
    model->removeRows(first, row - first);
    row = first;
  }
}


} // namespace

KLClipBoard::KLClipBoard(KLProject* ownProject, const QString& defaultBinFile, QWidget* parent)
    : KLTabWindow(parent), m_project(ownProject), m_defaultBin(defaultBinFile)
{
  auto* split = m_splitter = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("splitter"));
  m_tree = new KLCBTree(this, split);
  auto* right = new QSplitter(Qt::Vertical, split);
  m_items = new KLItemsArea(this, right);
  m_icons = new KLCBIcons(this, right);
  m_items->setIcons(m_icons);
  m_info = new KLItemInfo(this, right);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(split);
  // Installs one check for the whole program, so that a drag record's item can be tested for being
  // alive.
  KLDNDSetItemCheck(static_cast<bool (*)(const KLCBItem*)>(&KLCBItemAlive));
  connect(m_tree, &QTreeWidget::itemExpanded, this, &KLClipBoard::itemExpanded);
  connect(m_tree, &QTreeWidget::itemCollapsed, this, &KLClipBoard::itemCollapsed);
  // Rows of the item list and entries of the icon view open their items.
  connect(m_items, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* row) { itemDoubleClicked(static_cast<KLCBMirror*>(row)->owner); });
  connect(m_icons, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* entry) {
    KLCBMirror* mirror = static_cast<KLCBIconItem*>(entry)->mirror;
    if (mirror) itemDoubleClicked(mirror->owner);
  });
  // A caption the user typed in the tree reaches the item's other rows.
  connect(m_tree, &QTreeWidget::itemChanged, this, [](QTreeWidgetItem* changed, int column) {
    if (KLCBItem* item = KLCBItemOf(changed); item && column == 0) item->setText(0, item->text(0));
  });
  new KLCBProxyWatch(this);
}

KLClipBoard::~KLClipBoard()
{
  // The tab goes at shut-down: its builder's threads end before the items
  // and clips they read do.
  m_tree->haltIcons();
  stopReadings();
  // Items delete their rows in the other views: they go while those live.
  deleteItems(m_tree->invisibleRootItem()->takeChildren());
  // The clips go after the items, which hold plain pointers to them. The drag code is told of each
  // clip while its pointer is still valid.
  for (KLClip* clip : m_clips) {
    KLDNDClipFreed(clip);
    KLClipFree(clip);
  }
}

void KLClipBoard::setViewMode(int mode)
{
  KLTabWindow::setViewMode(mode);
  // While the info panel shows, the mode is only recorded and both views keep their visibility.
  if (!m_info->isHidden()) return;
  m_icons->setVisible(mode == 1);
  m_items->setVisible(mode != 1);
}

// Hands the clip to the tab, whose destructor frees it. The list must hold a clip once, since a
// second entry would free it twice; null is ignored.
void KLClipBoard::adoptClip(KLClip* clip)
{
  if (clip && !m_clips.contains(clip)) m_clips.append(clip);
}

// Deletes the items with their subtrees. Their rows in the item list, the search list and both
// icon views are gathered first and removed in runs, so that the deletion at the end need not take
// them out singly. Callers pass items already taken out of the tree.
void KLClipBoard::deleteItems(const QList<QTreeWidgetItem*>& items)
{
  QSet<QTreeWidgetItem*> rows;
  QSet<QListWidgetItem*> entries;
  // A stack of its own replaces recursion, and the rows of nested items are found along with those
  // of the items passed in.
  std::vector<QTreeWidgetItem*> todo(items.begin(), items.end());
  while (!todo.empty()) {
    QTreeWidgetItem* at = todo.back();
    todo.pop_back();
    for (int i = 0; i < at->childCount(); ++i) todo.push_back(at->child(i));
    if (KLCBItem* item = KLCBItemOf(at))
      for (KLCBMirror* row : {item->listEntry, item->searchEntry})
        if (row) {
          rows.insert(row);
          if (row->iconItem) entries.insert(row->iconItem);
        }
  }
  // The cast gives null when there is no search list, and the loops below then skip that list and
  // its icons.
  auto* search = qobject_cast<KLItemsArea*>(m_searchList.data());
  // Icon entries go before the list rows, because an entry points to its row through its mirror.
  for (QListWidget* view : {static_cast<QListWidget*>(m_icons), static_cast<QListWidget*>(search ? search->icons() : nullptr)})
    if (view && !entries.isEmpty()) removeRuns(view->model(), [&](int i) { return entries.contains(view->item(i)); });
  for (QTreeWidget* list : {static_cast<QTreeWidget*>(m_items), m_searchList.data()})
    if (list && !rows.isEmpty()) removeRuns(list->model(), [&](int i) { return rows.contains(list->topLevelItem(i)); });
  qDeleteAll(items);
}

KLCBItem* KLClipBoard::newItem(KLCBItem* parent, int kind)
{
  return parent ? new KLCBItem(parent, kind) : new KLCBItem(m_tree, kind);
}

// Without a file, counts the clips using each effect class and returns the chunk's size; with one,
// writes the classes counted and returns 1 or 0. The writing call relies on the counts of the
// sizing call, so that one must come first with no change to the tree between them. The count
// covers the whole tree, not just the bin being written.
int KLClipBoard::writeUsedClasses(FILE* f)
{
  KLLocker lock;
  if (!f) {
    for (KLEffectClass* c = KLEffectFirst(); c; c = c->next) c->used = 0;
    for (KLEffectClass* c = m_project ? m_project->classes : nullptr; c; c = c->next) c->used = 0;
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it) {
      KLCBItem* item = KLCBItemOf(*it);
      if (item && item->kind == CBK_Clip && item->clip && item->clip->cls) ++item->clip->cls->used;
    }
  }
  int64_t size = KL_CHUNK_HEADER_SIZE;
  // Visits the used classes, the global ones first and then the project's, and stops at the first
  // failure. Sizing and writing share it so that they cover the same classes.
  auto each = [&](auto&& fn) {
    for (KLEffectClass* c = KLEffectFirst(); c; c = c->next)
      if (c->used && !fn(c)) return false;
    for (KLEffectClass* c = m_project ? m_project->classes : nullptr; c; c = c->next)
      if (c->used && !fn(c)) return false;
    return true;
  };
  each([&](KLEffectClass* c) { size += KLEffectClassWrite(nullptr, c); return true; });
  if (!f) return int(size);
  if (!KLChunkWriteHeader(f, KL_CHUNK_USED_CLASSES, uint32_t(size))) return 0;
  return each([&](KLEffectClass* c) { return KLEffectClassWrite(f, c) != 0; }) ? 1 : 0;
}

void KLClipBoard::readUsedClasses(FILE* f) { KLEffectListRead(m_project, f); }

// Returns the chunk's size without a file, else 1 or 0. The size goes into the header ahead of the
// data, so a field added to one half must be added to the other, and to readItemAt.
int KLClipBoard::writeItem(FILE* f, KLCBItem* item)
{
  // readItemAt finds the effect class again by comparing the path with Sign. Setting it before the
  // size is taken makes both passes see the same text.
  if (item->kind == CBK_Effect && item->effectClass && item->effectClass->Sign)
    item->path = QString::fromUtf8(item->effectClass->Sign);
  auto skipped = [&](KLCBItem* c) { return !c || (c->kind == CBK_Bin && c->path == m_defaultBin); };
  // An external item is stored without its children. A bin's own file is not affected, since
  // writeBin goes through the children directly.
  const bool children = !(item->flags & CBI_External);
  if (!f) {
    // The 9 is the chunk header plus one byte of kind and two bytes of flags.
    int64_t size = 9 + KLTextChunkSize(item->caption()) + KLTextChunkSize(item->path) + KLTextChunkSize(item->keywords);
    if (item->kind == CBK_Media && item->media) size += KLMediaWrite(nullptr, item->media);
    if (item->kind == CBK_Clip && item->clip) size += KLClipWrite(item->clip, nullptr);
    if (children)
      for (int i = 0; i < item->childCount(); ++i) {
        KLCBItem* c = KLCBItemOf(item->child(i));
        if (!skipped(c)) size += writeItem(nullptr, c);
      }
    return int(size);
  }
  const int size = writeItem(nullptr, item);
  int ok = KLChunkWriteHeader(f, CHUNK_ITEM, uint32_t(size)) && KLWriteU8(f, uint8_t(item->kind)) &&
           KLWriteU16(f, item->flags) && KLWriteTextChunk(f, item->caption()) && KLWriteTextChunk(f, item->path) &&
           KLWriteTextChunk(f, item->keywords);
  if (ok && item->kind == CBK_Media && item->media) ok = KLMediaWrite(f, item->media) != 0;
  if (ok && item->kind == CBK_Clip && item->clip) ok = KLClipWrite(item->clip, f) == 1;
  if (ok && children)
    for (int i = 0; ok && i < item->childCount(); ++i) {
      KLCBItem* c = KLCBItemOf(item->child(i));
      if (!skipped(c)) ok = writeItem(f, c);
    }
  return ok ? 1 : 0;
}

// Writes the children of the parent, or the top level when it is null, as one bin chunk. The
// default bin is left out here as it is in writeItem, so it has to be made anew by makeFavorites.
int KLClipBoard::writeBin(FILE* f, KLCBItem* parent)
{
  std::vector<KLCBItem*> level;
  const int n = parent ? parent->childCount() : m_tree->topLevelItemCount();
  for (int i = 0; i < n; ++i) {
    KLCBItem* c = KLCBItemOf(parent ? parent->child(i) : m_tree->topLevelItem(i));
    if (c && !(c->kind == CBK_Bin && c->path == m_defaultBin)) level.push_back(c);
  }
  // This call is needed even when writing, because it sets the use counts that the later
  // writeUsedClasses(f) goes by.
  int64_t size = KL_CHUNK_HEADER_SIZE + writeUsedClasses(nullptr);
  for (KLCBItem* c : level) size += writeItem(nullptr, c);
  if (!f) return int(size);
  if (!KLChunkWriteHeader(f, CHUNK_BIN, uint32_t(size)) || !writeUsedClasses(f)) return 0;
  for (KLCBItem* c : level)
    if (!writeItem(f, c)) return 0;
  return 1;
}

KLCBItem* KLClipBoard::readItem(FILE* f, KLCBItem* parent)
{
  KLCBItem* out = nullptr;
  return readItemAt(f, parent, 0, &out) ? out : nullptr;
}

// Reads one item chunk with its nested items and, for an open bin, the items of the bin's own
// file. What is read is charged to the budget, and the rest is taken as nested chunks. On failure,
// items already made stay in the tree.
int KLClipBoard::readItemAt(FILE* f, KLCBItem* parent, int depth, KLCBItem** out)
{
  *out = nullptr;
  // The depth counts nesting within this file and m_depth the nesting of the bin files around it,
  // so the limit holds for both together.
  if (depth + m_depth >= kMaxDepth) return 0;
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h) || h.id != CHUNK_ITEM || h.size < KL_CHUNK_HEADER_SIZE + 3) return 0;
  int64_t budget = int64_t(h.size) - KL_CHUNK_HEADER_SIZE;
  // A stored size larger than the rest of the file is refused before anything is built from it.
  const int64_t left = KLFileRemaining(f);
  if (left < 0 || budget > left) return 0;
  uint8_t kind = 0;
  uint16_t flags = 0;
  if (!KLReadU8(f, &kind) || !KLReadU16(f, &flags)) return 0;
  budget -= 3;
  QString texts[3];
  for (QString& t : texts) {
    uint32_t size = 0;
    if (!KLReadTextChunk(f, &t, &size) || int64_t(size) > budget) return 0;
    budget -= size;
  }
  KLMedia* media = nullptr;
  KLClip* clip = nullptr;
  if (kind == CBK_Media) {
    media = KLMediaCreate(0);
    if (!media || !KLMediaRead(f, media)) {
      KLSafeFree(media);
      return 0;
    }
    // The media reader reports no size, so the budget is charged with what writing the same media
    // would take.
    budget -= KLMediaWrite(nullptr, media);
  } else if (kind == CBK_Clip) {
    // The header is only peeked at to check its size, and the position is put back because
    // KLClipRead reads the chunk from its start. The later seek goes to the chunk's stored end,
    // however much the clip reader consumed.
    const long pos = ftell(f);
    KLChunkHeader ch;
    if (pos < 0 || !KLChunkReadHeader(f, &ch) || ch.size < KL_CHUNK_HEADER_SIZE || int64_t(ch.size) > budget ||
        fseek(f, pos, SEEK_SET) != 0)
      return 0;
    clip = KLClipRead(m_project, f);
    if (!clip) return 0;
    // Adopted before anything else can fail, so the destructor frees the clip even if no item
    // comes to hold it.
    adoptClip(clip);
    budget -= ch.size;
    if (fseek(f, pos + long(ch.size), SEEK_SET) != 0) return 0;
  }

  KLCBItem* item = nullptr;
  // An external folder merges into one of the same caption already there, so its nested items join
  // the existing ones instead of making a second folder.
  if (kind == CBK_Folder && (flags & CBI_External)) item = childByCaption(parent, texts[0]);
  if (!item) {
    item = newItem(parent, kind);
    item->flags = flags;
    item->media = media;
    item->clip = clip;
    media = nullptr;
    // When no active class has this signature, effectClass is not set here, but the path keeps the
    // text, so saving the item again does not lose it.
    if (kind == CBK_Effect)
      for (KLEffectClass* c = KLEffectNextActive(nullptr); c; c = KLEffectNextActive(c))
        if (c->Sign && texts[1] == QString::fromUtf8(c->Sign)) {
          item->effectClass = c;
          break;
        }
    item->setText(0, texts[0]);
    item->path = texts[1];
    item->keywords = texts[2];
    item->updateMediaColumns();
  }
  KLSafeFree(media);
  *out = item;

  // Chunks with other ids are skipped by their size. Requiring at least a header's size makes each
  // round shrink the budget, so the loop ends.
  while (budget > 0) {
    const long pos = ftell(f);
    KLChunkHeader sub;
    if (pos < 0 || !KLChunkReadHeader(f, &sub) || sub.size < KL_CHUNK_HEADER_SIZE || int64_t(sub.size) > budget ||
        fseek(f, pos, SEEK_SET) != 0)
      return 0;
    if (sub.id == CHUNK_ITEM) {
      KLCBItem* child = nullptr;
      if (!readItemAt(f, item, depth + 1, &child)) return 0;
    }
    budget -= sub.size;
    if (fseek(f, pos + long(sub.size), SEEK_SET) != 0) return 0;
  }

  if (item->flags & CBI_Open) {
    if (item->kind == CBK_Bin) {
      const int saved = m_depth;
      // An open bin at depth 2 of the outermost file raises m_depth from 0 to 3, so the first
      // items of its own file count as depth 3.
      m_depth += depth + 1;
      bool opened = false;
      const int r = loadBinFile(item, &opened);
      m_depth = saved;
      // CBI_Open is already set, so the itemExpanded slot returns without loading the bin again.
      // If the file opened but reading broke off, the flag is cleared and a later expansion tries
      // again.
      if (r) item->setExpanded(true);
      else if (opened) item->flags &= ~CBI_Open;
    } else {
      item->setExpanded(true);
    }
  }
  return 1;
}

int KLClipBoard::readBin(FILE* f, KLCBItem* parent) { return readBinAt(f, parent, 0); }

// Returns 1 when the whole bin was read, 0 when reading broke off, and -1 when the data is not a
// bin chunk or holds an impossible size. Callers testing just for nonzero thus accept -1 as well.
int KLClipBoard::readBinAt(FILE* f, KLCBItem* parent, int depth)
{
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h)) return 0;
  if (h.id != CHUNK_BIN || h.size < KL_CHUNK_HEADER_SIZE) return -1;
  if (h.size == KL_CHUNK_HEADER_SIZE) return 1;
  int64_t budget = int64_t(h.size) - KL_CHUNK_HEADER_SIZE;
  for (;;) {
    const long pos = ftell(f);
    KLChunkHeader sub;
    if (pos < 0 || !KLChunkReadHeader(f, &sub)) return 0;
    if (sub.size < KL_CHUNK_HEADER_SIZE) return -1;
    if (int64_t(sub.size) > budget || fseek(f, pos, SEEK_SET) != 0) return 0;
    if (sub.id == KL_CHUNK_USED_CLASSES) {
      // writeBin puts the classes ahead of the items, so they are known by the time the clips are
      // read.
      readUsedClasses(f);
    } else if (sub.id == CHUNK_ITEM) {
      KLCBItem* item = nullptr;
      if (!readItemAt(f, parent, depth, &item)) return 0;
      // The tab makes its default bin itself, so a copy stored in a file is dropped.
      if (item->kind == CBK_Bin && item->path == m_defaultBin) delete item;
    }
    budget -= sub.size;
    if (fseek(f, pos + long(sub.size), SEEK_SET) != 0) return 0;
    if (budget <= 0) return 1;
  }
}

int KLClipBoard::loadBinFile(KLCBItem* bin, bool* opened)
{
  if (opened) *opened = false;
  // A bin file naming itself, directly or through other bins, would load without end; paths still
  // being read are therefore refused.
  if (m_reading.contains(bin->path) || m_depth >= kMaxDepth) {
    errno = ELOOP;
    return 0;
  }
  FILE* f = fopen(QFile::encodeName(bin->path).constData(), "rb");
  if (!f) {
    const int err = errno;
    // A missing file does not count as failed, so a new bin can still be saved; one that exists
    // but cannot be opened is protected. The existence check may change errno, hence the copy.
    bin->loadFailed = QFileInfo::exists(bin->path);
    errno = err;
    return 0;
  }
  if (opened) *opened = true;
  m_reading.insert(bin->path);
  const int r = readBinAt(f, bin, 0);
  const int err = errno;
  m_reading.remove(bin->path);
  fclose(f);
  // A partly read bin counts as failed too, since saving it would replace the file with just the
  // items that were read.
  bin->loadFailed = r != 1;
  errno = r == -1 ? EINVAL : err;
  return r;
}

bool KLClipBoard::saveBinFile(KLCBItem* bin, QString* error)
{
  if (bin->loadFailed) {
    *error = tr("its file could not be read and is kept as it is");
    return false;
  }
  // The bin is written beside its file and replaces it only once all of it
  // is on the disk.
  KLSafeFile out(QFile::encodeName(bin->path).constData());
  if (!out.file()) {
    *error = QString::fromLocal8Bit(strerror(errno));
    return false;
  }
  // Cleared so that an old error is not reported; if writing fails without setting errno, the
  // message falls back to EIO.
  errno = 0;
  int ok = writeBin(out.file(), bin);
  int err = errno;
  if (ok && !out.commit()) {
    ok = 0;
    err = errno;
  }
  if (!ok) *error = QString::fromLocal8Bit(strerror(err ? err : EIO));
  return ok;
}

void KLClipBoard::saveOpenBins()
{
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  for (QTreeWidgetItemIterator it(m_tree); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    // A bin not yet opened has no items in the tree, and saving it would replace its file with an
    // empty bin.
    if (!item || item->kind != CBK_Bin || !(item->flags & CBI_Open)) continue;
    QString error;
    if (!saveBinFile(item, &error))
      KLLogPrintf(KLLog, "Could not save Bin '%s': %s", QFile::encodeName(item->path).constData(),
                  error.toLocal8Bit().constData());
  }
}

KLCBItem* KLClipBoard::childByCaption(KLCBItem* parent, const QString& caption) const
{
  const int n = parent ? parent->childCount() : m_tree->topLevelItemCount();
  for (int i = 0; i < n; ++i) {
    KLCBItem* c = KLCBItemOf(parent ? parent->child(i) : m_tree->topLevelItem(i));
    if (c && c->text(0) == caption) return c;
  }
  return nullptr;
}

// Finds or makes the item at a '/'-separated path. With "A/B/C" and just A present, B is made as a
// folder and C with the given kind; both get the flags, while A keeps its own. Empty parts are
// skipped, and an empty path gives null.
KLCBItem* KLClipBoard::itemByPath(const QString& path, int kind, int flags)
{
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  KLCBItem* at = nullptr;
  bool making = false;
  for (int i = 0; i < parts.size(); ++i) {
    KLCBItem* next = making ? nullptr : childByCaption(at, parts[i]);
    if (!next) {
      // Below a newly made item nothing can exist yet, so the remaining parts are made without a
      // search.
      making = true;
      next = newItem(at, i + 1 == parts.size() ? kind : CBK_Folder);
      next->flags = uint16_t(flags);
      next->setText(0, parts[i]);
    }
    at = next;
  }
  return at;
}

void KLClipBoard::makeFavorites()
{
  KLCBItem* bin = itemByPath(QStringLiteral("New Bin"), CBK_Bin, 0);
  bin->setText(0, QStringLiteral("Favorites"));
  bin->path = m_defaultBin;
  bin->flags |= CBI_External;
  // An existing default file is left for itemExpanded to load. Otherwise the bin is filled from
  // the shipped file, or left empty without one, and marked open so that saveOpenBins writes it to
  // the default path.
  if (!QFileInfo::exists(m_defaultBin)) {
    char host[KL_PATH_MAX];
    KLHostDir(host);
    KLPathAddSlash(host);
    const QByteArray shipped = QByteArray(host) + "tavapp.kvcb";
    if (FILE* f = fopen(shipped.constData(), "rb")) {
      if (readBin(f, bin)) {
        bin->flags |= CBI_Open;
        bin->setExpanded(true);
      }
      fclose(f);
    } else {
      bin->flags |= CBI_Open;
      bin->setExpanded(true);
    }
  }
}

void KLClipBoard::itemExpanded(QTreeWidgetItem* treeItem)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  if (!item) return;
  if (item->kind == CBK_Folder) {
    item->setPixmap(0, QPixmap::fromImage(KLCBPicture(KLCBPic::FolderOpen, 16, 16)));
    item->flags |= CBI_Open;
    return;
  }
  if (item->kind != CBK_Bin || (item->flags & CBI_Open)) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_tree->mutex()->lock();
  const int r = loadBinFile(item);
  const int err = errno;
  // Set whatever the result, so expanding again does not reload the file; loadFailed still blocks
  // saving after a bad read.
  item->flags |= CBI_Open;
  if (r) {
    // The mutex is recursive, so this frees it only if no caller on this thread holds it as well.
    m_tree->mutex()->unlock();
    m_tree->restartIcons();
    m_tree->mutex()->lock();
    refreshSearchResults();
    if (item == target()) itemChanged(item);
  }
  // A file that is no bin at all counts as loaded (its items stay empty and
  // the file is kept as it is), but the user is told.
  if (r != 1)
    KLStatusMessage("Bin '%s' load error: %s", QFile::encodeName(item->path).constData(), strerror(err));
  m_tree->mutex()->unlock();
  QApplication::restoreOverrideCursor();
}

void KLClipBoard::itemCollapsed(QTreeWidgetItem* treeItem)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  if (!item) return;
  if (item->kind == CBK_Folder) {
    item->setPixmap(0, QPixmap::fromImage(KLCBPicture(KLCBPic::Folder, 16, 16)));
    item->flags &= ~CBI_Open;
    return;
  }
  // An empty bin stays marked open, which leaves saving it to saveOpenBins.
  if (item->kind != CBK_Bin || !(item->flags & CBI_Open) || item->childCount() == 0) return;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  QString error;
  // The items are dropped only after the save succeeded. On failure they stay in the tree with the
  // bin still marked open, so nothing is lost.
  if (saveBinFile(item, &error)) {
    item->flags &= ~CBI_Open;
    deleteItems(item->takeChildren());
  } else {
    KLStatusMessage("Bin '%s' save error: %s", QFile::encodeName(item->path).constData(),
                    error.toLocal8Bit().constData());
  }
}
