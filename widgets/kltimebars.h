#pragma once
// The mappings and mouse rules of the range button, the time-segment strip
// and the seek bar, apart from their widgets, so that they run without a
// display. Every mapping answers "nothing" for an empty range or a bar with
// no room, instead of dividing by zero.

#include <QRect>
#include <QString>

#include <vector>

// The slider of a range bar: a page of `page` value units that moves over
// [minimum, maximum]; `value` is its position parameter.
class KLRangeModel {
public:
  double value = 0, minimum = 0, maximum = 100.0, page = 25.0, lineStep = 1.0;

  // The values at the slider's left and right ends.
  double leftValue() const;
  double rightValue() const;
  // The slider in a button of w x h pixels: the whole button when the range
  // is below 0.001.
  QRect sliderRect(int w, int h) const;
  // Makes the slider cover [a, b].
  void setPage(double a, double b);

  // The end grips' width, as last painted (0 before).
  int gripWidth = 0;
  // The grip width for a slider rectangle in a button h pixels high, or the
  // last one when the slider is too narrow for grips.
  int gripsFor(const QRect& slider, int h);

  // Mouse rules. press: the left button went down at x in a w x h button;
  // returns true when it paged (report the value). move: returns true when
  // the value should be reported; *repaint tells whether the slider moved.
  bool press(int x, int w, int h);
  bool move(int x, int w, int h, bool* repaint);
  void release() { dragMode = 0; }
  // Steps by the line step (false at the limit, nothing changes).
  bool stepLeft() { return pageBy(-lineStep); }
  bool stepRight() { return pageBy(lineStep); }

  int dragMode = 0;  // 0 none, 1 move, 2 left end, 3 right end

private:
  bool pageBy(double step);
  double pixelValue(int p, int w) const;
  void setValueForLeft(double left);
  int pressX = 0;
  double pressValue = 0, pressLeft = 0, pressRight = 0;
  QRect pressRect;
};

// The time segment [start, end[ of a strip over [fullStart, fullEnd].
class KLSegmentModel {
public:
  double fullStart = 0, fullEnd = 0;
  double start = 0, end = 1;
  double snapRate = 25.0;
  int dragState = 0;  // 0 none, 1 start end, 2 end end, 3 whole segment
  double anchor = 0;
  double pressStart = 0, pressEnd = 0;

  static constexpr int kGrip = 6;
  int X(double t, int w) const;
  double timeAt(int x, int w) const;

  // Left button down at x in a strip w wide: picks the drag and moves the
  // grabbed end there; true when the segment changed.
  bool press(int x, int w);
  // What a mouse move proposes.
  struct Move {
    bool changed = false;      // an end moved: the segment is stored
    double draggingTime = 0;   // the end being dragged, when changed
    bool changing = false;     // a segment (start, end) to report, with flags
    double start = 0, end = 0;
    unsigned flags = 0;
  };
  Move move(int x, int w, bool control);
  // Left button up: true when the segment differs from the one at the press.
  bool release();
};

// The label of a segment: "[start, end[ = length" in the current timeline's
// time style.
QString segmentLabel(double start, double end);

// The seek bar: a track w - 30 pixels wide from x = 10.
struct KLSeekMap {
  double start = 0, end = 4.0, frameRate = 25.0, frameDuration = 0.04;
  int width = 0;

  int track() const { return width - 30; }
  bool empty() const;
  int S(double t) const;
  // The frame time a press or drag at x picks, limited to the range.
  double timeAt(int x) const;
  // A time as the bar stores it: within [start, end - frameDuration].
  double limit(double t) const;
  // The cursor's two lines (x of each, without the track's offset).
  void cursor(double t, int* x0, int* x1) const;
  // x of every tick.
  std::vector<int> ticks() const;
};
