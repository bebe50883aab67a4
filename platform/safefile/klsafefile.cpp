#include "klsafefile.h"
#include "klsafefile_seam.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

int (*KLSafeRenameCall)(const char* from, const char* to) = ::rename;

namespace {

std::string folderOf(const std::string& path)
{
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut ? cut : 1);
}

// A new or changed name lives in the folder: it lasts a power cut only once
// the folder is on the disk too.
void syncFolder(const std::string& folder)
{
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

// The name at the end of a chain of symbolic links, whether a file is there
// yet or not; empty (errno set) for a chain that loops or cannot be read.
std::string linkEnd(std::string path)
{
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || size_t(n) >= to.size()) {
      if (n >= 0) errno = ENAMETOOLONG;
      return {};
    }
    to.resize(size_t(n));
    // A relative link is read from the link's own folder.
    if (to[0] != '/') {
      const size_t cut = path.rfind('/');
      if (cut != std::string::npos) to = path.substr(0, cut + 1) + to;
    }
    path = std::move(to);
  }
  errno = ELOOP;
  return {};
}

std::string olderName(const std::string& target) { return target + ".older" + std::to_string(long(getpid())); }

// Moves `from` to `to` only while no file has that name.
int renameNoReplace(const char* from, const char* to)
{
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that does not know the flag.
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// When the process started, in seconds since the epoch; -1 when unknown.
long long processStart(long pid)
{
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(statFile, line)) return -1;
  // The name in parentheses may hold spaces: fields are counted after it.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The start is the 22nd field; the first after the name is the 3rd.
  for (int k = 3; k <= 22 && fields >> field; ++k)
    if (k == 22) {
      std::ifstream system("/proc/stat");
      std::string key;
      long long boot = -1;
      while (system >> key)
        if (key == "btime") {
          system >> boot;
          break;
        }
      const long ticks = sysconf(_SC_CLK_TCK);
      if (boot < 0 || ticks <= 0) return -1;
      return boot + std::strtoll(field.c_str(), nullptr, 10) / ticks;
    }
  return -1;
}

// True only when the process that left the file is surely gone: no process
// has its number, or the one that has it started after the file last
// changed (the number was given again).
bool writerGone(const std::string& number, const struct stat& st)
{
  if (number.empty() || number.size() > 9) return false;
  const long pid = std::strtol(number.c_str(), nullptr, 10);
  if (pid <= 0 || pid == long(getpid())) return false;
  if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return true;
  const long long started = processStart(pid);
  return started >= 0 && started > (long long)st.st_ctime + 1;
}

} // namespace

KLSafeFile::KLSafeFile(const char* target, KLSafeKind kind) : target_(target ? target : "")
{
  if (target_.empty()) return;
  // A target that is a symbolic link (a settings file kept elsewhere) stays
  // one: the file it names is replaced, or made where the link points at
  // no file yet.
  struct stat st;
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(target, nullptr)) {
      target_ = real;
      free(real);
    } else {
      target_ = linkEnd(target_);
      if (target_.empty()) {
        const int err = errno;
        target_ = target;
        errno = err;
        return;
      }
    }
  }
  // Several threads make new files at once (a take, a recovery, an export).
  static std::atomic<unsigned> counter{0};
  const bool exists = stat(target_.c_str(), &st) == 0;
  // A folder of that name is never replaced: the file cannot be made.
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return;
  }
  const bool had = exists && S_ISREG(st.st_mode);
  const mode_t mode = had ? (st.st_mode & 07777) : 0666;
  const std::string pid = std::to_string(long(getpid()));
  for (int tries = 0; tries < 100; ++tries) {
    const std::string n = std::to_string(counter++);
    std::string temp = target_ + ".tmp" + pid + "." + n;
    if (kind == KLSafeKind::Export) temp += ".export";
    if (kind == KLSafeKind::Recovery) temp += ".recover";
    // The file is made under a name no tidy or recovery looks at, locked,
    // and only then given its temporary name: a file of that name is
    // always either locked by its writer or left by one that ended.
    const std::string fresh = target_ + ".new" + pid + "." + n;
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // The lock stays with the duplicate when the stream is closed. A file
    // system that keeps no locks still gets the file: unlocked, no claim
    // ever takes it, so no tidy touches it.
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const bool locked = held >= 0 && fcntl(held, F_OFD_SETLK, &lk) == 0;
    if (held < 0 || (!locked && errno != ENOLCK && errno != EINVAL && errno != EOPNOTSUPP) ||
        renameNoReplace(fresh.c_str(), temp.c_str()) != 0) {
      const int err = errno;
      ::close(fd);
      if (held >= 0) ::close(held);
      unlink(fresh.c_str());
      if (err == EEXIST) continue;
      errno = err;
      return;
    }
    // The new file keeps the mode the user gave the old one.
    if (had) fchmod(fd, mode);
    f_ = fdopen(fd, "wb");
    if (!f_) {
      const int err = errno;
      ::close(fd);
      unlink(temp.c_str());
      ::close(held);
      errno = err;
      return;
    }
    lock_ = held;
    temp_ = std::move(temp);
    return;
  }
}

