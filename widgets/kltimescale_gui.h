#pragma once
// The time ruler above a timeline's tracks: ticks and labels of the visible
// range in a time style, a band at the current time, and picking a time by
// clicking or dragging.

#include "kltimeruler.h"

#include <QFrame>

class KLTimeScale : public QFrame {
  Q_OBJECT
public:
  explicit KLTimeScale(QWidget* parent);

  void setRange(double start, double end);
  void setTime(double t);
  void setTimeStyle(KLTimeStyle style);
  void setTimeBase(double frameRate, double snapRate, double offset);

  double rangeStart = 0, rangeEnd = 4.0;
  int timeStyle = KLTimeFrames;
  double frameRate = 25.0;
  double timecodeOffset = 0;
  double snapRate = 25.0;
  bool dragging = false;
  double currentTime = 0;

  // What the ruler draws at its present size and font.
  KLRulerView view() const;
  // The current-time band at a time (empty when nothing is drawn).
  QRect markRect(double t) const;

signals:
  void TimeChanged(double t);

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};
