// The effect-icon renderer holds the model lock only to copy the clip and to
// build and free what it renders in, never across the plug-in's calls: the
// browser's icon thread renders animated icons through it while the GUI
// edits the model.
#include "render_fixture.h"

#include <thread>

using namespace rtest;

namespace {

// A slow generator: inside its call it waits at a gate the test opens, then
// shows the colour of its field.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  bool closed = false;
  int inside = 0;
};
Gate& gate()
{
  static Gate g;
  return g;
}

int slowRT(KLInstance* inst)
{
  {
    std::unique_lock<std::mutex> l(gate().lock);
    ++gate().inside;
    gate().cond.notify_all();
    gate().cond.wait(l, [] { return !gate().closed; });
    --gate().inside;
    gate().cond.notify_all();
  }
  fill(inst->Output, pixelCount(inst), 32, uint32_t(param(inst, 0)));
  return 1;
}

KLEffectClass* slowClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("Slow", {{KLDF_LONG, "Color"}});
    c->RenderVideoFunctionRT = slowRT;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

class RenderClipLock : public RenderTest {};

constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

// While another thread renders a clip's icon, this thread takes the model
// lock, changes the clip and frees its project: the render goes on with the
// clip as it was copied and leaves nothing behind.
TEST_F(RenderClipLock, ModelLockIsFreeWhileTheClipRenders)
{
  {
    KLProject* p = project(1);
    KLClip* clip = place(slowClass(), track(p, 0), 0, 10);
    ASSERT_NE(clip, nullptr);
    setInt(clip, 0, int32_t(kRed));
    {
      std::lock_guard<std::mutex> l(gate().lock);
      gate().closed = true;
    }
    KLPicture* out[2] = {};
    int result = -1;
    std::thread render([&] { result = KLRenderClip(clip, out, 2, 4, 2, nullptr, nullptr); });
    {
      std::unique_lock<std::mutex> l(gate().lock);
      ASSERT_TRUE(gate().cond.wait_for(l, std::chrono::seconds(20), [] { return gate().inside == 1; }));
    }
    // Only a way out should the lock be held across the call: the gate opens.
    std::atomic<bool> taken{false}, rescued{false};
    std::thread rescue([&] {
      for (int i = 0; i < 300 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (taken) return;
      rescued = true;
      std::lock_guard<std::mutex> l(gate().lock);
      gate().closed = false;
      gate().cond.notify_all();
    });
    KLLock();
    taken = true;
    int inside;
    {
      std::lock_guard<std::mutex> l(gate().lock);
      inside = gate().inside;
    }
    EXPECT_EQ(inside, 1) << "the lock was taken while the effect was still in its call";
    EXPECT_FALSE(rescued);
    KLDataSetInt(&clip->cls->df, clip->values, 0, 0, int32_t(kBlue));
    KLProjectFree(p);
    KLUnlock();
    rescue.join();
    {
      std::lock_guard<std::mutex> l(gate().lock);
      gate().closed = false;
      gate().cond.notify_all();
    }
    render.join();
    EXPECT_EQ(result, 1);
    for (KLPicture* pic : out) {
      ASSERT_NE(pic, nullptr);
      const auto* px = reinterpret_cast<const uint32_t*>(pic->Pixels32);
      EXPECT_EQ(std::vector<uint32_t>(px, px + 8), same(kRed));
      KLPicDestroy(pic);
    }
  }
  int projects = 0;
  for (KLProject* q = KLProjectFirst(); q; q = q->next) ++projects;
  EXPECT_EQ(projects, 0) << "the renderer's own projects are gone";
}

}  // namespace
