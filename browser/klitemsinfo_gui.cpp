/*
 * Shows one clipboard item as a picture with a description, and handles double-clicks and player
 * changes for the tab's items. The tab hides its other views, showItem builds the item's pictures
 * and text, and stopMovie detaches the animation before another item or view takes over. The panel
 * remembers an item by pointer and serial and goes through item() before using it later. Opening
 * media marks one item as being in the player, and setOrgMarks brings the player's changes back to
 * the item.
 */
#include "klitemsinfo_gui.h"

#include "klcbitem_gui.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "player/klmediainfo.h"
#include "shell/kldndobject.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <cstring>
#include <mutex>

namespace {

KLCBPlayer g_player;

// What the Effects tab calls the class: its Name after the last separator.
QString shortName(const KLEffectClass* cls)
{
  // With "Color/Blur\Soft" the separators are at 5 and 10, so the text from 11 on, "Soft", is
  // returned. Without a separator both searches give -1 and the whole name stays.
  const QString name = QString::fromLocal8Bit(cls->Name ? cls->Name : "");
  return name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
}

QString heading(const QString& caption)
{
  return QStringLiteral("<b>") + caption.toHtmlEscaped() + QStringLiteral("</b><br><br>");
}

bool hasMovie(const KLCBItem* item)
{
  return (item->kind == CBK_Effect && item->effectClass) || (item->kind == CBK_Clip && item->clip && item->clip->cls);
}

} // namespace

// The struct is copied, so the caller need not keep it. Null puts back an empty one, whose null
// open turns double-clicks on media into no-ops.
void KLCBPlayerInstall(const KLCBPlayer* player) { g_player = player ? *player : KLCBPlayer{}; }

void KLItemPicture::paintEvent(QPaintEvent* e)
{
  // The QPointer is null once the movie is deleted, so painting then falls back to the still
  // pixmap of the base class.
  const QPixmap frame = movie ? movie->currentPixmap() : QPixmap();
  if (frame.isNull()) {
    KLDragPlace::paintEvent(e);
    return;
  }
  QFrame::paintEvent(e);
  QPainter p(this);
  const QRect r = contentsRect();
  p.drawPixmap(r.x() + (r.width() - frame.width()) / 2, r.y() + (r.height() - frame.height()) / 2, frame);
}

KLItemInfo::KLItemInfo(KLClipBoard* tab, QWidget* parent) : QFrame(parent), m_tab(tab)
{
  setObjectName(QStringLiteral("KLItemInfo"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  m_picture = new KLItemPicture(this);
  m_picture->setAutoFillBackground(true);
  QPalette pal = m_picture->palette();
  pal.setColor(QPalette::Window, QColor(160, 160, 160));
  m_picture->setPalette(pal);
  m_picture->setMinimumSize(5, 5);
  m_picture->setFrameStyle(QFrame::Panel);
  m_picture->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_picture);
  m_text = new QLabel(this);
  m_text->setTextFormat(Qt::RichText);
  m_text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  m_text->setWordWrap(true);
  layout->addWidget(m_text, 1);
  connect(m_picture, &KLDragPlace::drag, this, &KLItemInfo::iconDragged);
  setAcceptDrops(true);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  hide();
}

// The movie belongs to the item and can outlive the panel, so it must let go of the picture while
// that child widget still exists.
KLItemInfo::~KLItemInfo() { stopMovie(); }

// The serial was taken together with the pointer in showItem; both are checked before the pointer
// is handed out.
KLCBItem* KLItemInfo::item() const { return m_item && KLCBItemAlive(m_item, m_serial) ? m_item : nullptr; }

void KLItemInfo::stopMovie()
{
  if (KLSmallMovie* movie = m_picture->movie) {
    movie->setTarget(nullptr);
    movie->index = 0;
    movie->stepBy = 1;
  }
  m_picture->movie = nullptr;
}

void KLItemInfo::forget(KLCBItem* gone)
{
  // Climbing from the shown item to the root also catches the deletion of a folder or file that
  // holds it. An item already gone gives null and ends the loop at once.
  for (QTreeWidgetItem* at = item(); at; at = at->parent())
    if (at == gone) {
      showItem(nullptr);
      return;
    }
}

void KLItemInfo::refresh(KLCBItem* changed)
{
  // hideItemInfo leaves the item remembered, so the hidden test is what stops a closed panel from
  // being filled and its movie from starting again.
  if (changed && !isHidden() && changed == item() && !m_picture->movie) showItem(changed);
}

void KLItemInfo::showItem(KLCBItem* item)
{
  // This comes first because the old movie is reachable only through the picture, whose pointer is
  // replaced below.
  stopMovie();
  if (!item) {
    m_item = nullptr;
    m_kind = -1;
    m_picture->clear();
    m_text->setText(QString());
    return;
  }
  m_item = item;
  m_serial = item->serial;
  m_kind = item->kind;
  KLItemIconBuild(item, 100, 75);

  if (item->kind == CBK_Clip && !(item->clip && item->clip->cls)) {
    m_picture->setFixedSize(item->icon.size() + QSize(2, 2));
    layout()->activate();
    return;
  }

  KLSmallMovie* movie = nullptr;
  if (hasMovie(item)) {
    // The movie is built once and kept in the item for later showings. One without frames counts
    // as none, which also makes frames[0] below valid.
    if (!item->movie) KLItemMovieBuild(item, 60, 45);
    if (item->movie && item->movie->frameCount() > 0) movie = item->movie;
  }
  if (movie) {
    m_picture->clear();
    m_picture->movie = movie;
    if (!(movie->timer.isActive() && movie->target == m_picture)) movie->setTarget(m_picture);
    // Two pixels are added each way for the frame around the picture: a 60 x 45 movie frame gives
    // a 62 x 47 widget.
    m_picture->setFixedSize(movie->frames[0].size() + QSize(2, 2));
  } else {
    m_picture->setPixmap(item->icon);
    m_picture->setFixedSize(item->icon.size() + QSize(2, 2));
  }
  m_picture->update();

  const QString caption = item->caption();
  QString text;
  switch (item->kind) {
  case CBK_Bin:
    text = heading(caption) + tr("Clipboard file.<br>Path: ") + item->path.toHtmlEscaped();
    break;
  case CBK_Effect:
    if (KLEffectClass* cls = item->effectClass) {
      text = heading(shortName(cls));
      if (cls->DescriptionW) text += QString::fromUtf16(cls->DescriptionW);
      else if (cls->Description) text += QString::fromLocal8Bit(cls->Description);
    } else {
      text = tr("Effect code is not loaded");
    }
    break;
  case CBK_Media:
    text = heading(caption) + (item->media && item->media->digits ? tr("File sequence.<br>") : tr("Media file.<br>"));
    if (item->media) text += KLMediaInfoText(item->media, KL_MEDIAINFO_DURATION);
    break;
  case CBK_Clip:
    // The clip and its class are not null here, because clips lacking either returned early.
    text = heading(caption) + QStringLiteral("'") + shortName(item->clip->cls).toHtmlEscaped() +
           tr("' effect with settings.");
    if (!item->clip->cls->declared)
      text += tr("<br>Effect currently has no appropriate plug-in loaded so it cannot be placed to the timeline.");
    break;
  case CBK_Timeline:
    text = heading(caption) + tr("Timeline.");
    break;
  default:
    break;
  }
  m_text->setText(text);
  // The picture's new size takes effect now, not at the next event loop pass.
  layout()->activate();
}

void KLItemInfo::iconDragged()
{
  // The item may have been deleted since it was shown; then no drag starts.
  if (KLCBItem* shown = item()) KLCBRunDrag(this, shown, &KLDNDObject::fromItem);
}

void KLItemInfo::dragEnterEvent(QDragEnterEvent* e)
{
  if (e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME))) e->acceptProposedAction();
  else e->ignore();
}

