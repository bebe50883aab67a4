// The Number, Slider, Colour, Angle, Selector, Checkbox, Text and RichText
// parameter controls.
#include "klvaluectrls_gui.h"

#include "shell/klfacade.h"
#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "klchoosefloatdlg_gui.h"
#include "klnumber_gui.h"
#include "klpolydia_gui.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTextEdit>

#include <cmath>
#include <memory>
#include <new>

namespace {

// These controls show and edit one field of a data block through the KLData calls. refresh reads
// the field into the widgets; a user's edit is stored first and then announced with dataChanged,
// so a receiver already reads the new value. Slider, Colour and Angle build on KVAnimatedCtrl,
// which adds a curve editor below the row and writes at the control's current time. A control can
// stand without form, block or field, so data access is guarded by checks for them. Loading a
// stored value must not count as an edit, hence the blocked signals and the quiet flag.
QColor lineColour() { return KLPrefsColor(KL_COLOR_EFFECTS_LINE); }
QColor activeColour() { return KLPrefsColor(KL_COLOR_EFFECTS_VALUE_ACTIVE); }
QColor valueTextColour() { return KLPrefsColor(KL_COLOR_EFFECTS_VALUE_TEXT); }
QColor controlBackground() { return KLPrefsColor(KL_COLOR_PARAM_CONTROL); }

// Plain widgets fill themselves with the Window colour and text views with Base, so both are set.
// Without autoFillBackground a plain widget would let its parent show through.
void setErase(QWidget* w, const QColor& c)
{
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  p.setColor(QPalette::Base, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QColor defaultColorAsk(const QColor& initial, QWidget* parent) { return QColorDialog::getColor(initial, parent); }
KLColorAsk g_colorAsk = defaultColorAsk;

KLDataBlock* blockOf(void* b) { return static_cast<KLDataBlock*>(b); }

// Truncates and does not round: 0.5 gives int(127.5) = 127. Values below 0 or above 1 end at 0 or
// 255.
int toByte(double c) { return std::clamp(int(c * 255.0), 0, 255); }

} // namespace

// Null puts the standard dialog back, so g_colorAsk can be called without a check. The setting is
// shared by all colour controls.
void KLParamSetColorAsk(KLColorAsk ask) { g_colorAsk = ask ? ask : defaultColorAsk; }

// ---------------------------------------------------------------- animated

KVAnimatedCtrl::KVAnimatedCtrl(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  // The curve editor sits right below the value row: its 64 pixels are all
  // the control grows by when it opens.
  grid->setVerticalSpacing(0);
}

// Looked up anew on each call because the block can be exchanged. The result can be null, so
// callers test it before they touch the editor's curve settings.
KLCurve* KVAnimatedCtrl::curve() const
{
  return form && valueBlock && fieldIndex >= 0 ? KLDataCurve(form, blockOf(valueBlock), fieldIndex, subIndex) : nullptr;
}

// Derived constructors call this before setOpen, which does nothing while there is no editor. The
// callback receives this control as its owner; without a callback the owner is null too.
void KVAnimatedCtrl::hostCurveEditor(const char* kind, PolyEditCallback callback)
{
  curveEditor = new Polydia(this);
  curveEditor->setStatusLine(0);
  curveEditor->showValueLabels(0);
  curveEditor->showTimeLabels(0);
  curveEditor->setMinimumHeight(64);
  setErase(curveEditor, KLPrefsColor(KL_COLOR_EFFECTS_BACKGROUND).darker(115));
  grid->addWidget(curveEditor, 1, 0, 1, 3);
  if (KLCurve* c = curve()) curveEditor->addParameterCurves(c, name(), "RelTime", kind, callback, callback ? this : nullptr);
  connect(curveEditor, &Polydia::ItemsChanged, this, &KVAnimatedCtrl::OnItemsEdit);
  connect(curveEditor, &Polydia::EndOfEditing, this, &KVAnimatedCtrl::OnEditComplete);
  connect(curveEditor, &Polydia::TimeSignal, this, &KVParamCtrl::timeWasChanged);
}

void KVAnimatedCtrl::fixHeight() { setFixedHeight(minimumSizeHint().height()); }

void KVAnimatedCtrl::setOpen(bool o)
{
  if (!curveEditor) return;
  if (KLCurve* c = curve()) curveEditor->edit.setCurveVisible(c, o ? 1 : 0);
  // open is set before the height is fixed, because the size hints of the derived controls add 64
  // pixels for an open editor.
  open = o;
  curveEditor->setVisible(o);
  fixHeight();
  KVParamCtrl::setOpen(o);
}

void KVAnimatedCtrl::setValueBlock(void* block)
{
  // The old curve must be fetched before the base class takes the new block, since curve() looks
  // through valueBlock. The editor needs both to swap one for the other.
  KLCurve* old = curve();
  KVParamCtrl::setValueBlock(block);
  if (curveEditor && old) curveEditor->edit.replaceCurve(old, curve());
}

void KVAnimatedCtrl::setTime(double t)
{
  // The time is stored first because refresh reads the field's value at it.
  time = t;
  refresh();
  if (curveEditor) curveEditor->setTime(t);
}

void KVAnimatedCtrl::OnItemsEdit()
{
  // The edit comes from the curve editor itself, so refresh must not call updateCurves on it. The
  // flag stays set while the signal runs, which also covers receivers that call refresh on this
  // control.
  quiet = true;
  refresh();
  emit dataChanged(5, form, valueBlock, fieldIndex, subIndex);
  quiet = false;
}

void KVAnimatedCtrl::OnEditComplete(QString)
{
  quiet = true;
  refresh();
  emit dataChanged(21, form, valueBlock, fieldIndex, subIndex);
  quiet = false;
}

// values has three entries for colours; the slider and the angle fill the first and pass 0 for the
// rest. Returns 0 when there is no field to write to.
int KVAnimatedCtrl::writeAtTime(const double values[3])
{
  if (!form || !valueBlock || fieldIndex < 0) return 0;
  return writeValueAtTime(form, blockOf(valueBlock), fieldIndex, subIndex, time, values);
}

int KVAnimatedCtrl::runPlaced(QDialog* dialog)
{
  // A control that has deleted its value label uses itself as the anchor.
  QWidget* label = valueLabel ? static_cast<QWidget*>(valueLabel) : this;
  const QPoint top = label->mapToGlobal(QPoint(0, 0));
  const QRect labelRect(top, label->size());
  const int controlX = mapToGlobal(QPoint(x(), 0)).x();
  QScreen* screen = label->screen() ? label->screen() : QGuiApplication::primaryScreen();
  const int desktop = screen ? screen->geometry().height() : INT_MAX;
  // The dialog takes its final size first, because its height goes into the choice of position.
  // Without a screen INT_MAX stands in for the desktop's height.
  dialog->adjustSize();
  dialog->move(valueDialogPos(controlX, labelRect, dialog->height(), desktop));
  return dialog->exec() == QDialog::Accepted ? 1 : 0;
}

// ---------------------------------------------------------------- slider

namespace {

int sliderEdit(void* owner, double* values)
{
  auto* s = static_cast<KVParamCtrl_Slider*>(owner);
  // The curve holds fractions of the field's limits while the dialog shows field units. With
  // limits 0..200 a stored 0.25 opens as 50, and an entered 80 goes back as 0.4. With a span of 0
  // the fraction cannot be computed and stays as it was.
  const double span = s->maximum - s->minimum;
  double v = s->minimum + values[0] * span;
  const int ok = s->runValueDialog(&v, false);
  if (ok && span != 0) values[0] = (v - s->minimum) / span;
  return ok;
}

} // namespace

KVParamCtrl_Slider::KVParamCtrl_Slider(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVAnimatedCtrl(parent, f, block, field, sub)
{
  auto tr = [](const char* s) { return QCoreApplication::translate("KVParamCtrl_Slider", s); };
  fieldName = name();
  caption = tr("Edit '") + fieldName + tr("' value");
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  // The field is read before the curve is set up, because the ranges and limits given to the
  // editor below come from it.
  readField();
  hostCurveEditor("AsIs", sliderEdit);
  if (KLCurve* c = curve()) {
    curveEditor->edit.setCurveColor(c, QColor(128, 0, 0));
    curveEditor->edit.setCurveRanges(c, 0, 1.0, minimum, maximum);
    curveEditor->edit.setCurveLimits(c, rangeLow, rangeHigh);
    // The curve's own flag decides whether the editor starts open; without a curve it stays
    // closed.
    setOpen(!(c->flags & KL_CURVE_HIDDEN));
  } else {
    setOpen(false);
  }
  refresh();
  measureRange();
  setMinimumSize(minimumSizeHint());
  fixHeight();
}

// minimum and maximum are the field's limits, while rangeLow and rangeHigh are the ends of the
// visible track and belong to the curve in the block. Without a block the track keeps the ends it
// had.
void KVParamCtrl_Slider::readField()
{
  if (!form || fieldIndex < 0) return;
  clampsMax = KLDataFieldHasMax(form, fieldIndex);
  clampsMin = KLDataFieldHasMin(form, fieldIndex);
  KLDataFieldLimits(form, fieldIndex, &minimum, &maximum);
  if (valueBlock) KLDataCurveRange(form, blockOf(valueBlock), fieldIndex, subIndex, &rangeLow, &rangeHigh);
}

QSize KVParamCtrl_Slider::sizeHint() const { return {3 * charWidth, lineHeight + 4 + (open ? 64 : 0)}; }

// The label gets a fixed width from the wider end text plus 8 pixels, so the track does not shift
// while the value changes. It has to run again after a change of font or range, because track()
// and paintArea both place things by these widths.
void KVParamCtrl_Slider::measureRange()
{
  const QFontMetrics fm(font());
  lowWidth = fm.horizontalAdvance(sliderValueText(rangeLow, digits));
  highWidth = fm.horizontalAdvance(sliderValueText(rangeHigh, digits));
  labelWidth = std::max(lowWidth, highWidth) + 8;
  valueLabel->setFixedWidth(labelWidth);
}

void KVParamCtrl_Slider::lookUpdate()
{
  KVParamCtrl::lookUpdate();
  measureRange();
  area->update();
}

// Mouse handling and painting both take their geometry from here, so a click is measured on the
// same track that is drawn. The width less one matches W in paintArea.
SliderTrack KVParamCtrl_Slider::track() const
{
  SliderTrack t;
  t.lowWidth = lowWidth;
  t.highWidth = highWidth;
  t.areaWidth = area->width() - 1;
  t.rangeLow = rangeLow;
  t.rangeHigh = rangeHigh;
  t.step = step;
  return t;
}

void KVParamCtrl_Slider::refresh()
{
  if (form && valueBlock && fieldIndex >= 0) {
    double v[3] = {0, 0, 0};
    if (!KLDataGetValue(form, blockOf(valueBlock), fieldIndex, subIndex, time, v)) return;
    // The comparison is with the painted value, not with value: applyMouse has already stored the
    // new number in value, and comparing with that would skip the label and the repaint.
    if (v[0] == paintedValue) return;
    value = v[0];
    readField();
  }
  valueLabel->setText(sliderValueText(value, digits));
  area->update();
  if (!quiet && curveEditor) curveEditor->updateCurves();
}

void KVParamCtrl_Slider::report(int f)
{
  // Without a field there is no data to announce, so the slider works as a plain value control:
  // valueChanged goes out, and just for reports that carry the Changed bit. A release, for
  // instance, sends 4 and reaches listeners only if that bit is in it.
  if (fieldIndex < 0) {
    if (f & Changed) emit valueChanged(value);
    return;
  }
  emit dataChanged(f, form, valueBlock, fieldIndex, subIndex);
}

void KVParamCtrl_Slider::applyMouse(QMouseEvent* e, bool drag, int f)
{
  // buttons() gives the buttons held down, which a move event also carries; button() is empty for
  // moves.
  const bool left = e->buttons() & Qt::LeftButton;
  const bool right = e->buttons() & Qt::RightButton;
  const double v = track().valueAt(value, int(e->position().x()), left, right, drag);
  // An unchanged value is neither written nor reported, so moving within one step stays silent.
  // Otherwise the value is written before the report, and the display follows last.
  if (v == value) return;
  value = v;
  const double values[3] = {v, 0, 0};
  writeAtTime(values);
  report(f);
  refresh();
}

void KVParamCtrl_Slider::areaPressed(QMouseEvent* e) { applyMouse(e, false, 3); }

void KVParamCtrl_Slider::areaMoved(QMouseEvent* e)
{
  if (e->buttons() & Qt::LeftButton) applyMouse(e, true, 1);
}

void KVParamCtrl_Slider::areaReleased(QMouseEvent* e)
{
  if (e->button() != Qt::LeftButton) return;
  // The release is reported even when the drag changed nothing, so a receiver sees an end for each
  // left press.
  report(4);
  emit edititngFinished();
}

int KVParamCtrl_Slider::runValueDialog(double* v, bool withName)
{
  double lo = rangeLow, hi = rangeHigh;
  const bool hasField = form && fieldIndex >= 0;
  // An end of the track can be edited only where the field has no limit on that side; a null
  // pointer tells the dialog so. The local copies keep the present range intact if the dialog is
  // cancelled.
  double* editLo = hasField && !clampsMin ? &lo : nullptr;
  double* editHi = hasField && !clampsMax ? &hi : nullptr;
  KLChooseFloatDlg dlg(this, caption, v, &minimum, &maximum, digits, editLo, editHi);
  if (withName && !fieldName.isEmpty()) dlg.valueLabel->setText(fieldName);
  if (!runPlaced(&dlg)) return 0;
  // A changed range is stored with the curve and then passed on to the editor and the label width.
  // The lock covers just the data call, so the widget updates below run without it.
  if ((lo != rangeLow || hi != rangeHigh) && valueBlock) {
    {
      KLLocker lock;
      KLDataSetCurveRange(form, blockOf(valueBlock), fieldIndex, subIndex, lo, hi);
    }
    rangeLow = lo;
    rangeHigh = hi;
    if (KLCurve* c = curve()) curveEditor->edit.setCurveLimits(c, lo, hi);
    curveEditor->updateCurves();
    measureRange();
  }
  return 1;
}

void KVParamCtrl_Slider::valuePressed(QMouseEvent*)
{
  // The dialog works on a copy, so a cancelled dialog leaves value untouched and nothing is
  // written. An accepted change is one finished edit: its 7 carries the bits of both the 3 of a
  // mouse press and the 4 of a release.
  double v = value;
  if (runValueDialog(&v, true) && v != value) {
    value = v;
    const double values[3] = {v, 0, 0};
    writeAtTime(values);
    report(7);
  }
  refresh();
  // The dialog may have changed the range and not the value. refresh then returns early, so the
  // track is repainted here.
  area->update();
}

void KVParamCtrl_Slider::paintArea(QPainter* p)
{
  const int W = area->width() - 1, H = area->height();
  p->setFont(font());
  p->setPen(valueTextColour());
  p->drawText(QRect(12, 0, lowWidth, H), Qt::AlignVCenter | Qt::AlignLeft, sliderValueText(rangeLow, digits));
  p->drawText(QRect(W - highWidth - 3, 0, highWidth, H), Qt::AlignVCenter | Qt::AlignRight,
              sliderValueText(rangeHigh, digits));
  const SliderTrack t = track();
  const int s = t.start(), L = t.length(), y = H / 2;
  // With no room between the two end texts there is no track. paintedValue stays unchanged, so a
  // later refresh is not skipped on account of a marker that was not drawn.
  if (L <= 0) return;
  p->setPen(lineColour());
  // An upright stroke closes the track at an end where the field has a limit; an open end can be
  // moved in the value dialog.
  if (clampsMin) p->drawLine(s, y - 4, s, y + 4);
  p->drawLine(s, y, s + L, y);
  if (clampsMax) p->drawLine(s + L, y - 4, s + L, y + 4);
  if (t.usable()) p->fillRect(s + t.markerOffset(value), y - 2, 3, 5, activeColour());
  paintedValue = value;
}

// ---------------------------------------------------------------- colour

KVParamCtrl_Color::KVParamCtrl_Color(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVAnimatedCtrl(parent, f, block, field, sub)
{
  // Deleting a child widget also takes it out of the layout. The pointer is cleared so that tests
  // such as the one in runPlaced find it gone.
  delete valueLabel;
  valueLabel = nullptr;
  // The gradient takes the value label's column too.
  grid->removeWidget(area);
  grid->addWidget(area, 0, 1, 1, 2);
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  hostCurveEditor("AsIs", nullptr);
  if (KLCurve* c = curve()) {
    curveEditor->edit.setCurveColors(c, QColor(220, 0, 0), QColor(0, 230, 0), QColor(0, 0, 220));
    setOpen(!(c->flags & KL_CURVE_HIDDEN));
  } else {
    setOpen(false);
  }
  setMinimumSize(minimumSizeHint());
  refresh();
  fixHeight();
}

KVParamCtrl_Color::~KVParamCtrl_Color() { delete gradient; }

QSize KVParamCtrl_Color::sizeHint() const { return {3 * charWidth, lineHeight + 4 + (open ? 64 : 0)}; }

void KVParamCtrl_Color::refresh()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  // The image is made on the first refresh that has a field, so paintArea has to cope with there
  // being none.
  if (!gradient) {
    gradient = new QImage(256, 1, QImage::Format_ARGB32);
    gradient->fill(Qt::black);
  }
  for (int i = 0; i < 256; ++i) {
    double v[3] = {0, 0, 0};
    // The factor is 1 / 255, so pixel 0 samples time 0 and pixel 255 time 1: the strip shows the
    // whole curve and not the value at the current time. A sample that cannot be read keeps its
    // former pixel, black at first.
    if (!KLDataGetValue(form, blockOf(valueBlock), fieldIndex, subIndex, i * 0.00392156862745098, v)) continue;
    gradient->setPixel(i, 0, qRgba(toByte(v[0]), toByte(v[1]), toByte(v[2]), 255));
  }
  area->update();
  if (!quiet && curveEditor) curveEditor->updateCurves();
}

void KVParamCtrl_Color::paintArea(QPainter* p)
{
  // Two pixels less in each direction leave room for the frame. The single row of 256 pixels is
  // stretched to fill the rest.
  const int w = area->width() - 2, h = area->height() - 2;
  if (gradient && w > 0 && h > 0)
    p->drawImage(1, 1, gradient->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  p->setPen(lineColour());
  p->setBrush(Qt::NoBrush);
  p->drawRect(0, 0, area->width() - 1, area->height() - 1);
}

void KVParamCtrl_Color::areaPressed(QMouseEvent*)
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  double v[3] = {0, 0, 0};
  if (!KLDataGetValue(form, blockOf(valueBlock), fieldIndex, subIndex, time, v)) return;
  // The click's position does not matter: the colour edited is the one at the control's current
  // time, although the strip spans the whole curve.
  const QColor chosen = g_colorAsk(QColor(toByte(v[0]), toByte(v[1]), toByte(v[2])), KLMainWindow());
  if (!chosen.isValid()) return;
  // Bytes go back to the range 0..1 that the field holds: 51 is stored as 0.2. A cancelled dialog
  // has returned an invalid colour and ended above, before anything is written.
  const double values[3] = {chosen.red() / 255.0, chosen.green() / 255.0, chosen.blue() / 255.0};
  writeAtTime(values);
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
  refresh();
}

// ---------------------------------------------------------------- angle

namespace {

int angleEdit(void* owner, double* values)
{
  auto* a = static_cast<KVParamCtrl_Angle*>(owner);
  // The angle curve holds turns, which runAngleDialog takes as they are, so no scaling by the
  // field's limits is needed here as it is for the slider.
  double turns = values[0];
  const int ok = a->runAngleDialog(&turns);
  if (ok) values[0] = turns;
  return ok;
}

} // namespace

KVParamCtrl_Angle::KVParamCtrl_Angle(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVAnimatedCtrl(parent, f, block, field, sub)
{
  centreX = radius + 5;
  centreY = radius + 1;
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  valueLabel->setFixedHeight(valueLabel->minimumSizeHint().height());
  area->setFixedHeight(2 * radius - 2 + 4);
  if (form && fieldIndex >= 0) KLDataFieldLimits(form, fieldIndex, &minimum, &maximum);
  hostCurveEditor("Angle", angleEdit);
  if (KLCurve* c = curve()) {
    curveEditor->edit.setCurveColor(c, QColor(128, 0, 0));
    curveEditor->edit.setCurveRanges(c, 0, 1.0, minimum, maximum);
    setOpen(!(c->flags & KL_CURVE_HIDDEN));
  } else {
    setOpen(false);
  }
  refresh();
  // The width comes from a sample text and not from the present value, so the label keeps its size
  // while the dial turns. lookUpdate measures again when the font may have changed.
  textWidth = QFontMetrics(font()).horizontalAdvance(angleSampleText(digits));
  valueLabel->setFixedWidth(textWidth + 8);
  setMinimumSize(minimumSizeHint());
  fixHeight();
}

QSize KVParamCtrl_Angle::sizeHint() const { return {4 * charWidth, (open ? 64 + 4 : 4) + 2 * radius}; }

void KVParamCtrl_Angle::lookUpdate()
{
  KVParamCtrl::lookUpdate();
  textWidth = QFontMetrics(font()).horizontalAdvance(angleSampleText(digits));
  valueLabel->setFixedWidth(textWidth + 8);
  area->update();
}

QString KVParamCtrl_Angle::caption() const
{
  if (fieldIndex < 0) return QStringLiteral("Edit value");
  return QStringLiteral("Edit '") + name() + QStringLiteral("' value");
}

void KVParamCtrl_Angle::refresh()
{
  if (form && valueBlock && fieldIndex >= 0) {
    double v[3] = {0, 0, 0};
    if (!KLDataGetValue(form, blockOf(valueBlock), fieldIndex, subIndex, time, v)) return;
    // As with the slider, the test is against the painted value, because applyMouse and
    // valuePressed set value before they call refresh.
    if (v[0] == paintedValue) return;
    value = v[0];
    KLDataFieldLimits(form, fieldIndex, &minimum, &maximum);
  }
  valueLabel->setText(angleValueText(value, digits));
  area->update();
  if (!quiet && curveEditor) curveEditor->updateCurves();
}

void KVParamCtrl_Angle::report(int f)
{
  if (fieldIndex < 0) {
    if (f & Changed) emit valueChanged(value);
    return;
  }
  emit dataChanged(f, form, valueBlock, fieldIndex, subIndex);
}

void KVParamCtrl_Angle::applyMouse(QMouseEvent* e, int f)
{
  const QPoint at = e->position().toPoint();
  // The mouse position is taken relative to the dial's centre, the same centre paintArea draws
  // around, so moving one without the other would make the hand miss the pointer.
  const double v = dialTurn(value, dialMouseDegrees(at.x() - centreX, at.y() - centreY), minimum, maximum);
  if (v == value) return;
  value = v;
  const double values[3] = {v, 0, 0};
  writeAtTime(values);
  report(f);
  refresh();
}

void KVParamCtrl_Angle::areaPressed(QMouseEvent* e) { applyMouse(e, 3); }

void KVParamCtrl_Angle::areaMoved(QMouseEvent* e)
{
  if (e->buttons() & Qt::LeftButton) applyMouse(e, 1);
}

void KVParamCtrl_Angle::areaReleased(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) report(4);
}

int KVParamCtrl_Angle::runAngleDialog(double* turns)
{
  // Fields hold turns and the dialog shows degrees: 0.25 opens as 90 and comes back times 1 / 360
  // as 0.25. The caller's number is written on acceptance alone.
  double degrees = *turns * 360.0;
  KLChooseAngleDlg dlg(this, caption(), &degrees, digits);
  if (!runPlaced(&dlg)) return 0;
  *turns = degrees * 0.002777777777777778;
  return 1;
}

void KVParamCtrl_Angle::valuePressed(QMouseEvent*)
{
  double v = value;
  if (runAngleDialog(&v) && v != value) {
    value = v;
    const double values[3] = {v, 0, 0};
    writeAtTime(values);
    report(7);
  }
  refresh();
}

void KVParamCtrl_Angle::paintArea(QPainter* p)
{
  const int r = radius, cx = centreX, cy = centreY;
  p->setRenderHint(QPainter::Antialiasing, false);
  p->setPen(lineColour());
  p->setBrush(Qt::NoBrush);
  p->drawEllipse(cx - r, cy - r, 2 * r, 2 * r);
  p->drawLine(cx, cy - r, cx, cy - r / 2);
  p->setPen(activeColour());
  p->drawLine(QPoint(cx, cy), dialPoint(value, cx, cy, r));
  // Circles of 5, 3 and 1 pixels inside each other make a filled hub; each step moves the corner
  // in by one and takes two off the size, which keeps the centre in place.
  for (int i = 0; i < 3; ++i) p->drawEllipse(cx + i - 2, cy + i - 2, 5 - 2 * i, 5 - 2 * i);
  paintedValue = value;
}

// ---------------------------------------------------------------- number

KVParamCtrl_Number::KVParamCtrl_Number(QWidget* parent, KLDataForm* f, void* block, int field, int sub, int whole)
    : KVParamCtrl(parent, f, block, field, sub), wholeNumbers(whole)
{
  collapsible = 0;
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
  double lo = 0, hi = 0;
  bool hasMin = false, hasMax = false;
  if (form && fieldIndex >= 0) {
    hasMax = KLDataFieldHasMax(form, fieldIndex);
    hasMin = KLDataFieldHasMin(form, fieldIndex);
    KLDataFieldLimits(form, fieldIndex, &lo, &hi);
  }
  // A limit is handed over only if the field has one; otherwise the null pointer keeps lo or hi,
  // still 0, from acting as a bound.
  entry = new KLNumber(this, 0, hasMin ? &lo : nullptr, hasMax ? &hi : nullptr, whole ? 0 : 2, 8);
  entry->setContentsMargins(1, 1, 1, 1);
  entry->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  entry->setFixedHeight(lineHeight + 4);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(entry);
  grid->addLayout(row, 0, 1);
  double v = 0;
  if (read(&v)) entry->setValue(&v, nullptr, nullptr, nullptr);
  // Connected after the first value is shown, so that building the control does not store that
  // value back or report a change.
  connect(entry, &KLNumber::valueChanged, this, &KVParamCtrl_Number::numValueChanged);
}

bool KVParamCtrl_Number::read(double* v) const
{
  if (!form || !valueBlock || fieldIndex < 0) return false;
  // Whole numbers are read without a time, others at the control's current time. That second read
  // can fail, and then *v keeps what the caller put there.
  if (wholeNumbers) {
    *v = KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex);
    return true;
  }
  double out[3] = {0, 0, 0};
  if (!KLDataGetValue(form, blockOf(valueBlock), fieldIndex, subIndex, time, out)) return false;
  *v = out[0];
  return true;
}

QSize KVParamCtrl_Number::minimumSizeHint() const { return {4 * charWidth, lineHeight + 6}; }

QSize KVParamCtrl_Number::sizeHint() const
{
  const int nameWidth = nameLabel && !nameLabel->isHidden() ? nameLabel->sizeHint().width() : 0;
  return {entry->sizeHint().width() + nameWidth, lineHeight + 6};
}

void KVParamCtrl_Number::refresh()
{
  double v = 0;
  if (!read(&v)) return;
  // Showing the stored value must not read it back as typed input.
  const QSignalBlocker quietEntry(entry);
  const QSignalBlocker quietLine(entry->lineEdit);
  entry->value = v;
  entry->updateText();
}

void KVParamCtrl_Number::numValueChanged(double v)
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  {
    // The inner block ends the lock before dataChanged goes out, so receivers do not run while
    // this control holds it. For whole numbers the cast drops the fraction: 3.9 is stored as 3.
    KLLocker lock;
    const double values[3] = {v, 0, 0};
    if (wholeNumbers) KLDataSetInt(form, blockOf(valueBlock), fieldIndex, subIndex, int32_t(v));
    else KLDataSetValue(form, blockOf(valueBlock), fieldIndex, subIndex, time, values);
  }
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
}

// ---------------------------------------------------------------- selector

KVParamCtrl_Selector::KVParamCtrl_Selector(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  collapsible = 0;
  delete area;
  area = nullptr;
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("SelectorMenu"));
  setErase(menu, QColor(240, 220, 178));
  menu->setFont(valueLabel->font());
  if (form && valueBlock && fieldIndex >= 0) {
    const int32_t current = KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex);
    const int n = KLDataFieldItemCount(form, fieldIndex);
    for (int i = 0; i < n; ++i) {
      const char* text = nullptr;
      const char16_t* wtext = nullptr;
      int32_t value = 0;
      uint16_t itemFlags = 0;
      // An item that cannot be read gets no menu entry, so a position in the menu may differ from
      // the form's index i. That is why formItems works from the actions.
      if (!KLDataFieldItem(form, fieldIndex, i, &text, &value, &itemFlags, &wtext)) continue;
      const QString label = wtext ? QString::fromUtf16(wtext) : QString::fromLatin1(text ? text : "");
      QAction* a = menu->addAction(label);
      a->setCheckable(true);
      // A form item's value serves as its id too, so pm_activate receives the value itself for
      // these entries.
      a->setData(value);
      if (value == current) {
        a->setChecked(true);
        showText(label);
      }
    }
  }
  connect(menu, &QMenu::triggered, this, [this](QAction* a) { pm_activate(a->data().toInt()); });
}

