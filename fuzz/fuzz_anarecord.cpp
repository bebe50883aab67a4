// The analog capture tool's record of a take, read from any bytes: a take
// it accepts is a path the system can open and a damaged record tells of
// nothing; nothing past the bytes the tool reads changes what is read; and
// the record written again from what was read reads back the same.
#include "kvtakerecord.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool isPath(const QByteArray& p) { return !p.isEmpty() && p.size() < PATH_MAX && !p.contains('\0'); }

bool same(const kv::KVTakeRecord& a, const kv::KVTakeRecord& b) { return a.take == b.take && a.told == b.told; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kv;
  const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const KVTakeRecord read = parseTakeRecord(bytes);
  if (read.take.isEmpty()) {
    if (!read.told.isEmpty()) std::abort();
    return 0;
  }
  if (!isPath(read.take) || !read.take.contains('/') || read.take.trimmed() != read.take) std::abort();
  if (read.told.size() >= kTakeRecordMaxLines) std::abort();
  for (const QByteArray& file : read.told)
    if (!isPath(file) || file.contains('\n')) std::abort();
  if (bytes.size() > kTakeRecordMaxBytes && !same(read, parseTakeRecord(bytes.first(kTakeRecordMaxBytes))))
    std::abort();
  QByteArray again = read.take + '\n';
  for (const QByteArray& file : read.told) again += kRecoveredLine + file + '\n';
  if (!same(read, parseTakeRecord(again))) std::abort();
  return 0;
}
