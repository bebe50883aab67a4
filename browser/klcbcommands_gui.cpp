// What a user does from a bin tab's popup menu.
#include "klclipboard_gui.h"

#include "klcbitem_gui.h"
#include "klcbpictures.h"
#include "klcbproxies_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klcbwindow_gui.h"
#include "klitemsinfo_gui.h"
#include "klkeywords_gui.h"

#include "shell/klappclipboard.h"
#include "shell/klasker.h"
#include "shell/klstartup.h"
#include "core/klclipdetach.h"
#include "core/kldatablock.h"
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klhistory.h"
#include "core/klinputwanted.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klproxy.h"
#include "core/klshell.h"
#include "shell/kldndobject.h"
#include "widgets/klchoosemediadlg_gui.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

enum MenuId {
  ID_FOLDER = 0, ID_MEDIA = 1, ID_LINK = 2, ID_BIN = 3, ID_DELETE = 4, ID_RENAME = 5, ID_COPY_ITEM = 6,
  ID_FROM_TIMELINE = 7, ID_OPEN = 8, ID_PLACE = 9, ID_CLOSE = 10, ID_COPY = 11, ID_PASTE = 12,
  ID_PROXY = 13, ID_CLEAR_PROXIES = 14,
};
constexpr int kSeparator = -1;

const char* const kCaption = "Tavrin";

// How long an add probes a file not described yet before it leaves the probe
// to the icon builder: well inside what the window may stop.
constexpr qint64 kProbeOnAddMs = 40;

// A file the add refused, by name, and why no input format took it.
QString notMediaReason(KLMedia& media)
{
  char full[KL_PATH_MAX] = "";
  KLMediaAttr(&media, 0, 0, "fullfname", full, nullptr, nullptr);
  const QFileInfo file(QFile::decodeName(full[0] ? full : media.path));
  QString why;
  if (!file.isFile() || !file.isReadable()) {
    why = KLClipBoard::tr("the file cannot be read");
  } else if (file.size() == 0) {
    why = KLClipBoard::tr("the file is empty");
  } else {
    // Every input format was asked, whatever the file's name: none reads
    // what it holds.
    why = KLClipBoard::tr("no input format can read it: it is no media file, or a damaged one");
  }
  return file.fileName() + QStringLiteral(": ") + why;
}

// Finds the format and streams of a media the chooser has not described
// yet (its describing thread had not finished with the file). A long file
// may be read whole for its counts (an elementary stream has no time stamps
// to count by) while the window waits: a probe still reading after a moment
// gives up, leaves the record as it was, and the bin's icon builder probes
// the file and fills in the item when it answers. False when no format
// reads the file; true when one does or the probe gave up.
bool probeBriefly(KLMedia* media)
{
  KLMedia probed;
  KLMediaCopy(&probed, media);
  QElapsedTimer clock;
  clock.start();
  bool cut = false;
  {
    const KLInputWanted wanted([&] {
      cut = cut || clock.elapsed() > kProbeOnAddMs;
      return !cut;
    });
    KLInputFormatFindByMedia(nullptr, &probed);
  }
  if (probed.flags || !cut) KLMediaCopy(media, &probed);
  return probed.flags || cut;
}

bool timelineWindowExists()
{
  return KLStartup().timelineHost && KLStartup().timelineHost();
}

// Whether the application clipboard holds a media or clip record.
bool pasteable()
{
  KLDNDData record;
  if (!KLAppClipboard() || !KLDNDObject::read(KLAppClipboard(), &record)) return false;
  return record.kind == CBK_Media || record.kind == CBK_Clip;
}

// New items' search rows start hidden: the search runs again over them.
void refreshSearch()
{
  KLClipBoardWindow* window = KLClipBoardWindow::instance();
  if (KLSearchBoard* search = window ? window->searchTab() : nullptr) search->keywordsTextChanged(search->searchText());
}