QSize KVParamCtrl_Selector::sizeHint() const
{
  if (flattened) return valueLabel->minimumSizeHint();
  return {3 * charWidth, lineHeight + 4};
}

void KVParamCtrl_Selector::flatten()
{
  KVParamCtrl::flatten();
  valueLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void KVParamCtrl_Selector::lookUpdate()
{
  KVParamCtrl::lookUpdate();
  menu->setFont(valueLabel->font());
}

void KVParamCtrl_Selector::showText(const QString& text)
{
  valueLabel->setText(text);
  // Activating the layout at once fits the row to the new text without waiting for the event loop.
  if (layout()) layout()->activate();
}

QAction* KVParamCtrl_Selector::action(int id) const
{
  for (QAction* a : menu->actions())
    if (a->data().toInt() == id) return a;
  return nullptr;
}

std::vector<SelectorItem> KVParamCtrl_Selector::formItems() const
{
  // The data form's items are the menu's first entries, in order; added
  // items follow them.
  std::vector<SelectorItem> items;
  const QList<QAction*> actions = menu->actions();
  // The sum on the left avoids an unsigned subtraction that could wrap. With 5 actions and 2 added
  // items, i runs from 0 to 2.
  for (size_t i = 0; i + added.size() < size_t(actions.size()); ++i) {
    const int v = actions[qsizetype(i)]->data().toInt();
    items.push_back({v, v});
  }
  return items;
}

void KVParamCtrl_Selector::pm_activate(int id)
{
  // Qt has toggled the clicked entry before this runs, so all check marks are cleared and the
  // right one is set again below.
  for (QAction* a : menu->actions()) a->setChecked(false);
  if (!form || !valueBlock || fieldIndex < 0) return;
  const int32_t current = KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex);
  std::vector<SelectorItem> extra;
  for (const Added& a : added) extra.push_back({a.id, a.value});
  // selectorPick decides from the two lists, the stored value and the chosen id which entry is to
  // be marked and whether anything is stored. Its formItem can index the menu's actions directly
  // because the form's items come first there.
  const SelectorPick pick = selectorPick(formItems(), extra, current, id);
  const QList<QAction*> actions = menu->actions();
  if (pick.formItem >= 0) actions[pick.formItem]->setChecked(true);
  if (!pick.store) return;
  {
    KLLocker lock;
    KLDataSetInt(form, blockOf(valueBlock), fieldIndex, subIndex, pick.value);
  }
  // An added item has an id apart from its value: the id finds the menu entry, and the value is
  // what has just been stored. When the pick stores something and names no added item, formItem
  // must be a valid index, since it is used here without a further test.
  if (pick.added >= 0) {
    const Added& a = added[size_t(pick.added)];
    showText(a.text);
    if (QAction* act = action(a.id)) act->setChecked(true);
  } else {
    showText(actions[pick.formItem]->text());
  }
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
}

