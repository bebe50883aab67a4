#include "kvindicator.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

std::string KVIndicatorPath()
{
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && *runtime) {
    folder = runtime;
  } else {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty()) folder = "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  return folder + "DIRECTSHOW_INDICATOR";
}

int KVIndicatorTake()
{
  // The temporary folder is shared with other users: a link planted under
  // the name is not followed.
  const int fd = ::open(KVIndicatorPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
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
