// Trimming: how far the selected edges may go, the snap points under a
// transition, and what one trim step changes.
#include "groupfixture.h"

#include "timeline/kvtrim.h"

#include <sstream>

using namespace groups;

namespace {

// Checks the three steps of a trim on groups built from text. KVTrimLimits gives the range open to
// the selected edges, KVTrimDelta turns a wanted distance into the one to use, and KVTrimApply
// changes the group by it. The selection lives in two flags of each clip, selected for its start
// and marked for its end, so it must be set before any of these calls.
class Trim : public GroupTest {};

// "s" selects a start edge, "e" an end edge, "w" the whole clip: "c1:s c2:w".
void selectEdges(GroupFixture& g, const std::string& spec)
{
  std::istringstream in(spec);
  for (std::string w; in >> w;) {
    KLClip* c = g[w.substr(0, w.find(':'))];
    const char k = w.back();
    if (c) {
      // Both flags are written each time, so a clip named twice keeps only its last letter: "c1:s
      // c1:e" selects just the end.
      c->selected = k == 's' || k == 'w';
      c->marked = k == 'e' || k == 'w';
    }
  }
}

TEST_F(Trim, FrameDeltasAreWholeFramesTowardsZero)
{
  EXPECT_NEAR(KVFrameDelta(10 - 1.5 / 25, 10, 25), -1.0 / 25, 1e-9);
  EXPECT_NEAR(KVFrameDelta(10 + 1.5 / 25, 10, 25), 1.0 / 25, 1e-9);
  // The sum 10 + 3.0 / 25 may come out slightly under three frames, and plain truncation would
  // then give two.
  EXPECT_NEAR(KVFrameDelta(10 + 3.0 / 25, 10, 25), 3.0 / 25, 1e-9) << "a whole frame stays whole";
}

TEST_F(Trim, LimitsSnapsAndApplies)
{
  struct Case {
    const char* what;
    const char* text;
    const char* edges;
    double wanted;
    double lower, upper; // the limits
    double delta;        // what a trim by `wanted` makes
    const char* picture; // afterwards; empty when nothing changes
  };
  const char* under = "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\ntrans t1 V2 8 10 9 A B";
  // One frame is 0.04, so a start at 2 with its end at 10 may move right by 7.96. Under t1 the
  // start of c2 counts from the cut at 9: 0.4 is nearer to 9 and gives 0, while 0.6 is nearer to
  // the end at 10 and gives 1. In the last case c2 may go left by 2, to the end of c1, and c3
  // limits the way right to 30 - 22 - 0.04.
  const Case cases[] = {
      {"a first clip's start reaches 0 and not below", "clip c1 V2 A 2 10", "c1:s", -5, -2, 7.96, -2,
       "A[c1 0-10] B[] T[]"},
      {"an end reaches the end of time", "clip c1 V2 A 0 10", "c1:e", 400000, -9.96, KL_TIME_MAX - 10,
       KL_TIME_MAX - 10, "A[c1 0-356400] B[] T[]"},
      {"a start-only trim leaves one frame", "clip c1 V2 A 0 10", "c1:s", 20, 0, 9.96, 9.96, "A[c1 9.96-10] B[] T[]"},
      {"media limits hold the start", "clip c1 V2 A 5 10 0 1 6 20", "c1:s", -4, -1, 4.96, -1, "A[c1 4-10] B[] T[]"},
      {"an incoming start stays at the cut when nearer", under, "c2:s", 0.4, 0, 1, 0, ""},
      {"an incoming start jumps to the transition's end", under, "c2:s", 0.6, 0, 1, 1,
       "A[c1 0-10] B[c2 10-20] T[t1 8-10 @9 A>U]"},
      {"an outgoing end with the incoming start: the cut moves", under, "c1:e c2:s", 0.5, -1, 1, 0.5,
       "A[c1 0-10] B[c2 8-20] T[t1 8-10 @9.5 A>B]"},
      {"a wholly selected clip between transitions alone has no room",
       "clip c1 V2 A 0 10\nclip c2 V2 B 8 20\ntrans t1 V2 8 10 9 A B\nclip c3 V2 A 18 30\ntrans t2 V2 18 20 19 B A",
       "c2:w", 0.5, 0, 0, 0, ""},
      {"neighbours' free room bounds a whole clip", "clip c1 V2 A 0 10\nclip c2 V2 B 12 20\nclip c3 V2 A 22 30",
       "c2:w c3:s", 1, -2, 7.96, 1, "A[c1 0-10, c3 23-30] B[c2 13-21] T[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    KLProject* p = g.project();
    selectEdges(g, c.edges);
    // Taken before the trim, as the expected picture for cases that change nothing.
    const std::string before = g.picture("V2");
    const KVTrimRange r = KVTrimLimits(p, 25);
    EXPECT_NEAR(r.lower, c.lower, 1e-6);
    EXPECT_NEAR(r.upper, c.upper, 1e-6);
    const double d = KVTrimDelta(p, c.wanted, 25);
    EXPECT_NEAR(d, c.delta, 1e-6);
    KVTrimApply(p, d);
    EXPECT_EQ(g.picture("V2"), *c.picture ? c.picture : before.c_str());
    EXPECT_GROUPS_SOUND(p);
    tavFreeAllProjects();
  }
}

TEST_F(Trim, AWhollySelectedClipBetweenTwoTransitionsSlidesItsMedia)
{
  GroupFixture g("video\nvideo\nclip c1 V2 A 0 10\nclip c2 V2 B 8 20 0 10 22 100\ntrans t1 V2 8 10 9 A B\n"
                 "clip c3 V2 A 18 30\ntrans t2 V2 18 20 19 B A");
  // The neighbouring edges are selected too; with c2 alone the limits leave no room.
  selectEdges(g, "c1:e c2:w c3:s");
  KVTrimApply(g.project(), 0.5);
  // The clip keeps its place; both cut points move once; the media slides.
  EXPECT_EQ(g.picture("V2"), "A[c1 0-10, c3 18-30] B[c2 8-20] T[t1 8-10 @9.5 A>B, t2 18-20 @19.5 B>A]");
  // The media moves against the trim: 10 to 22 becomes 9.5 to 21.5 for a trim of +0.5.
  EXPECT_NEAR(limit(g["c2"], kIn), 9.5, 1e-9);
  EXPECT_NEAR(limit(g["c2"], kOut), 21.5, 1e-9);
  EXPECT_GROUPS_SOUND(g.project());
}

} // namespace
