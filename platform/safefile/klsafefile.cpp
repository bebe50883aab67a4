#include "klsafefile.h"
#include "klsafefile_seam.h"
#include "klsafemount.h"

#include "klnormalprio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

int (*KLSafeRenameCall)(const char* from, const char* to) = ::rename;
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
                  int (*look)(const char*, struct stat*))
{
  if (move(from, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that does not know the flag: a second name is made only
  // where none is, and the first then goes.
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno == EEXIST) return -1;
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
  return moveNoReplace(from, to, systemRename, ::lstat);
}

// Several threads make new files at once (a take, a recovery, an export).
std::atomic<unsigned> g_counter{0};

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

// One commit of a folder at a time: a set's or a media file's names are
// checked and renamed while the folder's lock (flock on the folder itself,
// which leaves no file behind) is held. A file system that cannot lock a
// folder commits as before, unheld.
class FolderHold {
public:
  explicit FolderHold(const std::set<std::string>& folders)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(KLSafeCommitWaitMs);
    for (const std::string& folder : folders) { // in order: two holders never wait on each other
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      fds_.push_back(fd);
      while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= until) {
          busy_ = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~FolderHold()
  {
    for (const int fd : fds_) ::close(fd);
  }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  // Another commit held a folder for longer than this one waits.
  bool busy() const { return busy_; }

private:
  std::vector<int> fds_;
  bool busy_ = false;
};

const char kCommitBusy[] = "Another program or export was putting files of these names in place; nothing was "
                           "changed. Try again.";

// The k-th name beside a target for a file that found it taken:
// "<folder>/<stem> (k)<ext>".
std::string besideName(const std::string& target, unsigned k)
{
  const size_t slash = target.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = target.rfind('.');
  if (dot == std::string::npos || dot <= start) dot = target.size();
  return target.substr(0, dot) + " (" + std::to_string(k) + ")" + target.substr(dot);
}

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

bool sameFile(const struct stat& st, unsigned long long dev, unsigned long long ino)
{
  return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

// A journal's identity of a file: all of KLSafeFileId but the change time,
// which the commit's own renames move on.
KLSafeFileId journalId(unsigned long long dev, unsigned long long ino, unsigned long long size,
                       unsigned long long modified)
{
  KLSafeFileId id;
  id.exists = true;
  id.dev = dev, id.ino = ino, id.size = size, id.modified = modified;
  return id;
}

// The name still holds the new file a commit placed, as it placed it.
bool holdsNew(const KLSafeJournalEntry& e)
{
  return KLSafeFileId::at(e.target.c_str()).sameBytes(journalId(e.newDev, e.newIno, e.newSize, e.newTime));
}

const char kJournalMagic[] = "KLSAFECOMMIT\n";
constexpr size_t kJournalState = sizeof kJournalMagic - 1; // 'p' while the renames run, 'd' after

// The journal of a set's commit: written whole and locked before its name
// appears, so that a journal under its name is either its committer's or
// left by a committer that ended.
struct Journal {
  std::string path;
  int fd = -1;

  bool write(const std::string& first, const std::string& text)
  {
    const std::string pid = std::to_string(long(getpid()));
    for (int tries = 0; tries < 100; ++tries) {
      const std::string n = std::to_string(g_counter++);
      const std::string fresh = first + ".new" + pid + "." + n, name = first + ".commit" + pid + "." + n;
      const int f = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (f < 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      const bool ok =
          holdWriterLock(f) && ::write(f, text.data(), text.size()) == ssize_t(text.size()) && fsync(f) == 0;
      if (ok && renameNoReplace(fresh.c_str(), name.c_str()) == 0) {
        fd = f;
        path = name;
        syncFolder(folderOf(path));
        return true;
      }
      const int err = errno;
      unlink(fresh.c_str());
      ::close(f);
      errno = err;
      if (!ok || err != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }
  // Every new file has its name: from here on the set stays.
  bool markDone() { return pwrite(fd, "d", 1, off_t(kJournalState)) == 1 && fdatasync(fd) == 0; }
  void remove()
  {
    if (fd < 0) return;
    unlink(path.c_str());
    syncFolder(folderOf(path));
    ::close(fd);
    fd = -1;
  }
};

bool readNumber(const std::string& field, unsigned long long* out)
{
  // Only as a journal writes them: no sign, no leading zero.
  if (field.empty() || field.size() > 20 || field.find_first_not_of("0123456789") != std::string::npos ||
      (field[0] == '0' && field.size() > 1))
    return false;
  errno = 0;
  *out = std::strtoull(field.c_str(), nullptr, 10);
  return errno == 0;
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

// The writer has one routine that keeps every file and checks the name it
// takes (the placer) and one plain rename that does neither: a role's
// placement and what its failure leaves go together.
static_assert([] {
  for (const KLSafeRole role : {KLSafeRole::Document, KLSafeRole::Take, KLSafeRole::Export, KLSafeRole::Recovery})
    if ((KLSafePolicyOf(role).placement == KLSafePolicy::Placement::KeepOthers) !=
        (KLSafePolicyOf(role).failure == KLSafePolicy::Failure::KeepsFile))
      return false;
  return true;
}());

namespace {
const char kKeptMark[] = "user.tavrin.kept";
}

bool KLSafeIsKept(const char* path)
{
  char value = 0;
  return path && lgetxattr(path, kKeptMark, &value, 1) == 1 && value == '1';
}

std::string KLSafePlacementText(const KLSafePlacement& p)
{
  switch (p.where) {
  case KLSafeWhere::Nowhere:
  case KLSafeWhere::Target:
    return {};
  case KLSafeWhere::BesideTaken:
    return "Another file took the name '" + p.target + "' meanwhile: the new file is kept beside it as '" + p.path +
           "'.";
  case KLSafeWhere::BesideOlder:
    return "The folder of '" + p.target +
           "' cannot replace one file alone by another: the older file stays, and the new file is kept beside it as '" +
           p.path + "'.";
  case KLSafeWhere::BesideBusy:
    return "Another program or export was putting files in place in the folder of '" + p.target +
           "' for longer than this one could wait: the new file is kept beside it as '" + p.path + "'.";
  case KLSafeWhere::BesideFailed:
    return "The new file could not take the name '" + p.target + "' (" + std::strerror(p.error) +
           "): it is kept beside it as '" + p.path + "'.";
  case KLSafeWhere::Temporary:
    return "The new file could not take the name '" + p.target + "' nor one beside it (" + std::strerror(p.error) +
           "): it is kept as '" + p.path + "'.";
  }
  return {};
}

// The record of every media file's placement, one for the whole process,
// so that a window reads what a writer in another module did.
struct KLSafePlacementLog {
  std::mutex lock;
  std::vector<KLSafePlacement> made;
};
static KLSafePlacementLog& KLSafePlacements()
{
  static KLSafePlacementLog log;
  return log;
}

unsigned long long KLSafePlacementsMade()
{
  KLSafePlacementLog& log = KLSafePlacements();
  const std::lock_guard g(log.lock);
  return log.made.size();
}

std::vector<KLSafePlacement> KLSafePlacementsSince(unsigned long long since, const std::string& stem)
{
  KLSafePlacementLog& log = KLSafePlacements();
  const std::lock_guard g(log.lock);
  std::vector<KLSafePlacement> found;
  for (size_t k = size_t(std::min<unsigned long long>(since, log.made.size())); k < log.made.size(); ++k)
    if (log.made[k].target.compare(0, stem.size(), stem) == 0) found.push_back(log.made[k]);
  return found;
}

void KLSafeFile::placedAt(const std::string& path, KLSafeWhere where, int error)
{
  placement_.target = named_;
  placement_.path = path;
  placement_.where = where;
  placement_.error = error;
  if (policy_.placement != KLSafePolicy::Placement::KeepOthers) return;
  KLSafePlacementLog& log = KLSafePlacements();
  const std::lock_guard g(log.lock);
  log.made.push_back(placement_);
}

std::string KLSafeJournalText(const std::vector<KLSafeJournalEntry>& entries, bool done)
{
  std::string text = kJournalMagic;
  text += done ? "d\n" : "p\n";
  for (const KLSafeJournalEntry& e : entries)
    for (const std::string& field :
         {e.target, e.aside, std::string(e.moved ? "1" : "0"), std::to_string(e.newDev), std::to_string(e.newIno),
          std::to_string(e.newSize), std::to_string(e.newTime), std::to_string(e.oldDev), std::to_string(e.oldIno)}) {
      text += field;
      text += '\0';
    }
  return text;
}

bool KLSafeJournalRead(const std::string& text, std::vector<KLSafeJournalEntry>* entries, bool* done)
{
  entries->clear();
  const size_t head = kJournalState + 2;
  if (text.size() < head || text.compare(0, kJournalState, kJournalMagic) != 0 || text[head - 1] != '\n') return false;
  if (text[kJournalState] != 'p' && text[kJournalState] != 'd') return false;
  *done = text[kJournalState] == 'd';
  std::vector<std::string> fields;
  for (size_t at = head; at < text.size();) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) return false;
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kFields = 9;
  if (fields.empty() || fields.size() % kFields) return false;
  for (size_t k = 0; k < fields.size(); k += kFields) {
    KLSafeJournalEntry e;
    e.target = fields[k];
    e.aside = fields[k + 1];
    if (fields[k + 2] != "0" && fields[k + 2] != "1") return false;
    e.moved = fields[k + 2] == "1";
    unsigned long long* const numbers[] = {&e.newDev, &e.newIno, &e.newSize, &e.newTime, &e.oldDev, &e.oldIno};
    for (size_t n = 0; n < std::size(numbers); ++n)
      if (!readNumber(fields[k + 3 + n], numbers[n])) return false;
    // Only what a commit writes: a whole path, and its older file beside it
    // under the target's name and a mark. A journal can name no other file.
    if (e.target.size() < 2 || e.target[0] != '/' || e.target.back() == '/') return false;
    const std::string mark = e.target + ".older";
    if (!e.aside.empty() && (e.aside.compare(0, mark.size(), mark) != 0 ||
                             e.aside.find_first_not_of("0123456789.", mark.size()) != std::string::npos))
      return false;
    if (e.aside.empty() && e.moved) return false;
    entries->push_back(std::move(e));
  }
  return true;
}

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
    if (held < 0 || !holdWriterLock(held) || renameNoReplace(fresh.c_str(), temp.c_str()) != 0) {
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
  if (policy_.failure == KLSafePolicy::Failure::KeepsFile) {
    KLSafeFile* self = this;
    return KLSafeCommitAll(&self, 1);
  }
  if (!close()) return 0;
  closed_ = false;
  if (KLSafeRenameCall(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    unlink(temp_.c_str());
    release();
    errno = err;
    return 0;
  }
  placedAt(target_, KLSafeWhere::Target, 0);
  release();
  syncFolder(folderOf(target_));
  return 1;
}

bool KLSafeFile::nameAsBegun() const
{
  const KLSafeFileId now = KLSafeFileId::at(target_.c_str());
  // A name gone free meanwhile loses nothing when taken.
  if (!now.exists) return errno == ENOENT;
  return now == begun_;
}

namespace {

// By the steps a media file takes its name with.
int placeNoReplace(const char* from, const char* to)
{
  return moveNoReplace(from, to, KLSafePlaceCall, KLSafeLstatCall);
}

// Where the open file is now: its folder may have been renamed since it
// was made (the system follows it); its own name where it cannot say; none
// where the file is gone with its folder.
std::string whereNow(int fd, const std::string& made)
{
  if (fd < 0) return made;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink == 0) return {};
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
  if (n <= 0 || size_t(n) >= path.size() || path[0] != '/') return made;
  path.resize(size_t(n));
  static const std::string kGone = " (deleted)";
  if (path.size() > kGone.size() && path.ends_with(kGone)) return {};
  return path;
}

} // namespace

// The one routine that puts media files in place, a single one or a set:
// each file takes its name by a step that cannot replace what it did not
// check, and whatever fails, every file is kept (beside its name, or under
// its new name marked kept) and said where.
struct KLSafePlacer {
  KLSafeFile* const* files;
  size_t count;
  std::string* report;

  // How a file of a set took its name, for putting it back.
  enum class Took { Not, Free, Exchanged, Moved };

  int commit()
  {
    std::set<std::string> folders;
    for (size_t i = 0; i < count; ++i) folders.insert(folderOf(files[i]->target_));
    // A single file never waits for the folder: its steps never replace
    // what another commit placed, and a take's stop is not held up.
    std::unique_ptr<FolderHold> hold;
    if (count > 1) {
      hold = std::make_unique<FolderHold>(folders);
      if (hold->busy()) {
        if (report) *report = kCommitBusy;
        return beside(KLSafeWhere::BesideBusy, EWOULDBLOCK);
      }
    }
    for (size_t i = 0; i < count; ++i)
      if (files[i]->policy_.placement == KLSafePolicy::Placement::KeepOthers && !files[i]->nameAsBegun()) {
        // A name that cannot even be looked at is no name taken.
        const bool looked = KLSafeFileId::at(files[i]->target_.c_str()).exists || errno == ENOENT;
        return looked ? beside(KLSafeWhere::BesideTaken, 0) : beside(KLSafeWhere::BesideFailed, errno);
      }
    return count == 1 ? single(*files[0]) : set();
  }

  // A file takes a name holding the file its writer began with by
  // exchanging names with it; what came out must be that file (its bytes
  // unchanged; its change time moves on with the exchange), else it goes
  // back. Only the identity the commit began with decides: a file saved
  // under the name after any later look is another's. 1 placed, 0 taken
  // (put back), -1 failed (errno), -2 no exchange here.
  static int exchange(KLSafeFile& f)
  {
    const char *temp = f.temp_.c_str(), *target = f.target_.c_str();
    if (!f.begun_.exists) {
      errno = EEXIST;
      return 0;
    }
    if (KLSafePlaceCall(temp, target, RENAME_EXCHANGE) != 0)
      return errno == EINVAL || errno == ENOSYS ? -2 : -1;
    if (KLSafeFileId::at(temp).sameBytes(f.begun_)) return 1;
    if (KLSafePlaceCall(temp, target, RENAME_EXCHANGE) == 0) return 0;
    // The other's file stays where it came out, under a name of its own
    // that no tidy takes for a writer's file; the new one keeps the name.
    for (unsigned k = 2; k < 10000; ++k)
      if (placeNoReplace(temp, besideName(f.target_, k).c_str()) == 0 || errno != EEXIST) break;
    return 1;
  }

  int single(KLSafeFile& f)
  {
    const char *temp = f.temp_.c_str(), *target = f.target_.c_str();
    const KLSafeFileId now = KLSafeFileId::at(target);
    if (!now.exists && errno != ENOENT) return beside(KLSafeWhere::BesideFailed, errno);
    if (!now.exists) {
      if (placeNoReplace(temp, target) != 0)
        return errno == EEXIST ? beside(KLSafeWhere::BesideTaken, 0) : beside(KLSafeWhere::BesideFailed, errno);
    } else {
      // The older file leaves the name in the step the new one takes it.
      const int r = exchange(f);
      if (r == 0) return beside(KLSafeWhere::BesideTaken, 0);
      if (r == -1) {
        // Gone meanwhile: the name is free again.
        if (errno == ENOENT) return single(f);
        return beside(KLSafeWhere::BesideFailed, errno);
      }
      // A file system that cannot exchange names: no step would replace
      // only the file the user agreed to, so that one stays.
      if (r == -2) return beside(KLSafeWhere::BesideOlder, EOPNOTSUPP);
      // What came out is the older file the user agreed to replace.
      unlink(temp);
    }
    f.closed_ = false;
    f.placedAt(f.target_, KLSafeWhere::Target, 0);
    f.release();
    syncFolder(folderOf(f.target_));
    return 1;
  }

  // Every file beside its name under one free count; where none can be
  // given, each is kept where it is (keep). 0 with errno `error` (EEXIST for
  // names taken): no target holds its new file.
  int beside(KLSafeWhere why, int error)
  {
    int err = 0;
    for (unsigned k = 2; k < 10000; ++k) {
      size_t moved = 0;
      for (; moved < count; ++moved)
        if (placeNoReplace(files[moved]->temp_.c_str(), besideName(files[moved]->target_, k).c_str()) != 0) break;
      if (moved == count) {
        for (size_t i = 0; i < count; ++i) {
          KLSafeFile& f = *files[i];
          f.closed_ = false;
          f.placedAt(besideName(f.target_, k), why, error);
          f.release();
          syncFolder(folderOf(f.target_));
        }
        errno = error ? error : EEXIST;
        return 0;
      }
      err = errno;
      // The files already moved go back to their own new names, which
      // nobody else takes.
      while (moved-- > 0) KLSafePlaceCall(besideName(files[moved]->target_, k).c_str(), files[moved]->temp_.c_str(), 0);
      if (err != EEXIST) break;
    }
    for (size_t i = 0; i < count; ++i) keep(*files[i], error ? error : err);
    errno = error ? error : err;
    return 0;
  }

  // A file no name beside its target could be given to is kept where it is
  // now (its folder may have been renamed: that is the user's folder now),
  // safe from every tidy and search for cut-off files: marked kept on the
  // file itself, through the writer's own hold of it, before that hold
  // goes; or, on a disk that holds no such mark, under a plain name
  // "<stem> (k)<ext>" of that folder, which none of them claims.
  static void keep(KLSafeFile& f, int error)
  {
    f.closed_ = false;
    std::string now = whereNow(f.lock_, f.temp_);
    char value = 0;
    const bool marked = f.lock_ >= 0 && KLSafeSystem().mark(f.lock_, kKeptMark, "1", 1, 0) == 0 &&
                        fgetxattr(f.lock_, kKeptMark, &value, 1) == 1 && value == '1';
    if (!now.empty() && !marked) {
      const size_t slash = f.target_.rfind('/');
      const std::string plain =
          folderOf(now) + (slash == std::string::npos ? "/" + f.target_ : f.target_.substr(slash));
      for (unsigned k = 2; k < 10000; ++k) {
        const std::string name = besideName(plain, k);
        // The writer's own step: no other writer's file is at stake here.
        if (renameNoReplace(now.c_str(), name.c_str()) == 0) {
          now = name;
          syncFolder(folderOf(name));
          break;
        }
        if (errno != EEXIST) break;
      }
    }
    // Gone with its folder: nothing is kept, and nothing is said to be.
    if (now.empty()) f.placedAt({}, KLSafeWhere::Nowhere, error);
    else f.placedAt(now, KLSafeWhere::Temporary, error);
    f.release();
  }

  // Several files under the folders' hold, every name as it was begun: the
  // older files aside under second names, a journal, and each file placed
  // by a step that never replaces; a step that meets a file it did not
  // check puts every file back and keeps the set beside its names.
  int set()
  {
    struct Aside {
      std::string name;   // empty where the target's name was free
      bool moved = false; // the file itself goes aside (no second names), not a second name of it
      bool made = false;  // the second name is made, or the file moved
      KLSafeFileId older;
      Took took = Took::Not;
    };
    std::vector<Aside> aside(count);
    std::vector<KLSafeJournalEntry> entries(count);
    std::set<std::string> folders;
    int err = 0;
    bool taken = false;
    Journal journal;
    for (size_t i = 0; i < count && !err; ++i) {
      KLSafeFile& f = *files[i];
      KLSafeJournalEntry& e = entries[i];
      e.target = wholePath(f.target_);
      folders.insert(folderOf(f.target_));
      const KLSafeFileId made = KLSafeFileId::at(f.temp_.c_str());
      if (!made.exists) {
        err = errno;
        break;
      }
      e.newDev = made.dev, e.newIno = made.ino, e.newSize = made.size, e.newTime = made.modified;
      if (!KLSafeFileId::at(f.target_.c_str()).exists) continue;
      // A name that was free when the writer began holds another's file.
      if (!f.begun_.exists) {
        taken = true;
        break;
      }
      for (unsigned k = 0; k < 1000 && aside[i].name.empty(); ++k) {
        const std::string older = olderName(f.target_, k);
        if (link(f.target_.c_str(), older.c_str()) == 0) {
          aside[i].name = older, aside[i].made = true;
        } else if (errno != EEXIST) {
          struct stat there;
          if (lstat(older.c_str(), &there) != 0 && errno == ENOENT) aside[i].name = older, aside[i].moved = true;
        }
      }
      if (aside[i].name.empty()) {
        err = EEXIST;
        break;
      }
      // Looked at after its second name was made, which moves its change
      // time on: what it names must still be the file the writer began with
      // (whole where no second name was made), else another's file took the
      // name and the set goes beside.
      aside[i].older = KLSafeFileId::at(f.target_.c_str());
      if (aside[i].moved ? !(aside[i].older == f.begun_) : !aside[i].older.sameBytes(f.begun_)) {
        taken = true;
        break;
      }
      e.oldDev = aside[i].older.dev, e.oldIno = aside[i].older.ino;
      e.aside = wholePath(aside[i].name);
      e.moved = aside[i].moved;
    }
    if (!err && !taken && !journal.write(files[0]->named_, KLSafeJournalText(entries, false)))
      err = errno ? errno : EIO;
    bool cannotExchange = false;
    size_t placed = 0;
    for (; !err && !taken && placed < count; ++placed) {
      KLSafeFile& f = *files[placed];
      Aside& a = aside[placed];
      const char *temp = f.temp_.c_str(), *target = f.target_.c_str();
      if (a.name.empty() || a.moved) {
        if (a.moved) {
          if (placeNoReplace(target, a.name.c_str()) != 0) {
            err = errno;
            break;
          }
          a.made = true;
          // What left the name must be the file the writer began with.
          if (!KLSafeFileId::at(a.name.c_str()).sameBytes(f.begun_)) {
            if (placeNoReplace(a.name.c_str(), target) == 0) a.made = false;
            taken = true;
            break;
          }
        }
        if (placeNoReplace(temp, target) != 0) {
          if (errno == EEXIST) taken = true;
          else err = errno;
          break;
        }
        a.took = a.moved ? Took::Moved : Took::Free;
        continue;
      }
      const int r = exchange(f);
      if (r == 1) {
        a.took = Took::Exchanged;
      } else if (r == 0) {
        taken = true;
        break;
      } else if (r == -2) {
        // No exchange on this file system: no step would replace only the
        // file the user agreed to, so the older files stay.
        cannotExchange = true;
        break;
      } else {
        err = errno;
        break;
      }
    }
    if (!err && !taken && !cannotExchange) {
      for (const std::string& folder : folders) syncFolder(folder);
      if (!journal.markDone()) journal.remove();
      for (size_t i = 0; i < count; ++i) {
        const Aside& a = aside[i];
        if (a.took == Took::Exchanged) unlink(files[i]->temp_.c_str());
        if (a.made) unlink(a.name.c_str());
      }
      for (const std::string& folder : folders) syncFolder(folder);
      journal.remove();
      for (size_t i = 0; i < count; ++i) {
        files[i]->closed_ = false;
        files[i]->placedAt(files[i]->target_, KLSafeWhere::Target, 0);
        files[i]->release();
      }
      return 1;
    }
    // Every name back as it was, the last one first; each new file back
    // under its own new name, to be kept beside.
    bool whole = true;
    for (size_t i = count; i-- > 0;) {
      KLSafeFile& f = *files[i];
      const Aside& a = aside[i];
      const char *temp = f.temp_.c_str(), *target = f.target_.c_str();
      bool back = true;
      switch (a.took) {
      case Took::Not:
        if (a.made) back = a.moved ? placeNoReplace(a.name.c_str(), target) == 0 : unlink(a.name.c_str()) == 0;
        break;
      case Took::Free:
        back = placeNoReplace(target, temp) == 0;
        break;
      case Took::Exchanged:
        back = KLSafePlaceCall(temp, target, RENAME_EXCHANGE) == 0 && unlink(a.name.c_str()) == 0;
        break;
      case Took::Moved:
        back = placeNoReplace(target, temp) == 0 && placeNoReplace(a.name.c_str(), target) == 0;
        break;
      }
      if (back) continue;
      whole = false;
      if (!report) continue;
      if (!report->empty()) *report += '\n';
      *report += f.target_ + " could not be put back as it was; its older file is kept as " + a.name;
    }
    for (const std::string& folder : folders) syncFolder(folder);
    // What could not be put back was said: no later tidy acts on it.
    journal.remove();
    if (!whole) {
      // Some new file holds its name: each stays where it is, none removed.
      for (size_t i = 0; i < count; ++i) {
        KLSafeFile& f = *files[i];
        if (KLSafeFileId::at(f.temp_.c_str()).exists) {
          keep(f, err ? err : EEXIST);
          continue;
        }
        f.closed_ = false;
        f.placedAt(f.target_, KLSafeWhere::Target, err ? err : EEXIST);
        f.release();
      }
      errno = err ? err : EEXIST;
      return 0;
    }
    if (taken) return beside(KLSafeWhere::BesideTaken, 0);
    return cannotExchange ? beside(KLSafeWhere::BesideOlder, EOPNOTSUPP) : beside(KLSafeWhere::BesideFailed, err);
  }
};

int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report)
{
  if (report) report->clear();
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->close()) return 0;
  if (count == 0) return 1;
  // Media: the one placing routine, which never replaces what it did not
  // check (a folder that took a name included) and keeps every file
  // whatever fails.
  if (std::any_of(files, files + count,
                  [](const KLSafeFile* f) { return f->policy_.failure == KLSafePolicy::Failure::KeepsFile; }))
    return KLSafePlacer{files, count, report}.commit();
  for (size_t i = 0; i < count; ++i) {
    struct stat st;
    if (lstat(files[i]->target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return 0;
    }
  }
  // One file is whole and on the disk: its rename alone replaces the target.
  if (count == 1) {
    KLSafeFile& f = *files[0];
    if (KLSafeRenameCall(f.temp_.c_str(), f.target_.c_str()) != 0) return 0;
    f.closed_ = false;
    f.placedAt(f.target_, KLSafeWhere::Target, 0);
    f.release();
    syncFolder(folderOf(f.target_));
    return 1;
  }
  std::set<std::string> held;
  for (size_t i = 0; i < count; ++i) held.insert(folderOf(files[i]->target_));
  const FolderHold hold(held);
  if (hold.busy()) {
    if (report) *report = kCommitBusy;
    errno = EWOULDBLOCK;
    return 0;
  }
  // The older file of each target, aside until the whole set has its names.
  struct Aside {
    std::string name;  // empty where the target's name was free
    bool moved = false; // the file itself goes aside (no second names), not a second name of it
    bool made = false;  // the second name is made, or the file moved
  };
  std::vector<Aside> aside(count);
  std::vector<KLSafeJournalEntry> entries(count);
  std::set<std::string> folders;
  int err = 0;
  size_t placed = 0;
  Journal journal;
  // Second names first: each keeps its target in place all along. A name an
  // earlier run left aside is another's: the count goes on to a free one.
  for (size_t i = 0; i < count && !err; ++i) {
    KLSafeFile& f = *files[i];
    KLSafeJournalEntry& e = entries[i];
    e.target = wholePath(f.target_);
    folders.insert(folderOf(f.target_));
    struct stat st;
    if (lstat(f.temp_.c_str(), &st) != 0) {
      err = errno;
      break;
    }
    const KLSafeFileId made = KLSafeFileId::of(st);
    e.newDev = made.dev, e.newIno = made.ino, e.newSize = made.size, e.newTime = made.modified;
    if (lstat(f.target_.c_str(), &st) != 0) continue;
    e.oldDev = st.st_dev, e.oldIno = st.st_ino;
    for (unsigned k = 0; k < 1000 && aside[i].name.empty(); ++k) {
      const std::string older = olderName(f.target_, k);
      if (link(f.target_.c_str(), older.c_str()) == 0) {
        aside[i] = {older, false, true};
      } else if (errno != EEXIST) {
        // A file system without second names (FAT): the file itself goes
        // aside, just before its new file takes the name.
        struct stat there;
        if (lstat(older.c_str(), &there) != 0 && errno == ENOENT) aside[i] = {older, true, false};
      }
    }
    if (aside[i].name.empty()) {
      err = EEXIST;
      break;
    }
    e.aside = wholePath(aside[i].name);
    e.moved = aside[i].moved;
  }
  if (!err && !journal.write(files[0]->named_, KLSafeJournalText(entries, false))) err = errno ? errno : EIO;
  for (; !err && placed < count; ++placed) {
    KLSafeFile& f = *files[placed];
    if (aside[placed].moved) {
      if (renameNoReplace(f.target_.c_str(), aside[placed].name.c_str()) != 0) {
        err = errno;
        break;
      }
      aside[placed].made = true;
    }
    if (KLSafeRenameCall(f.temp_.c_str(), f.target_.c_str()) != 0) {
      err = errno;
      break;
    }
    f.closed_ = false;
  }
  if (!err) {
    for (const std::string& folder : folders) syncFolder(folder);
    // Marked done before an older file goes: a crash from here on keeps the
    // new set. Where the mark cannot be written, the journal goes first.
    if (!journal.markDone()) journal.remove();
    for (const Aside& a : aside)
      if (a.made) unlink(a.name.c_str());
    for (const std::string& folder : folders) syncFolder(folder);
    journal.remove();
    for (size_t i = 0; i < count; ++i) {
      files[i]->placedAt(files[i]->target_, KLSafeWhere::Target, 0);
      files[i]->release();
    }
    return 1;
  }
  // Every target back as it was, the last one tried first. The new files
  // not placed are still beside their targets and go with their objects.
  for (size_t i = count; i-- > 0;) {
    const std::string& target = files[i]->target_;
    const Aside& a = aside[i];
    bool back = true;
    if (i >= placed) {
      if (!a.made) continue;
      back = a.moved ? KLSafeRenameCall(a.name.c_str(), target.c_str()) == 0 : unlink(a.name.c_str()) == 0;
    } else if (a.made) {
      back = KLSafeRenameCall(a.name.c_str(), target.c_str()) == 0;
    } else {
      back = unlink(target.c_str()) == 0;
    }
    if (back || !report) continue;
    if (!report->empty()) *report += '\n';
    if (i >= placed && !a.moved)
      *report += target + " is as it was; a second name of it stays: " + a.name;
    else if (i >= placed)
      *report += target + " could not be put back: it is kept as " + a.name;
    else if (a.made)
      *report += target + " holds the new file; its older file is kept as " + a.name;
    else
      *report += target + " holds the new file; the name was free before";
  }
  for (const std::string& folder : folders) syncFolder(folder);
  // What could not be put back was said: no later tidy acts on it.
  journal.remove();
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
  static const std::regex journalName(R"(^(.+)\.commit[0-9]+\.[0-9]+$)");
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  auto say = [done](const char* what, const std::string& file) {
    if (done) done->push_back(std::string(what) + " '" + file + "'");
  };
  std::set<std::string> folders = {folder};
  char* real = realpath(folder.c_str(), nullptr);
  const std::string realFolder = real ? real : "";
  free(real);
  // A whole name with its folder resolved, whether a file is there or not.
  const auto resolved = [](const std::string& path) {
    char* parent = realpath(folderOf(path).c_str(), nullptr);
    const std::string whole = parent ? std::string(parent) + path.substr(path.rfind('/')) : std::string();
    free(parent);
    return whole;
  };
  // Where this user's links of the folder lead: a set's own name may be a
  // link, and its commit then placed the file where the link leads.
  std::set<std::string> linked;
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid()) continue;
    const std::string end = linkEnd(file);
    if (!end.empty()) linked.insert(resolved(wholePath(end)));
  }
  // Every file a journal names lies in the folder itself, however the path
  // reaches it, or is where one of the folder's own links leads.
  auto inFolder = [&](const KLSafeJournalEntry& e) {
    const std::string whole = resolved(e.target);
    if (!whole.empty() && linked.count(whole)) return true;
    char* parent = realpath(folderOf(e.target).c_str(), nullptr);
    const bool in = parent && !realFolder.empty() && realFolder == parent;
    free(parent);
    return in;
  };
  for (const std::string& name : names) {
    std::smatch m;
    const std::string file = folder + "/" + name;
    KLSafeTempName temp;
    const bool leftover = KLSafeTempName::read(name, &temp) && temp.ofExport();
    // A new file its writer kept when no name could be given to it.
    if (leftover && KLSafeIsKept(file.c_str())) continue;
    if (!leftover && !(std::regex_match(name, m, journalName) && m[1].str().compare(0, base.size(), base) == 0))
      continue;
    // Another user's journal is not even claimed.
    struct stat owner;
    if (!leftover && lstat(file.c_str(), &owner) == 0 && owner.st_uid != geteuid()) {
      say("Left a commit journal of another user as it is:", file);
      continue;
    }
    // Only a file whose writer has ended, and while it is ours: the number
    // in its name belongs to another machine or an earlier run as well.
    const KLSafeClaim claim(file);
    if (claim.cannotSay()) {
      say("Left a file that another export may still be writing (the folder's file system cannot say whether its "
          "writer has ended):",
          file);
      continue;
    }
    struct stat held, st;
    if (!claim.claimed() || fstat(claim.fd(), &held) != 0 || lstat(file.c_str(), &st) != 0 ||
        !sameFile(st, held.st_dev, held.st_ino))
      continue;
    if (leftover) {
      if (unlink(file.c_str()) == 0) say("Removed the unfinished file of an export that was cut off:", file);
      continue;
    }
    // A journal longer than any set could write is not one (nor one that
    // changed hands since its owner was looked at).
    if (held.st_size > (4 << 20) || held.st_uid != geteuid()) continue;
    std::string text(size_t(held.st_size), '\0');
    std::vector<KLSafeJournalEntry> entries;
    bool finished = false;
    if (pread(claim.fd(), text.data(), text.size(), 0) != ssize_t(text.size()) ||
        !KLSafeJournalRead(text, &entries, &finished))
      continue;
    if (!std::all_of(entries.begin(), entries.end(), inFolder)) {
      say("Left a commit journal that names files outside its folder as it is:", file);
      continue;
    }
    // Every new file took its name: the set is whole, whatever was left to do.
    if (!finished) finished = std::all_of(entries.begin(), entries.end(), holdsNew);
    bool settled = true;
    for (const KLSafeJournalEntry& e : entries) {
      struct stat older, now;
      // Only the older file the commit set aside, still unchanged there.
      if (e.aside.empty() || lstat(e.aside.c_str(), &older) != 0 || !S_ISREG(older.st_mode) ||
          !sameFile(older, e.oldDev, e.oldIno))
        continue;
      folders.insert(folderOf(e.target));
      const bool have = lstat(e.target.c_str(), &now) == 0;
      if (finished || (have && sameFile(now, e.oldDev, e.oldIno))) {
        // The set stays, or the target never changed: the older name goes.
        if (unlink(e.aside.c_str()) != 0) settled = false;
        else if (finished) say("Removed the older file a finished export had left aside:", e.aside);
      } else if (have ? holdsNew(e) : e.moved) {
        const char *from = e.aside.c_str(), *to = e.target.c_str();
        if ((have ? ::rename(from, to) : renameNoReplace(from, to)) != 0)
          settled = false;
        else
          say("Put back the older file an export that was cut off had moved aside:", e.target);
      }
      // Else the name holds a file the commit did not place: both stay.
    }
    if (settled) unlink(file.c_str());
  }
  for (const std::string& f : folders) syncFolder(f);
}

int KLSafeSetAside(const char* file, std::string* aside)
{
  if (!file || !*file || !aside) {
    errno = EINVAL;
    return 0;
  }
  for (unsigned k = 0; k < 1000; ++k) {
    const std::string name = olderName(file, k);
    if (renameNoReplace(file, name.c_str()) == 0) {
      *aside = name;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  errno = EEXIST;
  return 0;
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
