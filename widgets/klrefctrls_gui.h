#pragma once
// Parameter controls that edit references or trigger actions rather than
// numbers: an input track, a list of input tracks, a geometry object, a media
// file, a push button for the effect and a static text. Each starts as a full
// parameter control and keeps only the parts it shows.

#include "klparamctrl_gui.h"

#include "core/klmedia.h"

#include <QSize>

class QLabel;
class QListWidget;
class QListWidgetItem;
struct KLGeo;

class KVParamCtrl_Input : public KVParamCtrl {
public:
  KVParamCtrl_Input(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override;
  void valuePressed(QMouseEvent*) override;
  QSize minimumSizeHint() const override { return {3 * charWidth, 0}; }

  KLTrack* current = nullptr;
};

class KVParamCtrl_Geometry : public KVParamCtrl {
public:
  KVParamCtrl_Geometry(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override;
  void valuePressed(QMouseEvent*) override;

  KLGeo* current = nullptr;
};

class KVParamCtrl_Media : public KVParamCtrl {
public:
  KVParamCtrl_Media(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override;
  void valuePressed(QMouseEvent*) override;

  KLMedia media;
};

class KVParamCtrl_Inputs : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Inputs(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override;
  bool isFixedHeight() const override { return false; }
  bool isFixedWidth() const override { return false; }
  QSize minimumSizeHint() const override;
  // Removes every selected row with its entry; how many were removed.
  int removeSelected();

  QListWidget* list;

public slots:
  void doubleClicked(QListWidgetItem* item);
};

class KVParamCtrl_Button : public KVParamCtrl {
public:
  KVParamCtrl_Button(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override {}
  void flatten() override;
  void valuePressed(QMouseEvent*) override;
  void paintValue(QPainter* p) override;
};

class KVParamCtrl_Label : public KVParamCtrl {
public:
  KVParamCtrl_Label(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  void refresh() override;
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override;

  QLabel* text;
};

// Fills the widget facade's entries for the media chooser and the Inputs
// control's removal of selected rows.
void KLRefCtrlsInstallFacade();
