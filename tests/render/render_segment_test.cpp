// Dependency segments: what a render records, how an edit cancels requests
// and announces every span that read the change (across nested groups), and
// what a track insert does to the readers of the track below.
#include "render_fixture.h"

#include <tuple>

using namespace rtest;

namespace {

struct Entry {
  KLTrack* track;
  double b, e;
};
struct Seg {
  double start, end;
  int count;
  std::vector<Entry> entries;  // named entries only
};

std::vector<Seg> segmentsOf(KLTrack* t)
{
  KLLocker lock;
  std::vector<Seg> v;
  const auto* st = static_cast<const KLTrackRenderState*>(t->render);
  for (const KLRenderSegment* s = st ? st->segments : nullptr; s; s = s->next) {
    Seg g{s->start, s->end, s->count, {}};
    for (int i = 0; i < s->count; ++i)
      if (s->entries[i].track) g.entries.push_back({s->entries[i].track, s->entries[i].sourceStart, s->entries[i].sourceEnd});
    v.push_back(g);
  }
  return v;
}

struct Change {
  KLTrack* track;
  double t0, t1;
  bool operator<(const Change& o) const { return std::tie(track, t0, t1) < std::tie(o.track, o.t0, o.t1); }
};
std::vector<Change> g_changes;

// The announcements of one track, sorted.
std::vector<std::pair<double, double>> changesOf(const KLTrack* t)
{
  std::vector<std::pair<double, double>> v;
  for (const Change& c : g_changes)
    if (c.track == t) v.push_back({c.t0, c.t1});
  std::sort(v.begin(), v.end());
  return v;
}

void Record(KLTrack* a, double ta, KLTrack* b, double tb)
{
  KLLocker lock;
  RenderSegmentRqAdd(a, ta, b, tb);
}

class RenderSegments : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    g_changes.clear();
    KLRenderTimelineHooks hooks{};
    hooks.segmentChanged = [](KLTrack* t, double s, double e) { g_changes.push_back({t, s, e}); };
    RenderSetTimelineHooks(&hooks);
  }
  void TearDown() override
  {
    RenderSetTimelineHooks(nullptr);
    RenderTest::TearDown();
  }

  // A track with a filter clip over [s, e] that reads the track below, over
  // a bottom track with a solid clip over 0..100.
  KLTrack* readerOver(double s, double e, KLTrack** below = nullptr)
  {
    KLProject* p = project(2);
    place(classes().solid, track(p, 0), 0, 100);
    setInput(place(classes().add, track(p, 1), s, e), 0, KLPrevTrackMarker());
    if (below) *below = track(p, 0);
    return track(p, 1);
  }
};

TEST_F(RenderSegments, InitInstallsTheModelHooks)
{
  EXPECT_EQ(KLHookTrackRender, &RenderTrackHook);
  EXPECT_EQ(KLHookVideoRange, &RenderTrackRangeChanged);
  EXPECT_EQ(KLHookTrackInputs, &RenderTrackInserted);
  EXPECT_EQ(KLHookAudioRange, &RenderSoundRangeChanged);
}

TEST_F(RenderSegments, RenderRecordsAboutASecondAroundTheTime)
{
  struct Case {
    double clipStart, clipEnd;  // clipEnd 0: no clip on the reading track
    std::vector<double> times;
    double start, end, b, e;
  } cases[] = {
      {0, 10, {5.5}, 5, 6, 5.5, 5.50002},
      {0, 10, {5.5, 5.7}, 5, 6, 5.5, 5.70002},  // widened, no second segment
      {0, 10, {0.1}, 0, 1, 0.1, 0.10002},       // whole second too close to the clip start
      {0, 10, {9.9}, 9, 10, 9.9, 9.90002},
      {0, 1.5, {1.0}, 0.75, 1.5, 1.0, 1.00002},  // the half that holds 1.0
      {0.1, 0.9, {0.5}, 0.1, 0.9, 0.5, 0.50002},
      {2.2, 5.1, {4.95}, 4, 5, 4.95, 4.95002},
      {2.2, 5.1, {5.05}, 2.2, 5.1, 5.05, 5.05002},  // 5 lies only 0.1 inside the span
      {0, 0, {7.25}, 7, 8, 7.25, 7.25002},        // the gap of an empty track
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clipStart << ".." << c.clipEnd << " at " << c.times.back());
    KLTrack* below;
    KLTrack* t;
    if (c.clipEnd > 0) {
      t = readerOver(c.clipStart, c.clipEnd, &below);
    } else {
      KLProject* p = project(2);
      t = track(p, 1);
      below = track(p, 0);
    }
    for (double time : c.times) EXPECT_EQ(renderFrame(t, time).result, 1);
    const std::vector<Seg> segs = segmentsOf(t);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_NEAR(segs[0].start, c.start, 1e-9);
    EXPECT_NEAR(segs[0].end, c.end, 1e-9);
    ASSERT_EQ(segs[0].entries.size(), 1u);
    EXPECT_EQ(segs[0].entries[0].track, below);
    EXPECT_NEAR(segs[0].entries[0].b, c.b, 1e-9);
    EXPECT_NEAR(segs[0].entries[0].e, c.e, 1e-9);
    tavFreeAllProjects();
  }
}

