// Overwrite-mode moves: each case builds V2 over V1 from text, selects the
// named clips, applies the move and compares V2's picture; then the whole
// project is checked. The snap is checked on the search's pass for a lane
// clip and the final correction.
#include "groupfixture.h"

#include "timeline/kvoverwritemove.h"

#include "core/klcore.h"

#include <sstream>
#include <thread>

using namespace groups;

namespace {

class OverwriteMove : public GroupTest {};

// c1 fades into c2 over 4-6 at 5; both have footage around.
const char* kFade = "clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\ntrans t V2 4 6 5 A B\n";

TEST_F(OverwriteMove, SelectionLandsOnClips)
{
  struct Case {
    const char* what;
    const char* text;
    const char* selected;
    int step;
    double delta;
    const char* picture;
    const char* lower; // V1 afterwards
  };
  const std::string fadeIn = std::string(kFade) + "clip m V2 A 12 15 0 2 5 20\n";
  const std::string fadeNoRoom = std::string(kFade) + "clip m V2 A 12 15 0 0 3 20\n";
  const Case cases[] = {
      {"onto a longer clip's middle: split, both pieces keep their filters",
       "clip c1 V2 A 0 10\nfilter f1 V2 A 0 10\nclip m V2 B 12 14\nfilter fm V2 B 12 14", "m fm", 0, -8,
       "A[c1 0-4, ? 6-10] A+[f1 0-4, ? 6-10] B[m 4-6] B+[fm 4-6] T[]", "A[] B[] T[]"},
      {"exactly over another: that one goes", "clip c1 V2 A 0 4\nclip c2 V2 B 4 8\nclip m V2 A 8 12", "m", 0, -4,
       "A[c1 0-4] B[m 4-8] T[]", "A[] B[] T[]"},
      {"a start before an unselected transition's cut, with footage: the clip comes in", fadeIn.c_str(), "m", 0, -7,
       "A[c1 0-6, c2 8-10] B[m 4-8] T[t 4-6 @5 A>B]", "A[] B[] T[]"},
      {"the same without footage before: the transition goes", fadeNoRoom.c_str(), "m", 0, -7,
       "A[c1 0-5, c2 8-10] B[m 5-8] T[]", "A[] B[] T[]"},
      {"to the group above, over its clip's end", "clip c1 V2 A 0 6\nclip m V1 A 0 3", "m", 1, 4,
       "A[c1 0-4] B[m 4-7] T[]", "A[] B[] T[]"},
      {"a clip with its transition moves together, away from the clip before", kFade, "c2 t", 0, 2,
       "A[c1 0-5] B[c2 6-12] T[t 6-8 @7 U>B]", "A[] B[] T[]"},
      {"a step to a missing group moves nothing", "clip m V2 A 0 3", "m", 1, 4, "A[m 0-3] B[] T[]", "A[] B[] T[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    select(g, c.selected);
    KVProjectMoveOverwrite(g.project(), c.step, c.delta);
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_EQ(g.picture("V1"), c.lower);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

// The media of a clip that came in earlier start earlier by as much.
TEST_F(OverwriteMove, TakingOverMovesTheMedia)
{
  GroupFixture g("video\nvideo");
  g.build(std::string(kFade).append("clip m V2 A 12 15 0 2 5 20\n").c_str());
  select(g, "m");
  KVProjectMoveOverwrite(g.project(), 0, -7);
  EXPECT_DOUBLE_EQ(limit(g["m"], kIn), 1);
  EXPECT_DOUBLE_EQ(limit(g["m"], kOut), 5);
}

// Render threads read groups under the model lock: while the move runs they
// wait, and what they see afterwards is the whole move.
TEST_F(OverwriteMove, HoldsTheModelLock)
{
  GroupFixture g("video\nvideo");
  g.build("clip c1 V2 A 0 4\nclip m V2 B 8 12\n");
  select(g, "m");
  KLLock();
  std::thread mover([&] { KVProjectMoveOverwrite(g.project(), 0, -4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_DOUBLE_EQ(g["m"]->start, 8); // not begun while another holds the lock
  KLUnlock();
  mover.join();
  EXPECT_DOUBLE_EQ(g["m"]->start, 4);
}

TEST_F(OverwriteMove, Snap)
{
  // m on lane B at 10-12; c1 on lane A ends at 5.
  struct Case {
    const char* what;
    double candidate;
    int pixels;
    bool ctrl;
    double delta;
  };
  const Case cases[] = {
      {"near the neighbour's end: onto it", -4.7, 3, false, -5},
      {"with Ctrl: left alone", -4.7, 3, true, -4.7},
      {"8 pixels or more: left alone", -4.7, 8, false, -4.7},
      {"0.00001 s or less: left alone", -4.99999, 0, false, -4.99999},
      {"a short drag snaps back onto the clip's own place", 0.1, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video");
    g.build("clip c1 V1 A 0 5\nclip m V1 B 10 12\n");
    double lo = -356400, hi = 356400, snap = 356400;
    KVOverwriteClipPass(g["m"], c.candidate, &lo, &hi, &snap);
    EXPECT_DOUBLE_EQ(lo, -10);
    EXPECT_DOUBLE_EQ(hi, 356400 - 12);
    EXPECT_NEAR(KVSnapDelta(c.candidate, snap, c.pixels, c.ctrl, lo, hi), c.delta, 1e-9);
    tavFreeAllProjects();
  }
  // The snapped delta stays within the interval the search found.
  EXPECT_DOUBLE_EQ(KVSnapDelta(1, 0.5, 2, false, 0, 1.2), 1.2);
}

// The whole search: at 10 pixels a second a third of a second is 3 pixels.
TEST_F(OverwriteMove, SearchSnapsOntoNeighbours)
{
  struct Case {
    const char* what;
    double asked;
    bool ctrl;
    double delta;
  };
  const Case cases[] = {
      {"onto the neighbour's end", -4.7, false, -5},
      {"with Ctrl where the pointer is", -4.7, true, -4.7},
      {"onto another clip: allowed", -8, false, -8},
      {"before 0: the earliest visible start", -12, false, -10},
      {"a short drag goes back", 0.4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video");
    g.build("clip c1 V1 A 0 5\nclip m V1 B 10 12\n");
    select(g, "m");
    int step = 0;
    double delta = c.asked;
    ASSERT_EQ(KVLimitMoveOverwrite(g.project(), step, delta, c.ctrl, 10), 1);
    EXPECT_NEAR(delta, c.delta, 1e-9);
    EXPECT_EQ(step, 0);
    tavFreeAllProjects();
  }
}

} // namespace
