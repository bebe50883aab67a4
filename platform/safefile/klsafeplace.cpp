// The one routine that puts a media file or a set in place, and the record
// of where each went.
#include "klsafeshared.h"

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
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace klsafe;

namespace {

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

// By the steps a media file takes its name with.
int placeNoReplace(const char* from, const char* to)
{
  return moveNoReplace(from, to, KLSafePlaceCall, KLSafeLstatCall, true);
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
  // A name of the file went, but the file has another (a file system that
  // serves files by their names follows only the name it was opened by):
  // its writer's name for it.
  if (path.size() > kGone.size() && path.ends_with(kGone)) return made;
  return path;
}

} // namespace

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
    return "The disk of '" + p.target +
           "' cannot replace a file by another in one step: the older file stays, and the new file is kept beside it "
           "as '" +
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
  placement_.file = path.empty() ? KLSafeFileId{} : KLSafeFileId::at(path.c_str());
  if (policy_.placement != KLSafePolicy::Placement::KeepOthers) return;
  KLSafePlacementLog& log = KLSafePlacements();
  const std::lock_guard g(log.lock);
  log.made.push_back(placement_);
}


// The one routine that puts media files in place, a single one or a set:
// for every role. Media (the roles that keep others): each file takes its
// name by a step that cannot replace what it did not check, and whatever
// fails, every file is kept (beside its name, or in its folder under a name
// no tidy claims) and said where. Documents and recoveries (the last writer
// wins): a plain rename replaces whatever the name holds, and a commit that
// fails puts every name back and leaves no new file.
struct KLSafePlacer {
  KLSafeFile* const* files;
  size_t count;
  std::string* report;
  bool keepOthers;

  // How a file of a set took its name, for putting it back.
  enum class Took { Not, Free, Exchanged, Moved, Renamed };

  int commit()
  {
    std::set<std::string> folders;
    for (size_t i = 0; i < count; ++i) folders.insert(folderOf(files[i]->target_));
    // A single file never waits for the folder: its one step never mixes
    // with another commit's, and a take's stop is not held up.
    std::unique_ptr<FolderHold> hold;
    if (count > 1) {
      hold = std::make_unique<FolderHold>(folders);
      if (hold->busy()) {
        if (report) *report = kCommitBusy;
        return keepOthers ? beside(KLSafeWhere::BesideBusy, EWOULDBLOCK) : failed(EWOULDBLOCK);
      }
    }
    if (!keepOthers) return count == 1 ? replace(*files[0]) : set();
    for (size_t i = 0; i < count; ++i)
      if (!files[i]->nameAsBegun()) {
        // A name that cannot even be looked at is no name taken.
        const bool looked = KLSafeFileId::at(files[i]->target_.c_str()).exists || errno == ENOENT;
        return looked ? beside(KLSafeWhere::BesideTaken, 0) : beside(KLSafeWhere::BesideFailed, errno);
      }
    return count == 1 ? single(*files[0]) : set();
  }

  // The last writer's file replaces whatever the name holds now.
  int replace(KLSafeFile& f)
  {
    if (KLSafePlaceCall(f.temp_.c_str(), f.target_.c_str(), 0) != 0) {
      const int err = errno;
      unlink(f.temp_.c_str());
      f.closed_ = false;
      f.release();
      return failed(err);
    }
    f.closed_ = false;
    f.placedAt(f.target_, KLSafeWhere::Target, 0);
    f.release();
    syncFolder(folderOf(f.target_));
    return 1;
  }

  // A last writer's commit that could not finish: its new files go with
  // their writers (closed, they are removed), every name as it was.
  static int failed(int err)
  {
    errno = err;
    return 0;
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
    bool taken = false, cannotExchange = false;
    Journal journal;
    for (size_t i = 0; i < count && !err && !taken && !cannotExchange; ++i) {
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
      if (keepOthers && !f.begun_.exists) {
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
      // Without second names the older file itself would leave the name
      // by a plain move, and a disk that keeps no change time cannot tell
      // it from another written over it in place: the set goes beside.
      if (keepOthers && aside[i].moved) {
        cannotExchange = true;
        break;
      }
      // Looked at after its second name was made, which moves its change
      // time on: what it names must still be the file the writer began
      // with, else another's file took the name and the set goes beside.
      aside[i].older = KLSafeFileId::at(f.target_.c_str());
      if (keepOthers && !aside[i].older.sameBytes(f.begun_)) {
        taken = true;
        break;
      }
      e.oldDev = aside[i].older.dev, e.oldIno = aside[i].older.ino;
      e.aside = wholePath(aside[i].name);
      e.moved = aside[i].moved;
    }
    if (!err && !taken && !cannotExchange && !journal.write(files[0]->named_, KLSafeJournalText(entries, false)))
      err = errno ? errno : EIO;
    size_t placed = 0;
    for (; !err && !taken && !cannotExchange && placed < count; ++placed) {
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
        }
        if ((keepOthers ? placeNoReplace(temp, target) : KLSafePlaceCall(temp, target, 0)) != 0) {
          if (errno == EEXIST) taken = true;
          else err = errno;
          break;
        }
        f.closed_ = keepOthers;
        a.took = a.moved ? Took::Moved : Took::Free;
        continue;
      }
      if (!keepOthers) {
        if (KLSafePlaceCall(temp, target, 0) != 0) {
          err = errno;
          break;
        }
        f.closed_ = false;
        a.took = Took::Renamed;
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
    if (!keepOthers) return putBack(aside, placed, folders, journal, err);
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
      case Took::Renamed:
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

  // A last writer's set that could not finish: every target back as it
  // was, the last one tried first. The new files not placed are still
  // beside their targets and go with their writers. Should putting one back
  // fail, nothing is removed, and the report names both files.
  template <class Aside>
  int putBack(const std::vector<Aside>& aside, size_t placed, const std::set<std::string>& folders, Journal& journal,
              int err)
  {
    for (size_t i = count; i-- > 0;) {
      const std::string& target = files[i]->target_;
      const Aside& a = aside[i];
      bool back = true;
      if (i >= placed) {
        if (!a.made) continue;
        back = a.moved ? KLSafePlaceCall(a.name.c_str(), target.c_str(), 0) == 0 : unlink(a.name.c_str()) == 0;
      } else if (a.made) {
        back = KLSafePlaceCall(a.name.c_str(), target.c_str(), 0) == 0;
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
    return failed(err);
  }
};

int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report)
{
  if (report) report->clear();
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->close()) return 0;
  if (count == 0) return 1;
  // Media keep others: a set with any such file is placed as media, which
  // never replaces what it did not check and keeps every file whatever
  // fails.
  const bool keepOthers = std::any_of(files, files + count, [](const KLSafeFile* f) {
    return f->policy_.placement == KLSafePolicy::Placement::KeepOthers;
  });
  // A folder of that name is never replaced.
  if (!keepOthers)
    for (size_t i = 0; i < count; ++i) {
      struct stat st;
      if (lstat(files[i]->target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
      }
    }
  return KLSafePlacer{files, count, report, keepOthers}.commit();
}
