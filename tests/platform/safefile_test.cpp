// The one safe writer: files that arrive together or not at all, new files
// that never take a name without a commit, a folder it never replaces, and
// the tidy of what exports cut off left, which acts only on what it claims.
#include "slowbuild.h"
#include "safefile/klsafefile.h"
#include "safefile/klsafefile_seam.h"
#include "safefile/klsafemount.h"
#include "claimcalls.h"
#include "filesizelimit.h"
#include "filetext.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string folder(const char* name)
{
  const std::string dir = tavTestHome() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using filetext::bytes;
using filetext::put;

size_t entries(const std::string& dir) { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

std::vector<std::string> listing(const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A process number no process can have.
std::string deadPid()
{
  long max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return std::to_string(max + 7);
}

// Files of the set, each written with "new", and the set's pointers.
struct Set {
  std::vector<std::unique_ptr<KLSafeFile>> files;
  std::vector<KLSafeFile*> all;
  explicit Set(const std::vector<std::string>& names, KLSafePolicy policy = KLSafePolicyOf(KLSafeRole::Document))
  {
    for (const std::string& n : names) {
      files.push_back(KLSafeFileOfPolicy(n.c_str(), policy));
      all.push_back(files.back().get());
      if (files.back()->file()) std::fputs("new", files.back()->file());
    }
  }
  int commit(std::string* report = nullptr) { return KLSafeCommitAll(all.data(), all.size(), report); }
};

// The commit engine's own step, as the system takes it.
int systemPlace(const char* from, const char* to, unsigned flags)
{
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

int g_renames = 0;
int g_failAt[2] = {0, 0};
int countedRename(const char* from, const char* to, unsigned flags)
{
  ++g_renames;
  if (g_renames == g_failAt[0] || g_renames == g_failAt[1]) {
    errno = EIO;
    return -1;
  }
  return systemPlace(from, to, flags);
}

// A process of its own for a writer the tidy must see from outside: the
// child runs `body` and ends with its result; the parent goes on once the
// child said it is ready (or ended), and lets it go on with finish().
class Child {
public:
  explicit Child(const std::function<int(Child&)>& body)
  {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ends_[0]);
      _exit(body(*this));
    }
    ::close(ends_[1]);
    char c;
    while (recv(ends_[0], &c, 1, 0) < 0 && errno == EINTR) {
    }
  }
  ~Child() { finish(); }
  // In the child.
  void ready() { (void)!send(ends_[1], "r", 1, MSG_NOSIGNAL); }
  void waitGo()
  {
    char c;
    while (recv(ends_[1], &c, 1, 0) < 0 && errno == EINTR) {
    }
  }
  // In the parent: the child's exit code, -1 when it did not end by itself.
  int finish()
  {
    if (pid_ <= 0) return code_;
    // Said, not left to the socket's end: a child forked later holds it too.
    (void)!send(ends_[0], "g", 1, MSG_NOSIGNAL);
    ::close(ends_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }

private:
  int ends_[2] = {-1, -1};
  pid_t pid_ = -1;
  int code_ = -1;
};

// In a child: the commit ends with the process after rename number
// g_cutAfter, or waits there for the parent while g_pauseIn is set.
int g_cutAfter = 0;
Child* g_pauseIn = nullptr;
int cuttingRename(const char* from, const char* to, unsigned flags)
{
  const int r = systemPlace(from, to, flags);
  if (++g_renames == g_cutAfter) {
    if (!g_pauseIn) _exit(0);
    g_pauseIn->ready();
    g_pauseIn->waitGo();
  }
  return r;
}

// An export's set of files committed in a child by plain renames (a
// document's placing, which the test can cut), which stops after `renames`
// of them (or waits there for go when `pause`); the child's exit code.
std::function<int(Child&)> cutCommit(std::vector<std::string> names, int renames, bool pause = false)
{
  return [names, renames, pause](Child& self) {
    Set set(names, {KLSafeMark::Export, KLSafePolicy::Placement::LastWins, KLSafePolicy::Failure::RemovesTemporary});
    g_renames = 0;
    g_cutAfter = renames;
    g_pauseIn = pause ? &self : nullptr;
    KLSafePlaceCall = cuttingRename;
    return set.commit() == 1 ? 0 : 1;
  };
}

} // namespace

// Three files committed as one: all take their names, or, when one cannot
// be written whole or none is committed, every older file stays as it was
// and no new file is left beside them.
TEST(SafeFile, CommitAllKeepsAllOrNone)
{
  enum Ending { Commit, FullDisk, NoCommit };
  for (const Ending ending : {Commit, FullDisk, NoCommit}) {
    SCOPED_TRACE(ending);
    const std::string dir = folder("safeall");
    const std::vector<std::string> names = {dir + "/a", dir + "/b", dir + "/c"};
    for (const std::string& n : names) put(n, "older");
    {
      std::vector<std::unique_ptr<KLSafeFile>> files;
      for (const std::string& n : names) files.push_back(std::make_unique<KLSafeFile>(n.c_str()));
      std::vector<KLSafeFile*> all;
      for (const auto& f : files) {
        ASSERT_TRUE(f->file());
        all.push_back(f.get());
      }
      // The middle file holds more than a full disk lets out; the C library
      // keeps it until the close.
      const std::string big(ending == FullDisk ? 5000 : 10, 'n');
      int result = -1;
      {
        const FileSizeLimit full{ending == FullDisk ? 1000 : RLIM_INFINITY};
        for (size_t k = 0; k < files.size(); ++k)
          std::fputs((k == 1 ? big : std::string("new")).c_str(), files[k]->file());
        if (ending != NoCommit) result = KLSafeCommitAll(all.data(), all.size());
      }
      EXPECT_EQ(result, ending == Commit ? 1 : ending == FullDisk ? 0 : -1);
    }
    for (size_t k = 0; k < names.size(); ++k)
      EXPECT_EQ(bytes(names[k]), ending != Commit ? "older" : k == 1 ? std::string(10, 'n') : "new") << names[k];
    EXPECT_EQ(entries(dir), names.size());
  }
}

// The second of three renames fails after the first target took its new
// file: the first gets its older file back (or its name stays free), and no
// new or older file is left beside the targets.
TEST(SafeFile, CommitAllPutsEveryTargetBackWhenALaterRenameFails)
{
  enum Fault { NewFileGone, TargetNowAFolder };
  for (const Fault fault : {NewFileGone, TargetNowAFolder})
    for (const bool firstFree : {false, true}) {
      SCOPED_TRACE(testing::Message() << "fault " << fault << (firstFree ? ", first name free" : ""));
      const std::string dir = folder("safeputback");
      const std::vector<std::string> names = {dir + "/a", dir + "/b", dir + "/c"};
      for (size_t k = firstFree ? 1 : 0; k < names.size(); ++k) put(names[k], "older");
      {
        Set set(names);
        ASSERT_EQ(set.files[1]->close(), 1);
        if (fault == NewFileGone) {
          fs::remove(set.files[1]->tempName());
        } else {
          fs::remove(names[1]);
          fs::create_directory(names[1]);
          put(names[1] + "/inside", "x");
        }
        errno = 0;
        EXPECT_EQ(set.commit(), 0);
        EXPECT_NE(errno, 0);
      }
      EXPECT_EQ(fs::exists(names[0]), !firstFree);
      EXPECT_EQ(bytes(names[0]), firstFree ? "" : "older");
      EXPECT_EQ(bytes(fault == NewFileGone ? names[1] : names[1] + "/inside"), fault == NewFileGone ? "older" : "x");
      EXPECT_EQ(bytes(names[2]), "older");
      EXPECT_EQ(entries(dir), firstFree ? 2u : 3u);
    }
}

// Putting the first target back fails too: nothing is lost, the target
// keeps the new file, the older one stays aside, and the report names both.
TEST(SafeFile, CommitAllThatCannotPutBackKeepsBothFilesAndSaysWhere)
{
  const std::string dir = folder("safekeepboth");
  const std::vector<std::string> names = {dir + "/a", dir + "/b"};
  for (const std::string& n : names) put(n, "older");
  std::string report;
  g_renames = 0;
  g_failAt[0] = 2; // b's rename
  g_failAt[1] = 3; // a's older file back
  KLSafePlaceCall = countedRename;
  {
    Set set(names);
    EXPECT_EQ(set.commit(&report), 0);
  }
  KLSafePlaceCall = systemPlace;
  const std::string aside = names[0] + ".older" + std::to_string(long(getpid()));
  EXPECT_EQ(bytes(names[0]), "new");
  EXPECT_EQ(bytes(aside), "older");
  EXPECT_EQ(bytes(names[1]), "older");
  EXPECT_EQ(entries(dir), 3u);
  EXPECT_NE(report.find(names[0]), std::string::npos) << report;
  EXPECT_NE(report.find(aside), std::string::npos) << report;
}

// A symbolic link as the target stays a link, also one that points at no
// file yet (relative, through a second link): the new file goes where it
// points.
TEST(SafeFile, ALinkStaysALinkAndTheFileGoesWhereItPoints)
{
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    const std::string dir = folder("safelink");
    fs::create_directory(dir + "/kept");
    if (!dangling) put(dir + "/kept/settings", "older");
    fs::create_symlink("kept/settings", dir + "/second");
    fs::create_symlink("second", dir + "/settings");
    {
      KLSafeFile f((dir + "/settings").c_str());
      ASSERT_TRUE(f.file());
      std::fputs("new", f.file());
      EXPECT_EQ(f.commit(), 1);
    }
    EXPECT_TRUE(fs::is_symlink(dir + "/settings"));
    EXPECT_TRUE(fs::is_symlink(dir + "/second"));
    EXPECT_EQ(bytes(dir + "/kept/settings"), "new");
    EXPECT_EQ(listing(dir + "/kept"), std::vector<std::string>{"settings"});
  }
}

// What is left beside an export's names, each against the tidy of the next
// export of "out": what a writer still holds (in another process, under a
// number another machine or container gave it, in this process, a set in
// the middle of its commit) stays, and each such writer commits afterwards;
// a commit cut off is undone only over the files its journal shows it
// placed, and a set whose every file took its name stays; files no commit
// set aside, and an earlier run's under this process's number, are judged by
// their lock alone.
TEST(SafeFile, TidyActsOnlyOnWhatItClaimsAndPutsBackOnlyWhatACutOffCommitSetAside)
{
  if (tavRaceChecked) GTEST_SKIP() << "forked writers start threads the race checker cannot follow";
  const std::string dir = folder("safetidy"), elsewhere = folder("safetidy-real");
  const std::string dead = deadPid(), self = std::to_string(long(getpid()));
  const auto at = [&](const std::string& name) { return dir + "/" + name; };
  struct Leftover {
    std::string name, text;
    bool stays;
  };
  const std::vector<Leftover> plain = {
      {"out.avi.tmp" + dead + ".3.export", "unfinished", false},
      {"out.avi.tmp" + dead + ".3.export.tmp" + dead + ".4", "unfinished", false},
      {"out.avi.tmp" + self + ".9.export", "an earlier run's, under this number", false},
      {"out.avi.tmp" + dead + ".0", "a take", true},
      {"out_final.mpg", "finished", true},
      {"out_final.mpg.older" + dead, "the user's own", true},
      {"out0001.png", "a frame", true},
      {"out0001.png.older" + dead, "aside, no journal names it", true},
  };
  for (const Leftover& l : plain) put(at(l.name), l.text);
  // Sets of two files over older ones, their commits cut off after the
  // first rename or after the last; one target a link into another folder;
  // one name given a file of the user's after the crash.
  for (const char* name : {"outcut.a", "outcut.b", "outdone.a", "outdone.b", "outuser.a", "outuser.b",
                           "outlink.b", "outlive.a", "outlive.b"})
    put(at(name), "older");
  put(elsewhere + "/real.a", "older");
  fs::create_symlink(elsewhere + "/real.a", at("outlink.a"));
  EXPECT_EQ(Child(cutCommit({at("outcut.a"), at("outcut.b")}, 1)).finish(), 0);
  EXPECT_EQ(Child(cutCommit({at("outdone.a"), at("outdone.b")}, 2)).finish(), 0);
  EXPECT_EQ(Child(cutCommit({at("outuser.a"), at("outuser.b")}, 1)).finish(), 0);
  EXPECT_EQ(Child(cutCommit({at("outlink.a"), at("outlink.b")}, 1)).finish(), 0);
  // Written over in place: the same file, other bytes.
  put(at("outuser.a"), "the user's, since the crash");
  // Journals as a commit leaves them where it could not make second names
  // (cut off between moving the older file aside and placing the new one)
  // and where it had marked its set done before a file of the user's took
  // a name.
  const auto journal = [&](const std::string& name, std::vector<KLSafeJournalEntry> entries, bool done) {
    for (KLSafeJournalEntry& e : entries) {
      struct stat st {};
      if (!e.aside.empty() && stat(e.aside.c_str(), &st) == 0) e.oldDev = st.st_dev, e.oldIno = st.st_ino;
      e.newDev = e.newIno = 1;
    }
    put(at(name), KLSafeJournalText(entries, done));
  };
  put(at("outfat.a.older" + dead), "older");
  journal("outfat.a.commit" + dead + ".1", {{at("outfat.a"), at("outfat.a.older" + dead), true}, {at("outfat.b"), ""}},
          false);
  put(at("outmark.a"), "the user's, since the crash");
  put(at("outmark.a.older" + dead), "older");
  journal("outmark.a.commit" + dead + ".2", {{at("outmark.a"), at("outmark.a.older" + dead)}}, true);

  // Live writers: a set halfway through its commit, a new file of another
  // process, one under a number free here, and one of this process.
  Child liveSet(cutCommit({at("outlive.a"), at("outlive.b")}, 1, true));
  Child otherProcess([&](Child& self) {
    KLSafeFile f(at("outproc.avi").c_str(), KLSafeRole::Export);
    std::fputs("frames", f.file());
    self.ready();
    self.waitGo();
    return f.commit() == 1 ? 0 : 1;
  });
  const std::string foreign = "outns.avi.tmp" + dead + ".7.export";
  put(at(foreign), "frames");
  Child otherNamespace([&](Child& self) {
    const KLSafeClaim held(at(foreign));
    self.ready();
    self.waitGo();
    return held.claimed() && std::rename(at(foreign).c_str(), at("outns.avi").c_str()) == 0 ? 0 : 1;
  });
  KLSafeFile mine(at("outself.avi").c_str(), KLSafeRole::Export);
  ASSERT_TRUE(mine.file());
  std::fputs("frames", mine.file());
  const std::vector<std::string> held = listing(dir);

  std::vector<std::string> done;
  KLSafeTidyExports(at("out").c_str(), &done);

  for (const Leftover& l : plain) EXPECT_EQ(bytes(at(l.name)), l.stays ? l.text : "") << l.name;
  for (const std::string& name : held) {
    const bool live = name.rfind("outlive", 0) == 0 || name.rfind("outproc", 0) == 0 ||
                      name.rfind("outns", 0) == 0 || name.rfind("outself", 0) == 0;
    EXPECT_TRUE(!live || fs::exists(at(name))) << name;
  }
  EXPECT_EQ(bytes(at("outcut.a")), "older");
  EXPECT_EQ(bytes(at("outcut.b")), "older");
  EXPECT_EQ(bytes(at("outdone.a")), "new");
  EXPECT_EQ(bytes(at("outdone.b")), "new");
  EXPECT_EQ(bytes(at("outuser.a")), "the user's, since the crash");
  EXPECT_EQ(bytes(at("outuser.b")), "older");
  // A set one of whose own names is a link of this user's into another
  // folder: its journal names where the link leads, and the set is put
  // back there too; the link stays a link.
  EXPECT_TRUE(fs::is_symlink(at("outlink.a")));
  EXPECT_EQ(bytes(elsewhere + "/real.a"), "older");
  EXPECT_EQ(listing(elsewhere), std::vector<std::string>{"real.a"});
  EXPECT_EQ(bytes(at("outlink.b")), "older");
  EXPECT_EQ(bytes(at("outfat.a")), "older");
  EXPECT_EQ(bytes(at("outmark.a")), "the user's, since the crash");

  EXPECT_EQ(liveSet.finish(), 0);
  EXPECT_EQ(otherProcess.finish(), 0);
  EXPECT_EQ(otherNamespace.finish(), 0);
  EXPECT_EQ(mine.commit(), 1);
  for (const char* name : {"outlive.a", "outlive.b", "outproc.avi", "outns.avi", "outself.avi"})
    EXPECT_EQ(bytes(at(name)), std::string(name).rfind("outlive", 0) == 0 ? "new" : "frames") << name;

  // What stays beside: the user's older file of a name the user has since
  // written, which no tidy renames over anything.
  std::vector<std::string> after = {"outcut.a", "outcut.b", "outdone.a", "outdone.b", "outuser.a", "outuser.b",
                                    "outlink.a", "outlink.b", "outlive.a", "outlive.b", "outproc.avi", "outns.avi",
                                    "outself.avi", "outfat.a", "outmark.a"};
  for (const Leftover& l : plain)
    if (l.stays) after.push_back(l.name);
  std::vector<std::string> now = listing(dir);
  const auto aside =
      std::find_if(now.begin(), now.end(), [](const std::string& n) { return n.rfind("outuser.a.older", 0) == 0; });
  ASSERT_NE(aside, now.end());
  EXPECT_EQ(bytes(at(*aside)), "older");
  now.erase(aside);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(now, after);

  // Said: six unfinished files removed (three of the cut-off sets' files
  // that never took their names), three older files put back (one under a
  // name that was left free, one where a link of the set leads), and the
  // older files of the sets done removed; nothing of a writer that still
  // runs.
  std::string all;
  for (const std::string& line : done) all += line + "\n";
  const auto count = [&](const std::string& text) {
    return std::count_if(done.begin(), done.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
  };
  EXPECT_EQ(count("Removed the unfinished file of an export that was cut off:"), 6) << all;
  EXPECT_EQ(count("Put back the older file an export that was cut off had moved aside:"), 3) << all;
  EXPECT_EQ(count("Left a commit journal"), 0) << all;
  EXPECT_EQ(count("Removed the older file a finished export had left aside:"), 3) << all;
  EXPECT_EQ(done.size(), 12u) << all;
  EXPECT_NE(all.find("'" + at("outcut.a") + "'"), std::string::npos) << all;
  for (const char* name : {"outlive", "outproc", "outns", "outself", "out_final", "out0001", "outuser.a"})
    EXPECT_EQ(all.find(at(name)), std::string::npos) << name << "\n" << all;
}

// A single file takes its name by its rename alone: nothing is set aside.
// A set's older files go aside under free names: an older file an earlier
// run left under this process's number neither fails the commit nor is
// taken.
TEST(SafeFile, CommitSetsAsideOnlyForASetAndUnderAFreeName)
{
  for (const size_t count : {size_t(1), size_t(2)}) {
    SCOPED_TRACE(count);
    const std::string dir = folder("safeaside");
    std::vector<std::string> names = {dir + "/a", dir + "/b"};
    names.resize(count);
    for (const std::string& n : names) put(n, "older");
    const std::string earlier = names[0] + ".older" + std::to_string(long(getpid()));
    put(earlier, "an earlier run's");
    static std::vector<std::string> seen;
    static std::string watched;
    seen.clear();
    watched = dir;
    KLSafePlaceCall = [](const char* from, const char* to, unsigned flags) {
      if (seen.empty()) seen = listing(watched);
      return systemPlace(from, to, flags);
    };
    {
      Set set(names);
      EXPECT_EQ(set.commit(), 1) << std::strerror(errno);
    }
    KLSafePlaceCall = systemPlace;
    for (const std::string& n : names) EXPECT_EQ(bytes(n), "new") << n;
    EXPECT_EQ(bytes(earlier), "an earlier run's");
    EXPECT_EQ(entries(dir), count + 1);
    const size_t asides = size_t(std::count_if(seen.begin(), seen.end(), [](const std::string& n) {
      return n.find(".older") != std::string::npos;
    }));
    // The earlier run's file, and each target's older file of a set.
    EXPECT_EQ(asides, count == 1 ? 1u : 3u) << testing::PrintToString(seen);
  }
}

// What a journal may name: only whole paths, each with its older file
// beside it under its name and a mark. Bytes that are anything else, or a
// journal that would move another file, are not read as one.
TEST(SafeFile, AJournalNamesOnlyTargetsAndTheirOlderFilesBesideThem)
{
  KLSafeJournalEntry e;
  e.target = "/films/out.avi";
  e.aside = "/films/out.avi.older12.3";
  e.newDev = 1, e.newIno = 2, e.newSize = 3, e.newTime = 4, e.oldDev = 5, e.oldIno = 6;
  const auto with = [&](auto change) {
    KLSafeJournalEntry c = e;
    change(c);
    return KLSafeJournalText({e, c}, false);
  };
  const std::string good = KLSafeJournalText({e}, true);
  struct Row {
    const char* what;
    std::string text;
    bool read;
  };
  const std::vector<Row> rows = {
      {"a journal", good, true},
      {"a name that was free", with([](auto& c) { c.aside.clear(); }), true},
      {"no target", KLSafeJournalText({}, false), false},
      {"cut short", good.substr(0, good.size() - 1), false},
      {"another mark", "X" + good.substr(1), false},
      {"another state", good.substr(0, 13) + "x" + good.substr(14), false},
      {"a target from the folder it runs in", with([](auto& c) { c.target = "out.avi", c.aside = "out.avi.older1"; }),
       false},
      {"an older file elsewhere", with([](auto& c) { c.aside = "/films/out.avi.older1/../../home/x"; }), false},
      {"another file's older file", with([](auto& c) { c.aside = "/films/other.avi.older1"; }), false},
      {"moved, but nothing aside", with([](auto& c) { c.aside.clear(), c.moved = true; }), false},
      {"a number past its size", good.substr(0, good.size() - 2) + "99999999999999999999999" + '\0', false},
  };
  for (const Row& row : rows) {
    std::vector<KLSafeJournalEntry> read;
    bool done = false;
    EXPECT_EQ(KLSafeJournalRead(row.text, &read, &done), row.read) << row.what;
    if (!row.read) continue;
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read[0].target, e.target);
    EXPECT_EQ(read[0].aside, e.aside);
    EXPECT_EQ(read[0].newTime, e.newTime);
    EXPECT_EQ(read[0].oldIno, e.oldIno);
    EXPECT_EQ(done, row.text == good) << row.what;
  }
}

// A file closed to the disk stays beside its target until committed.
TEST(SafeFile, ClosedFileTakesItsNameOnlyAtTheCommit)
{
  const std::string dir = folder("safeclose");
  const std::string target = dir + "/t";
  put(target, "older");
  KLSafeFile f(target.c_str());
  ASSERT_TRUE(f.file());
  std::fputs("new", f.file());
  EXPECT_EQ(f.close(), 1);
  EXPECT_EQ(bytes(target), "older");
  EXPECT_EQ(bytes(f.tempName()), "new");
  EXPECT_EQ(f.commit(), 1);
  EXPECT_EQ(bytes(target), "new");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(SafeFile, AFolderIsNeverReplaced)
{
  const std::string dir = folder("safedir");
  fs::create_directory(dir + "/out.avi");
  errno = 0;
  KLSafeFile f((dir + "/out.avi").c_str());
  EXPECT_FALSE(f.file());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(f.commit(), 0);
  EXPECT_TRUE(fs::is_directory(dir + "/out.avi"));
  EXPECT_EQ(entries(dir), 1u);
}

namespace {

// A claim as a share shows it: the file system's type, the mount table and
// the lock's answer are the test's.
unsigned long g_fsType = 0;
int g_lockError = 0;
int typedStatfs(int fd, struct statfs* st)
{
  const int r = ::fstatfs(fd, st);
  st->f_type = decltype(st->f_type)(g_fsType);
  return r;
}
int answeredLock(int fd, struct flock* lock)
{
  if (!g_lockError) return fcntl(fd, F_OFD_SETLK, lock);
  errno = g_lockError;
  return -1;
}

} // namespace

namespace {

// A media writer of the table below: a take (one file, committed alone),
// an export of one file, or an export of a set ("<name>" and its ".idx").
enum class Writer { Take, Export, ExportSet };

struct Began {
  std::vector<std::unique_ptr<KLSafeFile>> files;
  Began(Writer w, const std::string& target, const std::string& text)
  {
    const KLSafeRole role = w == Writer::Take ? KLSafeRole::Take : KLSafeRole::Export;
    for (const std::string& name : w == Writer::ExportSet ? std::vector<std::string>{target, target + ".idx"}
                                                          : std::vector<std::string>{target}) {
      files.push_back(std::make_unique<KLSafeFile>(name.c_str(), role));
      if (files.back()->file()) std::fputs(text.c_str(), files.back()->file());
    }
  }
  int commit(Writer w)
  {
    if (w == Writer::Take) return files[0]->commit();
    std::vector<KLSafeFile*> all;
    for (const auto& f : files) all.push_back(f.get());
    return KLSafeCommitAll(all.data(), all.size());
  }
};

} // namespace

// Two writers of one name, both begun before either ends, in every order,
// with the name free or holding an older file the user agreed to replace:
// the first to end takes the name, the second keeps its file beside it and
// says where; nothing either wrote is lost, nothing else is left.
TEST(SafeFile, AMediaFileNeverReplacesAFileThatTookItsNameMeanwhile)
{
  const Writer kinds[] = {Writer::Take, Writer::Export, Writer::ExportSet};
  for (const Writer first : kinds)
    for (const Writer second : kinds)
      for (const bool older : {false, true}) {
        if (first == Writer::Take && second == Writer::Take) continue;
        SCOPED_TRACE(testing::Message() << int(first) << " then " << int(second)
                                        << (older ? ", over an older file" : ""));
        const std::string dir = folder("safekeep");
        const std::string target = dir + "/same.avi", beside = dir + "/same (2).avi";
        std::vector<std::string> expected = {"same (2).avi", "same.avi"};
        if (older) put(target, "older");
        // A file of another writer that earlier went beside the name too.
        put(beside, "an earlier one");
        expected.push_back("same (3).avi");
        Began a(first, target, "first"), b(second, target, "second");
        for (const Began* w : {&a, &b})
          for (const auto& f : w->files) ASSERT_TRUE(f->file());
        ASSERT_EQ(a.commit(first), 1);
        // Beside the name: the target does not hold it, yet it is finished.
        ASSERT_EQ(b.commit(second), 0);
        EXPECT_TRUE(b.files[0]->placement().finished());
        EXPECT_EQ(bytes(target), "first");
        EXPECT_EQ(a.files[0]->placed(), target);
        EXPECT_FALSE(a.files[0]->placedBeside());
        EXPECT_EQ(bytes(beside), "an earlier one");
        EXPECT_EQ(b.files[0]->placed(), dir + "/same (3).avi");
        EXPECT_TRUE(b.files[0]->placedBeside());
        EXPECT_EQ(bytes(dir + "/same (3).avi"), "second");
        // A set stays one: its every file under the same count.
        if (first == Writer::ExportSet) {
          EXPECT_EQ(bytes(target + ".idx"), "first");
          expected.push_back("same.avi.idx");
        }
        if (second == Writer::ExportSet) {
          const std::string idx = "same.avi (3).idx";
          EXPECT_EQ(b.files[1]->placed(), dir + "/" + idx);
          EXPECT_EQ(bytes(dir + "/" + idx), "second");
          expected.push_back(idx);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(dir), expected);
      }
}

// Files that the last writer owns (settings, a project saved over itself)
// still replace whatever took their name meanwhile.
TEST(SafeFile, ASettingsFileStillReplacesWhatTookItsName)
{
  const std::string dir = folder("safelast");
  const std::string target = dir + "/settings.cfg";
  KLSafeFile f(target.c_str());
  ASSERT_TRUE(f.file());
  std::fputs("new", f.file());
  put(target, "another's");
  EXPECT_EQ(f.commit(), 1);
  EXPECT_EQ(bytes(target), "new");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"settings.cfg"});
}

