// The time bar's rules.
#include "kltrimbar.h"

#include <cmath>

namespace {
constexpr double kTolerance = 0.00001;
}

bool KLTrimSameTime(double a, double b) { return std::fabs(a - b) < kTolerance; }

bool KLTrimTimeAccepted(const KLTrimTimes& t, double v)
{
  // The last frame starts one duration before the end: with 0 to 10 s at 25 fps, times up to 9.96
  // pass.
  return v >= t.start - kTolerance && v <= t.end - t.frameDuration + kTolerance;
}

bool KLTrimInAccepted(const KLTrimTimes& t, double v)
{
  // With Out at 2.0, 1.9999 passes but 1.999995 is refused as equal.
  return KLTrimTimeAccepted(t, v) && v < t.out - kTolerance;
}

bool KLTrimOutAccepted(const KLTrimTimes& t, double v)
{
  return KLTrimTimeAccepted(t, v) && v > t.in + kTolerance;
}

QString KLTrimLabel(double t, double fps, KLTimeStyle style)
{
  return QStringLiteral("  ") + formatTime(t, fps, style) + QStringLiteral("  ");
}
