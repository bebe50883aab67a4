// Clips: placing (exact) and moving (tolerant, snapping), the lookups by time
// near the tolerance, creation and deletion callbacks, copies, numbers,
// probing and selection.
#include "modeltest.h"

#include <atomic>
#include <thread>

namespace {

class ClipTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    p = KLProjectNew();
    t = KLProjectAddTrack(p);
    plain = registeredClass("clip-plain");
    hookLog().clear();
  }
  void TearDown() override
  {
    KLProjectFree(p);
    ModelTest::TearDown();
  }

  std::vector<std::pair<double, double>> spans(const KLTrack* track) const
  {
    std::vector<std::pair<double, double>> out;
    const KLClip* prev = nullptr;
    for (const KLClip* c = track->clips; c; prev = c, c = c->next) {
      EXPECT_EQ(c->prev, prev);
      EXPECT_EQ(c->track, track);
      out.emplace_back(c->start, c->end);
    }
    return out;
  }

  KLProject* p = nullptr;
  KLTrack* t = nullptr;
  KLEffectClass* plain = nullptr;
};

using Spans = std::vector<std::pair<double, double>>;

} // namespace

TEST_F(ClipTest, ClipAtNearTheTolerance)
{
  KLClip* a = place(plain, t, 0, 1);
  KLClip* b = place(plain, t, 1, 2);
  KLClip* c = place(plain, t, 3, 4);
  struct {
    double t;
    KLClip* expected;
  } cases[] = {
      {1, b},          {0.999995, b},    // the first one's end - 0.00001 <= t
      {0.99998, a},    {-0.000005, a},   // within the tolerance before the start
      {-0.00002, nullptr}, {2.5, nullptr}, {1.999995, nullptr},
      {2.999995, c},   {4, nullptr},
  };
  for (const auto& k : cases) EXPECT_EQ(KLTrackClipAt(t, k.t), k.expected) << k.t;
  EXPECT_EQ(KLTrackClipAt(nullptr, 0), nullptr);
}

TEST_F(ClipTest, GapAtNearTheTolerance)
{
  double s = -1, e = -1;
  EXPECT_EQ(KLTrackGapAt(t, 7, &s, &e), 1);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, KL_TIME_MAX);

  // A gap at the start shorter than one frame (25 fps: 0.04) is no gap.
  KLClip* first = place(plain, t, 0.03, 1);
  EXPECT_EQ(KLTrackGapAt(t, 0, &s, &e), 0);
  first->start = 0.04;
  EXPECT_EQ(KLTrackGapAt(t, 0, &s, &e), 1);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 0.04);
  first->start = 0.039995;  // within the tolerance of a frame
  EXPECT_EQ(KLTrackGapAt(t, 0, &s, &e), 1);

  place(plain, t, 2, 3);
  struct {
    double t;
    int found;
    double s, e;
  } cases[] = {
      {0.5, 0, 0, 0},
      {1.5, 1, 1, 2},
      {0.999995, 1, 1, 2},  // t + 0.00001 reaches the end: already the gap
      {0.99998, 0, 0, 0},
      {2.5, 0, 0, 0},
      {5, 1, 3, KL_TIME_MAX},
      {2, 0, 0, 0},         // on the second clip's start
  };
  for (const auto& k : cases) {
    s = e = -1;
    EXPECT_EQ(KLTrackGapAt(t, k.t, &s, &e), k.found) << k.t;
    if (k.found) {
      EXPECT_EQ(s, k.s) << k.t;
      EXPECT_EQ(e, k.e) << k.t;
    }
  }
}

TEST_F(ClipTest, PlacingComparesExactly)
{
  KLClip* held = place(plain, t, 2, 4);
  ASSERT_NE(held, nullptr);
  struct {
    double s, e;
    int placed;
  } cases[] = {
      {1, 3, 0},  {3, 5, 0},          {0, 2, 1},  // touching ends are fine
      {4, 5, 1},  {3.99999, 6, 0},    {1.9, 2.00001, 0},
      {4.5, 5.5, 0},                              // overlaps [4, 5] placed above
  };
  for (const auto& c : cases) {
    KLClip* clip = KLClipNew(plain, t, 0, 0);
    const int placed = KLTrackPlaceClip(clip, t, c.s, c.e);
    EXPECT_EQ(placed, c.placed) << c.s << ".." << c.e;
    // A refused clip keeps the span it was given and its number.
    EXPECT_EQ(clip->start, c.s);
    EXPECT_NE(clip->number, 0u);
    if (!placed) KLClipFree(clip);
  }
  EXPECT_EQ(spans(t), (Spans{{0, 2}, {2, 4}, {4, 5}}));
}

