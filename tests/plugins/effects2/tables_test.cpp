// The lookup tables the effect and transition modules share: the table
// square root and whole-degree sines and cosines of any angle.
#include "kltables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

uint64_t Bits(double v)
{
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(TableSqrt, ZeroAndWholeSquaresAreExact)
{
  EXPECT_EQ(KLTableSqrt(0.0), 0.0);
  EXPECT_EQ(KLTableSqrt(-0.0), 0.0);
  // Squares whose mantissa fits the 13 index bits come out exact, at any
  // exponent, odd or even.
  for (int n = 1; n < 128; ++n)
    for (double scale : {1.0, 2.0, 1024.0, 1.0 / 64}) {
      const double v = n * scale;
      EXPECT_EQ(KLTableSqrt(v * v), v) << n << " * " << scale;
    }
}

TEST(TableSqrt, RelativeErrorBelowTwoToTheMinus13OverAWideRange)
{
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> exponent(-300, 300), mantissa(1, 10);
  double worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const double v = mantissa(gen) * std::pow(10, exponent(gen));
    worst = std::max(worst, std::abs(KLTableSqrt(v) - std::sqrt(v)) / std::sqrt(v));
  }
  // Whole numbers up to the largest frame diagonals the effects take.
  for (int n = 1; n < 1 << 21; n += 7) {
    const double v = n;
    worst = std::max(worst, std::abs(KLTableSqrt(v) - std::sqrt(v)) / std::sqrt(v));
  }
  EXPECT_LT(worst, std::ldexp(1, -13));
  EXPECT_GT(worst, std::ldexp(1, -16)) << "a table, not the library";
}

TEST(TableSqrt, TheLowWordIsCopied)
{
  for (uint32_t low : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    const uint64_t v = uint64_t(0x40500000u) << 32 | low; // 64 and a little
    double d;
    std::memcpy(&d, &v, sizeof d);
    const uint64_t r = Bits(KLTableSqrt(d));
    EXPECT_EQ(uint32_t(r), low);
    EXPECT_EQ(uint32_t(r >> 32), 0x40200000u) << "8";
  }
  EXPECT_EQ(Bits(KLTableSqrt(2e6)) & 0xFFFFFFFFu, 0u) << "whole numbers below 2^21 have none";
}

TEST(DegreeTables, AnyWholeAngleReducedAndMirrored)
{
  const KLDegreeTables& t = KLDegrees();
  EXPECT_EQ(&t, &KLDegrees()) << "built once";
  struct Case {
    int64_t angle;
    int index;
    float sign;
  };
  const Case cases[] = {{0, 0, 1}, {30, 30, 1}, {359, 359, 1}, {360, 0, 1}, {390, 30, 1}, {7230, 30, 1},
                        {-30, 30, -1}, {-390, 30, -1}, {-360, 0, -1}, {int64_t(-2147483648), 128, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    EXPECT_EQ(KLSinDeg(t, c.angle), c.sign * t.sin[c.index]);
    EXPECT_EQ(KLCosDeg(t, c.angle), t.cos[c.index]);
  }
  EXPECT_EQ(t.sin[90], float(std::sin(90 * 0.0174533)));
}

} // namespace
