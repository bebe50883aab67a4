#pragma once
// Records the regions a widget is asked to paint.
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>

class PaintLog : public QObject {
public:
  QRegion painted;
  int events = 0;
  bool eventFilter(QObject*, QEvent* e) override
  {
    if (e->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(e)->region();
      ++events;
    }
    return false;
  }
  void clear()
  {
    painted = QRegion();
    events = 0;
  }
};
