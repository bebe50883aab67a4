/*
 * Prepares the choices and the file list for picking media: type texts and filters from the active
 * input formats, and list entries from a folder's file names. Filters are strings of "*.ext;"
 * pieces, and the closing semicolon lets a search for ".ext;" match whole extensions. The type
 * list also collects the patterns of still formats, which the file listing takes to decide which
 * numbered files may join into one sequence entry. File names stay local 8-bit bytes and become
 * QString only for display and matching.
 */
#include "klmedialist.h"

#include "core/klcore.h"

#include <QCoreApplication>
#include <QHash>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The extension list ends with a null pointer; a format without a list has 0 extensions.
int extensionCount(const KLInputFormatEntry* format)
{
  int n = 0;
  if (format->exts)
    while (format->exts[n]) ++n;
  return n;
}

// A numbered file name: prefix, a run of digits right before the last dot
// (never the name's first character), the extension.
struct Numbered {
  QByteArray prefix, ext;
  int digits = 0;
  int32_t number = 0;
};

// Fails for a name without a dot and for one whose last dot is its first character, such as
// ".png", which has no name before the extension.
bool lastDot(const QByteArray& name, qsizetype* dot)
{
  qsizetype d = name.lastIndexOf('.');
  if (d < 1) return false;
  *dot = d;
  return true;
}

bool parseNumbered(const QByteArray& name, Numbered* out)
{
  qsizetype dot;
  if (!lastDot(name, &dot)) return false;
  // Walks back from the dot over the digits. "shot_0012.png" gives prefix "shot_", 4 digits and
  // number 12. The walk stops at index 1, so "007.png" gives prefix "0", 2 digits and number 7.
  qsizetype start = dot;
  while (start > 1 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  int digits = int(dot - start);
  // The numbering fields are 32-bit: a longer run is a name, not a number.
  if (digits == 0 || digits > 9) return false;
  out->prefix = name.left(start);
  out->ext = name.mid(dot + 1);
  out->digits = digits;
  out->number = name.mid(start, digits).toInt();
  return true;
}

bool setPath(KLMedia* media, const QByteArray& path)
{
  // The terminating zero needs a byte too, so a path as long as the field is already refused and
  // the record stays unchanged.
  if (path.size() >= qsizetype(sizeof media->path)) return false;
  std::memcpy(media->path, path.constData(), size_t(path.size()) + 1);
  return true;
}

} // namespace

// Gives "*.png;*.jpg;" for the extensions png and jpg, with a semicolon after the last one too,
// which KLMediaMatchesFilter() relies on.
QString KLMediaPatternList(const KLInputFormatEntry* format)
{
  QString list;
  for (int i = 0, n = extensionCount(format); i < n; ++i)
    list += QStringLiteral("*.") + QString::fromLocal8Bit(format->exts[i]) + QLatin1Char(';');
  return list;
}

bool KLMediaMatchesFilter(const QByteArray& fileName, const QString& patterns)
{
  // "a.JPG" becomes "a.JPG;" and ".JPG;" is searched for regardless of case, so it matches
  // "*.jpg;". The semicolon keeps "a.jp" from matching there. A name without a dot matches
  // nothing.
  QByteArray text = fileName + ';';
  qsizetype dot = text.lastIndexOf('.');
  if (dot < 0) return false;
  return patterns.contains(QString::fromLocal8Bit(text.mid(dot)), Qt::CaseInsensitive);
}

QString KLMediaAllMediaText() { return QCoreApplication::translate("KLChooseMediaDlg", "All media files"); }
QString KLMediaAllFilesText() { return QCoreApplication::translate("KLChooseMediaDlg", "All files  (*.*)"); }
QString KLMediaAllKnownText() { return QCoreApplication::translate("KLChooseMediaDlg", "All known formats"); }

QString KLMediaFormatName(const KLInputFormatEntry* format)
{
  return QString::fromLocal8Bit(KLPathFileName(format->name ? format->name : ""));
}

// With flags of 0 all active formats are listed; otherwise one common flag is enough.
KLMediaTypeList KLMediaBuildTypeList(uint32_t formatFlags)
{
  KLMediaTypeList list;
  for (KLInputFormatEntry* f = KLInputFormatNextActive(nullptr); f; f = KLInputFormatNextActive(f)) {
    if (formatFlags && !(f->flags & formatFlags)) continue;
    QString patterns = KLMediaPatternList(f);
    QString text = KLMediaFormatName(f) + QStringLiteral("   (");
    // Ten or more extensions would make the text too long, so a fixed phrase closes the bracket
    // instead.
    text += extensionCount(f) >= 10 ? QStringLiteral("plenty of formats)") : patterns + QLatin1Char(')');
    list.texts << text;
    // The formats keep the order of the walk while the texts are sorted below, so an index into
    // one list does not fit the other.
    list.formats << f;
    if (f->flags & KL_IFORMAT_STILL) list.sequenceExts += patterns + QLatin1Char(';');
  }
  std::sort(list.texts.begin(), list.texts.end());
  // Inserted after the sort, so these three keep positions 0 to 2 whatever the format names are.
  list.texts.insert(0, KLMediaAllMediaText());
  list.texts.insert(1, KLMediaAllFilesText());
  list.texts.insert(2, KLMediaAllKnownText());
  return list;
}

