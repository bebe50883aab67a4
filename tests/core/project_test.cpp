// Projects and tracks: numbers, error text, track ids and names, media
// tracks, lookups by index and time, freeing and copying with their hooks.
#include "modeltest.h"

#include <cmath>

namespace {

class ProjectTest : public ModelTest {};

// Names of the project's tracks from the top.
std::vector<std::string> trackNames(const KLProject* p)
{
  std::vector<std::string> out;
  // The head of the list is the top track and next leads downwards, so this order is the reverse
  // of the indexes KLProjectTrackAt takes, where 0 is the bottom.
  for (const KLTrack* t = p->tracks; t; t = t->next) out.push_back(KLTrackName(t));
  return out;
}

} // namespace

TEST_F(ProjectTest, NumbersFollowTheHighestLiveProject)
{
  KLProject* a = KLProjectNew();
  EXPECT_EQ(a->number, 1u);
  KLProject* b = KLProjectNew();
  EXPECT_EQ(b->number, 2u);
  // A number set by hand counts like one that was given out: the next project gets 7 + 1 = 8,
  // although only two projects exist.
  b->number = 7;
  KLProject* c = KLProjectNew();
  EXPECT_EQ(c->number, 8u);
  EXPECT_EQ(KLProjectFirst(), c);  // newest first
  KLProjectFree(c);
  KLProjectFree(a);
  // With c and a gone, the 7 of b is the highest number left, so 8 is given out a second time.
  // Numbers are unique among live projects only.
  KLProject* d = KLProjectNew();
  EXPECT_EQ(d->number, 8u);
  KLProject* copy = KLProjectCopy(d);
  EXPECT_EQ(copy->number, 9u);
  KLProjectFree(copy);
  KLProjectFree(d);
  KLProjectFree(b);
  EXPECT_EQ(KLProjectFirst(), nullptr);
  KLProject* e = KLProjectNew();
  EXPECT_EQ(e->number, 1u);
  EXPECT_EQ(e->width, 640u);
  EXPECT_EQ(e->height, 480u);
  EXPECT_EQ(e->aspect, 1.0);
  EXPECT_EQ(e->frameRate, 25.0);
  EXPECT_EQ(e->depth, 32u);
  KLProjectFree(e);
}

TEST_F(ProjectTest, ErrorTextStopsAtItsLimit)
{
  KLProject* p = KLProjectNew();
  const std::string m20(20, 'm');
  KLProjectSetError(p, std::string(500, 'x').c_str());
  EXPECT_EQ(std::strlen(p->errorText), 500u);
  KLProjectSetError(p, m20.c_str());
  EXPECT_EQ(std::string(p->errorText).substr(500), "; ...");
  KLProjectSetError(p, m20.c_str());
  EXPECT_EQ(std::string(p->errorText).substr(500), "; ...; ...");
  // The text is 510 long by now. Another "; ..." would make 515, and the empty message below would
  // still add its separator and reach 512, so neither call changes anything.
  KLProjectSetError(p, m20.c_str());
  KLProjectSetError(p, "");
  EXPECT_EQ(std::strlen(p->errorText), 510u);

  // A message is added whole after "; " if the total stays within 511 characters. Otherwise ";
  // ..." is added if that fits, and failing that the text stays as it is. For 505 and 5 the whole
  // would be 512, so the short form brings it to 510.
  struct {
    size_t first, second;
    std::string expected;  // the tail after the first message
  } cases[] = {
      {489, 20, "; mmmmmmmmmmmmmmmmmmmm"},  // 489 + 2 + 20 = 511: still fits
      {490, 20, "; ..."},                   // 512 would reach the limit
      {504, 5, "; mmmmm"},
      {505, 5, "; ..."},
      {507, 0, "; "},
      {507, 5, ""},                         // no room for "; ..." either
      {509, 1, ""},
  };
  for (const auto& c : cases) {
    // A null message empties the text, so each case starts afresh; an empty string would not do
    // this, as the case 507 and 0 shows.
    KLProjectSetError(p, nullptr);
    EXPECT_STREQ(p->errorText, "");
    KLProjectSetError(p, std::string(c.first, 'x').c_str());
    KLProjectSetError(p, std::string(c.second, 'm').c_str());
    EXPECT_EQ(std::string(p->errorText).substr(c.first), c.expected) << c.first << "+" << c.second;
    EXPECT_LT(std::strlen(p->errorText), sizeof p->errorText);
  }

  KLProjectSetError(p, nullptr);
  KLProjectSetError(p, std::string(511, 'y').c_str());
  EXPECT_EQ(std::strlen(p->errorText), 511u);
  KLProjectSetError(p, nullptr);
  // A first message gets no separator, so 511 characters just fit. One of 512 is not cut but
  // replaced by a fixed text, and later messages are added to that text as usual.
  KLProjectSetError(p, std::string(512, 'y').c_str());
  EXPECT_STREQ(p->errorText, "Too long error message");
  KLProjectSetError(p, "Read error");
  EXPECT_STREQ(p->errorText, "Too long error message; Read error");
  KLProjectSetError(nullptr, "ignored");
  KLProjectFree(p);
}