TEST_F(RenderSegments, SegmentsStayClearOfEachOtherAndGrowTheirEntries)
{
  KLProject* p = project(6);
  KLTrack* a = track(p, 5);
  place(classes().wipe, a, 0, 10);  // two inputs: three entries
  Record(a, 5.5, track(p, 0), 5.5);
  Record(a, 6.5, track(p, 0), 6.5);  // the next second
  Record(a, 5.2, track(p, 1), 5.2);
  Record(a, 5.3, track(p, 2), 5.3);
  Record(a, 5.4, track(p, 3), 5.4);  // a fourth source: two more entries
  std::vector<Seg> segs = segmentsOf(a);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(std::make_pair(segs[0].start, segs[0].end), std::make_pair(5.0, 6.0));
  EXPECT_EQ(std::make_pair(segs[1].start, segs[1].end), std::make_pair(6.0, 7.0));
  EXPECT_EQ(segs[0].count, 5);
  ASSERT_EQ(segs[0].entries.size(), 4u);
  EXPECT_EQ(segs[0].entries[3].track, track(p, 3));
  EXPECT_EQ(segs[1].count, 3);

  // A read before the first segment stops at that segment's start.
  Record(a, 4.5, track(p, 0), 4.5);
  Record(a, 4.2, track(p, 4), 4.2);
  segs = segmentsOf(a);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(std::make_pair(segs[0].start, segs[0].end), std::make_pair(4.0, 5.0));
  EXPECT_EQ(segs[0].entries.size(), 2u);
}

TEST_F(RenderSegments, ChangeCancelsRequestsAndAnnouncesTheSpansAboveThatReadIt)
{
  // Three tracks: a solid bottom, a filter reading it, a filter reading that.
  KLProject* p = project(3);
  KLTrack *bottom = track(p, 0), *middle = track(p, 1), *top = track(p, 2);
  place(classes().solid, bottom, 0, 10);
  setInput(place(classes().add, middle, 0, 10), 0, KLPrevTrackMarker());
  setInput(place(classes().add, top, 0, 10), 0, KLPrevTrackMarker());
  for (double t : {5.5, 2.5}) ASSERT_EQ(renderFrame(top, t).result, 1);

  Client client;
  for (double t : {4.999995, 5.5, 6.0}) EXPECT_EQ(client.ask(bottom, t), 2);
  ASSERT_TRUE(client.wait(3));
  g_changes.clear();

  RenderTrackRangeChanged(bottom, 5, 6);
  EXPECT_EQ(changesOf(bottom), (std::vector<std::pair<double, double>>{{5, 6}}));
  EXPECT_EQ(changesOf(middle), (std::vector<std::pair<double, double>>{{5, 6}}));
  EXPECT_EQ(changesOf(top), (std::vector<std::pair<double, double>>{{5, 6}}));
  // The frames at 4.999995 and 5.5 are gone; the one at 6 stays cached.
  EXPECT_EQ(client.ask(bottom, 4.999995), 2);
  EXPECT_EQ(client.ask(bottom, 5.5), 2);
  EXPECT_EQ(client.ask(bottom, 6.0), 1);
  ASSERT_TRUE(client.wait(6));

  // A change of the middle track drops its own segment there.
  ASSERT_EQ(segmentsOf(middle).size(), 2u);
  RenderTrackRangeChanged(middle, 5.2, 5.3);
  ASSERT_EQ(segmentsOf(middle).size(), 1u);
  EXPECT_EQ(segmentsOf(middle)[0].start, 2.0);
}

