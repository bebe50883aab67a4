// The data block, the control factory, the group controls and the effect icon.
#include "kldatablock_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "klctrlrules.h"
#include "kldataset_gui.h"
#include "klrefctrls_gui.h"
#include "klvaluectrls_gui.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor kIconBackground(160, 160, 160);
const QColor kButtonBackground(186, 190, 200);
const QColor kGroupBackground(194, 204, 199);

// Read from the preferences on each call, so lookUpdate() picks up a changed colour just by
// setting the backgrounds again.
QColor blockBackground() { return KLPrefsColor(KL_COLOR_PARAM_CONTROL).lighter(110); }

QFont boldControlFont()
{
  QFont f = KLPrefsFont(KL_FONT_EFFECTS_NAME);
  f.setWeight(QFont::Bold);
  return f;
}

// Window and Button get the same colour because plain widgets and labels paint their background
// with the first role and tool buttons with the second. The other palette roles stay as they were.
// Without autoFillBackground a plain child would let its parent's colour show through.
void setBackground(QWidget* w, const QColor& c)
{
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  p.setColor(QPalette::Button, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

const char* const kCurveXpm[] = {
    "12 12 3 1",    "  c None",     ". c #000000",  "+ c #808080",  "            ",
    "  ..        ", " +  +       ", "+    +      ", ".    .      ", "      .    .",
    "      +    +", "       +  + ", "        ..  ", "            ", "            ",
    "            ", "            "};

const char* const kCrossXpm[] = {
    "12 12 2 1",    "  c None",     ". c #000000",  "            ", " ..      .. ",
    "  ..    ..  ", "   ..  ..   ", "    ....    ", "     ..     ", "    ....    ",
    "   ..  ..   ", "  ..    ..  ", " ..      .. ", "            ", "            "};

// A control's vertical policy counts as Preferred unless it is fixed in height.
bool stretches(const KVParamCtrl* c) { return !c->isFixedHeight(); }

// A control without a name label counts as 0 and so does not widen the name column: hints of 40,
// none and 72 give a column of 72.
int nameWidthHint(const KVParamCtrl* c) { return c->nameLabel ? c->nameLabel->sizeHint().width() : 0; }

void fixNameWidth(KVParamCtrl* c, int width)
{
  if (c->nameLabel) c->nameLabel->setFixedWidth(width);
}

// Asks for the widget's own hidden state, not isVisible(), which is false for everything under a
// hidden parent. A size hint taken while a parent is still hidden thus counts the children that
// will appear with it. A null widget counts as not visible.
bool visible(const QWidget* w) { return w && !w->isHidden(); }

// A group shows its members where an ordinary control has its value label and area. The pointers
// are cleared with the deletion so that no later null test finds a dead widget.
void stripLabels(KVParamCtrl* c)
{
  delete c->valueLabel;
  c->valueLabel = nullptr;
  delete c->area;
  c->area = nullptr;
}

} // namespace

// ---------------------------------------------------------------- effect icon

KLDragPlace::KLDragPlace(QWidget* parent) : QLabel(parent) {}

// Remembers where the left button went down, relative to the icon; mouseMoveEvent() measures the
// drag from there. Other buttons do not start one.
void KLDragPlace::mousePressEvent(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) {
    pressX = e->position().toPoint().x();
    pressY = e->position().toPoint().y();
    pressed = 1;
  }
  QLabel::mousePressEvent(e);
}

void KLDragPlace::mouseReleaseEvent(QMouseEvent* e)
{
  pressed = 0;
  QLabel::mouseReleaseEvent(e);
}

void KLDragPlace::mouseMoveEvent(QMouseEvent* e)
{
  // The distance is the sum of both axes and must exceed the platform's limit. With a limit of 10,
  // a move of 6 across and 5 down (11) emits drag(), while 5 and 5 (10) does not.
  if (pressed && (QPoint(pressX, pressY) - e->position().toPoint()).manhattanLength() >
                     QApplication::startDragDistance())
    emit drag();
  QLabel::mouseMoveEvent(e);
}

