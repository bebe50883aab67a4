// Track groups: how groups are made and found, where an inserted clip lands,
// how the alternation is repaired, ranges with media and keys, and what a
// group shows at a time. Every case ends with a check of the whole project.
#include "groupfixture.h"

#include "timeline/kvtransitions.h"

#include <functional>

using namespace groups;

namespace {

class Groups : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    classes();
    // The render engine's range hooks, recorded.
    hookLog().clear();
    KLHookVideoRange = [](KLTrack* t, double s, double e) { hookLog().push_back({"video", -1, t, nullptr, s, e}); };
    KLHookAudioRange = [](KLTrack* t, double s, double e) { hookLog().push_back({"audio", -1, t, nullptr, s, e}); };
  }
};

// Track names and kinds from the newest track, "V1:1:1" = name:kind:content.
std::string layout(const KLProject* p)
{
  std::string out;
  for (const KLTrack* t = p->tracks; t; t = t->next) {
    if (!out.empty()) out += " ";
    out += std::string(t->kind == KL_TRACK_ORDINARY && t->content == KL_CONTENT_VIDEO ? "-" : t->name) + ":" +
           std::to_string(t->kind) + ":" + std::to_string(t->content);
  }
  return out;
}

TEST_F(Groups, NewGroupsGoWhereTheirKindBelongsAndCountTheHeadsPresent)
{
  GroupFixture g;
  KLProject* p = g.project();
  KLTrack* v1 = KVProjectAddVideoTrack(p);
  EXPECT_EQ(layout(p), "V1:1:1 -:0:1 -:0:1");
  KVProjectAddAudioTrack(p);
  EXPECT_EQ(layout(p), "A1:1:2 a2:0:2 a1:0:2 V1:1:1 -:0:1 -:0:1");
  KVProjectAddVideoTrack(p);
  KVProjectAddAudioTrack(p);
  EXPECT_EQ(layout(p), "A2:1:2 a4:0:2 a3:0:2 A1:1:2 a2:0:2 a1:0:2 V2:1:1 -:0:1 -:0:1 V1:1:1 -:0:1 -:0:1");
  EXPECT_GROUPS_SOUND(p);

  // Lanes and heads: lane A is the older lane; filter tracks are passed over.
  KLTrack* laneA = v1->next->next;
  KLTrack* laneB = v1->next;
  KLTrack* over = KLTrackInsertAfter(laneA->prev);
  over->kind = KL_TRACK_FILTER;
  for (KLTrack* t : {v1, laneA, laneB, over}) {
    EXPECT_EQ(KVStoryTrackGroupHead(t), v1);
    EXPECT_EQ(KVGroupLaneA(t), laneA);
    EXPECT_EQ(KVGroupLaneB(t), laneB);
  }
  EXPECT_EQ(KVGroupOutputA(v1), over);
  EXPECT_EQ(KVGroupOutputB(v1), laneB);
  EXPECT_EQ(KVGroupUnderlay(v1), nullptr) << "the oldest group has no underlay";
  EXPECT_EQ(KVGroupUnderlay(g.head("V2")), v1);
  // A filter track over a head belongs to no group.
  KLTrack* overHead = KLTrackInsertAfter(v1->prev);
  overHead->kind = KL_TRACK_FILTER;
  EXPECT_EQ(KVStoryTrackGroupHead(overHead), nullptr);
  EXPECT_EQ(KVGroupLaneA(overHead), nullptr);

  // Head numbers count the heads present: after V1's group goes, the next
  // video head is V2 again.
  for (KLTrack* t : {overHead, v1, laneB, over, laneA}) KLTrackFree(t);
  EXPECT_STREQ(KVProjectAddVideoTrack(p)->name, "V2");
}

