// Sound requests: the cut of a range into segments, jobs answered at once
// from the cache or by the sound worker with their exact range, silence where
// nothing lies below, invalidation by edits, and the pause of the worker.
#include "render_fixture.h"

#include "core/klcutlist.h"

#include <cmath>
#include <thread>
#include <tuple>

using namespace rtest;

namespace {

constexpr int kRate = 1000;

// A sound plug-in that pulls its input with KLRenderSound over its own range
// and returns it unchanged; every call is recorded.
struct PullCall {
  bool got;
  double t0, t1;
  uint32_t frames;
  KLProject* project;
  int32_t frameWidth;
  int keepSet;
};
std::mutex g_pullMutex;
std::vector<PullCall> g_pulls;

KLSound* pullAudio(KLInstance* inst)
{
  if (probe()) probe()(inst, "pull");
  KLSound* in = inst->Services->KLRenderSound(inst, inputOf(inst, 0), inst->SoundStart, inst->SoundEnd);
  {
    std::lock_guard<std::mutex> lock(g_pullMutex);
    g_pulls.push_back({in != nullptr, in ? in->T0 : 0, in ? in->T1 : 0, in ? in->Frames : 0,
                       RenderContextProject(inst->Context), RenderContextFrameWidth(inst->Context),
                       inst->Services->KLRequestKeepSet(inst, 0)});
  }
  return in;
}

KLSound* failAudio(KLInstance* inst)
{
  setError(inst, "Sound failed on purpose");
  return nullptr;
}

KLEffectClass* pullClass()
{
  static KLEffectClass* c = [] {
    KLEffectClass* k = makeClass("PullSound", {{KLDF_INPUT, "Input"}});
    k->RenderAudioFunction = pullAudio;
    KLEffectRegister(k);
    return k;
  }();
  return c;
}

KLEffectClass* failClass()
{
  static KLEffectClass* c = [] {
    KLEffectClass* k = makeClass("FailSound", {});
    k->RenderAudioFunction = failAudio;
    KLEffectRegister(k);
    return k;
  }();
  return c;
}

struct Heard {
  bool sound = false;
  std::string error;
  double t0 = 0, t1 = 0;
  uint32_t frames = 0;
  std::vector<float> samples;
};

struct SoundClient {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Heard> heard;

  static int callback(void* user, KLSound* s, char* error)
  {
    auto* c = static_cast<SoundClient*>(user);
    Heard h;
    h.sound = s != nullptr;
    h.error = error ? error : "";
    if (s) {
      h.t0 = s->T0;
      h.t1 = s->T1;
      h.frames = s->Frames;
      h.samples.assign(s->Samples, s->Samples + size_t(s->Frames) * s->Channels);
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->heard.push_back(std::move(h));
    c->cond.notify_all();
    return 1;
  }
  int ask(KLTrack* t, double t0, double t1) { return KLRenderSoundRequest(t, t0, t1, kRate, 2, callback, this); }
  bool wait(size_t n = 1, int ms = 60000)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return heard.size() >= n; });
  }
  size_t count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return heard.size();
  }
  Heard at(size_t i)
  {
    std::lock_guard<std::mutex> lock(mutex);
    return heard.at(i);
  }
};

// Waveform invalidations the engine announced.
struct Span {
  KLTrack* track;
  double t0, t1;
};
std::vector<Span> g_waves;

// Every frame of the buffer holds the tone of the level (channel c: level /
// 1000 x (c + 1)); false at the first frame that does not.
bool AllTone(const Heard& h, int level)
{
  if (h.samples.size() != size_t(h.frames) * 2 || h.frames == 0) return false;
  for (size_t f = 0; f < h.frames; ++f)
    if (h.samples[f * 2] != float(level) / 1000.0f || h.samples[f * 2 + 1] != 2 * float(level) / 1000.0f) return false;
  return true;
}

