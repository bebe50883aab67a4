/*
 * Builds translated messages for the tool windows, one of them fixed and the other chosen by
 * checking a capture folder on disk at the time of the call.
 */
#include "kvtooltexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString KVToolNoDeviceText()
{
  return QCoreApplication::translate(
      "KVToolTexts", "No DV device was found. Connect a DV camcorder or VCR and press the refresh button. "
                     "Simulated devices are offered when the program runs with TAV_SIMULATED_DEVICES=1.");
}

QString KVToolFolderProblem(const QString& dir)
{
  // An empty folder name is not reported as a problem.
  if (dir.isEmpty()) return QString();
  const QString shown = QDir::toNativeSeparators(dir);
  struct stat st {};
  const QByteArray path = QFile::encodeName(dir);
  // stat follows symbolic links, so a link to a folder passes, while a plain file gets the same
  // message as a missing folder.
  if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    return QCoreApplication::translate("KVToolTexts",
                                       "The capture folder %1 is not there (renamed, removed or not mounted). "
                                       "Choose another folder to record.")
        .arg(shown);
  // Creating files in a folder takes both write and search permission.
  if (::access(path.constData(), W_OK | X_OK) != 0)
    return QCoreApplication::translate("KVToolTexts",
                                       "The capture folder %1 cannot be written to (%2). Choose another folder to "
                                       "record.")
        .arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
  return QString();
}
