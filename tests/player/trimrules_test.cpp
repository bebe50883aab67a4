// The time bar's rules for typed times, and its labels.
#include "player/kltrimbar.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimRules, TypedTimes)
{
  KLTrimTimes t;
  t.start = 2;
  t.end = 10;
  t.frameDuration = 1 / 25.0;
  t.in = 4;
  t.current = 5;
  t.out = 8;
  struct Case {
    double v;
    bool time, in, out;
  } const cases[] = {
      {2, true, true, false},                  // the start
      {1.96, false, false, false},             // a frame before it
      {4, true, true, false},                  // In itself is no Out point
      {8, true, false, true},                  // Out itself is no In point
      {249 / 25.0, true, false, true},         // end - one frame
      {250 / 25.0, false, false, false},       // the end
      {10 - 1 / 25.0 + 0.00002, false, false, false},
      {6, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KLTrimTimeAccepted(t, c.v), c.time) << c.v;
    EXPECT_EQ(KLTrimInAccepted(t, c.v), c.in) << c.v;
    EXPECT_EQ(KLTrimOutAccepted(t, c.v), c.out) << c.v;
  }
  EXPECT_TRUE(KLTrimSameTime(4, 4.000009));
  EXPECT_FALSE(KLTrimSameTime(4, 4.00002));
}

TEST(TrimRules, LabelsInTheThreeStyles)
{
  EXPECT_EQ(KLTrimLabel(62.48, 25, KLTimeTimecode), "   00:01:02:12  ");
  EXPECT_EQ(KLTrimLabel(62.48, 25, KLTimeSeconds), "  1m 2.48s  ");
  EXPECT_EQ(KLTrimLabel(62.48, 25, KLTimeFrames), "  1562  ");
}

} // namespace
