/*
 * Turns numbers, byte arrays and packed timecodes into text of fixed form, copies text into
 * buffers of a given size, and finds or deletes files by wildcard. Most padded texts rest on two
 * functions: zeroPaddedNumber for the decimal clock forms and hexText for timecodes, byte strings
 * and GUIDs, so a change to either shows in all of them. The file jobs share one listing function,
 * so a pattern means the same when testing for files as when deleting them.
 */
#include "kvhelpers.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

// With low 10 and high 5, a value of 7 is raised to 10 and then lowered to 5. A null pointer is
// ignored.
void clampInt(int* value, int low, int high)
{
  if (!value) return;
  if (*value < low) *value = low;
  if (*value > high) *value = high;
}

int64_t bytesToSeconds(int64_t byteCount, int64_t bitRate)
{
  // Whole bytes per second: 2375000 bits give 296875, so 1000000 bytes last 3 seconds. A bit rate
  // below 8 comes out as 0 and has to be caught before the division.
  const int64_t byteRate = bitRate >> 3;
  if (byteRate <= 0) return -1;
  return byteCount / byteRate;
}

QString stringFromWide(const char16_t* text) { return text ? QString::fromUtf16(text) : QString(); }

QString stringFromAscii(const char* text) { return text ? QString::fromLatin1(text) : QString(); }

char16_t* swzCopyString(char16_t* buffer, int capacity, const QString& text)
{
  if (!buffer) {
    qDebug("swzCopyString: swz=NULL");
    return nullptr;
  }
  if (capacity <= 0) return buffer;
  // One place is kept for the zero: with capacity 4, "ABCDE" is stored as "ABC". A capacity of 0
  // has no room even for that, so such a buffer was returned untouched above.
  const qsizetype n = std::min<qsizetype>(text.size(), capacity - 1);
  for (qsizetype i = 0; i < n; ++i) buffer[i] = text[i].unicode();
  buffer[n] = 0;
  return buffer;
}

char* szCopyString(char* buffer, int capacity, const QString& text)
{
  if (!buffer) {
    qDebug("szCopyString: sz=NULL");
    return nullptr;
  }
  if (capacity <= 0) return buffer;
  // Converted first, so that the length compared with the capacity counts the bytes that are
  // really copied.
  const QByteArray latin = text.toLatin1();
  const qsizetype n = std::min<qsizetype>(latin.size(), capacity - 1);
  std::copy_n(latin.constData(), n, buffer);
  buffer[n] = 0;
  return buffer;
}

// The sign counts towards the width: -5 at width 4 gives "-005". A number longer than the width is
// not cut.
QString zeroPaddedNumber(long value, int width)
{
  if (value < 0) {
    // The magnitude of the smallest long does not fit a long: go unsigned.
    const unsigned long magnitude = 0ul - static_cast<unsigned long>(value);
    return QLatin1Char('-') + QString::number(magnitude).rightJustified(width - 1, QLatin1Char('0'));
  }
  return QString::number(value).rightJustified(width, QLatin1Char('0'));
}

QString numberToString(long value) { return QString::number(value); }

