// Several threads asking for frames (through the worker and synchronously)
// while another edits the model. Run under ThreadSanitizer as well: the test
// passes when every question gets its answer and no race or lock-order
// problem is reported.
#include "render_fixture.h"

#include <random>
#include <thread>

using namespace rtest;

namespace {

class RenderThreads : public RenderTest {};

TEST_F(RenderThreads, RequestsAndSynchronousRendersWhileTheModelChanges)
{
  // From the bottom: a generator, a real-time filter over it, a picture
  // filter pulling the filter, a transition of the pulled track and the
  // generator, and a group holding a generator and a filter of its own.
  KLProject* p = project(5);
  KLClip* gen = place(classes().solid, track(p, 0), 0, 10);
  KLClip* add = place(classes().add, track(p, 1), 0, 10);
  setInput(add, 0, KLPrevTrackMarker());
  KLClip* pull = place(classes().pull, track(p, 2), 0, 10);
  setInput(pull, 0, KLPrevTrackMarker());
  KLClip* wipe = place(classes().wipe, track(p, 3), 0, 10);
  setInput(wipe, 0, track(p, 2));
  setInput(wipe, 1, track(p, 0));
  KLProject* inner;
  group(track(p, 4), 2, 8, 0, 3, 2, &inner);
  place(classes().solid, track(inner, 0), 0, 3);
  KLClip* innerAdd = place(classes().add, track(inner, 1), 1, 2);
  setInput(innerAdd, 0, KLPrevTrackMarker());
  RenderSetMemoryLimit(16 * 8 * 4 * 12);  // a dozen frames: eviction all the time

  KLTrack* tracks[] = {track(p, 0), track(p, 1), track(p, 2), track(p, 3), track(p, 4)};
  constexpr int kThreads = 4, kRounds = 150;
  std::atomic<int> running{kThreads};
  std::atomic<int> unanswered{0}, done{0}, failed{0};

  auto requester = [&](int seed) {
    std::mt19937 rng{uint32_t(seed)};
    Client client;
    for (int i = 0; i < kRounds; ++i) {
      KLTrack* t = tracks[rng() % 5];
      const double time = double(rng() % 250) / 25.0;
      const int w = rng() % 2 ? 16 : 8, h = 8;
      if (rng() % 4 == 0) {
        std::vector<uint32_t> out(size_t(w) * h);
        KLInstance ctx;
        KLInstanceInit(&ctx);
        ctx.Output = out.data();
        RenderVideo(&ctx, t, time, w, h, 1.0, 32, 25);
        KLInstanceRelease(&ctx);
        continue;
      }
      const size_t before = client.count();
      if (client.ask(t, time, w, h) == 0 && client.count() == before) {
        ++failed;
        continue;
      }
      if (!client.wait(before + 1)) ++unanswered;
      const auto got = client.take();
      for (const Answer& a : got) (a.kind == Answer::Done ? done : failed)++;
    }
    --running;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(requester, i + 1);

  // The editor: parameters, switches, moved and replaced clips, and a track
  // that comes and goes with requests of its own.
  std::mt19937 rng(99);
  Client extraClient;
  for (int round = 0; running > 0; ++round) {
    {
      KLLocker lock;
      KLDataSetInt(&gen->cls->df, gen->values, 0, 0, int32_t(rng()));
      KLDataSetInt(&add->cls->df, add->values, 0, 0, int32_t(rng() % 5));
      track(p, 1)->off = uint8_t(rng() % 2);
      pull->disabled = rng() % 3 == 0;
      const double s = double(rng() % 4);
      KLClipMoveTo(wipe, track(p, 3), s, s + 6, 0);
      KLClipFree(add);
      add = place(classes().add, track(p, 1), 0, 10);
      setInput(add, 0, KLPrevTrackMarker());
    }
    KLTrack* extra;
    {
      KLLocker lock;
      extra = KLProjectAddTrack(p);
      KLClip* c = place(classes().add, extra, 0, 10);
      setInput(c, 0, KLPrevTrackMarker());
    }
    extraClient.ask(extra, double(round % 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      KLLocker lock;
      KLTrackFree(extra);
    }
  }
  for (std::thread& t : threads) t.join();
  RenderShutdown();

  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(done, 0);
  for (const Answer& a : extraClient.take())
    EXPECT_TRUE(a.kind == Answer::Done || a.kind == Answer::Cancelled) << a.error;
}

// Sound filter: reads its input over its own range and returns it.
KLSound* pullSoundRT(KLInstance* inst)
{
  return inst->Services->KLRenderSound(inst, inputOf(inst, 0), inst->SoundStart, inst->SoundEnd);
}

struct SoundAnswers {
  std::mutex mutex;
  std::condition_variable cond;
  size_t heard = 0;
  static int callback(void* user, KLSound*, char*)
  {
    auto* a = static_cast<SoundAnswers*>(user);
    std::lock_guard<std::mutex> lock(a->mutex);
    ++a->heard;
    a->cond.notify_all();
    return 1;
  }
  bool wait(size_t n)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [&] { return heard >= n; });
  }
  size_t count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
};

TEST_F(RenderThreads, ReadersOfATrackThatIsFreedAndMadeAgain)
{
  static KLEffectClass* pullSound = [] {
    KLEffectClass* k = makeClass("PullSoundStress", {{KLDF_INPUT, "Input"}});
    k->RenderAudioFunction = pullSoundRT;
    KLEffectRegister(k);
    return k;
  }();
  // From the bottom: a generator, the track that comes and goes (a picture
  // over 0..5, a tone over 5..10), then a real-time filter, a picture filter
  // and a sound filter, each naming that track itself as its input: the
  // worker's copies of their clips keep the old track's address.
  KLProject* p = project(5);
  place(classes().solid, track(p, 0), 0, 10);
  KLClip* add = place(classes().add, track(p, 2), 0, 5);
  KLClip* pull = place(classes().pull, track(p, 3), 0, 5);
  KLClip* snd = place(pullSound, track(p, 4), 5, 10);
  KLTrack* readers[] = {track(p, 2), track(p, 3)};
  KLTrack* sounder = track(p, 4);
  auto fillVictim = [&](KLTrack* v) {
    setInt(place(classes().solid, v, 0, 5), 0, 0x00102030);
    setInt(place(classes().tone, v, 5, 10), 0, 250);
    for (KLClip* c : {add, pull, snd}) setInput(c, 0, v);
  };
  fillVictim(track(p, 1));

  constexpr int kRounds = 120;
  std::atomic<int> running{3};
  std::atomic<int> unanswered{0};
  auto video = [&](int seed) {
    std::mt19937 rng{uint32_t(seed)};
    Client client;
    for (int i = 0; i < kRounds; ++i) {
      const size_t before = client.count();
      const int r = client.ask(readers[rng() % 2], double(rng() % 125) / 25.0, 8, 8);
      if (r != 0 && !client.wait(before + 1)) ++unanswered;
      client.take();
    }
    --running;
  };
  auto sound = [&] {
    SoundAnswers answers;
    for (int i = 0; i < kRounds; ++i) {
      const size_t before = answers.count();
      const double t0 = 5 + (i % 40) * 0.1;
      const int r = KLRenderSoundRequest(sounder, t0, t0 + 0.5, 1000, 2, SoundAnswers::callback, &answers);
      if (r != 0 && !answers.wait(before + 1)) ++unanswered;
    }
    --running;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(video, 1);
  threads.emplace_back(video, 2);
  threads.emplace_back(sound);

  for (int round = 0; running > 0 && round < 100000; ++round) {
    {
      KLLocker lock;
      KLTrackFree(track(p, 1));
      fillVictim(KLTrackInsertAfter(track(p, 1)));
    }
    std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  RenderShutdown();
  EXPECT_EQ(unanswered, 0);
  // Nothing made from the tracks that went stays behind them.
  tavFreeAllProjects();
  const KLSoundEngineState s = RenderSoundState();
  EXPECT_EQ(s.requests, 0);
  EXPECT_EQ(s.segments, 0);
}

}  // namespace