int KVParamCtrl_Selector::query(const char* text, int32_t value)
{
  const QString label = QString::fromLatin1(text ? text : "");
  // Ids of added items run below the form's values, which are the ids of
  // its items, so that no two entries share one.
  int id = nextId;
  while (action(id)) --id;
  // The search steps over ids already in the menu. If nextId were -1 and a form item had the value
  // -1, the new entry would get -2 and nextId would become -3.
  nextId = id - 1;
  QAction* a = menu->addAction(label);
  a->setCheckable(true);
  a->setData(id);
  added.push_back({label, id, value});
  if (form && valueBlock && fieldIndex >= 0 && value == KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex))
    showText(label);
  return id;
}

void KVParamCtrl_Selector::rebuild()
{
  // Deleting an action also removes it from the menu, which leaves the form's own entries. nextId
  // is not reset, so later items go on counting down from where it stood.
  for (const Added& a : added) delete action(a.id);
  added.clear();
}

void KVParamCtrl_Selector::refresh()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  const int32_t current = KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex);
  // Two added items may share a value; the one added first then gives the text.
  for (const Added& a : added)
    if (a.value == current) {
      showText(a.text);
      return;
    }
}

void KVParamCtrl_Selector::valuePressed(QMouseEvent*)
{
  // popup returns at once, and the choice arrives later through the menu's triggered signal.
  menu->popup(valueLabel->mapToGlobal(QPoint(0, valueLabel->height())));
}

