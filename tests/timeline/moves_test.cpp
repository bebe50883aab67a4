// Moves of the selection: the free time of a group, the limit search and the
// fill-mode move. Every move ends with a check of the whole project and a
// count of its clips, so that nothing is lost or doubled.
#include "groupfixture.h"

#include "timeline/kvmoves.h"

#include <sstream>

using namespace groups;

namespace {

class Moves : public GroupTest {};

// Clips on lanes and heads, "lanes/transitions".
std::string counts(const KLProject* p)
{
  // Clips of the whole project are counted, whatever group they stand in, so a move from one group
  // to another leaves the text the same. Clips on tracks of other kinds are left out.
  int lanes = 0, heads = 0;
  for (const KLTrack* t = p->tracks; t; t = t->next)
    for (const KLClip* c = t->clips; c; c = c->next) {
      if (t->kind == KL_TRACK_ORDINARY) ++lanes;
      if (t->kind == KL_TRACK_MIXING) ++heads;
    }
  return std::to_string(lanes) + "/" + std::to_string(heads);
}

TEST_F(Moves, CutRangesAndGroupGaps)
{
  // V1 stays empty for the check further down. In V2 the clips c1 and c2 overlap over 8-10 and t1
  // cuts between them at 9.
  GroupFixture g("video\nvideo\n"
                 "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\ntrans t1 V2 8 10 9 A B\nclip c3 V2 A 25 30");
  double f = -1, t = -1;
  struct Range {
    const char* clip;
    double from, to;
  };
  // A transition's cut point replaces the clip's own edge: c1 lies at 0-10 but counts as 0-9, and
  // c2 at 8-20 counts as 9-20. c3 has no transition and keeps 25-30.
  for (const Range& r : {Range{"c1", 0, 9}, Range{"c2", 9, 20}, Range{"c3", 25, 30}}) {
    KVClipCutRange(g[r.clip], &f, &t);
    EXPECT_EQ(fmt(f) + " " + fmt(t), fmt(r.from) + " " + fmt(r.to)) << r.clip;
  }

  struct Gap {
    const char* what;
    double t;
    int found;
    double from, to;
  };
  // Gaps lie between cut ranges. At 9 the range of c1 meets that of c2, so nothing is free there.
  const Gap gaps[] = {
      {"between clips", 22, 1, 20, 25},
      {"inside a clip", 5, 0, 0, 0},
      {"on a cut point", 9, 0, 0, 0},
      {"after the last clip: up to the end of time", 40, 1, 30, KL_TIME_MAX},
      {"at a gap's start", 20, 1, 20, 25},
  };
  // Head and lanes must give the same answer: asked on lane A, the gap at 22 still starts at 20,
  // where c2 on lane B ends.
  for (KLTrack* track : {g.head("V2"), g.lane("V2", 'A'), g.lane("V2", 'B')})
    for (const Gap& c : gaps) {
      // Reset each time, so that the 0 and 0 expected without a gap must come from the call and
      // not from the case before.
      f = t = -1;
      EXPECT_EQ(KVGroupGapAt(track, c.t, &f, &t), c.found) << c.what;
      EXPECT_EQ(fmt(f) + " " + fmt(t), fmt(c.from) + " " + fmt(c.to)) << c.what;
    }
  // An empty group is free everywhere; a missing clip counts as the end.
  EXPECT_EQ(KVGroupGapAt(g.head("V1"), 7, &f, &t), 1);
  EXPECT_EQ(fmt(f) + " " + fmt(t), "0 356400");
  // A clip outside a group gives its own range.
  KLTrack* plain = KLProjectAddTrack(g.project());
  // This track is added straight to the project, outside the groups built from text.
  KLClip* lone = g.place(classes().media, plain, 3, 4, "lone");
  KVClipCutRange(lone, &f, &t);
  EXPECT_EQ(fmt(f) + " " + fmt(t), "3 4");
}

TEST_F(Moves, LimitSearchAndFillApply)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    // Groups to move by, positive towards newer ones: 1 takes a clip from V2 to V3.
    int step;
    double delta;
    int allowed;
    int stepOut;
    double deltaOut;
    const char* head;     // the group to draw afterwards
    const char* picture;  // after the move; empty: not applied
  };
  // With c1 moving, 0-10 and 20-30 are free. Its 4 s fit at 6 or at 20 at the nearest: asked for
  // 15, 20 is nearer (5 against 9); asked for 13, both are 7 away and 6 wins.
  const char* neighbours = "clip c1 V2 A 0 4\nclip c2 V2 B 10 20\nclip c3 V2 A 30 40";
  const char* withTransition = "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\ntrans t1 V2 8 10 9 A B";
  // In the lone transition cases t1 leaves the cut at 9 for the one at 20. With footage to spare
  // c2 stretches to 21 and c3 starts at 19. Where the media of c2 end at 20, t1 can only reach
  // 18-20, so 11 becomes 10.
  const Case cases[] = {
      {"an allowed delta comes back unchanged", "clip c1 V2 A 0 10\nclip c2 V2 B 20 30", "c1", 0, 2, 1, 0, 2, "V2",
       "A[c1 2-12] B[c2 20-30] T[]"},
      {"before 0 s: minus the earliest visible start", "clip c1 V2 A 5 10\nclip c2 V2 B 12 20", "c1 c2", 0, -8, 1, 0,
       -5, "V2", "A[c1 0-5] B[c2 7-15] T[]"},
      {"onto a neighbour: the nearer free place", neighbours, "c1", 0, 15, 1, 0, 20, "V2",
       "A[c2 10-20, c3 30-40] B[c1 20-24] T[]"},
      {"onto a neighbour, a tie: the earlier place", neighbours, "c1", 0, 13, 1, 0, 6, "V2",
       "A[c1 6-10, c3 30-40] B[c2 10-20] T[]"},
      {"a video selection over an audio group: step 0", "audio\nclip c1 V2 A 0 4", "c1", 1, 1, 1, 0, 1, "V2",
       "A[c1 1-5] B[] T[]"},
      {"past the audio group: back to the newest video group", "video\naudio\nclip c1 V1 A 0 4", "c1", 3, 0, 1, 2, 0,
       "V3", "A[c1 0-4] B[] T[]"},
      {"into a newer group", "video\nclip c1 V2 A 0 4", "c1", 1, 0, 1, 1, 0, "V3", "A[c1 0-4] B[] T[]"},
      {"into an older group, a step past the oldest cut back", "clip c1 V2 A 0 4", "c1", -2, 0, 1, -1, 0, "V1",
       "A[c1 0-4] B[] T[]"},
      {"a visible start on a cut point makes the incoming clip",
       "clip c1 V2 A 0 10\ntrans t1 V2 8 10 9 A U\nclip c2 V2 B 20 30", "c2", 0, -11, 1, 0, -11, "V2",
       "A[c1 0-10] B[c2 8-19] T[t1 8-10 @9 A>B]"},
      {"a transition rides with its clip, its cut point kept on the clip", withTransition, "c2 t1", 0, 5, 1, 0, 5,
       "V2", "A[c1 0-9] B[c2 13-25] T[t1 13-15 @14 U>B]"},
      {"a lone transition crosses to another cut within the footage",
       "clip c1 V2 A 0 10\nclip c2 V2 B 8 20 0 8 20 100\ntrans t1 V2 8 10 9 A B\nclip c3 V2 A 20 30 0 5 15 100",
       "t1", 0, 11, 1, 0, 11, "V2", "A[c1 0-9, c3 19-30] B[c2 9-21] T[t1 19-21 @20 B>A]"},
      {"a lone transition without footage at the other cut stops where the footage ends",
       "clip c1 V2 A 0 10\nclip c2 V2 B 8 20 0 8 20 20\ntrans t1 V2 8 10 9 A B\nclip c3 V2 A 20 30 0 0 10 100",
       "t1", 0, 11, 1, 0, 10, "V2", "A[c1 0-9, c3 20-30] B[c2 9-20] T[t1 18-20 @20 B>U]"},
      {"an empty selection leaves the delta", withTransition, "", -1, 7, 1, -1, 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    // Groups named in the case's text come on top of the two empty ones, which is how V3 arises.
    g.build(c.text);
    KLProject* p = g.project();
    select(g, c.selected);
    const std::string before = counts(p);
    // The search rewrites step and delta in place, so it gets copies and the case keeps what was
    // asked.
    int step = c.step;
    double delta = c.delta;
    EXPECT_EQ(KVLimitMoveFill(p, step, delta), c.allowed);
    EXPECT_EQ(step, c.stepOut);
    EXPECT_NEAR(delta, c.deltaOut, 1e-6);
    if (*c.picture) {
      // The move gets the limited values, not those asked for.
      EXPECT_EQ(KVMoveClipsFill(p, step, delta), 1);
      EXPECT_EQ(g.picture(c.head), c.picture);
    }
    EXPECT_GROUPS_SOUND(p);
    EXPECT_EQ(counts(p), before);
    tavFreeAllProjects();
  }
}

