/*
 * Shows a capture's running time as a green-on-black label. Starting notes the clock and runs a
 * timer; each tick redraws the time since then and emits signalTimeOut, so listeners are called at
 * the same pace. The time comes from the clock, not from counting ticks, so late ticks add no
 * error.
 */
#include "kvtimerdisplay.h"

#include "klcom.h"

#include <QPalette>

namespace {
constexpr int kTickMs = 100;

QString twoDigits(int64_t v)
{
  return v < 10 ? QLatin1Char('0') + QString::number(v) : QString::number(v);
}
} // namespace

KVTimerDisplay::KVTimerDisplay(QWidget* parent) : QLabel(parent)
{
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Sunken);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0, 0, 0));
  pal.setColor(QPalette::WindowText, QColor(0, 255, 0));
  setPalette(pal);
  setAutoFillBackground(true);
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

  m_startTime = fg::ClockTime();
  setText(timeText(0));
  setFixedWidth(sizeHint().width() + 100);

  m_timer.setInterval(kTickMs);
  connect(&m_timer, &QTimer::timeout, this, &KVTimerDisplay::slotDisplayTime);
}

QString KVTimerDisplay::timeText(int64_t ms)
{
  if (ms < 0) ms = 0;
  // 3661234 ms reads 01:01:01:23, the last pair being hundredths; hours are not wrapped.
  const QString time = twoDigits(ms / 3600000) + QLatin1Char(':') + twoDigits(ms / 60000 % 60) + QLatin1Char(':') +
                       twoDigits(ms / 1000 % 60) + QLatin1Char(':') + twoDigits(ms % 1000 / 10);
  return tr("Capture Time:") + QLatin1String("    ") + time;
}

void KVTimerDisplay::slotStart()
{
  m_startTime = fg::ClockTime();
  m_timer.start();
}

void KVTimerDisplay::slotStop()
{
  m_timer.stop();
}

void KVTimerDisplay::slotDisplayTime()
{
  setText(timeText(elapsedMs()));
  emit signalTimeOut();
}

void KVTimerDisplay::slotShowTakeTime(int64_t elapsedMs)
{
  // Stopped first, so that no later tick overwrites the time shown.
  m_timer.stop();
  setText(timeText(elapsedMs));
}

int64_t KVTimerDisplay::elapsedMs() const
{
  // The clock counts 100 ns units, 10000 to a millisecond.
  return (fg::ClockTime() - m_startTime) / 10000;
}
