// The key/curve editor's widgets.
#include "klpolydia_gui.h"

#include "klpointer_gui.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Draws the key and curve editor and routes its mouse input. The curve widget translates mouse
// events into calls on its PolyArea, which works on the PolyEdit owned by the frame and answers
// through function members bound in the constructors. The frame places an optional status line and
// value scale around the curves and forwards signals outward. A drag on the scale travels as a
// signal through the frame to the curve area, and a new range reaches the scale through setScale.
int modifiersOf(Qt::KeyboardModifiers m)
{
  int out = 0;
  if (m & Qt::ShiftModifier) out |= PolyArea::Shift;
  if (m & Qt::ControlModifier) out |= PolyArea::Control;
  if (m & Qt::AltModifier) out |= PolyArea::Alt;
  return out;
}

QFont labelFont() { return QFont(QStringLiteral("Helvetica"), 8, QFont::Normal); }

// Value labels of a range; the curve area draws ticks at the left, the
// scale against its right edge.
void drawNumberLabels(QPainter& p, const PolyLabels& l, int w, bool onScale)
{
  for (const PolyTick& t : l.ticks) {
    // On the scale a tick ends at the right edge: with a width of 40 and a length of 6 it starts
    // at 34. Ticks take the painter's pen colour, so the caller sets the pen first.
    const int x = onScale ? w - t.length : 0;
    p.fillRect(x, t.y, t.length, t.height, p.pen().color());
  }
  for (const PolyLabel& label : l.labels) p.drawText(onScale ? 2 : 5, label.y, label.text);
}

} // namespace

// ---------------------------------------------------------------- curve area

PolyCurves::PolyCurves(Polydia* e) : QWidget(e), editor(e), area(&e->edit)
{
  setObjectName(QStringLiteral("PolyCurves"));
  setAutoFillBackground(true);
  // These callbacks capture this, which is sound because the area is a member and goes away with
  // the widget.
  area.timeSignal = [this](double t) { emit TimeSignal(t); };
  area.endOfEditing = [this](const QString& text) { emit EndOfEditing(text); };
  area.statusText = [this](const QString& text) { editor->setStatusText(text); };
  area.scaleRange = [this](int kind, double lo, double hi) { editor->setScale(kind, lo, hi); };
  // The area works in widget coordinates, while the pointer is moved in global ones.
  area.movePointer = [this](int x, int y) { KLPointerMove(mapToGlobal(QPoint(x, y))); };
}

void PolyCurves::setTime(double t)
{
  // Differences up to 0.00001 are dropped without storing them, so the stored time always matches
  // the cursor last requested for painting.
  if (std::fabs(t - area.currentTime) > 0.00001) {
    area.currentTime = t;
    update();
  }
}

void PolyCurves::setValueRange(double a, double b)
{
  if (area.setValueRange(a, b)) update();
}

void PolyCurves::bringToFront(PolyCurveEntry* entry) { area.bringToFront(entry); }

void PolyCurves::ArgLock() { area.toggleHLock(); }
void PolyCurves::ValueLock() { area.toggleVLock(); }

void PolyCurves::resizeEvent(QResizeEvent*)
{
  // Painting takes its extent from the view, so the view has to follow every resize.
  area.view.w = width();
  area.view.h = height();
}

