/*
 * Each dialog starts from the value its caller passes in, and the slot behind the button or row
 * that ends it writes the answer. The geometry, track and string dialogs keep the caller's pointer
 * and store through it, so closing them any other way leaves the old value alone. The list dialog
 * has no such pointer: it emits selected and ends exec with the item's number. The geometry dialog
 * also depends on the hooks given to KLChooseGeoSetTree, which it reads once, while it is being
 * constructed.
 */
#include "klchoosers_gui.h"

#include "core/klproject.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSizeGrip>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

namespace {

// Shared by all geometry dialogs. With create still null, a dialog shows an empty widget where the
// tree would be.
KLGeoTreeHooks g_geoTree;

// Centres the buttons between two stretches with 8 pixels between neighbours. The row has no
// parent until the caller hands it to addLayout, which takes ownership.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons)
{
  auto* row = new QHBoxLayout;
  row->addStretch();
  bool first = true;
  for (QPushButton* b : buttons) {
    if (!first) row->addSpacing(8);
    row->addWidget(b);
    first = false;
  }
  row->addStretch();
  return row;
}

QIcon dialogIcon(QWidget* w) { return w->style()->standardIcon(QStyle::SP_FileDialogListView); }

} // namespace

// Copies the hooks, so the caller's struct may go away afterwards. Dialogs already constructed
// keep the tree they have.
void KLChooseGeoSetTree(const KLGeoTreeHooks& hooks) { g_geoTree = hooks; }

// Geometry chooser.

KLChooseGeoDlg* KLChooseGeoDlg::create(QWidget* parent, const QString& caption, KLProject* project, KLGeo** value,
                                       int treeMode)
{
  return new KLChooseGeoDlg(parent, caption, project, value, treeMode);
}

// The value pointer is read here and written when a button ends the dialog, so it must be non-null
// and outlive the dialog. The object it points to becomes the first choice.
KLChooseGeoDlg::KLChooseGeoDlg(QWidget* parent, const QString& caption, KLProject* project, KLGeo** value,
                               int treeMode)
    : QDialog(parent), current(*value), result(value)
{
  setObjectName(QStringLiteral("KLChooseGeoDlg"));
  setModal(true);
  setWindowTitle(caption);
  setWindowIcon(dialogIcon(this));
  resize(240, 320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  if (g_geoTree.create) tree = g_geoTree.create(this, false, treeMode);
  if (!tree) tree = new QWidget(this);
  layout->addWidget(tree, 1);
  buttonOk = new QPushButton(QStringLiteral("O&k"), this);
  buttonOk->setDefault(true);
  buttonNone = new QPushButton(QStringLiteral("&None"), this);
  buttonCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  layout->addLayout(buttonRow({buttonOk, buttonNone, buttonCancel}));
  connect(buttonNone, &QPushButton::clicked, this, &KLChooseGeoDlg::ActNoneButton);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseGeoDlg::ActCancelButton);
  connect(buttonOk, &QPushButton::clicked, this, &KLChooseGeoDlg::ActOkButton);
  // The tree is known here only as a QWidget, so its signals are connected by name and matched at
  // run time; the signatures in the tree's class must keep this spelling. The project is set
  // before the current object is shown in it.
  if (g_geoTree.create) {
    connect(tree, SIGNAL(clicked(KLGeo*)), this, SLOT(ActGeoClicked(KLGeo*)));
    connect(tree, SIGNAL(returnPressed(KLGeo*)), this, SLOT(ActGeoClicked(KLGeo*)));
    if (g_geoTree.setGeometryGroup) g_geoTree.setGeometryGroup(tree, project);
    if (current && g_geoTree.showGeometry) g_geoTree.showGeometry(tree, current);
  }
  // OK is enabled only while there is an object to return; ActGeoClicked keeps this up to date.
  buttonOk->setEnabled(current != nullptr);
}

