// Frame requests and the video worker: sharing, pass-through requests,
// inputs pulled in the worker, the cache and its limit, keep values,
// cancellation and failure, shut-down and restart.
#include "render_fixture.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <chrono>
#include <mutex>
#include <condition_variable>

using namespace rtest;

namespace {

constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF00FF00;

uint32_t plus(uint32_t c, int n)
{
  uint32_t r = c & 0xFF000000;
  for (int k = 0; k < 3; ++k) r |= uint32_t(uint8_t(((c >> (8 * k)) & 0xFF) + n)) << (8 * k);
  return r;
}

size_t frameMem(int w = 4, int h = 2)
{
  KLPicture* p = KLPicCreate(w, h, 32);
  const size_t n = KLPicMemSize(p);
  KLPicDestroy(p);
  return n;
}

int32_t cachedCount()
{
  int32_t n;
  RenderCacheState(&n, nullptr);
  return n;
}

// A picture effect that blocks in the worker until the test opens the gate.
struct Gate {
  static inline std::mutex mutex;
  static inline std::condition_variable cond;
  static inline bool open = false, entered = false, left = false;
  static inline int aborted = -1;
  static void reset()
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = entered = left = false;
    aborted = -1;
  }
  static void release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
  static bool waitEntered()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [] { return entered; });
  }
  static KLPicture* run(KLInstance* inst)
  {
    {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      cond.notify_all();
      cond.wait(lock, [] { return open; });
    }
    const int a = inst->Services->KLRenderAborted(inst);
    KLPicture* p = KLPicCreate(inst->Width, inst->Height, 32);
    std::lock_guard<std::mutex> lock(mutex);
    aborted = a;
    left = true;
    return p;
  }
  static KLEffectClass* cls()
  {
    static KLEffectClass* c = [] {
      KLEffectClass* k = makeClass("Gate", {});
      k->RenderVideoFunction = run;
      KLEffectRegister(k);
      return k;
    }();
    return c;
  }
};

class RenderWorker : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    Gate::reset();
  }
  void TearDown() override
  {
    Gate::release();
    RenderTest::TearDown();
  }
  // Bottom red; middle: add 1 (real-time); top: pull (KLRenderPic) adding 2.
  KLProject* pullChain()
  {
    KLProject* p = project(3);
    setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
    KLClip* add = place(classes().add, track(p, 1), 0, 10);
    setInt(add, 0, 1);
    setInput(add, 0, KLPrevTrackMarker());
    KLClip* pull = place(classes().pull, track(p, 2), 0, 10);
    setInt(pull, 0, 2);
    setInput(pull, 0, KLPrevTrackMarker());
    return p;
  }
};

TEST_F(RenderWorker, EqualRequestsAreSharedAndACachedFrameAnswersAtOnce)
{
  KLProject* p = project(1);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
  Client a, b, c, d;
  EXPECT_EQ(a.ask(track(p, 0), 1.0), 2);
  EXPECT_EQ(b.ask(track(p, 0), 1.000001), 2) << "times within 0.00001 are equal";
  ASSERT_TRUE(a.wait());
  ASSERT_TRUE(b.wait());
  const auto x = a.take(), y = b.take();
  ASSERT_EQ(x[0].kind, Answer::Done);
  EXPECT_EQ(x[0].px, same(kRed));
  EXPECT_EQ(x[0].picture, y[0].picture) << "one picture for both";
  EXPECT_EQ(calls().solid, 1);

  // The frame is cached now: the callback runs inside the call.
  EXPECT_EQ(c.ask(track(p, 0), 1.0), 1);
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.answers[0].picture, x[0].picture);
  EXPECT_EQ(calls().solid, 1);

  // Another size, depth or time is another request.
  EXPECT_EQ(d.ask(track(p, 0), 1.0, 2, 2), 2);
  EXPECT_EQ(d.ask(track(p, 0), 1.0, 4, 2, 64), 2);
  EXPECT_EQ(d.ask(track(p, 0), 1.0001), 2);
  ASSERT_TRUE(d.wait(3));
  EXPECT_EQ(calls().solid, 4);
  EXPECT_EQ(RenderRequestFrame(track(p, 0), 1.0, 4, 2, 1.0, 32, Client::callback, &d), 1);
  EXPECT_EQ(RenderRequestFrame(track(p, 0), 1.0, 4, 2, 1.0, 48, Client::callback, &d), 0) << "depth 32 or 64 only";
}