// ---------------------------------------------------------------- groups

KVParamCtrl_HGroup::KVParamCtrl_HGroup(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  // A row of members has no closed state, and its vertical policy stays Fixed: sizeHint() gives
  // the height that the tallest member needs.
  collapsible = 0;
  stripLabels(this);
  grid->setContentsMargins(2, 2, 2, 2);
  members = new QHBoxLayout;
  members->setContentsMargins(0, 0, 0, 0);
  grid->addLayout(members, 0, 1, 1, 2);
  grid->setColumnStretch(1, 1000);
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// One stretching member is enough to make the group stretch. The call is virtual, so a nested
// group answers for its own members. A group without members counts as fixed.
bool KVParamCtrl_HGroup::isFixedHeight() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedHeight()) return false;
  return true;
}

// takeMembers() asks this to decide whether the row needs a stretch at its end.
bool KVParamCtrl_HGroup::isFixedWidth() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedWidth()) return false;
  return true;
}

// Widths add up along the row and the tallest member sets the height; hidden members take no room.
// A name of 50 with members of 60x20 and 80x24 gives 50 + 60 + 80 + 8 = 198 by 24 + 4 = 28.
QSize KVParamCtrl_HGroup::sizeHint() const
{
  if (!firstChild) return minimumSizeHint();
  int w = visible(nameLabel) ? nameLabel->width() : 0;
  int h = 0;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) {
    if (!visible(c)) continue;
    const QSize s = c->sizeHint();
    w += s.width();
    h = std::max(h, s.height());
  }
  return {w + 8, h + 4};
}

QSize KVParamCtrl_HGroup::minimumSizeHint() const { return {4 * charWidth, lineHeight + 4}; }

KVParamCtrl_VGroup::KVParamCtrl_VGroup(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  collapsible = 1;
  setBackground(this, kGroupBackground);
  setBackground(nameLabel, kGroupBackground);
  grid->setContentsMargins(4, 4, 4, 4);
  stripLabels(this);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  // The indent and the container share one row below the name. setOpen() shows and hides both
  // together, which leaves just the name line of a closed group.
  indent = new QLabel(QStringLiteral(" "), this);
  setBackground(indent, kGroupBackground);
  container = new QWidget(this);
  setBackground(container, kGroupBackground);
  row->addWidget(indent);
  row->addWidget(container, 1000);
  grid->addLayout(row, 1, 0, 1, 3);
  members = new QVBoxLayout(container);
  members->setContentsMargins(0, 0, 0, 0);
  members->setSpacing(0);
  auto* spacer = new QLabel(container);
  spacer->setFixedHeight(2);
  setBackground(spacer, kGroupBackground);
  members->addWidget(spacer);
  // Must come last, since setOpen() uses the indent and the container. No member exists yet, so
  // the group counts as fixed in height here; takeMembers() calls setOpen() again once the members
  // are in.
  setOpen(!(flags & KLdfHideContent));
}

// Opening and closing change the margins, the frame, the hide flag and the size policy together.
// The flag has to be set before setFieldFlags() stores it and before the layout asks for new
// hints, because both size hints read it.
void KVParamCtrl_VGroup::setOpen(bool open)
{
  KVParamCtrl::setOpen(open);
  if (open) {
    grid->setContentsMargins(4, 4, 4, 4);
    indent->show();
    container->show();
    flags &= ~uint32_t(KLdfHideContent);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
  } else {
    container->hide();
    indent->hide();
    grid->setContentsMargins(1, 1, 1, 1);
    flags |= KLdfHideContent;
    setFrameStyle(QFrame::Panel | QFrame::Raised);
  }
  // The open state belongs to the form: later blocks of it open the same way.
  setFieldFlags(form, fieldIndex, flags);
  // The group may grow only while it is open and holds a stretching member. Closed, it would
  // otherwise claim spare height for an empty frame.
  setSizePolicy(QSizePolicy::Preferred, open && !isFixedHeight() ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  updateGeometry();
}

bool KVParamCtrl_VGroup::isFixedHeight() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedHeight()) return false;
  return true;
}

