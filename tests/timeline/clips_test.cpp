// Making clips: kinds by declared inputs, clips for media files by the class
// that accepts them, and clips put into the n-th group; plus the check of
// groups itself, which the other timeline tests lean on.
#include "groupfixture.h"

#include "timeline/kvclips.h"

#include "core/klmedia.h"

#include <cstring>
#include <string>

using namespace groups;

namespace {

// Fixture for making clips from classes and media. The media callbacks of the test classes write
// what they were called with into one shared static record, and a test compares that record with
// the clip it got back. The record is emptied before each test, and a test that makes several
// clips from media empties it again between them.
class Clips : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    classes();
    probed() = {};
  }

  // The times start at -1, so a missing InitByMedia call can't pass for a clip that starts at 0.
  // Only the video probe adds to paths.
  struct Probed {
    std::vector<std::string> paths;
    KLClip* initClip = nullptr;
    double initStart = -1, initEnd = -1;
    int initKind = 0;
  };
  static Probed& probed()
  {
    static Probed p;
    return p;
  }

  // Media of the test classes: "*.movie" runs from 1 to 4 s, "*.still" marks
  // nothing; the sound class takes "*.movie" and "*.wave".
  static int probeVideo(KLInstance*, KLMedia* m)
  {
    // Noted before the path is judged, so a refused file counts as asked too.
    probed().paths.push_back(m->path);
    const std::string path = m->path;
    if (path.ends_with(".movie")) {
      // A start other than 0 tells the length, 4 - 1 = 3 s, apart from the end mark.
      m->t0 = 1;
      m->t2 = 4;
      return 1;
    }
    return path.ends_with(".still");
  }
  static int probeSound(KLInstance*, KLMedia* m)
  {
    const std::string path = m->path;
    m->t0 = 0;
    m->t2 = 2.5;
    return path.ends_with(".movie") || path.ends_with(".wave");
  }
  // Copies the values during the call, so the test can see that the clip already had its final
  // times when the class was asked to set it up.
  static int initByMedia(KLInstance* inst, KLMedia*)
  {
    probed().initClip = static_cast<KLClip*>(inst->Context->Clip);
    probed().initStart = inst->ClipStart;
    probed().initEnd = inst->ClipEnd;
    probed().initKind = inst->Context->Kind;
    return 1;
  }
  // The callbacks go in before the class is registered. Callers keep the result in a static, so
  // that a repeated run in the same process doesn't register the same sign twice.
  static KLEffectClass* mediaClass(const char* sign, char renders)
  {
    KLEffectClass* c = makeClass(sign, renders, std::string("Test/") + sign);
    c->Probe = renders == 'a' ? probeSound : probeVideo;
    c->InitByMedia = initByMedia;
    KLEffectRegister(c);
    return c;
  }
};

TEST_F(Clips, KindsComeFromTheDeclaredInputsAndTheType)
{
  struct Case {
    const char* sign;
    int inputs; // -1: a variable input list
    uint32_t type;
    bool source, filter, transition;
  };
  // The type decides only where two inputs leave a choice: KL_EFFECT_FILTER makes such a class a
  // filter, while a class without inputs stays a source. Three inputs, or a variable list, are
  // none of the three kinds.
  const Case cases[] = {
      {"kind-0", 0, 0, true, false, false},         {"kind-1", 1, 0, false, true, false},
      {"kind-2", 2, 0, false, false, true},         {"kind-2t3", 2, KL_EFFECT_TRANSITION, false, false, true},
      {"kind-2t2", 2, KL_EFFECT_FILTER, false, true, false}, {"kind-0t2", 0, KL_EFFECT_FILTER, true, false, false},
      {"kind-3", 3, 0, false, false, false},        {"kind-var", -1, 0, false, false, false},
  };
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  double at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    // Outlives the test, so a repeated run finds the classes it registered before.
    static std::map<std::string, KLEffectClass*> made;
    KLEffectClass*& cls = made[c.sign];
    if (!cls) {
      cls = makeClass(std::string("clips-") + c.sign);
      if (c.inputs < 0) KLDataFormAddField(&cls->df, KLDF_INPUTS, "in", 1);
      for (int i = 0; i < c.inputs; ++i) KLDataFormAddField(&cls->df, KLDF_INPUT, "in", 1);
      cls->Type = c.type;
      KLEffectRegister(cls);
    }
    EXPECT_EQ(KVClassIsSource(cls), c.source);
    EXPECT_EQ(KVClassIsFilter(cls), c.filter);
    EXPECT_EQ(KVClassIsTransition(cls), c.transition);
    if (c.inputs < 0) continue; // a clip's list holds what it holds
    // The clips lie end to end, 0-1, 1-2 and so on, because an overlap on the track would be
    // refused.
    KLClip* clip = KVClipNewOnTrack(cls, t, at, at + 1);
    at += 1;
    ASSERT_TRUE(clip);
    EXPECT_EQ(KVClipIsSource(clip), c.source);
    EXPECT_EQ(KVClipIsFilter(clip), c.filter);
    EXPECT_EQ(KVClipIsTransition(clip), c.transition);
  }
  EXPECT_FALSE(KVClassIsSource(nullptr));
  EXPECT_FALSE(KVClipIsFilter(nullptr));
}

