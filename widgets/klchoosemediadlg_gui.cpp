/*
 * Runs the modal dialog in which one media file is picked or many are added through a callback.
 * The first call of run builds the dialog, and later calls hand the living instance a new target,
 * flags and callback. Changes of folder, type or check boxes set fields and post one refresh
 * event, and customEvent then rebuilds the list and may start a thread whose icons come back by
 * entry id. Choosing an entry copies its record into current and passes it to the preview. On OK,
 * accept hides the dialog, fetches the record from a visible preview, writes it to the target and
 * then feeds the callback.
 */
#include "klchoosemediadlg_gui.h"

#include "klmedialist.h"

#include "shell/klevents.h"
#include "shell/klmanual.h"
#include "core/klcore.h"
#include "core/klhandover.h"
#include "core/klformats.h"
#include "core/klinputwanted.h"
#include "core/klretired.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

KLMediaPreviewFactory g_previewFactory = nullptr;
KLMediaIconFunc g_iconFunc = nullptr;
// Becomes null by itself when the dialog is destroyed, for instance along with its parent widget,
// so the next run builds a new one instead of using a dangling pointer.
QPointer<KLChooseMediaDlg> g_instance;
// Compared by address only, to tell the preview about a project when it differs from the previous
// run's.
KLProject* g_lastProject = nullptr;
// The group of the icon threads left to end on their own.
const char g_iconGroup = 0;
// Ids count up for the whole process and are not handed out again when a list is cleared, so a
// late icon cannot land on an entry of a newer listing.
quint64 g_nextId = 1;

// The folder last listed, for the whole process.
QDir& lastFolder()
{
  // Set on the first call, not at program start, so it takes the working folder as it is when a
  // dialog first asks for it.
  static QDir dir = QDir::current();
  return dir;
}

QEvent::Type refreshEventType()
{
  return KLEventType(KL_EVENT_MEDIA_REFRESH);
}

// The event is posted to the dialog itself; customEvent acts on code 1 and drops other codes.
struct RefreshEvent : QEvent {
  explicit RefreshEvent(int c) : QEvent(refreshEventType()), code(c) {}
  int code;
};

// Folders are compared as texts of this form, so "/a/./b" and "/a/b" count as the same. Symbolic
// links are not resolved: two routes to one folder stay different.
QString cleanAbs(const QDir& dir) { return QDir::cleanPath(dir.absolutePath()); }

// The folder part of a media path, absolute.
QString mediaFolder(const KLMedia& m)
{
  char dir[KL_PATH_MAX];
  KLPathDir(const_cast<char*>(m.path), dir);
  KLPathAddSlash(dir);
  // Cleaning also drops the slash added above, so the result can be compared directly with
  // cleanAbs.
  return QDir::cleanPath(QDir(QString::fromLocal8Bit(dir)).absolutePath());
}

QString driveText(const QFileInfo& drive)
{
  QString t = drive.filePath();
  // "c:/" becomes "C:/". The length test comes first because a root of "/" has no second character
  // to look at.
  if (t.size() > 1 && t[1] == QLatin1Char(':')) t[0] = t[0].toUpper();
  return t;
}

// A folder must be readable to be listed and, on Unix, executable to be entered. Callers test this
// before they change the current folder, so a refused folder leaves the listing as it is.
bool usable(const QDir& dir)
{
  QFileInfo info(dir.absolutePath());
  return info.exists() && info.isDir() && info.isReadable() && info.isExecutable();
}

QLabel* rowLabel(const QString& text, const char* name, QWidget* parent)
{
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  // The same fixed width in each labelled row makes the fields beside the labels start at the same
  // x.
  label->setFixedWidth(64);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

// The row widget belongs to the parent and the layout to the row; the layout pointer is handed out
// just for filling it.
QWidget* row(QWidget* parent, QHBoxLayout** layout)
{
  auto* w = new QWidget(parent);
  *layout = new QHBoxLayout(w);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(8);
  return w;
}

QIcon kindIcon(int kind)
{
  QStyle* s = QApplication::style();
  switch (kind) {
  case KLMediaListItem::Computer:
    return s->standardIcon(QStyle::SP_ComputerIcon);
  case KLMediaListItem::Drive:
    return s->standardIcon(QStyle::SP_DriveHDIcon);
  case KLMediaListItem::Folder:
    return s->standardIcon(QStyle::SP_DirIcon);
  default:
    return s->standardIcon(QStyle::SP_FileIcon);
  }
}

} // namespace

// Preview stand-in.

KLMediaPreview::KLMediaPreview(QWidget* parent, KLProject* project) : QFrame(parent), m_project(project)
{
  // Zeroed, so that getMedia before the first setMedia gives an empty record and not stray memory.
  std::memset(&m_media, 0, sizeof m_media);
}
void KLMediaPreview::setMedia(const KLMedia* media) { KLMediaCopy(&m_media, media); }
void KLMediaPreview::getMedia(KLMedia* media) { KLMediaCopy(media, &m_media); }
void KLMediaPreview::setProject(KLProject* project) { m_project = project; }

void KLChooseMediaSetPreview(KLMediaPreviewFactory factory) { g_previewFactory = factory; }
void KLChooseMediaSetIcon(KLMediaIconFunc icon) { g_iconFunc = icon; }
KLMediaIconFunc KLChooseMediaIcon() { return g_iconFunc; }

