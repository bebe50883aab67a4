// Insert-mode moves: the search (where the selection may go in), the
// release apply (all or nothing) and the keyboard shift. Each case builds
// V2 over V1 from text and compares V2's picture; copies show as "?".
#include "groupfixture.h"

#include "timeline/kvinsert.h"
#include "timeline/kvoverwritemove.h"

#include "core/klprojectfile.h"

#include <cstdio>
#include <sstream>

using namespace groups;

namespace {

class InsertMove : public GroupTest {
protected:
  void TearDown() override
  {
    KVInsertCopyClip = KLClipCopy;
    KVInsertReplaced = nullptr;
    GroupTest::TearDown();
  }
};

// The timeline as the project file writes it.
std::string fileBytes(KLProject* p)
{
  FILE* f = std::tmpfile();
  EXPECT_TRUE(f);
  if (!f) return {};
  EXPECT_TRUE(KLTimelineWrite(f, p));
  std::string out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out += char(c);
  std::fclose(f);
  return out;
}

const char* kRow = "clip c1 V2 A 0 5\nclip c2 V2 B 5 10\nclip c3 V2 A 10 15\n";

TEST_F(InsertMove, SearchFindsCutsAndGaps)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    double asked;
    bool snap;
    double delta; // NAN: refused
  };
  const std::string withM = std::string(kRow) + "clip m V2 B 20 23\n";
  const Case cases[] = {
      {"onto another clip's start", withM.c_str(), "m", -15, false, -15},
      {"into a clip's middle: the nearer cut", withM.c_str(), "m", -13, false, -15},
      {"into a clip's middle, nearer its end", withM.c_str(), "m", -11, false, -10},
      {"in a gap: where asked", withM.c_str(), "m", -3, false, -3},
      {"in a gap near its start: snapped onto it", withM.c_str(), "m", -4.7, true, -5},
      {"in a gap without snap", withM.c_str(), "m", -4.7, false, -4.7},
      {"before 0: the first cut", withM.c_str(), "m", -25, false, -20},
      {"over moving clips: anywhere", kRow, "c2 c3", 1, false, 1},
      {"into a staying clip beside moving ones: refused to its edge", kRow, "c2 c3", -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    select(g, c.selected);
    int step = 0;
    double delta = c.asked;
    ASSERT_EQ(KVLimitMoveInsert(g.project(), g.head("V2"), step, delta, c.snap, 10), 1);
    EXPECT_NEAR(delta, c.delta, 1e-9);
    tavFreeAllProjects();
  }
}

// With only transitions selected the search is the overwrite one.
TEST_F(InsertMove, TransitionsAloneSearchAsOverwrite)
{
  for (double asked : {0.5, -0.5, 3.0, -7.0}) {
    SCOPED_TRACE(asked);
    GroupFixture g("video\nvideo");
    g.build("clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\ntrans t V2 4 6 5 A B\n");
    select(g, "t");
    int s1 = 0, s2 = 0;
    double d1 = asked, d2 = asked;
    const int r1 = KVLimitMoveInsert(g.project(), g.head("V2"), s1, d1, true, 10);
    const int r2 = KVLimitMoveOverwrite(g.project(), s2, d2, false, 10);
    EXPECT_EQ(r1, r2);
    EXPECT_DOUBLE_EQ(d1, d2);
    tavFreeAllProjects();
  }
}

TEST_F(InsertMove, ReleaseApply)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    int step;
    double delta;
    const char* upper; // V2
    const char* lower; // V1
  };
  const std::string withM = std::string(kRow) + "clip m V2 B 20 23\n";
  const Case cases[] = {
      {"onto a clip's start: it and all after move right by the clip's length", withM.c_str(), "m", 0, -15,
       "A[c1 0-5, c2 8-13] B[? 5-8, c3 13-18] T[]", "A[d1 0-4] B[] T[]"},
      {"right past its neighbour: the timeline keeps its length", kRow, "c1", 0, 10,
       "A[c2 0-5, c3 10-15] B[? 5-10] T[]", "A[d1 0-4] B[] T[]"},
      {"two clips to the front", kRow, "c2 c3", 0, -5, "A[? 0-5, c1 10-15] B[? 5-10] T[]", "A[d1 0-4] B[] T[]"},
      {"into the group below, at a cut: the source group closes", kRow, "c2", -1,
       -5, "A[c1 0-5] B[c3 5-10] T[]", "A[? 0-5] B[d1 5-9] T[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    g.build("clip d1 V1 A 0 4\n");
    select(g, c.selected);
    EXPECT_EQ(KVProjectMoveInsert(g.project(), c.step, c.delta), 1);
    EXPECT_EQ(g.picture("V2"), c.upper);
    EXPECT_EQ(g.picture("V1"), c.lower);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

// Copies carry their originals' numbers, flags and filters, and the
// Effects window hears of each copy only once the move has gone through.
TEST_F(InsertMove, CopiesKeepIdentity)
{
  static std::vector<std::pair<KLClip*, KLClip*>> told;
  told.clear();
  KVInsertReplaced = [](KLClip* a, KLClip* b) { told.push_back({a, b}); };
  GroupFixture g("video\nvideo");
  g.build(kRow);
  g.build("filter f1 V2 A 0 5\n");
  select(g, "c1 f1");
  KLClip* c1 = g["c1"];
  KLClip* f1 = g["f1"];
  const uint32_t number = c1->number;
  ASSERT_EQ(KVProjectMoveInsert(g.project(), 0, 10), 1);
  KLClip* moved = KLTrackClipAt(g.lane("V2", 'B'), 7);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->number, number);
  EXPECT_TRUE(moved->selected && moved->marked);
  EXPECT_EQ(g.picture("V2"), "A[c2 0-5, c3 10-15] A+[] B[? 5-10] B+[? 5-10] T[]");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, f1);
  EXPECT_EQ(told[1].first, c1);
  EXPECT_EQ(told[1].second, moved);
  EXPECT_GROUPS_SOUND(g.project());
}

