/*
 * Checks the path functions, the model lock and the temporary folder of the core. The folders they
 * start from are settings of the whole process, so tests that change them put the home folder back
 * to the test home afterwards. Tests on plain path strings need no such setup and work in local
 * buffers. The lock tests start threads that raise atomic flags once they are inside, and the main
 * thread reads those flags to see who had to wait.
 */
#include "core/klcore.h"
#include "core/kllockheld.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// The program lives in /opt/Prog/App for every test of this file.
class Paths : public ::testing::Test {
protected:
  // Runs before each test, so paths changed within one test do not reach the next.
  void SetUp() override { KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", "/opt/Prog/App/tavapp", "/home/u"); }
  // Later tests must not work in /home/u, which need not exist on the machine.
  void TearDown() override { KLCoreSetPaths("tavapp", "/opt/Prog/App/tavapp", tavTestHome().c_str()); }
};

// A refused expansion returns null, which a std::string cannot be built from, so it is turned into
// a visible text.
std::string expand(const char* stored)
{
  char buf[KL_PATH_MAX];
  const char* r = KLPathExpand(stored, buf);
  return r ? r : "<null>";
}

// The path is rewritten in place and may grow: "/opt/Video/a.avi" has 16 characters, its stored
// form 27. The copy therefore gets a buffer of full size.
std::string relative(const char* path)
{
  char buf[KL_PATH_MAX];
  std::snprintf(buf, sizeof buf, "%s", path);
  KLPathMakeRelative(buf, 0);
  return buf;
}

} // namespace

TEST_F(Paths, Folders)
{
  EXPECT_STREQ(KLHostDir(), "/opt/Prog/App");
  EXPECT_STREQ(KLHomeDir(), "/home/u");
  EXPECT_STREQ(KLUserCfgPath(), "/home/u/.tavapp");
  char buf[KL_PATH_MAX];
  EXPECT_STREQ(KLHostDir(buf), "/opt/Prog/App");
  // Windows paths come out with forward slashes, and the slash at the end of the home folder does
  // not lead to a double one.
  KLCoreSetPaths("tavapp", "C:\\Prog\\tavapp.exe", "C:\\Users\\u\\");
  EXPECT_STREQ(KLHostDir(), "C:/Prog");
  EXPECT_STREQ(KLUserCfgPath(), "C:/Users/u/.tavapp");
}

TEST_F(Paths, MacroExpansion)
{
  // The separators right after a macro shrink to one slash: first any backslashes, then any
  // slashes. In the second case the slash ends that run, so the backslash behind it stays. A bare
  // macro gets a slash too.
  const struct {
    const char* stored;
    std::string expanded;
  } cases[] = {
      {"<hostdir>\\/media/a.avi", "/opt/Prog/App/media/a.avi"},
      {"<hostdir>/\\media", "/opt/Prog/App/\\media"}, // backslashes only before the slashes
      {"<hostdir>", "/opt/Prog/App/"},
      {"<homedir>//x.trpf", "/home/u/x.trpf"},
      {"<HOSTDIR>/a", "<HOSTDIR>/a"}, // capitals: no macro
      {"/abs/file", "/abs/file"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.stored), c.expanded) << c.stored;
  EXPECT_EQ(KLPathExpand(nullptr, nullptr), nullptr);
}