// A non-null list appends the entry to itself and owns it. With null the entry belongs to nobody
// until it is inserted, which is how fillList puts one at row 0.
KLMediaListItem::KLMediaListItem(QListWidget* list, int k, const QString& text)
    : QListWidgetItem(kindIcon(k), text, list), kind(k), id(g_nextId++)
{
  std::memset(&media, 0, sizeof media);
}

namespace {

// An entry without an icon gives a null pixmap of size 0 x 0, so the size and baseline sums below
// work without a special case.
QPixmap entryIcon(const QStyleOptionViewItem& option, const QModelIndex& index)
{
  const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
  return icon.isNull() ? QPixmap() : icon.pixmap(option.decorationSize);
}

} // namespace

QSize KLMediaListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  const QFontMetrics fm(option.font);
  const QPixmap icon = entryIcon(option, index);
  const QString text = index.data(Qt::DisplayRole).toString();
  const int h = std::max(icon.height(), fm.lineSpacing()) + 2;
  // The smallest bearings are usually negative, for glyphs that reach outside their advance, so
  // subtracting them widens the entry. With a text of 100, an icon of 16 and bearings of -1 each,
  // the width is 100 + 16 + 1 + 1 + 12 = 130.
  const int w = fm.horizontalAdvance(text) + icon.width() - fm.minLeftBearing() - fm.minRightBearing() + 12;
  return {w, h};
}

void KLMediaListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
  // The view uses one painter for many entries, so pen and font are put back at the end.
  painter->save();
  const bool selected = option.state & QStyle::State_Selected;
  if (selected) painter->fillRect(option.rect, option.palette.highlight());
  painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  painter->setFont(option.font);
  const QPixmap icon = entryIcon(option, index);
  const QPoint origin = option.rect.topLeft();
  if (!icon.isNull()) painter->drawPixmap(origin + QPoint(2, 1), icon);
  const QFontMetrics fm(painter->font());
  // Must use the same maximum as sizeHint, or the text leaves its entry. An icon 16 high, a line
  // spacing of 15 and a descent of 3 put the baseline 13 below the top; the text starts at x = 20,
  // two pixels after the icon's right edge.
  const int baseline = std::max(icon.height(), fm.lineSpacing()) - fm.descent();
  painter->drawText(origin + QPoint(icon.width() + 4, baseline), index.data(Qt::DisplayRole).toString());
  painter->restore();
}

// Icon thread.

void KLMediaIconThread::stop()
{
  // Clears the flag before waiting, so that run leaves its loop at the next job. The wait blocks
  // the caller for as long as the icon in work takes, which is why retireIconThread comes here
  // only when the thread is not running.
  running = false;
  wait();
  KLTakeOver(this);
}

void KLMediaIconThread::run()
{
  // Running was set by the starter: a stop asked before the thread got here
  // is not lost. Once told to stop, a format that reads a long file whole
  // for the icon stops within a block.
  const KLInputWanted wanted([this] { return running.load(); });
  // The jobs need no lock: customEvent fills them while no thread runs on this object, and from
  // start until the end of run they belong to the thread.
  for (Job& job : jobs) {
    if (!running) break;
    QImage image = g_iconFunc ? g_iconFunc(&job.media) : QImage();
    // The icon function may have filled in the job's record, so the record travels back with the
    // image. It is copied as raw bytes into a byte array, a type that queued signals can carry
    // without registration.
    emit iconReady(job.id, image, QByteArray(reinterpret_cast<const char*>(&job.media), sizeof job.media));
  }
  running = false;
  KLHandOver(this);
}

// The dialog.

KLChooseMediaDlg* KLChooseMediaDlg::instance() { return g_instance; }

int KLChooseMediaDlg::run(const QString& caption, QWidget* parent, KLProject* proj, KLMedia* media,
                          uint32_t flags, const char* sign, void* userData, KLMediaAddFunc addFunc,
                          int allowRelative)
{
  // A dialog that already exists keeps its folder, type and check boxes; the branch below replaces
  // just what belongs to this call.
  KLChooseMediaDlg* dlg = g_instance;
  if (!dlg) {
    dlg = new KLChooseMediaDlg(parent, proj, media, flags, sign, userData, addFunc, allowRelative);
    g_instance = dlg;
    g_lastProject = proj;
  } else {
    if (proj != g_lastProject) {
      dlg->project = proj;
      dlg->previewCtrl->setProject(proj);
      g_lastProject = proj;
    }
    dlg->user = userData;
    dlg->add = addFunc;
    dlg->setFormatFlags(flags);
    if (sign) dlg->setFormatSign(sign);
    // While the dialog is hidden this merely stores the pointer; showEvent loads the media once
    // exec shows the dialog.
    dlg->setTargetMedia(media);
  }
  if (!caption.isEmpty()) dlg->setWindowTitle(caption);
  // Set on each run because one instance serves both uses: several entries can be selected only
  // when a callback is there to receive them.
  dlg->listDir->setSelectionMode(dlg->add ? QAbstractItemView::ExtendedSelection
                                          : QAbstractItemView::SingleSelection);
  // Gives 1 after accept and 0 after reject, the values they pass to done. Closing does not delete
  // the dialog, so the instance remains for the next run.
  return dlg->exec();
}