// Only records the object, so a click in the tree can still be changed or cancelled. A null object
// turns OK off again.
void KLChooseGeoDlg::ActGeoClicked(KLGeo* object)
{
  current = object;
  buttonOk->setEnabled(object != nullptr);
}

// Ends with close(), as the other two buttons do, so exec returns 0 in all three cases. The caller
// learns the outcome from the pointed-to value and not from the return code.
void KLChooseGeoDlg::ActOkButton()
{
  if (!current) return;
  *result = current;
  close();
}

// Null is an answer here, unlike Cancel, which leaves the caller's value as it was.
void KLChooseGeoDlg::ActNoneButton()
{
  *result = nullptr;
  close();
}

void KLChooseGeoDlg::ActCancelButton() { close(); }

// List chooser.

KLChooseListDlg::KLChooseListDlg(QWidget* parent, const char* caption, const char* columnTitle,
                                 const char* labelText)
    : QDialog(parent)
{
  setObjectName(QStringLiteral("KLChooseListDlg"));
  setModal(true);
  // Caption and label text are read in the local 8-bit encoding, while the column title is looked
  // up as a translation key. Each of the three may be null.
  setWindowTitle(caption ? QString::fromLocal8Bit(caption) : QStringLiteral("Select"));
  setWindowIcon(dialogIcon(this));
  resize(240, 320);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  if (labelText) layout->addWidget(new QLabel(QString::fromLocal8Bit(labelText), this));
  list = new QTreeWidget(this);
  list->setObjectName(QStringLiteral("StrList"));
  list->setColumnCount(1);
  list->setHeaderLabels({columnTitle ? QCoreApplication::translate("KLChooseListDlg", columnTitle) : QString()});
  list->setRootIsDecorated(false);
  list->setAllColumnsShowFocus(false);
  // Rows are ordered by their text and not by the order of addItem calls, so a row's position says
  // nothing about its number.
  list->setSortingEnabled(true);
  list->sortByColumn(0, Qt::AscendingOrder);
  list->header()->setSectionResizeMode(QHeaderView::Stretch);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(list, 1);
  buttonOk = new QPushButton(QStringLiteral("O&k"), this);
  buttonOk->setDefault(true);
  buttonCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  layout->addLayout(buttonRow({buttonOk, buttonCancel}));
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseListDlg::ActCancelButton);
  connect(buttonOk, &QPushButton::clicked, this, &KLChooseListDlg::ActOkButton);
  // Must be connected before the first addItem, which makes its item current and relies on this
  // signal to fill the current member.
  connect(list, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) { selectionChanged(item); });
  connect(list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { doubleClicked(item); });
}

// Automatic numbers count from 0 and are not moved on by explicit ones: adding with -1, -1, 7, -1
// gives 0, 1, 7, 2. A caller mixing both kinds has to avoid duplicates itself.
void KLChooseListDlg::addItem(const QString& text, const QPixmap* icon, void* user, int number)
{
  auto* item = new KLChooseListItem(list);
  item->number = number == -1 ? nextNumber++ : number;
  item->user = user;
  if (icon) item->setIcon(0, QIcon(*icon));
  item->setText(0, text);
  // The first item added is preselected, so OK works at once. Number and user pointer are already
  // set by then. Later items may sort above it without taking the selection.
  if (list->topLevelItemCount() == 1) list->setCurrentItem(item);
}

// The cast relies on rows being made by addItem. A null item clears the choice, and OK then does
// nothing.
void KLChooseListDlg::selectionChanged(QTreeWidgetItem* item) { current = static_cast<KLChooseListItem*>(item); }

void KLChooseListDlg::doubleClicked(QTreeWidgetItem* item)
{
  current = static_cast<KLChooseListItem*>(item);
  if (current) ActOkButton();
}

// The signal goes out before done, so receivers run while the dialog is still open. The item's
// number becomes the result of exec.
void KLChooseListDlg::ActOkButton()
{
  if (!current) return;
  emit selected(current->user);
  done(current->number);
}

