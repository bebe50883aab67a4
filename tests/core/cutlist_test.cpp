// Cut lists: merging of close times, the cuts of a track, splitting long
// segments and growth of the list.
#include "core/klcutlist.h"
#include "modeltest.h"

#include <memory>

namespace {

using Times = std::vector<double>;

// Lets a unique_ptr hand the list to KLCutListFree, so a test that stops at a failed ASSERT still
// frees it.
struct ListFree {
  void operator()(KLCutList* l) const { KLCutListFree(l); }
};
using List = std::unique_ptr<KLCutList, ListFree>;

// Adds the times in the order given, which matters because merging depends on what is already
// stored. KLCutListAdd has to return 1 for a merged time too, so its result does not tell whether
// the list grew. EXPECT is used because gtest's ASSERT macros need a function that returns void.
List listOf(const Times& times)
{
  List l(KLCutListNew());
  EXPECT_NE(l, nullptr);
  for (double t : times) EXPECT_EQ(KLCutListAdd(l.get(), t), 1);
  return l;
}

Times timesOf(const KLCutList* l)
{
  Times out;
  for (int i = 0; i < KLCutListCount(l); ++i) out.push_back(KLCutListTime(l, i));
  return out;
}

// A new time is compared with the first stored time at or above it, not with the one below. With
// 1, 2, 3 stored, 1.0000001 meets 2 and is inserted although 1 is closer, while 0.9999999 meets 1
// and is dropped.
TEST(CutList, MergesOnlyWithTheFirstTimeNotBelow)
{
  struct Case {
    Times added;
    Times expected;
  } cases[] = {
      {{1.0000005, 1.0}, {1.0000005}},          // 1.0 meets 1.0000005 and merges
      {{1.0, 1.0000005}, {1.0, 1.0000005}},     // nothing at or above 1.0000005: added
      {{1.0, 1.000002}, {1.0, 1.000002}},
      {{1.0000005, 1.000001}, {1.0000005, 1.000001}},
      {{3, 1, 2, 2, 0.9999999}, {1, 2, 3}},     // sorted, duplicates dropped
      {{3, 1, 2, 1.0000001}, {1, 1.0000001, 2, 3}},
      {{5, 4.9999995, 0}, {0, 5}},
  };
  for (const Case& c : cases) {
    List l = listOf(c.added);
    const Times got = timesOf(l.get());
    ASSERT_EQ(got.size(), c.expected.size()) << c.added.size() << " additions";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]);
  }
}

// n cuts bound n - 1 segments, and an empty list has none rather than -1. A bad index makes
// KLCutListTime return 0.0, which looks the same as a cut at 0, so a caller has to check the
// count.
TEST(CutList, SegmentsAndOutOfRangeAccess)
{
  List empty = listOf({});
  EXPECT_EQ(KLCutListSegments(empty.get()), 0);
  EXPECT_EQ(KLCutListTime(empty.get(), 0), 0.0);
  double s = -1, e = -1;
  EXPECT_EQ(KLCutListSegment(empty.get(), 0, &s, &e), 0);

  List one = listOf({4});
  EXPECT_EQ(KLCutListSegments(one.get()), 0);

  List l = listOf({1, 3, 7});
  EXPECT_EQ(KLCutListSegments(l.get()), 2);
  EXPECT_EQ(KLCutListSegment(l.get(), 1, &s, &e), 1);
  EXPECT_EQ(s, 3.0);
  EXPECT_EQ(e, 7.0);
  EXPECT_EQ(KLCutListSegment(l.get(), 2, &s, &e), 0);
  EXPECT_EQ(KLCutListSegment(l.get(), -1, &s, &e), 0);
  EXPECT_EQ(KLCutListTime(l.get(), 3), 0.0);
  EXPECT_EQ(KLCutListTime(l.get(), -1), 0.0);
}

// Whole steps of the maximum are cut off until less than two of them remain, then the rest is
// halved. From 4 to 50 with maximum 4 the cuts run 8, 12 up to 44; the 6 left are split at 47,
// which avoids a last piece of 2.
TEST(CutList, SplitsLongSegments)
{
  struct Case {
    Times cuts;
    double max;
    Times expected;
  } cases[] = {
      {{0, 25}, 10, {0, 10, 17.5, 25}},       // 15 left after the first cut: halved
      {{0, 20}, 10, {0, 10, 20}},             // exactly twice: the middle
      {{0, 10.0000005}, 10, {0, 10.0000005}}, // within the tolerance of the maximum
      {{0, 4, 50}, 4, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 47, 50}},
      {{0, 25}, 0, {0, 25}},                  // no maximum: nothing to do
      {{0, 25}, -3, {0, 25}},
  };
  for (const Case& c : cases) {
    List l = listOf(c.cuts);
    EXPECT_EQ(KLCutListSplit(l.get(), c.max), 1) << c.max;
    const Times got = timesOf(l.get());
    ASSERT_EQ(got.size(), c.expected.size()) << "maximum " << c.max;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << i;
  }
}

TEST(CutList, GrowsPastItsFirstCapacity)
{
  List l = listOf({});
  EXPECT_EQ(l->capacity, 4000);
  // Descending, so every addition moves the whole list up.
  for (int i = 4000; i >= 0; --i) ASSERT_EQ(KLCutListAdd(l.get(), i * 0.5), 1);
  // The loop above adds 4001 times, one more than the first capacity holds, so the last addition
  // forces the growth.
  EXPECT_EQ(KLCutListCount(l.get()), 4001);
  EXPECT_EQ(l->capacity, 8000);
  for (int i = 0; i <= 4000; ++i) ASSERT_EQ(KLCutListTime(l.get(), i), i * 0.5);
}

TEST(CutList, SplittingAnOpenTimelineForTheSoundRender)
{
  List l = listOf({0, KL_TIME_MAX});
  ASSERT_EQ(KLCutListSplit(l.get(), 30.0), 1);
  // 11881 cuts bound 11880 segments, and at 30 each they cover 356400. The length divides evenly,
  // so no shorter piece is left at the end.
  EXPECT_EQ(KLCutListCount(l.get()), 11881);
  double s, e;
  for (int i = 0; i < KLCutListSegments(l.get()); ++i) {
    ASSERT_TRUE(KLCutListSegment(l.get(), i, &s, &e));
    ASSERT_NEAR(e - s, 30.0, 1e-6) << i;
  }
}

class CutListTrack : public ModelTest {};

TEST_F(CutListTrack, CutsAtClipBoundariesAndTheOpenEnd)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLEffectClass* cls = registeredClass("cutlist-clip", 0, 'a');

  List bare = listOf({});
  EXPECT_EQ(KLCutListFromTrack(bare.get(), t), 1);
  EXPECT_EQ(timesOf(bare.get()), (Times{0, KL_TIME_MAX}));

  ASSERT_NE(place(cls, t, 2, 5), nullptr);
  ASSERT_NE(place(cls, t, 5, 9), nullptr);
  ASSERT_NE(place(cls, t, 20.0000004, 30), nullptr);
  List l = listOf({});
  EXPECT_EQ(KLCutListFromTrack(l.get(), t), 1);
  // The clips 2 to 5 and 5 to 9 share a boundary, which gives one cut. The gap from 9 to
  // 20.0000004 becomes a segment like any other.
  EXPECT_EQ(timesOf(l.get()), (Times{0, 2, 5, 9, 20.0000004, 30, KL_TIME_MAX}));
  // A second pass over the same track adds nothing.
  EXPECT_EQ(KLCutListFromTrack(l.get(), t), 1);
  EXPECT_EQ(KLCutListCount(l.get()), 7);
}

} // namespace
