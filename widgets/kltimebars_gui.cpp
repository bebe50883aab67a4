// Range bar, time-segment strip and seek bar.
#include "kltimebars_gui.h"

#include "shell/klfacade.h"
#include "shell/klprefs.h"
#include "klnumber_gui.h"
#include "klpointer_gui.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

// ----------------------------------------------------------------- range

KLRangeButton::KLRangeButton(QWidget* parent) : QFrame(parent)
{
  // The object names set in this file are fixed strings, so code that looks widgets up by name
  // depends on them.
  setObjectName(QStringLiteral("KLRangeButton"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The button paints every pixel itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// paintEvent() leaves the rectangle it drew in m_painted. A new value or range that moves the
// slider by less than a pixel gives the same rectangle here and costs no repaint.
void KLRangeButton::refresh()
{
  if (sliderRect() != m_painted) update();
}

void KLRangeButton::lineStep(int direction)
{
  if (direction < 0 ? range.stepLeft() : range.stepRight()) emit valueChanged(range.value);
}

// Paints the two areas beside the slider, then the slider, then its grips. Together they must
// cover the whole widget, because Qt does not clear the background of an opaque widget first.
void KLRangeButton::paintEvent(QPaintEvent* event)
{
  QPainter p(this);
  p.setClipRect(event->rect());
  const int W = width(), H = height();
  const QRect s = sliderRect();
  const QBrush outside = palette().midlight();
  if (s.left() > 0) p.fillRect(0, 0, s.left(), H, outside);
  // QRect::right() is the last pixel inside the rectangle, hence the + 1 and - 1. With W = 100 and
  // a slider over 20 to 59, the left fill covers 0 to 19 and this one starts at 60 and is 100 - 1
  // - 59 = 40 wide.
  if (s.right() < W - 1) p.fillRect(s.right() + 1, 0, W - 1 - s.right(), H, outside);

  // The style's slider, with a bevel that shows raised and sunken parts in
  // every style.
  auto bevel = [&](const QRect& r, bool sunken) {
    QStyleOptionSlider opt;
    opt.initFrom(this);
    opt.rect = r;
    opt.orientation = Qt::Horizontal;
    opt.state = QStyle::State_Enabled | QStyle::State_Horizontal | (sunken ? QStyle::State_Sunken : QStyle::State_Raised);
    // The plain fill comes first in case the style leaves parts of r unpainted, and the shade
    // panel comes last so that the style cannot cover it.
    p.fillRect(r, palette().button());
    style()->drawControl(QStyle::CE_ScrollBarSlider, &opt, &p, this);
    qDrawShadePanel(&p, r, palette(), sunken, 1);
  };
  bevel(s, false);
  m_painted = s;
  // Grips need a slider wider than one and a half times the height: at H = 24 it must be more than
  // 36 pixels wide.
  if (s.width() > 3 * H / 2) {
    const int g = range.gripsFor(s, H);
    // Both corners belong to the rectangle, so each grip is g - 3 pixels wide: with g = 12 and a
    // slider from 20 to 99, the grips cover 23 to 31 and 87 to 95.
    bevel(QRect(QPoint(s.left() + 3, 3), QPoint(s.left() + g - 1, H - 4)), true);
    bevel(QRect(QPoint(s.right() - g, 3), QPoint(s.right() - 4, H - 4)), true);
  }
}

void KLRangeButton::mousePressEvent(QMouseEvent* event)
{
  // Only a plain left press counts. With another button held or a modifier key down, the model is
  // not told and no drag begins.
  if (event->button() != Qt::LeftButton || event->buttons() != Qt::LeftButton ||
      event->modifiers() != Qt::NoModifier)
    return;
  if (range.press(event->position().toPoint().x(), width(), height())) emit valueChanged(range.value);
}

void KLRangeButton::mouseMoveEvent(QMouseEvent* event)
{
  if (range.dragMode == 0 || !isVisible()) return;
  bool repaint = false;
  // Moving the slider and reporting a value are separate answers of the model, so each is acted on
  // by itself.
  const bool report = range.move(event->position().toPoint().x(), width(), height(), &repaint);
  if (repaint) update();
  if (report) emit valueChanged(range.value);
}

void KLRangeButton::mouseReleaseEvent(QMouseEvent* event)
{
  // The drag ends when the last button is up, so releasing a second button while the left one is
  // still held does not stop it.
  if (event->buttons() == Qt::NoButton) range.release();
}

// The bar holds no values of its own: the setters write into the button's model, and the button's
// signal comes back through midValueChanged().
KLRangeBar::KLRangeBar(QWidget* parent, const char* name) : QFrame(parent)
{
  if (name) setObjectName(QLatin1String(name));
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  m_left = new QToolButton(this);
  m_left->setObjectName(QStringLiteral("StepLeft"));
  m_left->setArrowType(Qt::LeftArrow);
  // With auto-repeat, holding a step button down sends clicked again and again, and each click
  // makes one line step.
  m_left->setAutoRepeat(true);
  m_left->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  m_button = new KLRangeButton(this);
  m_right = new QToolButton(this);
  m_right->setObjectName(QStringLiteral("StepRight"));
  m_right->setArrowType(Qt::RightArrow);
  m_right->setAutoRepeat(true);
  box->addWidget(m_left);
  box->addWidget(m_button);
  box->addWidget(m_right);
  connect(m_left, &QToolButton::clicked, this, &KLRangeBar::stepLeft);
  connect(m_right, &QToolButton::clicked, this, &KLRangeBar::stepRight);
  connect(m_button, &KLRangeButton::valueChanged, this, &KLRangeBar::midValueChanged);
}

QSize KLRangeBar::sizeHint() const { return QSize(30, style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 3); }

void KLRangeBar::setValue(int v) { setValue(double(v)); }
void KLRangeBar::setValue(double v)
{
  // The value is stored as given and nothing is signalled, so an owner may call this from its own
  // valueChanged slot without starting a loop.
  m_button->range.value = v;
  m_button->refresh();
}
void KLRangeBar::setRange(int lo, int hi) { setRange(double(lo), double(hi)); }
void KLRangeBar::setRange(double lo, double hi)
{
  m_button->range.minimum = lo;
  m_button->range.maximum = hi;
  m_button->refresh();
}
void KLRangeBar::setPageStep(int page) { setPageStep(double(page)); }
void KLRangeBar::setPageStep(double page)
{
  m_button->range.page = page;
  m_button->refresh();
}
void KLRangeBar::setPage(double a, double b)
{
  m_button->range.setPage(a, b);
  m_button->refresh();
}
void KLRangeBar::setLineStep(int step) { setLineStep(double(step)); }
// No refresh() here, since the line step is not part of what is painted.
void KLRangeBar::setLineStep(double step) { m_button->range.lineStep = step; }
void KLRangeBar::stepLeft() { m_button->lineStep(-1); }
void KLRangeBar::stepRight() { m_button->lineStep(1); }

void KLRangeBar::midValueChanged(double v)
{
  // The clamp comes before the cast because converting a double outside the int range is
  // undefined. 3e9 is reported as 2147483647, and -2.7 as -2, since trunc cuts towards zero.
  // Listeners of the int signal hear of the change before those of the double signal.
  emit valueChanged(int(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0)));
  emit valueChanged(v);
}

// --------------------------------------------------------------- segment

KLTimeSegWindow::KLTimeSegWindow(QWidget* parent, double fullStart, double fullEnd) : QFrame(parent)
{
  setObjectName(QStringLiteral("KLTimeSegWindow"));
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setFixedHeight(QFontMetrics(KLPrefsFont(KL_FONT_HEADER)).height() / 2);
  seg.fullStart = fullStart;
  seg.fullEnd = fullEnd;
  seg.start = fullStart;
  // The first segment is one unit long whatever fullEnd is; owners set the real one with
  // setSegment().
  seg.end = fullStart + 1;
}

// The label is created for the main window, not as a child of the strip, so the strip has to
// delete it. The QPointer becomes null if the label went first, and deleting null does nothing.
KLTimeSegWindow::~KLTimeSegWindow() { delete m_info; }

void KLTimeSegWindow::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  const int W = width(), H = height();
  // Written as a negated comparison so that a NaN range is treated as empty too.
  if (W <= 0 || !(seg.fullEnd - seg.fullStart > 0)) {
    p.fillRect(rect(), palette().window());
    return;
  }
  const QColor outside = KLPrefsColor(KL_COLOR_SCALE_TEXT);
  const int xs = seg.X(seg.start, W), xe = seg.X(seg.end, W);
  if (xs > 0) p.fillRect(0, 0, xs, H, outside);
  p.fillRect(xs, 0, xe - xs, H, QColor(240, 200, 0));
  if (xe < W) p.fillRect(xe, 0, W - xe, H, outside);
  // Grips are drawn only when both fit with room to spare, that is for a segment more than 12
  // pixels wide. drawRect() with a one-pixel pen covers one pixel more than the width it gets,
  // hence kGrip - 1 for a grip of kGrip pixels.
  if (xe - xs > 2 * KLSegmentModel::kGrip) {
    p.setPen(QPen(KLPrefsColor(KL_COLOR_SCALE_LINE), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(xs, 0, KLSegmentModel::kGrip - 1, H - 1);
    p.drawRect(xe - KLSegmentModel::kGrip, 0, KLSegmentModel::kGrip - 1, H - 1);
  }
}

void KLTimeSegWindow::showInfo(int x)
{
  QWidget* main = KLMainWindow();
  // Made at the first need and used again for the rest of the drag; the release deletes it.
  if (!m_info) m_info = new PopupInfo(main);
  m_info->SetString(segmentLabel(seg.start, seg.end));
  // The label is a window of its own: it is placed in screen coordinates.
  const QPoint at = mapToGlobal(QPoint(x, 2));
  m_info->moveTo(at.x(), at.y());
  m_info->show();
}

void KLTimeSegWindow::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton) return;
  const int x = event->position().toPoint().x();
  if (seg.press(x, width())) update();
  // The label appears as soon as a drag is picked, even when the press itself changed nothing.
  if (seg.dragState != 0) showInfo(x);
}

void KLTimeSegWindow::mouseMoveEvent(QMouseEvent* event)
{
  if (seg.dragState == 0) return;
  const int x = event->position().toPoint().x();
  // The model tells two cases apart. For a moved end it has already stored the segment, so the
  // strip repaints, reports the dragged time and renews the label. A segment under `changing` is
  // only passed on, and the label follows when the owner answers with setSegment().
  const KLSegmentModel::Move m = seg.move(x, width(), (event->modifiers() & Qt::ControlModifier) != 0);
  if (m.changed) {
    update();
    emit TimeDragging(m.draggingTime);
  }
  if (m.changing) emit SegmentChanging(m.start, m.end, m.flags);
  if (m.changed) showInfo(x);
}

void KLTimeSegWindow::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton || seg.dragState == 0) return;
  // The signal goes out only when the drag left a different segment, so a press and release that
  // change nothing stay silent. TimeDragging and SegmentChanging are the signals during the drag,
  // this one is its result.
  if (seg.release()) emit SegmentChanged(seg.start, seg.end);
  delete m_info;
}