QString durationText(int64_t seconds)
{
  // A year is 360 days here, so that it holds exactly twelve of these months and the month
  // remainder stays within 0 to 11. For example, 450 days are 15 months, shown as "1a 3mon".
  constexpr int64_t minute = 60, hour = 3600, day = 86400, month = 30 * day, year = 12 * month;
  const auto two = [](int64_t v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
  if (seconds < minute) return QString::number(seconds) + QLatin1String("sec");
  if (seconds < hour)
    return QString::number(seconds / minute) + QLatin1String("min ") + two(seconds % minute) + QLatin1String("sec");
  if (seconds < day)
    return QString::number(seconds / hour) + QLatin1String("h ") + two(seconds / minute % 60) + QLatin1String("min");
  if (seconds < month)
    return QString::number(seconds / day) + QLatin1String("d ") + QString::number(seconds / hour % 24) + QLatin1String("h");
  if (seconds < year)
    return QString::number(seconds / month) + QLatin1String("mon ") + QString::number(seconds / day % 30) +
           QLatin1String("d");
  return QString::number(seconds / year) + QLatin1String("a ") + QString::number(seconds / month % 12) +
         QLatin1String("mon");
}

QString hexText(uint64_t value, int width)
{
  return QString::number(value, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

QString bytesHexText(const uint8_t* bytes, int count)
{
  if (!bytes) return QString();
  QString s(QLatin1String(""));
  for (int i = 0; i < count; ++i) s += hexText(bytes[i], 2);
  return s;
}

QString bytesHexTextReversed(const uint8_t* bytes, int count)
{
  if (!bytes) return QString();
  QString s(QLatin1String(""));
  for (int i = count - 1; i >= 0; --i) s += hexText(bytes[i], 2);
  return s;
}

QString timecodeText(long packed)
{
  // The cast keeps the low 32 bits; a negative long would otherwise be widened to sixteen digits.
  QString s = hexText(static_cast<uint32_t>(packed), 8);
  // Separators go in from the right, so the positions further left do not shift: 01020304 becomes
  // 010203.04, then 0102:03.04, then 01:02:03.04.
  s.insert(6, QLatin1Char('.'));
  s.insert(4, QLatin1Char(':'));
  s.insert(2, QLatin1Char(':'));
  return s;
}

QString hmsText(long hours, long minutes, long seconds)
{
  return zeroPaddedNumber(hours, 2) + QLatin1Char(':') + zeroPaddedNumber(minutes, 2) + QLatin1Char(':') +
         zeroPaddedNumber(seconds, 2);
}

// Hours do not wrap at a day: 90061 seconds give "25:01:01".
QString clockText(int64_t seconds) { return hmsText(long(seconds / 3600), long(seconds / 60 % 60), long(seconds % 60)); }

QString guidText(const fg::Guid& id)
{
  return QLatin1Char('{') + hexText(id.d1, 8) + QLatin1Char('-') + hexText(id.d2, 4) + QLatin1Char('-') +
         hexText(id.d3, 4) + QLatin1String("-{") + bytesHexText(id.d4, 8) + QLatin1String("}}");
}

QString fileWithExtension(const QString& path, const QString& extension)
{
  const QFileInfo info(path);
  // Only the last suffix is replaced: "tape.01.avi" with "mpg" gives "tape.01.mpg". The extension
  // is passed without its dot.
  return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + extension;
}

namespace {

QFileInfoList matching(const QString& folder, const QString& pattern, QDir::Filters filters)
{
  // One pattern as given: the string form of the name filters would split a
  // capture name with a blank into two patterns and match other files.
  QDir dir(folder);
  dir.setNameFilters(QStringList(pattern));
  dir.setFilter(filters);
  return dir.entryInfoList();
}

} // namespace

bool fileMatchExists(const QString& folder, const QString& pattern)
{
  // Without NoDotAndDotDot the pattern "*" would match the folder's own dot entries even in an
  // empty folder.
  return !matching(folder, pattern, QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
}

// Goes on after a failure, so one file that is held open does not keep the others. When nothing
// matches the answer is true.
bool removeMatchingFiles(const QString& folder, const QString& pattern)
{
  bool all = true;
  for (const QFileInfo& f : matching(folder, pattern, QDir::Files))
    if (!QFile::remove(f.filePath())) all = false;
  return all;
}

bool removeEmptyFiles(const QString& folder)
{
  bool all = true;
  // Files with content are passed over and do not affect the result; only an empty file that could
  // not be deleted makes it false.
  for (const QFileInfo& f : matching(folder, QStringLiteral("*"), QDir::Files))
    if (f.size() == 0 && !QFile::remove(f.filePath())) all = false;
  return all;
}
