#include "klsafeshared.h"

#include "klnormalprio.h"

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
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

KLSafeSystemCalls& KLSafeSystem()
{
  static KLSafeSystemCalls calls = {
      [](int fd, struct flock* lock) { return fcntl(fd, F_OFD_SETLK, lock); },
      ::fstatfs,
      "/proc/self/mountinfo",
      ::fsync,
      ::sync_file_range,
      [](const char* from, const char* to, unsigned flags) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags); },
      ::lstat,
      ::fsetxattr};
  return calls;
}
int KLSafeCommitWaitMs = 5000;
int (*&KLSafeSyncCall)(int fd) = KLSafeSystem().sync;
int (*&KLSafeSyncRangeCall)(int fd, off_t offset, off_t bytes, unsigned flags) = KLSafeSystem().syncRange;
int (*&KLSafePlaceCall)(const char* from, const char* to, unsigned flags) = KLSafeSystem().place;
int (*&KLSafeLstatCall)(const char* path, struct stat* st) = KLSafeSystem().look;

// Left to the system, a large export's or take's data waits in memory (up
// to a tenth of it, gigabytes) and the fsync at its close writes it all at
// once: a second and more on the thread that closes it, the GUI's (an
// export runs there, and a take is put in place where its graph stops).
// Once a fifth of memory waits, each write of the writer is held too, until
// the disk has caught up. This thread sends what was written to the disk
// pass after pass while the writer goes on, so that the close finds little
// left.
// It runs at the program's normal priority: a low-priority worker that
// opened the file would otherwise leave its flush to a thread that a busy
// machine barely runs, and the close would find everything still to do.
class KLSafeFlush {
public:
  // Takes `fd`, a descriptor of the new file, and closes it when done.
  explicit KLSafeFlush(int fd) : fd_(fd)
  {
    KLAtNormalPriority([this] {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Without the thread the close's fsync does it all, as before.
      }
    });
  }
  ~KLSafeFlush() { finish(); }
  KLSafeFlush(const KLSafeFlush&) = delete;
  KLSafeFlush& operator=(const KLSafeFlush&) = delete;

  // Ends after the pass under way: 0, or the error a pass met (an errno
  // value). The error is reported here because the pass that met it may
  // have been the one to take it from the file, leaving the close's fsync
  // nothing to say.
  int finish()
  {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return error_;
  }
  // The error a pass met so far, without waiting for the pass under way.
  int error() const { return error_; }

private:
  void run()
  {
    // Often enough that the close has a few megabytes at most to wait for.
    constexpr auto kPause = std::chrono::milliseconds(50);
    constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    std::unique_lock g(lock_);
    while (!wake_.wait_for(g, kPause, [this] { return stop_; })) {
      g.unlock();
      const int err = KLSafeLoadCall(KLSafeSystem().syncRange)(fd_, 0, 0, kWriteAndWait) == 0 ? 0 : errno;
      g.lock();
      if (err == 0) continue;
      // A file system that cannot do it leaves the work to the close.
      if (err != EINVAL && err != ENOSYS && err != ESPIPE) error_ = err;
      return;
    }
  }

  int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> error_{0};
  std::thread thread_;
};