TEST_F(ClipTest, PlacingNumbersMarksAndReports)
{
  KLEffectClass* sound = registeredClass("clip-sound", 0, 'a');
  KLEffectClass* both = registeredClass("clip-both", 0, 'b');
  KLEffectClass* silent = registeredClass("clip-silent", 0, '-');
  p->flags = 0;
  hookLog().clear();
  KLClip* a = place(plain, t, 0, 1);
  KLClip* b = place(sound, t, 1, 2);
  KLClip* c = place(both, t, 2, 3);
  KLClip* d = place(silent, t, 3, 4);
  EXPECT_EQ(a->number, 1u);
  EXPECT_EQ(b->number, 2u);
  EXPECT_EQ(c->number, 3u);
  EXPECT_EQ(d->number, 4u);
  EXPECT_TRUE(p->flags & KL_PROJECT_MODIFIED);
  const std::vector<HookCall> ranges = {{"video", -1, t, nullptr, 0, 1},
                                        {"audio", -1, t, nullptr, 1, 2},
                                        {"video", -1, t, nullptr, 2, 3},
                                        {"audio", -1, t, nullptr, 2, 3}};
  std::vector<HookCall> got;
  for (const HookCall& h : hookLog())
    if (h.hook == "video" || h.hook == "audio") got.push_back(h);
  EXPECT_EQ(got, ranges);

  hookLog().clear();
  KLClipNotifyChanged(c);
  EXPECT_EQ(hookLog(), (std::vector<HookCall>{{"video", -1, t, nullptr, 2, 3}, {"audio", -1, t, nullptr, 2, 3}}));
  KLClip* loose = KLClipNew(both, nullptr, 0, 1);
  hookLog().clear();
  KLClipNotifyChanged(loose);  // on no track: nothing to report
  EXPECT_TRUE(hookLog().empty());
  KLClipFree(loose);
}

TEST_F(ClipTest, MovingIsTolerantAndSnaps)
{
  KLTrack* dest = KLProjectAddTrack(p);
  place(plain, dest, 0, 1);
  place(plain, dest, 3, 4);
  struct {
    double s, e;
    bool moved;
    double snappedStart, snappedEnd;
  } cases[] = {
      {0.999995, 2, true, 1, 2},          // start snaps to the clip before
      {1.5, 3.000008, true, 1.5, 3},      // end snaps to the clip after
      {1, 3, true, 1, 3},
      {0.99998, 2, false, 0, 0},          // beyond the tolerance
      {2, 3.00002, false, 0, 0},
      {4.000005, 356399.999995, true, 4, 356400},  // and to the open end
  };
  for (const auto& c : cases) {
    KLClip* clip = place(plain, t, 10, 11);
    hookLog().clear();
    KLClip* r = KLClipMoveTo(clip, dest, c.s, c.e, 0);
    if (!c.moved) {
      EXPECT_EQ(r, nullptr) << c.s;
      EXPECT_EQ(clip->track, t);
      EXPECT_EQ(spans(t), (Spans{{10, 11}}));
      EXPECT_TRUE(hookLog().empty());
      KLClipFree(clip);
      continue;
    }
    ASSERT_EQ(r, clip) << c.s;
    EXPECT_EQ(clip->track, dest);
    EXPECT_EQ(clip->start, c.snappedStart) << c.s;
    EXPECT_EQ(clip->end, c.snappedEnd) << c.e;
    EXPECT_EQ(t->clips, nullptr);
    // The old span on the old track, then the span as asked on the new one.
    EXPECT_EQ(hookLog(), (std::vector<HookCall>{{"video", -1, t, nullptr, 10, 11},
                                                 {"video", -1, dest, nullptr, c.s, c.e}}));
    spans(dest);  // links stay consistent
    KLClipFree(clip);
  }
  // Near zero the start snaps to 0 when no clip is before it.
  KLTrack* empty = KLProjectAddTrack(p);
  KLClip* clip = place(plain, t, 10, 11);
  ASSERT_EQ(KLClipMoveTo(clip, empty, 0.000004, 1, 0), clip);
  EXPECT_EQ(clip->start, 0);
}