// An empty caption leaves the window title as it stands, and without a callback the choice comes
// back through media alone.
int KLChooseMediaDlg::runForField(QWidget* parent, KLProject* proj, KLMedia* media, uint32_t flags)
{
  return run(QString(), parent, proj, media, flags, nullptr, nullptr, nullptr, 0);
}

int KLChooseMediaDlg::runForService(QWidget* parent, KLProject* proj, KLMedia* media, const char* sign)
{
  return run(QString(), parent, proj, media, 0, sign, nullptr, nullptr, 0);
}

KLChooseMediaDlg::KLChooseMediaDlg(QWidget* parent, KLProject* proj, KLMedia* media, uint32_t flags,
                                   const char* sign, void* userData, KLMediaAddFunc addFunc, int allowRelative)
    : QDialog(parent), formatSign(QString::fromLocal8Bit(sign ? sign : "")), formatFlags(flags), user(userData),
      add(addFunc), project(proj)
{
  setObjectName(QStringLiteral("KLChooseMediaDlg"));
  setModal(true);
  std::memset(&current, 0, sizeof current);
  // Made before anything can ask for a listing or destroy the dialog, as retireIconThread uses the
  // pointer without a null test.
  iconThread = newIconThread();
  // The remembered folder may have been deleted or unmounted since it was listed.
  if (!lastFolder().exists()) lastFolder() = QDir::current();

  resize(426, 410);
  setWindowTitle(tr("Select Media"));
  setSizeGripEnabled(true);
  setMinimumSize(320, 280);
  setWindowIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName(QStringLiteral("splitter"));
  layout->addWidget(splitter, 1);
  auto* pane = new QFrame(splitter);
  pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto* paneLayout = new QVBoxLayout(pane);
  paneLayout->setContentsMargins(8, 8, 8, 8);
  paneLayout->setSpacing(8);

  QHBoxLayout* h;
  QWidget* r1 = row(pane, &h);
  h->addWidget(rowLabel(tr("Path"), "labelPath", r1));
  comboPath = new QComboBox(r1);
  comboPath->setObjectName(QStringLiteral("comboPath"));
  comboPath->setEditable(true);
  comboPath->setMaxVisibleItems(20);
  comboPath->setDuplicatesEnabled(false);
  // The combo does not add typed texts itself; accept adds the path when OK is pressed.
  comboPath->setInsertPolicy(QComboBox::NoInsert);
  h->addWidget(comboPath, 1);
  buttonUp = new QToolButton(r1);
  buttonUp->setObjectName(QStringLiteral("buttonUp"));
  buttonUp->setFixedSize(22, 22);
  buttonUp->setAutoRaise(true);
  buttonUp->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
  h->addWidget(buttonUp);
  buttonPreview = new QToolButton(r1);
  buttonPreview->setObjectName(QStringLiteral("buttonPreview"));
  buttonPreview->setFixedSize(22, 22);
  buttonPreview->setAutoRaise(true);
  buttonPreview->setCheckable(true);
  buttonPreview->setChecked(true);
  buttonPreview->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
  h->addWidget(buttonPreview);
  paneLayout->addWidget(r1);

  listDir = new QListWidget(pane);
  listDir->setObjectName(QStringLiteral("listDir"));
  listDir->setViewMode(QListView::ListMode);
  listDir->setFlow(QListView::TopToBottom);
  listDir->setWrapping(true);
  listDir->setResizeMode(QListView::Adjust);
  listDir->setIconSize(QSize(16, 16));
  // setItemDelegate does not take ownership, so the list is made the delegate's parent to delete
  // it.
  listDir->setItemDelegate(new KLMediaListDelegate(listDir));
  listDir->setSelectionMode(add ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  paneLayout->addWidget(listDir, 1);

  QWidget* r2 = row(pane, &h);
  h->addWidget(rowLabel(tr("File name"), "labelName", r2));
  // A folder or a file typed here and confirmed with Return is gone to or
  // chosen, as a path typed into "Path" is.
  editName = new QLineEdit(r2);
  editName->setObjectName(QStringLiteral("editName"));
  h->addWidget(editName, 1);
  paneLayout->addWidget(r2);

  QWidget* r3 = row(pane, &h);
  h->addWidget(rowLabel(tr("Type"), "labelType", r3));
  comboType = new QComboBox(r3);
  comboType->setObjectName(QStringLiteral("comboType"));
  comboType->setMaxVisibleItems(25);
  comboType->setMinimumWidth(240);
  h->addWidget(comboType, 1);
  paneLayout->addWidget(r3);

  QWidget* r4 = row(pane, &h);
  checkSeq = new QCheckBox(tr("Numbered file &sequences"), r4);
  checkSeq->setObjectName(QStringLiteral("checkSeq"));
  checkSeq->setChecked(sequences);
  h->addWidget(checkSeq);
  h->addStretch();
  paneLayout->addWidget(r4);

  QWidget* r5 = row(pane, &h);
  checkRelpath = new QCheckBox(tr("Use &relative path"), r5);
  checkRelpath->setObjectName(QStringLiteral("checkRelpath"));
  // A box that is never shown stays unchecked, and paths are then handed over as they are.
  checkRelpath->setVisible(allowRelative != 0);
  checkIconsbuilding = new QCheckBox(tr("Different &Icons"), r5);
  checkIconsbuilding->setObjectName(QStringLiteral("checkIconsbuilding"));
  h->addWidget(checkRelpath);
  h->addWidget(checkIconsbuilding);
  h->addStretch();
  paneLayout->addWidget(r5);

  // The factory is asked once, while the dialog is built, so it has to be installed before the
  // first run to have an effect.
  previewCtrl = g_previewFactory ? g_previewFactory(splitter, project) : new KLMediaPreview(splitter, project);
  previewCtrl->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  previewCtrl->setLineWidth(2);
  // At least 240 pixels, and never so narrow that the player's time texts
  // run into each other.
  previewCtrl->setMinimumWidth(std::max(240, previewCtrl->minimumSizeHint().width()));
  previewCtrl->show();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(10);
  buttonOK = new QPushButton(tr("&OK"), this);
  buttonOK->setObjectName(QStringLiteral("buttonOK"));
  buttonOK->setFixedWidth(104);
  buttonOK->setDefault(true);
  buttonOK->setAutoDefault(false);
  buttonCancel = new QPushButton(tr("&Cancel"), this);
  buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
  buttonCancel->setFixedWidth(104);
  buttonCancel->setAutoDefault(false);
  buttons->addWidget(buttonOK);
  buttons->addWidget(buttonCancel);
  buttons->addStretch(10);
  layout->addLayout(buttons);

  fillTypeList();
  connect(buttonOK, &QPushButton::clicked, this, &KLChooseMediaDlg::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseMediaDlg::reject);
  connect(buttonUp, &QToolButton::clicked, this, &KLChooseMediaDlg::cdup);
  connect(buttonPreview, &QToolButton::clicked, this, &KLChooseMediaDlg::preview);
  // The current entry also changes with the arrow keys, so moving through the list chooses media
  // as a mouse click does. Clearing the list can report a null item, which clicked ignores.
  connect(listDir, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* item, QListWidgetItem*) { clicked(item); });
  connect(listDir, &QListWidget::itemDoubleClicked, this, &KLChooseMediaDlg::doubleclicked);
  connect(listDir, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    // Return on an entry; a double click arrives through its own signal.
    if (!(QApplication::mouseButtons() & Qt::LeftButton)) doubleclicked(item);
  });
  connect(comboType, &QComboBox::textActivated, this, &KLChooseMediaDlg::typechanged);
  connect(checkSeq, &QCheckBox::toggled, this, &KLChooseMediaDlg::sequenceschecked);
  connect(checkIconsbuilding, &QCheckBox::toggled, this, &KLChooseMediaDlg::iconsbuildingchecked);
  connect(comboPath, &QComboBox::textActivated, this, &KLChooseMediaDlg::changedrive);
  // The combo activates only texts of its list on Return: a typed folder
  // goes through the field's own signal.
  connect(comboPath->lineEdit(), &QLineEdit::returnPressed, this,
          [this] { changedrive(comboPath->lineEdit()->text()); });
  connect(editName, &QLineEdit::returnPressed, this, [this] { nameEntered(editName->text()); });
  setTabOrder(comboPath, buttonOK);
  setTabOrder(buttonOK, buttonCancel);

  folder = lastFolder();
  if (media && media->path[0]) folder = QDir(mediaFolder(*media));
  // Makes a relative folder absolute at once, so that a later change of the process's working
  // folder cannot move it.
  folder = QDir(folder.absolutePath());
  if (!folder.exists()) folder = lastFolder();
  // Posts the first listing, which happens when exec runs the event loop. The target set next is
  // loaded by showEvent, since the dialog is not visible yet.
  typechanged(KLMediaAllMediaText());
  setTargetMedia(media);

  // 426 x 410 is where the dialog starts, but never so small that a label,
  // a check box or the preview is cut.
  setMinimumSize(QSize(320, 280).expandedTo(minimumSizeHint()));
  resize(426, 410);
}

