// The one safe writer: files that arrive together or not at all, new files
// that never take a name without a commit, and a folder it never replaces.
#include "safefile/klsafefile.h"
#include "safefile/klsafefile_seam.h"
#include "filesizelimit.h"
#include "filetext.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
  explicit Set(const std::vector<std::string>& names)
  {
    for (const std::string& n : names) {
      files.push_back(std::make_unique<KLSafeFile>(n.c_str()));
      all.push_back(files.back().get());
      if (files.back()->file()) std::fputs("new", files.back()->file());
    }
  }
  int commit(std::string* report = nullptr) { return KLSafeCommitAll(all.data(), all.size(), report); }
};

int g_renames = 0;
int g_failAt[2] = {0, 0};
int countedRename(const char* from, const char* to)
{
  ++g_renames;
  if (g_renames == g_failAt[0] || g_renames == g_failAt[1]) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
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
  KLSafeRenameCall = countedRename;
  {
    Set set(names);
    EXPECT_EQ(set.commit(&report), 0);
  }
  KLSafeRenameCall = ::rename;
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

// What exports cut off with their process left: their marked new files go,
// the older files they moved aside take their names back, and each is said.
// A capture's new file (no export mark), the files of a process that still
// runs, of this process, and of another export's stem stay.
TEST(SafeFile, TidyExportsTouchesOnlyWhatDeadExportsLeft)
{
  const std::string dir = folder("safetidy");
  const std::string dead = deadPid(), live = std::to_string(long(getppid())), self = std::to_string(long(getpid()));
  const std::vector<std::pair<std::string, std::string>> before = {
      {"out.avi.tmp" + dead + ".3.export", "unfinished"},
      {"out.avi.tmp" + dead + ".3.export.tmp" + dead + ".4", "unfinished"},
      {"out0001.png", "cut off"},
      {"out0001.png.older" + dead, "user's 1"},
      {"out0002.png.older" + dead, "user's 2"},
      {"out.avi.tmp" + dead + ".0", "take"},
      {"out.avi.tmp" + live + ".1.export", "running"},
      {"out.avi.tmp" + self + ".2.export", "ours"},
      {"out0003.png.older" + live, "running"},
      {"other0001.png.older" + dead, "another stem"},
  };
  for (const auto& [name, text] : before) put(dir + "/" + name, text);
  std::vector<std::string> done;
  KLSafeTidyExports((dir + "/out").c_str(), &done);
  std::vector<std::string> after = {"other0001.png.older" + dead, "out.avi.tmp" + dead + ".0",
                                    "out.avi.tmp" + live + ".1.export", "out.avi.tmp" + self + ".2.export",
                                    "out0001.png", "out0002.png", "out0003.png.older" + live};
  std::sort(after.begin(), after.end());
  EXPECT_EQ(listing(dir), after);
  EXPECT_EQ(bytes(dir + "/out0001.png"), "user's 1");
  EXPECT_EQ(bytes(dir + "/out0002.png"), "user's 2");
  ASSERT_EQ(done.size(), 4u);
  std::string all;
  for (const std::string& line : done) all += line + "\n";
  for (const std::string& name : {"out.avi.tmp" + dead + ".3.export", std::string("out0001.png"), std::string("out0002.png")})
    EXPECT_NE(all.find(dir + "/" + name + "'"), std::string::npos) << all;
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
