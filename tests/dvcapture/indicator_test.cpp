// Where the DV tools' indicator lock may live: only in a folder that this
// user alone can write to, as this user's own plain file. A folder or lock
// file that anyone else could have made first is not trusted, so nobody else
// can keep the tools shut.
#include "kvindicator.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534; // nobody

// Sets a variable for the test's length (unset for null).
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : m_name(name)
  {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (m_had) setenv(m_name, m_old.c_str(), 1);
    else unsetenv(m_name);
  }

private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

// A fresh folder of the test's own.
std::string freshFolder(const std::string& name)
{
  static int serial = 0;
  const std::string path = tavTestHome() + "/indicator/" + name + "-" + std::to_string(++serial);
  fs::create_directories(path);
  return path;
}

std::string lockIn(const std::string& folder) { return folder + "/DIRECTSHOW_INDICATOR"; }

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A lock taken and released: the descriptor's result.
int takeOnce()
{
  const int fd = KVIndicatorTake();
  KVIndicatorRelease(fd);
  return fd;
}

// Runs `hold` in a child process as another user; the child keeps running
// (and holding what it made) until the returned function ends it.
std::function<void()> asOtherUser(const std::function<bool()>& hold)
{
  int ready[2];
  if (pipe(ready) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const char ok = setgid(kOther) == 0 && setuid(kOther) == 0 && hold() ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  const bool got = read(ready[0], &ok, 1) == 1 && ok;
  close(ready[0]);
  auto end = [child] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  };
  if (!got) {
    end();
    return {};
  }
  return end;
}

} // namespace

TEST(Indicator, ARuntimeFolderIsTrustedOnlyWhenOnlyThisUserCanWriteToIt)
{
  struct Case {
    const char* what;
    std::function<std::string()> make; // the folder to name in XDG_RUNTIME_DIR
    bool trusted;
    bool asRoot;
  };
  const Case cases[] = {
      {"own, 0700", [] { const auto f = freshFolder("own"); chmod(f.c_str(), 0700); return f; }, true, false},
      {"own, 0755", [] { const auto f = freshFolder("read"); chmod(f.c_str(), 0755); return f; }, true, false},
      {"own, the group may write", [] { const auto f = freshFolder("group"); chmod(f.c_str(), 0770); return f; },
       false, false},
      {"own, anyone may write", [] { const auto f = freshFolder("anyone"); chmod(f.c_str(), 01777); return f; },
       false, false},
      {"a link to an own 0700 folder",
       [] {
         const auto target = freshFolder("target");
         chmod(target.c_str(), 0700);
         const std::string link = freshFolder("link") + "/runtime";
         return symlink(target.c_str(), link.c_str()) == 0 ? link : std::string();
       },
       false, false},
      {"another user's, 0700",
       [] {
         const auto f = freshFolder("other");
         chmod(f.c_str(), 0700);
         return chown(f.c_str(), kOther, kOther) == 0 ? f : std::string();
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && geteuid() != 0) continue; // only the superuser can give a folder away
    const std::string folder = c.make();
    ASSERT_FALSE(folder.empty());
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    EXPECT_EQ(KVIndicatorPath(), lockIn(folder));
    const int fd = KVIndicatorTake();
    if (c.trusted) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(KVIndicatorTake(), KV_INDICATOR_IN_USE);
      KVIndicatorRelease(fd);
      EXPECT_GE(takeOnce(), 0);
    } else {
      EXPECT_EQ(fd, -1);
      KVIndicatorRelease(fd);
      EXPECT_FALSE(exists(lockIn(fs::canonical(folder).string()))) << "nothing is made there";
    }
  }
}

TEST(Indicator, TheLockPlaceHoldsOnlyThisUsersOwnPlainFile)
{
  struct Case {
    const char* what;
    std::function<bool(const std::string& lock)> make;
    bool asRoot;
  };
  const std::string elsewhere = freshFolder("elsewhere") + "/file";
  const Case cases[] = {
      {"a link to a file that is not there",
       [&](const std::string& lock) { return symlink(elsewhere.c_str(), lock.c_str()) == 0; }, false},
      {"a folder", [](const std::string& lock) { return mkdir(lock.c_str(), 0700) == 0; }, false},
      {"a pipe", [](const std::string& lock) { return mkfifo(lock.c_str(), 0600) == 0; }, false},
      {"another user's file",
       [](const std::string& lock) {
         const int fd = open(lock.c_str(), O_CREAT | O_WRONLY, 0666);
         return fd >= 0 && close(fd) == 0 && chown(lock.c_str(), kOther, kOther) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRoot && geteuid() != 0) continue;
    const std::string folder = freshFolder("place");
    chmod(folder.c_str(), 0700);
    ASSERT_TRUE(c.make(lockIn(folder)));
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    EXPECT_EQ(takeOnce(), -1);
    EXPECT_FALSE(exists(elsewhere)) << "a link is not followed";
  }
}

TEST(Indicator, WithoutARuntimeFolderTheLockLivesInAFolderMadeForThisUserAlone)
{
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string tmp = freshFolder("tmp");
  // Shared as the system's temporary folder is.
  chmod(tmp.c_str(), 01777);
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  const std::string own = tmp + "/tavrin-" + std::to_string(geteuid());
  EXPECT_EQ(KVIndicatorPath(), lockIn(own));

  const int fd = KVIndicatorTake();
  EXPECT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(exists(lockIn(own)));
  EXPECT_EQ(KVIndicatorTake(), KV_INDICATOR_IN_USE);
  KVIndicatorRelease(fd);
  EXPECT_GE(takeOnce(), 0) << "taken again in the folder it made before";
}

TEST(Indicator, AFolderMadeFirstBySomeoneElseIsNotTrusted)
{
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string name = "tavrin-" + std::to_string(geteuid());
  // Made with rights anyone may write through.
  {
    const std::string tmp = freshFolder("tmp");
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    ASSERT_EQ(mkdir((tmp + "/" + name).c_str(), 0700), 0);
    chmod((tmp + "/" + name).c_str(), 0777);
    EXPECT_EQ(takeOnce(), -1);
    EXPECT_FALSE(exists(lockIn(tmp + "/" + name)));
  }
  // A link to a folder of this user's own.
  {
    const std::string tmp = freshFolder("tmp"), target = freshFolder("target");
    chmod(target.c_str(), 0700);
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    ASSERT_EQ(symlink(target.c_str(), (tmp + "/" + name).c_str()), 0);
    EXPECT_EQ(takeOnce(), -1);
    EXPECT_FALSE(exists(lockIn(target)));
  }
  if (geteuid() != 0) GTEST_SKIP() << "another user can be played by the superuser only";
  // Another user makes lock files in the shared temporary folder and in the
  // folder this user's would be, and holds them: the tool does not take that
  // as the other DV tool.
  const std::string tmp = freshFolder("tmp");
  chmod(tmp.c_str(), 01777);
  chmod(tavTestHome().c_str(), 0755);
  chmod((tavTestHome() + "/indicator").c_str(), 0755);
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  const std::string squatted = tmp + "/" + name;
  const std::function<void()> end = asOtherUser([&] {
    if (mkdir(squatted.c_str(), 0755) != 0) return false;
    for (const std::string& folder : {tmp, squatted}) {
      const int fd = open(lockIn(folder).c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(end) << "the other user's lock";
  EXPECT_EQ(takeOnce(), -1);
  end();
}