// Draws each component as a line in its own colour, held flat before the first key and after the
// last, and then puts the key markers over all the lines.
void PolyCurves::drawCurve(QPainter& p, const PolyCurveEntry* e)
{
  const PolyView& v = area.view;
  const int n = e->components();
  const KLKf* k0 = e->curve ? e->curve->first : nullptr;
  const int w = v.w;
  // A curve without keys is shown as a flat line at value 0.
  if (!k0) {
    p.setPen(e->colour[0]);
    p.drawLine(2, v.Y(0), w - 2, v.Y(0));
    return;
  }
  for (int c = 0; c < n; ++c) {
    p.setPen(e->colour[c]);
    const int x0 = v.X(k0->time);
    if (x0 > 2) p.drawLine(2, v.Y(k0->value[c]), x0, v.Y(k0->value[c]));
    const KLKf* k = k0;
    for (; k->next; k = k->next) {
      const KLKf* m = k->next;
      QPoint at(v.X(k->time), v.Y(k->value[c]));
      // A segment is straight only if both of its keys have a continuity of 1.0. Otherwise the
      // curve is sampled at 1/9 to 8/9 of the segment.
      if (!(k->continuity == 1.0 && m->continuity == 1.0)) {
        for (int u = 1; u <= 8; ++u) {
          // Room for three values, so a curve drawn here may have no more than three components.
          double val[3];
          const double t = k->time + (m->time - k->time) * u / 9;
          KLCurveEval(e->curve, t, val);
          const QPoint next(v.X(t), v.Y(val[c]));
          p.drawLine(at, next);
          at = next;
        }
      }
      // Ends exactly on the next key. This is the ninth piece of a sampled segment, or the whole
      // of a straight one.
      p.drawLine(at, QPoint(v.X(m->time), v.Y(m->value[c])));
    }
    // The loop has left k at the last key.
    if (v.X(k->time) < w - 2) p.drawLine(v.X(k->time), v.Y(k->value[c]), w - 2, v.Y(k->value[c]));
  }
  p.setPen(Qt::black);
  for (const KLKf* k = k0; k; k = k->next)
    for (int c = 0; c < n; ++c)
      if (!(k->flags & polySelectBit(c))) p.fillRect(v.X(k->time) - 1, v.Y(k->value[c]) - 1, 3, 3, e->colour[c]);
  // Selected keys get a pass of their own after the others, so that a neighbouring marker cannot
  // cover them.
  for (const KLKf* k = k0; k; k = k->next)
    for (int c = 0; c < n; ++c)
      if (k->flags & polySelectBit(c)) {
        const int x = v.X(k->time), y = v.Y(k->value[c]);
        // For a key at (50, 30) the white square spans 49 to 51 across and the black frame 48 to
        // 52.
        p.fillRect(x - 1, y - 1, 3, 3, Qt::white);
        p.setBrush(Qt::NoBrush);
        p.setPen(Qt::black);
        p.drawRect(x - 2, y - 2, 4, 4);
      }
}

// Paints from back to front: time cursor, labels, guides, selection band, then the curves, so that
// no overlay hides a curve.
void PolyCurves::paintEvent(QPaintEvent*)
{
  const PolyView& v = area.view;
  // The mapping from time and value to pixels needs a usable view, so nothing is drawn without
  // one.
  if (!v.usable()) return;
  QPainter p(this);
  p.setPen(Qt::black);
  const int cursor = area.cursorColumn();
  if (cursor >= 0) p.fillRect(cursor, 0, 1, height(), QColor(0, 255, 0));
  if (editor->flags & 0x20) {
    p.setPen(QColor(128, 128, 128));
    p.setFont(labelFont());
    const QFontMetrics fm(p.font());
    drawNumberLabels(p, polyNumberLabels(v.lo, v.hi, v.h, fm.lineSpacing(), fm.ascent(), false), v.w, false);
  }
  // This bit is switched by showTimeLabels, but what it shows is the head curve's name in the top
  // right corner.
  if ((editor->flags & 0x40) && editor->edit.head && !editor->edit.head->name.isEmpty()) {
    p.setPen(QColor(128, 96, 96));
    p.setFont(labelFont());
    const QFontMetrics fm(p.font());
    const QString& name = editor->edit.head->name;
    p.drawText(v.w - 8 - fm.horizontalAdvance(name), fm.height(), name);
  }
  const PolyEdit& ed = editor->edit;
  if (area.showsGuides()) {
    p.setPen(Qt::white);
    for (double t : ed.selectedTimeExtent) p.drawLine(v.X(t), 0, v.X(t), height());
    for (double val : ed.selectedValueExtent) p.drawLine(0, v.Y(val), width(), v.Y(val));
  }
  if (area.mode == 2) {
    p.setPen(QColor(225, 225, 225));
    p.setBrush(Qt::NoBrush);
    const int x0 = v.X(area.press[0]), x1 = v.X(area.band[0]);
    // The band can be pulled in any direction and the corners may map in either order, so they are
    // sorted before the rectangle is made.
    const int y0 = v.Y(area.press[1]), y1 = v.Y(area.band[1]);
    p.drawRect(QRect(QPoint(std::min(x0, x1), std::min(y0, y1)), QPoint(std::max(x0, x1), std::max(y0, y1))));
  }
  // Walks from the tail back to the head, so the head entry is painted last and lies on top.
  for (const PolyCurveEntry* e = ed.tail(); e; e = e->prev)
    if (e->visible()) drawCurve(p, e);
}

