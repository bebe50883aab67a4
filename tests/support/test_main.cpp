// Test entry: every test process gets a fresh, empty home folder, so no test
// reads or writes the user's real configuration, log or temporary files.
#include "testhome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {
std::string g_home;

void removeHome()
{
  if (!g_home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
  }
}
} // namespace

const std::string& tavTestHome() { return g_home; }

int main(int argc, char** argv)
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavtest-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  g_home = tmpl;
  setenv("HOME", g_home.c_str(), 1);
  setlocale(LC_NUMERIC, "C");
  std::atexit(removeHome);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