class RenderSound : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    RenderSoundPause(0);
    g_waves.clear();
    {
      std::lock_guard<std::mutex> lock(g_pullMutex);
      g_pulls.clear();
    }
    KLRenderTimelineHooks hooks{};
    hooks.waveformsInvalidate = [](KLTrack* t, double s, double e) { g_waves.push_back({t, s, e}); };
    RenderSetTimelineHooks(&hooks);
  }
  void TearDown() override
  {
    RenderSoundPause(0);
    RenderTest::TearDown();
    RenderSetTimelineHooks(nullptr);
    const KLSoundEngineState s = RenderSoundState();
    EXPECT_EQ(s.requests, 0) << "sound requests left";
    EXPECT_EQ(s.links, 0) << "sound links left";
    EXPECT_EQ(s.jobs, 0) << "sound jobs left";
    EXPECT_EQ(s.segments, 0) << "cached segments left";
    EXPECT_EQ(s.bytes, 0u);
  }

  // Bottom: a tone of level 300 over 0..10; top: the pulling plug-in over
  // 2..6, reading the track below through the previous-track marker.
  KLProject* pullOverTone()
  {
    KLProject* p = project(2);
    setInt(place(classes().tone, track(p, 0), 0, 10), 0, 300);
    setInput(place(pullClass(), track(p, 1), 2, 6), 0, KLPrevTrackMarker());
    return p;
  }

  // One track with a tone clip of the level over [s, e].
  KLTrack* toneTrack(double s, double e, int level = 100)
  {
    KLTrack* t = track(project(1), 0);
    setInt(place(classes().tone, t, s, e), 0, level);
    return t;
  }
};

TEST_F(RenderSound, LongRangesAreCutInLongerSteps)
{
  struct Case {
    double clipEnd, t1;
    int segments;
    double longest;
  } cases[] = {
      {100, 100, 25, 4.0},
      {1000, 1000, 100, 10.0},
      // 132 steps of 30 s, and the 40 s left in two halves.
      {4000, 4000, 134, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t1);
    KLTrack* t = toneTrack(0, c.clipEnd);
    KLCutList* list = KLCutListNew();
    ASSERT_TRUE(KLCutListAdd(list, 0) && KLCutListAdd(list, c.t1));
    ASSERT_EQ(RenderSoundCutList(list, t, 0, c.t1), 1);
    double longest = 0;
    for (int i = 0; i < KLCutListSegments(list); ++i) {
      double s, e;
      ASSERT_TRUE(KLCutListSegment(list, i, &s, &e));
      longest = std::max(longest, e - s);
    }
    EXPECT_EQ(KLCutListSegments(list), c.segments);
    EXPECT_NEAR(longest, c.longest, 1e-6);
    KLCutListFree(list);
  }
}

TEST_F(RenderSound, CutListMapsClipBoundariesOutOfNestedGroups)
{
  // Group clip 10..20 showing 0..5 of its group: a clip at 1..3 inside cuts
  // the outer track at 12 and 16; one at 4..9 only at 18 (its end lies
  // outside the source range).
  KLTrack* t = track(project(1), 0);
  KLProject* inner;
  group(t, 10, 20, 0, 5, 1, &inner);
  place(classes().tone, track(inner, 0), 1, 3);
  KLProject* deeper;
  KLClip* g2 = group(track(inner, 0), 4, 9, 0, 5, 1, &deeper);
  ASSERT_NE(g2, nullptr);
  KLCutList* list = KLCutListNew();
  ASSERT_EQ(RenderSoundCutList(list, t, 0, 30), 1);
  std::vector<double> times;
  for (int i = 0; i < KLCutListCount(list); ++i) times.push_back(KLCutListTime(list, i));
  for (double want : {10.0, 12.0, 16.0, 18.0, 20.0})
    EXPECT_NE(std::find_if(times.begin(), times.end(), [&](double v) { return std::fabs(v - want) < 1e-6; }),
              times.end())
        << want;
  EXPECT_EQ(std::count_if(times.begin(), times.end(), [](double v) { return v > 20.0 - 1e-6 && v < 30; }), 1);
  KLCutListFree(list);
}