// ---------------------------------------------------------------- checkbox

KVParamCtrl_Checkbox::KVParamCtrl_Checkbox(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  collapsible = 0;
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  box = new QCheckBox(this);
  box->setObjectName(QStringLiteral("Checkbox"));
  connect(box, &QCheckBox::stateChanged, this, &KVParamCtrl_Checkbox::toggle);
  setErase(box, controlBackground());
  box->setFocusPolicy(Qt::NoFocus);
  grid->addWidget(box, 0, 1, 1, 2, Qt::AlignLeft);
  box->setFixedHeight(lineHeight);
  // The box carries the field's name itself, so the name label is emptied to avoid showing it
  // twice. The text has to be copied before it is cleared.
  box->setText(nameLabel->text());
  nameLabel->setText(QString());
  refresh();
}

void KVParamCtrl_Checkbox::lookUpdate()
{
  KVParamCtrl::lookUpdate();
  setErase(box, controlBackground());
}

void KVParamCtrl_Checkbox::flatten()
{
  KVParamCtrl::flatten();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KVParamCtrl_Checkbox::minimumSizeHint() const
{
  return {nameLabel->minimumSizeHint().width() + box->sizeHint().width() + 32, lineHeight + 4};
}

QSize KVParamCtrl_Checkbox::sizeHint() const { return {box->sizeHint().width() + 16, lineHeight + 4}; }

void KVParamCtrl_Checkbox::refresh()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  // toggle is connected to the box, so without the blocker loading a value would store it again
  // and report an edit.
  const QSignalBlocker quietBox(box);
  box->setChecked(KLDataGetInt(form, blockOf(valueBlock), fieldIndex, subIndex) != 0);
}