TEST_F(ProjectTest, TrackIdsAreUniqueAcrossNestedProjects)
{
  KLProject* p = KLProjectNew();
  KLTrack* t1 = KLProjectAddTrack(p);
  EXPECT_EQ(t1->id, 1u);
  EXPECT_STREQ(KLTrackName(t1), "Track 1");
  KLProject* inner;
  group(t1, 0, 1, &inner);
  KLTrack* innerTrack = KLProjectAddTrack(inner);
  EXPECT_EQ(innerTrack->id, 1u);  // unique within its own project
  // Puts an id into the group that p has not used itself. New ids in p are checked against nested
  // projects as well, so t3 must pass over 2. The check does not look outwards: the inner track
  // could take 1 although t1 has it.
  innerTrack->id = 2;
  KLTrack* t3 = KLProjectAddTrack(p);
  EXPECT_EQ(t3->id, 3u);  // 1 is taken here, 2 in the group
  EXPECT_EQ(KLTrackFindId(2, p->tracks), innerTrack);
  EXPECT_EQ(KLTrackFindId(9, p->tracks), nullptr);

  // A counter that is not positive starts again at 1 and skips every id in use.
  p->nextTrackId = 0;
  // 1 and 3 are taken in p and 2 in the group, so the search that starts again at 1 ends at 4.
  KLTrack* t4 = KLProjectAddTrack(p);
  EXPECT_EQ(t4->id, 4u);

  // A track of no project has id 0.
  KLTrack* loose = KLTrackNew(nullptr);
  EXPECT_EQ(loose->id, 0u);
  EXPECT_STREQ(KLTrackName(loose), "Track 0");
  KLTrackFree(loose);
  KLProjectFree(p);
}

TEST_F(ProjectTest, TrackNames)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  EXPECT_STREQ(KLTrackName(nullptr), "No track");
  EXPECT_STREQ(KLTrackName(KLPrevTrackMarker()), "*previous");
  EXPECT_EQ(KLTrackRename(t, "Dialogue"), 1);
  EXPECT_STREQ(KLTrackName(t), "Dialogue");
  // A null name is accepted and shows as "Unnamed"; it does not bring back the name made from the
  // id.
  EXPECT_EQ(KLTrackRename(t, nullptr), 1);
  EXPECT_STREQ(KLTrackName(t), "Unnamed");
  KLProjectFree(p);
}

TEST_F(ProjectTest, MediaTracksNumberOrdinaryAndMixingTracks)
{
  KLProject* p = KLProjectNew();
  ASSERT_EQ(KLProjectAddMediaTrack(p, 0), 1);
  EXPECT_EQ(trackNames(p), (std::vector<std::string>{"V1"}));
  // The first call made a single track. From the second on, a mixing track is added above the new
  // ordinary one.
  ASSERT_EQ(KLProjectAddMediaTrack(p, 0), 1);
  EXPECT_EQ(trackNames(p), (std::vector<std::string>{"T1", "V2", "V1"}));
  // V and A tracks share one count, so the audio track after V2 is A3. Mixing tracks are counted
  // apart, which makes this one T2.
  ASSERT_EQ(KLProjectAddMediaTrack(p, 1), 1);
  EXPECT_EQ(trackNames(p), (std::vector<std::string>{"T2", "A3", "T1", "V2", "V1"}));
  EXPECT_EQ(p->tracks->kind, KL_TRACK_MIXING);
  EXPECT_EQ(p->tracks->next->kind, KL_TRACK_ORDINARY);
  EXPECT_TRUE(p->flags & KL_PROJECT_MODIFIED);
  // Every added track was announced to the render engine, in order.
  std::vector<void*> announced;
  for (const HookCall& c : hookCalls("inputs")) announced.push_back(c.object);
  std::vector<void*> expected;
  // Starts at the bottom and climbs by prev. Each new track went on top, so this is the order in
  // which they were added.
  for (KLTrack* t = KLProjectTrackAt(p, 0); t; t = t->prev) expected.push_back(t);
  EXPECT_EQ(announced, expected);
  KLProjectFree(p);
}

