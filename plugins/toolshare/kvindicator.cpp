#include "kvindicator.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kName[] = "DIRECTSHOW_INDICATOR";

// The folder the lock lives in: the runtime folder when one is set, else a
// folder of this user's own in the temporary folder, which is shared.
std::string folder(bool* own)
{
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  *own = !(runtime && *runtime);
  if (!*own) return runtime;
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  if (tmp.back() != '/') tmp += '/';
  return tmp + "tavrin-" + std::to_string(geteuid());
}

// The folder opened, when only this user can put a name into it: a folder
// (not a link to one) that this user owns and nobody else may write to.
// Anyone else could make the lock file first there and keep both tools shut.
int openPrivate(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

std::string KVIndicatorPath()
{
  bool own;
  std::string path = folder(&own);
  if (path.back() != '/') path += '/';
  return path + kName;
}

int KVIndicatorTake()
{
  bool own;
  const std::string path = folder(&own);
  // Made private; one made by someone else, or with other rights, is then
  // refused as it is.
  if (own) ::mkdir(path.c_str(), 0700);
  const int dir = openPrivate(path);
  if (dir < 0) return -1;
  const int fd = ::openat(dir, kName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    return -1;
  }
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r == 0) return fd;
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return held ? KV_INDICATOR_IN_USE : -1;
}

void KVIndicatorRelease(int fd)
{
  if (fd >= 0) ::close(fd);
}