void KLTimeSegWindow::setSegment(double start, double end)
{
  const bool differs = std::fabs(start - seg.start) > 0.00001 || std::fabs(end - seg.end) > 0.00001;
  seg.start = start;
  seg.end = end;
  // While the whole segment is dragged, a new segment from the owner also renews the anchor: it
  // becomes the time now under the pointer, so that it belongs to the segment just stored.
  // Differences up to 0.00001 do not count as a change and leave anchor and label alone.
  if (seg.dragState == 3 && differs) {
    const int x = mapFromGlobal(KLPointerPos()).x();
    seg.anchor = seg.timeAt(x, width());
    showInfo(x);
  }
  update();
}

void KLTimeSegWindow::setRange(double start, double end)
{
  const QPoint pointer = mapFromGlobal(KLPointerPos());
  // This has to be read before the range changes, because it is the time the old scale shows under
  // the pointer.
  const double tp = seg.timeAt(pointer.x(), width());
  seg.fullStart = start;
  seg.fullEnd = end;
  if (seg.dragState > 0 && end - start > 0 && width() > 0) {
    // During a drag the pointer is moved so that it stays on the same time in the new range. In a
    // strip 200 wide with time 25 under the pointer, a new range of 0 to 50 puts it at 200 * 25 /
    // 50 = 100.
    const int x = int(width() * (tp - start) / (end - start));
    KLPointerMove(mapToGlobal(QPoint(x, pointer.y())));
  }
  update();
}

