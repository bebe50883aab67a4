// The records on tracks and clips: what the hooks attach and free, the icon
// count and icon times, the notifications that drop icons and waveforms, and
// the icon-mode setter.
#include "timelinetest.h"

#include <cmath>

namespace {

KLEffectClass* videoClass(uint32_t iconMode = KV_ICONS_STRIP)
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("tl-video", 'v', "Test/Video");
    KLEffectRegister(c);
    return c;
  }();
  cls->DefaultIconMode = iconMode;
  return cls;
}

KLEffectClass* soundClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("tl-sound", 'a', "Test/Sound");
    c->DefaultIconMode = KV_ICONS_WAVEFORM;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

using Records = TimelineTest;

TEST_F(Records, TrackRecordPlacesTheWindowByIdAndClosesIt)
{
  KLProject* p = KLProjectNew();
  KLTrack* first = KLProjectAddTrack(p);
  KLTrack* t = first;
  // Ids grow by one; the 27th window would reach below 640 pixels.
  for (int i = 2; i <= 27; ++i) t = KLProjectAddTrack(p);
  ASSERT_EQ(first->id, 1u);
  ASSERT_EQ(t->id, 27u);
  EXPECT_EQ(KVTrackRecord(first)->windowRect, QRect(120, 100, 235, 245));
  EXPECT_EQ(KVTrackRecord(t->next)->windowRect, QRect(620, 600, 235, 245));
  EXPECT_EQ(KVTrackRecord(t)->windowRect, QRect(80, 40, 235, 245));

  // Sub-records of other subsystems go with the record.
  auto* a = new KVTrackSubRecord{};
  auto* b = new KVTrackSubRecord{};
  KVTrackGuiRecord* r = KVTrackRecord(first);
  a->next = b;
  a->prevLink = &r->subRecords;
  b->prevLink = &a->next;
  r->subRecords = a;
  r->window = fakeObject<QWidget>(1);
  KLTrackFree(first);
  EXPECT_EQ(guiSeen().closed, std::vector<QWidget*>{fakeObject<QWidget>(1)});
}

TEST_F(Records, ClipRecordStartsFromTheClassAndGoesWithTheClip)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* c = place(videoClass(KV_ICONS_THREE), t, 0, 2);
  KVClipGuiRecord* r = rec(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->iconMode, KV_ICONS_THREE);
  EXPECT_TRUE(r->rect.isEmpty());
  EXPECT_EQ(r->rect, QRect(QPoint(0, 0), QPoint(-1, -1)));
  EXPECT_EQ(r->value, -1.0f);
  ASSERT_NE(r->icons, nullptr);
  EXPECT_EQ(r->icons->count, 0u);
  EXPECT_EQ(r->strip, nullptr);

  // A copy gets a record of its own.
  KLClip* copy = KLClipCopy(c, 1);
  ASSERT_NE(copy->gui, nullptr);
  EXPECT_NE(copy->gui, c->gui);
  KLClipFree(copy);

  // Freeing drops pictures, waveform and strip and the Effects window's block.
  setMode(c, KV_ICONS_THREE);
  fillIcons(c);
  r->icon = KLPicCreate(2, 2, 32);
  r->waveform = klsvc::KLSoundNew(0, 2, 1000, 1);
  r->strip = fakeObject<KLsbClipParams>(2);
  const int before = KLPicLiveCount();
  KLClipFree(c);
  EXPECT_EQ(KLPicLiveCount(), before - 4);
  EXPECT_EQ(guiSeen().deleted, std::vector<KLsbClipParams*>{fakeObject<KLsbClipParams>(2)});
  EXPECT_EQ(guiSeen().removedBlocks.size(), 2u); // the copy's and the clip's
  EXPECT_EQ(guiSeen().removedBlocks.back(), c);
}