namespace {

// Set B's commit runs between set A's first and second rename.
std::function<void()> g_between;
int interruptedRename(const char* from, const char* to, unsigned flags)
{
  const int r = systemPlace(from, to, flags);
  if (std::function<void()> between = std::exchange(g_between, nullptr)) between();
  return r;
}

} // namespace

// A free lock proves a writer gone only where the file system carries it to
// every machine that mounts it: local file systems, NFS and CIFS with their
// own locks. FUSE shares, NFS with local locks, CIFS without byte-range
// locks and a file system that keeps no locks at all cannot say; a claim
// there takes nothing, and a writer at work here is still told apart.
TEST(SafeFile, AClaimCannotSayWhereTheLockStaysOnOneMachine)
{
  const std::string dir = folder("safeshare");
  const std::string file = dir + "/take.avi.tmp" + deadPid() + ".1", table = dir + "/mountinfo";
  put(file, "frames");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const std::string here = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const std::string other = std::to_string(major(st.st_dev) + 1) + ":0";
  // A mount table line of the file's device (or another), as the kernel writes it.
  const auto line = [](const std::string& dev, const std::string& type, const std::string& options) {
    return "41 27 " + dev + " / /mnt/share\\040one rw,relatime shared:7 - " + type + " server:/x " + options + "\n";
  };
  constexpr unsigned long ext4 = 0xEF53, tmpfs = 0x01021994, fuse = 0x65735546, nfs = 0x6969, cifs = 0xFF534D42,
                          smb2 = 0xFE534D42, smb = 0x517B;
  const struct {
    const char* what;
    unsigned long type;
    std::string table; // empty: no table can be read
    int lockError;
    bool trusted;
  } cases[] = {
      {"ext4", ext4, "", 0, true},
      {"tmpfs", tmpfs, "", 0, true},
      {"sshfs", fuse, line(here, "fuse.sshfs", "rw,user_id=0"), 0, false},
      {"bindfs", fuse, line(here, "fuse", "rw,user_id=0,default_permissions"), 0, false},
      {"a disk of this machine through FUSE", fuse, line(here, "fuseblk", "rw,user_id=0"), 0, true},
      {"NFSv4", nfs, line(here, "nfs4", "rw,vers=4.2,hard,local_lock=none,addr=10.0.0.2"), 0, true},
      {"NFSv3 with its lock manager", nfs, line(here, "nfs", "rw,vers=3,local_lock=none,addr=10.0.0.2"), 0, true},
      {"NFS nolock", nfs, line(here, "nfs", "rw,vers=3,nolock,local_lock=all,addr=10.0.0.2"), 0, false},
      {"NFS local_lock=all", nfs, line(here, "nfs4", "rw,vers=4.1,local_lock=all"), 0, false},
      {"NFS local_lock=posix", nfs, line(here, "nfs", "rw,vers=3,local_lock=posix"), 0, false},
      // Only flock() locks stay here: a writer's lock is a byte-range one.
      {"NFS local_lock=flock", nfs, line(here, "nfs", "rw,vers=3,local_lock=flock"), 0, true},
      {"NFS mounted twice, once nolock", nfs,
       line(here, "nfs", "rw,vers=3,local_lock=none") + line(other, "nfs", "rw,nolock") +
           line(here, "nfs", "rw,vers=3,nolock"),
       0, false},
      {"NFS whose mount is not listed", nfs, line(other, "nfs4", "rw,vers=4.2,local_lock=none"), 0, false},
      {"NFS without a mount table", nfs, "", 0, false},
      {"CIFS", cifs, line(here, "cifs", "rw,vers=3.0,cache=strict"), 0, true},
      {"CIFS nobrl", cifs, line(here, "cifs", "rw,vers=3.0,nobrl"), 0, false},
      {"SMB2 nobrl", smb2, line(here, "smb3", "rw,nobrl"), 0, false},
      {"the old smbfs", smb, line(here, "smbfs", "rw"), 0, false},
      {"no locks: ENOLCK", ext4, "", ENOLCK, false},
      {"no locks: EOPNOTSUPP", ext4, "", EOPNOTSUPP, false},
      {"no locks: EINVAL", ext4, "", EINVAL, false},
  };
  const tavtest::ClaimCallsKept kept;
  KLSafeSystem().statfs = typedStatfs;
  KLSafeSystem().lock = answeredLock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_fsType = c.type;
    g_lockError = c.lockError;
    fs::remove(table);
    if (!c.table.empty()) put(table, c.table);
    KLSafeSystem().mountTable = table.c_str();
    {
      const KLSafeClaim claim(file);
      EXPECT_EQ(claim.claimed(), c.trusted);
      EXPECT_EQ(claim.cannotSay(), !c.trusted);
      EXPECT_EQ(claim.fd() >= 0, c.trusted);
    }
    // A writer at work here is seen on any share: its file is held, not
    // "cannot say".
    if (c.lockError) continue;
    KLSafeFile writer((dir + "/live.avi").c_str());
    ASSERT_TRUE(writer.file());
    const KLSafeClaim held(writer.tempName());
    EXPECT_FALSE(held.claimed());
    EXPECT_FALSE(held.cannotSay());
  }
  EXPECT_EQ(bytes(file), "frames");
}

