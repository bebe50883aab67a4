// Transitions, splits, clip removal and the ripple operations on a group:
// each case builds a group from text, runs one edit and compares the group's
// picture, then checks the whole project.
#include "groupfixture.h"

#include "timeline/kvtransitions.h"

#include <functional>

using namespace groups;

namespace {

// Checks what edits do to a group whose clips alternate between lanes A and B. Each table case
// pairs a text, from which GroupFixture builds the group, with one edit and the picture expected
// afterwards, and run() takes a table through these steps. A picture lists the clips of each lane,
// then under T the transitions with span, @cut point and outgoing>incoming input, where U is the
// underlay and ? a clip the test gave no name. Whatever a picture can't show is checked on
// separate fixtures, made after run() because run() frees all projects.
class Transitions : public GroupTest {};

struct Case {
  const char* what;
  const char* text;
  std::function<void(GroupFixture&)> edit;
  const char* picture;
};

// Every group is V2 over V1, which is its underlay.
void run(const Case* begin, const Case* end)
{
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->what);
    GroupFixture g("video\nvideo");
    g.build(c->text);
    c->edit(g);
    EXPECT_EQ(g.picture("V2"), c->picture);
    EXPECT_GROUPS_SOUND(g.project());
    // Comes last in the pass, since the picture and the soundness check still read the project.
    // The next case then starts with no project left over.
    tavFreeAllProjects();
  }
}

// Adds a transition over [s, e] to V2 and names it "n".
std::function<void(GroupFixture&)> add(double s, double e)
{
  // The span is captured by value because the edit runs long after add() has returned.
  return [s, e](GroupFixture& g) {
    KLClip* t = KVAddTransition(g.project(), 2, "grp-trans", s, e);
    // A failed assertion leaves only this lambda, so a null clip is never named, and run() still
    // compares the picture.
    ASSERT_TRUE(t);
    g.name(t, "n");
  };
}

TEST_F(Transitions, AddTransitionFindsItsClipsAtTheSpansEdges)
{
  // In the first case p1 ends at 10, where the span 10-12 starts, so it is stretched to 12 and the
  // cut stays at 10. In the fourth, c1 and c2 meet at 10 inside 8-12: c1 grows to 12, c2 reaches
  // back to 8, and the cut is 10.
  const Case cases[] = {
      {"starting with a clip on A, a clip on B before it: B out, A in",
       "clip c0 V2 A 0 4\nclip p1 V2 B 4 10\nclip c1 V2 A 10 20", add(10, 12),
       "A[c0 0-4, c1 10-20] B[p1 4-12] T[n 10-12 @10 B>A]"},
      {"starting with a clip on A and nothing before: only the incoming clip", "clip c1 V2 A 10 20", add(10, 12),
       "A[c1 10-20] B[] T[n 10-12 @10 ->A]"},
      {"ending with the clip on A and nothing after: only the outgoing clip",
       "clip c1 V2 A 0 10\nclip c2 V2 B 12 20", add(8, 10), "A[c1 0-10] B[c2 12-20] T[n 8-10 @10 A>-]"},
      {"across the meeting of A and B: both stretched, the cut where they met",
       "clip c1 V2 A 0 10\nclip c2 V2 B 10 20", add(8, 12), "A[c1 0-12] B[c2 8-20] T[n 8-12 @10 A>B]"},
      {"the same from lane B", "clip c0 V2 A 0 4\nclip c1 V2 B 4 10\nclip c2 V2 A 10 20", add(8, 12),
       "A[c0 0-4, c2 8-20] B[c1 4-12] T[n 8-12 @10 B>A]"},
      {"nothing at the start: the clip at the end comes in", "clip c2 V2 A 10 20", add(8, 12),
       "A[c2 8-20] B[] T[n 8-12 @10 ->A]"},
  };
  run(std::begin(cases), std::end(cases));

  // Nothing fits: no such head, a span over a transition, no clip, no class.
  GroupFixture g("video\nvideo\nclip c1 V2 A 0 10\nclip c2 V2 B 10 20\ntrans t1 V2 9 11 10 A B");
  const std::string before = g.picture("V2");
  EXPECT_EQ(KVAddTransition(g.project(), 3, "grp-trans", 8, 12), nullptr);
  // The span 8-10 overlaps t1, which begins at 9.
  EXPECT_EQ(KVAddTransition(g.project(), 2, "grp-trans", 8, 10), nullptr);
  EXPECT_EQ(KVAddTransition(g.project(), 2, "grp-trans", 30, 32), nullptr);
  // The span 19-20 ends with c2 and is clear of t1, so only the unknown class name can cause the
  // refusal.
  EXPECT_EQ(KVAddTransition(g.project(), 2, "no such effect", 19, 20), nullptr);
  EXPECT_EQ(g.picture("V2"), before);
}