KLChooseMediaDlg::~KLChooseMediaDlg()
{
  // A thread inside an icon may be reading a long file whole: it is told to
  // stop and left to end on its own, as a listing leaves it.
  retireIconThread(false);
}

void KLChooseMediaDlg::setFormatFlags(uint32_t flags)
{
  // Unchanged flags keep the type the user chose last time; new flags rebuild the combo and go
  // back to all media files.
  if (flags == formatFlags) return;
  formatFlags = flags;
  fillTypeList();
  typechanged(KLMediaAllMediaText());
}

void KLChooseMediaDlg::setFormatSign(const char* sign)
{
  QString s = QString::fromLocal8Bit(sign ? sign : "");
  if (s == formatSign) return;
  formatSign = s;
  fillTypeList();
  typechanged(KLMediaAllMediaText());
}

void KLChooseMediaDlg::setTargetMedia(KLMedia* media)
{
  // The pointer is kept, not a copy of the record: accept writes through it, so the caller's
  // record must live until run returns.
  target = media;
  if (media && isVisible()) setMedia(media);
}

void KLChooseMediaDlg::fillTypeList()
{
  // The combo's texts and the formats come from one build and must stay together, because
  // typechanged finds the chosen format by comparing the two.
  KLMediaTypeList types = KLMediaBuildTypeList(formatFlags);
  comboType->clear();
  comboType->addItems(types.texts);
  comboType->setCurrentIndex(0);
  formats = types.formats;
  sequenceExts = types.sequenceExts;
}

