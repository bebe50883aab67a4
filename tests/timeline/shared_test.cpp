// What the other timeline functions share: the selection statistics, the
// clip title, the strip times, the clean-up of empty filter tracks, the view
// records through the project file and the history's track windows.
#include "timelinetest.h"

#include "timeline/kvmetrics.h"

#include "core/klclipparam.h"
#include "core/klhistory.h"
#include "core/klprojectfile.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

KLEffectClass* plainClass()
{
  // The static is filled on the first call only, so the class is registered once per test run and
  // each later test gets the same pointer. A test that changes the class therefore changes it for
  // the tests after it.
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("tl-plain", 'v', "Generators/Plain");
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// A sound effect with a media parameter, as a media source has.
KLEffectClass* mediaClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("tl-media", 'a', "Sources/Media Source");
    c->DefaultIconMode = KV_ICONS_WAVEFORM;
    KLDataFormAddField(&c->df, KLDF_MEDIA, "Media", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// A transition: two inputs.
KLEffectClass* twoInputs()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("tl-two", 'v', "Transitions/Two");
    KLDataFormAddField(&c->df, KLDF_INPUT, "InputA", 1);
    KLDataFormAddField(&c->df, KLDF_INPUT, "InputB", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// Works on field 0, entry 0, so the clip's class must have its media field first, as mediaClass()
// does. The ASSERT leaves only this helper when the field is absent; the calling test runs on. A
// path longer than the buffer is cut to fit.
void setMediaPath(KLClip* c, const char* path)
{
  KLMedia* m = KLDataGetMedia(&c->cls->df, c->values, 0, 0);
  ASSERT_NE(m, nullptr);
  std::snprintf(m->path, sizeof m->path, "%s", path);
}

// The two flags are the clip's two edges: selected is the start, marked the end. With both set the
// clip counts as selected; a test that sets only one of them gets a half-selected clip.
void selectBoth(KLClip* c) { c->selected = c->marked = 1; }

using Shared = TimelineTest;

TEST_F(Shared, SelectionStatsCountNestedProjects)
{
  KLProject* p = KLProjectNew();
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* head = KLProjectAddTrack(p);
  lane->content = KL_CONTENT_VIDEO;
  head->kind = KL_TRACK_MIXING;
  lane->selected = head->selected = 1;
  KVTrackRecord(lane)->window = fakeObject<QWidget>(1); // hidden
  KVTrackRecord(head)->window = fakeObject<QWidget>(2);
  // windowShown of the fixture answers 1 only for windows in this list. Both tracks are selected,
  // but just the head's window is listed, which gives 2 marked tracks and 1 shown.
  guiSeen().shown = {fakeObject<QWidget>(2)};

  // The head, newest, is visited first.
  KLClip* d = place(mediaClass(), head, 1, 2);
  setMediaPath(d, "/media/take.wav");
  d->disabled = 1;
  selectBoth(d);
  place(plainClass(), head, 5, 6)->marked = 1;      // end edge only
  KLProject* hn = nullptr;
  KLClip* h = group(head, 8, 9, &hn);
  selectBoth(h);
  selectBoth(place(plainClass(), KLProjectAddTrack(hn), 0, 0.5));

  selectBoth(place(plainClass(), lane, 0, 2));
  place(plainClass(), lane, 3, 4)->selected = 1;    // start edge only
  KLProject* gn = nullptr;
  KLClip* g = group(lane, 5, 8, &gn);
  selectBoth(g);
  // Sets g apart from h, the other selected group. The two nested counts below come out as one
  // each because of this mark.
  KVClipRecord(g)->nestedMark = 1;
  KLTrack* inner = KLProjectAddTrack(gn);
  selectBoth(place(plainClass(), inner, 0, 1));
  place(plainClass(), inner, 1, 2);
  KLProject* quiet = nullptr;
  // The group itself is unselected too. It and its clip raise only the clip total, and its end at
  // 10 must not move the range end, which stays at the 9 of group h.
  group(lane, 9, 10, &quiet);                       // nothing selected inside
  place(plainClass(), KLProjectAddTrack(quiet), 0, 1);

  // The word struct is needed here: a function has the same name, and in C++ the plain name then
  // means the function.
  struct KVSelectionStats s;
  KVSelectionStats(&s, p);
  // The six are d, h and the clip inside h on the head's side, then the clip at 0 to 2, g and the
  // first clip inside g. The two clips with a single edge set are left out and appear as
  // halfSelected.
  EXPECT_EQ(s.selected, 6);
  EXPECT_EQ(s.markedTracks, 2);
  EXPECT_EQ(s.markedTracksShown, 1);
  EXPECT_EQ(s.halfSelected, 2);
  EXPECT_EQ(s.selectedKeepIcons, 1);
  EXPECT_EQ(s.selectedOther, 5);
  EXPECT_EQ(s.selectedNestedA, 1);
  EXPECT_EQ(s.selectedNestedB, 1);
  // Counts clips at both levels, selected or not: three on the head and one in its group, four on
  // the lane, two inside g and one inside the quiet group, 3 + 1 + 4 + 2 + 1 = 11.
  EXPECT_EQ(s.clips, 11);
  EXPECT_EQ(s.rangeStart, 0.0);
  EXPECT_EQ(s.rangeEnd, 9.0);
  // The group on the head grew the count after d; the lane's group after it.
  EXPECT_EQ(s.nestedWithSelection, 2);
  EXPECT_EQ(s.audioClips, 1);
  EXPECT_EQ(s.audioMediaClips, 1);
  EXPECT_EQ(s.waveformClips, 1);
  EXPECT_EQ(s.videoLaneClips, 4); // two on the lane, one in each group

  // Counts add up over calls; the range keeps growing.
  KVSelectionStats(&s, p);
  // The struct is not cleared by the call, so the same six clips make 12. A caller who wants the
  // figures of one project has to start with a fresh struct.
  EXPECT_EQ(s.selected, 12);
  EXPECT_EQ(s.rangeEnd, 9.0);
}

TEST_F(Shared, SelectionRangeStartsFromTheFirstContribution)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* late = place(plainClass(), t, 5, 6);
  late->marked = 1;
  struct KVSelectionStats s;
  KVSelectionStats(&s, p);
  // Not widened from the initial [0, -1].
  EXPECT_EQ(s.rangeStart, 6.0);
  EXPECT_EQ(s.rangeEnd, 6.0);
  late->marked = 0;
  late->selected = 1;
  // Now only the start edge, 5, contributes. The end stays at 6 because the struct still holds the
  // result of the first call.
  KVSelectionStats(&s, p);
  EXPECT_EQ(s.rangeStart, 5.0);
  EXPECT_EQ(s.rangeEnd, 6.0);
  EXPECT_EQ(s.nestedWithSelection, 0);
}

TEST_F(Shared, ClipTitles)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLProject* named = nullptr;
  KLClip* a = group(t, 0, 1, &named);
  std::strcpy(named->name, "Intro");
  KLClip* b = group(t, 1, 2);
  KLClip* media = place(mediaClass(), t, 2, 3);
  setMediaPath(media, "<homedir>/clips/take 1.wav");
  KLClip* bare = place(mediaClass(), t, 3, 4); // no file given: the class's name
  KLClip* plain = place(plainClass(), t, 4, 5);
  KLClip* classless = place(plainClass(), t, 5, 6);
  classless->cls = nullptr;
  // The cases run from the most specific title to the least: the nested project's name, the file
  // name without its folders, the last part of the class's path, and a fixed word when there is no
  // class.
  EXPECT_EQ(KVClipTitle(a), "Intro");
  EXPECT_EQ(KVClipTitle(b), "Unknown timeline");
  EXPECT_EQ(KVClipTitle(media), "take 1.wav");
  EXPECT_EQ(KVClipTitle(bare), "Media Source");
  EXPECT_EQ(KVClipTitle(plain), "Plain");
  EXPECT_EQ(KVClipTitle(classless), "Unknown");
  // The class is put back before TearDown frees the projects, so that the clip ends with the class
  // its values were made for.
  classless->cls = plainClass();
}

// A curve window that writes down what it was told.
struct FakeCurveWindow : KVClipCurveWindow {
  // Not owned, and written to by the destructor as well. The vector must outlive the window, so a
  // test has to end the clip that holds the window before its own log goes out of scope.
  std::vector<std::string>* log;
  explicit FakeCurveWindow(std::vector<std::string>* l) : log(l) {}
  ~FakeCurveWindow() override { log->push_back("deleted"); }
  void refreshView() override { log->push_back("refresh"); }
  void setViewTime(double t) override { log->push_back("view " + std::to_string(t)); }
  void updateCurves() override { log->push_back("curves"); }
  void setCurveTime(double t) override { log->push_back("curve " + std::to_string(t)); }
};

TEST_F(Shared, StripTimesAreClipRelativeAndReachNestedProjects)
{
  KLProject* p = KLProjectNew();
  KLTrack* low = KLProjectAddTrack(p);
  KLTrack* high = KLProjectAddTrack(p);
  KLClip* a = place(plainClass(), high, 10, 14);
  KLClip* b = place(plainClass(), low, 11, 12);
  KLProject* inner = nullptr;
  group(low, 0, 5, &inner);
  KLClip* c = place(plainClass(), KLProjectAddTrack(inner), 10, 20);
  KLClip* none = place(plainClass(), low, 20, 21);
  rec(a)->strip = fakeObject<KLsbClipParams>(1);
  rec(b)->strip = fakeObject<KLsbClipParams>(2);
  rec(c)->strip = fakeObject<KLsbClipParams>(3);
  std::vector<std::string> log;
  rec(none)->curveWindow = new FakeCurveWindow(&log);

  // Each strip gets the time as a fraction of its clip's length: a is (12 - 10) / 4 = 0.5, b is
  // (12 - 11) / 1 = 1.0 and c is (12 - 10) / 10 = 0.2. The group covers only 0 to 5, yet its inner
  // clip is still reached. A curve window gets the 12 seconds as they are, even though its clip
  // starts at 20.
  KVProjectSetStripTimes(p, 12.0);
  using Time = std::pair<KLsbClipParams*, double>;
  // Newest track first, clips in order: the group's clip (same, unmapped
  // time) comes before the later clip of its track.
  const std::vector<Time> expected = {{fakeObject<KLsbClipParams>(1), 0.5}, {fakeObject<KLsbClipParams>(3), 0.2},
                                      {fakeObject<KLsbClipParams>(2), 1.0}};
  EXPECT_EQ(guiSeen().times, expected);
  EXPECT_EQ(log, (std::vector<std::string>{"view 12.000000", "curve 12.000000"}));
  // A null project is accepted and adds no entry.
  KVProjectSetStripTimes(nullptr, 1.0);
  EXPECT_EQ(guiSeen().times.size(), 3u);

  // The refresh action of the clip hook reaches the curve window; the clip's
  // end deletes it.
  KLHookRecord refresh{KL_HOOK_INPUTS_REDIRECTED, none, nullptr};
  EXPECT_EQ(KVClipGuiHook(&refresh), 0);
  for (KLClip* s : {a, b, c}) rec(s)->strip = nullptr;
  // Freed here and not left to TearDown, because the window writes "deleted" into the local log.
  // It also lets the test see that the window goes with its clip.
  KLClipFree(none);
  EXPECT_EQ(log, (std::vector<std::string>{"view 12.000000", "curve 12.000000", "refresh", "curves", "deleted"}));
}

TEST_F(Shared, EmptyFilterTracksGoAndTheirReadersReadBelow)
{
  KLProject* p = KLProjectNew();
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* lower = KLProjectAddTrack(p);
  KLTrack* upper = KLProjectAddTrack(p);
  KLTrack* head = KLProjectAddTrack(p);
  KLTrack* emptyLane = KLProjectAddTrack(p);
  lower->kind = upper->kind = KL_TRACK_FILTER;
  head->kind = KL_TRACK_MIXING;
  place(plainClass(), lane, 0, 4);
  KLClip* transition = place(twoInputs(), head, 1, 2);
  // From the top the tracks are emptyLane, head, upper, lower, lane. Input 0 reads upper, and the
  // track below that is an empty filter track too, so the input has to pass over both and end on
  // lane. Input 1 reads lane from the start and must not change.
  ASSERT_EQ(KLClipSetInputTrack(transition, 0, upper), 1);
  ASSERT_EQ(KLClipSetInputTrack(transition, 1, lane), 1);

  KVProjectRemoveEmptyFilterTracks(p);
  std::vector<KLTrack*> left;
  for (KLTrack* t = p->tracks; t; t = t->next) left.push_back(t);
  // Other kinds stay even when empty.
  EXPECT_EQ(left, (std::vector<KLTrack*>{emptyLane, head, lane}));
  EXPECT_EQ(KLClipInputTrack(transition, 0), lane);
  EXPECT_EQ(KLClipInputTrack(transition, 1), lane);
}

TEST_F(Shared, FilterTrackWithClipsStays)
{
  KLProject* p = KLProjectNew();
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* full = KLProjectAddTrack(p);
  KLTrack* empty = KLProjectAddTrack(p);
  KLTrack* head = KLProjectAddTrack(p);
  full->kind = empty->kind = KL_TRACK_FILTER;
  head->kind = KL_TRACK_MIXING;
  place(plainClass(), full, 0, 1);
  KLClip* transition = place(twoInputs(), head, 0, 1);
  // The search downwards ends at the first track that stays: input 0 moves from empty to full,
  // directly below it, and not on to lane. Input 1 already reads full and keeps it.
  KLClipSetInputTrack(transition, 0, empty);
  KLClipSetInputTrack(transition, 1, full);
  KVProjectRemoveEmptyFilterTracks(p);
  EXPECT_EQ(p->tracks, head);
  EXPECT_EQ(head->next, full);
  EXPECT_EQ(full->next, lane);
  EXPECT_EQ(KLClipInputTrack(transition, 0), full);
  EXPECT_EQ(KLClipInputTrack(transition, 1), full);
}

TEST_F(Shared, ViewChunksKeepTheRecordsThroughAFile)
{
  KLProject* p = KLProjectNew();
  std::strcpy(p->name, "Saved");
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* head = KLProjectAddTrack(p);
  head->kind = KL_TRACK_MIXING;
  KLClip* a = place(plainClass(), lane, 0, 4);
  KLClip* s = place(mediaClass(), lane, 4, 8);
  KLClip* tr = place(twoInputs(), head, 3, 5);
  KLClip* off = place(twoInputs(), head, 6, 7); // cut point outside: not kept
  // setMode also has the icon array counted anew for the mode, so the records are consistent
  // before they are saved.
  setMode(a, KV_ICONS_STRIP);
  setMode(s, KV_ICONS_TWO | KV_ICONS_WAVEFORM);
  rec(a)->stripShown = 1;
  rec(a)->linkNumber = s->number;
  rec(s)->linkNumber = a->number;
  rec(a)->rect = QRect(10, 20, 300, 200);
  rec(a)->value = 0.25f;
  // Inside the clip's 3 to 5, so it is kept. The other transition covers 6 to 7 and its 9.0 lies
  // outside, so it reads back as the middle, (6 + 7) / 2 = 6.5.
  rec(tr)->cutTime = 3.48;
  rec(off)->cutTime = 9.0;
  KVTrackRecord(lane)->windowRect = QRect(5, 6, 235, 245);

  const std::string path = tavTestHome() + "/views" + tavRunTag() + ".trpf";
  ASSERT_EQ(KLProjectFileSave(path.c_str(), &p, 1), 1);
  std::vector<KLProject*> read;
  std::string error;
  ASSERT_EQ(KLProjectFileLoad(path.c_str(), &read, &error), 1) << error;
  // Done straight after the load, so that a later failing check does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(read.size(), 1u);
  KLProject* q = read[0];
  // The newest track comes first in the list and the file keeps that order, so the head is found
  // before the lane.
  KLTrack* qhead = q->tracks;
  KLTrack* qlane = qhead->next;
  KLClip* qa = qlane->clips;
  KLClip* qs = qa->next;
  KLClip* qtr = qhead->clips;
  KLClip* qoff = qtr->next;
  ASSERT_TRUE(qa && qs && qtr && qoff);
  EXPECT_EQ(rec(qa)->iconMode, KV_ICONS_STRIP);
  EXPECT_EQ(rec(qa)->icons->count, 20u);
  EXPECT_EQ(rec(qs)->iconMode, KV_ICONS_TWO | KV_ICONS_WAVEFORM);
  EXPECT_EQ(rec(qs)->icons->count, 2u);
  EXPECT_EQ(rec(qa)->stripShown, 1u);
  EXPECT_EQ(rec(qs)->stripShown, 0u);
  // Compared with the number of the clip that was read, not of the saved one: what counts is that
  // the two read clips still point at each other.
  EXPECT_EQ(rec(qa)->linkNumber, qs->number);
  EXPECT_EQ(rec(qs)->linkNumber, qa->number);
  EXPECT_EQ(rec(qa)->rect, QRect(10, 20, 300, 200));
  EXPECT_EQ(rec(qa)->value, 0.25f);
  EXPECT_DOUBLE_EQ(rec(qtr)->cutTime, 3.48);
  EXPECT_EQ(rec(qoff)->cutTime, 6.5); // the middle stood in for it
  EXPECT_EQ(rec(qa)->cutTime, 0.0);   // not a transition
  EXPECT_EQ(KVTrackRecord(qlane)->windowRect, QRect(5, 6, 235, 245));
}

TEST_F(Shared, InstallKeepsTheOtherEntriesOfHistoryAndFile)
{
  KLHistoryServices mine = KLHistoryShell();
  // Static because the lambda below has no captures and can reach only objects of static lifetime.
  // It outlives the test, which is why it is set back to 0 after the check.
  static int warned = 0;
  mine.warning = [](const char*, const char*) { ++warned; };
  KLHistoryInstall(&mine);
  KLViewRecords views = KLViewRecordsInForce();
  views.readChunk = [](FILE*, uint16_t) {};
  KLViewRecordsInstall(&views);
  KVTimelineModelInstall(); // after the shell's entries, as at start-up
  EXPECT_NE(KLViewRecordsInForce().readChunk, nullptr);
  EXPECT_NE(KLViewRecordsInForce().getClip, nullptr);
  // Takes out only the timeline's own entries: getClip goes, while the readChunk installed by
  // someone else stays.
  KVTimelineModelRemove();
  EXPECT_NE(KLViewRecordsInForce().readChunk, nullptr);
  EXPECT_EQ(KLViewRecordsInForce().getClip, nullptr);
  KVTimelineModelInstall();
  const KLHistoryServices& s = KLHistoryShell();
  s.warning("a", "b");
  EXPECT_EQ(warned, 1);
  warned = 0;

  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  EXPECT_EQ(s.trackWindow(t), nullptr);
  s.setTrackWindow(t, fakeObject<QWidget>(3));
  EXPECT_EQ(KVTrackRecord(t)->window, fakeObject<QWidget>(3));
  EXPECT_EQ(s.trackWindow(t), fakeObject<QWidget>(3));
  // The record is cleared first and the window closed separately, through the GUI operations. The
  // closed list must then hold the window exactly once.
  s.setTrackWindow(t, nullptr);
  s.deleteTrackWindow(fakeObject<QWidget>(3));
  EXPECT_EQ(guiSeen().closed, std::vector<QWidget*>{fakeObject<QWidget>(3)});
  // Takes out this test's entries, then installs the timeline's again, because TearDown frees the
  // projects while the timeline's records still have to be in force.
  KLHistoryInstall(nullptr);
  KLViewRecordsInstall(nullptr);
  KVTimelineModelInstall();
}

} // namespace
