#pragma once
// The time entry dialog: one time typed as timecode, seconds or a frame
// number; the row last worked in decides how OK reads it.

#include "kltimetext.h"

#include <QDialog>
#include <QFont>

class QLabel;
class QPushButton;
class KLLineEdit;
class KLNumber;

class KLChooseTimeDlg : public QDialog {
  Q_OBJECT
public:
  // Runs a new dialog modally: 1 after OK with *time written, 0 after Cancel.
  // The style is used only while no dialog has been closed with OK.
  static int run(QWidget* parent, const QString& caption, double* time, double frameRate, KLTimeStyle style);

  KLChooseTimeDlg(QWidget* parent, const QString& caption, double* time, double frameRate, KLTimeStyle style);

  QLabel* secondsLabel;
  QLabel* frameLabel;
  QLabel* timecodeLabel;
  KLNumber* secondsEntry;
  KLNumber* framesEntry;
  KLLineEdit* valHH;
  KLLineEdit* valMM;
  KLLineEdit* valSS;
  KLLineEdit* valFF;
  QPushButton* buttonOK;
  QPushButton* buttonCancel;
  int timeStyle;  // the active row: 0 frames, 1 timecode, 2 seconds
  double* time;
  double frameRate;
  QFont normalFont;
  QFont boldFont;

public slots:
  void accept() override;
  void reject() override;
  void setSmpteStyle();
  void setTimeStyle();
  void setFramesStyle();

private:
  void boldRow(QLabel* bold);
};
