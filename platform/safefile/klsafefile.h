#pragma once
// The one writer of user files: the host's settings, projects and bins, and
// the files the plug-in libraries keep, all replace a file through it.

#include <cstdio>
#include <memory>
#include <string>
#include <set>
#include <vector>

// Whose file a writer makes, which decides everything its writer does
// beyond writing: how its new file ("temporary") is marked on the disk, how
// it takes its name (placement), and what a commit that fails leaves. Each
// role's policy, stated once (KLSafePolicyOf):
// - Document: a file the user or the program saves over itself (settings,
//   projects, bins, the log, the caches). Its temporary is
//   "<target>.tmp<pid>.<n>". The last writer wins: it replaces whatever the
//   name holds, the latest word being the user's. A failed write, flush,
//   close or rename removes the temporary and leaves the target as it was.
// - Take: a capture's file. Its temporary is "<target>.tmp<pid>.<n>" too:
//   cut off, it is rebuilt into a take, never removed. It keeps others: it
//   takes its name only while the name still holds what it held when the
//   writer began (nothing, or the file the user agreed to replace); else
//   another writer's file took the name meanwhile, and the take goes beside
//   it under the first free name of "<stem> (2)<ext>", "<stem> (3)<ext>",
//   .... Once closed whole a take is never removed by its commit, always:
//   it takes its name, or goes beside it, or stays under its temporary
//   marked kept (placement() says where and why). Its data goes to the disk
//   while it is written.
// - Export: a file an export makes over minutes. Its temporary carries the
//   export mark, "<target>.tmp<pid>.<n>.export", so that what a crash left
//   of an export is told apart from a take and removed by the next export's
//   tidy. It keeps others and keeps what a failed commit placed, as a take.
// - Recovery: the copy a recovery makes of a take. Its temporary carries the
//   recovery mark, "<target>.tmp<pid>.<n>.recover": cut off, it is only a
//   part of a take whose own temporary is still there, and goes. The last
//   writer wins, and a failed commit removes the temporary, as a document's.
enum class KLSafeRole { Document, Take, Export, Recovery };

// The mark a temporary's name carries after the writer's number and count.
enum class KLSafeMark { Plain, Export, Recovery };

struct KLSafePolicy {
  KLSafeMark mark = KLSafeMark::Plain;
  enum class Placement { LastWins, KeepOthers } placement = Placement::LastWins;
  enum class Failure { RemovesTemporary, KeepsFile } failure = Failure::RemovesTemporary;
};
constexpr KLSafePolicy KLSafePolicyOf(KLSafeRole role)
{
  using P = KLSafePolicy::Placement;
  using F = KLSafePolicy::Failure;
  switch (role) {
  case KLSafeRole::Document: return {KLSafeMark::Plain, P::LastWins, F::RemovesTemporary};
  case KLSafeRole::Take: return {KLSafeMark::Plain, P::KeepOthers, F::KeepsFile};
  case KLSafeRole::Export: return {KLSafeMark::Export, P::KeepOthers, F::KeepsFile};
  case KLSafeRole::Recovery: return {KLSafeMark::Recovery, P::LastWins, F::RemovesTemporary};
  }
  return {};
}
class KLSafeFlush;
struct stat;

// What a file is, to tell it from another that took its name or was written
// over in place: its device, inode, size, time its bytes last changed and
// time the file last changed. A writer can set the first time back but never
// the second, so a file copied over in place (the same inode, new bytes),
// truncated and written, or removed and made anew under a reused inode
// number is another file. The change time moves on with every rename and
// second name of the file too: a file looked at after its own rename is
// compared without it (sameBytes).
struct KLSafeFileId {
  bool exists = false;
  unsigned long long dev = 0, ino = 0, size = 0, modified = 0, changed = 0;
  static KLSafeFileId of(const struct stat& st);
  // The name's file as it is now (a link is itself, not where it leads).
  static KLSafeFileId at(const char* path);
  bool operator==(const KLSafeFileId& o) const
  {
    return exists == o.exists && (!exists || (sameBytes(o) && changed == o.changed));
  }
  bool sameBytes(const KLSafeFileId& o) const
  {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && modified == o.modified;
  }
};