TEST_F(Groups, InsertedClipsLandOnTheLaneTheAlternationAsks)
{
  struct Case {
    const char* what;
    const char* text;
    double start, end;
    const char* picture;
  };
  const Case cases[] = {
      {"an empty group takes it on lane A", "", 0, 5, "A[n 0-5] B[] T[]"},
      {"before all clips: every clip changes lanes, later transitions swap inputs",
       "clip c1 V2 A 10 20\nclip c2 V2 B 18 30\ntrans t1 V2 18 20 19 A B", 0, 5,
       "A[n 0-5, c2 18-30] B[c1 10-20] T[t1 18-20 @19 B>A]"},
      {"exactly at a lane-A start with an even count before: lane B",
       "clip c1 V2 A 10 20\ntrans t1 V2 10 15 12 U A", 10, 15, "A[c1 10-20] B[n 10-15] T[t1 10-15 @12 U>A]"},
      {"into a gap: the later clips move across",
       "clip c1 V2 A 0 10\nclip c2 V2 B 10 20\nclip c3 V2 A 25 35", 20, 25,
       "A[c1 0-10, n 20-25] B[c2 10-20, c3 25-35] T[]"},
      {"filters follow their clips across",
       "clip c1 V2 A 10 20\nfilter f1 V2 A 10 20", 0, 5, "A[n 0-5] A+[] B[c1 10-20] B+[f1 10-20] T[]"},
  };
  // In the second group: the first is its underlay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo");
    g.build(c.text);
    KLClip* n = KLClipNew(classes().media, nullptr, c.start, c.end);
    g.name(n, "n");
    ASSERT_EQ(KVGroupInsertClip(n, g.head("V2"), c.start, c.end), 1);
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }

  // An overlap on the chosen lane places nothing; the caller keeps the clip.
  GroupFixture g("video\nclip c1 V1 A 0 10\nclip c2 V1 B 10 14\nclip c4 V1 B 15 20");
  KLClip* n = KLClipNew(classes().media, nullptr, 0, 0);
  EXPECT_EQ(KVGroupInsertClip(n, g.head("V1"), 12, 18), 0);
  EXPECT_EQ(n->track, nullptr);
  EXPECT_EQ(KVGroupInsertClip(nullptr, g.head("V1"), 20, 24), 0);
  KLClipFree(n);
}

