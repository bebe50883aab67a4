// Logger (file side, no window) and the shell services it reaches.
#include "core/kllog.h"
#include "core/klshell.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

// Fake shell: records what reaches the splash, the status line and the debug
// output.
struct FakeShell {
  static inline std::vector<std::string> splash, status, debug;
  static inline QWidget* lastSplash = nullptr;

  FakeShell()
  {
    splash.clear();
    status.clear();
    debug.clear();
    KLShellServices s{};
    s.splashMessage = [](QWidget* w, const char* t) {
      lastSplash = w;
      splash.push_back(t);
    };
    s.statusMessage = [](const char* t) { status.push_back(t); };
    s.debugMessage = [](const char* t) { debug.push_back(t); };
    KLShellInstall(&s);
  }
  ~FakeShell() { KLShellInstall(nullptr); }
};

// The core never looks into the splash; it only hands it back to the shell.
QWidget* const kSplash = reinterpret_cast<QWidget*>(uintptr_t{0x1000});

class Log : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir_ = fs::path(tavTestHome()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);  // what an earlier run of the test left
    fs::create_directories(dir_);
    log_ = loggerInit(2048);
    ASSERT_NE(log_, nullptr);
  }
  void TearDown() override { delete log_; }
  std::string path(const char* name = "tavapp.log") const { return (dir_ / name).string(); }

  fs::path dir_;
  KLLogger* log_ = nullptr;
  FakeShell shell_;
};

TEST_F(Log, StartsWithoutFileWindowOrSplash)
{
  EXPECT_EQ(log_->maxParagraphs, 2048u);
  EXPECT_EQ(log_->sizeLimit, 0u);
  EXPECT_TRUE(log_->filePath.empty());
  EXPECT_EQ(log_->window, nullptr);
  EXPECT_EQ(log_->splash, nullptr);
  // Without a file, window or splash a line goes nowhere and nothing breaks.
  EXPECT_EQ(KLLogPrintf(log_, "line %d", 1), 1);
  EXPECT_TRUE(FakeShell::splash.empty());
}

