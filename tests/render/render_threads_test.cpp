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

}  // namespace