TEST_F(RenderSegments, ChangeInsideAGroupReachesTheProjectsThatNestIt)
{
  // Outer: a group clip 10..20 showing 0..5 of its group, and above it a
  // filter that read the group's track at 13.
  KLProject* outer = project(2);
  KLTrack *groupTrack = track(outer, 0), *above = track(outer, 1);
  KLProject* inner;
  group(groupTrack, 10, 20, 0, 5, 1, &inner);
  KLTrack* innerTop = track(inner, 0);
  place(classes().solid, innerTop, 0, 5);
  setInput(place(classes().add, above, 0, 30), 0, KLPrevTrackMarker());
  ASSERT_EQ(renderFrame(above, 13.5).result, 1);
  ASSERT_EQ(renderFrame(above, 25.5).result, 1);
  g_changes.clear();

  // Another timeline links the same group with an empty source range: the
  // whole clip is announced there (no division by the empty range).
  KLTrack* linking = track(project(1), 0);
  {
    KLLocker lock;
    KLClip* c = place(KLSuperclipClass(), linking, 30, 40);
    ASSERT_NE(c, nullptr);
    c->nested = inner;
    c->linked = 1;
    c->sourceStart = c->sourceEnd = 2;
    inner->flags |= KL_PROJECT_SHARED;
  }
  g_changes.clear();

  RenderTrackRangeChanged(innerTop, 1, 2);
  EXPECT_EQ(changesOf(innerTop), (std::vector<std::pair<double, double>>{{1, 2}}));
  EXPECT_EQ(changesOf(groupTrack), (std::vector<std::pair<double, double>>{{12, 14}}));
  EXPECT_EQ(changesOf(above), (std::vector<std::pair<double, double>>{{13, 14}}));
  EXPECT_EQ(changesOf(linking), (std::vector<std::pair<double, double>>{{30, 40}}));
}

TEST_F(RenderSegments, TrackInsertCancelsTheReadersOfTheTrackBelow)
{
  // The top track: a filter over 0..1 reading the previous track, a solid
  // clip over 2..3 that reads nothing.
  KLProject* p = project(2);
  KLTrack *bottom = track(p, 0), *top = track(p, 1);
  place(classes().solid, bottom, 0, 10);
  setInput(place(classes().add, top, 0, 1), 0, KLPrevTrackMarker());
  place(classes().solid, top, 2, 3);
  Client client;
  for (double t : {0.5, 2.5, 5.5}) EXPECT_EQ(client.ask(top, t), 2);
  ASSERT_TRUE(client.wait(3));
  ASSERT_EQ(renderFrame(top, 0.5).result, 1);
  ASSERT_EQ(segmentsOf(top).size(), 2u);  // [0, 1] from the filter, [5, 6] from falling through

  KLTrack* inserted;
  {
    KLLocker lock;
    inserted = KLTrackInsertAfter(top);
  }
  ASSERT_NE(inserted, nullptr);
  struct Case {
    double t;
    int answer;
  } cases[] = {{0.5, 2}, {2.5, 1}};
  for (const Case& c : cases) EXPECT_EQ(client.ask(top, c.t), c.answer) << c.t;
  ASSERT_TRUE(client.wait(5));

  // What the top track read of the bottom track it now reads through the new
  // one, which in turn reads the bottom track there.
  const std::vector<Seg> segs = segmentsOf(top);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs[0].entries.at(0).track, inserted);
  const std::vector<Seg> mid = segmentsOf(inserted);
  ASSERT_FALSE(mid.empty());
  EXPECT_NEAR(mid[0].start, 0.5, 1e-9);
  ASSERT_EQ(mid[0].entries.size(), 1u);
  EXPECT_EQ(mid[0].entries[0].track, bottom);
  EXPECT_EQ(mid[0].entries[0].b, 0.0);
  EXPECT_EQ(mid[0].entries[0].e, 1.0);
}

TEST_F(RenderSegments, DeletedTrackLeavesNoEntryBehind)
{
  KLTrack* below;
  KLTrack* t = readerOver(0, 10, &below);
  ASSERT_EQ(renderFrame(t, 5.5).result, 1);
  {
    KLLocker lock;
    KLTrackFree(below);
  }
  const std::vector<Seg> segs = segmentsOf(t);
  for (const Seg& s : segs) EXPECT_TRUE(s.entries.empty());
}

}  // namespace