void KLTimeSegWindow::setTimeBase(double snapRate) { seg.snapRate = snapRate; }

void KLTimeSegWindow::segment(double* start, double* end) const
{
  if (start) *start = seg.start;
  if (end) *end = seg.end;
}

// ------------------------------------------------------------------ seek

KLSeekBar::KLSeekBar(QWidget* parent) : QWidget(parent)
{
  setObjectName(QStringLiteral("KLSeekBar"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFixedHeight(22);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  outsideColor = QColor(128, 128, 136);
  // A pen of width 0 is cosmetic in Qt: it draws one pixel wide at any scale.
  framePen = QPen(outsideColor.darker(140), 0, Qt::SolidLine);
  segmentBrush = QBrush(QColor(164, 164, 148));
  cursorPen = QPen(QColor(0, 250, 0), 0, Qt::SolidLine);
}

KLSeekMap KLSeekBar::map() const
{
  // The map is built anew on each call because owners write the public fields directly, and a
  // stored copy could go stale.
  KLSeekMap m;
  m.start = start;
  m.end = end;
  m.frameRate = frameRate;
  m.frameDuration = frameDuration;
  m.width = width();
  return m;
}

QRect KLSeekBar::cursorRect() const
{
  const KLSeekMap m = map();
  if (m.empty()) return {};
  int x0 = 0, x1 = 0;
  m.cursor(currentTime, &x0, &x1);
  // Covers both cursor lines, moved by the track's offset of 10, with one pixel to spare on the
  // right and below. If the lines in paintEvent() move or grow, this must follow, or old cursor
  // pixels stay on screen.
  return QRect(QPoint(x0 + 10, 2), QPoint(x1 + 11, height() - 3));
}

void KLSeekBar::setCurrentTime(double t)
{
  // Marks the old place before currentTime changes; the call at the end marks the new one. Both
  // are needed, since the rectangle is computed from currentTime.
  drawCursor(nullptr, false);
  // The start wins over the last frame: a range shorter than one frame (an
  // empty player) keeps its cursor at the start, never before it.
  if (t > end - frameDuration) t = end - frameDuration;
  // The negated test also sends a NaN time to the start.
  if (!(t >= start)) t = start;
  currentTime = t;
  drawCursor(nullptr, true);
}

void KLSeekBar::setIO(double in, double out)
{
  if (in == inPoint && out == outPoint) return;
  // The marks are kept as given, even outside the range or in the wrong order; paintEvent() limits
  // them when it draws.
  inPoint = in;
  outPoint = out;
  update();
}

void KLSeekBar::drawCursor(QPainter*, bool)
{
  const QRect r = cursorRect();
  if (!r.isEmpty()) update(r);
}

void KLSeekBar::paintEvent(QPaintEvent* event)
{
  QPainter p(this);
  p.setClipRect(event->rect());
  p.fillRect(rect(), palette().window());
  const KLSeekMap m = map();
  if (m.empty()) return;
  const int wt = m.track();
  const int c = height() - 4;

  QStyleOptionFrame frame;
  frame.initFrom(this);
  frame.rect = rect();
  frame.lineWidth = 1;
  frame.state = QStyle::State_Enabled | QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_Frame, &frame, &p, this);

  const QBrush caps(framePen.color());
  p.fillRect(2, 2, 8, c, caps);
  // Together with the left cap this frames the track: at a width of 230 the track is 200, the caps
  // cover 2 to 9 and 210 to 227, and two pixels stay free at each side.
  p.fillRect(wt + 10, 2, 18, c, caps);

  const int xi = std::clamp(m.S(inPoint), 0, wt);
  // The lower limit is xi, so an Out mark before the In mark gives a segment of no width instead
  // of a negative one.
  const int xo = std::clamp(m.S(outPoint), xi, wt);
  if (xi > 0) p.fillRect(10, 2, xi, c, outsideColor);
  p.fillRect(xi + 10, 2, xo - xi, c, segmentBrush);
  if (xo < wt) p.fillRect(xo + 10, 2, wt - xo, c, outsideColor);

  p.setPen(framePen);
  // Tick positions are used as they come, without the 10 that is added to the segment and the
  // cursor.
  for (int x : m.ticks()) p.drawLine(x, 4 * c / 5, x, c);

  int x0 = 0, x1 = 0;
  m.cursor(currentTime, &x0, &x1);
  p.setClipping(false);
  p.setPen(cursorPen);
  p.drawLine(x0 + 10, 2, x0 + 10, height() - 4);
  p.drawLine(x1 + 10, 2, x1 + 10, height() - 4);
}

void KLSeekBar::seek(int x)
{
  const KLSeekMap m = map();
  if (m.empty()) return;
  const double t = m.limit(m.timeAt(x));
  // Mouse moves within the same frame end here, so the signal is sent once for each new time.
  if (t == currentTime) return;
  drawCursor(nullptr, false);
  currentTime = t;
  drawCursor(nullptr, true);
  emit currentTimeChanged(t);
}

void KLSeekBar::mousePressEvent(QMouseEvent* event)
{
  // A press with any button seeks at once and starts the drag; later moves seek only while the
  // flag is set.
  dragging = true;
  seek(event->position().toPoint().x());
}

void KLSeekBar::mouseMoveEvent(QMouseEvent* event)
{
  if (dragging) seek(event->position().toPoint().x());
}

void KLSeekBar::mouseReleaseEvent(QMouseEvent*) { dragging = false; }
