// What a user does from a bin tab's popup menu.
#include "klclipboard_gui.h"

#include "klcbitem_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klcbwindow_gui.h"
#include "klitemsinfo_gui.h"

#include "app/klappclipboard.h"
#include "app/klasker.h"
#include "app/klstartup.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "timeline/kldndobject.h"

#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

enum MenuId {
  ID_FOLDER = 0, ID_MEDIA = 1, ID_LINK = 2, ID_BIN = 3, ID_DELETE = 4, ID_RENAME = 5, ID_COPY_ITEM = 6,
  ID_FROM_TIMELINE = 7, ID_OPEN = 8, ID_PLACE = 9, ID_CLOSE = 10, ID_COPY = 11, ID_PASTE = 12,
};
constexpr int kSeparator = -1;

const char* const kCaption = "Tavrin";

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

} // namespace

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
  return out;
}

void KLClipBoard::leftPopupMenu(QTreeWidgetItem* treeItem, const QPoint&)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  const QList<MenuEntry> entries = menuEntries(item);
  if (entries.isEmpty()) return;
  QMenu menu(this);
  for (const MenuEntry& e : entries) {
    if (e.id == kSeparator) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(e.text);
    a->setData(e.id);
    a->setEnabled(e.enabled);
  }
  QAction* chosen = menu.exec(QCursor::pos());
  if (chosen) runCommand(chosen->data().toInt(), item);
}

void KLClipBoard::runCommand(int id, KLCBItem* item)
{
  switch (id) {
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
  if (!item || item->kind == CBK_Project) return;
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
  if (isVisible()) m_tree->editItem(folder, 0);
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
