// The same timelines rendered by the engine's video worker: effects that pull
// their inputs get nothing until the inputs are rendered and are called
// again, and what the worker delivers equals the synchronous frame.
#include "e2efixture.h"

using namespace e2e;

namespace {

// Each test's end runs this teardown, so the shutdown happens even when an ASSERT has left the
// test body early.
class WorkerRender : public EndToEnd {
protected:
  void TearDown() override
  {
    // Rendering is shut down before the base fixture takes down what it set up.
    RenderShutdown();
    EndToEnd::TearDown();
  }
};

// The clip spans 0 to 4, so the render time 1.5 falls inside it. Returns null when the clip cannot
// be placed.
KLClip* solid(KLTrack* t, int red, int green, int blue)
{
  KLClip* c = place(effect("SolidColor KL2 native"), t, 0, 4);
  if (c) setColor(c, "Color", red, green, blue);
  return c;
}

KLClip* radial(KLTrack* t)
{
  KLClip* c = place(effect("Gradient KL2 native"), t, 0, 4);
  if (!c) return nullptr;
  setInt(c, "Type", 2);
  setConst(c, "Alpha1", 1.0);
  return c;
}

TEST_F(WorkerRender, DeliversTheSynchronousFrame)
{
  // Width and height differ, so swapping them cannot go unnoticed.
  const int w = 36, h = 20;
  struct Case {
    const char* name;
    // Builds a timeline whose top track is rendered.
    KLTrack* (*build)(KLProject* p);
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
  // They use tracks 0 to 2 at most, matching newTimeline(3).
  const Case cases[] = {
      {"blur over a gradient",
       [](KLProject* p) {
         // Unlike the other cases, this one assigns no input through setInput.
         radial(track(p, 0));
         place(effect("Blur 1.0 (KL2)"), track(p, 1), 0, 4);
         return track(p, 1);
       }},
      {"mix of two colours",
       [](KLProject* p) {
         solid(track(p, 0), 255, 0, 0);
         solid(track(p, 1), 0, 0, 255);
         KLClip* mix = place(effect("Mix KL2 native"), track(p, 2), 0, 4);
         setInput(mix, "Input A", track(p, 0));
         setInput(mix, "Input B", track(p, 1));
         return track(p, 2);
       }},
      {"gradient over a gradient",
       [](KLProject* p) {
         radial(track(p, 0));
         KLClip* g = place(effect("Gradient KL2 native"), track(p, 1), 0, 4);
         setInput(g, "Background", track(p, 0));
         return track(p, 1);
       }},
      {"band slide between colours",
       [](KLProject* p) {
         solid(track(p, 0), 255, 0, 0);
         radial(track(p, 1));
         KLClip* c = place(effect("Band Slide (TR plug-in SDK effect)"), track(p, 2), 0, 4);
         setInput(c, "InputA", track(p, 0));
         setInput(c, "InputB", track(p, 1));
         return track(p, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(3);
    KLTrack* top = c.build(p);
    // The synchronous frame is the reference for the worker's request at the same time and size. A
    // failing ASSERT ends the whole test, so later cases do not run.
    const Frame f = render(top, 1.5, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    const auto d = request(top, 1.5, w, h);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    ASSERT_EQ(d->w, w);
    ASSERT_EQ(d->h, h);
    // Pixels are laid out row by row: x 5, y 2 lands at 2 * 36 + 5 = 77.
    std::vector<uint32_t> want(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) want[size_t(y) * w + x] = f.px(x, y);
    // The comparison is exact, with no tolerance per pixel.
    EXPECT_EQ(d->px, want);
  }
}

} // namespace
