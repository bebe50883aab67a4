#pragma once
// The capture time readout of the capture window's transport row: a
// stopwatch label that ticks every 100 ms while a capture runs and asks the
// window to refresh its statistics at every tick. The stopwatch runs on the
// filter-graph layer's clock, which a test can make manual.
#include <QLabel>
#include <QTimer>

#include <cstdint>

class KVTimerDisplay : public QLabel {
  Q_OBJECT
public:
  explicit KVTimerDisplay(QWidget* parent = nullptr);

  // "Capture Time:" and four blanks, then HH:MM:SS:hh of the milliseconds
  // (hours may grow past two digits).
  static QString timeText(int64_t elapsedMs);

  bool running() const { return m_timer.isActive(); }
  int tickInterval() const { return m_timer.interval(); }

signals:
  void signalTimeOut();

public slots:
  void slotStart();        // restarts the stopwatch and ticks every 100 ms
  void slotStop();         // stops ticking; the text keeps the last time
  void slotDisplayTime();  // shows the time, then emits signalTimeOut
  // Stops ticking and shows a take's own time (where its limit or its stop
  // ended it), which the stopwatch, stopped only once the take is wound up,
  // would overstate.
  void slotShowTakeTime(int64_t elapsedMs);

private:
  int64_t elapsedMs() const;

  QTimer m_timer;
  int64_t m_startTime = 0;  // layer clock, 100 ns units
};