void KLChooseMediaDlg::typechanged(const QString& text)
{
  if (text == KLMediaAllMediaText()) {
    typeMode = 3;
    filter = KLMediaAllMediaFilter(formats);
  } else if (text == KLMediaAllFilesText()) {
    typeMode = 0;
    filter = QStringLiteral("*");
  } else if (text == KLMediaAllKnownText()) {
    typeMode = 1;
    filter = KLMediaAllKnownFilter(formats);
  } else {
    KLInputFormatEntry* found = nullptr;
    // The entry's text may continue after the format's name, so it is matched by its beginning and
    // the first match is taken. A text that fits no format returns below with mode, filter and
    // listing unchanged.
    for (KLInputFormatEntry* f : formats)
      if (text.startsWith(KLMediaFormatName(f))) {
        found = f;
        break;
      }
    if (!found) return;
    typeMode = 2;
    chosenFormat = found;
    filter = KLMediaPatternList(found);
  }
  postRefresh();
}

void KLChooseMediaDlg::postRefresh()
{
  // A burst of changes in one pass of the event loop lists the folder once.
  if (m_refreshPending) return;
  m_refreshPending = true;
  // The event queue takes ownership and deletes the event after delivery, so it has to come from
  // the heap.
  QCoreApplication::postEvent(this, new RefreshEvent(1));
}

void KLChooseMediaDlg::customEvent(QEvent* event)
{
  if (event->type() != refreshEventType() || static_cast<RefreshEvent*>(event)->code != 1) return;
  // Cleared before the listing starts, so that a change made while it runs can post a new refresh.
  m_refreshPending = false;
  // The add walks the list's entries: it is rebuilt once the add is over.
  if (progress) return;
  // Comes before the list is rebuilt and the jobs are filled: afterwards iconThread is an idle
  // object whose jobs nobody else is reading.
  retireIconThread();
  fillList(listDir);
  if (checkIconsbuilding->isChecked() && g_iconFunc) {
    iconThread->jobs.clear();
    for (int i = 0; i < listDir->count(); ++i) {
      auto* item = static_cast<KLMediaListItem*>(listDir->item(i));
      if (item->kind == KLMediaListItem::Media) iconThread->jobs.push_back({item->id, item->media});
    }
    iconThread->running = true;
    iconThread->start();
  }
}

KLMediaIconThread* KLChooseMediaDlg::newIconThread()
{
  auto* t = new KLMediaIconThread;
  // The thread object lives in the GUI thread but emits from its own run. The queued connection
  // makes applyIcon run in the GUI thread, where list entries may be touched.
  connect(t, &KLMediaIconThread::iconReady, this, &KLChooseMediaDlg::applyIcon, Qt::QueuedConnection);
  return t;
}

// Finding a format may read a long file whole, so a listing, OK or the
// dialog's end never waits for the icon being made: the thread is told to
// stop, ends on its own and is deleted then (shut-down joins one still
// running), and its late icons name entries no longer listed.
void KLChooseMediaDlg::retireIconThread(bool replace)
{
  iconThread->running = false;
  // An idle thread is stopped and reused, or deleted when no replacement is wanted. One that is
  // still running is given away, and the member must be pointed elsewhere at once because that
  // object is no longer the dialog's to use.
  if (!iconThread->isRunning()) {
    if (replace) {
      iconThread->stop(); // ended: only joined
      return;
    }
    iconThread->stop();
    delete iconThread;
  } else {
    KLRetireThread(iconThread, &g_iconGroup);
  }
  iconThread = replace ? newIconThread() : nullptr;
}

// An unknown id yields null, which is the normal result for icons that arrive after a new listing.
KLMediaListItem* KLChooseMediaDlg::itemById(quint64 id) const { return m_items.value(id); }

void KLChooseMediaDlg::applyIcon(quint64 id, const QImage& image, const QByteArray& media)
{
  KLMediaListItem* item = itemById(id);
  if (!item) return;
  // Keeps what the icon thread found out about the file, so that choosing the entry later passes
  // on the filled-in record. The size test guards the raw copy.
  if (media.size() == sizeof item->media) std::memcpy(&item->media, media.constData(), sizeof item->media);
  if (!image.isNull()) item->setIcon(QIcon(QPixmap::fromImage(image)));
}

void KLChooseMediaDlg::fillPathCombo()
{
  comboPath->clear();
  for (const QFileInfo& d : QDir::drives()) comboPath->addItem(kindIcon(KLMediaListItem::Drive), driveText(d));
  // Set last: adding to an empty combo makes the first drive current and would leave its name in
  // the field.
  comboPath->setEditText(folderView ? cleanAbs(folder) : QStringLiteral("Computer"));
}

