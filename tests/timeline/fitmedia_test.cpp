// A clip follows the length of its new media: each case builds groups from
// text, gives clip c new media in and out, fits it in a mode and compares the
// group's picture; then the whole project is checked.
#include "groupfixture.h"

#include "timeline/kvfitmedia.h"

using namespace groups;

namespace {

// Changes the media in and out of clip c and lets KVClipFitMedia bring the clip's length, its
// neighbours and its transitions into line. The mode decides who gives way: 0 fills free room
// only, 1 moves the rest of the group, 2 covers what follows. When the clip cannot take the whole
// new length, its media out is pulled back to match, so each case checks that as well as the
// picture.
class FitMedia : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    classes();
  }
};

TEST_F(FitMedia, ModesAndNeighbours)
{
  struct Case {
    const char* what;
    const char* text;
    int mode;
    double in, out;
    const char* picture;
    double mediaOut; // the clip's media out afterwards
  };
  // V2 lies over V1, so that its transitions can fade to the underlay.
  const char* row = "clip c V2 A 0 5 0 0 5 20\nclip n V2 B 5 10 0 0 5 20\nclip k V2 A 10 15 0 0 5 20\n";
  const char* alone = "clip c V2 A 0 5 0 0 5 20\nclip k V2 B 8 12 0 0 4 20\n";
  // The fade ends with the clip at 6. When the clip shrinks to 4 the fade keeps its 2 s and moves
  // to 2-4, with its cut point going from 5 to 3.
  const char* fadeOut = "clip c V2 A 0 6 0 0 6 20\ntrans t V2 4 6 5 A U\n";
  const char* covered = "clip c V2 A 0 5 0 0 5 20\nclip n V2 B 5 7 0 0 2 20\nclip k V2 A 7 12 0 0 5 20\n";
  // c between p and q, with a transition on each side.
  const char* between = "clip p V2 A 0 4 0 0 4 20\nclip c V2 B 3 8 0 0 5 20\nclip q V2 A 7 12 0 0 5 20\n"
                        "trans ti V2 3 4 3.5 A B\ntrans to V2 7 8 7.5 B A\n";
  // Between transitions, insert with 4 s of media ends c at 7 instead of 8, so q and the
  // transition before it move left by 1. Fill moves neither: c now ends where that transition
  // starts, so it reads the underlay in place of c. With 9 s of media and the next clip at 8, fill
  // stops at 8 and sets the media out to 8. Media of 0.001 s still give one frame, 1/25 = 0.04 s.
  const Case cases[] = {
      {"media as long as the clip: nothing changes", row, 0, 2, 7.000001, "A[c 0-5, k 10-15] B[n 5-10] T[]", 7.000001},
      {"media shorter than a frame: one frame", alone, 0, 1, 1.001, "A[c 0-0.04] B[k 8-12] T[]", 1.001},
      {"fill, a clip right after: the length stays, only the media out moves", row, 0, 0, 8,
       "A[c 0-5, k 10-15] B[n 5-10] T[]", 5},
      {"fill, room after: the clip grows into it", alone, 0, 0, 7, "A[c 0-7] B[k 8-12] T[]", 7},
      {"fill, less room: the clip grows to the next clip", alone, 0, 0, 9, "A[c 0-8] B[k 8-12] T[]", 8},
      {"fill, shorter", row, 0, 0, 3, "A[c 0-3, k 10-15] B[n 5-10] T[]", 3},
      {"insert, shorter: the rest of the group moves left", row, 1, 0, 3, "A[c 0-3, k 8-13] B[n 3-8] T[]", 3},
      {"insert, longer: the rest of the group moves right", row, 1, 0, 6, "A[c 0-6, k 11-16] B[n 6-11] T[]", 6},
      {"overwrite, longer: a covered clip goes, a partly covered one loses its head", covered, 2, 0, 9,
       "A[c 0-9] B[k 9-12] T[]", 9},
      {"overwrite, shorter: the others stay", row, 2, 0, 3, "A[c 0-3, k 10-15] B[n 5-10] T[]", 3},
      {"fill, shorter between transitions: the next clip fades in from under the group", between, 0, 0, 4,
       "A[p 0-4, q 7-12] B[c 3-7] T[ti 3-4 @3.5 A>B, to 7-8 @7.5 U>A]", 4},
      {"insert, shorter between transitions: the rest moves left", between, 1, 0, 4,
       "A[p 0-4, q 6-11] B[c 3-7] T[ti 3-4 @3.5 A>B, to 6-7 @6.5 B>A]", 4},
      {"insert, longer between transitions: the rest moves right", between, 1, 0, 7,
       "A[p 0-4, q 9-14] B[c 3-10] T[ti 3-4 @3.5 A>B, to 9-10 @9.5 B>A]", 7},
      {"overwrite, longer between transitions: the transition out moves with the end", between, 2, 0, 7,
       "A[p 0-4, q 9-12] B[c 3-10] T[ti 3-4 @3.5 A>B, to 9-10 @9.5 B>A]", 7},
      {"a fade-out follows the new end (shorter)", fadeOut, 0, 0, 4, "A[c 0-4] B[] T[t 2-4 @3 A>U]", 4},
      {"a fade-out follows the new end (longer)", fadeOut, 0, 0, 8, "A[c 0-8] B[] T[t 6-8 @7 A>U]", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    g.build("clip d V1 A 0 9\n"); // another group never moves
    // Only the media limits change here; the clip keeps its old length until the fit, which is the
    // state the function starts from.
    setLimit(g["c"], kIn, c.in);
    setLimit(g["c"], kOut, c.out);
    // The result is 1 even when the length already agrees, as in the first case; 0 is kept for a
    // clip without media limits.
    EXPECT_EQ(KVClipFitMedia(g["c"], 25, c.mode), 1);
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_EQ(g.picture("V1"), "A[d 0-9] B[] T[]");
    // The in point must hold in each mode, since the length is adjusted at the clip's end.
    EXPECT_NEAR(limit(g["c"], kIn), c.in, 1e-9);
    EXPECT_NEAR(limit(g["c"], kOut), c.mediaOut, 1e-9);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

// The text gives c no media times, so there is no length to follow: the call returns 0 and the
// clip stays as it was.
TEST_F(FitMedia, WithoutMediaLimitsNothingChanges)
{
  GroupFixture g("video");
  g.build("clip c V1 A 0 5\n");
  EXPECT_EQ(KVClipFitMedia(g["c"], 25, 0), 0);
  EXPECT_EQ(g.picture("V1"), "A[c 0-5] B[] T[]");
}

} // namespace
