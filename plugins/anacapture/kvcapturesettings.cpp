/*
 * Turns two small records of integers into text and back, and moves that text to and from disk.
 * One table for each record pairs a key with the member that is written and the optional member
 * that is filled on reading, so both directions follow the same list. Writing goes from the record
 * through the text builders to writeText; reading goes from readText through scanLines and number
 * into parse, which fills in what it finds and leaves the rest unknown.
 */
#include "kvcapturesettings.h"

#include "klsafefile.h"

#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>

namespace kv {

namespace {

constexpr char kHeader[] = "# Tavrin V5 AnalogCapture Config File\n";
// Far more than the files ever hold; a larger file (or a device in the
// file's place) is read only this far.
constexpr qint64 kMaxRead = 1 << 20;

struct DeviceKey {
  const char* name;
  int KVDeviceSettings::*value;
  std::optional<int> KVDeviceSettingsRead::*read;
};
constexpr DeviceKey kDeviceKeys[] = {
    {"Video Device", &KVDeviceSettings::videoDevice, &KVDeviceSettingsRead::videoDevice},
    {"Audio Device", &KVDeviceSettings::audioDevice, &KVDeviceSettingsRead::audioDevice},
};

struct SetupKey {
  const char* name;
  int KVSetupSettings::*value;
  std::optional<int> KVSetupSettingsRead::*read;
};
// Rows are written in this order, and the audio heading goes in before the "Audio Input" row, so
// audio keys must stay behind it.
constexpr SetupKey kSetupKeys[] = {
    {"Video Input", &KVSetupSettings::videoInput, &KVSetupSettingsRead::videoInput},
    {"Video Standard", &KVSetupSettings::videoStandard, &KVSetupSettingsRead::videoStandard},
    {"Framerate", &KVSetupSettings::framerate, &KVSetupSettingsRead::framerate},
    {"Colorspace", &KVSetupSettings::colorspace, &KVSetupSettingsRead::colorspace},
    {"Framesize", &KVSetupSettings::framesize, &KVSetupSettingsRead::framesize},
    {"Audio Input", &KVSetupSettings::audioInput, &KVSetupSettingsRead::audioInput},
    {"Audio Format", &KVSetupSettings::audioFormat, &KVSetupSettingsRead::audioFormat},
};

QByteArray line(const char* key, int value)
{
  return QByteArray(key) + " = " + QByteArray::number(value) + '\n';
}

// A whole decimal number of the int range, sign allowed.
std::optional<int> number(const QByteArray& text)
{
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Empty text and a lone sign end here.
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The bound lets 2147483648 through because "-2147483648" is a valid int; without the minus
    // sign the check after the loop refuses it. Testing after every digit also keeps v far below
    // the int64_t limit, however long the text is.
    if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return std::nullopt;
  return int(v);
}

// Calls found(key, value) for every "<key> = <number>" line of the text.
template <typename Found>
void scanLines(QByteArrayView text, Found found)
{
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = text.indexOf('\n', start);
    if (end < 0) end = text.size();
    const QByteArrayView row = text.sliced(start, end - start);
    start = end + 1;
    const qsizetype eq = row.indexOf('=');
    if (eq < 0) continue;
    // Trimming also drops the carriage return of a Windows line end. Anything else behind the
    // digits, as in "3 x", makes number refuse the whole line.
    const std::optional<int> value = number(row.sliced(eq + 1).toByteArray().trimmed());
    if (value) found(row.first(eq).toByteArray().simplified(), *value);
  }
}

template <typename Read, typename Keys>
Read parse(QByteArrayView text, const Keys& keys)
{
  Read out;
  scanLines(text, [&](const QByteArray& key, int value) {
    // The first readable value wins: "Framerate = x" followed by "Framerate = 2" gives 2, since
    // the damaged line never reaches this point. Unknown keys match no row and are passed over.
    for (const auto& k : keys)
      if (key.compare(k.name, Qt::CaseInsensitive) == 0 && !(out.*k.read)) out.*k.read = value;
  });
  return out;
}

bool writeText(const QString& path, const QByteArray& text)
{
  const QByteArray name = QFile::encodeName(path);
  if (name.isEmpty()) return false;
  KLSafeFile out(name.constData());
  if (!out.file()) return false;
  // A short write returns before commit, and the header's promise that an existing file stays as
  // it was depends on that.
  if (fwrite(text.constData(), 1, size_t(text.size()), out.file()) != size_t(text.size())) return false;
  return out.commit() == 1;
}

QByteArray readText(const QString& path)
{
  QFile f(path);
  // Empty text parses to a record with no known value, so a missing file needs no error path of
  // its own.
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.read(kMaxRead);
}

} // namespace

QString analogSettingsPath(const QString& homeFolder, const char* fileName)
{
  const QString folder = homeFolder.isEmpty() ? QDir::homePath() : homeFolder;
  return QDir(folder).filePath(QString::fromLatin1(fileName));
}

QByteArray deviceSettingsText(const KVDeviceSettings& s)
{
  QByteArray out = QByteArray(kHeader) + "[Devices]\n";
  for (const auto& k : kDeviceKeys) out += line(k.name, s.*k.value);
  return out;
}

QByteArray setupSettingsText(const KVSetupSettings& s)
{
  QByteArray out = QByteArray(kHeader) + "[Video Settings]\n";
  for (const auto& k : kSetupKeys) {
    if (k.value == &KVSetupSettings::audioInput) out += "[Audio Settings]\n";
    out += line(k.name, s.*k.value);
  }
  return out;
}

KVDeviceSettingsRead parseDeviceSettings(QByteArrayView text)
{
  return parse<KVDeviceSettingsRead>(text, kDeviceKeys);
}

KVSetupSettingsRead parseSetupSettings(QByteArrayView text)
{
  return parse<KVSetupSettingsRead>(text, kSetupKeys);
}

bool writeDeviceSettings(const QString& path, const KVDeviceSettings& s)
{
  return writeText(path, deviceSettingsText(s));
}

bool writeSetupSettings(const QString& path, const KVSetupSettings& s)
{
  return writeText(path, setupSettingsText(s));
}

KVDeviceSettingsRead readDeviceSettings(const QString& path)
{
  return parseDeviceSettings(readText(path));
}

KVSetupSettingsRead readSetupSettings(const QString& path)
{
  return parseSetupSettings(readText(path));
}

} // namespace kv