TEST_F(ClipTest, MovingWithinItsTrackIgnoresItself)
{
  KLClip* a = place(plain, t, 0, 2);
  KLClip* b = place(plain, t, 2, 3);
  const uint32_t number = a->number;
  ASSERT_EQ(KLClipMoveTo(a, t, 1, 2, 0), a);  // overlaps only its old self
  EXPECT_EQ(spans(t), (Spans{{1, 2}, {2, 3}}));
  EXPECT_EQ(a->number, number);                // same track: number kept
  ASSERT_EQ(KLClipMoveTo(a, t, 3, 4.5, 0), a);
  EXPECT_EQ(spans(t), (Spans{{2, 3}, {3, 4.5}}));
  EXPECT_EQ(t->clips, b);
  EXPECT_EQ(KLClipMoveTo(a, t, 2.5, 4, 0), nullptr);
  EXPECT_EQ(spans(t), (Spans{{2, 3}, {3, 4.5}}));
}

// A clip moved along its own track is placed from where it stands; it must
// land as the same clip moved over from another track does, which is
// placed by a search from the head.
TEST_F(ClipTest, MovingAlongItsTrackLandsAsMovingOnto)
{
  const Spans layout = {{0, 1}, {1, 2}, {3, 4}, {4.000005, 5}, {7, 9}, {9.5, 10}};
  const Spans targets = {
      {0, 1},        {0.2, 1.2},       {1, 2},        {2, 3},          {2.000004, 2.999996}, {2.1, 2.9},
      {5, 7},        {4.99999, 7.0001}, {5.5, 6.5},   {9, 9.5},        {9.000001, 9.499999}, {10, 12},
      {10.000001, 11}, {-0.5, 0.5},    {0.000003, 0.9}, {2.5, 3.5},    {8, 9.2},             {12, 356399.999995},
      {-1, -0.5},    {0.5, 9.8},       {6, 6},        {3.999999, 4.000004},
  };
  for (size_t k = 0; k < layout.size(); ++k)
    for (const auto& [s, e] : targets) {
      SCOPED_TRACE(testing::Message() << "clip " << k << " to " << s << "-" << e);
      KLTrack* along = KLProjectAddTrack(p);
      KLTrack* onto = KLProjectAddTrack(p);
      KLTrack* away = KLProjectAddTrack(p);
      KLClip* moved = nullptr;
      KLClip* other = nullptr;
      for (size_t i = 0; i < layout.size(); ++i) {
        KLClip* c = place(plain, along, layout[i].first, layout[i].second);
        KLClip* d = place(plain, i == k ? away : onto, layout[i].first, layout[i].second);
        if (i == k) {
          moved = c;
          other = d;
        }
      }
      const bool local = KLClipMoveTo(moved, along, s, e, 0) != nullptr;
      const bool full = KLClipMoveTo(other, onto, s, e, 0) != nullptr;
      EXPECT_EQ(local, full);
      if (local) EXPECT_EQ(spans(along), spans(onto));
      else EXPECT_EQ(spans(along), layout);  // refused: where it was
    }
}

TEST_F(ClipTest, RefusedMoveLeavesTheClipWhereItWas)
{
  // The overlap test lets this span pass (the hair-line clip lies within the
  // tolerance of its end), but there is no place between the neighbours: the
  // clip must stay on its own track, not vanish.
  KLTrack* dest = KLProjectAddTrack(p);
  place(plain, dest, 0, 0.5);
  place(plain, dest, 1, 1.000008);
  KLClip* clip = place(plain, t, 5, 6);
  EXPECT_EQ(KLClipMoveTo(clip, dest, 0.99, 1.000009, 0), nullptr);
  EXPECT_EQ(clip->track, t);
  EXPECT_EQ(t->clips, clip);
  EXPECT_EQ(spans(t), (Spans{{5, 6}}));
  EXPECT_EQ(spans(dest), (Spans{{0, 0.5}, {1, 1.000008}}));
  // Copying there is refused the same way, without a copy left behind.
  callbacks() = {};
  hookLog().clear();
  EXPECT_EQ(KLClipMoveTo(clip, dest, 0.99, 1.000009, 1), nullptr);
  EXPECT_TRUE(hookCalls("clipGui").empty());
}