// The last part of a class's menu path.
QString shortClassName(const KLClip* clip)
{
  const char* name = clip->cls && clip->cls->Name ? clip->cls->Name : "";
  return QString::fromLocal8Bit(KLPathFileName(name));
}

} // namespace

void KLCBDetachClip(KLClip* clip) { KLClipDetach(clip); }

int KLCountSelectedClips(KLProject* project)
{
  if (!project) return 0;
  KLLocker lock;
  int n = 0;
  for (KLClip* c = KLProjectFirstSelected(project); c; c = KLProjectNextSelected(project, c)) ++n;
  return n;
}

QList<KLClipBoard::MenuEntry> KLClipBoard::menuEntries(KLCBItem* item) const
{
  QList<MenuEntry> out;
  if (item && (item->flags & CBI_External) && item->kind != CBK_Bin) return out;
  if (item && item->kind == CBK_Bin && !(item->flags & CBI_Open)) return {{ID_OPEN, tr("&Open"), true}};
  if (item && item->kind == CBK_Timeline) {
    if (timelineWindowExists()) out.append({ID_PLACE, tr("&Place to the timeline"), true});
    return out;
  }
  const int kind = item ? item->kind : -1;
  const bool container = !item || kind == CBK_Bin || kind == CBK_Folder;
  auto add = [&](int id, const QString& text, bool enabled = true) { out.append({id, text, enabled}); };
  auto separator = [&] {
    if (!out.isEmpty()) out.append({kSeparator, QString(), false});
  };
  add(ID_MEDIA, tr("Add &Media clip(s)..."));
  KLClipBoardWindow* window = KLClipBoardWindow::instance();
  if (item && container && window && KLCountSelectedClips(window->currentProject()) > 0)
    add(ID_FROM_TIMELINE, tr("Add selected clips from &Timeline"));
  if (container) add(ID_LINK, tr("Add &link to another Bin"));
  if (container) {
    separator();
    add(ID_FOLDER, tr("Create &Folder"));
    add(ID_BIN, tr("Create &Bin"));
  }
  separator();
  add(ID_COPY, tr("&Copy"), kind == CBK_Media);
  add(ID_PASTE, tr("&Paste"), (kind == CBK_Bin || kind == CBK_Folder || kind == CBK_Media) && pasteable());
  // The default bin is neither copied, renamed, placed nor deleted.
  const bool favorites = item && kind == CBK_Bin && item->path == m_defaultBin;
  if (item && !favorites) {
    if (kind == CBK_Media) {
      separator();
      add(ID_COPY_ITEM, tr("Make Co&py"));
    }
    if (kind != CBK_Bin && kind != CBK_Effect) add(ID_RENAME, tr("&Rename"));
    if (kind != CBK_Bin && kind != CBK_Folder && timelineWindowExists()) add(ID_PLACE, tr("&Place to the timeline"));
    add(ID_DELETE, tr("&Delete"));
  }
  if (item && kind == CBK_Bin && (item->flags & CBI_Open)) {
    separator();
    add(ID_CLOSE, tr("Cl&ose (save)"));
  }
  // Proxies: the media clip's own choice, and the cache of them all.
  if (container || kind == CBK_Media) {
    separator();
    if (kind == CBK_Media && item->media && KLMediaFindStream(item->media, KL_STREAM_VIDEO) >= 0)
      out.append({ID_PROXY, tr("Use pro&xy"), true, KLCBProxyWanted(item) ? 1 : 0});
    add(ID_CLEAR_PROXIES, tr("Clear pro&xies"));
  }
  return out;
}