namespace klsafe {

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

// A free name for the older file of a target: the process number is only
// there to be read by a person; the count keeps a name an earlier run left
// (in a sandbox, the same number at every start) from being taken.
std::string olderName(const std::string& target, unsigned k)
{
  std::string name = target + ".older" + std::to_string(long(getpid()));
  if (k) name += "." + std::to_string(k);
  return name;
}

int systemRename(const char* from, const char* to, unsigned flags)
{
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// Moves `from` to `to` only while no file has that name, through the given
// rename and look: the system's own for a writer's private steps, the seam's
// for the steps a media file takes its name with.
int moveNoReplace(const char* from, const char* to, int (*move)(const char*, const char*, unsigned),
                  int (*look)(const char*, struct stat*), bool secondName)
{
  if (move(from, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that does not know the flag: a second name is made only
  // where none is, and the first then goes.
  if (secondName && link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (secondName && errno == EEXIST) return -1;
  // Nor second names (exFAT, FAT): the name is taken by an empty file made
  // only where none is, and the new file is renamed over that one only
  // while it is still the same empty file. A file another program made or
  // wrote there meanwhile is refused, never replaced.
  const int held = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (held < 0) return -1;
  struct stat made, now;
  const bool ours = fstat(held, &made) == 0;
  ::close(held);
  if (!ours || look(to, &now) != 0 || now.st_ino != made.st_ino || now.st_dev != made.st_dev || now.st_size != 0 ||
      now.st_ctim.tv_sec != made.st_ctim.tv_sec || now.st_ctim.tv_nsec != made.st_ctim.tv_nsec) {
    if (ours) {
      // Only the empty file made here goes.
      struct stat again;
      if (look(to, &again) == 0 && again.st_ino == made.st_ino && again.st_size == 0) unlink(to);
    }
    errno = EEXIST;
    return -1;
  }
  return move(from, to, 0);
}

int renameNoReplace(const char* from, const char* to)
{
  return moveNoReplace(from, to, systemRename, ::lstat, true);
}

// Several threads make new files at once (a take, a recovery, an export).
std::atomic<unsigned> g_counter{0};

// The writer's lock on a file it made: true when held, or when the file
// system keeps no locks (then no claim ever takes the file either).
bool holdWriterLock(int fd)
{
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lk) == 0 || errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP;
}

std::string wholePath(const std::string& path)
{
  if (!path.empty() && path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);
  if (!here) return path;
  std::string whole = std::string(here) + "/" + path;
  free(here);
  return whole;
}

} // namespace klsafe

using namespace klsafe;

// The one commit engine either keeps every file and checks the name it
// takes, or replaces by a plain rename and removes what failed: a role's
// placement and what its failure leaves go together.
static_assert([] {
  for (const KLSafeRole role : {KLSafeRole::Document, KLSafeRole::Take, KLSafeRole::Export, KLSafeRole::Recovery})
    if ((KLSafePolicyOf(role).placement == KLSafePolicy::Placement::KeepOthers) !=
        (KLSafePolicyOf(role).failure == KLSafePolicy::Failure::KeepsFile))
      return false;
  return true;
}());

std::unique_ptr<KLSafeFile> KLSafeFileOfPolicy(const char* target, const KLSafePolicy& policy)
{
  return std::unique_ptr<KLSafeFile>(new KLSafeFile(target, policy));
}

KLSafeFile::KLSafeFile(const char* target, const KLSafePolicy& policy)
    : named_(target ? target : ""), target_(named_), policy_(policy)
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
  const bool exists = stat(target_.c_str(), &st) == 0;
  // A folder of that name is never replaced: the file cannot be made.
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return;
  }
  const bool had = exists && S_ISREG(st.st_mode);
  // What the name holds as the writer begins: the file the user agreed to
  // replace, or nothing.
  if (exists) begun_ = KLSafeFileId::of(st);
  const mode_t mode = had ? (st.st_mode & 07777) : 0666;
  const std::string pid = std::to_string(long(getpid()));
  for (int tries = 0; tries < 100; ++tries) {
    const unsigned count = g_counter++;
    const std::string n = std::to_string(count);
    std::string temp = KLSafeTempName{target_, (long long)getpid(), count, policy_.mark}.text();
    // The file is made under a name no tidy or recovery looks at, locked,
    // and only then given its temporary name: a file of that name is
    // always either locked by its writer or left by one that ended.
    const std::string fresh = target_ + ".new" + pid + "." + n;
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    // The lock stays with the duplicate when the stream is closed. A file
    // system that keeps no locks still gets the file: unlocked, no claim
    // ever takes it, so no tidy touches it.
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Moved, never given a second name: a file system that serves files by
    // their names (a FUSE share) would take the second name for another
    // file, and show the bytes written through this one's descriptor there
    // only once its cached size expired (an empty document, read back at
    // once). The name is new to this writer: nobody else takes it.
    if (held < 0 || !holdWriterLock(held) ||
        moveNoReplace(fresh.c_str(), temp.c_str(), systemRename, ::lstat, false) != 0) {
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
    // Media (the roles that keep others) is sent to the disk while written.
    if (policy_.placement == KLSafePolicy::Placement::KeepOthers) {
      const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own >= 0) flush_ = std::make_unique<KLSafeFlush>(own);
    }
    return;
  }
}

void KLSafeFile::release()
{
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

KLSafeFile::~KLSafeFile()
{
  flush_.reset();
  if (f_) fclose(f_);
  if (f_ || closed_) unlink(temp_.c_str());
  release();
}

int KLSafeFile::flushError() const { return flush_ ? flush_->error() : 0; }

int KLSafeFile::sync()
{
  if (!f_) return EBADF;
  int err = fflush(f_) == 0 && !ferror(f_) ? 0 : errno ? errno : EIO;
  if (flush_) {
    const int failed = flush_->finish();
    flush_.reset();
    if (!err) err = failed;
  }
  if (KLSafeLoadCall(KLSafeSystem().sync)(fileno(f_)) != 0 && !err) err = errno;
  synced_ = true;
  return err;
}

int KLSafeFile::close()
{
  if (!f_) return closed_ ? 1 : 0;
  // What sync() found is its caller's to tell: the data is not sent again.
  int err = synced_ ? 0 : sync();
  bool ok = err == 0;
  if (fclose(f_) != 0 && ok) ok = false, err = errno;
  f_ = nullptr;
  if (!ok) {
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
  KLSafeFile* self = this;
  return KLSafeCommitAll(&self, 1);
}

bool KLSafeFile::nameAsBegun() const
{
  const KLSafeFileId now = KLSafeFileId::at(target_.c_str());
  // A name gone free meanwhile loses nothing when taken.
  if (!now.exists) return errno == ENOENT;
  return now == begun_;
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
