#pragma once
// The base of every parameter control, data block and parameter container:
// a framed widget for one element of one field of a data form over a value
// block, with a name label, a value label and a drawing area, linked into its
// parent control's child list.

#include "core/kldataform.h"

#include <QFrame>
#include <QLabel>

class QGridLayout;
class QPainter;
struct KLTrack;
class KVParamCtrl;

// Data form as the controls' signals name it.
using DForm = KLDataForm;

class KVParamCtrlName : public QLabel {
  Q_OBJECT
public:
  KVParamCtrlName(KVParamCtrl* owner, QWidget* parent);
  virtual void lookUpdate();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  KVParamCtrl* owner;
};

class KVParamCtrlValue : public QFrame {
  Q_OBJECT
public:
  KVParamCtrlValue(KVParamCtrl* owner, QWidget* parent);
  virtual void lookUpdate();
  void setText(const QString& text);
  QString text() const { return m_text; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  KVParamCtrl* owner;
  bool hovered = false;
  bool pressed = false;

protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  QString m_text;
};

class KVParamCtrlArea : public QFrame {
  Q_OBJECT
public:
  KVParamCtrlArea(KVParamCtrl* owner, QWidget* parent);
  virtual void lookUpdate();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  KVParamCtrl* owner;
  int leftState = 0;   // 1 while held, -1 while its release is forwarded
  int rightState = 0;

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class KVParamCtrl : public QFrame {
  Q_OBJECT
public:
  // Flag bits of dataChanged.
  enum : int { Changed = 0x01, FirstStep = 0x02, Complete = 0x04, Notify = 0x08, Merge = 0x10 };

  KVParamCtrl(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  // A bare control without labels or layout (blocks, the container).
  explicit KVParamCtrl(QWidget* parent);

  KVParamCtrl* parentCtrl = nullptr;
  KVParamCtrl* firstChild = nullptr;
  KVParamCtrl* nextSibling = nullptr;
  KVParamCtrl* prevSibling = nullptr;
  KVParamCtrlName* nameLabel = nullptr;
  KVParamCtrlValue* valueLabel = nullptr;
  KVParamCtrlArea* area = nullptr;
  QGridLayout* grid = nullptr;
  KLDataForm* form = nullptr;
  void* valueBlock = nullptr;
  int fieldType = 0;
  int fieldIndex = -1;
  int subIndex = -1;
  double time = 0;
  uint32_t flags = 0;
  int charWidth = 0;
  int lineHeight = 0;
  int collapsible = 0;
  int flattened = 0;

  // Appends a control at the tail of this control's child list.
  void appendChild(KVParamCtrl* child);

  virtual QString name() const;
  virtual void rebuild() {}
  // Answers KLControlAddItem: the item's text and value; -1 without items.
  virtual int query(const char* text, int32_t value);
  virtual void refresh();
  virtual void lookUpdate();
  virtual void setOpen(bool open);
  virtual bool isFixedHeight() const { return true; }
  virtual bool isFixedWidth() const { return true; }
  virtual KVParamCtrl* findControl(void* block, int field, int sub);
  virtual void setValueBlock(void* block);
  virtual void flatten();
  virtual void valuePressed(QMouseEvent*) {}
  virtual void valueReleased(QMouseEvent*) {}
  virtual void paintValue(QPainter* p);
  virtual void areaPressed(QMouseEvent*) {}
  virtual void areaMoved(QMouseEvent*) {}
  virtual void areaReleased(QMouseEvent*) {}
  virtual void paintArea(QPainter*) {}

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

public slots:
  virtual void setTime(double t);
  virtual void dataWasChanged(int flags, DForm* form, void* block, int field, int sub);
  virtual void controlWasOpen(int open, DForm* form, void* block, int field, int sub);
  virtual void timeWasChanged(double t);
  virtual void objectTrackRequested(KLTrack** track);

signals:
  void dataChanged(int flags, DForm* form, void* block, int field, int sub);
  void controlOpen(int open, DForm* form, void* block, int field, int sub);
  void requestObjectTrack(KLTrack** track);
  void timeChanged(double t);

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

private:
  void measure();
  void reflow();
};

// Fills the widget facade's control entries with these controls: a
// parameter window is the control tree of its block.
void KVParamCtrlInstallFacade();
