// The parameter control base class and its three labels.
#include "klparamctrl_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "host/klwidgetfacade.h"
#include "klctrlrules.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>

namespace {

QFont controlFont() { return KLPrefsFont(KL_FONT_EFFECTS_NAME); }
QColor controlBackground() { return KLPrefsColor(KL_COLOR_PARAM_CONTROL); }

// Without automatic filling a child widget would show its parent's background, and the colour set
// here would have no effect.
void setBackground(QWidget* w, const QColor& c)
{
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

// The look every label takes: the control font and background.
void look(QWidget* w)
{
  w->setFont(controlFont());
  setBackground(w, controlBackground());
}

const QColor kValueBackground(180, 182, 188);
const QColor kDisabledText(96, 96, 96);

} // namespace

// ---------------------------------------------------------------- labels

KVParamCtrlName::KVParamCtrlName(KVParamCtrl* o, QWidget* parent) : QLabel(parent), owner(o)
{
  setObjectName(QStringLiteral("KVParamCtrlName"));
  setIndent(4);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  look(this);
}

void KVParamCtrlName::lookUpdate() { look(this); }

// The height comes from the owner's lineHeight rather than the label's own font, so the name,
// value and area labels ask for the same height. The owner's measure must run before the hint is
// of use.
QSize KVParamCtrlName::sizeHint() const
{
  return {fontMetrics().horizontalAdvance(text()) + 16, owner->lineHeight + 2};
}

KVParamCtrlValue::KVParamCtrlValue(KVParamCtrl* o, QWidget* parent) : QFrame(parent), owner(o)
{
  setObjectName(QStringLiteral("KVParamCtrlValue"));
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
  look(this);
}

void KVParamCtrlValue::lookUpdate() { look(this); }

void KVParamCtrlValue::setText(const QString& text)
{
  m_text = text;
  // A new text changes the size hint, so the layout has to ask for it again; update alone would
  // repaint within the old width.
  updateGeometry();
  update();
}

QSize KVParamCtrlValue::sizeHint() const
{
  const int tw = fontMetrics().horizontalAdvance(m_text);
  // Unflattened, the box is never narrower than three of the widest characters, so short values
  // keep a common width. With charWidth 10, a text 15 wide asks for 30, and flattened for only 19.
  const int w = owner->flattened ? tw + 4 : std::max(tw + 8, 3 * owner->charWidth);
  return {w, owner->lineHeight + 2};
}

void KVParamCtrlValue::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  // The label only holds the text and the hover and press state; the owner chooses the colours and
  // draws.
  owner->paintValue(&p);
}

void KVParamCtrlValue::enterEvent(QEnterEvent*)
{
  hovered = true;
  update();
}

void KVParamCtrlValue::leaveEvent(QEvent*)
{
  hovered = false;
  update();
}

void KVParamCtrlValue::mousePressEvent(QMouseEvent* e)
{
  // The active colours show for as long as the control handles the press
  // (a value dialog opened from here is modal).
  pressed = true;
  // repaint draws at once. An update would wait for the event loop, and a quickly handled press
  // would be over before the active colours appeared. The label must still exist when valuePressed
  // returns, because pressed is written afterwards.
  repaint();
  owner->valuePressed(e);
  pressed = false;
  repaint();
}

void KVParamCtrlValue::mouseReleaseEvent(QMouseEvent* e) { owner->valueReleased(e); }

