#pragma once
// The number and angle value dialogs: a value typed instead of dragged,
// written through the caller's pointers only when OK accepts it.

#include <QDialog>
#include <QPixmap>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// The panel below the number dialog's rows where the editable ends of the
// value range are typed.
class ChooseFloatExt : public QWidget {
  Q_OBJECT
public:
  ChooseFloatExt(QWidget* parent, const double* editMinimum, const double* editMaximum, int decimals);

  QLineEdit* minBox = nullptr;
  QLineEdit* maxBox = nullptr;
};

class KLChooseFloatDlg : public QDialog {
  Q_OBJECT
public:
  KLChooseFloatDlg(QWidget* parent, const QString& caption, double* value, const double* minimum,
                   const double* maximum, int decimals, double* editMinimum = nullptr, double* editMaximum = nullptr);

  QLabel* valueLabel;
  QLineEdit* valueBox;
  QLabel* minMaxText;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  QPushButton* buttonExt = nullptr;
  double* value;
  const double* minimum;
  const double* maximum;
  double* editMinimum;
  double* editMaximum;
  int decimals;
  QHBoxLayout* valueRow;
  QPixmap down, up;
  int extOpen = 0;
  ChooseFloatExt* ext = nullptr;

public slots:
  void accept() override;
  void showTopBottom();
};

class KLChooseAngleDlg : public QDialog {
  Q_OBJECT
public:
  KLChooseAngleDlg(QWidget* parent, const QString& caption, double* degrees, int decimals);

  QLabel* valueLabel;
  QLabel* turnsLabel;
  QLineEdit* valueBox;
  QLineEdit* turnsBox;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  double* degrees;
  int decimals;
  QVBoxLayout* valueRow;

public slots:
  void accept() override;
};