TEST_F(Records, IconCountFollowsModeAndLength)
{
  struct Case {
    uint32_t mode;
    double length;
    uint32_t count;
  };
  const Case cases[] = {
      {KV_ICONS_STRIP, 9.9, 49},   {KV_ICONS_STRIP, 10, 10},     {KV_ICONS_STRIP, 59, 59},
      {KV_ICONS_STRIP, 60, 12},    {KV_ICONS_STRIP, 3600, 12},   {KV_ICONS_STRIP, 18000, 10},
      {KV_ICONS_STRIP, 36000, 20}, {KV_ICONS_STRIP, 299.9, 59},  {KV_ICONS_STRIP | KV_ICONS_WAVEFORM, 10, 10},
      {KV_ICONS_NONE, 10, 0},      {KV_ICONS_ONE, 100, 1},       {KV_ICONS_TWO, 0.01, 2},
      {KV_ICONS_THREE, 5, 3},      {5, 10, 0},                   {KV_ICONS_WAVEFORM, 10, 0},
  };
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << ", " << k.length << " s");
    KLClip* c = place(videoClass(), t, 0, k.length);
    ASSERT_NE(c, nullptr);
    rec(c)->iconMode = k.mode;
    EXPECT_EQ(KVClipIconCount(rec(c)->icons, c), k.count);
    EXPECT_EQ(rec(c)->icons->count, k.count);
    KLClipFree(c);
  }
  // Times of a damaged file give no icons, or those of the longest timeline.
  KLClip* c = place(videoClass(), t, 0, 10);
  rec(c)->iconMode = KV_ICONS_STRIP;
  for (double end : {std::nan(""), -5.0, HUGE_VAL}) {
    c->end = end;
    EXPECT_EQ(KVClipIconCount(rec(c)->icons, c), end > 0 ? 198u : 0u) << end;
  }
  c->end = 10;
}

TEST_F(Records, IconCountChangeReplacesTheArray)
{
  KLProject* p = KLProjectNew();
  KLClip* c = place(videoClass(), KLProjectAddTrack(p), 0, 2);
  setMode(c, KV_ICONS_THREE);
  fillIcons(c);
  // The same count keeps the pictures; another one starts empty.
  EXPECT_EQ(KVClipIconCount(rec(c)->icons, c), 3u);
  EXPECT_EQ(iconsBuilt(c), 3);
  const int before = KLPicLiveCount();
  rec(c)->iconMode = KV_ICONS_TWO;
  EXPECT_EQ(KVClipIconCount(rec(c)->icons, c), 2u);
  EXPECT_EQ(iconsBuilt(c), 0);
  EXPECT_EQ(rec(c)->icons->entries[1].wanted, 0);
  EXPECT_EQ(KLPicLiveCount(), before - 3);
}

TEST_F(Records, IconTimesLieOnWholeFramesInsideTheClip)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* two = place(videoClass(), t, 0, 2.0);
  KLClip* brief = place(videoClass(), t, 3.01, 3.03); // shorter than a frame at 25 fps
  KLClip* odd = place(videoClass(), t, 4.01, 5.0);
  struct Case {
    KLClip* clip;
    uint32_t n;
    std::vector<double> times;
  };
  const Case cases[] = {
      {two, 3, {0.0, 0.96, 1.96}},
      {two, 1, {1.0}},
      {brief, 1, {3.02}},
      {brief, 3, {3.0, 3.0, 3.0}},        // the frame at or before the middle
      {odd, 2, {4.04, 4.96}},             // first whole frame inside, last before the end
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.clip->start << " " << k.n);
    for (uint32_t i = 0; i < k.n; ++i) EXPECT_NEAR(KVClipIconTime(k.clip, i, k.n, 25.0), k.times[i], 1e-9) << i;
  }
}

// Three clips side by side: [0, 1), [1, 2), [2, 3).
class Invalidation : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    p = KLProjectNew();
    t = KLProjectAddTrack(p);
    for (int i = 0; i < 3; ++i) {
      clips[i] = place(videoClass(), t, i, i + 1);
      setMode(clips[i], KV_ICONS_TWO | KV_ICONS_WAVEFORM);
    }
  }
  void fillAll()
  {
    for (KLClip* c : clips) {
      fillIcons(c);
      giveWaveform(c);
    }
  }
  std::string iconsLeft() const
  {
    std::string s;
    for (KLClip* c : clips) s += iconsBuilt(c) ? 'i' : '-';
    return s;
  }
  std::string waveformsLeft() const
  {
    std::string s;
    for (KLClip* c : clips) s += rec(c)->waveform ? 'w' : '-';
    return s;
  }
  KLProject* p = nullptr;
  KLTrack* t = nullptr;
  KLClip* clips[3] = {};
};

