// The level meter's lengths, peak hold and number cell, and its layout.
#include "widgets/kvvolumelevels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int W = 168;  // the meter's width: bars 134 pixels long

TEST(MeterLevels, LengthsOnTheDecibelScale)
{
  struct Case {
    float dB;
    int length;
  } const cases[] = {{-50, 0}, {-80, 0}, {-49, 2}, {-25, 67}, {-20, 80}, {-5, 120}, {0, 134}, {6, 134},
                     {NAN, 0}, {-INFINITY, 0}, {INFINITY, 134}};
  for (const Case& c : cases) EXPECT_EQ(KVMeterLevels::lengthOf(c.dB, W), c.length) << c.dB;
  EXPECT_EQ(KVMeterLevels::lengthOf(0, 20), 0);

  // -20 dB ends where the ramp turns yellow (a bar's pixel k shows ramp
  // column k), -5 dB where it turns red.
  KVMeterLevels m;
  EXPECT_EQ(m.yellowColumn(W), 81);
  EXPECT_EQ(m.redColumn(W), 122);
  EXPECT_LT(KVMeterLevels::lengthOf(-20, W), m.yellowColumn(W) + 1);
  EXPECT_GT(KVMeterLevels::lengthOf(-19, W), m.yellowColumn(W));
}

TEST(MeterLevels, AFallLeavesItsLengthMarkedForTwoSecondsWithItsValue)
{
  KVMeterLevels m;
  m.bars = 2;
  const float loud[2] = {-10.4f, -12.6f};
  m.setLevels(loud, W, 100);
  EXPECT_EQ(m.bar[0].drawn, KVMeterLevels::lengthOf(-10.4f, W));
  EXPECT_FALSE(m.bar[0].cellShown);
  EXPECT_EQ(m.bar[0].peak, 0);

  const float quiet[2] = {-30, -50};
  m.setLevels(quiet, W, 200);
  EXPECT_EQ(m.bar[0].drawn, 53);
  EXPECT_EQ(m.bar[0].peak, KVMeterLevels::lengthOf(-10.4f, W));
  ASSERT_TRUE(m.bar[0].cellShown);
  EXPECT_EQ(m.bar[0].cell, -10);
  // Fallen to silence: marked, but no number.
  EXPECT_EQ(m.bar[1].peak, KVMeterLevels::lengthOf(-12.6f, W));
  EXPECT_FALSE(m.bar[1].cellShown);

  // While held, further falls do not move the mark.
  const float quieter[2] = {-40, -50};
  m.setLevels(quieter, W, 2200);
  EXPECT_TRUE(m.held(0, 2200));
  EXPECT_EQ(m.bar[0].drawn, 26);
  EXPECT_EQ(m.bar[0].peak, KVMeterLevels::lengthOf(-10.4f, W));
  EXPECT_EQ(m.bar[0].cell, -10);

  // After the hold the mark goes, and the next fall marks anew.
  EXPECT_FALSE(m.held(0, 2201));
  const float lower[2] = {-45, -50};
  m.setLevels(lower, W, 2201);
  EXPECT_EQ(m.bar[0].peak, 26);
  EXPECT_EQ(m.bar[0].cell, -40);
  EXPECT_EQ(m.bar[1].peak, 0);
  // Falling to silence keeps the number; silence after silence clears it.
  const float silent[2] = {-50, -50};
  m.setLevels(silent, W, 4300);
  EXPECT_EQ(m.bar[0].peak, 13);
  EXPECT_TRUE(m.bar[0].cellShown);
  m.setLevels(silent, W, 6400);
  EXPECT_EQ(m.bar[0].peak, 0);
  EXPECT_FALSE(m.bar[0].cellShown);
}

TEST(MeterLevels, RisingToTheMarkEndsTheHold)
{
  KVMeterLevels m;
  const float a = -10, b = -30, c = -5, d = -20;
  m.setLevels(&a, W, 10);
  m.setLevels(&b, W, 20);
  EXPECT_TRUE(m.held(0, 30));
  m.setLevels(&c, W, 30);
  EXPECT_FALSE(m.held(0, 30));
  // So the next fall, within two seconds of the first, marks again.
  m.setLevels(&d, W, 40);
  EXPECT_EQ(m.bar[0].peak, KVMeterLevels::lengthOf(-5, W));
  EXPECT_EQ(m.bar[0].cell, -5);
  m.reset();
  EXPECT_EQ(m.bar[0].drawn, 0);
  EXPECT_EQ(m.bar[0].peak, 0);
  EXPECT_FALSE(m.bar[0].cellShown);
}

TEST(MeterLevels, Layout)
{
  // One bar: half the height, centred.
  EXPECT_EQ(KVMeterLevels::barRow(0, 1, W, 25), QRect(18, 6, 134, 12));
  // Two and three bars: one row each, a pixel apart.
  EXPECT_EQ(KVMeterLevels::barRow(1, 2, W, 25), QRect(18, 13, 134, 11));
  EXPECT_EQ(KVMeterLevels::barRow(2, 3, W, 37), QRect(18, 25, 134, 11));
  const std::vector<QRect> s = KVMeterLevels::segments(KVMeterLevels::barRow(0, 1, W, 25), W);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s.front(), QRect(18, 6, 25, 12));
  EXPECT_EQ(s.back().x(), 122);
  EXPECT_EQ(KVMeterLevels::cellRect(1, 2, W, 25), QRect(152, 13, 16, 11));
  EXPECT_EQ(KVMeterLevels::label(0, 1), "M");
  EXPECT_EQ(KVMeterLevels::label(1, 2), "R");
  EXPECT_EQ(KVMeterLevels::label(2, 3), "C3");
  EXPECT_EQ(KVMeterLevels::labelRect(1, 3, 37), QRect(0, 12, 16, 12));
}

} // namespace
