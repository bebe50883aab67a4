// The PDF viewer of the manual.
#include "klpdfviewer.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Turns a viewer command into a program with arguments and launches it detached, or falls back on
// the desktop's handler. KLPdfViewerStart takes a command that is not blank through
// KLPdfViewerArguments, findProgram and startDetached, and stops with a reason at the first that
// fails. KLPdfViewerFound looks up the program in the same way but starts nothing.
QString findProgram(const QString& program)
{
  // A name with a slash is a path and is not searched on the PATH. Either way an empty string
  // means not found.
  if (program.contains(u'/')) {
    const QFileInfo info(program);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
  }
  return QStandardPaths::findExecutable(program);
}

// The program comes first in args, which must not be empty.
bool startDetached(const QStringList& args, QString* why)
{
  QProcess process;
  process.setProgram(args.first());
  process.setArguments(args.mid(1));
  // The viewer must not inherit the caller's input.
  process.setStandardInputFile(QProcess::nullDevice());
  if (process.startDetached()) return true;
  if (why) *why = QStringLiteral("'%1' could not be started: %2").arg(args.first(), process.errorString());
  return false;
}

} // namespace

QStringList KLPdfViewerArguments(const QString& command, const QString& document, const QString& destination)
{
  const QStringList words = QProcess::splitCommand(command);
  if (words.isEmpty()) return {};
  QStringList args{words.first()};
  bool hasDocument = false;
  for (qsizetype i = 1; i < words.size(); ++i) {
    const QString& word = words[i];
    // The whole word goes, even a "%f" in it: "%f#%d" is dropped, and the document is then
    // appended at the end.
    if (destination.isEmpty() && word.contains(QLatin1String("%d"))) continue;
    // One pass, so that a document or destination holding "%d" or "%f" is
    // taken as it stands.
    QString out;
    for (qsizetype k = 0; k < word.size(); ++k) {
      // Other percent signs are copied and there is no escape: "%%f" gives a percent sign followed
      // by the document.
      if (word[k] == u'%' && k + 1 < word.size() && (word[k + 1] == u'f' || word[k + 1] == u'd')) {
        if (word[k + 1] == u'f') {
          out += document;
          hasDocument = true;
        } else {
          out += destination;
        }
        // Skips the letter after the percent sign.
        ++k;
      } else {
        out += word[k];
      }
    }
    args << out;
  }
  if (!hasDocument) args << document;
  return args;
}

bool KLPdfViewerFound(const QString& command)
{
  if (command.trimmed().isEmpty()) return !findProgram(QStringLiteral("xdg-open")).isEmpty();
  const QStringList words = QProcess::splitCommand(command);
  return !words.isEmpty() && !findProgram(words.first()).isEmpty();
}

bool KLPdfViewerStart(const QString& command, const QString& document, const QString& destination,
                      QString* why)
{
  if (!command.trimmed().isEmpty()) {
    QStringList args = KLPdfViewerArguments(command, document, destination);
    if (args.isEmpty()) {
      if (why) *why = QStringLiteral("The viewer command '%1' names no program.").arg(command);
      return false;
    }
    const QString program = findProgram(args.first());
    if (program.isEmpty()) {
      if (why) *why = QStringLiteral("The viewer '%1' was not found.").arg(args.first());
      return false;
    }
    // The path that was found is the one started, so the name is not searched a second time.
    args.first() = program;
    return startDetached(args, why);
  }
  // Reached only with a blank command; the destination is not used from here on.
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(document))) return true;
  const QString opener = findProgram(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    if (why) *why = QStringLiteral("The desktop has no handler for PDF files (xdg-open was not found).");
    return false;
  }
  return startDetached({opener, document}, why);
}