// A clip copy that fails in the middle of the release: the timeline is as
// it was, byte for byte in its file, and the caller records no step.
TEST_F(InsertMove, FailedCopyChangesNothing)
{
  static int copies;
  static std::vector<std::pair<KLClip*, KLClip*>> told;
  told.clear();
  KVInsertReplaced = [](KLClip* a, KLClip* b) { told.push_back({a, b}); };
  // Every copy the release makes fails once in turn, those after the
  // originals were deleted included, until a run makes all its copies.
  int failAt = 1;
  for (;; ++failAt) {
    SCOPED_TRACE(failAt);
    told.clear();
    copies = failAt;
    KVInsertCopyClip = [](const KLClip* c, int hooks) { return --copies == 0 ? nullptr : KLClipCopy(c, hooks); };
    GroupFixture g("video\nvideo");
    g.build("clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\nfilter f2 V2 B 4 10\n"
            "trans t V2 4 6 5 A B\nclip c3 V2 A 10 15 0 1 6 20\nclip d1 V1 A 0 4\n");
    select(g, "c2 f2 t c3");
    const std::string before = fileBytes(g.project());
    const int applied = KVProjectMoveInsert(g.project(), 0, 5);
    EXPECT_GROUPS_SOUND(g.project());
    const std::string after = fileBytes(g.project());
    // The selection stays for another try.
    const KLClip* c2 = KLTrackClipAt(g.lane("V2", 'B'), 7);
    EXPECT_TRUE(applied || (c2 && c2->selected && c2->marked));
    tavFreeAllProjects();
    if (copies > 0) {
      EXPECT_EQ(applied, 1);
      EXPECT_FALSE(told.empty());
      break;
    }
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(told.empty());
  }
  EXPECT_GE(failAt, 8); // four copies into the scratch group, four back
}

// Which copy stands in for which original, from the pairs a release
// records: copies made through the scratch group are followed to their last
// copy, and a freed clip's address that comes back for a later copy is
// taken for that copy only.
TEST(InsertReplacements, ChainsFollowEachCopyFromTheOneThatMadeIt)
{
  KLClip c[6] = {};
  KLClip *a = &c[0], *b = &c[1], *d = &c[2], *e = &c[3], *f = &c[4], *k = &c[5];
  struct Case {
    const char* what;
    KVReplacements pairs;
    KVReplacements chains;
  };
  const Case cases[] = {
      {"a copy in place", {{a, b}}, {{a, b}}},
      {"through the scratch group", {{a, b}, {b, d}}, {{a, d}}},
      {"the copy back where the deleted original was", {{a, b}, {b, a}}, {{a, a}}},
      {"filters and clips interleaved, originals in first-copied order",
       {{f, k}, {a, b}, {k, e}, {b, d}},
       {{f, e}, {a, d}}},
      {"a freed scratch copy's address reused by the next group",
       {{a, b}, {b, d}, {e, b}, {b, f}},
       {{a, d}, {e, f}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(KVReplacementChains(t.pairs), t.chains);
  }
}

TEST_F(InsertMove, KeyboardShift)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    double delta;
    const char* picture;
  };
  const Case cases[] = {
      {"a selected transition into the clip moves by the clip's delta",
       "clip c1 V2 A 0 2\nclip c2 V2 B 5 10 0 5 10 20\ntrans t V2 5 7 6 U B", "c2 t", -1,
       "A[c1 0-2] B[c2 4-9] T[t 4-6 @5 U>B]"},
      {"a transition with no place on the head stays where it was",
       "clip c1 V2 A 0 4.5 0 0 4.5 20\ntrans t2 V2 3.5 4.5 4 A U\nclip c2 V2 B 5 10 0 5 10 20\ntrans t V2 5 7 6 U B",
       "c2 t", -1, "A[c1 0-4.5] B[c2 5-9] T[t2 3.5-4.5 @4 A>U, t 5-7 @6 U>U]"},
      {"a clip onto its neighbour's start", kRow, "c3", -5, "A[c1 0-5, c2 10-15] B[c3 5-10] T[]"},
      {"a clip right past its neighbour", kRow, "c1", 10, "A[c2 0-5, c3 10-15] B[c1 5-10] T[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    select(g, c.selected);
    KVProjectShiftInsert(g.project(), 0, c.delta);
    EXPECT_EQ(g.picture("V2"), c.picture);
    tavFreeAllProjects();
  }
}

} // namespace
