// Overwrite-mode placement of a dropped clip: what lies under it gives way,
// and a transition across an edge keeps going into it when its footage
// allows. Each case builds V2 over V1 from text, drops a clip "n" with media
// limits, and compares V2's picture; then the whole project is checked.
#include "groupfixture.h"

#include "timeline/kvdrop.h"

using namespace groups;

namespace {

class Overwrite : public GroupTest {};

struct Case {
  const char* what;
  const char* text;
  double a, L;
  double limits[4]; // of the dropped clip: media start, in, out, media end
  const char* picture;
  double start, end; // where the dropped clip ends up
  double in = -1, out = -1; // its media in and out after, when they move
};

void run(const Case* begin, const Case* end)
{
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->what);
    GroupFixture g("video\nvideo");
    g.build(c->text);
    KLClip* n = KLClipNew(classes().media, nullptr, 0, c->L);
    for (int i = 0; i < 4; ++i) setLimit(n, i, c->limits[i]);
    g.name(n, "n");
    const double before = c->limits[1] - c->limits[0], after = c->limits[3] - c->limits[2];
    double s = -1, e = -1;
    ASSERT_EQ(KVGroupOverwriteClip(n, g.head("V2"), c->a, c->L, before, after, &s, &e), 1);
    EXPECT_EQ(g.picture("V2"), c->picture);
    EXPECT_NEAR(s, c->start, 1e-9);
    EXPECT_NEAR(e, c->end, 1e-9);
    EXPECT_NEAR(n->start, c->start, 1e-9);
    EXPECT_NEAR(n->end, c->end, 1e-9);
    EXPECT_DOUBLE_EQ(limit(n, kIn), c->in < 0 ? c->limits[1] : c->in);
    EXPECT_DOUBLE_EQ(limit(n, kOut), c->out < 0 ? c->limits[2] : c->out);
    // A clip without inputs shows two icons.
    EXPECT_EQ(KVClipRecord(n)->iconMode & KV_ICONS_MASK, uint32_t(KV_ICONS_TWO));
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

TEST_F(Overwrite, LaneClipsGiveWay)
{
  const Case cases[] = {
      {"onto a clip's middle: split", "clip c1 V2 A 0 10", 4, 2, {0, 4, 6, 20}, "A[c1 0-4, ? 6-10] B[n 4-6] T[]", 4,
       6},
      {"over two clips' meeting: one cut, one pushed", "clip c1 V2 A 0 5\nclip c2 V2 B 5 10", 4, 3, {0, 4, 7, 20},
       "A[c1 0-4, c2 7-10] B[n 4-7] T[]", 4, 7},
      {"a clip wholly under it goes", "clip c1 V2 A 0 4\nclip c2 V2 B 4 6\nclip c3 V2 A 6 10", 3.5, 3.5,
       {0, 4, 7.5, 20}, "A[c1 0-3.5, c3 7-10] B[n 3.5-7] T[]", 3.5, 7},
      {"into a gap", "clip c1 V2 A 0 2\nclip c2 V2 B 8 10", 4, 2, {0, 4, 6, 20}, "A[c1 0-2, c2 8-10] B[n 4-6] T[]", 4,
       6},
      {"past the end of the group", "clip c1 V2 A 0 5", 6, 2, {0, 4, 6, 20}, "A[c1 0-5] B[n 6-8] T[]", 6, 8},
  };
  run(std::begin(cases), std::end(cases));
}

TEST_F(Overwrite, TransitionsGiveWayOrJoin)
{
  // c1 fades into c2 over 4-6, cut at 5; both have footage around.
  const char* fade = "clip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\ntrans t V2 4 6 5 A B";
  const Case cases[] = {
      {"a start after the cut point cuts the transition", fade, 5.5, 2.5, {0, 0, 2.5, 2.5},
       "A[c1 0-5.5, n 5.5-8] B[c2 4-5.5, ? 8-10] T[t 4-5.5 @5 A>B]", 5.5, 8},
      {"a transition wholly under it goes", fade, 3.5, 3.5, {0, 0, 3.5, 3.5}, "A[c1 0-3.5, c2 7-10] B[n 3.5-7] T[]",
       3.5, 7},
      {"from the cut point with footage before: the new clip comes in", fade, 5, 3, {0, 2, 5, 5},
       "A[c1 0-6, c2 8-10] B[n 4-8] T[t 4-6 @5 A>B]", 4, 8, 1, 5},
      {"from the cut point without footage: the transition goes", fade, 5, 3, {0, 0, 3, 3},
       "A[c1 0-5, c2 8-10] B[n 5-8] T[]", 5, 8},
      {"up to the cut point with footage after: the new clip goes out", fade, 2, 3, {0, 0, 3, 10},
       "A[c1 0-2, c2 4-10] B[n 2-6] T[t 4-6 @5 B>A]", 2, 6, 0, 4},
      {"ending before the cut point cuts the transition's start; the rest of c1 still goes out", fade, 2, 2.5,
       {0, 0, 2.5, 2.5}, "A[c1 0-2, ? 4.5-6] B[n 2-4.5, c2 4.5-10] T[t 4.5-6 @5 A>B]", 2, 4.5},
      {"a fade into the underlay now fades into the new clip", "clip c1 V2 A 0 6 0 2 8 20\ntrans t V2 4 6 5 A U", 5,
       3, {0, 2, 5, 5}, "A[c1 0-6] B[n 4-8] T[t 4-6 @5 A>B]", 4, 8, 1, 5},
  };
  run(std::begin(cases), std::end(cases));
}

} // namespace