bool KVParamCtrl_VGroup::isFixedWidth() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedWidth()) return false;
  return true;
}

// Closed or empty, the group needs its name line alone. Open, the visible members stack below it:
// with a line height of 16 and members of 20 and 30 the height is 16 + 14 + 50 = 80. The width
// does not depend on the members.
QSize KVParamCtrl_VGroup::sizeHint() const
{
  if ((flags & KLdfHideContent) || !firstChild) return {256, lineHeight + 4};
  int h = lineHeight + 14;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (visible(c)) h += c->sizeHint().height();
  return {256, h};
}

// The same sum as sizeHint(), but over the members' minimum heights, so a stretching member can be
// squeezed down to its own minimum.
QSize KVParamCtrl_VGroup::minimumSizeHint() const
{
  if ((flags & KLdfHideContent) || !firstChild) return {4 * charWidth, lineHeight + 4};
  int h = lineHeight + 14;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (visible(c)) h += c->minimumSizeHint().height();
  return {4 * charWidth, h};
}

// ---------------------------------------------------------------- block

KVParamCtrl* KVParamCtrl_DataBlock::makeControl(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
{
  // A field the form does not yield gives null, like a type without a control, and the constructor
  // skips both.
  const KLDataField* fd = KLDataFormField(f, field);
  if (!fd) return nullptr;
  switch (fd->type) {
  // Whole and real numbers share one control class; the last argument, 1 here and 0 for the two
  // real types below, tells them apart.
  case KLDF_LONG: return new KVParamCtrl_Number(parent, f, block, field, sub, 1);
  case KLDF_OLDDOUBLE:
  case KLDF_FLOAT: return new KVParamCtrl_Number(parent, f, block, field, sub, 0);
  case KLDF_SLIDER:
  case KLDF_FLOATA: return new KVParamCtrl_Slider(parent, f, block, field, sub);
  case KLDF_GEOMETRY: return new KVParamCtrl_Geometry(parent, f, block, field, sub);
  case KLDF_INPUT: return new KVParamCtrl_Input(parent, f, block, field, sub);
  case KLDF_INPUTS: return new KVParamCtrl_Inputs(parent, f, block, field, sub);
  case KLDF_RGBCOLOR: return new KVParamCtrl_Color(parent, f, block, field, sub);
  case KLDF_ANGLE: return new KVParamCtrl_Angle(parent, f, block, field, sub);
  case KLDF_SELECTOR:
  case KLDF_POPUP: return new KVParamCtrl_Selector(parent, f, block, field, sub);
  case KLDF_BOOL: return new KVParamCtrl_Checkbox(parent, f, block, field, sub);
  case KLDF_MEDIA: return new KVParamCtrl_Media(parent, f, block, field, sub);
  case KLDF_TEXT: return new KVParamCtrl_Text(parent, f, block, field, sub);
  case KLDF_BUTTON: return new KVParamCtrl_Button(parent, f, block, field, sub);
  case KLDF_HGROUP: return new KVParamCtrl_HGroup(parent, f, block, field, sub);
  case KLDF_VGROUP: return new KVParamCtrl_VGroup(parent, f, block, field, sub);
  case KLDF_DATASET: return new KVParamCtrl_DataSet(parent, f, block, field, sub);
  case KLDF_LABEL: return new KVParamCtrl_Label(parent, f, block, field, sub);
  case KLDF_RICHTEXT: return new KVParamCtrl_RichText(parent, f, block, field, sub);
  default: return nullptr;
  }
}

// Builds the title row, then the content area, then one control per field element in form order.
// Controls are linked into the child list as they are made, and a group takes its members out of
// that list at once. A group field must therefore come after the fields it lists: an item naming a
// later field finds no control and is passed over.
KVParamCtrl_DataBlock::KVParamCtrl_DataBlock(QWidget* parent, KLDataForm* f, void* block) : KVParamCtrl(parent)
{
  fieldType = -1;
  form = f;
  valueBlock = block;
  collapsible = 1;
  setBackground(this, blockBackground());

  grid = new QGridLayout(this);
  grid->setContentsMargins(4, 4, 4, 4);

  icon = new KLDragPlace(this);
  icon->setObjectName(QStringLiteral("KLDragPlace"));
  icon->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setBackground(icon, kIconBackground);
  icon->setMinimumSize(5, 5);
  icon->setFixedSize(20, 16);
  icon->setPixmap(QPixmap(kCurveXpm));
  icon->setAlignment(Qt::AlignCenter);
  icon->setToolTip(tr("Effect icon. Drag it to copy effect settings"));

  title = new QLabel(this);
  title->setObjectName(QStringLiteral("BlockName"));
  title->setIndent(4);
  title->setFont(boldControlFont());
  title->setFixedHeight(lineHeight + 2);
  title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setBackground(title, blockBackground());
  grid->addWidget(icon, 0, 0);
  grid->addWidget(title, 0, 1);
  icon->show();
  title->show();

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  grid->addLayout(buttons, 0, 2);
  curveButton = new QToolButton(this);
  curveButton->setFixedSize(16, 16);
  setBackground(curveButton, kButtonBackground);
  curveButton->setCheckable(true);
  curveButton->setIcon(QPixmap(kCurveXpm));
  curveButton->setToolTip(tr("Shows / hides effect parameters curves"));
  connect(curveButton, &QToolButton::toggled, this, &KVParamCtrl_DataBlock::curveButtonToggled);
  curveButton->hide();
  closeButton = new QToolButton(this);
  closeButton->setFixedSize(16, 16);
  setBackground(closeButton, kButtonBackground);
  closeButton->setIcon(QPixmap(kCrossXpm));
  closeButton->setToolTip(tr("Removes effect parameters from window"));
  connect(closeButton, &QToolButton::clicked, this, &KVParamCtrl_DataBlock::closeButtonClicked);
  buttons->addWidget(curveButton);
  buttons->addWidget(closeButton);
  closeButton->show();

  content = new QWidget(this);
  setBackground(content, blockBackground());
  grid->addWidget(content, 1, 0, 1, 3);
  // No spacing between controls: sizeHint() adds up their heights without allowing for gaps.
  contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  auto* spacer = new QLabel(content);
  spacer->setFixedHeight(2);
  setBackground(spacer, blockBackground());
  contentLayout->addWidget(spacer);
  // The bare control is already shown: children added after it show themselves.
  spacer->show();
  content->show();

  int widest = 0;
  const int fields = form ? int(form->fieldCount) : 0;
  for (int m = 0; m < fields; ++m) {
    const KLDataField* fd = KLDataFormField(form, m);
    const bool dataset = fd->type == KLDF_DATASET;
    for (uint32_t s = 0; s < fd->count; ++s) {
      // A field with a count of 3 gives controls for elements 0, 1 and 2. A Dataset gets -1
      // instead, as its control stands for the whole field and numbers its rows itself.
      KVParamCtrl* c = makeControl(content, form, valueBlock, m, dataset ? -1 : int(s));
      if (!c) continue;
      connect(c, &KVParamCtrl::dataChanged, this, &KVParamCtrl::dataWasChanged);
      // controlWasOpen() is virtual, so the block's own version runs, which also shows or hides
      // the curve before it passes the signal on.
      connect(c, &KVParamCtrl::controlOpen, this, &KVParamCtrl::controlWasOpen);
      connect(c, &KVParamCtrl::requestObjectTrack, this, &KVParamCtrl::objectTrackRequested);
      connect(c, &KVParamCtrl::timeChanged, this, &KVParamCtrl::timeWasChanged);
      contentLayout->addWidget(c);
      appendChild(c);
      widest = std::max(widest, nameWidthHint(c));
      // The group must already be in the child list, and the controls before it too, since
      // takeMembers() searches that list.
      if (fd->type == KLDF_VGROUP || fd->type == KLDF_HGROUP) takeMembers(c);
      // A Dataset control is built without rows; they come from the stored data here, after the
      // signals are connected.
      if (fd->type == KLDF_DATASET) c->rebuild();
    }
  }
  // Only controls still directly in the block are aligned here; a vertical group has aligned its
  // own members. The width still counts the names of controls that a group has taken since they
  // were measured.
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) fixNameWidth(c, widest);
  updatePolicy();
}