TEST_F(Clips, NewClipOnATrackIsPlacedOrFreed)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* a = KVClipNewOnTrack(classes().media, t, 0, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->track, t);
  EXPECT_NE(a->number, 0u);
  // 5-15 meets the clip at 0-10. The next call uses the free span 20-25, so there only the null
  // class can be the cause.
  EXPECT_EQ(KVClipNewOnTrack(classes().media, t, 5, 15), nullptr);
  EXPECT_EQ(KVClipNewOnTrack(nullptr, t, 20, 25), nullptr);
  // Neither refused call left a clip in the track's list.
  EXPECT_EQ(t->clips, a);
  EXPECT_EQ(a->next, nullptr);
}

TEST_F(Clips, MediaClipsComeFromTheFirstClassThatAccepts)
{
  static KLEffectClass* video = mediaClass("clips-videosource", 'v');
  static KLEffectClass* sound = mediaClass("clips-soundsource", 'a');
  struct Case {
    const char* path;
    unsigned flags;
    KLEffectClass* cls;
    double length;
  };
  // Bit 1 of the flags asks the video classes and bit 2 the sound classes. Both test classes
  // accept take.movie, so there the flags alone pick the class.
  const Case cases[] = {
      {"/media/take.movie", 1, video, 3},  // the marked length
      {"/media/take.still", 1, video, 1},  // no marked length: one second
      {"/media/take.movie", 2, sound, 2.5},
      {"/media/take.wave", 1, nullptr, 0}, // no video class accepts it
      {"/media/take.text", 3, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " " << c.flags);
    // Without this, a refused case would still see the clip of the case before it.
    probed() = {};
    KLClip* clip = KVClipFromMedia(c.path, c.flags);
    if (!(c.flags & 1)) {
      EXPECT_TRUE(probed().paths.empty()) << "a sound clip asks no video class";
    }
    if (!c.cls) {
      EXPECT_EQ(clip, nullptr);
      EXPECT_EQ(probed().initClip, nullptr);
      continue;
    }
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->cls, c.cls);
    EXPECT_EQ(clip->track, nullptr);
    EXPECT_EQ(clip->start, 0);
    EXPECT_EQ(clip->end, c.length);
    EXPECT_EQ(probed().initClip, clip);
    EXPECT_EQ(probed().initStart, 0);
    EXPECT_EQ(probed().initEnd, c.length);
    EXPECT_EQ(probed().initKind, KL_CALL_CLIP);
    // The clip is on no track, so the test has to free it itself.
    KLClipFree(clip);
  }
}

