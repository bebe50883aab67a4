#pragma once
// The data block: every parameter of one data form over one value block, one
// control per element under a title row. Its constructor is the control
// factory; the group controls gather the members their group field lists.

#include "klparamctrl_gui.h"

#include <QLabel>

class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

// The effect icon of a block: dragging it copies the effect's settings.
class KLDragPlace : public QLabel {
  Q_OBJECT
public:
  explicit KLDragPlace(QWidget* parent);

  int pressX = 0;
  int pressY = 0;
  int pressed = 0;

signals:
  void drag();

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
};

class KVParamCtrl_HGroup : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_HGroup(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  QHBoxLayout* members = nullptr;

  bool isFixedHeight() const override;
  bool isFixedWidth() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

class KVParamCtrl_VGroup : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_VGroup(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  QWidget* container = nullptr;
  QVBoxLayout* members = nullptr;
  QLabel* indent = nullptr;

  void setOpen(bool open) override;
  bool isFixedHeight() const override;
  bool isFixedWidth() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

class KVParamCtrl_DataBlock : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_DataBlock(QWidget* parent, KLDataForm* form, void* block);

  QToolButton* closeButton = nullptr;
  QToolButton* curveButton = nullptr;
  QLabel* title = nullptr;
  KLDragPlace* icon = nullptr;
  uint8_t moving = 0;
  int pressX = 0;
  int pressY = 0;
  int moveGuard = 0;
  QWidget* content = nullptr;
  QVBoxLayout* contentLayout = nullptr;

  // The control the factory makes for one element; null for type codes
  // without one.
  static KVParamCtrl* makeControl(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  void lookUpdate() override;
  void setOpen(bool open) override;
  bool isFixedHeight() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

public slots:
  void closeButtonClicked();
  void curveButtonToggled(bool on);
  void controlWasOpen(int open, DForm* form, void* block, int field, int sub) override;

signals:
  void wantsToBeClosed(KVParamCtrl* block);
  void wantsToBeCurved(KVParamCtrl* block, int on);
  void wantsToBeMoved(KVParamCtrl* block, int phase, int dx, int dy);

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

private:
  void takeMembers(KVParamCtrl* group);
  void updatePolicy();
};
