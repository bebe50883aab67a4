// The number entry's text reader and display rule on arbitrary text: any
// text reads as a finite number, the entry clamps it into its limits, and
// the text the display rule writes for it reads back within the decimals it
// shows. The first byte picks the decimals and the limits.
#include "widgets/klnumbertext.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const int decimals = data[0] % 10;
  const bool narrow = (data[0] & 0x80) != 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

  const double v = readNumber(text);
  if (!std::isfinite(v)) abort();

  KLNumberValue entry;
  entry.decimals = decimals;
  if (narrow) {
    entry.minimum = -100;
    entry.maximum = 100;
  }
  entry.take(text);
  if (entry.value < entry.minimum || entry.value > entry.maximum) abort();

  // Whatever the entry shows reads back to the value it holds, to within
  // the last decimal shown.
  const QString shown = entry.text();
  const double back = readNumber(shown);
  const double cut = decimals == 0 ? 1.0 : 1e-8;
  if (std::fabs(back - entry.value) > cut + 1e-13 * std::fabs(entry.value)) abort();
  if (decimals == 0 && shown.contains(QLatin1Char('.'))) abort();

  // The buffer form agrees with the text and never writes past its size.
  char small[8];
  const size_t len = formatNumber(small, sizeof small, entry.value, decimals, 8);
  if (len != size_t(shown.size()) || std::strlen(small) != (len < sizeof small ? len : sizeof small - 1)) abort();
  return 0;
}