void KVParamCtrl_Checkbox::toggle(int state)
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  {
    KLLocker lock;
    // Stored values come down to 0 and 1. A field holding 5 shows as checked and keeps its 5 until
    // the user toggles; off and on again leaves 1.
    KLDataSetInt(form, blockOf(valueBlock), fieldIndex, subIndex, state != 0 ? 1 : 0);
  }
  emit dataChanged(7, form, valueBlock, fieldIndex, subIndex);
}

// ---------------------------------------------------------------- text

KVParamCtrl_Text::KVParamCtrl_Text(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  collapsible = 0;
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  editor = new QTextEdit(this);
  // Only plain text is stored, so pasted formatting is refused from the start and the view shows
  // what the field will hold.
  editor->setAcceptRichText(false);
  editor->setLineWrapMode(QTextEdit::NoWrap);
  editor->setMinimumHeight(4 * lineHeight);
  QFont courier(QStringLiteral("Courier"), 10, QFont::Normal);
  courier.setStyleHint(QFont::TypeWriter);
  editor->setCurrentFont(courier);
  editor->document()->setDefaultFont(courier);
  refresh();
  // The stored text is loaded before this connection exists, so opening the control does not write
  // it back.
  connect(editor, &QTextEdit::textChanged, this, &KVParamCtrl_Text::textChanged);
  connect(editor, &QTextEdit::currentCharFormatChanged, this,
          [this](const QTextCharFormat& format) { currentFontChanged(format.font()); });
  grid->addWidget(editor, 0, 1);
  setMinimumSize(minimumSizeHint());
}