// Lists the current folder into any list widget. With the dialog's own list it also maintains the
// id table and the selection; addSelection passes a temporary list to read subfolders by the same
// filter and sequence rules.
void KLChooseMediaDlg::fillList(QListWidget* box)
{
  ++listings;
  const QFileInfoList drives = QDir::drives();
  fillPathCombo();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  box->clear();
  // The table holds plain pointers to entries that the clear above has just deleted. A temporary
  // list leaves it alone, since the visible entries still exist.
  if (box == listDir) m_items.clear();
  if (folderView == 0) {
    buttonOK->setEnabled(false);
    buttonUp->setEnabled(false);
    // A single drive, such as "/" on Unix, gets no entry here; it can still be chosen from the
    // path combo.
    if (drives.size() > 1)
      for (const QFileInfo& d : drives) new KLMediaListItem(box, KLMediaListItem::Drive, driveText(d));
    // Override cursors are stacked, so this early way out needs its own restore. The remembered
    // folder stays as it was, because no folder was listed.
    QApplication::restoreOverrideCursor();
    return;
  }
  buttonOK->setEnabled(true);
  buttonUp->setEnabled(true);
  // A copy, so that the name filter set for listing does not stick to the dialog's folder.
  QDir dir(folder.absolutePath());
  dir.setNameFilters({QStringLiteral("*")});
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDir::Name | QDir::IgnoreCase);
  // Folders are entered first and ignore the type filter; files follow in a second pass.
  for (const QFileInfo& e : entries)
    if (e.isDir()) {
      auto* item = new KLMediaListItem(box, KLMediaListItem::Folder, e.fileName());
      item->link = e.isSymLink();
    }
  // The way up goes to row 0: "Computer" at a root, ".." elsewhere. The list takes ownership when
  // it is inserted.
  if (dir.isRoot()) {
    if (!drives.isEmpty()) box->insertItem(0, new KLMediaListItem(nullptr, KLMediaListItem::Computer,
                                                                  QStringLiteral("Computer")));
  } else {
    box->insertItem(0, new KLMediaListItem(nullptr, KLMediaListItem::Folder, QStringLiteral("..")));
  }
  QList<QByteArray> names;
  for (const QFileInfo& e : entries)
    if (e.isFile()) {
      QByteArray name = QFile::encodeName(e.fileName());
      if (filter == QLatin1String("*") || KLMediaMatchesFilter(name, filter)) names << name;
    }
  for (KLMediaListedFile& f : KLMediaListFiles(QFile::encodeName(cleanAbs(dir)), names, sequences, sequenceExts)) {
    auto* item = new KLMediaListItem(box, KLMediaListItem::Media, f.text);
    item->media = f.media;
    if (box == listDir) m_items.insert(item->id, item);
  }
  if (box == listDir) selectCurrent();
  QApplication::restoreOverrideCursor();
  lastFolder() = dir;
}

void KLChooseMediaDlg::selectCurrent()
{
  // Nothing is selected when no media is chosen or when it lies in another folder than the one
  // listed.
  if (!current.path[0] || mediaFolder(current) != cleanAbs(folder)) return;
  for (int i = 0; i < listDir->count(); ++i) {
    auto* item = static_cast<KLMediaListItem*>(listDir->item(i));
    if (item->kind != KLMediaListItem::Media || KLMediaDiffers(&item->media, &current)) continue;
    // Choosing the entry copies its record over current, so the entry takes these three values
    // first; otherwise they would be lost on the next click.
    item->media.t0 = current.t0;
    item->media.t1 = current.t1;
    item->media.t2 = current.t2;
    // setCurrentItem reports a changed entry, which leads to clicked and setMedia and from there
    // back to here. The flag makes clicked ignore it.
    selecting = true;
    listDir->setCurrentItem(item);
    listDir->scrollToItem(item);
    selecting = false;
    return;
  }
}

void KLChooseMediaDlg::setMedia(const KLMedia* m)
{
  if (!m) return;
  // The present record stays when the new one names the same path, compared without case, and is
  // either identical or has zero flags where current has some. A bare path thus does not displace
  // a record already filled in: current is read back from the preview with its marks, and the
  // preview is not loaded again.
  const bool keep = KLStrCmpNoCase(current.path, m->path) == 0 &&
                    (std::memcmp(&current, m, sizeof current) == 0 || (m->flags == 0 && current.flags != 0));
  if (keep) previewCtrl->getMedia(&current);
  else KLMediaCopy(&current, m);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (current.path[0]) {
    const QString dir = mediaFolder(current);
    // Numbered sequences are not listed while that option is off, so a record with digits switches
    // it on and asks for a new listing even in the same folder. The selection is then made by
    // selectCurrent at the end of fillList.
    if (dir != cleanAbs(folder) || (current.digits && !sequences)) {
      folder = QDir(dir);
      if (!folder.exists()) folder = lastFolder();
      folder = QDir(folder.absolutePath());
      folderView = 1;
      if (current.digits && !sequences) {
        // Ticking the box calls sequenceschecked, which posts a refresh too; m_refreshPending
        // merges it with the one below.
        sequences = true;
        checkSeq->setChecked(true);
      }
      postRefresh();
    } else {
      selectCurrent();
    }
  }
  char name[KL_PATH_MAX] = "";
  KLMediaAttr(&current, 0, 0, "fname.fext", name, nullptr, nullptr);
  // setText also clears the field's modified flag. accept relies on this to tell a name the user
  // typed from one shown here.
  editName->setText(QString::fromLocal8Bit(name));
  // A long file takes seconds to read: the dialog stays live meanwhile, and
  // a later click replaces a media still being read.
  if (previewShown && !keep) previewCtrl->setMediaLater(&current);
  QApplication::restoreOverrideCursor();
}

