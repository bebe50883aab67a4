// The time entry dialog's timecode fields on arbitrary text: four fields
// separated by ':' (the first byte picks the frame rate). Fields the
// validators accept give a finite time that opens as the same fields again;
// time texts of that time in every style never fail.
#include "widgets/kltimeentry.h"
#include "widgets/kltimetext.h"

#include <QStringList>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  static const double rates[] = {23.976, 24, 25, 29.97, 30, 50, 59.94, 60};
  const double fps = rates[data[0] % 8];
  const QStringList parts =
      QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)).split(QLatin1Char(':'));
  QString fields[4];
  for (int i = 0; i < 4 && i < parts.size(); ++i) fields[i] = parts[i];

  double t = -1;
  if (!KLTimeEntry::timecodeTime(fields, fps, &t)) return 0;
  if (!std::isfinite(t) || t < 0) abort();
  for (int style = 0; style < 4; ++style) (void)formatTime(t, fps, KLTimeStyle(style));

  // Up to a few days the fields come back as they were read.
  if (t < 100 * 3600.0) {
    const KLTimeEntry::Fields f = KLTimeEntry::fieldsFor(t, fps);
    const QString again[4] = {f.hours, f.minutes, f.seconds, f.frames};
    for (int i = 0; i < 4; ++i)
      if (again[i].toUInt() != fields[i].trimmed().toUInt()) abort();
  }
  return 0;
}
