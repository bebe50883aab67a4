#include "kvsafefile.h"

#include "klsafefile.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

bool writeFileSafely(const QString& target, const QByteArray& bytes)
{
  const std::string path = QFile::encodeName(target).toStdString();
  if (path.empty()) return false;
  // A file the user made read-only keeps its content, as an in-place write
  // would have left it.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || access(path.c_str(), W_OK) != 0)) return false;
  KLSafeFile out(path.c_str());
  if (!out.file()) return false;
  if (!bytes.isEmpty() && fwrite(bytes.constData(), 1, size_t(bytes.size()), out.file()) != size_t(bytes.size()))
    return false;
  return out.commit() == 1;
}