TEST_F(RenderWorker, RequestOnAnEmptyBottomTrackFailsAtOnce)
{
  KLProject* p = project(2);
  KLLocker lock;
  KLTrackRename(track(p, 0), "V1");
  Client c;
  EXPECT_EQ(c.ask(track(p, 0), 0.5), 0);
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.answers[0].kind, Answer::Failed);
  EXPECT_EQ(c.answers[0].error, "No video clip in frame 12.5 on track 'V1'");
  // Asked through the track above (a pass-through request), the same text.
  EXPECT_EQ(c.ask(track(p, 1), 0.5), 0);
  ASSERT_EQ(c.count(), 2u);
  EXPECT_EQ(c.answers[1].error, "No video clip in frame 12.5 on track 'V1'");
}

TEST_F(RenderWorker, GroupBottomFallsThroughToTheTrackBelowTheGroupClip)
{
  KLProject* outer = project(2);
  setInt(place(classes().solid, track(outer, 0), 0, 30), 0, int32_t(kBlue));
  KLProject* inner;
  group(track(outer, 1), 10, 20, 0, 5, 1, &inner);
  static double seen;
  seen = -1;
  probe() = [](KLInstance* inst, const char*) { seen = inst->Time; };
  Client c;
  EXPECT_EQ(c.ask(track(outer, 1), 15.0), 2);
  ASSERT_TRUE(c.wait());
  const auto a = c.take();
  EXPECT_EQ(a[0].kind, Answer::Done);
  EXPECT_EQ(a[0].px, same(kBlue));
  EXPECT_EQ(seen, 2.5) << "the group's time is not mapped back";
}

TEST_F(RenderWorker, GroupsSharedByTwoTimelinesFallThroughToTheirOwnTracks)
{
  KLProject* a = project(2);
  KLProject* b = project(2);
  setInt(place(classes().solid, track(a, 0), 0, 30), 0, int32_t(kBlue));
  setInt(place(classes().solid, track(b, 0), 0, 30), 0, int32_t(kGreen));
  KLProject* g;
  group(track(a, 1), 10, 20, 0, 5, 1, &g);
  g->flags |= KL_PROJECT_SHARED;
  KLClip* link = place(KLSuperclipClass(), track(b, 1), 10, 20);
  link->nested = g;
  link->linked = 1;
  link->sourceEnd = 5;
  Client ca, cb;
  ca.ask(track(a, 1), 15.0);
  cb.ask(track(b, 1), 15.0);
  ASSERT_TRUE(ca.wait());
  ASSERT_TRUE(cb.wait());
  EXPECT_EQ(ca.take()[0].px, same(kBlue));
  EXPECT_EQ(cb.take()[0].px, same(kGreen));
}

TEST_F(RenderWorker, InputsPulledInTheWorkerAreRenderedFirst)
{
  KLProject* p = pullChain();
  Client c;
  EXPECT_EQ(c.ask(track(p, 2), 1.0), 2);
  ASSERT_TRUE(c.wait());
  const auto a = c.take();
  ASSERT_EQ(a[0].kind, Answer::Done) << a[0].error;
  EXPECT_EQ(a[0].px, same(plus(kRed, 3)));
  EXPECT_EQ(calls().pull, 2) << "first without its input, then with it";
  EXPECT_EQ(calls().add, 1) << "a real-time effect is called once its inputs are there";
  EXPECT_EQ(calls().solid, 1);
  // The pulled input was given back: with the default limit all three stay.
  EXPECT_EQ(cachedCount(), 3);
}

TEST_F(RenderWorker, ReleasedInputsAreEvictedFromHalfTheLimit)
{
  KLProject* p = project(2);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
  KLClip* pull = place(classes().pull, track(p, 1), 0, 10);
  setInput(pull, 0, KLPrevTrackMarker());
  RenderSetMemoryLimit(uint32_t(frameMem() * 2));
  Client c;
  c.ask(track(p, 1), 1.0);
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(c.take()[0].px, same(kRed));
  // The input's picture went when the plug-in gave it back (one frame is
  // half the limit); the result stays.
  EXPECT_EQ(cachedCount(), 1);
  EXPECT_EQ(c.ask(track(p, 1), 1.0), 1);
  EXPECT_EQ(c.ask(track(p, 0), 1.0), 2) << "the evicted frame is rendered anew";
  ASSERT_TRUE(c.wait(2));
  EXPECT_EQ(calls().solid, 2);
}

