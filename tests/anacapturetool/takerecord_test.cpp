// The record of a take under way, read back at the tool's next opening:
// records as windows write them, records a damaged disk or an edit leaves,
// and records longer than any window writes, whose reading stays bounded.
#include "kvtakerecord.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kv::KVTakeRecord;

QByteArray longPath(qsizetype bytes) { return "/v/" + QByteArray(bytes - 3, 'a'); }

QByteArray toldLines(int n)
{
  QByteArray lines;
  for (int i = 0; i < n; ++i) lines += "recovered /v/r" + QByteArray::number(i) + ".avi\n";
  return lines;
}

QList<QByteArray> toldFiles(int n)
{
  QList<QByteArray> files;
  for (int i = 0; i < n; ++i) files << "/v/r" + QByteArray::number(i) + ".avi";
  return files;
}

TEST(TakeRecord, ReadsWhatWindowsWriteAndDropsWhatNamesNoTake)
{
  const qsizetype most = kv::kTakeRecordMaxLines - 1; // told files a record can hold
  struct Case {
    const char* what;
    QByteArray bytes;
    QByteArray take; // empty: damaged
    QList<QByteArray> told;
  };
  const Case cases[] = {
      {"a take under way", "/v/take.avi\n", "/v/take.avi", {}},
      {"files recovered earlier", "/v/take.avi\nrecovered /v/a.avi\nrecovered /v/b c.avi\n", "/v/take.avi",
       {"/v/a.avi", "/v/b c.avi"}},
      {"no newline at the end", "/v/take.avi\nrecovered /v/a.avi", "/v/take.avi", {"/v/a.avi"}},
      {"blanks, CR and other lines", " /v/take.avi\r\n\n  recovered /v/a.avi \r\nrecovered\nrecover /v/x\n",
       "/v/take.avi", {"/v/a.avi"}},
      {"empty", "", "", {}},
      {"an empty first line", "\n/v/take.avi\n", "", {}},
      {"no folder", "take.avi\nrecovered /v/a.avi\n", "", {}},
      {"a NUL in the path", QByteArray("/v/ta\0ke.avi\n", 13), "", {}},
      {"the longest path", longPath(PATH_MAX - 1) + "\n", longPath(PATH_MAX - 1), {}},
      {"a path of PATH_MAX bytes", longPath(PATH_MAX) + "\nrecovered /v/a.avi\n", "", {}},
      {"a first line of 4 MB", longPath(4 << 20) + "\n", "", {}},
      {"a told file too long is passed over",
       "/v/take.avi\nrecovered " + longPath(PATH_MAX) + "\nrecovered /v/a.avi\n", "/v/take.avi", {"/v/a.avi"}},
      {"a line past its bound ends the record",
       "/v/take.avi\nrecovered /v/a.avi\n" + QByteArray(4 << 20, ' ') + "\nrecovered /v/b.avi\n", "/v/take.avi",
       {"/v/a.avi"}},
      {"the most told files", "/v/take.avi\n" + toldLines(int(most)), "/v/take.avi", toldFiles(int(most))},
      {"lines past the count are not read", "/v/take.avi\n" + toldLines(int(most) + 50), "/v/take.avi",
       toldFiles(int(most))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KVTakeRecord read = kv::parseTakeRecord(c.bytes);
    EXPECT_EQ(read.take, c.take);
    EXPECT_EQ(read.told, c.told);
    // What the tool reads of the file is all that counts.
    const KVTakeRecord bounded = kv::parseTakeRecord(QByteArrayView(c.bytes).first(
        std::min(c.bytes.size(), kv::kTakeRecordMaxBytes)));
    EXPECT_EQ(bounded.take, read.take);
    EXPECT_EQ(bounded.told, read.told);
  }
}

} // namespace