TEST_F(Clips, PlaceClipOnTrackFindsTheNthGroupOfItsKind)
{
  static KLEffectClass* both = [] {
    KLEffectClass* c = makeClass("clips-both", 'b', "Test/clips-both");
    KLDataFormAddField(&c->df, KLDF_INPUT, "in", 1);
    KLEffectRegister(c);
    return c;
  }();
  // Two groups of each kind, so that a wrong count or a wrong kind lands in a different group.
  GroupFixture g("video\nvideo\naudio\naudio");
  KLProject* p = g.project();

  // Sound: n below 1 takes the first sound group.
  KLClip* s = KLClipNew(classes().sound, nullptr, 0, 0);
  EXPECT_EQ(KVPlaceClipOnTrack(p, 0, s, 0, 5), 1);
  EXPECT_EQ(s->track, g.lane("A1", 'A'));
  // Video and sound: a video group; input 0 reads the group's underlay.
  KLClip* b = KLClipNew(both, nullptr, 0, 0);
  EXPECT_EQ(KVPlaceClipOnTrack(p, 2, b, 0, 5), 1);
  EXPECT_EQ(b->track, g.lane("V2", 'A'));
  EXPECT_EQ(KLClipInputTrack(b, 0), KVGroupUnderlay(g.head("V2")));
  KLClip* v = KLClipNew(classes().media, nullptr, 0, 0);
  // 2-6 would overlap the clip at 0-5 if both were in one group, but that one is in V2.
  EXPECT_EQ(KVPlaceClipOnTrack(p, 1, v, 2, 6), 1);
  EXPECT_EQ(v->track, g.lane("V1", 'A'));
  EXPECT_GROUPS_SOUND(p);

  // Refused clips are freed (the sanitizer sees any leak): video with n = 0,
  // a group that does not exist, a transition, no project.
  const std::string before = g.picture("V1") + g.picture("V2") + g.picture("A1");
  // 10-12 is free in every group, so no refusal here can come from an overlap.
  EXPECT_EQ(KVPlaceClipOnTrack(p, 0, KLClipNew(classes().media, nullptr, 0, 0), 10, 12), 0);
  EXPECT_EQ(KVPlaceClipOnTrack(p, 3, KLClipNew(classes().media, nullptr, 0, 0), 10, 12), 0);
  EXPECT_EQ(KVPlaceClipOnTrack(p, 1, KLClipNew(classes().transition, nullptr, 0, 0), 10, 12), 0);
  EXPECT_EQ(KVPlaceClipOnTrack(nullptr, 1, KLClipNew(classes().media, nullptr, 0, 0), 10, 12), 0);
  EXPECT_EQ(KVPlaceClipOnTrack(p, 1, nullptr, 10, 12), 0);
  EXPECT_EQ(g.picture("V1") + g.picture("V2") + g.picture("A1"), before);
}

TEST_F(Clips, TheCheckFindsEachBrokenRule)
{
  struct Case {
    const char* text;
    const char* problem;
  };
  // Each text breaks one rule. In the second, 0-10 and 8-20 share 8-10 with no transition; the
  // third has one there, but its cut at 11 lies past the end; in the last, the filter stops at 9
  // under a clip that ends at 10.
  const Case cases[] = {
      {"clip c1 V1 B 0 10", "on the wrong lane"},
      {"clip c1 V1 A 0 10\nclip c2 V1 B 8 20", "overlap over 8-10 without a transition"},
      {"clip c1 V1 A 0 10\nclip c2 V1 B 8 20\ntrans t1 V1 8 10 11 A B", "cut point 11 outside 8-10"},
      {"clip c1 V1 A 0 10\nfilter f1 V1 A 0 9", "filter 0-9 over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GroupFixture g("video");
    g.build(c.text);
    EXPECT_NE(problems(g.project()).find(c.problem), std::string::npos) << problems(g.project());
    // Empties the model before the next case builds its project.
    tavFreeAllProjects();
  }
  // An input that names a track of another project.
  GroupFixture other("video");
  // Sound as built, with the cut at 9 inside 8-10, until input 1 is pointed at the lane of the
  // same name in the other project.
  GroupFixture g("video\nclip c1 V1 A 0 10\nclip c2 V1 B 8 20\ntrans t1 V1 8 10 9 A B");
  KLClipSetInputTrack(g["t1"], 1, other.lane("V1", 'B'));
  EXPECT_NE(problems(g.project()).find("input 1 names no track of the project"), std::string::npos);
}

} // namespace
