#pragma once
// The level meter of the timeline window's "Volume" tool bar: one to six
// horizontal bars on a decibel scale, green, yellow and red, with a 2-second
// mark and number at the last length a bar fell from.

#include "kvvolumelevels.h"
#include "platform/sound/klsound.h"

#include <QBrush>
#include <QColor>
#include <QPixmap>
#include <QWidget>

class KVVolumeIndicator : public QWidget {
  Q_OBJECT
public:
  KVVolumeIndicator(int bars, QWidget* parent);

  void setChannels(int n);
  // Takes one value per bar (dB). Ignored while the meter is not shown.
  void setLevels(const float* values);
  // Every bar to the floor, no marks; the hold clock starts again.
  void reset();
  // The clock the 2-second hold reads (the steady clock unless set); the
  // caller keeps it alive.
  void setClock(KLTickClock* clock);

  const KVMeterLevels& meter() const { return m_meter; }
  int bars() const { return m_meter.bars; }

  const QColor textColor{200, 200, 200};
  const QBrush backgroundBrush{QColor(0, 0, 0)};
  const QBrush cellBrush{QColor(88, 88, 88)};
  const QBrush greenBrush{QColor(0, 200, 0)};
  const QBrush yellowBrush{QColor(200, 200, 0)};
  const QBrush redBrush{QColor(220, 80, 0)};

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  int64_t now() const;
  void setLabelFont(int pixels);
  QPixmap ramp();

  KVMeterLevels m_meter;
  KLTickClock* m_clock;
  int64_t m_start = 0;
  QPixmap m_ramp;
};