TEST_F(Log, PastTheLimitTheOldestQuarterIsDropped)
{
  struct Case {
    const char* what;
    size_t before;  // bytes in the file before the line "hello"
    uint32_t limit;
    size_t cut;  // bytes dropped from the front
  };
  const Case cases[] = {
      {"100010 bytes over a limit of 100000", 100004, 100000, 25002},
      {"exactly at the limit", 99994, 100000, 0},
      {"no limit", 300000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lines of 7 bytes, so the cut falls inside a line.
    std::string old;
    for (size_t i = 0; old.size() < c.before; ++i) old += "line" + std::to_string(i % 10) + "x\n";
    old.resize(c.before);
    writeFile(path(), old);
    log_->setFile(path().c_str(), c.limit);
    KLLogPrintf(log_, "%s", "hello");
    const std::string all = old + "hello\n";
    EXPECT_EQ(readFile(path()), all.substr(c.cut));
    // The cut ignores line boundaries.
    if (c.cut) {
      EXPECT_NE(all[c.cut - 1], '\n');
    }
  }
}

TEST_F(Log, APercentSignPassesUnchanged)
{
  log_->setFile(path().c_str(), 100000);
  log_->splash = kSplash;
  log_->logString("100% done, %s %d %n");
  KLLogPrintf(log_, "%d%% of %s", 50, "%x");
  EXPECT_EQ(readFile(path()), "100% done, %s %d %n\n50% of %x\n");
  ASSERT_EQ(FakeShell::splash.size(), 2u);
  EXPECT_EQ(FakeShell::splash[0], "100% done, %s %d %n");
  EXPECT_EQ(FakeShell::splash[1], "50% of %x");
  EXPECT_EQ(FakeShell::lastSplash, kSplash);
}

TEST_F(Log, AnEmptyLineWritesNothing)
{
  log_->setFile(path().c_str(), 100000);
  log_->splash = kSplash;
  EXPECT_EQ(KLLogPrintf(log_, "%s", ""), 0);
  log_->logString("");
  log_->logString(nullptr);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(FakeShell::splash.empty());
}

TEST_F(Log, LongLinesAreCutAt2047Characters)
{
  log_->setFile(path().c_str(), 0);
  log_->logString(std::string(3000, 'a').c_str());
  EXPECT_EQ(readFile(path()), std::string(2047, 'a') + "\n");
}

TEST_F(Log, SetFileDeletesOnlyAPreviousOtherFile)
{
  writeFile(path("a.log"), "earlier run\n");
  // The first path deletes nothing: the log of earlier runs goes on.
  log_->setFile(path("a.log").c_str(), 100000);
  log_->logString("now");
  EXPECT_EQ(readFile(path("a.log")), "earlier run\nnow\n");
  // The same file again, also spelt differently, keeps it.
  log_->setFile(path("a.log").c_str(), 100000);
  log_->setFile((dir_ / "." / "a.log").string().c_str(), 100000);
  EXPECT_EQ(readFile(path("a.log")), "earlier run\nnow\n");
  // Another path deletes the previous file.
  log_->setFile(path("b.log").c_str(), 5);
  EXPECT_FALSE(fs::exists(path("a.log")));
  EXPECT_EQ(log_->filePath, path("b.log"));
  EXPECT_EQ(log_->sizeLimit, 5u);
  // A previous file that is already gone is no error.
  log_->setFile(path("c.log").c_str(), 0);
  EXPECT_EQ(log_->filePath, path("c.log"));
}

TEST_F(Log, AFileThatCannotBeOpenedIsSkipped)
{
  log_->setFile(path("missing/folder/tavapp.log").c_str(), 100000);
  log_->splash = kSplash;
  EXPECT_EQ(KLLogPrintf(log_, "still %s", "shown"), 1);
  ASSERT_EQ(FakeShell::splash.size(), 1u);
  EXPECT_EQ(FakeShell::splash[0], "still shown");
}

TEST(Shell, DefaultsDoNothingHarmful)
{
  KLShellInstall(nullptr);
  EXPECT_EQ(KLShell().aboutWindow(nullptr), nullptr);
  KLSplashMessage(nullptr, "x %d", 1);
  KLStatusMessage("status %s", "text");
  KLDebugMessage("debug %s", "text");
}

TEST(Shell, FrontsFormatAndCutToTheirRoom)
{
  FakeShell shell;
  const std::string longText(2000, 'z');
  KLStatusMessage("%s", longText.c_str());
  KLDebugMessage("%s", longText.c_str());
  KLSplashMessage(kSplash, "%s", longText.c_str());
  KLStatusMessage("%d-%s", 7, "x");
  ASSERT_EQ(FakeShell::status.size(), 2u);
  EXPECT_EQ(FakeShell::status[0], std::string(511, 'z'));
  EXPECT_EQ(FakeShell::status[1], "7-x");
  ASSERT_EQ(FakeShell::debug.size(), 1u);
  EXPECT_EQ(FakeShell::debug[0], std::string(255, 'z'));
  ASSERT_EQ(FakeShell::splash.size(), 1u);
  EXPECT_EQ(FakeShell::splash[0], std::string(511, 'z'));
}

// The media libraries' messages reach the log from any thread, at their
// level, and never the terminal.
TEST_F(Log, TheMediaLibrariesMessagesGoToTheLogNotTheTerminal)
{
  struct Case {
    const char* what;
    int level;
    bool otherThread;
    const char* inFile;  // the line the file gets; null: none
    const char* inTrace; // the line the debug output gets; null: none
  };
  const Case cases[] = {
      {"an error", AV_LOG_ERROR, false, "[mp2 @ 0x1] Header missing", nullptr},
      {"an error on a reader's thread", AV_LOG_ERROR, true, "[mp2 @ 0x1] Header missing", nullptr},
      {"a warning", AV_LOG_WARNING, true, "[mp2 @ 0x1] Header missing", nullptr},
      {"a note", AV_LOG_INFO, false, nullptr, "[mp2 @ 0x1] Header missing"},
      {"below the libraries' level", AV_LOG_VERBOSE, false, nullptr, nullptr},
  };
  KLLogger* const before = KLLog;
  const int level = av_log_get_level();
  KLLog = log_;
  av_log_set_level(AV_LOG_INFO);
  KLLogLibavMessages();
  // An object of the kind the decoders log with: its class names it.
  static const AVClass kind = [] {
    AVClass k{};
    k.class_name = "mp2";
    k.item_name = [](void*) { return "mp2"; };
    k.version = LIBAVUTIL_VERSION_INT;
    return k;
  }();
  struct Named {
    const AVClass* cls = &kind;
  } named;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path());
    log_->setFile(path().c_str(), 100000);
    FakeShell::debug.clear();
    std::fflush(stderr);
    FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    const int saved = dup(2);
    dup2(fileno(err), 2);
    auto say = [&] {
      // In two pieces, as the libraries sometimes write a line.
      av_log(&named, c.level, "Header ");
      av_log(&named, c.level, "missing\n");
    };
    if (c.otherThread) std::thread(say).join();
    else say();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(err);
    char seen[256] = "";
    seen[std::fread(seen, 1, sizeof seen - 1, err)] = 0;
    std::fclose(err);
    EXPECT_STREQ(seen, "") << "the terminal";
    // The address in the prefix is the object's own.
    std::string file = readFile(path());
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(&named));
    if (const size_t at = file.find(address); at != std::string::npos) file.replace(at, std::strlen(address), "0x1");
    EXPECT_EQ(file, c.inFile ? std::string(c.inFile) + "\n" : std::string());
    std::vector<std::string> trace = FakeShell::debug;
    for (std::string& t : trace)
      if (const size_t at = t.find(address); at != std::string::npos) t.replace(at, std::strlen(address), "0x1");
    EXPECT_EQ(trace, c.inTrace ? std::vector<std::string>{c.inTrace} : std::vector<std::string>());
  }
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(level);
  KLLog = before;
}

TEST(Shell, APartialTableKeepsTheDefaultsOfTheRest)
{
  static int status;
  status = 0;
  KLShellServices s{};
  s.statusMessage = [](const char*) { ++status; };
  KLShellInstall(&s);
  KLStatusMessage("one");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(KLShell().aboutWindow(nullptr), nullptr);
  KLSplashMessage(nullptr, "nothing happens");
  KLShellInstall(nullptr);
  KLStatusMessage("two");
  EXPECT_EQ(status, 1);
}

} // namespace