TEST_F(ProjectTest, IndexAndNeighbourLookups)
{
  // From the bottom: ordinary, ordinary, mixing, filter, ordinary.
  KLProject* p = KLProjectNew();
  KLTrack* t[5];
  const uint8_t kinds[5] = {KL_TRACK_ORDINARY, KL_TRACK_ORDINARY, KL_TRACK_MIXING, KL_TRACK_FILTER,
                            KL_TRACK_ORDINARY};
  for (int i = 0; i < 5; ++i) {
    t[i] = KLProjectAddTrack(p);
    t[i]->kind = kinds[i];
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(KLTrackIndex(t[i]), i);
    EXPECT_EQ(KLProjectTrackAt(p, i), t[i]);
    // The search may start from any track of the chain: for i = 0 it starts at the top one, for i
    // = 4 at the bottom one.
    EXPECT_EQ(KLTrackByIndex(t[4 - i], i), t[i]);
  }
  EXPECT_EQ(KLTrackIndex(nullptr), -1);
  EXPECT_EQ(KLProjectTrackAt(p, 5), nullptr);
  EXPECT_EQ(KLProjectTrackAt(p, -1), nullptr);
  // Next means the track below and prev the one above, so KLTrackNext lowers the index by one.
  EXPECT_EQ(KLTrackNext(t[1]), t[0]);
  EXPECT_EQ(KLTrackPrev(t[1]), t[2]);
  EXPECT_EQ(KLTrackNext(nullptr), nullptr);

  EXPECT_EQ(KLTrackPrevMix(t[1]), t[2]);
  EXPECT_EQ(KLTrackPrevMix(t[0]), nullptr);  // the first track above is ordinary
  EXPECT_EQ(KLTrackPrevMix(t[2]), nullptr);  // above it, past the filter, an ordinary one
  EXPECT_EQ(KLTrackSecondNext(t[4]), t[1]);  // the filter track does not count
  // Counts t[1] and then t[0]. From t[1] only one track is left below, so the next lookup finds
  // nothing.
  EXPECT_EQ(KLTrackSecondNext(t[2]), t[0]);
  EXPECT_EQ(KLTrackSecondNext(t[1]), nullptr);

  EXPECT_TRUE(KLProjectHasTrack(p, t[3]));
  EXPECT_TRUE(KLTrackIsLive(t[3]));
  // After in list order means directly below: the new track takes index 3 and t[3] moves up to 4.
  KLTrack* inserted = KLTrackInsertAfter(t[3]);
  EXPECT_EQ(inserted->prev, t[3]);
  EXPECT_EQ(inserted->next, t[2]);
  EXPECT_EQ(t[2]->prev, inserted);
  EXPECT_EQ(KLTrackIndex(inserted), 3);
  EXPECT_EQ(hookCalls("inputs").back().object, inserted);
  KLTrackFree(t[3]);
  EXPECT_EQ(inserted->prev, t[4]);
  EXPECT_EQ(t[4]->next, inserted);
  KLTrackFree(t[4]);  // the top one: the project's head moves
  EXPECT_EQ(p->tracks, inserted);
  EXPECT_EQ(inserted->prev, nullptr);
  // Made for p but not linked into its list, so neither lookup finds it and the test has to free
  // it itself.
  KLTrack* loose = KLTrackNew(p);
  EXPECT_FALSE(KLProjectHasTrack(p, loose));
  EXPECT_FALSE(KLTrackIsLive(loose));
  KLTrackFree(loose);
  KLProjectFree(p);
}

TEST_F(ProjectTest, TrackHooksSeeCreationAndFreeing)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  // The GUI hook is called before the render hook, both with action 0 for a new track and 1 for a
  // freed one. The inputs hook is told of the new track last, and not at all when a track is
  // freed.
  const std::vector<HookCall> created = {{"trackGui", 0, t}, {"trackRender", 0, t}, {"inputs", -1, t}};
  EXPECT_EQ(hookLog(), created);
  hookLog().clear();
  KLTrackFree(t);
  const std::vector<HookCall> freed = {{"trackGui", 1, t}, {"trackRender", 1, t}};
  EXPECT_EQ(hookLog(), freed);
  EXPECT_EQ(p->tracks, nullptr);
  KLProjectFree(p);
}