TEST_F(Moves, NoPlaceForTheMovingClipsLeavesTheDeltaAndTheProject)
{
  // One clip fills the whole timeline's end: no delta moves the other.
  GroupFixture g("video\nvideo\nclip c1 V2 A 0 10\nclip c2 V2 B 10 356400");
  select(g, "c1");
  int step = 0;
  double delta = 4;
  // c2 starts at 10, right where c1 ends, so the 10 s of c1 fit nowhere but at 0-10.
  EXPECT_EQ(KVLimitMoveFill(g.project(), step, delta), 1);
  EXPECT_EQ(delta, 0) << "only its own place is free";
  select(g, "c2");
  delta = 4;
  EXPECT_EQ(KVLimitMoveFill(g.project(), step, delta), 1);
  EXPECT_EQ(delta, 0);
}

TEST_F(Moves, ATransitionThatCannotBePlacedGoesBackAndTheMoveEnds)
{
  // The cuts are at 9 and 19, so moving t1 by 10 puts its 8-10 exactly on the 18-20 of t2.
  GroupFixture g("video\nvideo\nclip c1 V2 A 0 10\nclip c2 V2 B 8 20\ntrans t1 V2 8 10 9 A B\n"
                 "clip c3 V2 A 18 30\ntrans t2 V2 18 20 19 B A");
  // Drawn before the move, so that the comparison also shows the clips' edges and cut points
  // restored.
  const std::string picture = g.picture("V2");
  select(g, "t1");
  // Straight onto t2, as the search would never allow.
  EXPECT_EQ(KVMoveClipsFill(g.project(), 0, 10), 0);
  EXPECT_EQ(g.picture("V2"), picture);
  EXPECT_GROUPS_SOUND(g.project());
  // Three lane clips and both transitions are still there.
  EXPECT_EQ(counts(g.project()), "3/2");
}

} // namespace
