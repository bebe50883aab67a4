// The level meter's bars.
#include "kvvolumelevels.h"

#include <algorithm>
#include <cmath>

// Linear in dB, 2% of the bar per dB: at width 134 the whole bar is 100, so -25 dB gives 50.
int KVMeterLevels::lengthOf(float dB, int width)
{
  const int full = std::max(width - 34, 0);
  // Negated so that NaN also lands here and never reaches the int conversion.
  if (!(dB > kFloor)) return 0;
  if (dB >= 0) return full;
  return std::clamp(int((0.02 * dB + 1) * full), 0, full);
}

bool KVMeterLevels::held(int i, int64_t now) const
{
  // Inclusive: still held at exactly 2000 ms, over at 2001.
  return bar[i].holding && now - bar[i].peakTime <= kHoldMs;
}

// Each bar is compared with its previous call. A fall from 80 to 50 marks 80; further falls within
// the hold leave that mark and its start time alone.
void KVMeterLevels::setLevels(const float* values, int width, int64_t now)
{
  for (int i = 0; i < bars; ++i) {
    KVMeterBar& b = bar[i];
    b.level = values[i] > kFloor ? values[i] : kFloor;
    const int length = lengthOf(b.level, width);
    const bool hold = held(i, now);
    if (!hold) {
      b.holding = false;
      // drawn is still the previous length, so the number goes only after two calls in a row at
      // zero length.
      if (length == 0 && b.drawn == 0) b.cellShown = false;
      b.peak = 0;
    }
    if (length >= b.drawn) {
      // Rising to the held length ends the hold.
      if (b.peak > 0 && length >= b.peak) b.holding = false;
    } else if (!hold) {
      // Falling: the old length stays marked, with its level in the cell.
      b.peak = b.drawn;
      b.peakTime = now;
      b.holding = true;
      if (b.level > kFloor) {
        b.cellShown = true;
        b.cell = int(std::lround(b.shown));
      }
    }
    // Stored last, because the steps above need the old length and level.
    b.drawn = length;
    b.shown = b.level;
  }
}

void KVMeterLevels::reset()
{
  // Clears all kMaxBars slots, beyond bars too; the bar count and colour thresholds stay.
  for (KVMeterBar& b : bar) b = KVMeterBar();
}

QRect KVMeterLevels::barRow(int i, int n, int w, int h)
{
  const int length = std::max(w - 34, 0);
  if (n <= 1) return QRect(18, h / 4, length, h / 2);
  // One-pixel gaps: h = 41 and n = 6 give height 5, rows at y = 1, 7, 13.
  const int bh = (h - 1 - n) / n;
  return QRect(18, 1 + i * (bh + 1), length, bh);
}

std::vector<QRect> KVMeterLevels::segments(const QRect& row, int w)
{
  std::vector<QRect> out;
  const int sw = (w - 39) / 5;
  if (sw <= 0 || row.height() <= 0) return out;
  for (int k = 0; k < 5; ++k) out.emplace_back(18 + k * (sw + 1), row.y(), sw, row.height());
  return out;
}

QRect KVMeterLevels::cellRect(int i, int n, int w, int h)
{
  const QRect row = barRow(i, n, w, h);
  return QRect(w - 16, row.y(), 16, row.height());
}

QString KVMeterLevels::label(int i, int n)
{
  if (n <= 1) return QStringLiteral("M");
  if (n == 2) return i == 0 ? QStringLiteral("L") : QStringLiteral("R");
  return QStringLiteral("C%1").arg(i + 1);
}

QRect KVMeterLevels::labelRect(int i, int n, int h)
{
  if (n <= 1) return QRect(0, 0, 16, h);
  if (n == 2) return QRect(0, i * (h / 2), 16, h / 2);
  // Multiplying before dividing spreads the remainder: h = 40, n = 6 puts the last band at 33, not
  // 30.
  return QRect(0, i * h / n, 16, h / n);
}

int KVMeterLevels::yellowColumn(int w) const { return int((w - 32) * (1 + 0.02 * yellowFrom)); }

int KVMeterLevels::redColumn(int w) const { return int((w - 32) * (1 + 0.02 * redFrom)); }