TEST_F(ProjectTest, FreeingATrackRedirectsInputsAbove)
{
  KLEffectClass* mixer = registeredClass("redirect-mixer", 3);
  KLProject* p = KLProjectNew();
  KLTrack* bottom = KLProjectAddTrack(p);
  KLTrack* middle = KLProjectAddTrack(p);
  KLTrack* top = KLProjectAddTrack(p);
  KLTrack* above = KLProjectAddTrack(p);
  KLClip* reader = place(mixer, top, 1, 2);
  input(reader, 0) = middle;
  // The marker names no particular track, so it must come through the freeing unchanged while the
  // inputs on both sides of it are redirected.
  input(reader, 1) = KLPrevTrackMarker();
  input(reader, 2) = middle;
  KLClip* untouched = place(mixer, above, 0, 1);
  input(untouched, 0) = bottom;
  KLClip* below = place(mixer, bottom, 0, 3);
  input(below, 0) = middle;  // below the freed track: not redirected
  hookLog().clear();

  KLTrackFree(middle);
  EXPECT_EQ(input(reader, 0), bottom);
  EXPECT_EQ(input(reader, 1), KLPrevTrackMarker());
  EXPECT_EQ(input(reader, 2), bottom);
  EXPECT_EQ(input(untouched, 0), bottom);
  EXPECT_EQ(input(below, 0), middle);
  EXPECT_EQ(top->next, bottom);
  EXPECT_EQ(bottom->prev, top);
  // The two changed inputs of reader lead to one report for the clip, not two: its span 1 to 2 for
  // video and for audio, then the clip itself. The clip on the track above, whose input was not
  // the freed track, is not reported.
  const std::vector<HookCall> expected = {{"trackGui", 1, middle},
                                          {"trackRender", 1, middle},
                                          {"video", -1, top, nullptr, 1, 2},
                                          {"audio", -1, top, nullptr, 1, 2},
                                          {"clipGui", 3, reader}};
  EXPECT_EQ(hookLog(), expected);
  // The input still holds the address of the freed track. The check above only compares it; it is
  // cleared here before the project is freed with the clip in it.
  input(below, 0) = nullptr;
  KLProjectFree(p);
}

TEST_F(ProjectTest, FreeingATrackBelowSetsInputsToNull)
{
  KLEffectClass* filter = registeredClass("redirect-null", 1);
  KLProject* p = KLProjectNew();
  KLTrack* bottom = KLProjectAddTrack(p);
  KLTrack* top = KLProjectAddTrack(p);
  KLClip* c = place(filter, top, 0, 1);
  input(c, 0) = bottom;
  KLHookVideoRange = nullptr;  // without the range hook the clip hook is not told either
  hookLog().clear();
  // There is no track below the bottom one to take its place, so the input becomes null. This
  // happens even with no range hook installed.
  KLTrackFree(bottom);
  EXPECT_EQ(input(c, 0), nullptr);
  EXPECT_TRUE(hookCalls("clipGui").empty());
  KLProjectFree(p);
}

TEST_F(ProjectTest, ContainsAndTimelineGroups)
{
  KLProject* timeline = KLProjectNew();
  KLTrack* audioTrack = KLProjectAddTrack(timeline);
  // Inserted below the audio track, so the video track has index 0 and the audio track index 1.
  // The group lookups go by these places; neither track is marked with a content kind here.
  KLTrack* videoTrack = KLTrackInsertAfter(audioTrack);
  EXPECT_EQ(KLTimelineVideoGroup(timeline), nullptr);
  KLProject *video, *audio;
  group(videoTrack, 0, 10, &video);
  EXPECT_EQ(KLTimelineVideoGroup(timeline), video);
  EXPECT_EQ(KLTimelineAudioGroup(timeline), nullptr);
  group(audioTrack, 0, 10, &audio);
  EXPECT_EQ(KLTimelineAudioGroup(timeline), audio);
  KLProject* deep;
  // Two levels down, in a group within the video group, so that the search has to go deeper than
  // the clips of the timeline itself.
  group(KLProjectAddTrack(video), 0, 1, &deep);

  KLProject* other = KLProjectNew();
  EXPECT_TRUE(KLProjectContains(timeline, timeline));
  EXPECT_TRUE(KLProjectContains(timeline, deep));
  EXPECT_FALSE(KLProjectContains(deep, timeline));
  EXPECT_FALSE(KLProjectContains(timeline, other));
  // A linked timeline counts as contained too.
  KLClip* link = place(KLSuperclipClass(), KLProjectAddTrack(deep), 0, 1);
  link->nested = other;
  link->linked = 1;
  EXPECT_TRUE(KLProjectContains(timeline, other));

  KLProject* single = KLProjectNew();
  group(KLProjectAddTrack(single), 0, 1);
  EXPECT_EQ(KLTimelineAudioGroup(single), nullptr);  // needs a second track
  KLProjectFree(single);
  KLProjectFree(timeline);
  // A linked project does not belong to the clip that shows it, so freeing the timeline leaves it
  // alive and it needs a call of its own.
  KLProjectFree(other);
}

