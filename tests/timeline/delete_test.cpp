// Deleting the selection: each case builds group V1 from text, selects the
// named clips, deletes and compares the group's picture after the delete
// command's own clean-up (re-alternation, transitions that read nothing);
// then the whole project is checked.
#include "groupfixture.h"

#include "timeline/kvdelete.h"
#include "timeline/kvtransitions.h"

#include <sstream>

using namespace groups;

namespace {

class Delete : public GroupTest {};

struct Case {
  const char* what;
  const char* text;
  const char* selected;
  bool ripple;
  int count;
  const char* picture;
};

// In group V2 over V1 (so that V2 has an underlay): c1 fades into c2 over
// 4-6 at 5.
const char* kFade = "clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\ntrans t V2 4 6 5 A B\n";

TEST_F(Delete, ProjectSelection)
{
  const std::string fadeOn = std::string(kFade) + "clip c3 V2 A 10 15 0 1 6 20\n";
  const std::string fadeShort = std::string(kFade) + "clip c3 V2 A 10 15 0 0 5 20\n";
  const char* row = "clip c1 V2 A 0 5\nclip c2 V2 B 5 10\nclip c3 V2 A 10 15\n";
  const Case cases[] = {
      {"without ripple a gap stays", row, "c2", false, 1, "A[c1 0-5] B[c3 10-15] T[]"},
      {"ripple closes the clip's place", row, "c2", true, 1, "A[c1 0-5] B[c3 5-10] T[]"},
      {"ripple by the visible length; the next clip comes in as far back as its media reach", fadeOn.c_str(), "c2",
       true, 1, "A[c1 0-6] B[c3 4-10] T[t 4-6 @5 A>B]"},
      {"the next clip's media do not reach back: the transition goes", fadeShort.c_str(), "c2", true, 1,
       "A[c1 0-5] B[c3 5-10] T[]"},
      {"an unselected transition stays and reads the underlay", kFade, "c2", false, 1, "A[c1 0-6] B[] T[t 4-6 @5 A>U]"},
      {"an unselected transition out of the clip reads the underlay", kFade, "c1", false, 1,
       "A[c2 4-10] B[] T[t 4-6 @5 U>A]"},
      {"a lone transition: its clips meet at the cut", kFade, "t", false, 1, "A[c1 0-5] B[c2 5-10] T[]"},
      {"a lone transition, rippling: no clip moves", kFade, "t", true, 1, "A[c1 0-5] B[c2 5-10] T[]"},
      {"a transition with its outgoing clip", kFade, "t c1", true, 2, "A[c2 0-5] B[] T[]"},
      {"everything", kFade, "t c1 c2", true, 3, "A[] B[] T[]"},
      {"nothing selected", kFade, "", true, 0, "A[c1 0-6] B[c2 4-10] T[t 4-6 @5 A>B]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    select(g, c.selected);
    EXPECT_EQ(KVProjectDeleteSelected(g.project(), c.ripple), c.count);
    KVProjectRealternate(g.project());
    KVProjectDropDeadTransitions(g.project());
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

// The delete command selects a clip's filters with it; a ripple moves the
// filters of the clips after it along with them.
TEST_F(Delete, FiltersAndOtherGroups)
{
  GroupFixture g("video\nvideo");
  g.build("clip c1 V1 A 0 5\nclip c2 V1 B 5 10\nclip c3 V1 A 10 15\n"
          "filter f2 V1 B 5 10\nfilter f3 V1 A 10 15\n"
          "clip d1 V2 A 0 5\nclip d2 V2 B 5 10\n");
  select(g, "c2 f2 d1");
  EXPECT_EQ(KVProjectDeleteSelected(g.project(), true), 3);
  KVProjectRealternate(g.project());
  EXPECT_EQ(g.picture("V1"), "A[c1 0-5] A+[] B[c3 5-10] B+[f3 5-10] T[]");
  EXPECT_EQ(g.picture("V2"), "A[d2 0-5] B[] T[]");
  EXPECT_GROUPS_SOUND(g.project());
}

TEST_F(Delete, GroupSelection)
{
  // c2 has a filter; c3 follows c2 at 10 with a second of footage before
  // its in point.
  const char* text = "clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\nfilter f2 V2 B 4 10\n"
                     "trans t V2 4 6 5 A B\nclip c3 V2 A 10 15 0 1 6 20\nclip d1 V1 A 0 5\n";
  struct GroupCase {
    const char* what;
    const char* selected;
    bool close;
    int count;
    const char* picture;
  };
  const GroupCase cases[] = {
      {"gaps stay; the filter goes with its clip", "c2", false, 1, "A[c1 0-6] B[c3 10-15] B+[] T[t 4-6 @5 A>U]"},
      {"gaps close by the visible length", "c2", true, 1, "A[c1 0-6] B[c3 4-10] B+[] T[t 4-6 @5 A>B]"},
      {"transitions first, then the clips", "t c1 c3", true, 3, "A[c2 0-5] A+[f2 0-5] B[] B+[] T[]"},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(text);
    select(g, c.selected);
    select(g, "d1"); // another group's selection stays
    EXPECT_EQ(KVGroupDeleteSelected(g.head("V2"), c.close), c.count);
    if (!c.close) KVGroupRealternate(g.head("V2"));
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_EQ(g.picture("V1"), "A[d1 0-5] B[] T[]");
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
  GroupFixture g("video");
  EXPECT_EQ(KVGroupDeleteSelected(g.lane("V1", 'A'), true), 0);
}

} // namespace
