// The number entry's display rule, text reader and value rules.
#include "widgets/klnumbertext.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(FormatNumber, ShowsTheFewestDecimalsThatAreExact)
{
  struct Case {
    double value;
    int decimals, most;
    const char* text;
  } const cases[] = {
      {1, 2, 8, "1.00"},
      {0.5, 2, 8, "0.50"},
      {0.125, 2, 8, "0.125"},
      {1.0 / 3, 2, 8, "0.33333333"},
      {0.123456789, 2, 8, "0.12345678"},  // cut, not rounded
      {-0.001, 2, 8, "-0.001"},
      {2.9999999999, 0, 8, "3"},
      {-2.5, 0, 8, "-2"},
      {0.0, 0, 8, "0"},
      {1.25, 1, 1, "1.2"},               // maximum decimals bound the search
      {7, 4, 8, "7.0000"},
      // Magnitudes far past 2^31 still show as the rule intends.
      {3e9, 0, 8, "3000000000"},
      {21.12345678, 2, 8, "21.12345678"},
      {99999.5, 2, 8, "99999.50"},
      {-123456789.125, 2, 8, "-123456789.125"},
      {500000000000.25, 2, 8, "500000000000.25"},
      {456789.789, 2, 8, "456789.789"},  // past where 1e-8 is below the rounding of b
      {2124256.789, 2, 8, "2124256.789"},
      {-123456789012.345, 2, 8, "-123456789012.345"},
      {27766086.9919099, 4, 8, "27766086.9919099"},
      {245678912456.12457, 2, 8, "245678912456.1246"},  // as many digits as a double holds
      {999981.899888998, 4, 8, "999981.89988899"},      // nine decimals: cut to eight
      {1e12, 2, 8, "1000000000000.00"},
      {-1e12, 0, 8, "-1000000000000"},
      // Beyond 64 bits the integer saturates instead of overflowing.
      {1e30, 0, 8, "9223372036854775807"},
      {-1e30, 0, 8, "-9223372036854775808"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatNumber(c.value, c.decimals, c.most), c.text) << c.value << " d=" << c.decimals;
}

TEST(FormatNumber, BufferFormCutsToItsSizeAndGivesTheWholeLength)
{
  char buf[5] = "xxxx";
  EXPECT_EQ(formatNumber(buf, sizeof buf, 1234.5, 2, 8), 7u);
  EXPECT_STREQ(buf, "1234");
  char big[32];
  EXPECT_EQ(formatNumber(big, sizeof big, 1234.5, 2, 8), 7u);
  EXPECT_STREQ(big, "1234.50");
  EXPECT_EQ(formatNumber(nullptr, 0, 1.0, 2, 8), 4u);
}

TEST(ReadNumber, CLocaleNumbersOnly)
{
  struct Case {
    const char* text;
    double value;
  } const cases[] = {
      {"12.5", 12.5}, {" 7 ", 7},     {"-0.25", -0.25}, {"1e3", 1000}, {"abc", 0}, {"", 0},
      {"1,5", 0},     {"1.000,5", 0}, {"nan", 0},       {"inf", 0},    {"-inf", 0}, {"12abc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(readNumber(QString::fromLatin1(c.text)), c.value) << c.text;
}

TEST(NumberValue, TypedTextIsClampedAndReportedOnce)
{
  KLNumberValue v;
  v.decimals = 2;
  v.minimum = 0;
  v.maximum = 100;
  v.value = 5;
  EXPECT_TRUE(v.take("150"));
  EXPECT_EQ(v.value, 100);
  EXPECT_FALSE(v.take("150"));  // still 100: nothing to report
  EXPECT_EQ(v.text(), "100.00"); // what Return writes back
  EXPECT_TRUE(v.take("-3"));
  EXPECT_EQ(v.value, 0);
  EXPECT_FALSE(v.take("not a number"));  // reads as 0, already 0
}

TEST(NumberValue, TextOfAValueWithTooManyDecimalsGivesTheShownValue)
{
  KLNumberValue v;
  v.value = 0.123456789;
  const QString shown = v.text();
  EXPECT_EQ(shown, "0.12345678");
  EXPECT_TRUE(v.take(shown));
  EXPECT_DOUBLE_EQ(v.value, 0.12345678);
  // A value outside the limits becomes the clamped value through its text.
  v.maximum = 1;
  v.value = 2.5;
  EXPECT_TRUE(v.take(v.text()));
  EXPECT_EQ(v.value, 1);
}

TEST(NumberValue, StepsAndLimits)
{
  KLNumberValue integer;
  integer.decimals = 0;
  integer.value = 5;
  EXPECT_EQ(integer.step(), 1);
  EXPECT_TRUE(integer.stepUp());
  EXPECT_EQ(integer.value, 6);
  EXPECT_EQ(integer.text(), "6");

  KLNumberValue v;
  v.decimals = 2;
  v.minimum = 0;
  v.maximum = 1;
  v.value = 1;
  EXPECT_FALSE(v.canStepUp());
  EXPECT_FALSE(v.stepUp());
  EXPECT_EQ(v.value, 1);
  EXPECT_TRUE(v.canStepDown());
  v.value = 0;
  EXPECT_FALSE(v.canStepDown());
  EXPECT_FALSE(v.stepDown());
  EXPECT_TRUE(v.canStepUp());

  // A value off the step grid steps past the maximum: the step is not clamped.
  v.value = 0.995;
  EXPECT_TRUE(v.stepUp());
  EXPECT_NEAR(v.value, 1.005, 1e-12);
  EXPECT_FALSE(v.canStepUp());
}

} // namespace