void KLSafeFile::release()
{
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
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
  struct stat st;
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return;
  }
  fd_ = fd;
}

KLSafeClaim::~KLSafeClaim()
{
  if (fd_ >= 0) ::close(fd_);
}

KLSafeFile::~KLSafeFile()
{
  if (f_) fclose(f_);
  if (f_ || closed_) unlink(temp_.c_str());
  release();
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
    release();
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
    release();
    errno = err;
    return 0;
  }
  release();
  syncFolder(folderOf(target_));
  return 1;
}

int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report)
{
  if (report) report->clear();
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->close()) return 0;
  // The older file of each target, aside until the whole set has its names:
  // empty where the name was free.
  std::vector<std::string> aside(count);
  std::vector<bool> moved(count, false); // the file itself went aside, not a second name
  std::set<std::string> folders;
  size_t placed = 0;
  int err = 0;
  for (; placed < count; ++placed) {
    KLSafeFile& f = *files[placed];
    folders.insert(folderOf(f.target_));
    struct stat st;
    if (lstat(f.target_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        break;
      }
      const std::string older = olderName(f.target_);
      // A second name keeps the target in place all along; a file system
      // without second names (FAT) moves the file itself aside.
      if (link(f.target_.c_str(), older.c_str()) != 0) {
        if (errno == EEXIST || renameNoReplace(f.target_.c_str(), older.c_str()) != 0) {
          err = errno;
          break;
        }
        moved[placed] = true;
      }
      aside[placed] = older;
    }
    if (KLSafeRenameCall(f.temp_.c_str(), f.target_.c_str()) != 0) {
      err = errno;
      break;
    }
    f.closed_ = false;
  }
  if (placed == count) {
    for (const std::string& folder : folders) syncFolder(folder);
    for (const std::string& older : aside)
      if (!older.empty()) unlink(older.c_str());
    // A second name that outlived a power cut would be put back over the
    // new file by the next tidy.
    for (const std::string& folder : folders) syncFolder(folder);
    for (size_t i = 0; i < count; ++i) files[i]->release();
    return 1;
  }
  // Every target back as it was, the last one tried first. The new files
  // not placed are still beside their targets and go with their objects.
  for (size_t i = placed + 1; i-- > 0;) {
    const std::string& target = files[i]->target_;
    bool back = true;
    if (i == placed) {
      if (aside[i].empty()) continue;
      back = moved[i] ? KLSafeRenameCall(aside[i].c_str(), target.c_str()) == 0 : unlink(aside[i].c_str()) == 0;
    } else if (!aside[i].empty()) {
      back = KLSafeRenameCall(aside[i].c_str(), target.c_str()) == 0;
    } else {
      back = unlink(target.c_str()) == 0;
    }
    if (back || !report) continue;
    if (!report->empty()) *report += '\n';
    if (i == placed && !moved[i])
      *report += target + " is as it was; a second name of it stays: " + aside[i];
    else if (i == placed)
      *report += target + " could not be put back: it is kept as " + aside[i];
    else if (!aside[i].empty())
      *report += target + " holds the new file; its older file is kept as " + aside[i];
    else
      *report += target + " holds the new file; the name was free before";
  }
  for (const std::string& folder : folders) syncFolder(folder);
  errno = err;
  return 0;
}

void KLSafeTidyExports(const char* stem, std::vector<std::string>* done)
{
  if (!stem || !*stem) return;
  const std::string path = stem;
  const size_t cut = path.rfind('/');
  const std::string folder = folderOf(path);
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  // An export whose stem names only a folder writes no name of its own.
  if (base.empty()) return;
  // A new file of an export, and the new file of a writer that replaced it
  // (the export graph's multiplexer writes beside the export's own).
  static const std::regex unfinished(R"(^(.+)\.tmp([0-9]+)\.[0-9]+\.export(\.tmp[0-9]+\.[0-9]+)?$)");
  static const std::regex older(R"(^(.+)\.older([0-9]+)$)");
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  auto say = [done](const char* what, const std::string& file) {
    if (done) done->push_back(std::string(what) + " '" + file + "'");
  };
  for (const std::string& name : names) {
    std::smatch m;
    const std::string file = folder + "/" + name;
    struct stat st;
    if (std::regex_match(name, m, unfinished)) {
      if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !writerGone(m[2].str(), st)) continue;
      if (unlink(file.c_str()) == 0)
        say("Removed the unfinished file of an export that was cut off:", file);
    } else if (std::regex_match(name, m, older) && m[1].str().compare(0, base.size(), base) == 0) {
      if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !writerGone(m[2].str(), st)) continue;
      const std::string target = folder + "/" + m[1].str();
      struct stat now;
      // A second name of the file that still has its own: nothing to put back.
      const bool same = lstat(target.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
      if (same ? unlink(file.c_str()) == 0 : ::rename(file.c_str(), target.c_str()) == 0)
        say("Put back the older file an export that was cut off had moved aside:", target);
    }
  }
  syncFolder(folder);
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