void KLClipBoard::leftPopupMenu(QTreeWidgetItem* treeItem, const QPoint&)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  const quint64 serial = item ? item->serial : 0;
  const QList<MenuEntry> entries = menuEntries(item);
  if (entries.isEmpty()) return;
  QMenu menu(this);
  connect(&menu, &QMenu::aboutToShow, this, &KLClipBoard::viewMenuAboutToShow);
  for (const MenuEntry& e : entries) {
    if (e.id == kSeparator) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(e.text);
    a->setData(e.id);
    a->setEnabled(e.enabled);
    a->setCheckable(e.checked >= 0);
    a->setChecked(e.checked == 1);
  }
  QAction* chosen = menu.exec(QCursor::pos());
  // The menu's own event loop may have taken the item away.
  if (!chosen || (item && !KLCBItemAlive(item, serial))) return;
  const int id = chosen->data().toInt();
  // The icon builder walks the tree: it waits while the command changes it.
  // Adding media restarts it by itself.
  const bool restart = m_tree->builder() && m_tree->builder()->running() && id != ID_MEDIA;
  if (restart) m_tree->stopIcons();
  if (id == ID_MEDIA || id == ID_OPEN || id == ID_BIN || id == ID_LINK) {
    // Dialogs and bin files: the command locks the tree only while it
    // changes it, so the tree stays free while a dialog runs.
    runCommand(id, item);
  } else {
    std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
    runCommand(id, item);
  }
  refreshSearch();
  if (restart) m_tree->restartIcons();
}

void KLClipBoard::runCommand(int id, KLCBItem* item)
{
  switch (id) {
  case ID_MEDIA:
    addMediaFiles(item && item->kind == CBK_Media ? KLCBItemOf(item->parent()) : item);
    break;
  case ID_FROM_TIMELINE:
    addFromTimeline(item);
    break;
  case ID_PASTE:
    paste(item);
    break;
  case ID_PROXY:
    KLCBSetUseProxy(item, !KLCBProxyWanted(item));
    break;
  case ID_CLEAR_PROXIES:
    // Items that want a proxy have it made again by their tab's watch.
    KLProxyClear();
    break;
  case ID_PLACE:
    placeOnTimeline(item);
    break;
  case ID_FOLDER:
    newFolder(item, QStringLiteral("New Folder"));
    break;
  case ID_BIN:
  case ID_LINK: {
    const bool link = id == ID_LINK;
    QFileDialog dialog(this, link ? tr("Select Bin to add link to") : tr("Choose the file name of the new Bin"),
                       QString(), QStringLiteral("Korvessa Bin   (*.kvcb)"));
    dialog.setObjectName(link ? QStringLiteral("OpenDlg") : QStringLiteral("SaveAsDlg"));
    dialog.setAcceptMode(link ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    if (link) dialog.setFileMode(QFileDialog::ExistingFile);
    // The overwrite question is the bin's own.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) break;
    addBin(item, dialog.selectedFiles().first(), link);
    break;
  }
  case ID_OPEN:
    if (item) {
      item->setExpanded(true);
      item->treeWidget()->viewport()->update();
    }
    break;
  case ID_CLOSE:
    if (item) item->setExpanded(false);
    break;
  case ID_COPY:
    if (item && item->kind == CBK_Media && item->media) KLAppClipboardSet(KLDNDObject::fromMedia(item->media, nullptr));
    break;
  case ID_COPY_ITEM:
    makeCopy(item);
    break;
  case ID_RENAME:
    if (item) {
      item->setFlags(item->QTreeWidgetItem::flags() | Qt::ItemIsEditable);
      m_tree->editItem(item, 0);
      KLUndoAddf(nullptr, "Item renamed");
    }
    break;
  case ID_DELETE:
    deleteItem(item);
    break;
  default:
    break;
  }
}

void KLClipBoard::itemChanged(QTreeWidgetItem* treeItem)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  // The chooser's files go to the destination it was opened for, whatever
  // the tree makes current meanwhile (it does when it takes the focus back).
  if (m_choosing) return;
  if (KLCBItem* was = target()) {
    was->flags &= ~CBI_Current;
    m_previous = was;
    m_previousSerial = was->serial;
  }
  if (!item) return;
  // One item of a tab is current, so that a loaded project selects it again.
  setTarget(item);
  item->flags |= CBI_Current;
  if (item->kind == CBK_Project) return;
  if (item->kind != CBK_Folder && item->kind != CBK_Bin) {
    showItemInfo(item);
    return;
  }
  for (int i = 0; i < m_items->topLevelItemCount(); ++i) {
    auto* row = static_cast<KLCBMirror*>(m_items->topLevelItem(i));
    KLMirrorShow(row, row->owner && row->owner->parent() == item);
  }
  m_icons->refresh();
  // A closed bin shows its information; an open one its contents.
  if (item->kind == CBK_Bin && !item->isExpanded()) showItemInfo(item);
  else hideItemInfo();
}