QMenu* PolyCurves::makeMenu(const QPoint& pos)
{
  auto tr = [](const char* s) { return QCoreApplication::translate("PolyCurves", s); };
  auto* menu = new QMenu(this);
  PolyEdit& ed = editor->edit;
  const int selectedKeys = ed.countKeys(2, false);
  const int allKeys = ed.countKeys(1, false);
  if (ed.countKeys(0, false) == 1) {
    QAction* add = menu->addAction(tr("&Add Key"));
    // pos is captured by value because the action runs after this function has returned.
    connect(add, &QAction::triggered, this, [this, pos] {
      if (area.insertKeyAt(pos.x(), -1)) update();
    });
  }
  QAction* del = menu->addAction(tr("&Delete"), editor, &Polydia::DeleteSelKeys);
  // Needs a selection that leaves at least one key: 2 of 3 can be deleted, 3 of 3 cannot.
  del->setEnabled(selectedKeys > 0 && selectedKeys < allKeys);
  QAction* edit = menu->addAction(tr("&Edit..."), editor, &Polydia::EditSelKeys);
  edit->setEnabled(ed.countKeys(3, false) == 1);
  menu->addSeparator();
  for (auto [text, slot] : {std::pair{"&Corner", &Polydia::CornerKeys}, std::pair{"&Smooth", &Polydia::SmoothKeys},
                            std::pair{"S&mooth-Corner", &Polydia::SmoothCornerKeys},
                            std::pair{"C&orner-Smooth", &Polydia::CornerSmoothKeys}})
    menu->addAction(tr(text), editor, slot)->setEnabled(selectedKeys > 0);
  menu->addSeparator();
  QAction* h = menu->addAction(tr("&H lock"), this, &PolyCurves::ArgLock);
  h->setCheckable(true);
  h->setChecked(area.hLock);
  QAction* v = menu->addAction(tr("&V lock"), this, &PolyCurves::ValueLock);
  v->setCheckable(true);
  v->setChecked(area.vLock);
  menu->addSeparator();
  menu->addAction(tr("&Grid"))->setEnabled(false);
  return menu;
}

void PolyCurves::mousePressEvent(QMouseEvent* e)
{
  const QPoint pos = e->position().toPoint();
  if (e->button() == Qt::RightButton) {
    QMenu* menu = makeMenu(pos);
    // exec returns only after the menu has closed, so the menu can be deleted straight afterwards.
    menu->exec(mapToGlobal(pos + QPoint(4, 2)));
    delete menu;
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  area.pressLeft(pos.x(), pos.y(), modifiersOf(e->modifiers()));
  update();
}

void PolyCurves::mouseMoveEvent(QMouseEvent* e)
{
  const QPoint pos = e->position().toPoint();
  area.move(pos.x(), pos.y(), modifiersOf(e->modifiers()));
  // The area hears of every move, but a repaint is needed only while an interaction mode is
  // active.
  if (area.mode) update();
}

void PolyCurves::mouseReleaseEvent(QMouseEvent* e)
{
  area.release(modifiersOf(e->modifiers()));
  update();
}

// ---------------------------------------------------------------- value scale

PolyVScale::PolyVScale(Polydia* editor) : QWidget(editor)
{
  setObjectName(QStringLiteral("PolyVScale"));
  setAutoFillBackground(true);
  setFont(labelFont());
  // Measured with the font set just above, so the order matters. relayout later takes the scale's
  // column width from here.
  setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("-0000")));
}