TEST_F(RenderSound, JobIsRenderedThenAnsweredAtOnceFromTheCache)
{
  KLTrack* t = toneTrack(0, 10, 250);
  SoundClient client;
  EXPECT_EQ(client.ask(t, 0, 10), 2);
  ASSERT_TRUE(client.wait());
  Heard h = client.at(0);
  ASSERT_TRUE(h.sound);
  EXPECT_EQ(h.t0, 0);
  EXPECT_EQ(h.t1, 10);
  EXPECT_EQ(h.frames, 10000u);
  EXPECT_TRUE(AllTone(h, 250));
  const int rendered = calls().tone;
  EXPECT_EQ(rendered, 3);  // [0, 4], [4, 7], [7, 10]

  // Every segment cached: the client is called inside the request.
  EXPECT_EQ(client.ask(t, 0, 10), 1);
  ASSERT_EQ(client.count(), 2u);
  h = client.at(1);
  EXPECT_EQ(h.frames, 10000u);
  EXPECT_TRUE(AllTone(h, 250));
  EXPECT_EQ(calls().tone, rendered);
}

// The sound worker renders at the lowest priority, but stores its sound and
// calls the client under the model lock at the normal one (see the video
// worker's case).
TEST_F(RenderSound, ItsStepsUnderTheModelLockRunAtTheNormalPriority)
{
  KLTrack* t = toneTrack(0, 2, 250);
  static StepSeen inCallback;
  inCallback = StepSeen{};
  struct Recording : SoundClient {
    static int callback(void* user, KLSound* s, char* error)
    {
      inCallback = StepSeen::here();
      return SoundClient::callback(user, s, error);
    }
  } client;
  EXPECT_EQ(KLRenderSoundRequest(t, 0, 2, kRate, 2, Recording::callback, &client), 2) << "rendered by the worker";
  ASSERT_TRUE(client.wait());
  ASSERT_TRUE(client.at(0).sound) << client.at(0).error;
  EXPECT_EQ(inCallback.at, tavTaskPriority(gettid()));
  EXPECT_TRUE(inCallback.locked);
}

TEST_F(RenderSound, NothingBelowIsSilence)
{
  // An empty track, a disabled clip, and an empty group at the bottom.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    KLTrack* t = track(project(1), 0);
    if (variant == 1) {
      KLClip* c = place(classes().tone, t, 0, 3);
      KLLocker lock;
      c->disabled = 1;
    } else if (variant == 2) {
      KLProject* inner;
      group(t, 0, 3, 0, 3, 0, &inner);
    }
    SoundClient client;
    EXPECT_EQ(client.ask(t, 0.5, 2.5), 2);
    ASSERT_TRUE(client.wait());
    const Heard h = client.at(0);
    ASSERT_TRUE(h.sound) << h.error;
    EXPECT_EQ(h.frames, 2000u);
    EXPECT_EQ(std::count(h.samples.begin(), h.samples.end(), 0.0f), 4000);
  }
  EXPECT_EQ(calls().tone, 0);
}

TEST_F(RenderSound, PluginPullsItsInputAndGetsTheExactRange)
{
  KLProject* p = pullOverTone();
  SoundClient client;
  EXPECT_EQ(client.ask(track(p, 1), 2.3, 5.1), 2);
  ASSERT_TRUE(client.wait());
  const Heard h = client.at(0);
  ASSERT_TRUE(h.sound) << h.error;
  EXPECT_EQ(h.t0, 2.3);
  EXPECT_EQ(h.t1, 5.1);
  EXPECT_EQ(h.frames, 2800u);
  EXPECT_TRUE(AllTone(h, 300));

  std::lock_guard<std::mutex> lock(g_pullMutex);
  ASSERT_EQ(g_pulls.size(), 2u);
  EXPECT_FALSE(g_pulls[0].got);  // the segments below were asked for
  EXPECT_TRUE(g_pulls[1].got);
  EXPECT_EQ(g_pulls[1].t0, 2.3);
  EXPECT_EQ(g_pulls[1].t1, 5.1);
  EXPECT_EQ(g_pulls[1].frames, 2800u);
  // The sound request answers the context queries and keeps a keep value.
  EXPECT_EQ(g_pulls[1].project, p);
  EXPECT_EQ(g_pulls[1].frameWidth, int32_t(p->width));
  EXPECT_EQ(g_pulls[1].keepSet, 1);
  // Whole segments below: [0, 4] and [4, 7].
  EXPECT_EQ(calls().tone, 2);
}