void KLItemInfo::dragMoveEvent(QDragMoveEvent* e)
{
  if (e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME))) e->acceptProposedAction();
  else e->ignore();
}

void KLItemInfo::dropEvent(QDropEvent* e) { e->ignore(); }

// ---------------------------------------------------------------- the tab's part

void KLClipBoard::showItemInfo(KLCBItem* item)
{
  m_items->hide();
  m_icons->hide();
  // The panel is filled before it is shown, so the previous item does not appear first.
  m_info->showItem(item);
  m_info->show();
}

void KLClipBoard::hideItemInfo()
{
  m_info->stopMovie();
  m_info->hide();
  // Setting the mode it already has makes the tab apply its view again after the panel is gone.
  setViewMode(viewMode());
}

void KLClipBoard::itemDoubleClicked(QTreeWidgetItem* treeItem)
{
  KLCBItem* item = KLCBItemOf(treeItem);
  if (!item) return;
  if (item->kind == CBK_Folder) {
    // A folder item with a link leads to the linked item, but only within this tree; a target
    // elsewhere is left alone.
    KLCBItem* target = item->link ? item->link : item;
    if (target->treeWidget() != m_tree) return;
    m_tree->setCurrentItem(target);
    m_tree->scrollToItem(target);
    return;
  }
  if (item->kind != CBK_Media || !item->media || !g_player.open) return;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  // One item of the tab is the one in the player, so that a loaded project
  // opens it again.
  for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
    if (KLCBItem* other = KLCBItemOf(*it)) other->flags &= ~CBI_InPlayer;
  g_player.open(quintptr(item), item->media);
  item->flags |= CBI_InPlayer;
}

void KLClipBoard::setOrgMarks(quintptr itemValue, KLMedia* media, bool)
{
  if (!media || !itemValue) return;
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  for (QTreeWidgetItemIterator it(m_tree); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    // The value is only compared with items found in the tree and not dereferenced, so one whose
    // item is gone matches nothing and changes nothing.
    if (quintptr(item) != itemValue) continue;
    if (item->media && item->media != media) {
      // The player works on the expanded path; the item keeps the form it
      // was stored in ("<homedir>/..."), so projects stay movable.
      char kept[sizeof item->media->path];
      char expanded[KL_PATH_MAX];
      std::memcpy(kept, item->media->path, sizeof kept);
      KLMediaCopy(item->media, media);
      // The stored form returns only if it expands to exactly the path the player used. If another
      // file was chosen there, the new path stays.
      if (KLPathExpand(kept, expanded) && std::strcmp(expanded, item->media->path) == 0)
        std::memcpy(item->media->path, kept, sizeof kept);
      item->updateMediaColumns();
    }
    return;
  }
}