// Where a commit left a new file. Only Target is a commit's 1: the name
// holds the new file. BesideTaken (another file took the name meanwhile)
// and BesideOlder (the folder's file system cannot exchange names, so the
// file the user agreed to replace could not be replaced alone) are the
// usual ends of a media writer too, whose file is finished under a name of
// its own. The others are a commit that could not finish (errno telling
// why) whose file is still kept whole, never removed: beside its name
// because another commit held the folder longer than this one waits, or
// because placing it under its name failed; or, where no name beside it
// could be given to it, in the folder where it is now: under its own new
// name marked kept, or where the disk holds no such mark, under a plain
// name "<stem> (k)<ext>", so that no tidy or search for cut-off files takes
// it.
enum class KLSafeWhere { Nowhere, Target, BesideTaken, BesideOlder, BesideBusy, BesideFailed, Temporary };
struct KLSafePlacement {
  std::string target; // the name the writer was asked for
  std::string path;   // where the file is now (empty for Nowhere)
  KLSafeWhere where = KLSafeWhere::Nowhere;
  int error = 0;      // why a commit could not finish (an errno value)
  KLSafeFileId file;  // the file as it was placed there
  // Not under its own name: the user must learn where it is.
  bool beside() const { return where != KLSafeWhere::Nowhere && where != KLSafeWhere::Target; }
  // The commit finished: the file is whole under its name or one beside it.
  bool finished() const
  {
    return where == KLSafeWhere::Target || where == KLSafeWhere::BesideTaken || where == KLSafeWhere::BesideOlder;
  }
  // Kept, but its commit did not finish.
  bool unfinished() const
  {
    return where == KLSafeWhere::BesideBusy || where == KLSafeWhere::BesideFailed || where == KLSafeWhere::Temporary;
  }
};
// One line for the user: where the file is and why there (empty for a file
// under its own name).
std::string KLSafePlacementText(const KLSafePlacement& p);

// The writer of a new file holds a lock on it (an open-file-description
// lock, which the system lets go when the writer ends, however it ends, and
// which local file systems and NFSv4 keep for other machines too) from the
// moment the file has its name until it is renamed into place or removed.
// A leftover is claimed by taking that lock: while a KLSafeClaim holds it,
// the file is nobody's but the claimer's, and no other claimer gets it.
// Not claimed: a writer holds it (on this machine or another, in this
// process or another), or the file system cannot say. A process number in a
// file's name is only a hint.
class KLSafeClaim {
public:
  explicit KLSafeClaim(const std::string& path);
  ~KLSafeClaim();
  KLSafeClaim(const KLSafeClaim&) = delete;
  KLSafeClaim& operator=(const KLSafeClaim&) = delete;
  bool claimed() const { return fd_ >= 0 && !cannotSay_; }
  // No writer here holds the file, but a free lock proves nothing: its file
  // system keeps no locks, or keeps them on each machine (a share whose
  // other machines' writers this one cannot see). The file is left alone,
  // and named for the user to judge. Its lock is still held here, where
  // one was granted, for as long as this object lives.
  bool cannotSay() const { return cannotSay_; }
  // The claimed file, open for reading (and for writing where allowed).
  int fd() const { return claimed() ? fd_ : -1; }

private:
  int fd_ = -1;
  bool cannotSay_ = false;
};

// Replacing a file only on complete success: the text goes to a new file
// beside the target; commit flushes it to the disk, closes it and puts it
// in place as its role says (KLSafeRole). A failed write or flush before
// the commit removes the new file whatever the role. A target that is a
// symbolic link stays one; the file it names is replaced (or made, where
// the link points at no file yet). The new file takes the old one's mode.
class KLSafeFile {
public:
  explicit KLSafeFile(const char* target, KLSafeRole role = KLSafeRole::Document)
      : KLSafeFile(target, KLSafePolicyOf(role))
  {
  }
  ~KLSafeFile();  // without a commit: removes the new file
  KLSafeFile(const KLSafeFile&) = delete;
  KLSafeFile& operator=(const KLSafeFile&) = delete;

  FILE* file() const { return f_; }  // null when the new file cannot be made
  // 1 when the target now holds the new text; else 0 (errno telling why),
  // and placement() says where a media file is kept.
  int commit();

