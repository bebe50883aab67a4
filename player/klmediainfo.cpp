// The media description.
#include "klmediainfo.h"

#include "core/klcore.h"
#include "core/klmedia.h"
#include "widgets/kltimetext.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

namespace {

// Builds the rich text from top to bottom: the folder first, then either the reason why the file
// cannot be read or a line for each kind of stream found, and last the length if it was asked for.
// Once the folder is known, the text only grows, so the early returns for an offline or unreadable
// file still show where it should be. Stream figures that are zero are left out.
QString tr(const char* text) { return QCoreApplication::translate("KLMediaInfoText", text); }

QString joined(const QStringList& parts) { return parts.join(QStringLiteral(", ")); }

} // namespace

QString KLMediaInfoText(const KLMedia* media, int flags)
{
  if (!media || !media->path[0]) return tr("Media file not specified");
  // The path is expanded in a copy, so the caller's record keeps the path it had. If the expansion
  // fails, the copy goes on with the path as given.
  KLMedia m = *media;
  char expanded[KL_PATH_MAX];
  if (KLPathExpand(m.path, expanded)) std::memcpy(m.path, expanded, sizeof m.path);

  char text[KL_PATH_MAX] = "";
  KLMediaAttr(&m, 0, 0, "fpath", text, nullptr, nullptr);
  QString folder = QFile::decodeName(text);
  if (!folder.isEmpty() && !folder.endsWith(u'/') && !folder.endsWith(u'\\')) folder += u'/';
  QString out = folder.toHtmlEscaped();

  text[0] = 0;
  KLMediaAttr(&m, 0, 0, "fullfname", text, nullptr, nullptr);
  const QString path = QFile::decodeName(text);
  if (!QFileInfo::exists(path)) return out + QStringLiteral("<br>") + tr("Media is offline (file doesn't exist)");
  QFile file(path);
  // Opened only to learn whether reading is allowed; nothing is read, so it is closed at once.
  if (!file.open(QIODevice::ReadOnly)) return out + QStringLiteral("<br>") + tr("Media read access denied");
  file.close();

  const bool sequence = m.digits != 0;
  const int video = KLMediaFindStream(&m, KL_STREAM_VIDEO);
  double timeBase = 0;
  if (video >= 0) {
    const KLMediaStream& s = m.stream[video];
    timeBase = s.base.timeBase;
    QStringList parts;
    if (s.width != 0) parts << QString::asprintf("%d x %d", s.width, s.height);
    if (s.depth != 0) parts << QString::asprintf("%d bits", s.depth);
    if (timeBase != 0 && !sequence)
      parts << QString::asprintf("%.2f fps", timeBase) + (s.variableRate == 1 ? tr(" (variable)") : QString());
    out += QStringLiteral("<br>") + tr("Video ") + joined(parts);
  }
  const int audio = KLMediaFindStream(&m, KL_STREAM_AUDIO);
  if (audio >= 0) {
    const KLMediaStream& s = m.stream[audio];
    // An audio stream keeps its sample rate in width, the field that holds the picture width of a
    // video stream.
    const int channels = s.base.audio.channels, bits = s.base.audio.bits, rate = s.width;
    QStringList parts;
    if (channels != 0) parts << QString::asprintf("%d channel%s", channels, channels > 1 ? "s" : "");
    if (bits != 0) parts << QString::asprintf("%d bits", bits);
    if (rate != 0) parts << QString::asprintf("%d Hz", rate);
    out += QStringLiteral("<br>") + tr("Audio ") + joined(parts);
  }
  if (KLMediaFindStream(&m, KL_STREAM_KIND8) >= 0) out += QStringLiteral("<br>") + tr("Meta file ");
  if (KLMediaFindStream(&m, KL_STREAM_GEOMETRY) >= 0) out += QStringLiteral("<br>") + tr("Geometry file ");

  // Both ends of a sequence count: sqfrom 10 and sqto 34 give 34 - 10 + 1 = 25 frames.
  if ((flags & KL_MEDIAINFO_DURATION) && m.end - m.start > 0) {
    QString length;
    if (video >= 0 && timeBase != 0 && !sequence)
      length = formatTime(m.end - m.start, timeBase, KLTimeTimecode);
    else if (sequence)
      length = QString::number(qint64(m.sqto) - m.sqfrom + 1) + tr(" frames");
    else
      length = formatTime(m.end - m.start, 0, KLTimeSeconds);
    out += QStringLiteral("<br><br>") + tr("Duration: ") + length;
  }
  return out;
}
