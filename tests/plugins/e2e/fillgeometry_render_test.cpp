// Fill Geometry, Star Generator and Wiper loaded under "Kelmora" and rendered in a
// timeline with a geometry of that timeline: the host's mask service fills
// the outline, its bounds place the star, and Wiper's shapes fall into
// their regions, in the pixels of the frame.
#include "renderfixture.h"

using namespace e2e;

namespace {

constexpr int kW = 64, kH = 48;

class FillGeometryRender : public RenderingTest {};

TEST_F(FillGeometryRender, FillsTheOutlineOverTheBackground)
{
  kelmoraModule();
  {
    KLProject* p = newTimeline(2);
    KLClip* grey = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
    ASSERT_TRUE(grey);
    setColor(grey, "Color", 128, 128, 128);
    KLClip* clip = place(effect("FillGeometry KL2 native"), track(p, 1), 0, 2);
    ASSERT_TRUE(clip);
    setInput(clip, "Background", track(p, 0));
    // The square (16, 16)-(48, 32) in pixels; Color and Opacity keep the
    // defaults: dark blue, opaque.
    setGeo(clip, "Geometry", polygon(p, {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.25, 0.5}}));

    const Frame f = render(track(p, 1), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(f.px(32, 24), 0xFF000080u);
    EXPECT_EQ(f.px(20, 30), 0xFF000080u);
    EXPECT_EQ(f.px(8, 8), 0x00808080u);
    EXPECT_EQ(f.px(50, 24), 0x00808080u);
  }
}

TEST_F(FillGeometryRender, StarGeneratorTakesTheGeometrysBox)
{
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("StarGen KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);
  setGeo(clip, "Geo", polygon(p, {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.25, 0.5}}));
  setInt(clip, "Place by Geo", 1);
  setInt(clip, "Size by Geo", 1);
  // The box (16, 16)-(48, 32): centre (32, 24), radii (16, 8).
  const auto d = request(track(p, 0), 1.0, kW, kH);
  ASSERT_TRUE(d->done && d->error.empty()) << d->error;
  EXPECT_EQ(std::vector<int>({d->x, d->y, d->w, d->h}), std::vector<int>({16, 16, 33, 17}));
  // Halfway along the tip at angle 0: s = 0.5 over transparent black.
  EXPECT_EQ(d->px[size_t(8) * 33 + 24], 0x7F646E7Fu);
}

TEST_F(FillGeometryRender, WiperPaintsTheRegionsOfTwoShapes)
{
  kelmoraModule();
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Wiper KL1 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);
  // A: x 16..32, B: x 24..48, both rows 16..32 of a 64 x 48 frame.
  setGeo(clip, "GeoA", polygon(p, {{0.25, 0.25}, {0.5, 0.25}, {0.5, 0.5}, {0.25, 0.5}}));
  setGeo(clip, "GeoB", polygon(p, {{0.375, 0.25}, {0.75, 0.25}, {0.75, 0.5}, {0.375, 0.5}}));
  const Frame f = render(track(p, 0), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.px(4, 4), 0xFF0000FFu);   // outside: blue
  EXPECT_EQ(f.px(20, 24), 0xFF000000u); // A only: black
  EXPECT_EQ(f.px(28, 24), 0xFF7F7F7Fu); // both: the mix
  EXPECT_EQ(f.px(40, 24), 0xFFFFFFFFu); // B only: white
}

} // namespace