  // Flushes the new file to the disk and closes it, still beside the target:
  // 1, or 0 with the new file removed. Files that arrive together or not at
  // all (an export's pieces) are each closed before any is renamed. The data
  // of a take and of an export (media a writer makes over minutes: the
  // roles that keep others) goes to the disk while it is written (see
  // KLSafeFlush), so that its close, on the thread that ends the writer (the
  // GUI's, for an export and for a take the user stops), has only the last
  // moments' data left to wait for.
  int close();
  // For a writer that keeps what it wrote whatever fails (a take): the error
  // the disk gave so far for the data sent while it is written (an errno
  // value; 0 none), without waiting.
  int flushError() const;
  // For the same writer, its last step before the commit: sends the rest of
  // the data to the disk: 0, or the error the disk gave for any of the data
  // (an errno value). The error is the caller's to tell: the commit that
  // follows puts the file in place all the same, without sending it again.
  int sync();
  // The new file's own name, for writers that open it themselves (it stays
  // this object's: the destructor still removes it without a commit).
  const std::string& tempName() const { return temp_; }
  const std::string& target() const { return target_; }
  // After a commit: the name the file got. Another than target() only for
  // a file kept beside a name that another writer's file took meanwhile.
  const std::string& placed() const { return placement_.path; }
  bool placedBeside() const { return placement_.beside(); }
  const KLSafePlacement& placement() const { return placement_; }

private:
  friend int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report);
  friend std::unique_ptr<KLSafeFile> KLSafeFileOfPolicy(const char* target, const KLSafePolicy& policy);
  KLSafeFile(const char* target, const KLSafePolicy& policy);
  void release();  // lets the new file's lock go, once it has its place or is gone
  std::string named_;   // the target as the caller named it (a link stays its name)
  std::string target_;
  std::string temp_;
  FILE* f_ = nullptr;
  int lock_ = -1;  // holds the writer's lock while the new file is ours
  bool closed_ = false;
  bool synced_ = false; // sync() sent the data, and its caller took what the disk said
  KLSafePolicy policy_;
  KLSafeFileId begun_; // the name's file when the writer began (none: the name was free)
  KLSafePlacement placement_;
  bool nameAsBegun() const;
  void placedAt(const std::string& path, KLSafeWhere where, int error);
  friend struct KLSafePlacer;
  std::unique_ptr<KLSafeFlush> flush_;  // a media file's, until its close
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
// Sets are put in place one commit of the folder at a time: a second commit
// of the same names waits for the first (a few seconds at most, then fails
// with EWOULDBLOCK and says so in `report`), and so never mixes its files
// with the first one's.
// Takes and exports (media, whose roles keep others) are placed by one routine, alone or as a set:
// what a commit may replace is decided once, against what each name held
// when its writer began, and every later look and exchange compares with
// that. Each file takes its name only by a step that cannot replace what
// was not checked (a rename that fails on a name taken, or an exchange with
// the older file followed by a look at what came out), so a file that took
// a name after the check is never replaced. Where the file system can
// neither exchange names nor refuse a taken one, the new file goes beside.
// A set whose names no longer hold what they held goes beside them as a
// whole, every file under the same free count; so does one whose folder
// another commit holds longer than it waits, or whose placing fails. Such
// a commit gives 0 with every file kept (placement()). A single media file
// never waits for the folder: its own steps cannot mix with another
// commit's.
int KLSafeCommitAll(KLSafeFile* const* files, size_t count, std::string* report = nullptr);

// Every commit of a take or an export in this process, in order: where an
// export's window learns where the files of a writer in another module went
// (the writer is one library, loaded once per process).
// The count of placements so far, and those since a count, for targets
// beginning with `stem` (all where empty).
unsigned long long KLSafePlacementsMade();
std::vector<KLSafePlacement> KLSafePlacementsSince(unsigned long long since, const std::string& stem = {});

// A writer's new file: "<target>.tmp<process>.<count>", then its mark
// (".export", ".recover"; none for a document's or a take's). The one place
// that makes and reads these names.
struct KLSafeTempName {
  std::string target;   // the name the file was made for (whole where the file's name was)
  long long process = 0;
  unsigned long long count = 0;
  KLSafeMark mark = KLSafeMark::Plain;
  std::string text() const;
  // A file name (with or without its folder) of that form; false for others.
  static bool read(const std::string& name, KLSafeTempName* out);
  // An export's new file, or the new file of a writer that replaced one
  // ("<...>.export.tmp<pid>.<n>", which an image writer of an earlier
  // version wrote beside the export's own): what an export's tidy removes.
  bool ofExport() const;
};
// A new file its writer kept marked because no name could be given to it:
// no tidy or recovery of cut-off files takes it, whatever its lock says. (A
// disk that holds no mark never keeps a file under such a name.)
bool KLSafeIsKept(const char* path);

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
// An older file no journal names is never touched. A journal another user
// owns, or one naming a file outside the folder it lies in, is no journal
// of this user's exports: it is left as it is, and named in `done`. A capture's new file
// never carries the export mark. Each file put back or removed adds one line
// for the user to `done`, and so does each file left because its file
// system cannot say whether its writer has ended (KLSafeClaim::cannotSay).
void KLSafeTidyExports(const char* stem, std::vector<std::string>* done);

// Moves a file aside, within its folder, under the first free name of
// "<file>.older<pid>", "<file>.older<pid>.1", ...: never over a file that
// has one of those names (an earlier run's, or the user's). 1 with the name
// in `aside`; 0 (errno telling why) with the file where it was.
int KLSafeSetAside(const char* file, std::string* aside);
// Undoes it for a file whose replacement did not stay (a frame of a failed
// export): the new file goes from where its writer placed it (`placed`;
// none: nothing was placed), but only while it is there as it was placed,
// and the older file takes its name back only while no other file has it.
// 1; or 0 (errno telling why) with the older file still at `aside`, for the
// caller to name.
int KLSafePutBack(const char* aside, const char* file, const KLSafePlacement* placed);

// Copies the file's bytes over the target through KLSafeFile (a backup made
// this way leaves the original where it is): 1, or 0 with the target as it
// was and errno telling why.
int KLSafeCopy(const char* from, const char* to);