KLCBItem* KLClipBoard::newFolder(KLCBItem* parent, const QString& name)
{
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  if (parent) parent->setExpanded(true);
  QString caption = name;
  for (int n = 1; childByCaption(parent, caption); ++n) caption = name + QString::number(n);
  KLCBItem* folder = parent ? newItem(parent, CBK_Folder) : itemByPath(QStringLiteral("~tmp~") + name, CBK_Folder, 0);
  folder->setText(0, caption);
  m_tree->setCurrentItem(folder);
  folder->setSelected(true);
  m_tree->scrollToItem(folder);
  folder->setFlags(folder->QTreeWidgetItem::flags() | Qt::ItemIsEditable);
  // A folder made for the chooser's files is renamed once the chooser has
  // closed; an editor opened under it now would refuse that second one.
  if (isVisible() && !m_choosing) m_tree->editItem(folder, 0);
  KLUndoAddf(nullptr, "Folder created");
  return folder;
}

QString KLClipBoard::binFileName(const QString& chosen)
{
  static const QRegularExpression marks(QStringLiteral("[./:]"));
  const qsizetype at = chosen.lastIndexOf(marks);
  if (at < 0 || chosen.at(at) != QLatin1Char('.')) return chosen + QStringLiteral(".kvcb");
  return chosen;
}

