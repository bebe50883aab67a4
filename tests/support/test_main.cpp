// Test entry: every test process gets a fresh, empty home folder, so no test
// reads or writes the user's real configuration, log or temporary files, nor
// the filter registry of the build.
#include "testhome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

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
  return RUN_ALL_TESTS();
}
