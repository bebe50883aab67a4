// The media chooser's listing over arbitrary file names: the first byte picks
// sequences on or off, the rest is one name a line, the first line being the
// filter's pattern list.
#include "widgets/klmedialist.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  bool sequences = data[0] & 1;
  QList<QByteArray> lines = QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)).split('\n');
  QString patterns = QString::fromLocal8Bit(lines.takeFirst());
  QList<QByteArray> names;
  for (const QByteArray& name : lines)
    if (KLMediaMatchesFilter(name, patterns) || (data[0] & 2)) names << name;
  auto list = KLMediaListFiles("/f", names, sequences, patterns);
  size_t total = 0;
  for (const auto& e : list) {
    total += size_t(e.media.sqto - e.media.sqfrom) + 1;
    if (e.media.digits < 0 || e.media.digits > 9 || std::strlen(e.media.path) >= sizeof e.media.path)
      __builtin_trap();
  }
  // Every name is listed once, alone or inside a sequence, unless its path
  // cannot be held.
  if (total > size_t(names.size())) __builtin_trap();
  return 0;
}