KVParamCtrlArea::KVParamCtrlArea(KVParamCtrl* o, QWidget* parent) : QFrame(parent), owner(o)
{
  setObjectName(QStringLiteral("KVParamCtrlArea"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  look(this);
}

void KVParamCtrlArea::lookUpdate() { look(this); }

QSize KVParamCtrlArea::sizeHint() const { return {3 * owner->charWidth, owner->lineHeight + 2}; }

void KVParamCtrlArea::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  owner->paintArea(&p);
}

void KVParamCtrlArea::mousePressEvent(QMouseEvent* e)
{
  // The state is set before the owner is called, so areaPressed already sees the button as held.
  // Other buttons leave both states alone.
  if (e->button() == Qt::LeftButton) leftState = 1;
  else if (e->button() == Qt::RightButton) rightState = 1;
  owner->areaPressed(e);
}

void KVParamCtrlArea::mouseMoveEvent(QMouseEvent* e) { owner->areaMoved(e); }

void KVParamCtrlArea::mouseReleaseEvent(QMouseEvent* e)
{
  // A button's state is 1 while held, -1 while the owner handles its release and 0 afterwards, so
  // areaReleased can tell which button is ending. The label must outlive that call, since the
  // state is written after it.
  int* state = e->button() == Qt::LeftButton ? &leftState : e->button() == Qt::RightButton ? &rightState : nullptr;
  if (state) *state = -1;
  owner->areaReleased(e);
  if (state) *state = 0;
}

// ---------------------------------------------------------------- control

KVParamCtrl::KVParamCtrl(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("KVParamCtrl"));
  look(this);
  measure();
  show();
}