TEST_F(ClipTest, CopyingPlacesANewClip)
{
  KLTrack* dest = KLProjectAddTrack(p);
  KLClip* src = place(plain, t, 0, 1);
  src->selected = src->marked = 1;
  src->userData = reinterpret_cast<void*>(0x1234);
  src->disabled = 1;
  src->sourceStart = 5;
  src->sourceEnd = 6;
  hookLog().clear();
  KLClip* copy = KLClipMoveTo(src, dest, 0, 1, 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_EQ(src->track, t);
  EXPECT_EQ(t->clips, src);
  EXPECT_EQ(copy->track, dest);
  EXPECT_EQ(copy->disabled, 1u);
  EXPECT_EQ(copy->sourceStart, 5);
  EXPECT_EQ(copy->sourceEnd, 6);
  EXPECT_EQ(copy->selected, 0);
  EXPECT_EQ(copy->userData, nullptr);
  EXPECT_NE(copy->number, src->number);
  EXPECT_EQ(hookLog().front(), (HookCall{"clipGui", 0, copy}));
  // Copying onto the clip's own span of its own track overlaps the clip.
  EXPECT_EQ(KLClipMoveTo(src, t, 0, 1, 1), nullptr);
  src->userData = nullptr;
}

TEST_F(ClipTest, MovedInputsFollowTracksOfTheSameIdBelow)
{
  KLEffectClass* mixer = registeredClass("clip-mixer", 3);
  // Source stack: t (id 1) at the bottom, then s2 (id 2), then the clip's track.
  KLTrack* s2 = KLProjectAddTrack(p);
  KLTrack* home = KLProjectAddTrack(p);
  KLClip* c = place(mixer, home, 0, 1);
  input(c, 0) = t;
  input(c, 1) = s2;
  input(c, 2) = KLPrevTrackMarker();

  // Destination project: a track with id 2 below the destination, none with id 1.
  KLProject* q = KLProjectNew();
  KLTrack* q1 = KLProjectAddTrack(q);
  KLTrack* q2 = KLProjectAddTrack(q);
  KLTrack* q3 = KLProjectAddTrack(q);
  q1->id = 2;
  q2->id = 7;
  ASSERT_EQ(KLClipMoveTo(c, q3, 0, 1, 0), c);
  EXPECT_EQ(input(c, 0), nullptr);
  EXPECT_EQ(input(c, 1), q1);
  EXPECT_EQ(input(c, 2), KLPrevTrackMarker());
  // An input to a track above the destination is lost too.
  input(c, 0) = q3;
  ASSERT_EQ(KLClipMoveTo(c, q2, 0, 1, 0), c);
  EXPECT_EQ(input(c, 0), nullptr);
  EXPECT_EQ(c->number, 1u);  // numbered in the destination's project
  KLProjectFree(q);
}

TEST_F(ClipTest, CreationAndDeletionCallbacks)
{
  KLEffectClass* full = registeredClass("clip-callbacks");
  full->InitFunction = countInit;
  full->OnDelete = countOnDelete;
  full->DeleteUserData = countDeleteUserData;
  KLEffectClass* dataOnly = registeredClass("clip-data-only");
  dataOnly->DeleteUserData = countDeleteUserData;

  KLClip* c = KLClipNew(full, t, 0, 1);
  EXPECT_EQ(callbacks().init, 1);
  EXPECT_EQ(callbacks().kinds, std::vector<int>{KL_CALL_CLIP});
  EXPECT_EQ(callbacks().clips, std::vector<void*>{c});
  EXPECT_EQ(c->track, t);
  EXPECT_EQ(t->clips, nullptr);  // made, not placed
  EXPECT_EQ(hookLog(), (std::vector<HookCall>{{"clipGui", 0, c}}));
  ASSERT_TRUE(KLTrackPlaceClip(c, t, 0, 1));

  callbacks() = {};
  hookLog().clear();
  c->userData = reinterpret_cast<void*>(0xBEEF);
  KLClipFree(c);
  EXPECT_EQ(callbacks().onDelete, 1);
  EXPECT_EQ(callbacks().deleteUserData, 1);
  EXPECT_EQ(callbacks().kinds, (std::vector<int>{KL_CALL_CLIP_DELETE, KL_CALL_CLIP_DELETE}));
  EXPECT_EQ(callbacks().clips, (std::vector<void*>{c, c}));
  EXPECT_EQ(callbacks().userData, std::vector<void*>{reinterpret_cast<void*>(0xBEEF)});
  EXPECT_EQ(t->clips, nullptr);
  EXPECT_EQ(hookLog(), (std::vector<HookCall>{{"clipGui", 1, c}}));  // no range hooks

  struct {
    KLEffectClass* cls;
    void* userData;
    int onDelete, deleteUserData;
  } cases[] = {
      {full, nullptr, 1, 0},       // no user data: nothing to free
      {dataOnly, (void*)1, 0, 1},  // prepared for DeleteUserData alone
      {dataOnly, nullptr, 0, 0},
      {plain, (void*)1, 0, 0},
  };
  for (const auto& k : cases) {
    callbacks() = {};
    KLClip* d = KLClipNew(k.cls, nullptr, 0, 1);
    callbacks() = {};
    d->userData = k.userData;
    KLClipFree(d);
    EXPECT_EQ(callbacks().onDelete, k.onDelete);
    EXPECT_EQ(callbacks().deleteUserData, k.deleteUserData);
    for (int kind : callbacks().kinds) EXPECT_EQ(kind, KL_CALL_CLIP_DELETE);
  }
}

TEST_F(ClipTest, ClipNumbersAndFindClip)
{
  KLClip* a = place(plain, t, 0, 1);
  a->number = 3;
  KLProject* inner;
  KLClip* g = group(t, 1, 2, &inner);
  g->number = 2;
  place(plain, KLProjectAddTrack(inner), 0, 1)->number = 5;
  // 3 in use gives 4; the group's walk gives 6, which is not below: 7.
  EXPECT_EQ(KLProjectNextClipNumber(p), 7u);
  KLClip* next = place(plain, t, 2, 3);
  EXPECT_EQ(next->number, 7u);
  EXPECT_EQ(KLProjectFindClip(p, 3), a);
  EXPECT_EQ(KLProjectFindClip(p, 2), g);
  EXPECT_EQ(KLProjectFindClip(p, 5), nullptr);  // own tracks only
  EXPECT_EQ(KLProjectNextClipNumber(nullptr), 1u);
  a->number = 0xFFFFFFF0u;  // numbers compare as unsigned
  EXPECT_EQ(KLProjectNextClipNumber(p), 0xFFFFFFF1u);
}

TEST_F(ClipTest, TimeFlags)
{
  KLTrack* upper = KLProjectAddTrack(p);
  place(plain, t, 1, 2);
  place(plain, t, 2, 3);
  place(plain, upper, 0.5, 1.5);
  struct {
    double t;
    int flags;
  } cases[] = {{2, 7}, {1, 5}, {1.5, 6}, {0.2, 0}, {3.000005, 2}, {0.999995, 5}, {2.5, 4}, {0.5, 5}};
  for (const auto& c : cases) EXPECT_EQ(KLProjectTimeFlags(p, c.t), c.flags) << c.t;
}

TEST_F(ClipTest, ProbeTellsWhatRenders)
{
  KLEffectClass* filter = registeredClass("clip-probe-filter", 1);
  double next = 0;
  EXPECT_EQ(KLProjectProbe(p, 1, &next), 0);
  EXPECT_EQ(next, KL_TIME_MAX);

  // From the bottom: t, lane, mix, fx and a sound-only track on top.
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* mix = KLProjectAddTrack(p);
  KLTrack* fx = KLProjectAddTrack(p);
  KLTrack* sound = KLProjectAddTrack(p);
  mix->kind = KL_TRACK_MIXING;
  fx->kind = KL_TRACK_FILTER;
  sound->content = KL_CONTENT_SOUND;
  place(plain, sound, 0, 100);  // never looked at
  place(plain, t, 2, 5);
  EXPECT_EQ(KLProjectProbe(p, 3, &next), 1);
  EXPECT_EQ(next, 5);
  EXPECT_EQ(KLProjectProbe(p, 1, &next), 0);
  EXPECT_EQ(next, 2);  // the gap before the clip ends there

  KLClip* f = place(filter, lane, 0, 4);
  input(f, 0) = KLPrevTrackMarker();
  EXPECT_EQ(KLProjectProbe(p, 3, &next), 3);  // reads a track with a clip at t
  EXPECT_EQ(next, 4);
  EXPECT_EQ(KLProjectProbe(p, 1, &next), 1);
  input(f, 0) = nullptr;
  EXPECT_EQ(KLProjectProbe(p, 3, &next), 1);

  place(plain, mix, 3, 3.5);
  EXPECT_EQ(KLProjectProbe(p, 3.2, &next), 8);
  EXPECT_EQ(next, 3.5);
  place(plain, fx, 3.1, 3.3);
  EXPECT_EQ(KLProjectProbe(p, 3.2, &next), 4);
  EXPECT_EQ(next, 3.3);

  // A group maps the time into its project and the next change back out.
  KLProject* outer = KLProjectNew();
  KLProject* inner;
  KLClip* g = group(KLProjectAddTrack(outer), 10, 20, &inner);
  g->sourceStart = 0;
  g->sourceEnd = 5;
  place(plain, KLProjectAddTrack(inner), 1, 2);
  EXPECT_EQ(KLProjectProbe(outer, 12, &next), 1);
  EXPECT_EQ(next, 14);
  EXPECT_EQ(KLProjectProbe(outer, 16, nullptr), 0);
  KLProjectFree(outer);
}

TEST_F(ClipTest, Selection)
{
  KLTrack* upper = KLProjectAddTrack(p);
  KLClip* a = place(plain, t, 0, 1);
  KLClip* b = place(plain, t, 2, 3);
  KLClip* c = place(plain, upper, 1, 4);
  KLProject* inner;
  KLClip* g = group(upper, 5, 6, &inner);
  KLClip* deep = place(plain, KLProjectAddTrack(inner), 0, 1);

  EXPECT_EQ(KLProjectFirstSelected(p), nullptr);
  EXPECT_EQ(KLProjectSelectAll(p, 1), 5);
  EXPECT_EQ(KLProjectSelectAll(p, 1), 0);
  EXPECT_TRUE(deep->selected && deep->marked);
  EXPECT_EQ(KLProjectSelectAll(p, 0), 5);
  EXPECT_EQ(KLProjectSelectAll(p, 0), 0);
  b->selected = 1;
  EXPECT_EQ(KLProjectSelectAll(p, -1), 5);
  EXPECT_FALSE(b->selected);
  EXPECT_TRUE(b->marked);
  EXPECT_TRUE(a->selected && a->marked);
  KLProjectSelectAll(p, 0);

  // The first selected clip: bottom track first; a group stands for its clips.
  deep->selected = deep->marked = 1;
  EXPECT_EQ(KLProjectFirstSelected(p), g);
  b->selected = b->marked = 1;
  EXPECT_EQ(KLProjectFirstSelected(p), b);
  // The next ones: tracks from the top, a group's clips where it stands.
  c->selected = c->marked = 1;
  a->selected = 1;  // one flag is not enough
  EXPECT_EQ(KLProjectNextSelected(p, nullptr), c);
  EXPECT_EQ(KLProjectNextSelected(p, c), deep);
  EXPECT_EQ(KLProjectNextSelected(p, deep), b);
  EXPECT_EQ(KLProjectNextSelected(p, b), nullptr);

  struct {
    double s, e;
    int mode, taken;
    double rs, re;
  } cases[] = {
      {0, 0, 1, 2, 1, 4},           // empty: starts from the first clip taken
      {0, 0, 2, 3, 0, 4},           // either flag
      {0, 0, 0, 4, 0, 6},           // every clip of the own tracks
      {0.5, 0.5000001, 1, 2, 1, 4},  // closer than the tolerance counts as empty
      {1.5, 10, 1, 2, 1, 10},
  };
  for (const auto& k : cases) {
    double s = k.s, e = k.e;
    EXPECT_EQ(KLProjectSelectionRange(p, &s, &e, k.mode), k.taken) << k.mode;
    EXPECT_EQ(s, k.rs);
    EXPECT_EQ(e, k.re);
  }
}

TEST_F(ClipTest, ConcurrentMovesNeverOverlap)
{
  removeHooks();
  KLTrack* shared = KLProjectAddTrack(p);
  KLTrack* homes[2] = {KLProjectAddTrack(p), KLProjectAddTrack(p)};
  KLClip* clips[2] = {place(plain, homes[0], 0, 1), place(plain, homes[1], 0, 1)};
  std::atomic<int> overlaps{0};
  auto worker = [&](int i) {
    for (int n = 0; n < 300; ++n) {
      KLClipMoveTo(clips[i], shared, 0, 1, 0);
      {
        KLLocker lock;
        int on = 0;
        for (KLClip* c = shared->clips; c; c = c->next) ++on;
        if (on > 1) ++overlaps;
      }
      KLLocker lock;
      if (clips[i]->track == shared) KLClipMoveTo(clips[i], homes[i], 0, 1, 0);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(overlaps, 0);
}