TEST_F(Groups, RealternateRestoresTheOrderWithFiltersAndInputs)
{
  struct Case {
    const char* what;
    const char* text;
    const char* picture;
  };
  const Case cases[] = {
      {"equal starts and ends: the transition's input 0 on lane B puts that clip first",
       "clip c1 V2 A 0 10\nclip c2 V2 B 0 10\ntrans t1 V2 0 10 5 B A", "A[c2 0-10] B[c1 0-10] T[t1 0-10 @5 A>B]"},
      {"a broken sequence, with the filter of the clip that moves",
       "clip c1 V2 A 0 10\nclip c2 V2 A 12 20\nfilter f2 V2 A 12 20\nclip c3 V2 B 18 30\ntrans t1 V2 18 20 19 A B",
       "A[c1 0-10, c3 18-30] A+[] B[c2 12-20] B+[f2 12-20] T[t1 18-20 @19 B>A]"},
      {"several clips move, each taking the filters over its middle along",
       "clip c1 V2 A 0 10\nclip c2 V2 A 10 20\nclip c3 V2 A 20 30\nclip c4 V2 A 30 40\nclip c5 V2 A 40 50\n"
       "filter f2 V2 A 10 20\nfilter f34 V2 A 20 40\nfilter f5 V2 A 40 50",
       "A[c1 0-10, c3 20-30, c5 40-50] A+[f5 40-50] B[c2 10-20, c4 30-40] B+[f2 10-20, f34 30-40] T[]"},
      {"an input that shows no clip reads the underlay",
       "clip c1 V2 A 0 10\ntrans t1 V2 0 2 0 B A", "A[c1 0-10] B[] T[t1 0-2 @0 U>A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video\nvideo"); // the first group is the second's underlay
    g.build(c.text);
    KVProjectRealternate(g.project());
    EXPECT_EQ(g.picture("V2"), c.picture);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

TEST_F(Groups, SetRangeMovesTheMediaWithEachEdgeAndKeepsKeysWhenAsked)
{
  struct Case {
    double start, end;
    bool keepKeys;
    double keyAt; // the key's relative time afterwards
    double in, out;
  };
  // The clip [10, 20] holds media [5, 15] of [0, 40] and a key at 0.5 (15 s).
  const Case cases[] = {
      {12, 20, true, 0.375, 7, 15},  // the key stays at 15 s
      {12, 20, false, 0.5, 7, 15},   // the key stretches with the clip
      {8, 24, true, 7.0 / 16, 3, 19},
      {10, 20, true, 0.5, 5, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end << " keep " << c.keepKeys);
    GroupFixture g("video\nclip c V1 A 10 20 0 5 15 40");
    KLClip* clip = g["c"];
    KLCurve* curve = KLDataCurve(&clip->cls->df, clip->values, kLevel, 0);
    ASSERT_TRUE(KLKfSet(curve, 0.5, 1, 0.3, 0, 0));
    hookLog().clear();
    EXPECT_EQ(KVClipSetRange(clip, c.start, c.end, c.keepKeys), 1);
    EXPECT_DOUBLE_EQ(curve->first->time, c.keyAt);
    EXPECT_DOUBLE_EQ(limit(clip, kIn), c.in);
    EXPECT_DOUBLE_EQ(limit(clip, kOut), c.out);
    EXPECT_EQ(hookCalls("video"), (std::vector<HookCall>{{"video", -1, clip->track, nullptr, std::min(10.0, c.start),
                                                          std::max(20.0, c.end)}}));
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }

  // A clip of no length has no scale to keep its keys by: they stay.
  GroupFixture g("video\nclip z V1 A 10 10");
  KLClip* z = g["z"];
  KLCurve* curve = KLDataCurve(&z->cls->df, z->values, kLevel, 0);
  ASSERT_TRUE(KLKfSet(curve, 0.5, 1, 0.3, 0, 0));
  EXPECT_EQ(KVClipSetRange(z, 10, 12, true), 1);
  EXPECT_DOUBLE_EQ(curve->first->time, 0.5);
  EXPECT_DOUBLE_EQ(z->end, 12);
}

TEST_F(Groups, WhatTheGroupShowsSwitchesAtTheCutPoint)
{
  GroupFixture g("video\nclip c1 V1 A 0 12\nclip c2 V1 B 8 20\nclip c3 V1 A 20 30\n"
                 "trans t1 V1 8 12 10 A B\ntrans t2 V1 20 22 20 U A");
  KLTrack* v1 = g.head("V1");
  const std::pair<double, const char*> at[] = {{5, "c1"}, {9.99, "c1"}, {10, "c2"}, {11, "c2"}, {15, "c2"},
                                               {21, "c3"}, {31, nullptr}};
  for (const auto& [t, name] : at) EXPECT_EQ(KVGroupClipAt(v1, t), name ? g[name] : nullptr) << t;
  EXPECT_EQ(KVGroupClipAt(g.lane("V1", 'A'), 9), g["c1"]);

  // The A/B sequence, and what the cut points leave visible of each clip.
  std::vector<KLClip*> seq;
  for (KLClip* c = KVGroupNextClip(v1, nullptr); c && seq.size() < 5; c = KVGroupNextClip(v1, c)) seq.push_back(c);
  EXPECT_EQ(seq, (std::vector<KLClip*>{g["c1"], g["c2"], g["c3"]}));
  const std::tuple<const char*, double, double> visible[] = {{"c1", 0, 10}, {"c2", 10, 20}, {"c3", 20, 30}};
  for (const auto& [name, from, to] : visible) {
    double f = -1, t = -1;
    KVClipVisibleRange(g[name], &f, &t);
    EXPECT_EQ(f, from) << name;
    EXPECT_EQ(t, to) << name;
  }
  EXPECT_EQ(KVTransitionInto(g["c2"], v1), g["t1"]);
  EXPECT_EQ(KVTransitionOutOf(g["c1"], v1), g["t1"]);
  EXPECT_EQ(KVTransitionOutOf(g["c2"], v1), nullptr);

  // Edit points: clip edges and cut points; none after gives t, none before 0.
  const std::tuple<double, double, double> points[] = {
      {9, 8, 10}, {10, 8, 12}, {0, 0, 8}, {30, 22, 30}, {35, 30, 35}};
  for (const auto& [t, before, after] : points) {
    EXPECT_EQ(KVPreviousEditPoint(g.project(), t), before) << t;
    EXPECT_EQ(KVNextEditPoint(g.project(), t), after) << t;
  }
  EXPECT_GROUPS_SOUND(g.project());
}

TEST_F(Groups, LinkedClipsAreFoundByTheirLinkNumber)
{
  GroupFixture g("video\nclip c1 V1 A 0 10\nclip c2 V1 B 10 20\nclip c3 V1 A 20 30");
  KVClipRecord(g["c1"])->linkNumber = 7;
  KVClipRecord(g["c3"])->linkNumber = 7;
  EXPECT_EQ(KVClipNextLinked(g["c1"]), g["c3"]);
  EXPECT_EQ(KVClipNextLinked(g["c3"]), nullptr);
}

TEST_F(Groups, FiltersAreAddedOverTheirClipAndMadeOnlyWhenTheyFit)
{
  GroupFixture g("video\nclip c1 V1 A 0 10\nclip c2 V1 B 8 20\ntrans t1 V1 8 10 9 A B");
  KLProject* p = g.project();
  const size_t tracks = tracksOf(p).size();
  EXPECT_EQ(KVClipAddFilter(g["c1"], "grp-afilter"), nullptr) << "a sound effect over a picture";
  EXPECT_EQ(KVClipAddFilter(g["c1"], "no such effect"), nullptr);
  EXPECT_EQ(tracksOf(p).size(), tracks) << "no track made";

  KLClip* f = KVClipAddFilter(g["c1"], "grp-filter");
  ASSERT_TRUE(f);
  g.name(f, "f1");
  EXPECT_EQ(KLClipInputTrack(f, 0), KLPrevTrackMarker());
  EXPECT_EQ(f->track->prev, g.lane("V1", 'B'));
  EXPECT_EQ(f->track->content, KL_CONTENT_VIDEO);
  EXPECT_EQ(KLClipInputTrack(g["t1"], 0), f->track) << "the transition reads the filtered clip";

  // Attaching a filter where no filter track is free makes one, and what
  // read the track under it reads through it.
  KLClip* f2 = KLClipNew(classes().filter2, nullptr, 0, 0);
  g.name(f2, "f2");
  ASSERT_EQ(KVFilterAttach(f2, g["c2"]), 1);
  EXPECT_EQ(KLClipInputTrack(g["t1"], 1), f2->track);
  EXPECT_EQ(KLClipInputTrack(f2, 1), KVGroupUnderlay(g.head("V1")));
  EXPECT_EQ(g.picture("V1"), "A[c1 0-10] A+[f1 0-10] B[c2 8-20] B+[f2 8-20] T[t1 8-10 @9 A>B]");
  EXPECT_GROUPS_SOUND(p);

  // Copies of the filters go onto another clip; a filter that the clip's
  // range no longer fits on its track makes a new track.
  GroupFixture other("video\nclip d1 V1 A 0 10");
  ASSERT_EQ(KVClipCopyFilters(other["d1"], g["c1"], false), 1);
  EXPECT_EQ(other.picture("V1"), "A[d1 0-10] A+[? 0-10] B[] T[]");
  g["f1"]->selected = g["f1"]->marked = 1;
  ASSERT_EQ(KVClipCopyFilters(other["d1"], g["c1"], true), 1);
  EXPECT_EQ(other.picture("V1"), "A[d1 0-10] A+[? 0-10] A++[? 0-10] B[] T[]");
  EXPECT_GROUPS_SOUND(other.project());
}

TEST_F(Groups, MediaLimitsComeFromTrimOrTheNestedSpan)
{
  GroupFixture g("video\nclip c V1 A 0 10 1 2 12 30\nclip n V1 A 20 30");
  double v[4] = {-1, -1, -1, -1};
  EXPECT_EQ(KVClipMediaLimits(g["c"], &v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(std::vector<double>(v, v + 4), (std::vector<double>{1, 2, 12, 30}));
  EXPECT_EQ(KVClipTrim(g["c"], 3, 13), 1);
  EXPECT_EQ(KVClipTrim(g["c"], 0, 13), 0) << "outside the media";
  EXPECT_EQ(limit(g["c"], kIn), 3);

  // Without media: nothing known, nothing written.
  EXPECT_EQ(KVClipMediaLimits(g["n"], &v[0], nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(v[0], 1);

  KLClip* nested = group(g.lane("V1", 'B'), 40, 50);
  EXPECT_EQ(KVClipTrim(nested, 4, 14), 0) << "no Trim callback";
  EXPECT_EQ(KVClipMediaLimits(nested, &v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(std::vector<double>(v, v + 4), (std::vector<double>{0, 4, 14, KL_TIME_MAX}));
}

} // namespace