// The kernel's mount table, read as it writes it: escapes undone, tags
// before the separator skipped, both sets of options kept; a line that is
// not a mount is no mount.
TEST(SafeFile, TheMountTableIsReadAsTheKernelWritesIt)
{
  const std::vector<KLMountEntry> mounts = KLMountTableRead(
      "36 35 98:0 /mnt1 /mnt/my\\040share rw,noatime master:1 shared:2 - nfs4 srv:/x\\134y rw,vers=4.2,local_lock=none\n"
      "37 35 0:41 / /b rw - fuse.sshfs u@h: rw,user_id=0\n"
      "garbage line\n"
      "38 35 0:4x / /c rw - ext4 /dev/sda rw\n"
      "39 35 8:1 / /d rw shared:3\n"
      "40 35 8:2 / /e\\ rw - ext4 /dev/sdb\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].major, 98u);
  EXPECT_EQ(mounts[0].minor, 0u);
  EXPECT_EQ(mounts[0].point, "/mnt/my share");
  EXPECT_EQ(mounts[0].type, "nfs4");
  EXPECT_EQ(mounts[0].options, (std::vector<std::string>{"rw", "noatime", "rw", "vers=4.2", "local_lock=none"}));
  EXPECT_EQ(mounts[1].point, "/b");
  EXPECT_EQ(mounts[1].type, "fuse.sshfs");
  EXPECT_EQ(mounts[1].minor, 41u);
}

// Two commits of one set of names at once: the second waits for the first
// (here longer than it may), so the names hold one whole set, and the one
// that did not place its files says so.
TEST(SafeFile, TwoSetCommitsOfOneNameNeverLeaveAMixedSet)
{
  const std::string dir = folder("safetwosets");
  const std::vector<std::string> names = {dir + "/export.mpg", dir + "/export.idx"};
  for (const std::string& n : names) put(n, "older");
  Set a(names), b(names);
  for (Set* s : {&a, &b})
    for (const auto& f : s->files) {
      ASSERT_TRUE(f->file());
      std::fputs(s == &a ? " A" : " B", f->file());
    }
  const int waited = KLSafeCommitWaitMs;
  KLSafeCommitWaitMs = 50;
  int second = -1, secondErr = 0;
  std::string report;
  g_between = [&] {
    second = b.commit(&report);
    secondErr = errno;
  };
  KLSafePlaceCall = interruptedRename;
  const int first = a.commit();
  KLSafePlaceCall = systemPlace;
  KLSafeCommitWaitMs = waited;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(secondErr, EWOULDBLOCK);
  EXPECT_FALSE(report.empty());
  for (const std::string& n : names) EXPECT_EQ(bytes(n), "new A") << n;
}

// A commit journal in a shared export folder that this user's tidy did not
// write: another user's, or one naming files outside the folder (by an
// absolute path, by "..", through a link). In progress or done, the files
// it names stay as they are, the journal stays, and the user is told.
TEST(SafeFile, TidyLeavesAJournalOfAnotherUserOrOfAnotherFolder)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  enum Journal { OtherUsersHere, OtherUsersElsewhere, OwnElsewhere, OwnUpAndOver, OwnThroughALink };
  for (const Journal journal : {OtherUsersHere, OtherUsersElsewhere, OwnElsewhere, OwnUpAndOver, OwnThroughALink})
    for (const bool done : {false, true}) {
      SCOPED_TRACE(testing::Message() << journal << (done ? " done" : " in progress"));
      const std::string shared = folder("safeshared"), home = folder("safeuser");
      ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
      const std::string files = journal == OtherUsersHere ? shared : home;
      fs::create_symlink(home, shared + "/link");
      const std::string named = journal == OwnUpAndOver      ? shared + "/../safeuser"
                                : journal == OwnThroughALink ? shared + "/link"
                                                             : files;
      // As a cut-off commit would have left them: the new file placed, the
      // older one aside; and a name whose older file went aside.
      put(files + "/notes.txt", "the user's notes");
      put(files + "/notes.txt.older1", "an older version");
      put(files + "/photo.jpg.older", "a photo");
      struct stat notes {}, older {}, photo {};
      ASSERT_EQ(lstat((files + "/notes.txt").c_str(), &notes), 0);
      ASSERT_EQ(lstat((files + "/notes.txt.older1").c_str(), &older), 0);
      ASSERT_EQ(lstat((files + "/photo.jpg.older").c_str(), &photo), 0);
      KLSafeJournalEntry n, p;
      n.target = named + "/notes.txt", n.aside = named + "/notes.txt.older1";
      n.newDev = notes.st_dev, n.newIno = notes.st_ino, n.newSize = (unsigned long long)notes.st_size;
      n.newTime = (unsigned long long)notes.st_mtim.tv_sec * 1000000000ull + (unsigned long long)notes.st_mtim.tv_nsec;
      n.oldDev = older.st_dev, n.oldIno = older.st_ino;
      p.target = named + "/photo.jpg", p.aside = named + "/photo.jpg.older", p.moved = true;
      p.oldDev = photo.st_dev, p.oldIno = photo.st_ino;
      const std::string journalFile = shared + "/export.mpg.commit" + deadPid() + ".1";
      put(journalFile, KLSafeJournalText({n, p}, done));
      if (journal == OtherUsersHere || journal == OtherUsersElsewhere) {
        ASSERT_EQ(chown(journalFile.c_str(), 65534, 65534), 0);
      }
      std::vector<std::string> told;
      KLSafeTidyExports((shared + "/export").c_str(), &told);
      EXPECT_EQ(bytes(files + "/notes.txt"), "the user's notes");
      EXPECT_EQ(bytes(files + "/notes.txt.older1"), "an older version");
      EXPECT_EQ(bytes(files + "/photo.jpg.older"), "a photo");
      EXPECT_FALSE(fs::exists(files + "/photo.jpg"));
      EXPECT_TRUE(fs::exists(journalFile));
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(journalFile), std::string::npos) << told[0];
    }
}