TEST_F(RenderWorker, WorkerEvictsOtherFramesOfTheTrackAtTheLimit)
{
  KLProject* p = project(1);
  place(classes().solid, track(p, 0), 0, 10);
  RenderSetMemoryLimit(uint32_t(frameMem() * 3));
  Client c;
  for (int i = 0; i < 6; ++i) {
    c.ask(track(p, 0), i);
    ASSERT_TRUE(c.wait(size_t(i) + 1));
  }
  // From the third frame on every new one pushes the newest other frame out.
  EXPECT_EQ(cachedCount(), 2);
  c.take();
  EXPECT_EQ(c.ask(track(p, 0), 0), 1);
  EXPECT_EQ(c.ask(track(p, 0), 5), 1);
  EXPECT_EQ(c.ask(track(p, 0), 3), 2);
  ASSERT_TRUE(c.wait(3));
  EXPECT_EQ(calls().solid, 7);
}

TEST_F(RenderWorker, ClientThatKeepsItsLinkKeepsTheFrame)
{
  KLProject* p = project(1);
  place(classes().solid, track(p, 0), 0, 10);
  RenderSetMemoryLimit(uint32_t(frameMem() * 2));
  Client keeper, other;
  keeper.keepOnDone = 1;
  keeper.ask(track(p, 0), 0);
  ASSERT_TRUE(keeper.wait());
  for (int i = 1; i <= 2; ++i) {
    other.ask(track(p, 0), i);
    ASSERT_TRUE(other.wait(size_t(i)));
  }
  Client probeClient;
  EXPECT_EQ(probeClient.ask(track(p, 0), 0), 1) << "held by the kept link";
  RenderCancelCallbacks(Client::callback, &keeper);
  RenderCancelCallbacks(Client::callback, &probeClient);
  other.ask(track(p, 0), 3);
  ASSERT_TRUE(other.wait(3));
  EXPECT_EQ(probeClient.ask(track(p, 0), 0), 2) << "evicted once the link went";
  ASSERT_TRUE(probeClient.wait(2));
}

// A picture effect that keeps its request: field 0 is the keep value; with
// field 1 set it fails after setting it.
struct Keeper {
  static inline std::atomic<int> calls{0};
  static inline int32_t seenKeep = -1;
  static KLPicture* run(KLInstance* inst)
  {
    ++calls;
    KLHostServices* s = inst->Services;
    s->KLRequestKeepSet(inst, param(inst, 0));
    seenKeep = s->KLRequestKeepGet(inst);
    if (param(inst, 1)) {
      setError(inst, "kept and failed");
      return nullptr;
    }
    return KLPicCreate(inst->Width, inst->Height, 32);
  }
  static KLEffectClass* cls()
  {
    static KLEffectClass* c = [] {
      KLEffectClass* k = makeClass("Keeper", {{KLDF_LONG, "Keep"}, {KLDF_LONG, "Fail"}});
      k->RenderVideoFunction = run;
      KLEffectRegister(k);
      return k;
    }();
    return c;
  }
};

TEST_F(RenderWorker, KeptRequestsStayCached)
{
  KLProject* p = project(1);
  KLClip* k = place(Keeper::cls(), track(p, 0), 0, 10);
  setInt(k, 0, 7);
  Keeper::calls = 0;
  RenderSetMemoryLimit(uint32_t(frameMem() * 2));
  Client c;
  for (int i = 0; i < 4; ++i) {
    c.ask(track(p, 0), i);
    ASSERT_TRUE(c.wait(size_t(i) + 1));
  }
  EXPECT_EQ(Keeper::seenKeep, 7);
  EXPECT_EQ(cachedCount(), 4) << "no kept frame is evicted";
  EXPECT_EQ(c.ask(track(p, 0), 1), 1);
  // Kept requests go with their track.
  KLLocker lock;
  KLTrackFree(track(p, 0));
  EXPECT_EQ(cachedCount(), 0);
}

