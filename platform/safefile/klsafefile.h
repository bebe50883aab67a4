#pragma once
// The one writer of user files: the host's settings, projects and bins, and
// the files the plug-in libraries keep, all replace a file through it.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// What a new file is for. An export's new files carry a mark of their own
// after the writer's number and count ("<target>.tmp<pid>.<n>.export"), so
// that what a crash left of an export is told apart from a capture's take,
// which is rebuilt from its new file and never removed. A recovery's copy of
// a take carries one too ("<target>.tmp<pid>.<n>.recover"): cut off, it is
// only a part of a take whose own temporary is still there, and goes.
enum class KLSafeKind { File, Export, Recovery };

class KLSafeFlush;

// The writer of a new file holds a lock on it (an open-file-description
// lock, which the system lets go when the writer ends, however it ends, and
// which local file systems and NFSv4 keep for other machines too) from the
// moment the file has its name until it is renamed into place or removed.
// A leftover is claimed by taking that lock: while a KLSafeClaim holds it,
// the file is nobody's but the claimer's, and no other claimer gets it.
// Not claimed: a writer holds it (on this machine or another, in this
// process or another), or the file system could not say (then the file is
// left alone as well). A process number in a file's name is only a hint.
class KLSafeClaim {
public:
  explicit KLSafeClaim(const std::string& path);
  ~KLSafeClaim();
  KLSafeClaim(const KLSafeClaim&) = delete;
  KLSafeClaim& operator=(const KLSafeClaim&) = delete;
  bool claimed() const { return fd_ >= 0; }
  // The claimed file, open for reading (and for writing where allowed).
  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

// Replacing a file only on complete success: the text goes to a new file
// beside the target; commit flushes it to the disk, closes it and renames it
// over the target. A failed write, flush, close or rename removes the new
// file and leaves the target as it was. A target that is a symbolic link
// stays one; the file it names is replaced (or made, where the link points
// at no file yet). The new file takes the old one's mode.
class KLSafeFile {
public:
  explicit KLSafeFile(const char* target, KLSafeKind kind = KLSafeKind::File);
  ~KLSafeFile();  // without a commit: removes the new file
  KLSafeFile(const KLSafeFile&) = delete;
  KLSafeFile& operator=(const KLSafeFile&) = delete;

  FILE* file() const { return f_; }  // null when the new file cannot be made
  int commit();                      // 1 when the target now holds the new text

  // Flushes the new file to the disk and closes it, still beside the target:
  // 1, or 0 with the new file removed. Files that arrive together or not at
  // all (an export's pieces) are each closed before any is renamed. An
  // export's data goes to the disk while it is written (see KLSafeFlush),
  // so that its close, on the thread that runs the export, has only the
  // last moments' data left to wait for.
  int close();
  // The new file's own name, for writers that open it themselves (it stays
  // this object's: the destructor still removes it without a commit).
  const std::string& tempName() const { return temp_; }
  const std::string& target() const { return target_; }

private:
  friend int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report);
  void release();  // lets the new file's lock go, once it has its place or is gone
  std::string named_;   // the target as the caller named it (a link stays its name)
  std::string target_;
  std::string temp_;
  FILE* f_ = nullptr;
  int lock_ = -1;  // holds the writer's lock while the new file is ours
  bool closed_ = false;
  std::unique_ptr<KLSafeFlush> flush_;  // an export's, until its close
};

// Commits the files as one: each is closed first, and only when every one
// reached the disk are they renamed over their targets. A single file is
// simply renamed (it is whole and on the disk already). For several, the
// older file of each target stays aside until the last rename, under a free
// name "<target>.older<pid>[.<k>]" (a second name of it, or the file itself
// where the file system has no second names), so that a rename that fails
// puts every target back as it was. Before the first rename a journal
// "<name of the first file>.commit<pid>.<n>", locked by the committer while
// it exists, names each target, its older file and both files' identities:
// what a crash in between leaves is put back from it by KLSafeTidyExports,
// and only there. 1; or 0 (errno telling why) with every target as it was.
// Should putting one back fail, nothing is removed: the target keeps the
// new file, its older file stays aside, and `report` (when given) names
// both.
int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report = nullptr);

// What exports cut off with their process left in the folder of `stem` (the
// export's path without extension; every name it writes begins with it),
// tidied before the next export writes there. A file is touched only while
// this process holds its lock (KLSafeClaim): its writer, in whatever process,
// on whatever machine, has ended. Unfinished new files that carry the export
// mark are removed. A journal of a set's commit that was cut off (its name
// begins with the stem's file name) puts each older file back, but only over
// the new file that commit placed there, or under a name it had moved the
// older file from; a target that holds anything else is left. Where the
// commit had placed every new file, the set stays and the older files go.
// An older file no journal names is never touched. A capture's new file
// never carries the export mark. Each file put back or removed adds one line
// for the user to `done`.
void KLSafeTidyExports(const char* stem, std::vector<std::string>* done);

// Moves a file aside, within its folder, under the first free name of
// "<file>.older<pid>", "<file>.older<pid>.1", ...: never over a file that
// has one of those names (an earlier run's, or the user's). 1 with the name
// in `aside`; 0 (errno telling why) with the file where it was.
int KLSafeSetAside(const char* file, std::string* aside);

// Copies the file's bytes over the target through KLSafeFile (a backup made
// this way leaves the original where it is): 1, or 0 with the target as it
// was and errno telling why.
int KLSafeCopy(const char* from, const char* to);