namespace {

// The writer's placing steps and looks as a test changes them, put back at
// the end of a case.
struct PlaceCallsKept {
  int (*const place)(const char*, const char*, unsigned) = KLSafePlaceCall;
  int (*const look)(const char*, struct stat*) = KLSafeLstatCall;
  const int wait = KLSafeCommitWaitMs;
  ~PlaceCallsKept()
  {
    KLSafePlaceCall = place;
    KLSafeLstatCall = look;
    KLSafeCommitWaitMs = wait;
  }
};

int realPlace(const char* from, const char* to, unsigned flags)
{
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// Every placing step fails with this error, or only the first.
int g_placeError = 0;
bool g_failOnlyFirst = false;
int failingPlace(const char* from, const char* to, unsigned flags)
{
  if (g_placeError) {
    errno = g_placeError;
    if (g_failOnlyFirst) g_placeError = 0;
    return -1;
  }
  return realPlace(from, to, flags);
}

// A look at the name itself fails (a folder gone unreadable, a share that
// stopped answering): the new file's own looks still answer.
std::string g_unlookable;
int failingLook(const char* path, struct stat* st)
{
  if (g_unlookable == path) {
    errno = EIO;
    return -1;
  }
  return ::lstat(path, st);
}

} // namespace

// A take or an export set whose commit cannot finish: its folder held by
// another program's flock or by another process's set commit whose renames
// are slow, longer than any wait; a placing step that fails once or always;
// a look at the name that fails. The new file's bytes are in the folder
// afterwards, where placement() says (and says why), and the tidy of the
// next export there leaves them.
TEST(SafeFile, AFinishedTakeOrExportIsKeptWhateverItsCommitMeets)
{
  if (tavRaceChecked) GTEST_SKIP() << "a forked committer starts threads the race checker cannot follow";
  enum Fault { OtherProgramsFlock, OtherSlowCommit, StepFailsOnce, EveryStepFails, LookFails };
  const char* const faults[] = {"flock", "slow commit", "a step fails once", "every step fails", "look fails"};
  for (const Writer writer : {Writer::Take, Writer::ExportSet})
    for (const Fault fault : {OtherProgramsFlock, OtherSlowCommit, StepFailsOnce, EveryStepFails, LookFails})
      for (const bool older : {false, true}) {
        SCOPED_TRACE(testing::Message() << (writer == Writer::Take ? "take, " : "export set, ") << faults[fault]
                                        << (older ? ", over an older file" : ""));
        const std::string dir = folder("safebusy");
        const std::string target = dir + "/take.avi";
        if (older) put(target, "older");
        const PlaceCallsKept kept;
        KLSafeCommitWaitMs = 100;
        // Forked before this process starts the writers' threads.
        std::unique_ptr<Child> other;
        if (fault == OtherSlowCommit) {
          // Another export's set in the same folder, held at its first
          // rename until this commit is over.
          other = std::make_unique<Child>(cutCommit({dir + "/other.mpg", dir + "/other.idx"}, 1, true));
        }
        Began began(writer, target, "the take's frames");
        for (const auto& f : began.files) ASSERT_TRUE(f->file());
        int holder = -1;
        if (fault == OtherProgramsFlock) {
          holder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_EQ(flock(holder, LOCK_EX), 0);
        } else if (fault == LookFails) {
          g_unlookable = target;
          KLSafeLstatCall = failingLook;
        } else if (fault != OtherSlowCommit) {
          g_placeError = EIO;
          g_failOnlyFirst = fault == StepFailsOnce;
          KLSafePlaceCall = failingPlace;
        }
        errno = 0;
        const int result = began.commit(writer);
        const int err = errno;
        KLSafePlaceCall = realPlace;
        KLSafeLstatCall = ::lstat;
        g_placeError = 0;
        if (holder >= 0) close(holder);
        if (other) {
          EXPECT_EQ(other->finish(), 0);
        }

        // A single file never waits for the folder: it takes its name.
        const bool waits = fault == OtherProgramsFlock || fault == OtherSlowCommit;
        const KLSafeWhere where = waits ? (writer == Writer::Take ? KLSafeWhere::Target : KLSafeWhere::BesideBusy)
                                  : fault == EveryStepFails ? KLSafeWhere::Temporary
                                                            : KLSafeWhere::BesideFailed;
        EXPECT_EQ(result, where == KLSafeWhere::Target ? 1 : 0);
        if (where != KLSafeWhere::Target) {
          EXPECT_NE(err, 0);
        }
        for (const auto& f : began.files) {
          const KLSafePlacement& p = f->placement();
          EXPECT_EQ(p.where, where) << p.path;
          EXPECT_EQ(bytes(p.path), "the take's frames") << p.path;
          EXPECT_EQ(p.path == f->target(), where == KLSafeWhere::Target) << p.path;
          // Told: where, and why there.
          if (where != KLSafeWhere::Target) {
            EXPECT_NE(KLSafePlacementText(p).find(p.path), std::string::npos) << KLSafePlacementText(p);
          }
        }
        if (older && where != KLSafeWhere::Target) {
          EXPECT_EQ(bytes(target), "older");
        }
        // Another program's files stay as they are, and its commit ended.
        if (fault == OtherSlowCommit) {
          EXPECT_EQ(bytes(dir + "/other.mpg"), "new");
          EXPECT_EQ(bytes(dir + "/other.idx"), "new");
        }
        const std::vector<std::string> before = listing(dir);
        began.files.clear();
        std::vector<std::string> done;
        KLSafeTidyExports((dir + "/take").c_str(), &done);
        EXPECT_EQ(listing(dir), before) << testing::PrintToString(done);
      }
}

// Ways another program puts its file under the name while a take or an
// export runs, with the name free or holding the file the user agreed to
// replace: written over in place with its size and time set back as they
// were, truncated and written (a copy over it), removed and written anew
// (the same inode number where the file system gives it again), renamed
// over it. That program's file is there afterwards, byte for byte, and the
// take or export is beside it, said so.
TEST(SafeFile, AFileAnotherProgramPutUnderTheNameIsNeverTakenForTheAgreedOne)
{
  enum Way { InPlaceTimeKept, TruncatedAndWritten, RemovedAndWrittenAnew, RenamedOver };
  const char* const ways[] = {"in place, time kept", "truncated and written", "removed and written anew",
                              "renamed over"};
  for (const Writer writer : {Writer::Take, Writer::Export, Writer::ExportSet})
    for (const Way way : {InPlaceTimeKept, TruncatedAndWritten, RemovedAndWrittenAnew, RenamedOver})
      for (const bool older : {false, true}) {
        // Without a file there, in place is the same as written anew.
        if (!older && (way == InPlaceTimeKept || way == TruncatedAndWritten)) continue;
        SCOPED_TRACE(testing::Message() << int(writer) << ", " << ways[way] << (older ? ", over an older file" : ""));
        const std::string dir = folder("safeother");
        const std::string target = dir + "/same.avi";
        const std::string others = "OTHER"; // as long as "older"
        if (older) put(target, "older");
        struct stat was {};
        lstat(target.c_str(), &was);
        Began began(writer, target, "the export");
        for (const auto& f : began.files) ASSERT_TRUE(f->file());
        switch (way) {
        case InPlaceTimeKept: {
          const int fd = open(target.c_str(), O_WRONLY);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(pwrite(fd, others.data(), others.size(), 0), ssize_t(others.size()));
          const struct timespec times[2] = {was.st_atim, was.st_mtim};
          ASSERT_EQ(futimens(fd, times), 0);
          close(fd);
          break;
        }
        case TruncatedAndWritten:
          put(target, others);
          break;
        case RemovedAndWrittenAnew:
          // Freed and made again at once, as a program that removes the name
          // first does: the file system often gives the inode number again.
          for (int k = 0; k < 20; ++k) {
            fs::remove(target);
            put(target, others);
            struct stat now {};
            lstat(target.c_str(), &now);
            if (!older || now.st_ino == was.st_ino) break;
          }
          break;
        case RenamedOver:
          put(dir + "/download.part", others);
          ASSERT_EQ(rename((dir + "/download.part").c_str(), target.c_str()), 0);
          break;
        }
        EXPECT_EQ(began.commit(writer), 0);
        EXPECT_EQ(bytes(target), others);
        for (const auto& f : began.files) {
          EXPECT_EQ(f->placement().where, KLSafeWhere::BesideTaken);
          EXPECT_TRUE(f->placedBeside());
          EXPECT_EQ(bytes(f->placed()), "the export") << f->placed();
          EXPECT_NE(KLSafePlacementText(f->placement()).find(f->placed()), std::string::npos);
        }
      }
}

namespace {

// Another program's file takes the name of the set's `g_racedName` just
// before the writer's step that would place a file there.
std::string g_racedName;
int racingPlace(const char* from, const char* to, unsigned flags)
{
  if (flags && g_racedName == to) {
    put(g_racedName, "another program's");
    g_racedName.clear();
  }
  return realPlace(from, to, flags);
}

} // namespace

// A set's commit whose names were checked, one of which another program's
// file takes between the check and its step: that file is there afterwards,
// the set's other names are as they were, and the set is kept whole beside
// its names under one count, said so.
TEST(SafeFile, ASetNeverReplacesAFileThatTookANameAfterItsCheck)
{
  for (const size_t raced : {size_t(0), size_t(1)})
    for (const bool older : {false, true}) {
      SCOPED_TRACE(testing::Message() << "name " << raced << (older ? ", over older files" : ""));
      const std::string dir = folder("safesetrace");
      // The set of the table's writer: "<name>" and "<name>.idx".
      const std::vector<std::string> targets = {dir + "/film.mpg", dir + "/film.mpg.idx"};
      if (older)
        for (const std::string& n : targets) put(n, "older");
      const PlaceCallsKept kept;
      Began began(Writer::ExportSet, targets[0], "new");
      g_racedName = targets[raced];
      KLSafePlaceCall = racingPlace;
      std::string report;
      std::vector<KLSafeFile*> all = {began.files[0].get(), began.files[1].get()};
      const int result = KLSafeCommitAll(all.data(), all.size(), &report);
      KLSafePlaceCall = realPlace;
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(g_racedName.empty()) << "the step never came";
      EXPECT_EQ(bytes(targets[raced]), "another program's");
      EXPECT_EQ(bytes(targets[1 - raced]), older ? "older" : "");
      EXPECT_EQ(fs::exists(targets[1 - raced]), older);
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(began.files[k]->placement().where, KLSafeWhere::BesideTaken);
        EXPECT_EQ(bytes(began.files[k]->placed()), "new") << began.files[k]->placed();
      }
      EXPECT_EQ(began.files[0]->placed(), dir + "/film (2).mpg");
      EXPECT_EQ(began.files[1]->placed(), dir + "/film.mpg (2).idx");
      // Nothing else is left beside: no older file's second name, no journal.
      std::vector<std::string> expected = {"film (2).mpg", "film.mpg (2).idx", fs::path(targets[raced]).filename()};
      if (older) expected.push_back(fs::path(targets[1 - raced]).filename());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listing(dir), expected);
    }
}