void KLChooseMediaDlg::showEvent(QShowEvent* event)
{
  QDialog::showEvent(event);
  // Loads the target at each showing, since setTargetMedia leaves a hidden dialog's media
  // unloaded.
  if (target) setMedia(target);
}

void KLChooseMediaDlg::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_F1) {
    KLOpenManual(this, nullptr, "select_media_window");
    event->accept();
    return;
  }
  // Other keys do not reach QDialog's own handler, so Return in a field is not followed by a press
  // of the default button. Calling the base class here would make Return in "Path" change the
  // folder and then also confirm the dialog.
  event->ignore();
}

void KLChooseMediaDlg::clicked(QListWidgetItem* item)
{
  auto* entry = static_cast<KLMediaListItem*>(item);
  if (selecting || !entry || entry->kind != KLMediaListItem::Media) return;
  setMedia(&entry->media);
}

void KLChooseMediaDlg::doubleclicked(QListWidgetItem* item)
{
  auto* entry = static_cast<KLMediaListItem*>(item);
  if (!entry) return;
  // Pins the folder to an absolute path before names are resolved against it.
  folder = QDir(folder.absolutePath());
  switch (entry->kind) {
  case KLMediaListItem::Folder:
    if (entry->text() == QLatin1String("..")) {
      cdup();
    } else {
      QDir sub(folder.absoluteFilePath(entry->text()));
      if (usable(sub)) {
        folder = QDir(sub.absolutePath());
        postRefresh();
      }
    }
    break;
  case KLMediaListItem::Drive:
    changedrive(entry->text());
    break;
  case KLMediaListItem::Computer:
    folderView = 0;
    postRefresh();
    break;
  case KLMediaListItem::Media:
    // The entry may already be current, in which case no change signal chose it. Choosing it here
    // also resets the name field's modified flag, so that accept does not take up a half-typed
    // name instead.
    clicked(entry);
    accept();
    break;
  default:
    break;
  }
}

void KLChooseMediaDlg::cdup()
{
  folder = QDir(folder.absolutePath());
  // From "/a/b" this goes to "/a" in folder view. At "/" the view switches to the computer's
  // drives: cdUp fails there, but the changed view still needs a listing.
  folderView = folder.isRoot() ? 0 : 1;
  const bool up = folder.cdUp();
  if (up || folderView == 0) postRefresh();
}

void KLChooseMediaDlg::changedrive(const QString& text)
{
  // A relative text is resolved against the listed folder, while an absolute path or a drive is
  // taken as it stands.
  QDir dir(folder.absoluteFilePath(text));
  if (text.isEmpty() || !usable(dir)) return;
  // The path field also reports its text when it loses the focus: the
  // folder already listed is not listed again.
  if (folderView == 1 && QDir::cleanPath(dir.absolutePath()) == cleanAbs(folder)) return;
  folder = QDir(QDir::cleanPath(dir.absolutePath()));
  folderView = 1;
  postRefresh();
}

void KLChooseMediaDlg::nameEntered(const QString& text)
{
  if (text.isEmpty()) return;
  const QFileInfo typed(folder.absoluteFilePath(text));
  if (typed.isDir()) {
    changedrive(typed.absoluteFilePath());
    // Taken: what is chosen next in the listing is what OK adds.
    editName->setModified(false);
    return;
  }
  // Returns with the modified flag still set, which is how accept learns that the name led
  // nowhere.
  if (!typed.isFile()) return;
  // The file itself, not the numbered sequence it may belong to.
  const QByteArray name = QFile::encodeName(typed.fileName());
  std::vector<KLMediaListedFile> listed =
      KLMediaListFiles(QFile::encodeName(QDir::cleanPath(typed.absolutePath())), {name}, false, sequenceExts);
  if (listed.size() != 1) return;
  setMedia(&listed.front().media);
  // Tells the accept below to skip its typed-name check and to add this one file whatever is
  // selected in the list. Reset afterwards, because the dialog lives on.
  typedChoice = true;
  accept();
  typedChoice = false;
}

void KLChooseMediaDlg::sequenceschecked(bool on)
{
  sequences = on;
  postRefresh();
}

// Switching the option off needs a listing as well, to bring back the plain file icons.
void KLChooseMediaDlg::iconsbuildingchecked(bool) { postRefresh(); }

void KLChooseMediaDlg::preview()
{
  if (buttonPreview->isChecked()) {
    previewShown = 1;
    previewCtrl->show();
    // setMedia does not load a hidden preview, so whatever was chosen meanwhile is loaded when it
    // is shown again.
    previewCtrl->setMediaLater(&current);
  } else {
    previewShown = 0;
    previewCtrl->hide();
  }
}