void PolyVScale::setScale(int k, double lo, double hi)
{
  kind = k;
  minimum = lo;
  maximum = hi;
  update();
}

void PolyVScale::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setPen(Qt::black);
  const QFontMetrics fm(font());
  // Kind 4 is labelled by the angle routine, every other kind by the plain number routine.
  if (kind == 4) {
    if (maximum - minimum > 0) p.drawLine(width() - 1, 0, width() - 1, height());
    drawNumberLabels(p, polyAngleLabels(minimum, maximum, height(), fm.lineSpacing(), fm.ascent()), width(), true);
  } else {
    drawNumberLabels(p, polyNumberLabels(minimum, maximum, height(), fm.lineSpacing(), fm.ascent(), true), width(),
                     true);
  }
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, width() - 1, height() - 1);
}

void PolyVScale::mousePressEvent(QMouseEvent* e)
{
  if (e->button() != Qt::LeftButton) return;
  dragging = true;
  last[0] = e->position().toPoint().x();
  last[1] = e->position().toPoint().y();
}

void PolyVScale::mouseMoveEvent(QMouseEvent* e)
{
  if (!dragging) return;
  const QPoint pos = e->position().toPoint();
  double lo, hi;
  // A refused move leaves the anchor where it was, so small movements add up until the drag is
  // accepted.
  if (!polyScaleDrag(minimum, maximum, height(), last[0], last[1], pos.x(), pos.y(), &lo, &hi)) return;
  last[0] = pos.x();
  last[1] = pos.y();
  // The scale only asks for a range; its own limits change when setScale is called.
  emit SegmentChange(lo, hi);
}

void PolyVScale::mouseReleaseEvent(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) dragging = false;
}

// Sends a reversed pair, 1 and -1, along the same path as a dragged range; the area decides what
// to make of it.
void PolyVScale::mouseDoubleClickEvent(QMouseEvent*) { emit SegmentChange(1.0, -1.0); }

// ---------------------------------------------------------------- editor

Polydia::Polydia(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("Polydia"));
  edit.owner = this;
  edit.itemChanged = [this](KLCurve* c) { emit ItemChanged(c); };
  edit.itemsChanged = [this] { emit ItemsChanged(); };
  edit.endOfEditing = [this](const QString& text) { emit EndOfEditing(text); };
  // Reaches curves, which is created further down, so the edit must not ask for a repaint before
  // that.
  edit.repaint = [this] { updateCurves(); };
  statusLine = makeStatusLine();
  statusLine->setText(QCoreApplication::translate("Polydia", "Click key to move, shift+click curve to insert key..."));
  statusLine->setFixedHeight(fontMetrics().lineSpacing() + 6);
  curves = new PolyCurves(this);
  connect(curves, &PolyCurves::EndOfEditing, this, &Polydia::OnEndOfEditing);
  connect(curves, &PolyCurves::TimeSignal, this, &Polydia::OnTimeSignal);
  relayout();
}

QLineEdit* Polydia::makeStatusLine()
{
  auto* line = new QLineEdit(this);
  line->setObjectName(QStringLiteral("PolydiaStarusLine"));
  line->setReadOnly(true);
  line->setFixedHeight(line->minimumSizeHint().height());
  return line;
}

// Places the optional parts around the curves. At 300 x 200 with a status line of 20 and a scale
// of 40, the scale gets (1, 21) at 40 x 178 and the curves get (41, 21) at 258 x 178. The lower
// bound of 0 keeps sizes valid in a tiny frame.
void Polydia::relayout()
{
  const int a = statusLine ? statusLine->height() : 0;
  if (statusLine) statusLine->setGeometry(0, 0, width(), a);
  const int b = scale ? scale->width() : 0;
  if (scale) scale->setGeometry(1, a + 1, b, std::max(0, height() - a - 2));
  if (curves) curves->setGeometry(b + 1, a + 1, std::max(0, width() - b - 2), std::max(0, height() - a - 2));
}

