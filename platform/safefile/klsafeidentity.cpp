// What a file is and whose: its identity, the names writers give their new
// files, the kept mark, and the claim on a leftover.
#include "klsafeshared.h"
#include "klsafemount.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cstdio>
#include <vector>

namespace klsafe {

const char kKeptMark[] = "user.tavrin.kept";

bool sameFile(const struct stat& st, unsigned long long dev, unsigned long long ino)
{
  return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

} // namespace klsafe

using namespace klsafe;

namespace {

// Whether a lock on the open file reaches every machine that may open it:
// not where its file system cannot tell.
bool locksReachEveryMachine(int fd, const struct stat& st)
{
  struct statfs fs {};
  if (KLSafeSystem().statfs(fd, &fs) != 0) return false;
  const unsigned long type = (unsigned long)fs.f_type;
  std::vector<KLMountEntry> mounts;
  if (KLMountOptionsMatter(type)) {
    // Read up to a size no real table reaches.
    FILE* table = fopen(KLSafeSystem().mountTable, "re");
    if (!table) return false;
    std::string text;
    char buffer[16384];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, table)) > 0 && text.size() < (size_t(64) << 20)) text.append(buffer, n);
    fclose(table);
    mounts = KLMountTableRead(text);
  }
  return KLLocksReachEveryMachine(type, mounts, major(st.st_dev), minor(st.st_dev));
}

} // namespace

KLSafeFileId KLSafeFileId::of(const struct stat& st)
{
  KLSafeFileId id;
  id.exists = true;
  id.dev = (unsigned long long)st.st_dev;
  id.ino = (unsigned long long)st.st_ino;
  id.size = (unsigned long long)st.st_size;
  id.modified = (unsigned long long)st.st_mtim.tv_sec * 1000000000ull + (unsigned long long)st.st_mtim.tv_nsec;
  id.changed = (unsigned long long)st.st_ctim.tv_sec * 1000000000ull + (unsigned long long)st.st_ctim.tv_nsec;
  return id;
}

KLSafeFileId KLSafeFileId::at(const char* path)
{
  struct stat st;
  if (!path || KLSafeLstatCall(path, &st) != 0) return {};
  return of(st);
}

std::string KLSafeTempName::text() const
{
  std::string name = target + ".tmp" + std::to_string(process) + "." + std::to_string(count);
  if (mark == KLSafeMark::Export) name += ".export";
  if (mark == KLSafeMark::Recovery) name += ".recover";
  return name;
}

bool KLSafeTempName::read(const std::string& name, KLSafeTempName* out)
{
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  KLSafeTempName n;
  std::string bare = name;
  for (const auto& [text, mark] : {std::pair<std::string, KLSafeMark>{".export", KLSafeMark::Export},
                                   std::pair<std::string, KLSafeMark>{".recover", KLSafeMark::Recovery}})
    if (bare.size() > text.size() && bare.ends_with(text)) {
      bare.resize(bare.size() - text.size());
      n.mark = mark;
      break;
    }
  const size_t dot = bare.rfind('.');
  if (dot == std::string::npos || dot + 1 >= bare.size()) return false;
  const size_t tmp = bare.rfind(".tmp", dot);
  const size_t slash = bare.rfind('/');
  if (tmp == std::string::npos || tmp == 0 || tmp + 4 >= dot || (slash != std::string::npos && tmp <= slash + 1))
    return false;
  const std::string process = bare.substr(tmp + 4, dot - tmp - 4), count = bare.substr(dot + 1);
  if (!digits(process) || !digits(count)) return false;
  n.target = bare.substr(0, tmp);
  n.process = std::stoll(process);
  n.count = std::stoull(count);
  if (out) *out = std::move(n);
  return true;
}

bool KLSafeTempName::ofExport() const
{
  if (mark == KLSafeMark::Export) return true;
  KLSafeTempName replaced;
  return mark == KLSafeMark::Plain && read(target, &replaced) && replaced.mark == KLSafeMark::Export;
}

bool KLSafeIsKept(const char* path)
{
  char value = 0;
  return path && lgetxattr(path, kKeptMark, &value, 1) == 1 && value == '1';
}

KLSafeClaim::KLSafeClaim(const std::string& path)
{
  // For writing where allowed, so that a claim excludes every other claim
  // (two recoveries of one take); a file this process may only read is
  // claimed for reading, which still tells whether its writer is there.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  short type = F_WRLCK;
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    type = F_RDLCK;
  }
  if (fd < 0) return;
  struct stat st {};
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || KLSafeSystem().lock(fd, &lk) != 0) {
    const int err = errno;
    // A file system that keeps no locks: no writer ever held one either.
    cannotSay_ = S_ISREG(st.st_mode) && (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP);
    ::close(fd);
    errno = err;
    return;
  }
  fd_ = fd;
  cannotSay_ = !locksReachEveryMachine(fd, st);
}

KLSafeClaim::~KLSafeClaim()
{
  if (fd_ >= 0) ::close(fd_);
}
