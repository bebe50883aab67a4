#pragma once
// The Dataset control: a framed, collapsible group with one ordinary control
// per row of a Dataset field, rebuilt from the stored rows.

#include "klparamctrl_gui.h"

class QVBoxLayout;

class KVParamCtrl_DataSet : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_DataSet(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  QWidget* rows = nullptr;
  QLabel* indent = nullptr;
  QVBoxLayout* rowsLayout = nullptr;

  void rebuild() override;
  void refresh() override;
  void setOpen(bool open) override;
  bool isFixedHeight() const override;
  bool isFixedWidth() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override;
};
