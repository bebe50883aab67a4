#pragma once
// The system calls of the one commit engine, for tests that must see a step
// fail, another program's file arrive between two steps, or a disk without
// locks, user attributes or fast flushes.
#include <sys/types.h>
struct stat;
// How long a commit waits for another commit of its folder, in milliseconds.
extern int KLSafeCommitWaitMs;

// What a claim asks the system: the lock it takes, the file system's type
// and the mount table it reads the mount's options from. A test shows a
// claim a share whose locks stay on each machine, or one that keeps none,
// by putting its own in their place. One set for the whole process: the
// writer is one shared library that every module of it uses.
struct flock;
struct statfs;
// The set also holds the calls that send a new file's data to the disk
// (fsync at its close, sync_file_range while media is written): a test that
// must see a slow or failing disk puts its own in their place, and so
// reaches a take's writer in the filter-graph layer as well.
struct KLSafeSystemCalls {
  int (*lock)(int fd, struct flock* lock);
  int (*statfs)(int fd, struct statfs* st);
  const char* mountTable;
  int (*sync)(int fd);
  int (*syncRange)(int fd, off_t offset, off_t bytes, unsigned flags);
  // The steps every commit places and puts back files by (renameat2 with
  // RENAME_NOREPLACE or RENAME_EXCHANGE for media, 0 for a plain move, a
  // document's) and the look at a name's file: a test that puts another
  // program's file under a name between the check and the step, or fails a
  // step or a look, puts its own here, and so reaches a take's writer in
  // the filter-graph layer too.
  int (*place)(const char* from, const char* to, unsigned flags);
  int (*look)(const char* path, struct stat* st);
  // The mark a kept file gets (fsetxattr): a test shows the writer a disk
  // that holds no user attributes by putting its own here.
  int (*mark)(int fd, const char* name, const void* value, size_t size, int flags);
};
KLSafeSystemCalls& KLSafeSystem();

// The two sync calls of the set under names of their own.
extern int (*&KLSafeSyncCall)(int fd);
extern int (*&KLSafeSyncRangeCall)(int fd, off_t offset, off_t bytes, unsigned flags);
extern int (*&KLSafePlaceCall)(const char* from, const char* to, unsigned flags);
extern int (*&KLSafeLstatCall)(const char* path, struct stat* st);

// A file's flush thread reads the sync calls while a test may put its own
// in their place: both sides read and write them through these.
#include <atomic>
#include <type_traits>
template <class Call> Call KLSafeLoadCall(Call& call)
{
  return std::atomic_ref<Call>(call).load(std::memory_order_acquire);
}
template <class Call> void KLSafeStoreCall(Call& call, std::type_identity_t<Call> value)
{
  std::atomic_ref<Call>(call).store(value, std::memory_order_release);
}

#include <memory>
#include <string>
#include <vector>

class KLSafeFile;
struct KLSafePolicy;
// A writer that follows `policy` rather than a role's: a test that must cut
// an export's set between plain renames (an export's marks, a document's
// placing) makes its files so.
std::unique_ptr<KLSafeFile> KLSafeFileOfPolicy(const char* target, const KLSafePolicy& policy);

// One target of a set's commit as its journal names it: the older file
// aside (empty where the name was free), whether the older file itself was
// moved there (no second names), the new file's identity with its size and
// time of change (a file written over in place since is another's), and
// the older file's identity.
struct KLSafeJournalEntry {
  std::string target;
  std::string aside;
  bool moved = false;
  unsigned long long newDev = 0, newIno = 0, newSize = 0, newTime = 0, oldDev = 0, oldIno = 0;
};

// The journal's bytes, and their reading: false for bytes that are not a
// journal, or that name a target that is not a whole path or an older file
// that is not beside its target.
std::string KLSafeJournalText(const std::vector<KLSafeJournalEntry>& entries, bool done);
bool KLSafeJournalRead(const std::string& text, std::vector<KLSafeJournalEntry>* entries, bool* done);