// A positive value shows the line, zero removes it and a negative one toggles it. Returns the
// resulting state, which bit 1 of flags mirrors.
int Polydia::setStatusLine(int on)
{
  bool changed = false;
  if (statusLine && on <= 0) {
    delete statusLine;
    statusLine = nullptr;
    changed = true;
  } else if (!statusLine && on != 0) {
    statusLine = makeStatusLine();
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    statusLine->show();
    changed = true;
  }
  flags = statusLine ? flags | 1 : flags & ~1u;
  if (changed) relayout();
  return statusLine ? 1 : 0;
}

// Takes the same three-way argument as setStatusLine and mirrors the state in bit 8. Each new
// scale must be connected again, as the old connection went with the deleted one.
int Polydia::showValueScale(int on)
{
  bool changed = false;
  if (scale && on <= 0) {
    delete scale;
    scale = nullptr;
    changed = true;
  } else if (!scale && on != 0) {
    scale = new PolyVScale(this);
    scale->show();
    connect(scale, &PolyVScale::SegmentChange, this, &Polydia::MoveVScale);
    changed = true;
  }
  flags = scale ? flags | 8 : flags & ~8u;
  if (changed) relayout();
  return scale ? 1 : 0;
}

// Positive sets the bit, zero clears it and negative flips it: flags 0x20 with -1 loses the bit
// and 0 is returned. The curves are repainted only if something changed.
int Polydia::toggleBit(uint32_t bit, int on)
{
  const uint32_t before = flags;
  if ((flags & bit) && on <= 0) flags &= ~bit;
  else if (!(flags & bit) && on != 0) flags |= bit;
  if (flags != before) curves->update();
  return (flags & bit) ? 1 : 0;
}

int Polydia::showValueLabels(int on) { return toggleBit(0x20, on); }
int Polydia::showTimeLabels(int on) { return toggleBit(0x40, on); }
void Polydia::setTime(double t) { curves->setTime(t); }
void Polydia::updateCurves() { curves->update(); }

void Polydia::setScale(int kind, double minimum, double maximum)
{
  // Dropped while there is no scale, so the curve area can report its range without checking.
  if (scale) scale->setScale(kind, minimum, maximum);
}

void Polydia::setStatusText(const QString& text)
{
  if (statusLine) statusLine->setText(text);
}

PolyCurveEntry* Polydia::addParameterCurves(KLCurve* curve, const QString& name, const char* timeMode,
                                            const char* kind, PolyEditCallback callback, void* callbackOwner)
{
  return edit.addParameterCurves(curve, name, timeMode, kind, callback, callbackOwner);
}

void Polydia::DeleteSelKeys() { edit.deleteSelKeys(); }
void Polydia::EditSelKeys() { edit.editSelKeys(); }
// The numbers select the shape inside setKeyShape. The two mixed shapes are 2 for corner-smooth
// and 3 for smooth-corner, the reverse of their order in the menu.
void Polydia::CornerKeys() { edit.setKeyShape(0); }
void Polydia::SmoothKeys() { edit.setKeyShape(1); }
void Polydia::CornerSmoothKeys() { edit.setKeyShape(2); }
void Polydia::SmoothCornerKeys() { edit.setKeyShape(3); }

void Polydia::ComponentSwitch(int which)
{
  if (which != 3) return;
  // Toggles the scale, which may delete it, hence the null test before its update.
  showValueScale(-1);
  curves->update();
  if (scale) scale->update();
  if (statusLine) statusLine->update();
}

void Polydia::MoveVScale(double a, double b) { curves->setValueRange(a, b); }
void Polydia::OnEndOfEditing(QString text) { emit EndOfEditing(text); }
void Polydia::OnTimeSignal(double t) { emit TimeSignal(t); }
