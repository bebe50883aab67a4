// Shutter, Switcher and Crumble as clips of a timeline under "Kelmora",
// rendered by the render engine with their inputs on the tracks below.
#include "renderfixture.h"

#include "host/klwidgetfacade.h"

#include <map>
#include <utility>

using namespace e2e;

namespace {

class CompositeRender : public RenderingTest {
protected:
  void SetUp() override
  {
    EndToEnd::SetUp();
    kelmoraModule();
  }
  static KLClip* solid(KLTrack* t, int red, int green, int blue)
  {
    KLClip* c = place(effect("SolidColor KL2 native"), t, 0, 4);
    if (c) setColor(c, "Color", red, green, blue);
    return c;
  }
};

constexpr int kW = 40, kH = 24;

uint32_t grey(int m) { return uint32_t(m) * 0x01010101u; }

// A rectangle in geometry units (fractions of the frame width).
KLGeo* rectangle(KLProject* p, double x0, double y0, double x1, double y1)
{
  return polygon(p, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// Controls of a parameter window that keep their menu items and visibility.
struct FakeControl {
  bool visible = true;
  std::vector<std::pair<std::string, int32_t>> items;
};

} // namespace

TEST_F(CompositeRender, ShutterSweepsAndFollowsAGeometry)
{
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 200, 0, 0));
  ASSERT_TRUE(solid(track(p, 1), 0, 0, 200));
  KLClip* sh = place(effect("Shutter KL2 native"), track(p, 2), 0, 4);
  ASSERT_TRUE(sh);
  setConst(sh, "Progress", 0.5);

  // No inputs: the mask in grey, black left of column 20, white right of it.
  Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(f.px(x, y), grey(x < 20 ? 0 : x == 20 ? 127 : 255)) << x << "," << y;

  // The two tracks below: red gives way to blue from the right.
  setInput(sh, "Input1", track(p, 0));
  setInput(sh, "Input2", track(p, 1));
  f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "shutter.png");
  EXPECT_EQ(f.px(5, 3), 0xFFC80000u);
  EXPECT_EQ(f.px(35, 3), 0xFF0000C8u);

  // A geometry over x 10..20, y 5..15: the picture covers its box only.
  {
    KLLocker lock;
    EXPECT_EQ(KLDataSetGeo(&sh->cls->df, sh->values, field(sh, "Geo"), 0, rectangle(p, 0.25, 0.125, 0.5, 0.375)), 1);
  }
  const auto d = request(track(p, 2), 1.0, kW, kH);
  ASSERT_TRUE(d->done && d->error.empty()) << d->error;
  EXPECT_EQ(d->x, 10);
  EXPECT_EQ(d->y, 5);
  EXPECT_EQ(d->w, 10);
  EXPECT_EQ(d->h, 10);
  EXPECT_EQ(d->px.front(), 0xFFC80000u);
  EXPECT_EQ(d->px[9], 0xFF0000C8u);
}

TEST_F(CompositeRender, SwitcherMixesTwoTracksAndNumbersItsPopups)
{
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 100, 10, 20));
  ASSERT_TRUE(solid(track(p, 1), 201, 30, 40));
  KLClip* sw = place(effect("Multiswitcher KL2 native"), track(p, 2), 0, 4);
  ASSERT_TRUE(sw);

  std::map<int, FakeControl> window;
  KLWidgetFacade facade{};
  facade.findControl = [](void* w, int field, int) -> void* {
    return &(*static_cast<std::map<int, FakeControl>*>(w))[field];
  };
  facade.controlRebuild = [](void* c) { static_cast<FakeControl*>(c)->items.clear(); };
  facade.controlShow = [](void* c, int on) { static_cast<FakeControl*>(c)->visible = on; };
  facade.controlAddItem = [](void* c, const char* text, int32_t value) {
    static_cast<FakeControl*>(c)->items.emplace_back(text, value);
    return int(static_cast<FakeControl*>(c)->items.size());
  };
  KLWidgetFacadeInstall(&facade);
  // Red by "= MixAll (", green by "= Min (" of input 0's and input 1's green.
  setInt(sw, "OpR", 3);
  setInt(sw, "OpG", 4);
  setInt(sw, "In2G", 1);
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->Clip = sw;
  inst.Context->ParamWindow = &window;
  EXPECT_EQ(sw->cls->OnDialogOpen(&inst), 1);
  EXPECT_EQ(window[field(sw, "In1R")].items, (std::vector<std::pair<std::string, int32_t>>{{"0", 0}}));
  EXPECT_EQ(sw->cls->OnDialogItemEdit(&inst, field(sw, "Add"), 0), 0);
  KLInstanceRelease(&inst);
  KLWidgetFacadeInstall(nullptr);
  EXPECT_EQ(window[field(sw, "In2A")].items, (std::vector<std::pair<std::string, int32_t>>{{"0", 0}, {"1", 1}}));
  // Visibility: R's average needs no input popup, G's Min needs all.
  EXPECT_FALSE(window[field(sw, "In1R")].visible);
  EXPECT_TRUE(window[field(sw, "Ch1R")].visible);
  EXPECT_TRUE(window[field(sw, "In2G")].visible);
  EXPECT_FALSE(window[field(sw, "Ch2B")].visible);

  const int inputs = field(sw, "Inputs");
  for (int k = 0; k < 2; ++k) EXPECT_EQ(KLDataSetInput(&sw->cls->df, sw->values, inputs, k, track(p, k)), 1);
  const Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.at(7, 7, 2), 150);
  EXPECT_EQ(f.at(7, 7, 1), 10);
  EXPECT_EQ(f.at(7, 7, 0), 20);
  EXPECT_EQ(f.at(7, 7, 3), 255);
}

TEST_F(CompositeRender, CrumbleOverItsBackgroundRepeatsItsFrames)
{
  // Grey background, a red foreground: in the middle of the clip part of the
  // red is still in place, part has flown off, and the frame renders alike
  // every time.
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 100, 100, 100));
  ASSERT_TRUE(solid(track(p, 1), 200, 0, 0));
  KLClip* cr = place(effect("Crumble KL2 native"), track(p, 2), 0, 4);
  ASSERT_TRUE(cr);
  setInput(cr, "Background", track(p, 0));
  setInput(cr, "Foreground", track(p, 1));
  const Frame f = render(track(p, 2), 0.5, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  int red = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(f.at(x, y, 3), 255);
      red += f.at(x, y, 2) > 150 && f.at(x, y, 1) < 50;
    }
  EXPECT_GT(red, 0);
  EXPECT_LT(red, kW * kH);
  EXPECT_EQ(render(track(p, 2), 0.5, kW, kH), f);
  // Later frames show the particles further on.
  const Frame late = render(track(p, 2), 3.9, kW, kH);
  ASSERT_EQ(late.result, 1) << late.error;
  screenshot(f, "crumble-mid.png");
  screenshot(late, "crumble-late.png");
  EXPECT_FALSE(late == f);
}