// Builds the row of name, value and area, then takes the label, help text and flags from the
// form's field. Font, metrics and open state depend on one another, so their order below matters.
KVParamCtrl::KVParamCtrl(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : QFrame(parent), form(f), valueBlock(block), collapsible(1)
{
  setObjectName(QStringLiteral("KVParamCtrl"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  nameLabel = new KVParamCtrlName(this, this);
  valueLabel = new KVParamCtrlValue(this, this);
  area = new KVParamCtrlArea(this, this);
  grid->addWidget(nameLabel, 0, 0);
  grid->addWidget(valueLabel, 0, 1);
  grid->addWidget(area, 0, 2);

  const KLDataField* fd = form ? KLDataFormField(form, field) : nullptr;
  // A negative index or a form without that field skips this block, and the control then stays
  // without a field, a label text or a curve.
  if (field >= 0 && fd) {
    fieldIndex = field;
    fieldType = int(fd->type);
    const char16_t* label = KLDataFieldLabel(form, field);
    nameLabel->setText(label ? QString::fromUtf16(label) : QString());
    subIndex = sub;
    const char16_t* help = KLDataFieldHelpText(form, field);
    if (help && *help) setToolTip(QString::fromUtf16(help));
    flags = fd->flags;
    if (flags & KLdfHideName) nameLabel->hide();
  }
  // Text fields keep the font they inherit. The font has to be settled before measure, whose line
  // height sets the name label's height further down.
  if (fieldType != KLDF_TEXT) setFont(controlFont());
  measure();
  setBackground(this, controlBackground());
  grid->setContentsMargins(1, 1, 1, 1);

  KLCurve* curve = form && block && fieldIndex >= 0
                       ? KLDataCurve(form, static_cast<KLDataBlock*>(block), fieldIndex, subIndex)
                       : nullptr;
  // The curve's hidden flag decides the initial state, so a control reopens as it was left.
  // setOpen also sets the frame and the content flag; a control without a curve only gets the
  // raised frame.
  if (curve) setOpen(!(curve->flags & KL_CURVE_HIDDEN));
  else setFrameStyle(QFrame::Panel | QFrame::Raised);

  nameLabel->setFixedHeight(lineHeight + 2);
  if (flags & KLdfHide) hide();
  else show();
}

// Reads the current font, so it must run again after each font change; the labels' size hints and
// the control's own depend on both numbers.
void KVParamCtrl::measure()
{
  const QFontMetrics fm(font());
  lineHeight = fm.lineSpacing();
  charWidth = fm.maxWidth();
}

// Links the child at the end, so walks over the children follow the order of adding. The child
// must not be in another list, because its former neighbours are not relinked. Qt parent and
// layout are not touched.
void KVParamCtrl::appendChild(KVParamCtrl* child)
{
  child->parentCtrl = this;
  child->nextSibling = nullptr;
  KVParamCtrl* last = firstChild;
  while (last && last->nextSibling) last = last->nextSibling;
  child->prevSibling = last;
  if (last) last->nextSibling = child;
  else firstChild = child;
}

QString KVParamCtrl::name() const { return nameLabel ? nameLabel->text() : QString(); }

// The base control has no items and answers -1; the facade's controlAddItem returns this answer to
// its caller.
int KVParamCtrl::query(const char*, int32_t) { return -1; }

void KVParamCtrl::refresh()
{
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->refresh();
}

void KVParamCtrl::lookUpdate()
{
  // Inside a block or a group the block reaches its direct children itself.
  if (!parentCtrl)
    for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->lookUpdate();
  // The font is set before measure, and measure runs before the labels update, so that their new
  // size hints use the new line height.
  if (fieldType != KLDF_TEXT) setFont(controlFont());
  setBackground(this, controlBackground());
  measure();
  if (nameLabel) nameLabel->lookUpdate();
  if (valueLabel) valueLabel->lookUpdate();
  if (area) area->lookUpdate();
}

// Open means that KLdfHideContent is clear and the frame sunken; closed is the reverse. The state
// is also passed to setCurveHidden, and controlOpen is sent even when nothing changed. Controls
// that are not collapsible ignore the call.
void KVParamCtrl::setOpen(bool open)
{
  if (!collapsible) return;
  KLCurve* curve = form && valueBlock && fieldIndex >= 0
                       ? KLDataCurve(form, static_cast<KLDataBlock*>(valueBlock), fieldIndex, subIndex)
                       : nullptr;
  if (open) {
    flags &= ~uint32_t(KLdfHideContent);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
  } else {
    flags |= KLdfHideContent;
    setFrameStyle(QFrame::Panel | QFrame::Raised);
  }
  setCurveHidden(curve, !open);
  emit controlOpen(open ? 1 : 0, form, valueBlock, fieldIndex, subIndex);
}

// Searches depth first, starting with this control. Block, field and sub-index must all match, and
// the first hit in child order wins.
KVParamCtrl* KVParamCtrl::findControl(void* block, int field, int sub)
{
  if (valueBlock == block && fieldIndex == field && subIndex == sub) return this;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (KVParamCtrl* hit = c->findControl(block, field, sub)) return hit;
  return nullptr;
}

// Children receive the same block, because findControl compares each control's own pointer.
// Nothing is redrawn or refreshed here.
void KVParamCtrl::setValueBlock(void* block)
{
  valueBlock = block;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->setValueBlock(block);
}

void KVParamCtrl::flatten()
{
  flattened = 1;
  // A collapsible control keeps its frame, since raised or sunken is how it shows whether it is
  // open.
  if (!collapsible) {
    setFrameStyle(QFrame::NoFrame);
    if (grid) grid->setContentsMargins(0, 0, 0, 0);
  }
  // The value label's hint is narrower once flattened is set, so the layout must ask again.
  if (valueLabel) valueLabel->updateGeometry();
}

void KVParamCtrl::paintValue(QPainter* p)
{
  QWidget* label = valueLabel;
  if (!label) return;
  const QColor background = (flags & KLdfFlatten) ? palette().color(QPalette::Window) : kValueBackground;
  const QColor hover = background.lighter(120);
  QColor fill, text;
  // A press takes precedence over the disabled look, and that over hovering, so a disabled control
  // does not light up under the mouse.
  if (valueLabel->pressed) {
    fill = KLPrefsColor(KL_COLOR_EFFECTS_VALUE_ACTIVE);
    text = KLPrefsColor(KL_COLOR_EFFECTS_VALUE_ACTIVE_TEXT);
  } else if (!isEnabled()) {
    fill = palette().color(QPalette::Window);
    text = kDisabledText;
  } else {
    fill = valueLabel->hovered ? hover : background;
    text = KLPrefsColor(KL_COLOR_EFFECTS_VALUE_TEXT);
  }
  p->fillRect(label->rect(), fill);
  p->setPen(text);
  p->setFont(label->font());
  p->drawText(label->rect(), Qt::AlignCenter, valueLabel->text());
}

QSize KVParamCtrl::sizeHint() const { return {3 * charWidth, lineHeight + 4}; }

// Passes the time down to the children without sending timeChanged, so a time set from outside is
// not reported back as a change made here.
void KVParamCtrl::setTime(double t)
{
  time = t;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->setTime(t);
}

// This and the next three methods send the signal on with unchanged arguments, so a control
// connected to a nested one's signals can pass them outward.
void KVParamCtrl::dataWasChanged(int f, DForm* df, void* block, int field, int sub)
{
  emit dataChanged(f, df, block, field, sub);
}

void KVParamCtrl::controlWasOpen(int open, DForm* df, void* block, int field, int sub)
{
  emit controlOpen(open, df, block, field, sub);
}

void KVParamCtrl::timeWasChanged(double t) { emit timeChanged(t); }

void KVParamCtrl::objectTrackRequested(KLTrack** track) { emit requestObjectTrack(track); }

void KVParamCtrl::mousePressEvent(QMouseEvent* e)
{
  // The flag is set while the control is closed, so passing it as the new open state toggles:
  // closed becomes open and open becomes closed.
  if (e->button() == Qt::LeftButton) setOpen(flags & KLdfHideContent);
  QFrame::mousePressEvent(e);
}

void KVParamCtrl::reflow()
{
  // A flattened member of a horizontal group: the group re-flows around it.
  if (!flattened || !parentCtrl) return;
  // The control's own layout is brought up to date first, so that the size the group then asks for
  // already counts labels that were just shown or hidden.
  if (layout()) layout()->activate();
  updateGeometry();
}

void KVParamCtrl::showEvent(QShowEvent* e)
{
  QFrame::showEvent(e);
  reflow();
}

void KVParamCtrl::hideEvent(QHideEvent* e)
{
  QFrame::hideEvent(e);
  reflow();
}

// ---------------------------------------------------------------- facade

namespace {

// The handle is read as a QWidget pointer before it is widened to QObject, because QWidget has
// more than one base class. A widget of another class gives null.
KVParamCtrl* ctrl(void* p) { return qobject_cast<KVParamCtrl*>(static_cast<QObject*>(static_cast<QWidget*>(p))); }

void* findOnWindow(void* window, int field, int element)
{
  KVParamCtrl* block = window ? ctrl(window) : nullptr;
  if (!block) return nullptr;
  // The search uses the window's own block, so only controls showing that block are found. If
  // element 0 has no control, the field is tried again with -1; a missing element 2 simply gives
  // null.
  KVParamCtrl* hit = block->findControl(block->valueBlock, field, element);
  // Element 0 also names a control of the whole field (a Dataset).
  if (!hit && element == 0) hit = block->findControl(block->valueBlock, field, -1);
  return hit;
}

} // namespace

void KVParamCtrlInstallFacade()
{
  // Starts from the table now in place and replaces only the entries set below, so the others keep
  // their functions.
  KLWidgetFacade f = KLWidgets();
  f.findControl = findOnWindow;
  // This and the following entries use the cast result without a test, so callers must pass a real
  // control and check the result of findControl for null first.
  f.controlRefresh = [](void* c) { ctrl(c)->refresh(); };
  f.controlRebuild = [](void* c) { ctrl(c)->rebuild(); };
  f.controlAddItem = [](void* c, const char* text, int32_t value) { return ctrl(c)->query(text, value); };
  f.controlEnable = [](void* c, int on) { ctrl(c)->setEnabled(on != 0); };
  f.controlShow = [](void* c, int on) { ctrl(c)->setVisible(on != 0); };
  KLWidgetFacadeInstall(&f);
}
