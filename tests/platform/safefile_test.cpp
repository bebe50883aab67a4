// The one safe writer: files that arrive together or not at all, new files
// that never take a name without a commit, and a folder it never replaces.
#include "safefile/klsafefile.h"
#include "filesizelimit.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string folder(const char* name)
{
  const std::string dir = tavTestHome() + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

size_t entries(const std::string& dir) { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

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
