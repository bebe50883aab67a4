// What drops share: the cut nearest to the pointer, fitting a range into
// free room, and the clip each kind of drag record makes.
#include "groupfixture.h"

#include "timeline/kvdrop.h"

#include "core/klmedia.h"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace groups;

namespace {

// Follows a drag record through a drop: the cut nearest to the pointer, a length fitted into free
// room, the clip or content the record yields, and its placement among the groups. Groups are
// built from text and compared as pictures, in which a clip that the text did not name shows as
// "?". Media records go through two classes registered here, whose probe accepts one fixed path,
// so the tests know which class must win. Tests that replace the global chooser put the default
// back before they return, because later tests drop media through the same pointer.
class Drops : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    classes();
  }
};

// The candidates are the clips' starts and ends, the smallest distance to t wins, and -1 means
// that there is none. With edges 0, 4 and 8 and t = 3 the distances are 3, 1 and 5, so 4 is
// returned.
TEST_F(Drops, NearestCutPoint)
{
  // In the transition case the edges at 4 and 5 lie only 0.5 from t = 4.5 but are passed over; of
  // the remaining ones 8 is 3.5 away and 0 is 4.5 away, so 8 wins. The tie case has t = 2 midway
  // between 0 and 4 and expects the earlier one.
  struct Case {
    const char* what;
    const char* text;
    double t, from, to, cut;
  } cases[] = {
      // From -1 as the first best, nothing farther than t + 1 could win.
      {"a cut 1.5 s right of t = 0.2", "clip c1 V1 A 1.7 5", 0.2, 0, 10, 1.7},
      {"the nearer of two edges", "clip c1 V1 A 0 4\nclip c2 V1 B 4 8", 3, 0, 10, 4},
      {"the end of the last clip", "clip c1 V1 A 0 4\nclip c2 V1 B 4 8", 6.5, 0, 10, 8},
      {"a tie keeps the first met", "clip c1 V1 A 0 4\nclip c2 V1 B 4 8", 2, 0, 10, 0},
      {"an end at `to` is no candidate", "clip c1 V1 A 0 4\nclip c2 V1 B 4 8", 7.9, 0, 8, 4},
      {"a start at `from` is, an end there is not", "clip c1 V1 A 0 4\nclip c2 V1 B 4 8", 1, 4, 8, 4},
      {"edges under a transition are taken",
       "clip c1 V1 A 0 5\nclip c2 V1 B 4 8\ntrans t1 V1 4 5 4.5 A B", 4.5, 0, 10, 8},
      {"an empty group has none", "", 3, 0, 10, -1},
      {"nothing inside the interval", "clip c1 V1 A 0 4", 6, 5, 10, -1},
      {"far from every cut", "clip c1 V1 A 100 104", 0, 0, 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g("video");
    g.build(c.text);
    EXPECT_NEAR(KVNearestCutPoint(g.head("V1"), c.t, c.from, c.to), c.cut, 1e-9);
    tavFreeAllProjects();
  }
}

// The range is centred on u, held inside from and to, and put on the frame grid of 25 frames a
// second. For u = 5.01 and d = 2 the start 4.01 snaps to 4, and the end becomes 6 because the
// length is kept. The bounds outrank the grid: with from = 0.03 the result starts at 0.03, which
// is no whole frame.
TEST_F(Drops, FitRange)
{
  struct Case {
    const char* what;
    double u, d, from, to;
    int fitted;
    double start, end;
  } cases[] = {
      {"room shorter than the length", 5, 2, 0, 1, 0, 0, 1},
      {"centred on u", 5, 2, 0, 10, 1, 4, 6},
      {"held at from", 0.5, 2, 0, 10, 1, 0, 2},
      {"held at to", 9.5, 2, 0, 10, 1, 8, 10},
      {"snapped to frames, the length kept", 5.01, 2, 0, 10, 1, 4, 6},
      {"a snap below from goes back to from", 0.5, 1, 0.03, 10, 1, 0.03, 1.03},
      {"a snap past to goes back to to", 9.5, 1, 0, 9.99, 1, 8.99, 9.99},
      {"exactly the room", 3, 2, 1, 3, 1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both start at -1, which no case expects, so a call that leaves them unwritten fails. This
    // matters for the first case, where the function returns 0 and must still hand back the whole
    // room, 0 to 1.
    double s = -1, e = -1;
    EXPECT_EQ(KVFitRange(c.u, c.d, c.from, c.to, 25, &s, &e), c.fitted);
    EXPECT_NEAR(s, c.start, 1e-9);
    EXPECT_NEAR(e, c.end, 1e-9);
  }
}

// Media classes that take only this test's media, counting their calls.
struct MediaCalls {
  // Only inits made with a clip in the context are counted; see initVideo and initSound.
  int videoInits = 0, soundInits = 0;
  std::vector<int> probeKinds;
};
// The class callbacks are plain functions and cannot capture a test's locals, so they reach the
// counters through this one shared object. A test that reads the counts must reset it first.
MediaCalls& mediaCalls()
{
  static MediaCalls c;
  return c;
}
constexpr const char* kMediaPath = "/drop-test/media.avi";

int probeOurs(KLInstance* inst, KLMedia* media)
{
  // The kind is noted before the path is compared, so probes that end in a refusal are recorded
  // too.
  mediaCalls().probeKinds.push_back(inst->Context->Kind);
  return std::strcmp(media->path, kMediaPath) == 0;
}
int initVideo(KLInstance* inst, KLMedia*)
{
  // Adds 1 only when the call is made for a clip; an init without one still succeeds but leaves
  // the count alone.
  mediaCalls().videoInits += inst->Context->Clip != nullptr;
  return 1;
}
int initSound(KLInstance* inst, KLMedia*)
{
  mediaCalls().soundInits += inst->Context->Clip != nullptr;
  return 1;
}

struct MediaClasses {
  KLEffectClass* video;
  KLEffectClass* sound;
};
// The classes are registered at the first call and the same pointers are returned after that.
// Tests that drop media but need no pointer still call this, since otherwise a run of that test
// alone would find no class taking kMediaPath.
const MediaClasses& mediaClasses()
{
  static const MediaClasses m = [] {
    MediaClasses k{};
    k.video = registeredClass("drop-video-source", 0, 'v');
    k.video->Probe = probeOurs;
    k.video->InitByMedia = initVideo;
    k.sound = registeredClass("drop-sound-source", 0, 'a');
    k.sound->Probe = probeOurs;
    k.sound->InitByMedia = initSound;
    return k;
  }();
  return m;
}

// The temporary media is released as soon as the record is filled. From then on callers read and
// change only the record's own media member.
KLDNDData mediaRecord(uint32_t streams)
{
  KLMedia* m = KLMediaCreate(streams);
  std::snprintf(m->path, sizeof m->path, "%s", kMediaPath);
  KLDNDData r;
  KLDNDDataFromMedia(&r, m);
  std::free(m);
  return r;
}

// In the flags, 1 asks for video and 2 for sound. A flag counts only if the media have such a
// stream, so flag 1 on sound-only media yields no clip. A stream of kind 8 is neither, yet the
// flags are still passed on: with 2 the sound class takes it.
TEST_F(Drops, ClipFromMediaRecordTakesTheFirstClassThatFits)
{
  const MediaClasses& k = mediaClasses();
  struct Case {
    const char* what;
    uint32_t streams;
    unsigned flags;
    KLEffectClass* cls;
  } cases[] = {
      {"video part of video and sound", KL_STREAM_VIDEO | KL_STREAM_AUDIO, 1, k.video},
      {"sound part of video and sound", KL_STREAM_VIDEO | KL_STREAM_AUDIO, 2, k.sound},
      {"both asked: video first", KL_STREAM_VIDEO | KL_STREAM_AUDIO, 3, k.video},
      {"video asked of sound only", KL_STREAM_AUDIO, 1, nullptr},
      {"sound asked of video only", KL_STREAM_VIDEO, 2, nullptr},
      {"a stream of kind 8 asks with the flags", KL_STREAM_KIND8, 2, k.sound},
      {"geometry only", KL_STREAM_GEOMETRY, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, because the count below must be exactly one init for this clip alone.
    mediaCalls() = {};
    const KLDNDData r = mediaRecord(c.streams);
    KLClip* clip = KVClipFromDragRecord(&r, nullptr, c.flags);
    EXPECT_EQ(clip ? clip->cls : nullptr, c.cls);
    if (!clip) continue;
    EXPECT_EQ(clip->track, nullptr);
    EXPECT_DOUBLE_EQ(clip->start, 0);
    EXPECT_DOUBLE_EQ(clip->end, 1);
    // Summed over both classes: the class that was chosen is initialised once, and the other one
    // must not have been initialised for a clip at all.
    EXPECT_EQ(mediaCalls().videoInits + mediaCalls().soundInits, 1);
    for (int kind : mediaCalls().probeKinds) EXPECT_EQ(kind, KL_CALL_CLIP);
    KLClipFree(clip);
  }

  // The browser's chooser, when installed, gets the media and the kinds.
  static int wantedSeen = 0;
  // The lambda has no captures, which is why wantedSeen is static. It answers with a class that
  // the default chooser would not pick for sound, so the class checked below shows whose answer
  // was used.
  KVChooseEffectForMedia = [](KLMedia* media, QWidget*, int wanted) -> KLClip* {
    wantedSeen = wanted;
    return std::strcmp(media->path, kMediaPath) == 0 ? KLClipNew(classes().media, nullptr, 0, 1) : nullptr;
  };
  const KLDNDData r = mediaRecord(KL_STREAM_AUDIO);
  KLClip* clip = KVClipFromDragRecord(&r, nullptr, 2);
  // Restored before the assertion, since a failing ASSERT_TRUE leaves the test at once and the
  // lambda would stay installed for the tests after it.
  KVChooseEffectForMedia = KVFirstEffectForMedia;
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->cls, classes().media);
  EXPECT_EQ(wantedSeen, 2);
  KLClipFree(clip);
}

TEST_F(Drops, ClipFromEffectClipAndGroupRecords)
{
  GroupFixture g("video\nclip c1 V1 A 2 6 0 1 5 9");
  KLDNDData r;
  std::memset(&r, 0, sizeof r);
  r.kind = KL_DND_EFFECT;
  r.effectClass = classes().filter;
  KLClip* clip = KVClipFromDragRecord(&r, nullptr, 1);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->cls, classes().filter);
  EXPECT_EQ(clip->track, nullptr);
  // A bare effect has no length of its own, so its clip lasts one second.
  EXPECT_DOUBLE_EQ(clip->end - clip->start, 1.0);
  KLClipFree(clip);

  // A copy, with its media limits and the timeline's record.
  KLDNDDataFromClip(&r, g["c1"]);
  clip = KVClipFromDragRecord(&r, nullptr, 3);
  ASSERT_TRUE(clip);
  EXPECT_NE(clip, g["c1"]);
  EXPECT_EQ(clip->cls, classes().media);
  EXPECT_DOUBLE_EQ(limit(clip, kOut), 5);
  EXPECT_TRUE(rec(clip));
  // Making the copy must leave the source clip where it was in its group.
  EXPECT_EQ(g.picture("V1"), "A[c1 2-6] B[] T[]");
  KLClipFree(clip);

  // A timeline that no window shows makes no clip.
  KLProject* other = KLProjectNew();
  KLDNDDataFromClipGroup(&r, other);
  EXPECT_EQ(KVClipFromDragRecord(&r, nullptr, 3), nullptr);
  // The refusal must come before the project is marked as shared.
  EXPECT_EQ(other->flags & KL_PROJECT_SHARED, 0u);

  for (uint32_t kind : {uint32_t(KL_DND_BIN), uint32_t(KL_DND_FOLDER), uint32_t(KL_DND_PROJECT), 7u}) {
    // Everything but the kind is zero, so the refusal has to rest on the kind alone. The list ends
    // with 7, a value given without a name.
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    EXPECT_EQ(KVClipFromDragRecord(&r, nullptr, 3), nullptr) << kind;
  }
}

TEST_F(Drops, WhatARecordBrings)
{
  // Of the two classes that take this test's media, the one the registry
  // lists first.
  const MediaClasses& k = mediaClasses();
  // Both classes accept the path, so which one takes a kind 8 stream depends on the registry's
  // order. The expected part is therefore read from the registry instead of being written down;
  // the loop stops at the first of the two.
  const char* firstTaker = "";
  for (KLEffectClass* c = KLEffectFirst(); c && !*firstTaker; c = c->next)
    firstTaker = c == k.video ? "v" : c == k.sound ? "s" : "";
  GroupFixture g("video\nclip c1 V1 A 2 6 0 1 5 9");
  KLEffectClass* silent = makeClass("drop-renders-nothing", 'n');

  auto effectRecord = [](KLEffectClass* cls) {
    KLDNDData r;
    std::memset(&r, 0, sizeof r);
    r.kind = KL_DND_EFFECT;
    r.effectClass = cls;
    return r;
  };
  // The four times arrive in the order of the expected fields ms, in, out and me. Another path can
  // be given to make media that neither probe accepts.
  auto media = [](uint32_t streams, double start, double t0, double t2, double end, const char* path = kMediaPath) {
    KLDNDData r = mediaRecord(streams);
    std::snprintf(r.media.path, sizeof r.media.path, "%s", path);
    r.media.start = start;
    r.media.t0 = t0;
    r.media.t2 = t2;
    r.media.end = end;
    return r;
  };
  KLDNDData clip, containing, bin;
  KLDNDDataFromClip(&clip, g["c1"]);
  // This record stands for the very project it is dropped on. Placing it would make the timeline
  // contain itself, so it must be refused.
  KLDNDDataFromClipGroup(&containing, g.project());
  std::memset(&bin, 0, sizeof bin);

  struct Case {
    const char* what;
    KLDNDData record;
    // The proposed range. It sets the length only when the record has none: a still with 2 to 7
    // lasts 5 s, and with 2 to 2 it lasts 1 s. The clip record ignores 10 to 11 and keeps the 4 s
    // of c1, which runs from 2 to 6.
    double a, b;
    int placed;
    const char* parts; // "v", "s", "vs"
    double length;
    // False means that the content has no media limits, and the four values after it are then not
    // compared.
    bool limits;
    double ms, in, out, me;
  } cases[] = {
      {"video effect", effectRecord(classes().filter), 1, 3, 1, "v", 2, false, 0, 0, 0, 0},
      {"sound effect", effectRecord(classes().sound), 1, 3, 1, "s", 2, false, 0, 0, 0, 0},
      {"effect rendering nothing", effectRecord(silent), 1, 3, 0, "", 0, false, 0, 0, 0, 0},
      {"media with video and sound", media(KL_STREAM_VIDEO | KL_STREAM_AUDIO, 0, 1, 4, 10), 2, 5, 1, "vs", 3, true,
       0, 1, 4, 10},
      {"sound only", media(KL_STREAM_AUDIO, 0, 0, 0, 0), 2, 5, 1, "s", 3, true, 0, 0, 0, 0},
      {"video with a duration", media(KL_STREAM_VIDEO, 0, 2, 6, 8), 2, 6, 1, "v", 4, true, 0, 2, 6, 8},
      {"a still keeps the proposed length", media(KL_STREAM_VIDEO, 0, 0, 0, 0), 2, 7, 1, "v", 5, false, 0, 0, 0, 0},
      {"a still without a proposal lasts 1 s", media(KL_STREAM_VIDEO, 0, 0, 0, 0), 2, 2, 1, "v", 1, false, 0, 0, 0,
       0},
      {"geometry only", media(KL_STREAM_GEOMETRY, 0, 0, 0, 0), 2, 4, 0, "", 0, false, 0, 0, 0, 0},
      {"kind 8 taken by the first class whose probe accepts", media(KL_STREAM_KIND8, 0, 0, 0, 0), 2, 4, 1, firstTaker, 2,
       false, 0, 0, 0, 0},
      {"kind 8 no class takes", media(KL_STREAM_KIND8, 0, 0, 0, 0, "/drop-test/other.xyz"), 2, 4, 0, "", 0, false, 0,
       0, 0, 0},
      {"a clip: its own length and limits", clip, 10, 11, 1, "v", 4, true, 0, 1, 5, 9},
      {"a clip group holding the timeline", containing, 0, 4, 0, "", 0, false, 0, 0, 0, 0},
      {"a bin", bin, 0, 4, 0, "", 0, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KVDropContent got;
    ASSERT_EQ(KVDropContentOf(&c.record, g.project(), c.a, c.b, &got), c.placed);
    if (!c.placed) continue;
    EXPECT_EQ(std::string(got.video ? "v" : "") + (got.sound ? "s" : ""), c.parts);
    EXPECT_DOUBLE_EQ(got.length, c.length);
    EXPECT_EQ(got.limits, c.limits);
    if (!c.limits) continue;
    EXPECT_DOUBLE_EQ(got.mediaStart, c.ms);
    EXPECT_DOUBLE_EQ(got.in, c.in);
    EXPECT_DOUBLE_EQ(got.out, c.out);
    EXPECT_DOUBLE_EQ(got.mediaEnd, c.me);
  }
  // Freed only after the loop, because one of the records in the table points to this class.
  KLEffectClassFree(silent);
}

// Placement of a record in the three modes. Each case builds groups from
// text, places a record and compares the groups' pictures.
KLDNDData effectRecord(KLEffectClass* cls)
{
  KLDNDData r;
  std::memset(&r, 0, sizeof r);
  r.kind = KL_DND_EFFECT;
  r.effectClass = cls;
  return r;
}

KLDNDData mediaRecord(uint32_t streams, double t0, double t2, double end)
{
  KLDNDData r = mediaRecord(streams);
  r.media.start = 0;
  r.media.t0 = t0;
  r.media.t2 = t2;
  r.media.end = end;
  return r;
}

TEST_F(Drops, PlacementByMode)
{
  mediaClasses();
  // A source clip with media limits 0, 1, 3, 9 to drop as a clip record.
  GroupFixture source("video\nclip src V1 A 0 2 0 1 3 9");
  KLDNDData clip;
  KLDNDDataFromClip(&clip, source["src"]);
  // All times are zero, so this record has no length of its own and the proposed range decides.
  const KLDNDData still = mediaRecord(KL_STREAM_VIDEO, 0, 0, 0);
  const KLDNDData effect = effectRecord(classes().media);

  // Inserting the 2 s clip at 4 cuts c1 there; its rear half moves from 4-10 to 6-12 and c2 from
  // 10-12 to 12-14. In the gap 2-3 the same clip lacks 1 s of room, so c2 moves by just that
  // second, from 3-5 to 4-6. An effect has no media limits and is shortened to the gap, so nothing
  // is pushed.
  struct Case {
    const char* what;
    const char* text;
    KLDNDData record;
    double a, b;
    int mode;
    const char* heads; // heads to draw, space-separated
    const char* pictures;
    double start, end; // of the clip returned
  } cases[] = {
      {"fill: a still into a shorter gap is shortened", "video\nclip c1 V1 A 0 2\nclip c2 V1 B 3 10", still, 2, 4,
       KV_DROP_FILL, "V1", "A[c1 0-2, c2 3-10] B[? 2-3] T[]", 2, 3},
      {"fill: a still without a proposed length lasts 1 s", "video\nclip c1 V1 A 0 2", still, 4, 4, KV_DROP_FILL,
       "V1", "A[c1 0-2] B[? 4-5] T[]", 4, 5},
      {"fill: no room in the target, a newer video group takes it", "video\nvideo\nclip c1 V1 A 0 10", effect, 4, 6,
       KV_DROP_FILL, "V1 V2", "A[c1 0-10] B[] T[] | A[? 4-6] B[] T[]", 4, 6},
      {"fill: no room anywhere, a new video group", "video\nclip c1 V1 A 0 10", effect, 4, 6, KV_DROP_FILL,
       "V1 V2", "A[c1 0-10] B[] T[] | A[? 4-6] B[] T[]", 4, 6},
      {"insert inside a clip: cut, the rest pushed by the new length", "video\nclip c1 V1 A 0 10\nclip c2 V1 B 10 12",
       clip, 4, 4, KV_DROP_INSERT, "V1", "A[c1 0-4, ? 6-12] B[? 4-6, c2 12-14] T[]", 4, 6},
      {"insert at a clip's start pushes without a cut", "video\nclip c1 V1 A 0 4\nclip c2 V1 B 4 8", effect, 4, 5,
       KV_DROP_INSERT, "V1", "A[c1 0-4, c2 5-9] B[? 4-5] T[]", 4, 5},
      {"insert into a gap too short: pushed by the overflow", "video\nclip c1 V1 A 0 2\nclip c2 V1 B 3 5", clip, 2,
       2, KV_DROP_INSERT, "V1", "A[c1 0-2, c2 4-6] B[? 2-4] T[]", 2, 4},
      {"insert into a gap too short without media limits: cut to the gap",
       "video\nclip c1 V1 A 0 2\nclip c2 V1 B 3 5", effect, 2, 4, KV_DROP_INSERT, "V1",
       "A[c1 0-2, c2 3-5] B[? 2-3] T[]", 2, 3},
      {"overwrite onto a clip's middle splits it", "video\nclip c1 V1 A 0 10", clip, 4, 4, KV_DROP_OVERWRITE, "V1",
       "A[c1 0-4, ? 6-10] B[? 4-6] T[]", 4, 6},
      {"a switched-off group is passed over", "video\nvideo\noff V1", effect, 1, 2, KV_DROP_FILL, "V1 V2",
       "A[] B[] T[] | A[? 1-2] B[] T[]", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g;
    std::string text = c.text, off;
    // "off" is this test's own addition to the text and is stripped before the fixture sees it.
    // All that follows it is taken as the head's name, so it has to be the last line.
    if (const size_t at = text.find("\noff "); at != std::string::npos) {
      off = text.substr(at + 5);
      text.erase(at);
    }
    g.build(text.c_str());
    // Set after the build, because the head does not exist until then.
    if (!off.empty()) g.head(off.c_str())->off = 1;
    // Unlike the other loops, this one does not call tavFreeAllProjects between cases: the source
    // project, from whose clip the record was made, is still needed by later ones.
    KLClip* placed = KVPlaceDropped(g.project(), &c.record, c.a, c.b, nullptr, c.mode, nullptr);
    ASSERT_TRUE(placed);
    EXPECT_NEAR(placed->start, c.start, 1e-9);
    EXPECT_NEAR(placed->end, c.end, 1e-9);
    std::string got;
    std::istringstream heads(c.heads);
    for (std::string h; heads >> h;) got += (got.empty() ? "" : " | ") + g.picture(h.c_str());
    EXPECT_EQ(got, c.pictures);
    // Equality, not a bit test: a video clip placed alone gets this icon mode and no waveform, and
    // its link stays 0 as it has no partner.
    EXPECT_EQ(rec(placed)->iconMode, uint32_t(KV_ICONS_TWO));
    EXPECT_EQ(rec(placed)->linkNumber, 0u);
    EXPECT_GROUPS_SOUND(g.project());
  }
}

// Video is placed first and sound takes the range that the video ended up with. In the last case
// the gap cuts 2-5 down to 2-3, and the sound also lands on 2-3 although its own group is empty.
// Aimed at A1 in insert mode, s1 is cut at 1 and its rear half moves from 1-2 to 3-4.
TEST_F(Drops, PlacementOfVideoAndSound)
{
  mediaClasses();
  struct Case {
    const char* what;
    const char* text;
    double a, b;
    int mode;
    const char* target; // head to aim at, "" for none
    uint32_t waveform;
    const char* video; // picture of V1 after
    const char* sound; // picture of A1 after
  } cases[] = {
      {"no sound group: one is made, the clips linked", "video", 2, 5, KV_DROP_FILL, "", KV_ICONS_WAVEFORM,
       "A[? 2-5] B[] T[]", "A[? 2-5] B[] T[]"},
      {"over 120 s of sound: no waveform", "video", 0, 121, KV_DROP_OVERWRITE, "", 0, "A[? 0-121] B[] T[]",
       "A[? 0-121] B[] T[]"},
      {"120 s exactly keeps it", "video", 0, 120, KV_DROP_INSERT, "", KV_ICONS_WAVEFORM, "A[? 0-120] B[] T[]",
       "A[? 0-120] B[] T[]"},
      {"aimed at the sound group: the video goes to the oldest video group", "video\naudio\nclip s1 A1 A 0 2", 1, 3,
       KV_DROP_INSERT, "A1", KV_ICONS_WAVEFORM, "A[? 1-3] B[] T[]", "A[s1 0-1, ? 3-4] B[? 1-3] T[]"},
      {"the sound follows the range the video took", "video\naudio\nclip c1 V1 A 0 2\nclip c2 V1 B 3 9", 2, 5,
       KV_DROP_FILL, "", KV_ICONS_WAVEFORM, "A[c1 0-2, c2 3-9] B[? 2-3] T[]", "A[? 2-3] B[] T[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupFixture g(c.text);
    // The media's in and out lie exactly b - a apart, so the media's length and the proposed range
    // agree. For 0 to 121 they are 10 and 131, which is one second over the waveform limit.
    const KLDNDData r = mediaRecord(KL_STREAM_VIDEO | KL_STREAM_AUDIO, 10, 10 + c.b - c.a, 500);
    KLClip* sound = nullptr;
    KLClip* video = KVPlaceDropped(g.project(), &r, c.a, c.b, *c.target ? g.head(c.target) : nullptr, c.mode,
                                   nullptr, &sound);
    ASSERT_TRUE(video);
    ASSERT_TRUE(sound);
    EXPECT_EQ(video->cls, mediaClasses().video);
    EXPECT_EQ(sound->cls, mediaClasses().sound);
    EXPECT_EQ(g.picture("V1"), c.video);
    EXPECT_EQ(g.picture("A1"), c.sound);
    EXPECT_EQ(rec(sound)->iconMode & KV_ICONS_WAVEFORM, c.waveform);
    EXPECT_EQ(rec(video)->iconMode & KV_ICONS_WAVEFORM, 0u);
    // A link of 0 means no partner, so without this check two clips that were never numbered would
    // pass the comparisons below.
    EXPECT_NE(video->number, 0u);
    EXPECT_EQ(rec(video)->linkNumber, sound->number);
    EXPECT_EQ(rec(sound)->linkNumber, video->number);
    EXPECT_GROUPS_SOUND(g.project());
    tavFreeAllProjects();
  }
}

// The user may be asked which kind of clip a media file becomes: meanwhile
// other threads (renders, the preview) can take the model lock.
TEST_F(Drops, MediaChooserAsksWithTheModelUnlocked)
{
  mediaClasses();
  GroupFixture g("video\naudio");
  static std::vector<bool> lockFree;
  static std::vector<std::thread> others;
  lockFree.clear();
  KVChooseEffectForMedia = [](KLMedia* media, QWidget* parent, int wanted) -> KLClip* {
    // Shared with the thread, because after a timeout the chooser returns while the thread is
    // still waiting for the lock and will set the promise later.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    others.emplace_back([taken] {
      KLLocker lock;
      taken->set_value();
    });
    // The wait is bounded so that a model lock held by the caller shows up as false here instead
    // of hanging the test.
    lockFree.push_back(done.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    return KVFirstEffectForMedia(media, parent, wanted);
  };
  const KLDNDData r = mediaRecord(KL_STREAM_VIDEO | KL_STREAM_AUDIO, 10, 12, 500);
  KLClip* sound = nullptr;
  KLClip* video = KVPlaceDropped(g.project(), &r, 0, 2, nullptr, KV_DROP_INSERT, nullptr, &sound);
  KVChooseEffectForMedia = KVFirstEffectForMedia;
  // Joined only once the placement has returned. Joining inside the chooser would deadlock if the
  // caller held the lock that the thread is waiting for.
  for (std::thread& t : others) t.join();
  others.clear();
  EXPECT_TRUE(video);
  EXPECT_TRUE(sound);
  // Two entries, because the chooser is asked once for the video part and once for the sound part.
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
}

TEST_F(Drops, PlacementRefusals)
{
  GroupFixture g("video\nclip c1 V1 A 0 4");
  KLDNDData r;
  KLDNDDataFromClipGroup(&r, g.project());
  EXPECT_EQ(KVPlaceDropped(g.project(), &r, 5, 6, nullptr, KV_DROP_FILL, nullptr), nullptr);
  const KLDNDData geometry = mediaRecord(KL_STREAM_GEOMETRY, 0, 0, 0);
  EXPECT_EQ(KVPlaceDropped(g.project(), &geometry, 5, 6, nullptr, KV_DROP_OVERWRITE, nullptr), nullptr);
  EXPECT_EQ(g.picture("V1"), "A[c1 0-4] B[] T[]");
  int tracks = 0;
  for (KLTrack* t = g.project()->tracks; t; t = t->next) ++tracks;
  // The three tracks of the one video group: a refused drop must not leave a new group behind, as
  // a fill without room would make one.
  EXPECT_EQ(tracks, 3);
}

} // namespace
