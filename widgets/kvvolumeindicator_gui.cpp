// The level meter widget. Levels only change the bars' state; the paint
// event draws everything from it.
#include "kvvolumeindicator_gui.h"

#include <QPainter>
#include <QPaintEvent>
#include <QRegion>

#include <algorithm>

// Turns incoming levels into segmented bars. setLevels passes the values, with the time since the
// last reset or clock change, to the meter state and asks for a repaint; paintEvent reads that
// state and copies pieces of a cached colour ramp through a clip region.
KVVolumeIndicator::KVVolumeIndicator(int bars, QWidget* parent) : QWidget(parent), m_clock(&KLSteadyClock())
{
  setObjectName(QStringLiteral("KVVolumeIndicator"));
  setWindowTitle(tr("Volume"));
  m_meter.bars = std::clamp(bars, 1, KVMeterLevels::kMaxBars);
  setFixedSize(168, m_meter.bars > 2 ? 12 * m_meter.bars + 1 : 25);
  QFont f(QStringLiteral("Arial"));
  setFont(f);
  // One bar's text fits its half-high row, as after setChannels(1).
  setLabelFont((height() - 4) / std::max(m_meter.bars, 2));
  reset();
}

void KVVolumeIndicator::setLabelFont(int pixels)
{
  QFont f = font();
  f.setPixelSize(std::max(pixels, 1));
  setFont(f);
}

// The height is set before the font, which is derived from it: 4 bars give 49 pixels and a font of
// (49 - 2) / 4 = 11. A single bar keeps the current height.
void KVVolumeIndicator::setChannels(int n)
{
  m_meter.bars = std::clamp(n, 1, KVMeterLevels::kMaxBars);
  if (m_meter.bars > 1) setFixedHeight(12 * m_meter.bars + 1);
  setLabelFont(m_meter.bars == 1 ? (height() - 2) / 2 : (height() - 2) / m_meter.bars);
  reset();
}

void KVVolumeIndicator::setClock(KLTickClock* clock)
{
  // Null selects the steady clock. The start is taken again because ticks of two different clocks
  // can't be subtracted.
  m_clock = clock ? clock : &KLSteadyClock();
  m_start = m_clock->ticks();
}

int64_t KVVolumeIndicator::now() const { return m_clock->ticks() - m_start; }

void KVVolumeIndicator::setLevels(const float* values)
{
  if (!values || !isVisible()) return;
  m_meter.setLevels(values, width(), now());
  update(16, 0, width() - 16, height());
}

void KVVolumeIndicator::reset()
{
  m_meter.reset();
  m_start = m_clock->ticks();
  update();
}

QPixmap KVVolumeIndicator::ramp()
{
  const int w = width() - 32, h = height();
  if (w <= 0 || h <= 0) return {};
  // Rebuilt only when the size changes. Keeping red at or right of yellow stops a fill width from
  // going negative.
  if (m_ramp.size() != QSize(w, h)) {
    m_ramp = QPixmap(w, h);
    QPainter p(&m_ramp);
    const int y = std::clamp(m_meter.yellowColumn(width()), 0, w);
    const int r = std::clamp(m_meter.redColumn(width()), y, w);
    p.fillRect(0, 0, y, h, greenBrush);
    p.fillRect(y, 0, r - y, h, yellowBrush);
    p.fillRect(r, 0, w - r, h, redBrush);
  }
  return m_ramp;
}

void KVVolumeIndicator::paintEvent(QPaintEvent*)
{
  const int w = width(), h = height(), n = m_meter.bars;
  QPainter p(this);

  QFont bold = font();
  bold.setBold(true);
  bold.setPixelSize(std::max(n == 1 ? (h - 2) / 2 : (h - 2) / n, 1));
  p.setFont(bold);
  p.setPen(palette().windowText().color());
  for (int i = 0; i < n; ++i)
    p.drawText(KVMeterLevels::labelRect(i, n, h), Qt::AlignCenter, KVMeterLevels::label(i, n));

  p.fillRect(16, 0, w - 16, h, cellBrush);
  const QPixmap colours = ramp();
  if (colours.isNull()) return;

  // Only the bars' segments and the number column are drawn on.
  QRegion clip(w - 16, 0, 16, h);
  for (int i = 0; i < n; ++i)
    for (const QRect& s : KVMeterLevels::segments(KVMeterLevels::barRow(i, n, w, h), w)) clip += s;
  p.setClipRegion(clip);
  // The clip confines this fill to the segments, so the gaps between them keep cellBrush.
  p.fillRect(16, 0, w - 32, h, backgroundBrush);

  p.setFont(font());
  p.setPen(textColor);
  for (int i = 0; i < n; ++i) {
    const KVMeterBar& b = m_meter.bar[i];
    const QRect row = KVMeterLevels::barRow(i, n, w, h);
    // Ramp column 0 sits at x 18, for the mark below too: a peak of 50 copies columns 48 and 49 to
    // x 66 and 67.
    if (b.drawn > 0) p.drawPixmap(18, row.y(), colours, 0, row.y(), b.drawn, row.height());
    // The mark: the last two pixels of the length the bar fell from.
    if (b.peak > b.drawn && b.peak >= 2)
      p.drawPixmap(16 + b.peak, row.y(), colours, b.peak - 2, row.y(), 2, row.height());
    if (b.cellShown) p.drawText(KVMeterLevels::cellRect(i, n, w, h), Qt::AlignCenter, QString::number(b.cell));
  }
}