// Receivers get null, which an item added without a user pointer also sends; the result -1 tells
// the two apart.
void KLChooseListDlg::ActCancelButton()
{
  emit selected(nullptr);
  done(-1);
}

// A close through the window frame is a Cancel: 0 would read as the first
// item.
void KLChooseListDlg::closeEvent(QCloseEvent* event)
{
  // The event is refused because done, called by ActCancelButton, hides the dialog itself and sets
  // the result.
  event->ignore();
  ActCancelButton();
}

// Track chooser.

KLTrackListItem::KLTrackListItem(QListWidget* list, KLTrack* t)
    : QListWidgetItem(QString::fromLocal8Bit(KLTrackName(t)), list), track(t)
{
}

KLChooseTrackDlg* KLChooseTrackDlg::create(QWidget* parent, const QString& caption, KLTrack* ownTrack,
                                           KLTrack** value)
{
  return new KLChooseTrackDlg(parent, caption, ownTrack, value);
}

// The value pointer must be non-null and stay valid until the dialog ends. There is no Cancel
// button: closing the window keeps the old value.
KLChooseTrackDlg::KLChooseTrackDlg(QWidget* parent, const QString& caption, KLTrack* ownTrack, KLTrack** value)
    : QDialog(parent, Qt::Tool), result(value)
{
  setObjectName(QStringLiteral("KLTracksList"));
  setModal(true);
  setWindowTitle(caption);
  resize(216, 286);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->setContentsMargins(0, 0, 0, 0);
  buttonPrevious = new QPushButton(QCoreApplication::translate("KLChooseTrackDlg", "*&Previous"), this);
  buttonPrevious->setObjectName(QStringLiteral("Previous"));
  // Set after the text, because giving a button its text resets the shortcut to the label's
  // mnemonic. Alt+P and Alt+N therefore stay the same when a translation moves the ampersand.
  buttonPrevious->setShortcut(QKeySequence(Qt::ALT | Qt::Key_P));
  buttonNone = new QPushButton(QCoreApplication::translate("KLChooseTrackDlg", "&None"), this);
  buttonNone->setObjectName(QStringLiteral("None"));
  buttonNone->setShortcut(QKeySequence(Qt::ALT | Qt::Key_N));
  row->addWidget(buttonPrevious);
  row->addWidget(buttonNone);
  layout->addLayout(row);
  list = new QListWidget(this);
  list->setObjectName(QStringLiteral("ListOfTracks"));
  layout->addWidget(list, 1);
  connect(buttonPrevious, &QPushButton::clicked, this, &KLChooseTrackDlg::ActPreviousButton);
  connect(buttonNone, &QPushButton::clicked, this, &KLChooseTrackDlg::ActNoneButton);
  // The tracks after the own one, the last of them first.
  KLTrack* last = ownTrack;
  while (last && KLTrackNext(last)) last = KLTrackNext(last);
  // With tracks A, B, C, D and B as the own track, the list shows D, then C. It stays empty when
  // the own track is null or the last one.
  for (KLTrack* t = last; t && t != ownTrack; t = KLTrackPrev(t)) {
    auto* item = new KLTrackListItem(list, t);
    if (t == *value) list->setCurrentItem(item);
  }
  connect(list, &QListWidget::itemClicked, this, &KLChooseTrackDlg::ActItem);
}

// A single click on a row both chooses and closes. The preselection made in the constructor does
// not come through here, since itemClicked follows only the mouse.
void KLChooseTrackDlg::ActItem(QListWidgetItem* item)
{
  if (!item) return;
  *result = static_cast<KLTrackListItem*>(item)->track;
  close();
}

// Stores what KLPrevTrackMarker returns, so the caller's value need not be one of the listed
// tracks.
void KLChooseTrackDlg::ActPreviousButton()
{
  *result = KLPrevTrackMarker();
  close();
}

