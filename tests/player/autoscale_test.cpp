// The preview's Auto scale as a pure function of how playback frames come:
// it lowers the scale after a run of late frames, raises it only after a
// stretch with room to spare, and waits longer each time a rise failed.
#include "player/klautoscale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr double kFrame = 1.0 / 30;

// A stretch of frames alike: how many, whether each came late, and the share
// of a frame's time its render took.
struct Stretch {
  int frames;
  bool late;
  double share;
};

// The divisor after each stretch, and how often it changed within them.
struct Trace {
  std::vector<int> after;
  int changes = 0;
};

Trace play(KLAutoScale& a, const std::vector<Stretch>& runs)
{
  Trace t;
  for (const Stretch& r : runs) {
    for (int i = 0; i < r.frames; ++i) {
      const int before = a.divisor();
      if (a.frame(r.late, r.share, kFrame) != before) ++t.changes;
    }
    t.after.push_back(a.divisor());
  }
  return t;
}

TEST(AutoScale, FollowsLateAndRoomyFrames)
{
  const Stretch late{1, true, 1.5}, busy{1, false, 0.9}, roomy{1, false, 0.1};
  auto times = [](Stretch r, int n) { return Stretch{n, r.late, r.share}; };
  struct Case {
    const char* what;
    int start;
    std::vector<Stretch> runs;
    std::vector<int> want;
    int changes;
  } cases[] = {
      {"frames on time without room keep the scale", 2, {times(busy, 600)}, {2}, 0},
      {"four late frames halve the size", 1, {times(late, 3), times(late, 1)}, {1, 2}, 1},
      {"... and again, never below a quarter", 1, {times(late, 4), times(late, 4), times(late, 40)}, {2, 4, 4}, 2},
      {"a late frame now and then is no run",
       1,
       {times(busy, 7), late, times(busy, 7), late, times(busy, 7), late, times(busy, 300)},
       {1, 1, 1, 1, 1, 1, 1},
       0},
      {"three seconds with room double the size", 4, {times(roomy, 89), times(roomy, 1), times(roomy, 90)}, {4, 2, 1}, 2},
      {"a late frame starts the wait for room again", 2, {times(roomy, 80), late, times(roomy, 80), times(roomy, 10)},
       {2, 2, 2, 1}, 1},
      {"full size never rises further", 1, {times(roomy, 900)}, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KLAutoScale a;
    a.reset(c.start);
    const Trace t = play(a, c.runs);
    EXPECT_EQ(t.after, c.want);
    EXPECT_EQ(t.changes, c.changes);
  }
}

TEST(AutoScale, ARiseThatDoesNotHoldWaitsLongerEachTime)
{
  // Full size is always too slow, half size always has room: the scale
  // tries full size again after 3, 6, 12, 24 and then every 48 seconds, not
  // every few frames.
  KLAutoScale a;
  a.reset(1);
  std::vector<double> rises; // seconds of playback at each rise
  double t = 0;
  for (int i = 0; i < 30 * 240; ++i, t += kFrame) {
    const bool full = a.divisor() == 1;
    const int before = a.divisor();
    a.frame(full, full ? 1.5 : 0.1, kFrame);
    if (a.divisor() < before) rises.push_back(t);
  }
  ASSERT_GE(rises.size(), 5u);
  std::vector<double> gaps;
  for (size_t i = 1; i < rises.size(); ++i) gaps.push_back(rises[i] - rises[i - 1]);
  // Each gap: the wait at half size plus the four late frames at full size.
  const double waits[] = {6, 12, 24, 48, 48};
  for (size_t i = 0; i < gaps.size() && i < std::size(waits); ++i)
    EXPECT_NEAR(gaps[i], waits[i] + 4 * kFrame, 2 * kFrame) << i;
}

TEST(AutoScale, ResetTakesOnlyTheThreeDivisors)
{
  KLAutoScale a;
  for (auto [given, want] : {std::pair{1, 1}, {2, 2}, {4, 4}, {0, 1}, {3, 1}, {8, 1}}) {
    a.reset(given);
    EXPECT_EQ(a.divisor(), want) << given;
  }
}

} // namespace