// A writer's new file's name, made and read by one type; a name of another
// form is none.
TEST(SafeFile, ATemporaryNameIsMadeAndReadByOneType)
{
  for (const KLSafeMark mark : {KLSafeMark::Plain, KLSafeMark::Export, KLSafeMark::Recovery}) {
    const KLSafeTempName name{"/films/take 1.avi", 4242, 17, mark};
    KLSafeTempName read;
    ASSERT_TRUE(KLSafeTempName::read(name.text(), &read)) << name.text();
    EXPECT_EQ(read.target, name.target);
    EXPECT_EQ(read.process, 4242);
    EXPECT_EQ(read.count, 17u);
    EXPECT_EQ(read.mark, mark);
  }
  for (const char* none : {"take.avi", "take.avi.tmp.1", "take.avi.tmp12.", "take.avi.tmp12.x", ".tmp1.2",
                           "/films/.tmp1.2", "take.avi.tmp12345678901.1", "take.avi.older12"})
    EXPECT_FALSE(KLSafeTempName::read(none, nullptr)) << none;
  // An export's new file, also one that a writer of an earlier version
  // replaced beside it (its own new name after the export's); no other.
  const std::pair<const char*, bool> exports[] = {
      {"out.avi.tmp12.3.export", true},        {"out.avi.tmp12.3.export.tmp12.4", true},
      {"out.avi.tmp12.3", false},              {"out.avi.tmp12.3.recover", false},
      {"out.avi.tmp12.3.recover.tmp12.4", false}, {"out.avi.tmp12.3.export.tmp12.4.recover", false},
      {"out.export.tmp12.3", false},           {"out.avi.tmp12.3.export.tmp12.4.tmp12.5", false},
  };
  for (const auto& [name, ofExport] : exports) {
    KLSafeTempName read;
    ASSERT_TRUE(KLSafeTempName::read(name, &read)) << name;
    EXPECT_EQ(read.ofExport(), ofExport) << name;
  }
}

