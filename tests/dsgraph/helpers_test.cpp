// The text, number and file helpers, one table of cases per function.
#include "kvhelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <climits>
#include <string>
#include <vector>

namespace {

// Turns results into std::string, so they compare by content with the plain literals of the tables
// and failures print as readable text.
std::string s(const QString& q) { return q.toStdString(); }

// The last row has its limits crossed to fix the order: 5 is raised to the low limit 8 and then
// cut to the high limit 2. The other order would end at 8.
TEST(Helpers, ClampAppliesLowThenHigh)
{
  struct Case { int value, low, high, want; };
  for (const Case& c : std::vector<Case>{{5, 0, 10, 5}, {-3, 0, 10, 0}, {42, 0, 10, 10}, {5, 8, 2, 2}}) {
    int v = c.value;
    clampInt(&v, c.low, c.high);
    EXPECT_EQ(v, c.want) << c.value << " in " << c.low << ".." << c.high;
  }
}

// The rate is in bits per second: 28800000 / 8 gives 3600000 bytes a second, so 3600000000 bytes
// last 1000 seconds. A rate below 8 gives a byte rate of 0, which must answer -1 instead of
// dividing. The last row needs more than 32 bits.
TEST(Helpers, BytesToSeconds)
{
  struct Case { int64_t bytes, rate, want; };
  for (const Case& c : std::vector<Case>{{3600000000, 28800000, 1000},
                                         {3600000000 - 2000000, 28800000, 999},  // whole seconds
                                         {1000, 4, -1},   // byte rate 0
                                         {1000, 7, -1},
                                         {1000, -80, -1},
                                         {int64_t(1) << 40, 8, int64_t(1) << 40}})
    EXPECT_EQ(bytesToSeconds(c.bytes, c.rate), c.want) << c.bytes << " at " << c.rate;
}

TEST(Helpers, StringsFromBuffers)
{
  // A null buffer gives a null string, while an empty one gives a string that is empty but not
  // null, so callers can tell the two apart.
  EXPECT_TRUE(stringFromWide(nullptr).isNull());
  EXPECT_TRUE(stringFromAscii(nullptr).isNull());
  EXPECT_FALSE(stringFromAscii("").isNull());
  EXPECT_EQ(s(stringFromWide(u"Kamera \u00e9\u20ac")), "Kamera \u00e9\u20ac");
  // Single bytes are read as Latin-1: 0xE9 becomes U+00E9.
  EXPECT_EQ(stringFromAscii("caf\xe9"), QString::fromUtf8("caf\u00e9"));
}

// The capacity counts the terminator, so 260 leaves room for 259 characters, and a capacity of 1
// gives an empty but terminated string.
TEST(Helpers, CopyStringCutsToCapacity)
{
  struct Case { int capacity; int length; int copied; };
  for (const Case& c : std::vector<Case>{{260, 300, 259}, {260, 259, 259}, {260, 10, 10}, {1, 5, 0}}) {
    const QString text(c.length, QLatin1Char('x'));
    // One element more than the function is told about; its # must survive, which catches a
    // terminator written one place too far.
    std::vector<char16_t> wide(size_t(c.capacity) + 1, u'#');
    ASSERT_EQ(swzCopyString(wide.data(), c.capacity, text), wide.data());
    EXPECT_EQ(std::u16string(wide.data()).size(), size_t(c.copied)) << c.capacity << "/" << c.length;
    EXPECT_EQ(wide[size_t(c.capacity)], u'#') << "nothing past the capacity";
    std::vector<char> narrow(size_t(c.capacity) + 1, '#');
    ASSERT_EQ(szCopyString(narrow.data(), c.capacity, text), narrow.data());
    EXPECT_EQ(std::string(narrow.data()).size(), size_t(c.copied));
    EXPECT_EQ(narrow[size_t(c.capacity)], '#');
  }
  char latin[8];
  // The text has five bytes in UTF-8 but three in Latin-1, which is what the narrow copy writes.
  szCopyString(latin, sizeof latin, QString::fromUtf8("\u00e9t\u00e9"));
  EXPECT_STREQ(latin, "\xe9t\xe9");
  EXPECT_EQ(swzCopyString(nullptr, 10, QStringLiteral("x")), nullptr);
  EXPECT_EQ(szCopyString(nullptr, 10, QStringLiteral("x")), nullptr);
}

// The width is a minimum and includes the sign: -5 at width 3 gets one zero, and -123 at width 2
// is not cut. LONG_MIN has no positive counterpart in a long, so simple negation would overflow;
// the expected digits are those of a 64-bit long.
TEST(Helpers, Numbers)
{
  struct Case { long value; int width; const char* want; };
  for (const Case& c : std::vector<Case>{{-5, 3, "-05"}, {7, 2, "07"}, {123, 2, "123"}, {0, 3, "000"},
                                         {-123, 2, "-123"}, {LONG_MIN, 1, "-9223372036854775808"}})
    EXPECT_EQ(s(zeroPaddedNumber(c.value, c.width)), c.want) << c.value << " width " << c.width;
  EXPECT_EQ(s(numberToString(-42)), "-42");
}

// Shows the two largest units and drops the rest without rounding: 989 seconds are 16 * 60 + 29,
// while 3h 07min loses its 59 seconds. Seconds and minutes in second place are padded to two
// digits; hours, days and months are not.
TEST(Helpers, DurationText)
{
  struct Case { int64_t seconds; const char* want; };
  // A month counts as 30 days and a year as twelve of these, 360 days. So 15 months and 3 days
  // read "1a 3mon", and the days fall away.
  const int64_t day = 86400, month = 30 * day;
  for (const Case& c : std::vector<Case>{{0, "0sec"},
                                         {-7, "-7sec"},
                                         {45, "45sec"},
                                         {59, "59sec"},
                                         {60, "1min 00sec"},
                                         {5 * 60 + 7, "5min 07sec"},
                                         {989, "16min 29sec"},
                                         {3599, "59min 59sec"},
                                         {3600, "1h 00min"},
                                         {3 * 3600 + 7 * 60 + 59, "3h 07min"},
                                         {day, "1d 0h"},
                                         {2 * day + 5 * 3600 + 3599, "2d 5h"},
                                         {month - 1, "29d 23h"},
                                         {month, "1mon 0d"},
                                         {4 * month + 12 * day + 7, "4mon 12d"},
                                         {12 * month - 1, "11mon 29d"},
                                         {15 * month + 3 * day, "1a 3mon"}})
    EXPECT_EQ(s(durationText(c.seconds)), c.want) << c.seconds;
}

TEST(Helpers, HexTexts)
{
  struct Case { uint64_t value; int width; const char* want; };
  // The width only pads and does not cut: 0x12345 at width 2 keeps all five digits.
  for (const Case& c : std::vector<Case>{{0xab, 4, "00AB"}, {0x12345, 2, "12345"}, {0, 1, "0"},
                                         {0xFFFFFFFFFFFFFFFFull, 8, "FFFFFFFFFFFFFFFF"}})
    EXPECT_EQ(s(hexText(c.value, c.width)), c.want);

  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  // Two digits for each byte in memory order, the second form from the last byte to the first. A
  // null pointer gives a null string, but a length of 0 gives an empty one.
  EXPECT_EQ(s(bytesHexText(bytes, 4)), "01AB00FF");
  EXPECT_EQ(s(bytesHexTextReversed(bytes, 4)), "FF00AB01");
  EXPECT_TRUE(bytesHexText(nullptr, 4).isNull());
  EXPECT_TRUE(bytesHexTextReversed(nullptr, 4).isNull());
  EXPECT_EQ(s(bytesHexText(bytes, 0)), "");

  struct Code { long packed; const char* want; };
  // Each byte holds two decimal digits, so printing it in hex gives the number: 0x23595924 becomes
  // 23, 59, 59 and, after the dot, 24.
  for (const Code& c : std::vector<Code>{{0x01020304, "01:02:03.04"}, {0, "00:00:00.00"}, {0x23595924, "23:59:59.24"}})
    EXPECT_EQ(s(timecodeText(c.packed)), c.want);

  // Each group of digits worked out by hand from the fields.
  const fg::Guid id{0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
  // The last eight bytes stand together in braces of their own, unlike the usual GUID text, so the
  // result does not suit a parser for that form.
  EXPECT_EQ(s(guidText(id)), "{6994AD05-93EF-11D0-{A3CC00A0C9223196}}");
  EXPECT_EQ(s(guidText(fg::Guid{})), "{00000000-0000-0000-{0000000000000000}}");
}

// Hours are padded to two digits but may grow beyond them; 100 hours stay 100 and do not turn into
// days.
TEST(Helpers, ClockTexts)
{
  struct Case { int64_t seconds; const char* want; };
  for (const Case& c : std::vector<Case>{{0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"},
                                         {86399, "23:59:59"}, {100 * 3600 + 5, "100:00:05"}})
    EXPECT_EQ(s(clockText(c.seconds)), c.want) << c.seconds;
  EXPECT_EQ(s(hmsText(1, 2, 3)), "01:02:03");
}

// Only what follows the last dot of the file name is replaced, so take.final.avi keeps "final". A
// dot in the folder name does not count: /cap.d/take gets its extension added at the end.
TEST(Helpers, FileWithExtension)
{
  struct Case { const char* path; const char* ext; const char* want; };
  for (const Case& c : std::vector<Case>{{"/cap/take0001.avi", "mpg", "/cap/take0001.mpg"},
                                         {"/cap/take.final.avi", "frq", "/cap/take.final.frq"},
                                         {"/cap/take", "avi", "/cap/take.avi"},
                                         {"/cap.d/take", "avi", "/cap.d/take.avi"}})
    EXPECT_EQ(s(fileWithExtension(QString::fromUtf8(c.path), QString::fromUtf8(c.ext))), c.want);
  // A relative path comes back absolute, built on the current folder.
  EXPECT_EQ(fileWithExtension(QStringLiteral("rel/take.avi"), QStringLiteral("mpg")),
            QDir::currentPath() + QStringLiteral("/rel/take.mpg"));
}

// The capture tool asks whether a name is taken with "name.*" and "name??.*"
// (the name with a two-digit counter) and deletes what matches.
class FileJobs : public ::testing::Test {
protected:
  // A fatal failure in SetUp() keeps the test body from running, so no test works without its
  // temporary folder.
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
  // The file is closed when f goes out of scope, so its bytes are on disk on return. The assertion
  // leaves only this helper, not the calling test.
  void make(const char* name, const QByteArray& bytes = "data")
  {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Folders are listed as well as files, sorted by name, so the comparisons also notice a folder
  // that was deleted by mistake.
  QStringList names() const { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name); }
  QTemporaryDir dir;
};

TEST_F(FileJobs, PatternsTellTheNameAndItsCounterFromOthers)
{
  // Three near misses: one digit, three digits, and another word in front. Neither pattern may
  // match them, since a match would later be deleted.
  make("take1.avi");
  make("take123.avi");
  make("my take.avi");
  EXPECT_FALSE(fileMatchExists(dir.path(), QStringLiteral("take.*")));
  EXPECT_FALSE(fileMatchExists(dir.path(), QStringLiteral("take??.*")));
  make("take.avi");
  make("take01.avi");
  // A name with a blank is one pattern, not two.
  EXPECT_FALSE(fileMatchExists(dir.path(), QStringLiteral("other take.*")));
  // Nothing to delete counts as success.
  EXPECT_TRUE(removeMatchingFiles(dir.path(), QStringLiteral("other take.*")));
  EXPECT_TRUE(fileMatchExists(dir.path(), QStringLiteral("take.*")));
  EXPECT_TRUE(fileMatchExists(dir.path(), QStringLiteral("take??.*")));
  EXPECT_TRUE(fileMatchExists(dir.path(), QStringLiteral("my take.*")));
  // A missing folder has no matches, even for a pattern that fits everything.
  EXPECT_FALSE(fileMatchExists(dir.filePath(QStringLiteral("missing")), QStringLiteral("*")));

  EXPECT_TRUE(removeMatchingFiles(dir.path(), QStringLiteral("take.*")));
  EXPECT_TRUE(removeMatchingFiles(dir.path(), QStringLiteral("take??.*")));
  // The near misses from the start are still there; only take.avi and take01.avi are gone.
  EXPECT_EQ(names(), QStringList({"my take.avi", "take1.avi", "take123.avi"}));
  // A folder that matches is an entry that takes the name, but is no file
  // to delete.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("take.d")));
  EXPECT_TRUE(fileMatchExists(dir.path(), QStringLiteral("take.*")));
  // Success although a match remains, so a true result does not mean that the name is free.
  EXPECT_TRUE(removeMatchingFiles(dir.path(), QStringLiteral("take.*")));
  EXPECT_TRUE(QFileInfo(path("take.d")).isDir());
}

// Files of zero length go whatever their extension; a single byte is enough to keep a file, and
// the empty folder stays.
TEST_F(FileJobs, RemoveEmptyFilesLeavesTheRest)
{
  make("empty.avi", "");
  make("empty2.mpg", "");
  make("full.avi", "x");
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
  EXPECT_TRUE(removeEmptyFiles(dir.path()));
  EXPECT_EQ(names(), QStringList({"folder", "full.avi"}));
}

} // namespace