// The sound worker held inside a plug-in that pulls its input when the
// shut-down begins: its pull starts no sound worker behind the shut-down,
// which joins the one it stopped.
TEST_F(RenderSound, NoWorkerStartsOnceTheShutdownBegan)
{
  KLProject* p = pullOverTone();
  SoundClient client;
  EXPECT_EQ(threadsAfterAShutdownDuringAPull([&] { return client.ask(track(p, 1), 2.3, 5.1) == 2; }),
            std::vector<pid_t>{})
      << "a worker runs on behind the shut-down";
  EXPECT_EQ(client.count(), 0u);

  // A later request starts a new worker, which answers both.
  EXPECT_EQ(client.ask(track(p, 0), 2.3, 5.1), 2);
  ASSERT_TRUE(client.wait(2));
  for (size_t i = 0; i < 2; ++i) {
    const Heard h = client.at(i);
    ASSERT_TRUE(h.sound) << h.error;
    EXPECT_TRUE(AllTone(h, 300));
  }
}

TEST_F(RenderSound, JobWaitsForEverySegmentItCovers)
{
  KLTrack* t = toneTrack(0, 10, 100);
  SoundClient first;
  ASSERT_EQ(first.ask(t, 0, 4), 2);
  ASSERT_TRUE(first.wait());

  // [0, 4] is cached, [4, 8] is not: the client must hear nothing until it is.
  // The worker is stopped first so that its next one starts paused: a running
  // one may be past its look at the flag.
  RenderSoundShutdown();
  RenderSoundPause(1);
  SoundClient second;
  EXPECT_EQ(second.ask(t, 0, 8), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(second.count(), 0u);
  RenderSoundPause(0);
  ASSERT_TRUE(second.wait());
  const Heard h = second.at(0);
  EXPECT_EQ(h.frames, 8000u);
  EXPECT_TRUE(AllTone(h, 100));
}

TEST_F(RenderSound, PauseHoldsTheWorker)
{
  KLTrack* t = toneTrack(0, 4);
  RenderSoundPause(1);
  SoundClient client;
  EXPECT_EQ(client.ask(t, 0, 4), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(calls().tone, 0);
  EXPECT_EQ(client.count(), 0u);
  RenderSoundPause(0);
  ASSERT_TRUE(client.wait());
  EXPECT_EQ(calls().tone, 1);
}

TEST_F(RenderSound, EditCancelsTheOverlappingSegmentsAndTheirWaveforms)
{
  EXPECT_EQ(KLHookAudioRange, &RenderSoundRangeChanged);
  // An empty track above a tone over 0..30: its segments pass the tone through.
  KLProject* p = project(2);
  KLTrack *top = track(p, 1), *bottom = track(p, 0);
  setInt(place(classes().tone, bottom, 0, 30), 0, 100);
  SoundClient client;
  ASSERT_EQ(client.ask(top, 0, 30), 2);
  ASSERT_TRUE(client.wait());
  // [0,4] [4,8] [8,12] [12,16] [16,20] [20,24] [24,27] [27,30] on each track.
  EXPECT_EQ(RenderSoundState().segments, 8);

  {
    KLLocker lock;
    KLHookAudioRange(bottom, 10, 20);
  }
  std::vector<std::pair<double, double>> onTop, onBottom;
  for (const Span& s : g_waves) (s.track == top ? onTop : onBottom).push_back({s.t0, s.t1});
  std::sort(onTop.begin(), onTop.end());
  std::sort(onBottom.begin(), onBottom.end());
  const std::vector<std::pair<double, double>> want = {{8, 12}, {12, 16}, {16, 20}};
  EXPECT_EQ(onBottom, want);
  EXPECT_EQ(onTop, want);
  EXPECT_EQ(RenderSoundState().segments, 5);
  EXPECT_EQ(client.count(), 1u);  // delivered already: nothing more to say

  // Asked again, only the three segments are rendered anew.
  const int before = calls().tone;
  ASSERT_EQ(client.ask(top, 0, 30), 2);
  ASSERT_TRUE(client.wait(2));
  EXPECT_EQ(calls().tone - before, 3);
  EXPECT_TRUE(AllTone(client.at(1), 100));
}

TEST_F(RenderSound, EditInsideAGroupReachesTheTrackThatNestsIt)
{
  // A group clip over 0..8 showing 8..16 of its group, whose track holds a
  // tone over 8..16.
  KLTrack* outer = track(project(1), 0);
  KLProject* inner;
  group(outer, 0, 8, 8, 16, 1, &inner);
  KLTrack* innerTrack = track(inner, 0);
  setInt(place(classes().tone, innerTrack, 8, 16), 0, 100);
  SoundClient client;
  ASSERT_EQ(client.ask(outer, 0, 8), 2);
  ASSERT_TRUE(client.wait());
  EXPECT_TRUE(AllTone(client.at(0), 100));

  {
    KLLocker lock;
    KLHookAudioRange(innerTrack, 9, 10);
  }
  std::vector<std::tuple<KLTrack*, double, double>> got;
  for (const Span& s : g_waves) got.emplace_back(s.track, s.t0, s.t1);
  std::sort(got.begin(), got.end());
  std::vector<std::tuple<KLTrack*, double, double>> want = {{outer, 0, 4}, {innerTrack, 8, 12}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(RenderSound, FailureAndTrackDeletionReachTheClient)
{
  KLTrack* t = track(project(1), 0);
  place(failClass(), t, 0, 2);
  SoundClient failed;
  EXPECT_EQ(failed.ask(t, 0, 2), 2);
  ASSERT_TRUE(failed.wait());
  EXPECT_FALSE(failed.at(0).sound);
  EXPECT_EQ(failed.at(0).error, "Sound failed on purpose");

  KLTrack* held = toneTrack(0, 4);
  RenderSoundShutdown();
  RenderSoundPause(1);
  SoundClient cancelled;
  EXPECT_EQ(cancelled.ask(held, 0, 4), 2);
  {
    KLLocker lock;
    KLTrackFree(held);
  }
  ASSERT_EQ(cancelled.count(), 1u);
  EXPECT_FALSE(cancelled.at(0).sound);
  EXPECT_EQ(cancelled.at(0).error, "");
}

// A sound filter that, once armed, stops before it reads its input until the
// test lets it go: the model changes while the plug-in runs.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool armed = false, started = false, go = false;
};
Gate g_gate;

KLSound* gatedAudio(KLInstance* inst)
{
  {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    if (g_gate.armed) {
      g_gate.armed = false;
      g_gate.started = true;
      g_gate.cond.notify_all();
      g_gate.cond.wait_for(lock, std::chrono::seconds(60), [] { return g_gate.go; });
    }
  }
  return inst->Services->KLRenderSound(inst, inputOf(inst, 0), inst->SoundStart, inst->SoundEnd);
}

TEST_F(RenderSound, DeletingTheTrackAFilterReadsRendersItsSpanAgain)
{
  static KLEffectClass* gated = [] {
    KLEffectClass* k = makeClass("GatedSound", {{KLDF_INPUT, "Input"}});
    k->RenderAudioFunction = gatedAudio;
    KLEffectRegister(k);
    return k;
  }();
  // From the bottom: a tone of 100, a tone of 400, and a filter over 1..3
  // that names the middle track as its input.
  KLProject* p = project(3);
  setInt(place(classes().tone, track(p, 0), 0, 4), 0, 100);
  setInt(place(classes().tone, track(p, 1), 0, 4), 0, 400);
  setInput(place(gated, track(p, 2), 1, 3), 0, track(p, 1));
  KLTrack* top = track(p, 2);

  // The middle track goes while the filter renders, before it reads it.
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.started = g_gate.go = false;
    g_gate.armed = true;
  }
  SoundClient client;
  client.ask(top, 1, 3);
  {
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    ASSERT_TRUE(g_gate.cond.wait_for(lock, std::chrono::seconds(60), [] { return g_gate.started; }));
  }
  {
    KLLocker lock;
    KLTrackFree(track(p, 1));
  }
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.go = true;
  }
  g_gate.cond.notify_all();

  // Whatever the filter made then is dropped: what is heard of that span is
  // rendered from the bottom track.
  size_t asked = 1;
  for (; asked < 5; ++asked) {
    ASSERT_TRUE(client.wait(asked));
    if (client.at(asked - 1).sound) break;
    client.ask(top, 1, 3);
  }
  ASSERT_LT(asked, 5u);
  for (size_t i = 0; i < client.count(); ++i)
    EXPECT_TRUE(!client.at(i).sound || AllTone(client.at(i), 100)) << "answer " << i;
}

}  // namespace