// Each role's policy as seen from outside: the mark its new file's name
// carries, what its commit does where another program's file took the name
// meanwhile (a document and a recovery replace it; a take and an export go
// beside it), and what a commit whose every step fails leaves (a take and
// an export keep their bytes where placement() says, which no later tidy
// removes; a document and a recovery leave no new file and the older one
// as it was).
TEST(SafeFile, EachRoleNamesPlacesAndKeepsAsItsPolicySays)
{
  struct Role {
    KLSafeRole role;
    const char* name;
    KLSafeMark mark;
    bool keepsOthers;
  };
  const Role roles[] = {
      {KLSafeRole::Document, "document", KLSafeMark::Plain, false},
      {KLSafeRole::Take, "take", KLSafeMark::Plain, true},
      {KLSafeRole::Export, "export", KLSafeMark::Export, true},
      {KLSafeRole::Recovery, "recovery", KLSafeMark::Recovery, false},
  };
  enum Meets { NameAsBegun, NameTaken, EveryStepFails };
  const char* const meetings[] = {"the name as begun", "the name taken meanwhile", "every step failing"};
  for (const Role& r : roles)
    for (const Meets meets : {NameAsBegun, NameTaken, EveryStepFails}) {
      SCOPED_TRACE(testing::Message() << r.name << ", " << meetings[meets]);
      const std::string dir = folder("saferole");
      const std::string target = dir + "/clip.avi", beside = dir + "/clip (2).avi";
      put(target, "older");
      const PlaceCallsKept kept;
      int result = -1, err = 0;
      KLSafePlacement placed;
      std::string temp;
      {
        KLSafeFile f(target.c_str(), r.role);
        ASSERT_TRUE(f.file());
        std::fputs("new", f.file());
        temp = f.tempName();
        KLSafeTempName name;
        ASSERT_TRUE(KLSafeTempName::read(temp, &name)) << temp;
        EXPECT_EQ(name.target, target);
        EXPECT_EQ(name.process, (long long)getpid());
        EXPECT_EQ(name.mark, r.mark);
        EXPECT_EQ(name.ofExport(), r.role == KLSafeRole::Export);
        if (meets == NameTaken) {
          fs::remove(target);
          put(target, "the other program's");
        }
        if (meets == EveryStepFails) {
          g_placeError = EIO;
          g_failOnlyFirst = false;
          KLSafePlaceCall = failingPlace;
        }
        errno = 0;
        result = f.commit();
        err = errno;
        KLSafePlaceCall = realPlace;
        g_placeError = 0;
        placed = f.placement();
      }

      if (meets != EveryStepFails) {
        const bool goesBeside = meets == NameTaken && r.keepsOthers;
        // 1 only when the target holds the new file.
        EXPECT_EQ(result, goesBeside ? 0 : 1);
        EXPECT_TRUE(placed.finished());
        EXPECT_EQ(placed.where, goesBeside ? KLSafeWhere::BesideTaken : KLSafeWhere::Target);
        EXPECT_EQ(placed.path, goesBeside ? beside : target);
        EXPECT_EQ(bytes(target), goesBeside ? "the other program's" : "new");
        if (goesBeside) {
          EXPECT_EQ(bytes(beside), "new");
          EXPECT_NE(KLSafePlacementText(placed).find(beside), std::string::npos) << KLSafePlacementText(placed);
        }
        const std::vector<std::string> names = goesBeside ? std::vector<std::string>{"clip (2).avi", "clip.avi"}
                                                          : std::vector<std::string>{"clip.avi"};
        EXPECT_EQ(listing(dir), names);
        continue;
      }
      EXPECT_EQ(result, 0);
      EXPECT_EQ(err, EIO);
      EXPECT_EQ(bytes(target), "older");
      if (!r.keepsOthers) {
        EXPECT_EQ(placed.where, KLSafeWhere::Nowhere);
        EXPECT_EQ(listing(dir), std::vector<std::string>{"clip.avi"});
        continue;
      }
      // Kept under its own new name, said where, and left by the tidy of
      // the next export there.
      EXPECT_EQ(placed.where, KLSafeWhere::Temporary);
      EXPECT_EQ(placed.path, temp);
      EXPECT_EQ(bytes(temp), "new");
      EXPECT_NE(KLSafePlacementText(placed).find(temp), std::string::npos) << KLSafePlacementText(placed);
      const std::vector<std::string> before = listing(dir);
      EXPECT_EQ(before.size(), 2u);
      KLSafeTidyExports((dir + "/clip").c_str(), nullptr);
      EXPECT_EQ(listing(dir), before);
    }
}

