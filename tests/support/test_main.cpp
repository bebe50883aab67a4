// Test entry: every test process gets a fresh, empty home folder, so no test
// reads or writes the user's real configuration, log or temporary files, nor
// the filter registry of the build.
#include "testhome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

// A leak inside an outside library, which the process cannot free: the
// HEVC encoder's library keeps blocks of every encoder it opened.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {
std::string g_home;
pid_t g_owner = 0;

void removeHome()
{
  // A death test's child exits through here too: the home is its parent's.
  if (!g_home.empty() && getpid() == g_owner) {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  }
}
} // namespace

const std::string& tavTestHome() { return g_home; }

namespace {
// How often each test has started in this process.
std::map<std::string, int>& starts()
{
  static std::map<std::string, int> m;
  return m;
}

std::string currentTest()
{
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return t ? std::string(t->test_suite_name()) + "." + t->name() : std::string();
}

class RunCounter : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ++starts()[currentTest()]; }
};
} // namespace

std::string tavRunTag()
{
  const int n = starts()[currentTest()];
  return n > 1 ? "~" + std::to_string(n) : std::string();
}

namespace {
std::string threadName(const std::filesystem::path& task)
{
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Threads other than the main one that carry a name other than the
// program's: the toolkit's threads name themselves as they start.
size_t namedThreads(const std::string& main, const std::string& self)
{
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename() != main && threadName(it->path()) != self;
  return n;
}

// A toolkit thread that was waited for may still be on its way out as the
// tests end: the toolkit wakes whoever waits first and frees the thread's
// records only as the native thread exits. The leak check at exit would take
// records still held that way for lost, so the program waits while such
// threads are still going, and gives up once none went for a while.
void awaitEndingThreads()
{
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::string main = std::to_string(getpid());
  const std::string self = threadName("/proc/self");
  size_t left = namedThreads(main, self);
  const auto start = Clock::now();
  auto lastGone = start;
  while (left > 0 && Clock::now() - start < 2s && Clock::now() - lastGone < 300ms) {
    std::this_thread::sleep_for(2ms);
    const size_t n = namedThreads(main, self);
    if (n < left) lastGone = Clock::now();
    left = n;
  }
}
} // namespace

int main(int argc, char** argv)
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavtest-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  g_home = tmpl;
  g_owner = getpid();
  setenv("HOME", g_home.c_str(), 1);
  // The filter registry the build writes beside the filter modules stays out
  // of the tests: each process starts with an empty one of its own.
  setenv("TAV_FILTER_REGISTRY", (g_home + "/filters.reg").c_str(), 1);
  setlocale(LC_NUMERIC, "C");
  std::atexit(removeHome);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunCounter);
  const int result = RUN_ALL_TESTS();
  awaitEndingThreads();
  return result;
}
