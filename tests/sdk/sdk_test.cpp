#include "klsdk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// The table position that was never given a service stays empty in every
// table a module can see; all other positions are typed function pointers.
TEST(Sdk, ServiceTableHasEightyFourPointerSlots)
{
  KLHostServices table;
  std::memset(&table, 0, sizeof table);
  EXPECT_EQ(sizeof table / sizeof(void*), 84u);
  EXPECT_EQ(table.Unused47, nullptr);
}

TEST(Sdk, TestProcessRunsWithItsOwnHome)
{
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_NE(std::strstr(home, "tavtest-home-"), nullptr);
}