TEST_F(RenderWorker, KeptRequestThatFailsIsNotRenderedAgainAndAgain)
{
  KLProject* p = project(1);
  KLClip* k = place(Keeper::cls(), track(p, 0), 0, 10);
  setInt(k, 0, 1);
  setInt(k, 1, 1);
  Keeper::calls = 0;
  Client c;
  EXPECT_EQ(c.ask(track(p, 0), 0), 2);
  ASSERT_TRUE(c.wait());
  const auto a = c.take();
  EXPECT_EQ(a[0].kind, Answer::Failed);
  EXPECT_EQ(a[0].error, "kept and failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Keeper::calls, 1);
}

TEST_F(RenderWorker, FailureReachesEveryRequester)
{
  // Top: add over the previous track, whose picture filter has no input.
  KLProject* p = project(2);
  {
    KLLocker lock;
    KLTrackRename(track(p, 0), "V1");
  }
  place(classes().pull, track(p, 0), 0, 10);
  KLClip* add = place(classes().add, track(p, 1), 0, 10);
  setInput(add, 0, KLPrevTrackMarker());
  Client a, b, below;
  EXPECT_EQ(a.ask(track(p, 1), 1.0), 2);
  EXPECT_EQ(b.ask(track(p, 1), 1.0), 2);
  EXPECT_EQ(below.ask(track(p, 0), 1.0), 2);
  for (Client* c : {&a, &b, &below}) {
    ASSERT_TRUE(c->wait());
    const auto x = c->take();
    EXPECT_EQ(x[0].kind, Answer::Failed);
    EXPECT_EQ(x[0].error, "Input is not assigned (clip 'Pull' on track 'V1' in frame 25)");
  }
  EXPECT_EQ(calls().add, 0);
}

TEST_F(RenderWorker, RealTimeEffectReturningZeroCancels)
{
  // In the worker a real-time result of 0 cancels, with or without a text.
  KLProject* p = project(2);
  KLClip* fail = place(classes().fail, track(p, 0), 0, 10);
  KLClip* add = place(classes().add, track(p, 1), 0, 10);
  setInput(add, 0, KLPrevTrackMarker());
  for (int quiet : {0, 1}) {
    setInt(fail, 0, quiet);
    Client top, below;
    EXPECT_EQ(top.ask(track(p, 1), quiet), 2);
    EXPECT_EQ(below.ask(track(p, 0), quiet), 2);
    for (Client* c : {&top, &below}) {
      ASSERT_TRUE(c->wait());
      EXPECT_EQ(c->take()[0].kind, Answer::Cancelled) << "quiet " << quiet;
    }
  }
}

TEST_F(RenderWorker, DeletingTheTrackCancelsItsRequests)
{
  KLProject* p = project(2);
  place(Gate::cls(), track(p, 1), 0, 10);
  Client c, waiting;
  EXPECT_EQ(c.ask(track(p, 1), 1.0), 2);
  ASSERT_TRUE(Gate::waitEntered());
  takeDebugLines();
  EXPECT_EQ(waiting.ask(track(p, 1), 1.0), 2) << "shared while rendering";
  EXPECT_EQ(takeDebugLines(), std::vector<std::string>{"RenderSetRequest: request is already rendering..."});
  {
    KLLocker lock;
    KLTrackFree(track(p, 1));
  }
  // Both clients heard of the cancellation at once, while the plug-in runs.
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.answers[0].kind, Answer::Cancelled);
  ASSERT_EQ(waiting.count(), 1u);
  Gate::release();
  RenderShutdown();
  EXPECT_TRUE(Gate::left);
  EXPECT_EQ(Gate::aborted, 1) << "KLRenderAborted tells the plug-in";
  EXPECT_EQ(cachedCount(), 0) << "the late picture is dropped";
  EXPECT_EQ(c.count(), 1u);
}

