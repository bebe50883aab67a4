// The clip area's cut and delete commands on the model: each case builds
// groups from text, selects clips, runs the command and compares the
// group's picture; then the whole project is checked.
#include "groupfixture.h"

#include "timeline/kvcommands.h"
#include "timeline/kvrecords.h"

#include <sstream>

using namespace groups;

namespace {

class Commands : public GroupTest {};

uint32_t& link(KLClip* c) { return KVClipRecord(c)->linkNumber; }

// c1 fades into c2 over 4-6, cut point 5; both have footage to spare.
const char* kFade = "clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\ntrans t V2 4 6 5 A B\n";
const char* kRow = "clip c1 V2 A 0 5 0 0 5 20\nclip c2 V2 B 5 10 0 0 5 20\n";

TEST_F(Commands, CutSelected)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    double t;
    int count;
    const char* picture;
  };
  const Case cases[] = {
      {"at a clip's end nothing", kRow, "c1 c2", 5, 0, "A[c1 0-5] B[c2 5-10] T[]"},
      {"at a clip's start within the tolerance nothing", kRow, "c2", 5.000005, 0, "A[c1 0-5] B[c2 5-10] T[]"},
      {"inside a clip", kRow, "c2", 7, 1, "A[c1 0-5, ? 7-10] B[c2 5-7] T[]"},
      {"at the transition's cut point nothing", kFade, "c1 c2", 5, 0, "A[c1 0-6] B[c2 4-10] T[t 4-6 @5 A>B]"},
      {"the outgoing clip before the cut point: the transition starts there", kFade, "c1", 4.5, 1,
       "A[c1 0-4.5, c2 4.5-10] B[? 4.5-6] T[t 4.5-6 @5 B>A]"},
      {"the incoming clip before the cut point is not cut", kFade, "c2", 4.5, 0,
       "A[c1 0-6] B[c2 4-10] T[t 4-6 @5 A>B]"},
      {"the incoming clip after the cut point: the transition ends there", kFade, "c2", 5.5, 1,
       "A[c1 0-5.5, ? 5.5-10] B[c2 4-5.5] T[t 4-5.5 @5 A>B]"},
      {"the outgoing clip after the cut point is not cut", kFade, "c1", 5.5, 0,
       "A[c1 0-6] B[c2 4-10] T[t 4-6 @5 A>B]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    select(g, c.selected);
    std::vector<KLClip*> made;
    EXPECT_EQ(KVProjectCutSelected(g.project(), c.t, &made), c.count);
    EXPECT_EQ(g.picture("V2"), c.picture);
    for (KLClip* m : made) EXPECT_TRUE(m->selected && m->marked);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

TEST_F(Commands, CutKeepsSelectionAndSkipsSwitchedOffGroups)
{
  GroupFixture g("video\nvideo");
  g.build("clip c1 V1 A 0 10 0 0 10 20\nclip d1 V2 A 0 10 0 0 10 20\n");
  select(g, "c1 d1");
  g.head("V1")->off = 1;
  std::vector<KLClip*> made;
  EXPECT_EQ(KVProjectCutSelected(g.project(), 4, &made), 1);
  EXPECT_EQ(g.picture("V1"), "A[c1 0-10] B[] T[]");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(g["d1"]->selected && g["d1"]->marked);
  EXPECT_EQ(KVClipRecord(made[0])->stripShown, 1u);
  EXPECT_NEAR(limit(made[0], kIn), 4, 1e-9);
  EXPECT_GROUPS_SOUND(g.project());
}

// A video clip and its linked sound clip cut together: the first halves
// stay linked, the second halves link to each other.
TEST_F(Commands, CutRelinksPartners)
{
  GroupFixture g("video\naudio");
  g.build("clip v V1 A 0 10 0 0 10 20\nclip s A1 A 0 10 0 0 10 20\n");
  link(g["v"]) = g["s"]->number;
  link(g["s"]) = g["v"]->number;
  select(g, "v s");
  std::vector<KLClip*> made;
  EXPECT_EQ(KVProjectCutSelected(g.project(), 3, &made), 2);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(link(g["v"]), g["s"]->number);
  EXPECT_EQ(link(g["s"]), g["v"]->number);
  EXPECT_EQ(link(made[0]), made[1]->number);
  EXPECT_EQ(link(made[1]), made[0]->number);
}

TEST_F(Commands, DeleteClips)
{
  GroupFixture g("video\naudio");
  g.build("clip c1 V1 A 0 5\nclip c2 V1 B 5 10\nfilter f2 V1 B 5 10\nclip s2 A1 A 5 10\n"
          "clip c3 V1 A 10 15\n");
  link(g["c2"]) = g["s2"]->number;
  link(g["s2"]) = g["c2"]->number;
  EXPECT_EQ(KVProjectDeleteClips(g.project(), false), 0); // nothing selected
  select(g, "c2");
  // The filter goes with its clip, and with it its filter track.
  EXPECT_EQ(KVProjectDeleteClips(g.project(), false), 2);
  EXPECT_EQ(g.picture("V1"), "A[c1 0-5] B[c3 10-15] T[]");
  EXPECT_EQ(link(g["s2"]), 0u);
  EXPECT_GROUPS_SOUND(g.project());

  // Both clips of a transition go: the transition, reading nothing, goes too.
  GroupFixture f("video\nvideo");
  f.build(kFade);
  select(f, "c1 c2");
  EXPECT_EQ(KVProjectDeleteClips(f.project(), false), 2);
  EXPECT_EQ(f.picture("V2"), "A[] B[] T[]");
  EXPECT_GROUPS_SOUND(f.project());
}

// Deleting a group: a title in a newer group that read the group's output
// reads what lay under it.
TEST_F(Commands, DeleteTracks)
{
  GroupFixture g("video\nvideo\nvideo");
  g.build("clip b V1 A 0 10\nclip c V2 A 0 10\nfilter f V2 H 0 10\nclip c3 V3 A 0 10\nfilter title V3 A 0 10\n");
  KLTrack* out = g.head("V2")->prev; // the filter track over V2's head
  ASSERT_EQ(out->kind, KL_TRACK_FILTER);
  KLClipSetInputTrack(g["title"], 0, out);
  EXPECT_EQ(KVProjectDeleteTracks(g.project()), 0);
  g.head("V2")->selected = 1;
  EXPECT_EQ(KVProjectDeleteTracks(g.project()), 1);
  EXPECT_EQ(KLClipInputTrack(g["title"], 0), g.head("V1"));
  int heads = 0;
  for (KLTrack* t = g.project()->tracks; t; t = t->next) heads += t->kind == KL_TRACK_MIXING;
  EXPECT_EQ(heads, 2);
  EXPECT_GROUPS_SOUND(g.project());
}

} // namespace
