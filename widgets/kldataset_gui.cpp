// The Dataset control.
#include "kldataset_gui.h"

#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "klctrlrules.h"
#include "klrefctrls_gui.h"
#include "klvaluectrls_gui.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor kErase(204, 194, 199);

void setBackground(QWidget* w, const QColor& c)
{
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

// Picks the control by the type stored for the row, since rows of one field may differ in type.
// The row number takes the place of the element index. A type without a row control gives null,
// and rebuild() leaves that row out.
KVParamCtrl* makeRow(QWidget* parent, KLDataForm* form, void* block, int field, int row, uint32_t type)
{
  switch (type) {
  case KLDF_LONG: return new KVParamCtrl_Number(parent, form, block, field, row, 1);
  case KLDF_SLIDER:
  case KLDF_FLOATA: return new KVParamCtrl_Slider(parent, form, block, field, row);
  case KLDF_OLDDOUBLE:
  case KLDF_FLOAT: return new KVParamCtrl_Number(parent, form, block, field, row, 0);
  case KLDF_INPUT: return new KVParamCtrl_Input(parent, form, block, field, row);
  case KLDF_RGBCOLOR: return new KVParamCtrl_Color(parent, form, block, field, row);
  case KLDF_ANGLE: return new KVParamCtrl_Angle(parent, form, block, field, row);
  default: return nullptr;
  }
}

} // namespace

KVParamCtrl_DataSet::KVParamCtrl_DataSet(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  grid->setContentsMargins(4, 4, 4, 4);
  setBackground(this, kErase);
  setBackground(nameLabel, kErase);
  // The name can be hidden by the form's flags; minimumSizeHint() then gives a closed control no
  // height at all.
  if (flags & KLdfHideName) nameLabel->hide();
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  indent = new QLabel(QStringLiteral(" "), this);
  setBackground(indent, kErase);
  rows = new QWidget(this);
  row->addWidget(indent);
  row->addWidget(rows, 1000);
  grid->addLayout(row, 1, 0, 1, 3);
  rowsLayout = new QVBoxLayout(rows);
  rowsLayout->setContentsMargins(0, 0, 0, 0);
  rowsLayout->setSpacing(0);
  auto* separator = new QLabel(rows);
  separator->setFixedHeight(2);
  setBackground(separator, kErase);
  rowsLayout->addWidget(separator);
  // Last, because setOpen() uses the indent and the rows widget. No row exists until rebuild() is
  // called.
  setOpen(!(flags & KLdfHideContent));
}

// Drops the row controls and makes new ones from the stored rows. The old ones are deleted at
// once, so this must not run from inside a signal or handler of one of them.
void KVParamCtrl_DataSet::rebuild()
{
  while (KVParamCtrl* c = firstChild) {
    // The list head moves on before the deletion, as the link cannot be read from a deleted
    // control.
    firstChild = c->nextSibling;
    delete c;
  }
  auto* values = static_cast<KLDataBlock*>(valueBlock);
  // Without a form or values there are no rows, and the control ends up empty and hidden.
  const int count = form && values ? KLDataSetRowCount(form, values, fieldIndex) : 0;
  int widest = 0;
  for (int r = 0; r < count; ++r) {
    KVParamCtrl* c = makeRow(rows, form, valueBlock, fieldIndex, r, KLDataSetRowType(form, values, fieldIndex, r));
    // A skipped row does not shift the others: if row 1 of 3 has no control, the remaining ones
    // still address rows 0 and 2.
    if (!c) continue;
    connect(c, &KVParamCtrl::dataChanged, this, &KVParamCtrl::dataWasChanged);
    connect(c, &KVParamCtrl::controlOpen, this, &KVParamCtrl::controlWasOpen);
    connect(c, &KVParamCtrl::requestObjectTrack, this, &KVParamCtrl::objectTrackRequested);
    rowsLayout->addWidget(c);
    appendChild(c);
    const char* name = KLDataSetRowName(form, values, fieldIndex, r);
    // The row's stored name replaces the label's text, and a null name shows as empty. The widths
    // are measured after that, then the widest is given to all labels.
    if (c->nameLabel) {
      c->nameLabel->setText(QString::fromUtf8(name ? name : ""));
      widest = std::max(widest, c->nameLabel->sizeHint().width());
    }
  }
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (c->nameLabel) c->nameLabel->setFixedWidth(widest);
  // A Dataset without row controls disappears, name included, and comes back when a later
  // rebuild() makes one.
  setVisible(firstChild != nullptr);
  updateGeometry();
}

// Updates the existing row controls only; added, removed or retyped rows need rebuild().
void KVParamCtrl_DataSet::refresh()
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->refresh();
}

// The hide flag changes before it is stored in the form and before updateGeometry(), because
// minimumSizeHint() reads it.
void KVParamCtrl_DataSet::setOpen(bool open)
{
  KVParamCtrl::setOpen(open);
  if (open) {
    grid->setContentsMargins(4, 4, 4, 4);
    indent->show();
    rows->show();
    flags &= ~uint32_t(KLdfHideContent);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
  } else {
    indent->hide();
    rows->hide();
    grid->setContentsMargins(1, 1, 1, 1);
    flags |= KLdfHideContent;
    setFrameStyle(QFrame::Panel | QFrame::Raised);
  }
  // The open state belongs to the form: later displays of it open the same way.
  setFieldFlags(form, fieldIndex, flags);
  setSizePolicy(QSizePolicy::MinimumExpanding, open ? QSizePolicy::Minimum : QSizePolicy::Fixed);
  updateGeometry();
}

bool KVParamCtrl_DataSet::isFixedHeight() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedHeight()) return false;
  return true;
}

bool KVParamCtrl_DataSet::isFixedWidth() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedWidth()) return false;
  return true;
}

// Also serves as sizeHint(). Open, the widest row sets the width and the heights add up: a line
// height of 16 and two rows of 20 give 16 + 14 + 40 = 70.
QSize KVParamCtrl_DataSet::minimumSizeHint() const
{
  if ((flags & KLdfHideContent) || !firstChild) {
    // Closed or empty, the name line is what remains, and with the name or the whole control
    // hidden not even that, so the height is 0.
    const int h = (flags & KLdfHideName) || isHidden() ? 0 : lineHeight + 4;
    return {4 * charWidth, h};
  }
  int w = 4 * charWidth;
  int h = lineHeight + 14;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) {
    const QSize s = c->minimumSizeHint();
    w = std::max(w, s.width());
    h += s.height();
  }
  return {w, h};
}
