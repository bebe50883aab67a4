// The time entry dialog's rules: opening fields, validators, OK per row and
// the remembered style.
#include "widgets/kltimeentry.h"

#include <gtest/gtest.h>

namespace {

// Checks the time entry rules through KLTimeEntry's static functions, without building a dialog.
// The remembered style is one value shared by the whole process: accept writes it and startStyle
// reads it, so the order of calls within a test matters. The fixture sets it to -1, meaning
// nothing remembered, on both sides of a test, so no result depends on which test ran before.
struct TimeEntry : ::testing::Test {
  void SetUp() override { KLTimeEntry::remembered() = -1; }
  void TearDown() override { KLTimeEntry::remembered() = -1; }
};

TEST_F(TimeEntry, OpeningFields)
{
  // 3725.48 s is 1 h 2 min 5.48 s; 0.48 * 25 gives frame 12 of the second, and 3725.48 * 25 gives
  // frame 93137 overall.
  KLTimeEntry::Fields f = KLTimeEntry::fieldsFor(3725.48, 25);
  EXPECT_EQ(f.hours, "01");
  EXPECT_EQ(f.minutes, "02");
  EXPECT_EQ(f.seconds, "05");
  EXPECT_EQ(f.frames, "12");
  EXPECT_DOUBLE_EQ(f.secondsValue, 3725.48);
  EXPECT_EQ(f.frameValue, 93137);
  // A day or more keeps its hours: OK in the timecode row gives it back.
  f = KLTimeEntry::fieldsFor(90000, 25);
  EXPECT_EQ(f.hours, "25");
  const QString tc[4] = {f.hours, f.minutes, f.seconds, f.frames};
  double t = 0;
  ASSERT_TRUE(KLTimeEntry::timecodeTime(tc, 25, &t));
  EXPECT_EQ(t, 90000);
}

TEST_F(TimeEntry, FrameFieldRange)
{
  // At 29.97 the thirtieth frame starts at 29 / 29.97 = 0.968 s, still inside the second, so 29 is
  // allowed; frame 30 would start after it.
  EXPECT_EQ(KLTimeEntry::lastFrame(25), 24);
  EXPECT_EQ(KLTimeEntry::lastFrame(29.97), 29);
  EXPECT_EQ(KLTimeEntry::lastFrame(30), 29);
  struct Case {
    const char* frames;
    double fps;
    bool ok;
  } const cases[] = {{"24", 25, true}, {"25", 25, false}, {"29", 29.97, true}, {"30", 29.97, false},
                     {"0", 25, true},  {"-1", 25, false}};
  for (const Case& c : cases) {
    const QString tc[4] = {"00", "00", "00", c.frames};
    double t = 0;
    EXPECT_EQ(KLTimeEntry::timecodeTime(tc, c.fps, &t), c.ok) << c.frames << " at " << c.fps;
  }
}

TEST_F(TimeEntry, TimecodeFields)
{
  // The hours limit is inclusive: 1000000000 * 3600 = 3.6e12 passes and one hour more fails. Empty
  // fields, letters and thousands separators fail as well.
  struct Case {
    const char* h;
    const char* m;
    const char* s;
    const char* f;
    bool ok;
    double t;
  } const cases[] = {
      {"00", "01", "00", "12", true, 60.48},
      {"99", "59", "59", "24", true, 99 * 3600 + 59 * 60 + 59.96},
      {"1000000000", "00", "00", "00", true, 3.6e12},
      {"00", "60", "00", "00", false, 0},
      {"00", "00", "60", "00", false, 0},
      {"", "00", "00", "00", false, 0},
      {"00", "x", "00", "00", false, 0},
      {"1,000", "00", "00", "00", false, 0},
      {"1000000001", "00", "00", "00", false, 0},
  };
  for (const Case& c : cases) {
    const QString tc[4] = {c.h, c.m, c.s, c.f};
    double t = -1;
    ASSERT_EQ(KLTimeEntry::timecodeTime(tc, 25, &t), c.ok) << c.h << ":" << c.m << ":" << c.s << ":" << c.f;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(t, c.t);
    }
  }
}

TEST_F(TimeEntry, OkReadsTheActiveRowAndRemembersIt)
{
  const QString good[4] = {"00", "01", "00", "12"};
  const QString bad[4] = {"00", "60", "00", "00"};
  double t = 7;
  // Row 0 is the frame row: 50 / 25 = 2 s, and the seconds argument 9 is ignored.
  ASSERT_TRUE(KLTimeEntry::accept(0, 50, 9, good, 25, &t));
  EXPECT_EQ(t, 2.0);
  ASSERT_TRUE(KLTimeEntry::accept(2, 50, 1.25, good, 25, &t));
  EXPECT_EQ(t, 1.25);
  EXPECT_EQ(KLTimeEntry::startStyle(1), 2);  // the last OK wins over the caller

  // An invalid timecode writes nothing and remembers nothing.
  t = 7;
  EXPECT_FALSE(KLTimeEntry::accept(1, 50, 9, bad, 25, &t));
  EXPECT_EQ(t, 7);
  EXPECT_EQ(KLTimeEntry::remembered(), 2);
  ASSERT_TRUE(KLTimeEntry::accept(1, 50, 9, good, 25, &t));
  EXPECT_DOUBLE_EQ(t, 60.48);
  EXPECT_EQ(KLTimeEntry::startStyle(0), 1);
  // An unknown row writes nothing.
  t = 7;
  // The result is true although t keeps its 7, so true alone does not prove that a time was
  // written.
  ASSERT_TRUE(KLTimeEntry::accept(5, 50, 9, good, 25, &t));
  EXPECT_EQ(t, 7);
}

TEST_F(TimeEntry, FirstDialogUsesTheCallersStyle)
{
  // SetUp left -1 in place, so the caller's style comes back unchanged.
  EXPECT_EQ(KLTimeEntry::startStyle(1), 1);
  EXPECT_EQ(KLTimeEntry::startStyle(0), 0);
}

} // namespace