// Moves the controls named by the group field's items from the block into the group, in item
// order. The constructor passes just the two group types, so one of the casts succeeds and the
// else branch can use hgroup without a test.
void KVParamCtrl_DataBlock::takeMembers(KVParamCtrl* group)
{
  auto* vgroup = qobject_cast<KVParamCtrl_VGroup*>(group);
  auto* hgroup = qobject_cast<KVParamCtrl_HGroup*>(group);
  const KLDataField* fd = KLDataFormField(form, group->fieldIndex);
  for (const KLDataItem* item = fd ? fd->items : nullptr; item; item = item->next) {
    // An item's value is the field index of a member. The search takes the first control of that
    // field still in the block, so a field with two elements needs two items naming it to move
    // both.
    KVParamCtrl* member = firstChild;
    while (member && member->fieldIndex != item->value) member = member->nextSibling;
    // An item that names no remaining control, or the group itself, is skipped; a group put into
    // its own container would break the widget tree.
    if (!member || member == group) continue;
    // Unlink from the block's list.
    if (member->prevSibling) member->prevSibling->nextSibling = member->nextSibling;
    else firstChild = member->nextSibling;
    // Both neighbours, or the list head, now bypass the member, so it can join the group's list
    // without staying in the block's.
    if (member->nextSibling) member->nextSibling->prevSibling = member->prevSibling;
    contentLayout->removeWidget(member);
    group->appendChild(member);
    // Has to be read before setParent(), which hides the widget and would lose the answer.
    const bool shown = !member->isHidden();
    if (vgroup) {
      member->setParent(vgroup->container);
      member->move(0, 0);
      vgroup->members->addWidget(member);
    } else {
      member->setParent(hgroup);
      member->move(0, 0);
      hgroup->members->addWidget(member);
      member->flatten();
    }
    // Reparenting hides a widget; the member keeps what its flags said.
    if (shown) member->show();
  }
  if (vgroup) {
    // The names line up within the group, independently of the column the block computes for its
    // own controls.
    int widest = 0;
    for (KVParamCtrl* c = group->firstChild; c; c = c->nextSibling) widest = std::max(widest, nameWidthHint(c));
    for (KVParamCtrl* c = group->firstChild; c; c = c->nextSibling) fixNameWidth(c, widest);
    // Run again with the state unchanged: the size policy set in the group's constructor was
    // worked out without members.
    vgroup->setOpen(!(vgroup->flags & KLdfHideContent));
  }
  // Members of fixed width stay left-aligned.
  if (hgroup && hgroup->isFixedWidth()) hgroup->members->addStretch();
}