TEST_F(Transitions, RemovingOneCutsItsClipsBackToTheCutPoint)
{
  // With the cut at 11, c1 shrinks from 12 to 11 and c2 starts at 11 instead of 8, so the clips
  // meet without overlap. A transition counts as dead when both inputs are U, like t0; t2 still
  // shows B and stays. Setting the range 7-10 pulls the cut from 11 to 10, the nearest point
  // inside.
  const Case cases[] = {
      {"the cut at the start", "clip c1 V2 A 0 12\nclip c2 V2 B 8 20\nfilter ft V2 H 8 12\ntrans t1 V2 8 12 8 A B",
       [](GroupFixture& g) { KVTransitionRemove(g["t1"]); }, "A[c1 0-8] B[c2 8-20] T[]"},
      {"the cut inside", "clip c1 V2 A 0 12\nclip c2 V2 B 8 20\ntrans t1 V2 8 12 11 A B",
       [](GroupFixture& g) { KVTransitionRemove(g["t1"]); }, "A[c1 0-11] B[c2 11-20] T[]"},
      {"dead transitions go",
       "clip c1 V2 A 0 12\nclip c2 V2 B 8 20\ntrans t1 V2 8 12 11 A B\ntrans t0 V2 0 2 1 U U\ntrans t2 V2 18 20 19 B U",
       [](GroupFixture& g) { EXPECT_EQ(KVProjectDropDeadTransitions(g.project()), 1); },
       "A[c1 0-12] B[c2 8-20] T[t1 8-12 @11 A>B, t2 18-20 @19 B>U]"},
      {"a new range: the clips follow, the cut stays inside",
       "clip c1 V2 A 0 12\nclip c2 V2 B 8 20\ntrans t1 V2 8 12 11 A B",
       [](GroupFixture& g) { KVTransitionSetRange(g["t1"], 7, 10); }, "A[c1 0-10] B[c2 7-20] T[t1 7-10 @10 A>B]"},
  };
  run(std::begin(cases), std::end(cases));

  // The head's filter over the transition goes with it.
  GroupFixture g("video\nclip c1 V1 A 0 12\nclip c2 V1 B 8 20\nfilter ft V1 H 8 12\ntrans t1 V1 8 12 8 A B");
  // The track is fetched first, because the filter that leads to it is gone after the removal.
  KLTrack* over = g["ft"]->track;
  KVTransitionRemove(g["t1"]);
  EXPECT_EQ(over->clips, nullptr);
}

TEST_F(Transitions, SplitInsideATransitionMovesItToTheSplit)
{
  // Splitting c1 at 9 leaves 9-12 as a second part on lane B. That part becomes the outgoing clip,
  // so c2 changes to lane A and starts at 9, and t1 shrinks to 9-12 with its inputs swapped.
  // Splitting c2 at 11 instead cuts c1 and t1 back to 11, and the second part goes to lane A. In
  // both cases the cut stays at 10.
  const char* group = "clip c1 V2 A 0 12 0 0 12 40\nclip c2 V2 B 8 20\ntrans t1 V2 8 12 10 A B";
  const Case cases[] = {
      {"the outgoing clip before the cut point", group,
       [](GroupFixture& g) { ASSERT_TRUE(KVGroupSplitClip(g["c1"], 9)); },
       "A[c1 0-9, c2 9-20] B[? 9-12] T[t1 9-12 @10 B>A]"},
      {"the incoming clip after the cut point", group,
       [](GroupFixture& g) { ASSERT_TRUE(KVGroupSplitClip(g["c2"], 11)); },
       "A[c1 0-11, ? 11-20] B[c2 8-11] T[t1 8-11 @10 A>B]"},
      {"outside transitions, with a filter", "clip c1 V2 A 0 10\nclip c2 V2 B 10 20\nclip c3 V2 A 20 30\nfilter f3 V2 A 20 30",
       [](GroupFixture& g) { ASSERT_TRUE(KVGroupSplitClip(g["c3"], 25)); },
       "A[c1 0-10, c3 20-25] A+[f3 20-25] B[c2 10-20, ? 25-30] B+[? 25-30] T[]"},
  };
  run(std::begin(cases), std::end(cases));

  // The second part carries on in the media and the selection.
  GroupFixture g("video\nclip c V1 A 10 20 0 5 15 40");
  g["c"]->selected = g["c"]->marked = 1;
  // The clip shows media 5 to 15 over 10-20. The split at 14 lies 4 after its start, so the first
  // part ends and the second begins at media time 9.
  KLClip* second = KVGroupSplitClip(g["c"], 14);
  ASSERT_TRUE(second);
  EXPECT_EQ(limit(g["c"], kOut), 9);
  EXPECT_EQ(limit(second, kIn), 9);
  EXPECT_EQ(limit(second, kOut), 15);
  EXPECT_TRUE(second->selected && second->marked);
  EXPECT_EQ(KVClipRecord(second)->linkNumber, 0u);
  // A clip in no group is not split.
  KLProject* loose = KLProjectNew();
  KLClip* c = place(classes().media, KLProjectAddTrack(loose), 0, 10);
  EXPECT_EQ(KVGroupSplitClip(c, 5), nullptr);
}

