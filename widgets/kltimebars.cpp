// Range button, time-segment strip and seek bar: mappings and mouse rules.
#include "kltimebars.h"

#include "shell/klshellutil.h"

#include <algorithm>
#include <cmath>

namespace {

// Converts with saturation, because casting an out-of-range double to int is undefined behaviour.
// NaN gives 0, and fractions are cut toward zero.
int toInt(double v)
{
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

// The tolerance keeps rounding noise from snapping from being reported as an edit.
bool moved(double a, double b) { return std::fabs(a - b) > 0.00001; }

} // namespace

// ---------------------------------------------------------------- range

double KLRangeModel::leftValue() const
{
  // `value` divides the page in the same proportion as it divides the range, so a page no longer
  // than the range stays inside it. With 0 to 100 and a page of 20, value 50 shows 40 to 60 and
  // value 100 shows 80 to 100.
  const double range = maximum - minimum;
  const double q = range != 0 ? (value - minimum) / range : 0;
  return value - q * page;
}

double KLRangeModel::rightValue() const
{
  const double range = maximum - minimum;
  const double q = range != 0 ? (value - minimum) / range : 0;
  return value + (1 - q) * page;
}

// Both corners are inclusive, so values map onto pixels 0 to w - 1. A range too small to divide by
// fills the whole widget.
QRect KLRangeModel::sliderRect(int w, int h) const
{
  const double range = maximum - minimum;
  if (range < 0.001 || w <= 1) return QRect(QPoint(0, 0), QPoint(w - 1, h - 1));
  auto P = [&](double v) { return toInt((v - minimum) / range * (w - 1)); };
  return QRect(QPoint(P(leftValue()), 0), QPoint(P(rightValue()), h - 1));
}

// Inverse of leftValue(), for the current page: with 0 to 100 and a page of 20, left 40 gives q =
// 40 / 80 and value 50. A page as long as the range leaves no room to move, so q is 0.
void KLRangeModel::setValueForLeft(double left)
{
  const double range = maximum - minimum;
  const double div = range - page;
  double q = std::fabs(div) < 1e-6 ? 0 : (left - minimum) / div;
  q = std::clamp(q, 0.0, 1.0);
  value = minimum + q * range;
}

void KLRangeModel::setPage(double a, double b)
{
  // The page has to be set first, as setValueForLeft() computes with it.
  page = b - a;
  setValueForLeft(a);
}

// A slider too narrow for new grips leaves the former width in place: at h = 16, widths above 24
// set 12 and others change nothing. press() and move() use the stored width.
int KLRangeModel::gripsFor(const QRect& slider, int h)
{
  if (slider.width() > 3 * h / 2) gripWidth = 3 * h / 4;
  return gripWidth;
}

// Divides by w - 1, so callers must rule out w <= 1 first.
double KLRangeModel::pixelValue(int p, int w) const { return minimum + p * (maximum - minimum) / (w - 1); }

bool KLRangeModel::pageBy(double step)
{
  if (step < 0) {
    if (!(value > minimum)) return false;
    value = std::max(value + step, minimum);
  } else {
    if (!(value < maximum)) return false;
    value = std::min(value + step, maximum);
  }
  return true;
}

// Beside the slider, a press pages by one slider length and returns whether the value changed. On
// the slider it only records the state that move() measures from, and returns false.
bool KLRangeModel::press(int x, int w, int h)
{
  if (maximum - minimum < 0.001 || w <= 1) return false;
  const QRect r = sliderRect(w, h);
  if (x < r.left()) return pageBy(-page);
  if (x > r.right()) return pageBy(page);
  pressX = x;
  pressValue = value;
  pressLeft = leftValue();
  pressRight = rightValue();
  pressRect = r;
  const int g = gripWidth;
  dragMode = x < r.left() + g ? 2 : x > r.right() - g ? 3 : 1;
  return false;
}

// Works from the state saved at the press, not from the previous move, so rounding doesn't add up
// during a drag.
bool KLRangeModel::move(int x, int w, int h, bool* repaint)
{
  *repaint = false;
  if (dragMode == 0 || w <= 1 || maximum - minimum < 0.001) return false;
  const int dx = x - pressX;
  if (dx == 0) return false;
  const QRect before = sliderRect(w, h);
  const int g = gripWidth;
  const double range = maximum - minimum;
  if (dragMode == 1) {
    // The pixels the slider can travel stand for the whole range, which keeps it under the
    // pointer: w = 101 and a slider at 40 to 60 leave 80, so 8 pixels move the value by a tenth of
    // the range.
    const int room = (w - 1) - (pressRect.right() - pressRect.left());
    if (room <= 0) return false;
    const double v = std::clamp(pressValue + double(dx) / room * range, minimum, maximum);
    if (v == value) return false;
    value = v;
    *repaint = sliderRect(w, h) != before;
    return *repaint;
  }
  if (dragMode == 2) {
    int p = std::max(pressRect.left() + dx, 0);
    // Stops two grips short of the right edge so that both ends can still be grabbed. The right
    // value stays as it was at the press, and the page takes up the difference.
    p = std::min(p, pressRect.right() - 2 * g);
    const double left = pixelValue(p, w);
    page = pressRight - left;
    setValueForLeft(left);
  } else {
    int p = pressRect.right() + dx;
    if (p > w - 1)
      p = w - 1;
    else
      p = std::max(p, pressRect.left() + 2 * g);
    page = pixelValue(p, w) - pressLeft;
    setValueForLeft(pressLeft);
  }
  *repaint = sliderRect(w, h) != before;
  return true;
}

// -------------------------------------------------------------- segment

int KLSegmentModel::X(double t, int w) const
{
  if (!(fullEnd - fullStart > 0)) return 0;
  return toInt(w * (t - fullStart) / (fullEnd - fullStart));
}

// Inverse of X() up to its rounding. Positions outside the strip give times outside the full
// range.
double KLSegmentModel::timeAt(int x, int w) const
{
  if (w <= 0) return fullStart;
  return (fullEnd - fullStart) * x / w + fullStart;
}

bool KLSegmentModel::press(int x, int w)
{
  if (w <= 0 || !(fullEnd - fullStart > 0)) return false;
  pressStart = start;
  pressEnd = end;
  const int xs = X(start, w), xe = X(end, w);
  const double tm = timeAt(x, w);
  // A wide segment has its grips inside its ends. A narrow one keeps its inside for moving the
  // whole, and its ends are taken on or beyond the edge. Either way, a press beside the segment
  // takes the nearer end.
  if (xe - xs > 2 * kGrip)
    dragState = x < xs + kGrip ? 1 : x > xe - kGrip ? 2 : 3;
  else
    dragState = x <= xs ? 1 : x >= xe ? 2 : 3;
  if (dragState == 3) {
    anchor = tm;
    return false;
  }
  // The grabbed end jumps to the pointer at once, so the press alone can already change the
  // segment.
  double a = dragState == 1 ? tm : start;
  double b = dragState == 1 ? end : tm;
  KLSnapSegment(a, b, snapRate);
  if (!moved(a, start) && !moved(b, end)) return false;
  start = a;
  end = b;
  return true;
}

// Dragging an end updates start and end here. Dragging the whole only reports the wanted range
// with `changing` set and `changed` left alone; the model's own times stay as they are.
KLSegmentModel::Move KLSegmentModel::move(int x, int w, bool control)
{
  Move m;
  if (dragState == 0 || w <= 0 || !(fullEnd - fullStart > 0)) return m;
  // The drag state is added to this: 1 for the start, 2 for the end, 3 for the whole segment.
  const unsigned flags = control ? 4u : 0u;
  const double tm = timeAt(x, w);
  if (dragState == 1 || dragState == 2) {
    // An end stops one frame short of the other: left to the snapping, a
    // segment squeezed to nothing would be pushed on by a frame at every
    // mouse move.
    const double frame = snapRate > 0 ? 1 / snapRate : 0;
    double a = dragState == 1 ? std::min(tm, end - frame) : start;
    double b = dragState == 1 ? end : std::max(tm, start + frame);
    KLSnapSegment(a, b, snapRate);
    if (!moved(a, start) && !moved(b, end)) return m;
    start = a;
    end = b;
    m.changed = true;
    m.changing = true;
    m.draggingTime = dragState == 1 ? a : b;
    m.start = a;
    m.end = b;
    m.flags = flags + unsigned(dragState);
    return m;
  }
  if (!(snapRate > 0)) return m;
  // Length and pointer offset are counted in whole frames; the small addend keeps a product just
  // under a whole number from losing a frame. At 25 frames per second, 1.0 to 3.0 is 50 frames,
  // and a pointer 0.5 s past the anchor gives 12, so 1.48 to 3.48.
  const double n = std::trunc((end - start + 0.00001) * snapRate);
  const double k = std::trunc((tm - anchor + 0.00001) * snapRate);
  double a = start + k / snapRate;
  double b = end + k / snapRate;
  // At either limit the other end is rebuilt from the frame count, so the segment stops there
  // without shrinking.
  if (a < 0) {
    a = 0;
    b = n / snapRate;
  } else if (b > KL_TIMELINE_MAX) {
    b = KL_TIMELINE_MAX;
    a = KL_TIMELINE_MAX - n / snapRate;
  }
  KLSnapSegment(a, b, snapRate);
  if (!moved(a, start) && !moved(b, end)) return m;
  m.changing = true;
  m.start = a;
  m.end = b;
  m.flags = flags + 3;
  return m;
}

// Compares with the times at the press, so an end dragged away and back counts as no change.
bool KLSegmentModel::release()
{
  dragState = 0;
  return moved(start, pressStart) || moved(end, pressEnd);
}

QString segmentLabel(double start, double end)
{
  char a[KL_TIME_TEXT], b[KL_TIME_TEXT], c[KL_TIME_TEXT];
  KLFormatTime(a, start);
  KLFormatTime(b, end);
  KLFormatTime(c, end - start);
  return QString::asprintf("[%s, %s[ = %s", a, b, c);
}

// ----------------------------------------------------------------- seek

bool KLSeekMap::empty() const { return !(std::fabs(end - start) >= 0.00001) || track() <= 0; }

// Counts from the track's left end, not the widget's: timeAt() takes off the 10-pixel margin and
// ticks() adds it.
int KLSeekMap::S(double t) const
{
  if (empty()) return 0;
  return toInt(track() * (t - start) / (end - start));
}

// Clamps to the track, then cuts down to a whole frame: for 0 to 10 s on 200 pixels at 25 frames
// per second, x = 61 gives 2.55 s and so 2.52. The last clamp matters when `start` lies between
// frames, as the cut could land before it.
double KLSeekMap::timeAt(int x) const
{
  if (empty()) return start;
  const double c = std::clamp(double(x - 10) / track(), 0.0, 1.0);
  double t = start + c * (end - start);
  if (frameRate > 0) t = std::trunc(t * frameRate) / frameRate;
  return std::clamp(t, std::min(start, end), std::max(start, end));
}

// The last position is one frame before the end. The start is checked second, so it wins when the
// range is shorter than a frame.
double KLSeekMap::limit(double t) const
{
  if (t > end - frameDuration) t = end - frameDuration;
  if (t < start) t = start;
  return t;
}

void KLSeekMap::cursor(double t, int* x0, int* x1) const
{
  *x0 = S(t);
  *x1 = *x0 + 1;
  if (empty() || !(frameRate > 0)) return;
  // The cursor is as wide as one frame, up to the next frame's column; frames narrower than a
  // pixel keep the one-pixel width.
  const int x = toInt(track() / ((end - start) * frameRate) + *x0);
  if (x != *x0) *x1 = x;
}

std::vector<int> KLSeekMap::ticks() const
{
  std::vector<int> out;
  if (empty() || !(frameRate > 0)) return out;
  const int wt = track();
  // Pixels per frame decide the step: single frames from 10 pixels, seconds from 1, below that 10,
  // 100, 1000 or 10000 frames. A minute at 25 frames per second on 600 pixels has 0.4, so ticks
  // come every 10 frames, 4 pixels apart, at 14, 18 and so on.
  const double ppf = wt / ((end - start) * frameRate);
  double spacing;
  if (ppf < 0.001)
    spacing = ppf * 10000;
  else if (ppf < 0.01)
    spacing = ppf * 1000;
  else if (ppf < 0.1)
    spacing = ppf * 100;
  else if (ppf < 1)
    spacing = ppf * 10;
  else if (ppf < 10)
    spacing = ppf * frameRate;
  else
    spacing = ppf;
  // More ticks than pixels only paint the same pixels again.
  for (int k = 1; k <= wt && k * spacing < wt - 1; ++k) out.push_back(toInt(k * spacing + 10));
  return out;
}
