// The line formatter every module carries, and the module's random numbers.
#include "fakehost.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

TEST(ScriptPrintf, SendsOneLineToTheInstanceEnvironment)
{
  FakeHost h;
  ScriptPrintf(&h.inst, "eff.Version = %d; x = %f; s = \"%s\";", 10, 0.5, "abc");
  // The address needs more than 32 bits, so a pointer cut short on its way through the format
  // would show in the expected text.
  ScriptPrintfEval(&h.inst, "v = KLGeoPosition( " KL_PTR ", %f );", KL_ADDR(0x123456789ABCull), 1.25);
  EXPECT_EQ(h.rawLines, std::vector<std::string>{"eff.Version = 10; x = 0.500000; s = \"abc\";"});
  EXPECT_EQ(h.evalLines, std::vector<std::string>{"v = KLGeoPosition( 0x123456789ABC, 1.250000 );"});
  EXPECT_TRUE(h.faults.empty());
}

// The size counts the terminating null: SIZE - 1 characters pass and SIZE characters do not. The
// third call reaches SIZE through the added semicolon, which checks the Eval form too. A refused
// line is dropped whole, not shortened.
TEST(ScriptPrintf, RefusesALineThatDoesNotFit)
{
  FakeHost h;
  const std::string fits(KL_SCRIPT_LINE_SIZE - 1, 'a');
  const std::string over(KL_SCRIPT_LINE_SIZE, 'a');
  ScriptPrintf(&h.inst, "%s", fits.c_str());
  ScriptPrintf(&h.inst, "%s", over.c_str());
  ScriptPrintfEval(&h.inst, "%s;", fits.c_str());
  ASSERT_EQ(h.rawLines.size(), 1u);
  EXPECT_EQ(h.rawLines[0].size(), fits.size());
  EXPECT_TRUE(h.evalLines.empty());
}

TEST(ScriptPrintf, NumbersStayInCFormUnderADecimalCommaSetting)
{
  // A locale whose decimal separator is a comma, made for this test.
  const std::string dir = tavTestHome() + "/locale";
  const std::string def = tavTestHome() + "/comma.def";
  std::filesystem::create_directories(dir);
  std::ofstream(def) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  const std::string cmd =
    "localedef -c -i '" + def + "' -f ANSI_X3.4-1968 '" + dir + "/xx_COMMA' >/dev/null 2>&1";
  // localedef can return non-zero for mere warnings and, with -c, still write the locale, so the
  // test skips only if the directory is missing as well.
  if (std::system(cmd.c_str()) != 0 && std::system(("test -d '" + dir + "/xx_COMMA'").c_str()) != 0)
    GTEST_SKIP() << "localedef cannot make a test locale here";
  // Must come before setlocale, which looks up the locale under this path.
  setenv("LOCPATH", dir.c_str(), 1);
  if (!std::setlocale(LC_NUMERIC, "xx_COMMA")) GTEST_SKIP() << "test locale not usable";
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  // Proves the comma is in force; without it the final check would pass for no reason.
  EXPECT_STREQ(probe, "0,5");

  FakeHost h;
  ScriptPrintf(&h.inst, "KLDataFieldAdd( &eff.df, \"FloatA\", \"X\", \"X\", %f, %.2f, 0x0 );", 0.5, 1.25);
  // The locale belongs to the whole process, so it is put back before the check and before later
  // tests run.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(h.rawLines, std::vector<std::string>{"KLDataFieldAdd( &eff.df, \"FloatA\", \"X\", \"X\", 0.500000, 1.25, 0x0 );"});
}

TEST(Rand, OldContractWithOneStatePerThread)
{
  // The classic generator: seed 1 starts 41, 18467, 6334, 26500, 19169.
  KLSrand(1);
  // A braced list evaluates left to right, so the five draws keep their order.
  const std::vector<int> first = {KLRand(), KLRand(), KLRand(), KLRand(), KLRand()};
  EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334, 26500, 19169}));

  // A thread starts from seed 1 and never disturbs this one's sequence.
  KLSrand(7);
  const int a = KLRand();
  std::vector<int> other;
  // The thread draws between a and b. Replaying seed 7 gives the same pair only if those draws
  // left this thread's state alone.
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) other.push_back(KLRand());
  });
  t.join();
  const int b = KLRand();
  KLSrand(7);
  EXPECT_EQ(KLRand(), a);
  EXPECT_EQ(KLRand(), b);
  EXPECT_EQ(other, (std::vector<int>{41, 18467, 6334}));

  // Each bound starts at the opposite end, so both must be reached by real draws. The sequence
  // continues from seed 7 and is the same on each run.
  int lo = KL_RAND_MAX, hi = 0;
  for (int i = 0; i < 100000; ++i) {
    const int v = KLRand();
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, KL_RAND_MAX);
}
