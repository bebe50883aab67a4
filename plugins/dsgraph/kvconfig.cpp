#include "kvconfig.h"

#include "kvsafefile.h"

#include <QBuffer>
#include <QFile>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kDefaultGroup = QStringLiteral("<default>");

// The empty value of a key written as "key=" is a value all the same.
QString nonNull(QString s) { return s.isNull() ? QStringLiteral("") : s; }

// Expansions one read may make: a variable whose value names itself, directly
// or through others, is expanded this often and its last reference left.
constexpr int kMaxExpansions = 256;

// Scans from the start for "$": "$$" gives one "$", a "$" at the end stays,
// and "$" with the run of letters and digits after it is replaced by that
// environment variable (or removed); the scan then goes on at the start of
// what was inserted, so references inside it are expanded in turn. Finished
// text moves to out, so a value of many "$$" costs no more than its length.
QString expand(const QString& value)
{
  QString out, rest = value;
  qsizetype pos = 0;
  int budget = kMaxExpansions;
  qsizetype i;
  while ((i = rest.indexOf(QLatin1Char('$'), pos)) >= 0 && i + 1 < rest.size()) {
    if (rest[i + 1] == QLatin1Char('$')) {
      out += QStringView(rest).mid(pos, i + 1 - pos);
      pos = i + 2;
      continue;
    }
    if (budget-- <= 0) break;
    qsizetype end = i + 1;
    while (end < rest.size() && rest[end].isLetterOrNumber()) ++end;
    out += QStringView(rest).mid(pos, i - pos);
    const QByteArray name = QStringView(rest).mid(i + 1, end - i - 1).toLocal8Bit();
    const char* env = std::getenv(name.constData());
    QString inserted = env ? QString::fromLocal8Bit(env) : QString();
    inserted += QStringView(rest).mid(end);
    rest = std::move(inserted);
    pos = 0;
  }
  out += QStringView(rest).mid(pos);
  return nonNull(out);
}

} // namespace

struct QConfig::Private {
  QString fileName;
  QString group = kDefaultGroup;
  QString language;  // nothing sets it: localized keys carry "[]"
  bool dirty = false;
  bool syncFailed = false; // the last sync left the file as it was
  QConfigGroups groups;

  QString suffix() const { return QLatin1Char('[') + language + QLatin1Char(']'); }
  void addDefaultGroup() { groups.insert(kDefaultGroup, std::make_unique<QConfigGroup>()); }
};

QConfig::QConfig(const char* fileName) : d(std::make_unique<Private>())
{
  d->addDefaultGroup();
  if (fileName) {
    d->fileName = QFile::decodeName(fileName);
    // Created only where nothing of that name exists yet.
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  load();
}

QConfig::~QConfig() { sync(); }

void QConfig::load()
{
  QFile file(d->fileName);
  if (!d->fileName.isEmpty()) file.open(QIODevice::ReadWrite);
  parseFile(&file, nullptr, false);
}

void QConfig::parseFile(QIODevice* device, QConfigGroups* groups, bool global)
{
  if (!device || !device->isOpen()) return;
  if (!groups) groups = &d->groups;
  device->seek(0);
  QString text = QString::fromUtf8(device->readAll());
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);

  QConfigGroup* current = groups->find(kDefaultGroup);
  if (!current) current = groups->insert(kDefaultGroup, std::make_unique<QConfigGroup>());
  for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (line.isEmpty()) continue;
    if (line[0] == QLatin1Char('[')) {
      const qsizetype close = line.indexOf(QLatin1Char(']'), 1);
      if (close >= 1) {
        const QString name = line.mid(1, close - 1).toString();
        current = groups->find(name);
        if (!current) current = groups->insert(name, std::make_unique<QConfigGroup>());
        continue;
      }
    }
    if (line[0] == QLatin1Char('#')) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    auto entry = std::make_unique<QConfigEntry>();
    entry->value = nonNull(line.mid(eq + 1).trimmed().toString());
    entry->global = global;
    current->insert(line.left(eq).trimmed().toString(), std::move(entry));
  }
}

bool QConfig::writeFile(QIODevice* device)
{
  if (!device) return false;
  QByteArray out("# Config File\r\n");
  const auto entries = [&](const QConfigGroup& group) {
    for (const auto& [key, entry] : group) {
      out += key.toUtf8();
      if (entry->localized && !key.endsWith(QLatin1Char(']'))) out += d->suffix().toUtf8();
      out += '=';
      out += entry->value.toUtf8();
      out += "\r\n";
    }
  };
  if (const QConfigGroup* def = d->groups.find(kDefaultGroup)) entries(*def);
  for (const auto& [name, group] : d->groups) {
    if (name.compare(kDefaultGroup, Qt::CaseInsensitive) == 0) continue;
    out += '[' + name.toUtf8() + "]\r\n";
    entries(*group);
  }

  // A settings file is replaced only once the whole new text is on the disk.
  if (auto* file = qobject_cast<QFile*>(device)) {
    if (file->isOpen()) file->close();
    return writeFileSafely(file->fileName(), out);
  }
  if (!device->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  const bool ok = device->write(out) == out.size();
  device->close();
  return ok;
}

void QConfig::rollback(bool deep)
{
  d->dirty = false;
  if (!deep) return;
  for (const auto& [name, group] : d->groups)
    for (const auto& [key, entry] : *group) entry->dirty = false;
}

void QConfig::sync()
{
  // An object without a file has nothing to write, and nothing fails.
  if (d->fileName.isEmpty()) return;
  QFile file(d->fileName);
  d->syncFailed = !writeFile(&file);
}

bool QConfig::syncFailed() const { return d->syncFailed; }

void QConfig::reload()
{
  d->groups.clear();
  d->addDefaultGroup();
  load();
}

void QConfig::setGroup(const QString& group) { d->group = group.isEmpty() ? kDefaultGroup : group; }

QString QConfig::readEntry(const QString& key, const QString& defaultValue)
{
  QString value;
  if (const QConfigGroup* group = d->groups.find(d->group)) {
    const QConfigEntry* entry = group->find(key + d->suffix());
    if (!entry) entry = group->find(key);
    if (entry)
      value = entry->value;
    else if (!defaultValue.isNull())
      value = defaultValue;
  } else if (!defaultValue.isEmpty()) {
    value = defaultValue;
  }
  return value.isNull() ? value : expand(value);
}

QString QConfig::writeEntry(const QString& key, const QString& value, bool persistent, bool global, bool localized)
{
  QConfigGroup* group = d->groups.find(d->group);
  if (!group) group = d->groups.insert(d->group, std::make_unique<QConfigGroup>());
  const QString stored = localized ? key + d->suffix() : key;
  QString previous;
  QConfigEntry* entry = group->find(stored);
  if (entry) {
    previous = entry->value;
  } else {
    entry = group->insert(stored, std::make_unique<QConfigEntry>());
  }
  entry->value = value;
  entry->global = global;
  entry->localized = localized;
  if (persistent) {
    entry->dirty = true;
    d->dirty = true;
  }
  return previous;
}

QString QConfig::writeBoolEntry(const QString& key, bool value, bool persistent, bool global, bool localized)
{
  return writeEntry(key, value ? QStringLiteral("true") : QStringLiteral("false"), persistent, global, localized);
}

bool QConfig::hasKey(const QString& key) { return !readEntry(key, QString()).isNull(); }