QString KLMediaAllKnownFilter(const QList<KLInputFormatEntry*>& formats)
{
  QString filter;
  for (const KLInputFormatEntry* f : formats) filter += KLMediaPatternList(f) + QLatin1Char(';');
  return filter;
}

QString KLMediaAllMediaFilter(const QList<KLInputFormatEntry*>& formats)
{
  // No format declares these; the search offers such a file to every format,
  // and one that reads what it holds takes it.
  static const char* const kContainers[] = {
      "mp4", "m4v", "mov", "qt",  "3gp", "3g2",  "mkv", "mka", "webm", "ts",   "mts",  "m2ts", "m2t",
      "flv", "f4v", "ogg", "ogv", "oga", "opus", "m4a", "aac", "ac3",  "flac", "mxf",  "vob",  "dv",
      "m2v", "mp2", "caf", "wv",  "aif", "mod",  "tod",
  };
  QString filter = KLMediaAllKnownFilter(formats);
  for (const char* ext : kContainers) filter += QStringLiteral("*.") + QLatin1String(ext) + QLatin1Char(';');
  return filter;
}

// Groups the numbered names first, then walks all names in the given order and emits a sequence or
// a single file for each one not yet taken. A sequence stands where its first frame was listed.
std::vector<KLMediaListedFile> KLMediaListFiles(const QByteArray& folder, const QList<QByteArray>& names,
                                                bool sequences, const QString& sequenceExts)
{
  std::vector<KLMediaListedFile> out;
  const size_t n = size_t(names.size());
  std::vector<bool> taken(n, false);
  // Each numbered name once, and the names of one prefix, width and
  // extension together in listing order: a folder of thousands of frames
  // joins its runs without comparing every name with every other.
  std::vector<Numbered> parsed(n);
  std::vector<bool> numbered(n, false);
  std::vector<std::pair<int, int>> group(n, {-1, -1}); // group, position in it
  std::vector<std::vector<size_t>> groups;
  if (sequences) {
    QHash<QByteArray, int> ids;
    for (size_t i = 0; i < n; ++i) {
      if (!parseNumbered(names[qsizetype(i)], &parsed[i])) continue;
      numbered[i] = true;
      // The zero bytes keep the three parts apart. The digit count belongs to the key, so
      // "f_9.png" and "f_10.png" do not join, while "f_09.png" and "f_10.png" can.
      QByteArray key = parsed[i].prefix + '\0' + QByteArray::number(parsed[i].digits) + '\0' + parsed[i].ext;
      auto it = ids.find(key);
      if (it == ids.end()) {
        it = ids.insert(key, int(groups.size()));
        groups.emplace_back();
      }
      // The group's size before the name is added is the name's position in it.
      group[i] = {it.value(), int(groups[size_t(it.value())].size())};
      groups[size_t(it.value())].push_back(i);
    }
  }
  QByteArray dir = folder.endsWith('/') ? folder : folder + '/';
  for (size_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    const QByteArray& name = names[qsizetype(i)];
    KLMediaListedFile entry;
    std::memset(&entry.media, 0, sizeof entry.media);
    bool isSeq = false;
    const Numbered& a = parsed[i];
    if (numbered[i] &&
        sequenceExts.contains(QLatin1Char('.') + QString::fromLocal8Bit(a.ext) + QLatin1Char(';'),
                              Qt::CaseInsensitive)) {
      int32_t first = a.number, last = first;
      const std::vector<size_t>& members = groups[size_t(group[i].first)];
      // Looks only at later members, in listing order, and stops at the first number that does not
      // follow. Frames 1, 2, 3 and 5 give a run of 1 to 3, and 5 starts anew on its own turn.
      // Names must come sorted for a full run to join.
      for (size_t k = size_t(group[i].second) + 1; k < members.size(); ++k) {
        const size_t j = members[k];
        if (taken[j]) continue;
        if (last == INT32_MAX || parsed[j].number != last + 1) break;
        taken[j] = true;
        last = parsed[j].number;
      }
      // A run of one frame is listed as a plain file.
      if (last != first) {
        char text[64];
        char format[32];
        // The first call builds the format for the second: 4 digits give "[%.4d,%.4d].", and
        // frames 1 to 3 then show as "shot_[0001,0003].png".
        std::snprintf(format, sizeof format, "[%%.%dd,%%.%dd].", a.digits, a.digits);
        std::snprintf(text, sizeof text, format, first, last);
        entry.text = QString::fromLocal8Bit(a.prefix + text + a.ext);
        // The path leaves the number out, as in "shot_.png"; the range and the digit count below
        // hold what is needed to form a frame's name. If the path does not fit, the whole run is
        // left out, since its frames are already taken.
        if (!setPath(&entry.media, dir + a.prefix + '.' + a.ext)) continue;
        entry.media.sqcurrent = entry.media.sqfrom = first;
        entry.media.sqto = last;
        entry.media.digits = a.digits;
        isSeq = true;
      }
    }
    if (!isSeq) {
      entry.text = QString::fromLocal8Bit(name);
      // A path the record cannot hold would name another file.
      if (!setPath(&entry.media, dir + name)) continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}