TEST_F(Transitions, RemovingAClipLeavesItsTransitionsHalfOrTakesThem)
{
  const char* group = "clip c1 V2 A 2 10\nclip c2 V2 B 8 20\nclip c3 V2 A 18 30\n"
                      "trans t0 V2 2 4 2 U A\ntrans t1 V2 8 10 9 A B\ntrans t2 V2 18 20 19 B A";
  // Removing c1 leaves t0 with U as its only input, so t0 goes, while t1 still has c2 and stays.
  // Removing c2 leaves c1 and c3 both on lane A, and KVGroupRealternate then moves c3 to B. The
  // case without that call shows the lost input as -, the two with it show U.
  const Case cases[] = {
      {"the last clip: its transition loses the input", group, [](GroupFixture& g) { KVGroupClipRemove(g["c3"]); },
       "A[c1 2-10] B[c2 8-20] T[t0 2-4 @2 U>A, t1 8-10 @9 A>B, t2 18-20 @19 B>-]"},
      {"the first clip: a transition with nothing else to show goes", group,
       [](GroupFixture& g) {
         KVGroupClipRemove(g["c1"]);
         KVGroupRealternate(g.head("V2"));
       },
       "A[c2 8-20] B[c3 18-30] T[t1 8-10 @9 U>A, t2 18-20 @19 A>B]"},
      {"a middle clip, then the alternation repaired", group,
       [](GroupFixture& g) {
         KVGroupClipRemove(g["c2"]);
         KVGroupRealternate(g.head("V2"));
       },
       "A[c1 2-10] B[c3 18-30] T[t0 2-4 @2 U>A, t1 8-10 @9 A>U, t2 18-20 @19 U>B]"},
  };
  run(std::begin(cases), std::end(cases));

  // The clip's filters go with it and its span is reported.
  GroupFixture g("video\nclip c1 V1 A 0 10\nfilter f1 V1 A 0 10");
  // Both tracks are fetched before the removal, which takes away the clips they are reached
  // through.
  KLTrack* over = g["f1"]->track;
  KLTrack* lane = g["c1"]->track;
  // Emptied after the build, so that the log holds only what the removal reports.
  hookLog().clear();
  // The hook records -1 and null for the fields it has no value for, so the comparison below rests
  // on the lane and the span. Exactly one report, 0-10, is expected.
  KLHookVideoRange = [](KLTrack* t, double s, double e) { hookLog().push_back({"video", -1, t, nullptr, s, e}); };
  KVGroupClipRemove(g["c1"]);
  EXPECT_EQ(over->clips, nullptr);
  EXPECT_EQ(hookCalls("video"), (std::vector<HookCall>{{"video", -1, lane, nullptr, 0, 10}}));
}