// A frame of a failed sequence export goes from where its writer placed it,
// and the older file it replaced comes back under its name, never over a
// file another program saved there meanwhile: that one stays, and the older
// file stays aside.
TEST(SafeFile, PuttingBackAnOlderFileNeverReplacesAnotherFile)
{
  enum Meets { NameFree, FrameKeptBeside, FrameReplacedByAnother };
  const char* const meetings[] = {"the frame under its name", "the frame kept beside", "the frame replaced meanwhile"};
  for (const Meets meets : {NameFree, FrameKeptBeside, FrameReplacedByAnother}) {
    SCOPED_TRACE(meetings[meets]);
    const std::string dir = folder("safeputback1");
    const std::string name = dir + "/frame0001.png", besideName = dir + "/frame0001 (2).png";
    put(name, "older");
    std::string aside;
    ASSERT_EQ(KLSafeSetAside(name.c_str(), &aside), 1);
    KLSafePlacement placed;
    {
      KLSafeFile frame(name.c_str(), KLSafeRole::Export);
      ASSERT_TRUE(frame.file());
      std::fputs("the frame", frame.file());
      // Another program's file takes the name while the frame is written.
      if (meets == FrameKeptBeside) put(name, "another program's");
      frame.commit();
      placed = frame.placement();
    }
    EXPECT_EQ(placed.path, meets == FrameKeptBeside ? besideName : name);
    if (meets == FrameReplacedByAnother) {
      fs::remove(name);
      put(name, "another program's");
    }
    const bool othersThere = meets != NameFree;
    EXPECT_EQ(KLSafePutBack(aside.c_str(), name.c_str(), &placed), othersThere ? 0 : 1);
    EXPECT_EQ(bytes(name), othersThere ? "another program's" : "older");
    EXPECT_EQ(bytes(aside), othersThere ? "older" : "");
    EXPECT_EQ(fs::exists(aside), othersThere);
    EXPECT_FALSE(fs::exists(besideName));
  }
}