void KLChooseMediaDlg::addMedia(const KLMediaListItem* item, const QString& folderText)
{
  // Works on a copy, so that making the path relative leaves the list entry's record unchanged.
  KLMedia copy;
  KLMediaCopy(&copy, &item->media);
  if (checkRelpath->isChecked()) KLPathMakeRelative(copy.path, 0);
  progress->setLabelText(QStringLiteral("Adding %1 of %2...").arg(added).arg(total));
  progress->setValue(added);
  // Lets a press of Abort arrive, and the test below then skips this media. Refresh events can be
  // delivered here too; customEvent drops them while progress is set.
  QCoreApplication::processEvents();
  if (progress->wasCanceled()) return;
  add(user, &copy, folderText);
}

// Walks the list's selection when entry is null, else the folder that entry names, and returns 0
// only when the user aborted. With counting set it just raises added, and both passes follow the
// same rules so that the total fits. A selected folder A with two files and a subfolder B with one
// counts 3, reported under "/A", "/A" and "/A/B".
int KLChooseMediaDlg::addSelection(KLMediaListItem* entry, const QString& folderText, bool counting)
{
  QListWidget* box = listDir;
  QListWidget temp;
  QDir parent;
  std::vector<KLMediaListItem*> walk;
  if (!entry) {
    for (int i = 0; i < listDir->count(); ++i)
      if (listDir->item(i)->isSelected()) walk.push_back(static_cast<KLMediaListItem*>(listDir->item(i)));
  } else {
    // Entries passed over return 1, since 0 would end the whole walk.
    if (entry->text() == QLatin1String("..")) return 1;
    // A link to a folder is not followed: a link loop would never end.
    if (entry->kind != KLMediaListItem::Folder || entry->link) return 1;
    QDir sub(folder.absoluteFilePath(entry->text()));
    if (!usable(sub)) return 1;
    parent = folder;
    // fillList and the deeper calls read the member folder, so it is moved here and put back after
    // the loop for the entries that follow. The temporary list owns its entries and lives until
    // this call returns.
    folder = QDir(sub.absolutePath());
    box = &temp;
    fillList(box);
    for (int i = 0; i < box->count(); ++i) walk.push_back(static_cast<KLMediaListItem*>(box->item(i)));
  }
  int result = 1;
  for (KLMediaListItem* item : walk) {
    if (item->kind == KLMediaListItem::Media) {
      ++added;
      if (counting) continue;
      addMedia(item, folderText);
      if (progress->wasCanceled()) {
        result = 0;
        // Leaves the loop rather than the method, so that the folder is restored after an abort as
        // well.
        break;
      }
    } else if (!addSelection(item, folderText + QLatin1Char('/') + item->text(), counting)) {
      result = 0;
      break;
    }
  }
  if (entry) {
    folder = parent;
    folderView = 1;
  }
  return result;
}

void KLChooseMediaDlg::accept()
{
  // A name typed into "File name" is what OK confirms, as Return would: its
  // file is chosen, its folder listed. A name that leads nowhere keeps the
  // dialog open on it, rather than closing as if something had been chosen.
  if (!typedChoice && editName->isModified() && !editName->text().isEmpty()) {
    nameEntered(editName->text());
    // For a file, nameEntered has already run accept in full and the dialog is hidden; for a
    // folder, the flag has been cleared. What remains is a name that was not found.
    if (isVisible() && editName->isModified()) {
      editName->setFocus();
      editName->selectAll();
    }
    return;
  }
  const QString path = comboPath->currentText();
  if (!path.isEmpty() && comboPath->findText(path) < 0) comboPath->addItem(path);
  // Hides the dialog at once, but exec returns only after this method ends, so run's caller gets
  // control back when the adding is over.
  done(1);
  retireIconThread();
  // Fetches the marks set in the preview, which current does not have yet.
  if (previewShown) previewCtrl->getMedia(&current);
  KLMedia copy;
  KLMediaCopy(&copy, &current);
  if (checkRelpath->isChecked()) KLPathMakeRelative(copy.path, 0);
  if (target) KLMediaCopy(target, &copy);
  if (!add) return;
  int selectedMedia = 0;
  for (int i = 0; i < listDir->count(); ++i) {
    auto* item = static_cast<KLMediaListItem*>(listDir->item(i));
    if (item->isSelected() && item->kind == KLMediaListItem::Media) ++selectedMedia;
  }
  if (selectedMedia == 1 || typedChoice) {
    // A single media is added from current, not from its list entry, so that the preview's marks
    // go with it.
    add(user, &copy, QString());
    return;
  }
  progress = new QProgressDialog(QString(), QStringLiteral("Abort"), 0, 100, this, Qt::Tool);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setModal(true);
  progress->setMinimumDuration(0);
  added = 0;
  // A first walk that only counts, to give the progress bar its range before anything is added.
  addSelection(nullptr, QString(), true);
  total = added;
  progress->setMaximum(total);
  progress->setWindowTitle(QStringLiteral("Adding media files..."));
  progress->show();
  progress->activateWindow();
  added = 0;
  const QDir listed = folder;
  addSelection(nullptr, QString(), false);
  folder = listed;
  delete progress;
  // customEvent takes a non-null progress for an add under way and would drop the refresh posted
  // below.
  progress = nullptr;
  // The listing now names the folder the add last read: show the chosen one.
  postRefresh();
}

// The target is not written, so the caller's record stays as it was, and run returns 0.
void KLChooseMediaDlg::reject() { done(0); }
