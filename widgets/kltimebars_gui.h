#pragma once
// The range bar (scroll and zoom over a value range), the time-segment strip
// and the seek bar.

#include "kltimebars.h"

#include <QBrush>
#include <QFrame>
#include <QPen>
#include <QPointer>

class QToolButton;
class PopupInfo;

// The slider between the range bar's step buttons.
class KLRangeButton : public QFrame {
  Q_OBJECT
public:
  explicit KLRangeButton(QWidget* parent);

  KLRangeModel range;
  QRect sliderRect() const { return range.sliderRect(width(), height()); }
  double leftValue() const { return range.leftValue(); }
  double rightValue() const { return range.rightValue(); }
  QSize sizeHint() const override { return QSize(30, 24); }

  // Repaints when the slider's rectangle differs from the one last painted.
  void refresh();
  // A line step to the left or right; reports the value when it moved.
  void lineStep(int direction);

signals:
  void valueChanged(double value);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  QRect m_painted;
};

class KLRangeBar : public QFrame {
  Q_OBJECT
public:
  KLRangeBar(QWidget* parent, const char* name = nullptr);
  KLRangeButton* button() const { return m_button; }
  QSize sizeHint() const override;

signals:
  void valueChanged(int value);
  void valueChanged(double value);

public slots:
  void setValue(int value);
  void setValue(double value);
  void setRange(int minimum, int maximum);
  void setRange(double minimum, double maximum);
  void setPageStep(int page);
  void setPageStep(double page);
  void setPage(double a, double b);
  void setLineStep(int step);
  void setLineStep(double step);
  void stepLeft();
  void stepRight();
  void midValueChanged(double value);

private:
  QToolButton* m_left;
  QToolButton* m_right;
  KLRangeButton* m_button;
};

// The strip of a time segment [start, end[ over a full time range, whose ends
// or whole the user drags, snapped to frames.
class KLTimeSegWindow : public QFrame {
  Q_OBJECT
public:
  KLTimeSegWindow(QWidget* parent, double fullStart, double fullEnd);
  ~KLTimeSegWindow() override;

  void setSegment(double start, double end);
  void setRange(double start, double end);
  void setTimeBase(double snapRate);
  void segment(double* start, double* end) const;

  KLSegmentModel seg;
  PopupInfo* info() const { return m_info; }

signals:
  void TimeDragging(double t);
  void SegmentChanging(double start, double end, unsigned flags);
  void SegmentChanged(double start, double end);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void showInfo(int x);
  QPointer<PopupInfo> m_info;
};

// The seek bar of the preview and the media player. Its owner writes the
// range, frame rate, frame duration, in and out points and current time.
class KLSeekBar : public QWidget {
  Q_OBJECT
public:
  explicit KLSeekBar(QWidget* parent);

  double start = 0, end = 4.0;
  double frameRate = 25.0, frameDuration = 0.04;
  double inPoint = 0, currentTime = 0, outPoint = 4.0;
  QColor outsideColor;
  QPen framePen;
  QBrush segmentBrush;
  QPen cursorPen;
  bool dragging = false;

  KLSeekMap map() const;
  // Moves the cursor to t, kept within [start, end - frameDuration]; the
  // owner's move, so nothing is signalled.
  void setCurrentTime(double t);
  // Moves the In and Out marks; the bar is drawn again when they changed.
  void setIO(double in, double out);
  // Marks the current-frame cursor at the current time for repaint; owners
  // call it with false before they move the time and with true after. The
  // painter is not drawn with: the cursor is drawn by the paint event.
  void drawCursor(QPainter* painter, bool draw);
  QRect cursorRect() const;

signals:
  void currentTimeChanged(double t);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void seek(int x);
};