void KLChooseTrackDlg::ActNoneButton()
{
  *result = nullptr;
  close();
}

// String dialog.

KLChooseStringDlg::KLChooseStringDlg(QWidget* parent, const QString& caption) : QDialog(parent, Qt::Tool)
{
  setObjectName(QStringLiteral("KLChooseStringDlg"));
  setModal(true);
  setWindowTitle(caption);
}

// Reading stops at bufferSize bytes even if no zero is found. The maximum length counts UTF-16
// units and not bytes, so text with accents can still be too long for the buffer; accept cuts it.
KLChooseStringDlg* KLChooseStringDlg::createForText(QWidget* parent, const QString& caption, char* buffer,
                                                    int bufferSize)
{
  auto* dlg = new KLChooseStringDlg(parent, caption);
  dlg->buffer = buffer;
  dlg->bufferSize = bufferSize;
  dlg->build(QString::fromLocal8Bit(buffer, qstrnlen(buffer, size_t(bufferSize))));
  dlg->edit->setMaxLength(bufferSize - 1);
  return dlg;
}

KLChooseStringDlg* KLChooseStringDlg::createForString(QWidget* parent, const QString& caption, QString* string)
{
  auto* dlg = new KLChooseStringDlg(parent, caption);
  dlg->string = string;
  dlg->build(*string);
  return dlg;
}

void KLChooseStringDlg::build(const QString& text)
{
  setWindowIcon(dialogIcon(this));
  resize(300, 84);
  setSizeGripEnabled(true);
  // The parent's size is read here, so this dialog needs a non-null parent.
  move((parentWidget()->width() - 300) / 2, (parentWidget()->height() - 84) / 2);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  edit = new QLineEdit(text, this);
  edit->setObjectName(QStringLiteral("ValueBox"));
  layout->addWidget(edit);
  layout->addSpacing(8);
  auto* frame = new QFrame(this);
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(8, 8, 8, 8);
  buttonOk = new QPushButton(QCoreApplication::translate("KLChooseStringDlg", "&OK"), frame);
  buttonOk->setObjectName(QStringLiteral("buttonOk"));
  buttonOk->setAutoDefault(true);
  buttonOk->setDefault(true);
  buttonCancel = new QPushButton(QCoreApplication::translate("KLChooseStringDlg", "&Cancel"), frame);
  buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
  // A focused auto-default button would take the Enter key; with this off, Enter still means OK
  // while Cancel has the focus.
  buttonCancel->setAutoDefault(false);
  row->addStretch();
  row->addWidget(buttonOk);
  row->addSpacing(8);
  row->addWidget(buttonCancel);
  row->addStretch();
  layout->addWidget(frame);
  connect(buttonOk, &QPushButton::clicked, this, &KLChooseStringDlg::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseStringDlg::reject);
  setTabOrder(edit, buttonOk);
  setTabOrder(buttonOk, buttonCancel);
  edit->setFocus();
  // Comes after all widgets are in the layout, since the height is taken from it. Only the width
  // can then be changed with the size grip.
  setFixedHeight(sizeHint().height());
  activateWindow();
}

// Writes to whichever target the creation function set. The size test keeps bufferSize - 1 from
// going negative.
void KLChooseStringDlg::accept()
{
  if (buffer && bufferSize > 0) {
    QByteArray text = edit->text().toLocal8Bit();
    // With an 8-byte buffer and seven two-byte UTF-8 letters, 14 bytes are cut to 7. Byte 7 is the
    // second half of a letter, so n drops to 6: three whole letters and the zero are stored.
    qsizetype n = std::min<qsizetype>(text.size(), bufferSize - 1);
    // Never end in the middle of a multi-byte character.
    if (n < text.size())
      while (n > 0 && (uchar(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text.constData(), size_t(n));
    buffer[n] = 0;
  } else if (string) {
    *string = edit->text();
  }
  done(1);
}
