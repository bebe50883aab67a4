/*
 * Builds the controls whose value is a reference, not a number. A constructor strips the base
 * control down and calls refresh(), which reads the data block into a label or list rows. In the
 * editable ones a click opens a modal chooser; a changed choice is written to the block,
 * dataChanged goes out with code 7 and refresh() shows the result. The push button stores nothing
 * and sends code 8. The last function makes the media chooser and the removal of list rows
 * reachable through the widget facade.
 */
#include "klrefctrls_gui.h"

#include "klchoosemediadlg_gui.h"
#include "klchoosers_gui.h"

#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klgeo.h"
#include "core/klproject.h"
#include "host/klwidgetfacade.h"

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QSpacerItem>

#include <algorithm>
#include <cstring>

namespace {

KLDataBlock* blockOf(const KVParamCtrl* c) { return static_cast<KLDataBlock*>(c->valueBlock); }

QString assignCaption(const KVParamCtrl* c)
{
  return QStringLiteral("Assign \"") + c->nameLabel->text() + QLatin1Char('"');
}

// Name and value label on one row: the drawing area gives way to a spacer.
void keepNameAndValue(KVParamCtrl* c)
{
  // Deleting a widget also takes it out of its layout; the pointer is cleared so that it doesn't
  // point at freed memory.
  delete c->area;
  c->area = nullptr;
  // The layout takes ownership of the spacer, so nothing here has to delete it.
  c->grid->addItem(new QSpacerItem(c->charWidth, c->lineHeight, QSizePolicy::Preferred, QSizePolicy::Minimum), 0,
                   3);
  c->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  c->collapsible = 0;
}

// The track comes back through a signal: a directly connected slot fills the local variable before
// emit returns, so a queued connection can't work here. With no slot connected the result is null,
// which callers have to handle.
KLTrack* clipTrack(KVParamCtrl* c)
{
  KLTrack* track = nullptr;
  emit c->requestObjectTrack(&track);
  return track;
}

// The track chooser run modally; the choice, or `initial` when the user
// closed it without one.
KLTrack* chooseTrack(KVParamCtrl* c, KLTrack* own, KLTrack* initial)
{
  KLTrack* chosen = initial;
  // The dialog gets the address of a local variable, so it has to be run and deleted before this
  // function returns.
  KLChooseTrackDlg* dlg = KLChooseTrackDlg::create(c, assignCaption(c), own, &chosen);
  dlg->exec();
  delete dlg;
  return chosen;
}

} // namespace

// Input.

KVParamCtrl_Input::KVParamCtrl_Input(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  keepNameAndValue(this);
  refresh();
  setMinimumSize(3 * charWidth, 0);
  // Shown only when the effect asks for it; then it needs a row like the
  // other reference controls, not a height of nothing.
  setFixedHeight(lineHeight + 4);
  hide();
}

// A link without a track shows as empty text. Without a link entry, the label and `current` both
// keep their former state.
void KVParamCtrl_Input::refresh()
{
  KLInputLink* link = KLDataBlockInputEntry(form, blockOf(this), fieldIndex, 0);
  if (!link) return;
  current = static_cast<KLTrack*>(link->track);
  valueLabel->setText(current ? QString::fromLocal8Bit(KLTrackName(current)) : QString());
  grid->activate();
}

// The chooser starts from `current` and closing it hands that back, so one comparison covers both
// cancelling and picking the same track: neither writes or signals.
void KVParamCtrl_Input::valuePressed(QMouseEvent*)
{
  KLTrack* own = clipTrack(this);
  if (!own) return;
  KLTrack* chosen = chooseTrack(this, own, current);
  // Looked up only after the modal dialog, whose event loop can run other code that alters the
  // block; a pointer taken earlier could be stale.
  KLInputLink* link = KLDataBlockInputEntry(form, blockOf(this), fieldIndex, 0);
  if (chosen == current || !link) return;
  link->track = chosen;
  current = chosen;
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  refresh();
}

// Geometry.

KVParamCtrl_Geometry::KVParamCtrl_Geometry(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  keepNameAndValue(this);
  refresh();
  setMinimumSize(3 * charWidth, lineHeight + 4);
  setFixedHeight(lineHeight + 4);
  hide();
}

// An object without a name shows as empty text, just like no object at all, so the label can't
// tell the two apart; `current` can.
void KVParamCtrl_Geometry::refresh()
{
  current = static_cast<KLGeo*>(KLDataGetGeo(form, blockOf(this), fieldIndex, 0));
  valueLabel->setText(current ? QString::fromLocal8Bit(current->name ? current->name : "") : QString());
  grid->activate();
}

