#include "kvtakerecord.h"

#include <algorithm>

namespace kv {

namespace {

// A path the system can open: a file's path never holds a NUL, and one of
// PATH_MAX bytes or more is refused.
bool canBePath(QByteArrayView path) { return !path.isEmpty() && path.size() < PATH_MAX && !path.contains('\0'); }

} // namespace

KVTakeRecord parseTakeRecord(QByteArrayView bytes)
{
  KVTakeRecord out;
  qsizetype start = 0;
  for (qsizetype n = 0; n < kTakeRecordMaxLines && start < bytes.size(); ++n) {
    // No line is looked at beyond its bound, however long it runs.
    const QByteArrayView rest = bytes.sliced(start, std::min(bytes.size() - start, kTakeRecordMaxLineBytes + 1));
    const qsizetype end = rest.indexOf('\n');
    const QByteArrayView raw = end < 0 ? rest : rest.first(end);
    if (raw.size() > kTakeRecordMaxLineBytes) break;
    start += raw.size() + 1;
    const QByteArrayView line = raw.trimmed();
    if (n == 0) {
      if (!canBePath(line) || !line.contains('/')) return {};
      out.take = line.toByteArray();
    } else if (line.startsWith(kRecoveredLine)) {
      const QByteArrayView file = line.sliced(qsizetype(sizeof(kRecoveredLine) - 1));
      if (canBePath(file)) out.told << file.toByteArray();
    }
  }
  return out;
}

} // namespace kv