TEST_F(Transitions, CopiesArePlacedBetweenTheClipsAtTheirEdges)
{
  const char* group = "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\nclip c3 V2 A 20 30\ntrans t1 V2 8 10 9 A B";
  // The copy's cut keeps its place within the span: 9 in 8-10 becomes 19 in 18-20. With 3 as the
  // last argument, c3 is stretched back from 20 to 18 and comes in from lane A. With 1, c3 stays
  // at 20 and the incoming input remains the template's own B, hence B>B. The span 9-12 overlaps
  // t1 and is refused.
  const Case cases[] = {
      {"both clips", group,
       [](GroupFixture& g) { ASSERT_TRUE(KVTransitionPlaceCopy(g.head("V2"), g["t1"], 18, 20, 3)); },
       "A[c1 0-10, c3 18-30] B[c2 8-20] T[t1 8-10 @9 A>B, ? 18-20 @19 B>A]"},
      {"only the outgoing clip", group,
       [](GroupFixture& g) { ASSERT_TRUE(KVTransitionPlaceCopy(g.head("V2"), g["t1"], 18, 20, 1)); },
       "A[c1 0-10, c3 20-30] B[c2 8-20] T[t1 8-10 @9 A>B, ? 18-20 @19 B>B]"},
      {"a span the head has no room for", group,
       [](GroupFixture& g) { EXPECT_EQ(KVTransitionPlaceCopy(g.head("V2"), g["t1"], 9, 12, 3), nullptr); },
       "A[c1 0-10, c3 20-30] B[c2 8-20] T[t1 8-10 @9 A>B]"},
  };
  run(std::begin(cases), std::end(cases));

  // A template from another timeline: an input it keeps reads the underlay,
  // never a track of the other project.
  GroupFixture from("video\nvideo\nclip x1 V2 A 0 10\nclip x2 V2 B 8 20\ntrans tx V2 8 10 9 A B");
  GroupFixture g(std::string("video\nvideo\n").append(group).c_str());
  // The last argument 1 leaves the incoming input as the template has it, and here that is a lane
  // of the other project. Input 1 must therefore be turned to the underlay of this head.
  KLClip* copy = KVTransitionPlaceCopy(g.head("V2"), from["tx"], 18, 20, 1);
  ASSERT_TRUE(copy);
  EXPECT_EQ(KLClipInputTrack(copy, 1), KVGroupUnderlay(g.head("V2")));
  EXPECT_GROUPS_SOUND(g.project());
}

// Shifting moves what starts at or after the given time; c1 starts at 0 and keeps its end at 10,
// although the shift begins at 8. Closing a gap moves later clips, transitions and cut points left
// by the gap's length, then fits transitions to the media their clips have.
TEST_F(Transitions, ShiftingAndClosingGapsMoveTheRestOfTheGroup)
{
  // In the fourth case c2 starts at 9 with 1 of media before its in point, so it reaches back to
  // 8, and t1 starts there instead of at 7. In the fifth, r moves from 10.5-13 to 8.5-11 and c1
  // grows to 11, the end of its media. With media only up to 10.5, both c1 and r end at 10.5.
  const Case cases[] = {
      {"shift: everything from t0 on moves, cut points too",
       "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\nfilter f2 V2 B 8 20\ntrans t1 V2 8 10 9 A B",
       [](GroupFixture& g) { KVGroupShiftFrom(g.head("V2"), 8, 3); },
       "A[c1 0-10] B[c2 11-23] B+[f2 11-23] T[t1 11-13 @12 A>B]"},
      {"close: later clips and transitions move left",
       "clip c1 V2 A 0 10\nclip c2 V2 B 14 24\nclip c3 V2 A 22 30\ntrans t1 V2 22 24 23 B A",
       [](GroupFixture& g) { KVGroupCloseGap(g.head("V2"), 10, 4); },
       "A[c1 0-10, c3 18-26] B[c2 10-20] T[t1 18-20 @19 B>A]"},
      {"close: a transition whose predecessor ends less than the gap before it goes",
       "clip c1 V2 A 0 10\nclip c2 V2 B 8 12\nclip c3 V2 A 15 25\ntrans t1 V2 8 10 9 A B\ntrans t2 V2 12.5 14 13 B U",
       [](GroupFixture& g) { KVGroupCloseGap(g.head("V2"), 12, 3); },
       "A[c1 0-10, c3 12-22] B[c2 8-12] T[t1 8-10 @9 A>B]"},
      {"close: the next clip reaches back into the transition as far as its media allows",
       "clip c1 V2 A 0 10\nclip c2 V2 B 9 20 0 1 12 30\ntrans t1 V2 7 10 8 A B",
       [](GroupFixture& g) { KVGroupCloseGap(g.head("V2"), 20, 5); },
       "A[c1 0-10] B[c2 8-20] T[t1 8-10 @8 A>B]"},
      {"close: the outgoing clip reaches the moved transition's end",
       "clip c1 V2 A 0 10 0 0 10 11\nclip c2 V2 B 12 20\ntrans r V2 10.5 13 12 A B",
       [](GroupFixture& g) { KVGroupCloseGap(g.head("V2"), 10, 2); },
       "A[c1 0-11] B[c2 10-18] T[r 8.5-11 @10 A>B]"},
      {"close: short of media, the transition ends where the outgoing clip can",
       "clip c1 V2 A 0 10 0 0 10 10.5\nclip c2 V2 B 12 20\ntrans r V2 10.5 13 12 A B",
       [](GroupFixture& g) { KVGroupCloseGap(g.head("V2"), 10, 2); },
       "A[c1 0-10.5] B[c2 10-18] T[r 8.5-10.5 @10 A>B]"},
  };
  run(std::begin(cases), std::end(cases));
}

} // namespace
