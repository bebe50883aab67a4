// The 2D text module as the program loads it from bin/libraries, rendered in
// a timeline over the clip below with a stand-in for the text picture
// service.
#include "e2efixture.h"

#include "host/klwidgetfacade.h"

#include <algorithm>

using namespace e2e;

namespace {

const char* const kSign = "2DText by [qox]";

// The text service's stand-in: records the call and draws the left half of
// the target in the colour given (white without one), alpha from the colour
// or 255.
struct FakeText {
  struct Call {
    bool coloured;
    uint8_t colour[4];
    double x, y, size, angle, shear;
  };
  static inline std::vector<Call> calls;
  static int draw(const KLDataForm*, KLDataBlock*, int, int, KLPicture* target, const uint8_t* colour, double x,
                  double y, double size, double angle, double shear)
  {
    Call c{colour != nullptr, {0, 0, 0, 0}, x, y, size, angle, shear};
    if (colour) std::memcpy(c.colour, colour, 4);
    calls.push_back(c);
    for (int row = 0; row < target->Height; ++row)
      for (int col = 0; col < target->Width / 2; ++col) {
        uint8_t* q = target->Pixels32 + 4 * (size_t(row) * target->Width + col);
        for (int k = 0; k < 3; ++k) q[k] = colour ? colour[k] : 255;
        q[3] = colour ? colour[3] : 255;
      }
    return 1;
  }
};

class Text2D : public EndToEnd {
protected:
  void SetUp() override
  {
    EndToEnd::SetUp();
    KLWidgetFacade f{};
    f.renderRichTextPicture = FakeText::draw;
    KLWidgetFacadeInstall(&f);
    FakeText::calls.clear();
  }
  void TearDown() override
  {
    RenderShutdown();
    KLWidgetFacadeInstall(nullptr);
    EndToEnd::TearDown();
  }
};

TEST_F(Text2D, LoadedFromItsOwnModule)
{
  const std::string path = librariesDir() + "/kpx.2dtext.so";
  const std::vector<std::string> log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Library loaded: " + path), log.end());
  EXPECT_EQ(effectsLoadedBy(path), std::vector<std::string>{"Filters/Text/2D Text"});
  for (const std::string& l : loggedWhileLoading(path)) EXPECT_EQ(l.rfind("Effect loaded: '", 0), 0u) << l;
  const KLEffectClass* cls = effect(kSign);
  ASSERT_TRUE(cls);
  EXPECT_STREQ(cls->Name, "Filters/Text/2D Text");
  EXPECT_TRUE(cls->Icon) << "made by the shell from the module's XPM text";
  EXPECT_TRUE(cls->RenderVideoFunction);
  EXPECT_FALSE(cls->RenderVideoFunctionRT);
  EXPECT_TRUE(cls->OnDialogOpen);
}

TEST_F(Text2D, TintsTheClipBelowWhereTheTextIs)
{
  const int w = 8, h = 4;
  // A two-track timeline, the text over [0, 2] above a solid colour.
  auto scene = [&](bool withInput) {
    KLProject* p = newTimeline(2);
    KLClip* below = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
    EXPECT_TRUE(below);
    setColor(below, "Color", 30, 20, 10);
    setConst(below, "Alpha", 1.0);
    KLClip* c = place(effect(kSign), track(p, 1), 0, 2);
    EXPECT_TRUE(c);
    setConst(c, "Angle", 0.25);
    setConst(c, "Skew", 7.5);
    if (withInput) setInput(c, "Input", track(p, 0));
    return track(p, 1);
  };

  // No input: the service's drawing in the colour at opacity 255.
  KLTrack* alone = scene(false);
  Frame f = render(alone, 1.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  ASSERT_EQ(FakeText::calls.size(), 1u);
  EXPECT_TRUE(FakeText::calls[0].coloured);
  EXPECT_EQ(FakeText::calls[0].colour[2], 170);
  EXPECT_EQ(FakeText::calls[0].colour[3], 255);
  EXPECT_EQ(FakeText::calls[0].angle, 90.0);
  EXPECT_EQ(FakeText::calls[0].shear, 7.5);
  EXPECT_DOUBLE_EQ(FakeText::calls[0].size, 0.2);
  EXPECT_EQ(FakeText::calls[0].y, 0.5);
  EXPECT_EQ(f.px(0, 0), 0xFFAA5A82u);

  // Over the input: red 30 + ((170 - 30) * 254 >> 8) = 168, and so on.
  KLTrack* over = scene(true);
  FakeText::calls.clear();
  f = render(over, 1.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  ASSERT_EQ(FakeText::calls.size(), 1u);
  EXPECT_FALSE(FakeText::calls[0].coloured);
  EXPECT_EQ(f.at(1, 1, 2), 168);
  EXPECT_EQ(f.at(1, 1, 1), 20 + ((90 - 20) * 254 >> 8));
  EXPECT_EQ(f.at(1, 1, 0), 10 + ((130 - 10) * 254 >> 8));
  EXPECT_EQ(f.at(1, 1, 3), 254);
  // Through the video worker too.
  const auto d = request(over, 1.0, w, h);
  ASSERT_EQ(d->px.size(), size_t(w * h)) << d->error;
  EXPECT_EQ(d->px[size_t(w + 1)], f.px(1, 1));

  const Frame deep = render(over, 1.0, w, h, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}

} // namespace