TEST_F(RenderWorker, ShutdownJoinsTheWorkerAndALaterRequestStartsANewOne)
{
  KLProject* p = project(2);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
  place(Gate::cls(), track(p, 1), 0, 10);
  static int policy, nice;
  policy = nice = -1;
  probe() = [](KLInstance*, const char*) {
    policy = sched_getscheduler(0);
    nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  };
  Client c;
  c.ask(track(p, 1), 1.0);
  ASSERT_TRUE(Gate::waitEntered());
  std::atomic<bool> down{false};
  std::thread stopper([&] {
    RenderShutdown();
    down = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(down) << "shut-down waits for the plug-in call";
  Gate::release();
  stopper.join();
  EXPECT_TRUE(Gate::left);
  ASSERT_TRUE(c.wait());

  EXPECT_EQ(c.ask(track(p, 0), 1.0), 2);
  ASSERT_TRUE(c.wait(2)) << "a new worker answers";
  EXPECT_EQ(c.take()[1].px, same(kRed));
  // Low, but not the idle class: under load that barely runs, and the
  // model lock it takes between plug-in calls would wait with it.
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(nice, 19);
}

// The worker renders at the lowest priority, but its steps under the model
// lock run at the normal one: preempted while it held the lock, it kept every
// thread that waited for the lock, the GUI among them, waiting as long as a
// busy machine withheld its next time slice (a second and more). The
// requester's callback, called under the lock as the picture is stored,
// shows where those steps run; the plug-in calls stay low.
TEST_F(RenderWorker, ItsStepsUnderTheModelLockRunAtTheNormalPriority)
{
  KLProject* p = pullChain();

  static StepSeen inPlugin, inCallback;
  inPlugin = inCallback = StepSeen{};
  probe() = [](KLInstance*, const char* effect) {
    if (std::string(effect) == "pull") inPlugin = StepSeen::here();
  };
  struct Recording : Client {
    static int callback(void* user, KLPicture* pic, char* error, double t)
    {
      inCallback = StepSeen::here();
      return Client::callback(user, pic, error, t);
    }
  } c;
  EXPECT_EQ(RenderSetRequest(track(p, 2), 1.0, 4, 2, 1.0, 32, nullptr, Recording::callback, &c), 2);
  ASSERT_TRUE(c.wait());
  probe() = nullptr;
  const auto a = c.take();
  ASSERT_EQ(a[0].kind, Answer::Done) << a[0].error;
  EXPECT_EQ(a[0].px, same(plus(kRed, 3))) << "the pulled input came through";

  EXPECT_EQ(inPlugin.at, (TavTaskPriority{SCHED_BATCH, 19}));
  EXPECT_FALSE(inPlugin.locked);
  EXPECT_EQ(inCallback.at, tavTaskPriority(gettid()));
  EXPECT_TRUE(inCallback.locked);
}

// A worker held inside a filter that pulls its input when the shut-down
// begins pulls once the shut-down has taken it out of the worker list: that
// starts no worker behind the shut-down, which joins the one it stopped. The
// request waits for a later one, which starts a new worker.
TEST_F(RenderWorker, NoWorkerStartsOnceTheShutdownBegan)
{
  KLProject* p = project(2);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
  KLClip* pull = place(classes().pull, track(p, 1), 0, 10);
  setInt(pull, 0, 2);
  setInput(pull, 0, KLPrevTrackMarker());
  Client c;
  EXPECT_EQ(threadsAfterAShutdownDuringAPull([&] { return c.ask(track(p, 1), 1.0) == 2; }), std::vector<pid_t>{})
      << "a worker runs on behind the shut-down";
  EXPECT_EQ(c.count(), 0u);

  EXPECT_EQ(c.ask(track(p, 0), 1.0), 2);
  ASSERT_TRUE(c.wait(2));
  std::vector<std::vector<uint32_t>> got;
  for (const Answer& a : c.take()) got.push_back(a.px);
  std::sort(got.begin(), got.end());
  std::vector<std::vector<uint32_t>> want{same(kRed), same(plus(kRed, 2))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(RenderWorker, PluginSeesItsRequest)
{
  KLProject* p = project(1);
  KLClip* clip = place(classes().solid, track(p, 0), 2, 6);
  struct Seen {
    KLProject* project;
    int32_t width;
    double aspect, clipTime, rate;
    const void* clip;
    int kind;
  };
  static Seen seen;
  seen = {};
  probe() = [](KLInstance* inst, const char*) {
    seen = {RenderContextProject(inst->Context), RenderContextFrameWidth(inst->Context),
            RenderPixelAspect(inst->Context), inst->ClipTime, inst->FrameRate, inst->Context->Clip,
            inst->Context->Kind};
  };
  {
    KLLocker lock;
    p->frameRate = 30;
  }
  Client c;
  ASSERT_EQ(RenderSetRequest(track(p, 0), 3.0, 6, 4, 1.5, 32, nullptr, Client::callback, &c), 2);
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(seen.project, p);
  EXPECT_EQ(seen.width, 6);
  EXPECT_EQ(seen.aspect, 1.5);
  EXPECT_EQ(seen.clipTime, 0.25);
  EXPECT_EQ(seen.rate, 30);
  EXPECT_EQ(seen.kind, KL_CALL_VIDEO_RENDER);
  EXPECT_NE(seen.clip, clip) << "a private copy of the clip";
}

TEST_F(RenderWorker, GivingBackAPictureTheEngineDidNotLendIsReported)
{
  KLEffectClass* cls = makeClass("Stranger", {});
  cls->RenderVideoFunction = [](KLInstance* inst) -> KLPicture* {
    KLPicture* own = KLPicCreate(inst->Width, inst->Height, 32);
    inst->Services->KLRenderPicFree(inst, own);  // not an input: nothing happens to it
    return own;
  };
  KLEffectRegister(cls);
  KLProject* p = project(1);
  place(cls, track(p, 0), 0, 10);
  Client c;
  c.ask(track(p, 0), 1.0);
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(c.take()[0].kind, Answer::Done);
  EXPECT_EQ(takeDebugLines(), std::vector<std::string>{"FreeInputFrame: -- ERROR -- can't find such request"});
}

TEST_F(RenderWorker, CachedPicturesAreNotFreedByPlugins)
{
  KLProject* p = project(1);
  place(classes().solid, track(p, 0), 0, 10);
  struct Owner {
    static int callback(void*, KLPicture* pic, char*, double)
    {
      // A client mistaking the engine's picture for its own.
      if (pic) {
        EXPECT_EQ(klsvc::KLPicFree(pic), 1);
      }
      return 1;
    }
  };
  Client c;
  ASSERT_EQ(RenderSetRequest(track(p, 0), 1.0, 4, 2, 1.0, 32, nullptr, Owner::callback, nullptr), 2);
  ASSERT_EQ(c.ask(track(p, 0), 1.0) == 1 || c.wait(), true);
  ASSERT_EQ(c.take()[0].px.size(), 8u) << "still there after the other client's free";
  EXPECT_EQ(RenderIsCachedPicture(nullptr), 0);
}

// Every picture freed asks the engine whether it holds it, the GUI's too:
// the answer never waits for the model lock, which a worker at the lowest
// priority may hold on a busy machine.
TEST_F(RenderWorker, WhetherItHoldsAPictureIsAnsweredWhileTheModelLockIsHeld)
{
  KLPicture* mine = klsvc::KLPicNew(4, 2);
  ASSERT_NE(mine, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, answered = false;
  std::thread holder([&] {
    KLLocker lock;
    std::unique_lock<std::mutex> g(m);
    held = true;
    cv.notify_all();
    // Held until the answer came (or a generous while, so a regression
    // fails instead of hanging the suite).
    cv.wait_for(g, std::chrono::seconds(60), [&] { return answered; });
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return held; });
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RenderIsCachedPicture(mine), 0);
  const bool waited = std::chrono::steady_clock::now() - start > std::chrono::seconds(30);
  {
    std::lock_guard<std::mutex> g(m);
    answered = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_FALSE(waited) << "the answer waited for the model lock";
  klsvc::KLPicFree(mine);
}

TEST_F(RenderWorker, DanglingClipsOfRequestsAreNotRead)
{
  // A clip freed without telling the engine: the worker renders what the
  // track shows now.
  KLProject* p = project(2);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kBlue));
  KLClip* gate = place(Gate::cls(), track(p, 1), 0, 10);
  Client c;
  c.ask(track(p, 1), 1.0);
  ASSERT_TRUE(Gate::waitEntered());
  c.ask(track(p, 1), 2.0);  // waits behind the gate
  {
    KLLocker lock;
    KLClipFree(gate);
  }
  Gate::release();
  ASSERT_TRUE(c.wait(2));
  const auto a = c.take();
  EXPECT_EQ(a[1].t, 2.0);
  EXPECT_EQ(a[1].px, same(kBlue));
}

}  // namespace
