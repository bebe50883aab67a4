// Playback frames rendered ahead by several workers: in display order, each
// at its own time, restarted at a seek and at an edit (the frames after it
// show it), kept for loops within their budget, and edits beside the workers
// never see or leave a half-changed frame.
#include "render_fixture.h"

#include "render/klahead.h"

#include <cmath>
#include <thread>

using namespace rtest;

namespace {

// Every pixel: the frame number of the render's time in the low 16 bits,
// field 0 above them. A frame says which time and which state it shows.
int clockRT(KLInstance* inst)
{
  const auto frame = uint32_t(std::lround(inst->Time * inst->FrameRate)) & 0xFFFF;
  // Long enough that an edit could come between the two halves of a wipe.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  fill(inst->Output, pixelCount(inst), inst->Depth, frame | uint32_t(param(inst, 0)) << 16);
  return 1;
}

KLEffectClass* clockClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("Clock", {{KLDF_LONG, "Mark"}});
    c->RenderVideoFunctionRT = clockRT;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

KLAheadRender* g_told = nullptr;

void toldChanged(KLTrack*, double t0, double t1)
{
  if (g_told) g_told->invalidate(t0, t1);
}

class RenderAhead : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    p = project(2);
    clip = place(clockClass(), track(p, 0), 0, 100);
    ASSERT_TRUE(clip);
    setInt(clip, 0, 1);
  }
  void TearDown() override
  {
    RenderSetTimelineHooks(nullptr);
    g_told = nullptr;
    RenderTest::TearDown();
  }

  KLAheadSettings settings(double start, double end) const
  {
    KLAheadSettings s;
    s.track = track(p, 1);
    s.start = start;
    s.end = end;
    s.fps = 25;
    s.width = 4;
    s.height = 2;
    return s;
  }

  // The frame the caller takes at the position, once it is there (a minute
  // at most); null when it never came.
  static std::shared_ptr<const KLAheadFrame> await(KLAheadRender& ahead, int64_t position)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (ahead.ready(position)) return ahead.take(position);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }

  static uint32_t pixel(const KLAheadFrame& f, size_t i = 0)
  {
    return reinterpret_cast<const uint32_t*>(f.picture->Pixels32)[i];
  }

  // Every pixel of the frame equals the first.
  static bool uniform(const KLAheadFrame& f)
  {
    for (size_t i = 1; i < size_t(f.picture->Width) * size_t(f.picture->Height); ++i)
      if (pixel(f, i) != pixel(f)) return false;
    return true;
  }

  KLProject* p = nullptr;
  KLClip* clip = nullptr;
};

TEST_F(RenderAhead, FramesComeInDisplayOrderEachAtItsTimeAndSeeksRestartTheQueue)
{
  KLAheadRender ahead(4);
  ASSERT_EQ(ahead.workers(), 4);
  // Frames 25 to 74 of the timeline: the range starts at 1 s.
  ahead.start(settings(1.0, 3.0), 0, false, 0);
  ASSERT_EQ(ahead.count(), 50);
  for (int64_t k = 0; k < 10; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture) << k;
    EXPECT_EQ(pixel(*f), 0x10000u | uint32_t(25 + k)) << k;
    EXPECT_DOUBLE_EQ(f->time, 1.0 + double(k) / 25);
    EXPECT_TRUE(uniform(*f));
  }
  // Jumped forward: frames of the positions skipped never show; the frame
  // there and on do.
  ahead.seek(40);
  for (int64_t k = 40; k < 50; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture) << k;
    EXPECT_EQ(pixel(*f), 0x10000u | uint32_t(25 + k)) << k;
  }
  // The range ends: nothing past it is rendered without loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ahead.ready(50));
  // Backwards too: a seek drops what was ahead.
  ahead.seek(5);
  const auto back = await(ahead, 5);
  ASSERT_TRUE(back && back->picture);
  EXPECT_EQ(pixel(*back), 0x10000u | 30u);
}

TEST_F(RenderAhead, TakingNeverWaitsAndLateFramesAreSkipped)
{
  KLAheadRender ahead(2);
  ahead.start(settings(0, 2.0), 0, false, 0);
  // The caller is at position 30 before anything was rendered: nothing is
  // shown rather than waited for, and the frames before 30 never come.
  EXPECT_EQ(ahead.take(30), nullptr);
  const auto f = await(ahead, 30);
  ASSERT_TRUE(f && f->picture);
  EXPECT_EQ(pixel(*f), 0x10000u | 30u);
  EXPECT_EQ(ahead.take(29), nullptr) << "an older frame after a newer one";
}

TEST_F(RenderAhead, AnEditRestartsTheQueueAndTheFramesAfterItShowIt)
{
  KLAheadRender ahead(4);
  g_told = &ahead;
  KLRenderTimelineHooks hooks{toldChanged, nullptr};
  RenderSetTimelineHooks(&hooks);
  ahead.start(settings(0, 4.0), 0, false, 1 << 20);
  for (int64_t k = 0; k < 5; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture);
    EXPECT_EQ(pixel(*f) >> 16, 1u);
  }
  // Frames 5 on are rendered ahead (and some kept) before the edit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ahead.ready(8) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ahead.ready(8));
  {
    KLLocker lock;
    KLDataSetInt(&clip->cls->df, clip->values, 0, 0, 2);
    KLClipNotifyChanged(clip);
  }
  for (int64_t k = 5; k < 20; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture) << k;
    EXPECT_EQ(pixel(*f), 0x20000u | uint32_t(k)) << "frame " << k << " shows the model before the edit";
  }
}