QSize KVParamCtrl_Text::sizeHint() const { return {3 * charWidth, 4 * lineHeight + 4}; }

void KVParamCtrl_Text::refresh()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  int32_t size = 0;
  const char* text = KLDataGetString(form, blockOf(valueBlock), fieldIndex, subIndex, nullptr, &size);
  if (!text) return;
  const QString stored = QString::fromLatin1(text);
  // Both sides are compared in Latin-1, the form in which the text is stored. Equal text is not
  // set again, since setPlainText would move the cursor to the start and drop the undo history
  // while the user types.
  if (stored == QString::fromLatin1(editor->toPlainText().toLatin1())) return;
  const QSignalBlocker quietEditor(editor);
  editor->setPlainText(stored);
  editor->document()->setModified(false);
}

void KVParamCtrl_Text::textChanged()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  {
    KLLocker lock;
    // The converted bytes are a temporary that lives until the end of this statement, so the
    // pointer is good for this call alone. Characters outside Latin-1 do not survive the
    // conversion.
    KLDataSetString(form, blockOf(valueBlock), fieldIndex, subIndex, editor->toPlainText().toLatin1().constData());
  }
  emit dataChanged(21, form, valueBlock, fieldIndex, subIndex);
}

// ---------------------------------------------------------------- rich text