TEST_F(ProjectTest, FreeingASharedProjectRemovesClipsThatShowIt)
{
  KLEffectClass* cls = registeredClass("shared-neighbour");
  KLProject* shown = KLProjectNew();
  shown->flags |= KL_PROJECT_SHARED;
  KLProject* user = KLProjectNew();
  KLTrack* video = KLProjectAddTrack(user);
  // Limits the track to video, so its removed clips are reported to the video hook alone. The
  // other track keeps the default content and is reported to both hooks.
  video->content = KL_CONTENT_VIDEO;
  KLTrack* both = KLProjectAddTrack(user);
  KLClip* first = place(KLSuperclipClass(), video, 0, 2);
  KLClip* keep = place(cls, video, 2, 3);
  KLClip* second = place(KLSuperclipClass(), video, 3, 5);
  KLClip* third = place(KLSuperclipClass(), both, 1, 4);
  // Nested and linked together make these clips show the project without owning it. Freeing the
  // project must find them on all tracks, since they would otherwise point to freed memory.
  for (KLClip* c : {first, second, third}) {
    c->nested = shown;
    c->linked = 1;
  }
  hookLog().clear();
  KLProjectFree(shown);
  // The clips on both sides of keep are gone, so it must have become the head of the list with no
  // neighbour left.
  EXPECT_EQ(video->clips, keep);
  EXPECT_EQ(keep->next, nullptr);
  EXPECT_EQ(keep->prev, nullptr);
  EXPECT_EQ(both->clips, nullptr);
  // Tracks are scanned from the top.
  EXPECT_EQ(hookCalls("video"), (std::vector<HookCall>{{"video", -1, both, nullptr, 1, 4},
                                                       {"video", -1, video, nullptr, 0, 2},
                                                       {"video", -1, video, nullptr, 3, 5}}));
  EXPECT_EQ(hookCalls("audio"), (std::vector<HookCall>{{"audio", -1, both, nullptr, 1, 4}}));
  EXPECT_EQ(hookCalls("clipGui").size(), 3u);
  KLProjectFree(user);
}

TEST_F(ProjectTest, FreeingASharedGroupThroughItsClip)
{
  // A group read from a file carries the shared flag and is owned by its clip.
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLProject* inner;
  KLClip* g = group(t, 0, 1, &inner);
  inner->flags |= KL_PROJECT_SHARED;
  KLProjectAddTrack(inner);
  KLClipFree(g);
  EXPECT_EQ(t->clips, nullptr);
  // Freeing the clip has freed its group too: p is the only project still in the list.
  EXPECT_EQ(KLProjectFirst(), p);
  EXPECT_EQ(p->next, nullptr);

  // Freed directly while its clip still stands: the clip goes, the group is
  // freed once.
  g = group(t, 0, 1, &inner);
  inner->flags |= KL_PROJECT_SHARED;
  KLProjectFree(inner);
  EXPECT_EQ(t->clips, nullptr);
  KLProjectFree(p);
}