TEST_F(RenderAhead, ALoopPlaysItsLaterPassesFromTheKeptFrames)
{
  struct Case {
    const char* name;
    size_t budget;
    int64_t renders;  // for three passes of 10 frames
  };
  const Case cases[] = {
      {"all kept", 1 << 20, 10},
      {"nothing kept", 0, 30},
      // 4 x 2 pixels of 4 bytes: the first four frames fit.
      {"the first four kept", 4 * 32, 4 + 3 * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLAheadRender ahead(3);
    ahead.start(settings(2.0, 2.4), 0, true, c.budget);
    ASSERT_EQ(ahead.count(), 10);
    for (int64_t k = 0; k < 30; ++k) {
      const auto f = await(ahead, k);
      ASSERT_TRUE(f && f->picture) << k;
      EXPECT_EQ(pixel(*f), 0x10000u | uint32_t(50 + k % 10)) << k;
    }
    ahead.stop();
    ahead.waitIdle();
    // Workers run ahead into a fourth pass: only the renders of the three
    // passes taken are certain, those beyond may or may not have begun.
    EXPECT_GE(ahead.renders(), c.renders);
    EXPECT_LE(ahead.renders(), c.renders + (c.budget ? 0 : 6) + (c.budget == 4 * 32 ? 6 : 0));
    EXPECT_LE(ahead.keptBytes(), c.budget);
  }
}

TEST_F(RenderAhead, KeptFramesOfOtherSettingsOrOfAnEditedRangeAreNotShown)
{
  KLAheadRender ahead(2);
  ahead.start(settings(0, 0.4), 0, false, 1 << 20);
  for (int64_t k = 0; k < 10; ++k) ASSERT_TRUE(await(ahead, k));
  EXPECT_EQ(ahead.renders(), 10);
  // Played again: from memory.
  ahead.start(settings(0, 0.4), 0, false, 1 << 20);
  for (int64_t k = 0; k < 10; ++k) ASSERT_TRUE(await(ahead, k));
  EXPECT_EQ(ahead.renders(), 10);
  // A change over frames 2 to 4 renders those again, with the new state.
  {
    KLLocker lock;
    KLDataSetInt(&clip->cls->df, clip->values, 0, 0, 3);
  }
  ahead.invalidate(0.08, 0.2);
  ahead.start(settings(0, 0.4), 0, false, 1 << 20);
  for (int64_t k = 0; k < 10; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture);
    EXPECT_EQ(pixel(*f) >> 16, k >= 2 && k < 5 ? 3u : 1u) << k;
  }
  EXPECT_EQ(ahead.renders(), 13);
  // Another frame size is another picture: nothing kept serves it.
  KLAheadSettings wider = settings(0, 0.4);
  wider.width = 8;
  ahead.start(wider, 0, false, 1 << 20);
  for (int64_t k = 0; k < 10; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture);
    EXPECT_EQ(f->picture->Width, 8);
  }
  EXPECT_EQ(ahead.renders(), 23);
}

TEST_F(RenderAhead, EditsBesideManyWorkersNeverShowAHalfChangedFrame)
{
  // A wipe of two clock clips whose marks an editor changes together, many
  // times, while every processor's worker renders: each frame shows one
  // state whole. A frame mixing the halves of two states, a deadlock or a
  // race the sanitizers see fails.
  KLProject* q = project(3);
  KLClip* left = place(clockClass(), track(q, 0), 0, 100);
  KLClip* right = place(clockClass(), track(q, 1), 0, 100);
  KLClip* wipe = place(classes().wipe, track(q, 2), 0, 100);
  ASSERT_TRUE(left && right && wipe);
  setInput(wipe, 0, track(q, 0));
  setInput(wipe, 1, track(q, 1));
  // Nobody tells the workers of the edits here: that no frame mixes two
  // states is the model lock's doing alone.
  KLAheadRender ahead(std::max(4, int(std::thread::hardware_concurrency())));
  KLAheadSettings s = settings(0, 100);
  s.track = track(q, 2);
  s.width = 16;
  ahead.start(s, 0, false, 1 << 16);

  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int32_t mark = 2; !done.load(); mark = mark % 200 + 1) {
      {
        KLLocker lock;
        KLDataSetInt(&left->cls->df, left->values, 0, 0, mark);
        KLDataSetInt(&right->cls->df, right->values, 0, 0, mark);
        KLClipNotifyChanged(left);
        KLClipNotifyChanged(right);
      }
      // An editor, not a flood: edits go first, so a stream of them with no
      // gap would hold every render back.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int64_t k = 0; k < 200; ++k) {
    const auto f = await(ahead, k);
    ASSERT_TRUE(f && f->picture);
    EXPECT_TRUE(uniform(*f)) << "frame " << k << ": " << std::hex << pixel(*f) << " beside "
                             << pixel(*f, 15);
  }
  done = true;
  editor.join();
  ahead.stop();
  ahead.waitIdle();
}

}  // namespace