KLCBItem* KLClipBoard::addBin(KLCBItem* parent, const QString& chosen, bool link)
{
  if (chosen.isEmpty()) return nullptr;
  const QString file = binFileName(chosen);
  const QStringList cont{tr("&Continue")};
  if (file == m_defaultBin) {
    KLAsk().critical(this, kCaption,
                     link ? tr("Cannot link to user default Bin.") : tr("Cannot overwrite user default Bin."), cont);
    return nullptr;
  }
  for (QTreeWidgetItem* at = parent; at; at = at->parent()) {
    KLCBItem* bin = KLCBItemOf(at);
    if (bin && bin->kind == CBK_Bin && bin->path == file) {
      KLAsk().critical(this, kCaption, tr("Loop links are not allowed."), cont);
      return nullptr;
    }
  }
  if (!link && QFileInfo::exists(file)) {
    const int answer =
        KLAsk().information(this, kCaption, tr("Specified file already exists.\nAre you sure you want to overwrite this file ?"),
                            {tr("&Overwrite"), tr("&Cancel")}, 1, 1);
    if (answer != 0) return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  KLCBItem* bin = parent ? newItem(parent, CBK_Bin) : itemByPath(QStringLiteral("New Bin"), CBK_Bin, 0);
  bin->kind = CBK_Bin;
  bin->setText(0, QFileInfo(file).completeBaseName());
  bin->path = file;
  bin->flags |= link ? CBI_External : (CBI_External | CBI_Open);
  m_tree->scrollToItem(bin);
  KLUndoAddf(nullptr, link ? "Link added" : "Bin created");
  return bin;
}

void KLClipBoard::deleteItem(KLCBItem* item)
{
  if (!item) return;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  const bool subtree = item->childCount() > 0;
  m_info->forget(item);
  delete item;
  KLUndoAddf(nullptr, "Item deleted%s", subtree ? " with subtree" : "");
}

KLCBItem* KLClipBoard::makeCopy(KLCBItem* item)
{
  if (!item || item->kind != CBK_Media || !item->media) return nullptr;
  KLMedia* media = KLMediaCreate(0);
  if (!media) return nullptr;
  KLMediaCopy(media, item->media);
  char name[KL_PATH_MAX] = {};
  KLMediaAttr(media, 0, 0, "sqname.fext", name, nullptr, nullptr);
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  KLCBItem* copy = newItem(KLCBItemOf(item->parent()), CBK_Media);
  copy->media = media;
  copy->setText(0, QString::fromLocal8Bit(name) + QStringLiteral(" Copy"));
  copy->setPixmap(0, mediaIconPixmap(media));
  copy->addDefaultKeywords();
  KLUndoAddf(nullptr, "Item copied");
  return copy;
}

void KLClipBoard::refreshSearchResults() { refreshSearch(); }

KLCBItem* KLClipBoard::target() const
{
  return m_target && KLCBItemAlive(m_target, m_targetSerial) ? m_target : nullptr;
}

void KLClipBoard::setTarget(KLCBItem* item)
{
  m_target = item;
  m_targetSerial = item ? item->serial : 0;
}

KLCBItem* KLClipBoard::addDestination()
{
  KLCBItem* at = target();
  if (at && at->kind == CBK_Folder) return at;
  if (at && at->kind == CBK_Media) return KLCBItemOf(at->parent());
  return nullptr;
}

void KLClipBoard::addMedia() { addMediaFiles(addDestination()); }

void KLClipBoard::addMediaOnEmptySpace() { addMediaFiles(nullptr); }

void KLClipBoard::addMediaFiles(KLCBItem* destination)
{
  runAdd(destination, [this] {
    KLMedia start;
    std::memset(&start, 0, sizeof start);
    if (KLClipBoardWindow* window = KLClipBoardWindow::instance())
      qstrncpy(start.path, QFile::encodeName(window->recentMediaDir()).constData(), sizeof start.path);
    return KLChooseMediaDlg::run(tr("Add Media file(s)"), this, m_project, &start, 0, nullptr, this, &addChosenMedia,
                                 1) != 0;
  });
}

std::vector<KLMedia> KLClipBoard::addDroppedFiles(KLCBItem* destination, const QStringList& paths)
{
  std::vector<KLCBItem*> items;
  m_addedItems = &items;
  runAdd(destination, [this, &paths] {
    for (const QString& path : paths) {
      KLMedia media;
      std::memset(&media, 0, sizeof media);
      const QByteArray name = QFile::encodeName(path);
      if (name.size() >= qsizetype(sizeof media.path)) {
        m_refused << QFileInfo(path).fileName() + QStringLiteral(": ") + tr("the file's name is too long");
        continue;
      }
      qstrncpy(media.path, name.constData(), sizeof media.path);
      addChosenMedia(this, &media, QString());
    }
    return true;
  });
  m_addedItems = nullptr;
  std::vector<KLMedia> added;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  // An item the icon builder refused meanwhile is gone.
  for (KLCBItem* item : items)
    if (KLCBItemAlive(item) && item->media) added.push_back(*item->media);
  return added;
}

void KLClipBoard::runAdd(KLCBItem* destination, const std::function<bool()>& choose)
{
  KLCBItem* saved = target();
  setTarget(destination);
  m_added = 0;
  m_madeFolder = nullptr;
  m_lastMediaDir.clear();
  m_refused.clear();
  KLClipBoardWindow* window = KLClipBoardWindow::instance();
  m_icons->setEnabled(false);
  m_items->setEnabled(false);
  m_choosing = true;
  const bool accepted = choose();
  m_choosing = false;
  KLCBItem* filled = m_madeFolder ? m_madeFolder : target();
  if (accepted) {
    if (destination) {
      destination->setExpanded(true);
      m_tree->scrollToItem(destination);
    }
    if (m_added) {
      KLUndoAddf(nullptr, "%d MediaClips added", m_added);
      m_tree->restartIcons();
      if (filled) {
        for (int i = 0; i < m_items->topLevelItemCount(); ++i) {
          auto* row = static_cast<KLCBMirror*>(m_items->topLevelItem(i));
          KLMirrorShow(row, row->owner && row->owner->parent() == filled);
        }
      }
      refreshSearch();
      if (m_madeFolder && KLCBItemAlive(m_madeFolder)) {
        m_madeFolder->setFlags(m_madeFolder->QTreeWidgetItem::flags() | Qt::ItemIsEditable);
        m_tree->setCurrentItem(m_madeFolder);
        if (isVisible()) m_tree->editItem(m_madeFolder, 0);
      }
    }
    if (window && !m_lastMediaDir.isEmpty()) window->setRecentMediaDir(m_lastMediaDir);
  }
  m_icons->setEnabled(true);
  m_items->setEnabled(true);
  // One message for the whole add, however many files it refused.
  tellRefused(std::exchange(m_refused, {}));
  m_madeFolder = nullptr;
  setTarget(saved);
}

void KLClipBoard::tellRefused(const QStringList& files)
{
  if (files.isEmpty()) return;
  KLAsk().warning(this, kCaption, tr("These files were not added:") + QStringLiteral("\n\n") + files.join(QLatin1Char('\n')));
}

void KLClipBoard::refuseUnreadable(KLCBItem* item, const QString& why)
{
  if (!item || !item->media) return;
  KLMedia media;
  KLMediaCopy(&media, item->media);
  KLPathExpand(media.path, media.path);
  const QString reason =
      why.isEmpty() ? notMediaReason(media) : QFileInfo(QFile::decodeName(media.path)).fileName() + QStringLiteral(": ") + why;
  {
    std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
    KLCBItem* folder = KLCBItemOf(item->parent());
    m_info->forget(item);
    delete item;
    // The bin as it was before the add.
    if (folder && folder->madeByAdd && folder->childCount() == 0) {
      if (m_madeFolder == folder) m_madeFolder = nullptr;
      m_info->forget(folder);
      delete folder;
    }
  }
  if (m_choosing) {
    // Named with the files the add leaves out, and not counted as added.
    if (m_added > 0) --m_added;
    m_refused << reason;
    return;
  }
  // Told once the work that found it is over, with any others found by then.
  m_refusedLater << reason;
  if (m_refusedLater.size() == 1)
    QTimer::singleShot(0, this, [this] { tellRefused(std::exchange(m_refusedLater, {})); });
}

void KLClipBoard::addChosenMedia(void* tab, KLMedia* media, const QString&)
{
  auto* self = static_cast<KLClipBoard*>(tab);
  if (!media) return;
  // A file no input format reads would make an item that shows and plays
  // nothing: it is left out, and named to the user once the add is over.
  KLMedia chosen;
  KLMediaCopy(&chosen, media);
  if (!chosen.flags && !probeBriefly(&chosen)) {
    self->m_refused << notMediaReason(chosen);
    return;
  }
  KLCBItem* parent = self->target();
  const bool making = !parent;
  KLCBItem* item = self->addMediaItem(parent, &chosen);
  if (!item) return;
  item->addedUnprobed = !item->media->flags;
  // Its file needs longer than the add's cut: read on while the window goes on.
  if (item->addedUnprobed) self->readInBackground(item);
  if (self->m_addedItems) self->m_addedItems->push_back(item);
  if (making) self->m_madeFolder = KLCBItemOf(item->parent());
  ++self->m_added;
  char folder[KL_PATH_MAX] = {};
  if (KLMediaAttr(item->media, 0, 0, "fpath", folder, nullptr, nullptr) && folder[0]) {
    KLPathAddSlash(folder);
    self->m_lastMediaDir = QFile::decodeName(folder);
  }
}

KLCBItem* KLClipBoard::addMediaItem(KLCBItem* parent, const KLMedia* media)
{
  if (!media) return nullptr;
  KLMedia* copy = KLMediaCreate(0);
  if (!copy) return nullptr;
  KLMediaCopy(copy, media);
  if (!copy->flags) probeBriefly(copy);
  char name[KL_PATH_MAX] = {};
  KLMediaAttr(copy, 0, 0, "sqname.fext", name, nullptr, nullptr);
  if (!parent) {
    parent = newFolder(nullptr, QStringLiteral("Media"));
    parent->madeByAdd = 1;
    parent->setExpanded(true);
    setTarget(parent);
  }
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  KLCBItem* item = newItem(parent, CBK_Media);
  item->media = copy;
  item->setPixmap(0, mediaIconPixmap(copy));
  item->setText(0, QString::fromLocal8Bit(name));
  item->updateMediaColumns();
  item->addDefaultKeywords();
  return item;
}

int KLClipBoard::addFromTimeline(KLCBItem* parent)
{
  KLClipBoardWindow* window = KLClipBoardWindow::instance();
  KLProject* project = window ? window->currentProject() : nullptr;
  if (!project) return 0;
  std::vector<KLClip*> copies;
  {
    KLLocker lock;
    for (KLTrack* t = project->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        if (!c->selected || !c->marked) continue;
        KLClip* copy = KLClipCopy(c, 0);
        if (!copy) {
          KLStatusMessage("KLClipCopy() failed");
          continue;
        }
        KLCBDetachClip(copy);
        copies.push_back(copy);
      }
  }
  if (parent) parent->setExpanded(true);
  int made = 0;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  for (KLClip* clip : copies) {
    adoptClip(clip);
    // Always a new item: one found by its caption would lose what it holds.
    KLCBItem* item = newItem(parent, CBK_Clip);
    item->setText(0, QString::fromLocal8Bit(clip->cls && clip->cls->Name ? clip->cls->Name : ""));
    item->setPixmap(0, QPixmap::fromImage(KLCBPicture(KLCBPic::Clip, 16, 16)));
    item->clip = clip;
    m_tree->setCurrentItem(item);
    item->setFlags(item->QTreeWidgetItem::flags() | Qt::ItemIsEditable);
    ++made;
  }
  if (made) KLUndoAddf(nullptr, "%d Items added from Timeline", made);
  return made;
}

void KLClipBoard::paste(KLCBItem* item)
{
  KLDNDData record;
  if (!KLAppClipboard() || !KLDNDObject::read(KLAppClipboard(), &record)) return;
  KLCBItem* destination = item;
  if (item && (item->kind == CBK_Media || item->kind == CBK_Clip)) destination = KLCBItemOf(item->parent());
  if (record.kind == CBK_Media) {
    addMediaItem(destination, &record.media);
  } else if (record.kind == CBK_Clip && record.clip) {
    KLClip* clip = KLClipCopy(record.clip, 0);
    if (!clip) return;
    // The bin outlives the timeline track the copied clip sat on.
    clip->track = nullptr;
    std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
    adoptClip(clip);
    KLCBItem* made = newItem(destination, CBK_Clip);
    made->clip = clip;
    made->setPixmap(0, QPixmap::fromImage(KLCBPicture(KLCBPic::Clip, 16, 16)));
    made->setText(0, shortClassName(clip));
  } else {
    return;
  }
  if (destination && destination->kind == CBK_Folder) destination->setExpanded(true);
}

bool KLClipBoard::placeOnTimeline(KLCBItem* item)
{
  if (!item || !timelineWindowExists()) return false;
  if (!KLCBItemProbed(item, this)) return false;
  KLDNDData record;
  KLDNDDataFromItem(&record, item);
  // The timeline records the placing as its own undo step, titled as a drop.
  KLClipBoardWindow::placeOnTimeline(&record);
  return true;
}