TEST_F(ProjectTest, CopyKeepsIdsAndRemapsInputsToTheCopies)
{
  KLEffectClass* transition = registeredClass("copy-transition", 2);
  KLEffectClass* filter = registeredClass("copy-filter", 1);
  KLEffectClass* plain = registeredClass("copy-plain");
  KLProject* p = KLProjectNew();
  std::strcpy(p->name, "Main");
  p->frameRate = 30;
  KLTrack* a = KLProjectAddTrack(p);
  KLTrack* b = KLProjectAddTrack(p);
  KLTrack* mix = KLProjectAddTrack(p);
  KLTrack* fx = KLProjectAddTrack(p);
  mix->kind = KL_TRACK_MIXING;
  fx->kind = KL_TRACK_FILTER;
  b->selected = 1;
  KLTrackRename(b, "Lane B");
  // The copy must take over this id and must not number its tracks afresh, which would give 1
  // here.
  a->id = 11;  // ids need not follow creation
  place(plain, a, 0, 2);
  place(plain, a, 2, 4);
  place(plain, b, 1, 3);
  KLClip* tr = place(transition, mix, 1, 2);
  input(tr, 0) = a;
  input(tr, 1) = b;
  KLClip* f = place(filter, fx, 0, 4);
  input(f, 0) = KLPrevTrackMarker();
  KLProject* inner;
  KLClip* g = group(b, 3, 5, &inner);
  // A source range that differs from the clip's own span of 3 to 5 shows that the copy takes over
  // these times and does not derive them anew.
  g->sourceStart = 1;
  g->sourceEnd = 3;
  place(plain, KLProjectAddTrack(inner), 0, 1);
  KLProject* linkedTimeline = KLProjectNew();
  KLClip* link = place(KLSuperclipClass(), a, 4, 6);
  link->nested = linkedTimeline;
  link->linked = 1;
  hookLog().clear();

  KLProject* c = KLProjectCopy(p);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->number, p->number);
  EXPECT_STREQ(c->name, "Main");
  EXPECT_EQ(c->frameRate, 30.0);
  EXPECT_EQ(c->nextTrackId, p->nextTrackId);

  // Both lists run from the top: 0 is fx, 1 is mix, 2 is b and 3 is a. The indexes used further
  // down rely on this order.
  std::vector<KLTrack*> src, dst;
  for (KLTrack* t = p->tracks; t; t = t->next) src.push_back(t);
  for (KLTrack* t = c->tracks; t; t = t->next) dst.push_back(t);
  ASSERT_EQ(dst.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(dst[i]->project, c);
    EXPECT_EQ(dst[i]->id, src[i]->id);
    EXPECT_STREQ(dst[i]->name, src[i]->name);
    EXPECT_EQ(dst[i]->kind, src[i]->kind);
    EXPECT_EQ(dst[i]->selected, src[i]->selected);
    EXPECT_EQ(dst[i]->prev, i ? dst[i - 1] : nullptr);
    int n = 0, m = 0;
    for (KLClip* x = src[i]->clips; x; x = x->next) ++n;
    for (KLClip* x = dst[i]->clips; x; x = x->next) {
      EXPECT_EQ(x->track, dst[i]);
      ++m;
    }
    EXPECT_EQ(m, n);
  }
  KLTrack *ca = dst[3], *cb = dst[2];
  KLClip* ctr = dst[1]->clips;
  EXPECT_EQ(input(ctr, 0), ca);
  EXPECT_EQ(input(ctr, 1), cb);
  EXPECT_EQ(input(dst[0]->clips, 0), KLPrevTrackMarker());
  // Clips are linked in order of time: on b the plain clip from 1 to 3 comes first, then the group
  // from 3 to 5. On a, the link is the third clip.
  KLClip* cg = cb->clips->next;
  ASSERT_NE(cg->nested, nullptr);
  // A group is copied along with its clip, while a linked timeline is shared: further down, the
  // copied link still points to the same project.
  EXPECT_NE(cg->nested, inner);
  EXPECT_EQ(cg->sourceStart, 1.0);
  EXPECT_EQ(cg->sourceEnd, 3.0);
  EXPECT_EQ(cg->nested->tracks->clips->cls, plain);
  KLClip* clink = ca->clips->next->next;
  EXPECT_EQ(clink->nested, linkedTimeline);
  EXPECT_EQ(clink->linked, 1);

  // Clip numbers of the copy are unique within it.
  std::vector<uint32_t> numbers;
  for (KLTrack* t = c->tracks; t; t = t->next)
    for (KLClip* x = t->clips; x; x = x->next) {
      EXPECT_NE(x->number, 0u);
      for (uint32_t n : numbers) EXPECT_NE(n, x->number);
      numbers.push_back(x->number);
    }

  // The track hooks heard of each copy with its source.
  std::vector<HookCall> copies;
  for (const HookCall& h : hookCalls("trackGui"))
    if (h.action == KL_HOOK_COPIED) copies.push_back(h);
  ASSERT_EQ(copies.size(), 5u);  // four tracks and the group's one
  // The source is the object of the call and the copy is its other. The first pair is that of the
  // bottom track, although the lists above start at the top.
  EXPECT_EQ(copies[0].object, a);
  EXPECT_EQ(copies[0].other, ca);

  KLProjectFree(c);
  EXPECT_EQ(KLProjectFirst(), linkedTimeline);  // the linked timeline outlives the copy
  KLProjectFree(p);
  KLProjectFree(linkedTimeline);
}
