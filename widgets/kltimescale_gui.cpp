// The time ruler.
#include "kltimescale_gui.h"

#include "shell/klprefs.h"
#include "klpointer_gui.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

// The widget keeps the range, style, rates and current time and packs them into one KLRulerView,
// from which ticks, mark and picked times are computed, so painting and picking share one
// geometry. Setters store values and ask for a repaint. A left press or drag reports a time
// through TimeChanged and leaves currentTime as it is; the mark moves once setTime is called.
KLTimeScale::KLTimeScale(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("KLTimeScaleQFrame"));
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(2);
  setFont(KLPrefsFont(KL_FONT_SCALE));
  setFixedHeight(QFontMetrics(font()).height() + 6);
}

KLRulerView KLTimeScale::view() const
{
  KLRulerView v;
  v.start = rangeStart;
  v.end = rangeEnd;
  v.style = timeStyle;
  v.frameRate = frameRate;
  v.offset = timecodeOffset;
  v.width = width();
  v.height = height();
  const QFontMetrics fm(font());
  v.charWidth = fm.horizontalAdvance(QLatin1Char('0'));
  v.lineHeight = fm.height();
  return v;
}

QRect KLTimeScale::markRect(double t) const
{
  int x = 0, w = 0;
  if (!rulerMark(view(), t, snapRate, &x, &w)) return {};
  return QRect(x, 0, w, height());
}

void KLTimeScale::setRange(double start, double end)
{
  const KLRulerView old = view();
  const QPoint pointer = mapFromGlobal(KLPointerPos());
  // The time under the pointer comes from the old range, so it must be computed before the new one
  // is stored. Without a width the old start is taken, which avoids a division by zero.
  const double tp = old.width > 0 ? old.start + (old.end - old.start) * pointer.x() / old.width : old.start;
  rangeStart = start;
  rangeEnd = end;
  // While the user drags, the pointer stays over the same time as the owner
  // scrolls the range under it.
  if (dragging && end - start > 0 && width() > 0) {
    // With width 400 and range 0..4, a pointer at x 100 is over second 1; after a scroll to
    // 0.5..4.5 it goes to int(400 * 0.5 / 4) = 50.
    const int x = int(width() * (tp - start) / (end - start));
    KLPointerMove(mapToGlobal(QPoint(x, pointer.y())));
  }
  update();
}

void KLTimeScale::setTime(double t)
{
  if (std::fabs(t - currentTime) <= 0.00001) return;
  // The old band must be taken before currentTime changes, or its pixels would stay on the screen.
  const QRect old = markRect(currentTime);
  currentTime = t;
  if (!old.isEmpty()) update(old);
  const QRect now = markRect(currentTime);
  if (!now.isEmpty()) update(now);
}

void KLTimeScale::setTimeStyle(KLTimeStyle style)
{
  timeStyle = style;
  update();
}

void KLTimeScale::setTimeBase(double fps, double snap, double offset)
{
  if (std::fabs(fps - frameRate) <= 0.00001 && std::fabs(snap - snapRate) <= 0.00001 &&
      std::fabs(offset - timecodeOffset) <= 0.00001)
    return;
  frameRate = fps;
  snapRate = snap;
  timecodeOffset = offset;
  update();
}

void KLTimeScale::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  const KLRulerView v = view();
  const QRect mark = markRect(currentTime);
  // The band is filled before the ticks and labels so that it does not cover them.
  if (!mark.isEmpty()) p.fillRect(mark, KLPrefsColor(KL_COLOR_TIME_CURSOR));
  const KLRulerPicture pic = rulerPicture(v);
  p.setPen(QPen(KLPrefsColor(KL_COLOR_SCALE_LINE), 1));
  for (const KLRulerTick& t : pic.ticks) p.drawLine(t.x, t.y1, t.x, t.y2);
  for (const KLRulerLabel& l : pic.labels) p.drawText(l.x, v.height - 4, l.text);
  if (pic.outline) p.drawRect(0, 0, v.width - 1, v.height - 1);
}

void KLTimeScale::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton) return;
  // A ruler without a range or without width shows no times to pick.
  if (!(rangeEnd - rangeStart > 0) || width() <= 0) return;
  dragging = true;
  emit TimeChanged(rulerPick(view(), event->position().toPoint().x(), snapRate));
}

void KLTimeScale::mouseMoveEvent(QMouseEvent* event)
{
  if (!dragging) return;
  // Qt keeps sending moves to the pressed widget, so x can lie left of 0 or past the width, and
  // the reported time can then lie outside the range.
  emit TimeChanged(rulerPick(view(), event->position().toPoint().x(), snapRate));
}

void KLTimeScale::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->button() == Qt::LeftButton) dragging = false;
}
