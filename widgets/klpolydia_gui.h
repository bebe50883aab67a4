#pragma once
// The key/curve editor that animated parameter controls embed: a frame with
// an optional status line, an optional value scale and the curve area. The
// rules live in PolyEdit and PolyArea (klpolyedit.h); these widgets paint
// them and turn events into them.

#include "klpolyedit.h"

#include <QFrame>
#include <QPointer>

class QLineEdit;
class QMenu;
class Polydia;

// Curves travel in the editor's signals under this name.
typedef KLCurve KLKeyfloat;

class PolyCurves : public QWidget {
  Q_OBJECT
public:
  explicit PolyCurves(Polydia* editor);

  Polydia* editor;
  PolyArea area;

  void setTime(double t);
  void setValueRange(double a, double b);
  void bringToFront(PolyCurveEntry* entry);
  // The context menu as it would open now (built for a press at pos).
  QMenu* makeMenu(const QPoint& pos);

public slots:
  void ArgLock();
  void ValueLock();

signals:
  void EndOfEditing(QString text);
  void TimeSignal(double t);

protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  void drawCurve(QPainter& p, const PolyCurveEntry* e);
};

class PolyVScale : public QWidget {
  Q_OBJECT
public:
  explicit PolyVScale(Polydia* editor);

  int kind = 0;
  double maximum = 1.0;
  double minimum = 0;
  int topMargin = 2;
  int bottomMargin = -2;
  bool dragging = false;
  int last[2] = {0, 0};

  void setScale(int kind, double minimum, double maximum);

signals:
  void SegmentChange(double minimum, double maximum);
  void dblclick(double value);

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
};

class Polydia : public QFrame {
  Q_OBJECT
public:
  explicit Polydia(QWidget* parent);

  PolyEdit edit;
  uint32_t flags = 1;
  QLineEdit* statusLine = nullptr;
  PolyCurves* curves = nullptr;
  PolyVScale* scale = nullptr;

  int setStatusLine(int on);
  int showValueScale(int on);
  int showValueLabels(int on);
  int showTimeLabels(int on);
  void setTime(double t);
  void updateCurves();
  void setScale(int kind, double minimum, double maximum);
  void setStatusText(const QString& text);
  void relayout();

  PolyCurveEntry* addParameterCurves(KLCurve* curve, const QString& name, const char* timeMode, const char* kind,
                                     PolyEditCallback callback, void* callbackOwner);

public slots:
  void DeleteSelKeys();
  void EditSelKeys();
  void CornerKeys();
  void SmoothKeys();
  void CornerSmoothKeys();
  void SmoothCornerKeys();
  void ComponentSwitch(int which);
  void MoveVScale(double a, double b);
  void OnEndOfEditing(QString text);
  void OnTimeSignal(double t);

signals:
  void ItemChanged(KLKeyfloat* curve);
  void ItemsChanged();
  void EndOfEditing(QString text);
  void TimeSignal(double t);

protected:
  void paintEvent(QPaintEvent*) override {}
  void resizeEvent(QResizeEvent*) override { relayout(); }

private:
  QLineEdit* makeStatusLine();
  int toggleBit(uint32_t bit, int on);
};
