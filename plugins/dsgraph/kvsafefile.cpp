#include "kvsafefile.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char* p, size_t n)
{
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

} // namespace

bool writeFileSafely(const QString& target, const QByteArray& bytes)
{
  std::string path = QFile::encodeName(target).toStdString();
  if (path.empty()) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      path = real;
      free(real);
    }
  }
  const bool had = stat(path.c_str(), &st) == 0;
  // A file the user made read-only keeps its content, as an in-place write
  // would have left it.
  if (had && (!S_ISREG(st.st_mode) || access(path.c_str(), W_OK) != 0)) return false;
  const mode_t mode = had ? (st.st_mode & 07777) : 0666;

  static unsigned counter = 0;
  std::string temp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    temp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (had) fchmod(fd, mode);
  bool ok = writeAll(fd, bytes.constData(), size_t(bytes.size())) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The new name lives in the folder: it lasts a power cut only once the
  // folder is on the disk too.
  const size_t cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut ? cut : 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