void KVParamCtrl_Geometry::valuePressed(QMouseEvent*)
{
  KLTrack* own = clipTrack(this);
  if (!own) return;
  KLGeo* chosen = current;
  KLChooseGeoDlg* dlg = KLChooseGeoDlg::create(this, assignCaption(this), own->project, &chosen, 1);
  dlg->exec();
  delete dlg;
  if (chosen == current) return;
  current = chosen;
  {
    // The inner block ends the lock's life before dataChanged is emitted, so the connected slots
    // don't run under it.
    KLLocker lock;
    KLDataSetGeo(form, blockOf(this), fieldIndex, 0, chosen);
  }
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  refresh();
}

// Media.

KVParamCtrl_Media::KVParamCtrl_Media(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  // Has to come before refresh(), which leaves `media` untouched when the field has none; the
  // chooser would then be handed indeterminate bytes.
  std::memset(&media, 0, sizeof media);
  keepNameAndValue(this);
  refresh();
  setMinimumSize(3 * charWidth, lineHeight + 4);
  setFixedHeight(lineHeight + 4);
}

void KVParamCtrl_Media::refresh()
{
  KLMedia* m = KLDataGetMedia(form, blockOf(this), fieldIndex, 0);
  if (!m) return;
  KLMediaCopy(&media, m);
  // Shows what follows the last separator of either kind: "clips\day/a.mov" gives "a.mov". A path
  // without separators is shown whole, and one ending in a separator gives empty text.
  const char* name = media.path;
  for (const char* p = media.path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  valueLabel->setText(QString::fromLocal8Bit(name));
  grid->activate();
}

// Unlike the track and geometry controls, this one goes on without a clip track and passes a null
// project. The refresh() beforehand makes the chooser start from the block's present media.
void KVParamCtrl_Media::valuePressed(QMouseEvent*)
{
  KLTrack* own = clipTrack(this);
  refresh();
  auto* parent = static_cast<QWidget*>(KLWidgets().mainWindow());
  // The chooser works on the member copy, which reaches the block only when the call returns true.
  if (!KLChooseMediaDlg::runForField(parent ? parent : window(), own ? own->project : nullptr, &media, 3)) return;
  {
    KLLocker lock;
    KLDataSetMedia(form, blockOf(this), fieldIndex, 0, &media);
  }
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  refresh();
}

// Inputs.

KVParamCtrl_Inputs::KVParamCtrl_Inputs(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  setObjectName(QStringLiteral("KVParamCtrl"));
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  collapsible = 0;
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  list = new QListWidget(this);
  list->setObjectName(QStringLiteral("ListBoxVParamCtrl_Inputs"));
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setMinimumHeight(minimumSizeHint().height() - 4);
  grid->addWidget(list, 0, 1);
  // The base may already be shown (a block rebuilt in place).
  list->show();
  connect(list, &QListWidget::itemDoubleClicked, this, &KVParamCtrl_Inputs::doubleClicked);
  refresh();
  setMinimumSize(minimumSizeHint());
}

// Reserves at least three rows, so a short list stays usable. With a lineHeight of 16 and two
// entries this gives 3 * 16 + 8 = 56, and the list itself gets 4 less, 52.
QSize KVParamCtrl_Inputs::minimumSizeHint() const
{
  const int n = KLDataInputsCount(form, static_cast<KLDataBlock*>(valueBlock), fieldIndex);
  return {3 * charWidth, std::max(n, 3) * lineHeight + 8};
}

// Matches the number of rows to the block's entries first, then rewrites all texts. Rows that
// remain keep their items and so their selection. Row i stands for entry i, which doubleClicked()
// and removeSelected() rely on.
void KVParamCtrl_Inputs::refresh()
{
  KLDataBlock* block = blockOf(this);
  const int n = KLDataInputsCount(form, block, fieldIndex);
  const int c = list->count();
  if (c < n) {
    for (int i = c; i < n; ++i) list->addItem(QString());
    list->setMinimumHeight(minimumSizeHint().height() - 4);
  } else if (c > n) {
    // Goes from the end so that the remaining indices stay valid; takeItem() gives up ownership,
    // hence the delete.
    for (int i = c - 1; i >= n; --i) delete list->takeItem(i);
    list->setMinimumHeight(minimumSizeHint().height() - 4);
  }
  for (int i = 0; i < n; ++i) {
    KLInputLink* link = KLDataBlockInputEntry(form, block, fieldIndex, i);
    auto* track = static_cast<KLTrack*>(link ? link->track : nullptr);
    QString name = !track ? QStringLiteral("-") : QString::fromLocal8Bit(KLTrackName(track));
    // The name is inserted last, so a "%1" inside a track's name stays plain text. Numbering
    // starts at 0, and an entry without a track reads "0. -".
    list->item(i)->setText(QStringLiteral("%1. %2").arg(i).arg(name));
  }
}

void KVParamCtrl_Inputs::doubleClicked(QListWidgetItem* item)
{
  const int i = list->row(item);
  KLInputLink* link = KLDataBlockInputEntry(form, blockOf(this), fieldIndex, i);
  if (!link) return;
  KLTrack* own = clipTrack(this);
  if (!own) return;
  auto* old = static_cast<KLTrack*>(link->track);
  KLTrack* chosen = chooseTrack(this, own, old);
  // Fetched again because the entries may have changed while the dialog was open.
  link = KLDataBlockInputEntry(form, blockOf(this), fieldIndex, i);
  if (chosen == old || !link) return;
  link->track = chosen;
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  refresh();
}

// Searches again from the top after each removal, since the rows below move up: with 1 and 3
// selected, the old row 3 is found at 2 on the second pass. Entry and row go together to keep the
// indices in step, and one signal covers the whole batch.
int KVParamCtrl_Inputs::removeSelected()
{
  int removed = 0;
  for (;;) {
    int j = -1;
    for (int r = 0; r < list->count() && j < 0; ++r)
      if (list->item(r)->isSelected()) j = r;
    if (j < 0) break;
    KLDataInputsRemove(form, blockOf(this), fieldIndex, j);
    delete list->takeItem(j);
    ++removed;
  }
  if (removed) emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  return removed;
}

// Button.

KVParamCtrl_Button::KVParamCtrl_Button(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  delete area;
  area = nullptr;
  collapsible = 0;
  // The caption moves to the value label, which serves as the button's face; it has to be copied
  // before the name label is emptied.
  valueLabel->setText(nameLabel->text());
  nameLabel->setText(QString());
  grid->activate();
}

void KVParamCtrl_Button::valuePressed(QMouseEvent*) { emit dataChanged(8, form, valueBlock, fieldIndex, subIndex); }

// The frame goes on after the base's painting, or that could cover it. A one-pixel outline reaches
// one pixel beyond the given size, so the -1 keeps the right and bottom edges inside the label.
void KVParamCtrl_Button::paintValue(QPainter* p)
{
  KVParamCtrl::paintValue(p);
  p->setPen(QColor(128, 128, 136));
  p->setBrush(Qt::NoBrush);
  p->drawRect(0, 0, valueLabel->width() - 1, valueLabel->height() - 1);
}

void KVParamCtrl_Button::flatten()
{
  KVParamCtrl::flatten();
  // Set after the base's flatten(), so that this policy is the one that stands.
  valueLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  nameLabel->hide();
}

// Label.

KVParamCtrl_Label::KVParamCtrl_Label(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  // Only hidden, not deleted: refresh() still reads the caption from it.
  nameLabel->hide();
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  collapsible = 0;
  text = new QLabel(this);
  text->setAlignment(Qt::AlignCenter);
  text->setAutoFillBackground(true);
  QPalette pal = text->palette();
  // The label fills its own background, so it takes the control's colour to blend in.
  pal.setColor(QPalette::Window, palette().color(backgroundRole()));
  text->setPalette(pal);
  grid->addWidget(text, 0, 1);
  text->show();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  refresh();
}

void KVParamCtrl_Label::refresh()
{
  text->setText(nameLabel->text());
  // The size hint follows the text's width, so the parent layout has to be told to ask for it
  // again.
  updateGeometry();
}

QSize KVParamCtrl_Label::minimumSizeHint() const
{
  return {text->fontMetrics().horizontalAdvance(text->text()) + 4, lineHeight + 2};
}

void KLRefCtrlsInstallFacade()
{
  // Starts from a copy of the installed facade, so entries not set here survive the reinstall.
  KLWidgetFacade f = KLWidgets();
  f.inputsRemoveSelected = [](void* control) {
    // The pointer must have been a KVParamCtrl* when it became void*, as the static_cast undoes
    // just that conversion. Null or another kind of control yields 0 removed.
    auto* inputs = dynamic_cast<KVParamCtrl_Inputs*>(static_cast<KVParamCtrl*>(control));
    return inputs ? inputs->removeSelected() : 0;
  };
  f.chooseMediaForField = [](void* parent, KLProject* project, KLMedia* media, int kind) {
    return KLChooseMediaDlg::runForField(static_cast<QWidget*>(parent), project, media, uint32_t(kind));
  };
  f.chooseMediaForService = [](void* parent, KLProject* project, KLMedia* media, const char* sign) {
    return KLChooseMediaDlg::runForService(static_cast<QWidget*>(parent), project, media, sign);
  };
  KLWidgetFacadeInstall(&f);
}
