// Playback frames rendered ahead by several workers at once equal the
// preview's single renders of the same times byte for byte, over the
// program's own effects: a generated clip, a transition, a blur and a title.
#include "renderfixture.h"

#include "core/klpicture.h"
#include "render/klahead.h"

#include <thread>

using namespace e2e;

namespace {

// The title's text service: a bar from the left whose length follows the
// text size and whose colour is the one given. It keeps no state, as the
// program's own service, so that several renders may draw at once.
int drawBar(const KLDataForm*, KLDataBlock*, int, int, KLPicture* target, const uint8_t* colour, double, double,
            double size, double, double)
{
  const int length = std::min(int(target->Width), int(target->Width * size * 2));
  for (int row = target->Height / 3; row < 2 * target->Height / 3; ++row)
    for (int col = 0; col < length; ++col) {
      uint8_t* q = target->Pixels32 + 4 * (size_t(row) * target->Width + col);
      for (int k = 0; k < 4; ++k) q[k] = colour ? colour[k] : 255;
    }
  return 1;
}

class AheadRender : public RenderingTest {
protected:
  void SetUp() override
  {
    RenderingTest::SetUp();
    KLWidgetFacade f{};
    f.renderRichTextPicture = drawBar;
    KLWidgetFacadeInstall(&f);
  }
  void TearDown() override
  {
    KLWidgetFacadeInstall(nullptr);
    RenderingTest::TearDown();
  }
};

std::vector<uint8_t> bytesOf(const KLPicture* pic)
{
  return {pic->Pixels32, pic->Pixels32 + size_t(pic->Width) * size_t(pic->Height) * 4};
}

TEST_F(AheadRender, FramesRenderedAheadEqualSingleRendersByteForByte)
{
  KLProject* p = newTimeline(5);
  ASSERT_TRUE(place(effect("Clouds generator (KL2)"), track(p, 0), 0, 4));
  ASSERT_TRUE(gradient(track(p, 1), 0, 4, 0, 0.25, 255, 0, 0, 0, 255, 64));
  KLClip* wipe = place(effect("Wipe (TR plug-in SDK effect)"), track(p, 2), 0, 4);
  ASSERT_TRUE(wipe);
  setInput(wipe, "InputA", track(p, 0));
  setInput(wipe, "InputB", track(p, 1));
  ASSERT_TRUE(place(effect("Blur 1.0 (KL2)"), track(p, 3), 0, 4));
  KLClip* title = place(effect("2DText by [qox]"), track(p, 4), 0, 4);
  ASSERT_TRUE(title);
  setInput(title, "Input", track(p, 3));

  const int w = 64, h = 48, frames = 24;
  const double fps = 25, start = 1.0;
  KLTrack* top = track(p, 4);
  std::vector<std::vector<uint8_t>> single;
  for (int k = 0; k < frames; ++k) {
    KLPicture* pic = KLPicCreate(w, h, 32);
    std::string error;
    ASSERT_EQ(RenderPreviewFrame(pic, top, start + k / fps, 1.0, fps, &error), 1) << error;
    single.push_back(bytesOf(pic));
    KLPicDestroy(pic);
  }
  ASSERT_NE(single.front(), single.back()) << "the wipe moves: frames differ over time";

  KLAheadRender ahead(std::max(4, int(std::thread::hardware_concurrency())));
  KLAheadSettings s;
  s.track = top;
  s.start = start;
  s.end = start + frames / fps;
  s.fps = fps;
  s.width = w;
  s.height = h;
  ahead.start(s, 0, false, 0);
  ASSERT_EQ(ahead.count(), frames);
  for (int k = 0; k < frames; ++k) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ahead.ready(k) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto f = ahead.take(k);
    ASSERT_TRUE(f && f->picture) << k << (f ? " " + f->error : std::string());
    EXPECT_TRUE(bytesOf(f->picture) == single[size_t(k)]) << "frame " << k;
  }
  ahead.stop();
  ahead.waitIdle();
  EXPECT_EQ(ahead.renders(), frames);
}

}  // namespace