// The block may stretch when it is open and at least one visible control stretches. Otherwise its
// height is fixed at the hint. Call this after anything that changes the open state or the
// children.
void KVParamCtrl_DataBlock::updatePolicy()
{
  bool preferred = false;
  if (!(flags & KLdfHideContent))
    for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
      if (visible(c) && stretches(c)) preferred = true;
  setSizePolicy(QSizePolicy::Preferred, preferred ? QSizePolicy::Preferred : QSizePolicy::Fixed);
  updateGeometry();
}

// The children update first, then the block reads its font and colour anew from the preferences.
// The icon and the buttons have constant colours and need no update.
void KVParamCtrl_DataBlock::lookUpdate()
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->lookUpdate();
  title->setFont(boldControlFont());
  setBackground(this, blockBackground());
  setBackground(title, blockBackground());
  setBackground(content, blockBackground());
}

void KVParamCtrl_DataBlock::setOpen(bool open)
{
  // A block that cannot collapse ignores closing as well as opening; there a mouse press starts a
  // move instead.
  if (!collapsible) return;
  KVParamCtrl::setOpen(open);
  content->setVisible(open);
  // Comes after the state change because the policy depends on the hide flag and on the content.
  updatePolicy();
}

bool KVParamCtrl_DataBlock::isFixedHeight() const
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (!c->isFixedHeight()) return false;
  return true;
}