TEST_F(Invalidation, RangesAreHalfOpen)
{
  struct Case {
    double t0, t1;
    const char* left; // of the three clips, which still hold their icons
  };
  const Case cases[] = {
      {1, 2, "i-i"},       // the clips ending at 1 and starting at 2 keep theirs
      {0.5, 1, "-ii"},     {1.5, 1.6, "i-i"}, {0, 3, "---"}, {3, 4, "iii"},
      {1.99999, 2.00001, "i--"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "[" << k.t0 << ", " << k.t1 << ")");
    fillAll();
    KVRenderSegmentChanged(t, k.t0, k.t1);
    EXPECT_EQ(iconsLeft(), k.left);
    EXPECT_EQ(waveformsLeft(), "www"); // pictures only
    KVTrackIconsInvalidate(t, k.t0, k.t1);
    std::string w = k.left;
    for (char& ch : w) ch = ch == 'i' ? 'w' : '-';
    EXPECT_EQ(waveformsLeft(), w); // the same clips lose their waveforms
  }
}

TEST_F(Invalidation, PicturesAreFreedAndTheirWantedMarksCleared)
{
  fillAll();
  rec(clips[1])->icon = KLPicCreate(2, 2, 32);
  const int before = KLPicLiveCount();
  KVRenderSegmentChanged(t, 1, 2);
  EXPECT_EQ(KLPicLiveCount(), before - 3);
  EXPECT_EQ(rec(clips[1])->icon, nullptr);
  EXPECT_EQ(rec(clips[1])->icons->entries[0].wanted, 0);
  EXPECT_EQ(rec(clips[0])->icons->entries[0].wanted, 1);
}

TEST_F(Invalidation, KeepIconsClipKeepsThemUntilItsCountChanges)
{
  KLClip* c = clips[1];
  c->disabled = 1;
  setMode(c, KV_ICONS_STRIP | KV_ICONS_WAVEFORM);
  fillAll();
  KVRenderSegmentChanged(t, 0, 3);
  KVTrackIconsInvalidate(t, 0, 3);
  EXPECT_EQ(iconsLeft(), "-i-");
  EXPECT_EQ(waveformsLeft(), "-w-");
  EXPECT_EQ(iconsBuilt(c), 5);

  // Half a second more: seven icons wanted, none built yet.
  c->end = 2.5;
  clips[2]->start = 2.5;
  KVRenderSegmentChanged(t, 1, 2.5);
  EXPECT_EQ(rec(c)->icons->count, 7u);
  EXPECT_EQ(iconsBuilt(c), 0);
}

TEST_F(Records, SetIconModeChangesSelectedClipsAndDescendsIntoGroups)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* strip = place(videoClass(), t, 0, 2);
  KLClip* sound = place(soundClass(), t, 2, 4);
  KLClip* idle = place(videoClass(), t, 4, 6);
  KLProject* inner = nullptr;
  KLClip* holder = group(t, 6, 8, &inner); // not selected itself
  KLClip* nested = place(videoClass(), KLProjectAddTrack(inner), 0, 1);
  for (KLClip* c : {strip, sound, nested}) c->selected = c->marked = 1;
  idle->selected = 1; // one flag alone does not count
  setMode(strip, KV_ICONS_STRIP);
  fillIcons(strip);
  giveWaveform(sound);
  setMode(nested, KV_ICONS_ONE);
  const uint32_t holderMode = rec(holder)->iconMode;

  // Low bits: the strip clip gets two entries, pictures freed; bit 7 stays.
  EXPECT_EQ(KVProjectSetIconMode(p, KV_ICONS_TWO, 1), 3);
  EXPECT_EQ(rec(strip)->iconMode, KV_ICONS_TWO);
  EXPECT_EQ(rec(strip)->icons->count, 2u);
  EXPECT_EQ(iconsBuilt(strip), 0);
  EXPECT_EQ(rec(sound)->iconMode, KV_ICONS_TWO | KV_ICONS_WAVEFORM);
  EXPECT_NE(rec(sound)->waveform, nullptr);
  EXPECT_EQ(rec(nested)->iconMode, KV_ICONS_TWO);
  EXPECT_EQ(rec(idle)->iconMode, KV_ICONS_STRIP);
  EXPECT_EQ(rec(holder)->iconMode, holderMode);

  // Bit 7 off frees the waveform at once; nothing else changes again.
  EXPECT_EQ(KVProjectSetIconMode(p, KV_ICONS_TWO, 2), 1);
  EXPECT_EQ(rec(sound)->iconMode, KV_ICONS_TWO);
  EXPECT_EQ(rec(sound)->waveform, nullptr);
  EXPECT_EQ(KVProjectSetIconMode(p, KV_ICONS_TWO, 3), 0);
  EXPECT_EQ(KVProjectSetIconMode(p, KV_ICONS_WAVEFORM, 2), 3);
  EXPECT_EQ(rec(strip)->iconMode, KV_ICONS_TWO | KV_ICONS_WAVEFORM);
}

} // namespace