namespace {

// Until the text tool is there: the markup shown as it is, not editable, so
// that nothing can be stored in a form the markup parser would not read.
class MarkupView : public KLRichTextEditor {
public:
  // The text view belongs to the parent widget, which deletes it. This class does not call
  // textChanged, so a control that uses it stores nothing.
  explicit MarkupView(QWidget* parent) : view(new QTextEdit(parent)) { view->setReadOnly(true); }
  QWidget* widget() override { return view; }
  void loadMarkup(const std::u16string& markup) override { view->setPlainText(QString::fromStdU16String(markup)); }
  std::u16string markup() const override { return view->toPlainText().toStdU16String(); }
  QTextEdit* view;
};

KLRichTextEditor* makeMarkupView(QWidget* parent) { return new MarkupView(parent); }
KLRichTextMaker g_richText = makeMarkupView;

} // namespace

// Null brings the built-in view back. A maker is asked when a control is built, so controls that
// already exist keep their editor.
void KLRichTextSetMaker(KLRichTextMaker maker) { g_richText = maker ? maker : makeMarkupView; }

KVParamCtrl_RichText::KVParamCtrl_RichText(QWidget* parent, KLDataForm* f, void* block, int field, int sub)
    : KVParamCtrl(parent, f, block, field, sub)
{
  collapsible = 0;
  delete valueLabel;
  valueLabel = nullptr;
  delete area;
  area = nullptr;
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  text = g_richText(this);
  QWidget* w = text->widget();
  w->setMinimumHeight(8 * lineHeight);
  setErase(w, controlBackground());
  // An editor may consist of several widgets, so the ones inside it get the background too.
  for (QWidget* child : w->findChildren<QWidget*>()) setErase(child, controlBackground());
  w->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  refresh();
  // Set after the first refresh, so that loading the stored markup is not taken for an edit.
  text->textChanged = [this] { slotTextChanged(); };
  grid->addWidget(w, 0, 1);
  setMinimumSize(200, 8 * lineHeight + 4);
}

