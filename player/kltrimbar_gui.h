#pragma once
// The time bar of the media player and the preview: In, current and Out
// time buttons over a seek bar; a click on a button asks for a typed time.

#include "kltrimbar.h"

#include <QFrame>

class QToolButton;
class KLSeekBar;

class KLTrimBar : public QFrame {
  Q_OBJECT
public:
  explicit KLTrimBar(QWidget* parent);

  // Sets the marks and rewrites their buttons.
  void setIO(double in, double out);
  // Moves the cursor (kept within the bar) and rewrites its button.
  void setCurrentTime(double t);

  QToolButton* inLabel;
  QToolButton* currentLabel;
  QToolButton* outLabel;
  KLSeekBar* seekBar;
  KLTimeStyle timeStyle = KLTimeTimecode;

public slots:
  void sbTimeChanged(double t);
  void setTimestyle(KLTimeStyle style);
  void tb_inpoint_text();
  void tb_cur_text();
  void tb_outpoint_text();

signals:
  void currentTimeChanged(double t);
  void ioSegmentChanged(double in, double out);

private:
  KLTrimTimes times() const;
  void writeLabels();
};
