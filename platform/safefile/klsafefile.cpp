#include "klsafefile.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KLSafeFile::KLSafeFile(const char* target) : target_(target ? target : "")
{
  if (target_.empty()) return;
  // A target that is a symbolic link (a settings file kept elsewhere) stays
  // one: the file it names is replaced.
  struct stat st;
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(target, nullptr)) {
      target_ = real;
      free(real);
    }
  }
  static unsigned counter = 0;
  const bool exists = stat(target_.c_str(), &st) == 0;
  // A folder of that name is never replaced: the file cannot be made.
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return;
  }
  const bool had = exists && S_ISREG(st.st_mode);
  const mode_t mode = had ? (st.st_mode & 07777) : 0666;
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[48];
    char* p = suffix;
    memcpy(p, ".tmp", 4);
    p += 4;
    p = std::to_chars(p, suffix + 20, static_cast<long>(getpid())).ptr;
    *p++ = '.';
    p = std::to_chars(p, suffix + sizeof suffix - 1, counter++).ptr;
    *p = 0;
    std::string temp = target_ + suffix;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    // The new file keeps the mode the user gave the old one.
    if (had) fchmod(fd, mode);
    f_ = fdopen(fd, "wb");
    if (!f_) {
      ::close(fd);
      unlink(temp.c_str());
      return;
    }
    temp_ = std::move(temp);
    return;
  }
}

KLSafeFile::~KLSafeFile()
{
  if (f_) fclose(f_);
  if (f_ || closed_) unlink(temp_.c_str());
}

int KLSafeFile::close()
{
  if (!f_) return closed_ ? 1 : 0;
  bool ok = fflush(f_) == 0 && !ferror(f_) && fsync(fileno(f_)) == 0;
  if (fclose(f_) != 0) ok = false;
  f_ = nullptr;
  if (!ok) {
    const int err = errno;
    unlink(temp_.c_str());
    errno = err;
    return 0;
  }
  closed_ = true;
  return 1;
}

int KLSafeFile::commit()
{
  if (!close()) return 0;
  closed_ = false;
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    unlink(temp_.c_str());
    errno = err;
    return 0;
  }
  // The new name lives in the folder: it lasts a power cut only once the
  // folder is on the disk too.
  const size_t cut = target_.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string(".") : target_.substr(0, cut ? cut : 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return 1;
}

int KLSafeCommitAll(KLSafeFile* const* files, size_t count)
{
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->close()) return 0;
  int ok = 1;
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->commit()) ok = 0;
  return ok;
}

int KLSafeCopy(const char* from, const char* to)
{
  FILE* in = from ? fopen(from, "rb") : nullptr;
  if (!in) return 0;
  KLSafeFile out(to);
  bool ok = out.file() != nullptr;
  char buffer[65536];
  while (ok) {
    const size_t n = fread(buffer, 1, sizeof buffer, in);
    if (n && fwrite(buffer, 1, n, out.file()) != n) ok = false;
    if (n < sizeof buffer) {
      if (ferror(in)) ok = false;
      break;
    }
  }
  const int err = errno;
  fclose(in);
  errno = err;
  return ok ? out.commit() : 0;
}
