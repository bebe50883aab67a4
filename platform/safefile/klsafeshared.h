#pragma once
// What the parts of the safe writer share among themselves (its callers
// never see these): the names it makes beside a file, its private steps and
// the journal of a set's commit.

#include "klsafefile.h"
#include "klsafefile_seam.h"

#include <atomic>
#include <string>

struct stat;

namespace klsafe {

std::string folderOf(const std::string& path);
// A new or changed name lives in the folder: it lasts a power cut only once
// the folder is on the disk too.
void syncFolder(const std::string& folder);
// The name at the end of a chain of symbolic links, whether a file is there
// yet or not; empty (errno set) for a chain that loops or cannot be read.
std::string linkEnd(std::string path);
// A free name for the older file of a target.
std::string olderName(const std::string& target, unsigned k);
// Moves `from` to `to` only while no file has that name, through the given
// rename and look; where the file system cannot refuse a taken name in the
// move, by a second name (`secondName`) or an empty file holding the name.
int moveNoReplace(const char* from, const char* to, int (*move)(const char*, const char*, unsigned),
                  int (*look)(const char*, struct stat*), bool secondName);
// The writer's private steps, by the system's own rename.
int renameNoReplace(const char* from, const char* to);
// Several threads make new files at once (a take, a recovery, an export).
extern std::atomic<unsigned> g_counter;
// The writer's lock on a file it made.
bool holdWriterLock(int fd);
std::string wholePath(const std::string& path);
bool sameFile(const struct stat& st, unsigned long long dev, unsigned long long ino);
// The mark a file kept under its writer's name carries.
extern const char kKeptMark[];
// The name still holds the new file a commit placed, as it placed it.
bool holdsNew(const KLSafeJournalEntry& e);

// The journal of a set's commit: written whole and locked before its name
// appears, so that a journal under its name is either its committer's or
// left by a committer that ended.
struct Journal {
  std::string path;
  int fd = -1;

  bool write(const std::string& first, const std::string& text);
  // Every new file has its name: from here on the set stays.
  bool markDone();
  void remove();
};

} // namespace klsafe