TEST_F(Paths, ExpansionThatDoesNotFitIsRefused)
{
  // The program folder has 13 characters, so the expanded path would need 1 + 380 more, 394 in
  // all.
  std::string longRest = "<hostdir>/" + std::string(380, 'x');
  char buf[KL_PATH_MAX] = "untouched";
  EXPECT_EQ(KLPathExpand(longRest.c_str(), buf), nullptr);
  // The refusal comes before anything is written, so the caller never sees half a path.
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(Paths, MakeRelativeComparesFromTheRoot)
{
  const struct {
    const char* path;
    const char* stored;
  } cases[] = {
      {"/opt/Prog/App/media/a.avi", "<hostdir>/media/a.avi"},
      {"/opt/Prog/Other/a.avi", "<hostdir>/../Other/a.avi"},
      {"/opt/Video/a.avi", "<hostdir>/../../Video/a.avi"},
      {"/srv/a.avi", "/srv/a.avi"},             // shares only "/": stays absolute
      {"/opt/prog/App/a.avi", "<hostdir>/../../prog/App/a.avi"}, // names are case-sensitive
      {"/opt/Prog", "/opt/Prog"},               // an ancestor of the program folder is kept
      {"relative/a.avi", "relative/a.avi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative(c.path), c.stored) << c.path;
    // Only paths that were made relative can be expanded back. The ".." parts are resolved on the
    // text alone, since these folders need not exist.
    if (std::string(c.stored).rfind("<hostdir>", 0) == 0) {
      EXPECT_EQ(std::filesystem::path(expand(c.stored)).lexically_normal().string(), c.path)
          << "round trip of " << c.path;
    }
  }
  char buf[KL_PATH_MAX] = "/opt/Prog/App/x";
  // With 1 as the second argument the path is left as it is and the result is 0.
  EXPECT_EQ(KLPathMakeRelative(buf, 1), 0);
  EXPECT_STREQ(buf, "/opt/Prog/App/x");
  EXPECT_EQ(KLPathMakeRelative(nullptr, 0), 0);
  EXPECT_EQ(KLUseRelativePaths("/x"), 0);
}

TEST(PathFunctions, Table)
{
  char buf[KL_PATH_MAX];
  auto dir = [&](const char* p) {
    std::snprintf(buf, sizeof buf, "%s", p);
    return std::string(KLPathDir(buf));
  };
  EXPECT_EQ(dir("C:file"), "C:");
  EXPECT_EQ(dir("file"), "");
  EXPECT_EQ(dir("a/b/c.txt"), "a/b");
  EXPECT_EQ(dir("a\\b"), "a");
  char out[KL_PATH_MAX];
  // The input is a literal, which must not be written to, so with an output buffer the function
  // has to leave its input alone.
  EXPECT_STREQ(KLPathDir(const_cast<char*>("x/y/z"), out), "x/y");

  EXPECT_STREQ(KLPathFile("a/b\\c:d.e", out), "d.e");
  EXPECT_STREQ(KLPathFile("plain", out), "plain");
  EXPECT_EQ(KLPathFile(nullptr, out), nullptr);
  // The dot is looked for in the whole path and not only in the file name, so a dot in a folder
  // name counts.
  EXPECT_STREQ(KLPathExt("dir.old/file", out), "old/file");
  EXPECT_STREQ(KLPathExt("noext", out), "");

  char d[KL_PATH_MAX], n[KL_PATH_MAX], e[KL_PATH_MAX];
  KLPathSplit("a/b.c.d", d, n, e);
  EXPECT_STREQ(d, "a");
  EXPECT_STREQ(n, "b.c");
  EXPECT_STREQ(e, "d");

  EXPECT_STREQ(KLPathMake(out, "dir", "name", "ext"), "dir/name.ext");
  EXPECT_STREQ(KLPathMake(out, "dir/", "name", nullptr), "dir/name");
  EXPECT_STREQ(KLPathMake(out, "", "name", ""), "name");
  // Without a name the extension is dropped as well, and no slash is added.
  EXPECT_STREQ(KLPathMake(out, "dir", "", "ext"), "dir");
  // The joined path would have 300 + 1 + 100 characters, which does not fit and gives null.
  EXPECT_EQ(KLPathMake(out, std::string(300, 'd').c_str(), std::string(100, 'n').c_str(), nullptr), nullptr);

  EXPECT_STREQ(KLPathFileName("a/b\\c"), "c");
  EXPECT_EQ(KLPathFileName(""), nullptr);

  const struct {
    const char* in;
    const char* out;
  } slash[] = {{"", ""}, {"a\\", "a\\"}, {"a/", "a/"}, {"a", "a/"}};
  for (const auto& c : slash) {
    std::snprintf(buf, sizeof buf, "%s", c.in);
    KLPathAddSlash(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  std::snprintf(buf, sizeof buf, "ab");
  // The character is added only when the text does not already end with it.
  KLStrAppendChar(buf, 'b');
  EXPECT_STREQ(buf, "ab");
  KLStrAppendChar(buf, ';');
  EXPECT_STREQ(buf, "ab;");
  std::snprintf(buf, sizeof buf, "a\\b\\c");
  EXPECT_STREQ(KLPathSlashes(buf), "a/b/c");
  std::snprintf(buf, sizeof buf, "   x y");
  EXPECT_STREQ(KLStrTrimLeft(buf), "x y");
}

TEST(PathFunctions, CompareAndWideStrings)
{
  EXPECT_EQ(KLStrCmpNoCase("ABC", "abc"), 0);
  EXPECT_NE(KLStrCmpNoCase("abc", "abcd"), 0);
  // Both orders are tried, since a comparison that stops at the end of one text could miss the
  // difference one way round.
  EXPECT_NE(KLStrCmpNoCase("abcd", "abc"), 0);
  const char16_t text[] = u"Wörter";
  char16_t copy[16];
  EXPECT_EQ(KLWStrLen(text), 6u);
  EXPECT_EQ(std::u16string(KLWStrCpy(copy, text)), u"Wörter");
}

TEST(ModelLock, ReentersOnOneThreadAndBlocksOthers)
{
  KLLock();
  KLLock(); // the same thread enters again without blocking
  std::atomic<bool> entered{false};
  std::thread other([&] {
    KLLock();
    entered = true;
    KLUnlock();
  });
  // The pause gives the other thread time to get in if the lock fails. A slow start of that thread
  // cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  KLUnlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two locks need two unlocks; after the first the main thread still holds it.
  EXPECT_FALSE(entered.load()); // still held once
  KLUnlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// Renders that hold the model shared run together; an edit waits for all of
// them, and once it waits no new one begins, so it waits only for those
// under way.
TEST(ModelLock, SharedHoldersRunTogetherAndAnEditWaitsForThem)
{
  KLLockShared();
  EXPECT_TRUE(KLLockSharedHere());
  std::atomic<bool> otherHolds{false}, release{false}, edited{false};
  std::thread reader([&] {
    KLLockShared();  // beside the main thread's hold
    otherHolds = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KLUnlockShared();
  });
  while (!otherHolds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread editor([&] {
    KLLock();
    edited = true;
    KLUnlock();
  });
  // The editor waits: new shared holders are turned away from then on.
  std::atomic<bool> refused{false};
  // Polling replaces a guess at how long the editor needs to start. Each try runs in a thread of
  // its own that holds nothing yet, unlike the main thread, and a granted hold is given back at
  // once.
  while (!refused.load()) {
    std::thread probe([&] {
      if (KLTryLockShared()) KLUnlockShared();
      else refused = true;
    });
    probe.join();
  }
  EXPECT_FALSE(edited.load());
  KLUnlockShared();
  EXPECT_FALSE(KLLockSharedHere());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(edited.load()) << "the other holder still reads";
  release = true;
  reader.join();
  editor.join();
  EXPECT_TRUE(edited.load());
  // Nothing is left held: a shared hold comes at once.
  ASSERT_TRUE(KLTryLockShared());
  KLUnlockShared();
}

TEST(ModelLock, LockedStepsOfSharedHoldersTakeTurnsAndTheLockHolderCountsAsShared)
{
  // A thread that holds the lock itself reads the model as it stands.
  KLLock();
  // The thread gets its shared hold inside its own lock, but KLLockSharedHere still answers no.
  // The hold must be given back all the same.
  ASSERT_TRUE(KLTryLockShared());
  EXPECT_FALSE(KLLockSharedHere());
  KLUnlockShared();
  KLUnlock();

  KLLockShared();
  // A shared holder may take the lock on top for one step. While it does, it counts as lock holder
  // and not as shared; after the unlock it is shared again.
  KLLock();
  EXPECT_TRUE(KLLockHeldHere());
  EXPECT_FALSE(KLLockSharedHere());
  std::atomic<bool> stepped{false};
  std::thread other([&] {
    KLLockShared();
    KLLock();  // after the main thread's step
    stepped = true;
    KLUnlock();
    KLUnlockShared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stepped.load());
  KLUnlock();
  EXPECT_TRUE(KLLockSharedHere());
  // The main thread still holds the model shared here. If a locked step waited for other shared
  // holders to leave, this join would never return.
  other.join();
  EXPECT_TRUE(stepped.load());
  KLUnlockShared();
}

TEST(TempDir, CreatedOnceOnFirstUse)
{
  // A folder of its own, so that no temporary folder from another test is already there.
  const std::string home = tavTestHome() + "/tmphome";
  std::filesystem::create_directories(home);
  KLCoreSetPaths("tavapp", "/opt/App/tavapp", home.c_str());
  const std::string expected = home + "/.tavapp.temp";
  // Setting the paths alone must not create the folder; the first call of KLTempDir does.
  EXPECT_FALSE(std::filesystem::exists(expected));
  EXPECT_EQ(std::string(KLTempDir()), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  // Later calls answer from the cache and do not look at the disk again.
  std::filesystem::remove(expected);
  char buf[KL_PATH_MAX];
  EXPECT_EQ(std::string(KLTempDir(buf)), expected);
  EXPECT_FALSE(std::filesystem::exists(expected));
  KLCoreSetPaths("tavapp", "/opt/App/tavapp", tavTestHome().c_str());
}