// The widest visible control sets the width and the heights add up. With a line height of 16 and
// controls of 20 and 40, the height is 16 + 12 + 60 = 88, or 6 + 60 = 66 when the title is hidden.
QSize KVParamCtrl_DataBlock::sizeHint() const
{
  if ((flags & KLdfHideContent) || !firstChild) return {4 * charWidth, lineHeight + 10};
  int w = 4 * charWidth;
  int h = visible(title) ? lineHeight + 12 : 6;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) {
    if (!visible(c)) continue;
    const QSize s = c->sizeHint();
    w = std::max(w, s.width());
    h += s.height();
  }
  return {w, h};
}

QSize KVParamCtrl_DataBlock::minimumSizeHint() const { return {3 * charWidth, lineHeight + 4}; }

void KVParamCtrl_DataBlock::closeButtonClicked() { emit wantsToBeClosed(this); }

void KVParamCtrl_DataBlock::curveButtonToggled(bool on) { emit wantsToBeCurved(this, on ? 1 : 0); }

// Opening a control shows its curve in the model and closing it hides the curve. Without a form or
// a value block there is no curve to look up, so null is passed on, and the signal still goes out.
void KVParamCtrl_DataBlock::controlWasOpen(int open, DForm* f, void* block, int field, int sub)
{
  setCurveHidden(f && block ? KLDataCurve(f, static_cast<KLDataBlock*>(block), field, sub) : nullptr, !open);
  emit controlOpen(open, f, block, field, sub);
}

void KVParamCtrl_DataBlock::mousePressEvent(QMouseEvent* e)
{
  if (collapsible) {
    // The hide flag is set while the block is closed, so passing it as the new open state toggles
    // the block.
    if (e->button() == Qt::LeftButton) setOpen(flags & KLdfHideContent);
    return;
  }
  moving = 1;
  // Global coordinates, because the block itself may move under the mouse and positions relative
  // to it would shift along.
  pressX = e->globalPosition().toPoint().x();
  pressY = e->globalPosition().toPoint().y();
  // Phase 0 announces the start of a move with no offset; phase 1 in mouseMoveEvent() carries the
  // offsets.
  emit wantsToBeMoved(this, 0, 0, 0);
}

void KVParamCtrl_DataBlock::mouseMoveEvent(QMouseEvent* e)
{
  // A receiver that moves widgets or runs events inside the signal can cause another mouse move
  // before it returns. The guard drops that nested move.
  if (!moving || moveGuard) return;
  moveGuard = 1;
  const QPoint at = e->globalPosition().toPoint();
  // The offset counts from the press, not from the last event: pressed at x 100, moves to 130 and
  // then 125 report 30 and then 25. A receiver must add it to the starting position.
  emit wantsToBeMoved(this, 1, at.x() - pressX, at.y() - pressY);
  moveGuard = 0;
}

void KVParamCtrl_DataBlock::mouseReleaseEvent(QMouseEvent* e)
{
  // No signal marks the end of a move; later mouse moves are just ignored until the next press.
  moving = 0;
  QFrame::mouseReleaseEvent(e);
}