// The callback captures this control, so it is cleared before the record is deleted; nothing can
// then call back into a control that is being destroyed.
KVParamCtrl_RichText::~KVParamCtrl_RichText()
{
  // The widget is a child and goes with the control; the editor record not.
  text->textChanged = nullptr;
  delete text;
}

QSize KVParamCtrl_RichText::sizeHint() const { return {200, 8 * lineHeight + 4}; }

void KVParamCtrl_RichText::refresh()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  int32_t size = 0;
  const char16_t* markup = KLDataGetWString(form, blockOf(valueBlock), fieldIndex, subIndex, nullptr, &size);
  // The editor reports through a plain callback and not a Qt signal, so QSignalBlocker would not
  // help: the callback is taken out while the markup loads. It is set to null explicitly because a
  // moved-from std::function has no guaranteed state. A field without markup loads as empty text.
  const auto saved = std::move(text->textChanged);
  text->textChanged = nullptr;
  text->loadMarkup(markup ? std::u16string(markup) : std::u16string());
  text->textChanged = saved;
}

void KVParamCtrl_RichText::slotTextChanged()
{
  if (!form || !valueBlock || fieldIndex < 0) return;
  const std::u16string markup = text->markup();
  // One unit more than the markup holds the closing zero, so 3 characters need 4. If the memory is
  // not to be had, nothing is stored or reported and the text stays in the editor.
  std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[markup.size() + 1]);
  if (!buffer) return;
  std::copy(markup.begin(), markup.end(), buffer.get());
  buffer[markup.size()] = 0;
  {
    KLLocker lock;
    KLDataSetWString(form, blockOf(valueBlock), fieldIndex, subIndex, buffer.get());
  }
  emit dataChanged(21, form, valueBlock, fieldIndex, subIndex);
}
